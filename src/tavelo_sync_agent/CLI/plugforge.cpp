// The converter scaffold tool: from a converter identifier, writes a
// ready-to-install converter plug-in package (project file, package
// initialiser, converter class template) into a new directory under the
// current one, and prints what it created.
//
// Names are derived from the identifier as Python holds it, one character at
// a time: everything but an ASCII letter or digit separates, a lone surrogate
// from an undecodable command-line byte included. Values that land inside
// quotes are escaped for the file's reader (TOML or Python), so that it reads
// back exactly the text given; plain values come out unchanged.
#include "bridge.hpp"
#include "os_error.hpp"
#include "oslayer.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nb = nanobind;
using namespace nb::literals;
namespace fs = std::filesystem;

namespace {

bridge::ModuleGlobals globals;

constexpr const char* project_file_name = "pyproject.toml";
constexpr const char* initialiser_name = "__init__.py";
constexpr const char* converter_module_suffix = "_converter.py";

// ---- text as Python holds it ---------------------------------------------

// One element per Python character, so a lone surrogate is one character
// like any other, as it is to Python.
using Text = std::u32string;

Text text_of(nb::handle value, const char* argument) {
    if (!PyUnicode_Check(value.ptr()))
        bridge::raise(PyExc_TypeError,
                      nb::str("{} must be str, not {}").format(argument, value.type().attr("__name__")));
    PyObject* str = value.ptr();
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    Text text;
    text.reserve(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i)
        text.push_back(PyUnicode_READ(kind, data, i));
    return text;
}

Text from_ascii(std::string_view ascii) { return Text(ascii.begin(), ascii.end()); }

nb::str to_python(const Text& text) {
    PyObject* str = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!str)
        throw nb::python_error();
    return nb::steal<nb::str>(str);
}

nb::str to_python(const std::string& ascii) { return nb::str(ascii.data(), ascii.size()); }

// ---- naming rules ----------------------------------------------------------

bool is_letter_or_digit(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
}

char lower(char32_t c) { return static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c); }
char upper(char32_t c) { return static_cast<char>(c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c); }

// Every run of separators becomes one `joiner`; runs at either end vanish.
std::string sanitised(const Text& platform, char joiner) {
    std::string result;
    bool separated = false;
    for (char32_t c : platform) {
        if (!is_letter_or_digit(c)) {
            separated = !result.empty();
            continue;
        }
        if (separated)
            result += joiner;
        separated = false;
        result += lower(c);
    }
    return result;
}

std::string module_prefix_of(const Text& platform) { return sanitised(platform, '_'); }

nb::str to_distribution_dir_name(nb::handle platform) {
    return to_python("tavelo-sync-agent-" + sanitised(text_of(platform, "platform"), '-') + "-converters");
}

nb::str to_import_pkg_name(nb::handle platform) {
    return to_python("tavelo_sync_agent_" + module_prefix_of(text_of(platform, "platform")) + "_converters");
}

// Each word's first character is upper-cased and the rest kept as written.
nb::str to_camel_case(nb::handle platform) {
    std::string result;
    bool word_start = true;
    for (char32_t c : text_of(platform, "platform")) {
        if (!is_letter_or_digit(c)) {
            word_start = true;
            continue;
        }
        result += word_start ? upper(c) : static_cast<char>(c);
        word_start = false;
    }
    return to_python(result);
}

// ---- quoting for the files' readers -----------------------------------------

// TOML basic strings and Python string literals share these escapes: the
// quote, the backslash and every control character must not stand for
// themselves.
std::string escape_of(char32_t c) {
    switch (c) {
        case U'"': return "\\\"";
        case U'\\': return "\\\\";
        case U'\b': return "\\b";
        case U'\t': return "\\t";
        case U'\n': return "\\n";
        case U'\f': return "\\f";
        case U'\r': return "\\r";
        default: break;
    }
    if (c < 0x20 || c == 0x7f) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
        return escape;
    }
    return {};
}

Text in_quotes(const Text& value) {
    Text result = U"\"";
    for (char32_t c : value) {
        std::string escape = escape_of(c);
        if (escape.empty())
            result += c;
        else
            result += from_ascii(escape);
    }
    return result + U"\"";
}

// A bare key where TOML allows one; otherwise a quoted key, so that a blank
// or a full stop in the name never changes the table's structure.
Text toml_key(const Text& name) {
    bool bare = !name.empty();
    for (char32_t c : name)
        bare = bare && (is_letter_or_digit(c) || c == U'-' || c == U'_');
    return bare ? name : in_quotes(name);
}

// ---- the three texts ------------------------------------------------------

Text dependency_block(nb::handle dependencies) {
    Text lines;
    for (nb::handle dependency : dependencies) {
        if (!lines.empty())
            lines += U",\n";
        lines += U"        " + in_quotes(text_of(dependency, "dependency"));
    }
    if (lines.empty())
        return U"[]";
    return U"[\n" + lines + U"\n    ]";
}

nb::str generate_pyproject(nb::handle dist_name, nb::handle import_pkg, nb::handle entry_point_name,
                           nb::handle converter_class_name, nb::handle dependencies) {
    Text project_name = text_of(dist_name, "dist_name");
    for (char32_t& c : project_name)
        if (c == U'-')
            c = U'_';
    const Text package = text_of(import_pkg, "import_pkg");
    const Text entry_value = package + U":" + text_of(converter_class_name, "converter_class_name");
    return to_python(U"[project]\n"
                     U"name = " + in_quotes(project_name) + U"\n"
                     U"dependencies = " + dependency_block(dependencies) + U"\n"
                     U"dynamic = [\"version\"]\n"
                     U"\n"
                     U"[project.entry-points.\"tavelo_sync_agent.converters\"]\n" +
                     toml_key(text_of(entry_point_name, "entry_point_name")) + U" = " + in_quotes(entry_value) + U"\n"
                     U"\n"
                     U"[tool.setuptools.dynamic]\n"
                     U"version = {attr = " + in_quotes(package + U".__version__") + U"}");
}

nb::str generate_init(nb::handle converter_class_name, nb::handle module_prefix, nb::handle version) {
    const Text class_name = text_of(converter_class_name, "converter_class_name");
    return to_python(U"from ." + text_of(module_prefix, "module_prefix") + U"_converter import " + class_name + U"\n"
                     U"\n"
                     U"__all__ = [" + in_quotes(class_name) + U"]\n"
                     U"__version__ = " + in_quotes(text_of(version, "version")) + U"\n");
}

nb::str plugforge_class(nb::handle converter_class_name) {
    return to_python(U"import pathlib\n"
                     U"from tavelo_sync_agent.converters.converter_abstract import FileConverter\n"
                     U"\n"
                     U"class " + text_of(converter_class_name, "converter_class_name") + U"(FileConverter):\n"
                     U"    \"\"\"Template file converter.\n"
                     U"\n"
                     U"    Define `input_type` and `output_type` and implement `convert`.\n"
                     U"    `convert` should return the path to the converted output file.\n"
                     U"    \"\"\"\n"
                     U"    input_type: str = \".in\"\n"
                     U"    output_type: str = \".out\"\n"
                     U"\n"
                     U"    def convert(self, input_path: pathlib.Path) -> pathlib.Path:\n"
                     U"        # Implement conversion logic here and return the output file path.\n"
                     U"        raise NotImplementedError\n");
}

// ---- files ------------------------------------------------------------------

// A path object or text, as the file system takes it.
fs::path file_system_path(nb::handle path) {
    nb::object text = nb::steal(PyOS_FSPath(path.ptr()));
    if (!text.is_valid())
        throw nb::python_error();
    if (!PyUnicode_Check(text.ptr()))
        bridge::raise(PyExc_TypeError, nb::str("path must be str or a path object, not {}")
                                           .format(text.type().attr("__name__")));
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded.is_valid())
        throw nb::python_error();
    return oslayer::native_path(std::string_view(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr())));
}

struct Failure {
    int error = 0;
    fs::path path;
};

// Like Path.mkdir(parents=True, exist_ok=True): the missing ancestors first,
// an existing directory is no error, and a failure names the directory that
// could not be made.
Failure make_directories(const fs::path& directory) {
    if (directory.empty())
        return {};
    std::error_code code;
    if (fs::create_directory(directory, code))
        return {};
    if (code == std::errc::no_such_file_or_directory && directory.parent_path() != directory) {
        if (Failure parent = make_directories(directory.parent_path()); parent.error)
            return parent;
        if (fs::create_directory(directory, code))
            return {};
    }
    std::error_code ignored;
    if (fs::is_directory(directory, ignored))
        return {};
    return {code ? code.default_error_condition().value() : EEXIST, directory};
}

// Text mode, so that a line feed becomes the platform's line separator.
Failure write_bytes(const fs::path& file, std::string_view bytes) {
    std::FILE* stream = oslayer::open_stream(file, "w");
    if (!stream)
        return {errno, file};
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    int error = errno;
    if (std::fclose(stream) != 0 && written) {
        written = false;
        error = errno;
    }
    return written ? Failure{} : Failure{error, file};
}

[[noreturn]] void raise_os_error(const Failure& failure) {
    bridge::raise_os_error(failure.error, oslayer::host_path(failure.path));
}

void write_file(nb::handle path, nb::handle content) {
    // Through Path, so that text names the file pathlib would ("dir/name/"
    // is the file "dir/name", not a folder to make).
    fs::path file = file_system_path(globals["Path"](path));
    if (!PyUnicode_Check(content.ptr()))
        bridge::raise(PyExc_TypeError, nb::str("content must be str, not {}").format(content.type().attr("__name__")));
    nb::object utf8 = nb::steal(PyUnicode_AsUTF8String(content.ptr()));
    if (!utf8.is_valid())
        throw nb::python_error();
    std::string_view bytes(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
    Failure failure = bridge::without_gil([&] {
        Failure made = make_directories(file.parent_path());
        return made.error ? made : write_bytes(file, bytes);
    });
    if (failure.error)
        raise_os_error(failure);
}

// A dangling link counts too: nothing may be in the way.
bool anything_at(nb::handle path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(file_system_path(path), ignored));
}

// ---- the command line ------------------------------------------------------

nb::object build_parser() {
    nb::object parser =
        globals["argparse"].attr("ArgumentParser")("description"_a = "Scaffold a new tavelo converter package.");
    parser.attr("add_argument")("platform", "help"_a = "Converter identifier, e.g. zn, csv-to-hdf5");
    parser.attr("add_argument")("--version", "default"_a = "0.0.1", "help"_a = "Initial package version");
    parser.attr("add_argument")("--dependency", "action"_a = "append", "default"_a = nb::list(),
                                "help"_a = "Dependency to add (can be repeated)");
    parser.attr("add_argument")(
        "--entry-name", "default"_a = nb::none(),
        "help"_a = "Entry point name under tavelo_sync_agent.converters (defaults to platform sanitized)");
    return parser;
}

// What the new package is called, all derived from the raw identifier.
struct Names {
    std::string prefix;  // the module prefix, for the checks below
    nb::object dist_dir_name, import_pkg, module_prefix, converter_class_name, entry_point_name;
};

Names derive_names(nb::handle platform_raw, nb::handle entry_name) {
    Names names;
    names.prefix = module_prefix_of(text_of(platform_raw, "platform"));
    names.dist_dir_name = globals["to_distribution_dir_name"](platform_raw);
    names.import_pkg = globals["to_import_pkg_name"](platform_raw);
    names.module_prefix = to_python(names.prefix);
    nb::object class_prefix = globals["to_camel_case"](platform_raw);
    if (!bridge::truth(class_prefix))
        class_prefix = nb::str("Custom");
    names.converter_class_name = class_prefix + nb::str("Converter");
    names.entry_point_name = bridge::truth(entry_name) ? nb::borrow(entry_name) : names.module_prefix;
    return names;
}

// The generated package could not be imported or installed with these names:
// refused like any other bad argument, before anything is written. The
// parser's error() prints the usage and ends with exit status 2.
bool refuse_unusable_names(nb::handle parser, nb::handle platform_raw, const Names& names) {
    const std::string& prefix = names.prefix;
    if (prefix.empty() && !bridge::truth(names.entry_point_name)) {
        parser.attr("error")(nb::str("argument platform: {!r} holds no ASCII letter or digit, which leaves the "
                                     "entry point without a name; give one with --entry-name")
                                 .format(platform_raw));
        return true;
    }
    if (!prefix.empty() && prefix.front() >= '0' && prefix.front() <= '9') {
        parser.attr("error")(nb::str("argument platform: {!r} gives the module {!r} and the class {!r}, which "
                                     "cannot be imported since they begin with a digit; begin it with a letter")
                                 .format(platform_raw, to_python(prefix + "_converter"), names.converter_class_name));
        return true;
    }
    return false;
}

// A value written into the package must be text that UTF-8 can hold; a byte
// of the command line that the file-system encoding could not decode reaches
// Python as a lone surrogate, which cannot be. Refused like any other bad
// argument, before anything is made.
void refuse_unwritable_value(nb::handle parser, const char* option, nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        return;
    nb::object utf8 = nb::steal(PyUnicode_AsUTF8String(value.ptr()));
    if (utf8.is_valid())
        return;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        throw nb::python_error();
    PyErr_Clear();
    parser.attr("error")(nb::str("argument {}: {!r} cannot be written into the package as UTF-8 text (it holds "
                                 "bytes that are not valid UTF-8)")
                             .format(option, value));
}

void refuse_unwritable_values(nb::handle parser, nb::handle args) {
    refuse_unwritable_value(parser, "--version", args.attr("version"));
    for (nb::handle dependency : args.attr("dependency"))
        refuse_unwritable_value(parser, "--dependency", dependency);
    refuse_unwritable_value(parser, "--entry-name", args.attr("entry_name"));
}

// Where the three files of a package below `root_dir` go.
struct PackageFiles {
    nb::object root_dir, pkg_dir, project_file, initialiser, converter_module;
};

PackageFiles package_files(const Names& names, nb::handle root_dir) {
    PackageFiles files;
    files.root_dir = nb::borrow(root_dir);
    files.pkg_dir = root_dir / names.import_pkg;
    files.project_file = root_dir / nb::str(project_file_name);
    files.initialiser = files.pkg_dir / nb::str(initialiser_name);
    files.converter_module = files.pkg_dir / (names.module_prefix + nb::str(converter_module_suffix));
    return files;
}

// Each file through the module's own builders and write_file, as a caller
// that replaced one of them on the module would expect.
void write_package(const Names& names, nb::handle args, const PackageFiles& files) {
    nb::object write = globals["write_file"];
    write(files.project_file,
          globals["generate_pyproject"]("dist_name"_a = names.dist_dir_name, "import_pkg"_a = names.import_pkg,
                                        "entry_point_name"_a = names.entry_point_name,
                                        "converter_class_name"_a = names.converter_class_name,
                                        "dependencies"_a = args.attr("dependency")));
    write(files.initialiser, globals["generate_init"](names.converter_class_name, names.module_prefix,
                                                      "version"_a = args.attr("version")));
    write(files.converter_module, globals["plugforge_class"](names.converter_class_name));
}

[[noreturn]] void refuse_existing_target(nb::handle root_dir) {
    bridge::raise(PyExc_SystemExit, nb::str("Target directory already exists: {}").format(root_dir));
}

// The folder the package is written into before it is renamed into place:
// beside the target, under a name nobody else uses and no longer than the
// shortest target's ("tavelo-sync-agent--converters"), so that it fits
// wherever the target fits.
nb::object staging_folder(nb::handle root_dir) {
    nb::object suffix = globals["uuid"].attr("uuid4")().attr("hex")[nb::slice(0, 20)];
    return root_dir.attr("with_name")(nb::str(".{}.partial").format(suffix));
}

// A name or path longer than the file system here takes would fail half-way:
// refused like any other bad argument, before anything is made. The deepest
// file holds every name of the package.
bool refuse_paths_too_long(nb::handle parser, nb::handle platform_raw, const Names& names, nb::handle root_dir) {
    nb::object deepest = package_files(names, root_dir).converter_module;
    if (!oslayer::check_name_lengths(oslayer::host_path(file_system_path(deepest))))
        return false;
    parser.attr("error")(
        nb::str("argument platform: {!r} makes the path {} longer than the file system here takes")
            .format(platform_raw, deepest));
    return true;
}

// The package is written into the staging folder, made like the target would
// be (the umask's mode), and renamed into place once whole: a failure on the
// way leaves nothing behind, and a rerun finds the place free.
void write_package_in_place(const Names& names, nb::handle args, nb::handle root_dir) {
    nb::object staging = staging_folder(root_dir);
    staging.attr("mkdir")();
    try {
        write_package(names, args, package_files(names, staging));
        // Renaming onto an empty folder made meanwhile would replace it silently.
        if (anything_at(root_dir))
            refuse_existing_target(root_dir);
        staging.attr("rename")(root_dir);
    } catch (...) {
        bridge::CaughtError error = bridge::to_python_error(std::current_exception());
        {
            bridge::Handling handling(error);
            globals["shutil"].attr("rmtree")(staging, "ignore_errors"_a = true);
        }
        error.rethrow();
    }
}

nb::str summary(const PackageFiles& files) {
    return nb::str("Created converter scaffold:\n\n  - {}\n  - {}\n  - {}\n  - {}\n  - {}")
        .format(files.root_dir, files.project_file, files.pkg_dir, files.initialiser, files.converter_module);
}

void main_() {
    nb::object parser = build_parser();
    nb::object args = parser.attr("parse_args")();
    refuse_unwritable_values(parser, args);
    nb::object platform_raw = args.attr("platform");
    const Names names = derive_names(platform_raw, args.attr("entry_name"));
    if (refuse_unusable_names(parser, platform_raw, names))
        return;

    nb::object root_dir = globals["Path"].attr("cwd")() / names.dist_dir_name;
    if (refuse_paths_too_long(parser, platform_raw, names, root_dir))
        return;
    if (anything_at(root_dir))
        refuse_existing_target(root_dir);

    write_package_in_place(names, args, root_dir);
    nb::module_::import_("builtins").attr("print")(summary(package_files(names, root_dir)));
}

}  // namespace

BRIDGE_MODULE(plugforge, m) {
    globals.bind(m);
    globals.import_module("argparse", "argparse");
    globals.import_name("pathlib", "Path");
    globals.import_module("shutil", "shutil");
    globals.import_module("uuid", "uuid");

    nb::object text = bridge::builtin("str");
    nb::object path_or_text = bridge::typing("Union")[nb::make_tuple(text, globals["Path"])];

    bridge::def_function(m, "generate_pyproject", &generate_pyproject, bridge::arg("dist_name", text),
                         bridge::arg("import_pkg", text), bridge::arg("entry_point_name", text),
                         bridge::arg("converter_class_name", text),
                         bridge::arg("dependencies", bridge::typing("List")[text]), bridge::returns(text));
    bridge::def_function(m, "generate_init", &generate_init, bridge::arg("converter_class_name", text),
                         bridge::arg("module_prefix", text), bridge::arg("version", text), bridge::returns(text));
    bridge::def_function(m, "plugforge_class", &plugforge_class, bridge::arg("converter_class_name", text),
                         bridge::returns(text));
    bridge::def_function(m, "to_distribution_dir_name", &to_distribution_dir_name, bridge::arg("platform", text),
                         bridge::returns(text));
    bridge::def_function(m, "to_import_pkg_name", &to_import_pkg_name, bridge::arg("platform", text),
                         bridge::returns(text));
    bridge::def_function(m, "to_camel_case", &to_camel_case, bridge::arg("platform", text), bridge::returns(text));
    bridge::def_function(m, "write_file", &write_file, bridge::arg("path", path_or_text), bridge::arg("content", text),
                         bridge::returns(nb::none()));
    bridge::def_function(m, "main", &main_, bridge::returns(nb::none()));
}
