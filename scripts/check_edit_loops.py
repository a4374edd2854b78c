#!/usr/bin/env python3
"""Holds src/ and tools/ to building edited text left to right.

A loop that searches a string and replaces, erases or inserts in that same string moves the rest
of the text at every match: the work grows with the square of the text, and outside text (a page,
a stream, a file) can be made as long as its limit allows. Such a loop builds a new string from
the pieces instead, or edits once after the loop.

The check reads each C++ source without its comments and literals, and names every `for` or
`while` loop in which one name is both searched, outside the loops nested in it, (`X.find(`, `X.rfind(`, `X.find_first_of(` ...)
and edited in place by position (`X.replace(`, `X.erase(pos, n)`, `X.insert(pos, ...)`; edits by
iterator, as on a map or a vector, and an edit right before the loop is left, are left alone).
It prints what it found and exits with
status 1 when anything was.
"""

import argparse
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
NAME = r"([A-Za-z_][\w]*(?:(?:\.|->)[A-Za-z_][\w]*)*)"
SEARCH = re.compile(NAME + r"\s*(?:\.|->)\s*(?:find|rfind|find_first_of|find_first_not_of|find_last_of|find_last_not_of)\s*\(")
EDIT = re.compile(NAME + r"\s*(?:\.|->)\s*(replace|erase|insert)\s*\(")
LOOP = re.compile(r"\b(for|while)\s*\(")
ITERATOR_WORDS = re.compile(r"\b(c?r?begin|c?r?end)\s*\(\s*\)|\b(remove|remove_if|unique)\s*\(")


def blank_comments_and_literals(text):
    """The text with comments, string and character literals turned into spaces (lines kept)."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2 : open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('"' + "".join(ch if ch == "\n" else " " for ch in text[i + 1 : end - 1]) + '"')
            i = end
        elif c == "'" and i > 0 and text[i - 1].isalnum():
            out.append(" ")  # a digit separator: 1'000
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j, n)
            out.append(c + " " * (j - i - 1) + (c if j < n and text[j] == c else ""))
            i = j + 1 if j < n and text[j] == c else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, start, opening, closing):
    """The index just past the bracket that closes the one at `start`."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == opening:
            depth += 1
        elif text[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def arguments(text, open_paren):
    """The top-level arguments of the call whose "(" is at `open_paren`."""
    close = matching(text, open_paren, "(", ")")
    inner = text[open_paren + 1 : close - 1]
    parts, depth, current = [], 0, []
    for ch in inner:
        if ch in "([{<" and ch != "<":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(current))
            current = []
        else:
            current.append(ch)
    parts.append("".join(current))
    return [part.strip() for part in parts if part.strip()]


def edits_by_position(text, match):
    kind = match.group(2)
    args = arguments(text, match.end() - 1)
    if kind == "replace":
        return len(args) >= 3
    if kind == "erase":
        # erase(pos) only cuts the tail; erase(first, last) by iterators is a container's.
        return len(args) == 2 and not any(ITERATOR_WORDS.search(arg) for arg in args)
    return len(args) >= 2 and not ITERATOR_WORDS.search(args[0])


def leaves_after(text, edit_end):
    """Whether the statement after the edit's ends the loop: the edit happens once."""
    close = matching(text, edit_end - 1, "(", ")")
    semicolon = text.find(";", close)
    following = text[semicolon + 1 :].lstrip() if semicolon >= 0 else ""
    return re.match(r"(return|break)\b", following) is not None


def loops(text):
    """(start, end) of each loop: its header and its body."""
    for match in LOOP.finditer(text):
        header_end = matching(text, match.end() - 1, "(", ")")
        rest = text[header_end:]
        stripped = rest.lstrip()
        body_start = header_end + len(rest) - len(stripped)
        if stripped.startswith("{"):
            body_end = matching(text, body_start, "{", "}")
        elif stripped.startswith(";"):
            continue  # the end of a do-while
        else:
            body_end = text.find(";", body_start) + 1 or len(text)
        yield match.start(), body_end


def check_file(path, root):
    text = blank_comments_and_literals(path.read_text(errors="replace"))
    faults = set()
    spans = list(loops(text))
    for start, end in spans:
        # A loop nested in this one is looked at on its own: an edit once per outer turn, after an
        # inner loop that searched, moves the text once per turn.
        span = list(text[start:end])
        for inner_start, inner_end in spans:
            if start < inner_start and inner_end <= end:
                for i in range(inner_start - start, inner_end - start):
                    if span[i] != "\n":
                        span[i] = " "
        span = "".join(span)
        searched = {m.group(1) for m in SEARCH.finditer(span)}
        for edit in EDIT.finditer(span):
            name = edit.group(1)
            if name in searched and edits_by_position(span, edit) and not leaves_after(span, edit.end()):
                line = text.count("\n", 0, start + edit.start()) + 1
                faults.add(
                    f"{path.relative_to(root).as_posix()}:{line}: `{name}` is searched and edited in place "
                    f"in one loop, which moves the rest of the text at every match; build the result "
                    f"left to right (quest_media::replace_each does it for a table of replacements) or "
                    f"edit once after the loop"
                )
    return sorted(faults)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True, help="the project's top folder")
    parser.add_argument("folders", nargs="*", default=["src", "tools"])
    args = parser.parse_args()
    root = pathlib.Path(args.source)
    faults = []
    for folder in args.folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                faults.extend(check_file(path, root))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
