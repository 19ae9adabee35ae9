"""Task<T>: C++ coroutines as Python coroutines under real asyncio."""
import asyncio
import collections.abc
import traceback

import pytest

import _bridge_probe as probe


class Marker:
    pass


@pytest.mark.parametrize(
    "value",
    [None, (1, "two", None), (), ValueError("kept as a value"), {"nested": [1, 2]}, Marker],
    ids=["none", "tuple", "empty-tuple", "exception-instance", "dict", "class"],
)
async def test_results_of_every_kind_come_back_unchanged(value):
    assert await probe.echo(value) is value


async def test_a_task_reads_like_ordinary_cpp():
    assert await probe.sleep_then_tuple() == (1, "two", None)


def test_asyncio_run_drives_it():
    assert asyncio.run(probe.sleep_then_tuple()) == (1, "two", None)


async def test_it_is_a_real_coroutine():
    coro = probe.echo(1)
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert await coro == 1


async def test_create_task_and_gather():
    task = asyncio.create_task(probe.echo("task"))
    results = await asyncio.gather(task, probe.add_twice(1, 2), probe.echo(None))
    assert results == ["task", 5, None]


async def test_nested_awaits_cpp_python_cpp():
    async def python_middle():
        await asyncio.sleep(0)
        return await probe.echo(("inner",))

    assert await probe.await_value(python_middle()) == ("inner",)
    assert await probe.await_value(probe.await_value(probe.echo(7))) == 7


async def test_awaits_futures_and_objects_with_dunder_await():
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_result, "from future")
    assert await probe.await_value(future) == "from future"

    class Awaitable:
        def __await__(self):
            yield from asyncio.sleep(0).__await__()
            return "from __await__"

    assert await probe.await_value(Awaitable()) == "from __await__"


async def test_awaiting_a_non_awaitable_raises_type_error():
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        await probe.await_value(42)


async def test_cpp_error_reaches_python_with_type_and_message():
    with pytest.raises(ValueError, match="^boom$"):
        await probe.fail_later("boom")


async def test_python_error_passes_through_cpp_unchanged():
    async def failing():
        await asyncio.sleep(0)
        raise KeyError("missing")

    with pytest.raises(KeyError) as info:
        await probe.await_value(failing())
    frames = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "failing" in frames


async def test_python_error_reaches_cpp_as_the_same_object():
    error = LookupError("same")

    async def failing():
        raise error

    assert await probe.error_of(failing()) is error


async def test_named_exception_class_with_positional_and_keyword_arguments():
    with pytest.raises(UnicodeDecodeError) as info:
        await probe.raise_named("builtins", "UnicodeDecodeError", ("utf-8", b"\xff", 0, 1, "bad byte"), {})
    assert info.value.reason == "bad byte"

    with pytest.raises(OSError) as info:
        await probe.raise_named("builtins", "OSError", (2,), {})
    assert info.value.args == (2,)


async def test_named_exception_class_with_keyword_arguments():
    with pytest.raises(ImportError) as info:
        await probe.raise_named("builtins", "ImportError", ("no module",), {"name": "missing_mod"})
    assert info.value.name == "missing_mod"


async def test_wait_for_timeout_cancels_the_cpp_await():
    events = []
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(probe.cleanup_on_cancel(asyncio.sleep(10), events), timeout=0.01)
    assert events == ["cancelled", "cleaned up"]


async def test_cancellation_arrives_at_the_cpp_await_and_cleanup_can_await():
    events = []
    started = asyncio.Event()

    async def wait_forever():
        started.set()
        await asyncio.sleep(10)

    task = asyncio.create_task(probe.cleanup_on_cancel(wait_forever(), events))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert events == ["cancelled", "cleaned up"]


async def test_close_on_an_unfinished_coroutine():
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    coro = probe.await_value(future)
    assert coro.send(None) is future  # suspended on the future
    coro.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)
    # GeneratorExit reached C++, which let it end the coroutine.
    caught = probe.error_of(loop.create_future())
    caught.send(None)
    caught.close()


def test_close_before_start_and_throw_into_fresh_coroutine():
    probe.echo(1).close()
    with pytest.raises(KeyError):
        probe.echo(1).throw(KeyError("fresh"))


def test_sending_a_value_into_a_fresh_coroutine_is_refused():
    coro = probe.echo(1)
    with pytest.raises(TypeError, match="just-started"):
        coro.send(5)
    coro.close()


async def test_a_finished_coroutine_cannot_be_awaited_again():
    coro = probe.echo(1)
    await coro
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        await coro
