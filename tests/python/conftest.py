"""Fixtures of the Python module's tests: the examples, a manager, and the
C++ reference program that plays a definition the way the tests do."""
import os
import pathlib
import subprocess

import pytest

import animctrl

SOURCE_DIR = pathlib.Path(os.environ.get("ANIMCTRL_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
EXAMPLES = SOURCE_DIR / "examples"


@pytest.fixture
def manager():
    return animctrl.Manager()


@pytest.fixture
def character(manager):
    """A started controller of the bundled character example."""
    key = manager.load(EXAMPLES / "character.json")
    return manager.create(key)


def reference_play(definition, commands, events=None):
    """Runs the C++ reference program over `commands` (lines of its command
    language) and returns its stdout: per update, the pose records and 7
    root-motion floats. With `events` (a path) it also writes there the
    decoded events of each update."""
    program = os.environ.get("ANIMCTRL_REFERENCE_PLAY")
    if not program:
        pytest.fail("ANIMCTRL_REFERENCE_PLAY is not set: run these tests through CTest")
    done = subprocess.run([program, str(definition)] + ([str(events)] if events else []), input="\n".join(commands).encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout
