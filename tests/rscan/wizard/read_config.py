#!/usr/bin/python3
"""Reads tfrscan.xml with xml.etree: the server address, then one line per package."""
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
print("root=%s revision=%s" % (root.tag, root.get("revision", "")))
print("server=%s" % (root.findtext("serverAddress") or ""))
for p in root.findall("package"):
    def text(name):
        return (p.findtext(name) or "").strip()
    targets = []
    for t in p.findall("target"):
        for line in (t.text or "").splitlines():
            if line.strip():
                targets.append(line.strip())
    devices = [(d.text or "").strip() for d in p.findall("device")]
    fields = [p.get("name", ""), p.get("selected", ""), text("os"), text("ds"), text("users"), text("links"),
              text("streams"), ";".join(devices), ";".join(targets)]
    print("package=" + "|".join(fields))
