#!/usr/bin/env bash
# Rebuilds this example from the BVH capture 01_01.bvh of Debian's
# assimp-testmodels package: two clips cut from the capture (standing, then
# one forward jump) and a definition that blends them by the parameter
# "jump". Needs a built animctrl-import and python3.
#
# Usage: examples/mocap/make.sh [path/to/animctrl-import]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
import=${1:-$here/../../build/tools/animctrl-import}
bvh=/usr/share/assimp/models/BVH/01_01.bvh
[[ -f $bvh ]] || { echo "make.sh: $bvh is missing (apt-get install assimp-testmodels)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The capture's unit is 1/0.45 inch (0.056444 m); 120 Hz, resampled at 30 Hz.
common=(--rate 30 --scale 0.056444 --add-root -q)
"$import" "$bvh" --out "$tmp/stand" --from 0 --to 1.2 "${common[@]}"
"$import" "$bvh" --out "$tmp/jump" --from 1.2 --to 2.8 "${common[@]}"
mkdir -p "$here/clips"
cp "$tmp/stand/clips/01_01.json" "$here/clips/stand.json"
cp "$tmp/jump/clips/01_01.json" "$here/clips/jump.json"

python3 - "$tmp/stand/skeleton.json" "$here/mocap.json" <<'PY'
import json, sys
skeleton = json.load(open(sys.argv[1]))["SKELETON"]
definition = {
    "_note": "Made by examples/mocap/make.sh; play with: animctrl-run play examples/mocap/mocap.json --script examples/mocap/mocap_script.json",
    "HSM_Parameters": [{"PARAM_Name": "jump", "PARAM_Type": "float", "PARAM_Default": 0.0}],
    "HSM_States": [{
        "NODE_Name": "Moves", "NODE_ID": 1, "NODE_Builder": "BLENDTREE",
        "BT_Children": [
            {"NODE_ID": 10, "NODE_ParentIDs": 1, "BASE_ParentID": 1, "NODE_Name": "Out",
             "NODE_Builder": "OUTPUT"},
            {"NODE_ID": 11, "NODE_ParentIDs": 10, "NODE_Name": "StandOrJump",
             "NODE_Builder": "BLEND2", "BLEND_WeightParam": 0},
            {"NODE_ID": 12, "NODE_ParentIDs": 11, "NODE_ParentIndex": 0, "NODE_Name": "Stand",
             "NODE_Builder": "ANIMATION", "ANIM_ClipName": "clips/stand.json", "NODE_Loop": True},
            {"NODE_ID": 13, "NODE_ParentIDs": 11, "NODE_ParentIndex": 1, "NODE_Name": "Jump",
             "NODE_Builder": "ANIMATION", "ANIM_ClipName": "clips/jump.json", "NODE_Loop": True},
        ]}],
    "HSM_Transitions": [],
    "HSM_InitialState": 1,
    "SKELETON": skeleton,
}
with open(sys.argv[2], "w") as f:
    json.dump(definition, f, indent=1)
    f.write("\n")
PY
echo "make.sh: wrote $here/mocap.json and $here/clips/{stand,jump}.json"
