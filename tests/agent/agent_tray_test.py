#!/usr/bin/python3
"""tests/agent/agent_tray_test.py — the agent's tray icon on a real X server: Xvfb (its display
chosen with -displayfd) with trayer as the XEmbed tray host, clicks and keys by xdotool,
screenshots by ImageMagick's import read back with Pillow, a shell script in place of the
browser that records what it was asked to open, and the Python fake primary. Every process is
started here and ended by its pid. Without one of the programs the test is skipped (exit 77).

Usage: agent_tray_test.py TFAGENT FAKE_PRIMARY
"""
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import qv_unittest  # noqa: E402
import qv_proc  # noqa: E402
from qv_proc import free_port  # noqa: E402

TFAGENT = os.path.abspath(sys.argv[1])
FAKE_PRIMARY = os.path.abspath(sys.argv[2])
TOOLS = ('Xvfb', 'trayer', 'xdotool', 'import', 'xwininfo')
MISSING = [t for t in TOOLS if shutil.which(t, path='/usr/bin:/bin') is None]
try:
    from PIL import Image
except ImportError:
    MISSING.append('python3-pil')

SCHEDULE = ("HTTP/1.0 200 OK\r\n\r\n[{'name': 'Time'}, {'name': 'Days'}, {'name': 'Servers'}, {'name': 'Volumes'}]\r\n"
            "{'hash_md5': 'h1'}\r\n1\r\n['01:00', [1], '*', '*']\r\n")


def read_text(path):
    with open(path, errors='replace') as f:
        return f.read()


def eventually(check, seconds=30):
    return qv_proc.wait_for(check, seconds, 0.1)


def stop(proc, sig=signal.SIGTERM, timeout=15):
    return qv_proc.stop(proc, sig, timeout)


class Desk:
    """Xvfb, trayer, the fake primary, the opener and one tfagent for the suite."""

    @classmethod
    def start(cls):
        cls.dir = tempfile.mkdtemp(prefix='tfagent-tray-')
        cls.xvfb, display = qv_proc.start_xvfb('800x600x24')
        env = dict(os.environ, DISPLAY=display)
        # No StatusNotifier host on a session bus: Qt takes the XEmbed tray.
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        env.pop('WAYLAND_DISPLAY', None)
        cls.env = env
        # Under a loaded sanitizer run the panel has once failed to map in time: a second try,
        # and trayer's own words in the error.
        trayer_log = os.path.join(cls.dir, 'trayer.log')
        for attempt in range(2):
            with open(trayer_log, 'ab') as log:
                cls.trayer = subprocess.Popen(['trayer', '--edge', 'top', '--align', 'right', '--widthtype', 'pixel',
                                               '--width', '200', '--height', '32', '--transparent', 'false', '--tint',
                                               '0xffffff'], env=env, stdout=log, stderr=log)
            if eventually(lambda: cls.xdo('search', '--class', 'trayer'), 30):
                break
            code = stop(cls.trayer)
            if attempt == 1:
                with open(trayer_log, errors='replace') as log:
                    raise RuntimeError('trayer did not map its panel (exit %s): %s' % (code, log.read()[-2000:]))
        # The primary: every request gets the schedule.
        cls.primary_dir = os.path.join(cls.dir, 'primary')
        os.makedirs(os.path.join(cls.primary_dir, 'record'))
        with open(os.path.join(cls.primary_dir, 'replies.json'), 'w') as f:
            json.dump([SCHEDULE], f)
        port_file = os.path.join(cls.primary_dir, 'port')
        cls.primary = subprocess.Popen(['/usr/bin/python3', FAKE_PRIMARY, port_file, os.path.join(cls.primary_dir, 'record'),
                                        os.path.join(cls.primary_dir, 'replies.json')])
        if not eventually(lambda: os.path.exists(port_file), 20):
            raise RuntimeError('the fake primary did not start')
        with open(port_file) as f:
            cls.primary_port = int(f.read())
        cls.opened = os.path.join(cls.dir, 'opened.txt')
        opener = os.path.join(cls.dir, 'opener.sh')
        with open(opener, 'w') as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % cls.opened)
        os.chmod(opener, 0o755)
        cls.home = os.path.join(cls.dir, 'agent')
        os.makedirs(cls.home)
        cls.port = free_port()
        cls.log_path = os.path.join(cls.dir, 'agent.log')
        cls.log = open(cls.log_path, 'w')
        agent_env = dict(env, QV_WORKING_FOLDER=cls.home, QV_SERVICE_STATE=os.path.join(cls.dir, 'services'),
                         QV_AGENT_OPENER=opener, QT_QPA_PLATFORM='xcb', XDG_RUNTIME_DIR=cls.dir)
        agent_env.pop('QV_UI_ANSWERS', None)
        agent_env.pop('QV_UI_RECORD_FILE', None)
        cls.agent = subprocess.Popen([TFAGENT, '--standalone', '--socket', str(cls.port), '--primary',
                                      '127.0.0.1:%d' % cls.primary_port], cwd=cls.home, env=agent_env, stdout=cls.log,
                                     stderr=subprocess.STDOUT)
        found = eventually(lambda: re.search(r'the tray icon is at (-?\d+),(-?\d+) (\d+)x(\d+)', cls.log_text()), 60)
        if not found:
            raise RuntimeError('no tray geometry in the log: ' + cls.log_text())
        cls.geometry = tuple(int(v) for v in found.groups())

    @classmethod
    def stop_all(cls):
        code = stop(getattr(cls, 'agent', None), timeout=30)
        if getattr(cls, 'log', None):
            cls.log.close()
        stop(getattr(cls, 'primary', None), signal.SIGKILL)
        stop(getattr(cls, 'trayer', None))
        qv_proc.stop_xvfb(getattr(cls, 'xvfb', None))
        if code != 0 and os.path.exists(getattr(cls, 'log_path', '')):
            print(cls.log_text()[-6000:])
        shutil.rmtree(cls.dir, ignore_errors=True)
        return code

    @classmethod
    def log_text(cls):
        with open(cls.log_path) as f:
            return f.read()

    @classmethod
    def xdo(cls, *args):
        r = subprocess.run(['xdotool'] + list(args), env=cls.env, capture_output=True, text=True, timeout=30)
        return r.stdout.strip()

    @classmethod
    def shot(cls, box=None):
        png = subprocess.run(['import', '-window', 'root', 'png:-'], env=cls.env, capture_output=True, timeout=30).stdout
        image = Image.open(io.BytesIO(png)).convert('RGB')
        return image.crop(box) if box else image

    @classmethod
    def icon_box(cls):
        x, y, w, h = cls.geometry
        return (x, y, x + w, y + h)

    @classmethod
    def center(cls):
        x, y, w, h = cls.geometry
        return x + w // 2, y + h // 2

    @classmethod
    def click(cls, button):
        cx, cy = cls.center()
        cls.xdo('mousemove', str(cx), str(cy))
        time.sleep(0.2)
        cls.xdo('click', str(button))

    @classmethod
    def opened_lines(cls):
        if not os.path.exists(cls.opened):
            return []
        with open(cls.opened) as f:
            return f.read().splitlines()

    @classmethod
    def visible_windows(cls):
        return set(cls.xdo('search', '--onlyvisible', '--name', '').split())


def colours(image):
    return set(image.getdata())


BUSY = {(40, 110, 230), (30, 170, 60), (0, 180, 190)}  # the activity colours of the icons
IDLE_QUARTER = (120, 120, 120)


def near(colour, wanted, slack=12):
    return all(abs(a - b) <= slack for a, b in zip(colour, wanted))


def has_colour(image, wanted):
    return any(near(c, wanted) for c in colours(image))


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A failed start runs no tearDownClass: its servers and folder go here.
        try:
            Desk.start()
        except BaseException:
            Desk.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        code = Desk.stop_all()
        if code != 0:
            raise AssertionError('tfagent ended with %r' % code)

    def setUp(self):
        self.assertIsNone(Desk.agent.poll(), 'the agent is running')

    def test_1_icon_where_logged_and_animating_during_requests(self):
        x, y, w, h = Desk.geometry
        self.assertGreater(w, 0)
        self.assertGreater(h, 0)
        # Idle: the grey quarter of the idle icons, nothing of the busy colours.
        idle = eventually(lambda: (lambda i: i if has_colour(i, IDLE_QUARTER) else None)(Desk.shot(Desk.icon_box())), 10)
        self.assertTrue(idle, 'the idle icon is at the logged place')
        self.assertFalse(any(has_colour(idle, c) for c in BUSY))
        # Requests without a pause: the icon moves and takes the activity colours.
        stop_flag = threading.Event()

        def load():
            while not stop_flag.is_set():
                try:
                    with socket.create_connection(('127.0.0.1', Desk.port), timeout=5) as s:
                        s.sendall(b'GET /fastlogin HTTP/1.0\r\n\r\n')
                        while s.recv(65536):
                            pass
                except OSError:
                    time.sleep(0.05)

        worker = threading.Thread(target=load)
        worker.start()
        frames = []
        try:
            end = time.monotonic() + 8
            while time.monotonic() < end:
                frames.append(Desk.shot(Desk.icon_box()).tobytes())
                time.sleep(0.15)
        finally:
            stop_flag.set()
            worker.join()
        busy = [f for f in frames if any(has_colour(Image.frombytes('RGB', (w, h), f), c) for c in BUSY)]
        self.assertTrue(busy, 'the busy colours were shown')
        self.assertGreater(len(set(busy)), 1, 'the busy icon moved between frames')
        # Settled: one tick after the activity the idle icon comes back and stays.
        settled = eventually(lambda: (lambda i: i if not any(has_colour(i, c) for c in BUSY) else None)(
            Desk.shot(Desk.icon_box())), 10)
        self.assertTrue(settled, 'the icon settled')
        time.sleep(1.5)
        self.assertEqual(Desk.shot(Desk.icon_box()).tobytes(), settled.tobytes(), 'the idle icon stays')

    def open_menu(self):
        before = Desk.visible_windows()
        Desk.click(3)
        shown = eventually(lambda: Desk.visible_windows() - before, 15)
        self.assertTrue(shown, 'a right click shows the menu')
        time.sleep(0.3)
        return shown

    def test_2_right_click_menu_view_message_log(self):
        self.open_menu()
        count = len(Desk.opened_lines())
        # Name, version, the server's state, its address, then "View Message Log".
        for _ in range(5):
            Desk.xdo('key', 'Down')
            time.sleep(0.1)
        Desk.xdo('key', 'Return')
        log = os.path.join(Desk.home, 'tfagent.txt')
        self.assertTrue(eventually(lambda: len(Desk.opened_lines()) > count, 20), 'the log was opened')
        self.assertEqual(Desk.opened_lines()[-1], log)
        with open(log) as f:
            text = f.read()
        self.assertIn('Tallyfern Agent starting on ', text)
        self.assertTrue(text.endswith('\n\n'), 'each message is followed by an empty line')

    def test_3_left_click_opens_the_pages(self):
        count = len(Desk.opened_lines())
        Desk.click(1)
        self.assertTrue(eventually(lambda: len(Desk.opened_lines()) > count, 20), 'the left click opened a page')
        self.assertEqual(Desk.opened_lines()[-1], 'http://127.0.0.1:%d/fastlogin' % Desk.port)

    def test_4_reload_from_primary_box(self):
        self.open_menu()
        for _ in range(3):
            Desk.xdo('key', 'Down')
            time.sleep(0.1)
        Desk.xdo('key', 'Return')
        title = 'The schedule was downloaded successfully.'
        box = eventually(lambda: Desk.xdo('search', '--onlyvisible', '--name', re.escape(title)), 30)
        self.assertTrue(box, 'the box is shown')
        wid = box.split()[0]
        info = subprocess.run(['xwininfo', '-id', wid], env=Desk.env, capture_output=True, text=True).stdout
        left = int(re.search(r'Absolute upper-left X:\s+(-?\d+)', info).group(1))
        top = int(re.search(r'Absolute upper-left Y:\s+(-?\d+)', info).group(1))
        width = int(re.search(r'Width: (\d+)', info).group(1))
        height = int(re.search(r'Height: (\d+)', info).group(1))
        self.assertGreater(width, 50)
        # A loaded machine maps the box before it paints it: look until its text is drawn.
        def painted():
            picture = Desk.shot((left, top, left + width, top + height))
            dark = sum(1 for c in picture.getdata() if sum(c) < 200)
            return picture if dark > 50 and len(colours(picture)) > 2 else None
        picture = eventually(painted, 15) or Desk.shot((left, top, left + width, top + height))
        dark = sum(1 for c in picture.getdata() if sum(c) < 200)
        self.assertGreater(dark, 50, 'the box shows its text')
        self.assertGreater(len(colours(picture)), 2)
        # No window manager: the keys go where the pointer and the focus are.
        Desk.xdo('mousemove', str(left + width // 2), str(top + height // 2))
        Desk.xdo('windowfocus', '--sync', wid)
        Desk.xdo('key', 'Return')
        self.assertTrue(eventually(lambda: not Desk.xdo('search', '--onlyvisible', '--name', re.escape(title)), 20),
                        'Return closed the box')
        record = os.path.join(Desk.primary_dir, 'record')
        requests = []
        for name in os.listdir(record):
            if name.endswith('.req'):
                with open(os.path.join(record, name), errors='replace') as f:
                    requests.append(f.read())
        self.assertTrue(any('GET /configuration/agents?' in r for r in requests), 'the schedule was asked for')

    def test_5_quiet_shows_no_icon_and_runs_until_stopped(self):
        home = os.path.join(Desk.dir, 'quiet')
        os.makedirs(home)
        log_path = os.path.join(Desk.dir, 'quiet.log')
        env = dict(Desk.env, QV_WORKING_FOLDER=home, QV_SERVICE_STATE=os.path.join(Desk.dir, 'quiet-services'),
                   QV_AGENT_OPENER='/bin/true', QT_QPA_PLATFORM='xcb', XDG_RUNTIME_DIR=Desk.dir)
        port = free_port()
        before = Desk.visible_windows()
        with open(log_path, 'w') as log:
            agent = subprocess.Popen([TFAGENT, '--standalone', '--quiet', '--socket', str(port), '--primary',
                                      '127.0.0.1:%d' % Desk.primary_port], cwd=home, env=env, stdout=log,
                                     stderr=subprocess.STDOUT)
            try:
                self.assertTrue(eventually(lambda: 'the web server listens' in read_text(log_path), 30))
                time.sleep(3)
                self.assertIsNone(agent.poll(), 'it runs until stopped')
                self.assertNotIn('tray icon', read_text(log_path))
                self.assertEqual(Desk.visible_windows() - before, set(), 'no window of its own')
            finally:
                code = stop(agent, timeout=30)
        self.assertEqual(code, 0)

    def test_6_unreachable_display_runs_without_icon(self):
        # A display that nobody serves: Qt falls back to its offscreen platform instead of aborting.
        home = os.path.join(Desk.dir, 'nodisplay')
        os.makedirs(home)
        log_path = os.path.join(Desk.dir, 'nodisplay.log')
        env = dict(Desk.env, DISPLAY=':%d' % (int(Desk.env['DISPLAY'][1:]) + 1000), QV_WORKING_FOLDER=home,
                   QV_SERVICE_STATE=os.path.join(Desk.dir, 'nodisplay-services'), QV_AGENT_OPENER='/bin/true',
                   XDG_RUNTIME_DIR=Desk.dir)
        env.pop('QT_QPA_PLATFORM', None)
        with open(log_path, 'w') as log:
            agent = subprocess.Popen([TFAGENT, '--standalone', '--socket', str(free_port()), '--primary',
                                      '127.0.0.1:%d' % Desk.primary_port], cwd=home, env=env, stdout=log,
                                     stderr=subprocess.STDOUT)
            try:
                self.assertTrue(eventually(lambda: 'could not connect to display' in read_text(log_path), 30),
                                read_text(log_path))
                time.sleep(2)
                self.assertIsNone(agent.poll(), 'it runs until stopped')
            finally:
                code = stop(agent, timeout=30)
        self.assertEqual(code, 0, read_text(log_path))


if __name__ == '__main__':
    if MISSING:
        qv_unittest.finish(False, [('agent_tray_test', 'missing ' + ', '.join(MISSING))])
    qv_unittest.main(argv=[sys.argv[0]], verbosity=2)
