#!/usr/bin/env bash
# Sets everything up and runs the agent's main job, the sync loop.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
exec .venv/bin/python -m tavelo_sync_agent "$@"
