"""The version 2 initial scan: the datasets of a recursive glob for the info file, in its order."""
import functools
import io
import os
import queue
import random
import shutil
import threading
import time
from pathlib import Path

import pytest

from tavelo_sync_agent.sync.manifests.v2 import treeharvest
from tavelo_sync_agent.sync.manifests.v2.definitions import ZN_DATASET_INFO_FILE as INFO

from discovery_support import drain, is_root_user, make_tree, watcher_threads


def glob_keys(root):
    return [str(path.parent.relative_to(root)) for path in Path(root).rglob(INFO)]


def scan_keys(root):
    update_queue = queue.Queue()
    assert treeharvest.treewatch(root, {}, update_queue, enable_watcher=False) is None
    return [key for key, _ in drain(update_queue)]


def plain_tree(root):
    make_tree(root, folders=["empty/deeper"], datasets=["a", "a/inner", "a/inner/x/innermost", "b/c", ".hidden/d"])


def root_dataset(root):
    make_tree(root, datasets=[".", "z", "y/w"])


def links(root):
    make_tree(root, folders=["loop"], datasets=["real/ds"])
    (root / "linked").symlink_to(root / "real")  # a link to a folder is never entered
    (root / "loop" / "back").symlink_to(root)  # so a link loop ends nothing
    (root / "via_link").mkdir()
    (root / "via_link" / INFO).symlink_to(root / "real" / "ds" / INFO)  # a link to the info file counts
    (root / "dangling").mkdir()
    (root / "dangling" / INFO).symlink_to(root / "nowhere")  # a link that leads nowhere does not
    (root / "info_folder" / INFO).mkdir(parents=True)  # a folder of that name counts


def odd_names(root):
    os.makedirs(os.path.join(os.fsencode(root), b"caf\xe9", b"ds"))
    open(os.path.join(os.fsencode(root), b"caf\xe9", b"ds", os.fsencode(INFO)), "w").close()
    make_tree(root, datasets=["ünïcode ds", "sp ace/x"])


def wide_and_deep(root):
    rng = random.Random(7)
    folders, datasets = [], []
    for i in range(400):
        parent = rng.choice(folders) if folders and rng.random() < 0.8 else ""
        folder = f"{parent}/f{i}" if parent else f"f{i}"
        (datasets if rng.random() < 0.3 else folders).append(folder)
        folders.append(folder)
    make_tree(root, folders=folders, datasets=datasets)


@pytest.mark.parametrize("shape", [plain_tree, root_dataset, links, odd_names, wide_and_deep])
def test_scan_finds_what_a_recursive_glob_finds_in_its_order(root, shape):
    shape(root)
    assert scan_keys(root) == glob_keys(root)


def test_each_key_is_handed_on_with_the_folders_time(root):
    make_tree(root, datasets=["a", "a/b"])
    update_queue, manifest = queue.Queue(), {}
    treeharvest.treewatch(root, manifest, update_queue, enable_watcher=False)
    from tavelo_sync_agent.sync.manifests.utility import dataset_get_mod_time

    assert manifest == {"a": dataset_get_mod_time(root / "a"), "a/b": dataset_get_mod_time(root / "a" / "b")}


def test_missing_root_finds_nothing(tmp_path):
    assert scan_keys(tmp_path / "missing") == []
    (tmp_path / "file").write_text("x")
    assert scan_keys(tmp_path / "file") == []


def test_root_that_is_a_link_to_a_folder_is_searched(root, tmp_path):
    make_tree(root, datasets=["a"])
    (tmp_path / "link").symlink_to(root)
    assert scan_keys(tmp_path / "link") == ["a"]


@pytest.mark.skipif(is_root_user, reason="permissions do not bind the superuser")
def test_unlistable_folder_is_tested_but_not_entered(root, caplog):
    make_tree(root, datasets=["closed", "closed/inner", "open"])
    (root / "closed").chmod(0o300)  # searchable, not listable
    try:
        assert scan_keys(root) == glob_keys(root) == ["closed", "open"]
    finally:
        (root / "closed").chmod(0o700)
    assert "Cannot list" in caplog.text


def test_dataset_gone_before_its_time_is_read_is_passed_over(root, monkeypatch):
    make_tree(root, datasets=["a", "b", "c"])
    real = treeharvest.dataset_get_mod_time

    def gone_for_b(folder):
        if folder.name == "b":
            raise FileNotFoundError(2, "gone", str(folder))
        return real(folder)

    monkeypatch.setattr(treeharvest, "dataset_get_mod_time", gone_for_b)
    assert sorted(scan_keys(root)) == ["a", "c"]


def test_folder_removed_while_the_scan_runs_ends_nothing(root, monkeypatch):
    make_tree(root, datasets=[f"d{i}/ds" for i in range(50)])
    real = treeharvest.dataset_get_mod_time
    removed = []

    def remove_others(folder):
        if not removed:
            for i in range(50):
                target = root / f"d{i}"
                if target != folder.parent:
                    shutil.rmtree(target)
                    removed.append(target)
        return real(folder)

    monkeypatch.setattr(treeharvest, "dataset_get_mod_time", remove_others)
    # Listed before or after the removal, the others are passed over quietly.
    assert len(scan_keys(root)) == 1


def test_failed_scan_stops_its_observer(root, monkeypatch):
    make_tree(root, datasets=["a"])

    def broken(folder):
        raise RuntimeError("broken utility")

    monkeypatch.setattr(treeharvest, "dataset_get_mod_time", broken)
    before = set(watcher_threads())
    with pytest.raises(RuntimeError, match="broken utility"):
        treeharvest.treewatch(root, {}, queue.Queue())
    assert set(watcher_threads()) <= before


def test_another_python_thread_runs_while_the_tree_is_listed(root, monkeypatch):
    # C-level stand-ins for the utilities keep the scan itself free of Python
    # bytecode, so any progress of the other thread comes from the released GIL.
    make_tree(root, folders=[f"f{i}/g{j}" for i in range(60) for j in range(60)], datasets=["f0"])
    monkeypatch.setattr(treeharvest, "dataset_get_mod_time", os.stat)
    monkeypatch.setattr(treeharvest, "enqueue_updates", functools.partial(print, file=io.StringIO()))
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        start = time.perf_counter()
        treeharvest.treewatch(root, {}, None, enable_watcher=False)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    during = [t for t in ticks if start < t < end]
    # Ticks spread over the scan, not one burst at a forced switch.
    buckets = {int((t - start) / (end - start) * 20) for t in during}
    assert len(buckets) >= 5
