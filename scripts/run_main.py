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

REPORTS = [('fsi_report.storage.file_largest', 'file_largest', {'count': 100}),
           ('fsi_report.storage.file_ages', 'file_ages', {}),
           ('fsi_report.storage.path_summary', 'path_summary', {}),
           ('fsi_report.storage.tree_summary', 'tree_summary', {})]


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


def links_below(folder):
    """The symbolic links below `folder` (none followed), as the scan saw them: a link to a folder
    stands as a folder of its own (empty), any other link as a file. Answers (counts, folder
    links): counts maps each folder's relative path ('' for `folder`) to the number of file-like
    links anywhere below it; folder links is the set of relative paths of the links to folders."""
    counts, folder_links = {}, set()
    pending = ['']
    while pending:
        rel = pending.pop()
        try:
            entries = list(os.scandir(os.path.join(folder, rel)))
        except OSError:
            continue
        for entry in entries:
            path = os.path.join(rel, entry.name)
            try:
                if entry.is_symlink():
                    if entry.is_dir():
                        folder_links.add(path)
                        continue
                    at = rel
                    while True:
                        counts[at] = counts.get(at, 0) + 1
                        if not at:
                            break
                        at = os.path.dirname(at)
                elif entry.is_dir(follow_symlinks=False):
                    pending.append(path)
            except OSError:
                continue
    return counts, folder_links


def files_and_links(files, links):
    """'3 files', or '2 files, 1 link' where links were counted among the files."""
    return count(files - links, 'file') + (', ' + count(links, 'link') if links else '')


def summary(db, top, folder, links):
    link_counts, folder_links = links
    c = sqlite3.connect(db)
    # Names are bytes: those that are no UTF-8 are printed as they are.
    c.text_factory = lambda b: b.decode('utf-8', 'surrogateescape')
    try:
        print("Sizes are the files' lengths (as ls -l shows them), not the disk space they take.")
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
        for row in c.execute('select path, size, files from path_summary order by ipath'):
            # The report names the scanned folder "/": the user knows it by its own name.
            rel = row[0].strip('/')
            name = folder if not rel else os.path.join(folder, rel)
            print('  %-40s %12s  %s' % (name, human(row[1]), files_and_links(row[2], link_counts.get(rel, 0))))
        below = c.execute('select count(*) from tree_summary').fetchone()[0]
        for row in c.execute('select name, size, files from tree_summary order by size desc, name limit ?', (top,)):
            if row[0] in folder_links:
                target = os.path.join(folder, row[0])
                try:
                    target = os.readlink(target)
                except OSError:
                    pass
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
    deleted after the server took it). Answers (return code, scan seconds, upload seconds)."""
    before = set(os.listdir(agent_dir))
    started = time.monotonic()
    agent = subprocess.Popen(command, env=env)
    scanned = None
    deadline = started + 3600
    while agent.poll() is None:
        if time.monotonic() > deadline:
            agent.kill()
            agent.wait()
            return 1, 0.0, 0.0
        if scanned is None:
            names = [n for n in os.listdir(agent_dir) if n.lower().endswith(('.fsi', '.fsi.part')) and n not in before]
            if names and not any(n.lower().endswith('.part') for n in names):
                scanned = time.monotonic()
        time.sleep(0.005)
    ended = time.monotonic()
    if scanned is None:
        scanned = ended  # the upload went by between two looks: it counts with the scan
    return agent.returncode, scanned - started, ended - scanned


def main():
    sys.stdout.reconfigure(line_buffering=True, errors='surrogateescape')
    build = os.path.abspath(sys.argv[1])
    folder = os.path.abspath(sys.argv[2])
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 10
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
        rc, scan_s, upload_s = run_agent([tfagent, '--standalone', '--quiet', '--socket', '0', '--primary',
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
        links = links_below(folder)
        files, folders = scan_rows(smfdump, scan_file)
        file_links, folder_links = links[0].get('', 0), len(links[1])
        rate = (files + folders) / scan_s if scan_s > 0 else 0
        if file_links or folder_links:
            scanned = '%s, %s and %s' % (count(files - file_links, 'file'), count(file_links + folder_links, 'link'),
                                         count(folders - folder_links, 'folder'))
        else:
            scanned = '%s and %s' % (count(files, 'file'), count(folders, 'folder'))
        say('scan %.2f s: %s (%s entries/s)' % (scan_s, scanned, '{:,}'.format(int(rate))))
        say('upload %.2f s: the scan file is %s (%s)' % (upload_s, scan_file, human(os.path.getsize(scan_file))))
        started = time.monotonic()
        db = os.path.join(reports, stored[:-len('.fsi')] + '.sqlite')
        if not wait_for(lambda: os.path.exists(db), 600, 0.005):
            say('no report database appeared in %s; see %s' % (reports, log.name))
            return 1
        say('reports %.2f s: %s' % (time.monotonic() - started, db))
        summary(db, top, folder, links)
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
