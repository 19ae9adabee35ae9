import pytest

import tavelo_sync_agent.db as db
from parcelings_support import Statements


@pytest.fixture
async def session(fresh_db):
    async with db.get_db_session_context() as session:
        yield session


@pytest.fixture
async def statements(session):
    await session.connection()  # binds the session, so its engine is known
    recorder = Statements(session)
    yield recorder
    recorder.close()
