#!/usr/bin/env python3
"""Holds the tree to its declared layering.

The declared uses of each module folder come from the build: module-uses.txt, which CMake writes
from what each folder's targets link (cmake/Tollenbrook.cmake). Two checks:

  includes  every `#include "<folder>/..."` under src/ names the file's own folder or one of its
            folder's declared uses;
  readme    the README's module table lists every folder of src/ once, with its declared uses.

Each prints what it found wrong and exits with status 1 when anything was.
"""

import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([A-Za-z0-9_]+)/[^>"]*[>"]')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
TABLE_HEADER = re.compile(r"^\|\s*Folder\s*\|\s*Subsystem\s*\|\s*May use\s*\|\s*$")


def read_uses(path):
    uses = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip():
            continue
        folder, sep, rest = line.partition(":")
        if not sep:
            sys.exit(f"{path}:{number}: not a '<folder>: <uses>' line: {line!r}")
        uses[folder.strip()] = set(rest.split())
    return uses


def check_includes(src, uses):
    faults = []
    for folder in sorted(uses):
        for path in sorted((src / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text(errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                used = match.group(1)
                if used == folder or used not in uses or used in uses[folder]:
                    continue
                declared = " ".join(sorted(uses[folder])) or "(nothing)"
                faults.append(
                    f"src/{path.relative_to(src).as_posix()}:{number}: includes \"{used}/...\", "
                    f"but {folder} may use only: {declared} (declare {used} in src/{folder}/CMakeLists.txt "
                    f"if the use is meant)"
                )
    return faults


def table_uses(cell):
    names = re.findall(r"`([^`]+)`", cell)
    return set(names)


def expected_row(folder, subsystem, uses):
    listed = ", ".join(f"`{name}`" for name in sorted(uses)) or "—"
    return f"| `{folder}` | {subsystem} | {listed} |"


def check_readme(readme, uses):
    lines = readme.read_text().splitlines()
    start = next((i for i, line in enumerate(lines) if TABLE_HEADER.match(line)), None)
    if start is None:
        return [f"{readme.name}: no module table (a '| Folder | Subsystem | May use |' header)"]
    faults = []
    seen = {}
    for number in range(start + 2, len(lines)):
        line = lines[number]
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 3:
            faults.append(f"{readme.name}:{number + 1}: a row needs three cells: {line}")
            continue
        folder = cells[0].strip("`")
        if folder in seen:
            faults.append(f"{readme.name}:{number + 1}: {folder} is listed twice")
            continue
        seen[folder] = number
        if folder not in uses:
            faults.append(f"{readme.name}:{number + 1}: {folder} is not a folder of src/")
            continue
        if table_uses(cells[2]) != uses[folder]:
            faults.append(
                f"{readme.name}:{number + 1}: {folder} is declared to use other folders; the row should read\n"
                f"  {expected_row(folder, cells[1], uses[folder])}"
            )
    for folder in sorted(set(uses) - set(seen)):
        faults.append(
            f"{readme.name}: the module table has no row for {folder}; add\n"
            f"  {expected_row(folder, '<subsystem>', uses[folder])}"
        )
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=["includes", "readme"])
    parser.add_argument("--source", required=True, type=pathlib.Path, help="the source tree")
    parser.add_argument("--uses", required=True, type=pathlib.Path, help="module-uses.txt of a build tree")
    args = parser.parse_args()
    uses = read_uses(args.uses)
    src = args.source / "src"
    missing = sorted(p.name for p in src.iterdir() if p.is_dir() and p.name not in uses)
    if missing:
        sys.exit(f"{args.uses}: no line for {', '.join(missing)}; re-run CMake")
    if args.check == "includes":
        faults = check_includes(src, uses)
    else:
        faults = check_readme(args.source / "README.md", uses)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layering fault(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
