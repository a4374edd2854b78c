#!/usr/bin/python3
"""Generates the loot item catalogue data/loot/loot-items.json.gz from the upstream item facts.

Each sized item gives one record {id, name, shortName, width, height, types, stackMaxSize[,
capacity]} in id order; the classes come from the handbook category path (or, for items that
have none, from the name), the capacity of magazines from their "N-round" name. The output is
one gzip member with a zero time stamp, so it is the same bytes on every run.
"""

import argparse
import gzip
import io
import json
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

GEAR_TYPES = {
    "Backpacks": ["wearable", "backpack"],
    "Body armor": ["wearable", "armor"],
    "Eyewear": ["wearable", "glasses"],
    "Facecovers": ["wearable"],
    "Headgear": ["wearable", "helmet"],
    "Headsets": ["wearable", "headphones"],
    "Secure containers": ["wearable", "container"],
    "Storage containers": ["container"],
    "Tactical rigs": ["wearable", "rig"],
    "Gear components": ["armorPlate"],
}

MEDICATION_TYPES = {"Injectors": ["meds", "injectors"]}

CALIBRE = re.compile(r"^\d+(\.\d+)?x\d+(mm|R)?\b|^\d+/\d+\b|^\.\d+")
ROUNDS = re.compile(r"(\d+)-(round|shell|shot)")


def capacity_from_name(name):
    found = ROUNDS.search(name)
    return int(found.group(1)) if found else None


def classes(item):
    """The item's classes and, for magazines, its capacity."""
    name = item["name"] or ""
    path = item["categoryPath"] or []
    if item["maxStack"] == 0:
        return ["preset"], None
    if not path:
        lowered = name.lower()
        if "magazine" in lowered or "drum" in lowered:
            return ["mods"], capacity_from_name(name)
        if "ammo pack" in lowered:
            return ["ammoBox"], None
        if CALIBRE.match(name):
            return ["ammo"], None
        return [], None
    root, leaf = path[0], path[-1]
    if root == "Weapons":
        if leaf == "Throwables":
            return ["ammo", "grenade"], None
        if leaf == "Melee weapons":
            return ["wearable"], None
        return ["gun", "wearable"], None
    if root == "Ammo":
        return (["ammo"] if leaf == "Rounds" else ["ammoBox"]), None
    if root == "Keys":
        return ["keys"], None
    if root == "Weapon parts & mods":
        if leaf == "Magazines":
            return ["mods"], capacity_from_name(name)
        if leaf == "Suppressors":
            return ["mods", "suppressor"], None
        if leaf == "Pistol grips":
            return ["mods", "pistolGrip"], None
        return ["mods"], None
    if root == "Gear":
        return list(GEAR_TYPES.get(leaf, ["wearable"])), None
    if root == "Provisions":
        return ["provisions"], None
    if root == "Medication":
        return list(MEDICATION_TYPES.get(leaf, ["meds"])), None
    if root == "Barter items":
        return ["barter"], None
    return [], None


def records(upstream):
    out = []
    with open(upstream / "items" / "items.jsonl", encoding="utf-8") as lines:
        for line in lines:
            item = json.loads(line)
            if item["width"] is None or item["height"] is None:
                continue
            types, capacity = classes(item)
            record = {
                "id": item["id"],
                "name": item["name"],
                "shortName": item["shortName"],
                "width": item["width"],
                "height": item["height"],
                "types": types,
                "stackMaxSize": max(item["maxStack"] or 1, 1),
            }
            if capacity is not None:
                record["capacity"] = capacity
            out.append(record)
    authored = json.loads((HERE / "authored.json").read_text(encoding="utf-8"))
    out.extend(authored["items"])
    out.sort(key=lambda r: r["id"].encode())
    ids = [r["id"] for r in out]
    if len(ids) != len(set(ids)):
        raise SystemExit("duplicate ids")
    return out


def catalogue_bytes(upstream):
    text = json.dumps(records(upstream), ensure_ascii=False, separators=(",", ":")).encode()
    buffer = io.BytesIO()
    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=0, compresslevel=9, filename="") as member:
        member.write(text)
    return buffer.getvalue(), text


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--upstream", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    member, text = catalogue_bytes(args.upstream)
    args.out.write_bytes(member)
    table = json.loads(text)
    print(f"{len(table)} records, {len(text)} bytes of JSON, {len(member)} bytes gzip", file=sys.stderr)


if __name__ == "__main__":
    main()
