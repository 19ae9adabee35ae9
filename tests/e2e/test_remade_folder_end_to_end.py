"""The sync folder deleted while the agent runs and made again: the agent says once that it
lost the folder's watch, watches the new folder once it exists, and syncs the datasets made
while it was gone as well as those made later."""

import shutil

from test_agent_end_to_end import KEYS, SYNCED, Agent, Platform, wait_until, write_dataset
from test_agent_end_to_end import home, tree  # noqa: F401 (fixtures)

LOST = "Lost the watch of "
RESUMED = " again; datasets made while it was gone are looked for by a new scan"


def test_a_sync_folder_deleted_and_made_again_is_watched_again(home, tree):
    platform = Platform(home / "platform")
    agent = Agent(home, tree, run=1, verbose=True)
    agent.wait_for_log(SYNCED, count=len(KEYS))

    shutil.rmtree(tree)
    # Two passes over the source while its folder is gone.
    idle = f"No new items to sync from {tree.resolve()}."
    agent.wait_for_log(idle, count=agent.log().count(idle) + 2)
    # Made again in one step, already holding a dataset.
    write_dataset(home / "remade", "made meanwhile", {"notes.txt": "written while the folder was gone"})
    (home / "remade").rename(tree)
    wait_until(lambda: "made meanwhile" in agent.synced(), "the dataset of the remade folder synced", agent)
    write_dataset(home / "elsewhere", "later", {"notes.txt": "written into the watched folder"}).rename(tree / "later")
    wait_until(lambda: "later" in agent.synced(), "a dataset made later in the remade folder synced", agent)

    assert agent.stop() == 0
    log = agent.log()
    assert log.count(LOST) == 1 and log.count(RESUMED) == 1, log
    for key in ["made meanwhile", "later"]:
        platform.assert_holds(tree, key)
