"""Whose credentials the remote calls present.

``api_token_session(user_sub)`` makes remote calls act for that user inside the block; blocks
nest, and leaving one restores the user of the enclosing block. Outside every block (or inside
``api_token_session(None)``) the logged-in user of the user settings acts.
"""

from contextlib import contextmanager
from typing import Iterator, Optional, Tuple

from sqlalchemy import select

from tavelo_client.exceptions import NoLoginInfoFoundException
from tavelo_client.local.database import get_db_session_context
from tavelo_client.local.model import Users
from tavelo_client.settings.user_settings import get_user_settings

_active_user_sub: Optional[str] = None


@contextmanager
def api_token_session(user_sub: Optional[str]) -> Iterator[None]:
    global _active_user_sub
    outer = _active_user_sub
    _active_user_sub = user_sub
    try:
        yield
    finally:
        _active_user_sub = outer


def active_user_sub() -> Optional[str]:
    """The user remote calls act for now: the innermost block's, else the logged-in user."""
    return _active_user_sub if _active_user_sub is not None else get_user_settings().user_sub


def get_api_info_from_user(user_sub: str) -> Optional[Users]:
    """The user's stored token row (the first with a token), or none."""
    with get_db_session_context() as session:
        statement = select(Users).where(Users.username == user_sub, Users.api_token.is_not(None)).order_by(Users.id)
        return session.scalars(statement).first()


def current_credentials() -> Tuple[str, str]:
    """User subject and API token that a remote call presents now.

    The logged-in user's own token comes first; otherwise the token stored for the user.
    """
    user_sub = active_user_sub()
    if user_sub is None:
        raise NoLoginInfoFoundException("Nobody is logged in")
    settings = get_user_settings()
    if user_sub == settings.user_sub and settings.token is not None:
        return user_sub, settings.token
    stored = get_api_info_from_user(user_sub)
    if stored is None:
        raise NoLoginInfoFoundException(f"No API token for user {user_sub!r}")
    return user_sub, stored.api_token
