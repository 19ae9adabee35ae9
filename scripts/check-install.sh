#!/usr/bin/env bash
# Installs the agent the standard way into a brand-new virtual environment, with PyPI
# alone: `python -m build` makes the sdist of this checkout and a wheel from that sdist
# (in pip's isolated build environment), pip installs the wheel with the client-library
# stand-in and the backend plug-ins, every module is imported, and the installed stubs
# are checked (scripts/check-types.sh). It compiles everything once more.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-python3.11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$PYTHON" -m venv "$work/venv"
venv="$work/venv/bin/python"
"$venv" -m pip install --quiet --upgrade pip
"$venv" -m pip install --quiet build "mypy>=1.18"
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} "$venv" -m build --outdir "$work/dist" "$root" > "$work/build.log" \
    || { tail -n 40 "$work/build.log"; exit 1; }
"$venv" -m pip install --quiet "$work"/dist/*.whl "$root/platform_layer/tavelo_client" \
    "$root/platform_layer/tavelo_sync_agent_native" "$root/platform_layer/tavelo_sync_agent_folderbase"

cd "$work"
modules=$(sed -n 's/^add_agent_module(\(.*\))$/\1/p' "$root/src/tavelo_sync_agent/modules.cmake")
TAVELO_SHARED_DATA_DIR="$work/shared" "$venv" -c '
import importlib, sys
for name in sys.argv[1:]:
    importlib.import_module(name)
print(f"installed from the sdist: {len(sys.argv) - 1} modules import")' $modules
bash "$root/scripts/check-types.sh" "$venv"
