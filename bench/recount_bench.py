"""Statistics recount: its cost at 10^3 and at 10^6 items of a source, beside the plain
aggregate over every item (raw SQL through sqlite3 on the same file).

Run: .venv/bin/python bench/recount_bench.py [database file]

The database is built through the migrations and filled once (minutes: every insert
runs the full-text and count triggers), then reused from build/bench/recount.db.
"""

import asyncio
import os
import random
import sqlite3
import sys
import tempfile
import time
import uuid
from pathlib import Path

import sqlalchemy as sa
from _command_line import command_line
from alembic import command
from alembic.config import Config

LARGE, SMALL = 1_000_000, 1_000
IDENTIFIERS = [f"scope-{n}" for n in range(40)] + [None, ""]
MAPPED = IDENTIFIERS[::2]  # about half of the identifiers have a mapping
DEFAULT_FILE = Path(__file__).resolve().parent.parent / "build" / "bench" / "recount.db"

PLAIN_AGGREGATE = """
    SELECT count(id),
           sum(CASE WHEN synchronized = 1 THEN 1 ELSE 0 END),
           sum(CASE WHEN synchronized = 0 AND attempts > 0 THEN 1 ELSE 0 END),
           sum(CASE WHEN "scopeIdentifier" IS NOT NULL AND "scopeIdentifier" NOT IN
               (SELECT scope_identifier FROM sync_source_scope_mapping WHERE sync_source_id = :source)
               THEN 1 ELSE 0 END)
    FROM parcelings WHERE sync_source_id = :source
"""


def migrate(path: Path) -> None:
    import tavelo_sync_agent

    engine = sa.create_engine(f"sqlite+pysqlite:///{path}")
    try:
        with engine.begin() as connection:
            config = Config()
            config.attributes["connection"] = connection
            config.set_main_option("script_location", os.path.dirname(tavelo_sync_agent.__file__) + "/migrations")
            command.upgrade(config, "head")
    finally:
        engine.dispose()


def items(source_id: int, count: int, rng: random.Random):
    for n in range(count):
        synchronized = rng.random() < 0.6
        attempts = rng.choice([0, 0, 1, 2, 5])
        yield (source_id, f"site-{n % 997}/dataset-{n}.nc", uuid.UUID(int=rng.getrandbits(128)).hex,
               float(n), 0, rng.choice(IDENTIFIERS), synchronized, attempts)


def build(path: Path) -> None:
    """Fills a new file beside the target and renames it when complete, so an
    interrupted build leaves nothing that looks finished."""
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial")
    partial.unlink(missing_ok=True)
    migrate(partial)
    rng = random.Random(2026)
    started = time.perf_counter()
    with sqlite3.connect(partial) as connection:
        connection.execute("PRAGMA synchronous = OFF")
        for source_id, name in ((1, "large"), (2, "small")):
            connection.execute(
                "INSERT INTO feedsets (id, name, backend, config_data, status, autoassign_scope_mapping,"
                " items_total, items_synchronized, items_failed, items_unmapped_scope_count)"
                " VALUES (?, ?, 'tavelo_sync_agent_native', '{}', 'SYNCING', 0, 0, 0, 0, 0)", (source_id, name))
            connection.executemany(
                "INSERT INTO sync_source_scope_mapping (sync_source_id, scope_identifier, scope_uuid)"
                " VALUES (?, ?, ?)", [(source_id, identifier, uuid.uuid4().hex) for identifier in MAPPED if identifier is not None])
        for source_id, count in ((2, SMALL), (1, LARGE)):
            connection.executemany(
                'INSERT INTO parcelings (sync_source_id, "dataIdentifier", "datasetUUID", "syncPriority",'
                ' "hasPriority", "scopeIdentifier", synchronized, attempts) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
                items(source_id, count, rng))
    partial.rename(path)
    print(f"built {path} in {time.perf_counter() - started:.0f} s")


def best(samples):
    return min(samples)


def plain_aggregate(path: Path, source_id: int, repeats: int):
    times, result = [], None
    with sqlite3.connect(path) as connection:
        for _ in range(repeats):
            started = time.perf_counter()
            result = connection.execute(PLAIN_AGGREGATE, {"source": source_id}).fetchone()
            times.append(time.perf_counter() - started)
    return best(times), tuple(value or 0 for value in result)


async def recounts(repeats: int):
    from tavelo_sync_agent.crud.feedsets import crud_feedsets
    from tavelo_sync_agent.db import get_db_session_context

    timings = {}
    async with get_db_session_context() as session:
        for source_id in (2, 1):
            times = []
            for _ in range(repeats):
                started = time.perf_counter()
                record = await crud_feedsets.update_sync_source(session, source_id, update_statistics=True)
                times.append(time.perf_counter() - started)
            counters = (record.items_total, record.items_synchronized, record.items_failed,
                        record.items_unmapped_scope_count)
            timings[source_id] = (best(times), counters)
    import tavelo_sync_agent.db as db

    await db.ENGINE.dispose()
    return timings


def main() -> int:
    parser = command_line(__doc__)
    parser.add_argument("database", nargs="?", type=Path, default=DEFAULT_FILE, metavar="DATABASE",
                        help=f"built when missing (default: {DEFAULT_FILE})")
    path = parser.parse_args().database
    if not path.exists():
        build(path)
    # Before the database module loads: its address is fixed then. The client library's
    # shared-data folder goes to a throw-away place.
    os.environ["SYNC_AGENT_DATABASE_URL"] = f"sqlite+aiosqlite:///{path}"
    os.environ["TAVELO_SHARED_DATA_DIR"] = tempfile.mkdtemp(prefix="tavelo-bench-")

    recount = asyncio.run(recounts(repeats=30))
    plain = {source_id: plain_aggregate(path, source_id, repeats=5 if source_id == 1 else 30) for source_id in (2, 1)}

    print(f"{'items':>10} {'recount (store)':>18} {'plain aggregate':>18}")
    for source_id, count in ((2, SMALL), (1, LARGE)):
        print(f"{count:>10} {recount[source_id][0] * 1e3:>15.2f} ms {plain[source_id][0] * 1e3:>15.2f} ms")
    print(f"recount   10^6 / 10^3: {recount[1][0] / recount[2][0]:.2f}x  (target: at most 2x)")
    print(f"plain     10^6 / 10^3: {plain[1][0] / plain[2][0]:.2f}x")
    print(f"at 10^6: plain aggregate / recount: {plain[1][0] / recount[1][0]:.0f}x")
    equal = all(recount[s][1] == plain[s][1] for s in (1, 2))
    print(f"counts equal the plain aggregate: {'yes' if equal else 'NO'} {recount[1][1]} {recount[2][1]}")
    return 0 if equal else 1


if __name__ == "__main__":
    sys.exit(main())
