"""Starts the sync agent in this process and keeps a folder of datasets synced to the platform.

    python -m tavelo_sync_agent [FOLDER] [--verbose]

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
import secrets
import signal
import sys
from pathlib import Path
from typing import List, Optional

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


def parse_arguments(argv: Optional[List[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m tavelo_sync_agent",
        description="Runs the sync agent on a folder of datasets until Ctrl-C.",
    )
    parser.add_argument("folder", nargs="?", type=Path, help="tree of dataset folders (default: a sample tree)")
    parser.add_argument("-v", "--verbose", action="store_true", help="also log what every idle pass does")
    return parser.parse_args(argv)


def configure_logging(verbose: bool) -> None:
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)-7s %(name)s: %(message)s"))
    if not verbose:
        handler.addFilter(IdleLinesFilter())
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    # The schema migrations' own progress lines say nothing a user of the agent needs.
    logging.getLogger("alembic").setLevel(logging.WARNING)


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


async def ensure_folder_source(folder: Path, scope_uuid):
    """The folder backend's source of this folder: the one made by an earlier start, else a new one."""
    from tavelo_sync_agent.backends import BACKENDS
    from tavelo_sync_agent.crud.feedsets import crud_feedsets
    from tavelo_sync_agent.db import get_db_session_context

    backend = BACKENDS.FOLDERBASE.value
    async with get_db_session_context() as session:
        for source in await crud_feedsets.list_feedsets(session):
            root = (source.config_data or {}).get("root_folder")
            if source.backend == backend and root is not None and Path(root) == folder:
                return source
        return await crud_feedsets.create_sync_source(
            session, str(folder), backend, {"root_folder": str(folder)}, default_scope=scope_uuid
        )


def print_locations(folder: Path) -> None:
    from sqlalchemy.engine import make_url

    from tavelo_client.platform_store.database import platform_database_path
    from tavelo_sync_agent import db, sologuard

    print(f"Syncing datasets in:  {folder}")
    print(f"Agent database:       {make_url(db.DATABASE_URL).database}")
    print(f"Platform store:       {platform_database_path()}")
    print(f"PID file:             {sologuard.STATE_FILE}")
    sys.stdout.flush()


async def run_until_stopped() -> None:
    """The sync loop, until another agent takes over or a stop signal ends it (see SignalStop)."""
    from tavelo_sync_agent.run import sync_loop

    await sync_loop()
    logger.info("Another agent took over; stopping.")


# ---- stopping on a signal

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
        if loop is None or self.main_task is None or asyncio.current_task(loop) is not None:
            raise StopRequested(signal.Signals(number).name)
        loop.call_soon_threadsafe(self.main_task.cancel)

    async def watched(self, main, arguments):
        self.main_task = asyncio.current_task()
        await main(*arguments)

    def run(self, main, *arguments) -> None:
        """asyncio.run(main(*arguments)); a stop signal makes it return early and normally."""
        previous = {}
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


async def run_agent(folder: Path) -> None:
    from tavelo_client.platform_store import upload_server
    from tavelo_sync_agent import db, sologuard
    from tavelo_sync_agent.sync.manifests import ledgerhub

    ensure_sample_login()
    scope = ensure_sample_scope()
    await ensure_folder_source(folder, scope.uuid)
    upload_server.start_server()
    # After a kill -9 the file still holds the dead agent's id, which the loop would take for
    # another agent's: this process claims the lock before its first cycle.
    sologuard.write_pid()
    try:
        await run_until_stopped()
    finally:
        sologuard.clear_pid_file()
        ledgerhub.shutdown_all()
        upload_server.stop_server()
        if db.ENGINE is not None:
            await db.ENGINE.dispose()


def main(argv: Optional[List[str]] = None) -> int:
    arguments = parse_arguments(argv)
    folder = arguments.folder
    # Checked before anything is created: a bad argument leaves no trace.
    if folder is not None and not folder.is_dir():
        problem = "does not exist" if not folder.exists() else "is not a folder"
        print(f"python -m tavelo_sync_agent: {folder} {problem}.", file=sys.stderr)
        return 2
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
