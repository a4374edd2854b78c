#!/usr/bin/python3
"""Builds the built-in quest catalogue (data/quests.json) from the public task snapshot.

Reads tartrak-tasks.json and tartrak-snapshot-meta.json from the upstream folder and
authored.json beside this file. The output depends on nothing else, so running it twice gives
the same bytes."""

import argparse
import datetime
import importlib.util
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def _map_catalog_writer():
    """The map catalogue's JSON writer, so both tables are written by the same rules."""
    path = os.path.join(os.path.dirname(HERE), "map_catalog", "generate.py")
    spec = importlib.util.spec_from_file_location("map_catalog_generate", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_writer = _map_catalog_writer()
GenerateError = _writer.GenerateError
number = _writer.number
write_json = _writer.write_json

MODES = ("regular", "pve", "pvp-season")
HEX_ID = re.compile(r"[0-9a-f]{24}")
QUEST_ITEM_TYPES = ("findQuestItem", "giveQuestItem", "plantQuestItem")
# The snapshot gives no amount for these types, and the catalogue's format has none either.
COUNTLESS_TYPES = ("story", "visit", "skill", "taskStatus", "traderLevel", "traderStanding")


def snapshot_date(meta):
    moment = datetime.datetime.fromtimestamp(meta["fetchedAt"] / 1000, tz=datetime.timezone.utc)
    return moment


def iso_millis(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def map_ids_of(references, locations):
    """Catalogue map ids of the game's location references, in order, each once."""
    result = []
    for reference in references:
        map_id = locations.get(reference["id"])
        if map_id and map_id not in result:
            result.append(map_id)
    return result


def build_points(objective, locations):
    points = []
    seen = set()

    def add(map_ref, position, extra_before_source, source, extra_after_source):
        map_id = locations.get(map_ref["id"])
        if not map_id:
            return
        key = (map_id, source, round(position["x"], 1), round(position["z"], 1))
        if key in seen:
            # The snapshot repeats a zone for each location id of one map (Ground Zero's two).
            return
        seen.add(key)
        point = {"id": f"{objective['id']}:{len(points)}", "mapId": map_id,
                 "x": number(position["x"]), "z": number(position["z"])}
        if position.get("y") is not None:
            point["y"] = number(position["y"])
        point.update(extra_before_source)
        point["source"] = source
        point.update(extra_after_source)
        points.append(point)

    for zone in objective.get("zones", []):
        extra = {}
        if zone.get("bottom") is not None and zone.get("top") is not None:
            extra["minY"] = number(zone["bottom"])
            extra["maxY"] = number(zone["top"])
        outline = zone.get("outline") or []
        if 4 <= len(outline):
            extra["outline"] = [[number(x), number(z)] for x, z in outline]
        add(zone["map"], zone["position"], {}, "TarTrak zone " + zone["id"], extra)
    for location in objective.get("locations", []):
        for position in location.get("positions", []):
            add(location["map"], position, {}, "TarTrak item location", {})
    return points


def build_objective(objective, locations):
    kind = objective["type"]
    description = objective["description"]
    points = build_points(objective, locations)
    map_ids = map_ids_of(objective.get("maps", []), locations)
    for point in points:
        if point["mapId"] not in map_ids:
            map_ids.append(point["mapId"])
    items = []
    quest_item = objective.get("questItem")
    if kind in QUEST_ITEM_TYPES and quest_item and HEX_ID.fullmatch(quest_item.get("id", "")):
        items.append({"id": quest_item["id"], "role": "quest"})
    return {
        "id": objective["id"],
        "description": description,
        "text": {"en": description},
        "type": kind,
        "optional": False,
        "count": None,
        "mapIds": map_ids,
        "points": points,
        "keys": [],
        "items": items,
        "foundInRaid": kind in ("giveItem", "findItem") and "found in raid" in description.lower(),
        "itemChoice": False,
        "locationChoice": False,
        "purchaseConstraints": False,
    }


def orders(tasks):
    """Depth of each task in its prerequisite chain; a cycle is an error."""
    requires = {t["id"]: t["requires"] for t in tasks}
    depth = {}

    def visit(task_id, path):
        if task_id in depth:
            return depth[task_id]
        if task_id in path:
            raise GenerateError(f"prerequisite cycle through {task_id}")
        path.add(task_id)
        prerequisites = [r for r in requires[task_id] if r in requires]
        depth[task_id] = 1 + max(visit(r, path) for r in prerequisites) if prerequisites else 0
        path.discard(task_id)
        return depth[task_id]

    for task_id in requires:
        visit(task_id, set())
    return depth


def build_task(task, locations, depth, known_ids):
    if not HEX_ID.fullmatch(task["id"]):
        raise GenerateError(f"task id {task['id']!r} is not 24 hexadecimal digits")
    wiki = task["wikiLink"]
    if not wiki.startswith("https://") or "/wiki/" not in wiki:
        raise GenerateError(f"{task['id']}: wiki address {wiki!r}")
    objectives = [build_objective(o, locations) for o in task["objectives"]]
    if not objectives:
        raise GenerateError(f"{task['id']}: no objectives")
    map_ids = []
    for objective in objectives:
        for map_id in objective["mapIds"]:
            if map_id not in map_ids:
                map_ids.append(map_id)
    prerequisites = [r for r in task["requires"] if r in known_ids]
    level = max(1, int(task["minPlayerLevel"]))
    variant = {
        "objectives": objectives,
        "level": level,
        "order": depth[task["id"]],
        "prerequisites": prerequisites,
        # The snapshot carries no rewards: the briefing holds the prerequisites and empty lists.
        "briefing": {
            "experience": 0,
            "restartable": False,
            "prerequisites": [{"id": r, "status": ["complete"]} for r in prerequisites],
            "rewards": [],
            "standing": [],
            "offers": [],
            "crafts": [],
            "traders": [],
            "skills": [],
            "other": [],
        },
    }
    return {
        "id": task["id"],
        "name": task["name"],
        "trader": task["trader"]["name"],
        "wiki": wiki,
        "level": 0 if level == 1 else level,
        "faction": "Any",
        "kind": "task",
        "mapIds": map_ids,
        "variants": {mode: variant for mode in MODES},
    }


def generate(upstream, authored_path=os.path.join(HERE, "authored.json")):
    def read(name):
        with open(os.path.join(upstream, name), encoding="utf-8") as f:
            return json.load(f)

    tasks = read("tartrak-tasks.json")
    meta = read("tartrak-snapshot-meta.json")
    with open(authored_path, encoding="utf-8") as f:
        authored = json.load(f)
    locations = authored["locations"]
    for mode in authored["copiedModes"]:
        if mode not in MODES or mode == "regular":
            raise GenerateError(f"copied mode {mode!r}")

    ids = [t["id"] for t in tasks]
    if len(ids) != len(set(ids)):
        raise GenerateError("task ids repeat")
    depth = orders(tasks)
    records = [build_task(t, locations, depth, set(ids)) for t in tasks]

    moment = snapshot_date(meta)
    day = moment.strftime("%Y-%m-%d")
    objective_ids = set()
    mappable = set()
    point_ids = set()
    for record in records:
        for objective in record["variants"]["regular"]["objectives"]:
            objective_ids.add(objective["id"])
            if objective["points"]:
                mappable.add(objective["id"])
            point_ids.update(p["id"] for p in objective["points"])
    catalogue = {
        "schemaVersion": 1,
        "updatedAt": iso_millis(moment),
        "sources": [
            {"name": authored["snapshotSource"]["name"], "url": authored["snapshotSource"]["url"],
             "snapshotDate": day},
            {"name": authored["authoredSource"]["name"], "url": authored["authoredSource"]["url"],
             "snapshotDate": day},
        ],
        "stats": {
            "tasks": sum(1 for r in records if r["kind"] == "task"),
            "chapters": sum(1 for r in records if r["kind"] == "story"),
            "objectives": len(objective_ids),
            "mappableObjectives": len(mappable),
            "points": len(point_ids),
            "modes": {mode: sum(1 for r in records if mode in r["variants"]) for mode in MODES},
        },
        "tasks": records,
    }
    return write_json(catalogue)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--upstream", required=True, help="folder with the upstream data files")
    parser.add_argument("--out", required=True, help="catalogue file to write")
    args = parser.parse_args(argv)
    try:
        text = generate(args.upstream)
    except (GenerateError, OSError, ValueError, KeyError) as error:
        print(f"quest_catalog: {error}", file=sys.stderr)
        return 1
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
