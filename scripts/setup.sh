#!/usr/bin/env bash
# Creates the virtual environment (.venv) with the machine's Python 3.11 and
# installs the agent into it, compiled from this checkout. Re-running it after
# an edit recompiles only what changed (the build folder is kept).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3.11}
if [ ! -x .venv/bin/python ]; then
    "$PYTHON" -m venv .venv
fi
.venv/bin/python -m pip install --quiet --upgrade pip
# Build tools live in the environment so that rebuilds reuse the build folder.
.venv/bin/python -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=3.1,<3.2" cmake ninja "hatchling>=1.18"
# The package's dependencies and the stand-in for the platform's client library,
# which the modules import, in place before the package (and the tests) use them.
.venv/bin/python scripts/requirements.py | xargs -d '\n' .venv/bin/python -m pip install --quiet
.venv/bin/python -m pip install --quiet --no-build-isolation ./platform_layer/tavelo_client
.venv/bin/python -m pip install --quiet --no-build-isolation ".[test]"
# The stand-in for the platform's client library is a distribution of its own, never part of
# the agent's wheel. Installed once more after the agent, so that replacing an older agent
# wheel that still carried its files cannot leave it without them.
.venv/bin/python -m pip install --quiet --no-build-isolation --no-deps --force-reinstall ./platform_layer/tavelo_client
# The backend plug-ins the agent's default and folder sources use: distributions of their own,
# found through their entry points like any installed plug-in.
.venv/bin/python -m pip install --quiet --no-build-isolation --no-deps \
    ./platform_layer/tavelo_sync_agent_native ./platform_layer/tavelo_sync_agent_folderbase
