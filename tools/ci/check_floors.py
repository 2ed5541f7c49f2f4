#!/usr/bin/env python3
"""Checks that every #include in src/ and tools/import/ runs down the floors, never up or across.

The floors, lowest first: core; platform (the machine and the operating system); model; geometry
and image; scene; light; render; driver; cluster; then the tools.
A file may include its own folder's headers and those of lower floors. Prints each include that
breaks the order and exits 1 when there is one.

usage: tools/ci/check_floors.py [project root]
"""
import pathlib
import re
import sys

FLOORS = {"core": 0, "platform": 1, "model": 2, "geometry": 3, "image": 3, "scene": 4, "light": 5,
          "render": 6, "driver": 7, "cluster": 8}
TOOLS_FLOOR = 9
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_floor(path, root):
    parts = path.relative_to(root).parts
    if parts[0] == "src":
        return parts[1], FLOORS[parts[1]]
    return "/".join(parts[:2]), TOOLS_FLOOR


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    files = [p for base in ("src", "tools/import") for p in sorted((root / base).rglob("*"))
             if p.suffix in (".h", ".cpp")]
    faults = []
    for path in files:
        folder, floor = folder_floor(path, root)
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or "/" not in match.group(1):
                continue  # a header beside the file
            included = match.group(1).split("/")[0]
            if included not in FLOORS:
                faults.append(f"{path.relative_to(root)}:{number}: unknown folder {included}")
            elif included != folder and FLOORS[included] >= floor:
                faults.append(f"{path.relative_to(root)}:{number}: {folder} includes {match.group(1)}, "
                              f"which is not on a lower floor")
    for fault in faults:
        print(fault)
    print(f"{len(files)} files, {len(faults)} includes out of order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
