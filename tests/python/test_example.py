"""The Python example: imports the capture, blends its two clips by a
parameter and records the head's height."""
import csv
import os
import subprocess
import sys

import pytest

import animctrl
from conftest import SOURCE_DIR

pytestmark = pytest.mark.skipif(not animctrl.has_importer,
                                reason="the module was built without the importer")

SCRIPT = SOURCE_DIR / "examples" / "python" / "blend_mocap.py"
BVH = "/usr/share/assimp/models/BVH/01_01.bvh"


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    if not os.path.isfile(BVH):
        pytest.skip("the capture is missing (Debian: assimp-testmodels)")
    out = tmp_path_factory.mktemp("blend")
    done = subprocess.run([sys.executable, str(SCRIPT), "--out", str(out), "--seconds", "8",
                           "--plot", str(out / "head.png")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert done.returncode == 0, done.stderr.decode()
    with open(out / "heights.csv") as f:
        rows = [(float(r["time_s"]), float(r["jump_weight"]), float(r["height_m"]))
                for r in csv.DictReader(f)]
    return out, rows


def test_the_jump_only_shows_where_the_weight_is_up(run):
    _, rows = run
    assert len(rows) == 240
    standing = [h for _, w, h in rows if w == 0.0]
    jumping = [h for _, w, h in rows if w == 1.0]
    # Standing, the head stays at one height (the clip barely moves); the
    # jump lifts it well above and crouches it well below that.
    assert max(standing) - min(standing) < 0.05
    blended = [h for _, w, h in rows if w > 0.5]
    assert max(blended) > max(standing) + 0.15
    assert min(blended) < min(standing) - 0.15
    assert jumping


def test_the_plot_is_written_when_matplotlib_is_there(run):
    pytest.importorskip("matplotlib")
    out, _ = run
    assert (out / "head.png").stat().st_size > 1000
