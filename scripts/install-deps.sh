#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: when every
# package is already installed it does nothing (no apt-get update).
# Usage: scripts/install-deps.sh [--for-tests]
#   --for-tests also installs what the tests use beyond the build: a headless
#   browser for the page test, the glTF/assimp/Eigen libraries of the importer,
#   assimp's sample models, pybind11, numpy and pytest for the Python module,
#   emscripten for the live page's WebAssembly build (the native build
#   never needs it), and python3-jsonschema for the schemas' test.
set -euo pipefail

packages=(build-essential cmake pkg-config rapidjson-dev libgtest-dev googletest
          libbenchmark-dev libcli11-dev python3 libtbb-dev)
if [[ "${1:-}" == "--for-tests" ]]; then
  packages+=(chromium libtinygltf-dev libassimp-dev libeigen3-dev assimp-testmodels)
  # The Python module and its tests (python3-matplotlib, for the example's
  # plot, stays optional).
  packages+=(pybind11-dev python3-dev python3-numpy python3-pytest)
  # The live page's WebAssembly build.
  packages+=(emscripten)
  # The JSON Schemas' test.
  packages+=(python3-jsonschema)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if (( ${#missing[@]} == 0 )); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
