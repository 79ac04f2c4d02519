#!/usr/bin/python3
"""A small, separate encoder of compiled token streams, used by the tests as an oracle.

Input (stdin): one line of the program per text line, "LINENO INDENT TOKEN...", where a TOKEN is
  n:TEXT   a name (hash written), N:TEXT a name with hash 0,
  s:HEX    a string given as hex bytes (hash written), S:HEX with hash 0,
  i:INT    a 64-bit integer,
  c:CODE   a bare token code (decimal).
Output (stdout): "TOKENCOUNT HEXBYTES".
"""
import struct
import sys


def pjw(data):
    h = 0
    for b in data:
        h = ((h << 4) + b) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


def encode(lines):
    out = bytearray()
    count = 0
    for line in lines:
        fields = line.split()
        if not fields:
            continue
        out += struct.pack("<HB", int(fields[0]), int(fields[1]))
        for tok in fields[2:]:
            kind, value = tok[0], tok[2:]
            if kind in "nN":
                text = value.encode()
                out += bytes([5, len(text)]) + text + b"\0"
                out += struct.pack("<I", pjw(text) if kind == "n" else 0)
            elif kind in "sS":
                text = bytes.fromhex(value)
                out += bytes([6]) + struct.pack(">H", len(text)) + text + b"\0"
                out += struct.pack("<I", pjw(text) if kind == "s" else 0)
            elif kind == "i":
                out += bytes([7]) + struct.pack("<q", int(value))
            else:
                out += bytes([int(value)])
            count += 1
        out += b"\x01"
        count += 1
    return count, bytes(out)


if __name__ == "__main__":
    n, data = encode(sys.stdin.read().splitlines())
    print(n, data.hex())
