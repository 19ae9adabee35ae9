"""The version 2 network-share poller: its two explorers, its pacing, its quick passes and its stop."""
import os
import queue
import threading
import time

import pytest

from tavelo_sync_agent.sync.manifests.utility import dataset_get_mod_time
from tavelo_sync_agent.sync.manifests.v2 import mountsweep
from tavelo_sync_agent.sync.manifests.v2.definitions import ZN_DATASET_INFO_FILE as INFO

from discovery_support import make_tree


def full_keys(root):
    return [key for key, _ in mountsweep.dataset_explorer_full(root)]


def test_full_walk_pairs_carry_the_folders_time(root):
    make_tree(root, datasets=["a/b"])
    assert list(mountsweep.dataset_explorer_full(root)) == [("a/b", dataset_get_mod_time(root / "a" / "b"))]


@pytest.mark.parametrize(
    "tree, expected",
    [
        (dict(datasets=[".", "a"]), ["."]),  # a dataset root hides everything below
        (dict(datasets=["outer", "outer/inner"]), ["outer"]),  # nested datasets are not walked
        (dict(datasets=[".hidden/ds", "shown"]), ["shown"]),  # hidden folders are never entered
        (dict(folders=["x"], files=["x/." + INFO]), []),  # a hidden entry named like the info file
        (dict(folders=["empty/deeper"]), []),
    ],
)
def test_full_walk(root, tree, expected):
    make_tree(root, **tree)
    assert full_keys(root) == expected


def test_full_walk_links(root):
    make_tree(root, datasets=["real"])
    (root / "linked").symlink_to(root / "real")  # a link to a folder is not entered
    (root / "loop").symlink_to(root)
    (root / "dangling").mkdir()
    (root / "dangling" / INFO).symlink_to(root / "nowhere")  # the name alone marks the dataset
    assert sorted(full_keys(root)) == ["dangling", "real"]


def test_full_walk_survives_odd_names_and_missing_roots(root, tmp_path):
    os.makedirs(os.path.join(os.fsencode(root), b"caf\xe9"))
    open(os.path.join(os.fsencode(root), b"caf\xe9", os.fsencode(INFO)), "w").close()
    assert full_keys(root) == [os.fsdecode(b"caf\xe9")]
    assert full_keys(tmp_path / "missing") == []


def test_explorers_are_lazy(root):
    make_tree(root, datasets=["a", "b"])
    explorer = mountsweep.dataset_explorer_full(root)
    first = next(explorer)[0]
    # Removed after the first pair: the walk has not looked there yet.
    other = "b" if first == "a" else "a"
    os.remove(root / other / INFO)
    assert list(explorer) == []


def test_quick_pass(root):
    make_tree(root, datasets=["g/old", "g/newest", "g/new", "elsewhere/new"], folders=["g/plain"])
    (root / "g" / "linked").symlink_to(root / "g" / "new")
    manifest = {"g/old": 1.0, "g/newest": 5.0, "elsewhere/x": 2.0}
    assert sorted(k for k, _ in mountsweep.dataset_explorer_quick(root, manifest)) == ["g/new", "g/newest"]
    assert list(mountsweep.dataset_explorer_quick(root, {})) == []


def test_quick_pass_first_of_equal_newest_decides(root):
    make_tree(root, datasets=["a/one", "a/two", "b/one", "b/two"])
    quick = mountsweep.dataset_explorer_quick
    assert sorted(k for k, _ in quick(root, {"b/one": 3.0, "a/one": 3.0})) == ["b/one", "b/two"]


def test_quick_pass_with_the_root_as_newest_stays_inside(root, tmp_path):
    make_tree(root, datasets=["."])
    make_tree(tmp_path, datasets=["beside"])
    assert [k for k, _ in mountsweep.dataset_explorer_quick(root, {".": 1.0})] == ["."]


class Recorder:
    """Stands in for enqueue_updates: records (time, key) and answers from a script."""

    def __init__(self, answers=lambda key: True, stop_after=None, stop_event=None):
        self.calls, self.answers, self.stop_after, self.stop_event = [], answers, stop_after, stop_event

    def __call__(self, update_queue, manifest, update):
        (key,) = update
        self.calls.append((time.perf_counter(), key))
        if self.stop_after is not None and len(self.calls) >= self.stop_after:
            self.stop_event.set()
        return self.answers(key)


def test_six_datasets_without_update_trigger_a_quick_pass(root, monkeypatch):
    make_tree(root, datasets=[f"d{i}" for i in range(8)])
    monkeypatch.setattr(mountsweep, "POLLER_RATE_INTERVAL", 0.0)
    stop = threading.Event()
    recorder = Recorder(answers=lambda key: False, stop_after=9, stop_event=stop)
    monkeypatch.setattr(mountsweep, "enqueue_updates", recorder)
    monkeypatch.setattr(mountsweep, "dataset_explorer_quick", lambda root_path, manifest: iter([("quick", 1.0)]))
    mountsweep.mountsweep(root, {}, queue.Queue(), stop)
    keys = [key for _, key in recorder.calls]
    assert keys.index("quick") == 6 and len(keys) == 9


def test_an_update_resets_the_count(root, monkeypatch):
    make_tree(root, datasets=[f"d{i}" for i in range(10)])
    monkeypatch.setattr(mountsweep, "POLLER_RATE_INTERVAL", 0.0)
    stop = threading.Event()
    walk = full_keys(root)
    recorder = Recorder(answers=lambda key: key == walk[3], stop_after=11, stop_event=stop)
    monkeypatch.setattr(mountsweep, "enqueue_updates", recorder)
    monkeypatch.setattr(mountsweep, "dataset_explorer_quick", lambda root_path, manifest: iter([("quick", 1.0)]))
    mountsweep.mountsweep(root, {}, queue.Queue(), stop)
    keys = [key for _, key in recorder.calls]
    assert keys.index("quick") == 10  # after the sixth dataset past the update


def test_pacing_first_at_once_then_one_interval_apart(root, monkeypatch):
    make_tree(root, datasets=["a", "b", "c"])
    monkeypatch.setattr(mountsweep, "POLLER_RATE_INTERVAL", 0.2)
    stop = threading.Event()
    recorder = Recorder(stop_after=3, stop_event=stop)
    monkeypatch.setattr(mountsweep, "enqueue_updates", recorder)
    started = time.perf_counter()
    mountsweep.mountsweep(root, {}, queue.Queue(), stop)
    times = [t - started for t, _ in recorder.calls]
    # A few milliseconds of slack for two clocks read in two threads of a loaded machine (a
    # reading 1 ms short was seen); "at once" and "an interval apart" stay far from each other.
    assert times[0] < 0.2 and times[1] >= 0.195
    assert times[2] - times[1] >= 0.195


def test_stop_set_during_the_pause_is_seen_after_it(root, monkeypatch):
    make_tree(root, datasets=["a", "b"])
    stop = threading.Event()
    recorder = Recorder(stop_after=1, stop_event=stop)
    monkeypatch.setattr(mountsweep, "enqueue_updates", recorder)
    mountsweep.mountsweep(root, {}, queue.Queue(), stop)
    assert len(recorder.calls) == 1


def test_real_pairs_reach_the_queue_and_manifest(root):
    make_tree(root, datasets=["a", "b/c"])
    update_queue, manifest, stop = queue.Queue(), {}, threading.Event()
    thread = threading.Thread(target=mountsweep.mountsweep, args=(root, manifest, update_queue, stop))
    thread.start()
    try:
        keys = {update_queue.get(timeout=10)[0], update_queue.get(timeout=10)[0]}
    finally:
        stop.set()
        thread.join(10)
    assert keys == {"a", "b/c"} and not thread.is_alive()


@pytest.mark.parametrize("missing", [True, False])
def test_poller_without_datasets_uses_almost_no_cpu(root, missing):
    target = root / "missing" if missing else make_tree(root, folders=["a/b", "c"])
    stop = threading.Event()
    cpu = []

    def run():
        before = time.thread_time()
        mountsweep.mountsweep(target, {}, queue.Queue(), stop)
        cpu.append(time.thread_time() - before)

    thread = threading.Thread(target=run)
    thread.start()
    # The stop is seen within an interval of an empty pass.
    timer = threading.Timer(0.5, stop.set)
    timer.start()
    thread.join(10)
    assert not thread.is_alive() and cpu[0] < 0.05
