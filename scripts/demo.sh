#!/usr/bin/env bash
# Installs what is missing, builds the library and the runner in Release, and
# plays the bundled character example, writing an HTML page to look at.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DANIMCTRL_BUILD_TESTS=OFF \
  -DANIMCTRL_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target animctrl-run
mkdir -p out
build/release/tools/animctrl-run play examples/character.json --root examples/ \
  --script examples/character_script.json --out out/character.jsonl --html out/character.html
echo
echo "Open $(pwd)/out/character.html in a browser to watch the run."
