#!/usr/bin/python3
"""tests/fsi/gen_manifest.py — synthesised folder trees for the report engine's tests and benches.

Writes, into --out:
  manifest.jsonl   one JSON object per folder and file, in walk order
  folders.csv, files.csv, entities.csv, aces.csv   the rows tools/fsi_synth turns into a scan
  oracle.sqlite    the same rows as SQL tables, plus closure(ancestor, descendant, depth)
                   (every folder is its own ancestor at depth 0; folder 1 is the base)

--kind small: a hand-made tree (deep chain, UTF-8 names, Docs/docs, sizes around 5 MiB, a
folder without files, files in the base). --kind large: --files files over about files/10
folders, log-normal sizes, Zipf fan-out, depth up to 20 plus one deep chain, about 500 owners,
permission entries on about 5% of the folders. The same --seed gives the same tree.
"""
import argparse
import csv
import json
import math
import os
import random
import sqlite3

MIB = 1024 * 1024
BASE_NUMBER = 1


class Tree:
    def __init__(self):
        self.folders = []   # dicts: number, parent, name, path, owner, created
        self.files = []     # dicts: path_number, name, size, space, modified, created, accessed, owner, attributes
        self.entities = []  # dicts: number, name, type, sid, full_name
        self.aces = []      # dicts: path, count, order, type, inherited, control, flags, mask, sid
        self.next_number = 2

    def add_folder(self, parent, parent_path, name, owner, created):
        number = self.next_number
        self.next_number += 1
        path = parent_path + "\\" + name
        self.folders.append(dict(number=number, parent=parent, name=name, path=path, owner=owner, created=created))
        return number, path

    def add_file(self, folder, name, size, owner, times, attributes=""):
        modified, created, accessed = times
        space = 0 if "O" in attributes.split(";") else (size + 4095) // 4096 * 4096
        self.files.append(dict(path_number=folder, name=name, size=size, space=space, modified=modified,
                               created=created, accessed=accessed, owner=owner, attributes=attributes))


def stamp(rng, first_year=2005, last_year=2024):
    year = rng.randint(first_year, last_year)
    return "%04d-%02d-%02d %02d:%02d:%02d" % (year, rng.randint(1, 12), rng.randint(1, 28),
                                               rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))


def times(rng):
    return stamp(rng), stamp(rng), stamp(rng)


def add_owners(tree, count):
    for i in range(count):
        number = i + 2
        tree.entities.append(dict(number=number, name="SYNTH\\user%03d" % number, type="SidTypeUser",
                                  sid="S-1-22-1-%d" % (1000 + number), full_name="User %d" % number))


def add_acl(tree, rng, folder, owners):
    entries = rng.randint(1, 3)
    for order in range(1, entries + 1):
        owner = rng.randint(2, owners + 1)
        tree.aces.append(dict(path=folder, count=entries, order=order, type=rng.choice("AD"),
                              inherited=rng.choice("YN"), control="P" if order == 1 else "",
                              flags=rng.choice(["CI;OI", "OI", "", "CI;IO"]), mask=rng.choice(["Rd;Ra", "Rd;Wd;Ad", "Ex"]),
                              sid="S-1-22-1-%d" % (1000 + owner)))


def small_tree(seed):
    rng = random.Random(seed)
    tree = Tree()
    add_owners(tree, 4)
    t = lambda: times(rng)
    # Files in the base come first: folder 1 precedes every folder.
    tree.add_file(BASE_NUMBER, "readme.txt", 120, 2, t())
    tree.add_file(BASE_NUMBER, "Makefile", 2048, 3, t())
    docs, docs_path = tree.add_folder(BASE_NUMBER, "", "docs", 2, stamp(rng))
    tree.add_file(docs, "report.txt", 5 * MIB - 1, 2, t())
    tree.add_file(docs, "report.TXT", 5 * MIB, 3, t())
    tree.add_file(docs, "big.iso", 5 * MIB + 1, 4, t(), "A;Sp")
    a, a_path = tree.add_folder(docs, docs_path, "a", 3, stamp(rng))
    tree.add_file(a, "caf\u00e9.doc", 4096, 5, t())
    tree.add_file(a, "\U0001F600.png", 1, 2, t(), "H")
    tree.add_folder(a, a_path, "empty", 2, stamp(rng))
    upper, upper_path = tree.add_folder(BASE_NUMBER, "", "Docs", 4, stamp(rng))
    tree.add_file(upper, ".profile", 77, 1, t())
    tree.add_file(upper, "archive.tar.gz", 10 * MIB, 0, t(), "O")
    add_acl(tree, rng, docs, 4)
    add_acl(tree, rng, upper, 4)
    # A deep chain of 40 levels with one file at the bottom.
    parent, parent_path = upper, upper_path
    for level in range(40):
        parent, parent_path = tree.add_folder(parent, parent_path, "d%02d" % level, 2, stamp(rng))
    tree.add_file(parent, "bottom.dat", 12345, 3, t())
    src, src_path = tree.add_folder(BASE_NUMBER, "", "src", 5, stamp(rng))
    for i in range(25):
        tree.add_file(src, "file%02d.c" % i, rng.randint(0, 50000), rng.randint(2, 5), t())
    return tree


def zipf_children(rng, depth, max_depth):
    """Zipf-like fan-out: a third of the folders are leaves, most have a few children, a few many."""
    if depth >= max_depth:
        return 0
    if rng.random() < 0.35:
        return 0
    return min(int(rng.paretovariate(1.1)), 80)


def large_tree(seed, file_count):
    rng = random.Random(seed)
    tree = Tree()
    owners = 500
    add_owners(tree, owners)
    folder_target = max(10, file_count // 10)
    max_depth = 20
    name_pool = ["data", "docs", "src", "backup", "photos", "projects", "archive", "tmp", "build", "media"]
    extensions = ["txt", "doc", "xls", "pdf", "jpg", "png", "c", "h", "iso", "zip", "log", "dat", "TXT"]
    state = dict(files_left=file_count, folders=0)

    def files_for(folder):
        # A share of the remaining files, so the total comes out exact at the end.
        remaining_folders = max(1, folder_target - state["folders"])
        mean = state["files_left"] / remaining_folders
        n = min(state["files_left"], int(rng.expovariate(1.0 / mean)) if mean > 0 else 0)
        for i in range(n):
            size = int(rng.lognormvariate(9.0, 2.5))
            ext = extensions[rng.randrange(len(extensions))]
            attrs = "A" if rng.random() < 0.3 else ""
            tree.add_file(folder, "f%07d.%s" % (len(tree.files), ext), size, rng.randint(1, owners + 1), times(rng), attrs)
        state["files_left"] -= n

    # Depth first with an explicit stack of (folder, path, depth, children still to make), so each
    # folder's subtree is one run right after it (walk order).
    files_for(BASE_NUMBER)
    stack = [[BASE_NUMBER, "", 0, 12]]
    while stack and state["folders"] < folder_target:
        top = stack[-1]
        if top[3] == 0:
            stack.pop()
            if not stack:
                # The base ran out of children before the target: give it more.
                stack.append([BASE_NUMBER, "", 0, 12])
            continue
        top[3] -= 1
        name = "%s%d" % (name_pool[rng.randrange(len(name_pool))], top[3])
        number, path = tree.add_folder(top[0], top[1], name, rng.randint(1, owners + 1), stamp(rng))
        state["folders"] += 1
        if rng.random() < 0.05:
            add_acl(tree, rng, number, owners)
        files_for(number)
        stack.append([number, path, top[2] + 1, zipf_children(rng, top[2] + 1, max_depth)])
    # One deep chain below the base, after everything else.
    parent, parent_path = BASE_NUMBER, ""
    for level in range(40):
        parent, parent_path = tree.add_folder(parent, parent_path, "chain%02d" % level, 2, stamp(rng))
    for i in range(state["files_left"]):
        tree.add_file(parent, "rest%07d.dat" % i, int(rng.lognormvariate(9.0, 2.5)), 2, times(rng))
    return tree


def write_outputs(tree, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "manifest.jsonl"), "w", encoding="utf-8", errors="surrogateescape") as m:
        by_folder = {}
        for f in tree.files:
            by_folder.setdefault(f["path_number"], []).append(f)
        for f in by_folder.get(BASE_NUMBER, []):
            m.write(json.dumps(dict(kind="file", folder=BASE_NUMBER, **{k: v for k, v in f.items() if k != "path_number"})) + "\n")
        for d in tree.folders:
            m.write(json.dumps(dict(kind="folder", **d)) + "\n")
            for f in by_folder.get(d["number"], []):
                m.write(json.dumps(dict(kind="file", folder=d["number"], **{k: v for k, v in f.items() if k != "path_number"})) + "\n")

    def write_csv(name, columns, rows):
        with open(os.path.join(out, name), "w", newline="", encoding="utf-8", errors="surrogateescape") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(columns)
            for r in rows:
                w.writerow([r[c] for c in columns])

    write_csv("folders.csv", ["number", "parent", "name", "path", "owner", "created"], tree.folders)
    write_csv("files.csv", ["path_number", "name", "size", "space", "modified", "created", "accessed", "owner", "attributes"], tree.files)
    write_csv("entities.csv", ["number", "name", "type", "sid", "full_name"], tree.entities)
    write_csv("aces.csv", ["path", "count", "order", "type", "inherited", "control", "flags", "mask", "sid"], tree.aces)

    db_path = os.path.join(out, "oracle.sqlite")
    if os.path.exists(db_path):
        os.remove(db_path)
    db = sqlite3.connect(db_path)
    db.execute("create table folders (number integer primary key, parent, name, path, owner, created)")
    db.execute("create table files (row integer primary key, path_number, name, size, space, modified, created, accessed, owner, attributes)")
    db.execute("create table entities (number integer primary key, name, type, sid, full_name)")
    db.execute("create table aces (row integer primary key, path, count, ace_order, type, inherited, control, flags, mask, sid)")
    db.execute("create table closure (ancestor, descendant, depth)")
    db.executemany("insert into folders values (?,?,?,?,?,?)",
                   [(d["number"], d["parent"], d["name"], d["path"], d["owner"], d["created"]) for d in tree.folders])
    db.executemany("insert into files values (?,?,?,?,?,?,?,?,?,?)",
                   [(i + 1, f["path_number"], f["name"], f["size"], f["space"], f["modified"], f["created"],
                     f["accessed"], f["owner"], f["attributes"]) for i, f in enumerate(tree.files)])
    db.execute("insert into entities values (1, '[Unknown]', '[Unknown]', '', '')")
    db.executemany("insert into entities values (?,?,?,?,?)",
                   [(e["number"], e["name"], e["type"], e["sid"], e["full_name"]) for e in tree.entities])
    db.executemany("insert into aces values (?,?,?,?,?,?,?,?,?,?)",
                   [(i + 1, a["path"], a["count"], a["order"], a["type"], a["inherited"], a["control"], a["flags"],
                     a["mask"], a["sid"]) for i, a in enumerate(tree.aces)])
    parent_of = {d["number"]: d["parent"] for d in tree.folders}
    closure = [(BASE_NUMBER, BASE_NUMBER, 0)]
    for d in tree.folders:
        node, depth = d["number"], 0
        closure.append((node, node, 0))
        while node != BASE_NUMBER:
            node = parent_of[node]
            depth += 1
            closure.append((node, d["number"], depth))
    db.executemany("insert into closure values (?,?,?)", closure)
    db.commit()
    db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--kind", choices=["small", "large"], default="small")
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=31)
    args = parser.parse_args()
    tree = small_tree(args.seed) if args.kind == "small" else large_tree(args.seed, args.files)
    write_outputs(tree, args.out)
    print("%s: %d folders, %d files, %d owners, %d permission entries" %
          (args.out, len(tree.folders), len(tree.files), len(tree.entities) + 1, len(tree.aces)))


if __name__ == "__main__":
    main()
