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
import signal
import subprocess
import sys
import time

XVFB = shutil.which('Xvfb', path='/usr/bin:/bin')


def main():
    program, shots = sys.argv[1], os.path.abspath(sys.argv[2])
    if XVFB is None:
        print('SKIPPED: Xvfb is not installed')
        return 77
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    r, w = os.pipe()
    xvfb = subprocess.Popen([XVFB, '-displayfd', str(w), '-screen', '0', '1024x768x24', '-dpi', '96', '-nolisten', 'tcp'],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    try:
        number = b''
        end = time.monotonic() + 30
        while not number.endswith(b'\n') and time.monotonic() < end:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            print('Xvfb gave no display')
            return 1
        env = dict(os.environ, DISPLAY=':' + number.decode().strip(), QT_QPA_PLATFORM='xcb', QV_RSCAN_SHOTS=shots,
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
        os.killpg(xvfb.pid, signal.SIGTERM)
        try:
            xvfb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(xvfb.pid, signal.SIGKILL)
            xvfb.wait()


if __name__ == '__main__':
    sys.exit(main())
