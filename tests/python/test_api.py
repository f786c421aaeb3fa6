"""The module's API: pose views without copies, errors for bad input,
object lifetimes, loading and update_many."""
import concurrent.futures
import gc
import threading
import json
import pathlib
import warnings

import numpy as np
import pytest

import animctrl
from conftest import EXAMPLES


def address(array):
    return array.__array_interface__["data"][0]


# ---- Pose views.

def test_views_share_one_buffer_across_updates(character):
    first = character.pose()
    start = address(first)
    character.set("speed", 1.0)
    for _ in range(20):
        character.update(33.3)
        assert address(character.pose()) == start
    # The view taken before the updates shows the latest pose: no copy.
    assert first.tobytes() == character.pose().tobytes()
    assert address(character.positions) == start
    assert address(character.rotations) == start + 12
    assert address(character.scales) == start + 28
    assert address(character.valid) == start + 32


def test_views_match_the_record_fields(character):
    character.set("speed", 1.5)
    for _ in range(10):
        character.update(33.3)
    pose = character.pose()
    assert pose.dtype.itemsize == 36
    assert pose.shape == (character.bone_count,)
    for view, field in ((character.positions, "position"), (character.rotations, "rotation"),
                        (character.scales, "scale"), (character.valid, "valid")):
        assert np.array_equal(view, pose[field])
    assert character.valid.all()
    assert np.allclose(np.linalg.norm(character.rotations, axis=1), 1.0, atol=1e-5)


@pytest.mark.parametrize("view", ["pose", "positions", "rotations", "scales", "valid"])
def test_views_are_read_only(character, view):
    array = character.pose() if view == "pose" else getattr(character, view)
    assert not array.flags.writeable
    with pytest.raises(ValueError):
        array[0] = array[0]
    with pytest.raises(ValueError):
        array.flags.writeable = True


def test_model_pose_chains_the_local_pose(character):
    character.set("speed", 1.0)
    for _ in range(15):
        character.update(33.3)
    model = character.model_pose()
    local = character.pose()
    parents = character.parents

    def qmul(a, b):
        ax, ay, az, aw = a
        bx, by, bz, bw = b
        return np.array([aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
                         aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz])

    def rotate(q, v):
        return qmul(qmul(q, np.append(v, 0.0)), q * [-1, -1, -1, 1])[:3]

    for bone in range(1, character.bone_count):
        parent = parents[bone]
        if parent < 0 or parent == bone:
            continue
        p, q = model[parent]["position"], model[parent]["rotation"]
        expected = p + rotate(q, local[bone]["position"])
        assert np.allclose(model[bone]["position"], expected, atol=1e-4), bone


# ---- Lifetimes.

def test_controller_keeps_its_manager_and_definition_alive():
    manager = animctrl.Manager()
    ctrl = manager.create(manager.load(EXAMPLES / "character.json"))
    del manager
    gc.collect()
    ctrl.set("speed", 1.0)
    for _ in range(5):
        ctrl.update(33.3)
    assert ctrl.valid.all()


def test_a_view_outlives_a_closed_controller(character):
    character.update(33.3)
    pose = character.pose()
    before = pose.tobytes()
    character.close()
    del character
    gc.collect()
    assert pose.tobytes() == before


@pytest.mark.parametrize("use", [
    lambda c: c.update(16.0),
    lambda c: c.set("speed", 1.0),
    lambda c: c.post("wave"),
    lambda c: c.pose(),
    lambda c: c.positions,
    lambda c: c.state,
    lambda c: c.events(),
    lambda c: c.root_motion(),
    lambda c: c.model_pose(),
    lambda c: setattr(c, "lod", 0),
    lambda c: animctrl.update_many([c], 16.0),
])
def test_a_closed_controller_raises(character, use):
    character.close()
    character.close()  # closing twice is allowed
    assert character.closed
    with pytest.raises(animctrl.ClosedError):
        use(character)


def test_with_block_closes(manager):
    with manager.create(manager.load(EXAMPLES / "basic.json")) as ctrl:
        ctrl.update(16.0)
    assert ctrl.closed


# ---- Bad input.

@pytest.mark.parametrize("call, error, words", [
    (lambda c: c.set("nope", 1.0), KeyError, "no parameter named 'nope'"),
    (lambda c: c.get("nope"), KeyError, "'speed', 'mode'"),
    (lambda c: c.set("speed", "fast"), TypeError, "must be a number"),
    (lambda c: c.set("speed", [1.0]), TypeError, "must be a number"),
    (lambda c: c.set("speed", float("nan")), ValueError, "must be finite"),
    (lambda c: c.set("speed", 1e39), ValueError, "float range"),
    (lambda c: c.set("mode", 1.5), TypeError, "int parameter"),
    (lambda c: c.set("mode", 2 ** 40), ValueError, "32 bits"),
    (lambda c: c.set(3, 1.0), TypeError, ""),
    (lambda c: c.set("spe\0ed", 1.0), ValueError, "NUL"),
    (lambda c: c.post("wa\0ve"), ValueError, "NUL"),
    (lambda c: c.post(None), TypeError, ""),
    (lambda c: c.update("16"), TypeError, ""),
    (lambda c: c.update(float("nan")), ValueError, "finite"),
    (lambda c: c.update(float("inf")), ValueError, "finite"),
    (lambda c: setattr(c, "lod", 3), ValueError, "between 0 and 2"),
    (lambda c: setattr(c, "lod", -1), ValueError, "between 0 and 2"),
    (lambda c: setattr(c, "lod", "1"), TypeError, ""),
    (lambda c: c.bone_index("tail"), KeyError, "no bone named"),
    (lambda c: c.set_world_transform((0, 0), (0, 0, 0, 1)), TypeError, "3 numbers"),
    (lambda c: c.set_world_transform((0, 0, 0), (0, 0, float("nan"), 1)), ValueError, "finite"),
    (lambda c: animctrl.update_many([c, "x"], 16.0), TypeError, "item 1 is a str"),
    (lambda c: animctrl.update_many(c, 16.0), TypeError, ""),
    (lambda c: animctrl.update_many([c], float("nan")), ValueError, "finite"),
])
def test_bad_input_raises_a_clear_error(character, call, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(").replace("'", "'")):
        call(character)
    # The controller is still usable afterwards.
    character.update(16.0)


def test_a_failed_set_changes_nothing(character):
    character.set("speed", 0.25)
    with pytest.raises(TypeError):
        character.set("speed", "1")
    assert character.get("speed") == 0.25
    assert character.parameters == {"speed": 0.25, "mode": 0}


# ---- Loading.

def test_load_text_bytes_and_paths_give_the_same_controller():
    text = (EXAMPLES / "basic.json").read_text()
    manager = animctrl.Manager(root=EXAMPLES)
    keys = [manager.load(text), manager.load(text.encode()), manager.load(EXAMPLES / "basic.json"),
            manager.load(str(EXAMPLES / "basic.json"), name="named")]
    assert keys == ["AnimationDef0", "AnimationDef1", "AnimationDef2", "named"]
    assert manager.keys() == sorted(keys) and len(manager) == 4 and "named" in manager
    poses = []
    for key in keys:
        ctrl = manager.create(key)
        for _ in range(10):
            ctrl.update(33.3)
        poses.append(ctrl.pose().tobytes())
    assert all(p == poses[0] for p in poses)


@pytest.mark.parametrize("text, words", [
    ('{"HSM_States": [', "not valid JSON at line 1, column 17"),
    ('{\n  "a": 1,\n  "b": tru\n}', "not valid JSON at line 3"),
    ("[" * 300 + "]" * 300, "nested too deeply"),
])
def test_text_that_is_not_a_definition_raises_load_error(manager, text, words):
    with pytest.raises(animctrl.LoadError, match=words) as info:
        manager.load(text)
    assert info.value.source == "<text>"
    assert info.value.findings and all(f.path.startswith("/") for f in info.value.findings)
    assert len(manager) == 0


def broken_character():
    """The character example with an unknown clip and an unreadable mask."""
    doc = json.loads((EXAMPLES / "character.json").read_text())
    doc["LOD_MaskFiles"][1] = "masks/missing.json"
    return doc


def test_findings_raise_with_their_locations(manager):
    doc = broken_character()
    with pytest.raises(animctrl.LoadError) as info:
        manager.load(json.dumps(doc), root=EXAMPLES, name="hero")
    findings = info.value.findings
    assert findings[0] == animctrl.Finding("/LOD_MaskFiles/1", findings[0].message)
    assert "masks/missing.json" in findings[0].message
    assert "/LOD_MaskFiles/1" in str(info.value)
    # A failed load registers nothing: the name is free for a good one.
    assert "hero" not in manager
    assert manager.load(EXAMPLES / "character.json", name="hero") == "hero"


def test_strict_false_warns_and_keeps_the_definition(manager):
    with pytest.warns(animctrl.LoadWarning, match="/LOD_MaskFiles/1"):
        key = manager.load(json.dumps(broken_character()), root=EXAMPLES, strict=False)
    ctrl = manager.create(key)
    ctrl.update(33.3)
    assert ctrl.valid.all()


@pytest.mark.parametrize("call, error, words", [
    (lambda m: m.load(EXAMPLES / "no_such.json"), animctrl.LoadError, "No such file"),
    (lambda m: m.load(EXAMPLES), animctrl.LoadError, "is a directory"),
    (lambda m: m.load(42), TypeError, "expected JSON text"),
    (lambda m: m.load("{}", name=5), TypeError, "name must be a str"),
    (lambda m: m.load("{}", name=""), ValueError, "must not be empty"),
    (lambda m: m.load("{}", name="a\0b"), ValueError, "NUL"),
    (lambda m: m.create("nothing"), KeyError, "no definition is loaded as 'nothing'"),
])
def test_bad_loads_raise(manager, call, error, words):
    with pytest.raises(error, match=words):
        call(manager)


def test_a_name_is_loaded_once(manager):
    manager.load(EXAMPLES / "basic.json", name="hero")
    with pytest.raises(ValueError, match="already loaded"):
        manager.load(EXAMPLES / "character.json", name="hero")
    assert manager.create("hero").bone_count == manager.create("hero").bone_count


def test_root_defaults_to_the_file_directory_even_from_elsewhere(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    manager = animctrl.Manager()
    rel = pathlib.Path(*([".."] * len(tmp_path.parts[1:])), *EXAMPLES.parts[1:])
    ctrl = manager.create(manager.load(rel / "character.json"))
    ctrl.update(33.3)
    assert ctrl.valid.all()


# ---- update_many.

def play(ctrls, frames, update):
    trace = []
    for f in range(frames):
        for i, c in enumerate(ctrls):
            c.set("speed", (f * (i + 1) % 40) / 20.0)
            if f % 50 == i:
                c.post("wave")
            if f == 60:
                c.set("mode", i % 2)
        update(ctrls, 33.3 if f % 3 else 20.0)
        trace.append(b"".join(c.pose().tobytes() + repr(c.root_motion()).encode() +
                              repr([(e.type, e.source, e.time) for e in c.events()]).encode()
                              for c in ctrls))
    return trace


def sequential(ctrls, dt):
    for c in ctrls:
        c.update(dt)


def test_update_many_equals_sequential_updates():
    def fresh():
        manager = animctrl.Manager()
        key = manager.load(EXAMPLES / "character.json")
        return [manager.create(key) for _ in range(6)]

    expected = play(fresh(), 150, sequential)
    assert play(fresh(), 150, animctrl.update_many) == expected

    # Threads over chunks of the list, as a caller would run them.
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=3)

    def threaded(ctrls, dt):
        chunks = [ctrls[0:2], ctrls[2:4], ctrls[4:6]]
        list(pool.map(lambda chunk: animctrl.update_many(chunk, dt), chunks))

    with pool:
        assert play(fresh(), 150, threaded) == expected


def test_update_many_updates_a_listed_twice_controller_twice(manager):
    key = manager.load(EXAMPLES / "character.json")
    a, b = manager.create(key), manager.create(key)
    for c in (a, b):
        c.set("speed", 1.0)
    for _ in range(10):
        animctrl.update_many([a, a], 33.3)
        b.update(33.3)
        b.update(33.3)
    assert a.pose().tobytes() == b.pose().tobytes()


def test_a_controller_busy_in_update_many_refuses_other_calls(manager):
    ctrl = manager.create(manager.load(EXAMPLES / "character.json"))
    other = manager.create(ctrl.key)
    refused = []
    # The worker holds the controller for many updates with the lock
    # released; calls from this thread meanwhile raise instead of racing.
    for _ in range(5):
        worker = threading.Thread(target=animctrl.update_many, args=([ctrl] * 100000, 1.0))
        worker.start()
        while worker.is_alive() and not refused:
            try:
                ctrl.set("speed", 1.0)
            except animctrl.Error as e:
                refused.append(str(e))
        worker.join()
        if refused:
            break
    assert refused and "being updated by update_many on another thread" in refused[0]
    # Another controller of the same definition is not affected, and the
    # controller is usable again once the call is over.
    other.update(16.0)
    ctrl.update(16.0)
    assert ctrl.valid.all()
