#!/usr/bin/env python3
"""Holds src/ and tools/ to reading JSON from outside the process within a budget.

A whole-document reader without a budget builds whatever the text describes: a few megabytes of
`[{},{},...]` become hundreds of megabytes of tree. What comes from outside (a reply, a frame, a
line from another process, a file the user or another program can write) is read with one of the
budgeted forms of src/base/json.h instead: `base::json::from_text<T>(text, max_elements)`,
`base::json::parse(text, max_values)`, or a reader walking a `base::json::Input`.

The check reads each C++ source outside src/base without its comments and literals and counts
the unbudgeted reads in it: `json::parse(` with one argument, `from_text<...>(` with one argument,
and any parse of nlohmann's own (`nlohmann::json::parse(`, or through the names it goes by
here: `Value::parse(`, `Json::parse(`, `ordered_json::parse(`). A file may hold them only as often as the table below allows,
each entry saying why that text is the program's own. It prints every file over its allowance,
and every entry that no longer matches what its file holds (so the table stays exact), and exits
with status 1 when there is anything to print.
"""

import argparse
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from check_edit_loops import SOURCE_SUFFIXES, arguments, blank_comments_and_literals  # noqa: E402


# path: (unbudgeted reads allowed, why the text read there is the program's own)
ALLOWED = {
    "src/client_config/client_config.cpp": (1, "the built-in client configuration"),
    "src/client_control/policy.cpp": (
        1,
        "outside, but 64 KiB at most and holding no list but positional records of declared length",
    ),
    "src/engine/map_catalog.cpp": (1, "the built-in map catalogue"),
    "src/engine/resume.cpp": (1, "the resume record this program wrote"),
    "src/groups/worker.cpp": (1, "a pin this program has just written to text"),
    "src/intelligence/alarms.cpp": (1, "the trader alert file this program wrote"),
    "src/loot/state.cpp": (2, "the loot draft and history files this program wrote"),
    "src/loot_recognition/catalogue.cpp": (1, "the built-in loot catalogue"),
    "src/loot_recognition/record.cpp": (3, "loot records this program wrote, and text it has just written"),
    "src/loot_visual/matching.cpp": (1, "the built-in signature table"),
    "src/main/headless_console.cpp": (
        1,
        "command arguments typed by the headless build's operator, as the window sends them",
    ),
    "src/market/cache.cpp": (1, "the manual refresh times this program wrote, 64 KiB at most"),
    "src/model/records.cpp": (1, "quest progress in the settings this program wrote"),
    "src/model/settings.cpp": (1, "the settings this program wrote"),
    "src/notifications/translate.cpp": (1, "the built-in translations"),
    "src/obs/channel.cpp": (1, "the channel record this program wrote"),
    "src/price_alerts/rules.cpp": (1, "the price alert file this program wrote"),
    "src/quest_logs/retrieve.cpp": (1, "the quest catalogue: built in, or the front-end's own"),
    "src/quest_media/quest_media.cpp": (1, "the quest catalogue: built in, or the front-end's own"),
    "src/raid_reader/timer.cpp": (1, "the built-in digit templates"),
    "src/scanner/catalog.cpp": (1, "the built-in item catalogue"),
    "src/scanner/config.cpp": (2, "the scanner configuration this program wrote, 10,000 bytes at most"),
    "src/scanner/prices.cpp": (1, "the payload of an event only the back end sends"),
    "src/settings_store/steps.cpp": (1, "the settings files this program wrote"),
    "src/shell/types.h": (1, "an event's payload, from the back end or the program's own pages"),
    "src/shell_gtk/gtk_window.cpp": (1, "command arguments from the program's own front-end page"),
    "src/shell_headless/headless.cpp": (
        2,
        "the answers and event payloads of the program's own commands, in the headless harness",
    ),
    "src/ui_bundle/ui_bundle.cpp": (2, "the UI pack index and descriptor, checked against the maker's signature first"),
    "tools/delta_patch/main.cpp": (1, "the release build's own patch description"),
    "tools/fake_feedback/server.cpp": (4, "a test server reading the requests of the program under test"),
    "tools/fake_market/catalogue.cpp": (1, "a test server's own catalogue"),
    "tools/fake_market/server.cpp": (1, "a test server reading the requests of the program under test"),
    "tools/fake_obs/server.cpp": (1, "a test server reading the requests of the program under test"),
    "tools/group_server/server.cpp": (1, "a test server reading the frames of the program under test"),
    "tools/loot_screen/make_icon_signatures.cpp": (1, "the build's upstream item records"),
    "tools/scan_engine/main.cpp": (2, "a stand-in engine reading its test's control file and the program's requests"),
    # Outside input, bounded by its size and kept whole.
    "src/scanner_review/record.cpp": (1, "a record file of at most 128 KiB, which the store keeps whole"),
}

JSON_PARSE = re.compile(r"\bjson\s*::\s*parse\s*\(")
NLOHMANN_PARSE = re.compile(r"\bnlohmann\s*::\s*(?:ordered_)?json\s*::\s*parse\s*\(")
FROM_TEXT = re.compile(r"\bfrom_text\s*<")
# base::json::Value and the tools' Json are nlohmann's type: its parse builds the whole tree.
ALIAS_PARSE = re.compile(r"\b(?:Value|Json|ordered_json)\s*::\s*parse\s*\(")



def call_parenthesis(text, template_open):
    """The "(" after the template arguments that open at `template_open`, or -1."""
    depth = 0
    for i in range(template_open, len(text)):
        if text[i] == "<":
            depth += 1
        elif text[i] == ">":
            depth -= 1
            if depth == 0:
                rest = text[i + 1 :]
                stripped = rest.lstrip()
                return i + 1 + (len(rest) - len(stripped)) if stripped.startswith("(") else -1
    return -1


def unbudgeted_reads(text):
    """The line numbers of the unbudgeted reads in a source without comments and literals."""
    lines = []
    for pattern in (NLOHMANN_PARSE, ALIAS_PARSE):
        for match in pattern.finditer(text):
            lines.append(text.count("\n", 0, match.start()) + 1)
    for match in JSON_PARSE.finditer(text):
        before = text[: match.start()].rstrip()
        if before.endswith("::") and before[:-2].rstrip().endswith("nlohmann"):
            continue  # counted above, whatever its arguments
        if len(arguments(text, match.end() - 1)) == 1:
            lines.append(text.count("\n", 0, match.start()) + 1)
    for match in FROM_TEXT.finditer(text):
        paren = call_parenthesis(text, match.end() - 1)
        if paren >= 0 and len(arguments(text, paren)) == 1:
            lines.append(text.count("\n", 0, match.start()) + 1)
    return sorted(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the project's top folder")
    parser.add_argument("folders", nargs="+", help="folders under the top to check")
    options = parser.parse_args()
    top = pathlib.Path(options.source)

    found = {}
    for folder in options.folders:
        for path in sorted((top / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(top).as_posix()
            if relative.startswith("src/base/"):
                continue
            lines = unbudgeted_reads(blank_comments_and_literals(path.read_text(errors="replace")))
            if lines:
                found[relative] = lines

    problems = []
    for relative, lines in found.items():
        allowed = ALLOWED.get(relative, (0, ""))[0]
        if len(lines) > allowed:
            where = ", ".join(f"line {line}" for line in lines)
            problems.append(
                f"{relative}: {len(lines)} unbudgeted JSON read(s) ({where}), {allowed} allowed: read outside"
                " input with from_text<T>(text, max_elements) or parse(text, max_values)"
            )
    for relative, (allowed, _) in ALLOWED.items():
        if (top / relative.split("/")[0]).is_dir() and relative.split("/")[0] in options.folders:
            held = len(found.get(relative, []))
            if held < allowed:
                problems.append(f"{relative}: listed for {allowed} unbudgeted read(s) but holds {held}: mend the list")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
