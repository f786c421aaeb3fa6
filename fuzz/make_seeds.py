#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make_seeds.py. The seeds are small
hand-written definitions (every node type, an embedded state machine, a
random state, transitions, masks), the bundled example definitions, and
clip and mask files, each valid or broken in one way. Pipeline seeds whose
name ends in "-ops" or "-fail<k>" carry operation bytes after the "\\n#OPS\\n"
separator (the "-fail<k>" ones make the k-th allocation fail).
"""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "examples")
CORPUS = os.path.join(HERE, "corpus")


def bones(n):
    return {"SKEL_Bones": [{"BONE_ID": i, "BONE_Parent": max(i - 1, 0), "BONE_Name": "b%d" % i,
                            "BONE_Matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, i, 0, 1]}
                           for i in range(n)]}


def node(builder, i, parents, **kw):
    d = {"NODE_Builder": builder, "NODE_ID": i, "NODE_ParentIDs": parents, "NODE_Name": "n%d" % i}
    d.update(kw)
    return d


def anim(i, parents, clip="clips/s3.json", **kw):
    kw.setdefault("NODE_Loop", True)
    return node("ANIMATION", i, parents, ANIM_ClipName=clip, **kw)


def out(i, state):
    return node("OUTPUT", i, state, BASE_ParentID=state)


def state(i, children):
    return {"NODE_Name": "s%d" % i, "NODE_ID": i, "NODE_Builder": "BLENDTREE",
            "BT_Children": children}


PARAMS = [{"PARAM_Name": "w", "PARAM_Type": "float", "PARAM_Default": 0.5},
          {"PARAM_Name": "sel", "PARAM_Type": "int", "PARAM_Default": 1},
          {"PARAM_Name": "v", "PARAM_Type": "vec3", "PARAM_Default": [0, 1, 0]},
          {"PARAM_Name": "q", "PARAM_Type": "vec4", "PARAM_Default": [0, 0, 0, 1]},
          {"PARAM_Name": "entry", "PARAM_Type": "int"},
          {"PARAM_Name": "done", "PARAM_Type": "int"},
          {"PARAM_Name": "rate", "PARAM_Type": "float", "PARAM_Default": 1.5}]


def definitions():
    docs = {}
    docs["blends"] = {"HSM_Parameters": PARAMS, "HSM_States": [state(1, [
        out(10, 1),
        node("BLENDN", 11, 10, BLEND_WeightParam=0, BLENDN_RangeMin=0, BLENDN_RangeMax=1,
             BLEND_Sync=True),
        anim(12, 11, NODE_ParentIndex=0), anim(13, 11, NODE_ParentIndex=1),
        node("BLEND2", 14, 11, NODE_ParentIndex=2, BLEND_WeightParam=0),
        anim(15, 14, NODE_ParentIndex=0), anim(16, 14, NODE_ParentIndex=1, ANIM_LoopCount=2),
    ])], "HSM_Transitions": [], "SKELETON": bones(3)}
    docs["chain"] = {"HSM_Parameters": PARAMS, "HSM_States": [state(1, [
        out(10, 1),
        node("MODIFYJOINTTRANSFORM", 11, 10, JOINT_Space=1, JOINT_Bone=2, JOINT_Channels=3,
             JOINT_ApplyMode=0, JOINT_PositionParam=2, JOINT_RotationParam=3),
        node("EXTRACTJOINTINFO", 12, 11, JOINT_Bone=2, JOINT_PositionParam=2,
             JOINT_RotationParam=3),
        node("ADDTRAJECTORY", 13, 12, TRAJ_Translation=[0, 0, 0.1], TRAJ_Rotation=[10, 0, 0]),
        node("MODIFYPLAYBACKSPEED", 14, 13, SPEED_Param=6),
        node("SINGLEFRAME", 15, 14, SINGLEFRAME_Mode=1, SINGLEFRAME_Value=0.5),
        node("FILTER", 16, 15, FILTER_BoneMask=[True, False, True]),
        node("FEATHERBLEND2", 17, 16, BLEND_WeightParam=0, FEATHER_Values=[0, 0.5, 1]),
        anim(18, 17, NODE_ParentIndex=0), node("PASSTHROUGH", 19, 17, NODE_ParentIndex=1),
        node("BLENDTREE", 20, 19), anim(21, 20),
    ])], "HSM_Transitions": [], "SKELETON": bones(3),
        "ANCHOR": {"ANCHOR_Offset": [0, 1, 0], "ANCHOR_Bone": 2}}
    docs["select"] = {"HSM_Parameters": PARAMS, "HSM_States": [state(1, [
        out(10, 1), node("SWITCH", 11, 10, SWITCH_SelectParam=1),
        node("SEQUENCER", 12, 11, NODE_ParentIndex=0, SEQ_PlayOrder=1, SEQ_EntryParam=4,
             SEQ_DoneParam=5),
        anim(13, 12, NODE_ParentIndex=0, NODE_Loop=False),
        anim(14, 12, NODE_ParentIndex=1, NODE_Loop=False),
        node("SEQUENCER", 15, 11, NODE_ParentIndex=1, SEQ_PlayOrder=2),
        anim(16, 15, NODE_ParentIndex=0, NODE_Loop=False),
        anim(17, 15, NODE_ParentIndex=1, NODE_Loop=False),
        anim(18, 15, NODE_ParentIndex=2, NODE_Loop=False),
        node("MMNODE", 19, 11, NODE_ParentIndex=2, MM_Scale=1.0, MM_Option=1, MM_VectorParam=2),
        node("LOOKATIK", 20, 11, NODE_ParentIndex=3, IK_FloatParam=0, IK_VectorParam=2,
             IK_AuxValue=1),
        node("SETEFFECTORIK", 21, 20, IK_FloatParam=0, IK_VectorParam=2, IK_AuxValue=1,
             IK_AuxValue2=2),
        node("SOLVERIK", 22, 21), anim(23, 22),
    ])], "HSM_Transitions": [], "SKELETON": bones(3)}
    sm = node("SIMPLESM", 11, 10, States=[12, 13], SM_InitialState=12, SM_ClearMessages=False,
              Transitions=[
                  {"NODE_ID": 1, "TRANS_Source": 12, "TRANS_Target": 13, "TRANS_Duration": 0.2,
                   "TRANS_Priority": 1, "TRANS_StartMode": 1,
                   "TRANS_Combine": "PELM_CONDITION_BOOLEAN_LOGICAL_AND",
                   "TRANS_Conditions": [
                       {"COND_Kind": 0, "COND_ParamType": 1, "COND_ParamIndex": 0, "COND_Op": 3,
                        "COND_Value": 0.7},
                       {"COND_Kind": 1, "COND_SourceID": 12, "COND_Threshold": 0.5}]},
                  {"NODE_ID": 2, "TRANS_Source": 13, "TRANS_Target": 12, "TRANS_Duration": 0.1,
                   "TRANS_StartMode": 2, "TRANS_StartOffset": 0.05,
                   "TRANS_Conditions": [{"COND_Kind": 0, "COND_ParamType": 2,
                                         "COND_Value": "back"}]}])
    docs["machine"] = {"HSM_Parameters": PARAMS, "HSM_States": [
        state(1, [out(10, 1), sm, anim(12, []), anim(13, [])]),
        state(2, [out(30, 2), anim(31, 30)]),
        {"NODE_Name": "R", "NODE_ID": 3, "NODE_Builder": "RANDOM", "RANDOM_Children": [1, 2]}],
        "HSM_Transitions": [
            {"NODE_ID": 1, "TRANS_Source": 1, "TRANS_Target": 2, "TRANS_Duration": 0.25,
             "TRANS_Conditions": [{"COND_Kind": 0, "COND_ParamType": 2, "COND_Value": "go"}]},
            {"NODE_ID": 2, "TRANS_Source": 2, "TRANS_Target": 3, "TRANS_AltStart": True,
             "TRANS_AltStartTime": 0.1,
             "TRANS_Conditions": [{"COND_Kind": 0, "COND_ParamType": 0, "COND_ParamIndex": 1,
                                   "COND_Op": 1, "COND_Value": 2}]},
            {"NODE_ID": 3, "TRANS_Source": 2, "TRANS_Target": 2, "TRANS_Priority": 1,
             "TRANS_Conditions": [{"COND_Kind": 0, "COND_ParamType": 2, "COND_Value": "again"}]},
            {"NODE_ID": 4, "TRANS_Source": 2, "TRANS_Target": 1, "TRANS_AltStart": True,
             "TRANS_UseSourcePosition": True,
             "TRANS_Combine": "PELM_CONDITION_BOOLEAN_LOGICAL_AND",
             "TRANS_Conditions": [{"COND_Kind": 0, "COND_ParamType": 1, "COND_ParamIndex": 0,
                                   "COND_Op": 5, "COND_Value": 0.2}]}],
        "HSM_InitialState": 1, "SKELETON": bones(3), "LOD_MaskFiles": ["", "masks/none.json"]}
    docs["tiny"] = {"HSM_States": [state(1, [out(2, 1), anim(3, 2, clip="clips/s1.json")])],
                    "SKELETON": bones(1)}
    return docs


# Operation bytes: the allocation to fail (0: none), then (see
# fuzzutil::Drive) set parameters of every type, post the messages the seeds
# test, change LOD and seed, request transitions.
def ops(fail=0):
    b = [fail]
    b += [0, 0, 0x10, 9, 0, 0]
    b += [4, 0, 2] + list(b"go") + [1, 0]
    b += [1, 1, 2, 0, 0]
    b += [4, 0, 5] + list(b"again") + [1, 0]
    b += [5, 1, 3, 0, 0]
    b += [6, 0, 1, 2, 3, 4, 2, 0]
    b += [7, 0, 3, 5, 0]
    b += [0, 0, 0xc8, 0x3f, 0x80, 0, 0, 3, 0]
    b += [1, 1, 2, 6, 0]
    b += [2, 2, 1, 2, 3, 0, 0]
    b += [3, 3, 1, 2, 3, 4, 0, 0]
    b += [8, 0, 1, 2, 3, 0, 0, 0, 1, 0, 0]
    b += [4, 0, 4] + list(b"back") + [0, 0]
    b += [0, 0, 10, 1, 0, 0, 0, 11, 6, 0]
    return bytes(b)


def clip(bone_count, frames, extra=None, rate=10):
    d = {"version": 1, "boneCount": bone_count, "sampleRate": rate,
         "frames": [[[f * 0.1, i, 0, 0, 0, 0.1 * f, 1] for i in range(bone_count)]
                    for f in range(frames)]}
    if extra:
        d.update(extra)
    return json.dumps(d)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def main():
    sep = b"\n#OPS\n"
    pipe = os.path.join(CORPUS, "pipeline")
    for name, d in definitions().items():
        text = json.dumps(d, indent=1).encode()
        write(os.path.join(pipe, name + ".json"), text)
        write(os.path.join(pipe, name + "-ops"), text + sep + ops())
        if name == "machine":
            for k in (2, 9, 25, 40):
                write(os.path.join(pipe, "%s-fail%d" % (name, k)), text + sep + ops(k))
    for ex in ["basic.json", "all_nodes.json"]:
        path = os.path.join(EXAMPLES, ex)
        if os.path.exists(path):
            text = open(path, "rb").read()
            write(os.path.join(pipe, "example-" + ex), text)
            write(os.path.join(pipe, "example-" + ex[:-5] + "-ops"), text + sep + ops())
    edge = {"empty-object": "{}", "array": "[]", "deep": "[" * 300 + "]" * 300,
            "truncated": '{"HSM_States": [', "nul": '{"a":"\\u0000"}',
            "bigskel": json.dumps({"SKELETON": {"SKEL_BoneCount": 4096, "SKEL_Bones": []},
                                   "HSM_States": [state(1, [out(2, 1)])]})}
    for k, v in edge.items():
        write(os.path.join(pipe, "edge-" + k), v)

    masks = {"lod1": open(os.path.join(EXAMPLES, "masks", "lod1.json")).read(),
             "short": '{"maskData": [true, false]}', "empty": '{"maskData": []}', "none": "{}",
             "wrongtype": '{"maskData": {"a": true}}',
             "mixed": '{"maskData": [true, 1, "true", null, false, true]}',
             "long": json.dumps({"maskData": [i % 3 == 0 for i in range(200)]}),
             "notjson": "maskData: true"}
    for k, v in masks.items():
        write(os.path.join(CORPUS, "mask", k + ".json"), v)

    events = {"syncMarkers": [{"id": 1, "time": 0.1}, {"id": 4294967295, "time": 0.0}],
              "events": [{"type": 10, "time": 0.1, "name": "foot", "flags": [1, 255, 0],
                          "values": [0.8, 0, 0, 1]},
                         {"type": 11, "time": 0.05, "recordsA": ["impact:heavy", [1, 2, 3]],
                          "recordsB": [[1, 2, 3, 255], "xy"]},
                         {"type": 12, "time": 0.2, "value": 65535},
                         {"type": 13, "time": 0.0, "value": 4294967295},
                         {"type": 14, "time": 0.2, "text": "done"}]}
    cdir = os.path.join(CORPUS, "clip")
    write(os.path.join(cdir, "full.json"), clip(3, 3, events))
    write(os.path.join(cdir, "scale-null.json"), json.dumps(
        {"boneCount": 2, "sampleRate": 30, "duration": 0.5, "_bones": ["a", "b"],
         "frames": [[[0, 0, 0, 0, 0, 0, 1, 2.0], None], [None, [1, 1, 1, 0, 0, 1, 0]]]}))
    write(os.path.join(cdir, "single.json"), clip(1, 1))
    write(os.path.join(cdir, "wide.json"), clip(16, 2, {"events": [
        {"type": 11, "time": 0.0, "recordsA": ["a"] * 7, "recordsB": [[9]] * 6}]}))
    write(os.path.join(cdir, "walk.json"), open(os.path.join(EXAMPLES, "clips", "walk.json")).read())
    write(os.path.join(cdir, "bad-quat.json"), json.dumps(
        {"boneCount": 1, "sampleRate": 10, "frames": [[[0, 0, 0, 0, 0, 0, 0]]]}))
    write(os.path.join(cdir, "unknown-member.json"), json.dumps(
        {"boneCount": 1, "sampleRate": 10, "frames": [[[0, 0, 0, 0, 0, 0, 1]]], "extra": 1}))


if __name__ == "__main__":
    main()
