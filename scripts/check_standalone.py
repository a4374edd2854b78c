#!/usr/bin/env python3
"""Names every changed C++ file that compiles only inside its unity batch.

In a batch a file sees what the files before it include, the namespaces they use and the macros
they define, so a file that lacks an include or a using-directive still compiles there and fails
in every build that compiles it on its own (the test and release presets). Compiling every file on
its own costs about as much as the whole test build; the files a change adds or edits, and those
that include a header it edits, are the only ones that can newly depend on a batch, so only they
are compiled, on their own, with -fsyntax-only and the flags of their batch. A file that opens its
batch is compiled on its own already and is skipped.

The change is the history since the merge base with "main" (on "main" itself, since the first
parent of its newest commit) and whatever the work tree changes on top. Files named on the command
line are checked instead.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

SOURCES = (".cpp", ".cc", ".cxx")
HEADERS = (".h", ".hpp")


def git(source, *args):
    done = subprocess.run(["git", "-C", source, *args], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def changed_files(source):
    head = git(source, "rev-parse", "HEAD")
    if head is None:
        return None
    base = git(source, "merge-base", "HEAD", "main")
    if base is None or base == head:
        base = git(source, "rev-parse", "HEAD^1")
    names = set()
    if base is not None:
        names.update((git(source, "diff", "--name-only", "--diff-filter=AMR", base, "HEAD") or "").split())
    names.update((git(source, "diff", "--name-only", "--diff-filter=AMR", "HEAD") or "").split())
    names.update((git(source, "ls-files", "--others", "--exclude-standard") or "").split())
    return sorted(names)


def including_sources(source, headers):
    """Source files that include one of the headers directly, by the path they include it by."""
    if not headers:
        return set()
    found = set()
    patterns = []
    for header in headers:
        parts = header.split("/")
        # Included relative to src/, tests/ or tools/, or by the file's own folder.
        patterns.append("/".join(parts[1:]))
        patterns.append(parts[-1])
    listed = (git(source, "ls-files", "--", *["*" + s for s in SOURCES]) or "").split()
    wanted = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    for name in listed:
        try:
            with open(os.path.join(source, name), encoding="utf-8", errors="replace") as text:
                includes = set(wanted.findall(text.read()))
        except OSError:
            continue
        for header in headers:
            parts = header.split("/")
            if "/".join(parts[1:]) in includes or (
                parts[-1] in includes and os.path.dirname(name) == os.path.dirname(header)
            ):
                found.add(name)
    return found


def batches(build):
    """Each batched source's path, with the batch that holds it and whether it opens the batch."""
    holder = {}
    include = re.compile(r'^#include "([^"]+)"', re.M)
    for folder, _, files in os.walk(build):
        if os.path.basename(folder) != "Unity":
            continue
        for name in files:
            if not name.startswith("unity_") or not name.endswith((".cxx", ".cpp")):
                continue
            path = os.path.realpath(os.path.join(folder, name))
            with open(path, encoding="utf-8") as text:
                members = include.findall(text.read())
            for index, member in enumerate(members):
                holder[os.path.realpath(member)] = (path, index == 0)
    return holder


def standalone_command(entry, path):
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip = False
    for word in words:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if word in ("-c", "-MD", "-MMD") or word == entry["file"]:
            continue
        out.append(word)
    if out and os.path.basename(out[0]) in ("ccache", "sccache"):
        out = out[1:]
    return out + ["-fsyntax-only", path]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("files", nargs="*", help="files to check instead of the change")
    args = parser.parse_args()
    source = os.path.realpath(args.source)

    names = args.files or changed_files(source)
    if names is None:
        print("no git history: nothing to compare with, no file checked")
        return 0
    names = [os.path.relpath(os.path.realpath(os.path.join(source, n)), source) for n in names]
    wanted = {n for n in names if n.endswith(SOURCES)}
    wanted |= including_sources(source, [n for n in names if n.endswith(HEADERS)])

    database = os.path.join(args.build, "compile_commands.json")
    if not os.path.exists(database):
        print(f"{database} is missing: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON", file=sys.stderr)
        return 1
    with open(database, encoding="utf-8") as text:
        commands = {os.path.realpath(e["file"]): e for e in json.load(text)}
    held = batches(args.build)

    jobs = []
    for name in sorted(wanted):
        path = os.path.join(source, name)
        batch = held.get(os.path.realpath(path))
        if not batch or batch[1] or batch[0] not in commands:
            continue
        jobs.append((name, standalone_command(commands[batch[0]], path), commands[batch[0]]["directory"]))

    def run(job):
        name, command, folder = job
        done = subprocess.run(command, cwd=folder, capture_output=True, text=True)
        return name, done.returncode, done.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(args.jobs, 1)) as pool:
        for name, code, errors in pool.map(run, jobs):
            if code != 0:
                failed += 1
                print(f"{name} compiles only in its unity batch:\n{errors}")
    print(f"{len(jobs)} batched files of the change compiled on their own, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
