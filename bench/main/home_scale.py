#!/usr/bin/env python3
"""The whole program on a home at the scale users reach, beside the same program on an empty home,
in the same run: idle CPU while tracking, resident and peak memory, start time, the time of each
command a page calls at start, and what a few switches of the screenshot folder leave behind.

The program must be a build with the test hooks (its console answers `invoke`). Each program given
runs on both homes, one after the other, each home made fresh for it.

  home_scale.py PROGRAM [PROGRAM ...] [--idle SECONDS] [--screenshots N] [--records N] [--gtk]

The scale home: N screenshots (100,000) in the screenshot folder, a 300-entry loot history, three
market caches of 15,000 quotes each, a Steam library list of a few hundred games whose library
holds a year of log sessions, and N review records (20,000) at their size cap (read only once
reviewer access is unlocked, which needs the feedback service; the list command's answer is
printed). With --gtk the GTK shell runs too, on a private X server.
"""

import argparse
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

# The private X server, as the start benchmark of the GTK shell makes it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell_gtk"))
from program_start import process_tree, start_display  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
APP = "local.tollenbrook.desktop"
MODES = ("regular", "pve", "pvp-season")
ROTATION = "0, 0.7071068, 0, 0.7071068"


def shot_name(serial):
    return f"2024-05-17[21-03]_{serial % 500 + 0.5}, 2, 3_{ROTATION}_{serial}.png"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)


def quote(rng, index):
    offers = lambda n: [{"trader": rng.choice(["Prapor", "Therapist", "Skier", "Peacekeeper", "Mechanic"]),
                         "price": rng.randint(100, 90000), "priceRub": rng.randint(100, 90000),
                         "currency": "RUB", "level": rng.randint(1, 4)} for _ in range(n)]
    return {"id": f"{index:024x}", "name": f"Item number {index} of the market", "price": rng.randint(100, 900000),
            "average": 1000.0, "averageWeek": 1100.0, "change24": 1.5, "change7": -2.0, "change48": 0.5,
            "slots": rng.randint(1, 8), "fleaLevel": 15, "banned": False, "updated": "2026-12-17T10:00:00Z",
            "fee": 120.0, "buy": offers(2), "sell": offers(5)}


def make_scale_home(root, screenshots, records):
    rng = random.Random(7)
    shots = os.path.join(root, "shots")
    os.makedirs(shots)
    for serial in range(screenshots):
        with open(os.path.join(shots, shot_name(serial)), "wb") as file:
            file.write(b"png")
    config = os.path.join(root, "config", APP)
    now_ms = int(time.time() * 1000)
    now_s = now_ms // 1000
    for mode in MODES:
        cache = {"version": 1, "fetchedAt": now_s, "nextRetry": now_s + 3600, "legacyRetry": now_s + 3600,
                 "expiresAt": now_s + 3600,
                 "etag": "", "directRetry": now_s + 3600, "sourceRetry": 0, "failures": 0, "legacyFailures": 0,
                 "quotes": [quote(rng, i) for i in range(15000)]}
        write(os.path.join(config, "prices-v1", mode + ".json"), json.dumps(cache))
    history = [{"analysisVersion": 10, "id": str(uuid.UUID(int=rng.getrandbits(128))), "at": now_ms - i * 3600_000,
                "mode": "regular", "filename": f"raid-{i}.png",
                "items": [{"item": f"Item {j}", "count": 1, "price": 1000.0, "priceAt": "", "confidence": 0.9,
                           "text": f"Item {j}", "confirmed": True} for j in range(40)],
                "expenses": 0.0, "cropRight": 0.55} for i in range(300)]
    write(os.path.join(config, "raid-loot-v1", "history.json"), json.dumps(history))
    data = os.path.join(root, "data")
    library = os.path.join(root, "games", "SteamLibrary")
    apps = " ".join(f'"{1000 + i}" "{rng.randint(10**8, 10**10)}"' for i in range(400))
    write(os.path.join(data, "Steam", "steamapps", "libraryfolders.vdf"),
          '"libraryfolders"\n{\n "0" { "path" "%s" "apps" { %s } }\n "1" { "path" "%s" "apps" { "3932890" "1" } }\n}\n'
          % (os.path.join(data, "Steam"), apps, library))
    write(os.path.join(library, "steamapps", "appmanifest_3932890.acf"),
          '"AppState"\n{\n "appid" "3932890"\n "installdir" "Escape from Tarkov"\n}\n')
    logs = os.path.join(library, "steamapps", "common", "Escape from Tarkov", "build", "Logs")
    start = time.time() - 365 * 86400
    for day in range(365):
        stamp = time.strftime("%Y.%m.%d_%H-%M-%S", time.gmtime(start + day * 86400)) + "_0.16.1.0"
        folder = os.path.join(logs, "log_" + stamp)
        line_stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(start + day * 86400))
        write(os.path.join(folder, stamp + " application_000.log"),
              "".join(f"{line_stamp}.{i:03d}|0.16.1.0|Info|application|Line {i} of the session\n" for i in range(200)))
        write(os.path.join(folder, stamp + " notifications_000.log"),
              f"{line_stamp}.000|0.16.1.0|Info|notifications|Got notification | ChatMessageReceived\n")
    review = os.path.join(data, "tollenbrook", "scanner-review", "v1")
    os.makedirs(os.path.join(review, "records"))
    os.makedirs(os.path.join(review, "images"))
    # One record's text at the size cap, its id, number and time put in for each.
    record = {"id": "@ID@", "number": 0, "createdAt": 0, "version": "0.10.128", "pipeline": 6,
              "sourceFingerprint": "", "trigger": {"kind": "hotkey"}, "captureMs": 12, "shortcut": "F5",
              "mode": "regular", "config": None, "frame": [1920, 1080], "cursor": [10, 10], "crop": [0, 0, 64, 64],
              "imageState": "none", "imageError": None, "result": {"state": "done", "filler": []},
              "annotation": {"outcome": "unreviewed", "expectedItem": "", "note": "", "updatedAt": 0}}
    head, tail = json.dumps(record).split('"filler": []')
    room = 131072 - len(head) - len(tail) - 64
    filler = '"filler": [' + ",".join(["{}"] * (room // 3)) + "]"
    for number in range(records):
        record_id = str(uuid.UUID(int=rng.getrandbits(128)))
        text = (head.replace("@ID@", record_id).replace('"number": 0', f'"number": {number + 1}')
                .replace('"createdAt": 0', f'"createdAt": {now_ms - number * 1000}') + filler + tail)
        with open(os.path.join(review, "records", record_id + ".json"), "w") as file:
            file.write(text)


def make_home(root, scale, arguments):
    for folder in ("home", "config", "data", "run", "other-shots"):
        os.makedirs(os.path.join(root, folder), mode=0o700)
    if scale:
        make_scale_home(root, arguments.screenshots, arguments.records)
    else:
        os.makedirs(os.path.join(root, "shots"))


class Program:
    def __init__(self, argv, environment):
        self.process = subprocess.Popen(argv, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        self.buffer = b""

    def line(self, deadline):
        # A pipe hands over 64 KiB at a time: the answer grows in place and only the new piece is
        # searched, so that reading a 12 MB answer costs the reader no more than the pipe does.
        buffer = bytearray(self.buffer)
        end = buffer.find(b"\n")
        while end < 0:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                self.buffer = bytes(buffer)
                return None
            chunk = os.read(self.process.stdout.fileno(), 1 << 20)
            if not chunk:
                self.buffer = bytes(buffer)
                return None
            found = chunk.find(b"\n")
            if found >= 0:
                end = len(buffer) + found
            buffer += chunk
        self.buffer = bytes(buffer[end + 1:])
        return bytes(buffer[:end])

    def invoke(self, command, arguments, limit=120):
        begin = time.monotonic()
        self.process.stdin.write(f"invoke main {command} {json.dumps(arguments)}\n".encode())
        self.process.stdin.flush()
        line = self.line(begin + limit)
        seconds = time.monotonic() - begin
        self.answer_bytes = len(line) if line else 0
        return seconds, (json.loads(line) if line else {"error": "no answer"})

    def tree(self):
        return process_tree(self.process.pid)

    def cpu_seconds(self):
        total = 0
        for pid in self.tree():
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except (OSError, IndexError, ValueError):
                pass
        return total / CLOCK_TICKS

    def memory_kib(self):
        rss = peak = 0
        for pid in self.tree():
            try:
                with open(f"/proc/{pid}/status") as status:
                    for line in status:
                        if line.startswith("VmRSS:"):
                            rss += int(line.split()[1])
                        elif line.startswith("VmHWM:"):
                            peak += int(line.split()[1])
            except OSError:
                pass
        return rss, peak

    def end(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


START_COMMANDS = [
    ("get_snapshot", {}),
    ("loot_snapshot", {}),
    *[("market_snapshot", {"mode": mode}) for mode in MODES],
    ("price_alerts_list", {}),
    ("trader_alerts_list", {}),
    ("scanner_review_list", {"outcome": "all", "query": "", "offset": 0}),
    ("retrieve_quests", {}),
]


def save_folder(program, settings, folder):
    settings = dict(settings, folder=folder)
    seconds, answer = program.invoke("save_settings", {"settings": settings, "fields": ["folder"]})
    if "ok" not in answer:
        sys.exit(f"save_settings failed: {answer}")
    return answer["ok"]["settings"], seconds


def one_home(argv, root, gtk_display, arguments):
    environment = {
        "PATH": os.environ["PATH"], "HOME": os.path.join(root, "home"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"), "TOLLENBROOK_HEADLESS_CONSOLE": "1",
        "https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
    }
    if gtk_display:
        environment.update(DISPLAY=gtk_display, LIBGL_ALWAYS_SOFTWARE="1")
    else:
        environment["TOLLENBROOK_HEADLESS"] = "1"
    figures = {}
    begin = time.monotonic()
    program = Program(argv, environment)
    try:
        first, answer = program.invoke("get_snapshot", {}, limit=120)
        if "ok" not in answer:
            sys.exit(f"the program did not answer: {answer}")
        figures["start to first answer (ms)"] = (time.monotonic() - begin) * 1000
        settings = answer["ok"]["settings"]
        for command, command_arguments in START_COMMANDS:
            seconds, answer = program.invoke(command, command_arguments)
            name = command + (f" {command_arguments['mode']}" if "mode" in command_arguments else "")
            figures[f"{name} (ms)"] = seconds * 1000
            figures[f"{name} answer (KiB)"] = program.answer_bytes / 1024
        settings, _ = save_folder(program, settings, os.path.join(root, "shots"))
        seconds, answer = program.invoke("set_running", {"running": True})
        if "ok" not in answer:
            sys.exit(f"set_running failed: {answer}")
        time.sleep(3)
        cpu = program.cpu_seconds()
        waited = time.monotonic()
        # A command while tracking: it must not wait behind the folder.
        worst = 0.0
        while time.monotonic() - waited < arguments.idle:
            time.sleep(1)
            worst = max(worst, program.invoke("get_snapshot", {})[0])
        cpu = program.cpu_seconds() - cpu
        elapsed = time.monotonic() - waited
        figures["idle CPU while tracking (% of a core)"] = 100 * cpu / elapsed
        figures["get_snapshot while tracking, slowest (ms)"] = worst * 1000
        rss, peak = program.memory_kib()
        figures["resident (MiB)"] = rss / 1024
        figures["peak resident (MiB)"] = peak / 1024
        # Folder switches while tracking: A, B, A, ... The first half settles what a switch
        # allocates; the second half must add nothing.
        def switch(count):
            nonlocal settings
            for index in range(count):
                folder = os.path.join(root, "other-shots" if index % 2 == 0 else "shots")
                settings, _ = save_folder(program, settings, folder)
                program.invoke("set_running", {"running": True})
            time.sleep(2)
            return program.memory_kib()[0]
        settled = switch(arguments.switches // 2)
        figures[f"resident growth over {arguments.switches // 2} more folder switches (MiB)"] = (
            switch(arguments.switches // 2) - settled) / 1024
    finally:
        program.end()
    return figures


def cpu_model():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--idle", type=float, default=60, help="seconds of idle tracking measured")
    parser.add_argument("--screenshots", type=int, default=100_000)
    parser.add_argument("--records", type=int, default=20_000)
    parser.add_argument("--switches", type=int, default=20)
    parser.add_argument("--gtk", action="store_true", help="also the GTK shell on a private X server")
    parser.add_argument("--gtk-only", action="store_true", help="the GTK shell alone")
    arguments = parser.parse_args()

    print("CPU:", cpu_model(), f"({os.cpu_count()} processors)")
    print("load before:", open("/proc/loadavg").read().strip())
    shells = [] if arguments.gtk_only else [("headless", None)]
    server = None
    if arguments.gtk or arguments.gtk_only:
        server, display = start_display()
        shells.append(("gtk", display))
    try:
        for program in arguments.programs:
            for shell, display in shells:
                results = {}
                for home in ("empty", "scale"):
                    root = tempfile.mkdtemp(prefix=f"tb-{home}-")
                    try:
                        made = time.monotonic()
                        make_home(root, home == "scale", arguments)
                        print(f"{program} [{shell}] {home} home made in {time.monotonic() - made:.0f} s", flush=True)
                        results[home] = one_home([program], root, display, arguments)
                    finally:
                        shutil.rmtree(root, ignore_errors=True)
                print(f"\n{program} [{shell}]")
                print(f"{'figure':58} {'empty':>10} {'scale':>10} {'ratio':>8}")
                for name, empty in results["empty"].items():
                    scale = results["scale"][name]
                    ratio = f"{scale / empty:8.2f}" if empty > 0 else "       -"
                    print(f"{name:58} {empty:10.2f} {scale:10.2f} {ratio}")
                print("load now:", open("/proc/loadavg").read().strip(), flush=True)
    finally:
        if server:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
