#!/usr/bin/env python3
"""The main job: qvserver --standalone with the demonstration application on 127.0.0.1, then
tfagent scanning one folder and uploading the scan file, then a summary of the reports the
server wrote into SQLite. The server is stopped by its pid whatever happens.

Usage: run_main.py BUILD_FOLDER FOLDER [TOP_N [RUN_FOLDER]]
Run folders: RUN_FOLDER/server and RUN_FOLDER/agent (kept for a look afterwards); RUN_FOLDER is
BUILD_FOLDER/run unless given.
"""
import ast
import datetime
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time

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


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def human(n):
    for unit in ('B', 'KiB', 'MiB', 'GiB', 'TiB'):
        if abs(n) < 1024 or unit == 'TiB':
            return ('%d %s' % (n, unit)) if unit == 'B' else ('%.1f %s' % (n, unit))
        n /= 1024.0


def write_config(work, port):
    cfg = {'bind': '127.0.0.1', 'port': port, 'data': 'data', 'max_header_bytes': 8192, 'max_headers': 64,
           'max_upload_bytes': 1 << 36, 'connection_timeout_ms': 30000, 'http_threads': 4, 'report_threads': 1,
           'accept_replies': [], 'reports': REPORTS, 'paths': [{'name': 1}]}
    with open(os.path.join(work, 'demo.cfg'), 'w') as f:
        f.write('# written by make run\n' + repr(cfg) + '\n')


def file_name(details, fallback):
    try:
        return ast.literal_eval(details).get('Name', fallback)
    except (ValueError, SyntaxError, AttributeError):
        return fallback


AGE_BUCKETS = [(30, 'up to 30 days'), (365, '31 days to 1 year'), (3 * 365, '1 to 3 years'), (None, 'older')]


def summary(db, top):
    c = sqlite3.connect(db)
    try:
        print('Largest files:')
        for size, path, details in c.execute('select value, path, details from file_largest order by value desc, rowid limit ?',
                                             (top,)):
            print('  %12d  %s%s' % (size, path, file_name(details, '')))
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
        print('Top-level folders:')
        for row in c.execute('select path, size, files from path_summary order by ipath'):
            print('  %-40s %12s %8d files' % (row[0], human(row[1]), row[2]))
        for row in c.execute('select name, size, files from tree_summary order by size desc, name'):
            print('    %-38s %12s %8d files' % (row[0], human(row[1]), row[2]))
    finally:
        c.close()


def main():
    build = os.path.abspath(sys.argv[1])
    folder = os.path.abspath(sys.argv[2])
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    qvserver = os.path.join(build, 'server', 'qvserver')
    tfagent = os.path.join(build, 'agent', 'tfagent')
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
            print('make run: the server did not start; see %s' % log.name)
            return 1
        print('make run: qvserver (pid %d) on 127.0.0.1:%d; scanning %s' % (server.pid, port, folder))
        agent = subprocess.run([tfagent, '--standalone', '--quiet', '--socket', '0', '--primary', '127.0.0.1:%d' % port,
                                '--ntfs', '--singlefsi', '--users', '--scan', folder],
                               env=dict(env, QV_WORKING_FOLDER=agent_dir), timeout=3600)
        if agent.returncode != 0:
            print('make run: tfagent ended with %d' % agent.returncode)
            return 1
        left = [n for n in os.listdir(agent_dir) if n.lower().endswith('.fsi')]
        if left:
            print('make run: the scan file was not uploaded (kept in %s): %s' % (agent_dir, ', '.join(left)))
            return 1
        reports = os.path.join(server_dir, 'data', 'reports')
        found = lambda: [n for n in os.listdir(reports) if n.endswith('.sqlite')] if os.path.isdir(reports) else []
        if not wait_for(lambda: found(), 600):
            print('make run: no report database appeared in %s; see %s' % (reports, log.name))
            return 1
        db = os.path.join(reports, sorted(found())[-1])
        print('make run: reports in %s' % db)
        summary(db, top)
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
