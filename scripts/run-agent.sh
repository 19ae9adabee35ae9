#!/usr/bin/env bash
# Sets everything up and runs the agent's main job, the sync loop.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
repository=$PWD

bash scripts/setup.sh
# Back in the caller's folder, so that a relative FOLDER means what the caller typed; -P keeps
# that folder off the import path, so the installed package is the one imported.
cd "$caller"
exec "$repository/.venv/bin/python" -P -m tavelo_sync_agent "$@"
