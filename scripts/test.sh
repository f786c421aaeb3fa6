#!/usr/bin/env bash
# Installs what is missing, builds everything (library, tools, tests,
# benchmarks, the Python module), makes the module importable by the user's
# python3 and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --for-tests
jobs=$(nproc)
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j"$jobs"
scripts/python-dev-path.sh build/test
ctest --test-dir build/test --output-on-failure -j"$jobs"
