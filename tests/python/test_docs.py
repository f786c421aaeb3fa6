"""The Python examples of the README and of docs/python.md that stand on
their own (those starting with `import animctrl`) run as written."""
import re
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR


def standalone_blocks():
    blocks = []
    for doc in ("README.md", "docs/python.md"):
        text = (SOURCE_DIR / doc).read_text()
        for i, block in enumerate(re.findall(r"```python\n(.*?)```", text, re.S)):
            if block.startswith("import animctrl"):
                blocks.append(pytest.param(block, id="%s-%d" % (doc, i)))
    return blocks


def test_there_are_standalone_blocks():
    assert standalone_blocks()


@pytest.mark.parametrize("code", standalone_blocks())
def test_block_runs(code):
    done = subprocess.run([sys.executable, "-c", code], cwd=SOURCE_DIR, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    assert done.returncode == 0, done.stderr.decode()
