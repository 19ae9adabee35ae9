"""Scope synchronisation: the platform's scopes copied into the local database.

``fail_sync_scopes(error)`` makes every following call raise that error (none: work again);
``sync_scopes_calls()`` counts the calls made.
"""

from typing import Optional

from sqlalchemy import delete
from sqlalchemy.orm import Session

from tavelo_client.local.model import Scopes
from tavelo_client.platform_store.accounts import authenticate
from tavelo_client.remote.api_tokens import current_credentials
from tavelo_client.remote.connection import ensure_reachable
from tavelo_client.remote.endpoints.scope import known_scopes

_failure: Optional[BaseException] = None
_calls = 0


def fail_sync_scopes(error: Optional[BaseException]) -> None:
    global _failure
    _failure = error


def sync_scopes_calls() -> int:
    return _calls


def reset_sync_scopes() -> None:
    global _failure, _calls
    _failure = None
    _calls = 0


def sync_scopes(session: Session) -> None:
    """Replace the local scopes with the platform's, in the caller's session (it commits).

    Needs credentials of the acting user (``NoLoginInfoFoundException`` otherwise) that the
    platform accepts (``TokenInvalid``, ``TokenRevoked`` otherwise)."""
    global _calls
    _calls += 1
    if _failure is not None:
        raise _failure
    ensure_reachable()
    authenticate(*current_credentials())
    session.execute(delete(Scopes))
    session.add_all(Scopes(uuid=scope.uuid, name=scope.name) for scope in known_scopes())
    session.flush()
