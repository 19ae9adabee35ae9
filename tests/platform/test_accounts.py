"""The platform's accounts keep no API token a copy of platform.db would give away."""

import sqlite3

import pytest

from tavelo_client.platform_store.accounts import authenticate, register_user
from tavelo_client.platform_store.database import dispose_platform_engine, platform_database_path
from tavelo_client.remote.errors.tokens import TokenInvalid

TOKEN = "4f1c0e9a7b2d44e6a0c3b5d7e9f1a2c4"


def stored_bytes(platform_dir) -> bytes:
    """Everything SQLite keeps of platform.db on disk, its write-ahead log included."""
    return b"".join(path.read_bytes() for path in platform_dir.glob("platform.db*"))


def test_the_platform_keeps_a_hash_of_a_token_it_issued_and_accepts_only_that_token(platform_dir):
    register_user("alice", TOKEN)
    authenticate("alice", TOKEN)
    with pytest.raises(TokenInvalid):
        authenticate("alice", TOKEN[::-1])
    assert TOKEN.encode() not in stored_bytes(platform_dir)


def test_a_platform_database_with_tokens_in_the_clear_keeps_only_their_hashes_from_then_on(tmp_path, monkeypatch):
    """As an earlier stand-in left it."""
    platform_dir = tmp_path / "earlier-platform"
    monkeypatch.setenv("TAVELO_PLATFORM_DIR", str(platform_dir))
    platform_dir.mkdir()
    with sqlite3.connect(platform_database_path()) as connection:
        connection.execute("CREATE TABLE users (sub VARCHAR PRIMARY KEY, api_token VARCHAR, revoked BOOLEAN)")
        connection.execute("INSERT INTO users VALUES ('alice', ?, 0)", (TOKEN,))
    connection.close()
    authenticate("alice", TOKEN)
    dispose_platform_engine()
    assert TOKEN.encode() not in stored_bytes(platform_dir)
    with sqlite3.connect(platform_database_path()) as connection:
        columns = [row[1] for row in connection.execute("PRAGMA table_info(users)")]
    connection.close()
    assert "api_token" not in columns
