#!/usr/bin/env bash
# Checks the installed package's type stubs as a host's type checker sees them:
# mypy.stubtest compares each compiled module with its stub (only what a stub cannot
# express is allowed, in scripts/stubtest-allowlist.txt), and a small host script
# (tests/typing/host.py) must pass `mypy --strict`.
#
#     bash scripts/check-types.sh [PYTHON]    # default .venv/bin/python; needs mypy installed
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=${1:-$root/.venv/bin/python}
modules=$(sed -n 's/^add_agent_module(\(.*\))$/\1/p' "$root/src/tavelo_sync_agent/modules.cmake")

# Outside the checkout, so that the installed package is what is checked; loading the
# modules touches no state, but any that did would land in this folder.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# shellcheck disable=SC2086  # one argument per module
TAVELO_SHARED_DATA_DIR="$work/shared" "$python" -m mypy.stubtest --mypy-config-file "$root/pyproject.toml" \
    --allowlist "$root/scripts/stubtest-allowlist.txt" $modules
"$python" -m mypy --strict --config-file "$root/pyproject.toml" "$root/tests/typing/host.py"
