"""The agent database schema as the migrations build it, and the ORM view of it."""

import json
import os
import re
import shutil
import uuid
from datetime import datetime, timedelta, timezone
from pathlib import Path, PurePosixPath, PureWindowsPath

import pytest
import sqlalchemy as sa
from alembic import command
from alembic.config import Config
from alembic.script import ScriptDirectory
from sqlalchemy.exc import IntegrityError
from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker, create_async_engine
from sqlalchemy.orm import Session
from sqlalchemy.schema import CreateIndex, CreateTable

import tavelo_sync_agent
from tavelo_sync_agent.exceptions.CRUD import feedsets as source_errors
from tavelo_sync_agent.exceptions.CRUD.parcelings import SyncItemNotFoundError
from tavelo_sync_agent.exceptions.sync import NoConvertorException
from tavelo_sync_agent.models import Base, Feedsets, Parcelings, SyncSourceErrors, SyncSourceScopeMapping
from tavelo_sync_agent.schemas import SyncItemSchema, SyncSourceSchema

BIND_FORM = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}$")
LONG_AGO = "2000-01-01 00:00:00.000000"


MIGRATIONS = os.path.dirname(tavelo_sync_agent.__file__) + "/migrations"


def head_revision(script_location: str = MIGRATIONS) -> str:
    config = Config()
    config.set_main_option("script_location", script_location)
    return ScriptDirectory.from_config(config).get_current_head()


def migrate(url: str, script_location: str = MIGRATIONS) -> None:
    """Upgrade the database the way the agent's start-up does."""
    engine = sa.create_engine(url)
    try:
        with engine.begin() as connection:
            config = Config()
            config.attributes["connection"] = connection
            config.set_main_option("script_location", script_location)
            command.upgrade(config, "head")
    finally:
        engine.dispose()


@pytest.fixture
def db_path(tmp_path: Path) -> Path:
    path = tmp_path / "sync_agent.db"
    migrate(f"sqlite+pysqlite:///{path}")
    return path


@pytest.fixture
def engine(db_path: Path):
    engine = sa.create_engine(f"sqlite+pysqlite:///{db_path}")
    yield engine
    engine.dispose()


@pytest.fixture
def source_id(engine) -> int:
    with Session(engine) as session:
        source = Feedsets(name="source", backend="backend", config_data={})
        session.add(source)
        session.commit()
        return source.id


def add_items(engine, source_id: int, identifiers: list[str], scope: str = "scope") -> None:
    with Session(engine) as session:
        session.execute(
            sa.insert(Parcelings),
            [
                {"sync_source_id": source_id, "dataIdentifier": ident, "scopeIdentifier": scope}
                for ident in identifiers
            ],
        )
        session.commit()


def test_migration_builds_exactly_the_models_schema(engine):
    def normalized(sql: str) -> str:
        return " ".join(sql.split())

    expected = {}
    for table in Base.metadata.tables.values():
        expected[table.name] = normalized(str(CreateTable(table).compile(engine)))
        for index in table.indexes:
            expected[index.name] = normalized(str(CreateIndex(index).compile(engine)))
    with engine.connect() as connection:
        objects = connection.exec_driver_sql("SELECT type, name, sql FROM sqlite_master").all()
    stored = {
        name: normalized(sql)
        for kind, name, sql in objects
        if kind in ("table", "index") and sql is not None
        and not name.startswith(("parcelings_fts", "sqlite_", "alembic_"))
    }
    assert stored == expected
    assert {name for kind, name, _ in objects if kind == "trigger"} == {
        "parcelings_last_update", "parcelings_fts_insert", "parcelings_fts_update", "parcelings_fts_delete",
        "sync_item_counts_insert", "sync_item_counts_update", "sync_item_counts_delete",
    }
    assert "parcelings_fts" in {name for _, name, _ in objects}


def head_revision() -> str:
    config = Config()
    config.set_main_option("script_location", MIGRATIONS)
    return ScriptDirectory.from_config(config).get_current_head()


def test_migration_runs_again_as_a_no_op(db_path, engine):
    migrate(f"sqlite+pysqlite:///{db_path}")
    with engine.connect() as connection:
        version = connection.exec_driver_sql("SELECT version_num FROM alembic_version").scalar()
    assert version == head_revision()


def test_a_failed_upgrade_leaves_nothing_behind(tmp_path):
    scripts = tmp_path / "migrations"
    shutil.copytree(MIGRATIONS, scripts, ignore=shutil.ignore_patterns("__pycache__"))
    (scripts / "versions" / "9999_broken.py").write_text(
        "from alembic import op\n"
        f"revision, down_revision = '9999', '{head_revision()}'\n"
        "def upgrade():\n"
        "    op.execute('CREATE TABLE extra (id INTEGER)')\n"
        "    raise RuntimeError('broken')\n"
    )
    url = f"sqlite+pysqlite:///{tmp_path / 'sync_agent.db'}"
    with pytest.raises(RuntimeError, match="broken"):
        migrate(url, str(scripts))
    engine = sa.create_engine(url)
    try:
        with engine.connect() as connection:
            assert connection.exec_driver_sql("SELECT name FROM sqlite_master").all() == []
    finally:
        engine.dispose()
    # So the next attempt starts from a clean database.
    migrate(url)


# Each case changes the items seeded by the test; the index must then answer every word
# exactly as the items' current text does.
FTS_CHANGES = {
    "insert only": [],
    "update one": ['UPDATE parcelings SET "dataIdentifier" = \'renamed/omega.nc\' WHERE id = 1'],
    "bulk update": ['UPDATE parcelings SET "scopeIdentifier" = \'moved\''],
    "id change": ["UPDATE parcelings SET id = id + 100 WHERE id = 2"],
    "delete one": ["DELETE FROM parcelings WHERE id = 3"],
    "bulk delete": ["DELETE FROM parcelings WHERE id > 1"],
    "queue state only": ["UPDATE parcelings SET attempts = attempts + 1, synchronized = 1"],
}


@pytest.mark.parametrize("statements", FTS_CHANGES.values(), ids=FTS_CHANGES.keys())
def test_full_text_index_follows_the_items(engine, source_id, statements):
    add_items(engine, source_id, ["site/alpha.nc", "site/beta.nc", "other/gamma.nc"])
    with engine.begin() as connection:
        for statement in statements:
            connection.exec_driver_sql(statement)
    with engine.connect() as connection:
        rows = connection.exec_driver_sql(
            'SELECT id, "dataIdentifier", "scopeIdentifier" FROM parcelings'
        ).all()
        words = {"site", "other", "alpha", "beta", "gamma", "omega", "renamed", "scope", "moved"}
        for word in words:
            expected = {
                row.id for row in rows if word in re.findall(r"\w+", f"{row[1]} {row[2]}".lower())
            }
            found = connection.execute(
                sa.text("SELECT rowid FROM parcelings_fts WHERE parcelings_fts MATCH :query"),
                {"query": f'"{word}"'},
            ).scalars()
            assert set(found) == expected, word
        # Checks the index against the item table itself.
        connection.exec_driver_sql(
            "INSERT INTO parcelings_fts(parcelings_fts, rank) VALUES ('integrity-check', 1)"
        )


def stored_last_update(engine) -> dict[int, str]:
    with engine.connect() as connection:
        return dict(connection.exec_driver_sql("SELECT id, last_update FROM parcelings").all())


def assert_stamped(values: list[str], before: datetime, after: datetime) -> None:
    # The database clock has millisecond resolution.
    floor = before.replace(microsecond=before.microsecond // 1000 * 1000)
    for value in values:
        assert BIND_FORM.match(value), value
        assert floor <= datetime.fromisoformat(value) <= after


def utcnow() -> datetime:
    return datetime.now(timezone.utc).replace(tzinfo=None)


def test_last_update_is_set_on_insert(engine, source_id):
    before = utcnow()
    add_items(engine, source_id, ["a"])
    with engine.begin() as connection:
        connection.exec_driver_sql(
            'INSERT INTO parcelings (sync_source_id, "dataIdentifier", "datasetUUID", "syncPriority",'
            ' "hasPriority", synchronized, attempts) VALUES (?, \'b\', ?, 0, 0, 0, 0)',
            (source_id, uuid.uuid4().hex),
        )
    assert_stamped(list(stored_last_update(engine).values()), before, utcnow())


def _bulk_by_primary_key(session: Session) -> None:
    session.execute(sa.update(Parcelings), [{"id": 1, "synchronized": True}, {"id": 2, "attempts": 3}])


def _with_recursive_triggers(session: Session) -> None:
    # The stamp trigger must terminate by its own construction, not by this setting.
    session.execute(sa.text("PRAGMA recursive_triggers = ON"))
    session.execute(sa.text("UPDATE parcelings SET id = id"))


def _orm_flush(session: Session) -> None:
    for item in session.scalars(sa.select(Parcelings)):
        item.owner = "user"


UPDATES = {
    "assigns nothing else (raw)": lambda session: session.execute(sa.text("UPDATE parcelings SET id = id")),
    "assigns nothing (ORM)": lambda session: session.execute(sa.update(Parcelings)),
    "bulk (raw)": lambda session: session.execute(sa.text("UPDATE parcelings SET attempts = attempts + 1")),
    "bulk (ORM)": lambda session: session.execute(sa.update(Parcelings).values(synchronized=False)),
    "bulk by primary key": _bulk_by_primary_key,
    "ORM flush": _orm_flush,
    "recursive triggers on": _with_recursive_triggers,
}


@pytest.mark.parametrize("change", UPDATES.values(), ids=UPDATES.keys())
def test_last_update_moves_on_every_update(engine, source_id, change):
    add_items(engine, source_id, ["a", "b"])
    with engine.begin() as connection:
        # Assigning only last_update is left alone, so it can be back-dated.
        connection.exec_driver_sql(f"UPDATE parcelings SET last_update = '{LONG_AGO}'")
    assert set(stored_last_update(engine).values()) == {LONG_AGO}

    before = utcnow()
    with Session(engine) as session:
        change(session)
        session.commit()
    assert_stamped(list(stored_last_update(engine).values()), before, utcnow())


def test_stored_last_update_compares_with_bound_datetimes_to_the_microsecond(engine, source_id):
    add_items(engine, source_id, ["a"])
    (text_value,) = stored_last_update(engine).values()
    stamp = datetime.fromisoformat(text_value)
    with Session(engine) as session:
        def earlier_than(moment: datetime) -> int:
            return len(session.scalars(sa.select(Parcelings.id).where(Parcelings.last_update < moment)).all())

        assert earlier_than(stamp) == 0
        assert earlier_than(stamp + timedelta(microseconds=1)) == 1
        assert session.scalar(sa.select(Parcelings.last_update)) == stamp


@pytest.mark.parametrize(
    "make_rows",
    [
        pytest.param(
            lambda sid: [Feedsets(name="source", backend="other", config_data={})],
            id="source name",
        ),
        pytest.param(
            lambda sid: [
                SyncSourceScopeMapping(sync_source_id=sid, scope_identifier="s", scope_uuid=uuid.uuid4()),
                SyncSourceScopeMapping(sync_source_id=sid, scope_identifier="s", scope_uuid=uuid.uuid4()),
            ],
            id="scope mapping",
        ),
    ],
)
def test_duplicates_fail_at_commit(engine, source_id, make_rows):
    with Session(engine) as session:
        session.add_all(make_rows(source_id))
        with pytest.raises(IntegrityError):
            session.commit()


def test_scope_mapping_pairs_are_unique_per_source_only(engine, source_id):
    with Session(engine) as session:
        other = Feedsets(name="other", backend="backend", config_data={})
        session.add(other)
        session.flush()
        session.add_all(
            SyncSourceScopeMapping(sync_source_id=sid, scope_identifier=ident, scope_uuid=uuid.uuid4())
            for sid, ident in [(source_id, "s"), (other.id, "s"), (source_id, "S")]
        )
        session.commit()


def test_paths_in_config_data_are_stored_as_text(engine):
    config = {
        "root_directory": Path("/data/root"),
        "extra": [PurePosixPath("a/b"), {"deep": PureWindowsPath("C:/x/y.nc")}],
        "count": 3,
    }
    with Session(engine) as session:
        session.add(Feedsets(name="paths", backend="backend", config_data=config))
        session.commit()
    with engine.connect() as connection:
        stored = json.loads(connection.exec_driver_sql("SELECT config_data FROM feedsets").scalar())
    assert stored == {
        "root_directory": str(Path("/data/root")),
        "extra": ["a/b", {"deep": "C:\\x\\y.nc"}],
        "count": 3,
    }


def test_error_records_default_to_unviewed_and_ids_are_never_reused(engine, source_id):
    with engine.begin() as connection:
        insert = "INSERT INTO sync_source_errors (sync_source_id, sync_iteration, log_exception) VALUES (?, 1, 'E()')"
        connection.exec_driver_sql(insert, (source_id,))
        connection.exec_driver_sql(insert, (source_id,))
        connection.exec_driver_sql("DELETE FROM sync_source_errors WHERE id = 2")
        connection.exec_driver_sql(insert, (source_id,))
    with Session(engine) as session:
        records = session.scalars(sa.select(SyncSourceErrors).order_by(SyncSourceErrors.id)).all()
    assert [(record.id, record.viewed) for record in records] == [(1, False), (3, False)]


@pytest.mark.asyncio
async def test_rows_arrive_with_their_relationships_and_validate_into_records(db_path, source_id):
    engine = create_async_engine(f"sqlite+aiosqlite:///{db_path}")
    sessions = async_sessionmaker(engine, class_=AsyncSession, expire_on_commit=True)
    try:
        async with sessions() as session:
            session.add(SyncSourceScopeMapping(sync_source_id=source_id, scope_identifier="s", scope_uuid=uuid.uuid4()))
            session.add(Parcelings(sync_source_id=source_id, dataIdentifier="a", sync_record={"ok": True}))
            await session.commit()

            item = await session.scalar(sa.select(Parcelings))
            await session.commit()  # expires everything
            await session.refresh(item)
            # Plain attribute access: a lazy load here would raise (no implicit IO under asyncio).
            fields = {column.key: getattr(item, column.key) for column in Parcelings.__table__.columns}
            record = SyncItemSchema(**fields, sync_source=item.sync_source)
            source = SyncSourceSchema.model_validate(item.sync_source)
            mapped = [mapping.scope_identifier for mapping in item.sync_source.scope_mappings]
    finally:
        await engine.dispose()

    assert mapped == ["s"]
    assert record.sync_source == source
    assert (record.synchronized, record.attempts, record.hasPriority) == (False, 0, False)
    assert isinstance(record.datasetUUID, uuid.UUID)
    assert record.sync_record == {"ok": True}
    assert (source.status, source.items_total) == ("SYNCING", 0)


ERROR_FORMS = [
    (source_errors.SyncSourceNotFoundError, (), {"source_id": 7}, {"source_id": 7, "source_name": None}),
    (source_errors.SyncSourceNotFoundError, (7,), {}, {"source_id": 7, "source_name": None}),
    (source_errors.SyncSourceNotFoundError, (), {"source_name": "src"}, {"source_id": None, "source_name": "src"}),
    (source_errors.SyncSourceNameAlreadyExistsError, (), {"name": "src"}, {"name": "src"}),
    (source_errors.SyncSourceInvalidDefaultScopeError, (), {"scope_uuid": "u-1"}, {"scope_uuid": "u-1"}),
    (source_errors.SyncSourceDefaultScopeRequiredError, (), {}, {}),
    (source_errors.SyncSourceOwnerRequiredError, (), {}, {}),
    (source_errors.SyncSourceConfigDataValidationError, ("bad config",), {},
     {"message": "bad config", "original_exception": None}),
    (source_errors.SyncSourceConfigDataValidationError, (), {"message": "bad", "original_exception": KeyError("k")},
     {"message": "bad"}),
    (source_errors.SyncSourceErrorRecordNotFoundError, (), {"error_id": 4}, {"error_id": 4}),
    (source_errors.SyncSourceScopeMappingNotFoundError, (7, "s"), {}, {"sync_source_id": 7, "scope_identifier": "s"}),
    (source_errors.SyncSourceScopeMappingAlreadyExistsError, (7, "s"), {}, {"sync_source_id": 7, "scope_identifier": "s"}),
    (source_errors.SyncSourceScopeMappingInvalidScopeError, ("u-1",), {}, {"scope_uuid": "u-1"}),
    (source_errors.SyncSourceBackendNotFoundError, ("pkg_x",), {}, {"backend": "pkg_x"}),
    (SyncItemNotFoundError, (9,), {}, {"sync_item_id": 9}),
    (NoConvertorException, ("Converter x not found",), {}, {"message": "Converter x not found"}),
]


@pytest.mark.parametrize(
    "error_class, args, kwargs, attributes",
    ERROR_FORMS,
    ids=[f"{form[0].__name__}-{i}" for i, form in enumerate(ERROR_FORMS)],
)
def test_store_errors_accept_their_documented_forms(error_class, args, kwargs, attributes):
    error = error_class(*args, **kwargs)
    for name, value in attributes.items():
        assert getattr(error, name) == value
    text = str(error)
    given = [value for value in (*args, *kwargs.values()) if isinstance(value, (str, int))]
    assert text and all(str(value) in text for value in given)
    # Source error records store the representation: it names the type and what was given.
    assert repr(error).startswith(error_class.__name__ + "(")
    assert all(repr(value) in repr(error) for value in given)
    assert kwargs.get("original_exception") is getattr(error, "original_exception", None)
