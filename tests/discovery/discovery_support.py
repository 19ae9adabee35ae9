"""Helpers of the discovery tests: trees, and waiting for reported pairs."""
import os
import queue
import time
from pathlib import Path


from tavelo_sync_agent.sync.manifests.v2.definitions import ZN_DATASET_INFO_FILE as INFO

WAIT = 10.0  # seconds before a test gives up waiting for a reported pair


def make_tree(root: Path, folders=(), datasets=(), files=()):
    """Folders, dataset folders (holding the info file) and plain files below root."""
    for folder in folders:
        (root / folder).mkdir(parents=True, exist_ok=True)
    for dataset in datasets:
        (root / dataset).mkdir(parents=True, exist_ok=True)
        (root / dataset / INFO).write_text("{}")
    for file in files:
        (root / file).parent.mkdir(parents=True, exist_ok=True)
        (root / file).write_text("x")
    return root


def next_pair(update_queue, timeout=WAIT):
    return update_queue.get(timeout=timeout)


def await_key(update_queue, key, timeout=WAIT):
    """Takes pairs until one for `key` arrives; returns it with the pairs taken before it."""
    deadline = time.monotonic() + timeout
    before = []
    while True:
        pair = update_queue.get(timeout=max(0.0, deadline - time.monotonic()))
        if pair[0] == key:
            return pair, before
        before.append(pair)


def wait_until(condition, timeout=WAIT):
    """Polls a condition that another thread or process makes true."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.01)


def drain(update_queue):
    pairs = []
    while True:
        try:
            pairs.append(update_queue.get_nowait())
        except queue.Empty:
            return pairs


def watcher_threads():
    import threading

    return [t for t in threading.enumerate() if "Observer" in type(t).__name__ or "Emitter" in type(t).__name__]


is_root_user = os.geteuid() == 0
