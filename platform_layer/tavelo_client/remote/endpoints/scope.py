"""Scope endpoints, served from an in-process registry of the platform's scopes.

Like the real endpoints these are plain blocking calls. Tests read ``scope_calls()`` to see
which calls were made, and ``fail_scope_calls()`` makes every call raise the library's
connection error; ``clear_scopes`` resets both.
"""

import uuid
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple, Union

from tavelo_client.remote.connection import ensure_reachable
from tavelo_client.remote.errors import PlatformUnreachable
from tavelo_client.remote.errors.scopes import ScopeNotFound


@dataclass(frozen=True)
class Scope:
    uuid: uuid.UUID
    name: str


_scopes: Dict[uuid.UUID, Scope] = {}
_calls: List[Tuple[str, Tuple[Any, ...]]] = []
_failing = False


def add_scope(name: str, scope_uuid: Optional[uuid.UUID] = None) -> Scope:
    """Make a scope known to the platform; a fresh UUID when none is given."""
    scope = Scope(uuid=scope_uuid or uuid.uuid4(), name=name)
    _scopes[scope.uuid] = scope
    return scope


def clear_scopes() -> None:
    """Forget every scope and every recorded call, and make the scope calls work again."""
    global _failing
    _scopes.clear()
    _calls.clear()
    _failing = False


def scope_calls() -> List[Tuple[str, Tuple[Any, ...]]]:
    """The scope calls made so far, oldest first, as (endpoint name, positional arguments)."""
    return list(_calls)


def fail_scope_calls(failing: bool = True) -> None:
    """While set, every scope call raises the library's connection error."""
    global _failing
    _failing = bool(failing)


def _begin_call(endpoint: str, *args: Any) -> None:
    _calls.append((endpoint, args))
    if _failing:
        raise PlatformUnreachable(f"{endpoint}: the platform cannot be reached")
    ensure_reachable()


def known_scopes() -> List[Scope]:
    """The platform's scopes, read on the platform's side: no remote call, nothing recorded."""
    return list(_scopes.values())


def scope_read(scope_uuid: Union[uuid.UUID, str]) -> Scope:
    _begin_call("scope_read", scope_uuid)
    try:
        return _scopes[uuid.UUID(str(scope_uuid))]
    except (KeyError, ValueError):
        raise ScopeNotFound(str(scope_uuid)) from None


def scope_list() -> List[Scope]:
    """Every known scope, in the order they became known."""
    _begin_call("scope_list")
    return list(_scopes.values())
