"""No reference or object leaks over many thousand coroutine runs."""
import asyncio
import contextlib
import gc
import sys

import _bridge_probe as probe

managed = contextlib.asynccontextmanager(probe.managed)


async def one_round(sentinel, events):
    await probe.echo(sentinel)
    await probe.await_value(probe.echo(sentinel))
    assert await probe.error_of(probe.fail_later("x")) is not None
    async with managed(events, sentinel):
        pass
    try:
        async with managed(events, sentinel):
            raise KeyError(sentinel)
    except KeyError:
        pass
    [value async for value in probe.count_to(2)]
    task = asyncio.ensure_future(probe.cleanup_on_cancel(asyncio.sleep(1), events))
    await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    events.clear()


def run_rounds(count, sentinel):
    async def main():
        events = []
        for _ in range(count):
            await one_round(sentinel, events)

    asyncio.run(main())


def test_no_reference_leak_on_values_and_errors():
    sentinel = object()
    run_rounds(50, sentinel)
    gc.collect()
    before = sys.getrefcount(sentinel)
    run_rounds(3000, sentinel)
    gc.collect()
    assert sys.getrefcount(sentinel) == before


def test_no_object_growth():
    sentinel = object()
    run_rounds(50, sentinel)
    gc.collect()
    before = len(gc.get_objects())
    run_rounds(3000, sentinel)
    gc.collect()
    assert len(gc.get_objects()) - before < 100
