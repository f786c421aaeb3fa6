#!/usr/bin/env bash
# Checks the dynamic symbols that libanimctrl.so defines against the
# library's API: namespace pelm (functions, data, vtables, type info,
# thunks), namespace animctrl, and the plain entry points CreateAnimCtrl,
# CreateAnimCtrlFromBuffer, DestroyAnimCtrl and AnimCtrlVersion.
#
# Weak std:: template instantiations are allowed by pattern: libstdc++
# declares namespace std with default visibility, so every instantiation the
# library's code makes (vector<unsigned>::_M_realloc_insert, map node
# helpers, ...) is exported whatever -fvisibility says; only a linker version
# script would hide them. They must stay weak (a strong std:: definition
# would be the library defining something of its own in std) and must not
# be instantiated over RapidJSON types.
#
# Usage: check_symbols.sh LIBRARY [NM]
set -euo pipefail
lib=$1
nm=${2:-nm}
[[ -f $lib ]] || { echo "check_symbols: no library $lib" >&2; exit 1; }

entry='^(CreateAnimCtrl|CreateAnimCtrlFromBuffer|DestroyAnimCtrl|AnimCtrlVersion)$'
# Mangled prefixes: vtable/typeinfo/name/VTT/construction vtable, thunks,
# guard variables and local statics, then a nested name's qualifiers.
special='^_Z(T[VISTC]|Thn?[0-9]+_|Tvn?[0-9]+_n?[0-9]+_|GV|Z)*N?[rVKRO]*'
own="${special}(4pelm|8animctrl)"
stdlib="${special}(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx)"

bad=()
std_count=0
own_count=0
declare -A seen=()
while read -r _addr type name; do
  [[ -n ${name:-} ]] || continue
  seen[$name]=1
  if [[ $name =~ $entry ]]; then
    [[ $type == T ]] || bad+=("$type $name (an entry point that is not a function)")
  elif [[ $name =~ $own ]]; then
    own_count=$((own_count + 1))
  elif [[ $name =~ $stdlib ]]; then
    if [[ $name == *9rapidjson* ]]; then
      bad+=("$type $name (a std:: template over RapidJSON types)")
    elif [[ $type != W && $type != V && $type != u ]]; then
      bad+=("$type $name (a strong std:: definition)")
    else
      std_count=$((std_count + 1))
    fi
  else
    bad+=("$type $name")
  fi
done < <("$nm" -D --defined-only "$lib")

# The API must be there, too.
for need in CreateAnimCtrl CreateAnimCtrlFromBuffer DestroyAnimCtrl AnimCtrlVersion \
            _ZN4pelm15AnimCtrlManagerC1Ev _ZN4pelm8AnimCtrl12GetFinalPoseEPNS_8BoneDataE \
            _ZTVN4pelm8AnimCtrlE; do
  [[ -n ${seen[$need]:-} ]] || bad+=("missing: $need")
done

if ((${#bad[@]} > 0)); then
  echo "check_symbols: $lib exports symbols outside its API:" >&2
  for b in "${bad[@]}"; do
    read -r t n rest <<<"$b"
    if [[ $t == missing: ]]; then
      echo "  $b" >&2
    else
      echo "  $t $(c++filt "$n" 2>/dev/null || echo "$n") ${rest:-}" >&2
    fi
  done
  exit 1
fi
echo "check_symbols: $own_count API symbols, $std_count weak std:: instantiations, 4 entry points"
