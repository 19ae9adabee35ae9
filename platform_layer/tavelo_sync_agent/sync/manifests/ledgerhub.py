"""The runner's manifest manager: one manifest state per file-type sync source.

The runner's call carries no layout version, so the layout follows `level`: none means
the version 2 layout (datasets marked by the info file), a whole number the version 1
layout with datasets that many folders below the root.

A local folder's watcher ends for good when its folder is deleted, and a folder renamed
away takes the watch with it. The runner asks for the state on every pass, so that is where
a lost watch is noticed: the state is shut down, and once the folder exists again a new one
watches it and scans it on the same manifest, which finds what was made meanwhile.
"""
import errno as errno_codes
import logging
import os
import queue
import threading
from pathlib import Path
from typing import Dict, Optional

from watchdog.observers import Observer

from tavelo_sync_agent.sync.manifests.utility import dataset_get_mod_time
from tavelo_sync_agent.sync.manifests.v1.ledgerhub import ManifestStateV1
from tavelo_sync_agent.sync.manifests.v2 import mountsweep, treeharvest

logger = logging.getLogger(__name__)

_managers: Dict[str, object] = {}
_parameters: Dict[str, tuple] = {}
_watches: Dict[str, "_Watch"] = {}
_reported_early: Dict[str, Dict[str, float]] = {}
_lock = threading.Lock()


def _drain(update_queue, into: Dict[str, float]) -> Dict[str, float]:
    """Takes what the queue holds without waiting; an item that is no pair is logged and passed over."""
    while True:
        try:
            item = update_queue.get_nowait()
        except queue.Empty:
            return into
        if not (isinstance(item, (tuple, list)) and len(item) == 2):
            logger.error("Passing over an update that is not a (key, value) pair: %r", item)
            continue
        into[item[0]] = item[1]


def _without_unstorable_keys(updates: Dict[str, float]) -> Dict[str, float]:
    """Drops keys that are not valid UTF-8 (a folder name in another encoding): the item store
    cannot hold them, and one of them would fail the discovery of the whole source."""
    unstorable = [key for key in updates if not _is_utf8(key)]
    if not unstorable:
        return updates
    logger.warning(
        "Passing over %s dataset folder(s) whose names are not valid UTF-8: %s",
        len(unstorable),
        ", ".join(ascii(key) for key in unstorable),
    )
    return {key: value for key, value in updates.items() if key not in unstorable}


def _is_utf8(key: str) -> bool:
    try:
        key.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


class _ScanStopped(Exception):
    pass


class _UntilStopped:
    """The queue as the background scan sees it: once the state is shut down, the scan's
    next put ends the scan instead of feeding a state nobody reads."""

    def __init__(self, update_queue, stop_event: threading.Event):
        self._queue, self._stop_event = update_queue, stop_event

    def put(self, item) -> None:
        if self._stop_event.is_set():
            raise _ScanStopped()
        self._queue.put(item)


class ManifestStateV2:
    """A version 2 source: a watcher and a background scan for a local folder, or the
    network-share poller in a thread, all feeding one queue that `get_updates` drains."""

    def __init__(self, root_path, current_manifest: Dict[str, float], is_NFS: bool = False):
        self.root_path = Path(root_path)
        self.current_manifest = current_manifest
        self.is_NFS = bool(is_NFS)
        self.update_queue: queue.Queue = queue.Queue()
        self.stop_event = threading.Event()
        self.local_observer = None
        if not self.is_NFS:
            self.local_observer = self._start_watcher()
        target = self._poll if self.is_NFS else self._scan
        self.thread = threading.Thread(target=target, daemon=True, name=f"discovery {self.root_path}")
        self.thread.start()

    def _start_watcher(self):
        handler = treeharvest.ManifestV2Watcher(self.root_path, self.update_queue, self.current_manifest)
        observer = Observer()
        try:
            observer.schedule(handler, str(self.root_path), recursive=True)
            observer.start()
        except OSError as error:
            observer.stop()
            if observer.is_alive():
                observer.join()
            raise OSError(error.errno or errno_codes.EIO,
                          f"Cannot watch the source root {self.root_path}: {error.strerror}") from error
        return observer

    def _poll(self) -> None:
        try:
            mountsweep.mountsweep(self.root_path, self.current_manifest, self.update_queue, self.stop_event)
        except Exception:
            logger.exception("The network-share poller of %s failed", self.root_path)

    def _scan(self) -> None:
        scan_queue = _UntilStopped(self.update_queue, self.stop_event)
        try:
            treeharvest.treewatch(self.root_path, self.current_manifest, scan_queue, enable_watcher=False)
        except _ScanStopped:
            pass
        except Exception:
            logger.exception("The scan of %s failed", self.root_path)

    def get_updates(self) -> Dict[str, float]:
        updates = _drain(self.update_queue, {})
        self.current_manifest.update(updates)
        return _without_unstorable_keys(updates)

    def get_last_change(self, identifier: str) -> float:
        return dataset_get_mod_time(self.root_path / identifier)

    def push_update(self, identifier: str, priority) -> None:
        self.update_queue.put((identifier, float(priority)))

    def shutdown(self, timeout: float = 2.0) -> None:
        self.stop_event.set()
        if self.local_observer is not None:
            self.local_observer.stop()
            self.local_observer.join(timeout)
            self.local_observer = None
        self.thread.join(timeout)


def _parameters_of(root, level, is_NFS, is_single_file) -> tuple:
    return (str(Path(root)), level, bool(is_NFS), bool(is_single_file))


def _make_state(root, manifest, level, is_NFS, is_single_file):
    if level is None:
        return ManifestStateV2(root, manifest, is_NFS=is_NFS)
    return ManifestStateV1(Path(root), manifest, level, is_NFS=bool(is_NFS), is_single_file=bool(is_single_file))


class _Watch:
    """A local source's watched root: the folder the watcher was started on, and whether
    its loss has been told."""

    def __init__(self, root):
        self.root = Path(root)
        self.identity = _identity(self.root)
        self.lost = False

    def holds(self, observer) -> bool:
        """Whether the observer still watches the root. Its emitter ends when the folder is
        deleted, while the observer itself runs on; a folder renamed away keeps its watch,
        and another folder made at the root's path is then a folder nobody watches."""
        if observer is None or not observer.is_alive():
            return False
        emitters = list(observer.emitters)
        if not emitters or not all(emitter.is_alive() for emitter in emitters):
            return False
        return _identity(self.root) == self.identity


def _identity(folder: Path) -> Optional[tuple]:
    try:
        status = os.stat(folder)
    except OSError:
        return None
    return (status.st_dev, status.st_ino)


def manifest_manager(name: str, root=None, manifest: Optional[Dict[str, float]] = None, *, level: Optional[int] = None,
                     is_NFS: bool = False, is_single_file: bool = False):
    """The manifest state of the named source.

    With the name alone: the state made earlier (KeyError when there is none). With the
    root: made on the first call; later calls with the same root and layout keep it (its
    manifest and watchers run on), a call with other ones replaces it. Pairs the old state
    still held are carried over to the new one. A local folder whose watch was lost is
    watched and scanned anew once it exists again.
    """
    with _lock:
        if root is None:
            return _managers[name]
        parameters = _parameters_of(root, level, is_NFS, is_single_file)
        current = _managers.get(name)
        if current is not None and _parameters[name] == parameters:
            return _kept_watching(name, current)
        # The state's own dictionary: the stored manifest may be a mapping that is read
        # only here, when a state is made.
        return _install(name, parameters, {} if manifest is None else dict(manifest), current)


def _install(name: str, parameters: tuple, manifest: Dict[str, float], current):
    root, level, is_NFS, is_single_file = parameters
    watch = None if is_NFS else _Watch(root)  # taken before the watcher starts
    state = _make_state(root, manifest, level, is_NFS, is_single_file)
    if current is not None:
        _retire(current, state)
    for key, value in _reported_early.pop(name, {}).items():
        state.push_update(key, value)
    _managers[name], _parameters[name] = state, parameters
    _watches.pop(name, None)
    if watch is not None:
        _watches[name] = watch
    return state


def _kept_watching(name: str, state):
    """The source's state while its watch holds; once the watch is lost, the same state shut
    down (it still drains its queue and takes pushed pairs) until the root exists again,
    then a new one on the same manifest."""
    watch = _watches.get(name)
    if watch is None:
        return state
    if not watch.lost:
        if watch.holds(state.local_observer):
            return state
        logger.warning("Lost the watch of %s (the folder was removed or replaced); "
                       "it is watched again once it exists", watch.root)
        watch.lost = True
        state.shutdown()
    if not watch.root.is_dir():
        return state
    try:
        renewed = _install(name, _parameters[name], state.current_manifest, state)
    except (FileNotFoundError, NotADirectoryError):
        return state  # gone again before its watcher started
    logger.info("Watching %s again; datasets made while it was gone are looked for by a new scan", watch.root)
    return renewed


def _retire(old, new) -> None:
    old.shutdown()
    for key, value in _drain(old.update_queue, {}).items():
        new.push_update(key, value)


def report_updates(name: str, updates: Dict[str, float]) -> None:
    """Reports pairs for the named source, as its discovery would; for tests and tools.
    Before the source's state is made, they wait for it."""
    with _lock:
        state = _managers.get(name)
        if state is None:
            _reported_early.setdefault(name, {}).update(updates)
            return
    for key, value in updates.items():
        state.push_update(key, value)


def shutdown_all(timeout: float = 2.0) -> None:
    """Stops every state's threads, observers and workers."""
    with _lock:
        states = list(_managers.values())
        _managers.clear()
        _parameters.clear()
        _watches.clear()
        _reported_early.clear()
    for state in states:
        state.shutdown(timeout)
