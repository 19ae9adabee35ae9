import pytest

from tavelo_client.platform_store import upload_server
from tavelo_client.seed import reset_stand_in


@pytest.fixture(autouse=True)
def platform_dir(tmp_path, monkeypatch):
    """A fresh, reachable platform stand-in and local database in folders of the test's own, nobody logged in."""
    folder = tmp_path / "platform"
    monkeypatch.setenv("TAVELO_SHARED_DATA_DIR", str(tmp_path / "shared"))
    monkeypatch.setenv("TAVELO_PLATFORM_DIR", str(folder))
    monkeypatch.delenv("TAVELO_PLATFORM_LATENCY", raising=False)
    reset_stand_in()
    yield folder
    reset_stand_in()


@pytest.fixture
def server():
    yield upload_server.start_server()
    upload_server.stop_server()


@pytest.fixture
def server_in_thread():
    """The upload server in a thread of the test's process, for tests that patch its handler."""
    yield upload_server.start_server(in_thread=True)
    upload_server.stop_server()
