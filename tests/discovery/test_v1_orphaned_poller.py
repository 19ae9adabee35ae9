"""The network-share poller of a version 1 source runs in a child process of the agent; when
the agent is killed, the child must not poll on for good."""
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from discovery_support import make_tree

# A stand-in for the agent: builds a network-share state, says its worker's id, then idles.
AGENT = """
import multiprocessing, sys, time
from pathlib import Path
from tavelo_sync_agent.sync.manifests.v1.ledgerhub import ManifestStateV1

multiprocessing.set_start_method(sys.argv[2])
state = ManifestStateV1(Path(sys.argv[1]), {}, 1, is_NFS=True)
print(state.worker.pid, flush=True)
time.sleep(120)
"""
GONE_WITHIN = 5.0


def is_running(pid: int) -> bool:
    """Whether the process exists and is no zombie (the adopting process may never reap it)."""
    try:
        status = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return status.rsplit(")", 1)[1].split()[0] != "Z"


@pytest.mark.skipif(sys.platform != "linux", reason="reads the process table of Linux")
@pytest.mark.parametrize("start_method", ["fork", "spawn", "forkserver"])
def test_the_poller_outlives_no_killed_agent(root, start_method):
    make_tree(root, folders=["a"])
    agent = subprocess.Popen([sys.executable, "-c", AGENT, str(root), start_method], stdout=subprocess.PIPE)
    try:
        worker = int(agent.stdout.readline())
        # Longer than the poller's checks of its parent: a living agent keeps its poller.
        time.sleep(1.5)
        assert is_running(worker)
        agent.send_signal(signal.SIGKILL)
        agent.wait(10)
        deadline = time.monotonic() + GONE_WITHIN
        while is_running(worker) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not is_running(worker), f"the poller still runs {GONE_WITHIN} s after its agent was killed"
    finally:
        agent.kill()
        agent.stdout.close()
