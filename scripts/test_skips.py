#!/usr/bin/python3
"""Counts the tests of the last ctest run that could not run, with their reasons.

Usage: test_skips.py BUILD_FOLDER [--ci ALLOW_LIST]

Each test program prints "qvtest: skipped <test>: <reason>" for a test that could not run and
then ends with ctest's skip code; this reads those lines from the run's log
(BUILD_FOLDER/Testing/Temporary/LastTest.log) and prints how many skipped and why. With --ci,
every skip must match a line of ALLOW_LIST ("<ctest entry pattern> <test pattern> [reason
pattern]", shell-style patterns, "#" comments; the reason pattern is the rest of the line and may
hold spaces): a test that skips because something CI's install step provides is missing fails
the run.
"""
import fnmatch
import os
import re
import sys

MARK = 'qvtest: skipped '


def skips_of(log_path):
    """(ctest entry, test, reason) of every skip in the log, in order."""
    skips = []
    entry = None
    with open(log_path, errors='replace') as log:
        for line in log:
            header = re.match(r'^\d+/\d+ Testing: (\S+)', line)
            if header:
                entry = header.group(1)
            elif line.startswith(MARK) and entry is not None:
                test, _, reason = line[len(MARK):].rstrip('\n').partition(': ')
                skips.append((entry, test, reason))
    return skips


def allowed_patterns(path):
    patterns = []
    with open(path) as f:
        for raw in f:
            line = raw.split('#', 1)[0].split(None, 2)
            if len(line) >= 2:
                patterns.append((line[0], line[1], line[2].strip() if len(line) == 3 else '*'))
            elif line:
                sys.exit('%s: a line needs an entry pattern and a test pattern: %r' % (path, raw.strip()))
    return patterns


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != '--ci'):
        sys.exit(__doc__)
    log_path = os.path.join(argv[1], 'Testing', 'Temporary', 'LastTest.log')
    if not os.path.exists(log_path):
        sys.exit('test_skips: no ctest log at ' + log_path)
    skips = skips_of(log_path)
    entries = sorted({entry for entry, _, _ in skips})
    if not skips:
        print('tests: none skipped')
    else:
        print('tests: %d skipped (could not run here) in %d ctest entries:' % (len(skips), len(entries)))
        for entry, test, reason in skips:
            print('  %s  %s: %s' % (entry, test, reason))
    if len(argv) == 2:
        return 0
    patterns = allowed_patterns(argv[3])
    refused = [s for s in skips if not any(fnmatch.fnmatchcase(s[0], e) and fnmatch.fnmatchcase(s[1], t)
                                           and fnmatch.fnmatchcase(s[2], r) for e, t, r in patterns)]
    for entry, test, reason in refused:
        print('ci: %s  %s skipped, and CI provides what it needs (%s)' % (entry, test, reason))
    return 1 if refused else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
