"""Errors of the sync-source store.

Each error keeps the values it was raised with as attributes and in ``args`` (so its
representation, which is what source error records store, names them), and renders a
readable message as its text.
"""

from typing import Any, Optional


class SyncSourceNotFoundError(Exception):
    def __init__(self, source_id: Optional[int] = None, *, source_name: Optional[str] = None) -> None:
        self.source_id = source_id
        self.source_name = source_name
        super().__init__(*(value for value in (source_id, source_name) if value is not None))

    def __str__(self) -> str:
        if self.source_id is None and self.source_name is not None:
            return f"Sync source named {self.source_name!r} not found"
        return f"Sync source with id {self.source_id} not found"


class SyncSourceNameAlreadyExistsError(Exception):
    def __init__(self, name: str) -> None:
        self.name = name
        super().__init__(name)

    def __str__(self) -> str:
        return f"A sync source named {self.name!r} already exists"


class SyncSourceInvalidDefaultScopeError(Exception):
    def __init__(self, scope_uuid: str) -> None:
        self.scope_uuid = scope_uuid
        super().__init__(scope_uuid)

    def __str__(self) -> str:
        return f"Default scope {self.scope_uuid} does not exist on the platform"


class SyncSourceDefaultScopeRequiredError(Exception):
    def __str__(self) -> str:
        return "The backend of this sync source requires a default scope"


class SyncSourceOwnerRequiredError(Exception):
    def __str__(self) -> str:
        return "The backend of this sync source requires an owner, but no user is logged in"


class SyncSourceConfigDataValidationError(Exception):
    def __init__(self, message: str, original_exception: Optional[BaseException] = None) -> None:
        self.message = message
        self.original_exception = original_exception
        super().__init__(*((message,) if original_exception is None else (message, original_exception)))

    def __str__(self) -> str:
        return self.message


class SyncSourceErrorRecordNotFoundError(Exception):
    def __init__(self, error_id: int) -> None:
        self.error_id = error_id
        super().__init__(error_id)

    def __str__(self) -> str:
        return f"Sync source error record {self.error_id} not found"


class SyncSourceScopeMappingNotFoundError(Exception):
    def __init__(self, sync_source_id: int, scope_identifier: str) -> None:
        self.sync_source_id = sync_source_id
        self.scope_identifier = scope_identifier
        super().__init__(sync_source_id, scope_identifier)

    def __str__(self) -> str:
        return (
            f"Sync source {self.sync_source_id} has no scope mapping for "
            f"{self.scope_identifier!r}"
        )


class SyncSourceScopeMappingAlreadyExistsError(Exception):
    def __init__(self, sync_source_id: int, scope_identifier: str) -> None:
        self.sync_source_id = sync_source_id
        self.scope_identifier = scope_identifier
        super().__init__(sync_source_id, scope_identifier)

    def __str__(self) -> str:
        return (
            f"Sync source {self.sync_source_id} already has a scope mapping for "
            f"{self.scope_identifier!r}"
        )


class SyncSourceScopeMappingInvalidScopeError(Exception):
    def __init__(self, scope_uuid: str) -> None:
        self.scope_uuid = scope_uuid
        super().__init__(scope_uuid)

    def __str__(self) -> str:
        return f"Scope {self.scope_uuid} does not exist on the platform"


class SyncSourceBackendNotFoundError(Exception):
    def __init__(self, backend: Any) -> None:
        self.backend = backend
        super().__init__(backend)

    def __str__(self) -> str:
        return f"No sync backend is registered as {self.backend!r}"
