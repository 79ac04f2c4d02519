#!/usr/bin/python3
"""tests/rscan/wizard/rscan_screens_x11.py — the wizard's windows on a real X server: Xvfb (its
display chosen with -displayfd) and the page test RScanScreens.* of rscan_pages_tests on Qt's xcb
platform, which checks every text against its box and photographs every page and dialog into the
screenshot folder. Xvfb is ended by its pid.

Usage: rscan_screens_x11.py RSCAN_PAGES_TESTS SHOT_FOLDER
Exits 77 (skipped) without Xvfb.
"""
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import qv_proc  # noqa: E402

XVFB = shutil.which('Xvfb', path='/usr/bin:/bin')


def main():
    program, shots = sys.argv[1], os.path.abspath(sys.argv[2])
    if XVFB is None:
        print('SKIPPED: Xvfb is not installed')
        return 77
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    try:
        xvfb, display = qv_proc.start_xvfb(extra=('-dpi', '96'))
    except RuntimeError as e:
        print(e)
        return 1
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM='xcb', QV_RSCAN_SHOTS=shots,
                   QV_EDITION='remote_scanner', QV_UI_ANSWERS='')
        env.pop('WAYLAND_DISPLAY', None)
        rc = subprocess.run([program, '--gtest_filter=RScanScreens.*'], env=env, timeout=240).returncode
        if rc != 0:
            return rc
        taken = sorted(os.listdir(shots))
        print('screenshots in %s: %s' % (shots, ' '.join(taken)))
        if len(taken) < 9:
            print('expected nine screenshots')
            return 1
        return 0
    finally:
        qv_proc.stop_xvfb(xvfb)


if __name__ == '__main__':
    sys.exit(main())
