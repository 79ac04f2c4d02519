#!/usr/bin/python3
"""scripts/test_leftovers.py RUN — after a test run: the processes the tests started that still
run, found by the marker QV_TEST_RUN=RUN that the run gave every test (and so every server a test
started) in its environment. Other runs on the machine carry other markers. Each one left is
listed and ended by its pid; the exit status is 1 when there was one."""
import os
import signal
import sys
import time


def marked(marker):
    """(pid, command line) of the live processes whose environment holds marker."""
    found = []
    me = os.getpid()
    for name in os.listdir('/proc'):
        if not name.isdigit() or int(name) == me:
            continue
        try:
            with open('/proc/%s/environ' % name, 'rb') as f:
                if marker not in f.read(1 << 20).split(b'\0'):
                    continue
            with open('/proc/%s/stat' % name, 'rb') as f:
                if f.read().rsplit(b')', 1)[1].split()[0] == b'Z':
                    continue  # ended; its parent reaps it
            with open('/proc/%s/cmdline' % name, 'rb') as f:
                args = f.read(4096).replace(b'\0', b' ').decode(errors='replace').strip()
        except (OSError, IndexError):
            continue
        found.append((int(name), args))
    return found


def main():
    if len(sys.argv) != 2 or not sys.argv[1]:
        print('usage: test_leftovers.py RUN', file=sys.stderr)
        return 2
    marker = ('QV_TEST_RUN=' + sys.argv[1]).encode()
    # A server stopped by the last test may still be on its way out.
    deadline = time.monotonic() + 5
    left = marked(marker)
    while left and time.monotonic() < deadline:
        time.sleep(0.2)
        left = marked(marker)
    if not left:
        return 0
    print('test: %d process(es) started by the tests still run; ending them:' % len(left))
    for pid, args in left:
        print('  %d %s' % (pid, args[:300]))
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return 1


if __name__ == '__main__':
    sys.exit(main())
