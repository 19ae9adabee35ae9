"""Starts the sync agent in this process and keeps a folder of datasets synced to the platform.

    python -m tavelo_sync_agent [FOLDER] [--verbose]
    python -m tavelo_sync_agent --resume NAME | --remove NAME
    python -m tavelo_sync_agent --version | --help

Every setting is checked before anything is created: a bad one ends the launcher with one line
that names it (exit 2), as does a part of the installation that is missing (exit 3).

FOLDER is a tree of version 2 datasets (a folder holding the dataset info file is a
dataset); without it, a small sample tree is written on the first run and synced. Before the
loop starts, the launcher does what is left to whatever starts the service: the platform
stand-in gets a sample scope and a logged-in sample user with a token, the agent gets one
folder source for FOLDER (reused by later starts) with that scope as its default, and the
platform's upload server is started. Sources of earlier FOLDERs stay and are synced too, until
--remove takes one away. Then it claims the single-instance lock, runs the sync loop and clears
the lock when it ends. Ctrl-C, SIGTERM and SIGHUP stop it within a second, also in the middle
of a dataset (exit 0; what the cut-off cycle had not committed is dropped, and the next start
redoes that dataset); when a newer agent takes over, the loop ends and so does the launcher
(exit 0). Every line it writes is one line: control characters in names are escaped.
"""

import argparse
import asyncio
import gc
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
from typing import Dict, Iterable, List, Optional, Tuple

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


# ---- one line per line: what the launcher writes

# C0 controls, DEL and C1 controls, as a Python string literal writes them (\n, \t, \x1b, \x85):
# a name that holds one cannot end a line, forge another or send the terminal a command.
CONTROL_ESCAPES = {code: repr(chr(code))[1:-1] for code in (*range(0x20), *range(0x7F, 0xA0))}
# The same, line breaks kept: for a traceback, whose lines are its own.
CONTROL_ESCAPES_BUT_LINE_BREAKS = {code: text for code, text in CONTROL_ESCAPES.items() if code != ord("\n")}


def printable(text: str, escapes: Dict[int, str] = CONTROL_ESCAPES) -> str:
    """Text for the console: control characters escaped, and bytes of a name that are not UTF-8
    (which the host carries as lone surrogates) written as backslash escapes too."""
    return text.translate(escapes).encode("utf-8", "backslashreplace").decode("utf-8")


def say(text: str, stream=None) -> None:
    """Writes one line to standard output (or the stream)."""
    print(printable(text), file=stream if stream is not None else sys.stdout)


def multiline_error_texts(error: Optional[BaseException]) -> List[str]:
    """The messages and notes, spanning lines, of the error and of every error chained to it."""
    texts: List[str] = []
    seen = set()
    pending = [error]
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        try:
            candidates = [str(current), *getattr(current, "__notes__", ())]
        except Exception:  # an error whose str() fails: the traceback says so itself
            candidates = []
        texts += [text for text in candidates if isinstance(text, str) and "\n" in text]
        pending += [current.__cause__, current.__context__]
        if isinstance(current, BaseExceptionGroup):
            pending += current.exceptions
    return texts


class OneLineFormatter(logging.Formatter):
    """Writes a record as one line, whatever its message and arguments hold: their control
    characters escaped (see printable). A traceback keeps its line breaks; every other control
    character in it is escaped, and so are the line breaks of an error message within it."""

    def formatMessage(self, record: logging.LogRecord) -> str:
        record.message = printable(record.message)
        return super().formatMessage(record)

    def formatException(self, ei) -> str:
        text = super().formatException(ei)
        for message in multiline_error_texts(ei[1]):
            text = text.replace(message, printable(message))
        return printable(text, CONTROL_ESCAPES_BUT_LINE_BREAKS)

    def formatStack(self, stack_info: str) -> str:
        return printable(super().formatStack(stack_info), CONTROL_ESCAPES_BUT_LINE_BREAKS)


# ---- the command line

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

every source stored by earlier starts is synced too; --remove NAME stops syncing one.
control characters in what the launcher writes (a name with a line break) are escaped: \\n, \\x1b.

exit status:
  0  stopped (Ctrl-C, SIGTERM, SIGHUP), a newer agent took over, or --resume/--remove done
  1  the platform cannot be reached at start
  2  a bad argument or setting; one line names it and nothing was created or changed
  3  a part of the installation is missing; one line names what to install
"""


class ArgumentParser(argparse.ArgumentParser):
    def error(self, message: str):
        """argparse's own error, on one line whatever the argument holds."""
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {printable(message)}\n")


def parse_arguments(argv: Optional[List[str]]) -> argparse.Namespace:
    from tavelo_sync_agent import __version__

    parser = ArgumentParser(
        prog=PROG,
        description="Runs the sync agent on a folder of datasets until Ctrl-C.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    # Kept as text: an empty FOLDER must be told apart from a missing one (Path("") is ".").
    parser.add_argument("folder", nargs="?", metavar="FOLDER", help="tree of dataset folders (default: a sample tree)")
    parser.add_argument("-v", "--verbose", action="store_true", help="also log what every idle pass does")
    once = parser.add_mutually_exclusive_group()
    once.add_argument(
        "--resume",
        metavar="NAME",
        help="put the sync source NAME, stopped by an error (status ERROR), back to work and exit;"
        " a running agent takes it up at its next pass",
    )
    once.add_argument(
        "--remove",
        metavar="NAME",
        help="stop syncing the sync source NAME (a folder synced by an earlier start, say) and exit:"
        " the source goes, with its queue of items and its error records; what it synced stays on the"
        " platform, and a running agent passes it over from its next pass on",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    arguments = parser.parse_args(argv)
    for option in ("resume", "remove"):
        if getattr(arguments, option) is not None and arguments.folder is not None:
            parser.error(f"--{option} takes no FOLDER")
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
    handler.setFormatter(OneLineFormatter("%(asctime)s %(levelname)-7s %(name)s: %(message)s"))
    # First, so that the idle-line filter lets the rewritten line through.
    handler.addFilter(NO_DATASET_NOTES)
    if not verbose:
        handler.addFilter(IdleLinesFilter())
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    # The schema migrations' own progress lines say nothing a user of the agent needs.
    logging.getLogger("alembic").setLevel(logging.WARNING)


# ---- checks before anything is created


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
SHARED = "TAVELO_SHARED_DATA_DIR"
PLATFORM = "TAVELO_PLATFORM_DIR"
DATABASE = "SYNC_AGENT_DATABASE_URL"
CLIENT_LIBRARY = "tavelo_client"
# The backends of the sources the launcher keeps: the folder's and the default "ZN datasets".
BACKEND_DISTRIBUTIONS = {
    "tavelo_sync_agent_folderbase": "tavelo-sync-agent-folderbase",
    "tavelo_sync_agent_native": "tavelo-sync-agent-native",
}

# The deepest paths the agent and the platform stand-in make below each state folder, with
# names as long as they get: a journal beside a database, a PID file's or the login's
# temporary file, an upload's temporary file beside a stored version.
SHARED_STATE_PATHS = (
    "sql/sync_agent.db-journal",
    "local/tavelo_client.db-journal",
    "service/sync_agent.pid.0123456789abc.tmp",
    "settings/login.json.tmp",
)
SAMPLE_TREE_PATH = f"{SAMPLE_FOLDER_NAME}/weather/station-north/calibration/sensor.txt"
PLATFORM_STATE_PATHS = (
    "platform.db-journal",
    ".upload.key.4194304.01234567",
    "files/01234567-89ab-cdef-0123-456789abcdef/2147483647/.2147483647.4194304.2147483647.part",
)
# SQLite opens a database only when its full path, with room for the journal's suffix, fits
# in its 512-byte limit of a path name; a longer one fails with "unable to open database file".
SQLITE_PATH_BYTES = 512 - len("-journal")


def shown(path) -> str:
    """A path for a message, shortened in the middle when it would fill the screen."""
    text = str(path)
    if len(text) <= 200:
        return text
    return f"{text[:120]}...{text[-60:]} ({len(text)} characters)"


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
        import tavelo_sync_agent.sologuard  # noqa: F401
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


def nearest_existing(path: Path) -> Path:
    """The path or its nearest ancestor that exists; a path too long to look at counts as missing."""
    while path != path.parent:
        try:
            path.stat()
            return path
        except OSError:
            path = path.parent
    return path


def length_limits(path: Path) -> Tuple[int, int]:
    """The longest name and the longest path, in bytes, that the file system under the path takes."""
    where = nearest_existing(path)
    try:
        name_max, path_max = os.pathconf(where, "PC_NAME_MAX"), os.pathconf(where, "PC_PATH_MAX") - 1
    except (AttributeError, OSError, ValueError):  # no pathconf (Windows), or no answer
        name_max, path_max = 255, 32766
    # -1: the file system sets no limit.
    return (name_max if name_max > 0 else sys.maxsize), (path_max if path_max > 0 else sys.maxsize)


def check_lengths(setting: str, folder: Path, below: Iterable[str] = ()) -> None:
    """Refuses a folder with a name longer than its file system takes, or one in which the
    deepest path the agent makes below it would be longer than that file system takes. Looked
    at before anything else: such a path fails every call that touches it."""
    absolute = Path(os.path.abspath(folder))
    name_max, path_max = length_limits(absolute)
    longest_name = max((len(os.fsencode(name)) for name in absolute.parts[1:]), default=0)
    if longest_name > name_max:
        raise Refusal(
            f"{setting}: {shown(folder)} is too long: it holds a name of {longest_name} bytes, and the file"
            f" system takes names of at most {name_max}."
        )
    for relative in (".", *below):
        deepest = absolute / relative
        size = len(os.fsencode(os.path.normpath(deepest)))
        if size > path_max:
            where = f"{shown(deepest)} would have {size}" if relative != "." else f"its full path has {size}"
            raise Refusal(
                f"{setting}: {shown(folder)} is too long: the file system takes paths of at most {path_max}"
                f" bytes, and {where}."
            )


def check_database_length(setting: str, file: Path) -> None:
    size = len(os.fsencode(Path(os.path.realpath(file))))
    if size > SQLITE_PATH_BYTES:
        raise Refusal(
            f"{setting}: {shown(file)} is too long: SQLite opens a database whose full path has at most"
            f" {SQLITE_PATH_BYTES} bytes, and it has {size}."
        )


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
    check_lengths("FOLDER", folder)
    try:
        is_folder = folder.is_dir()
        exists = is_folder or folder.exists()
    except OSError as error:
        raise Refusal(f"FOLDER {shown(folder)} cannot be looked at: {error.strerror}.") from None
    if not is_folder:
        raise Refusal(f"FOLDER {shown(folder)} {'is not a folder' if exists else 'does not exist'}.")
    check_text_path("FOLDER", folder.resolve())
    return folder


def check_state_folder(setting: str, folder: Path, below: Iterable[str] = ()) -> None:
    """The folder, or the folder it will be created in, must be a folder this user can write to,
    with room in its file system for what the agent makes below it."""
    check_lengths(setting, folder, below)
    existing = nearest_existing(folder)
    if existing == folder and not folder.is_dir():
        raise Refusal(f"{setting}: {shown(folder)} is a file, not a folder: name a folder (it is created if missing).")
    if not existing.is_dir():
        raise Refusal(
            f"{setting}: {shown(folder)} cannot be created, {shown(existing)} is a file: name another folder."
        )
    if not os.access(existing, os.W_OK | os.X_OK):
        raise Refusal(f"{setting}: {shown(existing)} is read-only for this user: name a folder you can write to.")


def check_state_file(setting: str, file: Path, kind: str) -> None:
    """A file of the agent's or the platform's below a state folder: what stands at its place,
    or in place of its folder, must let the agent write it."""
    folder = file.parent
    if folder.exists():
        if not folder.is_dir():
            raise Refusal(f"{setting}: {shown(folder)} is not a folder, so the {kind} {shown(file)} cannot be"
                          " made: move it aside.")
        if not os.access(folder, os.W_OK | os.X_OK):
            raise Refusal(f"{setting}: {shown(folder)}, the folder of the {kind}, is read-only for this user:"
                          " make it writable.")
    if file.exists() and not file.is_file():
        raise Refusal(f"{setting}: the {kind} {shown(file)} is not a file: move it aside.")


def check_sqlite_file(setting: str, file: Path, kind: str) -> None:
    """An existing database must be one: a damaged file is left as it is, never overwritten."""
    check_database_length(setting, file)
    check_state_file(setting, file, kind)
    if not file.exists():
        return
    if not os.access(file, os.R_OK | os.W_OK):
        raise Refusal(f"{setting}: the {kind} {shown(file)} is read-only for this user: make it writable.")
    try:
        # mode=rw: a file that vanished meanwhile is not created here.
        with closing(sqlite3.connect(f"{file.resolve().as_uri()}?mode=rw", uri=True)) as connection:
            connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
    except sqlite3.DatabaseError as error:
        # A lock held by another process is no fault of the file: the agent waits for it.
        if getattr(error, "sqlite_errorname", None) not in ("SQLITE_NOTADB", "SQLITE_CORRUPT"):
            return
        raise Refusal(
            f"{setting}: the {kind} {shown(file)} is damaged ({error}): move it aside or restore it"
            " from a backup; the agent never overwrites it."
        ) from None


def database_file() -> Path:
    """The agent database's file, after its address is found to be one the agent can keep state in."""
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError

    from tavelo_sync_agent import db

    address = db.DATABASE_URL
    fix = "use sqlite+aiosqlite:///PATH, or unset it for the default."
    try:
        url = make_url(address)
    except ArgumentError:
        raise Refusal(f"{DATABASE} {address!r} is not a database address: {fix}") from None
    if url.get_backend_name() != "sqlite":
        raise Refusal(f"{DATABASE} names a {url.get_backend_name()} database, the agent keeps SQLite: {fix}")
    if url.get_driver_name() != "aiosqlite":
        raise Refusal(f"{DATABASE} uses the driver {url.get_driver_name()}, the agent needs aiosqlite: {fix}")
    name = url.database or ""
    if name in ("", ":memory:") or name.startswith("file::memory:") or url.query.get("mode") == "memory":
        raise Refusal(f"{DATABASE} names an in-memory database, whose state ends with the process: {fix}")
    return Path(name)


def database_setting() -> str:
    """The setting that places the agent database: its own address, else the shared-data folder."""
    return DATABASE if DATABASE in os.environ else SHARED


def check_database(file: Path) -> None:
    setting = database_setting()
    if setting == DATABASE:
        check_state_folder(setting, file.parent, [f"{file.name}-journal"])
    check_sqlite_file(setting, file, "agent database")


def check_login_file() -> None:
    """The stand-in's login, which the launcher reads to log the sample user in."""
    from tavelo_client.settings.user_settings import UserSettings, login_file

    file = login_file()
    check_state_file(SHARED, file, "login file")
    problem = None
    try:
        settings = UserSettings().load()
    except OSError as error:
        problem = f"cannot be read: {error.strerror}"
    except UnicodeDecodeError:
        problem = "is not UTF-8 text"
    except ValueError as error:
        problem = f"is not JSON: {error}"
    except AttributeError:
        problem = "is not a JSON object"
    else:
        if not all(value is None or isinstance(value, str) for value in (settings.user_sub, settings.token)):
            problem = "holds a user or token that is not text"
    if problem is not None:
        raise Refusal(
            f"{SHARED}: the login file {shown(file)} {problem}: move it aside, and the sample user is logged in."
        )


def check_upload_key() -> None:
    from tavelo_client.platform_store import upload_links

    check_state_file(PLATFORM, upload_links.key_file(), "upload key")
    try:
        upload_links.check_key_file()
    except upload_links.KeyFileError as error:
        raise Refusal(f"{PLATFORM}: {error}.") from None
    except OSError as error:
        raise Refusal(f"{PLATFORM}: the upload key {shown(upload_links.key_file())} cannot be read:"
                      f" {error.strerror}.") from None


def check_latency() -> None:
    from tavelo_client.remote.connection import platform_latency

    try:
        platform_latency()
    except ValueError as error:
        raise Refusal(f"{error}: unset it for no delay.") from None


def checked_settings(folder_argument: Optional[str]) -> Optional[Path]:
    """FOLDER as given (none: the sample tree), once every setting was found usable; reads only."""
    from tavelo_client.local.database import local_database_path
    from tavelo_client.platform_store.database import platform_database_path
    from tavelo_client.settings.folders import get_platform_dir
    from tavelo_client.settings.shared_data import shared_data_dir
    from tavelo_sync_agent import sologuard

    folder = checked_folder(folder_argument)
    shared = shared_data_dir()
    check_state_folder(SHARED, shared, SHARED_STATE_PATHS + (() if folder else (SAMPLE_TREE_PATH,)))
    if folder is None:
        check_text_path(SHARED, (shared / SAMPLE_FOLDER_NAME).resolve())
    check_state_folder(PLATFORM, get_platform_dir(), PLATFORM_STATE_PATHS)
    check_database(database_file())
    check_state_file(SHARED, Path(sologuard.STATE_FILE), "PID file")
    check_login_file()
    check_sqlite_file(SHARED, local_database_path(), "platform's local database")
    check_sqlite_file(PLATFORM, platform_database_path(), "platform store")
    check_upload_key()
    check_latency()
    return folder


# ---- what the launcher sets up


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


def is_source_of(source, folder: Path) -> bool:
    from tavelo_sync_agent.backends import BACKENDS

    root = (source.config_data or {}).get("root_folder")
    return source.backend == BACKENDS.FOLDERBASE.value and root is not None and Path(root) == folder


async def ensure_folder_source(folder: Path, scope_uuid, again: bool = True):
    """The folder backend's source of this folder: the one made by an earlier start (or by an
    agent started at the same moment), else a new one."""
    from tavelo_sync_agent.backends import BACKENDS
    from tavelo_sync_agent.crud.feedsets import crud_feedsets
    from tavelo_sync_agent.db import get_db_session_context
    from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceNameAlreadyExistsError

    async with get_db_session_context() as session:
        for source in await crud_feedsets.list_feedsets(session):
            if is_source_of(source, folder):
                return source
        try:
            return await crud_feedsets.create_sync_source(
                session, str(folder), BACKENDS.FOLDERBASE.value, {"root_folder": str(folder)}, default_scope=scope_uuid
            )
        except SyncSourceNameAlreadyExistsError:
            if not again:
                raise
    return await ensure_folder_source(folder, scope_uuid, again=False)


async def ensure_default_source() -> None:
    """The default source that the loop makes when it starts, made now so that the summary
    lists it on a first start too. A failure is the loop's to log; it tries again."""
    from tavelo_sync_agent.crud.feedsets import init_feedsets

    try:
        await init_feedsets()
    except Exception:
        pass


def print_locations() -> None:
    from sqlalchemy.engine import make_url

    from tavelo_client.platform_store.database import platform_database_path
    from tavelo_sync_agent import db, sologuard

    say(f"Agent database:       {make_url(db.DATABASE_URL).database}")
    say(f"Platform store:       {platform_database_path()}")
    say(f"PID file:             {sologuard.STATE_FILE}")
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


async def print_sources(folder: Path) -> None:
    """Every stored source, each of which the loop syncs, with its backend, root and status;
    one in ERROR, which the loop passes over until --resume puts it back to work, also with its
    last error; a folder source of an earlier start with the way to stop syncing it."""
    from tavelo_sync_agent.backends import BACKENDS
    from tavelo_sync_agent.crud.feedsets import crud_feedsets
    from tavelo_sync_agent.db import get_db_session_context
    from tavelo_sync_agent.models.enums import SyncSourceStatus

    async with get_db_session_context() as session:
        sources = await crud_feedsets.list_feedsets(session)
        stopped = [source.id for source in sources if source.status == SyncSourceStatus.ERROR]
        errors = await last_errors(session, stopped)
    say("Sync sources (the agent syncs every one, in this order):")
    for source in sources:
        root = (source.config_data or {}).get("root_folder")
        where = f", root {root}" if root is not None else ""
        mark = "  <- FOLDER" if is_source_of(source, folder) else ""
        say(f"  {source.name}: {source.status.value} (backend {source.backend}{where}){mark}")
        if source.status == SyncSourceStatus.ERROR:
            say(f"    last error: {errors.get(source.id, '(none recorded)')}")
            say(f"    once fixed: {PROG} --resume {shlex.quote(source.name)}")
        if source.backend == BACKENDS.FOLDERBASE.value and not mark:
            say(f"    to stop syncing it: {PROG} --remove {shlex.quote(source.name)}")
        if source.items_total == 0:
            NO_DATASET_NOTES.expect(source.name, no_dataset_note(source))
    sys.stdout.flush()


# ---- --resume and --remove


async def stored_source(session, option: str, name: str):
    from tavelo_sync_agent.crud.feedsets import crud_feedsets
    from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceNotFoundError

    try:
        return await crud_feedsets.read_sync_source_by_name(session, name)
    except SyncSourceNotFoundError:
        raise Refusal(f"{option}: no sync source is named {name!r}; the start summary lists them.") from None


async def resume_source(name: str) -> str:
    """Puts a source in ERROR back to work through the store, as the loop itself sets statuses."""
    from tavelo_sync_agent.crud.feedsets import crud_feedsets
    from tavelo_sync_agent.db import get_db_session_context
    from tavelo_sync_agent.models.enums import SyncSourceStatus

    async with get_db_session_context() as session:
        source = await stored_source(session, "--resume", name)
        if source.status != SyncSourceStatus.ERROR:
            return f"{name} is not in ERROR (status {source.status.value}): nothing changed."
        await crud_feedsets.update_sync_source(session, source.id, status=SyncSourceStatus.SYNCING)
    return f"{name} is back to work: the running agent takes it up at its next pass, else the next start does."


async def remove_source(name: str) -> str:
    """Deletes a source through the store, with its items, error records and scope mappings."""
    from tavelo_sync_agent.backends import BACKENDS
    from tavelo_sync_agent.crud.feedsets import crud_feedsets
    from tavelo_sync_agent.db import get_db_session_context

    async with get_db_session_context() as session:
        source = await stored_source(session, "--remove", name)
        await crud_feedsets.delete_sync_source(session, source.id)
    done = (
        f"{name} is removed, with its {source.items_total} item{'' if source.items_total == 1 else 's'} and its"
        " error records: no agent syncs it any"
        " more (a running one from its next pass on); what it synced stays on the platform."
    )
    if source.backend == BACKENDS.NATIVE.value:
        done += " The agent makes the default source again at its next start, if no source of its backend is left."
    return done


def change_stored_source(option: str, name: str, change) -> int:
    from tavelo_sync_agent import db

    file = database_file()
    # No database yet means no source; asking must not create one.
    if not file.exists():
        raise Refusal(f"{option}: there is no agent database at {shown(file)} yet, so no source named {name!r}.")

    async def change_and_close() -> str:
        try:
            return await change(name)
        finally:
            if db.ENGINE is not None:
                await db.ENGINE.dispose()

    say(asyncio.run(change_and_close()))
    return 0


# ---- running until stopped


async def run_until_stopped() -> None:
    """The sync loop, until another agent takes over or a stop signal ends it (see SignalStop)."""
    from tavelo_sync_agent.run import sync_loop

    await sync_loop()
    logger.info("Another agent took over; stopping.")


# Seconds after which a stop that did not reach the top is delivered again; a stop that
# travels normally ends the run long before.
LOST_STOP_DELAY = 3.0
# Set once the launcher's clean-up has begun, which a stop signal or a late cancellation must
# not cut short.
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
    StopRequested right there; while the loop waits for events, it cancels the main task.
    Once the clean-up has begun (the stop's own, or that of a loop that ended by itself), a
    signal changes nothing: the clean-up finishes."""

    def __init__(self) -> None:
        self.signal: Optional[int] = None
        self.main_task: Optional[asyncio.Task] = None

    def handle(self, number: int, _frame) -> None:
        if self.signal is not None or cleanup_started:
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
        global cleanup_started
        cleanup_started = False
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
    from tavelo_client.local.database import dispose_engine as dispose_local_database
    from tavelo_client.platform_store import upload_server
    from tavelo_client.platform_store.database import dispose_platform_engine
    from tavelo_sync_agent import db, sologuard
    from tavelo_sync_agent.sync.manifests import ledgerhub

    global cleanup_started
    try:
        ensure_sample_login()
        scope = ensure_sample_scope()
        await ensure_folder_source(folder, scope.uuid)
        await ensure_default_source()
        await print_sources(folder)
        upload_server.start_server()
        # After a kill -9 the file still holds the dead agent's id, which the loop would take
        # for another agent's: this process claims the lock before its first cycle.
        sologuard.write_pid()
        await run_until_stopped()
    finally:
        cleanup_started = True
        sologuard.clear_pid_file()
        ledgerhub.shutdown_all()
        upload_server.stop_server()
        dispose_platform_engine()
        dispose_local_database()
        if db.ENGINE is not None:
            await db.ENGINE.dispose()


def leave_the_heap_to_the_exit() -> None:
    """The run is over and the process ends next. Python's exit sweeps the whole heap (the
    database, transfer and array libraries) for garbage several times over, most of a second
    and more on a busy machine: what is garbage now is collected once, and what lives is
    frozen, which those sweeps pass over. Everything the run opened is closed by then."""
    gc.collect()
    gc.freeze()


def main(argv: Optional[List[str]] = None) -> int:
    arguments = parse_arguments(argv)
    # Checked before anything is created: a bad argument or setting leaves no trace.
    try:
        drop_empty_settings()
        import_what_the_launcher_runs()
        folder = checked_settings(arguments.folder)
        if arguments.resume is not None:
            return change_stored_source("--resume", arguments.resume, resume_source)
        if arguments.remove is not None:
            return change_stored_source("--remove", arguments.remove, remove_source)
        check_backends()
    except Refusal as refusal:
        say(f"{PROG}: {refusal}", sys.stderr)
        return refusal.status
    configure_logging(arguments.verbose)

    from tavelo_client.remote.errors import CONNECTION_ERRORS, PlatformUnreachable
    from tavelo_client.settings.shared_data import shared_data_dir

    if folder is None:
        folder = shared_data_dir() / SAMPLE_FOLDER_NAME
        write_sample_tree(folder)
    folder = folder.resolve()
    print_locations()
    try:
        SignalStop().run(run_agent, folder)
    except CONNECTION_ERRORS as error:
        reason = "" if isinstance(error, PlatformUnreachable) else f" ({type(error).__name__}: {error})"
        say(f"{PROG}: the platform cannot be reached at start{reason}: start again once it can be.", sys.stderr)
        return 1
    finally:
        leave_the_heap_to_the_exit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
