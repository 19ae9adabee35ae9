"""Python builtins seen from C++ with their own error rules, and classes made at load."""
import dataclasses
import enum
import pickle

import pytest

import _bridge_probe as probe


class Holder:
    present = "here"
    nothing = None

    @property
    def broken(self):
        raise ValueError("property failed")

    @property
    def missing_inside(self):
        raise AttributeError("raised inside the property")


@pytest.mark.parametrize(
    "name, expected",
    [
        ("present", (True, "here")),
        ("nothing", (True, None)),
        ("absent", (False, None)),
        # Python's getattr treats an AttributeError from a property as absence too.
        ("missing_inside", (False, None)),
    ],
)
def test_find_attribute_tells_absent_from_present(name, expected):
    assert probe.find_attribute(Holder(), name) == expected


def test_attribute_errors_other_than_absence_propagate():
    with pytest.raises(ValueError, match="property failed"):
        probe.find_attribute(Holder(), "broken")
    with pytest.raises(ValueError, match="property failed"):
        probe.getattr_or(Holder(), "broken", "fallback")


@pytest.mark.parametrize(
    "name, expected",
    [("present", "here"), ("nothing", None), ("absent", "fallback")],
)
def test_getattr_or_is_getattr_with_a_default(name, expected):
    assert probe.getattr_or(Holder(), name, "fallback") == expected


class Unhashable:
    __hash__ = None


class FailingEquality:
    def __eq__(self, other):
        raise RuntimeError("no comparison")


@pytest.mark.parametrize(
    "container, item, expected",
    [({"a": 1}, "a", True), ({"a": 1}, "b", False), (["x", "y"], "y", True), ("text", "ex", True)],
)
def test_contains_is_the_in_operator(container, item, expected):
    assert probe.contains(container, item) is expected


@pytest.mark.parametrize(
    "container, item, error",
    [({}, Unhashable(), TypeError), ([FailingEquality()], object(), RuntimeError), (5, 1, TypeError)],
)
def test_contains_propagates_errors(container, item, error):
    with pytest.raises(error):
        probe.contains(container, item)


def test_reraise_raises_the_error_handled_by_the_python_caller():
    original = KeyError("handled")
    with pytest.raises(KeyError) as info:
        try:
            raise original
        except KeyError:
            probe.reraise()
    assert info.value is original


def test_reraise_raises_the_error_handled_in_cpp():
    original = OSError("from C++")
    with pytest.raises(OSError) as info:
        probe.reraise_while_handling(original)
    assert info.value is original


def test_reraise_without_a_handled_error_is_a_runtime_error():
    with pytest.raises(RuntimeError, match="^No active exception to reraise$"):
        probe.reraise()


def test_str_enum_behaves_like_its_class_statement():
    Colour = probe.Colour
    assert issubclass(Colour, str) and issubclass(Colour, enum.Enum)
    assert [(m.name, m.value) for m in Colour] == [("RED", "red"), ("GREEN", "green")]
    assert Colour.RED == "red" and isinstance(Colour.RED, str)
    assert Colour("green") is Colour.GREEN
    assert (Colour.__module__, Colour.__qualname__) == ("_bridge_probe", "Colour")
    assert pickle.loads(pickle.dumps(Colour.RED)) is Colour.RED


def test_record_is_a_plain_dataclass():
    Point = probe.Point
    assert dataclasses.is_dataclass(Point)
    assert [(f.name, f.type) for f in dataclasses.fields(Point)] == [("x", int), ("y", int)]
    point = Point(1, y=2)
    assert point == Point(1, 2) and point != Point(2, 1)
    assert repr(point) == "Point(x=1, y=2)"
    point.x = 5
    assert point.x == 5
    assert (Point.__module__, Point.__qualname__) == ("_bridge_probe", "Point")
    with pytest.raises(TypeError):
        Point(1)
    assert pickle.loads(pickle.dumps(point)) == point


def test_handling_in_a_plain_function_leaves_nothing_handled():
    import sys

    with pytest.raises(OSError):
        probe.reraise_while_handling(OSError("from C++"))
    assert sys.exc_info() == (None, None, None)


class FailingTruth:
    def __bool__(self):
        raise ValueError("no truth")


@pytest.mark.parametrize("value, expected", [(0, False), ("", False), ([], False), (None, False), ("x", True), (2, True)])
def test_truth_is_bool(value, expected):
    assert probe.truth(value) is expected


def test_truth_propagates_errors():
    with pytest.raises(ValueError, match="no truth"):
        probe.truth(FailingTruth())


def test_annotations_are_visible_to_inspect():
    import inspect

    assert probe.annotated.__annotations__ == {"n": int, "return": int}
    assert str(inspect.signature(probe.annotated)) == "(n: int) -> int"


def test_a_composed_message_is_logged_as_it_is(caplog):
    import logging

    caplog.set_level(logging.WARNING, logger="_bridge_probe")
    probe.log_composed("50%s")
    (record,) = caplog.records
    assert (record.levelno, record.msg, record.args) == (logging.WARNING, "composed with 50%s", ())
    assert record.getMessage() == "composed with 50%s"
