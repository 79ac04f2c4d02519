#!/usr/bin/python3
"""Writes each case script of the language's case tables (FOLDER/*.axot) as one seed file of
CORPUS, named by its content's digest, so that seeds already there are not written twice."""
import hashlib
import pathlib
import sys


def cases(text):
    script, part = None, None
    for line in text.splitlines(keepends=True):
        if line.startswith("### "):
            if script:
                yield "".join(script)
            script, part = [], "script"
        elif line.startswith("--- script"):
            part = "script"
        elif line.startswith("--- "):
            part = "other"
        elif part == "script":
            script.append(line)
    if script:
        yield "".join(script)


def main():
    folder, corpus = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    corpus.mkdir(parents=True, exist_ok=True)
    for table in sorted(folder.glob("*.axot")):
        for script in cases(table.read_text(encoding="utf-8", errors="surrogateescape")):
            data = script.encode("utf-8", errors="surrogateescape")
            if not data or len(data) > 4096:
                continue
            seed = corpus / ("seed-" + hashlib.sha1(data).hexdigest())
            if not seed.exists():
                seed.write_bytes(data)


if __name__ == "__main__":
    main()
