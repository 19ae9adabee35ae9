"""Scope endpoints, served from an in-process registry of the platform's scopes.

Like the real endpoints these are plain blocking calls.
"""

import uuid
from dataclasses import dataclass
from typing import Dict, List, Optional, Union

from tavelo_client.remote.errors.scopes import ScopeNotFound


@dataclass(frozen=True)
class Scope:
    uuid: uuid.UUID
    name: str


_scopes: Dict[uuid.UUID, Scope] = {}


def add_scope(name: str, scope_uuid: Optional[uuid.UUID] = None) -> Scope:
    """Make a scope known to the platform; a fresh UUID when none is given."""
    scope = Scope(uuid=scope_uuid or uuid.uuid4(), name=name)
    _scopes[scope.uuid] = scope
    return scope


def clear_scopes() -> None:
    _scopes.clear()


def scope_read(scope_uuid: Union[uuid.UUID, str]) -> Scope:
    try:
        return _scopes[uuid.UUID(str(scope_uuid))]
    except (KeyError, ValueError):
        raise ScopeNotFound(str(scope_uuid)) from None


def scope_list() -> List[Scope]:
    """Every known scope, in the order they became known."""
    return list(_scopes.values())
