"""Scope endpoints, served from the platform store (``platform.db``, table ``scopes``).

Like the real endpoints these are plain blocking calls. Tests read ``scope_calls()`` to see
which calls this process made, and ``fail_scope_calls()`` makes every call raise the library's
connection error; ``clear_scopes`` resets both.
"""

import uuid
from dataclasses import dataclass
from typing import Any, List, Optional, Tuple, Union

from sqlalchemy import delete, select

from tavelo_client.platform_store.database import platform_session
from tavelo_client.platform_store.tables import ScopeRow
from tavelo_client.remote.connection import ensure_reachable
from tavelo_client.remote.errors import PlatformUnreachable
from tavelo_client.remote.errors.scopes import ScopeNotFound


@dataclass(frozen=True)
class Scope:
    uuid: uuid.UUID
    name: str


_calls: List[Tuple[str, Tuple[Any, ...]]] = []
_failing = False


def add_scope(name: str, scope_uuid: Optional[uuid.UUID] = None) -> Scope:
    """Make a scope known to the platform (a known UUID is renamed); a fresh UUID when none is given."""
    scope = Scope(uuid=scope_uuid or uuid.uuid4(), name=name)
    with platform_session() as session:
        row = session.scalars(select(ScopeRow).where(ScopeRow.uuid == scope.uuid)).one_or_none()
        if row is None:
            session.add(ScopeRow(uuid=scope.uuid, name=name))
        else:
            row.name = name
    return scope


def clear_scopes() -> None:
    """Forget every scope and every recorded call, and make the scope calls work again."""
    global _failing
    with platform_session() as session:
        session.execute(delete(ScopeRow))
    _calls.clear()
    _failing = False


def scope_calls() -> List[Tuple[str, Tuple[Any, ...]]]:
    """The scope calls made so far, oldest first, as (endpoint name, positional arguments)."""
    return list(_calls)


def fail_scope_calls(failing: bool = True) -> None:
    """While set, every scope call raises the library's connection error."""
    global _failing
    _failing = bool(failing)


def known_scopes() -> List[Scope]:
    """The platform's scopes in the order they became known, read on the platform's side:
    no remote call, nothing recorded."""
    with platform_session() as session:
        return [Scope(uuid=row.uuid, name=row.name) for row in session.scalars(select(ScopeRow).order_by(ScopeRow.id))]


def _begin_call(endpoint: str, *args: Any) -> None:
    _calls.append((endpoint, args))
    if _failing:
        raise PlatformUnreachable(f"{endpoint}: the platform cannot be reached")
    ensure_reachable()


def scope_read(scope_uuid: Union[uuid.UUID, str]) -> Scope:
    _begin_call("scope_read", scope_uuid)
    try:
        key = uuid.UUID(str(scope_uuid))
    except ValueError:
        raise ScopeNotFound(str(scope_uuid)) from None
    with platform_session() as session:
        row = session.scalars(select(ScopeRow).where(ScopeRow.uuid == key)).one_or_none()
    if row is None:
        raise ScopeNotFound(str(scope_uuid))
    return Scope(uuid=row.uuid, name=row.name)


def scope_list() -> List[Scope]:
    """Every known scope, in the order they became known."""
    _begin_call("scope_list")
    return known_scopes()
