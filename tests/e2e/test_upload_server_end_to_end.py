"""The platform's upload server beside a running launcher: another local process cannot write a
secured version through it, and it does not outlive the launcher, however that ends."""

import hashlib
import http.client
import os
import signal
import time
from pathlib import Path

import pytest

from test_agent_end_to_end import KEYS, SYNCED, Agent, Platform, home, tree, wait_until  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="finds the server's process in /proc")


def children(pid: int) -> list:
    found = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        found += [int(child) for child in (task / "children").read_text().split()]
    return found


def has_listening_port(pid: int) -> bool:
    try:
        listening_port(pid)
    except LookupError:
        return False
    return True


def listening_port(pid: int) -> int:
    """The TCP port the process listens on (its sockets matched in /proc/net/tcp)."""
    sockets = {os.readlink(link)[8:-1] for link in Path(f"/proc/{pid}/fd").iterdir()
               if os.readlink(link).startswith("socket:[")}
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[3] == "0A" and fields[9] in sockets:
            return int(fields[1].split(":")[1], 16)
    raise LookupError(f"process {pid} listens on no TCP port")


def alive(pid: int) -> bool:
    try:
        return "\nState:\tZ" not in Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return False


def upload_server_of(agent: Agent) -> int:
    return wait_until(lambda: children(agent.process.pid), "the upload server's process", agent)[0]


def test_an_unsigned_put_to_a_secured_version_is_refused_and_its_bytes_stay(home, tree):
    platform = Platform(home / "platform")
    agent = Agent(home, tree, run=1)
    agent.wait_for_log(SYNCED, count=len(KEYS))
    # The launcher and its processes have one listening socket: the upload server's.
    port = next(listening_port(pid) for pid in [agent.process.pid] + children(agent.process.pid)
                if has_listening_port(pid))
    file_uuid, version_id, status, md5 = platform.versions("soil", "samples.json")[-1]
    before = platform.stored_bytes(file_uuid, version_id)
    forged = b"[0, 0, 0]"
    for path, length in ((f"/upload/{file_uuid}/{version_id}", len(forged)),
                         (f"/upload/{file_uuid}/{version_id}?expires=9999999999&signature=00", len(forged)),
                         (f"/upload/{file_uuid}/{version_id}", -5)):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        body = forged if length > 0 else b""
        digest = hashlib.md5(body).hexdigest()
        connection.request("PUT", path, body=body, headers={"Content-Length": str(length), "Content-MD5": digest})
        assert connection.getresponse().status in (400, 403)
        connection.close()
    assert platform.versions("soil", "samples.json")[-1] == (file_uuid, version_id, status, md5)
    assert platform.stored_bytes(file_uuid, version_id) == before
    platform.assert_holds(tree, "soil")
    assert agent.stop(signal.SIGTERM) == 0


@pytest.mark.parametrize("ending", ["SIGTERM", "SIGKILL"])
def test_the_upload_server_ends_with_the_launcher(home, tree, ending):
    agent = Agent(home, tree, run=1)
    server = upload_server_of(agent)
    agent.wait_for_log(SYNCED, count=len(KEYS))
    if ending == "SIGTERM":
        assert agent.stop(signal.SIGTERM) == 0
    else:
        agent.kill()
    deadline = time.monotonic() + 5
    while alive(server) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not alive(server)
