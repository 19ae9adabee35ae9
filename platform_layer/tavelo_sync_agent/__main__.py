"""Starts the sync agent in this process and keeps a folder of datasets synced to the platform.

    python -m tavelo_sync_agent [FOLDER] [--verbose]
    python -m tavelo_sync_agent --resume NAME
    python -m tavelo_sync_agent --version | --help

Every setting is checked before anything is created: a bad one ends the launcher with one line
that names it (exit 2), as does a part of the installation that is missing (exit 3).

FOLDER is a tree of version 2 datasets (a folder holding the dataset info file is a
dataset); without it, a small sample tree is written on the first run and synced. Before the
loop starts, the launcher does what is left to whatever starts the service: the platform
stand-in gets a sample scope and a logged-in sample user with a token, the agent gets one
folder source for FOLDER (reused by later starts) with that scope as its default, and the
platform's upload server is started. Then it claims the single-instance lock, runs the sync
loop and clears the lock when it ends. Ctrl-C, SIGTERM and SIGHUP stop it within a moment, also
in the middle of a dataset (exit 0; what the cut-off cycle had not committed is dropped, and
the next start redoes that dataset); when a newer agent takes over, the loop ends and so does
the launcher (exit 0).
"""

import argparse
import asyncio
import json
import logging
import os
import secrets
import shlex
import signal
import sqlite3
import sys
from contextlib import closing
from pathlib import Path
from typing import Dict, List, Optional

logger = logging.getLogger("tavelo_sync_agent.launcher")

SAMPLE_SCOPE_NAME = "Sample scope"
SAMPLE_USER = "sample-user"
SAMPLE_FOLDER_NAME = "sample_datasets"

# A few datasets of the version 2 layout: relative path -> content, per dataset folder.
SAMPLE_DATASETS = {
    "weather/station-north": {
        "readings.csv": "time,temperature_c\n2026-01-01T00:00,3.2\n2026-01-01T01:00,2.9\n",
        "calibration/sensor.txt": "offset 0.1\n",
    },
    "weather/station-south": {
        "readings.csv": "time,temperature_c\n2026-01-01T00:00,11.4\n2026-01-01T01:00,11.0\n",
    },
    "soil-samples": {
        "samples.json": '[{"site": "A", "ph": 6.4}, {"site": "B", "ph": 7.1}]\n',
    },
}

# Lines that every pass writes for an idle source; shown only with --verbose.
IDLE_MESSAGES = {"Syncing %s, of type %s", "No new items to sync from %s."}
FOUND_MESSAGES = {
    "Found %s new datasets (file base), will add these in the sync queue.",
    "Found %s new items in remote location, to add to the list of things to synchronize.",
}


class IdleLinesFilter(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        if record.msg in IDLE_MESSAGES:
            return False
        if record.msg in FOUND_MESSAGES and record.args and record.args[0] == 0:
            return False
        return True


PROG = "python -m tavelo_sync_agent"

EPILOG = """\
environment variables (an empty one counts as unset):
  TAVELO_SHARED_DATA_DIR   folder of all state below (default ~/.tavelo/shared)
  SYNC_AGENT_DATABASE_URL  the agent database, a SQLite file through the aiosqlite driver
                           (default sqlite+aiosqlite:///<shared-data folder>/sql/sync_agent.db)
  TAVELO_PLATFORM_DIR      folder of the platform stand-in (default <shared-data folder>/platform)
  TAVELO_PLATFORM_LATENCY  seconds every call into the platform stand-in waits (default 0)

state, below the shared-data folder:
  sql/sync_agent.db        the agent database: sync sources, the item queue, the loop status
  service/sync_agent.pid   the PID file of the running agent
  platform/                the platform stand-in: platform.db and files/ (the stored bytes)
  settings/login.json      the logged-in user of the platform stand-in and its token
  local/tavelo_client.db   the platform's local database (the native backend's datasets)
  sample_datasets/         the sample tree, written when FOLDER is left out

exit status:
  0  stopped (Ctrl-C, SIGTERM, SIGHUP), a newer agent took over, or --resume done
  1  the platform cannot be reached at start
  2  a bad argument or setting; one line names it and nothing was created or changed
  3  a part of the installation is missing; one line names what to install
"""


def parse_arguments(argv: Optional[List[str]]) -> argparse.Namespace:
    from tavelo_sync_agent import __version__

    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Runs the sync agent on a folder of datasets until Ctrl-C.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    # Kept as text: an empty FOLDER must be told apart from a missing one (Path("") is ".").
    parser.add_argument("folder", nargs="?", metavar="FOLDER", help="tree of dataset folders (default: a sample tree)")
    parser.add_argument("-v", "--verbose", action="store_true", help="also log what every idle pass does")
    parser.add_argument(
        "--resume",
        metavar="NAME",
        help="put the sync source NAME, stopped by an error (status ERROR), back to work and exit;"
        " a running agent takes it up at its next pass",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    arguments = parser.parse_args(argv)
    if arguments.resume is not None and arguments.folder is not None:
        parser.error("--resume takes no FOLDER")
    return arguments


def discovery_finished(source_name: str) -> bool:
    """Whether the source's first scan has ended and left nothing to take: until then a pass
    that finds nothing says nothing about the folder. A source without a manifest state (a
    database backend) finds its items in the pass itself."""
    from tavelo_sync_agent.sync.manifests.ledgerhub import manifest_manager

    try:
        state = manifest_manager(source_name)
    except KeyError:
        return True
    scan = getattr(state, "thread", None)
    if scan is not None and scan.is_alive():
        return False
    # Checked after the scan ended: what it found last may still wait for the next pass.
    updates = getattr(state, "update_queue", None)
    return updates is None or updates.empty()


class NoDatasetNotes(logging.Filter):
    """Turns the idle line of a source that holds no item yet, once its discovery has found
    nothing, into a line saying so: otherwise a folder without datasets stays silent."""

    def __init__(self) -> None:
        super().__init__()
        self.notes: Dict[str, str] = {}
        self.current: Optional[str] = None

    def expect(self, source_name: str, note: str) -> None:
        self.notes[source_name] = note

    def filter(self, record: logging.LogRecord) -> bool:
        if record.msg == "Syncing %s, of type %s" and record.args:
            self.current = record.args[0]
        elif record.msg in FOUND_MESSAGES and record.args and record.args[0] != 0:
            self.notes.pop(self.current, None)
        elif record.msg == "No new items to sync from %s." and record.args:
            name = record.args[0]
            if name in self.notes and discovery_finished(name):
                record.msg = self.notes.pop(name)
        return True


NO_DATASET_NOTES = NoDatasetNotes()


def configure_logging(verbose: bool) -> None:
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)-7s %(name)s: %(message)s"))
    # First, so that the idle-line filter lets the rewritten line through.
    handler.addFilter(NO_DATASET_NOTES)
    if not verbose:
        handler.addFilter(IdleLinesFilter())
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    # The schema migrations' own progress lines say nothing a user of the agent needs.
    logging.getLogger("alembic").setLevel(logging.WARNING)


class Refusal(Exception):
    """Why the launcher does not start: one line for the user, and the exit status."""

    status = 2


class MissingPart(Refusal):
    status = 3


SETTING_VARIABLES = (
    "SYNC_AGENT_DATABASE_URL",
    "TAVELO_SHARED_DATA_DIR",
    "TAVELO_PLATFORM_DIR",
    "TAVELO_PLATFORM_LATENCY",
)
CLIENT_LIBRARY = "tavelo_client"
# The backends of the sources the launcher keeps: the folder's and the default "ZN datasets".
BACKEND_DISTRIBUTIONS = {
    "tavelo_sync_agent_folderbase": "tavelo-sync-agent-folderbase",
    "tavelo_sync_agent_native": "tavelo-sync-agent-native",
}


def shown(path) -> str:
    """A path as text that can always be printed, bytes that are not UTF-8 escaped."""
    return str(path).encode("utf-8", "backslashreplace").decode("utf-8")


def drop_empty_settings() -> None:
    """An empty variable counts as unset, here and in every module that reads it later."""
    for name in SETTING_VARIABLES:
        if os.environ.get(name) == "":
            del os.environ[name]


def missing_module(error: BaseException) -> Optional[str]:
    """The module whose absence made an import fail, also where a compiled module's loader
    wrapped that error in an ImportError of its own."""
    seen = set()
    current: Optional[BaseException] = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        if isinstance(current, ModuleNotFoundError) and current.name:
            return current.name
        current = current.__cause__ or current.__context__
    return None


def import_what_the_launcher_runs() -> None:
    """Loads every module the run needs now, so a broken installation is told in one line."""
    try:
        import tavelo_sync_agent.backends  # noqa: F401
        import tavelo_sync_agent.crud.feedsets  # noqa: F401
        import tavelo_sync_agent.db  # noqa: F401
        import tavelo_sync_agent.run  # noqa: F401
        import tavelo_client.platform_store.upload_server  # noqa: F401
        import tavelo_client.remote.errors  # noqa: F401

        # Loaded only once the database is first opened: the schema migrations and the driver.
        import aiosqlite  # noqa: F401
        import alembic.command  # noqa: F401
    except ImportError as error:
        name = missing_module(error)
        if name is None:
            raise
        if name.partition(".")[0] == CLIENT_LIBRARY:
            raise MissingPart(
                f"the platform's client library {CLIENT_LIBRARY} is not installed: install it beside the agent"
                " (in a checkout: pip install ./platform_layer/tavelo_client)."
            ) from error
        raise MissingPart(
            f"the module {name}, which the agent needs, is not installed: install the agent with its"
            " dependencies again (in a checkout: bash scripts/setup.sh)."
        ) from error


def check_backends() -> None:
    from tavelo_sync_agent.backends import get_source_sync_class
    from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceBackendNotFoundError

    for backend, distribution in BACKEND_DISTRIBUTIONS.items():
        try:
            get_source_sync_class(backend)
        except SyncSourceBackendNotFoundError:
            raise MissingPart(
                f"the backend plug-in {backend} is not installed: install the distribution {distribution}"
                f" (in a checkout: pip install ./platform_layer/{backend})."
            ) from None


def check_text_path(setting: str, path: Path) -> None:
    """The agent keeps a folder's path as text in its database, which takes UTF-8 only."""
    try:
        str(path).encode("utf-8")
    except UnicodeEncodeError:
        raise Refusal(
            f"{setting} {shown(path)} is not valid UTF-8, and the agent keeps the path as text: rename it."
        ) from None


def checked_folder(argument: Optional[str]) -> Optional[Path]:
    if argument is None:
        return None
    if argument == "":
        raise Refusal("FOLDER is empty: give the tree of datasets to sync, or leave it out for the sample tree.")
    folder = Path(argument)
    if not folder.is_dir():
        problem = "does not exist" if not folder.exists() else "is not a folder"
        raise Refusal(f"{shown(folder)} {problem}.")
    check_text_path("FOLDER", folder.resolve())
    return folder


def check_state_folder(setting: str, folder: Path) -> None:
    """The folder, or the folder it will be created in, must be a folder this user can write to."""
    existing = folder
    while not existing.exists() and existing != existing.parent:
        existing = existing.parent
    if existing == folder and not folder.is_dir():
        raise Refusal(f"{setting}: {shown(folder)} is a file, not a folder: name a folder (it is created if missing).")
    if not existing.is_dir():
        raise Refusal(
            f"{setting}: {shown(folder)} cannot be created, {shown(existing)} is a file: name another folder."
        )
    if not os.access(existing, os.W_OK | os.X_OK):
        raise Refusal(f"{setting}: {shown(existing)} is read-only for this user: name a folder you can write to.")


def database_file() -> Path:
    """The agent database's file, after its address is found to be one the agent can keep state in."""
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError

    from tavelo_sync_agent import db

    address = db.DATABASE_URL
    setting, fix = "SYNC_AGENT_DATABASE_URL", "use sqlite+aiosqlite:///PATH, or unset it for the default."
    try:
        url = make_url(address)
    except ArgumentError:
        raise Refusal(f"{setting} {address!r} is not a database address: {fix}") from None
    if url.get_backend_name() != "sqlite":
        raise Refusal(f"{setting} names a {url.get_backend_name()} database, the agent keeps SQLite: {fix}")
    if url.get_driver_name() != "aiosqlite":
        raise Refusal(f"{setting} uses the driver {url.get_driver_name()}, the agent needs aiosqlite: {fix}")
    name = url.database or ""
    if name in ("", ":memory:") or name.startswith("file::memory:") or url.query.get("mode") == "memory":
        raise Refusal(f"{setting} names an in-memory database, whose state ends with the process: {fix}")
    return Path(name)


def check_database(file: Path) -> None:
    """An existing agent database must be one: a damaged file is left as it is, never overwritten."""
    setting = "SYNC_AGENT_DATABASE_URL"
    check_state_folder(setting, file.parent)
    if not file.exists():
        return
    if not file.is_file():
        raise Refusal(f"{setting}: the agent database {shown(file)} is not a file: name a file.")
    if not os.access(file, os.R_OK | os.W_OK):
        raise Refusal(f"{setting}: the agent database {shown(file)} is read-only for this user: make it writable.")
    try:
        # mode=rw: a file that vanished meanwhile is not created here.
        with closing(sqlite3.connect(f"{file.resolve().as_uri()}?mode=rw", uri=True)) as connection:
            connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
    except sqlite3.DatabaseError as error:
        # A lock held by another process is no fault of the file: the agent waits for it.
        if getattr(error, "sqlite_errorname", None) not in ("SQLITE_NOTADB", "SQLITE_CORRUPT"):
            return
        raise Refusal(
            f"{setting}: the agent database {shown(file)} is damaged ({error}): move it aside or restore it"
            " from a backup; the agent never overwrites it."
        ) from None


def check_latency() -> None:
    from tavelo_client.remote.connection import platform_latency

    try:
        platform_latency()
    except ValueError as error:
        raise Refusal(f"{error}: unset it for no delay.") from None


def checked_settings(folder_argument: Optional[str]) -> Optional[Path]:
    """FOLDER as given (none: the sample tree), once every setting was found usable; reads only."""
    from tavelo_client.settings.folders import get_platform_dir
    from tavelo_client.settings.shared_data import shared_data_dir

    folder = checked_folder(folder_argument)
    shared = shared_data_dir()
    check_state_folder("TAVELO_SHARED_DATA_DIR", shared)
    if folder is None:
        check_text_path("TAVELO_SHARED_DATA_DIR", (shared / SAMPLE_FOLDER_NAME).resolve())
    check_state_folder("TAVELO_PLATFORM_DIR", get_platform_dir())
    check_database(database_file())
    check_latency()
    return folder


def write_sample_tree(root: Path) -> None:
    """Writes the sample datasets on the first run; afterwards the tree is the user's."""
    from tavelo_sync_agent.sync.manifests.v2.definitions import ZN_DATASET_INFO_FILE

    if root.exists():
        return
    for key, files in SAMPLE_DATASETS.items():
        folder = root / key
        for relative, text in files.items():
            (folder / relative).parent.mkdir(parents=True, exist_ok=True)
            (folder / relative).write_text(text, encoding="utf-8")
        info = {"name": folder.name, "description": f"Sample dataset {key}"}
        (folder / ZN_DATASET_INFO_FILE).write_text(json.dumps(info, indent=2) + "\n", encoding="utf-8")


def ensure_sample_login() -> str:
    """The logged-in user, after logging in the sample user when nobody with a token is; the
    platform keeps an account for the user's token."""
    from tavelo_client.platform_store.accounts import authenticate, register_user
    from tavelo_client.remote.errors.tokens import TokenInvalid
    from tavelo_client.settings.user_settings import get_user_settings, set_logged_in_user

    settings = get_user_settings().load()
    if settings.user_sub is None or settings.token is None:
        set_logged_in_user(SAMPLE_USER, secrets.token_hex(16))
        return SAMPLE_USER
    try:
        authenticate(settings.user_sub, settings.token)
    except TokenInvalid:
        # A platform folder of its own (a new TAVELO_PLATFORM_DIR) knows nobody yet.
        register_user(settings.user_sub, settings.token)
    return settings.user_sub


def ensure_sample_scope():
    from tavelo_client.remote.endpoints.scope import add_scope, known_scopes

    for scope in known_scopes():
        if scope.name == SAMPLE_SCOPE_NAME:
            return scope
    return add_scope(SAMPLE_SCOPE_NAME)


async def ensure_folder_source(folder: Path, scope_uuid, again: bool = True):
    """The folder backend's source of this folder: the one made by an earlier start (or by an
    agent started at the same moment), else a new one."""
    from tavelo_sync_agent.backends import BACKENDS
    from tavelo_sync_agent.crud.feedsets import crud_feedsets
    from tavelo_sync_agent.db import get_db_session_context
    from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceNameAlreadyExistsError

    backend = BACKENDS.FOLDERBASE.value
    async with get_db_session_context() as session:
        for source in await crud_feedsets.list_feedsets(session):
            root = (source.config_data or {}).get("root_folder")
            if source.backend == backend and root is not None and Path(root) == folder:
                return source
        try:
            return await crud_feedsets.create_sync_source(
                session, str(folder), backend, {"root_folder": str(folder)}, default_scope=scope_uuid
            )
        except SyncSourceNameAlreadyExistsError:
            if not again:
                raise
    return await ensure_folder_source(folder, scope_uuid, again=False)


def print_locations(folder: Path) -> None:
    from sqlalchemy.engine import make_url

    from tavelo_client.platform_store.database import platform_database_path
    from tavelo_sync_agent import db, sologuard

    print(f"Syncing datasets in:  {folder}")
    print(f"Agent database:       {make_url(db.DATABASE_URL).database}")
    print(f"Platform store:       {platform_database_path()}")
    print(f"PID file:             {sologuard.STATE_FILE}")
    sys.stdout.flush()


async def last_errors(session, source_ids: List[int]) -> Dict[int, str]:
    """The message of each source's newest error record, in one query."""
    from sqlalchemy import func, select

    from tavelo_sync_agent.models.feedsets import SyncSourceErrors

    if not source_ids:
        return {}
    newest = (
        select(func.max(SyncSourceErrors.id))
        .where(SyncSourceErrors.sync_source_id.in_(source_ids))
        .group_by(SyncSourceErrors.sync_source_id)
    )
    records = await session.scalars(select(SyncSourceErrors).where(SyncSourceErrors.id.in_(newest)))
    return {record.sync_source_id: record.log_exception for record in records}


def no_dataset_note(source) -> str:
    from tavelo_sync_agent.backends import BACKENDS
    from tavelo_sync_agent.sync.manifests.v2.definitions import ZN_DATASET_INFO_FILE

    if source.backend == BACKENDS.FOLDERBASE.value:
        return f"No dataset found in %s: a dataset is a folder holding a file {ZN_DATASET_INFO_FILE}."
    return "No dataset found for %s."


async def print_sources() -> None:
    """Every stored source with its backend, root and status; one in ERROR, which only --resume
    puts back to work, also with its last error."""
    from tavelo_sync_agent.crud.feedsets import crud_feedsets
    from tavelo_sync_agent.db import get_db_session_context
    from tavelo_sync_agent.models.enums import SyncSourceStatus

    async with get_db_session_context() as session:
        sources = await crud_feedsets.list_feedsets(session)
        stopped = [source.id for source in sources if source.status == SyncSourceStatus.ERROR]
        errors = await last_errors(session, stopped)
    print("Sync sources:")
    for source in sources:
        root = (source.config_data or {}).get("root_folder")
        where = f", root {root}" if root is not None else ""
        print(f"  {source.name}: {source.status.value} (backend {source.backend}{where})")
        if source.status == SyncSourceStatus.ERROR:
            print(f"    last error: {errors.get(source.id, '(none recorded)')}")
            print(f"    once fixed: {PROG} --resume {shlex.quote(source.name)}")
        if source.items_total == 0:
            NO_DATASET_NOTES.expect(source.name, no_dataset_note(source))
    sys.stdout.flush()


async def resume_source(name: str) -> str:
    """Puts a source in ERROR back to work through the store, as the loop itself sets statuses."""
    from tavelo_sync_agent.crud.feedsets import crud_feedsets
    from tavelo_sync_agent.db import get_db_session_context
    from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceNotFoundError
    from tavelo_sync_agent.models.enums import SyncSourceStatus

    async with get_db_session_context() as session:
        try:
            source = await crud_feedsets.read_sync_source_by_name(session, name)
        except SyncSourceNotFoundError:
            raise Refusal(f"--resume: no sync source is named {name!r}; the start summary lists them.") from None
        if source.status != SyncSourceStatus.ERROR:
            return f"{name} is not in ERROR (status {source.status.value}): nothing changed."
        await crud_feedsets.update_sync_source(session, source.id, status=SyncSourceStatus.SYNCING)
    return f"{name} is back to work: the running agent takes it up at its next pass, else the next start does."


def resume(name: str) -> int:
    from tavelo_sync_agent import db

    file = database_file()
    # No database yet means no source; asking must not create one.
    if not file.exists():
        raise Refusal(f"--resume: there is no agent database at {shown(file)} yet, so no source named {name!r}.")

    async def resume_and_close() -> str:
        try:
            return await resume_source(name)
        finally:
            if db.ENGINE is not None:
                await db.ENGINE.dispose()

    print(asyncio.run(resume_and_close()))
    return 0


async def run_until_stopped() -> None:
    """The sync loop, until another agent takes over or a stop signal ends it (see SignalStop)."""
    from tavelo_sync_agent.run import sync_loop

    await sync_loop()
    logger.info("Another agent took over; stopping.")


# ---- stopping on a signal

# Seconds after which a stop that did not reach the top is delivered again; a stop that
# travels normally ends the run long before.
LOST_STOP_DELAY = 3.0
# Set once the launcher's clean-up has begun, which a late cancellation must not cut short.
cleanup_started = False

STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


class StopRequested(BaseException):
    """A stop signal, raised where the launcher's thread runs Python code next. Not an
    ``Exception``, so the agent's error handling lets it pass as it does KeyboardInterrupt:
    nothing records it, and the agent-database session of the cycle ends uncommitted."""


class SignalStop:
    """Runs the launcher's event loop so that a stop signal ends it within a moment.

    A transfer holds the event loop for as long as it runs, so a stop that waited for the loop
    would wait for the whole dataset. While a task of the loop runs, the handler raises
    StopRequested right there; while the loop waits for events, it cancels the main task."""

    def __init__(self) -> None:
        self.signal: Optional[int] = None
        self.main_task: Optional[asyncio.Task] = None

    def handle(self, number: int, _frame) -> None:
        if self.signal is not None:
            return  # already stopping: the clean-up is not to be cut short
        self.signal = number
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        if loop is None or self.main_task is None:
            raise StopRequested(signal.Signals(number).name)
        if asyncio.current_task(loop) is None:
            loop.call_soon_threadsafe(self.main_task.cancel)
            return
        # Code that turns any error into another (a class body's __set_name__, a library's
        # catch-all) can swallow the raised stop, and the loop would go on for good.
        loop.call_soon_threadsafe(loop.call_later, LOST_STOP_DELAY, self.deliver_if_lost)
        raise StopRequested(signal.Signals(number).name)

    def deliver_if_lost(self) -> None:
        """A stop still not under way this long after its signal was swallowed on its way up:
        delivered again as a cancellation of the main task, unless the clean-up has begun."""
        if self.main_task is not None and not self.main_task.done() and not cleanup_started:
            self.main_task.cancel()

    def dropped(self, unraisable) -> None:
        """sys.unraisablehook while running. A stop raised where Python drops errors (a
        finaliser, a weak-reference callback) would never arrive, and further signals are
        ignored: it is delivered again as a cancellation of the main task."""
        if not isinstance(unraisable.exc_value, StopRequested):
            self.previous_unraisable_hook(unraisable)
        elif self.main_task is not None and not self.main_task.done():
            self.main_task.get_loop().call_soon_threadsafe(self.main_task.cancel)

    async def watched(self, main, arguments):
        self.main_task = asyncio.current_task()
        if self.signal is not None:  # a stop dropped before the task began
            raise StopRequested(signal.Signals(self.signal).name)
        await main(*arguments)

    def run(self, main, *arguments) -> None:
        """asyncio.run(main(*arguments)); a stop signal makes it return early and normally."""
        previous = {}
        self.previous_unraisable_hook = sys.unraisablehook
        sys.unraisablehook = self.dropped
        try:
            for number in STOP_SIGNALS:
                previous[number] = signal.signal(number, self.handle)
            asyncio.run(self.watched(main, arguments))
        except (StopRequested, KeyboardInterrupt):
            logger.info("Stopped.")
        except asyncio.CancelledError:
            if self.signal is None:
                raise
            logger.info("Stopped.")
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)
            sys.unraisablehook = self.previous_unraisable_hook


async def run_agent(folder: Path) -> None:
    from tavelo_client.platform_store import upload_server
    from tavelo_sync_agent import db, sologuard
    from tavelo_sync_agent.sync.manifests import ledgerhub

    ensure_sample_login()
    scope = ensure_sample_scope()
    await ensure_folder_source(folder, scope.uuid)
    await print_sources()
    upload_server.start_server()
    # After a kill -9 the file still holds the dead agent's id, which the loop would take for
    # another agent's: this process claims the lock before its first cycle.
    sologuard.write_pid()
    global cleanup_started
    try:
        await run_until_stopped()
    finally:
        cleanup_started = True
        sologuard.clear_pid_file()
        ledgerhub.shutdown_all()
        upload_server.stop_server()
        if db.ENGINE is not None:
            await db.ENGINE.dispose()


def main(argv: Optional[List[str]] = None) -> int:
    arguments = parse_arguments(argv)
    # Checked before anything is created: a bad argument or setting leaves no trace.
    try:
        drop_empty_settings()
        import_what_the_launcher_runs()
        folder = checked_settings(arguments.folder)
        if arguments.resume is not None:
            return resume(arguments.resume)
        check_backends()
    except Refusal as refusal:
        print(f"{PROG}: {refusal}", file=sys.stderr)
        return refusal.status
    configure_logging(arguments.verbose)

    from tavelo_client.remote.errors import CONNECTION_ERRORS
    from tavelo_client.settings.shared_data import shared_data_dir

    if folder is None:
        folder = shared_data_dir() / SAMPLE_FOLDER_NAME
        write_sample_tree(folder)
    folder = folder.resolve()
    print_locations(folder)
    try:
        SignalStop().run(run_agent, folder)
    except CONNECTION_ERRORS as error:
        print(f"python -m tavelo_sync_agent: the platform cannot be reached ({error}).", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
