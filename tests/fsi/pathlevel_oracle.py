#!/usr/bin/python3
"""tests/fsi/pathlevel_oracle.py — the path-level index of a manifest, computed from oracle.sqlite.

Prints one tab-separated line per folder (the base is folder 1):
  number depth parent path_files path_matches path_size path_space tree_files tree_matches
  tree_size tree_space tree_paths child_count path_dacls tree_dacls max_created max_modified
  max_accessed file_index dacl_index name
Matches count files with size >= --min-size; sizes, spaces and latest times count matching files
only. Times are seconds since 1970 of the local time (time.mktime), 0 for none.
"""
import argparse
import sqlite3
import time


def seconds(text):
    if not text:
        return 0
    return int(time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("db")
    parser.add_argument("--min-size", type=int, default=-1)
    args = parser.parse_args()
    db = sqlite3.connect(args.db)
    folders = {1: dict(parent=0, name="/")}
    for number, parent, name in db.execute("select number, parent, name from folders"):
        folders[number] = dict(parent=parent, name=name)
    depth = {n: d for n, d in db.execute("select descendant, max(depth) from closure where ancestor = 1 group by descendant")}
    own = {n: dict(files=0, matches=0, size=0, space=0, dacls=0, mc=0, mm=0, ma=0) for n in folders}
    for folder, size, space, modified, created, accessed in db.execute(
            "select path_number, size, space, modified, created, accessed from files"):
        o = own[folder]
        o["files"] += 1
        if size >= args.min_size:
            o["matches"] += 1
            o["size"] += size
            o["space"] += space
            o["mc"] = max(o["mc"], seconds(created))
            o["mm"] = max(o["mm"], seconds(modified))
            o["ma"] = max(o["ma"], seconds(accessed))
    for (folder,) in db.execute("select path from aces"):
        own[folder]["dacls"] += 1
    tree = {n: dict(o) for n, o in own.items()}
    paths = {n: 0 for n in folders}
    for ancestor, descendant in db.execute("select ancestor, descendant from closure where depth > 0"):
        t, o = tree[ancestor], own[descendant]
        for key in ("files", "matches", "size", "space", "dacls"):
            t[key] += o[key]
        for key in ("mc", "mm", "ma"):
            t[key] = max(t[key], o[key])
        paths[ancestor] += 1
    children = {n: 0 for n in folders}
    for n, f in folders.items():
        if n != 1:
            children[f["parent"]] += 1
    # Files and entries are stored folder by folder in folder-number (walk) order: a folder's
    # first row follows every row of the folders numbered below it.
    files_before, aces_before = {}, {}
    seen_files = seen_aces = 0
    for n in sorted(folders):
        files_before[n] = seen_files + 1
        aces_before[n] = seen_aces + 1
        seen_files += own[n]["files"]
        seen_aces += own[n]["dacls"]
    for n in sorted(folders):
        o, t = own[n], tree[n]
        dacl_index = aces_before[n]
        print("\t".join(str(v) for v in (
            n, depth.get(n, 0), folders[n]["parent"], o["files"], o["matches"], o["size"], o["space"],
            t["files"], t["matches"], t["size"], t["space"], paths[n], children[n], o["dacls"], t["dacls"],
            t["mc"], t["mm"], t["ma"], files_before[n], dacl_index, folders[n]["name"])))


if __name__ == "__main__":
    main()
