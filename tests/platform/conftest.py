import pytest

import tavelo_client.remote.connection as connection
import tavelo_client.remote.endpoints.scope as scopes


@pytest.fixture(autouse=True)
def platform_dir(tmp_path, monkeypatch):
    """A fresh, reachable platform stand-in in a folder of the test's own."""
    folder = tmp_path / "platform"
    monkeypatch.setenv("TAVELO_PLATFORM_DIR", str(folder))
    monkeypatch.delenv("TAVELO_PLATFORM_LATENCY", raising=False)
    connection.set_reachable(True)
    scopes.clear_scopes()
    yield folder
    connection.set_reachable(True)
    scopes.clear_scopes()
