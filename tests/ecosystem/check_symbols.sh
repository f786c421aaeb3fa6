#!/usr/bin/env bash
# Checks the dynamic symbols that libanimctrl.so defines against the
# library's API, an allowlist:
#   - the plain entry points CreateAnimCtrl, CreateAnimCtrlFromBuffer,
#     DestroyAnimCtrl and AnimCtrlVersion, as functions;
#   - the members, vtables, type info and thunks of the classes a host uses:
#     AnimCtrl, IAnimCtrl, AnimCtrlManager, AnimCtrlDef, BlendTreeGraphState;
#   - the free functions of the public headers (GetJointModelTransform,
#     OnStateSwitch) and everything in namespace animctrl.
# Nothing else: no internal class, no std:: template instantiation (the
# linker version script cmake/libanimctrl.map keeps them local). RapidJSON
# types may appear only in the two documented reads that take a parsed
# document: AnimCtrlDef::ReadDocument and AnimCtrlManager::LoadAnimDefFromDoc.
#
# Usage: check_symbols.sh LIBRARY [NM]
set -euo pipefail
lib=$1
nm=${2:-nm}
[[ -f $lib ]] || { echo "check_symbols: no library $lib" >&2; exit 1; }
command -v c++filt >/dev/null || { echo "check_symbols: c++filt is not installed" >&2; exit 1; }

entry='^(CreateAnimCtrl|CreateAnimCtrlFromBuffer|DestroyAnimCtrl|AnimCtrlVersion)$'
classes='(AnimCtrl|IAnimCtrl|AnimCtrlManager|AnimCtrlDef|BlendTreeGraphState)'
api="^((vtable for |typeinfo for |typeinfo name for |non-virtual thunk to )?pelm::${classes}(::|$)"
api+="|pelm::(GetJointModelTransform|OnStateSwitch)\(|animctrl::"
api+="|[^(]* animctrl::)"  # animctrl:: functions returning a type of their own
rapidjson_ok='^pelm::(AnimCtrlDef::ReadDocument|AnimCtrlManager::LoadAnimDefFromDoc(\[abi:cxx11\])?)\('

bad=()
api_count=0
entry_count=0
declare -A seen=()
while read -r _addr type name; do
  [[ -n ${name:-} ]] || continue
  seen[$name]=1
  if [[ $name =~ $entry ]]; then
    [[ $type == T ]] || bad+=("$type $name (an entry point that is not a function)")
    entry_count=$((entry_count + 1))
  elif [[ $name =~ $api ]]; then
    if [[ $name == *rapidjson::* && ! $name =~ $rapidjson_ok ]]; then
      bad+=("$type $name (RapidJSON in a signature the API does not document)")
    else
      api_count=$((api_count + 1))
    fi
  else
    bad+=("$type $name")
  fi
done < <("$nm" -D --defined-only "$lib" | c++filt)

# The API must be there, too.
for need in CreateAnimCtrl CreateAnimCtrlFromBuffer DestroyAnimCtrl AnimCtrlVersion \
            'pelm::AnimCtrlManager::AnimCtrlManager()' \
            'pelm::AnimCtrl::GetFinalPose(pelm::BoneData*)' 'vtable for pelm::AnimCtrl' \
            'typeinfo for pelm::AnimCtrl' 'vtable for pelm::BlendTreeGraphState' \
            'animctrl::DecodeEvent(int, pelm::GenericEvent const*)'; do
  [[ -n ${seen[$need]:-} ]] || bad+=("missing: $need")
done

if ((${#bad[@]} > 0)); then
  echo "check_symbols: $lib does not export exactly its API:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "(the exported surface is set by cmake/libanimctrl.map)" >&2
  exit 1
fi
echo "check_symbols: $api_count API symbols and $entry_count entry points, nothing else"
