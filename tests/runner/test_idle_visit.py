"""An idle pass reads none of the stored items or datasets: each of its statements returns at
most a row or two, however many the stores hold."""

import sqlite3
import uuid
from contextlib import contextmanager
from datetime import datetime, timedelta
from types import SimpleNamespace

import pytest
from sqlalchemy import event, insert

import tavelo_sync_agent.run as run
from runner_support import add_source, source_and_items
from tavelo_client.local.database import get_db_session_context as platform_session
from tavelo_client.local.database import get_engine as platform_engine
from tavelo_client.local.model import Datasets
from tavelo_sync_agent.models import Parcelings
from tavelo_sync_agent.sync.manifests import ledgerhub
from tavelo_sync_agent.sync.manifests.utility import dataset_get_mod_time
from tavelo_sync_agent.sync.manifests.v2.definitions import ZN_DATASET_INFO_FILE
from tavelo_sync_agent_native import NativeSync, priority_of

ITEMS = 3000


@contextmanager
def recorded(engine):
    """The (statement, parameters) pairs the engine sends while the block runs."""
    sent = []

    def record(conn, cursor, statement, parameters, context, executemany):
        sent.append((statement, parameters))

    event.listen(engine, "before_cursor_execute", record)
    try:
        yield sent
    finally:
        event.remove(engine, "before_cursor_execute", record)


def rows_returned(sent, database):
    """How many rows each read among the statements returns when it is sent again."""
    with sqlite3.connect(database) as connection:
        return [len(connection.execute(sql, params).fetchall()) for sql, params in sent
                if sql.lstrip().upper().startswith("SELECT")]


async def store_synchronised_items(session, source_id, count):
    rows = [{"sync_source_id": source_id, "dataIdentifier": f"dataset-{n}", "syncPriority": float(n),
             "synchronized": True} for n in range(count)]
    await session.execute(insert(Parcelings), rows)
    await session.commit()


@pytest.fixture
def no_managers():
    yield
    ledgerhub.shutdown_all()


async def test_an_idle_visit_of_a_folder_source_reads_none_of_its_items(agent, tmp_path, no_managers):
    root = tmp_path / "root"
    root.mkdir()
    source = await add_source("files", "runner_file_backend", root=str(root))
    async with agent.session() as session:
        await store_synchronised_items(session, source.id, ITEMS)
        with platform_session() as local:
            # The first visit makes the source's manager, which reads the stored manifest.
            await run.run_sync_iter(session, local, 1)
            with recorded(session.bind.sync_engine) as sent:
                await run.run_sync_iter(session, local, 2)
        database = session.bind.url.database
    returned = rows_returned(sent, database)
    assert returned and max(returned) <= 1, sent


async def test_the_manager_made_after_a_restart_starts_from_the_stored_manifest(agent, tmp_path, no_managers):
    root = tmp_path / "root"
    for name in ("known", "new"):
        (root / name).mkdir(parents=True)
        (root / name / ZN_DATASET_INFO_FILE).write_text("{}")
    source = await add_source("files", "runner_file_backend", root=str(root))
    async with agent.session() as session:
        # Queued and synchronised by an earlier run, and unchanged since.
        await session.execute(insert(Parcelings).values(
            sync_source_id=source.id, dataIdentifier="known", syncPriority=dataset_get_mod_time(root / "known"),
            synchronized=True))
        await session.commit()
        with platform_session() as local:
            await run.run_sync_iter(session, local, 1)
            ledgerhub.manifest_manager(source.name).thread.join(10)  # the first scan is done
            await run.run_sync_iter(session, local, 2)
    _, items = await source_and_items(source.id)
    assert {name: item.synchronized for name, item in items.items()} == {"known": True, "new": True}
    assert items["known"].sync_record is None  # never queued again, so never synced again


def at(seconds):
    return datetime(2024, 1, 1) + timedelta(seconds=seconds)


@pytest.mark.parametrize("newest", [None, 2000.0, 2000.000001], ids=["no item yet", "on a dataset", "just after"])
async def test_the_native_store_is_asked_only_for_datasets_after_the_newest_item(platform, newest):
    collected = [at(n) for n in range(ITEMS)] + [at(2000.000001), None]
    with platform_session() as local:
        local.execute(insert(Datasets), [{"uuid": uuid.uuid4(), "collected": when} for when in collected])
    newest_item = None if newest is None else SimpleNamespace(syncPriority=priority_of(at(newest)))
    with recorded(platform_engine()) as sent:
        found = await NativeSync.getNewDatasets(NativeSync.sync_config({}), newest_item)
    expected = sorted(priority_of(when) for when in collected)
    if newest is not None:
        expected = [priority for priority in expected if priority > newest_item.syncPriority]
    assert [item.syncPriority for item in found] == expected
    if newest is not None:
        # The dataset on the bound may come back, and is left out here.
        assert sum(rows_returned(sent, platform_engine().url.database)) <= len(expected) + 1
