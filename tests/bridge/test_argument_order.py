"""Calls built from several attribute reads (`logger.info(msg, a.name, b.name)`,
a raised error's arguments) read them in order, as Python does: the first
read that fails raises its own error, never a SystemError."""
import logging

import pytest

import _bridge_probe as probe
from tavelo_sync_agent import turnkit


class Named:
    """An object whose `name` is a property: a value, or an error."""

    def __init__(self, value=None, error=None):
        self.value, self.error = value, error

    @property
    def name(self):
        if self.error is not None:
            raise self.error
        return self.value


ODD = [
    (Named(error=RuntimeError("first")), Named("b"), RuntimeError("first")),
    (Named("a"), Named(error=RuntimeError("second")), RuntimeError("second")),
    (Named(error=RuntimeError("first")), Named(error=RuntimeError("second")), RuntimeError("first")),
    (Named(error=AttributeError("first")), Named(error=KeyError("second")), AttributeError("first")),
    (Named(error=KeyError("first")), Named(error=AttributeError("second")), KeyError("first")),
]
IDS = ["first-fails", "second-fails", "both-fail", "attribute-error-then-other", "other-then-attribute-error"]


def assert_is(raised, expected):
    assert type(raised) is type(expected) and raised.args == expected.args


def test_readable_arguments_reach_the_call(caplog):
    caplog.set_level(logging.INFO, logger="_bridge_probe")
    probe.log_names(Named("a"), Named("b"))
    assert caplog.records[-1].getMessage() == "a and b"
    with pytest.raises(ValueError) as info:
        probe.raise_names(Named("a"), Named("b"))
    assert info.value.args == ("a", "b")
    assert probe.call_names(lambda *args: args, Named("a"), Named("b")) == ("a", "b")


@pytest.mark.parametrize("first, second, expected", ODD, ids=IDS)
@pytest.mark.parametrize(
    "run",
    [probe.log_names, probe.raise_names, lambda first, second: probe.call_names(print, first, second)],
    ids=["logger", "raise", "call"],
)
def test_the_first_failing_read_raises(run, first, second, expected):
    with pytest.raises(Exception) as info:
        run(first, second)
    assert_is(info.value, expected)


@pytest.mark.parametrize("item, source, expected", ODD, ids=IDS)
async def test_a_module_logging_odd_arguments_raises_the_first_error(item, source, expected):
    # The sync run logs the item's dataIdentifier and the source's name first.
    odd_item = type("Item", (), {"dataIdentifier": property(lambda self: item.name)})()
    odd_source = type("Source", (), {"name": property(lambda self: source.name)})()
    with pytest.raises(Exception) as info:
        await turnkit.sync_dataset(odd_source, odd_item, False, None, None, None, None)
    assert_is(info.value, expected)
