"""What a host and the runner's own calls rely on: names, signatures and kinds."""

import inspect

import pytest

import tavelo_sync_agent.run as run
import tavelo_sync_agent.turnkit as turnkit


@pytest.mark.parametrize(
    "function, signature, is_coroutine",
    [
        (run.sync_loop, "(n_cycles=0)", True),
        (run.run_sync_iter, "(session_sync, session_tavelo, sync_iteration)", True),
        (turnkit.run_autoassign_scope_mappings, "(session_sync)", True),
        (turnkit.get_new_parcelings, "(sync_source, sync_cls, sync_config, session_sync)", True),
        (turnkit.get_next_sync_item,
         "(sync_source, sync_cls, sync_config, session_sync, session_tavelo, available_user_subs=None, offset=0)",
         True),
        (turnkit.check_live_DS_already_tried, "(s_item, session_tavelo)", False),
        (turnkit.check_owner_credentials, "(sync_source)", False),
        (turnkit.get_available_user_subs, "()", False),
        (turnkit.sync_dataset,
         "(sync_source, s_item, live_dataset, sync_record, sync_cls, sync_config, session_tavelo=None)", True),
        (turnkit._run_sync, "(sync_source, s_item, sync_cls, sync_config, sync_record, live)", True),
        (turnkit.remove_dataset_caches, "(s_item, session_tavelo, sync_record)", False),
    ],
)
def test_signatures(function, signature, is_coroutine):
    assert str(inspect.signature(function)) == signature
    assert inspect.iscoroutinefunction(function) is is_coroutine


def test_timing_constants_are_a_plain_class_read_when_used():
    conf = run.SyncConf
    assert conf.__bases__ == (object,) and conf.__module__ == "tavelo_sync_agent.run"
    assert {name: getattr(conf, name) for name in dir(conf) if name.isupper()} == {
        "AUTOASSIGN_INTERVAL": 300, "CONNECTION_ERROR_DELAY": 20, "DELETE_HDF5_CACHE_INTERVAL": 60,
        "ERROR_DELAY": 1, "IDLE_DELAY": 1, "N_RETRIES_BEFORE_ERROR": 5, "SCOPE_SYNC_INTERVAL": 60,
        "USER_CHECK_INTERVAL": 5}
    assert run.logger.name == "tavelo_sync_agent.run" and turnkit.logger.name == "tavelo_sync_agent.turnkit"
