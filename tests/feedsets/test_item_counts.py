"""The kept item counts behind the statistics recount always equal the plain aggregate
over the items, whatever changes the items: inserts, updates, re-queues, resets,
deletes, moves between sources, and mapping changes."""

import os
import random
import uuid

import pytest
import sqlalchemy as sa
from alembic import command
from alembic.config import Config
from sqlalchemy import select, text

import tavelo_client.remote.endpoints.scope as scopes
import tavelo_sync_agent
from feedsets_support import NATIVE, counters, item, plain_statistics
from tavelo_sync_agent.crud.feedsets import crud_feedsets
from tavelo_sync_agent.models.parcelings import Parcelings

IDENTIFIERS = ["a", "A", "", None, "b", "ä", "Ä"]


def random_items(rng, count):
    return [item(f"d{rng.random()}", rng.choice(IDENTIFIERS), rng.random() < 0.3, rng.choice([0, 0, 1, 3]))
            for _ in range(count)]


async def insert_items(session, rng, source_ids):
    rows = [{"sync_source_id": rng.choice(source_ids), **entry} for entry in random_items(rng, rng.randint(1, 30))]
    await session.execute(sa.insert(Parcelings), rows)


async def update_states(session, rng, source_ids):
    await session.execute(
        text("UPDATE parcelings SET synchronized = :synced, attempts = :attempts WHERE id % :step = :rest"),
        {"synced": rng.random() < 0.5, "attempts": rng.choice([0, 1, 2]), "step": rng.randint(2, 5), "rest": 1})


async def count_an_attempt(session, rng, source_ids):
    await session.execute(text("UPDATE parcelings SET attempts = attempts + 1 WHERE id % 3 = :rest"),
                          {"rest": rng.randint(0, 2)})


async def change_identifiers(session, rng, source_ids):
    await session.execute(text('UPDATE parcelings SET "scopeIdentifier" = :scope WHERE id % 4 = :rest'),
                          {"scope": rng.choice(IDENTIFIERS), "rest": rng.randint(0, 3)})


async def move_between_sources(session, rng, source_ids):
    await session.execute(text("UPDATE parcelings SET sync_source_id = :to WHERE id % 5 = :rest"),
                          {"to": rng.choice(source_ids), "rest": rng.randint(0, 4)})


async def requeue_source(session, rng, source_ids):
    await session.execute(sa.update(Parcelings).where(Parcelings.sync_source_id == rng.choice(source_ids))
                          .values(synchronized=False, attempts=0))


async def reset_source(session, rng, source_ids):
    await crud_feedsets.reset_parcelings(session, rng.choice(source_ids), rng.random() < 0.5)


async def delete_items(session, rng, source_ids):
    await session.execute(text("DELETE FROM parcelings WHERE id % 7 = :rest"), {"rest": rng.randint(0, 6)})


async def edit_through_the_orm(session, rng, source_ids):
    rows = (await session.execute(select(Parcelings).limit(5))).scalars().all()
    for row in rows:
        row.synchronized, row.scopeIdentifier = rng.random() < 0.5, rng.choice(IDENTIFIERS)
    await session.flush()


async def change_mappings(session, rng, source_ids):
    source_id, identifier = rng.choice(source_ids), rng.choice([i for i in IDENTIFIERS if i is not None])
    mapped = await crud_feedsets.get_unmapped_scope_identifiers(session, source_id)
    if identifier in mapped:
        await crud_feedsets.create_scope_mapping(session, source_id, identifier, scopes.add_scope("s").uuid)
    else:
        try:
            await crud_feedsets.delete_scope_mapping(session, source_id, identifier)
        except Exception:  # no mapping and no item with it
            pass


CHANGES = [insert_items, insert_items, update_states, count_an_attempt, change_identifiers, move_between_sources,
           requeue_source, reset_source, delete_items, edit_through_the_orm, change_mappings]


@pytest.mark.parametrize("seed", [1, 2, 3])
async def test_recount_equals_the_plain_aggregate_after_random_changes(session, seed):
    rng = random.Random(seed)
    source_ids = [(await crud_feedsets.create_sync_source(session, name, NATIVE, {})).id
                  for name in ("one", "two", "three")]
    for _ in range(40):
        await rng.choice(CHANGES)(session, rng, source_ids)
        await session.commit()
        for source_id in source_ids:
            recounted = await crud_feedsets.update_sync_source(session, source_id, update_statistics=True)
            assert counters(recounted) == await plain_statistics(session, source_id)
    assert await session.scalar(text("SELECT count(*) FROM sync_item_counts WHERE total < 0")) == 0


def test_the_migration_counts_the_items_already_queued(tmp_path):
    """Upgrading a database that already holds items starts the counts from them."""
    url = f"sqlite+pysqlite:///{tmp_path / 'sync_agent.db'}"
    engine = sa.create_engine(url)

    def upgrade(revision):
        with engine.begin() as connection:
            config = Config()
            config.attributes["connection"] = connection
            config.set_main_option("script_location", os.path.dirname(tavelo_sync_agent.__file__) + "/migrations")
            command.upgrade(config, revision)

    try:
        upgrade("0001")
        rng = random.Random(7)
        with engine.begin() as connection:
            connection.exec_driver_sql(
                "INSERT INTO feedsets (id, name, backend, status, autoassign_scope_mapping, items_total,"
                " items_synchronized, items_failed, items_unmapped_scope_count) VALUES"
                " (1, 'one', 'x', 'SYNCING', 0, 0, 0, 0, 0), (2, 'two', 'x', 'SYNCING', 0, 0, 0, 0, 0)")
            connection.execute(sa.insert(Parcelings), [{"sync_source_id": rng.choice([1, 2]), **entry}
                                                       for entry in random_items(rng, 200)])
            connection.exec_driver_sql("INSERT INTO sync_source_scope_mapping (sync_source_id, scope_identifier,"
                                       " scope_uuid) VALUES (1, 'a', ?)", (uuid.uuid4().hex,))
        upgrade("head")
        kept = text(
            "SELECT coalesce(sum(total), 0), coalesce(sum(synchronized), 0), coalesce(sum(failed), 0),"
            " coalesce(sum(CASE WHEN has_scope_identifier AND scope_identifier NOT IN (SELECT scope_identifier"
            " FROM sync_source_scope_mapping WHERE sync_source_id = :source) THEN total ELSE 0 END), 0)"
            " FROM sync_item_counts WHERE sync_source_id = :source")
        from feedsets_support import PLAIN_STATISTICS

        with engine.connect() as connection:
            for source_id in (1, 2):
                expected = tuple(connection.execute(PLAIN_STATISTICS, {"source": source_id}).one())
                assert tuple(connection.execute(kept, {"source": source_id}).one()) == expected
                assert expected[0] > 0
    finally:
        engine.dispose()
