"""Whoever can write into a synced folder swaps a file for a link to a file of the agent's user
and back, over and over, while the agent syncs it: the outside file's bytes never reach the
platform nor the local store, and what is secured is the dataset's own bytes."""

import hashlib
import os
import threading
import time
from pathlib import Path

from test_agent_end_to_end import SYNCED, Agent, Platform, agent_items, wait_until, write_dataset

SWAPPING = 20  # seconds
SIZE = 64 << 10


def files_below(folder: Path):
    return [path for path in folder.rglob("*") if path.is_file() and not path.is_symlink()]


class Swapper(threading.Thread):
    """Puts a link to `target` in the file's place, then a regular file with new bytes (and a
    later time, so that each is a new version), each in one rename, until stopped."""

    def __init__(self, path: Path, target: Path):
        super().__init__(daemon=True)
        self.path, self.target = path, target
        self.stopped = threading.Event()
        self.written = []

    def run(self):
        link, regular = self.path.with_name(".swap-link"), self.path.with_name(".swap-file")
        stamp = time.time()
        while not self.stopped.is_set():
            link.symlink_to(self.target)
            os.replace(link, self.path)
            time.sleep(0.002)
            content = os.urandom(SIZE)
            regular.write_bytes(content)
            stamp += 1
            os.utime(regular, (stamp, stamp))
            os.replace(regular, self.path)
            self.written.append(content)
            time.sleep(0.002)


def test_a_file_swapped_for_a_link_in_a_loop_never_uploads_the_outside_file(tmp_path):
    home, tree = tmp_path, tmp_path / "tree"
    secret = tmp_path / "outside" / "token"
    secret.parent.mkdir()
    secret.write_bytes(os.urandom(SIZE))  # as long as the dataset's file: no size tells them apart
    data = write_dataset(tree, "station", {"data.bin": os.urandom(SIZE)}) / "data.bin"
    platform = Platform(home / "platform")
    agent = Agent(home, tree, run=1)
    agent.wait_for_log(SYNCED)

    swapper = Swapper(data, secret)
    swapper.start()
    time.sleep(SWAPPING)
    swapper.stopped.set()
    swapper.join()
    final = os.urandom(SIZE)
    data.write_bytes(final)
    os.utime(data, (time.time() + 3600,) * 2)
    md5 = hashlib.md5(final).hexdigest()
    secured = "SELECT md5_checksum FROM files WHERE name = 'data.bin' AND status = 'secured'"
    wait_until(lambda: (md5,) in platform.query(secured) and agent_items(home) == [("station", 1, 0)],
               "the last content synced", agent)
    assert agent.stop() == 0

    versions = platform.query("SELECT uuid, version_id, size, md5_checksum FROM files WHERE status = 'secured'")
    stored = {(file_uuid, version_id): platform.stored_bytes(file_uuid, version_id)
              for file_uuid, version_id, _, _ in versions}
    assert secret.read_bytes() not in stored.values()
    assert all(secret.read_bytes() != path.read_bytes() for path in files_below(home / "shared"))
    for file_uuid, version_id, size, md5 in versions:
        content = stored[(file_uuid, version_id)]
        assert (size, md5) == (len(content), hashlib.md5(content).hexdigest())
    # The loop was seen: versions of what the swapper wrote were synced meanwhile.
    written = set(swapper.written)
    assert sum(content in written for content in stored.values()) >= 2
