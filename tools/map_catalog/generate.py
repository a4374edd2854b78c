#!/usr/bin/python3
"""Builds the built-in map catalogue (data/maps.json) from the public upstream map data.

Reads tarkov-dev-maps.json, tartrak-extracts.json, teevik-maps.ron and svg-viewboxes.json from
the upstream folder and authored.json beside this file. The output depends on nothing else, so
running it twice gives the same bytes."""

import argparse
import hashlib
import json
import math
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ron  # noqa: E402

# tarkov-dev's map list names 15 entries; the last two are overview images, not maps.
MAP_COUNT = 13
# Exits and transits widen a map's bounds so that every point lies well inside them.
POINT_MARGIN = 6.0
TARKOV_DEV_COMMIT = "304044f830b9112aa0bcee5bad759014fcd215c9"

LICENCES = {
    "tarkov-dev": "tarkov.dev map data (the-hideout/tarkov-dev, MIT License, Copyright (c) 2019 Oskar Risberg)",
    "tartrak": "exits from TarTrak (cthpAiden/TarTrak, MIT License, Copyright (c) 2026 TarTrak contributors)",
    "teevik": "exits from tarkov-map (teevik/tarkov-map, MIT License, Copyright (c) 2025 teevik)",
}


class GenerateError(Exception):
    pass


# ---------------------------------------------------------------- numbers and JSON text

def number(v):
    """A finite float without negative zero; the writer prints it in its shortest form."""
    f = float(v)
    if not math.isfinite(f):
        raise GenerateError(f"non-finite number {v!r}")
    return f + 0.0


def write_number(f):
    text = repr(float(f))
    if text in ("inf", "-inf", "nan"):
        raise GenerateError("non-finite number")
    return text


def write_json(value):
    """Compact JSON with keys in insertion order and floats in their shortest round-trip form."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return write_number(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(write_json(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + write_json(v) for k, v in value.items()) + "}"
    raise GenerateError(f"cannot write {type(value).__name__}")


# ---------------------------------------------------------------- geometry

def quarter_turn_cos_sin(degrees):
    """cos and sin of the bearing, exact for multiples of 90 degrees."""
    turns = degrees / 90.0
    if turns == int(turns):
        return [(1.0, 0.0), (0.0, 1.0), (-1.0, 0.0), (0.0, -1.0)][int(turns) % 4]
    r = math.radians(degrees)
    return math.cos(r), math.sin(r)


def world_to_image(bounds, bearing, view_box):
    """The affine [a, b, c, d, e, f] that rotates world (x, z) by the bearing and then fits the
    rotated bounds onto the view box, image y growing downwards.

    bounds is [minX, minZ, maxX, maxZ], view_box [minX, minY, width, height]."""
    cos, sin = quarter_turn_cos_sin(bearing)
    corners = [(x, z) for x in (bounds[0], bounds[2]) for z in (bounds[1], bounds[3])]
    us = [x * cos - z * sin for x, z in corners]
    vs = [x * sin + z * cos for x, z in corners]
    u_min, u_max, v_min, v_max = min(us), max(us), min(vs), max(vs)
    if u_max <= u_min or v_max <= v_min:
        raise GenerateError("bounds have no area")
    sx = view_box[2] / (u_max - u_min)
    sy = view_box[3] / (v_max - v_min)
    # imageX = vbX + (u - uMin)·sx and imageY = vbY + (vMax - v)·sy, expanded into x and z.
    a = sx * cos
    c = -sx * sin
    e = view_box[0] + (0 - u_min) * sx
    b = -sy * sin
    d = -sy * cos
    f = view_box[1] + v_max * sy
    return [number(a), number(b), number(c), number(d), number(e), number(f)]


def corner_bounds(pair):
    """tarkov-dev writes bounds as two opposite corners [[x, z], [x, z]]."""
    (x1, z1), (x2, z2) = pair
    return [number(min(x1, x2)), number(min(z1, z2)), number(max(x1, x2)), number(max(z1, z2))]


# ---------------------------------------------------------------- floors and levels

def layer_floor_id(name):
    """An id from a layer name: "Accommodation (lower)" -> "Accommodation_Lower"."""
    plain = display_floor_name(name).replace("'", "")
    return re.sub(r"[^A-Za-z0-9]+", "_", plain).strip("_")


def display_floor_name(name):
    return re.sub(r"\s*\((\w+)\)", lambda m: " " + m.group(1).capitalize(), name)


def band(height):
    return [number(height[0]), number(height[1])]


def extent_record(extent):
    rects = []
    for rect in extent.get("bounds") or []:
        (x1, z1), (x2, z2) = rect[0], rect[1]
        rects.append([[number(x1), number(z1)], [number(x2), number(z2)]])
    return {"height": band(extent["height"]), "bounds": rects}


def floor_record(fid, name, height):
    return {"id": fid, "name": name,
            "minY": number(height[0]) if height else None,
            "maxY": number(height[1]) if height else None}


def floors_and_levels(view, authored):
    """Floors, levels and the base floor id of one map from its layers."""
    layers = view.get("layers") or []
    base_svg = view.get("svgLayer")
    height_range = view.get("heightRange")
    floor_ids = authored.get("floorIds", {})
    without_band = set(authored.get("floorsWithoutBand", []))

    entries = []  # (floor id or None, level id, level name, first band, extents)
    base_id = None
    if base_svg or "baseFloor" in authored:
        base = authored.get("baseFloor", {"id": base_svg, "name": "Ground level"})
        base_id = base["id"]
        extents = [{"height": band(height_range), "bounds": []}] if height_range else []
        entries.append((base_id, base_id, base["name"], height_range, extents))
    for layer in layers:
        name = layer["name"]
        # On a map drawn from one SVG only its named layers are floors; the others are levels
        # that show parts of a floor. A map without SVG layers has a floor per layer.
        if layer.get("svgLayer"):
            fid = layer["svgLayer"]
        elif not base_svg:
            fid = floor_ids.get(name, layer_floor_id(name))
        else:
            fid = None
        level_id = fid if fid else layer_floor_id(name)
        extents = [extent_record(e) for e in layer.get("extents") or []]
        first = layer["extents"][0]["height"] if layer.get("extents") else None
        entries.append((fid, level_id, display_floor_name(name) if not layer.get("svgLayer") else name,
                        first, extents))
        if base_id is None and layer.get("show"):
            base_id = fid

    if authored.get("floorsBy") == "height":
        entries.sort(key=lambda entry: entry[3][0])
        orders = list(range(len(entries)))
    else:
        orders, above, below = [], 0, 0
        for index, entry in enumerate(entries):
            if index == 0:
                orders.append(0)
            elif entry[3] is not None and entry[3][0] <= -1000:
                below -= 1
                orders.append(below)
            else:
                above += 1
                orders.append(above)

    floors, levels = [], []
    for (fid, level_id, name, first, extents), order in zip(entries, orders):
        if fid:
            floors.append(floor_record(fid, name, None if fid in without_band else first))
        if layers:
            levels.append({"id": level_id, "name": name, "order": order, "floor": fid, "extents": extents})
    if not floors:
        raise GenerateError("map without floors")
    return floors, levels, base_id or floors[0]["id"]


# ---------------------------------------------------------------- points

def point_id(map_id, kind, name, faction):
    key = "\x1f".join([map_id, kind, name, faction or ""]).encode("utf-8")
    return f"{map_id}-{hashlib.sha256(key).hexdigest()[:12]}"


def condition_text(required):
    if not required:
        return None
    count = required.get("count", 1)
    return required["name"] if count == 1 else f"{count:,} {required['name']}"


def poi(outline, pid, name, x, z, y, min_y, max_y, source, kind, faction, condition, floor, aliases=()):
    record = {}
    if outline is not None:
        record["outline"] = [[number(px), number(pz)] for px, pz in outline]
    record.update({"id": pid, "name": name, "x": number(x), "z": number(z),
                   "y": None if y is None else number(y),
                   "minY": None if min_y is None else number(min_y),
                   "maxY": None if max_y is None else number(max_y),
                   "source": source, "aliases": list(aliases), "kind": kind,
                   "faction": faction, "condition": condition, "floor": floor})
    return record


def tartrak_exit(map_id, item, faction=None, source=None):
    faction = faction or item["faction"]
    p = item["position"]
    return poi(item.get("outline"), point_id(map_id, "exit", item["name"], faction), item["name"],
               p["x"], p["z"], p["y"], item.get("bottom"), item.get("top"),
               source or f"tartrak:{item['id']}", "exit", faction,
               condition_text(item.get("requiredItem")), None)


def authored_point(map_id, entry, tartrak, teevik):
    kind, name, faction = entry["kind"], entry["name"], entry.get("faction")
    if "sameAs" in entry:
        # The same exit for the other side: its zone is the one the upstream file gives.
        twin = [e for e in tartrak if e["name"] == name and e["faction"] == entry["sameAs"]]
        if len(twin) != 1:
            raise GenerateError(f"{map_id}: no single {entry['sameAs']} exit {name!r}")
        return tartrak_exit(map_id, twin[0], faction, f"authored: zone of tartrak:{twin[0]['id']}")
    found = [e for e in teevik if e["name"] == name and e["faction"] == faction and e.get("position")]
    if kind == "exit" and found:
        x, y, z = found[0]["position"]
        return poi(None, point_id(map_id, kind, name, faction), name, x, z, y, None, None,
                   "teevik", kind, faction, None, entry.get("floor"))
    return poi(None, point_id(map_id, kind, name, faction), name, entry["x"], entry["z"],
               entry.get("y"), None, None, "authored", kind, faction, None, entry.get("floor"))


def label_point(map_id, index, label):
    x, z = label["position"][0], label["position"][1]
    return poi(None, f"label-{map_id}-{index}", label["text"], x, z, None,
               label.get("bottom"), label.get("top"), "tarkov-dev", "label", None, None, None)


# ---------------------------------------------------------------- maps

def artwork_file(view, authored):
    if view.get("svgPath"):
        return view["svgPath"].rsplit("/", 1)[1]
    if "artwork" in authored:
        return authored["artwork"]
    raise GenerateError(f"{view['key']}: no artwork")


def view_box(file_name, boxes):
    entry = boxes.get(file_name)
    if entry is None:
        raise GenerateError(f"no view box known for {file_name}")
    # Where the stored SVG has only width and height, the newest version's view box stands in.
    box = entry.get("viewBox") or (entry.get("newest") or {}).get("viewBox")
    if not box:
        raise GenerateError(f"no view box known for {file_name}")
    return [number(v) for v in box]


def attribution(view, sources):
    parts = [LICENCES["tarkov-dev"]]
    if view.get("author"):
        art = f"map artwork by {view['author']}"
        if view.get("authorLink"):
            art += f" ({view['authorLink']})"
        parts.append(art)
    for name in ("tartrak", "teevik"):
        if name in sources:
            parts.append(LICENCES[name])
    if "authored" in sources:
        parts.append("points marked authored added by Tollenbrook")
    return "; ".join(parts)


def build_map(entry, extracts, teevik_map, boxes, authored_maps, authored_points):
    map_id = entry["normalizedName"]
    view = entry["maps"][0]
    authored = authored_maps.get(map_id, {})
    floors, levels, base = floors_and_levels(view, authored)
    floor_ids = {f["id"] for f in floors}

    tartrak = extracts.get(map_id, [])
    teevik = (teevik_map or {}).get("extracts") or []
    exits = [tartrak_exit(map_id, e) for e in tartrak]
    transits, labels = [], []
    sources = {"tartrak"} if tartrak else set()
    for index, label in enumerate(view.get("labels") or []):
        labels.append(label_point(map_id, index, label))
    for a in authored_points:
        if a["map"] != map_id:
            continue
        p = authored_point(map_id, a, tartrak, teevik)
        sources.add(p["source"].split(":")[0])
        if p["floor"] is not None and p["floor"] not in floor_ids:
            raise GenerateError(f"{map_id}: {p['name']!r} names no floor {p['floor']!r}")
        if p["kind"] == "label":
            p["id"] = f"label-{map_id}-{len(labels)}"
        {"exit": exits, "transit": transits, "label": labels}[p["kind"]].append(p)
    pois = exits + transits + labels

    if "bounds" in authored:
        drawn = [number(v) for v in authored["bounds"]]
    else:
        drawn = corner_bounds(view.get("svgBounds") or view["bounds"])
    bounds = list(drawn)
    for p in exits + transits:
        bounds = [min(bounds[0], p["x"] - POINT_MARGIN), min(bounds[1], p["z"] - POINT_MARGIN),
                  max(bounds[2], p["x"] + POINT_MARGIN), max(bounds[3], p["z"] + POINT_MARGIN)]
    bearing = number(view.get("coordinateRotation", 0))
    svg = artwork_file(view, authored)
    box = view_box(svg, boxes)

    return {
        "levels": levels,
        "schemaVersion": 1,
        "demo": False,
        "id": map_id,
        "name": (teevik_map or {}).get("name") or map_name(map_id),
        "attribution": attribution(view, sources),
        "bounds": bounds,
        "features": [],
        "pois": pois,
        "floors": floors,
        "image": None,
        "artwork": {
            "path": "/maps/" + svg,
            "viewBox": box,
            # The artwork is drawn over the map's own bounds, not the widened ones.
            "worldToImage": world_to_image(drawn, bearing, box),
            "bearing": bearing,
            "baseLayer": base,
            "defaultFloor": base,
        },
        "sourceRevision": TARKOV_DEV_COMMIT,
    }


def map_name(map_id):
    special = {"the-lab": "The Lab", "the-labyrinth": "The Labyrinth"}
    return special.get(map_id) or " ".join(w.capitalize() if w != "of" else w for w in map_id.split("-"))


def generate(upstream, authored_path=os.path.join(HERE, "authored.json")):
    def read(name):
        with open(os.path.join(upstream, name), encoding="utf-8") as f:
            return f.read()

    maps = json.loads(read("tarkov-dev-maps.json"))[:MAP_COUNT]
    extracts = json.loads(read("tartrak-extracts.json"))
    teevik = {m["normalizedName"]: m for m in ron.loads(read("teevik-maps.ron"))}
    boxes = json.loads(read("svg-viewboxes.json"))
    with open(authored_path, encoding="utf-8") as f:
        authored = json.load(f)
    catalogue = [build_map(m, extracts, teevik.get(m["normalizedName"]), boxes,
                           authored["maps"], authored["points"]) for m in maps]
    for m in catalogue:
        ids = [p["id"] for p in m["pois"]]
        if len(ids) != len(set(ids)):
            raise GenerateError(f"{m['id']}: point ids repeat")
    return "[\n" + ",\n".join(write_json(m) for m in catalogue) + "\n]\n"


def run_generator(argv, program, description, generate):
    """The command line the catalogue generators share: --upstream in, --out written only when the
    whole table was built, a generation error as "<program>: <error>" and status 1."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--upstream", required=True, help="folder with the upstream data files")
    parser.add_argument("--out", required=True, help="catalogue file to write")
    args = parser.parse_args(argv)
    try:
        text = generate(args.upstream)
    except (GenerateError, OSError, ValueError, KeyError) as error:
        print(f"{program}: {error}", file=sys.stderr)
        return 1
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


def main(argv):
    return run_generator(argv, "map_catalog", __doc__.splitlines()[0], generate)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
