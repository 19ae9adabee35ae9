"""Rules of Python's own coroutines and async generators that asyncio and
contextlib rely on, and that the bridge must keep."""
import asyncio
import gc
import sys
import weakref

import pytest

import _bridge_probe as probe


@pytest.mark.parametrize("exception", ["StopIteration", "StopAsyncIteration"])
async def test_stop_iteration_leaving_a_coroutine_becomes_runtime_error(exception):
    coro = probe.raise_named("builtins", exception, ("v",), {})
    if exception == "StopIteration":
        with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
            await coro
        assert isinstance(info.value.__cause__, StopIteration)
    else:
        with pytest.raises(StopAsyncIteration):  # only generators convert this one
            await coro


def test_stop_iteration_does_not_hang_asyncio_run():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
        asyncio.run(probe.raise_named("builtins", "StopIteration", ("v",), {}))


async def test_async_generator_converts_stop_iteration_thrown_through_it():
    events = []
    gen = probe.managed(events)
    await anext(gen)
    with pytest.raises(RuntimeError, match="^async generator raised StopAsyncIteration$"):
        await gen.athrow(StopAsyncIteration())


async def test_one_async_generator_serves_one_anext_at_a_time():
    gen = probe.count_to(3)
    results = await asyncio.gather(gen.__anext__(), gen.__anext__(), return_exceptions=True)
    assert results[0] == 0
    assert isinstance(results[1], RuntimeError) and "already running" in str(results[1])
    assert [value async for value in gen] == [1, 2]


async def test_a_coroutine_awaited_by_two_tasks():
    coro = probe.echo("v")
    first = asyncio.ensure_future(asyncio.shield(coro))
    await asyncio.sleep(0)

    async def second():
        return await coro

    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        await second()
    assert await first == "v"


def test_invalid_throw_arguments_leave_the_coroutine_usable():
    coro = probe.echo(1)
    with pytest.raises(TypeError):
        coro.throw(1)
    with pytest.raises(StopIteration):
        coro.send(None)
        coro.send(None)


async def test_invalid_athrow_arguments_reach_nothing():
    events = []
    gen = probe.managed(events)
    await anext(gen)
    with pytest.raises(TypeError):
        await gen.athrow(1)
    assert events == ["enter"]
    await gen.aclose()


def test_deep_nesting_raises_recursion_error():
    with pytest.raises(RecursionError):
        asyncio.run(probe.nesting_depth(100_000))
    assert asyncio.run(probe.nesting_depth(50)) == 50


async def failing():
    raise KeyError("first")


async def quiet():
    await asyncio.sleep(0)


def current_error():
    return sys.exc_info()[1]


async def test_handled_error_ends_with_its_await():
    assert await probe.report_after_handled_await(failing(), quiet(), current_error) is None

    def raise_new():
        raise ValueError("new")

    with pytest.raises(ValueError) as info:
        await probe.report_after_handled_await(failing(), quiet(), raise_new)
    assert info.value.__context__ is None
    assert await probe.report_after_refused_await(failing(), current_error) is None


def test_handling_leaves_the_callers_handled_error_alone():
    """A C++ catch inside a coroutine that a caller drives from an except block:
    once resumed outside it, the coroutine handles nothing."""

    async def inner(gate):
        await probe.log_failure(failing())
        await gate
        return sys.exc_info()[1]

    loop = asyncio.new_event_loop()
    try:
        gate = loop.create_future()
        coro = inner(gate)
        try:
            raise LookupError("the caller's")
        except LookupError:
            coro.send(None)
        gate.set_result(None)
        with pytest.raises(StopIteration) as info:
            coro.send(None)
        assert info.value.value is None
    finally:
        loop.close()


def test_abandoned_task_awaiting_a_temporary_is_collected():
    async def main():
        never = asyncio.get_running_loop().create_future()

        async def wait():
            return await never

        task = asyncio.ensure_future(probe.await_result_of(wait))
        await asyncio.sleep(0)
        # Only the awaited chain may link the future to the task: a C++
        # parameter (here `wait`, whose closure holds the future) is invisible
        # to the collector.
        del never
        return weakref.ref(task)

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "destroyed but pending" is expected
    try:
        ref = loop.run_until_complete(main())
        gc.collect()
        gc.collect()
        assert ref() is None
    finally:
        loop.close()


def test_a_generator_resurrected_by_the_loop_hook_stays_tracked():
    kept = []
    sys.set_asyncgen_hooks(firstiter=lambda gen: None, finalizer=kept.append)
    try:

        async def start():
            gen = probe.managed([])
            await anext(gen)

        coro = start()
        with pytest.raises(StopIteration):
            coro.send(None)
        del coro
    finally:
        sys.set_asyncgen_hooks(None, None)
    assert gc.is_tracked(kept[0])
    kept.clear()


def test_a_coroutine_is_no_generator():
    import collections.abc

    coro = probe.echo(1)
    assert not isinstance(coro, collections.abc.Generator)
    assert isinstance(coro, collections.abc.Awaitable)

    def delegate():
        yield from coro

    with pytest.raises(TypeError):
        next(delegate())
    coro.close()
