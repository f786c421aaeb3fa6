#!/usr/bin/env python3
"""Opens the page that `animctrl-run show` writes in headless chromium and
reads the verdict of the page's own self-test (?selftest=1): the skeleton is
drawn with one element per bone, the timeline is not blank, and moving the
frame slider changes the frame shown and the pose.

    html_selftest.py RUNNER EXAMPLES_DIR

Exit status: 0 pass, 1 fail, 77 skipped (no chromium on PATH).
"""

import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def run_data(page):
    """The run embedded in the page (the JSON of the run-data block)."""
    m = re.search(r'<script id="run-data" type="application/json">(.*?)</script>', page, re.S)
    if not m:
        raise ValueError("the page has no run-data block")
    return json.loads(m.group(1))


def verdict(dom):
    """(status, bones, text) of the #selftest-result element of a dumped DOM."""
    m = re.search(r'<pre id="selftest-result"([^>]*)>(.*?)</pre>', dom, re.S)
    if not m:
        return None, None, "no #selftest-result element in the DOM"
    attrs = dict(re.findall(r'([\w-]+)="([^"]*)"', m.group(1)))
    return attrs.get("data-status"), attrs.get("data-bones"), html.unescape(m.group(2)).strip()


def check_page(chromium, page_path, expected_bones, work):
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    cmd = [chromium, "--headless", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run",
           "--no-default-browser-check", "--user-data-dir=" + profile,
           "--virtual-time-budget=5000", "--dump-dom",
           "file://" + os.path.abspath(page_path) + "?selftest=1"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.insert(1, "--no-sandbox")
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_CACHE_HOME=work)
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)
    except subprocess.TimeoutExpired:
        print("FAIL: chromium did not finish within 120 s")
        return False
    status, bones, text = verdict(done.stdout)
    if status is None:
        print("FAIL: %s (chromium exit %d)\n%s" % (text, done.returncode, done.stderr[-2000:]))
        return False
    print("%s: %s" % (os.path.basename(page_path), text))
    if status != "pass":
        return False
    if bones != str(expected_bones):
        print("FAIL: the page drew %s bones, the run has %d" % (bones, expected_bones))
        return False
    return True


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    runner, examples = argv[1], argv[2]
    chromium = shutil.which("chromium")
    if chromium is None:
        print("SKIP: chromium is not on PATH")
        return SKIP
    work = tempfile.mkdtemp(prefix="animctrl-html-")
    try:
        ok = True
        runs = [
            ("character", ["show", os.path.join(examples, "character.json"), "--script",
                           os.path.join(examples, "character_script.json")]),
            ("basic", ["show", os.path.join(examples, "basic.json"), "--frames", "40",
                       "--lod", "2"]),
        ]
        for name, args in runs:
            page_path = os.path.join(work, name + ".html")
            made = subprocess.run([runner] + args + ["--html", page_path, "-q"],
                                  capture_output=True, text=True, timeout=120)
            if made.returncode != 0:
                print("FAIL: animctrl-run %s exited %d\n%s" % (" ".join(args), made.returncode,
                                                               made.stderr))
                ok = False
                continue
            with open(page_path, encoding="utf-8") as f:
                bones = len(run_data(f.read())["bones"])
            ok = check_page(chromium, page_path, bones, work) and ok
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
