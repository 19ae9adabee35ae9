"""The platform's accounts: which API token it issued to which user, and which it revoked."""

from sqlalchemy import select

from tavelo_client.platform_store.database import platform_session
from tavelo_client.platform_store.tables import UserRow
from tavelo_client.remote.errors.tokens import TokenInvalid, TokenRevoked


def register_user(sub: str, api_token: str) -> None:
    """Issue ``api_token`` to the user (a fresh token replaces the old one and is valid)."""
    with platform_session() as session:
        session.merge(UserRow(sub=sub, api_token=api_token, revoked=False))


def revoke_token(sub: str) -> None:
    with platform_session() as session:
        row = session.get(UserRow, sub)
        if row is not None:
            row.revoked = True


def authenticate(sub: str, api_token: str) -> None:
    """Accept the token only if the platform issued it to that user and did not revoke it."""
    with platform_session() as session:
        row = session.scalars(select(UserRow).where(UserRow.sub == sub)).one_or_none()
    if row is None or row.api_token != api_token:
        raise TokenInvalid(f"The platform did not issue this token to {sub!r}")
    if row.revoked:
        raise TokenRevoked(f"The token of {sub!r} was revoked")
