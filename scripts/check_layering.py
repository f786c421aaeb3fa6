#!/usr/bin/env python3
"""Checks that the library's folders include only downward.

Layers (a folder may include its own files and those of the folders listed
for it):

    host/       framework interfaces and shared records
    framework/  the framework stand-in: host/ only
    pose/       pose records, pool, blending, joint maths: host/
    graph/      node bases, frame context, graph definition and state: pose/
    nodes/      the node types: graph/
    sm/         the embedded state machine: graph/
    anim/       entry points, manager, definition, controller: nodes/, sm/
    tools/      command-line tools: anim/

Allowed sets are transitive (graph/ may include host/ too). nodes/ and sm/
are siblings and do not include each other. tests/, bench/ and fuzz/ stand
outside the library and may include anything; they are not checked.

Every quoted #include of a checked file must name a file of the repository,
either beside the including file or by its path from the repository root;
an include that resolves to nothing is reported too, so a typo cannot hide a
layering fault.

Usage: check_layering.py [SOURCE_DIR]. Exit status 1 lists every offending
line as path:line: message. check_layering.py --self-test runs the checker
over a small made-up tree with known faults and fails unless it reports
exactly those.
"""

import os
import re
import sys
import tempfile

ALLOWED = {
    "host": {"host"},
    "framework": {"host", "framework"},
    "pose": {"host", "pose"},
    "graph": {"host", "pose", "graph"},
    "nodes": {"host", "pose", "graph", "nodes"},
    "sm": {"host", "pose", "graph", "sm"},
    "anim": {"host", "pose", "graph", "nodes", "sm", "anim"},
    "tools": {"host", "pose", "graph", "nodes", "sm", "anim", "tools"},
}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(rel_path):
    return rel_path.split("/", 1)[0]


def check_file(root, rel_path, problems):
    layer = folder_of(rel_path)
    allowed = ALLOWED[layer]
    here = os.path.dirname(os.path.join(root, rel_path))
    with open(os.path.join(root, rel_path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m is None:
                continue
            quoted, target = m.group(1) == '"', m.group(2)
            where = "%s:%d" % (rel_path, number)
            top = folder_of(target)
            if top in ALLOWED:
                if not os.path.isfile(os.path.join(root, target)):
                    problems.append("%s: %s names no file of the repository" % (where, target))
                elif top not in allowed:
                    problems.append("%s: %s/ includes %s (a %s/ file)" % (where, layer, target, top))
            elif quoted:
                beside = os.path.normpath(os.path.join(here, target))
                inside = os.path.relpath(beside, root)
                if not os.path.isfile(beside) or inside.startswith(".."):
                    problems.append("%s: %s resolves to no file of the repository" % (where, target))
                elif folder_of(inside) not in allowed:
                    problems.append("%s: %s/ includes %s (a %s/ file)" %
                                    (where, layer, inside, folder_of(inside)))


def check_tree(root):
    """Returns (number of files checked, list of problems)."""
    problems = []
    checked = 0
    for layer in sorted(ALLOWED):
        base = os.path.join(root, layer)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    check_file(root, os.path.relpath(os.path.join(dirpath, name), root), problems)
                    checked += 1
    return checked, problems


def self_test():
    files = {
        "host/a.h": '#include "host/b.h"\n',
        "host/b.h": "",
        "pose/p.h": '#include "host/a.h"\n#include <vector>\n',
        # Faults: upward, sideways between siblings, unresolvable, upward by
        # a path relative to the including file.
        "graph/g.cpp": '#include "pose/p.h"\n#include "anim/c.h"\n',
        "nodes/n.cpp": '#include "graph/g.h"\n#include "sm/s.h"\n',
        "sm/s.h": '#include "missing.h"\n',
        "framework/f.cpp": '#include "../pose/p.h"\n#include "host/b.h"\n',
        "graph/g.h": "",
        "anim/c.h": '#include "nodes/n.h"\n#include "sm/s.h"\n',
        "nodes/n.h": "",
        "tests/t.cpp": '#include "anim/c.h"\n#include "framework/f.cpp"\n',
    }
    expected = {"graph/g.cpp:2", "nodes/n.cpp:2", "sm/s.h:1", "framework/f.cpp:1"}
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        _, problems = check_tree(root)
    found = {p.split(": ", 1)[0] for p in problems}
    if found != expected or len(problems) != len(expected):
        print("check_layering self-test: expected faults at %s, got:" % sorted(expected),
              file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print("check_layering self-test: the %d planted faults and nothing else" % len(expected))
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        return self_test()
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    checked, problems = check_tree(root)
    if checked == 0:
        print("check_layering: no source files below %s" % root, file=sys.stderr)
        return 1
    if problems:
        print("check_layering: includes against the layering:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print("check_layering: %d files include only downward" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
