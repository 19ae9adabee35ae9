"""Checks of the user's session with the platform."""

from tavelo_client.exceptions import NoLoginInfoFoundException
from tavelo_client.remote.api_tokens import current_credentials
from tavelo_client.remote.connection import ensure_reachable


def check_user_session() -> bool:
    """True when credentials are available for the acting user; a remote call, so it raises
    the library's connection error while the platform cannot be reached."""
    ensure_reachable()
    try:
        current_credentials()
    except NoLoginInfoFoundException:
        return False
    return True
