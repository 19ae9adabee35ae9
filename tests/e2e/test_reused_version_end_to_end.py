"""A file that grows after the agent was killed mid-upload: the pending version is reused, and its
record describes the bytes it ends up holding."""

import hashlib
import os
import signal

from test_agent_end_to_end import Agent, Platform, agent_items, wait_until, write_dataset


def test_a_file_grown_after_a_kill_mid_upload_is_secured_with_a_record_of_its_bytes(tmp_path):
    home, tree = tmp_path, tmp_path / "tree"
    big = write_dataset(tree, "station", {"big.bin": os.urandom(3_000_000)}) / "big.bin"
    platform = Platform(home / "platform")
    pending = "SELECT f.uuid FROM files f WHERE f.name = 'big.bin' AND f.status = 'pending'"
    first = Agent(home, tree, run=1, latency=0.3)
    wait_until(lambda: platform.query(pending), "the upload of big.bin in progress", first)
    first.kill()
    with open(big, "ab") as grown:
        grown.write(os.urandom(1_000_000))

    second = Agent(home, tree, run=2)
    wait_until(lambda: agent_items(home) == [("station", 1, 0)], "the dataset synced", second)
    platform.assert_holds(tree, "station")
    versions = platform.query("SELECT uuid, version_id, size, md5_checksum FROM files WHERE status = 'secured'")
    for file_uuid, version_id, size, md5 in versions:
        content = platform.stored_bytes(file_uuid, version_id)
        assert (size, md5) == (len(content), hashlib.md5(content).hexdigest())
    assert second.stop(signal.SIGTERM) == 0
