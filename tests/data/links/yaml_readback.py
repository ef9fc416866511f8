"""Reads a YAML file with PyYAML (YAML 1.1) and ruamel.yaml (YAML 1.2) and
prints both results as JSON, so C++ tests can check what real readers see.

Usage: yaml_readback.py FILE
Output: {"pyyaml": ..., "ruamel": ...}; a reader that fails gives
{"error": "..."} in its place. Values JSON cannot hold (dates, floats that
are not finite, ...) come out as {"non_json_type": "<type name>", "repr": ...}
so they never compare equal to the text or integer the test expects.
"""
import json
import sys

import yaml
from ruamel.yaml import YAML


def tagged(value):
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, dict):
        return {str(k): tagged(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [tagged(v) for v in value]
    return {"non_json_type": type(value).__name__, "repr": repr(value)}


def read_with(reader, text):
    try:
        return tagged(reader(text))
    except Exception as error:  # any parser failure is a finding, not a crash
        return {"error": "%s: %s" % (type(error).__name__, error)}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    ruamel = YAML(typ="safe")
    print(json.dumps({
        "pyyaml": read_with(yaml.safe_load, text),
        "ruamel": read_with(ruamel.load, text),
    }))


if __name__ == "__main__":
    main()
