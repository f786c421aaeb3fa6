#!/usr/bin/env python3
"""The JSON Schemas in schema/ against the documents they describe.

- Each schema is a valid draft 2020-12 schema, and every key it lists has a
  description (editors show it as the user types).
- Every key of the library's key table (framework/baselib/base_lib.cpp) is a
  key of the definition schema, so a key added to the library without the
  schema shows here.
- Every bundled example, and what the importer writes, validates.
- Known-broken documents fail, at the key that is wrong.

Exit 77 (skipped) without python3-jsonschema.

Usage: schema_test.py SOURCE_DIR [IMPORTER WORK_DIR]
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys

try:
    import jsonschema
except ImportError:
    print("schema_test: python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(77)

failures = []


def fail(message):
    failures.append(message)


def load(path):
    with open(path) as f:
        return json.load(f)


def undescribed(schema, where="#"):
    """Locations of listed keys (properties, pattern properties, map values)
    that have no description (conditional subschemas only refine them)."""
    out = []
    if isinstance(schema, dict):
        for group in ("properties", "patternProperties"):
            for key, sub in schema.get(group, {}).items():
                if isinstance(sub, dict) and "description" not in sub:
                    out.append(f"{where}/{group}/{key}")
        extra = schema.get("additionalProperties")
        if isinstance(extra, dict) and "description" not in extra and "$ref" not in extra:
            out.append(f"{where}/additionalProperties")
        for key, sub in schema.items():
            # Conditions refine keys that are described where they are listed.
            if key not in ("if", "then", "else", "not"):
                out += undescribed(sub, f"{where}/{key}")
    elif isinstance(schema, list):
        for i, sub in enumerate(schema):
            out += undescribed(sub, f"{where}/{i}")
    return out


def keys_of(schema):
    """Every key named under properties anywhere in the schema."""
    out = set()
    if isinstance(schema, dict):
        out |= set(schema.get("properties", {}))
        for sub in schema.values():
            out |= keys_of(sub)
    elif isinstance(schema, list):
        for sub in schema:
            out |= keys_of(sub)
    return out


def validator(src, name):
    schema = load(os.path.join(src, "schema", name))
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        fail(f"{name} is not a valid draft 2020-12 schema: {e.message}")
    if schema.get("$schema") != "https://json-schema.org/draft/2020-12/schema":
        fail(f"{name} does not declare draft 2020-12")
    for where in undescribed(schema):
        fail(f"{name}: {where} has no description")
    return schema, jsonschema.Draft202012Validator(schema)


def expect_valid(v, name, path, doc=None):
    doc = load(path) if doc is None else doc
    for e in v.iter_errors(doc):
        fail(f"{path} does not validate against {name}: /"
             + "/".join(str(p) for p in e.absolute_path) + f": {e.message[:200]}")


def main():
    if len(sys.argv) not in (2, 4):
        raise SystemExit(__doc__)
    src = os.path.abspath(sys.argv[1])
    v = {}
    schemas = {}
    for name in ("definition", "clip", "script", "mask"):
        schemas[name], v[name] = validator(src, f"{name}.schema.json")

    # The library's key table.
    with open(os.path.join(src, "framework", "baselib", "base_lib.cpp")) as f:
        table = re.findall(r'\{JSON_\w+,\s*"(\w+)"\}', f.read())
    if not table:
        fail("no key table found in framework/baselib/base_lib.cpp")
    known = keys_of(schemas["definition"])
    for key in table:
        if key not in known:
            fail(f"the library reads {key}, which definition.schema.json does not describe")

    # The examples: definitions, clips, scripts and masks.
    ex = os.path.join(src, "examples")
    for path in sorted(glob.glob(os.path.join(ex, "**", "*.json"), recursive=True)):
        doc = load(path)
        if "HSM_States" in doc:
            expect_valid(v["definition"], "definition", path, doc)
        elif "frames" in doc and "boneCount" in doc:
            expect_valid(v["clip"], "clip", path, doc)
        elif "steps" in doc:
            expect_valid(v["script"], "script", path, doc)
        elif "maskData" in doc:
            expect_valid(v["mask"], "mask", path, doc)
        else:
            fail(f"{path}: no schema describes this example")

    # What the importer writes (JSON clips), when it was built.
    if len(sys.argv) == 4 and os.path.exists(sys.argv[2]):
        importer, work = sys.argv[2], os.path.abspath(sys.argv[3])
        shutil.rmtree(work, ignore_errors=True)
        out = os.path.join(work, "arm")
        subprocess.run([importer, os.path.join(src, "tests", "ecosystem", "data", "arm.gltf"),
                        "--out", out, "--clip-format", "json", "-q"], check=True)
        expect_valid(v["definition"], "definition", os.path.join(out, "skeleton.json"))
        clips = glob.glob(os.path.join(out, "clips", "*.json"))
        if not clips:
            fail("the importer wrote no JSON clip")
        for path in clips:
            expect_valid(v["clip"], "clip", path)

    # Known-broken documents fail at the key that is wrong.
    basic = load(os.path.join(ex, "basic.json"))
    node = basic["HSM_States"][0]["BT_Children"][1]
    broken = [
        ("definition", {"HSM_States": [{"NODE_ID": "1", "NODE_Builder": "BLENDTREE"}]},
         ["HSM_States", 0, "NODE_ID"]),
        ("definition", {"HSM_States": [{"NODE_ID": 1, "NODE_Builder": "BLENDTREE",
                                        "BT_Children": [dict(node, NODE_Builder="ANIMATON")]}]},
         ["HSM_States", 0, "BT_Children", 0, "NODE_Builder"]),
        ("definition", {"HSM_States": [{"NODE_ID": 1, "NODE_Builder": "BLENDTREE",
                                        "BT_Children": [{k: x for k, x in node.items()
                                                         if k != "ANIM_ClipName"}]}]},
         ["HSM_States", 0, "BT_Children", 0]),
        ("definition", {"HSM_Transitions": [{"TRANS_Source": 1, "TRANS_Target": 2,
                                             "TRANS_Duraton": 0.2}]},
         ["HSM_Transitions", 0]),
        ("definition", {"SKELETON": {"SKEL_Bones": [{"BONE_ID": 0, "BONE_Parent": 0,
                                                     "BONE_Name": "root",
                                                     "BONE_Matrix": [1, 0, 0, 1]}]}},
         ["SKELETON", "SKEL_Bones", 0, "BONE_Matrix"]),
        ("clip", {"boneCount": 1, "sampleRate": 30, "frames": [[[0, 0, 0, 0, 0, 0]]]},
         ["frames", 0, 0]),
        ("clip", {"boneCount": 1, "sampleRate": 30, "frames": [[None]],
                  "events": [{"type": 12, "time": 0, "value": 70000}]},
         ["events", 0, "value"]),
        ("clip", {"boneCount": 1, "sampleRate": 0, "frames": [[None]]}, ["sampleRate"]),
        ("script", {"steps": [{"frame": 3, "mesage": "wave"}]}, ["steps", 0]),
        ("script", {"frames": 0}, ["frames"]),
        ("mask", {"maskData": [True, 1]}, ["maskData", 1]),
    ]
    for name, doc, at in broken:
        paths = [list(e.absolute_path) for e in v[name].iter_errors(doc)]
        if not paths:
            fail(f"{name}: a broken document validates: {json.dumps(doc)[:120]}")
        elif at not in paths:
            fail(f"{name}: {json.dumps(doc)[:120]} fails at {paths}, not at {at}")

    if failures:
        for f in failures:
            print("schema_test: " + f, file=sys.stderr)
        sys.exit(1)
    print("schema_test: the schemas describe every key, the examples and the importer's output "
          "validate, broken documents fail")


if __name__ == "__main__":
    main()
