"""animctrl.import_file: writes what the command-line importer writes, and
refuses bad arguments and unusable files with clear errors."""
import filecmp
import os
import subprocess

import pytest

import animctrl
from conftest import SOURCE_DIR

pytestmark = pytest.mark.skipif(not animctrl.has_importer,
                                reason="the module was built without the importer")

ARM = SOURCE_DIR / "tests" / "ecosystem" / "data" / "arm.gltf"


def test_import_writes_what_the_tool_writes(tmp_path):
    tool = os.environ.get("ANIMCTRL_IMPORT")
    if not tool:
        pytest.skip("animctrl-import is not built")
    result = animctrl.import_file(ARM, tmp_path / "py", rate=24, add_root=False)
    subprocess.run([tool, str(ARM), "--out", str(tmp_path / "cli"), "--rate", "24", "-q",
                    "--no-add-root"], check=True)
    assert result.definition == str(tmp_path / "py" / "skeleton.json")
    assert result.bones == 3
    assert sorted(result.clips) == ["clips/idle.ancl", "clips/wave.ancl"]
    for name in ["skeleton.json"] + result.clips:
        assert filecmp.cmp(tmp_path / "py" / name, tmp_path / "cli" / name, shallow=False), name

    # What it wrote plays.
    manager = animctrl.Manager()
    ctrl = manager.create(manager.load(result.definition))
    ctrl.update(100.0)
    assert ctrl.valid.all()


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(rate=0), ValueError, "rate must be from 1"),
    (dict(rate="30"), TypeError, "rate must be a number"),
    (dict(scale=-1.0), ValueError, "scale"),
    (dict(start=1.0, end=0.5), ValueError, "end must come after start"),
    (dict(start=float("nan")), ValueError, "start"),
    (dict(skin=-1), ValueError, "skin"),
    (dict(sidecar="a\0b"), ValueError, "NUL"),
])
def test_bad_arguments_raise(tmp_path, kwargs, error, words):
    with pytest.raises(error, match=words):
        animctrl.import_file(ARM, tmp_path, **kwargs)
    assert not any(tmp_path.iterdir())


@pytest.mark.parametrize("name, text, words", [
    ("missing.gltf", None, "missing.gltf"),
    ("broken.gltf", "{ not json", "broken.gltf"),
    ("notes.txt", "hello", "notes.txt"),
])
def test_unusable_files_raise_import_file_error(tmp_path, name, text, words):
    source = tmp_path / name
    if text is not None:
        source.write_text(text)
    with pytest.raises(animctrl.ImportFileError, match=words):
        animctrl.import_file(source, tmp_path / "out")
