#!/usr/bin/env bash
# Builds the library and its test suite twice with GCC's sanitizers and runs
# the suite in each build:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (+ LeakSanitizer at exit),
#      halting on the first error (-fno-sanitize-recover=all);
#   2. ThreadSanitizer, halting on the first data race.
# Only Debian packages are used: g++ ships libasan, libubsan and libtsan.
#
# Usage: scripts/sanitizers.sh [--asan-only | --tsan-only] [-j JOBS]
# Build directories: $SAN_BUILD_DIR/asan and $SAN_BUILD_DIR/tsan (default
# build/sanitizers/). Exits non-zero when a build or a test fails.
#
# Left out of both runs: FrameAllocations (tests/anim/alloc_test.cpp replaces
# the global operator new to count allocations, which the sanitizers'
# allocators and their own bookkeeping make meaningless) and every suite of a
# test file that includes support/run_tool.h (those run the animctrl-run tool,
# which these builds do not build); the list is taken from the sources, so a
# new suite of that kind is left out without editing this script.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

mode=both
jobs=$(nproc)
while (($#)); do
  case "$1" in
    --asan-only) mode=asan; shift ;;
    --tsan-only) mode=tsan; shift ;;
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "sanitizers.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

out=${SAN_BUILD_DIR:-$repo/build/sanitizers}
excluded='FrameAllocations.*'
for suite in $(grep -l 'support/run_tool.h' tests/*/*.cpp |
               xargs sed -nE 's/^TEST(_F|_P)?\(([A-Za-z0-9_]+),.*/\2/p' | sort -u); do
  excluded+=":$suite.*"
done

say() { echo "sanitizers.sh: $*"; }

# ---- Packages: the project's build dependencies, and the sanitizer
# runtimes of the installed g++ (normally already pulled in by it).
scripts/install-deps.sh
gccver=$(g++ -dumpversion | cut -d. -f1)
need=()
for lib in asan ubsan tsan; do
  if [[ ! -e "$(g++ -print-file-name=lib$lib.so)" || "$(g++ -print-file-name=lib$lib.so)" == "lib$lib.so" ]]; then
    need+=("libgcc-$gccver-dev")
    break
  fi
done
if ((${#need[@]})); then
  say "installing ${need[*]} (sanitizer runtimes of g++ $gccver)"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# Configures and builds the test suite in $1 with sanitizer flags $2.
build() {
  local dir=$1 flags=$2
  rm -f "$dir.test.log"
  say "configuring $dir with -O1 -g1 $flags"
  cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=None \
    -DANIMCTRL_BUILD_TOOLS=OFF -DANIMCTRL_BUILD_BENCH=OFF -DANIMCTRL_BUILD_TESTS=ON \
    "-DCMAKE_CXX_FLAGS=-O1 -g1 -fno-omit-frame-pointer $flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; return 1; }
  say "building animctrl_tests in $dir ($jobs jobs)"
  cmake --build "$dir" -j"$jobs" --target animctrl_tests >"$dir.build.log" 2>&1 ||
    { tail -60 "$dir.build.log" >&2; return 1; }
}

# Runs the suite of build $1 with the filter $2; the log goes to $1.test.log.
run_suite() {
  local dir=$1 filter=$2 rc=0
  rm -f "$dir.test.log"
  say "running $dir/tests/animctrl_tests --gtest_filter='$filter'"
  (cd "$dir" && ANIMCTRL_BINARY_DIR="$dir" ./tests/animctrl_tests --gtest_filter="$filter" \
    --gtest_color=no >"$dir.test.log" 2>&1) || rc=$?
  if ((rc != 0)) && grep -q "unexpected memory mapping" "$dir.test.log"; then
    # ThreadSanitizer cannot map its shadow with high mmap randomisation;
    # run once more with address-space randomisation off.
    say "ThreadSanitizer could not map its memory; retrying without ASLR"
    rc=0
    (cd "$dir" && ANIMCTRL_BINARY_DIR="$dir" setarch "$(uname -m)" -R ./tests/animctrl_tests \
      --gtest_filter="$filter" --gtest_color=no >"$dir.test.log" 2>&1) || rc=$?
  fi
  grep -E '^\[  (PASSED|FAILED) ' "$dir.test.log" || true
  grep -E '^\[==========\] .* ran' "$dir.test.log" || true
  if ((rc != 0)); then
    say "FAILED in $dir (exit $rc); the first report:"
    grep -n -m1 -A40 -E 'ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:|\[  FAILED  \]' \
      "$dir.test.log" >&2 || tail -60 "$dir.test.log" >&2
  fi
  return $rc
}

mkdir -p "$out"
status=0
passed=0
failed=0
skipped=0
# Adds the counts of the suite log $1 to the totals; a run that died before
# its summary counts as one failure.
count() {
  local p f k
  p=$(grep -oE '^\[  PASSED  \] [0-9]+' "$1" | awk '{print $NF}' | tail -1 || true)
  f=$(grep -oE '^\[  FAILED  \] [0-9]+ tests?, listed below' "$1" | awk '{print $4}' | tail -1 ||
    true)
  k=$(grep -oE '^\[  SKIPPED \] [0-9]+ tests?, listed below' "$1" | awk '{print $4}' | tail -1 ||
    true)
  passed=$((passed + ${p:-0}))
  skipped=$((skipped + ${k:-0}))
  if [[ -z "$p" && -z "$f" ]]; then f=1; fi
  failed=$((failed + ${f:-0}))
}
results=()
start=$SECONDS

if [[ $mode != tsan ]]; then
  t0=$SECONDS
  export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  if build "$out/asan" "-fsanitize=address,undefined -fno-sanitize-recover=all" &&
     run_suite "$out/asan" "-$excluded"; then
    results+=("ASan+UBSan+LSan: passed ($((SECONDS - t0)) s)")
  else
    results+=("ASan+UBSan+LSan: FAILED ($((SECONDS - t0)) s)")
    status=1
  fi
  if [[ -f "$out/asan.test.log" ]]; then count "$out/asan.test.log"; else failed=$((failed + 1)); fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [[ $mode != asan ]]; then
  t0=$SECONDS
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4
  if build "$out/tsan" "-fsanitize=thread" && run_suite "$out/tsan" "-$excluded"; then
    results+=("TSan: passed ($((SECONDS - t0)) s)")
  else
    results+=("TSan: FAILED ($((SECONDS - t0)) s)")
    status=1
  fi
  if [[ -f "$out/tsan.test.log" ]]; then count "$out/tsan.test.log"; else failed=$((failed + 1)); fi
  unset TSAN_OPTIONS
fi

for r in "${results[@]}"; do say "$r"; done
say "total $((SECONDS - start)) s; logs in $out/*.log"
# A run that failed without a test failure (a sanitizer report ends the
# process) still counts as failed.
if ((status != 0 && failed == 0)); then failed=1; fi
echo "sanitizers: $passed passed, $failed failed, $skipped skipped"
exit $status
