"""Type stub of tavelo_sync_agent.db, written from the built module."""
# Written by src/bridge/make_stubs.py; edit the module, not this file.
from sqlalchemy.ext.asyncio.engine import create_async_engine as create_async_engine
from sqlalchemy.ext.asyncio.session import AsyncSession as AsyncSession
from sqlalchemy.ext.asyncio.session import async_sessionmaker as async_sessionmaker
from tavelo_client.settings.shared_data import shared_data_dir as shared_data_dir
import contextlib
import typing

DATABASE_URL: str
ENGINE: typing.Any
SESSION_LOCAL: typing.Any
class AgentSession(AsyncSession):
    """The agent's session: an AsyncSession whose failed commit rolls back."""
    async def commit(self) -> typing.Any: ...
def load_engine() -> typing.Any: ...
def get_db_session() -> typing.AsyncGenerator[AsyncSession, None]: ...
@contextlib.asynccontextmanager
def get_db_session_context() -> typing.AsyncGenerator[AsyncSession, None]: ...
