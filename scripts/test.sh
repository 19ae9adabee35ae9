#!/usr/bin/env bash
# Sets everything up and runs the tests: installs the agent (scripts/setup.sh),
# builds the test-only extension modules into build/tests-native, runs pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
cmake -S tests/native -B build/tests-native -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPython_EXECUTABLE="$PWD/.venv/bin/python" > /dev/null
cmake --build build/tests-native

# Run from outside the checkout so the tests import the installed package.
status=0
.venv/bin/python -m pytest "$@" || status=$?
if [ "$status" -eq 5 ]; then
    echo "pytest collected no tests"
    status=0
fi
exit "$status"
