// A module for the tests of the bridge's class helpers: a record with
// defaults, a per-instance factory and a post-init step, and a class with a
// Python base whose methods are C++.
#include "bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;

void count_post_init(nb::handle self) {
    if (self.attr("size") < nb::int_(0))
        bridge::raise(PyExc_ValueError, "size must not be negative");
    self.attr("label") = nb::str("{}:{}").format(self.attr("name"), self.attr("size"));
}

void greeter_init(nb::handle self, nb::object name) {
    globals["Base"].attr("__init__")(self, "greeter");
    self.attr("name") = name;
}

nb::object greet(nb::handle self) { return nb::str("{} greets {}").format(self.attr("kind"), self.attr("name")); }

}  // namespace

NB_MODULE(_classes_probe, m) {
    globals.bind(m);
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object int_type = builtins.attr("int"), str_type = builtins.attr("str"), list_type = builtins.attr("list");

    nb::object post_init = nb::cpp_function(&count_post_init, nb::name("__post_init__"), "self"_a);
    // Each helper binds the class it makes.
    bridge::make_record(m, "Counted",
                        {{"name", str_type},
                         {"size", int_type, nb::int_(1)},
                         {"items", list_type, nb::handle(), list_type},
                         {"label", str_type, nb::str("")}},
                        post_init);

    // The base is a plain Python class, defined in the module by Python itself.
    builtins.attr("exec")("class Base:\n    def __init__(self, kind):\n        self.kind = kind\n    def greet(self):\n"
             "        return 'base'\n    def shout(self):\n        return self.greet().upper()\n",
             m.attr("__dict__"));
    nb::object greeter = bridge::make_class(m, "Greeter", nb::make_tuple(globals["Base"]));
    bridge::def_method(greeter, "__init__", &greeter_init, "name"_a);
    bridge::def_method(greeter, "greet", &greet);
}
