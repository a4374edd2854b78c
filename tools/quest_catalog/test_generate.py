"""Checks of the quest catalogue generator against the upstream data kept in the repository."""

import json
import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
UPSTREAM = os.path.join(ROOT, "data", "upstream")
sys.path.insert(0, HERE)
import generate  # noqa: E402

HEX = re.compile(r"[0-9a-f]{24}")


class Catalogue(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = generate.generate(UPSTREAM)
        cls.doc = json.loads(cls.text)

    def test_committed_catalogue_is_what_the_generator_writes(self):
        with open(os.path.join(ROOT, "data", "quests.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), self.text, "run tools/quest_catalog/generate.py")

    def test_two_runs_give_the_same_bytes(self):
        self.assertEqual(generate.generate(UPSTREAM), self.text)

    def test_top_level_keys_and_counts(self):
        self.assertEqual(list(self.doc), ["schemaVersion", "updatedAt", "sources", "stats", "tasks"])
        self.assertEqual(self.doc["updatedAt"], "2026-09-06T18:56:51.768Z")
        self.assertEqual(len(self.doc["tasks"]), 515)
        self.assertEqual(self.doc["stats"]["modes"], {"regular": 515, "pve": 515, "pvp-season": 515})
        self.assertTrue(self.doc["sources"][1]["name"].startswith("authored"))

    def test_compact_and_unescaped(self):
        self.assertNotIn("\\u2019", self.text)
        self.assertIn("\u2019", self.text)
        self.assertNotIn(": ", self.text[:200])

    def test_records_follow_the_format(self):
        ids = set()
        for task in self.doc["tasks"]:
            self.assertRegex(task["id"], HEX)
            ids.add(task["id"])
            self.assertEqual(list(task), ["id", "name", "trader", "wiki", "level", "faction", "kind",
                                          "mapIds", "variants"])
            self.assertTrue(task["wiki"].startswith("https://escapefromtarkov.fandom.com/wiki/"))
            self.assertEqual(list(task["variants"]), ["regular", "pve", "pvp-season"])
            levels = [v["level"] for v in task["variants"].values()]
            self.assertEqual(task["level"], 0 if all(l == 1 for l in levels) else max(levels))
            for variant in task["variants"].values():
                self.assertEqual(list(variant), ["objectives", "level", "order", "prerequisites", "briefing"])
                self.assertEqual([p["id"] for p in variant["briefing"]["prerequisites"]],
                                 variant["prerequisites"])
                for objective in variant["objectives"]:
                    for index, point in enumerate(objective["points"]):
                        self.assertEqual(point["id"], f"{objective['id']}:{index}")
                        self.assertIn(point["mapId"], objective["mapIds"])
        self.assertEqual(len(ids), 515)

    def test_order_is_one_more_than_the_deepest_prerequisite(self):
        by_id = {t["id"]: t["variants"]["regular"] for t in self.doc["tasks"]}
        for variant in by_id.values():
            expected = 1 + max((by_id[p]["order"] for p in variant["prerequisites"]), default=-1)
            self.assertEqual(variant["order"], expected)

    def test_a_prerequisite_cycle_fails(self):
        tasks = [{"id": "a", "requires": ["b"]}, {"id": "b", "requires": ["a"]}]
        with self.assertRaises(generate.GenerateError):
            generate.orders(tasks)

    def test_unmatched_locations_give_no_points(self):
        with open(os.path.join(HERE, "authored.json"), encoding="utf-8") as f:
            authored = json.load(f)
        with tempfile.TemporaryDirectory() as folder:
            trimmed = dict(authored)
            trimmed["locations"] = {k: v for k, v in authored["locations"].items() if v != "customs"}
            path = os.path.join(folder, "authored.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(trimmed, f)
            doc = json.loads(generate.generate(UPSTREAM, path))
        points = [p for t in doc["tasks"] for o in t["variants"]["regular"]["objectives"] for p in o["points"]]
        self.assertTrue(points)
        self.assertFalse([p for p in points if p["mapId"] == "customs"])


if __name__ == "__main__":
    unittest.main()
