"""Checks of the loot catalogue generator against the item facts kept in the repository."""

import gzip
import json
import os
import sys
import unittest
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
UPSTREAM = Path(ROOT, "data", "upstream")
sys.path.insert(0, HERE)
import generate  # noqa: E402


class Catalogue(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.member, cls.text = generate.catalogue_bytes(UPSTREAM)
        cls.records = json.loads(cls.text)

    def test_committed_catalogue_is_what_the_generator_writes(self):
        committed = Path(ROOT, "data", "loot", "loot-items.json.gz").read_bytes()
        self.assertEqual(gzip.decompress(committed), self.text, "run tools/loot_catalog/generate.py")
        self.assertEqual(committed, self.member, "run tools/loot_catalog/generate.py")

    def test_two_runs_give_the_same_bytes(self):
        self.assertEqual(generate.catalogue_bytes(UPSTREAM)[0], self.member)

    def test_records_in_id_order_without_repeats(self):
        ids = [record["id"] for record in self.records]
        self.assertEqual(len(self.records), 5497)
        self.assertEqual(ids, sorted(ids, key=str.encode))
        self.assertEqual(len(ids), len(set(ids)))

    def test_only_items_of_the_tree(self):
        upstream = set()
        with open(UPSTREAM / "items" / "items.jsonl", encoding="utf-8") as lines:
            for line in lines:
                upstream.add(json.loads(line)["id"])
        authored = {item["id"] for item in json.loads((Path(HERE) / "authored.json").read_text())["items"]}
        self.assertEqual({record["id"] for record in self.records} - upstream - authored, set())


if __name__ == "__main__":
    unittest.main()
