from dataclasses import dataclass
from typing import Optional


@dataclass
class UserSettings:
    # Subject of the logged-in user; none when nobody is logged in.
    user_sub: Optional[str] = None


_current = UserSettings()


def get_user_settings() -> UserSettings:
    return _current


def set_logged_in_user(user_sub: Optional[str]) -> None:
    """Log a user in (or out, with none)."""
    _current.user_sub = user_sub
