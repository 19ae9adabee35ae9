"""The source pass and the steps of one visit: credentials, discovery, selection, the sync run."""

import logging
import uuid
from types import SimpleNamespace

import pytest

import tavelo_sync_agent.run as run
import tavelo_sync_agent.turnkit as turnkit
from runner_support import add_source, loop_state, record_text, source_and_items, source_errors
from tavelo_client.local.database import get_db_session_context as platform_session
from tavelo_client.remote.endpoints.models.types import FileType
from tavelo_client.seed import add_dataset, add_user
from tavelo_sync_agent.backends import get_source_sync_class
from tavelo_sync_agent.crud.parcelings import crud_parcelings
from tavelo_sync_agent.models.enums import SyncSourceStatus
from tavelo_sync_agent.schemas import SyncItemCreate
from tavelo_sync_agent.sync.manifests.ledgerhub import manifest_manager
from tavelo_sync_agent.sync.sync_records.manager import SyncRecordManager


@pytest.mark.parametrize(
    "backend, datasets, error",
    [
        ("runner_database_backend", ["none"], "TypeError"),  # a backend answering none
        ("runner_gone_backend", [], "SyncSourceBackendNotFoundError"),  # no longer installed
    ],
)
async def test_a_failing_source_gets_an_error_record_and_the_pass_goes_on(agent, caplog, backend, datasets, error):
    broken = await add_source("broken", "runner_database_backend", datasets=datasets)
    healthy = await add_source("healthy", "runner_database_backend", datasets=["ok-a"])
    if backend != "runner_database_backend":
        async with agent.session() as session:
            from sqlalchemy import update
            from tavelo_sync_agent.models.feedsets import Feedsets

            await session.execute(update(Feedsets).where(Feedsets.id == broken.id).values(backend=backend))

    await run.sync_loop(2)

    broken, _ = await source_and_items(broken.id)
    assert broken.status == SyncSourceStatus.ERROR
    errors = await source_errors(broken.id)
    assert len(errors) == 1 and errors[0][1].startswith(error) and errors[0][0] == 1
    assert "Failed to sync broken" in caplog.text
    healthy, items = await source_and_items(healthy.id)
    assert items["ok-a"].synchronized
    status, _ = await loop_state()
    assert status.status.name == "RUNNING"


async def test_a_source_deleted_during_the_pass_is_passed_over(agent, monkeypatch, caplog):
    real = await add_source("real", "runner_database_backend", datasets=["ok-a"])
    store = run.crud_feedsets

    class Listing:
        def __getattr__(self, name):
            return getattr(store, name)

        async def list_feedsets(self, session):
            sources = await store.list_feedsets(session)
            return [sources[0].model_copy(update={"id": 999, "name": "vanished"})] + sources

    monkeypatch.setattr(run, "crud_feedsets", Listing())
    await run.sync_loop(1)

    assert "Sync source vanished no longer exists" in caplog.text
    assert await source_errors(999) == []
    real, items = await source_and_items(real.id)
    assert items["ok-a"].synchronized
    status, _ = await loop_state()
    assert status.status.name == "RUNNING"


class FailingStore:
    def __init__(self, store, operation):
        self.store, self.operation = store, operation

    def __getattr__(self, name):
        if name == self.operation:
            async def fail(*args, **kwargs):
                raise RuntimeError("disk full")
            return fail
        return getattr(self.store, name)


@pytest.mark.parametrize(
    "store, operation, returned",
    [
        # Drained but not queued: back to the manager.
        ("crud_parcelings", "create_parcelings", {"ok-a": 5.0, "ok-b": 6.0}),
        # Queued before the recount failed: they stay queued and are not handed over again.
        ("crud_feedsets", "update_sync_source", {}),
    ],
)
async def test_drained_updates_return_to_the_manager_only_when_not_queued(agent, tmp_path, monkeypatch, store,
                                                                          operation, returned):
    source = await add_source("files", "runner_file_backend", root=str(tmp_path))
    sync_cls = get_source_sync_class("runner_file_backend")
    config = sync_cls.sync_config(source.config_data)
    manager = manifest_manager(source.name, tmp_path, {}, level=None, is_NFS=False, is_single_file=False)
    manager.push_update("ok-a", 5.0)
    manager.push_update("ok-b", 6.0)

    monkeypatch.setattr(turnkit, store, FailingStore(getattr(turnkit, store), operation))
    async with agent.session() as session:
        with pytest.raises(RuntimeError, match="disk full"):
            await turnkit.get_new_parcelings(source, sync_cls, config, session)
    assert manager.get_updates() == returned
    _, items = await source_and_items(source.id)
    assert sorted(items) == ([] if returned else ["ok-a", "ok-b"])
    manager.shutdown()


async def test_file_discovery_queues_the_managers_updates(agent, tmp_path):
    source = await add_source("files", "runner_file_backend", root=str(tmp_path))
    sync_cls = get_source_sync_class("runner_file_backend")
    manager = manifest_manager(source.name, tmp_path, {}, level=None, is_NFS=False, is_single_file=False)
    for key, value in {"ok-a": 1.0, "ok-b": 2.0, "ok-c": 3.0}.items():
        manager.push_update(key, value)
    async with agent.session() as session:
        await turnkit.get_new_parcelings(source, sync_cls, sync_cls.sync_config(source.config_data), session)
    source, items = await source_and_items(source.id)
    assert {key: item.syncPriority for key, item in items.items()} == {"ok-a": 1.0, "ok-b": 2.0, "ok-c": 3.0}
    assert source.items_total == 3
    manager.shutdown()


async def queue(session, source, names):
    await crud_parcelings.create_parcelings(
        session, source.id, [SyncItemCreate(dataIdentifier=name, syncPriority=float(len(names) - n))
                             for n, name in enumerate(names)])
    _, items = await source_and_items(source.id)
    return items


async def test_a_long_run_of_live_datasets_already_tried_is_passed_over(agent):
    names = [f"ok-{n:05}" for n in range(1500)]
    source = await add_source("live", "runner_live_backend", live=names)
    async with agent.session() as session:
        items = await queue(session, source, names)
        with platform_session() as local:
            from tavelo_client.local.model import Datasets, Files

            for item in items.values():
                dataset = Datasets(uuid=item.datasetUUID, name=item.dataIdentifier)
                dataset.files = [Files(uuid=uuid.uuid4(), version_id=1, filename="c", type=FileType.HDF5_CACHE)]
                local.add(dataset)
        sync_cls = get_source_sync_class("runner_live_backend")
        with platform_session() as local:
            answer = await turnkit.get_next_sync_item(source, sync_cls, sync_cls.sync_config(source.config_data),
                                                      session, local)
    assert answer == (None, False)


async def test_live_datasets_tried_before_are_skipped_for_the_next(agent):
    source = await add_source("live", "runner_live_backend", live=["ok-a", "ok-b"])
    sync_cls = get_source_sync_class("runner_live_backend")
    async with agent.session() as session:
        items = await queue(session, source, ["ok-a", "ok-b", "ok-c"])
        add_dataset([FileType.HDF5_CACHE], dataset_uuid=items["ok-a"].datasetUUID)
        add_dataset([], dataset_uuid=items["ok-b"].datasetUUID)
        with platform_session() as local:
            item, live = await turnkit.get_next_sync_item(source, sync_cls, sync_cls.sync_config(source.config_data),
                                                          session, local)
    assert (item.dataIdentifier, live) == ("ok-b", True)


async def sync_one(agent, name, live, backend="runner_live_backend", session_tavelo=None):
    source = await add_source("one", backend, live=[name] if live else [])
    sync_cls = get_source_sync_class(backend)
    async with agent.session() as session:
        item = (await queue(session, source, [name]))[name]
    record = SyncRecordManager(item, 1)
    result = await turnkit.sync_dataset(source, item, live_dataset=live, sync_record=record, sync_cls=sync_cls,
                                        sync_config=sync_cls.sync_config(source.config_data),
                                        session_tavelo=session_tavelo)
    lines = [entry["message"] for entry in record.to_dict()["entries"]]
    return result, lines, item


@pytest.mark.parametrize(
    "name, live, result, lines",
    [
        ("ok-a", False, True, ["Start of sync (normal)", "Sync finished successfully"]),
        ("ok-a", True, True, ["Start of sync (live)", "Live sync succeeded, proceeding with normal sync",
                              "Start of sync (normal)", "Sync finished successfully"]),
        ("raise-a", True, False, ["Start of sync (live)", "failed to synchronize dataset with error"]),
        ("record-a", False, False, ["Start of sync (normal)", "upload failed", "Sync finished with errors"]),
    ],
)
async def test_the_sync_run_records_its_steps(agent, name, live, result, lines):
    got, recorded, _ = await sync_one(agent, name, live)
    assert (got, recorded) == (result, lines)


async def test_cache_removal_after_success_deletes_caches_and_survives_a_failure(agent, monkeypatch, caplog):
    source = await add_source("one", "runner_database_backend")
    sync_cls = get_source_sync_class("runner_database_backend")
    async with agent.session() as session:
        items = await queue(session, source, ["ok-a", "ok-b"])
    kept = add_dataset([FileType.HDF5_CACHE, FileType(list(FileType)[0]), FileType.HDF5_CACHE],
                       dataset_uuid=items["ok-a"].datasetUUID)
    add_dataset([FileType.HDF5_CACHE], dataset_uuid=items["ok-b"].datasetUUID)

    async def run_one(item):
        record = SyncRecordManager(item, 1)
        with platform_session() as local:
            result = await turnkit.sync_dataset(source, item, live_dataset=False, sync_record=record,
                                                sync_cls=sync_cls, sync_config=sync_cls.sync_config({}),
                                                session_tavelo=local)
        return result, [entry["message"] for entry in record.to_dict()["entries"]]

    result, lines = await run_one(items["ok-a"])
    deleted = [line for line in lines if line.startswith("Deleted HDF5_CACHE file ")]
    assert result and len(deleted) == 2 and lines[-1] == "Sync finished successfully"

    class BrokenFiles:
        def delete(self, selection, session):
            raise RuntimeError("local database locked")

    monkeypatch.setattr(turnkit, "dao_file", BrokenFiles())
    result, lines = await run_one(items["ok-b"])
    assert result and lines[-1] == "Sync finished successfully"
    assert any("local database locked" in line for line in lines)
    assert "local database locked" in caplog.text


@pytest.mark.parametrize(
    "owner, logged_in, stored, expected",
    [
        (None, ("alice", "t"), [], False),
        ("alice", ("alice", "t"), [], True),
        ("alice", ("alice", None), [("alice", "stored")], True),
        ("alice", ("alice", None), [], False),
        ("", ("alice", "t"), [("", "x")], True),  # an empty owner is a subject like any other
        ("bob", ("alice", "t"), [("bob", None)], False),
    ],
)
def test_owner_credentials(platform, owner, logged_in, stored, expected):
    from tavelo_client.settings.user_settings import set_logged_in_user

    set_logged_in_user(*logged_in)
    for username, token in stored:
        add_user(username, token)
    source = SimpleNamespace(owner=owner, name="owned")
    assert turnkit.check_owner_credentials(source) is expected


@pytest.mark.parametrize(
    "logged_in, stored, expected",
    [
        ((None, "t"), [], []),
        (("alice", None), [], []),
        (("alice", "t"), [("bob", "b"), ("alice", "a"), ("carol", ""), ("dave", None), ("bob", "b2")],
         ["alice", "bob", "carol"]),
    ],
)
def test_available_user_subs(platform, logged_in, stored, expected):
    from tavelo_client.settings.user_settings import set_logged_in_user

    set_logged_in_user(*logged_in)
    for username, token in stored:
        add_user(username, token)
    assert turnkit.get_available_user_subs() == expected


async def test_an_owned_source_without_credentials_waits_in_no_credentials(agent):
    from tavelo_client.settings.user_settings import set_logged_in_user

    source = await add_source("owned", "runner_owned_backend", datasets=["ok-a"])  # owner: alice
    set_logged_in_user("bob", "bob-token")
    await run.sync_loop(1)
    source, items = await source_and_items(source.id)
    assert source.status == SyncSourceStatus.NO_CREDENTIALS and items == {}

    set_logged_in_user("alice", "alice-token")
    await run.sync_loop(1)
    source, items = await source_and_items(source.id)
    assert source.status == SyncSourceStatus.SYNCING and items["ok-a"].synchronized
