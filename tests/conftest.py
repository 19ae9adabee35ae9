import os

import pytest
import sys
import tempfile
from pathlib import Path

# Nothing a test runs may touch the user's own shared-data folder: point the
# client library at a throw-away one before any agent module loads.
os.environ["TAVELO_SHARED_DATA_DIR"] = tempfile.mkdtemp(prefix="tavelo-shared-")
os.environ.pop("SYNC_AGENT_DATABASE_URL", None)
# The platform stand-in's store then lies below that folder too, and answers at once.
os.environ.pop("TAVELO_PLATFORM_DIR", None)
os.environ.pop("TAVELO_PLATFORM_LATENCY", None)

# Extension modules built only for the tests (see tests/native) live in the
# build folder, never in the installed package.
TEST_MODULES = Path(os.environ.get("TAVELO_TEST_MODULES", Path(__file__).parent.parent / "build" / "tests-native"))
sys.path.insert(0, str(TEST_MODULES))


@pytest.fixture
async def fresh_db(tmp_path, monkeypatch):
    """Points the database module at a new database file below tmp_path."""
    import tavelo_sync_agent.db as db

    url = f"sqlite+aiosqlite:///{tmp_path}/nested/sql/sync_agent.db"
    monkeypatch.setattr(db, "DATABASE_URL", url)
    monkeypatch.setattr(db, "ENGINE", None)
    monkeypatch.setattr(db, "SESSION_LOCAL", None)
    yield tmp_path
    if db.ENGINE is not None:
        await db.ENGINE.dispose()
