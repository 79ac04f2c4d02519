#!/usr/bin/env python3
"""tests/agent/agent_web_test.py — the agent's web pages as a person and a peer see them: one
tfagent on 127.0.0.1 (a free port, its own folder) for the whole suite, asked by curl, by raw and
slow Python sockets, and by headless Chromium (DOM and screenshots read with Pillow); the chart
document checked by xmllint. The agent is stopped by SIGTERM through its pid.

Usage: agent_web_test.py TFAGENT
"""
import html
import html.parser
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

TFAGENT = os.path.abspath(sys.argv[1])
CHROMIUM = shutil.which('chromium', path='/usr/bin:/bin')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Agent:
    proc = None

    @classmethod
    def start(cls):
        cls.dir = tempfile.mkdtemp(prefix='tfagent-web-')
        cls.port = free_port()
        cls.log = open(os.path.join(cls.dir, 'agent.log'), 'w')
        env = dict(os.environ, QV_WORKING_FOLDER=cls.dir, QV_SERVICE_STATE=os.path.join(cls.dir, 'services'))
        cls.proc = subprocess.Popen([TFAGENT, '--standalone', '--quiet', '--socket', str(cls.port)], cwd=cls.dir,
                                    env=env, stdout=cls.log, stderr=subprocess.STDOUT)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                with socket.create_connection(('127.0.0.1', cls.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError('tfagent did not listen')

    @classmethod
    def stop(cls):
        if cls.proc is None:
            return
        os.kill(cls.proc.pid, signal.SIGTERM)
        try:
            cls.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.kill(cls.proc.pid, signal.SIGKILL)
            cls.proc.wait()
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)


def url(path):
    return 'http://127.0.0.1:%d%s' % (Agent.port, path)


def curl(path, *args):
    """(header lines, body bytes) of one request by curl."""
    r = subprocess.run(['curl', '-s', '-i', '--max-time', '30'] + list(args) + [url(path)], capture_output=True)
    raw = r.stdout
    head, sep, body = raw.partition(b'\r\n\r\n')
    if not sep:
        return [], raw
    return head.decode().split('\r\n'), body


def raw_request(data, read=True, timeout=30):
    with socket.create_connection(('127.0.0.1', Agent.port), timeout=timeout) as s:
        s.sendall(data)
        if not read:
            return b''
        out = b''
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out


def cookie_of(lines):
    for line in lines:
        if line.startswith('Set-Cookie: '):
            return line[len('Set-Cookie: '):].split(';')[0]
    return None


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []
        self.params = []
        self.forms = []
        self.rects = []
        self.title = ''
        self._in_title = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'a' and 'href' in a:
            self.links.append((a['href'], a.get('title', '')))
        if tag == 'param':
            self.params.append((a['name'], a['value']))
        if tag == 'form':
            self.forms.append(a.get('action'))
        if tag == 'rect':
            self.rects.append(a)
        if tag == 'title':
            self._in_title = True

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_data(self, data):
        if self._in_title:
            self.title += data

    def handle_endtag(self, tag):
        if tag == 'title':
            self._in_title = False


def parse(body):
    p = Links()
    p.feed(body.decode('utf-8'))
    return p


def tab_links(page):
    return {title: href for href, title in page.links if title in ('Drives', 'Status', 'Schedule', 'Capture')}


def setUpModule():
    Agent.start()


def tearDownModule():
    Agent.stop()


class Replies(unittest.TestCase):
    def test_first_page_header_lines_and_cookie(self):
        lines, body = curl('/')
        self.assertEqual(lines[:6], ['HTTP/1.0 200 OK', 'Server: TFSRM/3.0', 'MIME-version: 1.0',
                                     'Content-type: text/html; charset=UTF-8', 'Cache-control: no-cache', 'Expires: -1'])
        self.assertTrue(re.fullmatch(r'Set-Cookie: tfsid=[bcdfghjklmnpqrstvwxyz]{64}; Path=/; HttpOnly; SameSite=Strict',
                                     lines[6]), lines[6])
        self.assertEqual(lines[7], 'Content-Length: %d' % len(body))
        self.assertEqual(len(lines), 8)
        page = parse(body)
        self.assertEqual(page.title, 'DUV Agent on ' + socket.gethostname())

    def test_bad_requests_get_400_and_the_agent_goes_on(self):
        long_line = b'GET /' + b'a' * 60000 + b' HTTP/1.0\r\n\r\n'
        many = b'GET / HTTP/1.0\r\n' + b'X-A: 1\r\n' * 101 + b'\r\n'
        cases = [
            (b'HEAD / HTTP/1.0\r\n\r\n', b'HTTP/1.0 400 HTTPDecodeError ( Unsupported Request Type )'),
            (b'GET /%zz HTTP/1.0\r\n\r\n', b'HTTP/1.0 400 HTTPDecodeError ( Invalid Escape Sequence )'),
            (b'GET /%ff HTTP/1.0\r\n\r\n', b'HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )'),
            (b'GET / SPDY/1\r\n\r\n', b'HTTP/1.0 400 HTTPDecodeError ( Unsupported HTTP Version )'),
            (b'GET / HTTP/1.0\r\nHost:x\r\n\r\n', b'HTTP/1.0 400 HTTPDecodeError ( Malformed HTTP Header )'),
            (long_line, b'HTTP/1.0 400 HTTPDecodeError ( Request Too Long )'),
            (many, b'HTTP/1.0 400 HTTPDecodeError ( Too Many Header Lines )'),
            (b'\x00\xff\r\n\r\n', b'HTTP/1.0 400 AssertionError'),
        ]
        for request, status in cases:
            reply = raw_request(request)
            self.assertTrue(reply.startswith(status), (request[:40], reply[:120]))
            self.assertIn(b'\r\nContent-Type: text/html\r\nContent-Length: 194\r\n\r\n', reply)
            self.assertEqual(len(reply.split(b'\r\n\r\n', 1)[1]), 194)
        lines, _ = curl('/')
        self.assertEqual(lines[0], 'HTTP/1.0 200 OK')

    def big_body(self):
        path = os.path.join(Agent.dir, 'big.txt')
        with open(path, 'w') as f:
            f.write('a=' + 'x' * 600000)
        return path

    def deep_body(self):
        path = os.path.join(Agent.dir, 'deep.txt')
        with open(path, 'w') as f:
            f.write('[' * 400000)
        return path

    def test_bodies_that_are_not_read_or_not_values(self):
        cases = [
            # A body of 512000 bytes or more is neither read nor refused: the page is drawn.
            (['-X', 'POST', '-H', 'Content-Type: application/x-www-form-urlencoded', '--data-binary',
              '@' + self.big_body()], 'HTTP/1.0 200 OK'),
            # A literal body that is code, not a value.
            (['-X', 'POST', '-H', 'Content-Type: melvarin/axo', '--data-binary', "open('/etc/passwd')"],
             'HTTP/1.0 500 '),
            (['-X', 'POST', '--data-binary', 'a=%4'], 'HTTP/1.0 500 HTTPDecodeError ( Invalid Escape Sequence )'),
            # A value nested past the reader's bound.
            (['-X', 'POST', '-H', 'Content-Type: melvarin/axo', '--data-binary', '@' + self.deep_body()],
             'HTTP/1.0 500 AXOSyntaxException'),
        ]
        for args, status in cases:
            lines, _ = curl('/', *args)
            self.assertTrue(lines and lines[0].startswith(status), (args[:3], lines[:1]))

    def test_favicon_draws_nothing(self):
        self.assertEqual(raw_request(b'GET /favicon.ico HTTP/1.0\r\n\r\n'), b'')

    def test_slow_and_stalled_clients(self):
        # Two clients that never send a line hold both workers until the header deadline; a third
        # is served after it, and five at once are all served.
        stalled = [socket.create_connection(('127.0.0.1', Agent.port)) for _ in range(2)]
        try:
            t0 = time.monotonic()
            lines, _ = curl('/')
            self.assertEqual(lines[0], 'HTTP/1.0 200 OK')
            self.assertLess(time.monotonic() - t0, 25)
            for s in stalled:
                s.settimeout(20)
                self.assertTrue(s.recv(4096).startswith(b'HTTP/1.0 400 '))
        finally:
            for s in stalled:
                s.close()
        results = []

        def one():
            results.append(curl('/')[0][:1])

        threads = [threading.Thread(target=one) for _ in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results, [['HTTP/1.0 200 OK']] * 5)


class Pages(unittest.TestCase):
    def session(self):
        lines, body = curl('/')
        return cookie_of(lines), parse(body)

    def test_tabs_draw_their_pages(self):
        cookie, first = self.session()
        tabs = tab_links(first)
        self.assertEqual(sorted(tabs), ['Capture', 'Drives', 'Schedule', 'Status'])
        sid = tabs['Drives'].split('/')[2]
        expected = {'Drives': 'DUV Agent on ', 'Status': 'Program Status', 'Schedule': 'DUV Agent on ',
                    'Capture': 'DUV Agent on '}
        texts = {'Status': b'Scanner Idle', 'Schedule': b'Check Schedule', 'Capture': b'Capture Now',
                 'Drives': b'<applet code="qvchart.class"'}
        for name, href in tabs.items():
            self.assertTrue(re.fullmatch(r'/session/%s/[bcdfghjklmnpqrstvwxyz]{10}' % sid, href), href)
            lines, body = curl(href, '-b', cookie)
            self.assertEqual(lines[0], 'HTTP/1.0 200 OK')
            self.assertIsNone(cookie_of(lines))
            page = parse(body)
            self.assertTrue(page.title.startswith(expected[name]), (name, page.title))
            self.assertIn(texts[name], body)

    def test_links_within_a_page_share_its_id_and_differ_by_target(self):
        _, page = self.session()
        hrefs = [h for h, _ in page.links if h.startswith('/session/')]
        self.assertGreaterEqual(len(hrefs), 5)
        self.assertEqual(len({h[:len('/session/') + 11] for h in hrefs}), 1)
        self.assertEqual(len(set(hrefs)), len(hrefs))

    def test_unknown_ids_and_cookies(self):
        cookie, first = self.session()
        status = tab_links(first)['Status']
        sid = status.split('/')[2]
        cases = [
            # no cookie: a new session and the Drives page
            (status, [], 'DUV Agent on ', True),
            # a guessed cookie: the same
            (status, ['-b', 'tfsid=' + 'b' * 64], 'DUV Agent on ', True),
            # a 15-letter token of an unknown page: a new session
            ('/session/%s/bbbbbccccc' % 'zzzzz', [], 'DUV Agent on ', True),
            # a known session, an unknown page id: the error page
            ('/session/%s/bbbbb' % sid, ['-b', cookie], 'Melvarin Error Reporting System', False),
            # a known page with an unknown link token redraws it
            (status[:-5] + 'qqqqq', ['-b', cookie], 'DUV Agent on ', False),
        ]
        for href, args, title, new in cases:
            lines, body = curl(href, *args)
            self.assertEqual(lines[0], 'HTTP/1.0 200 OK', href)
            self.assertTrue(parse(body).title.startswith(title), (href, parse(body).title))
            self.assertEqual(cookie_of(lines) is not None, new, href)

    def test_error_page_escapes_and_shows_no_insides_to_strangers(self):
        cookie, first = self.session()
        sid = tab_links(first)['Drives'].split('/')[2]
        lines, body = curl('/session/%s/bbbbb' % sid, '-b', cookie)
        self.assertNotIn(b'<script>', body.replace(b'<script type="text/javascript">', b''))
        self.assertIn(b'Melvarin Error Reporting System', body)

    def test_capture_posts_and_repeats(self):
        cookie, first = self.session()
        lines, body = curl(tab_links(first)['Capture'], '-b', cookie)
        page = parse(body)
        action = [f for f in page.forms if f and f.startswith('/session/')][0]
        cases = [('capturenow=Capture+Now', b'0 drive(s) queued for capture.'),
                 ('drive_9999=1&capturenow=Capture+Now', b'0 drive(s) queued for capture.'),
                 ('drive_x=1&capturenow=Capture+Now', b'0 drive(s) queued for capture.')]
        for data, text in cases:
            lines, body = curl(action, '-b', cookie, '--data-binary', data)
            self.assertEqual(lines[0], 'HTTP/1.0 200 OK')
            self.assertIn(text, body, data)
            # The same post again redraws the last page.
            lines, again = curl(action, '-b', cookie, '--data-binary', data)
            self.assertEqual(lines[0], 'HTTP/1.0 200 OK')
            self.assertIn(b'Capture Now', again)

    def test_chart_document_in_parameters(self):
        _, page = self.session()
        params = page.params
        self.assertTrue(params)
        self.assertEqual([n for n, _ in params], ['line%d' % (i + 1) for i in range(len(params))])
        for _, value in params:
            self.assertLessEqual(len(value), 512)
            self.assertTrue(value.startswith('<') and value.endswith('>'), value[:40])
        document = ''.join(v for _, v in params)
        self.assertTrue(document.startswith('<?xml version="1.0"?><graph type="2D" displaytitle="yes" title="Local Drives"'))
        path = os.path.join(Agent.dir, 'chart.xml')
        with open(path, 'w') as f:
            f.write(document)
        r = subprocess.run(['xmllint', '--noout', path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        # One series per bar source, one value per drive.
        self.assertEqual(document.count('<series '), 2)
        self.assertEqual(document.count('<value '), 2 * document.count('<tic '))


class Binds(unittest.TestCase):
    def run_agent(self, bind, host, extra=(), path='/'):
        work = tempfile.mkdtemp(dir=Agent.dir)
        port = free_port()
        log = os.path.join(work, 'log')
        with open(log, 'w') as f:
            proc = subprocess.Popen([TFAGENT, '--standalone', '--quiet', '--socket', str(port), '--bind', bind] + list(extra),
                                    cwd=work,
                                    env=dict(os.environ, QV_WORKING_FOLDER=work), stdout=f, stderr=subprocess.STDOUT)
        try:
            status = None
            end = time.monotonic() + 20
            while status is None and time.monotonic() < end:
                r = subprocess.run(['curl', '-s', '-g', '-i', '--max-time', '10', 'http://%s:%d/' % (host, port)],
                                   capture_output=True)
                if r.returncode == 0:
                    status = r.stdout.split(b'\r\n', 1)[0]
                else:
                    time.sleep(0.1)
            if path == 'capture':
                head, _, body = r.stdout.partition(b'\r\n\r\n')
                cookie = cookie_of(head.decode().split('\r\n'))
                href = tab_links(parse(body))['Capture']
                r = subprocess.run(['curl', '-s', '-b', cookie, 'http://%s:%d%s' % (host, port, href)], capture_output=True)
                status = r.stdout
        finally:
            os.kill(proc.pid, signal.SIGTERM)
            proc.wait(timeout=15)
        with open(log) as f:
            return status, f.read()

    def test_a_stop_closes_served_and_queued_connections(self):
        work = tempfile.mkdtemp(dir=Agent.dir)
        port = free_port()
        proc = subprocess.Popen([TFAGENT, '--standalone', '--quiet', '--socket', str(port)], cwd=work,
                                env=dict(os.environ, QV_WORKING_FOLDER=work), stdout=subprocess.DEVNULL,
                                stderr=subprocess.STDOUT)
        clients = []
        try:
            end = time.monotonic() + 20
            while time.monotonic() < end:
                try:
                    socket.create_connection(('127.0.0.1', port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            time.sleep(0.5)
            # Two hold the workers (a line never finished), three wait in the queue.
            for _ in range(5):
                c = socket.create_connection(('127.0.0.1', port))
                c.sendall(b'GET / HT')
                clients.append(c)
            time.sleep(0.5)
            t0 = time.monotonic()
            os.kill(proc.pid, signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=15), 0)
            self.assertLess(time.monotonic() - t0, 8)
            for c in clients:
                c.settimeout(10)
                try:
                    data = c.recv(4096)
                except ConnectionResetError:
                    data = b''
                # Closed, and none of the queued ones got a page.
                self.assertFalse(data.startswith(b'HTTP/1.0 200'), data[:60])
        finally:
            for c in clients:
                c.close()
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_nocapture_lists_the_drives_without_the_form(self):
        page, _ = self.run_agent('127.0.0.1', '127.0.0.1', ['--nocapture'], 'capture')
        self.assertIn(b'DUV Agent on ', page)
        self.assertNotIn(b'Capture Now', page)
        self.assertNotIn(b'name="drive_0"', page)
        self.assertNotIn(b'Select the drives to capture', page)

    def test_loopback_binds_and_the_warning_for_others(self):
        for bind, host, warned in (('[::1]', '[::1]', False), ('0.0.0.0', '127.0.0.1', True)):
            status, log = self.run_agent(bind, host)
            self.assertEqual(status, b'HTTP/1.0 200 OK', (bind, log))
            self.assertEqual('have no login' in log, warned, (bind, log))


@unittest.skipIf(CHROMIUM is None, 'chromium is not installed')
class Browser(unittest.TestCase):
    def chromium(self, *args):
        profile = tempfile.mkdtemp(dir=Agent.dir)
        r = subprocess.run([CHROMIUM, '--headless', '--no-sandbox', '--disable-gpu', '--user-data-dir=' + profile] +
                           list(args), capture_output=True, timeout=120)
        return r.stdout

    def test_pages_are_drawn_with_the_header_colour(self):
        from PIL import Image
        lines, body = curl('/')
        cookie = cookie_of(lines)
        first = parse(body)
        sid = tab_links(first)['Drives'].split('/')[2]
        # Chromium keeps no cookie between runs: each page is asked for and saved, then shown.
        pages = {'error': curl('/session/%s/bbbbb' % sid, '-b', cookie)[1]}
        for name, href in tab_links(first).items():
            pages[name] = curl(href, '-b', cookie)[1]
        for name, body in pages.items():
            path = os.path.join(Agent.dir, name + '.html')
            with open(path, 'wb') as f:
                f.write(body)
            png = os.path.join(Agent.dir, name + '.png')
            self.chromium('--screenshot=' + png, '--window-size=1024,768', 'file://' + path)
            with Image.open(png) as im:
                rgb = im.convert('RGB')
                colours = rgb.getcolors(1 << 20)
            self.assertTrue(any(c == (0x33, 0x66, 0x99) for _, c in colours), name)
            self.assertGreater(len(colours), 3, name)

    def test_drives_bars_follow_statvfs(self):
        dom = self.chromium('--dump-dom', url('/')).decode('utf-8')
        page = parse(dom.encode('utf-8'))
        self.assertTrue(page.rects, dom[:200])
        m = re.search(r'<svg[^>]*data-plot="(\d+)" data-top="(\d+)"', dom)
        plot = int(m.group(1))
        drives = {}
        for r in page.rects:
            drives.setdefault(r['data-row'], {})[r['data-series']] = int(r['height'])
        values = {}
        for drive in drives:
            st = os.statvfs(drive)
            # The agent's free space counts every free block (GetDiskFreeSpaceEx's total free bytes).
            values[drive] = {'Capacity': st.f_blocks * st.f_frsize, 'Available': st.f_bfree * st.f_frsize}
        top = max(max(v.values()) for v in values.values())
        for drive, series in drives.items():
            self.assertEqual(sorted(series), ['Available', 'Capacity'])
            for name, height in series.items():
                want = (values[drive][name] * plot + top // 2) // top
                self.assertLessEqual(abs(height - want), 2, (drive, name, height, want))


if __name__ == '__main__':
    qv_unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=1)
