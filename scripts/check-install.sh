#!/usr/bin/env bash
# Installs the agent the standard way into a brand-new virtual environment:
# `python -m build` makes the sdist of this checkout and a wheel from that sdist (in pip's
# isolated build environment), pip installs the wheel with the client-library stand-in and
# the backend plug-ins, every module is imported, and the installed stubs are checked
# (scripts/check-types.sh). It compiles everything once more. Every package comes from the
# indexes pip is configured with (PyPI, unless pip's configuration or PIP_* variables name
# others or more), nothing from the checkout's .venv. In a git checkout, the sdist must hold
# what git tracks: every tracked file, and nothing from beside the repository's own files and
# folders (a virtual environment made in the checkout, say).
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
if git -C "$root" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    tar -tzf "$work"/dist/*.tar.gz | sed 's|^[^/]*/||; /\/$/d; /^$/d' | sort > "$work/sdist.txt"
    git -C "$root" ls-files | sort > "$work/tracked.txt"
    missing=$(comm -23 "$work/tracked.txt" "$work/sdist.txt")
    foreign=$(comm -23 <(cut -d/ -f1 "$work/sdist.txt" | sort -u) <(cut -d/ -f1 "$work/tracked.txt" | sort -u) |
        grep -vx PKG-INFO || true)
    if [ -n "$missing$foreign" ]; then
        echo "the sdist lacks tracked files: ${missing:-none}" >&2
        echo "the sdist holds what the repository does not: ${foreign:-nothing}" >&2
        echo "(pyproject.toml's sdist.exclude names the repository's own top-level files and folders)" >&2
        exit 1
    fi
fi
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
