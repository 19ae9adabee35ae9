"""AsyncGen<T>: C++ async generators under async for and asynccontextmanager."""
import asyncio
import collections.abc
import contextlib

import pytest

import _bridge_probe as probe


async def test_async_for_and_protocol():
    gen = probe.count_to(3)
    assert isinstance(gen, collections.abc.AsyncGenerator)
    assert [value async for value in gen] == [0, 1, 2]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_anext_builtin_and_asend_value():
    events = []
    gen = probe.managed(events, "v")
    assert await anext(gen) == "v"
    with pytest.raises(StopAsyncIteration):
        await gen.asend("sent back")
    assert events == ["enter", ("sent", "sent back"), "exit", "closed"]


managed = contextlib.asynccontextmanager(probe.managed)


async def test_context_manager_normal_exit():
    events = []
    async with managed(events, "value") as value:
        assert value == "value"
    assert events == ["enter", ("sent", None), "exit", "closed"]


async def test_context_manager_error_thrown_in_at_the_yield():
    events = []
    error = ValueError("in the block")
    with pytest.raises(ValueError) as info:
        async with managed(events):
            raise error
    assert info.value is error
    assert events == ["enter", "error ValueError", "closed"]


async def test_context_manager_cancellation():
    events = []
    inside = asyncio.Event()

    async def body():
        async with managed(events):
            inside.set()
            await asyncio.sleep(10)

    task = asyncio.create_task(body())
    await inside.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert events == ["enter", "error CancelledError", "closed"]


async def test_aclose_delivers_generator_exit_and_allows_awaiting_cleanup():
    events = []
    gen = probe.managed(events)
    await anext(gen)
    await gen.aclose()
    assert events == ["enter", "error GeneratorExit", "closed"]
    await gen.aclose()  # closing again is harmless


async def test_aclose_before_start_runs_nothing():
    events = []
    gen = probe.managed(events)
    await gen.aclose()
    assert events == []
    with pytest.raises(StopAsyncIteration):
        await anext(gen)


async def test_an_ended_generator():
    gen = probe.count_to(1)
    assert [value async for value in gen] == [0]
    assert await gen.athrow(KeyError("late")) is None
    assert await gen.aclose() is None
    with pytest.raises(StopAsyncIteration):
        await anext(gen)


async def test_athrow_raises_at_the_yield():
    events = []
    gen = probe.managed(events)
    await anext(gen)
    with pytest.raises(KeyError):
        await gen.athrow(KeyError("thrown"))
    assert events == ["enter", "error KeyError", "closed"]


def test_abandoned_generator_is_closed_by_the_event_loop():
    events = []

    async def abandon():
        gen = probe.managed(events)
        await anext(gen)
        del gen  # the loop's finaliser schedules aclose()
        for _ in range(5):
            await asyncio.sleep(0)

    asyncio.run(abandon())
    assert events == ["enter", "error GeneratorExit", "closed"]
