#!/usr/bin/env python3
"""Checks the live page (`animctrl-run live`) in headless chromium against the
native library.

    live_page_test.py RUNNER EXAMPLES_DIR

- A script of parameter sets, messages and level-of-detail changes is played
  natively (`animctrl-run play --poses`) and, through the page's own controls
  (inputs, message buttons, the level-of-detail selector, the Step button),
  by the WebAssembly build in the page (?drive=). Every frame's state, active
  nodes and events must match, the nodes the diagram highlights must be the
  native run's active nodes, and the final poses must agree within 1e-5.
- The page's self-test (?selftest=1) at common window sizes: skeleton and
  diagram drawn, updates move the skeleton, controls and diagram inside the
  window, nothing loaded.
- The same on a 390 x 844 phone viewport (through the DevTools protocol:
  no window is that narrow).
- Screenshots at those sizes are not blank.
- The page loads nothing from the network, and the character's page stays
  under 4 MB.

Exit status: 0 pass, 1 fail, 77 skipped (no chromium on PATH).
"""

import html
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser  # noqa: E402

SKIP = 77
MAX_PAGE_BYTES = 4 * 1024 * 1024
POSE_TOLERANCE = 1e-5
EVENT_TOLERANCE = 1e-4
SIZES = [(1920, 1080), (1366, 768), (1280, 720), (500, 900)]
PHONE = (390, 844)

# Frames of the script: idle, waving, walking, running, crouching, standing
# up at a lower level of detail, and a stop. The speed changes move the
# blend between idle, walk and run; mode switches the machine's state.
STEPS = [
    {"frame": 0, "set": {"speed": 0.0, "mode": 0}},
    {"frame": 10, "message": "wave"},
    {"frame": 45, "set": {"speed": 0.6}},
    {"frame": 60, "set": {"speed": 1.0}},
    {"frame": 75, "set": {"speed": 1.55}},
    {"frame": 90, "set": {"speed": 2.0}, "lod": 1},
    {"frame": 105, "set": {"mode": 1}},
    {"frame": 130, "set": {"mode": 0}, "lod": 2},
    {"frame": 150, "set": {"speed": 0.3}, "lod": 0},
    {"frame": 160, "message": "wave"},
]
FRAMES = 190
DT = 33.333

# Every node type: the all-node example with its int, float, vec3 and vec4
# parameters moved through their controls (scripts take vectors as arrays).
ALL_NODES_STEPS = [
    {"frame": 0, "set": {"speed": 0.4, "direction": -0.5, "lookWeight": 0.2,
                         "lookTarget": [0.3, 1.6, 1.0], "handRotation": [0, 0.3826834, 0, 0.9238795]}},
    {"frame": 12, "set": {"mode": 1, "upperLayer": 0.7, "headOffset": [0.0, 0.05, 0.02]}},
    {"frame": 25, "set": {"headAngles": [10.0, -20.0, 5.0], "handPosition": [0.2, 1.1, 0.3],
                          "sequenceEntry": 1}},
    {"frame": 40, "set": {"playRate": 1.7, "stance": 2, "speed": 1.3}, "lod": 1},
    {"frame": 55, "set": {"mode": 2, "direction": 0.8, "matchTarget": [1.0, 0.0, 2.0]}},
    {"frame": 70, "set": {"stance": 0, "playRate": 0.5}, "lod": 0},
]
ALL_NODES_FRAMES = 90


def chromium_cmd(chromium, work, url, extra):
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    cmd = [chromium, "--headless", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run",
           "--no-default-browser-check", "--hide-scrollbars", "--user-data-dir=" + profile,
           "--virtual-time-budget=20000"] + extra + [url]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.insert(1, "--no-sandbox")
    return cmd


def run_chromium(chromium, work, url, extra):
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_CACHE_HOME=work)
    done = subprocess.run(chromium_cmd(chromium, work, url, extra), capture_output=True, text=True,
                          timeout=180, env=env)
    return done


def verdict(dom):
    """(status, text) of the page's #selftest-result element."""
    m = re.search(r'<pre id="selftest-result"([^>]*)>(.*?)</pre>', dom, re.S)
    if not m:
        return None, "no #selftest-result element in the DOM"
    attrs = dict(re.findall(r'([\w-]+)="([^"]*)"', m.group(1)))
    return attrs.get("data-status"), html.unescape(m.group(2)).strip()


def page_result(chromium, work, page, query, size=(1920, 1080)):
    url = "file://" + os.path.abspath(page) + "?" + query
    done = run_chromium(chromium, work, url,
                        ["--window-size=%d,%d" % size, "--dump-dom"])
    status, text = verdict(done.stdout)
    if status is None:
        text += " (chromium exit %d) %s" % (done.returncode, done.stderr[-1500:])
    return status, text


def png_colours(path):
    """Number of distinct colours in a sample of an 8-bit RGB(A) PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width, height, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            if depth != 8 or ctype not in (2, 6):
                raise ValueError("unexpected PNG format")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    colours = set()
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        if y % 4 == 0:
            for x in range(0, width, 4):
                colours.add(bytes(line[x * bpp:x * bpp + 3]))
        prev = line
    return len(colours)


def close(a, b, tol):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return abs(a - b) <= tol * max(1.0, abs(a), abs(b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(close(x, y, tol) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(close(a[k], b[k], tol) for k in a)
    return a == b


def compare_runs(native, live):
    """Differences between the native JSON lines and the page's frames."""
    problems = []
    if len(live["frames"]) != len(native):
        return ["the page ran %d frames, the native run %d" % (len(live["frames"]), len(native))]
    for f, (n, l) in enumerate(zip(native, live["frames"])):
        state = n["state"]["id"] if n["state"] else None
        if l["state"] != state:
            problems.append("frame %d: state %s in the page, %s natively" % (f, l["state"], state))
        if l["active"] != n["active"]:
            problems.append("frame %d: active %s in the page, %s natively" % (f, l["active"], n["active"]))
        if sorted(l["lit"]) != sorted(set(n["active"])):
            problems.append("frame %d: the diagram highlights %s, the native active list is %s"
                            % (f, sorted(l["lit"]), n["active"]))
        if not close(l["events"], n["events"], EVENT_TOLERANCE):
            problems.append("frame %d: events differ\n  page:   %s\n  native: %s"
                            % (f, json.dumps(l["events"]), json.dumps(n["events"])))
        if len(problems) > 12:
            problems.append("...")
            return problems
    # A running cross-fade is drawn on the transition from the state before
    # the last switch to the current one.
    before, current, fades = None, None, 0
    for f, (n, l) in enumerate(zip(native, live["frames"])):
        state = n["state"]["id"] if n["state"] else None
        if state != current:
            before, current = current, state
        want = [before, current] if l["fade"] is not None and before is not None else None
        if l["fading"] != want:
            problems.append("frame %d: the diagram shows the cross-fade %s, the run is fading %s"
                            % (f, l["fading"], want))
        fades += want is not None
    live["fade_frames"] = fades
    pose = native[-1]["pose"]
    worst = 0.0
    for b, (nb, lb) in enumerate(zip(pose, live["pose"])):
        if nb is None:
            if lb[8] != 0:
                problems.append("bone %d: valid in the page, without data natively" % b)
            continue
        for k in range(8):
            worst = max(worst, abs(nb[k] - lb[k]))
    if len(pose) != len(live["pose"]):
        problems.append("the page's pose has %d bones, the native one %d" % (len(live["pose"]), len(pose)))
    if worst > POSE_TOLERANCE:
        problems.append("the final poses differ by up to %g" % worst)
    print("final pose: largest difference %.2g over %d bones" % (worst, len(pose)))
    return problems


def drive(runner, chromium, work, definition, page, frames, steps, bad):
    """Plays `steps` natively and through the page's controls and compares."""
    script = {"frames": frames, "dt": DT, "steps": steps}
    name = os.path.splitext(os.path.basename(definition))[0]
    script_path = os.path.join(work, name + "-script.json")
    with open(script_path, "w") as f:
        json.dump(script, f)
    lines_path = os.path.join(work, name + "-native.jsonl")
    played = subprocess.run([runner, "play", definition, "--script", script_path, "--poses",
                             "--out", lines_path, "-q"], capture_output=True, text=True,
                            timeout=120)
    if played.returncode != 0:
        bad("animctrl-run play %s exited %d\n%s" % (definition, played.returncode, played.stderr))
        return
    with open(lines_path) as f:
        native = [json.loads(line) for line in f]
    status, result = page_result(chromium, work, page,
                                 "drive=" + urllib.parse.quote(json.dumps(script)))
    if status != "pass":
        bad("%s: the driven page reported: %s" % (name, result[:2000]))
        return
    live = json.loads(result)
    if live.get("loads"):
        bad("%s: the driven page loaded %s" % (name, live["loads"]))
    for p in compare_runs(native, live):
        bad("%s: %s" % (name, p))
    states = sorted({fr["state"] for fr in live["frames"]})
    print("%s driven: %d frames, states %s, %d frames of cross-fade between states"
          % (name, len(live["frames"]), states, live.get("fade_frames", 0)))
    if len(states) > 1 and not live.get("fade_frames"):
        bad("%s: the state switches showed no cross-fade" % name)


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    runner, examples = argv[1], argv[2]
    chromium = shutil.which("chromium")
    if chromium is None:
        print("SKIP: chromium is not on PATH")
        return SKIP
    work = tempfile.mkdtemp(prefix="animctrl-live-")
    ok = True

    def bad(message):
        nonlocal ok
        ok = False
        print("FAIL: " + message)

    try:
        definition = os.path.join(examples, "character.json")
        page = os.path.join(work, "character.html")
        made = subprocess.run([runner, "live", definition, "--html", page, "-q"],
                              capture_output=True, text=True, timeout=120)
        if made.returncode != 0:
            bad("animctrl-run live exited %d\n%s" % (made.returncode, made.stderr))
            return 1
        size = os.path.getsize(page)
        print("page size: %.2f MB" % (size / 1e6))
        if size >= MAX_PAGE_BYTES:
            bad("the page is %d bytes, more than %d" % (size, MAX_PAGE_BYTES))
        with open(page, encoding="utf-8") as f:
            text = f.read()
        # Nothing that names a place on the network, apart from the SVG
        # namespace (an identifier, never fetched).
        urls = set(re.findall(r"(?:https?|wss?|ftp)://[^\s\"'<>)]*", text))
        urls.discard("http://www.w3.org/2000/svg")
        if urls:
            bad("the page names network addresses: %s" % sorted(urls)[:5])

        # The same script, natively and through the page's controls.
        drive(runner, chromium, work, definition, page, FRAMES, STEPS, bad)
        all_nodes = os.path.join(examples, "all_nodes.json")
        all_page = os.path.join(work, "all_nodes.html")
        made = subprocess.run([runner, "live", all_nodes, "--html", all_page, "-q"],
                              capture_output=True, text=True, timeout=120)
        if made.returncode != 0:
            bad("animctrl-run live %s exited %d\n%s" % (all_nodes, made.returncode, made.stderr))
        else:
            drive(runner, chromium, work, all_nodes, all_page, ALL_NODES_FRAMES, ALL_NODES_STEPS,
                  bad)

        for w, h in SIZES:
            status, result = page_result(chromium, work, page, "selftest=1", (w, h))
            print("%dx%d: %s" % (w, h, result[:300]))
            if status != "pass":
                bad("self-test at %dx%d" % (w, h))
            shot = os.path.join(work, "shot-%d.png" % w)
            run_chromium(chromium, work, "file://" + os.path.abspath(page) + "?set=speed:1.4&steps=30",
                         ["--window-size=%d,%d" % (w, h), "--screenshot=" + shot])
            if not os.path.exists(shot):
                bad("no screenshot at %dx%d" % (w, h))
                continue
            colours = png_colours(shot)
            if colours < 20:
                bad("the screenshot at %dx%d is blank (%d colours)" % (w, h, colours))

        with Browser(chromium, work) as browser:
            status, result = browser.selftest("file://" + os.path.abspath(page) + "?selftest=1",
                                              PHONE[0], PHONE[1], mobile=True)
            print("%dx%d (phone): %s" % (PHONE[0], PHONE[1], result[:300]))
            if status != "pass":
                bad("self-test on a %dx%d phone" % PHONE)
            shot = os.path.join(work, "shot-phone.png")
            browser.screenshot(shot)
            colours = png_colours(shot)
            if colours < 20:
                bad("the screenshot on the phone is blank (%d colours)" % colours)
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
