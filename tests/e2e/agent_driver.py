"""Runs the agent's launcher as `python -m tavelo_sync_agent` would, with the loop's waits cut
short: the loop still logs its real delays ("waiting for 20 seconds"), but sleeps at most
MAX_WAIT, so a test sees recovery without waiting for it."""

import asyncio
import sys
import types

MAX_WAIT = 0.2


async def short_sleep(seconds, *args, **kwargs):
    await asyncio.sleep(min(seconds, MAX_WAIT))


def main() -> int:
    import tavelo_sync_agent.run as run
    from tavelo_sync_agent.__main__ import main as launch

    # The loop looks its sleep up on the module at every wait.
    run.asyncio = types.SimpleNamespace(sleep=short_sleep)
    return launch(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
