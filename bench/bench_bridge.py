"""The bridge's hot path against the same code written in Python, measured in
the same run: each line prints C++ time (or memory) over Python's.

    .venv/bin/python bench/bench_bridge.py      (after scripts/test.sh built the probe module)

Targets: trivial await <= 1.1, a loop of awaits under the event loop <= 1.05,
suspended-object memory <= 1.1. The one-yield awaitable is shown as well, and
the error path: an error leaving a function, and one leaving a coroutine
through another (each function it leaves adds its traceback entry).
"""
import asyncio
import gc
import os
import sys
import timeit
import tracemalloc
from pathlib import Path

from _command_line import command_line

if __name__ == "__main__":
    command_line(__doc__).parse_args()  # before the probe is needed

sys.path.insert(0, os.environ.get("TAVELO_TEST_MODULES", str(Path(__file__).parent.parent / "build" / "tests-native")))

import _bridge_probe as probe  # noqa: E402


async def trivial():
    return 1


async def sleep_loop(n):
    for _ in range(n):
        await asyncio.sleep(0)


async def await_value(awaitable):
    return await awaitable


def fail_now(message):
    raise ValueError(message)


async def fail_at_once(message):
    raise ValueError(message)


class OneYield:
    def __await__(self):
        yield
        return 1


def drive(coro):
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def trivial_awaits(function, n=20_000):
    async def loop():
        for _ in range(n):
            await function()

    return lambda: drive(loop())


def sleep_loops(function, n=5_000):
    return lambda: asyncio.run(function(n))


def one_yields(function, n=20_000):
    def run():
        for _ in range(n):
            drive(function(OneYield()))

    return run


def failing_calls(function, n=20_000):
    def run():
        for _ in range(n):
            try:
                function("error")
            except ValueError:
                pass

    return run


def failing_awaits(namespace, n=20_000):
    async def loop():
        for _ in range(n):
            try:
                await namespace.await_value(namespace.fail_at_once("error"))
            except ValueError:
                pass

    return lambda: drive(loop())


def best(run, rounds):
    run()  # warm up
    return min(timeit.repeat(run, number=1, repeat=rounds))


def time_ratio(make, rounds):
    # Interleaved, so both see the same machine load.
    cpp, python = [], []
    for _ in range(rounds):
        cpp.append(best(make(probe), 1))
        python.append(best(make(sys.modules[__name__]), 1))
    return min(cpp) / min(python)


def suspended_memory(function, count=20_000):
    loop = asyncio.new_event_loop()
    futures = [loop.create_future() for _ in range(count)]
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    coros = [function(future) for future in futures]
    for coro in coros:
        coro.send(None)  # suspended on its future
    size = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    for coro in coros:
        coro.close()
    loop.close()
    return size / count


def main():
    rounds = int(os.environ.get("BENCH_ROUNDS", "15"))
    # The probe's names are the Python ones above: the module is passed as the namespace.
    this = sys.modules[__name__]
    rows = [
        ("trivial await", time_ratio(lambda ns: trivial_awaits(ns.trivial), rounds), 1.1),
        ("loop of awaits under the event loop", time_ratio(lambda ns: sleep_loops(ns.sleep_loop), rounds), 1.05),
        ("one-yield awaitable driven by hand", time_ratio(lambda ns: one_yields(ns.await_value), rounds), None),
        ("error leaving a function", time_ratio(lambda ns: failing_calls(ns.fail_now), rounds), None),
        ("error leaving two coroutines", time_ratio(failing_awaits, rounds), None),
    ]
    cpp_bytes, python_bytes = suspended_memory(probe.await_value), suspended_memory(this.await_value)
    rows.append(("suspended-object memory", cpp_bytes / python_bytes, 1.1))
    for name, ratio, target in rows:
        verdict = "" if target is None else ("  within target" if ratio <= target else f"  over target {target}")
        print(f"{name:40s} {ratio:5.2f}x{verdict}")
    print(f"{'':40s} (suspended: {cpp_bytes:.0f} bytes C++, {python_bytes:.0f} bytes Python)")


if __name__ == "__main__":
    main()
