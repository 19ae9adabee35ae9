#!/usr/bin/env bash
# Runs every benchmark in bench/ after setting up and building (as the test
# command does, for the bridge's probe module). Each prints its own ratios
# against a baseline measured in the same run. Arguments are passed to none;
# run a single benchmark by hand for its options (`python bench/NAME.py --help` gives its
# usage and what it measures).
# Benchmarks never run in CI: some build large databases or files first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
cmake -S tests/native -B build/tests-native -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPython_EXECUTABLE="$PWD/.venv/bin/python" > /dev/null
cmake --build build/tests-native > /dev/null

for benchmark in bench/[!_]*.py; do
    echo "== $benchmark"
    .venv/bin/python "$benchmark"
done
