"""Classes made at load: records with defaults and a post-init step, classes with a Python base."""
import dataclasses
import pickle

import pytest

import _classes_probe as probe


def test_record_defaults_factories_and_post_init():
    Counted = probe.Counted
    fields = dataclasses.fields(Counted)
    assert [f.name for f in fields] == ["name", "size", "items", "label"]
    first, second = Counted("a"), Counted("b", 3)
    assert (first.size, first.label, second.label) == (1, "a:1", "b:3")
    # The factory makes a new list for each instance.
    first.items.append(1)
    assert second.items == [] and first.items == [1]
    assert Counted("c", items=[7]).items == [7]
    assert pickle.loads(pickle.dumps(second)) == second


def test_record_post_init_error_reaches_the_caller():
    with pytest.raises(ValueError, match="must not be negative"):
        probe.Counted("a", -1)


def test_class_with_python_base_and_cpp_methods():
    greeter = probe.Greeter("Ann")
    assert isinstance(greeter, probe.Base)
    assert (greeter.kind, greeter.name) == ("greeter", "Ann")
    # The base's own method reaches the C++ override through the instance.
    assert greeter.shout() == "GREETER GREETS ANN"
    assert (probe.Greeter.__module__, probe.Greeter.__qualname__) == ("_classes_probe", "Greeter")

    class Louder(probe.Greeter):
        def greet(self):
            return "hey " + super().greet()

    assert Louder("Bo").shout() == "HEY GREETER GREETS BO"
