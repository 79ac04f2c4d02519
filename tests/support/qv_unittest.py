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


def _without(suite, names):
    """SUITE without the tests whose id holds one of NAMES."""
    kept = unittest.TestSuite()
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            kept.addTest(_without(test, names))
        elif not any(name in test.id() for name in names):
            kept.addTest(test)
    return kept


class _Program(unittest.TestProgram):
    """unittest's program, leaving out the tests of every "--except NAME" of its arguments: a
    long case runs as a ctest entry of its own, beside the rest of its file."""

    def __init__(self, argv, **options):
        self.left_out = []
        args = []
        for arg in argv:
            if args and args[-1] == '--except':
                args.pop()
                self.left_out.append(arg)
            else:
                args.append(arg)
        super().__init__(argv=args, **options)

    def createTests(self, *args, **kwargs):
        super().createTests(*args, **kwargs)
        if self.left_out:
            self.test = _without(self.test, self.left_out)


def main(argv, **options):
    """unittest.main over the calling module, ending as finish() does."""
    result = _Program(module='__main__', argv=argv, exit=False, **options).result
    finish(not result.wasSuccessful(), [(test.id(), reason) for test, reason in result.skipped])
