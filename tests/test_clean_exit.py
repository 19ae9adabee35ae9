"""A host that imports the agent's modules and exits sees nothing printed:
no leak reports of the binding library, no warnings of unreleased objects."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tavelo_sync_agent

PACKAGE = Path(tavelo_sync_agent.__file__).parent
COMPILED = sorted(
    ".".join(("tavelo_sync_agent", *path.relative_to(PACKAGE).parts[:-1], path.name.split(".")[0]))
    for path in PACKAGE.rglob("*.so")
)

USE_THE_STORE = """
import asyncio
import tavelo_sync_agent.crud.feedsets as feedsets
import tavelo_sync_agent.db as db
from tavelo_sync_agent.backends.backends import get_sync_backends

async def main():
    asyncio.get_running_loop().slow_callback_duration = 60  # migrations at first use are slow
    async with db.get_db_session_context() as session:
        await feedsets.crud_feedsets.list_feedsets(session)
    await db.ENGINE.dispose()

get_sync_backends()
asyncio.run(main())
"""


def run_silently(code, options, tmp_path):
    env = {**os.environ, "TAVELO_SHARED_DATA_DIR": str(tmp_path)}
    env.pop("SYNC_AGENT_DATABASE_URL", None)
    result = subprocess.run([sys.executable, *options, "-c", code], capture_output=True, text=True, env=env,
                            cwd=tmp_path, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize(
    "code",
    [f"import {', '.join(COMPILED)}", USE_THE_STORE],
    ids=["import-all", "use-the-store"],
)
@pytest.mark.parametrize("options", [[], ["-X", "dev"]], ids=["plain", "dev-mode"])
def test_the_interpreter_exits_silently(code, options, tmp_path):
    run_silently(code, options, tmp_path)


# Alone, since what a module releases at exit depends on which others are
# still there to release theirs.
@pytest.mark.parametrize("dotted", COMPILED)
def test_importing_one_module_exits_silently(dotted, tmp_path):
    run_silently(f"import {dotted}", [], tmp_path)
