#!/usr/bin/env python3
"""Imports a motion-capture file, blends two clips of it by a parameter and
plots how high the head is over time.

The capture (01_01.bvh of Debian's assimp-testmodels) is imported twice: its
first 1.2 s as a standing clip and 1.2 s to 2.8 s (a crouch, a jump and the
landing) as a jumping clip. The definition of examples/mocap/mocap.json, with
the imported skeleton, mixes them by the float parameter "jump" (0 stands,
1 jumps) in one BLEND2 node; the script ramps "jump" from 0 to 1 and back
while the controller plays, and records the head's model-space height every
frame. (examples/mocap/ holds the same clips, made by the command-line
importer.)

    python3 examples/python/blend_mocap.py --out /tmp/mocap --plot head.png

Writes OUT/heights.csv (time, jump weight, head height); the plot needs
matplotlib (Debian: python3-matplotlib) and is skipped without it.
"""
import argparse
import json
import os
import pathlib
import sys

import animctrl

BVH = "/usr/share/assimp/models/BVH/01_01.bvh"
TEMPLATE = pathlib.Path(__file__).resolve().parent.parent / "mocap" / "mocap.json"
RATE = 30  # Hz, for the clips and for playing
SCALE = 0.056444  # the capture's unit (1/0.45 inch) in metres


def import_clips(bvh, out):
    """Imports the standing and the jumping part of `bvh` below `out`;
    returns the imported skeleton section and each part's clip file,
    relative to `out`."""
    parts = {"stand": (0.0, 1.2), "jump": (1.2, 2.8)}
    skeleton = None
    clips = {}
    for name, (start, end) in parts.items():
        result = animctrl.import_file(bvh, out / name, rate=RATE, scale=SCALE, add_root=True,
                                      start=start, end=end)
        clips[name] = "%s/%s" % (name, result.clips[0])
        skeleton = json.loads(pathlib.Path(result.definition).read_text())["SKELETON"]
    return skeleton, clips


def blend_definition(skeleton, clips):
    """The motion-capture example's definition (examples/mocap/mocap.json:
    one state whose BLEND2 node mixes a standing and a jumping clip by
    parameter 0, "jump") around the freshly imported skeleton and clips."""
    definition = json.loads(TEMPLATE.read_text())
    definition.pop("_note", None)
    definition["SKELETON"] = skeleton
    for node in definition["HSM_States"][0]["BT_Children"]:
        if node["NODE_Builder"] == "ANIMATION":
            # "clips/stand.json" plays the imported standing part, and so on.
            node["ANIM_ClipName"] = clips[pathlib.PurePosixPath(node["ANIM_ClipName"]).stem]
    return definition


def jump_weight(t, seconds):
    """0 for the first quarter, up to 1 by the middle, back to 0 by the end."""
    x = t / seconds
    return max(0.0, min(1.0, 1.0 - abs(x - 0.5) * 4.0))


def play(definition_path, seconds, joint):
    """Plays the blend for `seconds`; returns rows (time s, weight, height m)."""
    manager = animctrl.Manager()
    ctrl = manager.create(manager.load(definition_path))
    head = ctrl.bone_index(joint)
    rows = []
    frames = int(seconds * RATE)
    for frame in range(frames):
        t = frame / RATE
        weight = jump_weight(t, seconds)
        ctrl.set("jump", weight)
        ctrl.update(1000.0 / RATE)
        height = float(ctrl.model_pose()["position"][head, 1])
        rows.append((t, weight, height))
    return rows


def plot(rows, joint, path):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed (Debian: python3-matplotlib); no plot", file=sys.stderr)
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    times = [r[0] for r in rows]
    fig, height_axis = plt.subplots(figsize=(8, 3.5))
    height_axis.plot(times, [r[2] for r in rows], color="tab:blue")
    height_axis.set_xlabel("time (s)")
    height_axis.set_ylabel("%s height (m)" % joint, color="tab:blue")
    weight_axis = height_axis.twinx()
    weight_axis.plot(times, [r[1] for r in rows], color="tab:orange", linestyle="--")
    weight_axis.set_ylabel("jump weight", color="tab:orange")
    weight_axis.set_ylim(-0.05, 1.05)
    height_axis.set_title("Standing and jumping clips blended by the parameter \"jump\"")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bvh", default=BVH, help="the capture to import (default: %(default)s)")
    parser.add_argument("--out", default="mocap_blend", help="output directory")
    parser.add_argument("--seconds", type=float, default=8.0, help="how long to play")
    parser.add_argument("--joint", default="Head", help="the joint whose height is plotted")
    parser.add_argument("--plot", help="write the plot to this PNG file")
    args = parser.parse_args()
    if not os.path.isfile(args.bvh):
        sys.exit("%s is missing (Debian: apt-get install assimp-testmodels)" % args.bvh)

    out = pathlib.Path(args.out)
    skeleton, clips = import_clips(args.bvh, out)
    definition = out / "blend.json"
    definition.write_text(json.dumps(blend_definition(skeleton, clips), indent=1) + "\n")
    rows = play(definition, args.seconds, args.joint)
    with open(out / "heights.csv", "w") as f:
        f.write("time_s,jump_weight,height_m\n")
        for t, w, h in rows:
            f.write("%.4f,%.4f,%.5f\n" % (t, w, h))
    low = min(r[2] for r in rows)
    high = max(r[2] for r in rows)
    print("%s: %d frames; %s height %.3f m to %.3f m" % (definition, len(rows), args.joint, low, high))
    if args.plot and plot(rows, args.joint, args.plot):
        print("plot: %s" % args.plot)


if __name__ == "__main__":
    main()
