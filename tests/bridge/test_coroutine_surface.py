"""What Python shows of its own coroutine and async generator objects, shown
for ours: names, repr, the never-awaited warning, the state attributes."""
import asyncio
import inspect
import os
import re
import subprocess
import sys
import textwrap

import pytest

import _bridge_probe as probe


def test_names_and_repr_come_from_the_bound_function():
    coro = probe.Probe().add(1)
    assert (coro.__name__, coro.__qualname__) == ("add", "Probe.add")
    assert re.fullmatch(r"<coroutine object Probe\.add at 0x[0-9a-f]+>", repr(coro))
    coro.__qualname__ = "renamed"
    assert coro.__qualname__ == "renamed" and coro.__name__ == "add"
    coro.close()
    gen = probe.count_to(1)
    assert re.fullmatch(r"<async_generator object count_to at 0x[0-9a-f]+>", repr(gen))
    assert gen.ag_code is probe.count_to.__code__


async def test_a_task_shows_the_operation_it_runs():
    instance = probe.Probe()
    task = asyncio.ensure_future(instance.add(1))
    assert "coro=<Probe.add() running at" in repr(task)
    assert await task == 16


async def test_coroutine_state_through_its_life():
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    seen = []

    async def inner():
        seen.append((inspect.getcoroutinestate(outer), outer.cr_running, outer.cr_suspended))
        return await future

    outer = probe.await_value(inner())
    assert inspect.getcoroutinestate(outer) == inspect.CORO_CREATED
    assert outer.cr_await is None and outer.cr_code is probe.await_value.__code__
    task = asyncio.ensure_future(outer)
    await asyncio.sleep(0)
    assert seen == [(inspect.CORO_RUNNING, True, False)]
    assert inspect.getcoroutinestate(outer) == inspect.CORO_SUSPENDED
    assert outer.cr_suspended and not outer.cr_running
    assert outer.cr_await.cr_await is not None  # inner, itself waiting on the future
    future.set_result("done")
    assert await task == "done"
    assert inspect.getcoroutinestate(outer) == inspect.CORO_CLOSED
    assert outer.cr_frame is None and outer.cr_await is None


async def test_async_generator_state():
    gen = probe.count_to(2)
    assert not gen.ag_running and gen.ag_await is None and gen.ag_frame is not None
    step = gen.__anext__()
    assert step.send(None) is None  # suspended in its await of sleep(0)
    assert gen.ag_running and gen.ag_await is not None
    with pytest.raises(StopIteration):
        step.send(None)
    assert not gen.ag_running and gen.ag_await is None
    await gen.aclose()
    assert gen.ag_frame is None


@pytest.mark.parametrize(
    "method",
    ["send", "throw", "close"],
)
def test_methods_are_documented(method):
    coro = probe.echo(1)
    gen = probe.count_to(1)
    assert getattr(coro, method).__doc__
    assert getattr(gen, "a" + method).__doc__
    coro.close()


# Drops a coroutine named `echo`, Python's or ours, without awaiting it, then
# an async generator without iterating it. Each in a process of its own: a
# warning shown once is not shown again for the same place.
DROP = """
import sys
import _bridge_probe as probe
if sys.argv[2:]:
    sys.set_coroutine_origin_tracking_depth(2)

async def echo(value):
    return value

def drop(make):
    make(1)

drop(probe.echo if sys.argv[1] == "c++" else echo)
print("generator", file=sys.stderr, flush=True)
probe.count_to(1)
"""


def run_drop(options, which, argv):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    result = subprocess.run([sys.executable, *options, "-c", DROP, which, *argv], capture_output=True, text=True,
                            env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    return re.sub(r"0x[0-9a-f]+", "0x", result.stderr).split("generator\n")


@pytest.mark.parametrize(
    "options, argv",
    [([], ()), (["-W", "error::RuntimeWarning"], ()), (["-X", "dev"], ()), (["-X", "dev"], ("track",))],
    ids=["default", "warnings-as-errors", "dev-mode", "origin-tracking"],
)
def test_a_dropped_coroutine_warns_exactly_as_pythons(options, argv):
    python, python_generator = run_drop(options, "python", argv)
    cpp, cpp_generator = run_drop(options, "c++", argv)
    assert "coroutine 'echo' was never awaited" in python
    assert cpp == python
    assert cpp_generator == python_generator == ""
