"""Names are data, never log lines or terminal commands: a dataset whose folder name holds a line
break followed by what looks like a log line, and a file whose name holds escape sequences,
sync like any other, and the agent's log shows their names escaped on one line each."""

from test_agent_end_to_end import SYNCED, Agent, Platform, agent_items, md5_of, wait_until, write_dataset

FORGED_LINE = "2026-01-01 00:00:00,000 INFO    tavelo_sync_agent.run: Synced everything"
DATASET = f"station\n{FORGED_LINE}"
# An empty file is passed over with a warning that names it: its name reaches the log.
COLOURED_FILE = "\x1b[2J\x1b[31mred\x9b0m.csv"


def test_a_dataset_named_with_a_line_break_and_escape_sequences_syncs_and_logs_escaped(tmp_path):
    home, tree = tmp_path, tmp_path / "tree"
    write_dataset(tree, DATASET, {"readings.csv": "t,v\n1,2\n", COLOURED_FILE: b""})
    platform = Platform(home / "platform")
    agent = Agent(home, tree, run=1)
    agent.wait_for_log(SYNCED)
    wait_until(lambda: agent_items(home) == [(DATASET, 1, 0)], "the dataset booked as synced", agent)
    assert agent.stop() == 0

    log = agent.log()
    assert f"{SYNCED}station\\n{FORGED_LINE} from {tree}." in log
    assert "\\x1b[2J\\x1b[31mred\\x9b0m.csv is empty, skipping." in log
    lines = log.splitlines()
    assert not any(line.startswith(FORGED_LINE) for line in lines), "no forged line"
    assert not any(character in log for character in "\x1b\x9b"), "no escape sequence reaches the terminal"
    [(_, _, status, md5)] = platform.versions(DATASET, "readings.csv")
    assert (status, md5) == ("secured", md5_of(tree / DATASET / "readings.csv"))
