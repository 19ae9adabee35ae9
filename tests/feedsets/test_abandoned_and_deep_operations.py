"""Store operations as safe as Python coroutines: one abandoned while it
waits, kept alive only by a reference cycle, is collected (the loop reports
the pending task and the operation's awaited work is closed); a plug-in
check that re-enters the store without end ends in RecursionError."""
import asyncio
import gc
import sys
import weakref

import pytest

import tavelo_sync_agent.crud.feedsets as feedsets
from tavelo_sync_agent.crud.feedsets import crud_feedsets
from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceConfigDataValidationError

NATIVE = "tavelo_sync_agent_native"
STALLING = "feedsets_stalling_backend"


class StallingSession:
    """A session whose statements never finish; it keeps the task that runs
    them, as a session object held by a task's frame easily does."""

    def __init__(self):
        self.closed = []

    async def execute(self, statement):
        self.task = asyncio.current_task()
        try:
            await asyncio.get_running_loop().create_future()
        finally:
            self.closed.append(statement)


OPERATIONS = {
    "list_feedsets": lambda session: crud_feedsets.list_feedsets(session),
    "read_sync_source": lambda session: crud_feedsets.read_sync_source(session, 1),
    "read_sync_source_by_name": lambda session: crud_feedsets.read_sync_source_by_name(session, "x"),
    "create_sync_source at the name check": lambda session: crud_feedsets.create_sync_source(session, "n", NATIVE, {}),
    "create_sync_source in validate": lambda session: crud_feedsets.create_sync_source(session, "n", STALLING, {}),
    "validate_config_data": lambda session: feedsets.validate_config_data({}, STALLING),
}


def abandon(start):
    reports = []

    async def main():
        session = StallingSession()
        task = asyncio.ensure_future(start(session))
        for _ in range(3):
            await asyncio.sleep(0)
        return weakref.ref(task), session.closed

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: reports.append(context["message"]))
    try:
        ref, closed = loop.run_until_complete(main())
        gc.collect()
        return ref, closed, reports
    finally:
        loop.close()


@pytest.mark.parametrize("operation", OPERATIONS)
def test_an_abandoned_operation_in_a_cycle_is_collected(operation):
    closed_records = sys.modules[STALLING].CLOSED if STALLING in sys.modules else []
    closed_before = len(closed_records)
    ref, closed_statements, reports = abandon(OPERATIONS[operation])
    assert ref() is None
    assert reports == ["Task was destroyed but it is pending!"]
    waited_in_validate = operation.endswith("in validate") or operation == "validate_config_data"
    if waited_in_validate:
        assert len(sys.modules[STALLING].CLOSED) == closed_before + 1
    else:
        assert len(closed_statements) == 1


@pytest.mark.parametrize("limit", [None, 1_000_000], ids=["default-limit", "raised-limit"])
async def test_a_check_that_recurses_into_the_store_ends_in_recursion_error(limit):
    """C++ -> Python -> C++ nesting takes more C stack per level than Python
    does: under a raised limit the stack guard, not a crash, ends it."""
    previous = sys.getrecursionlimit()
    if limit:
        sys.setrecursionlimit(limit)
    try:
        with pytest.raises(SyncSourceConfigDataValidationError) as info:
            await feedsets.validate_config_data({}, "feedsets_recursive_backend")
    finally:
        sys.setrecursionlimit(previous)
    error = info.value
    while error.__cause__ is not None:
        error = error.__cause__
    assert isinstance(error, RecursionError)


async def test_a_task_running_a_store_operation_names_it():
    task = asyncio.ensure_future(crud_feedsets.list_feedsets(StallingSession()))
    await asyncio.sleep(0)
    assert "coro=<CRUD_feedsets.list_feedsets() running at" in repr(task)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
