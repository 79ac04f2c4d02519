#!/usr/bin/python3
"""tfrscan's entry end to end: start-up cases offscreen, and a real click under Xvfb."""
import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import qv_unittest  # noqa: E402
import qv_proc  # noqa: E402

PROBE = sys.argv[1]
FAILURES = []
SKIPPED = []  # (case, reason) of the cases this machine cannot run

# Every folder this test makes lives under one, removed at the end.
tempfile.tempdir = tempfile.mkdtemp(prefix="rscan-entry-")
atexit.register(shutil.rmtree, tempfile.tempdir, True)


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def user_folders(home):
    return {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config")}


def run(case, env_extra=None, extra_args=()):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env["QT_QPA_PLATFORM"] = "offscreen"
    env["QV_UI_ANSWERS"] = ""
    home = tempfile.mkdtemp(prefix="rscan-home-")
    env["TFRSCAN_HOME"] = home
    # The user's folders of the run (the file association goes there), never the machine's.
    env.update(user_folders(home))
    if env_extra:
        env.update(env_extra)
    p = subprocess.run([PROBE, case, *extra_args], env=env, capture_output=True, text=True, timeout=120)
    out = dict(re.findall(r"^(\w+)=(.*)$", p.stdout, re.M))
    return p, out


# A normal start: both scripts, the globals, the window in its size.
p, out = run("normal", extra_args=("plain", "two words"))
check(p.returncode == 0, "normal: rc 0")
check(out.get("window") == "1", "normal: window shown %r" % out)
check(out.get("size") == "496x360", "normal: size %r" % out.get("size"))
check(out.get("startup_ran") == "1", "normal: system.startup ran")
check(out.get("platform") == "'linux'", "normal: platform")
check(out.get("debug") == "0", "normal: _debug")
check(out.get("command_line") == "'%s normal plain \"two words\"'" % PROBE, "normal: command_line %r" % out.get("command_line"))
check(out.get("senders") == "['Initial']", "normal: Initial dispatched")

# The ".kvd" association in the user's data folder: the MIME type with its icons, the desktop
# entry as its default application, read back through xdg-mime and the MIME database.
assoc = tempfile.mkdtemp(prefix="rscan-assoc-")
folders = user_folders(assoc)
p, out = run("normal", env_extra=dict(folders, TFRSCAN_HOME=assoc))
check(out.get("window") == "1", "association: window shown %r" % p.stderr[-500:])
data = folders["XDG_DATA_HOME"]
desktop = os.path.join(data, "applications", "tallyfern-tfrscan.desktop")
mime = os.path.join(data, "mime", "packages", "tallyfern-kvd.xml")
if check(os.path.exists(desktop) and os.path.exists(mime), "association: files %r" % p.stderr[-500:]):
    with open(desktop) as f:
        entry = f.read()
    check('\nExec="%s" %%f\n' % PROBE in entry, "association: Exec %r" % entry)
    check("\nMimeType=application/x-tallyfern-scan;\n" in entry, "association: MimeType %r" % entry)
    with open(os.path.join(data, "mime", "globs2")) as f:
        check("application/x-tallyfern-scan:*.kvd" in f.read(), "association: MIME database glob")
    q = subprocess.run(["xdg-mime", "query", "default", "application/x-tallyfern-scan"], capture_output=True, text=True,
                       env=dict(os.environ, **folders))
    check(q.stdout.strip() == "tallyfern-tfrscan.desktop", "association: default %r %r" % (q.stdout, q.stderr))
    for size in ("16x16", "48x48"):
        check(os.path.exists(os.path.join(data, "icons", "hicolor", size, "mimetypes", "application-x-tallyfern-scan.png")),
              "association: %s icon" % size)
    # A second start finds it registered and rewrites nothing.
    before = os.stat(mime).st_mtime_ns, os.stat(desktop).st_mtime_ns
    p, out = run("normal", env_extra=dict(folders, TFRSCAN_HOME=assoc))
    check((os.stat(mime).st_mtime_ns, os.stat(desktop).st_mtime_ns) == before, "association: registered once")

# system.commandline asks for shutdown: no system.startup, the window still shows, clicks dispatch.
p, out = run("shutdown")
check(out.get("commandline_ran") == "1", "shutdown: commandline ran")
check(out.get("startup_ran") == "<none>", "shutdown: no system.startup %r" % out)
check(out.get("window") == "1", "shutdown: window shown")
check(out.get("running") == "0", "shutdown: running flag cleared")
check(out.get("click_dispatched") == "1", "shutdown: click dispatched %r" % out)

# "Exit" during start-up: the loop is skipped.
p, out = run("exit")
check(out.get("looped") == "0" and "window" not in out, "exit: no loop %r" % out)
check(p.returncode == 0, "exit: rc 0")

# A failing XPK_InitGlobals: nothing runs, no window.
p, out = run("initfail")
check("window" not in out and out.get("looped") == "0", "initfail: no window %r" % out)

# An uncaught start-up error is reported (the answer provider records it) and the program ends.
p, out = run("raise")
check(out.get("looped") == "0" and p.returncode == 0, "raise: ended %r" % out)

# Home: TFRSCAN_HOME is created and used as the working folder.
home = os.path.join(tempfile.mkdtemp(prefix="rscan-"), "nested", "home")
p, out = run("normal", env_extra={"TFRSCAN_HOME": home})
check(os.path.isdir(home), "home: created")
check(out.get("cwd") == home, "home: working folder %r" % out.get("cwd"))

# Without TFRSCAN_HOME a read-only program folder sends the home to $XDG_DATA_HOME/tfrscan (0700).
ro = tempfile.mkdtemp(prefix="rscan-ro-")
copy = os.path.join(ro, "rscan_entry_probe")
with open(PROBE, "rb") as src, open(copy, "wb") as dst:
    dst.write(src.read())
os.chmod(copy, 0o755)
xdg = tempfile.mkdtemp(prefix="rscan-xdg-")
os.chmod(ro, 0o555)
try:
    env = {"XDG_DATA_HOME": xdg}
    saved = dict(os.environ)
    os.environ.pop("TFRSCAN_HOME", None)
    probe_env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QV_UI_ANSWERS="", HOME=xdg, XDG_DATA_HOME=xdg,
                     XDG_CONFIG_HOME=os.path.join(xdg, "config"))
    probe_env.pop("DISPLAY", None)
    p = subprocess.run([copy, "normal"], env=probe_env, capture_output=True, text=True, timeout=120)
    out = dict(re.findall(r"^(\w+)=(.*)$", p.stdout, re.M))
    if os.access(ro, os.W_OK):
        check(out.get("cwd") == ro, "home: writable program folder %r" % out.get("cwd"))
    else:
        check(out.get("cwd") == os.path.join(xdg, "tfrscan"), "home: XDG fallback %r" % out.get("cwd"))
        check(os.stat(os.path.join(xdg, "tfrscan")).st_mode & 0o777 == 0o700, "home: XDG folder 0700")
finally:
    os.chmod(ro, 0o755)


# Under a real X server: a click with xdotool on Button1 dispatches "Button1".
def xvfb_click():
    for tool in ("Xvfb", "xdotool", "xwininfo"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            SKIPPED.append(("xvfb_click", "%s missing" % tool))
            return
    xvfb, display = qv_proc.start_xvfb()
    try:
        env = dict(os.environ)
        env["DISPLAY"] = display
        env.pop("QT_QPA_PLATFORM", None)
        env["QT_QPA_PLATFORM"] = "xcb"
        env["QV_UI_ANSWERS"] = ""
        env["TFRSCAN_HOME"] = tempfile.mkdtemp(prefix="rscan-x-")
        env.update(user_folders(env["TFRSCAN_HOME"]))
        probe = subprocess.Popen([PROBE, "click"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wid = ""
            deadline = time.time() + 60
            while not wid and time.time() < deadline:
                s = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Tallyfern Remote Scan"],
                                   env=env, capture_output=True, text=True)
                wid = s.stdout.split()[0] if s.stdout.split() else ""
                if not wid:
                    time.sleep(0.2)
            check(bool(wid), "xvfb: window found")
            if wid:
                info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
                width = re.search(r"Width: (\d+)", info)
                height = re.search(r"Height: (\d+)", info)
                check(width and height and (width.group(1), height.group(1)) == ("496", "360"),
                      "xvfb: xwininfo size %r" % info)
                # Button1: left 397, top 308 + 17, 87x25; click its middle.
                subprocess.run(["xdotool", "mousemove", "--window", wid, str(397 + 43), str(308 + 17 + 12)], env=env)
                subprocess.run(["xdotool", "click", "1"], env=env)
            stdout, stderr = probe.communicate(timeout=90)
            m = re.search(r"^clicked_senders=(.*)$", stdout, re.M)
            check(m is not None and m.group(1) == "['Initial', 'Button1']", "xvfb: Button1 dispatched %r %r" % (stdout, stderr))
        finally:
            qv_proc.stop(probe, signal.SIGKILL)
    finally:
        qv_proc.stop_xvfb(xvfb)


xvfb_click()
if FAILURES:
    print("%d failure(s)" % len(FAILURES))
elif not SKIPPED:
    print("all entry cases passed")
qv_unittest.finish(FAILURES, SKIPPED)
