"""Small functions that put users and datasets into the stand-in, and reset it, for tests and the launcher."""

import uuid
from typing import Iterable, Optional

from tavelo_client.local.database import get_db_session_context
from tavelo_client.local.model import Datasets, Files, Users
from tavelo_client.local.models.dataset import DatasetRead
from tavelo_client.platform_store.accounts import register_user
from tavelo_client.remote.endpoints.models.types import FileType


def add_user(username: str, api_token: Optional[str]) -> None:
    """Store an API token for a user in the local database (none: a row without a token);
    the platform's account of the user takes that token."""
    if api_token is not None:
        register_user(username, api_token)
    with get_db_session_context() as session:
        session.add(Users(username=username, api_token=api_token))


def add_dataset(
    file_kinds: Iterable[FileType] = (),
    dataset_uuid: Optional[uuid.UUID] = None,
    scope_uuid: Optional[uuid.UUID] = None,
    name: str = "dataset",
) -> DatasetRead:
    """A local dataset with one file version of each kind given, in that order."""
    dataset = Datasets(uuid=dataset_uuid or uuid.uuid4(), name=name, scope_uuid=scope_uuid)
    dataset.files = [
        Files(uuid=uuid.uuid4(), version_id=1, filename=f"file{position}", type=FileType(kind))
        for position, kind in enumerate(file_kinds)
    ]
    with get_db_session_context() as session:
        session.add(dataset)
        session.flush()
        return DatasetRead.from_row(dataset)


def reset_stand_in() -> None:
    """Back to a reachable platform with nobody logged in, no scopes, no recorded calls and no
    failure set; closes the pooled database connections (the files themselves stay)."""
    from tavelo_client.local.database import dispose_engine
    from tavelo_client.platform_store.database import dispose_platform_engine
    from tavelo_client.remote.connection import set_reachable
    from tavelo_client.remote.endpoints.scope import clear_scopes
    from tavelo_client.settings.user_settings import set_logged_in_user
    from tavelo_client.sync.sync_scopes import reset_sync_scopes

    set_reachable(True)
    clear_scopes()
    reset_sync_scopes()
    set_logged_in_user(None)
    dispose_engine()
    dispose_platform_engine()
