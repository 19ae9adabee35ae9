"""Version 1 local scan and watcher: keys at dataset depth, scan and watcher agreeing."""
import errno
import logging
import os
import queue

import pytest
from watchdog.events import FileCreatedEvent, FileDeletedEvent, FileModifiedEvent

from tavelo_sync_agent.sync.manifests.utility import dataset_get_mod_time
from tavelo_sync_agent.sync.manifests.v1 import treewatch

from discovery_support import await_key, drain, make_tree, watcher_threads


def handler(root, level, is_single_file=False):
    update_queue = queue.Queue()
    return treewatch.ManifestV1Watcher(root, update_queue, {}, level, is_single_file), update_queue


@pytest.mark.parametrize(
    "level, single, change, expected",
    [
        (2, False, "a/b/c/x", ("a/b", "a/b")),
        (2, False, "a/b", ("a/b", "a/b")),  # the folder itself
        (2, False, "a/x", None),  # above dataset depth
        (0, False, "a/b/c/x", ("", ".")),  # the root is the one dataset
        (1, True, "x.nc", ("x.nc", "x.nc")),
        (1, True, "a/x.nc", None),
        (2, True, "a/x.nc", (os.path.join("a", "x.nc"), "a/x.nc")),
        (2, True, ".hidden/x.nc", (os.path.join(".hidden", "x.nc"), ".hidden/x.nc")),
        (2, True, "a/.x.nc", None),  # own name hidden
        (2, False, "a/b/.x", None),
    ],
)
def test_changed_path_gives_its_key_and_time(root, level, single, change, expected):
    make_tree(root, folders=["a/b/c", ".hidden"], files=["a/b/c/x", "a/b/x", "a/x", "x.nc", "a/x.nc",
                                                        ".hidden/x.nc", "a/.x.nc", "a/b/.x"])
    watcher, update_queue = handler(root, level, single)
    watcher.dispatch(FileModifiedEvent(str(root / change)))
    if expected is None:
        assert update_queue.empty()
        return
    key, relative = expected
    if single:
        status = (root / relative).stat()
        time = max(status.st_mtime, status.st_ctime)
    else:
        time = dataset_get_mod_time(str(root / relative))
    assert drain(update_queue) == [(key, time)]


def test_deletion_and_vanished_single_file_give_nothing(root):
    watcher, update_queue = handler(root, 1, True)
    watcher.dispatch(FileDeletedEvent(str(root / "x.nc")))
    watcher.dispatch(FileCreatedEvent(str(root / "gone.nc")))  # created and removed before handling
    assert update_queue.empty()


def test_scan_and_watcher_key_a_dataset_alike(root, observers):
    make_tree(root, files=["a/b/data.nc", "c/d/data.nc"])
    update_queue, manifest = queue.Queue(), {}
    observers.append(treewatch.treewatch(root, manifest, update_queue, 2))
    assert sorted(key for key, _ in drain(update_queue)) == ["a/b", "c/d"]
    (root / "a" / "b" / "more.nc").write_text("x")
    await_key(update_queue, "a/b")
    assert sorted(manifest) == ["a/b", "c/d"]  # still one entry per dataset


def test_single_file_scan_matches_the_watchers_keys(root):
    make_tree(root, files=["a/x.nc", "a/.skip.nc", "b/y.nc", "top.nc"])
    update_queue, manifest = queue.Queue(), {}
    assert treewatch.treewatch(root, manifest, update_queue, 2, True, enable_watcher=False) is None
    watcher, watcher_queue = handler(root, 2, True)
    for name in ("a/x.nc", "b/y.nc"):
        watcher.dispatch(FileModifiedEvent(str(root / name)))
    assert sorted(manifest.items()) == sorted(drain(watcher_queue))


def test_dataset_made_during_the_scan_is_reported(root, observers, monkeypatch):
    make_tree(root, files=["a/b/data.nc"])
    scanned = treewatch.dataset_explorer_full

    def scan_then_add(root_path, level, is_single_file):
        for pair in scanned(root_path, level, is_single_file):
            yield pair
            # The scan has passed "a"; a dataset made there now is the watcher's.
            make_tree(root, files=["a/late/data.nc"])

    monkeypatch.setattr(treewatch, "dataset_explorer_full", scan_then_add)
    update_queue = queue.Queue()
    observers.append(treewatch.treewatch(root, {}, update_queue, 2))
    await_key(update_queue, "a/late")


def test_change_after_a_failing_event_is_reported(root, observers, monkeypatch, caplog):
    make_tree(root, folders=["a/b", "c/d"])
    update_queue = queue.Queue()
    observers.append(treewatch.treewatch(root, {}, update_queue, 2))
    drain(update_queue)  # the scan's pairs
    real, calls = treewatch.dataset_get_mod_time, []

    def fails_once(folder):
        calls.append(folder)
        if len(calls) == 1:
            raise RuntimeError("utility failed")
        return real(folder)

    monkeypatch.setattr(treewatch, "dataset_get_mod_time", fails_once)
    with caplog.at_level(logging.ERROR):
        (root / "a" / "b" / "x").write_text("x")
        (root / "c" / "d" / "x").write_text("x")
        await_key(update_queue, "c/d")
    assert any(r.levelno == logging.ERROR and r.exc_info for r in caplog.records if r.name.endswith("treewatch"))


def test_failed_scan_stops_the_watcher(root, monkeypatch):
    def broken(*args):
        raise RuntimeError("scan failed")
        yield

    monkeypatch.setattr(treewatch, "dataset_explorer_full", broken)
    before = set(watcher_threads())
    with pytest.raises(RuntimeError, match="scan failed"):
        treewatch.treewatch(root, {}, queue.Queue(), 1)
    assert set(watcher_threads()) <= before


def test_negative_level_is_refused_before_anything_starts(root, monkeypatch):
    monkeypatch.setattr(treewatch, "Observer", None)  # would fail if it were used
    with pytest.raises(ValueError):
        treewatch.treewatch(root, {}, queue.Queue(), -1)


def test_scan_survives_odd_names_and_link_loops(root):
    os.makedirs(os.path.join(os.fsencode(root), b"caf\xe9", b"ds"))
    (root / "loop").mkdir()
    (root / "loop" / "back").symlink_to(root)
    update_queue = queue.Queue()
    treewatch.treewatch(root, {}, update_queue, 2, enable_watcher=False)
    assert sorted(key for key, _ in drain(update_queue)) == [os.fsdecode(b"caf\xe9/ds")]


class FullObserver:
    """An observer whose scheduling hits the system's watch limit."""

    def schedule(self, *args, **kwargs):
        raise OSError(errno.EMFILE, "too many inotify instances")

    def stop(self):
        pass

    def is_alive(self):
        return False


def test_watch_limit_is_an_os_error_naming_the_root(root, monkeypatch):
    monkeypatch.setattr(treewatch, "Observer", FullObserver)
    with pytest.raises(OSError) as raised:
        treewatch.treewatch(root, {}, queue.Queue(), 1)
    assert raised.value.errno == errno.EMFILE and str(root) in str(raised.value)
