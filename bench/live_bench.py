#!/usr/bin/env python3
"""Updates per second of the character example in the WebAssembly build (the
live page, in headless chromium) beside the native library (animctrl-run
play), both with the walk/run blend playing (speed 1.5) and full updates of
33.333 ms. Each figure is the best of a few runs of N updates; the native one
is the play summary's mean time per update (Update alone).

    bench/live_bench.py RUNNER EXAMPLES_DIR [N]

Prints one line per build and their ratio. Needs chromium and the
WebAssembly module (the build makes it when emscripten is installed).
"""

import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

RUNS = 3


def live_rate(chromium, page, n, work):
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    # No virtual time: the page's clock must be the real one.
    cmd = [chromium, "--headless", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run",
           "--user-data-dir=" + profile, "--dump-dom",
           "file://" + os.path.abspath(page) + "?set=speed:1.5&bench=%d" % n]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.insert(1, "--no-sandbox")
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_CACHE_HOME=work)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=300, env=env).stdout
    m = re.search(r'<pre id="selftest-result"[^>]*data-status="pass"[^>]*>(.*?)</pre>', out, re.S)
    if not m:
        raise RuntimeError("the page gave no result:\n" + out[-2000:])
    return json.loads(html.unescape(m.group(1)))["perSecond"]


def native_rate(runner, definition, n, work):
    script = os.path.join(work, "speed.json")
    with open(script, "w") as f:
        json.dump({"steps": [{"frame": 0, "set": {"speed": 1.5}}]}, f)
    out = subprocess.run([runner, "play", definition, "--script", script, "--frames", str(n),
                          "--dt", "33.333"], capture_output=True, text=True, timeout=300).stdout
    m = re.search(r"time per update: mean ([0-9.]+) us", out)
    if not m:
        raise RuntimeError("no time per update in:\n" + out)
    return 1e6 / float(m.group(1))


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__)
        return 2
    runner, examples = argv[1], argv[2]
    n = int(argv[3]) if len(argv) == 4 else 20000
    chromium = shutil.which("chromium")
    if chromium is None:
        print("chromium is not on PATH")
        return 1
    work = tempfile.mkdtemp(prefix="animctrl-live-bench-")
    try:
        definition = os.path.join(examples, "character.json")
        page = os.path.join(work, "live.html")
        subprocess.run([runner, "live", definition, "--html", page, "-q"], check=True)
        live = max(live_rate(chromium, page, n, work) for _ in range(RUNS))
        native = max(native_rate(runner, definition, n, work) for _ in range(RUNS))
        print("character example, %d full updates of 33.333 ms, walk/run blend:" % n)
        print("  WebAssembly (headless chromium): %9.0f updates/s" % live)
        print("  native:                          %9.0f updates/s" % native)
        print("  WebAssembly / native:            %9.2f" % (live / native))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
