"""The runner's manifest manager: one state per source name, the layout chosen by `level`."""
import errno
import logging
import shutil
import threading

import pytest

from tavelo_sync_agent.sync.manifests import ledgerhub
from tavelo_sync_agent.sync.manifests.v1.ledgerhub import ManifestStateV1
from tavelo_sync_agent.sync.manifests.v2 import treeharvest

from discovery_support import drain, make_tree, wait_until, watcher_threads


@pytest.fixture(autouse=True)
def no_states_left():
    yield
    ledgerhub.shutdown_all()


def collect_until(state, *keys):
    reported = {}
    wait_until(lambda: reported.update(state.get_updates()) or set(keys) <= set(reported))
    return reported


def test_full_call_makes_and_name_alone_returns_the_state(root):
    make_tree(root, datasets=["a", "a/b"])
    state = ledgerhub.manifest_manager("src", root, {}, level=None, is_NFS=False, is_single_file=False)
    assert isinstance(state, ledgerhub.ManifestStateV2)
    assert ledgerhub.manifest_manager("src") is state
    assert set(collect_until(state, "a", "a/b")) == {"a", "a/b"}
    # Same source, same layout: the state and its watcher run on.
    assert ledgerhub.manifest_manager("src", root, {}, level=None) is state
    with pytest.raises(KeyError):
        ledgerhub.manifest_manager("unknown")


def test_version_2_watcher_reports_changes(root):
    make_tree(root, datasets=["a"])
    state = ledgerhub.manifest_manager("src", root, {}, level=None)
    collect_until(state, "a")
    make_tree(root, datasets=["new"])
    assert "new" in collect_until(state, "new")
    assert state.get_last_change("new") > 0


def test_shutdown_ends_a_running_scan(root, monkeypatch):
    from tavelo_sync_agent.sync.manifests import utility

    make_tree(root, datasets=["a", "b", "c"])
    reached, release = threading.Event(), threading.Event()
    real = utility.dataset_get_mod_time

    def held_at_first(folder):
        reached.set()
        release.wait(10)
        return real(folder)

    monkeypatch.setattr(treeharvest, "dataset_get_mod_time", held_at_first)
    state = ledgerhub.manifest_manager("src", root, {}, level=None)
    assert reached.wait(10)
    state.stop_event.set()  # as shutdown does first
    release.set()
    state.shutdown()
    assert not state.thread.is_alive(), drain(state.update_queue)
    assert state.update_queue.empty(), drain(state.update_queue)


def test_whole_number_level_means_the_version_1_layout(root):
    make_tree(root, files=["a/b/x.nc"])
    state = ledgerhub.manifest_manager("v1", root, {}, level=2, is_NFS=False, is_single_file=False)
    assert isinstance(state, ManifestStateV1) and state.level == 2
    assert state.get_updates() == {"a/b": state.get_last_change("a/b")}


def passes_until(root, level, *keys):
    """Discovery passes as the runner makes them, until the keys have been reported: the
    manager asked with the full arguments, then its updates taken."""
    reported = {}

    def one_pass():
        reported.update(ledgerhub.manifest_manager("src", root, {}, level=level).get_updates())
        return set(keys) <= set(reported)

    wait_until(one_pass)
    return reported


def emitter_ended(state):
    return not all(emitter.is_alive() for emitter in state.local_observer.emitters)


def deleted_with_a_pass_while_gone(root, first, level):
    shutil.rmtree(root)
    for _ in range(3):
        assert ledgerhub.manifest_manager("src", root, {}, level=level).get_updates() == {}


def deleted_and_made_again_between_passes(root, first, level):
    shutil.rmtree(root)
    wait_until(lambda: emitter_ended(first))  # the new folder may even get the old one's inode


def renamed_away(root, first, level):
    root.rename(root.with_name("away"))  # the old watch goes with it


@pytest.mark.parametrize("remove", [deleted_with_a_pass_while_gone, deleted_and_made_again_between_passes,
                                    renamed_away])
@pytest.mark.parametrize("level", [None, 1], ids=["version 2", "version 1"])
def test_a_root_removed_and_made_again_is_watched_again(root, caplog, level, remove):
    make_tree(root, datasets=["a"])
    first = ledgerhub.manifest_manager("src", root, {}, level=level)
    passes_until(root, level, "a")
    with caplog.at_level(logging.INFO, logger=ledgerhub.__name__):
        remove(root, first, level)
        make_tree(root, datasets=["made meanwhile"])
        assert "made meanwhile" in passes_until(root, level, "made meanwhile")
    renewed = ledgerhub.manifest_manager("src")
    assert renewed is not first and first.local_observer is None
    assert renewed.local_observer.is_alive() and not emitter_ended(renewed)
    said = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == ledgerhub.__name__]
    assert [level for level, _ in said] == ["WARNING", "INFO"], said
    assert all(str(root) in message for _, message in said)
    # Watched again: a later dataset is reported by the new watcher.
    make_tree(root, datasets=["later"])
    assert "later" in passes_until(root, level, "later")


def test_version_2_network_share_poller_feeds_the_state(root):
    make_tree(root, datasets=["a", "b"])
    state = ledgerhub.manifest_manager("share", root, {}, level=None, is_NFS=True)
    collect_until(state, "a", "b")


def test_other_parameters_replace_the_state_and_carry_its_pairs(root):
    make_tree(root, files=["a/x.nc"])
    first = ledgerhub.manifest_manager("src", root, {}, level=1)
    first.get_updates()
    first.push_update("pushed", 3)
    observer = first.local_observer
    second = ledgerhub.manifest_manager("src", root, {}, level=None)
    assert second is not first and not observer.is_alive()
    assert collect_until(second, "pushed")["pushed"] == 3.0


def test_pushed_pair_is_reported_by_the_next_get_updates(root):
    state = ledgerhub.manifest_manager("src", root, {}, level=None)
    ledgerhub.manifest_manager("src").push_update("x", 5)
    assert collect_until(state, "x")["x"] == 5.0


def test_updates_reported_by_name_reach_the_source(root):
    ledgerhub.report_updates("early", {"k1": 1.0})  # before the state is made
    state = ledgerhub.manifest_manager("early", root, {}, level=3)
    ledgerhub.report_updates("early", {"k2": 2.0})
    assert state.get_updates() == {"k1": 1.0, "k2": 2.0}


class FullObserver:
    def __init__(self):
        self.alive = False

    def schedule(self, *args, **kwargs):
        raise OSError(errno.ENOSPC, "inotify watch limit reached")

    def start(self):
        self.alive = True

    def stop(self):
        pass

    def is_alive(self):
        return self.alive


def test_watch_limit_fails_the_call_with_a_clear_error(root, monkeypatch):
    monkeypatch.setattr(ledgerhub, "Observer", FullObserver)
    before = set(watcher_threads())
    with pytest.raises(OSError) as raised:
        ledgerhub.manifest_manager("src", root, {}, level=None)
    assert raised.value.errno == errno.ENOSPC and str(root) in str(raised.value)
    assert set(watcher_threads()) <= before
    with pytest.raises(KeyError):
        ledgerhub.manifest_manager("src")
    monkeypatch.undo()
    assert ledgerhub.manifest_manager("src", root, {}, level=None) is not None
