"""Tables of ``platform.db``; every one is declared here (or in a module imported from here)."""

from uuid import UUID

from sqlalchemy import Boolean, Integer, String
from sqlalchemy.orm import Mapped, mapped_column

from tavelo_client.platform_store.database import PlatformBase
from tavelo_client.sql_types import UUIDText


class ScopeRow(PlatformBase):
    __tablename__ = "scopes"

    # Keeps the order in which the scopes became known.
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    uuid: Mapped[UUID] = mapped_column(UUIDText, unique=True)
    name: Mapped[str] = mapped_column(String)


class UserRow(PlatformBase):
    """An account of the platform with a hash of the API token it issued (never the token)."""

    __tablename__ = "users"

    sub: Mapped[str] = mapped_column(String, primary_key=True)
    token_sha256: Mapped[str] = mapped_column(String)
    revoked: Mapped[bool] = mapped_column(Boolean, default=False)


def upgrade_schema(connection) -> bool:
    """A platform.db of an earlier stand-in keeps the tokens in the clear: hashed now. It may
    also lack indexes added since (the tables exist, so they were not created with them)."""
    from tavelo_client.platform_store.accounts import hash_kept_tokens

    for index in PlatformFiles.__table__.indexes:
        index.create(connection, checkfirst=True)
    return hash_kept_tokens(connection)


# The transfer endpoints' records live in a module of their own.
from tavelo_client.platform_store.transfer import PlatformDatasets, PlatformFiles  # noqa: E402,F401
