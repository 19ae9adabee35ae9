"""The version 2 local watcher, on real trees with a real observer.

A change that should report nothing is followed by a change that reports
something: events are handled in order, so the second pair arriving first
shows that the first change gave none.
"""
import errno
import logging
import os
import queue
import shutil

import pytest
from watchdog.events import DirModifiedEvent, FileCreatedEvent, FileDeletedEvent, FileModifiedEvent

from tavelo_sync_agent.sync.manifests.v2 import treeharvest
from tavelo_sync_agent.sync.manifests.v2.definitions import ZN_DATASET_INFO_FILE as INFO

from discovery_support import await_key, make_tree, next_pair, watcher_threads
from junction_support import fake_junctions


@pytest.fixture
def watch(root, observers):
    """Starts treewatch on the tree; returns the queue, drained of the scan's pairs."""

    def start(**tree):
        make_tree(root, **tree)
        update_queue, manifest = queue.Queue(), {}
        observers.append(treeharvest.treewatch(root, manifest, update_queue))
        scanned = []
        while not update_queue.empty():
            scanned.append(update_queue.get_nowait()[0])
        return update_queue, scanned

    return start


def marker(root, name="marker"):
    """A change that reports the dataset "marker"."""
    (root / name).mkdir(exist_ok=True)
    (root / name / INFO).write_text("{}")


def test_scan_reports_root_and_nested_datasets(watch):
    _, scanned = watch(datasets=[".", "outer", "outer/inner"])
    assert scanned == [".", "outer", "outer/inner"]


@pytest.mark.parametrize(
    "change, key",
    [
        ("outer/inner/deeper/file.nc", "outer/inner"),  # the innermost enclosing dataset
        ("outer/file.nc", "outer"),
        (".hidden/ds/file.nc", ".hidden/ds"),  # hidden folders are not filtered
        ("outer/" + INFO, "outer"),
    ],
)
def test_change_reports_its_enclosing_dataset(watch, root, change, key):
    update_queue, _ = watch(datasets=["outer", "outer/inner", ".hidden/ds"])
    (root / change).parent.mkdir(parents=True, exist_ok=True)
    (root / change).write_text("new")
    pair, _ = await_key(update_queue, key)
    assert pair[0] == key


@pytest.mark.parametrize(
    "event",
    [
        lambda root: FileModifiedEvent(str(root / "outer" / ".hidden_file")),  # own name hidden
        lambda root: FileCreatedEvent(str(root / "loose.txt")),  # in no dataset
        lambda root: FileModifiedEvent(str(root / INFO)),  # the root is never reported
        lambda root: DirModifiedEvent(str(root)),
        lambda root: FileDeletedEvent(str(root / "outer" / "data.nc")),  # deletions report nothing
        lambda root: FileCreatedEvent(str(root.parent / "elsewhere" / "x")),  # outside the root, in no dataset
    ],
)
def test_events_that_report_nothing(root, event):
    # Handed to the handler directly: a real observer adds the parent folder's
    # own modification, which does report its dataset.
    make_tree(root, datasets=[".", "outer"], files=["outer/data.nc"])
    update_queue = queue.Queue()
    handler = treeharvest.ManifestV2Watcher(root, update_queue, {})
    handler.dispatch(event(root))
    assert update_queue.empty()


def test_a_link_made_while_watching_is_no_dataset(watch, root, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    make_tree(elsewhere, datasets=[".", "inner"], files=["data.nc"])
    update_queue, _ = watch()
    (root / "late").symlink_to(elsewhere, target_is_directory=True)
    (elsewhere / "data.nc").write_text("changed")
    marker(root)
    assert next_pair(update_queue)[0] == "marker"


@pytest.mark.parametrize("changed", ["late", "late/data.nc", "late/inner/x.nc", "outer/late/inner/x.nc"])
def test_nothing_below_a_link_is_reported(root, tmp_path, changed):
    elsewhere = tmp_path / "elsewhere"
    make_tree(elsewhere, datasets=[".", "inner"], files=["data.nc", "inner/x.nc"])
    make_tree(root, datasets=["outer"])
    (root / "late").symlink_to(elsewhere, target_is_directory=True)
    (root / "outer" / "late").symlink_to(elsewhere, target_is_directory=True)
    update_queue = queue.Queue()
    treeharvest.ManifestV2Watcher(root, update_queue, {}).dispatch(FileModifiedEvent(str(root / changed)))
    assert update_queue.empty()


@pytest.mark.parametrize("changed", ["late", "late/data.nc", "outer/late/x.nc"])
def test_nothing_below_a_junction_is_reported(root, monkeypatch, changed):
    # The junction's folder stands in for its target, which may lie anywhere.
    make_tree(root, datasets=["late", "outer", "outer/late"], files=["late/data.nc", "outer/late/x.nc"])
    junction = fake_junctions(monkeypatch)
    junction(root / "late")
    junction(root / "outer" / "late")
    update_queue = queue.Queue()
    treeharvest.ManifestV2Watcher(root, update_queue, {}).dispatch(FileModifiedEvent(str(root / changed)))
    assert update_queue.empty()


def test_a_link_inside_a_dataset_changes_that_dataset(root, tmp_path):
    make_tree(root, datasets=["outer"], files=["outer/data.nc"])
    (root / "outer" / "alias.nc").symlink_to(root / "outer" / "data.nc")
    update_queue = queue.Queue()
    treeharvest.ManifestV2Watcher(root, update_queue, {}).dispatch(FileCreatedEvent(str(root / "outer" / "alias.nc")))
    assert update_queue.get_nowait()[0] == "outer"


def test_move_reports_the_new_place_only(watch, root):
    update_queue, _ = watch(datasets=["source", "target"], files=["source/data.nc"])
    os.rename(root / "source" / "data.nc", root / "target" / "data.nc")
    pair, before = await_key(update_queue, "target")
    assert "source" not in [key for key, _ in before]


def test_dangling_info_link_is_no_dataset(watch, root):
    (root / "broken").mkdir()
    (root / "broken" / INFO).symlink_to(root / "nowhere")
    update_queue, scanned = watch()
    assert scanned == []
    (root / "broken" / "file.nc").write_text("x")
    marker(root)
    assert next_pair(update_queue)[0] == "marker"


def test_change_after_a_failing_event_is_reported(watch, root, monkeypatch, caplog):
    update_queue, _ = watch(datasets=["a", "b"])
    real, calls = treeharvest.dataset_get_mod_time, []

    def fails_once(folder):
        calls.append(folder)
        if len(calls) == 1:
            raise RuntimeError("utility failed")
        return real(folder)

    monkeypatch.setattr(treeharvest, "dataset_get_mod_time", fails_once)
    with caplog.at_level(logging.ERROR, logger="tavelo_sync_agent.sync.manifests.v2.treeharvest"):
        (root / "a" / "file.nc").write_text("x")
        (root / "b" / "file.nc").write_text("x")
        await_key(update_queue, "b")
    record = next(r for r in caplog.records if r.name.endswith("treeharvest"))
    assert record.levelno == logging.ERROR and record.exc_info and "a" in record.getMessage()


def test_dataset_gone_between_test_and_read_gives_nothing_quietly(watch, root, monkeypatch, caplog):
    update_queue, _ = watch(datasets=["a"])
    real = treeharvest.dataset_get_mod_time

    def gone_for_a(folder):
        if folder.name == "a":
            raise FileNotFoundError(2, "gone", str(folder))
        return real(folder)

    monkeypatch.setattr(treeharvest, "dataset_get_mod_time", gone_for_a)
    (root / "a" / "file.nc").write_text("x")
    marker(root)
    assert next_pair(update_queue)[0] == "marker"
    assert not [r for r in caplog.records if r.name.endswith("treeharvest")]


def test_dataset_made_while_scanning_is_reported(root, observers, monkeypatch):
    make_tree(root, datasets=["first"])
    real = treeharvest.dataset_get_mod_time

    def add_dataset_meanwhile(folder):
        if folder.name == "first":
            marker(root, "late")
        return real(folder)

    monkeypatch.setattr(treeharvest, "dataset_get_mod_time", add_dataset_meanwhile)
    update_queue = queue.Queue()
    observers.append(treeharvest.treewatch(root, {}, update_queue))
    await_key(update_queue, "late")


class FullObserver:
    """An observer that hits the system's watch limit when it starts."""

    instances = []

    def __init__(self):
        from watchdog.observers import Observer

        self.real = Observer()
        FullObserver.instances.append(self)

    def schedule(self, *args, **kwargs):
        return self.real.schedule(*args, **kwargs)

    def start(self):
        raise OSError(errno.ENOSPC, "inotify watch limit reached")

    def stop(self):
        self.real.stop()

    def is_alive(self):
        return self.real.is_alive()

    def join(self, timeout=None):
        self.real.join(timeout)


def test_watch_limit_is_an_os_error_naming_the_root(root, monkeypatch):
    monkeypatch.setattr(treeharvest, "Observer", FullObserver)
    before = set(watcher_threads())
    with pytest.raises(OSError) as raised:
        treeharvest.treewatch(root, {}, queue.Queue())
    assert raised.value.errno == errno.ENOSPC and str(root) in str(raised.value)
    assert set(watcher_threads()) <= before
    monkeypatch.undo()
    observer = treeharvest.treewatch(root, {}, queue.Queue())  # a later start works
    observer.stop()
    observer.join()


def test_root_given_as_text_is_never_reported(root):
    make_tree(root, datasets=["."], files=["data.nc"])
    update_queue = queue.Queue()
    handler = treeharvest.ManifestV2Watcher(str(root), update_queue, {})
    handler.dispatch(FileModifiedEvent(str(root / "data.nc")))
    assert update_queue.empty()


def test_watcher_fields_and_base(root):
    from watchdog.events import FileSystemEventHandler

    update_queue, manifest = queue.Queue(), {}
    handler = treeharvest.ManifestV2Watcher(root, update_queue, manifest)
    assert isinstance(handler, FileSystemEventHandler)
    assert (handler.root_path, handler.update_queue, handler.current_manifest) == (root, update_queue, manifest)
    assert handler.current_manifest is manifest


def test_reading_the_tree_wakes_no_handler(root, observers, monkeypatch):
    """The agent reads every file it uploads (to hash it, then to send it): those
    opens and reads must not reach the watcher, whose thread would contend with
    the sync loop for the interpreter lock on every one."""
    dispatched = []

    class CountingWatcher(treeharvest.ManifestV2Watcher):
        def dispatch(self, event):
            dispatched.append(event)
            super().dispatch(event)

    monkeypatch.setattr(treeharvest, "ManifestV2Watcher", CountingWatcher)
    make_tree(root, datasets=["ds"], files=["ds/data.nc"])
    update_queue = queue.Queue()
    observers.append(treeharvest.treewatch(root, {}, update_queue))
    for _ in range(20):
        (root / "ds" / "data.nc").read_bytes()
    (root / "other").mkdir()
    (root / "other" / INFO).write_text("{}")
    assert await_key(update_queue, "other")
    assert all(not event.src_path.endswith("data.nc") for event in dispatched)
