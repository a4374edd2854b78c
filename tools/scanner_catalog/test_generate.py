"""Checks of the scanner catalogue generator against the item facts kept in the repository."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
UPSTREAM = os.path.join(ROOT, "data", "upstream")
sys.path.insert(0, HERE)
import generate  # noqa: E402


class Catalogue(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.entries, cls.counts = generate.build(UPSTREAM)
        cls.text = generate.text_of(cls.entries)

    def test_committed_catalogue_is_what_the_generator_writes(self):
        with open(os.path.join(ROOT, "data", "scanner-items.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), self.text, "run tools/scanner_catalog/generate.py")

    def test_counts(self):
        self.assertEqual(self.counts, {"items": 5497, "authored": 1, "leftOutWithoutSize": 526})

    def test_entries_have_the_five_keys_and_sizes_up_to_eight(self):
        largest = 0
        for item in json.loads(self.text):
            self.assertEqual(list(item), ["id", "name", "shortName", "width", "height"])
            largest = max(largest, item["width"], item["height"])
        self.assertEqual(largest, 8)

    def test_the_dog_tag_id_is_the_one_authored_entry(self):
        ids = [item["id"] for item in self.entries]
        self.assertEqual(len(ids), len(set(ids)))
        self.assertEqual(ids[-1], "customdogtags12345678910")


if __name__ == "__main__":
    unittest.main()
