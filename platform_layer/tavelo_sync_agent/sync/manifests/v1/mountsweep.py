"""Version 1 network-share poller: full passes over the tree, paced, until told to stop."""
import multiprocessing
import os
import threading
import time
from pathlib import Path
from typing import Iterator, Tuple

from tavelo_sync_agent.sync.manifests.utility import dataset_get_mod_time, enqueue_updates

# Seconds between two full passes.
PASS_INTERVAL = 1.0
# Seconds between two checks, in a poller's own process, that the process that started it lives.
PARENT_CHECK_INTERVAL = 1.0


def _parent_is_gone(parent, first_parent_pid: int) -> bool:
    # The parent's sentinel is a handle on the parent process on Windows and a pipe that its
    # end closes on POSIX. A sibling forked later inherits that pipe and keeps it open, but a
    # POSIX orphan is adopted by another process at once, which changes its parent id.
    return os.getppid() != first_parent_pid or not parent.is_alive()


def _end_when_parent_is_gone(parent, first_parent_pid: int) -> None:
    while not _parent_is_gone(parent, first_parent_pid):
        time.sleep(PARENT_CHECK_INTERVAL)
    # Nobody reads the queue any more, and a pass may hang on an unresponsive share, so
    # the process ends at once rather than at the pass's end.
    os._exit(0)


def _watch_parent() -> None:
    """In a child process: ends it soon after its parent is gone. A daemon child ends with
    its parent only when the parent exits normally, not when it is killed or crashes."""
    parent = multiprocessing.parent_process()
    if parent is None:
        return
    watch = threading.Thread(target=_end_when_parent_is_gone, args=(parent, os.getppid()), daemon=True,
                             name="parent watch")
    watch.start()


def _subfolders(folder: str) -> Iterator[str]:
    """Names of the real subfolders (links not followed); nothing when the folder is gone or unreadable."""
    try:
        with os.scandir(folder) as entries:
            names = [entry.name for entry in entries if entry.is_dir(follow_symlinks=False)]
    except (FileNotFoundError, NotADirectoryError, PermissionError):
        return
    yield from names


def _entries(folder: str) -> Iterator[str]:
    try:
        with os.scandir(folder) as entries:
            names = [entry.name for entry in entries]
    except (FileNotFoundError, NotADirectoryError, PermissionError):
        return
    yield from names


def _paths_at_depth(root: str, depth: int, last_any_kind: bool) -> Iterator[Tuple[str, ...]]:
    """Relative component tuples exactly `depth` below the root: folders on the way, the last
    level folders only, or any entry when `last_any_kind`."""
    if depth == 0:
        yield ()
        return
    pending = [()]
    while pending:
        parts = pending.pop()
        folder = os.path.join(root, *parts)
        last = len(parts) + 1 == depth
        names = _entries(folder) if last and last_any_kind else _subfolders(folder)
        children = [parts + (name,) for name in names]
        if last:
            yield from children
        else:
            pending.extend(reversed(children))


def dataset_explorer_full(root_path, level: int, is_single_file: bool) -> Iterator[Tuple[str, float]]:
    """Every version 1 dataset below the root as (key, time), keyed as the local watcher keys it."""
    root = os.fspath(root_path)
    for parts in _paths_at_depth(root, level, is_single_file):
        path = Path(root).joinpath(*parts)
        try:
            if is_single_file:
                if parts and parts[-1].startswith("."):
                    continue
                status = path.stat()
                yield str(Path(*parts)) if parts else ".", max(status.st_mtime, status.st_ctime)
            else:
                yield "/".join(parts), dataset_get_mod_time(str(path))
        except (FileNotFoundError, PermissionError):
            continue


def mountsweep(root_path, current_manifest, update_queue, level, is_single_file, stop_event) -> None:
    """Hands every new or changed dataset to the queue, pass after pass, until the event is set.
    Run as a child process, it ends as well when its parent is gone."""
    _watch_parent()
    while stop_event is None or not stop_event.is_set():
        for key, mod_time in dataset_explorer_full(root_path, level, is_single_file):
            enqueue_updates(update_queue, current_manifest, {key: mod_time})
            if stop_event is not None and stop_event.is_set():
                return
        if stop_event is None:
            time.sleep(PASS_INTERVAL)
        else:
            stop_event.wait(PASS_INTERVAL)
