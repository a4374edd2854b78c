"""Checks of the map catalogue generator against the upstream data kept in the repository."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
UPSTREAM = os.path.join(ROOT, "data", "upstream")
sys.path.insert(0, HERE)
import generate  # noqa: E402
import ron  # noqa: E402

# id, name, floors, levels, exits, transits, labels, artwork, bearing, base layer
CONTENT = [
    ("streets-of-tarkov", "Streets of Tarkov", 6, 6, 19, 3, 46, "/maps/StreetsOfTarkov.svg", 180, "Ground_Level"),
    ("ground-zero", "Ground Zero", 4, 4, 6, 1, 13, "/maps/GroundZero.svg", 180, "Ground_Level"),
    ("customs", "Customs", 4, 5, 27, 4, 24, "/maps/Customs.svg", 180, "Ground_Level"),
    ("factory", "Factory", 4, 4, 10, 3, 27, "/maps/Factory.svg", 90, "Ground_Floor"),
    ("icebreaker", "Icebreaker", 16, 16, 1, 0, 14, "/maps/Icebreaker.svg", 180, "Infirmary"),
    ("interchange", "Interchange", 3, 3, 10, 2, 77, "/maps/Interchange.svg", 180, "Ground_Level"),
    ("the-lab", "The Lab", 3, 3, 7, 1, 31, "/maps/Labs.svg", 270, "First_Level"),
    ("the-labyrinth", "The Labyrinth", 1, 0, 2, 0, 3, "/maps/Labyrinth.svg", 270, "Ground_Level"),
    ("lighthouse", "Lighthouse", 1, 0, 13, 4, 22, "/maps/Lighthouse.svg", 180, "Ground_Level"),
    ("reserve", "Reserve", 2, 6, 11, 3, 27, "/maps/Reserve.svg", 180, "Ground_Level"),
    ("shoreline", "Shoreline", 4, 4, 19, 4, 20, "/maps/Shoreline.svg", 180, "Ground_Level"),
    ("terminal", "Terminal", 1, 0, 1, 0, 8, "/maps/Terminal.svg", 180, "Ground_Level"),
    ("woods", "Woods", 1, 0, 20, 4, 16, "/maps/Woods.svg", 180, "Ground_Level"),
]

FLOORS = {
    "streets-of-tarkov": [("Ground_Level", "Ground level", -6, 10), ("Second_Floor", "2nd Floor", 10, 15),
                          ("Third_Floor", "3rd Floor", 15, 20), ("Fourth_Floor", "4th Floor", 20, 25),
                          ("Fifth_Floor", "5th Floor", 25, 10000), ("Underground_Level", "Underground", -10000, -6)],
    "ground-zero": [("Ground_Level", "Ground level", -1000, 28), ("Second_Floor", "2nd Floor", 28, 32.3),
                    ("Third_Floor", "3rd Floor", 32.3, 1000), ("Underground_Level", "Garage", -1000, 21)],
    "customs": [("Ground_Level", "Ground level", -1000, 1000), ("Second_Floor", "2nd Floor", 2.7, 6.5),
                ("Third_Floor", "3rd Floor", 5.7, 1000), ("Underground_Level", "Underground", -1000, 0.5)],
    "factory": [("Ground_Floor", "Ground level", -1, 3), ("Second_Floor", "2nd Floor", 3, 6),
                ("Third_Floor", "3rd Floor", 6, 10000), ("Basement", "Tunnels", -10000, -1)],
    "icebreaker": [("Control_Room", "Control Room", -10000, 3.5), ("Engine_Room", "Engine Room", 3.6, 5.6),
                   ("Engine_Room_Upper", "Engine Room Upper", None, None),
                   ("Fuel_Pumps_Lower", "Fuel Pumps Lower", None, None), ("Fuel_Pumps", "Fuel Pumps", 11.9, 14.9),
                   ("Storage_Security", "Storage/Security", 15, 18.93), ("Infirmary", "Infirmary", 18.92, 19.56),
                   ("Helipad", "Helipad", 19.57, 22.1), ("Gym_Canteen", "Gym/Canteen", 22.2, 25.2),
                   ("Accommodation_Lower", "Accommodation Lower", None, None),
                   ("Accommodation_Mid", "Accommodation Mid", None, None),
                   ("Accommodation_Upper", "Accommodation Upper", None, None),
                   ("Officers_Deck", "Officers' Deck", 34.5, 37.5), ("Stairs_Blocked", "Stairs Blocked", None, None),
                   ("Bridge", "Bridge", 40.7, 43.7), ("Bridge_Roof", "Bridge Roof", 43.8, 10000)],
    "interchange": [("Ground_Level", "Ground level", None, None), ("First_Floor", "2nd Floor", 25, 34),
                    ("Second_Floor", "3rd Floor", 34, 1000)],
    "the-lab": [("First_Level", "Level 1", -0.9, 3), ("Second_Level", "Second Level", 3, 10000),
                ("Technical_Level", "Technical", -10000, -0.9)],
    "reserve": [("Ground_Level", "Ground level", -7, 10000), ("Bunkers", "Bunkers", -10000, -7.27)],
    "shoreline": [("Ground_Level", "Ground level", -1000, -1), ("Second_Floor", "2nd Floor", -1, 2),
                  ("Third_Floor", "3rd Floor", 2, 1000), ("Underground_Level", "Underground", -1000, -5)],
}
for plain in ("the-labyrinth", "lighthouse", "terminal", "woods"):
    FLOORS[plain] = [("Ground_Level", "Ground level", None, None)]


def generated():
    if not hasattr(generated, "text"):
        generated.text = generate.generate(UPSTREAM)
    return generated.text


class WorldToImage(unittest.TestCase):
    def test_the_lab_transform_is_reproduced_exactly(self):
        bounds = generate.corner_bounds([[-80, -477], [-287, -193]])
        self.assertEqual(generate.world_to_image(bounds, 270, [0, 0, 720, 586]),
                         [0.0, 2.8309178743961354, 2.535211267605634, 0.0, 1209.2957746478874, 812.4734299516908])

    def test_corners_land_on_the_view_box_for_every_quarter_turn(self):
        bounds = [-100.0, -50.0, 300.0, 150.0]
        for bearing in (0, 90, 180, 270):
            a, b, c, d, e, f = generate.world_to_image(bounds, bearing, [10, 20, 800, 600])
            xs = [a * x + c * z + e for x in (bounds[0], bounds[2]) for z in (bounds[1], bounds[3])]
            ys = [b * x + d * z + f for x in (bounds[0], bounds[2]) for z in (bounds[1], bounds[3])]
            self.assertAlmostEqual(min(xs), 10, msg=bearing)
            self.assertAlmostEqual(max(xs), 810, msg=bearing)
            self.assertAlmostEqual(min(ys), 20, msg=bearing)
            self.assertAlmostEqual(max(ys), 620, msg=bearing)
            self.assertNotEqual(a * d - b * c, 0)

    def test_no_negative_zero_is_written(self):
        self.assertNotIn("-0.0,", generated())


class Catalogue(unittest.TestCase):
    def test_committed_catalogue_is_the_generated_one(self):
        with open(os.path.join(ROOT, "data", "maps.json"), encoding="utf-8", newline="") as f:
            self.assertEqual(f.read(), generated(), "data/maps.json is stale: run tools/map_catalog/generate.py")

    def test_two_runs_give_the_same_bytes(self):
        self.assertEqual(generate.generate(UPSTREAM), generated())

    def test_content_table_holds(self):
        maps = json.loads(generated())
        self.assertEqual([m["id"] for m in maps], [row[0] for row in CONTENT])
        for m, (mid, name, floors, levels, exits, transits, labels, path, bearing, base) in zip(maps, CONTENT):
            kinds = [p["kind"] for p in m["pois"]]
            self.assertEqual((m["name"], len(m["floors"]), len(m["levels"]), kinds.count("exit"),
                              kinds.count("transit"), kinds.count("label")),
                             (name, floors, levels, exits, transits, labels), mid)
            art = m["artwork"]
            self.assertEqual((art["path"], art["bearing"], art["baseLayer"], art["defaultFloor"]),
                             (path, bearing, base, base), mid)
            self.assertEqual([(f["id"], f["name"], f["minY"], f["maxY"]) for f in m["floors"]], FLOORS[mid], mid)
            self.assertEqual((m["schemaVersion"], m["demo"], m["features"], m["image"]), (1, False, [], None))
            self.assertRegex(m["sourceRevision"], r"^[0-9a-f]{40}$")
        all_pois = [p for m in maps for p in m["pois"]]
        self.assertEqual(sum(p["kind"] == "exit" for p in all_pois), 146)
        self.assertEqual(sum(p["kind"] == "transit" for p in all_pois), 29)
        self.assertEqual(sum(p["kind"] == "label" for p in all_pois), 328)
        self.assertEqual(sum(len(m["levels"]) for m in maps), 51)

    def test_exit_and_transit_ids_hash_map_kind_name_and_faction(self):
        for m in json.loads(generated()):
            for p in m["pois"]:
                if p["kind"] == "label":
                    continue
                self.assertEqual(p["id"], generate.point_id(m["id"], p["kind"], p["name"], p["faction"]))
                self.assertRegex(p["id"], "^" + m["id"] + "-[0-9a-f]{12}$")
                self.assertIsNotNone(p["source"])

    def test_bounds_hold_every_point_and_the_lab_keeps_its_drawn_bounds(self):
        maps = {m["id"]: m for m in json.loads(generated())}
        for m in maps.values():
            x0, z0, x1, z1 = m["bounds"]
            for p in m["pois"]:
                self.assertTrue(x0 <= p["x"] <= x1 and z0 <= p["z"] <= z1, (m["id"], p["name"]))
        self.assertEqual(maps["the-lab"]["bounds"], [-288.69, -477.0, -80.0, -193.0])
        self.assertEqual(maps["icebreaker"]["bounds"], [-17.8, -85.2, 17.8, 85.0])


class RonReader(unittest.TestCase):
    def test_structs_options_tuples_and_escapes(self):
        self.assertEqual(ron.loads('[Map(name: "Smugglers\\\' Basement", at: Some((1.5, -2)), none: None, ok: true)]'),
                         [{"__type": "Map", "name": "Smugglers' Basement", "at": [1.5, -2], "none": None, "ok": True}])

    def test_broken_text_is_refused(self):
        for text in ('[Map(name: "x"', "Map(a: 1, a: 2)", "(1, 2) 3"):
            with self.assertRaises(ron.RonError, msg=text):
                ron.loads(text)


if __name__ == "__main__":
    unittest.main()
