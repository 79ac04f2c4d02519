#!/usr/bin/env python3
"""The wizard's scripts in tfrscan, driven by probe scripts (tests/rscan/wizard/rscan_wizard_probe.cpp).

Each case runs the real program offscreen in a home folder of its own; its probe script watches
the globals and the controls and prints what it saw as "key=value" lines.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROBE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
FAILURES = []
HOMES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def new_home():
    home = tempfile.mkdtemp(prefix="rscan-wizard-")
    HOMES.append(home)
    return home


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
    check(out.get("probe_timeout") == "0", "probe ended by itself: %r %r" % (p.stdout[-2000:], p.stderr[-2000:]))
    check("probe_error" not in out, "probe script ran: %r" % out.get("probe_error"))
    return p.stdout, out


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


CASES = [case_first_page]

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
