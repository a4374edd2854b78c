"""A reader for the subset of RON (Rusty Object Notation) used by the public map data:
lists, tuples, named structs, Some/None, strings, numbers and booleans.

Structs become dicts (the struct name under "__type"), tuples and lists become lists,
Some(x) becomes x and None becomes None."""


class RonError(ValueError):
    pass


class _Reader:
    def __init__(self, text):
        self.text = text
        self.pos = 0

    def fail(self, what):
        line = self.text.count("\n", 0, self.pos) + 1
        raise RonError(f"{what} at line {line}")

    def skip(self):
        t = self.text
        while self.pos < len(t):
            c = t[self.pos]
            if c in " \t\r\n":
                self.pos += 1
            elif t.startswith("//", self.pos):
                end = t.find("\n", self.pos)
                self.pos = len(t) if end < 0 else end + 1
            elif t.startswith("/*", self.pos):
                end = t.find("*/", self.pos + 2)
                if end < 0:
                    self.fail("unterminated comment")
                self.pos = end + 2
            else:
                break

    def peek(self):
        self.skip()
        return self.text[self.pos] if self.pos < len(self.text) else ""

    def expect(self, c):
        if self.peek() != c:
            self.fail(f"expected {c!r}")
        self.pos += 1

    def value(self):
        c = self.peek()
        if c == "[":
            return self.sequence("[", "]")
        if c == "(":
            return self.sequence("(", ")")
        if c == '"':
            return self.string()
        if c == "-" or c == "+" or c.isdigit() or c == ".":
            return self.number()
        if c.isalpha() or c == "_":
            return self.named()
        self.fail("unexpected character")

    def sequence(self, open_, close):
        self.expect(open_)
        items = []
        while self.peek() != close:
            items.append(self.value())
            if self.peek() == ",":
                self.pos += 1
            elif self.peek() != close:
                self.fail(f"expected ',' or {close!r}")
        self.pos += 1
        return items

    def ident(self):
        self.skip()
        start = self.pos
        t = self.text
        while self.pos < len(t) and (t[self.pos].isalnum() or t[self.pos] == "_"):
            self.pos += 1
        if start == self.pos:
            self.fail("expected an identifier")
        return t[start:self.pos]

    def named(self):
        name = self.ident()
        if name == "true":
            return True
        if name == "false":
            return False
        if name == "None":
            return None
        if name == "Some":
            self.expect("(")
            inner = self.value()
            if self.peek() == ",":
                self.pos += 1
            self.expect(")")
            return inner
        if self.peek() != "(":
            return name  # a unit enum variant
        self.expect("(")
        fields = {"__type": name}
        while self.peek() != ")":
            key = self.ident()
            self.expect(":")
            if key in fields:
                self.fail(f"field {key!r} given twice")
            fields[key] = self.value()
            if self.peek() == ",":
                self.pos += 1
            elif self.peek() != ")":
                self.fail("expected ',' or ')'")
        self.pos += 1
        return fields

    def string(self):
        self.expect('"')
        out = []
        t = self.text
        while True:
            if self.pos >= len(t):
                self.fail("unterminated string")
            c = t[self.pos]
            self.pos += 1
            if c == '"':
                return "".join(out)
            if c != "\\":
                out.append(c)
                continue
            e = t[self.pos]
            self.pos += 1
            simple = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'"}
            if e in simple:
                out.append(simple[e])
            elif e == "u" and t[self.pos] == "{":
                end = t.index("}", self.pos)
                out.append(chr(int(t[self.pos + 1:end], 16)))
                self.pos = end + 1
            else:
                self.fail("unknown escape")

    def number(self):
        start = self.pos
        t = self.text
        while self.pos < len(t) and (t[self.pos].isalnum() or t[self.pos] in "+-._"):
            self.pos += 1
        raw = t[start:self.pos].replace("_", "")
        try:
            if any(ch in raw for ch in ".eE") and not raw.lower().startswith(("0x", "-0x")):
                return float(raw)
            return int(raw, 0)
        except ValueError:
            self.fail(f"bad number {raw!r}")


def loads(text):
    r = _Reader(text)
    v = r.value()
    if r.peek() != "":
        r.fail("trailing characters")
    return v
