"""`cmake --install` puts the module where the interpreter looks below the
install prefix, and the installed module finds the installed libraries."""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import EXAMPLES


def test_installed_module_imports_from_its_prefix(tmp_path):
    build, cmake = os.environ.get("ANIMCTRL_BINARY_DIR"), os.environ.get("ANIMCTRL_CMAKE")
    if not build or not cmake:
        pytest.fail("ANIMCTRL_BINARY_DIR and ANIMCTRL_CMAKE are not set: run through CTest")
    install_dir = os.environ["ANIMCTRL_PYTHON_INSTALL_DIR"]
    # Under the default prefix the directory is on the system Python's path.
    if os.environ["ANIMCTRL_INSTALL_PREFIX"] == "/usr/local":
        assert str(pathlib.Path("/usr/local") / install_dir) in sys.path

    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    moddir = prefix / install_dir
    assert sorted(p.name.split(".")[0] for p in moddir.iterdir()) == ["animctrl", "animctrl"]
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import animctrl\n"
            "assert animctrl.__file__.startswith(sys.argv[1]), animctrl.__file__\n"
            "m = animctrl.Manager(); c = m.create(m.load(sys.argv[2])); c.update(33.3)\n"
            "assert c.valid.all()\n")
    done = subprocess.run([sys.executable, "-c", code, str(moddir), str(EXAMPLES / "basic.json")],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert done.returncode == 0, done.stderr.decode()
