#!/usr/bin/python3
"""Builds the scanner's built-in item catalogue (data/scanner-items.json) from the item facts.

Reads items/items.jsonl from the upstream folder and authored.json beside this file. Every item
with a known size becomes one entry {"id", "name", "shortName", "width", "height"} in the order of
the facts (sorted by id), followed by the hand-written entries of authored.json. Items without a
size are left out and counted on standard error. The output depends on nothing else, so running
it twice gives the same bytes."""

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HEX_ID = re.compile(r"[0-9a-f]{24}")
LARGEST_SIDE = 8


class GenerateError(Exception):
    pass


def entry(record):
    return {
        "id": record["id"],
        "name": record["name"],
        "shortName": record["shortName"],
        "width": record["width"],
        "height": record["height"],
    }


def check(item, where):
    for side in ("width", "height"):
        value = item[side]
        if not isinstance(value, int) or isinstance(value, bool) or not 1 <= value <= LARGEST_SIDE:
            raise GenerateError(f"{where}: {side} {value!r} is not 1 to {LARGEST_SIDE}")
    if not isinstance(item["name"], str) or not isinstance(item["shortName"], str):
        raise GenerateError(f"{where}: names must be texts")


def build(upstream):
    """The entries and the counts of what was kept and left out."""
    entries = []
    ids = set()
    left_out = 0
    with open(os.path.join(upstream, "items", "items.jsonl"), encoding="utf-8") as facts:
        for number, line in enumerate(facts, 1):
            record = json.loads(line)
            if not HEX_ID.fullmatch(record["id"]):
                raise GenerateError(f"line {number}: id {record['id']!r}")
            if record["width"] is None or record["height"] is None:
                left_out += 1
                continue
            item = entry(record)
            check(item, f"line {number}")
            entries.append(item)
            ids.add(item["id"])
    with open(os.path.join(HERE, "authored.json"), encoding="utf-8") as f:
        authored = json.load(f)["items"]
    for item in authored:
        item = entry(item)
        check(item, f"authored {item['id']}")
        if item["id"] in ids:
            raise GenerateError(f"authored {item['id']} is in the facts already")
        entries.append(item)
        ids.add(item["id"])
    return entries, {"items": len(entries), "authored": len(authored), "leftOutWithoutSize": left_out}


def text_of(entries):
    lines = [json.dumps(item, ensure_ascii=False, separators=(",", ":")) for item in entries]
    return "[\n" + ",\n".join(lines) + "\n]\n"


def generate(upstream):
    return text_of(build(upstream)[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        entries, counts = build(args.upstream)
    except GenerateError as error:
        print(f"scanner_catalog: {error}", file=sys.stderr)
        return 1
    with open(args.out, "w", encoding="utf-8", newline="\n") as out:
        out.write(text_of(entries))
    print(json.dumps(counts), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
