"""The platform stand-in without room to store: every write of a record fails with the
library's PlatformStorageFull, one of its connection errors (the platform is unavailable, the
record at hand is not at fault), nothing half-written stays, reads go on, and the writes
succeed again once there is room. Both a database file that is really full and the switch
(a file `full` in the platform folder) behave so; the platform's local database too."""

import uuid
from datetime import datetime

import pytest
from sqlalchemy import event

from tavelo_client.local.dao.dataset import dao_dataset
from tavelo_client.local.database import LOCAL_DATABASE, get_db_session_context
from tavelo_client.local.models.dataset import DatasetCreate as LocalDatasetCreate
from tavelo_client.platform_store.database import PLATFORM_DATABASE
from tavelo_client.platform_store.transfer import read_version
from tavelo_client.remote.endpoints.dataset import dataset_create, dataset_read, dataset_update
from tavelo_client.remote.endpoints.file import file_create, file_read_by_name
from tavelo_client.remote.endpoints.models.dataset import DatasetCreate, DatasetUpdate
from tavelo_client.remote.endpoints.models.file import FileCreate
from tavelo_client.remote.errors import CONNECTION_ERRORS, PlatformStorageFull

# More than the pages a database file has to spare.
LARGE = "x" * 200_000


def new_dataset(**fields) -> DatasetCreate:
    return DatasetCreate(uuid=uuid.uuid4(), collected=datetime(2026, 1, 1), name="d", scope_uuid=uuid.uuid4(), **fields)


def new_version(dataset, **fields) -> FileCreate:
    values = dict(name="f", filename="f.bin", uuid=uuid.uuid4(), collected=datetime(2026, 1, 1), size=1, version_id=1,
                  ds_uuid=dataset.uuid)
    return FileCreate(**{**values, **fields})


class FileFull:
    """The database file may not grow by a page: as a full disk, to SQLite."""

    def __init__(self, database):
        self.database = database

    def __enter__(self):
        self.database.dispose()
        engine = self.database.engine()

        @event.listens_for(engine, "connect")
        def no_page_more(dbapi_connection, _record):
            pages = dbapi_connection.execute("PRAGMA page_count").fetchone()[0]
            dbapi_connection.execute(f"PRAGMA max_page_count = {pages}")

        self.listener = no_page_more
        engine.dispose()  # its first connection made the tables: a new one gets the limit
        return self

    def __exit__(self, *exc):
        event.remove(self.database.engine(), "connect", self.listener)
        self.database.dispose()


class SwitchedFull:
    def __init__(self, platform_dir):
        self.switch = platform_dir / "full"

    def __enter__(self):
        self.switch.touch()

    def __exit__(self, *exc):
        self.switch.unlink()


@pytest.fixture(params=["full file", "switch"])
def no_room(request, platform_dir):
    PLATFORM_DATABASE.engine()  # the file and its tables exist before it fills up
    return FileFull(PLATFORM_DATABASE) if request.param == "full file" else SwitchedFull(platform_dir)


WRITES = {
    "dataset create": lambda dataset: dataset_create(new_dataset(attributes={"notes": LARGE})),
    "dataset update": lambda dataset: dataset_update(dataset.uuid, DatasetUpdate(attributes={"notes": LARGE})),
    "file version create": lambda dataset: file_create(new_version(dataset, filename=LARGE)),
}


@pytest.mark.parametrize("write", list(WRITES), ids=list(WRITES))
def test_a_write_without_room_is_the_platform_unavailable_and_succeeds_once_there_is_room(no_room, write):
    dataset = new_dataset()
    dataset_create(dataset)
    file_create(new_version(dataset))
    with no_room:
        with pytest.raises(PlatformStorageFull) as raised:
            WRITES[write](dataset)
        assert isinstance(raised.value, CONNECTION_ERRORS)
        # Reading needs no room.
        assert dataset_read(dataset.uuid).attributes in ({}, None)
        assert [version.version_id for version in file_read_by_name(dataset.uuid, "f")] == [1]
    assert dataset_read(dataset.uuid).attributes in ({}, None), "nothing half-written"
    WRITES[write](dataset)


def test_the_platforms_local_database_without_room_is_the_platform_unavailable():
    with get_db_session_context():
        pass  # the file and its tables exist before it fills up
    record = LocalDatasetCreate(uuid=uuid.uuid4(), collected=datetime(2026, 1, 1), name="d", scope_uuid=uuid.uuid4(),
                                attributes={"notes": LARGE})
    with FileFull(LOCAL_DATABASE), pytest.raises(PlatformStorageFull) as raised:
        with get_db_session_context() as session:
            dao_dataset.create(record, session)
    assert isinstance(raised.value, CONNECTION_ERRORS)
    with get_db_session_context() as session:
        assert dao_dataset.create(record, session).uuid == record.uuid
