"""A definition played from Python gives the same poses, root motion and
events as the same run from C++, byte for byte."""
import numpy as np
import pytest

import animctrl
from conftest import EXAMPLES, reference_play


def f32(x):
    """`x` as the float the library will see, written so that C++ reads
    back exactly that float."""
    return float(np.float32(x))


def plan_for(parameters, max_lod):
    """The character script's kind of run, for the parameters a definition
    has: parameters set and ramped, messages, level-of-detail changes, a
    mode switch and back, updates of varying length and a few updates
    without poses."""
    plan = []
    for frame in range(420):
        if frame in (40, 380):
            plan.append(("post", "wave"))
        if "speed" in parameters:
            if frame == 0:
                plan.append(("set", "speed", 0.0))
            elif 150 <= frame < 210:
                plan.append(("set", "speed", f32((frame - 149) / 60.0)))
            elif 260 <= frame < 300:
                plan.append(("set", "speed", f32(1.0 + (frame - 259) / 40.0)))
        if "mode" in parameters and frame in (0, 300, 360):
            plan.append(("set", "mode", 1 if frame == 300 else 0))
        if "jump" in parameters:
            plan.append(("set", "jump", f32(0.5 + 0.5 * np.sin(frame / 20.0))))
        for at, level in ((200, 1), (330, 2), (340, 0)):
            if frame == at and level <= max_lod:
                plan.append(("lod", level))
        plan.append(("update", f32(33.333333 if frame % 7 else 16.5), frame % 17 != 5))
    return plan


def as_commands(plan):
    lines = []
    for step in plan:
        if step[0] == "set":
            lines.append("set %s %r" % (step[1], step[2]))
        elif step[0] == "post":
            lines.append("post " + step[1])
        elif step[0] == "lod":
            lines.append("lod %d" % step[1])
        else:
            lines.append("update %r %d" % (step[1], int(step[2])))
    return lines


def num(v):
    return "%.9g" % v


def event_line(e):
    """An event as reference_play writes it."""
    fields = []
    if isinstance(e, animctrl.ClipPlaybackEvent):
        fields = [repr(e.owner), repr(e.clip), str(int(e.loop)), num(e.clip_time), num(e.duration)]
    elif isinstance(e, animctrl.ClipTagEvent):
        fields = [repr(e.name)] + [str(f) for f in e.flags] + [num(v) for v in e.values]
    elif isinstance(e, animctrl.ClipRecordsEvent):
        fields = [str(len(e.first)), str(len(e.second))]
    elif isinstance(e, animctrl.ClipValueEvent):
        fields = [str(e.value)]
    elif isinstance(e, animctrl.ClipTextEvent):
        fields = [repr(e.text)]
    elif isinstance(e, animctrl.StateMachineTransitionEvent):
        fields = [str(e.transition), str(e.from_state), str(e.to_state), str(e.node),
                  repr(e.from_name), repr(e.to_name)]
    elif isinstance(e, animctrl.TransitionFinishedEvent):
        fields = [repr(e.state_name)]
    return " ".join(["%d %s %d %s |" % (e.type, e.kind, e.source, num(e.time))] + fields)


def play_in_python(ctrl, plan):
    """Drives `ctrl` through `plan`; returns the bytes and the event lines
    reference_play writes."""
    out = bytearray()
    lines = []
    updates = 0
    for step in plan:
        if step[0] == "set":
            ctrl.set(step[1], step[2])
        elif step[0] == "post":
            ctrl.post(step[1])
        elif step[0] == "lod":
            ctrl.lod = step[1]
        else:
            ctrl.update(step[1], step[2])
            out += ctrl.pose().tobytes()
            position, rotation = ctrl.root_motion()
            out += np.array(position + rotation, dtype="<f4").tobytes()
            lines.append("update %d" % updates)
            updates += 1
            lines.extend(event_line(e) for e in ctrl.events())
    return bytes(out), lines


@pytest.mark.parametrize("definition", ["character.json", "all_nodes.json", "mocap/mocap.json"])
def test_python_run_matches_cpp_run(manager, definition, tmp_path):
    path = EXAMPLES / definition
    ctrl = manager.create(manager.load(path))
    plan = plan_for(ctrl.parameters, ctrl.max_lod)
    events = tmp_path / "events.txt"
    expected = reference_play(path, as_commands(plan), events)
    got, lines = play_in_python(ctrl, plan)
    record = ctrl.bone_count * 36 + 7 * 4
    updates = sum(1 for s in plan if s[0] == "update")
    assert len(expected) == updates * record
    for frame in range(updates):
        a = got[frame * record:(frame + 1) * record]
        b = expected[frame * record:(frame + 1) * record]
        assert a == b, "update %d differs from the C++ run" % frame
    expected_lines = events.read_text().splitlines()
    assert lines == expected_lines
    # The run raises events of several kinds, so the comparison covers them.
    kinds = {line.split()[1] for line in expected_lines if not line.startswith("update ")}
    assert {"clip_start", "clip_tag"} <= kinds or definition.startswith("mocap")
