#!/usr/bin/env python3
"""Runs docs/getting-started.md as a user would follow it.

From a copy of the sources (so the guide's `build/` and `character/` land in
the copy) and with an empty $HOME (so `$HOME/animctrl` is a fresh prefix),
the guide's blocks are turned into one bash script, in order:

  - ```sh blocks run as they are, in one shell (so `cd` and `export` carry
    over), stopping at the first failing command. `sudo apt-get install`
    cannot run here; it becomes a check that each package it names is
    installed, so the list stays complete for the commands that follow.
  - A code block right after a sentence that says "save it/this as `PATH`"
    is written to PATH.
  - A ```text block right after a ```sh block is what that block prints:
    the block's standard output must equal it.

The optional parts that need packages the guide does not list (the Python
module, the WebAssembly page) are switched off through a toolchain file
given in the environment, as on a machine with only the guide's packages.

Usage: guide_test.py SOURCE_DIR WORK_DIR
"""
import os
import re
import shlex
import shutil
import subprocess
import sys

FENCE = re.compile(r"^```(\w*)\s*$")
SAVE_AS = re.compile(r"save (?:it|this) as `([^`]+)`", re.IGNORECASE)


def blocks(markdown):
    """(language, text, the prose before the block) for every fenced block."""
    out, lines, i = [], markdown.split("\n"), 0
    prose = []
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            prose.append(lines[i])
            i += 1
            continue
        lang, body = m.group(1), []
        i += 1
        while i < len(lines) and lines[i].rstrip() != "```":
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise SystemExit("guide_test: a code block is not closed")
        i += 1
        out.append((lang, "\n".join(body) + "\n", "\n".join(prose)))
        prose = []
    return out


def apt_check(command):
    """The check that replaces `sudo apt-get install ... PACKAGES`."""
    words = [w for w in shlex.split(command.replace("\\\n", " ")) if not w.startswith("-")]
    packages = words[words.index("install") + 1:]
    checks = [f"dpkg-query -W -f='${{Status}}\\n' {shlex.quote(p)} 2>/dev/null | "
              f"grep -q 'install ok installed' || "
              f"{{ echo 'guide_test: the guide installs {p}, which is not installed' >&2; exit 1; }}"
              for p in packages]
    return "\n".join(checks) + "\n"


def shell_text(block):
    """The block with its sudo apt-get command (which may continue over
    several lines) replaced by checks."""
    out, pending = [], ""
    for line in block.split("\n"):
        if pending or line.lstrip().startswith("sudo apt-get install"):
            pending += line + "\n"
            if not line.rstrip().endswith("\\"):
                out.append(apt_check(pending))
                pending = ""
            continue
        out.append(line + "\n")
    return "".join(out)


def script(guide, work):
    parts = ["set -euo pipefail\n"]
    found = blocks(guide)
    for n, (lang, text, prose) in enumerate(found):
        saved = SAVE_AS.findall(prose)
        if lang == "sh":
            nxt = found[n + 1] if n + 1 < len(found) else None
            if nxt is not None and nxt[0] == "text" and not nxt[2].strip():
                expected = os.path.join(work, f"expected_{n}.txt")
                actual = os.path.join(work, f"actual_{n}.txt")
                with open(expected, "w") as f:
                    f.write(nxt[1])
                parts.append(f"{{\n{shell_text(text)}}} >{shlex.quote(actual)}\n")
                parts.append(f"diff -u {shlex.quote(expected)} {shlex.quote(actual)} || "
                             f"{{ echo 'guide_test: block {n} prints something else' >&2; exit 1; }}\n")
            else:
                parts.append(shell_text(text))
        elif saved:
            path = saved[-1]
            parts.append(f"cat >{shlex.quote(path)} <<'GUIDE_FILE_END'\n{text}GUIDE_FILE_END\n")
    return "".join(parts)


def copy_sources(src, dst):
    """The files of the checkout (tracked and new ones, not ignored ones
    such as build directories); everything but build*/ without git."""
    try:
        listed = subprocess.run(
            ["git", "-C", src, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True).stdout.decode().split("\0")
    except (OSError, subprocess.CalledProcessError):
        listed = None
    if listed is None:
        shutil.copytree(src, dst, symlinks=True,
                        ignore=shutil.ignore_patterns("build*", ".git"))
        return
    for rel in filter(None, listed):
        s, d = os.path.join(src, rel), os.path.join(dst, rel)
        if not os.path.lexists(s):
            continue  # deleted in the worktree, not yet committed
        os.makedirs(os.path.dirname(d), exist_ok=True)
        shutil.copy2(s, d, follow_symlinks=False)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    src, work = (os.path.abspath(a) for a in sys.argv[1:])
    shutil.rmtree(work, ignore_errors=True)
    checkout, home = os.path.join(work, "src"), os.path.join(work, "home")
    os.makedirs(home)
    copy_sources(src, checkout)
    with open(os.path.join(src, "docs", "getting-started.md")) as f:
        text = script(f.read(), work)
    with open(os.path.join(work, "guide.sh"), "w") as f:
        f.write(text)
    toolchain = os.path.join(work, "only-the-guides-packages.cmake")
    with open(toolchain, "w") as f:
        f.write('set(ANIMCTRL_BUILD_PYTHON OFF CACHE BOOL "")\n'
                'set(ANIMCTRL_BUILD_WASM OFF CACHE STRING "")\n')
    env = dict(os.environ, HOME=home, CMAKE_TOOLCHAIN_FILE=toolchain)
    for var in ("CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "MAKEFLAGS", "CMAKE_BUILD_PARALLEL_LEVEL"):
        env.pop(var, None)
    log = os.path.join(work, "guide.log")
    with open(log, "w") as out:
        rc = subprocess.run(["bash", os.path.join(work, "guide.sh")], cwd=checkout, env=env,
                            stdout=out, stderr=subprocess.STDOUT).returncode
    if rc != 0:
        with open(log) as f:
            tail = f.read()[-6000:]
        sys.stderr.write(tail)
        raise SystemExit(f"guide_test: the guide fails (exit {rc}); script {work}/guide.sh")
    print("guide_test: every block of docs/getting-started.md runs as written")


if __name__ == "__main__":
    main()
