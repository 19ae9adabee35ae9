"""The client-library stand-in's remote side: scope calls, reachability, connection errors."""

import os
import sqlite3
import subprocess
import sys
import uuid

import pytest

import tavelo_client.remote.connection as connection
import tavelo_client.remote.endpoints.scope as scopes
from tavelo_client.remote.errors import CONNECTION_ERRORS, PlatformUnreachable
from tavelo_client.remote.errors.scopes import ScopeNotFound


def test_connection_errors_hold_an_own_type_beside_the_builtins():
    assert {ConnectionError, TimeoutError, PlatformUnreachable} <= set(CONNECTION_ERRORS)
    assert not issubclass(PlatformUnreachable, ConnectionError)


def test_scope_calls_are_recorded_with_their_arguments():
    known = scopes.add_scope("Alpha")
    missing = uuid.uuid4()
    assert scopes.scope_read(known.uuid) == known
    with pytest.raises(ScopeNotFound):
        scopes.scope_read(str(missing))
    assert scopes.scope_list() == [known]
    assert scopes.scope_calls() == [
        ("scope_read", (known.uuid,)),
        ("scope_read", (str(missing),)),
        ("scope_list", ()),
    ]


def test_failing_scope_calls_raise_a_connection_error_until_cleared():
    known = scopes.add_scope("Alpha")
    scopes.fail_scope_calls()
    for call in (lambda: scopes.scope_read(known.uuid), scopes.scope_list):
        with pytest.raises(CONNECTION_ERRORS):
            call()
    assert [name for name, _ in scopes.scope_calls()] == ["scope_read", "scope_list"]
    scopes.clear_scopes()
    assert scopes.scope_calls() == []
    assert scopes.scope_list() == []


@pytest.mark.parametrize("switch", ["module", "offline file"])
def test_an_unreachable_platform_fails_every_remote_call(switch, platform_dir):
    known = scopes.add_scope("Alpha")
    if switch == "module":
        connection.set_reachable(False)
    else:
        platform_dir.mkdir(parents=True, exist_ok=True)
        (platform_dir / "offline").touch()
    assert not connection.is_reachable()
    with pytest.raises(PlatformUnreachable):
        scopes.scope_read(known.uuid)
    with pytest.raises(PlatformUnreachable):
        scopes.scope_list()
    connection.set_reachable(True)
    (platform_dir / "offline").unlink(missing_ok=True)
    assert scopes.scope_read(known.uuid) == known


def test_latency_delays_remote_calls(monkeypatch):
    slept = []
    monkeypatch.setattr(connection.time, "sleep", slept.append)
    monkeypatch.setenv("TAVELO_PLATFORM_LATENCY", "0.25")
    scopes.scope_list()
    assert slept == [0.25]


def run_elsewhere(code):
    """Runs Python code in another process with this test's folders."""
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy(), timeout=60)


def test_another_process_shares_the_platform(platform_dir):
    scopes.add_scope("Here")
    run_elsewhere(
        "import tavelo_client.remote.endpoints.scope as s;"
        "assert [x.name for x in s.scope_list()] == ['Here'];"
        "s.add_scope('There')"
    )
    assert [scope.name for scope in scopes.scope_list()] == ["Here", "There"]
    with sqlite3.connect(platform_dir / "platform.db") as plain:
        assert plain.execute("SELECT name FROM scopes ORDER BY id").fetchall() == [("Here",), ("There",)]
    (platform_dir / "offline").touch()
    run_elsewhere(
        "import tavelo_client.remote.endpoints.scope as s\n"
        "from tavelo_client.remote.errors import CONNECTION_ERRORS\n"
        "try:\n    s.scope_list()\nexcept CONNECTION_ERRORS:\n    pass\nelse:\n    raise SystemExit('reachable')"
    )
