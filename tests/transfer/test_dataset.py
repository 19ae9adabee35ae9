import uuid
from types import SimpleNamespace

import pytest

import tavelo_client.remote.connection as connection
import tavelo_sync_agent.sync.dataferry as ferry
from tavelo_client.local.database import get_db_session_context
from tavelo_client.local.dao.dataset import dao_dataset
from tavelo_client.local.models.dataset import DatasetUpdate as DatasetUpdateLocal
from tavelo_client.remote.endpoints.dataset import dataset_read
from tavelo_client.remote.endpoints.models.dataset import DatasetRead, DatasetUpdate
from tavelo_client.remote.errors import PlatformUnreachable
from tavelo_sync_agent.sync.dataferry import compare_and_prepare_update, dataferry, dataset_info

from conftest import COLLECTED, local_dataset, log_lines, remote_dataset


class StoreSpy:
    """Stands in for the item store: records the identifier corrections it is asked to commit."""

    def __init__(self):
        self.calls = []

    async def update_sync_item_instance(self, session, sync_item, **fields):
        self.calls.append((session, sync_item.id, fields))


@pytest.fixture
def store(monkeypatch):
    spy = StoreSpy()
    monkeypatch.setattr(ferry, "crud_parcelings", spy)
    return spy


def descriptor(s_item, **fields):
    values = dict(name="dataset", datasetUUID=s_item.datasetUUID, scopeUUID=s_item.scopeUUID, created=COLLECTED)
    return dataset_info(**{**values, **fields})


async def test_record_found_by_uuid_is_left_alone_when_up_to_date(s_item, sync_record, store):
    remote_dataset(s_item.datasetUUID, s_item.scopeUUID, alt_uid="A")
    item_uuid = s_item.datasetUUID
    await dataferry.create_or_update_dataset(False, s_item, descriptor(s_item, alt_uid="A"), sync_record, "session")
    assert log_lines(sync_record) == ["Dataset record found on remote server (by uuid).",
                                      "Dataset record found on remote server, already up to date."]
    assert s_item.datasetUUID == item_uuid and store.calls == []
    assert sync_record.entries[0].title == "Creating or updating dataset on remote server"


async def test_record_found_by_uuid_is_updated_with_the_changed_fields(s_item, sync_record, store):
    remote_dataset(s_item.datasetUUID, s_item.scopeUUID, description="old", attributes={"kept": "1"})
    info = descriptor(s_item, description="new", attributes={"added": 2})
    await dataferry.create_or_update_dataset(False, s_item, info, sync_record)
    assert log_lines(sync_record)[-1] == "Dataset record updated on remote server."
    stored = dataset_read(s_item.datasetUUID)
    assert stored.description == "new" and stored.attributes == {"kept": "1", "added": "2"}


@pytest.mark.parametrize("with_session", [True, False])
async def test_record_found_by_alt_uid_corrects_the_item(s_item, sync_record, store, with_session):
    platform_uuid = uuid.uuid4()
    remote_dataset(platform_uuid, s_item.scopeUUID, alt_uid="A", name="old name")
    session = object() if with_session else None
    await dataferry.create_or_update_dataset(False, s_item, descriptor(s_item, alt_uid="A"), sync_record, session)
    assert s_item.datasetUUID == platform_uuid
    assert store.calls == ([(session, s_item.id, {"dataset_uuid": platform_uuid})] if with_session else [])
    assert log_lines(sync_record) == [
        "Dataset record found on remote server (by alt_uid), updating uuid to match the one on the remote server.",
        "Dataset record updated on remote server."]
    assert dataset_read(platform_uuid).name == "dataset"


@pytest.mark.parametrize("local_uuid_is_the_items", [False, True])
async def test_local_record_with_the_alt_uid_gives_the_new_records_uuid(s_item, sync_record, store,
                                                                       local_uuid_is_the_items):
    local_uuid = s_item.datasetUUID if local_uuid_is_the_items else uuid.uuid4()
    local_dataset(local_uuid, s_item.scopeUUID, alt_uid="A")
    await dataferry.create_or_update_dataset(False, s_item, descriptor(s_item, alt_uid="A"), sync_record, "s")
    expected = ["Dataset record created on remote server."]
    if not local_uuid_is_the_items:
        expected.insert(0, "Found alt_uid in a dataset on the local server, updating uuid ...")
    assert log_lines(sync_record) == expected
    assert s_item.datasetUUID == local_uuid
    assert len(store.calls) == (0 if local_uuid_is_the_items else 1)
    assert dataset_read(local_uuid).alt_uid == "A"


async def test_no_record_anywhere_creates_the_remote_record_from_the_item(s_item, sync_record, store):
    info = descriptor(s_item, keywords=["a"], attributes={"k": "v"}, ranking=2, creator="me", description="d")
    await dataferry.create_or_update_dataset(False, s_item, info, sync_record)
    stored = dataset_read(s_item.datasetUUID)
    assert (stored.scope_uuid, stored.collected, stored.keywords, stored.attributes, stored.ranking,
            stored.creator, stored.description) == (s_item.scopeUUID, COLLECTED, ["a"], {"k": "v"}, 2, "me", "d")
    assert log_lines(sync_record) == ["Dataset record created on remote server."]


async def test_live_mode_creates_then_compares_the_local_record(s_item, sync_record, store):
    await dataferry.create_or_update_dataset(True, s_item, descriptor(s_item), sync_record)
    assert log_lines(sync_record)[1:] == ["Dataset record created on local server.",
                                          "Dataset record found on local server, no update needed."]
    with get_db_session_context() as session:
        assert dao_dataset.read(s_item.datasetUUID, session).scope.uuid == s_item.scopeUUID


async def test_live_mode_updates_a_changed_local_record(s_item, sync_record, store):
    remote_dataset(s_item.datasetUUID, s_item.scopeUUID)
    local_dataset(s_item.datasetUUID, s_item.scopeUUID, name="old")
    await dataferry.create_or_update_dataset(1, s_item, descriptor(s_item), sync_record)
    assert log_lines(sync_record)[-2:] == ["Dataset record found on local server (Live Dataset).",
                                           "Dataset record updated on local server."]
    with get_db_session_context() as session:
        assert dao_dataset.read(s_item.datasetUUID, session).name == "dataset"


async def test_an_update_record_of_the_wrong_kind_is_refused(s_item, sync_record, store, monkeypatch):
    remote_dataset(s_item.datasetUUID, s_item.scopeUUID)
    monkeypatch.setattr(ferry, "compare_and_prepare_update", lambda *a, **k: (True, {"name": "x"}))
    with pytest.raises(ValueError, match="^Dataset update object is not a remote dataset update object: "):
        await dataferry.create_or_update_dataset(False, s_item, descriptor(s_item), sync_record)


async def test_a_connection_error_reaches_the_caller_and_nothing_follows(s_item, sync_record, store):
    connection.set_reachable(False)
    with pytest.raises(PlatformUnreachable):
        await dataferry.create_or_update_dataset(True, s_item, descriptor(s_item, alt_uid="A"), sync_record, "s")
    connection.set_reachable(True)
    assert log_lines(sync_record) == [] and store.calls == []
    assert sync_record.entries[0].title == "Creating or updating dataset on remote server"


def existing(**fields):
    values = dict(uuid=uuid.uuid4(), alt_uid=None, name="dataset", description=None, keywords=["a", "b"],
                  ranking=0, attributes={"k": "v"})
    return SimpleNamespace(**{**values, **fields})


@pytest.mark.parametrize("fields, record, changes", [
    (dict(keywords=["a", "b", "a"]), existing(keywords=["b", "a"]), {}),
    (dict(keywords=["a"]), existing(keywords=["a", "b"]), {"keywords": ["a"]}),
    (dict(attributes={}), existing(attributes={"extra": "1"}), {"attributes": {"extra": "1"}}),
    (dict(attributes={"k": "new"}), existing(attributes={"k": "v", "x": "1"}), {"attributes": {"k": "new", "x": "1"}}),
    (dict(attributes={}), existing(attributes=None), {"attributes": {}}),
    (dict(description=None), existing(description="stored"), {"description": None}),
    (dict(alt_uid="A", name="other", ranking=4), existing(), {"alt_uid": "A", "name": "other", "ranking": 4}),
    (dict(created=COLLECTED.replace(year=1999), creator="someone"), existing(), {}),
])
def test_compare_and_prepare_update(s_item, fields, record, changes):
    values = dict(keywords=["a", "b"], attributes={"k": "v"})
    needed, update = compare_and_prepare_update(descriptor(s_item, **{**values, **fields}), record, DatasetUpdate)
    assert needed == bool(changes)
    assert isinstance(update, DatasetUpdate)
    assert update.model_dump(exclude_unset=True) == changes


@pytest.mark.parametrize("update_type", [DatasetUpdate, DatasetUpdateLocal])
def test_compare_without_an_existing_record(s_item, update_type):
    needed, update = compare_and_prepare_update(descriptor(s_item), None, updateSchema=update_type)
    assert needed is False and update == update_type()


async def test_a_dataset_dropped_on_either_side_is_created_again(s_item, sync_record, store):
    from tavelo_client.platform_store.transfer import drop_dataset

    await dataferry.create_or_update_dataset(True, s_item, descriptor(s_item), sync_record)
    drop_dataset(s_item.datasetUUID)
    with get_db_session_context() as session:
        dao_dataset.delete(s_item.datasetUUID, session)
    await dataferry.create_or_update_dataset(True, s_item, descriptor(s_item), sync_record)
    assert log_lines(sync_record).count("Dataset record created on remote server.") == 2
    assert log_lines(sync_record).count("Dataset record created on local server.") == 2
    assert dataset_read(s_item.datasetUUID).name == "dataset"
