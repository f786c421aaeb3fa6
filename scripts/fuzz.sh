#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (ASan + UBSan, the library
# sources compiled straight into each binary), replays the saved regression
# inputs, then runs each target for a given time.
#
# Usage: scripts/fuzz.sh [-t SECONDS] [-j JOBS] [--build-only] [TARGET...]
#   -t SECONDS    run time of each target (default: $FUZZ_SECONDS or 20)
#   -j JOBS       parallel fuzzing processes per target (default: $FUZZ_JOBS or 1)
#   --build-only  build and replay the regressions, do not fuzz
#   TARGET        pipeline, mask, clip (default: all three)
# The build, the growing corpora, logs and crash artifacts live in
# $FUZZ_BUILD_DIR (default build-fuzz/); fuzz/corpus/<target>/ holds the
# seeds and is only read. Exits non-zero when a target crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-1}
build_only=0
targets=()
while (($#)); do
  case "$1" in
    -t) seconds=$2; shift 2 ;;
    -t*) seconds=${1#-t}; shift ;;
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(pipeline mask clip)

out=${FUZZ_BUILD_DIR:-$repo/build-fuzz}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# ---- Tools: Debian's clang and its compiler runtime (libFuzzer, sanitizers).
need=()
command -v clang++ >/dev/null 2>&1 || need+=(clang)
if command -v clang++ >/dev/null 2>&1; then
  fuzzer_rt=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
  [[ -f "$fuzzer_rt" ]] || need+=(libclang-rt-14-dev)
else
  need+=(libclang-rt-14-dev)
fi
[[ -f /usr/include/rapidjson/document.h ]] || need+=(rapidjson-dev)
if ((${#need[@]})); then
  echo "fuzz.sh: installing ${need[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang "${need[@]}" >/dev/null
fi

# ---- Build.
cxx=clang++
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -fsanitize-ignorelist=$repo/fuzz/ubsan_ignorelist.txt"
# ReleaseNodeDef<T> destroys through the exact type, which clang flags anyway.
cxxflags="-std=c++17 -O1 -g -Wall -Wextra -Wno-delete-non-abstract-non-virtual-dtor $san \
  -fsanitize=fuzzer-no-link \
  -DRAPIDJSON_HAS_STDSTRING=1 -I$repo"
echo "fuzz.sh: compiling the library with: $cxx $cxxflags"
mapfile -t sources < <(cd "$repo" && find framework/baselib framework/runtime framework/clipmgr \
  anim graph pose nodes sm -name '*.cpp' | sort)
mkdir -p "$out/obj"
stamp="$out/obj/flags"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$cxxflags" ]]; then
  rm -rf "$out/obj"
  mkdir -p "$out/obj"
  echo "$cxxflags" >"$stamp"
fi
compile_one() {
  local src=$1 obj
  obj="$out/obj/${src//\//_}.o"
  # Rebuild when the source or any project header is newer than the object.
  if [[ -f "$obj" && "$obj" -nt "$repo/$src" ]] &&
     [[ -z $(find "$repo/host" "$repo/anim" "$repo/graph" "$repo/pose" "$repo/nodes" "$repo/sm" \
               -name '*.h' -newer "$obj" -print -quit) ]]; then
    return 0
  fi
  # shellcheck disable=SC2086
  $cxx $cxxflags -c "$repo/$src" -o "$obj"
}
export -f compile_one
export cxx cxxflags out repo
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c 'compile_one "$@"' _ {}
objects=()
for src in "${sources[@]}"; do objects+=("$out/obj/${src//\//_}.o"); done

for t in "${targets[@]}"; do
  src="$repo/fuzz/${t}_fuzzer.cpp"
  [[ -f "$src" ]] || { echo "fuzz.sh: no target $t ($src)" >&2; exit 2; }
  echo "fuzz.sh: linking $out/${t}_fuzzer"
  # shellcheck disable=SC2086
  $cxx $cxxflags -fsanitize=fuzzer -DANIMCTRL_EXAMPLES_DIR="\"$repo/examples/\"" \
    "$src" "${objects[@]}" -lpthread -o "$out/${t}_fuzzer"
done

# ---- Run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TMPDIR="$out/tmp.$$"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
status=0
summary=()
ok=0
bad=0
for t in "${targets[@]}"; do
  bin="$out/${t}_fuzzer"
  dict="$repo/fuzz/dict/$t.dict"
  opts=(-timeout=10 -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1)
  [[ -f "$dict" ]] && opts+=("-dict=$dict")

  regress="$repo/fuzz/regressions/$t"
  if compgen -G "$regress/*" >/dev/null; then
    echo "fuzz.sh: $t: replaying $(find "$regress" -type f | wc -l) saved regression input(s)"
    if ! "$bin" "${opts[@]}" "$regress"/* >"$out/$t-regressions.log" 2>&1; then
      echo "fuzz.sh: $t: a saved regression input fails again; see $out/$t-regressions.log" >&2
      tail -40 "$out/$t-regressions.log" >&2
      status=1
      bad=$((bad + 1))
      continue
    fi
  fi
  if ((build_only)); then
    ok=$((ok + 1))
    continue
  fi

  corpus="$out/corpus/$t"
  artifacts="$out/artifacts/$t/"
  logs="$out/logs/$t"
  mkdir -p "$corpus" "$artifacts" "$logs"
  rm -f "$logs"/*.log
  # Artifacts of this run only: earlier ones stay for inspection.
  touch "$logs/start"
  echo "fuzz.sh: $t: fuzzing for ${seconds}s with $jobs process(es); seeds fuzz/corpus/$t," \
    "corpus $corpus"
  rc=0
  if ((jobs > 1)); then
    (cd "$logs" && "$bin" "${opts[@]}" -max_total_time="$seconds" -jobs="$jobs" \
      -workers="$jobs" -artifact_prefix="$artifacts" "$corpus" "$repo/fuzz/corpus/$t" \
      >"$logs/main.log" 2>&1) || rc=$?
  else
    (cd "$logs" && "$bin" "${opts[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$artifacts" "$corpus" "$repo/fuzz/corpus/$t" >"$logs/fuzz-0.log" 2>&1) ||
      rc=$?
  fi
  execs=0
  for log in "$logs"/fuzz-*.log; do
    [[ -f "$log" ]] || continue
    n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    execs=$((execs + ${n:-0}))
  done
  crashes=$(find "$artifacts" -type f -newer "$logs/start" | wc -l)
  files=$(find "$corpus" -type f | wc -l)
  summary+=("$t: ${seconds}s x $jobs process(es), $execs executions, corpus $files files, $crashes crash artifact(s), exit $rc")
  if ((rc != 0 || crashes != 0)); then
    status=1
    bad=$((bad + 1))
    echo "fuzz.sh: $t failed; artifacts in $artifacts, logs in $logs" >&2
    for log in "$logs"/*.log; do grep -h -A30 'ERROR\|runtime error\|deadly signal' "$log" | head -60 >&2 || true; done
  else
    ok=$((ok + 1))
  fi
done
rm -rf "$TMPDIR"
((${#summary[@]})) && printf 'fuzz.sh: %s\n' "${summary[@]}"
# One target per count: its regressions replayed and, unless --build-only,
# fuzzed without a crash.
echo "fuzz: $ok passed, $bad failed"
exit $status
