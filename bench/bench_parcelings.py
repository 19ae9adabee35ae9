"""The sync-item store at scale, each figure beside a baseline measured in the same run.

Run: .venv/bin/python bench/bench_parcelings.py [queueing] [next] [search]   (all three by default)

1. queueing: 10^5 new plus 10^5 known datasets in one call, against a raw sqlite3
   executemany of the same inserts and updates in one transaction on a copy of the same
   file (the triggers fire in both). Target: at most 3x.
2. next: the next due item at 10^6 items (10^5 failed once) against the same choice at
   10^3 items (10^2 failed once), (a) with fresh items, (b) without fresh items and the
   failed ones due. Target: at most 2x. Also (c): nothing due, no target.
3. search: a listing with a word in about 100 items at 10^6 items against the same at
   10^3. Target: at most 2x. Also a word in every item and the rare word sorted by
   priority, each beside the same statement run raw, no target.
"""

import asyncio
import os
import shutil
import sqlite3
import statistics
import tempfile
import time
import uuid
from datetime import datetime, timedelta, timezone
from pathlib import Path

from _command_line import chosen_parts

PARTS = ["queueing", "next", "search"]
if __name__ == "__main__":
    CHOSEN = chosen_parts(__doc__, PARTS)  # before anything is made

# Nothing here may touch the user's shared-data folder.
WORK = Path(tempfile.mkdtemp(prefix="bench-parcelings-"))
os.environ["TAVELO_SHARED_DATA_DIR"] = str(WORK / "shared")

import sqlalchemy as sa  # noqa: E402
from alembic import command  # noqa: E402
from alembic.config import Config  # noqa: E402
from sqlalchemy import event  # noqa: E402
from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker, create_async_engine  # noqa: E402

import tavelo_sync_agent  # noqa: E402
from tavelo_sync_agent.crud.parcelings import crud_parcelings  # noqa: E402
from tavelo_sync_agent.schemas import SyncItemCreate  # noqa: E402

SOURCE_ID = 1
RARE_WORD = "rareword"
STAMP_FORMAT = "%Y-%m-%d %H:%M:%S.%f"
INSERT_ITEM = (
    'INSERT INTO parcelings (sync_source_id, "dataIdentifier", "datasetUUID", "syncPriority", "hasPriority",'
    ' "scopeIdentifier", owner, synchronized, attempts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)'
)


def migrated_database(path: Path) -> Path:
    engine = sa.create_engine(f"sqlite+pysqlite:///{path}")
    with engine.begin() as connection:
        config = Config()
        config.attributes["connection"] = connection
        config.set_main_option("script_location", os.path.dirname(tavelo_sync_agent.__file__) + "/migrations")
        command.upgrade(config, "head")
    engine.dispose()
    with sqlite3.connect(path) as connection:
        connection.execute(
            "INSERT INTO feedsets (id, name, backend, config_data, status, autoassign_scope_mapping, items_total,"
            " items_synchronized, items_failed, items_unmapped_scope_count)"
            " VALUES (?, 'bench', 'tavelo_sync_agent_native', '{}', 'SYNCING', 0, 0, 0, 0, 0)",
            (SOURCE_ID,),
        )
    return path


def utc_text(age: timedelta) -> str:
    return (datetime.now(timezone.utc).replace(tzinfo=None) - age).strftime(STAMP_FORMAT)


def sessions_for(path: Path):
    engine = create_async_engine(f"sqlite+aiosqlite:///{path}")
    return engine, async_sessionmaker(engine, class_=AsyncSession, expire_on_commit=True)


def ratio_line(label: str, measured: float, baseline: float, target: float | None = None) -> str:
    ratio = measured / baseline
    verdict = "" if target is None else ("  (target <= %.0fx: %s)" % (target, "met" if ratio <= target else "MISSED"))
    return f"  {label:<58} {measured * 1e3:10.2f} ms / {baseline * 1e3:10.2f} ms = {ratio:6.2f}x{verdict}"


# ---- 1. queueing ----


def queueing_fixture(count: int) -> tuple[Path, list[SyncItemCreate], list[tuple], list[tuple]]:
    """A source with `count` items; the reports of `count` new and `count` known datasets
    (as records, and as the raw statements' parameters)."""
    path = migrated_database(WORK / "queueing.db")
    with sqlite3.connect(path) as connection:
        connection.executemany(
            INSERT_ITEM,
            ((SOURCE_ID, f"known/{i}.nc", uuid.uuid4().hex, float(i), 0, "old", None, 1, 2) for i in range(count)),
        )
        known_ids = [row[0] for row in connection.execute('SELECT id FROM parcelings ORDER BY id')]
    reports, inserts, updates = [], [], []
    for i in range(count):
        dataset = uuid.uuid4()
        reports.append(SyncItemCreate(dataIdentifier=f"new/{i}.nc", datasetUUID=dataset, scopeIdentifier="s",
                                      owner="u", syncPriority=float(i)))
        inserts.append((SOURCE_ID, f"new/{i}.nc", dataset.hex, float(i), 0, "s", "u", 0, 0))
    for i, item_id in enumerate(known_ids):
        reports.append(SyncItemCreate(dataIdentifier=f"known/{i}.nc", scopeIdentifier="s", owner="u",
                                      syncPriority=float(i) + 0.5))
        updates.append((float(i) + 0.5, "s", "u", item_id))
    return path, reports, inserts, updates


def raw_queueing(path: Path, inserts: list[tuple], updates: list[tuple]) -> float:
    connection = sqlite3.connect(path)
    start = time.perf_counter()
    connection.execute("BEGIN")
    connection.executemany(INSERT_ITEM, inserts)
    connection.executemany(
        'UPDATE parcelings SET "syncPriority" = ?, "scopeIdentifier" = ?, owner = ?, synchronized = 0, attempts = 0'
        " WHERE id = ?",
        updates,
    )
    connection.commit()
    elapsed = time.perf_counter() - start
    connection.close()
    return elapsed


async def store_queueing(path: Path, reports: list[SyncItemCreate]) -> float:
    engine, sessions = sessions_for(path)
    async with sessions() as session:
        start = time.perf_counter()
        await crud_parcelings.create_parcelings(session, SOURCE_ID, reports)
        elapsed = time.perf_counter() - start
    await engine.dispose()
    return elapsed


def check_queued(path: Path, count: int) -> None:
    with sqlite3.connect(path) as connection:
        (fresh,) = connection.execute(
            "SELECT count(*) FROM parcelings WHERE attempts = 0 AND synchronized = 0").fetchone()
    assert fresh == 2 * count, fresh


def bench_queueing(count: int = 100_000, rounds: int = 3) -> None:
    print(f"1. Queueing {count} new plus {count} known datasets in one call (best of {rounds})")
    original, reports, inserts, updates = queueing_fixture(count)
    raw_times, store_times = [], []
    for _ in range(rounds):
        raw_copy, store_copy = WORK / "raw.db", WORK / "store.db"
        shutil.copyfile(original, raw_copy)
        shutil.copyfile(original, store_copy)
        raw_times.append(raw_queueing(raw_copy, inserts, updates))
        store_times.append(asyncio.run(store_queueing(store_copy, reports)))
        check_queued(raw_copy, count)
        check_queued(store_copy, count)
    print(ratio_line("create_parcelings / raw executemany", min(store_times), min(raw_times), 3))


# ---- shared item sets for 2 and 3 ----


def item_database(size: int) -> Path:
    """`size` items of one source: a tenth failed once (due: the last failure an hour
    back), a hundredth fresh, the rest synchronised; about 100 carry the rare word."""
    path = migrated_database(WORK / f"items-{size}.db")
    failed, fresh = size // 10, size // 100
    rare_every = max(size // 100, 1)

    def rows():
        for i in range(size):
            state = (0, 1) if i % 10 == 0 else ((0, 0) if i % 10 == 1 and (i // 10) % 10 == 0 else (1, 0))
            word = f"/{RARE_WORD}" if i % rare_every == 5 else ""
            yield (SOURCE_ID, f"site{i % 1000}{word}/run{i}.nc", uuid.uuid4().hex, float(i % 977), i % 7 == 0,
                   f"scope{i % 13}", None, *state)

    with sqlite3.connect(path) as connection:
        connection.execute("PRAGMA synchronous = OFF")
        connection.executemany(INSERT_ITEM, rows())
        connection.execute("UPDATE parcelings SET last_update = ? WHERE attempts = 1", (utc_text(timedelta(hours=1)),))
        counts = connection.execute(
            "SELECT sum(attempts = 1), sum(attempts = 0 AND synchronized = 0) FROM parcelings").fetchone()
    assert counts == (failed, fresh), counts
    return path


async def time_calls(path: Path, call, repeat: int, warmup: int = 5) -> float:
    """Median seconds of one call, each in the same session with a clear identity map."""
    engine, sessions = sessions_for(path)
    times = []
    async with sessions() as session:
        for i in range(warmup + repeat):
            session.expunge_all()
            start = time.perf_counter()
            await call(session)
            if i >= warmup:
                times.append(time.perf_counter() - start)
    await engine.dispose()
    return statistics.median(times)


# ---- 2. the next due item ----


def set_states(path: Path, statement: str, *parameters) -> None:
    with sqlite3.connect(path) as connection:
        connection.execute(statement, parameters)


async def next_item(session) -> None:
    await crud_parcelings.read_next_sync_item(session, SOURCE_ID, 0, available_user_subs=["u"])


def bench_next(small: Path, large: Path, repeat: int = 200) -> None:
    print(f"2. The next due item, median of {repeat} calls: 10^6 items / 10^3 items")
    fresh = asyncio.run(time_calls(large, next_item, repeat)), asyncio.run(time_calls(small, next_item, repeat))
    print(ratio_line("(a) fresh items present", *fresh, 2))

    # No fresh item: the fresh ones become synchronised; the failed ones are due.
    for path in (small, large):
        set_states(path, "UPDATE parcelings SET synchronized = 1 WHERE attempts = 0 AND synchronized = 0")
    due = asyncio.run(time_calls(large, next_item, repeat)), asyncio.run(time_calls(small, next_item, repeat))
    print(ratio_line("(b) no fresh item, failed ones due", *due, 2))

    # Nothing due: every failure is recent, so the retry pass walks all of them.
    for path in (small, large):
        set_states(path, "UPDATE parcelings SET last_update = ? WHERE attempts = 1", utc_text(timedelta(0)))
    none_due = (asyncio.run(time_calls(large, next_item, max(repeat // 10, 5))),
                asyncio.run(time_calls(small, next_item, repeat)))
    print(ratio_line("(c) nothing due (no target)", *none_due))


# ---- 3. listing with search ----


class LastStatement:
    """The SQL and parameters of the listing's own statement (not the loads of the
    related source that follow it), to run it raw."""

    def __init__(self):
        self.sql, self.parameters = None, None

    def __call__(self, conn, cursor, statement, parameters, context, executemany):
        if "parcelings_fts" in statement:
            self.sql, self.parameters = statement, parameters


async def timed_listing(path: Path, repeat: int, **arguments) -> tuple[float, LastStatement]:
    engine, sessions = sessions_for(path)
    seen = LastStatement()
    event.listen(engine.sync_engine, "before_cursor_execute", seen)
    times = []
    async with sessions() as session:
        for i in range(repeat + 2):
            session.expunge_all()
            start = time.perf_counter()
            items = await crud_parcelings.list_parcelings(session, SOURCE_ID, **arguments)
            if i >= 2:
                times.append(time.perf_counter() - start)
    await engine.dispose()
    assert items, arguments
    return statistics.median(times), seen


def timed_raw(path: Path, statement: LastStatement, repeat: int) -> float:
    connection = sqlite3.connect(path)
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        rows = connection.execute(statement.sql, statement.parameters).fetchall()
        times.append(time.perf_counter() - start)
    connection.close()
    assert rows
    return statistics.median(times)


def bench_search(small: Path, large: Path, repeat: int = 50) -> None:
    print(f"3. Listing with search, median of {repeat} calls")
    rare_large, _ = asyncio.run(timed_listing(large, repeat, query=RARE_WORD))
    rare_small, _ = asyncio.run(timed_listing(small, repeat, query=RARE_WORD))
    print(ratio_line("a word in ~100 items, default order: 10^6 / 10^3", rare_large, rare_small, 2))

    few = max(repeat // 10, 3)
    for label, arguments in [
        ("a word in every item, 10^6: store / raw (no target)", {"query": "nc"}),
        ("the rare word by priority, 10^6: store / raw (no target)",
         {"query": RARE_WORD, "order_by": "syncpriority", "order_direction": "desc"}),
    ]:
        store, statement = asyncio.run(timed_listing(large, few, **arguments))
        print(ratio_line(label, store, timed_raw(large, statement, few)))


def main(selected: list[str]) -> None:
    selected = selected or PARTS
    if "queueing" in selected:
        bench_queueing()
    if "next" in selected or "search" in selected:
        start = time.perf_counter()
        small, large = item_database(1_000), item_database(1_000_000)
        print(f"(item databases built in {time.perf_counter() - start:.0f} s)")
        if "search" in selected:
            bench_search(small, large)
        if "next" in selected:
            bench_next(small, large)
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main(CHOSEN)
