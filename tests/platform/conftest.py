import pytest

import tavelo_client.remote.connection as connection
import tavelo_client.local.database as local_database
import tavelo_client.platform_store.database as platform_database
import tavelo_client.remote.endpoints.scope as scopes
import tavelo_client.settings.user_settings as user_settings
import tavelo_client.sync.sync_scopes as scope_sync


@pytest.fixture(autouse=True)
def platform_dir(tmp_path, monkeypatch):
    """A fresh, reachable platform stand-in and local database in folders of the test's own, nobody logged in."""
    folder = tmp_path / "platform"
    monkeypatch.setenv("TAVELO_SHARED_DATA_DIR", str(tmp_path / "shared"))
    monkeypatch.setenv("TAVELO_PLATFORM_DIR", str(folder))
    monkeypatch.delenv("TAVELO_PLATFORM_LATENCY", raising=False)
    connection.set_reachable(True)
    scopes.clear_scopes()
    scope_sync.reset_sync_scopes()
    user_settings.set_logged_in_user(None)
    yield folder
    connection.set_reachable(True)
    scopes.clear_scopes()
    scope_sync.reset_sync_scopes()
    user_settings.set_logged_in_user(None)
    local_database.dispose_engine()
    platform_database.dispose_platform_engine()
