#!/usr/bin/env python3
"""Start to the main page of the whole program against blank_view, the smallest GTK3 + WebKitGTK program
that opens one view and answers one message, side by side and interleaved on a private X server.

The program must be a build with the test hooks on the "dev" channel (its compiled page calls
get_snapshot once loaded; the console's "commands" line names that call). The peer prints "answered"
when its page's message arrives. Both run under the same `taskset -c CPUS` (the whole process tree,
web and network processes included), with LIBGL_ALWAYS_SOFTWARE=1, in one home folder that a first
start of each has filled, so every measured start is a second start as a user's would be.

  program_start.py BLANK_VIEW PROGRAM [PROGRAM ...] [--runs N] [--cpus 4] [--size WxH] [--memory]

Several programs (two builds, say) are each compared with the peer of the same run.
"""

import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def start_display():
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1920x1080x24", "+extension", "SHAPE"],
        pass_fds=[write], stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            sys.exit("Xvfb did not start")
        number += chunk
    os.close(read)
    return server, ":" + number.decode().strip()


def start_session_bus():
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
    return bus, bus.stdout.readline().decode().strip()


def process_tree(pid):
    """`pid` and every process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    tree = [pid]
    for member in tree:
        tree.extend(child for child, parent in parents.items() if parent == member)
    return tree


def tree_pss_kib(pid):
    """The proportional set size of `pid` and every process below it, in KiB."""
    tree, total = process_tree(pid), 0
    for member in tree:
        try:
            with open(f"/proc/{member}/smaps_rollup") as rollup:
                total += next(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
        except (OSError, StopIteration):
            pass
    return total, len(tree)


def end(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
    # The web and network processes end once their parent's connection closes.
    time.sleep(0.5)


def wait_line(process, wanted, deadline, ask=None):
    """Reads the process's output until a line holds `wanted`; `ask` is written before each read."""
    buffer = b""
    while time.monotonic() < deadline:
        if ask:
            process.stdin.write(ask)
            process.stdin.flush()
        ready, _, _ = select.select([process.stdout], [], [], 0.002 if ask else 1.0)
        if ready:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                return False
            buffer += chunk
            lines = buffer.split(b"\n")
            buffer = lines.pop()
            if any(wanted in line for line in lines):
                return True
        if ask:
            time.sleep(0.002)
    return False


def one_start(argv, environment, wanted, ask, memory):
    begin = time.monotonic()
    process = subprocess.Popen(argv, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    loaded = wait_line(process, wanted, begin + 60, ask)
    seconds = time.monotonic() - begin
    figures = None
    if loaded and memory:
        # Settled: what the page and the first paint leave behind.
        time.sleep(2)
        figures = tree_pss_kib(process.pid)
    end(process)
    return (seconds if loaded else None), figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("blank_view")
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpus", default="4")
    parser.add_argument("--size", default="1540x960", help="the peer's window")
    parser.add_argument("--memory", action="store_true", help="also the PSS of each process tree")
    arguments = parser.parse_args()

    server, display = start_display()
    # A session bus as a desktop has one, so neither side waits on a bus it cannot reach.
    bus, bus_address = start_session_bus()
    home = tempfile.mkdtemp(prefix="tb-start-")
    for folder in ("home", "config", "data", "run"):
        os.makedirs(os.path.join(home, folder), mode=0o700)
    environment = {
        "PATH": os.environ["PATH"], "DISPLAY": display, "LIBGL_ALWAYS_SOFTWARE": "1",
        "HOME": os.path.join(home, "home"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "DBUS_SESSION_BUS_ADDRESS": bus_address, "https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
    }
    program_environment = dict(environment, TOLLENBROOK_HEADLESS_CONSOLE="1")
    pin = ["taskset", "-c", arguments.cpus]
    sides = {"blank_view": (pin + [arguments.blank_view] + arguments.size.split("x"), environment, b"answered", None)}
    for index, program in enumerate(arguments.programs):
        name = "program" if len(arguments.programs) == 1 else f"program{index + 1}"
        sides[name] = (pin + [program], program_environment, b"main:get_snapshot", b"commands\n")
    try:
        print("load before:", open("/proc/loadavg").read().strip())
        for name, (argv, env, wanted, ask) in sides.items():
            if one_start(argv, env, wanted, ask, False)[0] is None:
                sys.exit(f"{name} did not report its page")
        times = {name: [] for name in sides}
        memory = {name: [] for name in sides}
        for run in range(arguments.runs):
            for name, (argv, env, wanted, ask) in sides.items():
                seconds, figures = one_start(argv, env, wanted, ask, arguments.memory)
                if seconds is None:
                    sys.exit(f"{name} did not report its page in run {run}")
                times[name].append(seconds)
                if figures:
                    memory[name].append(figures)
        for name in sides:
            line = f"{name:>10}: median {statistics.median(times[name]) * 1000:7.1f} ms  runs " + " ".join(
                f"{t * 1000:.0f}" for t in times[name])
            if memory[name]:
                line += "  PSS median %.1f MiB (%d processes)" % (
                    statistics.median(m[0] for m in memory[name]) / 1024, memory[name][0][1])
            print(line)
        peer = times["blank_view"]
        for name in sides:
            if name == "blank_view":
                continue
            ratios = [p / b for p, b in zip(times[name], peer)]
            print("%s / blank_view: median of medians %.3f, median of pairs %.3f" % (
                name, statistics.median(times[name]) / statistics.median(peer), statistics.median(ratios)))
            if memory[name] and memory["blank_view"]:
                print("%s / blank_view PSS: %.3f" % (name, statistics.median(m[0] for m in memory[name])
                                                      / statistics.median(m[0] for m in memory["blank_view"])))
        print("load after:", open("/proc/loadavg").read().strip())
    finally:
        for child in (server, bus):
            child.kill()
            child.wait()


if __name__ == "__main__":
    main()
