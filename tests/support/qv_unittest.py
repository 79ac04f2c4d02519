# tests/support/qv_unittest.py — what the Python test programs share with ctest: a test that
# cannot run is reported Skipped (exit 77, the entries' SKIP_RETURN_CODE) with its reason, one
# line "qvtest: skipped <test>: <reason>" each, never Passed.
import sys
import unittest

SKIP_RETURN_CODE = 77


def report_skipped(skips):
    """Prints each (test, reason) pair as the test programs do."""
    for name, reason in skips:
        lines = (reason or '').splitlines()
        print('qvtest: skipped %s: %s' % (name, lines[0] if lines else '(no reason given)'))
    sys.stdout.flush()


def finish(failures, skips):
    """Ends a program that checks by itself: 1 with failures, 77 with skips, else 0."""
    if failures:
        sys.exit(1)
    if skips:
        report_skipped(skips)
        sys.exit(SKIP_RETURN_CODE)
    sys.exit(0)


def main(argv, **options):
    """unittest.main over the calling module, ending as finish() does."""
    result = unittest.main(module='__main__', argv=argv, exit=False, **options).result
    finish(not result.wasSuccessful(), [(test.id(), reason) for test, reason in result.skipped])
