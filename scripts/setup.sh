#!/usr/bin/env bash
# Creates the virtual environment (.venv) with the machine's Python 3.11 and
# installs the agent into it, compiled from this checkout, saying what it does
# step by step (and showing the build tool's progress while it compiles).
# Re-running it after an edit recompiles only what changed (the build folder is
# kept).
#
#     bash scripts/setup.sh [--if-changed]
#
# --if-changed: nothing is done when none of the files the setup builds from
# (tracked or not; what .gitignore leaves out aside) changed since the last
# setup that succeeded, and .venv is still there. scripts/run-agent.sh starts
# that way; scripts/test.sh always sets up.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3.11}
# What the package, its dependencies and the plug-ins it installs are built from.
INPUTS=(pyproject.toml CMakeLists.txt src platform_layer scripts/setup.sh scripts/requirements.py)
STAMP=.venv/setup-inputs.sha256
LOG=build/setup.log

step() { echo "setup: $*"; }

# One hash of the name and content of every input file; a file that went missing counts.
inputs_hash() {
    {
        if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
            git ls-files -z --cached --others --exclude-standard -- "${INPUTS[@]}"
        else
            find "${INPUTS[@]}" -name __pycache__ -prune -o -type f -print0
        fi
    } | sort -zu | xargs -0 -r sha256sum -- 2>&1 | sha256sum | cut -d' ' -f1
}

inputs=$(inputs_hash || true)
if [ "${1:-}" = --if-changed ] && [ -x .venv/bin/python ] && [ "$(cat "$STAMP" 2> /dev/null)" = "$inputs" ]; then
    step "nothing changed since the last setup ($STAMP), skipped"
    exit 0
fi

if [ ! -x .venv/bin/python ]; then
    step "creating .venv with $PYTHON"
    "$PYTHON" -m venv .venv
fi
rm -f "$STAMP"
step "build tools: pip, scikit-build-core, nanobind, cmake, ninja, hatchling"
.venv/bin/python -m pip install --quiet --upgrade pip
# Build tools live in the environment so that rebuilds reuse the build folder.
.venv/bin/python -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=3.1,<3.2" cmake ninja "hatchling>=1.18"
# The package's dependencies and the stand-in for the platform's client library,
# which the modules import, in place before the package (and the tests) use them.
step "the agent's dependencies (pyproject.toml)"
.venv/bin/python scripts/requirements.py | xargs -d '\n' .venv/bin/python -m pip install --quiet
step "the client-library stand-in (platform_layer/tavelo_client)"
.venv/bin/python -m pip install --quiet --no-build-isolation ./platform_layer/tavelo_client

# pip passes the build tool's output on with -v: its progress lines ([3/40] ...) are shown, all
# of it goes to the log, whose end is shown when the build fails.
step "compiling and installing the agent (the first build takes a few minutes; a later one"
step "recompiles only what changed); the build's whole output goes to $LOG"
mkdir -p build
if ! .venv/bin/python -m pip install -v --no-build-isolation ".[test]" 2>&1 | tee "$LOG" |
    { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; }; then
    tail -n 40 "$LOG"
    step "the build failed; its whole output is in $LOG"
    exit 1
fi

# The stand-in for the platform's client library is a distribution of its own, never part of
# the agent's wheel. Installed once more after the agent, so that replacing an older agent
# wheel that still carried its files cannot leave it without them.
.venv/bin/python -m pip install --quiet --no-build-isolation --no-deps --force-reinstall ./platform_layer/tavelo_client
# The backend plug-ins the agent's default and folder sources use: distributions of their own,
# found through their entry points like any installed plug-in.
step "the backend plug-ins (platform_layer/tavelo_sync_agent_native, platform_layer/tavelo_sync_agent_folderbase)"
.venv/bin/python -m pip install --quiet --no-build-isolation --no-deps \
    ./platform_layer/tavelo_sync_agent_native ./platform_layer/tavelo_sync_agent_folderbase
echo "$inputs" > "$STAMP"
step "done"
