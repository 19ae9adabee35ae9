"""Tracebacks name the module's own functions: an error that leaves a bound
function (plain, method, static method, coroutine, async generator) carries
a traceback entry for it, as it would for a Python function."""
import asyncio
import logging
import sys
import traceback
from pathlib import Path

import pytest

import _bridge_probe as probe

REPOSITORY = Path(__file__).resolve().parents[2]
PROBE_SOURCE = "tests/native/bridge_probe.cpp"


# Python twins of the probe's functions, under the same names: the same
# failures run through either, and their tracebacks are compared.
def fail_now(message):
    raise ValueError(message)


async def fail_later(message):
    await asyncio.sleep(0)
    raise ValueError(message)


def call_global(name, args):
    return globals()[name](*args)


async def await_global(name, args):
    return await globals()[name](*args)


async def await_value(awaitable):
    return await awaitable


async def yield_then_fail(message):
    yield 0
    raise ValueError(message)


async def count_to(n=3):
    for i in range(n):
        await asyncio.sleep(0)
        yield i


async def error_of(awaitable):
    try:
        await awaitable
    except Exception as error:
        return error


python = sys.modules[__name__]


async def python_failure():
    await asyncio.sleep(0)
    raise KeyError("from Python")


async def second_anext(gen):
    await anext(gen)
    await anext(gen)


async def athrow_after_first(gen):
    await anext(gen)
    await gen.athrow(KeyError("thrown in"))


async def failure_of(run):
    try:
        result = run()
        if asyncio.iscoroutine(result):
            await result
    except Exception as error:
        return error
    raise AssertionError("no error")


def names(error):
    return [entry.name for entry in traceback.extract_tb(error.__traceback__)]


def source_line(entry):
    return (REPOSITORY / entry.filename).read_text().splitlines()[entry.lineno - 1]


SCENARIOS = {
    "function": lambda ns: ns.fail_now("x"),
    "coroutine": lambda ns: ns.fail_later("x"),
    "async generator": lambda ns: second_anext(ns.yield_then_fail("x")),
    "python error through a coroutine": lambda ns: ns.await_value(python_failure()),
    "error thrown in at a co_yield": lambda ns: athrow_after_first(ns.count_to(3)),
    "function calling a function": lambda ns: ns.call_global("call_global", ("fail_now", ("x",))),
    "coroutine awaiting a coroutine": lambda ns: ns.await_global("await_global", ("fail_later", ("x",))),
    "coroutine awaiting a function's error": lambda ns: ns.await_global("call_global", ("fail_now", ("x",))),
}


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS.keys())
async def test_each_function_an_error_leaves_has_its_entry_as_in_python(scenario):
    cpp = await failure_of(lambda: scenario(probe))
    python_twin = await failure_of(lambda: scenario(python))
    assert type(cpp) is type(python_twin)
    assert names(cpp) == names(python_twin)


@pytest.mark.parametrize(
    "run, name",
    [
        (lambda: probe.fail_now("x"), "fail_now"),
        (lambda: probe.Probe().fail("x"), "fail"),
        (lambda: probe.Probe.fail_static("x"), "fail_static"),
        (lambda: probe.fail_later("x"), "fail_later"),
        (lambda: probe.Probe().fail_later("x"), "fail_later"),
        (lambda: second_anext(probe.yield_then_fail("x")), "yield_then_fail"),
    ],
    ids=["function", "method", "static method", "coroutine", "async method", "async generator"],
)
async def test_an_error_raised_in_cpp_names_the_binding(run, name):
    error = await failure_of(run)
    entry = traceback.extract_tb(error.__traceback__)[-1]
    assert (entry.filename, entry.name) == (PROBE_SOURCE, name)
    # No line of the body is known: the entry has the function's first line,
    # its binding statement, as the function's code object says.
    assert f'"{name}"' in source_line(entry)


@pytest.mark.parametrize(
    "run, name, statement",
    [
        (lambda: probe.await_value(python_failure()), "await_value", "co_await"),
        (lambda: athrow_after_first(probe.count_to(3)), "count_to", "co_yield"),
    ],
    ids=["await", "yield"],
)
async def test_an_error_arriving_at_an_await_has_its_line(run, name, statement):
    error = await failure_of(run)
    entry = next(entry for entry in traceback.extract_tb(error.__traceback__) if entry.name == name)
    assert entry.filename == PROBE_SOURCE
    assert statement in source_line(entry)


async def test_the_error_stays_the_same_object_and_shows_where_it_was_caught():
    seen = []
    for ns in (probe, python):
        error = LookupError("same")

        async def failing():
            raise error

        assert await ns.error_of(failing()) is error
        seen.append(names(error))
    # As for a Python function that catches: the error passed through it.
    assert seen[0] == seen[1] == ["error_of", "failing"]


async def test_a_caught_error_logged_in_cpp_shows_the_function(caplog):
    caplog.set_level(logging.ERROR, logger="_bridge_probe")
    text = await probe.log_failure(python_failure())
    assert 'in log_failure' in text and 'in python_failure' in text
    assert text == caplog.records[0].exc_text + "\n"


def test_the_code_object_names_the_source():
    code = probe.fail_later.__code__
    assert code.co_filename == PROBE_SOURCE
    assert '"fail_later"' in (REPOSITORY / PROBE_SOURCE).read_text().splitlines()[code.co_firstlineno - 1]
