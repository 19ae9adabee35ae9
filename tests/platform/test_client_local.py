"""The client-library stand-in's local side: the local database, users and tokens, datasets, scope sync."""

import uuid

import pytest
from sqlalchemy import func, select

import tavelo_client.remote.connection as connection
import tavelo_client.remote.endpoints.scope as scopes
import tavelo_client.settings.user_settings as user_settings
from tavelo_client.exceptions import NoLoginInfoFoundException
from tavelo_client.local.dao.dataset import dao_dataset
from tavelo_client.local.dao.file import dao_file, dao_file_delete_queue
from tavelo_client.local.database import get_db_session_context
from tavelo_client.local.exceptions import DatasetNotFoundException
from tavelo_client.local.model import FileDeleteQueue, Files, Scopes, Users
from tavelo_client.local.models.file import FileSelect
from tavelo_client.remote.api_tokens import active_user_sub, api_token_session, get_api_info_from_user
from tavelo_client.remote.client import client
from tavelo_client.remote.endpoints.models.types import FileType
from tavelo_client.remote.errors import CONNECTION_ERRORS
from tavelo_client.remote.errors.tokens import TokenInvalid, TokenRevoked
from tavelo_client.platform_store.accounts import register_user, revoke_token
from tavelo_client.seed import add_dataset, add_user
from tavelo_client.sync import sync_scopes as scope_sync


def user_count(session):
    return session.scalar(select(func.count()).select_from(Users))


def test_session_commits_on_a_normal_end_and_rolls_back_on_error():
    with get_db_session_context() as session:
        session.add(Users(username="kept", api_token="t"))
    with pytest.raises(RuntimeError):
        with get_db_session_context() as session:
            session.add(Users(username="dropped", api_token="t"))
            session.flush()
            raise RuntimeError("boom")
    with get_db_session_context() as session:
        assert session.scalars(select(Users.username)).all() == ["kept"]


def test_login_is_kept_and_load_reads_it_again():
    user_settings.set_logged_in_user("alice", token="secret")
    settings = user_settings.get_user_settings()
    settings.user_sub = settings.token = None
    assert settings.load() is settings
    assert (settings.user_sub, settings.token) == ("alice", "secret")
    # The kept login holds the token: only its owner may read it.
    assert user_settings.login_file().stat().st_mode & 0o777 == 0o600
    user_settings.set_logged_in_user(None)
    assert (settings.load().user_sub, settings.token) == (None, None)


def test_stored_tokens_and_credential_scopes():
    add_user("bob", None)
    add_user("bob", "bob-token")
    add_user("carol", "")
    assert get_api_info_from_user("bob").api_token == "bob-token"
    assert get_api_info_from_user("carol").api_token == ""
    assert get_api_info_from_user("nobody") is None

    user_settings.set_logged_in_user("alice", "alice-token")
    assert active_user_sub() == "alice"
    with api_token_session("bob"):
        assert active_user_sub() == "bob"
        with api_token_session("carol"):
            assert active_user_sub() == "carol"
        with api_token_session(None):
            assert active_user_sub() == "alice"
        assert active_user_sub() == "bob"
    assert active_user_sub() == "alice"


def test_user_session_check():
    assert client.check_user_session() is False
    user_settings.set_logged_in_user("alice", "alice-token")
    assert client.check_user_session() is True
    with api_token_session("bob"):
        assert client.check_user_session() is False
    connection.set_reachable(False)
    with pytest.raises(CONNECTION_ERRORS):
        client.check_user_session()


def test_scope_sync_copies_the_platform_scopes():
    alpha = scopes.add_scope("Alpha")
    user_settings.set_logged_in_user("alice", "alice-token")
    with get_db_session_context() as session:
        scope_sync.sync_scopes(session)
    with get_db_session_context() as session:
        assert [(row.uuid, row.name) for row in session.scalars(select(Scopes))] == [(alpha.uuid, "Alpha")]
    assert scopes.scope_calls() == []


@pytest.mark.parametrize("error", [TokenInvalid("bad"), TokenRevoked("gone"), NoLoginInfoFoundException(), OSError()])
def test_scope_sync_fails_with_the_error_given_until_reset(error):
    user_settings.set_logged_in_user("alice", "alice-token")
    scope_sync.fail_sync_scopes(error)
    with get_db_session_context() as session:
        with pytest.raises(type(error)) as raised:
            scope_sync.sync_scopes(session)
    assert raised.value is error
    scope_sync.fail_sync_scopes(None)
    with get_db_session_context() as session:
        scope_sync.sync_scopes(session)
    assert scope_sync.sync_scopes_calls() == 2


def test_scope_sync_needs_credentials_the_platform_accepts():
    def sync():
        with get_db_session_context() as session:
            scope_sync.sync_scopes(session)

    with pytest.raises(NoLoginInfoFoundException):
        sync()
    add_user("bob", "bob-token")
    with api_token_session("bob"):
        sync()
        assert client.check_user_session() is True
        register_user("bob", "newer-token")
        with pytest.raises(TokenInvalid):
            sync()
        register_user("bob", "bob-token")
        revoke_token("bob")
        with pytest.raises(TokenRevoked):
            sync()
        assert client.check_user_session() is False


@pytest.mark.parametrize("dataset_uuid", [None, "not-a-uuid", uuid.uuid4()])
def test_a_missing_dataset_is_not_found(dataset_uuid):
    with get_db_session_context() as session:
        with pytest.raises(DatasetNotFoundException):
            dao_dataset.read(dataset_uuid, session)


def test_dataset_versions_in_order_and_cache_removal(tmp_path):
    kinds = [FileType.HDF5, FileType.HDF5_CACHE, FileType.JSON, FileType.HDF5_CACHE]
    scope = uuid.uuid4()
    seeded = add_dataset(kinds, scope_uuid=scope)
    with get_db_session_context() as session:
        read = dao_dataset.read(str(seeded.uuid), session)
        assert read == seeded and read.scope.uuid == scope
        assert [f.type for f in read.files] == kinds
        cache = read.files[1]
        copy = tmp_path / "cache.h5"
        copy.write_bytes(b"x")
        session.execute(Files.__table__.update().where(Files.uuid == cache.uuid).values(local_path=str(copy)))
        assert dao_file.delete(FileSelect(uuid=cache.uuid, version_id=cache.version_id), session) == 1
        assert [f.type for f in dao_dataset.read(seeded.uuid, session).files] == [kinds[0], kinds[2], kinds[3]]
    assert copy.exists()
    with get_db_session_context() as session:
        assert dao_file_delete_queue.clean_files(session) == 1
    assert not copy.exists()
    with get_db_session_context() as session:
        assert session.scalar(select(func.count()).select_from(FileDeleteQueue)) == 0
