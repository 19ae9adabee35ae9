"""The version 1 manifest state: local and network-share, draining, pushing, restarting, shutting down."""
import collections
import collections.abc
import logging
import multiprocessing
import os
import queue
import time

import pytest

from tavelo_sync_agent.sync.manifests.utility import dataset_get_mod_time
from tavelo_sync_agent.sync.manifests.v1 import ledgerhub
from tavelo_sync_agent.sync.manifests.v1.ledgerhub import ManifestStateV1

from discovery_support import make_tree, wait_until


@pytest.fixture
def states():
    made = []
    yield made
    for state in made:
        state.shutdown(timeout=1.0)


@pytest.fixture
def local_state(root, states):
    make_tree(root, files=["a/b/data.nc", "c/x.nc"])
    state = ManifestStateV1(root, {}, 2)
    states.append(state)
    return state


def test_record_fields_and_defaults(root, states):
    manifest = {}
    first = ManifestStateV1(root, manifest, 1)
    second = ManifestStateV1(root, {}, 1)
    states.extend([first, second])
    assert first.current_manifest is manifest
    assert isinstance(first.update_queue, queue.Queue) and first.update_queue is not second.update_queue
    assert (first.is_NFS, first.is_single_file, first.worker, first.stop_event) == (False, False, None, None)
    assert first.local_observer is not None and first.local_observer.is_alive()


def test_local_state_reports_its_scan_and_then_nothing(local_state):
    assert sorted(local_state.get_updates()) == ["a/b"]
    assert local_state.get_updates() == {}
    assert sorted(local_state.current_manifest) == ["a/b"]


def test_pushed_whole_number_comes_back_as_a_float(local_state):
    local_state.get_updates()
    local_state.push_update("x/y", 5)
    updates = local_state.get_updates()
    assert updates == {"x/y": 5.0} and isinstance(updates["x/y"], float)
    assert local_state.current_manifest["x/y"] == 5.0


def test_later_pair_for_a_key_wins(local_state):
    local_state.get_updates()
    local_state.update_queue.put(("k", 1.0))
    local_state.update_queue.put(("k", 2.0))
    assert local_state.get_updates() == {"k": 2.0} and local_state.current_manifest["k"] == 2.0


def test_item_that_is_no_pair_is_logged_and_passed_over(local_state, caplog):
    local_state.get_updates()
    for item in [("a", 1.0), "not a pair", ("b", 2.0, 3), ("c", 3.0)]:
        local_state.update_queue.put(item)
    with caplog.at_level(logging.ERROR):
        assert local_state.get_updates() == {"a": 1.0, "c": 3.0}
    assert len([r for r in caplog.records if r.levelno == logging.ERROR]) == 2


def test_last_change_of_folder_and_single_file_datasets(root, states):
    make_tree(root, files=["a/b/data.nc", "a/b.nc"])
    folders = ManifestStateV1(root, {}, 2)
    files = ManifestStateV1(root, {}, 2, is_single_file=True)
    states.extend([folders, files])
    assert folders.get_last_change("a/b") == dataset_get_mod_time(root / "a" / "b")
    assert files.get_last_change("a/b.nc") == os.stat(root / "a" / "b.nc").st_mtime
    assert files.get_last_change("a/missing.nc") == 0.0
    with pytest.raises(FileNotFoundError):
        folders.get_last_change("a/missing")


@pytest.mark.parametrize("key", ["a/b.nc/inside.nc", "loop/x.nc", "loop", "a/" + "n" * 300 + ".nc"],
                         ids=["parent is a file", "below a link loop", "link loop", "name too long"])
def test_last_change_of_a_single_file_that_cannot_exist_is_zero(root, states, key):
    make_tree(root, files=["a/b.nc"])
    (root / "loop").symlink_to(root / "loop")
    files = ManifestStateV1(root, {}, 2, is_single_file=True)
    states.append(files)
    assert files.get_last_change(key) == 0.0


def test_negative_level_is_refused_before_anything_starts(root, monkeypatch):
    monkeypatch.setattr(ledgerhub, "treewatch", None)
    with pytest.raises(ValueError):
        ManifestStateV1(root, {}, -1)


def test_local_shutdown_stops_the_watcher_and_keeps_the_queue(local_state):
    observer = local_state.local_observer
    local_state.push_update("k", 1)
    local_state.shutdown()
    assert not observer.is_alive() and local_state.local_observer is None
    assert "k" in local_state.get_updates()
    local_state.shutdown()  # a second one does nothing more


# Network share ------------------------------------------------------------


def collect_until(state, *keys):
    """Calls get_updates until the keys have been reported; returns everything reported."""
    reported = {}
    wait_until(lambda: reported.update(state.get_updates()) or set(keys) <= set(reported))
    return reported


def test_network_share_worker_reports_datasets(root, states):
    make_tree(root, files=["a/data.nc", "b/data.nc"])
    state = ManifestStateV1(root, {}, 1, is_NFS=True)
    states.append(state)
    assert isinstance(state.worker, multiprocessing.process.BaseProcess) and state.worker.daemon
    collect_until(state, "a", "b")
    assert set(state.current_manifest) >= {"a", "b"}
    worker = state.worker
    state.shutdown()
    assert worker.exitcode == 0  # it saw the stop event and ended by itself


@pytest.mark.parametrize("in_the_pipe", [True, False])  # else maybe still with the queue's feeder thread
def test_pushed_pair_survives_a_worker_restart(root, states, caplog, in_the_pipe):
    state = ManifestStateV1(root, {}, 1, is_NFS=True)
    states.append(state)
    state.worker.kill()
    state.worker.join()
    state.push_update("pushed", 7)
    old_queue = state.update_queue
    if in_the_pipe:
        wait_until(lambda: not old_queue.empty())
    with caplog.at_level(logging.WARNING):
        updates = state.get_updates()
    assert updates["pushed"] == 7.0 and state.current_manifest["pushed"] == 7.0
    assert state.update_queue is not old_queue and state.worker.is_alive()
    assert any(str(root) in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)


def test_failed_restart_loses_nothing_taken(root, states, monkeypatch):
    state = ManifestStateV1(root, {}, 1, is_NFS=True)
    states.append(state)
    state.push_update("pushed", 7)
    wait_until(lambda: not state.update_queue.empty())
    state.shutdown()

    def fails(self, manifest):
        raise OSError("no more processes")

    monkeypatch.setattr(ManifestStateV1, "_start_nfs_worker", fails)
    with pytest.raises(OSError, match="no more processes"):
        state.get_updates()
    monkeypatch.undo()
    assert collect_until(state, "pushed")["pushed"] == 7.0


def stubborn_worker(*args):
    """A worker that never looks at its stop event."""
    while True:
        time.sleep(1)


def test_shutdown_terminates_a_worker_that_does_not_stop(root, monkeypatch):
    monkeypatch.setattr(ledgerhub, "mountsweep", stubborn_worker)
    state = ManifestStateV1(root, {}, 1, is_NFS=True)
    worker = state.worker
    started = time.monotonic()
    state.shutdown(timeout=0.3)
    assert 0.3 <= time.monotonic() - started < 3.0
    worker.join(5)
    assert worker.exitcode is not None and state.worker is None


def report_manifest(root, manifest, update_queue, level, is_single_file, stop_event):
    """A worker that reports the type of the manifest it was given, and its value of "b"."""
    value = manifest["b"] if isinstance(manifest, collections.abc.Mapping) else 0.0
    update_queue.put((type(manifest).__name__, float(value)))
    stop_event.wait(10)


@pytest.mark.parametrize("manifest, raised", [
    ({"a": 1.0, "b": 2.0}, None),
    (collections.UserDict({"a": 1.0, "b": 2.0}), None),
    (42, TypeError),
], ids=["dict", "mapping that is no dict", "no mapping"])
def test_restarted_worker_gets_a_dict_copy_of_any_mapping(root, states, monkeypatch, manifest, raised):
    monkeypatch.setattr(ledgerhub, "mountsweep", report_manifest)
    state = ManifestStateV1(root, manifest, 1, is_NFS=True)
    states.append(state)
    state.shutdown()  # the next get_updates starts a new worker
    if raised:
        with pytest.raises(raised):
            state.get_updates()
        return
    assert collect_until(state, "dict")["dict"] == 2.0
    assert state.current_manifest is manifest


def test_get_updates_after_shutdown_starts_a_new_worker(root, states):
    state = ManifestStateV1(root, {}, 1, is_NFS=True)
    states.append(state)
    state.push_update("left", 1)
    wait_until(lambda: not state.update_queue.empty())
    state.shutdown()
    assert state.worker is None
    assert state.get_updates()["left"] == 1.0
    assert state.worker.is_alive()
    state.shutdown()
    assert "left" not in state.get_updates()  # reported once, not again at the next restart
