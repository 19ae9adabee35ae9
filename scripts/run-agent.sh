#!/usr/bin/env bash
# Sets everything up and runs the agent's main job, the sync loop. The setup runs only when
# something it builds from changed since the last one (scripts/setup.sh --if-changed).
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
repository=$PWD

# --help and --version only read the installed launcher: once the package is installed, they
# answer at once instead of after a reinstall.
asks_only() {
    local argument
    for argument in "$@"; do
        case $argument in
            --) return 1 ;;
            -h | --help | --version) return 0 ;;
        esac
    done
    return 1
}

if ! { asks_only "$@" && .venv/bin/python -P -c "import tavelo_sync_agent.__main__" 2>/dev/null; }; then
    bash scripts/setup.sh --if-changed
fi
# Back in the caller's folder, so that a relative FOLDER means what the caller typed; -P keeps
# that folder off the import path, so the installed package is the one imported.
cd "$caller"
exec "$repository/.venv/bin/python" -P -m tavelo_sync_agent "$@"
