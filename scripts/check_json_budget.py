#!/usr/bin/env python3
"""Holds src/ and tools/ to reading JSON from outside the process within a budget.

A whole-document reader without a budget builds whatever the text describes: a few megabytes of
`[{},{},...]` become hundreds of megabytes of tree. What comes from outside (a reply, a frame, a
line from another process, a file the user or another program can write) is read with one of the
budgeted forms of src/base/json.h instead: `base::json::from_text<T>(text, max_elements)`,
`base::json::parse(text, max_values)`, or a reader walking a `base::json::Input`.

The check reads each C++ source outside src/base without its comments and literals and counts
the unbudgeted reads in it:
- `json::parse(` with one argument, or with a second one that is no budget (nlohmann's callback or
  iterator pair: `nullptr`, a lambda, `false`, `end()`), or with three or more;
- a budget that is the text's own size (`parse(text, text.size())`): that bounds nothing;
- `from_text<...>(` with one argument, or with the text's size as its budget;
- any parse of nlohmann's own (`nlohmann::json::parse(`, or through the names it goes by here:
  `Value::parse(`, `Json::parse(`, `ordered_json::parse(`, and any alias a file makes of them with
  `using`, `typedef` or a namespace alias), and its binary readers (`from_cbor(`, `from_msgpack(`,
  `from_bson(`, `from_ubjson(`, `from_bjdata(`);
- a stream read into a value (`stream >> value` where `value` is declared a Value or json);
- a whole Value read (`read<Value>(`, `Codec<Value>::read(`) in a file that walks a plain
  `TextInput`, which counts nothing.
A file may hold them only as often as the table below allows,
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
    "src/groups/worker.cpp": (1, "a pin this program has just written to text"),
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
    "src/quest_media/quest_media.cpp": (1, "the quest catalogue: built in, or the front-end's own"),
    "src/raid_reader/timer.cpp": (1, "the built-in digit templates"),
    "src/scanner/catalog.cpp": (1, "the built-in item catalogue"),
    "src/scanner/config.cpp": (2, "the scanner configuration this program wrote, 10,000 bytes at most"),
    "src/scanner/prices.cpp": (1, "the payload of an event only the back end sends"),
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
TREE_TYPES = r"(?:Value|Json|json|ordered_json)"
ALIAS_PARSE = re.compile(r"\b(?:Value|Json|ordered_json)\s*::\s*parse\s*\(")
BINARY_READ = re.compile(r"\bfrom_(?:cbor|msgpack|bson|ubjson|bjdata)\s*\(")
# `using J = nlohmann::json;`, `typedef base::json::Value J;`, `namespace nj = nlohmann;`
TYPE_ALIAS = re.compile(
    r"\busing\s+(\w+)\s*=\s*(?:typename\s+)?(?:::)?(?:\w+\s*::\s*)*" + TREE_TYPES + r"\s*;"
    r"|\btypedef\s+(?:::)?(?:\w+\s*::\s*)*" + TREE_TYPES + r"\s+(\w+)\s*;"
)
NAMESPACE_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?nlohmann\s*;")
VALUE_DECLARATION = re.compile(r"\b(?:\w+\s*::\s*)*" + TREE_TYPES + r"\s*&?\s+(\w+)\s*[;={(]")
STREAM_READ = re.compile(r">>\s*(\w+)\b")
VALUE_READ = re.compile(
    r"\bread\s*<\s*(?:\w+\s*::\s*)*Value\s*>\s*\(|\bCodec\s*<\s*(?:\w+\s*::\s*)*Value\s*>\s*::\s*read\s*\("
)
# A plain text input made as a variable (a budgeted one's inner input is no variable of its own).
PLAIN_TEXT_INPUT = re.compile(r"(?<![\w])TextInput\s+\w+\s*[({]")
# The text's own size as the budget: `text.size()`, `body->length()`, `std::size(text)`, give or
# take a constant; that bounds nothing.
SIZE_OF_TEXT = re.compile(
    r"^(?:[\w.]|->|\*)+(?:\.|->)(?:size|length)\(\)(?:[+-][\d']+)?$|^(?:std::)?size\([\w.]+\)(?:[+-][\d']+)?$"
)
# nlohmann's second arguments: a callback, the end of an iterator or pointer pair, or a flag.
NOT_A_BUDGET = re.compile(r"^(?:nullptr|NULL|true|false)$|^\[|\bend\(|\bcend\(|\.data\(\)|callback|\bcb\b|filter", re.IGNORECASE)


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


def is_budget(argument):
    """Whether a second argument bounds the read: a budget, not the text's own size or a callback."""
    compact = re.sub(r"\s+", "", argument)
    return not SIZE_OF_TEXT.match(compact) and not NOT_A_BUDGET.search(compact)


def line_of(text, index):
    return text.count("\n", 0, index) + 1


def unbudgeted_reads(text):
    """The line numbers of the unbudgeted reads in a source without comments and literals."""
    found = {}  # position of each read: a read matched by two patterns counts once
    patterns = [NLOHMANN_PARSE, ALIAS_PARSE, BINARY_READ]
    aliases = set()
    for match in TYPE_ALIAS.finditer(text):
        aliases.add(match.group(1) or match.group(2))
    aliases.discard("json")  # `json::parse` is judged by its arguments below
    if aliases:
        patterns.append(re.compile(r"\b(?:" + "|".join(sorted(aliases)) + r")\s*::\s*parse\s*\("))
    spaces = {match.group(1) for match in NAMESPACE_ALIAS.finditer(text)}
    if spaces:
        patterns.append(
            re.compile(r"\b(?:" + "|".join(sorted(spaces)) + r")\s*::\s*(?:ordered_)?json\s*::\s*parse\s*\(")
        )
    for pattern in patterns:
        for match in pattern.finditer(text):
            found[match.start()] = True
    for match in JSON_PARSE.finditer(text):
        before = text[: match.start()].rstrip()
        owner = re.search(r"(\w+)\s*::$", before)
        if owner and (owner.group(1) == "nlohmann" or owner.group(1) in spaces):
            continue  # counted above, whatever its arguments
        args = arguments(text, match.end() - 1)
        if len(args) != 2 or not is_budget(args[1]):
            found[match.start()] = True
    for match in FROM_TEXT.finditer(text):
        paren = call_parenthesis(text, match.end() - 1)
        if paren < 0:
            continue
        args = arguments(text, paren)
        if len(args) == 1 or (len(args) == 2 and not is_budget(args[1])):
            found[match.start()] = True
    values = {match.group(1) for match in VALUE_DECLARATION.finditer(text)}
    for match in STREAM_READ.finditer(text):
        if match.group(1) in values:
            found[match.start()] = True
    if PLAIN_TEXT_INPUT.search(text):
        for match in VALUE_READ.finditer(text):
            found[match.start()] = True
    return sorted(line_of(text, position) for position in found)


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
