#!/usr/bin/python3
"""The main job: qvserver --standalone with the demonstration application on 127.0.0.1, then
tfagent scanning one folder and uploading the scan file, then a summary of the reports the
server wrote into SQLite. The server is stopped by its pid whatever happens.

Usage: run_main.py BUILD_FOLDER FOLDER [TOP_N [RUN_FOLDER]]
Run folders: RUN_FOLDER/server and RUN_FOLDER/agent (kept for a look afterwards); RUN_FOLDER is
BUILD_FOLDER/run unless given.
"""
import datetime
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import axo_literal  # noqa: E402

# The scan marks a symbolic link as a reparse point, as the Windows scan does a link of NTFS.
LINKS = 'Attributes has ReparsePoint'
REPORTS = [('fsi_report.storage.file_largest', 'file_largest', {'count': 100}),
           ('fsi_report.storage.file_ages', 'file_ages', {}),
           ('fsi_report.storage.path_summary', 'path_summary', {}),
           ('fsi_report.storage.tree_summary', 'tree_summary', {}),
           # The symbolic links the scan met as files (a link to a folder is a folder of its own),
           # counted the same two ways: the scanned folder's and each folder's directly below.
           ('fsi_report.storage.path_summary', 'link_path_summary', {'filter': LINKS}),
           ('fsi_report.storage.tree_summary', 'link_tree_summary', {'filter': LINKS})]


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_for(predicate, seconds, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def human(n):
    """Sizes in one style everywhere: bytes below 1 KiB, else KiB, MiB, ... with one decimal."""
    for unit in ('B', 'KiB', 'MiB', 'GiB', 'TiB'):
        if abs(n) < 1024 or unit == 'TiB':
            return ('%d %s' % (n, unit)) if unit == 'B' else ('%.1f %s' % (n, unit))
        n /= 1024.0


def count(n, word):
    """'1 file', '2 files', '1,234 folders'."""
    return '%s %s%s' % ('{:,}'.format(n), word, '' if n == 1 else 's')


def say(text):
    print('make run: ' + text)


def write_config(work, port):
    cfg = {'bind': '127.0.0.1', 'port': port, 'data': 'data', 'max_header_bytes': 8192, 'max_headers': 64,
           'max_upload_bytes': 1 << 36, 'connection_timeout_ms': 30000, 'report_threads': 1,
           'accept_replies': [], 'reports': REPORTS, 'paths': [{'name': 1}]}
    with open(os.path.join(work, 'demo.cfg'), 'w') as f:
        f.write('# written by make run\n' + repr(cfg) + '\n')


def file_name(details, fallback):
    """The "Name" of a row's details, written in the system's literal form (not Python's: an
    integer beyond 32 bits ends in "L")."""
    try:
        value = axo_literal.read(details)
    except ValueError:
        return fallback
    name = value.get('Name', fallback) if isinstance(value, dict) else fallback
    return name if isinstance(name, str) else fallback


AGE_BUCKETS = [(30, 'up to 30 days'), (365, '31 days to 1 year'), (3 * 365, '1 to 3 years'), (None, 'older')]


def files_and_links(files, links):
    """'3 files', or '2 files, 1 link' where links were counted among the files."""
    return count(files - links, 'file') + (', ' + count(links, 'link') if links else '')


def summary(db, top, folder):
    c = sqlite3.connect(db)
    # Names are bytes: those that are no UTF-8 are printed as they are.
    c.text_factory = lambda b: b.decode('utf-8', 'surrogateescape')
    try:
        print("Sizes are the files' lengths (as ls -l shows them), not the disk space they take.")
        print('Links are the symbolic links among the files; a link to a folder counts as a folder.')
        print('Largest files:')
        for size, path, details in c.execute('select value, path, details from file_largest order by value desc, rowid limit ?',
                                             (top,)):
            shown = os.path.join(folder, path + file_name(details, ''))
            if os.path.islink(shown):
                try:
                    shown += ' -> ' + os.readlink(shown)  # a link: its size is its target's length
                except OSError:
                    pass
            print('  %12s  %s' % (human(size), shown))
        print('File ages (by last modification):')
        today = datetime.date.today()
        totals = [0] * len(AGE_BUCKETS)
        for day, size in c.execute('select date, modified from file_ages where modified > 0'):
            try:
                age = (today - datetime.date.fromisoformat(day[:10])).days
            except ValueError:
                continue
            for i, (limit, _) in enumerate(AGE_BUCKETS):
                if limit is None or age <= limit:
                    totals[i] += size
                    break
        for (limit, label), size in zip(AGE_BUCKETS, totals):
            print('  %-20s %12s' % (label, human(size)))
        print('Folders:')
        links = c.execute('select files from link_path_summary order by ipath limit 1').fetchone()
        for row in c.execute('select path, size, files from path_summary order by ipath limit 1'):
            # The report names the scanned folder "/": the user knows it by its own name.
            rel = row[0].strip('/')
            name = folder if not rel else os.path.join(folder, rel)
            print('  %-40s %12s  %s' % (name, human(row[1]), files_and_links(row[2], links[0] if links else 0)))
        below = c.execute('select count(*) from tree_summary').fetchone()[0]
        link_counts = dict(c.execute('select name, files from link_tree_summary where files > 0'))
        for row in c.execute('select name, size, files from tree_summary order by size desc, name limit ?', (top,)):
            shown = os.path.join(folder, row[0])
            if row[2] == 0 and os.path.islink(shown):
                # A folder of the scan that is a link (it holds nothing of its own): the one
                # look at the folder itself, for the rows shown.
                try:
                    target = os.readlink(shown)
                except OSError:
                    target = '?'
                print('    %-38s %12s  a link to a folder: %s' % (row[0], '', target))
                continue
            print('    %-38s %12s  %s' % (row[0], human(row[1]), files_and_links(row[2], link_counts.get(row[0], 0))))
        if below > top:
            print('    (the %s largest of %s folders directly below)' % ('{:,}'.format(top), '{:,}'.format(below)))
        else:
            print('    (%s directly below)' % count(below, 'folder'))
    finally:
        c.close()


def scan_rows(smfdump, scan_file):
    """The File and Path rows of a scan file (the files and folders scanned), from its directory."""
    r = subprocess.run([smfdump, '--schema', scan_file], capture_output=True, text=True, errors='replace')
    rows = {}
    for line in r.stdout.splitlines():
        if line.startswith("table '") and ' rows=' in line:
            name = line[len("table '"):line.index("'", len("table '"))]
            rows[name] = int(line.split(' rows=', 1)[1].split()[0])
    return rows.get('File', 0), rows.get('Path', 0)


def this_scan(names):
    """Of the scan files the server stored (<safe key>.fsi, the key ending in the scan's start,
    YYYYMMDDhhmmss, then 8 hex digits), the one whose scan started last; None without one."""
    stamped = []
    for name in names:
        m = re.search(r'_(\d{14})_[0-9a-f]{8}\.fsi$', name)
        if m:
            stamped.append((m.group(1), name))
    return max(stamped)[1] if stamped else None


def run_agent(command, env, agent_dir):
    """Runs the agent and times its two phases from what its folder shows: the scan ends when the
    scan file is complete (its ".part" renamed), the upload when the agent ends (the file is
    deleted after the server took it). Answers (return code, scan seconds, upload seconds, the
    upload's end on the monotonic clock)."""
    before = set(os.listdir(agent_dir))
    started = time.monotonic()
    agent = subprocess.Popen(command, env=env)
    scanned = None
    deadline = started + 3600
    while agent.poll() is None:
        if time.monotonic() > deadline:
            agent.kill()
            agent.wait()
            return 1, 0.0, 0.0, time.monotonic()
        if scanned is None:
            names = [n for n in os.listdir(agent_dir) if n.lower().endswith(('.fsi', '.fsi.part')) and n not in before]
            if names and not any(n.lower().endswith('.part') for n in names):
                scanned = time.monotonic()
        time.sleep(0.005)
    ended = time.monotonic()
    if scanned is None:
        scanned = ended  # the upload went by between two looks: it counts with the scan
    return agent.returncode, scanned - started, ended - scanned, ended


def main():
    sys.stdout.reconfigure(line_buffering=True, errors='surrogateescape')
    # A stop from outside (a caller's time limit) still ends the server below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    build = os.path.abspath(sys.argv[1])
    folder = os.path.abspath(sys.argv[2])
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    if not os.path.isdir(folder):
        # A file would make an empty scan and an empty report.
        say('FOLDER=%s: %s' % (sys.argv[2], 'not a folder (give the folder to scan)' if os.path.exists(folder)
                                else 'no such folder'))
        return 2
    qvserver = os.path.join(build, 'server', 'qvserver')
    tfagent = os.path.join(build, 'agent', 'tfagent')
    smfdump = os.path.join(build, 'tools', 'smfdump')
    run = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else os.path.join(build, 'run')
    server_dir = os.path.join(run, 'server')
    agent_dir = os.path.join(run, 'agent')
    shutil.rmtree(server_dir, ignore_errors=True)
    os.makedirs(server_dir)
    os.makedirs(agent_dir, exist_ok=True)
    port = free_port()
    write_config(server_dir, port)
    env = dict(os.environ, QV_SERVICE_STATE=os.path.join(run, 'services'))
    log = open(os.path.join(run, 'server.log'), 'w')
    server = subprocess.Popen([qvserver, '--standalone'], env=dict(env, QV_WORKING_FOLDER=server_dir),
                              stdout=log, stderr=subprocess.STDOUT)
    try:
        if not wait_for(lambda: listening(port), 30):
            say('the server did not start; see %s' % log.name)
            return 1
        say('qvserver (pid %d) on 127.0.0.1:%d; scanning %s' % (server.pid, port, folder))
        rc, scan_s, upload_s, uploaded = run_agent([tfagent, '--standalone', '--quiet', '--socket', '0', '--primary',
                                          '127.0.0.1:%d' % port, '--ntfs', '--singlefsi', '--users', '--scan', folder],
                                         dict(env, QV_WORKING_FOLDER=agent_dir, QV_SCAN_PROGRESS='2'), agent_dir)
        if rc != 0:
            say('tfagent ended with %d' % rc)
            return 1
        left = [n for n in os.listdir(agent_dir) if n.lower().endswith('.fsi')]
        if left:
            say('the scan file was not uploaded (kept in %s): %s' % (agent_dir, ', '.join(left)))
            return 1
        incoming = os.path.join(server_dir, 'data', 'incoming')
        reports = os.path.join(server_dir, 'data', 'reports')
        # Scan files the agent kept from an earlier run went with this one: this run's scan is the
        # newest one stored.
        stored = this_scan(os.listdir(incoming) if os.path.isdir(incoming) else [])
        if stored is None:
            say('the server stored no scan file in %s; see %s' % (incoming, log.name))
            return 1
        scan_file = os.path.join(incoming, stored)
        # The reports run from the upload's end: the clock runs from there to the database's
        # arrival, and nothing else is done before it has come.
        db = os.path.join(reports, stored[:-len('.fsi')] + '.sqlite')
        if not wait_for(lambda: os.path.exists(db), 600, 0.005):
            say('no report database appeared in %s; see %s' % (reports, log.name))
            return 1
        reports_s = time.monotonic() - uploaded
        # The counts are the scan file's rows (its table directory) and the reports' links: a link
        # to a folder is one of the scan's folders, any other link one of its files.
        files, folders = scan_rows(smfdump, scan_file)
        c = sqlite3.connect(db)
        try:
            row = c.execute('select files from link_path_summary order by ipath limit 1').fetchone()
        finally:
            c.close()
        links = row[0] if row else 0
        rate = (files + folders) / scan_s if scan_s > 0 else 0
        say('scan %.2f s: %s and %s (%s entries/s)' % (scan_s, files_and_links(files, links),
                                                       count(folders, 'folder'), '{:,}'.format(int(rate))))
        say('upload %.2f s: the scan file is %s (%s)' % (upload_s, scan_file, human(os.path.getsize(scan_file))))
        say('reports %.2f s: %s' % (reports_s, db))
        summary(db, top, folder)
        return 0
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()


if __name__ == '__main__':
    sys.exit(main())
