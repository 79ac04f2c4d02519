#!/usr/bin/python3
"""tests/agent/agent_web_test.py — the agent's web pages as a person and a peer see them: one
tfagent on 127.0.0.1 (a free port, its own folder) for the whole suite, asked by curl, by raw and
slow Python sockets, and by headless Chromium (DOM and screenshots read with Pillow); the chart
document checked by xmllint. The agent is stopped by SIGTERM through its pid.

Usage: agent_web_test.py TFAGENT
"""
import html
import html.parser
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
import urllib.parse

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import qv_unittest  # noqa: E402
import qv_proc  # noqa: E402
from qv_proc import free_port  # noqa: E402

TFAGENT = os.path.abspath(sys.argv[1])
CHROMIUM = shutil.which('chromium', path='/usr/bin:/bin')


SHOTS = os.environ.get('QV_WEB_SHOTS', '')


def chromium(*args):
    """Headless Chromium with a new profile, nothing fetched besides the page; the sandbox is left
    out only for root, where Chromium refuses it."""
    profile = tempfile.mkdtemp(dir=Agent.dir)
    flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--user-data-dir=' + profile]
    if os.geteuid() == 0:
        flags.append('--no-sandbox')
    r = subprocess.run([CHROMIUM] + flags + list(args), capture_output=True, timeout=120)
    return r.stdout


def shot(body, name, size='1024,768'):
    """The page as headless Chromium draws it, kept as NAME.png in the screenshot folder (the
    build's, or the agent's temporary folder); its path, or None without Chromium."""
    if CHROMIUM is None:
        return None
    folder = SHOTS or Agent.dir
    os.makedirs(folder, exist_ok=True)
    page = os.path.join(Agent.dir, name + '.html')
    with open(page, 'wb') as f:
        f.write(body)
    png = os.path.join(folder, name + '.png')
    if os.path.exists(png):
        os.remove(png)
    chromium('--screenshot=' + png, '--window-size=' + size, '--hide-scrollbars', 'file://' + page)
    return png
def block_device_mounts():
    """The mount points of block-device file systems (the agent's drives), as findmnt sees them."""
    out = subprocess.run(['findmnt', '-rn', '-o', 'TARGET,MAJ:MIN'], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines()
            if len(line.split()) == 2 and os.path.exists('/sys/dev/block/' + line.split()[1])]


# A container or chroot may show no block-device mount: then the agent has no drive to draw.
NO_DRIVES = None if block_device_mounts() else 'no block-device file system is mounted here (a container or chroot)'


class Agent:
    proc = None

    @classmethod
    def start(cls):
        cls.dir = tempfile.mkdtemp(prefix='tfagent-web-')
        cls.port = free_port()
        cls.log = open(os.path.join(cls.dir, 'agent.log'), 'w')
        # Names the pages answer to besides the loopback's.
        with open(os.path.join(cls.dir, 'tfagent.cfg'), 'w') as f:
            f.write(repr({'web_names': 'agent.example.lan;QV-Agent'}))
        env = dict(os.environ, QV_WORKING_FOLDER=cls.dir, QV_SERVICE_STATE=os.path.join(cls.dir, 'services'))
        cls.proc = subprocess.Popen([TFAGENT, '--standalone', '--quiet', '--socket', str(cls.port)], cwd=cls.dir,
                                    env=env, stdout=cls.log, stderr=subprocess.STDOUT)
        if not qv_proc.wait_listening(cls.port, 20):
            raise RuntimeError('tfagent did not listen')

    @classmethod
    def stop(cls):
        if cls.proc is None:
            return
        qv_proc.stop(cls.proc)
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)


class OwnAgent:
    """One more tfagent for a test (its own folder and port, extra switches and environment):
    started and asked for its first page on entry, ended by its pid on exit."""

    def __init__(self, args=(), env=None, prefix=()):
        self.work = tempfile.mkdtemp(dir=Agent.dir)
        self.port = free_port()
        self.base = 'http://127.0.0.1:%d' % self.port
        self.args = list(args)
        # A command that ends by running the agent in its place (exec), so the pid stays the agent's.
        self.prefix = list(prefix)
        self.env = dict(os.environ, QV_WORKING_FOLDER=self.work, **(env or {}))

    def get(self, path, *args):
        """(header lines, body) of one request by curl."""
        r = subprocess.run(['curl', '-s', '-i', '--max-time', '30'] + list(args) + [self.base + path], capture_output=True)
        head, _, body = r.stdout.partition(b'\r\n\r\n')
        return (head.decode().split('\r\n') if r.returncode == 0 else []), body

    def __enter__(self):
        self.log = open(os.path.join(self.work, 'log'), 'w')
        self.proc = subprocess.Popen(self.prefix + [TFAGENT, '--standalone', '--quiet', '--socket', str(self.port)] + self.args,
                                     cwd=self.work, env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.began = time.monotonic()
        lines, body = [], b''
        end = time.monotonic() + 20
        while time.monotonic() < end and not (lines and lines[0]):
            lines, body = self.get('/')
            if not (lines and lines[0]):
                time.sleep(0.1)
        self.cookie = cookie_of(lines)
        self.first = body
        return self

    def __exit__(self, *exc):
        qv_proc.stop(self.proc)
        self.log.close()
        return False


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
        if tag == 'svg':
            self._svg = True
        if tag == 'title' and not getattr(self, '_svg', False):
            self._in_title = True

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_data(self, data):
        if self._in_title:
            self.title += data

    def handle_endtag(self, tag):
        if tag == 'title':
            self._in_title = False
        if tag == 'svg':
            self._svg = False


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
             'HTTP/1.0 400 '),
            (['-X', 'POST', '--data-binary', 'a=%4'], 'HTTP/1.0 400 HTTPDecodeError ( Invalid Escape Sequence )'),
            # A value nested past the reader's bound.
            (['-X', 'POST', '-H', 'Content-Type: melvarin/axo', '--data-binary', '@' + self.deep_body()],
             'HTTP/1.0 400 AXOSyntaxException'),
        ]
        for args, status in cases:
            lines, _ = curl('/', *args)
            self.assertTrue(lines and lines[0].startswith(status), (args[:3], lines[:1]))

    def test_requests_that_cannot_be_read_get_400_and_a_clean_close(self):
        cases = [
            # A body shorter than its length: the client ends its sending and waits for the answer.
            (b'POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\na=b', b'HTTP/1.0 400 IOError ( stream eof )'),
            (b'POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\na=\xff\xfe', b'HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )'),
            (b'POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\na=%ff', b'HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )'),
            (b'GET /?key=\xff HTTP/1.0\r\n\r\n', b'HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )'),
            (b'GET /?key=%ff HTTP/1.0\r\n\r\n', b'HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )'),
            (b'PUT /incoming/redirect?key=\xff HTTP/1.0\r\n\r\n', b'HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )'),
            (b'GET / HTTP/1.0\r\nX: \xff\r\n\r\n', b'HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )'),
            (b'GET / HTTP/\xff\r\n\r\n', b'HTTP/1.0 400 HTTPDecodeError ( Unsupported HTTP Version )'),
        ]
        with open(os.path.join(Agent.dir, 'agent.log')) as f:
            lines_before = len(f.readlines())
        for _ in range(10):
            for request, status in cases:
                with socket.create_connection(('127.0.0.1', Agent.port), timeout=20) as s:
                    s.sendall(request)
                    s.shutdown(socket.SHUT_WR)
                    reply = b''
                    while True:
                        chunk = s.recv(65536)  # a reset instead of the end raises here
                        if not chunk:
                            break
                        reply += chunk
                self.assertTrue(reply.startswith(status + b'\r\n'), (request, reply[:100]))
                self.assertTrue(reply.endswith(b'</body></html>\n'), (request, reply[-60:]))
        # 80 bad requests from one client leave no line in the agent's output.
        Agent.log.flush()
        with open(os.path.join(Agent.dir, 'agent.log')) as f:
            self.assertEqual(len(f.readlines()), lines_before)
        self.assertEqual(curl('/')[0][0], 'HTTP/1.0 200 OK')

    def test_favicon_draws_nothing(self):
        self.assertEqual(raw_request(b'GET /favicon.ico HTTP/1.0\r\n\r\n'), b'')

    def test_slow_and_stalled_clients(self):
        # Two clients that never send a line wait at the listener and get 400 at the header
        # deadline; a third is served meanwhile, and five at once are all served.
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


def page_time():
    """(seconds, status line) of the first page asked for by a raw socket."""
    t0 = time.monotonic()
    reply = raw_request(b'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n')
    return time.monotonic() - t0, reply.split(b'\r\n', 1)[0]


class SlowClients(unittest.TestCase):
    def test_the_page_is_served_beside_idle_and_trickling_connections(self):
        alone = sorted(page_time()[0] for _ in range(7))[3]
        idle = []
        trickling = []
        stop = threading.Event()
        try:
            for _ in range(128):
                idle.append(socket.create_connection(('127.0.0.1', Agent.port), timeout=30))
            for i in range(128):
                s = socket.create_connection(('127.0.0.1', Agent.port), timeout=30)
                # Half send their head a line at a time, half a head whole and then its body so.
                if i % 2:
                    s.sendall(b'GET / HTTP/1.0\r\n')
                else:
                    s.sendall(b'POST / HTTP/1.0\r\nContent-Length: 4000\r\n\r\n')
                trickling.append((s, i % 2))

            def trickle():
                n = 0
                while not stop.wait(0.3):
                    for s, heads in trickling:
                        try:
                            s.sendall(b'X-%d: y\r\n' % n if heads else b'a=%d&' % n)
                        except OSError:
                            pass
                    n += 1

            thread = threading.Thread(target=trickle)
            thread.start()
            try:
                time.sleep(0.5)
                bound = max(2 * alone, 0.5)
                for _ in range(20):
                    seconds, status = page_time()
                    self.assertEqual(status, b'HTTP/1.0 200 OK')
                    self.assertLess(seconds, bound, (seconds, alone))
            finally:
                stop.set()
                thread.join()
        finally:
            for s in idle:
                s.close()
            for s, _ in trickling:
                s.close()


class Secrets(unittest.TestCase):
    def test_pages_never_show_the_user_or_password_of_the_primary(self):
        with OwnAgent(['--primary', 'qvuser:s3cr3t%40pw@127.0.0.1:9']) as agent:
            pages = [agent.first]
            tabs = tab_links(parse(agent.first))
            for name in ('Drives', 'Status', 'Schedule', 'Capture'):
                pages.append(agent.get(tabs[name], '-b', agent.cookie)[1])
            sid = tabs['Drives'].split('/')[2]
            pages.append(agent.get('/session/%s/bbbbb' % sid, '-b', agent.cookie)[1])
            images = set()
            for body in pages:
                self.assertTrue(body)
                self.assertNotIn(b'qvuser', body)
                self.assertNotIn(b's3cr3t', body)
                images.update(re.findall(rb'src="(http://[^"]*/images/)', body))
            self.assertEqual(images, {b'http://127.0.0.1:9/images/'})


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
                 'Drives': b'DUV Agent on ' if NO_DRIVES else b'<applet code="jGraph.class"'}
        for name, href in tabs.items():
            self.assertTrue(re.fullmatch(r'/session/%s/[bcdfghjklmnpqrstvwxyz]{10}' % sid, href), href)
            lines, body = curl(href, '-b', cookie)
            self.assertEqual(lines[0], 'HTTP/1.0 200 OK')
            self.assertIsNone(cookie_of(lines))
            page = parse(body)
            self.assertTrue(page.title.startswith(expected[name]), (name, page.title))
            self.assertIn(texts[name], body)

    @unittest.skipIf(NO_DRIVES, NO_DRIVES)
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

    @unittest.skipIf(NO_DRIVES, NO_DRIVES)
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


UNSHARE = shutil.which('unshare', path='/usr/bin:/bin:/usr/sbin:/sbin')


def block_mounts_of(pid):
    """(mount point, major:minor) of the block-device file systems a process sees, in its order."""
    out = []
    with open('/proc/%d/mountinfo' % pid) as f:
        for line in f:
            fields = line.split()
            if os.path.exists('/sys/dev/block/' + fields[2]):
                out.append((fields[4].replace('\\040', ' '), fields[2]))
    return out


class Volumes(unittest.TestCase):
    @unittest.skipIf(NO_DRIVES, NO_DRIVES)
    @unittest.skipUnless(os.geteuid() == 0 and UNSHARE, 'bind mounts in a mount namespace need root and unshare(1)')
    def test_a_volume_mounted_again_is_one_drive(self):
        # In a mount namespace of the agent's own, the root is bound to a second place and a
        # folder of the root's volume (seen through that place, whatever the temporary folder
        # lies on) to a third: one disk seen three times, as a machine with /run/netns and a bind
        # mount shows it.
        if '/' not in [m for m, _ in block_mounts_of(os.getpid())]:
            self.skipTest('"/" is no block-device file system here')
        base = tempfile.mkdtemp(dir=Agent.dir)
        b, c = (os.path.join(base, n) for n in ('b', 'c'))
        for folder in (b, c):
            os.mkdir(folder)
        script = 'mount --bind / "$2" && mount --bind "$2/etc" "$1" && shift 2 && exec "$@"'
        with OwnAgent(prefix=[UNSHARE, '--mount', '--propagation', 'private', 'sh', '-c', script, 'sh', b, c]) as agent:
            mounts = block_mounts_of(agent.proc.pid)
            points = [m for m, _ in mounts]
            self.assertIn(b, points)
            self.assertIn(c, points)
            volumes = {dev for _, dev in mounts}
            device = dict(mounts)
            # The Drives chart: one row per volume, none of them the bound places.
            rows = {r['data-row'] for r in parse(agent.first).rects if r.get('class') == 'bar'}
            self.assertEqual(len(rows), len(volumes), (rows, mounts))
            self.assertEqual({device[r] for r in rows}, volumes)
            self.assertFalse({b, c} & rows, rows)
            # The Capture list: the same volumes, each once.
            _, page = agent.get(tab_links(parse(agent.first))['Capture'], '-b', agent.cookie)
            listed = re.findall(r'name="drive_\d+" value="1"> ([^<]*)<br>', page.decode('utf-8'))
            self.assertEqual(sorted(listed), sorted(rows))


FAKE_PRIMARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fake_primary.py')


class FakePrimary:
    """tests/agent/fake_primary.py on loopback with scripted replies (the last repeats); ended by
    its pid."""

    def __init__(self, replies):
        self.dir = tempfile.mkdtemp(dir=Agent.dir)
        with open(os.path.join(self.dir, 'replies.json'), 'w') as f:
            json.dump(replies, f)

    def __enter__(self):
        port_file = os.path.join(self.dir, 'port')
        self.proc = subprocess.Popen(['/usr/bin/python3', FAKE_PRIMARY, port_file, self.dir,
                                      os.path.join(self.dir, 'replies.json')])
        end = time.monotonic() + 20
        while not os.path.exists(port_file) and time.monotonic() < end:
            time.sleep(0.05)
        with open(port_file) as f:
            self.address = '127.0.0.1:' + f.read().strip()
        return self

    def __exit__(self, *exc):
        os.kill(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=15)
        return False


class Schedule(unittest.TestCase):
    def test_a_schedule_of_plain_text_columns_is_refused_and_the_page_can_fetch_again(self):
        schedule = ("HTTP/1.0 200 OK\r\n\r\n['time', 'days', 'servers', 'volumes', 'options']\r\n"
                    "{'hash_md5': 'h1', 'expires': 10, 'elapsed': 2}\r\n1\r\n['03:15', [0, 1], '*', '/*', {}]\r\n")
        with FakePrimary([schedule]) as primary, OwnAgent(['--primary', primary.address]) as agent:
            _, page = agent.get(tab_links(parse(agent.first))['Schedule'], '-b', agent.cookie)
            form = form_of(page, 'mainform')
            self.assertTrue(form.action, page)
            _, body = agent.get(form.action, '-b', agent.cookie, '--data-binary', 'check=Check+Schedule')
            text = body.decode('utf-8')
            self.assertIn('ValueError: The schedule reply has a column that is no dictionary with a name: &#39;time&#39;', text)
            self.assertIn('This agent has not been able to contact the primary server to download its schedule.', text)
            self.assertIn('value="Check Schedule"', text)
            shot(body, 'schedule-refused')
            # The button still fetches: the next download is asked for.
            asked = len([n for n in os.listdir(primary.dir) if n.endswith('.req')])
            _, again = agent.get(form_of(body, 'mainform').action, '-b', agent.cookie, '--data-binary', 'check=Check+Schedule&n=2')
            self.assertIn(b'value="Check Schedule"', again)
            self.assertGreater(len([n for n in os.listdir(primary.dir) if n.endswith('.req')]), asked)


class Form(html.parser.HTMLParser):
    """The fields a browser posts for one form: inputs with their values, each select's selected
    option (the first when none is), submit buttons left out."""

    def __init__(self, name):
        super().__init__()
        self.name = name
        self.inside = False
        self.action = None
        self.fields = []
        self._select = None
        self._first = None
        self._chosen = None
        self._option = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'form':
            self.inside = a.get('name') == self.name
            if self.inside:
                self.action = a.get('action')
        if not self.inside:
            return
        if tag == 'input' and a.get('type', 'text') not in ('submit', 'checkbox'):
            self.fields.append((a['name'], a.get('value', '')))
        if tag == 'select':
            self._select, self._first, self._chosen = a['name'], None, None
        if tag == 'option':
            self._option = ['selected' in a]

    def handle_data(self, data):
        if self._option is not None:
            self._option.append(data)

    def handle_endtag(self, tag):
        if tag == 'option' and self._option is not None:
            text = ''.join(self._option[1:])
            if self._first is None:
                self._first = text
            if self._option[0]:
                self._chosen = text
            self._option = None
        if tag == 'select' and self._select is not None:
            self.fields.append((self._select, self._chosen if self._chosen is not None else self._first))
            self._select = None
        if tag == 'form':
            self.inside = False


def form_of(body, name):
    f = Form(name)
    f.feed(body.decode('utf-8'))
    return f


def chart_document(body):
    return ''.join(v for n, v in parse(body).params if n.startswith('line'))


def link_named(body, text):
    m = re.search(r'<a href="(/session/[^"]+)"[^>]*>' + re.escape(text) + '</a>', body.decode('utf-8'))
    return m.group(1) if m else None


class ChartEditor(unittest.TestCase):
    def open_editor(self, cookie, body):
        options = link_named(body, 'Options')
        self.assertIsNotNone(options)
        lines, body = curl(options, '-b', cookie)
        form = form_of(body, 'chartedit')
        self.assertTrue(form.action and form.fields, body[-2000:])
        return body, form

    def post(self, cookie, form, button, changes=()):
        fields = dict(form.fields)
        fields.update(changes)
        data = '&'.join('%s=%s' % (urllib.parse.quote_plus(k), urllib.parse.quote_plus(v)) for k, v in fields.items())
        lines, body = curl(form.action, '-b', cookie, '--data-binary', data + '&button=' + button)
        self.assertEqual(lines[0], 'HTTP/1.0 200 OK')
        return body

    def series(self, document):
        return re.findall(r'<series style="bar" color="([^"]*)"[^>]*name="([^"]*)"', document)

    def tics(self, document):
        return re.findall(r'<tic at="\d+" short="([^"]*)"', document)

    def test_ok_without_changes_keeps_colours_and_order(self):
        lines, body = curl('/')
        cookie = cookie_of(lines)
        before = chart_document(body)
        colours = self.series(before)
        self.assertEqual([n for _, n in colours], ['Total Size', 'Free Space'])
        self.assertTrue(all(re.fullmatch('#[0-9a-fA-F]{6}', c) for c, _ in colours), colours)
        ascending = self.tics(before)
        # OK with the editor's own fields changes nothing.
        _, form = self.open_editor(cookie, body)
        self.assertEqual(dict(form.fields)['sortorder'], 'A')
        body = self.post(cookie, form, 'OK')
        after = chart_document(body)
        self.assertEqual(self.series(after), colours)
        self.assertEqual(self.tics(after), ascending)
        self.assertIsNotNone(link_named(body, 'Options'))
        # A descending sort, then OK again without a change: still descending.
        _, form = self.open_editor(cookie, body)
        body = self.post(cookie, form, 'Apply', {'sortorder': 'D'})
        self.assertEqual(self.tics(chart_document(body)), list(reversed(ascending)))
        form = form_of(body, 'chartedit')
        self.assertEqual(dict(form.fields)['sortorder'], 'D')
        self.assertEqual(dict(form.fields)['sortfield'], 'Drive')
        body = self.post(cookie, form, 'OK')
        self.assertEqual(self.tics(chart_document(body)), list(reversed(ascending)))
        self.assertEqual(self.series(chart_document(body)), colours)
        # A colour typed in is kept.
        _, form = self.open_editor(cookie, body)
        body = self.post(cookie, form, 'OK', {'series_1_color': '#00aa00'})
        self.assertEqual(self.series(chart_document(body))[1], ('#00aa00', 'Free Space'))
        self.assertEqual(self.series(chart_document(body))[0], colours[0])


class FailureLists(unittest.TestCase):
    def test_error_page_lists_the_frames_of_a_script_failure(self):
        lines, body = curl('/')
        cookie = cookie_of(lines)
        sid = tab_links(parse(body))['Drives'].split('/')[2]
        # A known session, an unknown page: the request cycle fails looking up the page's name.
        _, body = curl('/session/%s/bbbbb' % sid, '-b', cookie)
        text = body.decode('utf-8')
        rows = re.findall(r'<tr><td bgcolor="#dddddd">([^<]*)</td><td bgcolor="#dddddd">([^<]*)</td>'
                          r'<td bgcolor="#dddddd">\[ (\d+) \]</td></tr>\s*<tr><td colspan="3"><b>([^<]+)</b>', text)
        self.assertIn(('agent_interfaces.axs', 'cycle()'), [(f, n) for f, n, _, _ in rows], text[-3000:])
        # The back-frames: the locals of each function, names in blue, each value dumped as it
        # nests (a container's entries indented, keys in bold, strings quoted).
        self.assertRegex(text, r'<p><b>cycle\(\) at agent_interfaces\.axs line \d+</b>(<br><font color="blue">[a-z_]+</font> = )+')
        self.assertRegex(text, r'<font color="blue">state</font> = \{<div style="margin-left: 2em"><b>&#39;[a-z_]+&#39;</b>: ')
        self.assertRegex(text, r'<font color="blue">url</font> = \[<div style="margin-left: 2em">&#39;session&#39;,<br>&#39;')
        # The title once: the page's heading, no gadget caption repeating it.
        self.assertEqual(re.sub(r'<title>.*?</title>', '', text).count('Melvarin Error Reporting System'), 1)
        shot(body, 'error-page', '1024,1400')

    def test_schedule_failure_shows_its_backtrace(self):
        # A primary whose schedule reply is no schedule: the download raises ValueError.
        server = socket.socket()
        server.bind(('127.0.0.1', 0))
        server.listen(8)
        stop = threading.Event()

        def serve():
            server.settimeout(0.2)
            while not stop.is_set():
                try:
                    conn, _ = server.accept()
                except OSError:
                    continue
                with conn:
                    conn.settimeout(5)
                    try:
                        data = b''
                        while b'\r\n\r\n' not in data and b'\n\n' not in data:
                            chunk = conn.recv(4096)
                            if not chunk:
                                break
                            data += chunk
                        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n'no columns'\r\n{}\r\n0\r\n")
                    except OSError:
                        pass

        thread = threading.Thread(target=serve)
        thread.start()
        try:
            with OwnAgent(['--primary', '127.0.0.1:%d' % server.getsockname()[1]]) as agent:
                href = tab_links(parse(agent.first))['Schedule']
                _, body = agent.get(href, '-b', agent.cookie)
                action = [f for f in parse(body).forms if f and f.startswith('/session/')][0]
                _, body = agent.get(action, '-b', agent.cookie, '--data-binary', 'check=Check+Schedule')
            text = body.decode('utf-8')
            self.assertIn('The schedule reply is not columns, extras and a record count', text)
            # file, function, line and statement of each frame, from the page down to the raise
            self.assertRegex(text, r'<br>agent_interfaces\.axs &nbsp; refresh\(\) &nbsp; \d+ &nbsp; task \. download_config')
            self.assertRegex(text, r'<br>agent_main\.axs &nbsp; main\(\) &nbsp; \d+ &nbsp; raise ValueError')
            shot(body, 'schedule-failure')
        finally:
            stop.set()
            thread.join()
            server.close()
class Hosts(unittest.TestCase):
    def raw(self, host_line):
        with socket.create_connection(('127.0.0.1', Agent.port), timeout=30) as s:
            s.sendall(b'GET / HTTP/1.0\r\n' + host_line + b'\r\n')
            reply = b''
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return reply
                reply += chunk

    def test_only_this_computers_names_are_served(self):
        port = b'%d' % Agent.port
        cases = [
            (b'Host: 127.0.0.1:' + port + b'\r\n', 200), (b'Host: localhost:' + port + b'\r\n', 200),
            (b'Host: LOCALHOST.\r\n', 200), (b'Host: 127.1.2.3\r\n', 200), (b'Host: [::1]:' + port + b'\r\n', 200),
            (b'Host: agent.example.lan:' + port + b'\r\n', 200), (b'Host: qv-agent\r\n', 200),
            (b'', 200),  # an HTTP/1.0 client without Host
            # A page of another name (DNS rebinding) gets nothing of the pages.
            (b'Host: attacker.example:' + port + b'\r\n', 403), (b'Host: 127.0.0.1.attacker.example\r\n', 403),
            (b'Host: agent.example.lan.evil\r\n', 403), (b'Host: 10.0.0.1:' + port + b'\r\n', 403),
            (b'Host: [::2]\r\n', 403), (b'Host: ::1\r\n', 403), (b'Host: 128.0.0.1\r\n', 403),
        ]
        for line, status in cases:
            with self.subTest(line):
                reply = self.raw(line)
                self.assertTrue(reply.startswith(b'HTTP/1.0 %d ' % status), reply[:200])
                if status == 403:
                    self.assertNotIn(b'Set-Cookie', reply)
                    self.assertNotIn(b'DUV Agent on', reply)
        # A form post from another name reaches no page either.
        lines, body = curl('/', '-H', 'Host: attacker.example', '--data', 'a=1')
        self.assertEqual(lines[0], 'HTTP/1.0 403 Forbidden')

    def test_sessions_are_capped_oldest_first(self):
        lines, body = curl('/')
        cookie = cookie_of(lines)
        status = tab_links(parse(body))['Status']
        # The oldest session answers its own page while it is kept...
        lines, _ = curl(status, '-b', cookie)
        self.assertIsNone(cookie_of(lines))
        # Sessions are aged by the second: the newer ones come a second later.
        time.sleep(1.1)
        for _ in range(1100):
            reply = self.raw(b'Host: 127.0.0.1\r\n')
            self.assertTrue(reply.startswith(b'HTTP/1.0 200 '), reply[:100])
        # ...and goes once a thousand newer ones came: its page starts a new session.
        lines, _ = curl(status, '-b', cookie)
        self.assertIsNotNone(cookie_of(lines))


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
            qv_proc.wait_listening(port, 20)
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
            qv_proc.stop(proc, signal.SIGKILL)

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


FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1'


@unittest.skipUnless(os.path.exists(FAKETIME), 'libfaketime is not installed')
class Midnight(unittest.TestCase):
    def test_sessions_of_the_day_before_end_at_its_change(self):
        # The agent's wall clock starts at 23:59:00 (libfaketime; the monotonic clock, which its
        # timers wait on, stays real): the clock ticks at the start and every 32 s, so the third
        # tick (00:00:04) is the first of the next day.
        today = time.localtime()
        start = '%04d-%02d-%02d 23:59:00' % today[:3]
        env = dict(LD_PRELOAD=FAKETIME, FAKETIME='@' + start, FAKETIME_DONT_FAKE_MONOTONIC='1',
                   ASAN_OPTIONS='verify_asan_link_order=0:' + os.environ.get('ASAN_OPTIONS', ''))
        with OwnAgent(env=env) as agent:

            def at(seconds):
                # Waits until that many seconds of the faked clock have passed since 23:59:00.
                wait = seconds - (time.monotonic() - agent.began)
                if wait > 0:
                    time.sleep(wait)

            cookie = agent.cookie
            self.assertIsNotNone(cookie)
            status = tab_links(parse(agent.first))['Status']
            # After the day's first tick the link still draws its page in the same session.
            at(45)
            lines, body = agent.get(status, '-b', cookie)
            self.assertIsNone(cookie_of(lines))
            self.assertTrue(parse(body).title.startswith('Program Status'), parse(body).title)
            status = tab_links(parse(body))['Status']
            # After the tick past midnight the same link starts a new session on the Drives page.
            at(80)
            lines, body = agent.get(status, '-b', cookie)
            self.assertIsNotNone(cookie_of(lines))
            self.assertTrue(parse(body).title.startswith('DUV Agent on '), parse(body).title)
            # The new session is of the new day and lives on.
            cookie = cookie_of(lines)
            lines, body = agent.get(tab_links(parse(body))['Status'], '-b', cookie)
            self.assertIsNone(cookie_of(lines))
            self.assertTrue(parse(body).title.startswith('Program Status'))

BOXES_SCRIPT = (b'<script type="text/javascript">function boxes(selector) { return '
                b'[].slice.call(document.querySelectorAll(selector)).map(function(e) {'
                b'var b = e.getBoundingClientRect(); return [e.getAttribute("class"), b.left, b.right, b.top, b.bottom,'
                b' getComputedStyle(e).fill, [].slice.call(e.childNodes).filter(function(n) { return n.nodeType == 3; })'
                b'.map(function(n) { return n.data; }).join("")].join("|"); }).join("\\n"); }'
                b'document.body.setAttribute("data-boxes", boxes("svg text"));'
                b'document.body.setAttribute("data-bars", boxes("svg rect.bar"));</script></body>')


def laid_out(body):
    """The texts and the bars of the page's charts as Chromium lays them out: two lists of
    (class, left, right, top, bottom, text) and (left, right, top, bottom, fill), fills as (r, g, b)."""
    page = os.path.join(Agent.dir, 'boxes.html')
    with open(page, 'wb') as f:
        f.write(body.replace(b'</body>', BOXES_SCRIPT))
    dom = chromium('--dump-dom', '--window-size=1024,768', 'file://' + page).decode('utf-8')
    found = {}
    for name in ('boxes', 'bars'):
        m = re.search(r'data-%s="([^"]*)"' % name, dom)
        found[name] = []
        for line in html.unescape(m.group(1)).split('\n') if m and m.group(1) else []:
            c, l, r, t, b, fill, text = line.split('|', 6)
            rgb = tuple(int(x) for x in re.findall(r'\d+', fill)[:3])
            found[name].append((c, float(l), float(r), float(t), float(b), text, rgb))
    texts = [(c, l, r, t, b, text) for c, l, r, t, b, text, _ in found['boxes']]
    inks = [rgb for *_, rgb in found['boxes']]
    bars = [(l, r, t, b, rgb) for _, l, r, t, b, _, rgb in found['bars']]
    return texts, inks, bars


def drawn_texts(body):
    """(class, left, right, top, bottom, text) of every text of the page's charts, as Chromium lays
    them out."""
    return laid_out(body)[0]


def contrast(a, b):
    """The contrast ratio of two sRGB colours (1 to 21), as the web's accessibility rules count it."""
    def luminance(rgb):
        out = []
        for v in rgb:
            c = v / 255
            out.append(c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4)
        return 0.2126 * out[0] + 0.7152 * out[1] + 0.0722 * out[2]
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def illegible_values(layout):
    """The values of a chart (laid out as `laid_out` answers) whose ink does not stand out from
    what lies under them: the bar they are drawn on, else the page's white (a contrast under 4.5)."""
    texts, inks, bars = layout
    out = []
    for (c, l, r, t, b, text), ink in zip(texts, inks):
        if c != 'value':
            continue
        x, y = (l + r) / 2, (t + b) / 2
        under = [rgb for bl, br, bt, bb, rgb in bars if bl <= x <= br and bt <= y <= bb]
        ground = under[-1] if under else (255, 255, 255)
        if contrast(ink, ground) < 4.5:
            out.append((text, ink, ground))
    return out


def overlapping(boxes):
    pairs = []
    for i in range(len(boxes)):
        for j in range(i + 1, len(boxes)):
            a, b = boxes[i], boxes[j]
            if a[1] < b[2] and b[1] < a[2] and a[3] < b[4] and b[3] < a[4]:
                pairs.append((a[5], b[5]))
    return pairs


@unittest.skipIf(CHROMIUM is None, 'chromium is not installed')
class Browser(unittest.TestCase):
    def chromium(self, *args):
        return chromium(*args)

    def test_pages_are_drawn_with_the_header_colour(self):
        from PIL import Image
        lines, body = curl('/')
        cookie = cookie_of(lines)
        first = parse(body)
        sid = tab_links(first)['Drives'].split('/')[2]
        # Chromium keeps no cookie between runs: each page is asked for and saved, then shown.
        pages = {'error': curl('/session/%s/bbbbb' % sid, '-b', cookie)[1]}
        for name, href in tab_links(first).items():
            pages[name.lower()] = curl(href, '-b', cookie)[1]
        # The Drives page with its chart editor open.
        pages['drives-editor'] = curl(link_named(pages['drives'], 'Options'), '-b', cookie)[1]
        self.assertIn(b'name="chartedit"', pages['drives-editor'])
        # The Drives chart as a browser lays it out: its title, legend and values, no text on another.
        texts = drawn_texts(pages['drives'])
        self.assertEqual([t[5] for t in texts if t[0] == 'title'], ['Local Drives'])
        self.assertEqual([t[5] for t in texts if t[0] == 'legend'], ['Total Size', 'Free Space'])
        self.assertEqual(len([t for t in texts if t[0] == 'value']), 2 * len([t for t in texts if t[0] == 'xlabel']))
        self.assertEqual(overlapping(texts), [])
        for name, body in pages.items():
            png = shot(body, name, '1024,900')
            with Image.open(png) as im:
                rgb = im.convert('RGB')
                colours = rgb.getcolors(1 << 20)
            self.assertTrue(any(c == (0x33, 0x66, 0x99) for _, c in colours), name)
            self.assertGreater(len(colours), 3, name)

    @unittest.skipIf(NO_DRIVES, NO_DRIVES)
    def test_drives_bars_follow_statvfs(self):
        dom = self.chromium('--dump-dom', url('/')).decode('utf-8')
        page = parse(dom.encode('utf-8'))
        bars = [r for r in page.rects if r.get('class') == 'bar']
        self.assertTrue(bars, dom[:200])
        m = re.search(r'<svg[^>]*data-plot="(\d+)" data-top="(\d+)"', dom)
        plot = int(m.group(1))
        drives = {}
        for r in bars:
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

    def test_chart_shows_its_parameters_and_labels_never_overlap(self):
        # An agent with nine long mount points: labels that cannot fit their places whole.
        work = tempfile.mkdtemp(dir=Agent.dir)
        folders = []
        for n in range(9):
            folder = os.path.join(work, 'a-rather-long-folder-name-for-the-chart-%d' % n)
            os.mkdir(folder)
            folders.append(folder)
        with OwnAgent(['--drives', ';'.join(folders)]) as agent:
            self.chart_of_many(agent)

    def chart_of_many(self, agent):
        """The first page of an agent with nine long drive names, then its chart edited."""
        body = agent.first
        cookie = agent.cookie
        layout = laid_out(body)
        texts = layout[0]
        labels = [t for t in texts if t[0] == 'xlabel']
        self.assertEqual(len(labels), 9, texts)
        self.assertEqual(overlapping(labels), [])
        # Shortened with an ellipsis, the end of each path kept: the nine stay distinct.
        self.assertTrue(all(t[5].startswith('...') for t in labels), labels)
        self.assertEqual(len({t[5] for t in labels}), 9)
        # Every text of the chart has its own place; the title, the legend with its series
        # names, a value above each bar and the value axis are drawn.
        self.assertEqual(overlapping(texts), [])
        classes = [t[0] for t in texts]
        self.assertEqual([t[5] for t in texts if t[0] == 'title'], ['Local Drives'])
        self.assertEqual([t[5] for t in texts if t[0] == 'legend'], ['Total Size', 'Free Space'])
        self.assertEqual(classes.count('value'), 18)
        self.assertTrue(all(re.fullmatch(r'[0-9.]+ [KMGTP]?B', t[5]) for t in texts if t[0] == 'value'), texts)
        # Turned up their narrow bars, the values stand out from the dark and the light bars.
        self.assertEqual(illegible_values(layout), [])
        self.assertEqual(classes.count('ylabel'), 1, 'the page asks for one axis line')
        self.assertNotIn('statusbar', classes)
        shot(body, 'drives-many')
        # The editor's parameters reach the drawing: four axis lines, the status bar, the
        # order, a colour.
        _, options = agent.get(link_named(body, 'Options'), '-b', cookie)
        form = form_of(options, 'chartedit')
        fields = dict(form.fields)
        fields.update({'axislines': '4', 'displaystatusbar': 'yes', 'sortorder': 'D', 'series_0_color': '#aa3300',
                       'displaylegend': 'no'})
        data = '&'.join('%s=%s' % (urllib.parse.quote_plus(k), urllib.parse.quote_plus(v)) for k, v in fields.items())
        _, body = agent.get(form.action, '-b', cookie, '--data-binary', data + '&button=OK')
        layout = laid_out(body)
        texts = layout[0]
        classes = [t[0] for t in texts]
        self.assertEqual(classes.count('ylabel'), 4)
        self.assertNotIn('legend', classes)
        self.assertEqual([t[5] for t in texts if t[0] == 'statusbar'], ['All 9 Rows Visible, sorted by Drive descending'])
        labels = [t[5] for t in texts if t[0] == 'xlabel']
        self.assertEqual(labels, sorted(labels, reverse=True))
        self.assertEqual(overlapping(texts), [])
        fills = [r.get('fill') for r in parse(body).rects if r.get('class') == 'bar' and r.get('data-series') == 'Capacity']
        self.assertEqual(set(fills), {'#aa3300'})
        self.assertEqual(illegible_values(layout), [])
        shot(body, 'drives-many-edited')


if __name__ == '__main__':
    qv_unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=1)
