#!/usr/bin/env python3
"""Holds every file the program reads or writes to a row of src/base/kept_files.h.

The table names, for each file and folder the program keeps or is pointed at, its path, cap, kind,
what a bad entry costs and the sources that read and write it. The check fails when:

- a source of src/ outside src/base reads or writes a file (base::read_file, the atomic and durable
  writes, replace_file, open_for_append, open_regular, the protected files, ::open, std::ofstream,
  std::ifstream, std::fopen, create_directories) and names no row (`kept::<row>`), unless it is
  listed below with the reason it keeps no file of the program's;
- a row names a reader or writer source that does not exist or does not name the row;
- a row is missing from the table's list of every row (`kAll`);
- the README's list of folders does not name a row's file.
It prints what it found and exits with status 1 when anything was.
"""

import argparse
import pathlib
import re
import sys

IO = re.compile(
    r"\b(read_file|write_file_atomically|write_file_durably|replace_file|replace_report|open_for_append|"
    r"open_regular|read_protected_file|write_protected_file|create_directories|fopen|ofstream|ifstream|fstream)\s*[\(<\s]"
    r"|(?<!\w)::open\s*\(|\bopenat\s*\(")

# Sources that read or write files which are not the program's own: what the user or a caller
# names, kernel files, and the test hooks' files. Each with its reason.
NOT_KEPT = {
    "src/platform/image_file.cpp": "the image reader reads the file its caller names",
    "src/platform/network.cpp": "reads the kernel's /proc/net/route",
    "src/platform/sound.cpp": "test hook: the sounds go to the folder a test names",
    "src/platform_x11/x11_desktop.cpp": "reads the kernel's /proc/<pid>/cmdline",
    "src/commands/readiness.cpp": "the self-test's report and log at the path its variable names; /proc/self/cmdline",
    "src/main/inspect_raid.cpp": "writes the report the user names on the command line",
    "src/main/headless_console.cpp": "test hook: writes the snapshot a test names",
    "src/shell_gtk/testing/virtual_display.cpp": "test support: the private X server's own home",
    "src/settings_store/file_system.h": "the interface of the settings' file access",
    "src/platform/protected_file.h": "declares the protected files' read and write",
    "src/updates/facility.cpp": "the installer copy of base::kept::installer_copy, in a folder mkdtemp makes",
}

ROW = re.compile(r"inline constexpr File (\w+) \{(.*?)\};", re.S)
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def strings_of(body):
    return [m.group(1) for m in STRING.finditer(body)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    top = pathlib.Path(args.source)
    table = (top / "src/base/kept_files.h").read_text()
    problems = []

    rows = {}
    for match in ROW.finditer(table):
        name, body = match.group(1), match.group(2)
        strings = strings_of(body)
        if len(strings) != 4:
            problems.append(f"src/base/kept_files.h: row {name}: expected path, temporaries, reader, writer")
            continue
        rows[name] = {"path": strings[0], "reader": strings[2].split(), "writer": strings[3].split()}
    listed = re.search(r"kAll\[\] = \{(.*?)\};", table, re.S)
    in_list = set(re.findall(r"&(\w+)", listed.group(1))) if listed else set()
    for name in rows:
        if name not in in_list:
            problems.append(f"src/base/kept_files.h: row {name} is not in kAll")

    for name, row in rows.items():
        for source in row["reader"] + row["writer"]:
            path = top / "src" / source
            if not path.is_file():
                problems.append(f"src/base/kept_files.h: row {name} names src/{source}, which does not exist")
            elif not re.search(r"\bkept::" + name + r"\b", path.read_text()):
                problems.append(f"src/{source}: named by row {name} but does not name base::kept::{name}")

    for path in sorted((top / "src").rglob("*")):
        if path.suffix not in {".cpp", ".h"} or not path.is_file():
            continue
        relative = path.relative_to(top).as_posix()
        if relative.startswith("src/base/") or relative in NOT_KEPT:
            continue
        text = path.read_text()
        if IO.search(text) and not re.search(r"\bkept::\w+", text):
            line = text[: IO.search(text).start()].count("\n") + 1
            problems.append(f"{relative}:{line}: reads or writes a file but names no row of src/base/kept_files.h")
    for relative in NOT_KEPT:
        if not (top / relative).is_file():
            problems.append(f"{relative}: listed as keeping no file of the program's but does not exist")

    readme = (top / "README.md").read_text()
    for name, row in rows.items():
        file_name = row["path"].rstrip("/").split("/")[-1]
        if "<" in file_name:
            file_name = row["path"].split("/")[0] if "/" in row["path"] else file_name
        if "<" in file_name:
            continue
        if f"`{file_name}`" not in readme and file_name not in readme:
            problems.append(f"README.md: the list of folders does not name {file_name} (row {name})")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
