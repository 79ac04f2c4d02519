#!/usr/bin/python3
"""bench/rscan_scanstatus/rscan_scanstatus.py — the remote scanner's status refresh against its scan.

1. thread_scan's device scan of N files (default 10^5) while the 100 ms status refresh runs with
   the status page shown, beside the same scan with the page hidden, alternated in one run of
   tfrscan: files per second of each and their ratio (wanted: shown >= 0.95 x hidden).
2. One status refresh (the module timer_status) with 10^5 owners in the scanner's owner lookup
   beside one with none: mean time per tick and their ratio (wanted: <= 1.2).

Runs the wizard probe of the tests (tests/rscan/wizard) offscreen. Usage:
  rscan_scanstatus.py BUILD_FOLDER [FILES]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SCRIPT = """[bench.scan]
# A job on the "scan" queue: one device scan as thread_scan does it, timed.
import thread_scan
import common
global_set('current_state', mode)
global_set('scans_pending', 1)
global_set('scans_queued', 1)
global_set('Status_L2', '\\\\\\\\BENCH\\\\D\\\\')
started = timer()
thread_scan.scan_device({'name': 'bench', 'os': 'Windows', 'users': '0'}, folder, {'users': 0, 'links': 0, 'streams': 0, 'msdoc': 0, 'snapshot': 0, 'maskfilenames': 0})
seconds = timer(started)
global_execute('list_append', 'probe_out', 'scan_' + mode + '=' + str(seconds))
global_execute('inc', 'bench_scans')
[probe.step]
import axo.threadpool
n = global_execute('inc', 'probe_n')
if n == 3:
    for mode in ['run_jobs', 'start', 'run_jobs', 'start']:
        axo.threadpool.instance.schedule('scan', 'bench.scan', {'mode': mode, 'folder': %(folder)r})
if n > 3 and global_get('bench_scans', 0) == 4 and global_get('tick_phase', 0) == 0:
    global_set('tick_phase', 1)
    global_set('current_state', 'run_jobs')
    global_set('scans_pending', 1)
    global_set('scans_queued', 2)
    global_set('scan_path_name', '\\\\\\\\dir\\\\')
    global_set('scan_file_name', 'file.txt')
    global_set('scan_user_id', 'S-1-5-21-7')
    global_set('scan_user_lookup', {})
    global_set('tick_count', 0)
    global_set('tick_time', float(0))
phase = global_get('tick_phase', 0)
if phase == 1 or phase == 2:
    started = timer()
    exec 'import timer_status'
    took = timer(started)
    count = global_execute('inc', 'tick_count')
    global_set('tick_time', global_get('tick_time', float(0)) + took)
    if count == %(ticks)d:
        global_execute('list_append', 'probe_out', 'tick_' + str(phase) + '=' + str(global_get('tick_time', float(0)) / float(count)))
        if phase == 1:
            owners = {}
            i = 0
            while i < 100000:
                owners['S-1-5-21-' + str(i)] = 'user ' + str(i)
                i = i + 1
            global_set('scan_user_lookup', owners)
            global_set('tick_count', 0)
            global_set('tick_time', float(0))
            global_set('tick_phase', 2)
        else:
            global_set('probe_done', 1)
"""


def main():
    build = os.path.abspath(sys.argv[1])
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    probe = os.path.join(build, "tests", "rscan", "rscan_wizard_probe")
    work = tempfile.mkdtemp(prefix="rscan-scanstatus-")
    try:
        tree = os.path.join(work, "tree")
        per = 1000
        for d in range(0, (files + per - 1) // per):
            sub = os.path.join(tree, "d%03d" % d)
            os.makedirs(sub)
            for i in range(min(per, files - d * per)):
                open(os.path.join(sub, "f%04d.txt" % i), "w").close()
        home = os.path.join(work, "home")
        os.makedirs(home)
        with open(os.path.join(home, "probe.axs"), "w") as f:
            f.write(SCRIPT % {"folder": tree, "ticks": 100})
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QV_UI_ANSWERS="", TFRSCAN_HOME=home, PROBE_TIMEOUT="1800")
        env.pop("DISPLAY", None)
        p = subprocess.run([probe, os.path.join(home, "probe.axs")], env=env, capture_output=True, text=True, timeout=2000)
        shown = [float(v) for v in re.findall(r"^scan_run_jobs=(.*)$", p.stdout, re.M)]
        hidden = [float(v) for v in re.findall(r"^scan_start=(.*)$", p.stdout, re.M)]
        ticks = dict(re.findall(r"^tick_(\d)=(.*)$", p.stdout, re.M))
        if len(shown) != 2 or len(hidden) != 2 or len(ticks) != 2:
            print("the run did not finish:\n" + p.stdout[-3000:] + p.stderr[-2000:])
            return 1
        rate_shown = files / min(shown)
        rate_hidden = files / min(hidden)
        print("thread_scan of %d files: status page shown %.0f files/s, hidden %.0f files/s, ratio %.3f (best of two each)"
              % (files, rate_shown, rate_hidden, rate_shown / rate_hidden))
        none, many = float(ticks["1"]), float(ticks["2"])
        print("timer_status tick: no owners %.3f ms, 10^5 owners %.3f ms, ratio %.3f" % (none * 1000, many * 1000, many / none))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
