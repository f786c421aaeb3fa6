#!/usr/bin/env bash
# Builds the WebAssembly module of the live page (animctrl-run live) with
# Debian's emscripten: build/wasm/animctrl_live.js.
# Usage: scripts/build-wasm.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/wasm}"
if ! command -v emcmake >/dev/null; then
  echo "build-wasm.sh: emscripten is not installed (scripts/install-deps.sh --for-tests installs it)" >&2
  exit 1
fi
# emscripten's JavaScript optimiser needs Debian's acorn module, which a
# node that is not Debian's own does not find by itself.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"
emcmake cmake -S tools/live -B "$out" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" -j"${JOBS:-3}"
echo "built $out/animctrl_live.js"
