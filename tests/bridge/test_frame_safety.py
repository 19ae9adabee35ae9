"""Suspended C++ frames as safe as Python's: what they hold is visible to the
cycle collector, and deep nesting ends in RecursionError, never a crash."""
import asyncio
import gc
import subprocess
import sys
import textwrap
import weakref

import pytest

import _bridge_probe as probe


class Holder:
    pass


def abandon_in_a_cycle(start):
    """Runs `start(holder, waiter)` as a task that waits for ever, with the
    task reachable only through `holder`; returns a weak reference to the
    task and what the loop reported."""
    reports = []

    async def main():
        holder = Holder()
        waiter = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(start(holder, waiter))
        holder.task = task
        await asyncio.sleep(0)
        return weakref.ref(task)

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: reports.append(context["message"]))
    try:
        ref = loop.run_until_complete(main())
        gc.collect()
        return ref, reports
    finally:
        loop.close()


def python_hold_across(holder, make, awaitable):
    async def hold():
        made = make()
        await awaitable
        return holder, made

    return hold()


@pytest.mark.parametrize("hold_across", [probe.hold_across, python_hold_across], ids=["c++", "python"])
@pytest.mark.parametrize("through", ["parameter", "local"])
def test_an_abandoned_task_in_a_cycle_is_collected_with_pythons_warning(hold_across, through):
    def start(holder, waiter):
        if through == "parameter":
            return hold_across(holder, object, waiter)
        return hold_across(None, lambda: holder, waiter)

    ref, reports = abandon_in_a_cycle(start)
    assert ref() is None
    assert reports == ["Task was destroyed but it is pending!"]


DEEP = """
import asyncio, sys
import _bridge_probe as probe
sys.setrecursionlimit(1_000_000)

async def down(n):
    if n == 0:
        return 0
    return await probe.await_value(down(n - 1)) + 1

class Deep:
    def __bool__(self):
        return probe.truth(Deep())

for attempt in (lambda: asyncio.run(down(500_000)), lambda: probe.truth(Deep())):
    try:
        attempt()
    except RecursionError:
        print("RecursionError")
"""


def test_deep_cpp_python_nesting_under_a_raised_limit_raises_recursion_error():
    result = subprocess.run([sys.executable, "-c", DEEP], capture_output=True, text=True, timeout=120,
                            env={**__import__("os").environ, "PYTHONPATH": ":".join(sys.path)})
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["RecursionError", "RecursionError"]


def test_coroutines_dropped_inside_cpp_free_their_frames():
    value = Holder()
    before = sys.getrefcount(value)
    probe.make_and_drop(value)  # warms up the types and their caches
    gc.collect()
    import tracemalloc

    tracemalloc.start()
    start = tracemalloc.get_traced_memory()[0]
    for _ in range(1000):
        probe.make_and_drop(value)
    grown = tracemalloc.get_traced_memory()[0] - start
    tracemalloc.stop()
    assert sys.getrefcount(value) == before
    assert grown < 1000  # not a block per dropped coroutine
