"""The user settings: who is logged in, with which API token.

The login is kept in a small file below the shared-data folder, so that ``load`` in another
process (the agent, started by a launcher) sees what ``set_logged_in_user`` wrote here.
"""

import json
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from tavelo_client.settings.shared_data import shared_data_dir


def login_file() -> Path:
    return shared_data_dir() / "settings" / "login.json"


@dataclass
class UserSettings:
    # Subject of the logged-in user; none when nobody is logged in.
    user_sub: Optional[str] = None
    # API token of the logged-in user; none when the user has none.
    token: Optional[str] = None

    def load(self) -> "UserSettings":
        """Re-read the login; no login file means nobody is logged in."""
        try:
            stored = json.loads(login_file().read_text(encoding="utf-8"))
        except FileNotFoundError:
            stored = {}
        self.user_sub = stored.get("user_sub")
        self.token = stored.get("token")
        return self

    def save(self) -> None:
        path = login_file()
        path.parent.mkdir(parents=True, exist_ok=True)
        temporary = path.with_name(f"{path.name}.tmp")
        # The file holds the API token: readable by its owner only, from its creation on.
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.fchmod(descriptor, 0o600)
        with open(descriptor, "w", encoding="utf-8") as stream:
            stream.write(json.dumps({"user_sub": self.user_sub, "token": self.token}))
        temporary.replace(path)


_current = UserSettings()


def get_user_settings() -> UserSettings:
    return _current


def set_logged_in_user(user_sub: Optional[str], token: Optional[str] = None) -> None:
    """Log a user in, with or without a token (or log out, with none), and keep the login.

    Logging in with a token is where the platform issues it: its account takes the token."""
    if user_sub is not None and token is not None:
        from tavelo_client.platform_store.accounts import register_user

        register_user(user_sub, token)
    _current.user_sub = user_sub
    _current.token = token
    _current.save()
