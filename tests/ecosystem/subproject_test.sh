#!/usr/bin/env bash
# Builds tests/ecosystem/subproject, which takes animctrl in through ROUTE
# (add_subdirectory or FetchContent), and runs the getting-started example
# it builds. No build type: the library compiles unoptimised, which is all
# this route needs and keeps the test quick.
#
# Usage: subproject_test.sh ROUTE SOURCE_DIR WORK_DIR CXX CMAKE
set -euo pipefail
route=$1 src=$2 work=$3 cxx=$4 cmake=$5

fail() {
  echo "subproject_test ($route): $*" >&2
  exit 1
}
rm -rf "$work"
mkdir -p "$work"
"$cmake" -S "$src/tests/ecosystem/subproject" -B "$work" -DROUTE="$route" \
  -DANIMCTRL_SOURCE="$src" -DEXAMPLE="$src/tests/ecosystem/getting_started_example.cpp" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "the consumer does not configure"; }
"$cmake" --build "$work" -j 2 >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; fail "the consumer does not build"; }
"$work/getting_started" "$src/examples/basic.json" >"$work/run.txt" ||
  fail "the example fails: $(cat "$work/run.txt")"
grep -q "^animctrl .*: 61 bones" "$work/run.txt" ||
  fail "unexpected output of the example: $(head -n 3 "$work/run.txt")"
echo "subproject_test: $route builds and runs the example"
