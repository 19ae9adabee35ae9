"""Times the version 2 initial scan against the same steps over Path.rglob and against find.

    python bench/discovery_scan.py [FILES]     (default 100000)

Builds a tree shaped like a dataset store in a temporary folder: about ten files per
folder, one folder in ten a dataset, nested datasets, hidden folders and folder links.
For the run, the platform's dataset_get_mod_time reads one status, so the walk dominates.
"""
import os
import queue
import random
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from _command_line import command_line
from tavelo_sync_agent.sync.manifests import utility
from tavelo_sync_agent.sync.manifests.v2 import treeharvest
from tavelo_sync_agent.sync.manifests.v2.definitions import ZN_DATASET_INFO_FILE as INFO

FILES_PER_FOLDER = 10
REPEATS = 3


def one_stat_mod_time(folder):
    return os.stat(folder).st_mtime


def build_tree(root: Path, files: int) -> None:
    rng = random.Random(1)
    folders = [root]
    for i in range(files // FILES_PER_FOLDER):
        parent = rng.choice(folders[-200:]) if rng.random() < 0.7 else rng.choice(folders)
        name = f".hidden{i}" if rng.random() < 0.02 else f"folder{i}"
        folder = parent / name
        folder.mkdir()
        folders.append(folder)
        for j in range(FILES_PER_FOLDER - 1):
            (folder / f"data{j}.nc").touch()
        if rng.random() < 0.1:  # nested datasets arise where a dataset gets subfolders
            (folder / INFO).touch()
        else:
            (folder / "extra.nc").touch()
        if rng.random() < 0.01:
            (folder / f"link{i}").symlink_to(rng.choice(folders))


def scan_with_treewatch(root):
    update_queue = queue.Queue()
    treeharvest.treewatch(root, {}, update_queue, enable_watcher=False)
    return update_queue


def scan_with_rglob(root):
    update_queue, manifest = queue.Queue(), {}
    for info_file in Path(root).rglob(INFO):
        folder = info_file.parent
        mod_time = utility.dataset_get_mod_time(folder)
        utility.enqueue_updates(update_queue, manifest, {str(folder.relative_to(root)): mod_time})
    return update_queue


def scan_with_find(root):
    subprocess.run(["find", str(root), "-name", INFO], check=True, stdout=subprocess.DEVNULL)


def best_time(scan, root):
    times = []
    for _ in range(REPEATS):
        started = time.perf_counter()
        result = scan(root)
        times.append(time.perf_counter() - started)
    return min(times), result


def pairs(update_queue):
    found = []
    while not update_queue.empty():
        found.append(update_queue.get_nowait())
    return found


def main() -> None:
    parser = command_line(__doc__)
    parser.add_argument("files", nargs="?", type=int, default=100_000, metavar="FILES", help="default: 100000")
    files = parser.parse_args().files
    utility.dataset_get_mod_time = one_stat_mod_time
    treeharvest.dataset_get_mod_time = one_stat_mod_time
    workspace = Path(tempfile.mkdtemp(prefix="discovery-bench-"))
    try:
        root = workspace / "store"
        root.mkdir()
        build_tree(root, files)
        scan_with_find(root)  # warm the caches alike for all three
        ours, ours_result = best_time(scan_with_treewatch, root)
        glob, glob_result = best_time(scan_with_rglob, root)
        find, _ = best_time(scan_with_find, root)
        ours_pairs, glob_pairs = pairs(ours_result), pairs(glob_result)
        if ours_pairs != glob_pairs:
            raise SystemExit(f"the scans differ: {len(ours_pairs)} pairs against {len(glob_pairs)}")
        print(f"{files} files, {len(ours_pairs)} datasets")
        print(f"treewatch {ours:.3f} s, rglob form {glob:.3f} s, find {find:.3f} s")
        print(f"rglob form / treewatch: {glob / ours:.2f}x faster (target at least 5x)")
        print(f"treewatch / find: {ours / find:.2f}x (target at most 1.5x)")
    finally:
        shutil.rmtree(workspace)


if __name__ == "__main__":
    main()
