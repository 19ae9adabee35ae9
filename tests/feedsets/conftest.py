import textwrap

import pytest

import tavelo_client.remote.endpoints.scope as scopes
import tavelo_client.settings.user_settings as user_settings
import tavelo_sync_agent.backends.backends as backend_registry
import tavelo_sync_agent.db as db
from registry_support import BACKEND_GROUP, fresh_registry, temporary_site

HEADER = """
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional
from tavelo_sync_agent.backends.sync_source_abstract import (
    ScopeRequirement, SyncSourceDatabaseBase, SyncSourceFileBase)
"""

# identifier -> body of its module (after HEADER); each defines `Sync`.
BACKENDS = {
    "tavelo_sync_agent_native": """
        @dataclass
        class NativeConfig:
            refresh_minutes: int = 5
            async def validate(self, current_sync_source=None):
                pass

        class Sync(SyncSourceDatabaseBase):
            sync_agent_name = "Native datasets"
            config_data_class = NativeConfig
            scope_requirement = ScopeRequirement.OPTIONAL
        """,
    "feedsets_folder_backend": """
        @dataclass
        class FolderConfig:
            root_directory: Path
            label: str = "folder"
            extra_paths: List[Path] = field(default_factory=list)
            async def validate(self, current_sync_source=None):
                pass

        class Sync(SyncSourceFileBase):
            sync_agent_name = "Folders"
            config_data_class = FolderConfig
            scope_requirement = ScopeRequirement.NONE
            level = 1
        """,
    "feedsets_scoped_backend": """
        @dataclass
        class ScopedConfig:
            async def validate(self, current_sync_source=None):
                pass

        class Sync(SyncSourceDatabaseBase):
            sync_agent_name = "Scoped"
            config_data_class = ScopedConfig
            scope_requirement = ScopeRequirement.REQUIRED
        """,
    "feedsets_owned_backend": """
        @dataclass
        class OwnedConfig:
            async def validate(self, current_sync_source=None):
                pass

        class Sync(SyncSourceDatabaseBase):
            sync_agent_name = "Owned"
            config_data_class = OwnedConfig
            scope_requirement = ScopeRequirement.OPTIONAL
            has_owner = 1  # taken by its truth value
        """,
    "feedsets_picky_backend": """
        class Rejected(ValueError):
            pass

        @dataclass
        class PickyConfig:
            threshold: int = 0
            async def validate(self, current_sync_source=None):
                if self.threshold < 0:
                    raise Rejected("threshold must not be negative")

        class Sync(SyncSourceDatabaseBase):
            sync_agent_name = "Picky"
            config_data_class = PickyConfig
            scope_requirement = ScopeRequirement.OPTIONAL
        """,
    "feedsets_recording_backend": """
        # What each validation saw of the source it was given, as it stood then.
        SEEN = []

        @dataclass
        class RecordingConfig:
            level: int = 1
            tag: str = ""
            async def validate(self, current_sync_source=None):
                source = current_sync_source
                SEEN.append(None if source is None else dict(
                    row=source, name=source.name, owner=source.owner,
                    default_scope=source.default_scope, status=source.status))
                if self.level < 0:
                    raise ValueError("level must not be negative")

        class Sync(SyncSourceDatabaseBase):
            sync_agent_name = "Recording"
            config_data_class = RecordingConfig
            scope_requirement = ScopeRequirement.OPTIONAL
        """,
    "feedsets_stalling_backend": """
        import asyncio

        CLOSED = []

        @dataclass
        class StallingConfig:
            async def validate(self, current_sync_source=None):
                # Keeps the running task on the record, then waits for ever.
                self.task = asyncio.current_task()
                try:
                    await asyncio.get_running_loop().create_future()
                finally:
                    CLOSED.append(self)

        class Sync(SyncSourceDatabaseBase):
            sync_agent_name = "Stalling"
            config_data_class = StallingConfig
            scope_requirement = ScopeRequirement.OPTIONAL
        """,
    "feedsets_recursive_backend": """
        @dataclass
        class RecursiveConfig:
            async def validate(self, current_sync_source=None):
                # A check that asks the store again, without end.
                from tavelo_sync_agent.crud.feedsets import validate_config_data
                await validate_config_data({}, "feedsets_recursive_backend")

        class Sync(SyncSourceDatabaseBase):
            sync_agent_name = "Recursive"
            config_data_class = RecursiveConfig
            scope_requirement = ScopeRequirement.OPTIONAL
        """,
    "feedsets_plain_record_backend": """
        class PlainConfig:
            def __init__(self, **entries):
                self.entries = entries
            async def validate(self, current_sync_source=None):
                pass

        class Sync(SyncSourceDatabaseBase):
            sync_agent_name = "Not a dataclass"
            config_data_class = PlainConfig
            scope_requirement = ScopeRequirement.OPTIONAL
        """,
}


@pytest.fixture(scope="module", autouse=True)
def test_backends(tmp_path_factory):
    """Installs one distribution per test backend before the first lookup, and
    leaves the registry and the import path as they were afterwards."""
    restore_registry = fresh_registry(backend_registry, "SYNC_BACKENDS")
    with temporary_site(tmp_path_factory.mktemp("feedsets")) as site:
        for identifier, body in BACKENDS.items():
            files = {f"{identifier}.py": HEADER + textwrap.dedent(body)}
            site.install(identifier, {BACKEND_GROUP: [f"{identifier}:Sync"]}, files)
        yield site
    restore_registry()


@pytest.fixture
async def session(fresh_db):
    async with db.get_db_session_context() as session:
        yield session


@pytest.fixture(autouse=True)
def platform():
    """Nobody logged in, no scopes known and no scope calls recorded, unless a test says otherwise."""
    scopes.clear_scopes()
    user_settings.set_logged_in_user(None)
    yield
    scopes.clear_scopes()
    user_settings.set_logged_in_user(None)
