#!/usr/bin/python3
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
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import ast
import xml.etree.ElementTree as ET

if os.geteuid() == 0 and os.environ.get("RSCAN_WIZARD_NETNS") != "1" and shutil.which("unshare"):
    os.environ["RSCAN_WIZARD_NETNS"] = "1"
    os.execv("/usr/bin/unshare", ["unshare", "-n", "--", "/usr/bin/python3"] + sys.argv)
if os.environ.get("RSCAN_WIZARD_NETNS") == "1":
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

PROBE = sys.argv[1]
BUILD = os.path.abspath(os.path.join(os.path.dirname(PROBE), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import run_main  # noqa: E402  (the demonstration server's configuration)
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import qv_proc  # noqa: E402
from qv_proc import free_port, wait_for  # noqa: E402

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


def listening(port):
    return qv_proc.listening(port, timeout=0.5)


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
    # The user's folders (the program registers its file association there), inside the home.
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    env["PROBE_TIMEOUT"] = str(timeout)
    if env_extra:
        env.update(env_extra)
    p = subprocess.run([PROBE, path], env=env, capture_output=True, text=True, timeout=timeout + 60)
    out = dict(re.findall(r"^(\w+)=(.*)$", p.stdout, re.M))
    check(out.get("probe_timeout") == "0", "probe ended by itself: %r %r" % (p.stdout[-3000:], p.stderr[-2000:]))
    check("probe_error" not in out, "probe script ran: %r" % out.get("probe_error"))
    check(p.returncode == 0, "probe exit status %d: %r" % (p.returncode, p.stderr[-3000:]))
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


class FakeServer:
    """A scripted HTTP/1.0 server on 127.0.0.1 that logs every request's bytes; `answer(server,
    request)` gives the reply bytes, or None to close without one."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepts = 0
        self.running = True
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(30)
        try:
            data = b""
            while b"\n\n" not in data.replace(b"\r\n", b"\n") and len(data) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            norm = data.replace(b"\r\n", b"\n")
            end = norm.find(b"\n\n")
            head_norm = norm[:end + 2] if end >= 0 else norm
            # The head as sent: up to its first empty line, in either line end.
            cut = data.find(b"\r\n\r\n")
            cut_lf = data.find(b"\n\n")
            if cut >= 0 and (cut_lf < 0 or cut < cut_lf):
                head, body = data[:cut + 4], data[cut + 4:]
            elif cut_lf >= 0:
                head, body = data[:cut_lf + 2], data[cut_lf + 2:]
            else:
                head, body = data, b""
            lines = head_norm.decode("latin-1").split("\n")
            first = lines[0]
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            length = int(headers.get("content-length", "0") or 0)
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            parts = first.split(" ")
            target = parts[1] if len(parts) > 1 else ""
            path, _, query = target.partition("?")
            if path.startswith("http://"):
                path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
            req = {"head": head, "line": first, "path": path, "query": query, "headers": headers,
                   "body": len(body), "time": time.monotonic()}
            with self.lock:
                self.requests.append(req)
            reply = self.answer(self, req)
            if reply is not None:
                conn.sendall(reply)
        except OSError:
            pass
        finally:
            conn.close()

    def seen(self, path):
        with self.lock:
            return [r for r in self.requests if r["path"] == path]

    def close(self):
        self.running = False
        self.sock.close()


def http(code, body=b"", headers=""):
    return ("HTTP/1.0 %d X\r\n%s\r\n" % (code, headers)).encode() + body


def scripted(lock="1", redirect=b"*\n", accepts=(b"(7, 'begin')\n",), transfer=200, redirect_raw=None, accept_raw=None):
    """An answer function: the lock reply, the redirect answer, the accept replies in turn (the
    last repeats) and the transfer's status."""
    state = {"accept": 0}

    def answer(server, req):
        path = req["path"]
        if path == "/server_rpc/dlock_acquire":
            return http(200, headers="X-DUV-Result: %s\r\n" % lock)
        if path.startswith("/server_rpc/"):
            return http(200)
        if path == "/incoming/redirect":
            return redirect_raw if redirect_raw is not None else http(200, redirect)
        if path == "/incoming/accept":
            if accept_raw is not None:
                return accept_raw
            n = min(state["accept"], len(accepts) - 1)
            state["accept"] += 1
            return http(200, accepts[n])
        if path == "/incoming/transfer":
            return http(transfer, b"stored\n")
        return http(404)
    return answer


def write_settings(home, server_port, proxy=None, loglevel=None, extra=""):
    text = '<scanConfiguration content="scanpackages" revision="3">\n'
    text += '<serverAddress>127.0.0.1:%d</serverAddress>\n' % server_port
    if proxy:
        text += '<proxy>%s</proxy>\n' % proxy
    if loglevel is not None:
        text += '<logLevel>%s</logLevel>\n' % loglevel
    text += extra + '</scanConfiguration>\n'
    write_xml(home, text)


def stop_when(home, predicate, seconds=90, settle=0.5):
    """Writes the file "stop" in `home` once `predicate` holds (or after `seconds`)."""
    def watch():
        wait_for(predicate, seconds)
        time.sleep(settle)
        open(os.path.join(home, "stop"), "w").close()
    t = threading.Thread(target=watch, daemon=True)
    t.start()
    return t


# Scans a small folder into a scan file, uploads it, and reports once the test writes "stop".
UPLOAD_PROBE = """[probe.step]
import common
n = global_execute('inc', 'probe_n')
if n == 2:
    from cpp.scanner import Scanner
    p = Scanner().scan(common.working_folder(), 'NTFS', %(src)r, {})
    global_set('probe_file', p)
    global_execute('list_append', 'probe_out', 'key=' + Scanner().open(p)['key'])
    global_execute('list_append', 'probe_out', 'size=' + str(Scanner().open(p)['imageSize']))
    common.schedule('upload', 'thread_upload', {'source': p})
elif n > 2 and filesystem().exists(common.working_folder() + 'stop'):
    global_execute('list_append', 'probe_out', 'kept=' + str(filesystem().exists(global_get('probe_file'))))
    global_execute('list_append', 'probe_out', 'memo=' + join(split(application('GetText', 'Status_M1'), '\\r\\n'), '|'))
    global_set('probe_done', 1)
"""


def upload_home():
    home = new_home()
    src = os.path.join(home, "a b&c")
    os.makedirs(src)
    with open(os.path.join(src, "f.txt"), "w") as f:
        f.write("some bytes\n")
    return home, src


def quote_key(key):
    out = ""
    for c in key.encode():
        ch = chr(c)
        if ch in "%& #+?" or c < 33 or c >= 127:
            out += "%%%02X" % c
        else:
            out += ch
    return out


def done_with_release(fake):
    return lambda: len(fake.seen("/server_rpc/dlock_release")) > 0


def case_upload_star_and_fixture():
    # Redirect "*": accept and transfer go to the server itself; the request bytes are the
    # fixture's; the file is deleted after the 200 and the lock given back.
    home, src = upload_home()
    fake = FakeServer(scripted())
    write_settings(home, fake.port)
    stop_when(home, done_with_release(fake))
    stdout, out = run(home, UPLOAD_PROBE % {"src": src})
    fake.close()
    key = out.get("key", "")
    check(" " in key and "&" in key, "the key holds a blank and an ampersand: %r" % key)
    check(out.get("kept") == "0", "the file is deleted after the transfer")
    heads = b"".join(r["head"] for r in fake.requests if r["path"].startswith("/incoming/"))
    template = open(os.path.join(HERE, "fixtures", "upload_requests.txt")).read()
    expected = template.format(qkey=quote_key(key), port=fake.port, size=out.get("size", "?")).encode()
    check(heads == expected, "request bytes equal the fixture:\n%r\n%r" % (heads, expected))
    acquire = fake.seen("/server_rpc/dlock_acquire")
    check(len(acquire) == 1 and acquire[0]["head"].startswith(b"GET /server_rpc/dlock_acquire HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n" % fake.port),
          "lock request line and host: %r" % (acquire[0]["head"] if acquire else None))
    if acquire:
        check(acquire[0]["headers"].get("x-duv-type") == "'upload'" and acquire[0]["headers"].get("x-duv-name") == repr(key),
              "lock arguments as script texts: %r" % acquire[0]["headers"])
    check("completed the upload of \\\\" in out.get("memo", ""), "the upload is in the memo: %r" % out.get("memo"))


def case_upload_redirect_url():
    # A redirect to a URL: accept and transfer go there, with its host part.
    home, src = upload_home()
    other = FakeServer(scripted())
    fake = FakeServer(scripted(redirect=("http://127.0.0.1:%d\n" % other.port).encode()))
    write_settings(home, fake.port)
    stop_when(home, done_with_release(fake))
    stdout, out = run(home, UPLOAD_PROBE % {"src": src})
    fake.close()
    other.close()
    check(len(fake.seen("/incoming/accept")) == 0 and len(other.seen("/incoming/accept")) == 1, "accept at the destination")
    tr = other.seen("/incoming/transfer")
    check(len(tr) == 1 and tr[0]["headers"].get("host") == "127.0.0.1:%d" % other.port, "transfer at the destination with its host")
    check(out.get("kept") == "0", "redirected upload deletes the file")


def case_upload_pause():
    # "pause" 1: the next accept a second later carries the identifier the server gave.
    home, src = upload_home()
    fake = FakeServer(scripted(accepts=(b"(7, 'pause', 1)\n", b"[7, 'begin']\n")))
    write_settings(home, fake.port)
    stop_when(home, done_with_release(fake))
    stdout, out = run(home, UPLOAD_PROBE % {"src": src})
    fake.close()
    acc = fake.seen("/incoming/accept")
    check(len(acc) == 2, "two accepts: %d" % len(acc))
    if len(acc) == 2:
        check("transfer_id=0" in acc[0]["query"] and "transfer_id=7" in acc[1]["query"], "asked again with the id")
        check(acc[1]["time"] - acc[0]["time"] >= 0.9, "waited the pause")
    check(out.get("kept") == "0", "paused upload completes")


def case_upload_kept():
    # Every way an upload can end early keeps the file and gives the lock back (a refused lock
    # was never taken); none of them sends the file.
    table = [
        ("cancel", dict(accepts=(b"(7, 'cancel')\n",)), True),
        ("retry", dict(accepts=(b"(7, 'retry')\n",)), True),
        ("transfer 500", dict(transfer=500), True),
        ("bad status line", dict(redirect_raw=b"garbage\r\n\r\n*\n"), True),
        ("no headers", dict(redirect_raw=b"HTTP/1.0 200 OK\r\n"), True),
        ("expression as reply", dict(accepts=(b"__import__('os').system('true')\n",)), True),
        ("sum as reply", dict(accepts=(b"(3 + 4, 'begin')\n",)), True),
        ("short reply", dict(accepts=(b"(7,)\n",)), True),
        ("accept 500", dict(accept_raw=http(500, b"no\n")), True),
        ("redirect with a blank", dict(redirect=b"http://127.0.0.1:1/x HTTP/1.0\n"), True),
        ("refused lock", dict(lock="0"), False),
    ]
    for name, behaviour, released in table:
        home, src = upload_home()
        fake = FakeServer(scripted(**behaviour))
        write_settings(home, fake.port)
        if released:
            stop_when(home, done_with_release(fake))
        else:
            stop_when(home, lambda: len(fake.seen("/server_rpc/dlock_acquire")) > 0, settle=2)
        stdout, out = run(home, UPLOAD_PROBE % {"src": src})
        fake.close()
        check(out.get("kept") == "1", "%s: the file is kept" % name)
        check(len(fake.seen("/server_rpc/dlock_release")) == (1 if released else 0), "%s: the lock is free" % name)
        if name != "transfer 500":
            check(len(fake.seen("/incoming/transfer")) == 0, "%s: nothing sent" % name)
        if not released:
            check(len(fake.requests) == 1, "%s: only the lock was asked" % name)
        check("completed the upload" not in out.get("memo", ""), "%s: no upload event" % name)


def case_upload_undecided():
    # An action the client does not know: each round waits a second; the rounds end.
    home, src = upload_home()
    fake = FakeServer(scripted(accepts=(b"(7, 'dance')\n", b"(7, 'dance')\n", b"(7, 'dance')\n", b"(7, 'cancel')\n")))
    write_settings(home, fake.port)
    stop_when(home, done_with_release(fake))
    stdout, out = run(home, UPLOAD_PROBE % {"src": src})
    fake.close()
    acc = fake.seen("/incoming/accept")
    check(len(acc) == 4, "four accepts: %d" % len(acc))
    gaps = [b["time"] - a["time"] for a, b in zip(acc, acc[1:])]
    check(all(g >= 0.9 for g in gaps), "a second per round: %r" % gaps)
    check(out.get("kept") == "1", "undecided upload keeps the file")


def tinyproxy_start(workdir):
    port = free_port()
    conf = os.path.join(workdir, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Info\n"
                "LogFile \"%s\"\n" % (port, os.path.join(workdir, "tinyproxy.log")))
    p = qv_proc.start_server(["tinyproxy", "-d", "-c", conf], port, 20, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    return p, port


def case_upload_proxy():
    # With a proxy the uploads pass tinyproxy (absolute URLs; it adds Via), the calls go direct.
    if not shutil.which("tinyproxy"):
        check(False, "tinyproxy is installed (scripts/install-deps.sh)")
        return
    home, src = upload_home()
    proxy, pport = tinyproxy_start(home)
    if not check(proxy is not None, "tinyproxy started"):
        return
    try:
        fake = FakeServer(scripted())
        write_settings(home, fake.port, proxy="127.0.0.1:%d" % pport)
        stop_when(home, done_with_release(fake))
        stdout, out = run(home, UPLOAD_PROBE % {"src": src})
        fake.close()
    finally:
        qv_proc.stop(proxy, timeout=30)
    check(out.get("kept") == "0", "proxied upload completes")
    for path in ("/incoming/redirect", "/incoming/accept", "/incoming/transfer"):
        got = fake.seen(path)
        check(len(got) == 1 and "tinyproxy" in got[0]["headers"].get("via", ""), "%s through the proxy: %r" % (path, got[0]["headers"] if got else None))
    for path in ("/server_rpc/dlock_acquire", "/server_rpc/dlock_release"):
        got = fake.seen(path)
        check(len(got) == 1 and "via" not in got[0]["headers"], "%s direct" % path)
    log = open(os.path.join(home, "tinyproxy.log")).read() if os.path.exists(os.path.join(home, "tinyproxy.log")) else ""
    check("http://127.0.0.1:%d/incoming/redirect" % fake.port in log, "tinyproxy saw the absolute URL")


def case_sweep():
    # The sweep queues "x.fsi" (found by "*.FSI"), never the file still being written.
    home, src = upload_home()
    fake = FakeServer(scripted())
    write_settings(home, fake.port)
    script = """[probe.step]
import common
import axo.threadpool
n = global_execute('inc', 'probe_n')
if n == 2:
    from cpp.scanner import Scanner
    p = Scanner().scan(common.working_folder(), 'NTFS', %(src)r, {})
    w = common.working_folder()
    filesystem().rename(p, w + 'x.fsi')
    p = Scanner().scan(common.working_folder(), 'NTFS', %(src)r, {})
    filesystem().rename(p, w + 'y.fsi.part')
    axo.threadpool.instance.schedule('clock', 'clock.event', {})
elif n > 2 and filesystem().exists(common.working_folder() + 'stop'):
    w = common.working_folder()
    global_execute('list_append', 'probe_out', 'x=' + str(filesystem().exists(w + 'x.fsi')))
    global_execute('list_append', 'probe_out', 'y=' + str(filesystem().exists(w + 'y.fsi.part')))
    global_set('probe_done', 1)
""" % {"src": src}
    stop_when(home, done_with_release(fake), seconds=60, settle=2)
    stdout, out = run(home, script)
    fake.close()
    check(out.get("x") == "0", "x.fsi found and uploaded")
    check(out.get("y") == "1", "the file in progress is left alone")
    check(len(fake.seen("/incoming/redirect")) == 1, "one upload: %d" % len(fake.seen("/incoming/redirect")))


EVENTS_PROBE = """[probe.step]
import common
n = global_execute('inc', 'probe_n')
if n == 2:
    common.record_event({'class': 'tfrscan_execute', 'hostname': 'h', 'package': 'Pk'})
    common.record_event({'class': 'tfrscan_done', 'hostname': 'h', 'unc': '\\\\\\\\M\\\\S\\\\', 'seconds': 3, 'users': 1, 'files': 2, 'paths': 3})
    common.record_event({'class': 'tfrscan_upload', 'time': maketime(), 'unc': '\\\\\\\\M\\\\S', 'kbs': 12, 'size': 4096, 'seconds': 1})
    common.record_event({'class': 'tfrscan_slowds', 'time': maketime(), 'filename': '\\\\\\\\M\\\\S\\\\dir\\\\f.txt', 'userid': 'S-1-5-21'})
    common.record_event({'class': 'tfrscan_exception', 'time': maketime(), 'decode': 'it broke', 'details': {'raised': 'X'}})
    common.record_event({'class': 'tfrscan_unknown', 'time': maketime()})
    common.record_event({'class': 'tfrscan_done', 'hostname': 'h'})
elif n > 2 and filesystem().exists(common.working_folder() + 'stop'):
    global_execute('list_append', 'probe_out', 'memo=' + join(split(application('GetText', 'Status_M1'), '\\r\\n'), '|'))
    global_execute('list_append', 'probe_out', 'host=' + hostos('name'))
    global_set('probe_done', 1)
"""


def memo_lines(out):
    return [line for line in out.get("memo", "").split("|") if line != ""]


def case_event_log():
    # Every event is a memo line in recording order; the server gets those at or above the
    # log level, with their details as "x-duv-args".
    import ast
    for level, sent in (("0", 5), ("2", 1)):
        home = new_home()
        fake = FakeServer(scripted())
        write_settings(home, fake.port, loglevel=level)
        stop_when(home, lambda: len(fake.seen("/server_rpc/imonitor_queue")) >= sent, seconds=30, settle=1.5)
        stdout, out = run(home, EVENTS_PROBE)
        fake.close()
        host = out.get("host", "?")
        lines = memo_lines(out)
        expected = ['%s is executing the "Pk" package.' % host,
                    "%s completed the scan of \\\\M\\S\\ in 3 seconds." % host,
                    "%s completed the upload of \\\\M\\S at 12 KB/s." % host,
                    "%s has waited more than 30 seconds on file:" % host, "\\\\M\\S\\dir\\f.txt", "S-1-5-21",
                    "%s has recorded an internal exception:" % host, "it broke"]
        check(lines == expected, "loglevel %s: memo %r" % (level, lines))
        calls = fake.seen("/server_rpc/imonitor_queue")
        check(len(calls) == sent, "loglevel %s: %d events sent: %d" % (level, sent, len(calls)))
        classes = []
        for c in calls:
            try:
                args = ast.literal_eval(c["headers"].get("x-duv-args", ""))
                classes.append(args.get("class"))
                check(args.get("hostname") == host, "hostname set in the details")
            except (ValueError, SyntaxError) as e:
                check(False, "x-duv-args is a literal: %r" % c["headers"])
        if level == "2":
            check(classes == ["tfrscan_exception"], "loglevel 2 sends only the exception: %r" % classes)
        else:
            check(classes == ["tfrscan_execute", "tfrscan_done", "tfrscan_upload", "tfrscan_slowds", "tfrscan_exception"],
                  "loglevel 0 sends every event in order: %r" % classes)


def case_slow_file():
    # A file current for more than 30 seconds (the thread's clock moved on by the test): one
    # "tfrscan_slowds" entry, not one per refresh.
    home = new_home()
    fake = FakeServer(scripted())
    write_settings(home, fake.port)
    script = """[probe.step]
import common
n = global_execute('inc', 'probe_n')
if n == 2:
    global_set('current_state', 'run_jobs')
    global_set('scans_pending', 1)
    global_set('scans_queued', 2)
    global_set('Status_L2', '\\\\\\\\M\\\\S\\\\')
    global_set('scan_path_name', '\\\\dir\\\\')
    global_set('scan_file_name', 'held.txt')
    global_set('scan_user_id', 'S-1-5-7')
    global_set('scan_user_lookup', {'S-1-5-7': 'alice'})
elif n == 6:
    global_execute('list_append', 'probe_out', 'early=' + join(split(application('GetText', 'Status_M1'), '\\r\\n'), '|'))
    global_execute('list_append', 'probe_out', 'l5=' + application('GetText', 'Status_L5'))
    global_execute('list_append', 'probe_out', 'bar=' + str(global_get('stuck_file_name', '')))
    tls['timewarp'] = maketime() + 31
elif n > 6 and filesystem().exists(common.working_folder() + 'stop'):
    global_execute('list_append', 'probe_out', 'memo=' + join(split(application('GetText', 'Status_M1'), '\\r\\n'), '|'))
    global_set('probe_done', 1)
"""
    stop_when(home, lambda: len(fake.seen("/server_rpc/imonitor_queue")) >= 1, seconds=30, settle=2)
    stdout, out = run(home, script)
    fake.close()
    check("waited more than" not in out.get("early", ""), "nothing before 30 s: %r" % out.get("early"))
    check(out.get("l5") == "S-1-5-7 >>> alice", "owner's name from the lookup: %r" % out.get("l5"))
    lines = memo_lines(out)
    check(sum(1 for l in lines if "has waited more than 30 seconds on file:" in l) == 1, "one slow-file entry: %r" % lines)
    check("\\\\M\\S\\dir\\held.txt" in lines and "S-1-5-7" in lines, "file and owner lines: %r" % lines)
    check(len(fake.seen("/server_rpc/imonitor_queue")) == 1, "one event sent")


def smbd_start(workdir, shares):
    """smbd on 127.0.0.1 sharing `shares`; in this run's own network namespace it takes the
    standard port. (process, port, user, password, client configuration) or None."""
    return qv_proc.start_smbd(workdir, shares, 445 if os.environ.get("RSCAN_WIZARD_NETNS") == "1" else None)


def smbd_stop(proc):
    qv_proc.stop_smbd(proc)


def qvserver_start(workdir):
    qvserver = os.path.join(BUILD, "server", "qvserver")
    if not os.path.exists(qvserver):
        return None, 0
    server_dir = os.path.join(workdir, "server")
    os.makedirs(server_dir)
    port = free_port()
    run_main.write_config(server_dir, port)
    log = open(os.path.join(workdir, "server.log"), "w")
    env = dict(os.environ, QV_SERVICE_STATE=os.path.join(workdir, "services"), QV_WORKING_FOLDER=server_dir)
    env.pop("QV_EDITION", None)
    proc = qv_proc.start_server([qvserver, "--standalone"], port, 60, env=env, stdout=log, stderr=subprocess.STDOUT)
    return proc, port


def qvserver_stop(proc):
    qv_proc.stop(proc, timeout=30)


ROAD_PROBE = """[probe.step]
import common
n = global_execute('inc', 'probe_n')
if n == 1:
    global_execute('list_append', 'probe_out', 'first_state=' + global_get('current_state', ''))
memo = application('GetText', 'Status_M1')
left = listfiles(common.working_folder(), '*.FSI')
if global_get('TopHeader', '') == 'Scans Complete' and not left and find(memo, 'upload of') >= 0:
    count = 0
    for line in split(memo, '\\r\\n'):
        if find(line, 'completed the upload of') >= 0:
            count = count + 1
    if count >= 2:
        global_execute('list_append', 'probe_out', 'memo=' + join(split(memo, '\\r\\n'), '|'))
        global_execute('list_append', 'probe_out', 'header=' + application('GetText', 'TopHeader'))
        global_execute('list_append', 'probe_out', 'state=' + global_get('current_state', ''))
        global_execute('list_append', 'probe_out', 'active=' + repr(global_get('active_packages', {})))
        global_set('probe_done', 1)
if n == 1800:
    global_execute('list_append', 'probe_out', 'stuck_memo=' + join(split(memo, '\\r\\n'), '|'))
    global_execute('list_append', 'probe_out', 'stuck_header=' + global_get('TopHeader', ''))
    global_set('probe_done', 1)
"""


def case_main_road(via_environment=False):
    # A selected package of two shares: scanned at start over SMB, both files reach qvserver and
    # are deleted here, sqlite3 reads their reports; the memo shows execute, done, upload.
    # `via_environment`: the password-protected shares' credentials come only from QV_SMB_USER
    # and QV_SMB_PASSWORD, as a user gives them, with no network search before the scan.
    work = new_home()
    home = os.path.join(work, "home")
    os.makedirs(home)
    shares = {}
    for name, files in (("one", {"a.txt": 100, "sub/b.txt": 2000}), ("two", {"c.bin": 30000})):
        root = os.path.join(work, "share-" + name)
        for rel, size in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "wb") as f:
                f.write(b"x" * size)
        shares[name] = root
    smb = smbd_start(work, shares)
    if not check(smb is not None, "smbd started (package samba, root)"):
        return
    proc, port, user, password, client = smb
    server, qport = qvserver_start(work)
    try:
        if not check(server is not None, "qvserver started"):
            return
        write_xml(home, '<scanConfiguration content="scanpackages" revision="3">\n'
                        '<serverAddress>127.0.0.1:%d</serverAddress>\n'
                        '<package name="Road" selected="1"><os>Windows</os><ds>WinNT</ds><users>1</users>'
                        '<device>one</device><device>two</device><target><![CDATA[\n127.0.0.1\n]]></target></package>\n'
                        '</scanConfiguration>\n' % qport)
        if via_environment:
            env = {"PROBE_SMB": "%d|||%s" % (port, client), "QV_SMB_USER": user, "QV_SMB_PASSWORD": password}
        else:
            env = {"PROBE_SMB": "%d|%s|%s|%s" % (port, user, password, client)}
        stdout, out = run(home, ROAD_PROBE, env_extra=env, timeout=240)
        check(out.get("first_state") == "run_jobs", "a selected package starts on the status page: %r" % out.get("first_state"))
        check(out.get("header") == "Scans Complete", "Scans Complete: %r" % out)
        check("stuck_memo" not in out, "the road ended: %r" % out)
        lines = memo_lines(out)
        kinds = []
        for l in lines:
            for word, kind in (("is executing", "execute"), ("completed the scan of", "done"), ("completed the upload of", "upload"),
                               ("internal exception", "exception")):
                if word in l:
                    kinds.append(kind)
        check(kinds[:1] == ["execute"] and kinds.count("done") == 2 and kinds.count("upload") == 2 and "exception" not in kinds,
              "memo events: %r" % lines)
        if kinds.count("done") == 2 and kinds.count("upload") == 2:
            check(kinds.index("done") < kinds.index("upload"), "done before upload")
        check(not [n for n in os.listdir(home) if n.lower().endswith(".fsi")], "scan files deleted here")
        check("'Road': 0" in out.get("active", ""), "the package is no longer active: %r" % out.get("active"))
        incoming = os.path.join(work, "server", "data", "incoming")
        got = [n for n in os.listdir(incoming) if n.endswith(".fsi")] if os.path.isdir(incoming) else []
        check(len(got) == 2 and any("ONE" in n for n in got) and any("TWO" in n for n in got), "both files at the server: %r" % got)
        reports = os.path.join(work, "server", "data", "reports")
        found = lambda: [n for n in os.listdir(reports) if n.endswith(".sqlite")] if os.path.isdir(reports) else []
        check(wait_for(lambda: len(found()) >= 2, 180), "two report databases: %r" % found())
        names = set()
        for db in found():
            c = sqlite3.connect(os.path.join(reports, db))
            try:
                for (details,) in c.execute("select details from file_largest"):
                    names.add(ast.literal_eval(details).get("Name"))
            finally:
                c.close()
        check({"a.txt", "b.txt", "c.bin"} <= names, "sqlite3 reads the reports: %r" % names)
    finally:
        if server is not None:
            qvserver_stop(server)
        smbd_stop(proc)



def case_protected_shares_credentials_from_environment():
    case_main_road(via_environment=True)


# Three pages of the probe's own drive the state machine: Next goes on, "Jump" makes page_b hand
# the event to page_c, "Fail" raises inside a page.
PAGES = """[page_a]
import common
def enter(event):
    common.buttons('&Exit', '&Next >', '', '', '')
    global_execute('list_append', 'entered', 'page_a')
    return ''
def dispatch(event):
    if event.get('previous_state', '') <> __module__:
        return enter(event)
    if common.system_event(event):
        return common.system_process(event)
    if event['sender'] == 'Button2' or event['sender'] == 'Jump':
        return 'page_b'
    return ''
[page_b]
import common
def enter(event):
    common.buttons('&Cancel', '&Next >', '', '', '')
    global_execute('list_append', 'entered', 'page_b')
    if event['sender'] == 'Jump':
        return 'page_c'
    return ''
def dispatch(event):
    if event.get('previous_state', '') <> __module__:
        return enter(event)
    if common.system_event(event):
        return common.system_process(event)
    if event['sender'] == 'Button2':
        return 'page_c'
    if event['sender'] == 'Fail':
        raise ValueError, 'the page failed'
    return ''
[page_c]
import common
def enter(event):
    common.buttons('&Cancel', '', '', '', '')
    global_execute('list_append', 'entered', 'page_c')
    return ''
def dispatch(event):
    if event.get('previous_state', '') <> __module__:
        return enter(event)
    if common.system_event(event):
        return common.system_process(event)
    return ''
"""


def case_state_machine():
    home = new_home()
    script = PAGES + """[probe.step]
import dispatch_event
def say(text):
    global_execute('list_append', 'probe_out', text)
def send(sender):
    dispatch_event.main({'sender': sender})
    say('after_' + sender + '=' + global_get('current_state', '') + ' ' + repr(global_get('back_states', [])) + ' back=' + application('GetText', 'Button3'))
n = global_execute('inc', 'probe_n')
if n == 3:
    global_set('current_state', 'page_a')
    global_set('back_states', ['page_a'])
    send('Button2')
    send('Button3')
    send('Button2')
    send('Button2')
    global_set('back_exclude', ['page_b'])
    send('Button3')
    global_set('back_exclude', [])
    send('Button2')
    send('Fail')
    send('Button3')
    global_set('current_state', 'page_a')
    global_set('back_states', ['page_a'])
    global_set('entered', [])
    send('Jump')
    say('entered=' + repr(global_get('entered', [])))
    global_set('probe_done', 1)
"""
    stdout, out = run(home, script)
    check(out.get("after_Button2", "").startswith("page_b ['page_a', 'page_b']"), "Next: %r" % out.get("after_Button2"))
    steps = re.findall(r"^after_(\w+)=(.*)$", stdout, re.M)
    expected = [("Button2", "page_b ['page_a', 'page_b'] back=< Bac&k"),
                ("Button3", "page_a ['page_a'] back=< Bac&k"),
                ("Button2", "page_b ['page_a', 'page_b'] back=< Bac&k"),
                ("Button2", "page_c ['page_a', 'page_b', 'page_c'] back=< Bac&k"),
                ("Button3", "page_a ['page_a'] back=< Bac&k"),
                ("Button2", "page_b ['page_a', 'page_b'] back=< Bac&k"),
                ("Fail", "page_b ['page_a', 'page_b'] back=< Bac&k"),
                ("Button3", "page_a ['page_a'] back=< Bac&k")]
    check(steps[:8] == expected, "Back and back_exclude: %r" % steps[:8])
    # Back on the first page again is hidden: its bar was drawn with one page in the list.
    shown = boxes(stdout)
    # (The start's own first page is not in this script file: that box comes first.)
    failures = [b for b in shown if b[1] == "Internal Exception" and "agent_platform" not in b[2]]
    check(len(failures) == 1 and failures[0][2].startswith("ValueError|the page failed|"), "Internal Exception box: %r" % shown)
    check(steps[7:8] == expected[7:8], "events after the failure are handled")
    # "Jump" at page_a: page_b, entered with the same event, hands it on to page_c.
    check(out.get("entered") == "['page_b', 'page_c']", "a page returning another hands it the event: %r" % out.get("entered"))
    check(steps[-1][1].startswith("page_c ['page_a', 'page_c']"), "the page returned to is appended once: %r" % steps[-1:])


def case_progress_wave_and_blink():
    # While a worker runs the bars show a wave every 50 ms; after Cancel they blink every 500 ms.
    home = new_home()
    script = """[probe.step]
n = global_execute('inc', 'probe_n')
if n == 3:
    global_set('ProgressForm_L1', 'Listing')
    global_set('bstep', 40)
    exec 'import timer_monitor'
    global_set('probe_bars', 1)
elif n == 4:
    exec 'import timer_monitor'
    global_set('probe_bars', 1)
elif n == 5:
    global_set('cancel_pending', 1)
    global_set('bstep', 0)
    exec 'import timer_monitor'
    global_set('probe_bars', 1)
elif n == 6:
    exec 'import timer_monitor'
    global_set('probe_bars', 1)
elif n == 7:
    global_delete('cancel_pending')
    global_set('progress_timer_event', {'sender': 'Nobody'})
    exec 'import timer_monitor'
    global_execute('list_append', 'probe_out', 'bstep=' + str(global_get('bstep', -1)))
    global_execute('list_append', 'probe_out', 'l1=' + application('GetText', 'ProgressForm_L1'))
    global_set('probe_done', 1)
"""
    stdout, out = run(home, script)
    bars = re.findall(r"^bars=([-\d,]+) interval=(\d+)$", stdout, re.M)
    wave40 = ",".join(str(max(0, 100 - 5 * abs(i - 0))) for i in range(20))
    wave41 = ",".join(str(max(0, 100 - 5 * abs(i - 1))) for i in range(20))
    check(len(bars) == 4, "four looks at the bars: %r" % bars)
    if len(bars) == 4:
        check(bars[0] == (wave40, "50") and bars[1] == (wave41, "50"), "the wave moves: %r" % bars[:2])
        check(bars[2] == (",".join(["0"] * 20), "500") and bars[3] == (",".join(["100"] * 20), "500"), "the blink: %r" % bars[2:])
    check(out.get("bstep") == "0" and out.get("l1") == "Listing", "the worker's result is dispatched: %r" % out)


def case_unsupported_workstation():
    # Windows 98 without the NetWare client: the box, then the program ends.
    home = new_home()
    stdout, out = run(home, "[probe.step]\nglobal_set('probe_done', 1)\n", env_extra={"PROBE_OS": "98"})
    shown = boxes(stdout)
    check(("messagebox", "Unsupported Workstation",
           "The scanning program must be run on Windows NT or Windows 95/98 with the Novell Client to operate.") in shown,
          "Unsupported Workstation: %r" % shown)


def case_scan_jobs():
    # Three targets: three scans pending and queued; whatever each target's end, the header reads
    # "Scans Complete" after the last. A skip left over from before does not skip the next device.
    home = new_home()
    src = os.path.join(home, "local")
    os.makedirs(src)
    open(os.path.join(src, "f.txt"), "w").close()
    script = """[probe.step]
import common
n = global_execute('inc', 'probe_n')
if n == 3:
    global_set('current_state', 'run_jobs')
    common.queue_if_idle({'name': 'Three', 'os': 'Windows', 'devices': ['NOPE'], 'targets': ['127.0.0.1', '127.0.0.2', '127.0.0.3']})
    global_execute('list_append', 'probe_out', 'again=' + str(common.queue_if_idle({'name': 'Three', 'targets': ['X']})))
    global_execute('list_append', 'probe_out', 'pending=' + str(global_get('scans_pending', 0)) + ' queued=' + str(global_get('scans_queued', 0)))
# The package's closing job runs after its last scan has shown "Scans Complete": wait for both.
if n > 3 and global_get('TopHeader', '') == 'Scans Complete' and global_execute('dict_get', 'active_packages', 'Three', 1) == 0 and global_get('probe_stage', 0) == 0:
    global_set('probe_stage', 1)
    global_execute('list_append', 'probe_out', 'after=' + str(global_get('scans_pending', -1)) + ' ' + repr(global_get('active_packages', {})))
    global_set('scan_skip', 1)
    exec 'import thread_scan'
    thread_scan.scan_device({'name': 'L'}, %(src)r, {})
    global_execute('list_append', 'probe_out', 'skip_left=' + str(global_get('scan_skip', 'gone')))
if global_get('probe_stage', 0) == 1 and global_get('probe_wait', 0) < 20:
    global_execute('inc', 'probe_wait')
elif global_get('probe_stage', 0) == 1:
    global_execute('list_append', 'probe_out', 'memo=' + join(split(application('GetText', 'Status_M1'), '\\r\\n'), '|'))
    global_set('probe_done', 1)
""" % {"src": src}
    stdout, out = run(home, script, timeout=180)
    check(out.get("pending") == "3 queued=3", "three pending, three queued: %r" % out.get("pending"))
    check(out.get("again") == "0", "an active package is not queued again")
    check((out.get("after") or "").startswith("0 ") and "'Three': 0" in out.get("after", ""), "all done, package inactive: %r" % out.get("after"))
    lines = memo_lines(out)
    check(sum(1 for l in lines if "recorded an internal exception" in l) == 3, "each failed target reported: %r" % lines)
    check(sum(1 for l in lines if "completed the scan of %s" % src in l) == 1, "the device after a stale skip is scanned: %r" % lines)



def case_this_computers_drive_shares():
    # On this computer "?$" means its local drives: the drive list's mount points (here two
    # folders the probe names as the drive list) stand for C$ and D$ and are scanned as they are;
    # the listed Samba "C$" gives way to them, other shares stay. The share list is a fixture.
    home = new_home()
    roots = []
    for name, files in (("d1", ("a.txt",)), ("d2", ("b.txt", "c.txt"))):
        root = os.path.join(home, name)
        os.makedirs(root)
        for f in files:
            with open(os.path.join(root, f), "w") as out:
                out.write("x")
        roots.append(root + "/")
    host = socket.gethostname().split(".")[0]
    fixture = os.path.join(home, "net.txt")
    with open(fixture, "w") as f:
        f.write("provider\tMicrosoft Windows Network\nworkgroup\tMicrosoft Windows Network\tWG\n"
                "server\tWG\t\\\\%s\nshare\t\\\\%s\tdata\t0\nshare\t\\\\%s\tC$\t0\n" % (host, host, host))
    script = """[probe.step]
import common
n = global_execute('inc', 'probe_n')
if n == 3:
    global_set('drives', %(roots)r)
    exec 'import thread_scan'
    global_execute('list_append', 'probe_out', 'wild=' + repr(thread_scan.windows_devices({'devices': ['*']}, hostos('name'))))
    global_set('current_state', 'run_jobs')
    common.queue_if_idle({'name': 'Here', 'os': 'Windows', 'devices': ['?$'], 'targets': [hostos('name')]})
memo = application('GetText', 'Status_M1')
done = 0
for line in split(memo, '\\r\\n'):
    if find(line, 'completed the scan of') >= 0:
        done = done + 1
# The header may read "Scans Complete" before the package's scans have started: wait for both.
if n > 3 and global_get('TopHeader', '') == 'Scans Complete' and done >= 2:
    global_execute('list_append', 'probe_out', 'memo=' + join(split(memo, '\\r\\n'), '|'))
    global_set('probe_done', 1)
""" % {"roots": roots}
    stdout, out = run(home, script, env_extra={"QV_NET_FIXTURE": fixture}, timeout=180)
    check(out.get("wild") == "['C$', 'D$', 'data']", "drive shares from the drive list, then the others: %r" % out.get("wild"))
    lines = memo_lines(out)
    for root in roots:
        check(sum(1 for l in lines if "completed the scan of %s" % root in l) == 1, "%s scanned: %r" % (root, lines))
    check(not [l for l in lines if "internal exception" in l], "no failure: %r" % lines)


def case_device_lists():
    # Share patterns: "*" and "C$" list the shares and take C$ twice, in sorted order; plain
    # names are taken as they are.
    home = new_home()
    fixture = os.path.join(home, "net.txt")
    with open(fixture, "w") as f:
        f.write("provider\tMicrosoft Windows Network\nworkgroup\tMicrosoft Windows Network\tWG\n"
                "server\tWG\t\\\\PC1\n"
                "share\t\\\\PC1\tDATA\t0\nshare\t\\\\PC1\tC$\t0\nshare\t\\\\PC1\tADMIN$\t0\n")
    script = """[probe.step]
exec 'import thread_scan'
say = 'wild=' + repr(thread_scan.windows_devices({'devices': ['*', 'C$']}, 'PC1'))
global_execute('list_append', 'probe_out', say)
say = 'plain=' + repr(thread_scan.windows_devices({'devices': ['E$', 'C$']}, 'PC1'))
global_execute('list_append', 'probe_out', say)
global_set('probe_done', 1)
"""
    stdout, out = run(home, script, env_extra={"QV_NET_FIXTURE": fixture})
    check(out.get("wild") == "['ADMIN$', 'C$', 'C$', 'DATA']", "patterns over the share list: %r" % out.get("wild"))
    check(out.get("plain") == "['C$', 'E$']", "plain names sorted: %r" % out.get("plain"))
    # NetWare: the server's volumes (the simulated client's fixture) that match, each once, sorted.
    script = """[probe.step]
exec 'import thread_scan'
say = 'wild=' + repr(thread_scan.netware_volumes({'devices': ['*', 'SYS']}, 'FS1'))
global_execute('list_append', 'probe_out', say)
say = 'plain=' + repr(thread_scan.netware_volumes({'devices': ['VOL1', 'SYS', 'VOL1']}, 'FS1'))
global_execute('list_append', 'probe_out', say)
global_set('probe_done', 1)
"""
    stdout, out = run(home, script, env_extra={"NWSIM_FIXTURES": os.path.join(SOURCE, "tests", "nwsim", "fixtures")})
    check(out.get("wild") == "['DOSVOL', 'SYS']", "volume patterns: %r" % out.get("wild"))
    check(out.get("plain") == "['SYS', 'VOL1']", "plain volumes once, sorted: %r" % out.get("plain"))




CASES = [case_device_lists, case_this_computers_drive_shares, case_scan_jobs, case_state_machine, case_progress_wave_and_blink, case_unsupported_workstation, case_main_road, case_protected_shares_credentials_from_environment, case_event_log, case_slow_file, case_upload_star_and_fixture, case_upload_redirect_url, case_upload_pause, case_upload_kept, case_upload_undecided, case_upload_proxy, case_sweep, case_first_page, case_xml_save_exact, case_xml_read_edges, case_xml_hostile, case_xml_unparsable_kept]

# RSCAN_WIZARD_CASES="name,name": only those cases (by function name).
if os.environ.get("RSCAN_WIZARD_CASES"):
    CASES = [c for c in CASES if c.__name__ in os.environ["RSCAN_WIZARD_CASES"].split(",")]

try:
    for case in CASES:
        case()
finally:
    for home in HOMES:
        if os.environ.get("RSCAN_WIZARD_KEEP") != "1":
            shutil.rmtree(home, ignore_errors=True)
if FAILURES:
    print("%d failure(s)" % len(FAILURES))
    sys.exit(1)
print("ok")
