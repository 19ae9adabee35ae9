"""What a careless user or a tampered item store feeds the agent: it uploads nothing from
outside the tree it syncs, neither through a link made while it runs nor through an item
whose key climbs out of the tree, and a file name it cannot store costs only that file."""

import os
import sys

import pytest

from test_agent_end_to_end import KEYS, SYNCED, Agent, Platform, agent_items, agent_query, wait_until, write_dataset
from test_agent_end_to_end import home, tree  # noqa: F401 (fixtures)

SECRET = "secret.txt"


@pytest.fixture
def outside(tmp_path):
    return write_dataset(tmp_path, "outside", {SECRET: "lies outside the tree"})


def holds_nothing_from(platform: Platform, folder) -> None:
    assert platform.query("SELECT name FROM files WHERE name = ?", SECRET) == []
    assert all(not alt_uid.endswith(folder.name) for alt_uid in platform.datasets())


def all_synced(home):
    items = agent_items(home)
    return items and all(synchronized for _, synchronized, _ in items)


def test_a_link_to_an_outside_dataset_made_while_the_agent_runs_uploads_nothing(home, tree, outside):
    platform = Platform(home / "platform")
    agent = Agent(home, tree, run=1)
    agent.wait_for_log(SYNCED, count=len(KEYS))
    (tree / "late").symlink_to(outside, target_is_directory=True)
    # A real dataset after the link: once it is synced, the link's events have been seen.
    write_dataset(home / "elsewhere", "after", {"notes.txt": "x"}).rename(tree / "after")
    wait_until(lambda: "after" in agent.synced() and all_synced(home), "every item synced", agent)
    assert agent.stop() == 0
    holds_nothing_from(platform, outside)
    platform.assert_holds(tree, "after")


def test_an_item_whose_key_climbs_out_of_the_tree_fails_and_uploads_nothing(home, tree, outside):
    platform = Platform(home / "platform")
    first = Agent(home, tree, run=1)
    first.wait_for_log(SYNCED, count=len(KEYS))
    assert first.stop() == 0
    # A tampered item store: a copy of a synced item, keyed out of the tree and due again.
    columns = '"sync_source_id", "syncPriority", "hasPriority", "scopeIdentifier", "owner"'
    agent_query(
        home,
        f'INSERT INTO parcelings ("dataIdentifier", "datasetUUID", synchronized, attempts, {columns})'
        f" SELECT '../outside', lower(hex(randomblob(16))), 0, 0, {columns} FROM parcelings"
        " WHERE \"dataIdentifier\" = 'soil'",
    )

    second = Agent(home, tree, run=2)
    tried = "SELECT sync_record FROM parcelings WHERE \"dataIdentifier\" = '../outside' AND attempts > 0"
    [(record,)] = wait_until(lambda: agent_query(home, tried), "the tampered item tried", second)
    assert second.stop() == 0
    assert "The dataset key '../outside' does not name a folder below the root folder" in record
    holds_nothing_from(platform, outside)


@pytest.mark.skipif(sys.platform != "linux", reason="only Linux names files with bytes that are not UTF-8")
def test_a_file_name_that_is_not_utf8_is_passed_over_and_its_dataset_syncs(home, tree):
    platform = Platform(home / "platform")
    write_dataset(tree, "mixed", {"kept.txt": "x"})
    (tree / "mixed" / os.fsdecode(b"caf\xe9.txt")).write_text("passed over")
    agent = Agent(home, tree, run=1)
    wait_until(lambda: "mixed" in agent.synced() and all_synced(home), "every item synced", agent)
    assert agent.stop() == 0
    assert "that are not valid UTF-8: 'caf\\udce9.txt'" in agent.log()
    assert ("mixed", 1, 0) in agent_items(home)
    assert platform.versions("mixed", "kept.txt")
