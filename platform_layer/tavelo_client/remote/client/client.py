"""Checks of the user's session with the platform."""

from tavelo_client.exceptions import NoLoginInfoFoundException
from tavelo_client.platform_store.accounts import authenticate
from tavelo_client.remote.api_tokens import current_credentials
from tavelo_client.remote.connection import ensure_reachable
from tavelo_client.remote.errors.tokens import TokenInvalid, TokenRevoked


def check_user_session() -> bool:
    """True when the acting user has credentials that the platform accepts; a remote call, so
    it raises the library's connection error while the platform cannot be reached."""
    ensure_reachable()
    try:
        authenticate(*current_credentials())
    except (NoLoginInfoFoundException, TokenInvalid, TokenRevoked):
        return False
    return True
