#!/usr/bin/env bash
# Makes the Python module of a build tree importable by the user's python3:
# writes animctrl-build.pth, naming the build's module directory, into the
# user site-packages of the interpreter the module was built for (any
# CPython of that version reads it). Does nothing when the build has no
# module. `cmake --install` is the way to install it for good.
#
# Usage: scripts/python-dev-path.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: python-dev-path.sh BUILD_DIR}" && pwd)
moddir="$build/python"
compgen -G "$moddir/animctrl*.so" >/dev/null || exit 0
python=$(sed -n 's/^ANIMCTRL_PYTHON_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
[[ -x ${python:-} ]] || python=python3
site=$("$python" -m site --user-site)
# Not being able to write there only costs the convenience: warn, go on.
if mkdir -p "$site" 2>/dev/null && echo "$moddir" >"$site/animctrl-build.pth" 2>/dev/null; then
  echo "python-dev-path.sh: $python (and any CPython of its version) imports animctrl from $moddir"
else
  echo "python-dev-path.sh: cannot write $site/animctrl-build.pth; use PYTHONPATH=$moddir" >&2
fi
