"""What every module relies on: handled errors and Python-like functions."""
import asyncio
import inspect
import logging
import sys
import types
import typing
import unittest.mock

import pytest

import _bridge_probe as probe


async def failing_with_context():
    await asyncio.sleep(0)
    raise RuntimeError("original failure")


async def test_cpp_catch_logs_the_python_traceback(caplog):
    caplog.set_level(logging.ERROR, logger="_bridge_probe")
    text = await probe.log_failure(failing_with_context())
    (record,) = caplog.records
    assert record.name == "_bridge_probe"
    assert record.msg == "awaiting %s failed"
    assert record.args == ("the probe",)
    assert record.exc_info[0] is RuntimeError
    assert "failing_with_context" in caplog.text
    assert 'raise RuntimeError("original failure")' in text


async def test_no_error_is_left_handled_after_the_catch():
    await probe.log_failure(failing_with_context())
    import sys

    assert sys.exc_info() == (None, None, None)


async def test_replacing_error_keeps_the_replaced_as_implicit_context():
    with pytest.raises(ValueError, match="^replaced: original failure$") as info:
        await probe.replace_error(failing_with_context())
    assert isinstance(info.value.__context__, RuntimeError)
    assert info.value.__cause__ is None
    assert not info.value.__suppress_context__


async def test_error_raised_by_an_awaited_cleanup_gets_the_handled_error_as_context():
    first = KeyError("first")

    async def body():
        raise first

    async def cleanup():
        await asyncio.sleep(0)
        raise OSError("cleanup failed")

    with pytest.raises(OSError) as info:
        await probe.fail_then_cleanup(body(), cleanup())
    assert info.value.__context__ is first

    async def quiet_cleanup():
        await asyncio.sleep(0)

    with pytest.raises(KeyError) as info:
        await probe.fail_then_cleanup(body(), quiet_cleanup())
    assert info.value is first


async def test_async_with_helper_passes_value_and_exits():
    events = []

    class Manager:
        async def __aenter__(self):
            events.append("enter")
            return "entered"

        async def __aexit__(self, *exc):
            events.append(exc[0])
            return False

    assert await probe.with_manager(Manager(), probe.echo(3)) == ("entered", 3)

    async def failing():
        raise KeyError("inside")

    with pytest.raises(KeyError):
        await probe.with_manager(Manager(), failing())
    assert events == ["enter", None, "enter", KeyError]


async def test_async_with_helper_can_suppress():
    class Suppressing:
        async def __aenter__(self):
            return None

        async def __aexit__(self, *exc):
            return True

    async def failing():
        raise KeyError("suppressed")

    assert await probe.with_manager(Suppressing(), failing()) is None


@pytest.mark.parametrize(
    "function, kind, signature",
    [
        (probe.echo, inspect.iscoroutinefunction, "(value)"),
        (probe.count_to, inspect.isasyncgenfunction, "(n: int = 3)"),
        (probe.managed, inspect.isasyncgenfunction, "(events, value=None)"),
        (probe.Probe.add, inspect.iscoroutinefunction, "(self, a, b=2, *, c=3)"),
        (probe.Probe().add, inspect.iscoroutinefunction, "(a, b=2, *, c=3)"),
    ],
)
def test_inspect_sees_python_like_functions(function, kind, signature):
    assert kind(function)
    assert str(inspect.signature(function)) == signature


def test_function_attributes():
    assert probe.Probe.add.__name__ == "add"
    assert probe.Probe.add.__qualname__ == "Probe.add"
    assert probe.Probe.add.__module__ == "_bridge_probe"
    assert probe.count_to.__annotations__ == {"n": int}
    assert typing.get_type_hints(probe.count_to) == {"n": int}
    assert not inspect.iscoroutinefunction(probe.sum_without_gil)


async def test_methods_bind_and_take_keywords():
    instance = probe.Probe()
    assert await instance.add(1) == 16
    assert await instance.add(a=1, b=1, c=1) == 13
    assert await probe.Probe.add(instance, 1, c=0) == 13
    with pytest.raises(TypeError):
        await instance.add(1, 2, 3)  # c is keyword-only


async def test_autospec_sees_a_coroutine_function():
    mocked = unittest.mock.create_autospec(probe.echo)
    assert inspect.iscoroutinefunction(mocked)
    mocked.return_value = "mocked"
    assert await mocked(1) == "mocked"


def test_gil_helpers():
    assert probe.sum_without_gil(1000) == sum(i % 7 for i in range(1000))
    seen = []
    probe.call_from_thread(seen.append, 5)
    assert seen == [0, 1, 2, 3, 4]


def test_functions_are_weakly_referable_and_pickle_by_reference():
    import copy
    import pickle
    import weakref

    assert weakref.ref(probe.echo)() is probe.echo
    assert copy.deepcopy(probe.echo) is probe.echo
    assert pickle.loads(pickle.dumps(probe.echo)) is probe.echo
    assert probe.echo.__dict__["__name__"] == "echo"


class SyncManager:
    """A plain context manager that notes what its exit sees, and may suppress."""

    def __init__(self, suppress=False):
        self.events, self.suppress = [], suppress

    def __enter__(self):
        self.events.append("enter")
        return "entered"

    def __exit__(self, exc_type, exc, tb):
        handled = sys.exc_info()[1]
        self.events.append((exc_type, exc is handled, tb is (exc.__traceback__ if exc else None)))
        return self.suppress


async def python_with(manager, awaitable):
    with manager as value:
        return value, await awaitable


async def raising(error):
    await asyncio.sleep(0)
    raise error


@pytest.mark.parametrize("with_block", [python_with, probe.with_sync_manager])
async def test_with_block_around_an_await_behaves_as_python_with(with_block):
    manager = SyncManager()
    assert await with_block(manager, probe.echo(3)) == ("entered", 3)
    assert manager.events == ["enter", (None, True, True)]

    error = KeyError("inside")
    manager = SyncManager()
    with pytest.raises(KeyError) as info:
        await with_block(manager, raising(error))
    # __exit__ sees the very error as the one being handled; it passes on unchanged.
    assert info.value is error and manager.events == ["enter", (KeyError, True, True)]

    manager = SyncManager(suppress=True)
    assert await with_block(manager, raising(KeyError("suppressed"))) is None


@types.coroutine
def suspend():
    yield


@pytest.mark.parametrize("with_block", [python_with, probe.with_sync_manager])
async def test_with_block_exits_on_cancellation_and_chains_an_exit_error(with_block):
    manager = SyncManager()
    task = asyncio.ensure_future(with_block(manager, asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert manager.events == ["enter", (asyncio.CancelledError, True, True)]

    # Closing the suspended coroutine exits with GeneratorExit.
    manager = SyncManager()
    coroutine = with_block(manager, suspend())
    coroutine.send(None)
    coroutine.close()
    assert manager.events == ["enter", (GeneratorExit, True, True)]

    class FailingExit(SyncManager):
        def __exit__(self, *exc):
            raise OSError("exit failed")

    error = KeyError("inside")
    with pytest.raises(OSError) as info:
        await with_block(FailingExit(), raising(error))
    assert info.value.__context__ is error
@pytest.mark.parametrize(
    "function, signature",
    [
        (probe.add_signed, "(a: int, b: int = 2) -> int"),
        (probe.labelled, "(obj, *, name: str, fallback: Any = None)"),
        (probe.managed_block, "(events: list, value=None)"),
    ],
)
def test_one_statement_bindings_carry_the_whole_signature(function, signature):
    assert str(inspect.signature(function)) == signature


async def test_one_statement_bindings_behave_as_declared():
    assert await probe.add_signed(1) == 3
    assert probe.labelled(probe, name="missing") is None
    events = []
    async with probe.managed_block(events, "v") as value:
        assert value == "v"
    assert events == ["enter", ("sent", None), "exit", "closed"]
    assert probe.managed_block.__wrapped__.__qualname__ == "managed_block"


def test_class_helpers_bind_the_name_they_create():
    assert probe.Shape.ROUND == "round" and probe.Shape.__module__ == "_bridge_probe"
    assert probe.Size(3).width == 3
