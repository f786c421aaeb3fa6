#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the installed layout and
# that every installed header compiles on its own (and pulls in no
# RapidJSON), then builds the getting-started example against the package,
# once through find_package(animctrl) and once through pkg-config, and runs
# both. Exit 77 (skipped) when pkg-config is not installed.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR CXX VERSION CMAKE
set -euo pipefail
build=$1 src=$2 work=$3 cxx=$4 version=$5 cmake=$6

fail() {
  echo "install_test: $*" >&2
  exit 1
}
command -v pkg-config >/dev/null || { echo "install_test: pkg-config is not installed" >&2; exit 77; }

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# ---- Layout.
lib=$(find "$prefix" -name libanimctrl.so | head -n 1)
[[ -n $lib ]] || fail "no libanimctrl.so below $prefix"
libdir=$(dirname "$lib")
for f in libpelmrt.so libclipmgr.so libdolpbase.so cmake/animctrl/animctrlConfig.cmake \
         cmake/animctrl/animctrlConfigVersion.cmake cmake/animctrl/animctrlTargets.cmake \
         pkgconfig/animctrl.pc; do
  [[ -e $libdir/$f ]] || fail "missing $libdir/$f"
done
inc="$prefix/include"
for h in anim/anim_ctrl.h anim/anim_ctrl_manager.h anim/version.h anim/event_view.h host/hsm.h \
         host/types.h pose/bone_data.h pose/pose_pool.h graph/blend_tree_graph_state.h version.h; do
  [[ -f $inc/animctrl/$h ]] || fail "missing header $inc/animctrl/$h"
done
[[ ! -e $inc/animctrl/host/json.h ]] || fail "host/json.h (RapidJSON helpers) is installed"
for d in anim host pose graph; do
  [[ ! -e $inc/$d ]] || fail "$inc/$d is installed: a generic directory on the include path"
done
for f in bin/animctrl-run share/doc/animctrl/LICENSE share/doc/animctrl/getting-started.md \
         share/animctrl/schema/definition.schema.json share/animctrl/schema/clip.schema.json; do
  [[ -e $prefix/$f ]] || fail "missing $prefix/$f"
done
# The framework libraries carry a versioned soname like libanimctrl.
for l in animctrl pelmrt clipmgr dolpbase; do
  soname=$(objdump -p "$libdir/lib$l.so" | awk '$1 == "SONAME" {print $2}')
  [[ $soname == lib$l.so.0 ]] || fail "lib$l.so has soname '$soname', not lib$l.so.0"
done

# ---- Every installed header on its own, included as <animctrl/...> with
# only the installed include directory: it compiles, pulls in no RapidJSON
# and includes the library's other headers as <animctrl/...> too.
problems=()
while IFS= read -r h; do
  printf '#include <animctrl/%s>\n' "$h" >"$work/one_header.cpp"
  if ! "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -H -I"$inc" \
       "$work/one_header.cpp" 2>"$work/one_header.log"; then
    problems+=("$h does not compile on its own: $(grep -m1 error "$work/one_header.log")")
  elif grep -q rapidjson "$work/one_header.log"; then
    problems+=("$h includes RapidJSON")
  elif grep -Eq '#include "(anim|host|pose|graph)/' "$inc/animctrl/$h"; then
    problems+=("$h includes a header by its source path")
  fi
done < <(cd "$inc/animctrl" && find . -name '*.h' | sed 's|^\./||' | sort)
if ((${#problems[@]} > 0)); then
  printf '  %s\n' "${problems[@]}" >&2
  fail "installed headers are not usable on their own"
fi

example="$src/tests/ecosystem/getting_started_example.cpp"
definition="$src/examples/basic.json"

# ---- find_package(animctrl).
cm="$work/cmake-consumer"
"$cmake" -S "$src/tests/ecosystem/consumer" -B "$cm" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DEXAMPLE="$example" >"$work/consumer-configure.log" 2>&1 ||
  { cat "$work/consumer-configure.log" >&2; fail "find_package(animctrl) consumer does not configure"; }
"$cmake" --build "$cm" >"$work/consumer-build.log" 2>&1 ||
  { cat "$work/consumer-build.log" >&2; fail "find_package(animctrl) consumer does not build"; }
grep -Eq '/include/animctrl(/|;|$)' "$cm/include_dirs.txt" &&
  fail "animctrl::animctrl puts a directory below include/animctrl on the include path: $(cat "$cm/include_dirs.txt")"
[[ $(cat "$cm/found_version.txt") == "$version" ]] ||
  fail "find_package found version $(cat "$cm/found_version.txt"), not $version"
"$cm/version_check" "$version" >/dev/null || fail "AnimCtrlVersion() is not $version"
"$cm/getting_started" "$definition" >"$work/cmake-run.txt" ||
  fail "the find_package build of the example fails: $(cat "$work/cmake-run.txt")"
grep -q "^animctrl $version: 61 bones" "$work/cmake-run.txt" ||
  fail "unexpected output of the example: $(head -n 3 "$work/cmake-run.txt")"
# The version file refuses an incompatible request.
if "$cmake" -S "$src/tests/ecosystem/consumer" -B "$work/cmake-too-new" -DCMAKE_PREFIX_PATH="$prefix" \
     -DREQUIRE_VERSION=99.0 -DEXAMPLE="$example" >"$work/too-new.log" 2>&1; then
  fail "find_package(animctrl 99.0) succeeded"
fi

# ---- pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[[ $(pkg-config --modversion animctrl) == "$version" ]] ||
  fail "pkg-config --modversion animctrl is $(pkg-config --modversion animctrl), not $version"
[[ $(pkg-config --cflags animctrl) != */include/animctrl* ]] ||
  fail "pkg-config --cflags puts include/animctrl on the include path: $(pkg-config --cflags animctrl)"
read -r -a flags <<<"$(pkg-config --cflags --libs animctrl)"
pclibdir=$(pkg-config --variable=libdir animctrl)
"$cxx" -std=c++17 "$example" "${flags[@]}" -Wl,-rpath,"$pclibdir" -o "$work/pc-example" \
  >"$work/pc-build.log" 2>&1 || { cat "$work/pc-build.log" >&2; fail "pkg-config build fails"; }
"$work/pc-example" "$definition" >"$work/pc-run.txt" ||
  fail "the pkg-config build of the example fails: $(cat "$work/pc-run.txt")"
cmp -s "$work/pc-run.txt" "$work/cmake-run.txt" || fail "the two builds of the example differ"

# ---- The installed tools run from the prefix and say their version; the
# runner checks what the importer wrote.
[[ $("$prefix/bin/animctrl-run" --version) == "animctrl-run $version" ]] ||
  fail "animctrl-run --version says '$("$prefix/bin/animctrl-run" --version)'"
if [[ -x $prefix/bin/animctrl-import ]]; then
  [[ $("$prefix/bin/animctrl-import" --version) == "animctrl-import $version" ]] ||
    fail "animctrl-import --version says '$("$prefix/bin/animctrl-import" --version)'"
  "$prefix/bin/animctrl-import" "$src/tests/ecosystem/data/arm.gltf" --out "$work/arm" -q ||
    fail "the installed animctrl-import does not run"
  "$prefix/bin/animctrl-run" check "$work/arm/skeleton.json" -q ||
    fail "the installed animctrl-run does not accept what the importer wrote"
fi
echo "install_test: installed to $prefix; find_package and pkg-config consumers run"
