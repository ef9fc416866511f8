#!/usr/bin/env python3
"""Every `#include "folder/..."` in src/ must follow the allowed directions.

Data flows one way: http -> api -> operations -> (provisioning, traffic,
remote, proxies, formats) -> storage -> domain/security/config -> core;
tasks (the long operations' progress) sits beside operations, on storage.
A folder may include itself and the folders listed for it, nothing else.
"""
import pathlib
import re
import sys

ALLOWED = {
    "core": set(),
    "security": {"core"},
    "config": {"core", "security"},
    "domain": {"core"},
    "storage": {"core", "domain", "security"},
    "schemas": {"core", "domain"},
    "remote": {"core", "config", "domain", "security"},
    "proxies": {"core", "config", "domain", "security"},
    "formats": {"core", "config", "domain", "security", "storage"},
    "provisioning": {"core", "config", "domain", "security", "storage", "remote", "formats"},
    "traffic": {"core", "config", "domain", "security", "storage", "remote", "provisioning"},
    "operations": {"core", "config", "domain", "security", "storage", "remote", "proxies", "formats",
                   "provisioning", "traffic"},
    "tasks": {"core", "domain", "security", "storage"},
    "http": {"core"},
    "api": {"core", "config", "domain", "security", "storage", "schemas", "remote", "proxies", "formats",
            "provisioning", "traffic", "operations", "tasks", "http"},
    "app": {"core", "config", "domain", "security", "storage", "schemas", "remote", "proxies", "formats",
            "provisioning", "traffic", "operations", "tasks", "http", "api"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2] / "src")
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp") or path.parent == src:
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in ALLOWED:
            problems.append(f"{path}: folder '{folder}' has no entry in the table of allowed includes")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if target != folder and target not in ALLOWED[folder]:
                problems.append(f"{path}:{number}: {folder}/ may not include {target}/")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
