#!/usr/bin/python3
"""tests/fsi/spacemap_model.py — the space map's layout computed from a manifest's oracle.sqlite.

Usage: spacemap_model.py DB THRESHOLD FIELD NUMBER... (no filter). Prints one tab-separated row per
cell: path ipath id parent_id name value mode psize pspace.
"""
import math
import sqlite3
import sys
from collections import deque


def main():
    db = sqlite3.connect(sys.argv[1])
    threshold = int(sys.argv[2])
    field = sys.argv[3].lower()
    named = [int(n) for n in sys.argv[4:]]
    measure = {"size": 0, "files": 2, "savings": 4}.get(field, 1)
    names, children, own = {1: ""}, {1: []}, {1: []}
    for number, parent, name in db.execute("select number, parent, name from folders order by number"):
        names[number] = name
        children.setdefault(parent, []).append(number)
        children.setdefault(number, [])
        own.setdefault(number, [])
    for folder, name, size, space in db.execute("select path_number, name, size, space from files order by row"):
        own[folder].append((name, size, space))
    tree = {n: [sum(f[1] for f in own[n]), sum(f[2] for f in own[n]), len(own[n])] for n in names}
    for ancestor, descendant in db.execute("select ancestor, descendant from closure where depth > 0"):
        for i in range(3):
            tree[ancestor][i] += sum(f[i + 1] for f in own[descendant]) if i < 2 else len(own[descendant])
    parent_of = {c: p for p, cs in children.items() for c in cs}

    def path_of(n):
        parts = []
        while n != 1:
            parts.append(names[n])
            n = parent_of[n]
        return "/" + "".join(p + "/" for p in reversed(parts))

    def value(size, space, files):
        return [size, space, files, 0, size - space][measure]

    rows = []
    next_id = 1
    for ipath, number in enumerate(named, 1):
        queue = deque([(0, number, threshold)])
        while queue:
            parent, n, budget = queue.popleft()
            p = path_of(n)
            entries, m, s, t = [], 0, 0, 0
            for c in children[n]:
                size, space, files = tree[c]
                s, t = s + size, t + space
                v = value(size, space, files)
                if v:
                    entries.append((v, names[c], 1, size, space, c))
                    m += v
            if measure == 2:
                entries.append((len(own[n]), "Files", 0, 0, 0, None))
                m += len(own[n])
            else:
                for name, size, space in own[n]:
                    s, t = s + size, t + space
                    v = value(size, space, 1)
                    m += v
                    entries.append((v, name, 0, size, space, None))
            if parent == 0:
                rows.append((p, ipath, next_id, 0, p, m, 1, s, t))
                current = next_id
                next_id += 1
            else:
                current = parent
            entries.sort(key=lambda e: (e[0], e[1], e[2]), reverse=True)
            total = m
            room = budget - 17 * math.sqrt(budget)
            for v, name, kind, size, space, c in entries:
                share = room * v / total if total > 0 else 0
                if kind == 0 and share > 64:
                    rows.append((p, ipath, next_id, current, name, v, 0, size, space))
                    next_id += 1
                elif kind == 1 and share > 128:
                    rows.append((p, ipath, next_id, current, name, v, 1, size, space))
                    queue.append((next_id, c, int(share)))
                    next_id += 1
                else:
                    continue
                s, t, m = s - size, t - space, m - v
            if m != 0:
                rows.append((p, ipath, next_id, current, "", m, 2, s, t))
                next_id += 1
    for row in rows:
        print("\t".join(str(v) for v in row))


if __name__ == "__main__":
    main()
