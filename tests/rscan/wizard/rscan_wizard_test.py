#!/usr/bin/env python3
"""The wizard's scripts in tfrscan, driven by probe scripts (tests/rscan/wizard/rscan_wizard_probe.cpp).

Each case runs the real program offscreen in a home folder of its own; its probe script watches
the globals and the controls and prints what it saw. Peers on loopback: qvserver --standalone
with the demonstration application, a scripted fake server that logs the request bytes,
tinyproxy and smbd; oracles: xml.etree, xmllint, sqlite3. As root the whole run takes a network
namespace of its own, so smbd can have the standard port and nothing meets the machine's services.
"""
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

if os.geteuid() == 0 and os.environ.get("RSCAN_WIZARD_NETNS") != "1" and shutil.which("unshare"):
    os.environ["RSCAN_WIZARD_NETNS"] = "1"
    os.execv("/usr/bin/unshare", ["unshare", "-n", "--", sys.executable] + sys.argv)
if os.environ.get("RSCAN_WIZARD_NETNS") == "1":
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

PROBE = sys.argv[1]
BUILD = os.path.abspath(os.path.join(os.path.dirname(PROBE), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import run_main  # noqa: E402  (the demonstration server's configuration)

FAILURES = []
HOMES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)
    return cond


def new_home():
    home = tempfile.mkdtemp(prefix="rscan-wizard-")
    HOMES.append(home)
    return home


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def run(home, script, env_extra=None, timeout=120):
    """Runs the probe with `script` (text of modules) in `home`; answers (stdout, dict of key=value)."""
    path = os.path.join(home, "probe.axs")
    with open(path, "w") as f:
        f.write(script)
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env["QT_QPA_PLATFORM"] = "offscreen"
    env["QV_UI_ANSWERS"] = ""
    env["TFRSCAN_HOME"] = home
    env["PROBE_TIMEOUT"] = str(timeout)
    if env_extra:
        env.update(env_extra)
    p = subprocess.run([PROBE, path], env=env, capture_output=True, text=True, timeout=timeout + 60)
    out = dict(re.findall(r"^(\w+)=(.*)$", p.stdout, re.M))
    check(out.get("probe_timeout") == "0", "probe ended by itself: %r %r" % (p.stdout[-3000:], p.stderr[-2000:]))
    check("probe_error" not in out, "probe script ran: %r" % out.get("probe_error"))
    return p.stdout, out


def boxes(stdout):
    return re.findall(r"^box: (\w+) / (.*?) / (.*)$", stdout, re.M)


# A probe that reports the state machine's globals after a few ticks.
STATE_PROBE = """[probe.step]
n = global_execute('inc', 'probe_n')
if n == 5:
    global_execute('list_append', 'probe_out', 'state=' + str(global_get('current_state', '<none>')))
    global_execute('list_append', 'probe_out', 'pending=' + str(global_get('scans_pending', 0)))
    global_set('probe_done', 1)
"""


def write_xml(home, text):
    with open(os.path.join(home, "tfrscan.xml"), "wb") as f:
        f.write(text.encode())


def case_first_page():
    # No configuration file: the platform page, and the file is written at once.
    home = new_home()
    _, out = run(home, STATE_PROBE)
    check(out.get("state") == "agent_platform", "no file: first page %r" % out.get("state"))
    check(os.path.exists(os.path.join(home, "tfrscan.xml")), "no file: tfrscan.xml written")
    # Packages, none selected: the main page.
    home = new_home()
    write_xml(home, '<scanConfiguration revision="3"><package name="a"><os>Windows</os>'
                    '<target>X</target></package></scanConfiguration>')
    _, out = run(home, STATE_PROBE)
    check(out.get("state") == "select_action", "none selected: %r" % out.get("state"))


def script_value(v):
    """A Python value as the script language writes it (texts, lists, dictionaries)."""
    return repr(v)


def out_lines(stdout, key):
    return [m for m in re.findall(r"^%s=(.*)$" % key, stdout, re.M)]


def case_xml_save_exact():
    # The writer's texts byte for byte; the fixture read back and written again is the same file.
    home = new_home()
    shutil.copy(os.path.join(HERE, "fixtures", "tfrscan_saved.xml"), os.path.join(home, "fixture.xml"))
    settings = {"serveraddress": "srv:8080", "workingdirectory": "/w", "loglevel": "1", "revision": "3", "extra": "x"}
    packages = [{"name": "Win", "selected": "1", "os": "Windows", "ds": "WinNT", "users": "1", "dontscan": "tmp",
                 "snapshot": "1", "devices": ["C$", "D$"], "targets": ["PC1", "PC2"], "dsreadusers": [], "maskfilenames": "1"},
                {"name": "NW", "os": "NetWare", "ds": "NDS", "filesystem": "NWFS", "dsreadusers": ["CITY"],
                 "devices": ["SYS"], "targets": ["FS1"], "users": "1", "dontscan": "x"}]
    script = """[probe.step]
import xml_config
xml_config.xml_save(%s, %s, 'saved.xml')
s = {}
p = []
global_execute('list_append', 'probe_out', 'status=' + xml_config.xml_load(s, p, 'fixture.xml'))
xml_config.xml_save(s, p, 'resaved.xml')
global_execute('list_append', 'probe_out', 'settings=' + repr(s))
global_set('probe_done', 1)
""" % (script_value(settings), script_value(packages))
    stdout, out = run(home, script)
    fixture = os.path.join(HERE, "fixtures", "tfrscan_saved.xml")
    for name in ("saved.xml", "resaved.xml"):
        r = subprocess.run(["cmp", fixture, os.path.join(home, name)], capture_output=True, text=True)
        check(r.returncode == 0, "xml_save %s equals the fixture: %s" % (name, r.stdout))
    check(out.get("status") == "read", "fixture read: %r" % out.get("status"))
    check("'serveraddress': 'srv:8080'" in out.get("settings", ""), "settings read: %r" % out.get("settings"))


def case_xml_read_edges():
    # Devices merged and upper-cased, targets one per line without blanks or duplicates, defaults
    # written, entities read back, hand-added keys honoured but not written.
    home = new_home()
    write = ('<?xml version="1.0"?>\n<!-- hand made -->\n<melvarin revision="2" content="scanpackages">\n'
             '<serverAddress> a&amp;b&lt;c&gt; </serverAddress>\n<proxy>127.0.0.1:3128</proxy>\n'
             '<package name="P&amp;Q">\n<os>Windows</os>\n<device>c$</device>\n<device>C$ d$</device>\n'
             '<target><![CDATA[\n\npc1\n  pc2\t\n\npc1\n]]></target>\n<maskfilenames>1</maskfilenames>\n</package>\n'
             '<package><os>NetWare</os><users>1</users><dontscan>z</dontscan><target>fs1</target></package>\n'
             '</melvarin>\n')
    write_xml(home, write)
    script = """[probe.step]
n = global_execute('inc', 'probe_n')
if n == 3:
    p = global_get('packages', [])
    s = global_get('settings', {})
    global_execute('list_append', 'probe_out', 'devices=' + repr(p[0]['devices']))
    global_execute('list_append', 'probe_out', 'targets=' + repr(p[0]['targets']))
    global_execute('list_append', 'probe_out', 'name=' + p[0]['name'])
    global_execute('list_append', 'probe_out', 'mask=' + p[0].get('maskfilenames', '-'))
    global_execute('list_append', 'probe_out', 'server=' + s['serveraddress'])
    global_execute('list_append', 'probe_out', 'proxy=' + s.get('proxy', '-'))
    global_execute('list_append', 'probe_out', 'revision=' + s.get('revision', '-'))
    global_set('probe_done', 1)
"""
    stdout, out = run(home, script)
    check(out.get("devices") == "['C$', 'D$']", "devices merged: %r" % out.get("devices"))
    check(out.get("targets") == "['PC1', 'PC2']", "targets: %r" % out.get("targets"))
    check(out.get("name") == "P&Q" and out.get("server") == " a&b<c> ", "entities decoded: %r %r" % (out.get("name"), out.get("server")))
    check(out.get("mask") == "1" and out.get("proxy") == "127.0.0.1:3128", "extra keys read: %r" % out)
    # Revision 2: rewritten at start as revision 3, with what the writer knows.
    text = open(os.path.join(home, "tfrscan.xml"), "rb").read().decode("utf-8-sig")
    root = ET.fromstring(text)
    check(root.tag == "scanConfiguration" and root.get("revision") == "3", "rewritten as revision 3")
    check(root.find("serverAddress").text == " a&b<c> ", "ampersand and brackets written back")
    check(root.find("proxy") is None and "maskfilenames" not in text, "unknown keys not written")
    pk = root.findall("package")
    check(len(pk) == 2 and pk[0].get("selected") == "0" and pk[0].find("users").text == "0", "defaults written")
    check(pk[1].find("users") is None and pk[1].find("dontscan") is None, "NetWare package without Windows options")
    check(pk[0].find("target").text.split() == ["PC1", "PC2"], "targets written: %r" % pk[0].find("target").text)
    check("\r\n" in text and "\n" not in text.replace("\r\n", ""), "line ends are CR LF")


HOSTILE_NAME = 'a&b<c>"d\'e\x01f'
HOSTILE_TARGET = 'x]]>y'


def case_xml_hostile():
    # Names that XML reserves still give a file xml.etree and xmllint parse, and read back alike.
    home = new_home()
    packages = [{"name": HOSTILE_NAME, "selected": '1"', "os": "Windows", "ds": "<WinNT>", "users": "1<", "links": "&",
                 "dontscan": "<&>]]>", "devices": ["C$&<"], "targets": [HOSTILE_TARGET, "]]>"], "dsreadusers": ["<u>"],
                 "filesystem": "N&T"}]
    settings = {"serveraddress": "<&>", "workingdirectory": "]]>", "loglevel": "2&"}
    script = """[probe.step]
import xml_config
xml_config.xml_save(%s, %s, 'hostile.xml')
s = {}
p = []
global_execute('list_append', 'probe_out', 'status=' + xml_config.xml_load(s, p, 'hostile.xml'))
global_execute('list_append', 'probe_out', 'name=' + repr(p[0]['name']))
global_execute('list_append', 'probe_out', 'targets=' + repr(p[0]['targets']))
global_execute('list_append', 'probe_out', 'dontscan=' + repr(p[0]['dontscan']))
global_set('probe_done', 1)
""" % (script_value(settings), script_value(packages))
    stdout, out = run(home, script)
    path = os.path.join(home, "hostile.xml")
    try:
        root = ET.parse(path).getroot()
        check(root.find("package").get("name") == HOSTILE_NAME.replace("\x01", ""), "xml.etree reads the name")
    except ET.ParseError as e:
        check(False, "xml.etree parses the hostile file: %s" % e)
    if shutil.which("xmllint"):
        r = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        check(r.returncode == 0, "xmllint parses the hostile file: %s" % r.stderr)
    check(out.get("status") == "read", "hostile file read back: %r" % out.get("status"))
    check(out.get("name") == repr(HOSTILE_NAME.replace("\x01", "")), "name read back: %r" % out.get("name"))
    check(out.get("targets") == "['X]]>Y', ']]>']", "targets read back: %r" % out.get("targets"))
    check(out.get("dontscan") == "'<&>]]>'", "dontscan read back: %r" % out.get("dontscan"))


def case_xml_unparsable_kept():
    # An unparsable file is kept as tfrscan.xml.bad, the memo says so, and a fresh file is written.
    home = new_home()
    broken = b'<scanConfiguration revision="3"><package name="lost"><os>Windows</os>'
    with open(os.path.join(home, "tfrscan.xml"), "wb") as f:
        f.write(broken)
    script = """[probe.step]
n = global_execute('inc', 'probe_n')
if n == 5:
    global_execute('list_append', 'probe_out', 'packages=' + str(len(global_get('packages', []))))
    global_execute('list_append', 'probe_out', 'memo=' + join(split(application('GetText', 'Status_M1'), '\\r\\n'), '|'))
    global_set('probe_done', 1)
"""
    stdout, out = run(home, script)
    bad = os.path.join(home, "tfrscan.xml.bad")
    check(os.path.exists(bad) and open(bad, "rb").read() == broken, "the unreadable file kept as tfrscan.xml.bad")
    check("kept as tfrscan.xml.bad" in out.get("memo", ""), "the memo says so: %r" % out.get("memo"))
    check(out.get("packages") == "0", "no packages from it")
    try:
        root = ET.parse(os.path.join(home, "tfrscan.xml")).getroot()
        check(root.get("revision") == "3", "a fresh file written")
    except ET.ParseError as e:
        check(False, "fresh file parses: %s" % e)


CASES = [case_first_page, case_xml_save_exact, case_xml_read_edges, case_xml_hostile, case_xml_unparsable_kept]

try:
    for case in CASES:
        case()
finally:
    for home in HOMES:
        shutil.rmtree(home, ignore_errors=True)
if FAILURES:
    print("%d failure(s)" % len(FAILURES))
    sys.exit(1)
print("ok")
