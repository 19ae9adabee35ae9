"""Starts the sync agent in this process: runs the sync loop until it stops."""
import asyncio
import importlib
import importlib.util
import sys


def main() -> int:
    if importlib.util.find_spec("tavelo_sync_agent.run") is None:
        print(
            "The sync loop is not built yet: this build of the agent has no "
            "tavelo_sync_agent.run module, so there is nothing to run.",
            file=sys.stderr,
        )
        return 2
    run = importlib.import_module("tavelo_sync_agent.run")
    asyncio.run(run.sync_loop())
    return 0


if __name__ == "__main__":
    sys.exit(main())
