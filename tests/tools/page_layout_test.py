#!/usr/bin/env python3
"""Opens the run page (`animctrl-run show`) of the character example in
headless chromium at common window sizes and reads the page's own checks
(?selftest=1&layout=1): the skeleton, the timeline and the graph diagram are
drawn, the diagram highlights the nodes the run evaluated at the frame shown,
the play controls, the frame slider and the whole timeline lie inside the
window, and the page does not scroll sideways.

    page_layout_test.py RUNNER EXAMPLES_DIR

Exit status: 0 pass, 1 fail, 77 skipped (no chromium on PATH).
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser  # noqa: E402
from live_page_test import PHONE, SIZES, SKIP, page_result  # noqa: E402


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    runner, examples = argv[1], argv[2]
    chromium = shutil.which("chromium")
    if chromium is None:
        print("SKIP: chromium is not on PATH")
        return SKIP
    work = tempfile.mkdtemp(prefix="animctrl-layout-")
    try:
        page = os.path.join(work, "character.html")
        made = subprocess.run([runner, "show", os.path.join(examples, "character.json"),
                               "--script", os.path.join(examples, "character_script.json"),
                               "--html", page, "-q"], capture_output=True, text=True, timeout=120)
        if made.returncode != 0:
            print("FAIL: animctrl-run show exited %d\n%s" % (made.returncode, made.stderr))
            return 1
        ok = True
        for w, h in SIZES:
            status, text = page_result(chromium, work, page, "selftest=1&layout=1", (w, h))
            print("%dx%d: %s" % (w, h, text[:400]))
            ok = ok and status == "pass"
        with Browser(chromium, work) as browser:
            status, text = browser.selftest("file://" + os.path.abspath(page) +
                                            "?selftest=1&layout=1", PHONE[0], PHONE[1],
                                            mobile=True)
            print("%dx%d (phone): %s" % (PHONE[0], PHONE[1], text[:400]))
            ok = ok and status == "pass"
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
