"""The launcher's stop, raised wherever the loop's task runs Python code: it leaves the loop
unchanged through every frame, and nothing of the cut-off cycle is recorded or committed."""

import pytest

import tavelo_sync_agent.run as run
from runner_support import add_source, loop_state, source_and_items, source_errors
from tavelo_sync_agent.__main__ import StopRequested
from tavelo_sync_agent.models.enums import SyncLoopStatus, SyncSourceStatus

STOP = StopRequested("SIGTERM")


async def stop(*args, **kwargs):
    raise STOP


class StoppingStore:
    def __init__(self, store, operation):
        self.store, self.operation = store, operation

    def __getattr__(self, name):
        return stop if name == self.operation else getattr(self.store, name)


@pytest.mark.parametrize(
    "where, patch",
    [
        ("the backend's sync", lambda mp: mp.setattr("runner_behaviour.behave", stop)),
        ("discovery", lambda mp: mp.setattr(run, "get_new_parcelings", stop)),
        ("the booking", lambda mp: mp.setattr(run, "crud_parcelings", StoppingStore(run.crud_parcelings, "update_sync_item"))),
        ("the cycle's work", lambda mp: mp.setattr(run, "crud_sync_status", StoppingStore(run.crud_sync_status, "update_status"))),
    ],
)
async def test_a_stop_passes_through_the_loop_unchanged_and_unrecorded(agent, monkeypatch, where, patch):
    source = await add_source("db", "runner_database_backend", datasets=["ok-a"])
    patch(monkeypatch)

    with pytest.raises(StopRequested) as raised:
        await run.sync_loop(2)

    assert raised.value is STOP
    source, items = await source_and_items(source.id)
    assert source.status != SyncSourceStatus.ERROR and await source_errors(source.id) == []
    assert not items or (not items["ok-a"].synchronized and items["ok-a"].attempts == 0)
    status, errors = await loop_state()
    assert status.status is SyncLoopStatus.RUNNING and errors == []
