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
.venv/bin/python -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=3.1" cmake ninja
# The build imports the built modules to write their type stubs, so the
# package's dependencies are in place before it is built.
.venv/bin/python scripts/requirements.py | xargs -d '\n' .venv/bin/python -m pip install --quiet
.venv/bin/python -m pip install --quiet --no-build-isolation ".[test]"
