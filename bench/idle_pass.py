"""What an idle agent costs as its stores grow, each figure beside a baseline measured in the same run.

Run: .venv/bin/python bench/idle_pass.py [passes] [cpu] [rate]   (all three by default)

1. passes: one idle pass of the loop (everything synchronised) with 10^3, 10^5 and 10^6 stored
   items in a folder source, and as many datasets in the native store (with their items in the
   default source): the median time (rounds of passes taken in turn over the sizes) and the
   statements of a pass; the ratio 10^6 / 10^3. Target: at most 1.2x. Also lists the
   statements of one pass at 10^6, each with its query plan.
2. cpu: the launcher (python -m tavelo_sync_agent) left idle on the 10^5 stores: CPU seconds
   per minute, from a 20 s sample, against the same on the 10^3 stores.
3. rate: the first sync of 300 new one-file datasets into a folder source that holds 10^5
   synchronised items, against one that holds none; the best of three rounds taken in turn.
   Target: at least 0.9x.

The stores are built with raw executemany in one transaction each, below a throw-away folder.
"""

import asyncio
import json
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from datetime import datetime, timedelta, timezone
from pathlib import Path
from types import SimpleNamespace

from _command_line import chosen_parts

PARTS = ["passes", "cpu", "rate"]
if __name__ == "__main__":
    CHOSEN = chosen_parts(__doc__, PARTS)  # before anything is made

# Nothing here may touch the user's shared-data folder or platform store.
WORK = Path(tempfile.mkdtemp(prefix="bench-idle-pass-"))
os.environ["TAVELO_SHARED_DATA_DIR"] = str(WORK / "shared")
os.environ["TAVELO_PLATFORM_DIR"] = str(WORK / "platform")
os.environ.pop("SYNC_AGENT_DATABASE_URL", None)
os.environ.pop("TAVELO_PLATFORM_LATENCY", None)

from sqlalchemy import event  # noqa: E402

import tavelo_sync_agent.db as db  # noqa: E402
import tavelo_sync_agent.run as run  # noqa: E402
from tavelo_client.local.database import get_engine as platform_engine  # noqa: E402
from tavelo_client.remote.endpoints.scope import add_scope  # noqa: E402
from tavelo_client.settings.user_settings import set_logged_in_user  # noqa: E402
from tavelo_sync_agent.backends import BACKENDS  # noqa: E402
from tavelo_sync_agent.crud.feedsets import crud_feedsets, init_feedsets  # noqa: E402
from tavelo_sync_agent.sync.manifests import ledgerhub  # noqa: E402
from tavelo_sync_agent.sync.manifests.v2.definitions import ZN_DATASET_INFO_FILE  # noqa: E402

SIZES = (10**3, 10**5, 10**6)
PASSES, ROUNDS = 150, 10
CPU_WARMUP_SECONDS, CPU_SAMPLE_SECONDS = 15.0, 20.0
NEW_DATASETS, RATE_STORED, RATE_ROUNDS = 300, 10**5, 3
STAMP_FORMAT = "%Y-%m-%d %H:%M:%S.%f"
FIRST_COLLECTED = datetime(2020, 1, 1)
INSERT_ITEM = (
    'INSERT INTO parcelings (sync_source_id, "dataIdentifier", "datasetUUID", "syncPriority", "hasPriority",'
    " synchronized, attempts) VALUES (?, ?, ?, ?, 0, 1, 0)"
)
INSERT_DATASET = (
    "INSERT INTO datasets (uuid, name, collected, creator, keywords, ranking, attributes)"
    " VALUES (?, ?, ?, '', '[]', 0, '{}')"
)


class Stores(SimpleNamespace):
    """One agent with its own shared-data folder: agent database, local store, folder root."""


def agent_database(shared: Path) -> Path:
    return shared / "sql" / "sync_agent.db"


async def use_stores(shared: Path) -> None:
    """Points this process at the stores below `shared` (the local store follows the variable).
    The sources' managers stay: each source has its own name."""
    os.environ["TAVELO_SHARED_DATA_DIR"] = str(shared)
    if db.ENGINE is not None:
        await db.ENGINE.dispose()
    db.DATABASE_URL = f"sqlite+aiosqlite:///{agent_database(shared)}"
    db.ENGINE = db.SESSION_LOCAL = None


async def build_stores(name: str, items: int, datasets: int) -> Stores:
    """A logged-in agent with its default (native) source and a folder source on an empty root;
    `items` synchronised items in the folder source, `datasets` local datasets and as many
    synchronised items of them in the native source."""
    folder = WORK / name
    shared, root = folder / "shared", folder / "root"
    root.mkdir(parents=True)
    await use_stores(shared)
    set_logged_in_user("bench-user", token="bench-token")
    scope = add_scope(f"scope of {name}")
    await init_feedsets()
    async with db.get_db_session_context() as session:
        source = await crud_feedsets.create_sync_source(
            session, str(root), BACKENDS.FOLDERBASE.value, {"root_folder": str(root)}, default_scope=scope.uuid
        )
        native = [s for s in await crud_feedsets.list_feedsets(session) if s.backend == BACKENDS.NATIVE.value][0]
    started = time.perf_counter()
    with sqlite3.connect(agent_database(shared)) as connection:
        connection.executemany(
            INSERT_ITEM, ((source.id, f"dataset-{n}", uuid.uuid4().hex, float(n)) for n in range(items))
        )
    found = [(uuid.uuid4(), FIRST_COLLECTED + timedelta(seconds=n)) for n in range(datasets)]
    with sqlite3.connect(platform_engine().url.database) as connection:
        connection.executemany(
            INSERT_DATASET, ((str(key), f"dataset {n}", when.strftime(STAMP_FORMAT)) for n, (key, when) in enumerate(found))
        )
    with sqlite3.connect(agent_database(shared)) as connection:
        connection.executemany(
            INSERT_ITEM,
            ((native.id, str(key), key.hex, when.replace(tzinfo=timezone.utc).timestamp()) for key, when in found),
        )
    print(f"  built {name}: {items} folder items, {datasets} datasets in {time.perf_counter() - started:.1f} s")
    return Stores(name=name, shared=shared, root=root, source_id=source.id)


# ---- 1. passes ----


class PassRecorder:
    """Cuts the loop into passes where an idle pass ends (its idle wait, which takes no time here):
    each pass's wall time, CPU time (of the process, with the database threads) and the time its
    statements took, and the statements it sent to the agent database and to the local store."""

    def __init__(self):
        self.marks, self.sent, self.sql = [], [[]], [0.0]
        self._listeners = []
        self._started = 0.0

    def listen(self, *named_engines):
        for label, engine in named_engines:
            def before(conn, cursor, statement, parameters, context, executemany, label=label):
                self.sent[-1].append((label, statement, parameters))
                self._started = time.perf_counter()

            def after(conn, cursor, statement, parameters, context, executemany):
                self.sql[-1] += time.perf_counter() - self._started

            for name, listener in (("before_cursor_execute", before), ("after_cursor_execute", after)):
                event.listen(engine, name, listener)
                self._listeners.append((engine, name, listener))

    def close(self):
        for engine, name, listener in self._listeners:
            event.remove(engine, name, listener)

    def restart(self):
        self.marks, self.sent, self.sql = [], [[]], [0.0]

    async def sleep(self, seconds):
        self.marks.append((time.perf_counter(), time.process_time()))
        self.sent.append([])
        self.sql.append(0.0)

    def passes(self) -> list[tuple[float, float, float, list]]:
        """(wall, CPU, statements' time, statements) of each pass after the first."""
        return [(wall_end - wall, cpu_end - cpu, sql, sent) for (wall, cpu), (wall_end, cpu_end), sql, sent
                in zip(self.marks, self.marks[1:], self.sql[1:], self.sent[1:])]


def plan_of(database: str, statement: str, parameters) -> str:
    with sqlite3.connect(database) as connection:
        rows = connection.execute(f"EXPLAIN QUERY PLAN {statement}", parameters).fetchall()
    return "; ".join(row[-1] for row in rows)


def list_statements(sent, databases) -> None:
    print(f"  the {len(sent)} statements of one idle pass at the largest size (first line, plan):")
    for number, (label, statement, parameters) in enumerate(sent, 1):
        text = " ".join(statement.split())
        plan = plan_of(databases[label], statement, parameters) if text.upper().startswith("SELECT") else "(write)"
        print(f"   {number:2}. [{label}] {text[:110]}{'...' if len(text) > 110 else ''}")
        print(f"       plan: {plan}")


async def idle_passes(stores: Stores, count: int) -> list[tuple[float, float, float, list]]:
    """`count` idle passes. The first pass of the loop, which also starts it (and, the first
    time, makes the source's manager), is left out."""
    await use_stores(stores.shared)
    recorder = PassRecorder()
    run.asyncio = SimpleNamespace(sleep=recorder.sleep)
    run.time = SimpleNamespace(time=lambda: 0.0)  # the periodic tasks are never due
    run.should_continue_running = lambda: True
    await run.sync_loop(1)
    recorder.restart()
    recorder.listen(("agent", db.ENGINE.sync_engine), ("local", platform_engine()))
    try:
        await run.sync_loop(count + 1)
    finally:
        recorder.close()
    return recorder.passes()


def ratio_line(label: str, measured: float, baseline: float, target: float, at_most: bool) -> str:
    ratio = measured / baseline
    met = ratio <= target if at_most else ratio >= target
    bound = "<=" if at_most else ">="
    return f"  {label:<52} {ratio:6.2f}x  (target {bound} {target}x: {'met' if met else 'MISSED'})"


async def passes(all_stores: dict) -> None:
    print("== 1. one idle pass (folder source + native store)")
    for size in SIZES:
        if size not in all_stores:
            all_stores[size] = await build_stores(f"n{size}", size, size)
        started = time.perf_counter()
        await idle_passes(all_stores[size], 1)
        print(f"  n{size}: the passes that make the manager (it reads the manifest) {time.perf_counter() - started:.2f} s")
    # Rounds taken in turn, so that a change in the machine's load meets every size alike.
    measured: dict = {size: [] for size in SIZES}
    for _ in range(ROUNDS):
        for size in SIZES:
            measured[size] += await idle_passes(all_stores[size], PASSES // ROUNDS)
    largest = all_stores[SIZES[-1]]
    databases = {"agent": str(agent_database(largest.shared)), "local": platform_engine().url.database}
    list_statements(measured[SIZES[-1]][-1][3], databases)
    medians = {}
    for size in SIZES:
        wall, cpu, sql = (statistics.median(column) for column in list(zip(*measured[size]))[:3])
        counts = sorted({len(sent) for *_, sent in measured[size]})
        medians[size] = wall, cpu, sql
        print(f"  {size:>9} items and datasets: a pass {wall * 1e3:7.2f} ms ({cpu * 1e3:6.2f} ms CPU, its"
              f" statements {sql * 1e3:5.2f} ms), statements a pass: {counts}  (medians of {len(measured[size])})")
    small, large = medians[SIZES[0]], medians[SIZES[-1]]
    print(ratio_line("pass time, 10^6 against 10^3", large[0], small[0], 1.2, True))
    print(f"  also: CPU time {large[1] / small[1]:.2f}x, the statements' time {large[2] / small[2]:.2f}x")


# ---- 2. cpu ----


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def launcher_cpu_per_minute(stores: Stores) -> float:
    environment = {**os.environ, "TAVELO_SHARED_DATA_DIR": str(stores.shared)}
    process = subprocess.Popen(
        [sys.executable, "-m", "tavelo_sync_agent", str(stores.root)],
        env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        time.sleep(CPU_WARMUP_SECONDS)
        if process.poll() is not None:
            raise RuntimeError(f"the launcher ended early with status {process.returncode}")
        before = cpu_seconds(process.pid)
        time.sleep(CPU_SAMPLE_SECONDS)
        return (cpu_seconds(process.pid) - before) * 60.0 / CPU_SAMPLE_SECONDS
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


async def cpu(all_stores: dict) -> None:
    print(f"== 2. the idle launcher's CPU ({CPU_SAMPLE_SECONDS:.0f} s sample after {CPU_WARMUP_SECONDS:.0f} s)")
    figures = {}
    for size in SIZES[:2]:
        stores = all_stores.get(size) or await build_stores(f"n{size}", size, size)
        all_stores[size] = stores
        await use_stores(stores.shared)  # this process lets go of the files
        figures[size] = launcher_cpu_per_minute(stores)
        print(f"  {size:>9} items and datasets: {figures[size]:6.2f} CPU s a minute")
    print(f"  10^5 against 10^3: {figures[SIZES[1]] / figures[SIZES[0]]:.2f}x (no target)")


# ---- 3. rate ----


def write_new_datasets(root: Path) -> None:
    for n in range(NEW_DATASETS):
        folder = root / f"new-{n:03}"
        folder.mkdir()
        (folder / "data.csv").write_text(f"n,value\n{n},{n * n}\n")
        (folder / ZN_DATASET_INFO_FILE).write_text(json.dumps({"name": folder.name}))


async def first_sync_rate(stores: Stores) -> float:
    await use_stores(stores.shared)
    write_new_datasets(stores.root)
    done = len(list(stores.root.iterdir())) + stores.stored

    def synchronised() -> int:
        with sqlite3.connect(agent_database(stores.shared)) as connection:
            return connection.execute(
                "SELECT items_synchronized FROM feedsets WHERE id = ?", (stores.source_id,)
            ).fetchone()[0]

    async def short_sleep(seconds):
        await asyncio.sleep(min(seconds, 0.01))

    run.asyncio = SimpleNamespace(sleep=short_sleep)
    run.time = time
    run.should_continue_running = lambda: synchronised() < done
    started = time.perf_counter()
    await run.sync_loop()
    return NEW_DATASETS / (time.perf_counter() - started)


async def rate(all_stores: dict) -> None:
    from tavelo_client.platform_store import upload_server

    print(f"== 3. first sync of {NEW_DATASETS} new one-file datasets (best of {RATE_ROUNDS}, taken in turn)")
    upload_server.start_server()
    try:
        rates: dict = {0: [], RATE_STORED: []}
        for round_number in range(RATE_ROUNDS):
            for stored in rates:
                stores = await build_stores(f"rate{stored}-{round_number}", stored, 0)
                stores.stored = stored
                rates[stored].append(await first_sync_rate(stores))
                print(f"  {stored:>9} items stored: {rates[stored][-1]:6.2f} datasets a second")
    finally:
        upload_server.stop_server()
    print(ratio_line("rate, 10^5 stored against none", max(rates[RATE_STORED]), max(rates[0]), 0.9, False))


async def main(parts: list[str]) -> None:
    all_stores: dict = {}
    try:
        for name, part in (("passes", passes), ("cpu", cpu), ("rate", rate)):
            if name in parts:
                await part(all_stores)
    finally:
        ledgerhub.shutdown_all()
        if db.ENGINE is not None:
            await db.ENGINE.dispose()


if __name__ == "__main__":
    print(f"work folder: {WORK}")
    asyncio.run(main(CHOSEN))
