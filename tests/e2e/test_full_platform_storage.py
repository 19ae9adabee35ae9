"""The platform's storage fills up while datasets arrive (the stand-in's switch: a file `full`
in the platform folder makes every write of its records fail as on a full disk): the agent
waits as for a lost connection, saying why once per wait, counts no item as failed, and syncs
everything, with no version twice or left pending, soon after there is room again."""

import signal

from test_agent_end_to_end import SYNCED, Agent, Platform, agent_items, agent_query, wait_until, write_dataset
from test_stop_and_busy_database import assert_every_file_secured_once, many_files, uploaded_files

STORAGE_FULL = "The platform's storage is full, waiting for 20 seconds."


def test_a_full_platform_storage_is_waited_out_and_no_item_is_penalised(tmp_path):
    home, tree = tmp_path, tmp_path / "tree"
    write_dataset(tree, "many", many_files(12))
    platform = Platform(home / "platform")
    agent = Agent(home, tree, run=1, latency=0.1)
    try:
        # Full in the middle of a dataset, and while more arrive.
        wait_until(lambda: uploaded_files(platform, "many") >= 3, "a few files of the dataset uploaded", agent)
        (home / "platform" / "full").touch()
        arriving = [f"late-{number}" for number in range(3)]
        for key in arriving:
            write_dataset(home / "elsewhere", key, {"data.txt": key, "more.csv": "a,b\n1,2\n"}).rename(tree / key)
        agent.wait_for_log(STORAGE_FULL, count=3)
        assert [item for item in agent_items(home) if item[2] != 0] == [], "no item counted as failed"
        assert "No connection" not in agent.log()

        (home / "platform" / "full").unlink()
        everything = sorted(["many"] + arriving)
        wait_until(lambda: sorted(agent_items(home)) == [(key, 1, 0) for key in everything], "all synced", agent)
        assert sorted(agent.synced()) == everything, "every dataset synced once"
        assert_every_file_secured_once(platform, tree, everything)
        assert agent_query(home, "SELECT id FROM sync_source_errors") == []
        assert agent_query(home, "SELECT id FROM sync_status_errors") == []
        assert "Traceback" not in agent.log()
        assert agent.stop(signal.SIGTERM) == 0
    finally:
        if agent.process.poll() is None:
            agent.kill()
