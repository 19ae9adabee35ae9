"""Two launchers started at the same moment on a new state folder: both start cleanly (the
second waits for the first's schema instead of failing on it), and the newer agent takes over
as it does on an existing folder."""

import pytest

from test_agent_end_to_end import Agent, agent_items, agent_query, pid_file, wait_until, write_dataset


@pytest.fixture
def agents():
    started = []
    yield started
    for agent in started:
        if agent.process.poll() is None:
            agent.kill()


@pytest.mark.parametrize("attempt", range(3))
def test_two_agents_started_together_on_a_new_folder_start_cleanly_and_the_newer_keeps_on(tmp_path, agents, attempt):
    home, tree = tmp_path, tmp_path / "tree"
    write_dataset(tree, "station", {"readings.csv": "t,v\n1,2\n"})
    agents.extend([Agent(home, tree, run=1), Agent(home, tree, run=2)])

    # The one that claimed the lock last keeps running; the other sees it at its next cycle.
    wait_until(lambda: [agent for agent in agents if agent.process.poll() is not None], "one agent giving way")
    [older] = [agent for agent in agents if agent.process.poll() is not None]
    [newer] = [agent for agent in agents if agent is not older]
    assert older.process.returncode == 0, older.log()
    assert "Another agent took over; stopping." in older.log()
    assert pid_file(home).read_text().strip() == str(newer.process.pid)

    wait_until(lambda: agent_items(home) == [("station", 1, 0)], "the dataset synced", newer)
    assert newer.process.poll() is None
    for agent in agents:
        assert "Traceback" not in agent.log(), agent.log()
    assert sorted(agent_query(home, "SELECT name FROM feedsets")) == sorted([(str(tree.resolve()),), ("ZN datasets",)])
    assert newer.stop() == 0
