"""The platform's accounts: which API token it issued to which user, and which it revoked.

The platform keeps only the SHA-256 of a token: a copy of its database gives nobody a token.
A plain hash suffices, as tokens are long random strings, not passwords one could guess.
"""

import hashlib
import hmac

from sqlalchemy import Connection, bindparam, inspect, select
from sqlalchemy.dialects.sqlite import insert

from tavelo_client.platform_store.database import platform_reading, platform_session, platform_writing
from tavelo_client.platform_store.tables import UserRow
from tavelo_client.remote.errors.tokens import TokenInvalid, TokenRevoked


USERS = UserRow.__table__
SELECT_USER = select(USERS.c.token_sha256, USERS.c.revoked).where(USERS.c.sub == bindparam("sub"))


def token_hash(api_token: str) -> str:
    return hashlib.sha256(api_token.encode()).hexdigest()


def register_user(sub: str, api_token: str) -> None:
    """Issue ``api_token`` to the user (a fresh token replaces the old one and is valid). One
    statement, so that two processes issuing a token to a new user at once both succeed."""
    issued = {"token_sha256": token_hash(api_token), "revoked": False}
    statement = insert(USERS).values(sub=sub, **issued).on_conflict_do_update(index_elements=[USERS.c.sub], set_=issued)
    with platform_writing() as connection:
        connection.execute(statement)


def revoke_token(sub: str) -> None:
    with platform_session() as session:
        row = session.get(UserRow, sub)
        if row is not None:
            row.revoked = True


def authenticate(sub: str, api_token: str) -> None:
    """Accept the token only if the platform issued it to that user and did not revoke it."""
    with platform_reading() as connection:
        row = connection.execute(SELECT_USER, {"sub": sub}).first()
    if row is None or not hmac.compare_digest(row.token_sha256, token_hash(api_token)):
        raise TokenInvalid(f"The platform did not issue this token to {sub!r}")
    if row.revoked:
        raise TokenRevoked(f"The token of {sub!r} was revoked")


def hash_kept_tokens(connection: Connection) -> bool:
    """Replaces the tokens an earlier stand-in kept in the clear by their hashes, overwriting the
    pages that held them; true when there were such tokens."""
    if "api_token" not in {column["name"] for column in inspect(connection).get_columns("users")}:
        return False
    connection.connection.driver_connection.create_function("token_hash", 1, token_hash, deterministic=True)
    connection.exec_driver_sql("PRAGMA secure_delete=ON")
    connection.exec_driver_sql("ALTER TABLE users ADD COLUMN token_sha256 VARCHAR")
    connection.exec_driver_sql("UPDATE users SET token_sha256 = token_hash(coalesce(api_token, ''))")
    connection.exec_driver_sql("ALTER TABLE users DROP COLUMN api_token")
    return True
