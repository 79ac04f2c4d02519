#!/usr/bin/python3
"""tests/fsi/pathname_oracle.py — the path-name index's texts computed independently (hashlib,
base64, posixpath) from a manifest's oracle.sqlite, and the hidden forms of names.

  pathname_oracle.py component HEX...          hidden component form of each name (hex in and out)
  pathname_oracle.py filename HEX...           file-name mask of each name (hex in and out)
  pathname_oracle.py paths DB HIDE [BASE...]   "number<TAB>levels<TAB>length<TAB>hex(path)" per folder,
                                               base row first
"""
import base64
import hashlib
import posixpath
import sqlite3
import sys


def chars(data):
    """The characters of stored name bytes: UTF-8, escapes of undecodable bytes (U+DC80..) count
    as one character each, and so does every byte that is no sequence at all."""
    for errors in ("surrogatepass", "surrogateescape"):
        try:
            text = data.decode("utf-8", errors)
            return [c.encode("utf-8", errors) for c in text]
        except UnicodeDecodeError:
            continue
    raise ValueError(data)


def hash8(data):
    return base64.b64encode(hashlib.sha1(data).digest()).decode()[:8].replace("/", "-").encode()


def component(data):
    c = chars(data)
    if len(c) <= 2:
        return data
    return c[0] + b"_" + hash8(data) + b"_" + c[-1]


def filename(data):
    dot = data.rfind(b".")
    if dot < 0:
        return component(data)
    stem, ext = data[:dot], data[dot + 1:]
    out = component(stem) + b"."
    e = chars(ext)
    if len(e) <= 16:
        return out + ext
    head = b"".join(e[:16])
    return out + head + b"__" + hash8(ext[len(head):])


def paths(db, hide, base):
    con = sqlite3.connect(db)
    con.text_factory = bytes
    base_items = [b.encode() for b in base]
    yield 1, 0, 1, b"".join(i + b"/" for i in base_items)
    for number, path in con.execute("select number, path from folders order by number"):
        rel = posixpath.relpath(path.replace(b"\\", b"/").decode("utf-8", "surrogateescape"), "/")
        parts = [p.encode("utf-8", "surrogateescape") for p in rel.split("/")]
        levels = base_items + parts
        # Levels count in the whole path, base items included: the fifth and deeper are hidden.
        text = b""
        for depth, name in enumerate(levels, start=1):
            if hide and depth >= 5:
                name = component(name)
            text += name + b"/"
            if depth == len(base_items):
                base_bytes = len(text)
        yield number, len(parts), len(text) - (base_bytes if base_items else 0) + 1, text


def main():
    mode = sys.argv[1]
    if mode in ("component", "filename"):
        f = component if mode == "component" else filename
        print(" ".join(f(bytes.fromhex(h)).hex() for h in sys.argv[2:]))
    elif mode == "paths":
        for number, levels, length, text in paths(sys.argv[2], sys.argv[3] == "1", sys.argv[4:]):
            print("%d\t%d\t%d\t%s" % (number, levels, length, text.hex()))


if __name__ == "__main__":
    main()
