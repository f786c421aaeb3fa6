#!/usr/bin/env python3
"""Writes the bundled examples into examples/ (or the directory given).

The output is deterministic: running the script twice gives the same bytes.

    python3 tools/make_examples.py [output-dir]

Contents:
  clips/idle.json, clips/walk.json, clips/run.json  humanoid clips at 30 Hz
  clips/wave.json, clips/crouch.json                 a one-shot wave, a crouch loop
  masks/lod1.json, masks/lod2.json                   level-of-detail masks
  basic.json                                         a controller definition
  character.json, character_script.json             a character and a script for
                                                     `animctrl-run play --script`
  gait.json, gait_script.json                       idle, walk and run joined by
                                                     inertial transitions that wait
                                                     for foot contacts

Clip files follow docs/clip-format.md. Definitions name clips and masks
relative to the examples directory (the client root path is
"<repo>/examples/").

To add a definition, build its document as a dict (see basic_definition for
the keys) and pass it to write_definition; skeleton_section() gives the
skeleton section that matches the clips.
"""

import math
import os
import sys

SAMPLE_RATE = 30  # Hz

# ---------------------------------------------------------------------------
# Skeleton.


def skeleton():
    """The humanoid skeleton shared by all examples.

    A list of (name, parent index, bind position) in bone id order; parents
    come before children and bone 0 (the root) is its own parent. Bind
    positions are in model space, metres, Y up, +Z forward, the character's
    left on +X; every bind rotation is the identity (T pose).
    """
    bones = []
    index = {}

    def add(name, parent, pos):
        index[name] = len(bones)
        bones.append((name, index[parent] if parent else 0, pos))

    add("root", None, (0.0, 0.0, 0.0))
    add("hips", "root", (0.0, 0.95, 0.0))
    add("spine_01", "hips", (0.0, 1.05, 0.0))
    add("spine_02", "spine_01", (0.0, 1.17, 0.0))
    add("spine_03", "spine_02", (0.0, 1.30, 0.0))
    add("neck", "spine_03", (0.0, 1.50, 0.0))
    add("neck_twist", "neck", (0.0, 1.55, 0.0))
    add("head", "neck_twist", (0.0, 1.60, 0.0))
    add("head_end", "head", (0.0, 1.78, 0.0))
    for side, sx in (("l", 1.0), ("r", -1.0)):
        add("clavicle_" + side, "spine_03", (0.03 * sx, 1.45, 0.0))
        add("upperarm_" + side, "clavicle_" + side, (0.18 * sx, 1.45, 0.0))
        add("upperarm_twist_" + side, "upperarm_" + side, (0.32 * sx, 1.45, 0.0))
        add("lowerarm_" + side, "upperarm_twist_" + side, (0.46 * sx, 1.45, 0.0))
        add("lowerarm_twist_" + side, "lowerarm_" + side, (0.60 * sx, 1.45, 0.0))
        add("hand_" + side, "lowerarm_twist_" + side, (0.72 * sx, 1.45, 0.0))
        fingers = (("thumb", 3, 0.74, 0.035, 1.44, 0.025),
                   ("index", 3, 0.81, 0.035, 1.45, 0.025),
                   ("middle", 3, 0.815, 0.037, 1.45, 0.005),
                   ("ring", 2, 0.81, 0.034, 1.45, -0.015),
                   ("pinky", 2, 0.80, 0.028, 1.45, -0.033))
        for finger, joints, x0, step, y, z in fingers:
            parent = "hand_" + side
            for j in range(joints):
                name = "%s_%02d_%s" % (finger, j + 1, side)
                add(name, parent, ((x0 + j * step) * sx, y - (0.01 * j if finger == "thumb" else 0),
                                   z + (0.012 * j if finger == "thumb" else 0)))
                parent = name
    for side, sx in (("l", 1.0), ("r", -1.0)):
        add("thigh_" + side, "hips", (0.10 * sx, 0.92, 0.0))
        add("thigh_twist_" + side, "thigh_" + side, (0.10 * sx, 0.70, 0.0))
        add("calf_" + side, "thigh_twist_" + side, (0.10 * sx, 0.50, 0.0))
        add("calf_twist_" + side, "calf_" + side, (0.10 * sx, 0.30, 0.0))
        add("foot_" + side, "calf_twist_" + side, (0.10 * sx, 0.08, 0.0))
        add("ball_" + side, "foot_" + side, (0.10 * sx, 0.02, 0.13))
        add("toe_end_" + side, "ball_" + side, (0.10 * sx, 0.02, 0.20))
    return bones


def bone_index(bones, name):
    for i, bone in enumerate(bones):
        if bone[0] == name:
            return i
    raise KeyError(name)


def skeleton_section(bones):
    """The definition's skeleton section: one bone object per bone."""
    out = []
    for i, (name, parent, pos) in enumerate(bones):
        matrix = [1.0, 0.0, 0.0, 0.0,
                  0.0, 1.0, 0.0, 0.0,
                  0.0, 0.0, 1.0, 0.0,
                  pos[0], pos[1], pos[2], 1.0]
        out.append({"BONE_ID": i, "BONE_Parent": parent, "BONE_Name": name,
                    "BONE_Matrix": matrix})
    return {"SKEL_Bones": out}


# ---------------------------------------------------------------------------
# Quaternions (x, y, z, w), Hamilton product; a bone's model rotation is
# parent (x) local.

IDENTITY = (0.0, 0.0, 0.0, 1.0)


def qmul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw,
            aw * bw - ax * bx - ay * by - az * bz)


def qconj(q):
    return (-q[0], -q[1], -q[2], q[3])


def qnorm(q):
    n = math.sqrt(sum(c * c for c in q))
    return tuple(c / n for c in q)


def axis_angle(axis, degrees):
    half = math.radians(degrees) * 0.5
    s = math.sin(half)
    n = math.sqrt(sum(c * c for c in axis))
    return (axis[0] / n * s, axis[1] / n * s, axis[2] / n * s, math.cos(half))


def rx(deg):
    return axis_angle((1, 0, 0), deg)


def ry(deg):
    return axis_angle((0, 1, 0), deg)


def rz(deg):
    return axis_angle((0, 0, 1), deg)


def in_frame(frame, q):
    """`q`, given about the parent's axes, re-expressed for a child whose
    parent chain already applies the rotation `frame`."""
    return qmul(qmul(qconj(frame), q), frame)


# ---------------------------------------------------------------------------
# Number formatting and JSON writing (arrays of scalars stay on one line).


def num(v, digits=6):
    text = "%.*f" % (digits, v)
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def dumps(value, indent=0, step=2):
    pad = " " * indent
    inner = " " * (indent + step)
    if isinstance(value, dict):
        if not value:
            return "{}"
        items = ['%s"%s": %s' % (inner, k, dumps(v, indent + step, step))
                 for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + pad + "}"
    if isinstance(value, (list, tuple)):
        if not value:
            return "[]"
        if all(not isinstance(v, (dict, list, tuple)) for v in value):
            return "[" + ", ".join(dumps(v) for v in value) + "]"
        items = [inner + dumps(v, indent + step, step) for v in value]
        return "[\n" + ",\n".join(items) + "\n" + pad + "]"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return num(value) if value != int(value) else "%.1f" % value
    if isinstance(value, str):
        out = ['"']
        for ch in value:
            if ch in '"\\':
                out.append("\\" + ch)
            elif ord(ch) < 0x20:
                out.append("\\u%04x" % ord(ch))
            else:
                out.append(ch)
        out.append('"')
        return "".join(out)
    raise TypeError(type(value))


def write_text(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


# ---------------------------------------------------------------------------
# Clips.


def write_clip(path, bones, frames, rate=SAMPLE_RATE, duration=None, markers=(), events=()):
    """Writes a clip file.

    bones:    the skeleton (names go into the "_bones" note).
    frames:   one list per frame of per-bone samples: None (no data) or
              (position xyz, rotation xyzw[, scale]).
    duration: seconds; None leaves it to the loader ((frames - 1) / rate).
    markers:  (id, seconds) pairs.
    events:   dicts with "type", "time" and the type's fields.
    """
    lines = ["{", '  "version": 1,',
             '  "boneCount": %d,' % len(bones),
             '  "sampleRate": %s,' % num(rate)]
    if duration is not None:
        lines.append('  "duration": %s,' % num(duration))
    lines.append('  "_bones": %s,' % dumps([b[0] for b in bones]))
    lines.append('  "syncMarkers": [%s],' % ", ".join(
        '{"id": %d, "time": %s}' % (mid, num(t)) for mid, t in markers))
    ev_text = []
    for ev in events:
        fields = ", ".join('"%s": %s' % (k, dumps(v)) for k, v in ev.items())
        ev_text.append("    {" + fields + "}")
    lines.append('  "events": [' + ("\n" + ",\n".join(ev_text) + "\n  " if ev_text else "") +
                 "],")
    lines.append('  "frames": [')
    frame_text = []
    for frame in frames:
        samples = []
        for sample in frame:
            if sample is None:
                samples.append("null")
                continue
            pos, rot = sample[0], qnorm(sample[1])
            values = [num(c, 5) for c in pos] + [num(c) for c in rot]
            if len(sample) > 2:
                values.append(num(sample[2]))
            samples.append("[" + ",".join(values) + "]")
        frame_text.append("    [" + ", ".join(samples) + "]")
    lines.append(",\n".join(frame_text))
    lines.append("  ]")
    lines.append("}")
    write_text(path, "\n".join(lines) + "\n")


def sample_pose(bones, rotations, hips_offset=(0.0, 0.0, 0.0)):
    """One frame: every bone at its bind offset from the parent, with the
    local rotations in `rotations` (name -> quaternion, identity otherwise).
    Bone 0 stays at the origin; `hips_offset` moves the hips (metres)."""
    frame = []
    for i, (name, parent, pos) in enumerate(bones):
        if i == 0:
            frame.append(((0.0, 0.0, 0.0), IDENTITY))
            continue
        ppos = bones[parent][2]
        local = [pos[k] - ppos[k] for k in range(3)]
        if name == "hips":
            local = [local[k] + hips_offset[k] for k in range(3)]
        frame.append((tuple(local), rotations.get(name, IDENTITY)))
    return frame


def arm_rotations(down_deg, swing_l, swing_r, elbow_l, elbow_r):
    """Arms lowered from the T pose by `down_deg`, swung forward by swing_*
    degrees and bent forward at the elbows by elbow_* degrees."""
    rot = {}
    for side, sign, swing, elbow in (("l", -1.0, swing_l, elbow_l), ("r", 1.0, swing_r, elbow_r)):
        down = rz(sign * down_deg)
        upper = qmul(rx(-swing), down)
        rot["upperarm_" + side] = upper
        # The elbow bends about the model X axis as seen by the lowered arm.
        rot["lowerarm_" + side] = in_frame(upper, rx(-elbow))
    return rot


def frame_times(duration, rate=SAMPLE_RATE):
    count = int(round(duration * rate)) + 1
    return [i / float(rate) for i in range(count)]


def idle_clip(bones):
    """Two seconds of breathing: the chest rises and the body sways a little."""
    duration = 2.0
    frames = []
    for t in frame_times(duration):
        w = 2.0 * math.pi * t / duration
        breath = math.sin(w)
        rot = arm_rotations(72.0 + 1.5 * breath, 2.0, 2.0, 12.0, 12.0)
        rot["spine_02"] = rx(-1.2 * breath)
        rot["spine_03"] = rx(-1.5 * breath)
        rot["neck"] = rx(1.0 * breath)
        rot["head"] = qmul(ry(2.0 * math.sin(w + 0.5)), rx(1.2 * breath))
        rot["clavicle_l"] = rz(1.0 * breath)
        rot["clavicle_r"] = rz(-1.0 * breath)
        rot["hips"] = rz(0.8 * math.sin(w))
        rot["thigh_l"] = rz(-0.8 * math.sin(w))
        rot["thigh_r"] = rz(-0.8 * math.sin(w))
        for side in ("l", "r"):
            for finger in ("index", "middle", "ring", "pinky"):
                for j in (1, 2):
                    # Relaxed curl towards the palm (-Y in the hand's frame).
                    curl = 15.0 + 3.0 * breath
                    rot["%s_%02d_%s" % (finger, j, side)] = rz(-curl if side == "l" else curl)
        # The chest lifts the upper body a few millimetres; the feet stay put.
        frames.append(sample_pose(bones, rot, (0.0, 0.004 * breath, 0.0)))
    markers = [(3, 0.5), (4, 1.5)]  # breathe in, breathe out
    events = [{"type": 14, "time": 1.0, "text": "idle_breath"}]
    return frames, duration, markers, events


def gait_frames(bones, duration, stride, knee, arm_swing, elbow, lean, bob, twist):
    """A locomotion cycle: the left foot strikes at a quarter of the cycle and
    the right one at three quarters; arms swing against the legs."""
    frames = []
    for t in frame_times(duration):
        phase = t / duration
        rot = {}
        legs = {}
        for side, offset in (("l", 0.0), ("r", 0.5)):
            a = 2.0 * math.pi * (phase - 0.25 - offset)
            flex = stride * math.cos(a)  # forward swing of the thigh, degrees
            # The knee folds while the leg swings through (before the strike).
            bend = 5.0 + knee * max(0.0, -math.sin(a)) ** 1.5
            rot["thigh_" + side] = rx(-flex)
            rot["calf_" + side] = rx(bend)
            rot["foot_" + side] = rx(flex - bend)
            rot["ball_" + side] = rx(-0.5 * max(0.0, math.sin(a)) * 20.0)
            legs[side] = flex
        rot.update(arm_rotations(75.0, -legs["l"] * arm_swing, -legs["r"] * arm_swing,
                                 elbow, elbow))
        w = 2.0 * math.pi * phase
        rot["spine_01"] = qmul(ry(twist * math.sin(w)), rx(lean))
        rot["spine_03"] = ry(-twist * math.sin(w))
        rot["neck"] = rx(-0.6 * lean)
        rot["hips"] = rz(1.5 * math.sin(w))
        # Lowest at the foot strikes (double support), highest while passing.
        hips = (0.015 * math.sin(w), -bob * 0.5 * (1.0 - math.cos(2.0 * w)), 0.0)
        frames.append(sample_pose(bones, rot, hips))
    return frames


def footstep(time, side, volume):
    # Flags: audible, left foot, right foot. Values: volume, side, 0, 0.
    return {"type": 10, "time": time, "name": "footstep_" + side,
            "flags": [1, 1 if side == "l" else 0, 1 if side == "r" else 0],
            "values": [volume, 0.0 if side == "l" else 1.0, 0.0, 0.0]}


def walk_clip(bones):
    duration = 1.0
    frames = gait_frames(bones, duration, stride=22.0, knee=45.0, arm_swing=0.6, elbow=15.0,
                         lean=3.0, bob=0.03, twist=4.0)
    markers = [(1, 0.25), (2, 0.75)]  # left foot down, right foot down
    events = [footstep(0.25, "l", 0.6), footstep(0.75, "r", 0.6),
              {"type": 13, "time": 0.0, "value": 1},
              {"type": 14, "time": 0.5, "text": "walk_passing"}]
    return frames, duration, markers, events


def run_clip(bones):
    duration = 0.7
    frames = gait_frames(bones, duration, stride=38.0, knee=85.0, arm_swing=0.9, elbow=80.0,
                         lean=9.0, bob=0.06, twist=7.0)
    markers = [(1, 0.175), (2, 0.525)]
    events = [footstep(0.175, "l", 1.0), footstep(0.525, "r", 1.0),
              {"type": 13, "time": 0.0, "value": 2},
              {"type": 14, "time": 0.35, "text": "run_flight"}]
    return frames, duration, markers, events


def smoothstep(x):
    x = min(1.0, max(0.0, x))
    return x * x * (3.0 - 2.0 * x)


def wave_clip(bones):
    """A one-shot right-hand wave: the arm rises, the forearm swings from side
    to side in front of the body three times, and the arm comes down again.
    Starts and ends in the idle pose so that cross-fades stay seamless."""
    duration = 2.4
    frames = []
    for t in frame_times(duration):
        w = 2.0 * math.pi * t / 2.0
        breath = math.sin(w)
        # 0 -> 1 over the first 0.45 s, back to 0 over the last 0.45 s.
        up = smoothstep(t / 0.45) * smoothstep((duration - t) / 0.45)
        rot = arm_rotations(72.0 + 1.5 * breath, 2.0, 2.0, 12.0, 12.0)
        # The right arm lowers about +Z; raise it to 45 degrees above the
        # horizontal and a little forward.
        raised = qmul(rx(-20.0 * up), rz(72.0 - 117.0 * up))
        rot["upperarm_r"] = raised
        swing = 22.0 * math.sin(2.0 * math.pi * 1.9 * max(0.0, t - 0.35)) * up
        rot["lowerarm_r"] = in_frame(raised, rz(-(12.0 + 63.0 * up) + swing))
        rot["hand_r"] = in_frame(raised, rz(-10.0 * up))
        rot["clavicle_r"] = rz(-8.0 * up)
        rot["spine_02"] = qmul(rz(2.0 * up), rx(-1.2 * breath))
        rot["spine_03"] = rx(-1.5 * breath)
        rot["head"] = qmul(ry(-6.0 * up), rz(-3.0 * up))
        rot["hips"] = rz(0.8 * math.sin(w))
        for side in ("l", "r"):
            for finger in ("index", "middle", "ring", "pinky"):
                for j in (1, 2):
                    # The waving hand opens; the other stays relaxed.
                    curl = 15.0 * (1.0 - up) if side == "r" else 15.0
                    rot["%s_%02d_%s" % (finger, j, side)] = rz(-curl if side == "l" else curl)
        frames.append(sample_pose(bones, rot, (0.0, 0.004 * breath, 0.0)))
    markers = [(5, 0.45), (6, duration - 0.45)]  # arm up, arm starts down
    events = [{"type": 14, "time": 0.5, "text": "wave_hello"},
              {"type": 12, "time": 1.2, "value": 3}]
    return frames, duration, markers, events


def crouch_clip(bones):
    """Two seconds of a low crouch: hips down and back, knees bent, feet flat,
    the upper body leaning forward over the knees and breathing."""
    duration = 2.0
    frames = []
    thigh, knee = 62.0, 104.0  # degrees of hip flexion and knee bend
    leg = 0.42  # thigh and shin length, metres (bind pose)
    drop = 2 * leg - leg * math.cos(math.radians(thigh)) - leg * math.cos(math.radians(knee - thigh))
    back = leg * math.sin(math.radians(thigh)) - leg * math.sin(math.radians(knee - thigh))
    for t in frame_times(duration):
        w = 2.0 * math.pi * t / duration
        breath = math.sin(w)
        rot = arm_rotations(64.0, 18.0, 18.0, 45.0, 45.0)
        for side in ("l", "r"):
            rot["thigh_" + side] = rx(-thigh)
            rot["calf_" + side] = rx(knee)
            rot["foot_" + side] = rx(thigh - knee)
        rot["spine_01"] = rx(24.0 + 1.0 * breath)
        rot["spine_02"] = rx(6.0 - 1.2 * breath)
        rot["spine_03"] = rx(-1.5 * breath)
        rot["neck"] = rx(-22.0)
        rot["head"] = qmul(ry(8.0 * math.sin(w * 0.5)), rx(-6.0))
        frames.append(sample_pose(bones, rot, (0.0, -drop + 0.006 * breath, -back)))
    markers = [(3, 0.5), (4, 1.5)]
    events = [{"type": 14, "time": 1.0, "text": "crouch_breath"}]
    return frames, duration, markers, events


# ---------------------------------------------------------------------------
# Masks.


def write_mask(path, flags):
    write_text(path, '{"maskData": [' + ", ".join("true" if f else "false" for f in flags) +
               "]}\n")


def lod_masks(bones):
    """Level 1 drops the fingers; level 2 also drops toes, twist bones and the
    head end."""
    fingers = ("thumb_", "index_", "middle_", "ring_", "pinky_")
    lod1 = [not b[0].startswith(fingers) for b in bones]
    lod2 = [keep and not (b[0].startswith(("ball_", "toe_end_", "head_end")) or "twist" in b[0])
            for keep, b in zip(lod1, bones)]
    return lod1, lod2


# ---------------------------------------------------------------------------
# Definitions.


def write_definition(path, doc):
    """Writes a controller definition document (a dict) as JSON."""
    write_text(path, dumps(doc) + "\n")


def basic_definition(bones):
    """One state that loops the idle clip."""
    return {
        "HSM_Parameters": [{"PARAM_Name": "speed", "PARAM_Type": "float", "PARAM_Default": 0.0}],
        "HSM_States": [{
            "NODE_Name": "Idle", "NODE_ID": 1, "NODE_Builder": "BLENDTREE",
            "BT_Children": [
                {"NODE_ID": 10, "NODE_ParentIDs": 1, "BASE_ParentID": 1, "NODE_Name": "Out",
                 "NODE_Builder": "OUTPUT"},
                {"NODE_ID": 11, "NODE_ParentIDs": 10, "NODE_Name": "IdleClip",
                 "NODE_Builder": "ANIMATION", "ANIM_ClipName": "clips/idle.json",
                 "NODE_Loop": True},
            ]}],
        "HSM_Transitions": [],
        "HSM_InitialState": 1,
        "SKELETON": skeleton_section(bones),
        "LOD_MaskFiles": ["", "masks/lod1.json", "masks/lod2.json"],
        "ANCHOR": {"ANCHOR_Offset": [0.0, 0.0, 0.0], "ANCHOR_Bone": 1},
    }


def anim_node(node_id, parents, name, clip, slot=0, loop=True):
    """An Animation node playing `clip`, in input `slot` of its parents."""
    node = {"NODE_ID": node_id, "NODE_ParentIDs": parents, "NODE_Name": name,
            "NODE_Builder": "ANIMATION", "ANIM_ClipName": clip, "NODE_Loop": loop}
    if slot:
        node["NODE_ParentIndex"] = slot
    return node


def character_definition(bones):
    """A character with two top-level states.

    "Stand": a SimpleSM whose "Locomotion" state is a BlendN over idle, walk
    and run by the "speed" parameter (0 idle, 1 walk, 2 run), and whose "Wave"
    state plays the wave once when the message "wave" is posted, fading back
    to locomotion near the wave's end. "Crouch": the crouch loop. The "mode"
    int parameter switches between the two with a cross-fade (0 stand,
    1 crouch).
    """
    speed, mode = 0, 1  # parameter indices
    anim = anim_node

    def mode_is(value):
        return [{"COND_Kind": 0, "COND_ParamType": 0, "COND_ParamIndex": mode, "COND_Op": 1,
                 "COND_Value": value}]

    stand = {
        "NODE_Name": "Stand", "NODE_ID": 1, "NODE_Builder": "BLENDTREE",
        "BT_Children": [
            {"NODE_ID": 10, "NODE_ParentIDs": 1, "BASE_ParentID": 1, "NODE_Name": "Out",
             "NODE_Builder": "OUTPUT"},
            {"NODE_ID": 11, "NODE_ParentIDs": 10, "NODE_Name": "Gestures",
             "NODE_Builder": "SIMPLESM", "States": [20, 30], "SM_InitialState": 20,
             "SM_ClearMessages": True,
             "Transitions": [
                 {"NODE_ID": 1, "TRANS_Source": 20, "TRANS_Target": 30,
                  "TRANS_Duration": 0.3, "TRANS_StartMode": 0,
                  "TRANS_Conditions": [{"COND_Kind": 0, "COND_ParamType": 2,
                                        "COND_Value": "wave"}]},
                 {"NODE_ID": 2, "TRANS_Source": 30, "TRANS_Target": 20,
                  "TRANS_Duration": 0.4,
                  "TRANS_Conditions": [{"COND_Kind": 1, "COND_SourceID": 30,
                                        "COND_Threshold": 0.82}]},
             ]},
            # States of the embedded machine have no parent: the machine
            # plays them by ID.
            {"NODE_ID": 20, "NODE_ParentIDs": [], "NODE_Name": "Locomotion",
             "NODE_Builder": "BLENDN", "BLEND_WeightParam": speed, "BLEND_Sync": True,
             "BLENDN_RangeMin": 0.0, "BLENDN_RangeMax": 2.0},
            anim(21, 20, "Idle", "clips/idle.json", 0),
            anim(22, 20, "Walk", "clips/walk.json", 1),
            anim(23, 20, "Run", "clips/run.json", 2),
            anim(30, [], "Wave", "clips/wave.json", loop=False),
        ]}
    crouch = {
        "NODE_Name": "Crouch", "NODE_ID": 2, "NODE_Builder": "BLENDTREE",
        "BT_Children": [
            {"NODE_ID": 40, "NODE_ParentIDs": 2, "BASE_ParentID": 2, "NODE_Name": "Out",
             "NODE_Builder": "OUTPUT"},
            anim(41, 40, "CrouchLoop", "clips/crouch.json"),
        ]}
    return {
        "HSM_Parameters": [
            {"PARAM_Name": "speed", "PARAM_Type": "float", "PARAM_Default": 0.0},
            {"PARAM_Name": "mode", "PARAM_Type": "int", "PARAM_Default": 0},
        ],
        "HSM_States": [stand, crouch],
        "HSM_Transitions": [
            {"NODE_ID": 1, "TRANS_Source": 1, "TRANS_Target": 2, "TRANS_Duration": 0.4,
             "TRANS_Conditions": mode_is(1)},
            {"NODE_ID": 2, "TRANS_Source": 2, "TRANS_Target": 1, "TRANS_Duration": 0.5,
             "TRANS_Conditions": mode_is(0)},
        ],
        "HSM_InitialState": 1,
        "SKELETON": skeleton_section(bones),
        "LOD_MaskFiles": ["", "masks/lod1.json", "masks/lod2.json"],
        "ANCHOR": {"ANCHOR_Offset": [0.0, 0.0, 0.0], "ANCHOR_Bone": 1},
    }


def gait_definition(bones):
    """Idle, walk and run joined by inertial transitions.

    Top level: "Idle" (the idle loop) and "Move"; the "speed" parameter
    switches between them inertially (0.3 s in at 0.3 and above, 0.4 s out
    below it). "Move" holds the embedded machine "Gait" of "Walk" and "Run":
    walking turns into running when speed reaches 1.5 and back below it, each
    time waiting for the playing clip's next foot contact (a sync marker),
    starting the other clip at the same point of its stride (start mode 1)
    and letting the pose difference decay over 0.25 s.
    """
    speed = 0  # parameter index
    anim = anim_node

    def speed_is(op, value):
        return [{"COND_Kind": 0, "COND_ParamType": 1, "COND_ParamIndex": speed, "COND_Op": op,
                 "COND_Value": value}]

    def at_foot_contact(tid, source, target, op):
        return {"NODE_ID": tid, "TRANS_Source": source, "TRANS_Target": target,
                "TRANS_Duration": 0.25, "TRANS_StartMode": 1, "TRANS_BlendMode": "inertial",
                "TRANS_WaitForMarker": True, "TRANS_Conditions": speed_is(op, 1.5)}

    idle = {
        "NODE_Name": "Idle", "NODE_ID": 1, "NODE_Builder": "BLENDTREE",
        "BT_Children": [
            {"NODE_ID": 10, "NODE_ParentIDs": 1, "BASE_ParentID": 1, "NODE_Name": "Out",
             "NODE_Builder": "OUTPUT"},
            anim(11, 10, "IdleLoop", "clips/idle.json"),
        ]}
    move = {
        "NODE_Name": "Move", "NODE_ID": 2, "NODE_Builder": "BLENDTREE",
        "BT_Children": [
            {"NODE_ID": 20, "NODE_ParentIDs": 2, "BASE_ParentID": 2, "NODE_Name": "Out",
             "NODE_Builder": "OUTPUT"},
            {"NODE_ID": 21, "NODE_ParentIDs": 20, "NODE_Name": "Gait",
             "NODE_Builder": "SIMPLESM", "States": [22, 23], "SM_InitialState": 22,
             "Transitions": [at_foot_contact(1, 22, 23, 4), at_foot_contact(2, 23, 22, 5)]},
            anim(22, [], "Walk", "clips/walk.json"),
            anim(23, [], "Run", "clips/run.json"),
        ]}
    return {
        "HSM_Parameters": [
            {"PARAM_Name": "speed", "PARAM_Type": "float", "PARAM_Default": 0.0},
        ],
        "HSM_States": [idle, move],
        "HSM_Transitions": [
            {"NODE_ID": 1, "TRANS_Source": 1, "TRANS_Target": 2, "TRANS_Duration": 0.3,
             "TRANS_BlendMode": "inertial", "TRANS_Conditions": speed_is(4, 0.3)},
            {"NODE_ID": 2, "TRANS_Source": 2, "TRANS_Target": 1, "TRANS_Duration": 0.4,
             "TRANS_BlendMode": "inertial", "TRANS_Conditions": speed_is(5, 0.3)},
        ],
        "HSM_InitialState": 1,
        "SKELETON": skeleton_section(bones),
    }


def gait_script():
    """12 seconds at 30 frames per second for gait.json: from standing to a
    walk, a run, back to a walk and to a stop, then straight into a run."""
    return {
        "_note": "animctrl-run play examples/gait.json --script examples/gait_script.json",
        "frames": 360,
        "dt": 1000.0 / 30.0,
        "steps": [
            {"frame": 0, "set": {"speed": 0.0}},
            {"frame": 30, "ramp": {"speed": {"to": 1.0, "frames": 30}}},
            {"frame": 90, "ramp": {"speed": {"to": 2.0, "frames": 30}}},
            {"frame": 180, "ramp": {"speed": {"to": 1.0, "frames": 20}}},
            {"frame": 240, "ramp": {"speed": {"to": 0.0, "frames": 20}}},
            {"frame": 300, "set": {"speed": 2.0}},
        ],
    }


def character_script():
    """24 seconds at 30 frames per second for character.json: a wave while
    standing, a ramp up to a walk and a run and back to a stop, a crouch and
    back, a second wave; levels of detail and the world transform change on
    the way."""
    return {
        "_note": "animctrl-run play examples/character.json --script examples/character_script.json",
        "frames": 720,
        "dt": 1000.0 / 30.0,
        "steps": [
            {"frame": 0, "set": {"speed": 0.0, "mode": 0}},
            {"frame": 40, "message": "wave"},
            {"frame": 150, "ramp": {"speed": {"to": 1.0, "frames": 60}}},
            {"frame": 200, "lod": 1},
            {"frame": 270, "ramp": {"speed": {"to": 2.0, "frames": 45}}},
            {"frame": 300, "world": {"position": [0.0, 0.0, 4.0], "yaw": 90.0}},
            {"frame": 330, "lod": 2},
            {"frame": 390, "ramp": {"speed": {"to": 0.0, "frames": 75}}},
            {"frame": 420, "lod": 0},
            {"frame": 480, "set": {"mode": 1}},
            {"frame": 600, "set": {"mode": 0}},
            {"frame": 640, "message": "wave"},
        ],
    }


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    out = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(here), "examples")
    bones = skeleton()
    for name, make in (("idle", idle_clip), ("walk", walk_clip), ("run", run_clip),
                       ("wave", wave_clip), ("crouch", crouch_clip)):
        frames, duration, markers, events = make(bones)
        write_clip(os.path.join(out, "clips", name + ".json"), bones, frames,
                   duration=duration, markers=markers, events=events)
    lod1, lod2 = lod_masks(bones)
    write_mask(os.path.join(out, "masks", "lod1.json"), lod1)
    write_mask(os.path.join(out, "masks", "lod2.json"), lod2)
    write_definition(os.path.join(out, "basic.json"), basic_definition(bones))
    write_definition(os.path.join(out, "character.json"), character_definition(bones))
    write_definition(os.path.join(out, "character_script.json"), character_script())
    write_definition(os.path.join(out, "gait.json"), gait_definition(bones))
    write_definition(os.path.join(out, "gait_script.json"), gait_script())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
