#!/usr/bin/env python3
"""The budget check's reading of sources: each whole-document read it must refuse, and the budgeted
forms it must let pass, one snippet each."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
from check_edit_loops import blank_comments_and_literals  # noqa: E402
from check_json_budget import unbudgeted_reads  # noqa: E402

# (why, source, how many unbudgeted reads it holds)
CASES = [
    ("the library's parse", "auto v = nlohmann::json::parse(text);", 1),
    ("the value type's parse", "auto v = base::json::Value::parse(text);", 1),
    ("the one-argument parse", "auto v = base::json::parse(text);", 1),
    ("a stream read into a value", "base::json::Value doc;\nstd::ifstream in(path);\nin >> doc;", 1),
    ("a stream read into a library value", "nlohmann::json doc;\nstd::cin >> doc;", 1),
    ("a whole value read over a text input",
     "base::json::TextInput in(text);\nauto v = base::json::read<base::json::Value>(in);", 1),
    ("a whole value read by its codec over a text input",
     "json::TextInput in(text);\nValue v;\njson::Codec<Value>::read(in, v);", 1),
    ("an alias of the library's type", "using J = nlohmann::json;\nauto v = J::parse(text);", 1),
    ("a typedef of the value type", "typedef base::json::Value Doc;\nauto v = Doc::parse(text);", 1),
    ("a namespace alias", "namespace nj = nlohmann;\nauto v = nj::json::parse(text);", 1),
    ("the library's two-argument form through json::", "auto v = json::parse(text, nullptr);", 1),
    ("a callback as the second argument", "auto v = json::parse(text, [](int, auto, auto&) { return true; });", 1),
    ("an iterator pair", "auto v = json::parse(text.begin(), text.end());", 1),
    ("three arguments", "auto v = json::parse(text, nullptr, false);", 1),
    ("a binary document", "auto v = nlohmann::json::from_cbor(bytes);", 1),
    ("another binary form", "auto v = Value::from_msgpack(bytes);", 1),
    ("a budget that is the text's size", "auto v = base::json::parse(text, text.size());", 1),
    ("a typed budget that is the text's size", "auto r = base::json::from_text<Record>(body, body.size());", 1),
    ("a one-argument typed read", "auto r = base::json::from_text<Record>(body);", 1),
    ("one read found by two patterns counts once", "using Json = nlohmann::json;\nauto v = Json::parse(line);", 1),
    # What passes.
    ("a budgeted parse", "auto v = base::json::parse(text, kMaxValues);", 0),
    ("a budgeted typed read", "auto r = base::json::from_text<Record>(body, 4096);", 0),
    ("a budget derived from the size", "auto r = base::json::from_text<Ids>(*bytes, bytes->size() / 39 + 1);", 0),
    ("a value read over a budgeted input",
     "base::json::BudgetedTextInput in(text, 100);\nValue v;\nbase::json::Codec<Value>::read(in, v);", 0),
    ("a counting input built on a text input",
     "Counting::Counting(std::string_view t) : ForwardingInput(std::make_unique<json::TextInput>(t)) {}\n"
     "json::Codec<Value>::read(in, frame.data);", 0),
    ("a shift of numbers", "std::uint64_t bits = 5;\nauto v = bits >> shift;", 0),
    ("a read in a comment", "// nlohmann::json::parse(text)\nint x = 0;", 0),
]


def main():
    failures = []
    for why, source, expected in CASES:
        found = len(unbudgeted_reads(blank_comments_and_literals(source)))
        if found != expected:
            failures.append(f"{why}: {found} unbudgeted read(s) found, {expected} expected")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
