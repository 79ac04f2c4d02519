# tests/support/qv_proc.py — the helpers the Python tests and benchmarks share: free loopback
# ports and waits, servers started and ended by pid (or process group) with the leftovers that
# name their configuration, the service manager's control socket, Xvfb with its display chosen
# by -displayfd, smbd on loopback, and the agent's three upload requests.
#
# Everything here talks to 127.0.0.1 only and ends what it started by pid; nothing touches the
# machine's own services.
import ast
import os
import shutil
import signal
import socket
import struct
import subprocess
import time

# ---- Ports and waits ---------------------------------------------------------------------------


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def listening(port, host='127.0.0.1', timeout=0.2):
    """Whether something accepts connections on host:port now."""
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_for(predicate, seconds=10.0, step=0.02):
    """predicate()'s first true value, or its false value if it is still false after `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def wait_listening(port, seconds=30.0, host='127.0.0.1'):
    """True once host:port accepts connections, False after `seconds`."""
    return wait_for(lambda: listening(port, host), seconds, 0.05)


def read(path):
    with open(path) as f:
        return f.read()


# ---- Processes -----------------------------------------------------------------------------------


def pid_alive(pid):
    """Whether process `pid` still runs; a zombie has ended."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass  # another user's process still runs
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0] not in ('Z', 'X')
    except OSError:
        return False


def stop(proc, sig=signal.SIGTERM, timeout=15, group=False):
    """Ends `proc` (a Popen): `sig`, then SIGKILL when it has not ended `timeout` seconds later; with
    `group`, its whole process group (a server started with start_new_session=True). Answers its
    exit code, None when it had to be killed or there was no process."""
    if proc is None:
        return None
    if proc.poll() is not None:
        return proc.returncode
    send = os.killpg if group else os.kill
    try:
        send(proc.pid, sig)
    except ProcessLookupError:
        pass
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            send(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        return None


def processes_naming(text):
    """Live processes other than this one whose command line contains `text`."""
    found = []
    for name in os.listdir('/proc'):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open('/proc/%s/cmdline' % name, 'rb') as f:
                if text.encode() not in f.read(65536):
                    continue
            with open('/proc/%s/stat' % name) as f:
                if f.read().rsplit(')', 1)[1].split()[0] == 'Z':
                    continue
        except (OSError, IndexError):
            continue
        found.append(int(name))
    return found


def stop_leftovers(text, seconds=10):
    """Ends the processes whose command line names `text` (a server's helpers that left its
    session, such as smbd's samba-dcerpcd): SIGTERM, up to `seconds` for them to go, then SIGKILL."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in processes_naming(text):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        if sig == signal.SIGTERM:
            wait_for(lambda: not processes_naming(text), seconds)


def start_server(argv, port, seconds=30, group=False, **popen):
    """Starts `argv` (Popen keywords in `popen`; with `group` in a session of its own) and waits
    until it listens on 127.0.0.1:`port`. The process, or None when it did not listen in time
    (it is then ended)."""
    proc = subprocess.Popen(argv, start_new_session=group, **popen)
    if not wait_listening(port, seconds):
        stop(proc, group=group)
        return None
    return proc


# ---- The service manager's records (xpl/platform's service folders) -------------------------------


def service_status(state, name):
    """The numbers of a service's status file under the state folder `state`, None without one."""
    path = os.path.join(state, name, 'status')
    return [int(x) for x in read(path).split()] if os.path.exists(path) else None


def service_control(state, name, code, timeout=5):
    """Sends control `code` on the service's socket the way the manager does; answers the five
    numbers of its state."""
    path = os.path.join(state, name, 'control.sock')
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(struct.pack('=I', code))
        reply = b''
        while len(reply) < 20:
            chunk = s.recv(20 - len(reply))
            if not chunk:
                break
            reply += chunk
    return struct.unpack('=5I', reply)


def kill_services(state):
    """Kills every service process whose status file under `state` names a live pid."""
    if not os.path.isdir(state):
        return
    for name in os.listdir(state):
        status = service_status(state, name)
        if status and len(status) > 1 and status[1] > 0 and pid_alive(status[1]):
            os.kill(status[1], signal.SIGKILL)


# ---- Xvfb ----------------------------------------------------------------------------------------


def start_xvfb(screen='1024x768x24', extra=(), seconds=30):
    """Xvfb in a session of its own, its display number chosen by -displayfd. Answers (process,
    ':N'); raises RuntimeError when it gives no display in `seconds` (it is then ended)."""
    xvfb = shutil.which('Xvfb', path='/usr/bin:/bin') or 'Xvfb'
    r, w = os.pipe()
    proc = subprocess.Popen([xvfb, '-displayfd', str(w), '-screen', '0', screen] + list(extra) + ['-nolisten', 'tcp'],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    number = b''
    end = time.monotonic() + seconds
    try:
        while not number.endswith(b'\n') and time.monotonic() < end:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
    finally:
        os.close(r)
    if not number.strip():
        stop_xvfb(proc)
        raise RuntimeError('Xvfb gave no display')
    return proc, ':' + number.decode().strip()


def stop_xvfb(proc):
    return stop(proc, timeout=10, group=True)


# ---- smbd ----------------------------------------------------------------------------------------

_SMBD_DIRS = {'private': 'private dir', 'lock': 'lock directory', 'state': 'state directory',
              'cache': 'cache directory', 'pid': 'pid directory', 'ncalrpc': 'ncalrpc dir'}


def start_smbd(workdir, shares, port=None):
    """smbd on 127.0.0.1 sharing `shares` (name -> folder), one user (this one) with a random
    password, its files under workdir/smb; `port` None takes a free one. Answers (process, port,
    user, password, client configuration), or None without smbd, smbpasswd or root, or when it
    does not listen within 30 s. End it with stop_smbd."""
    smbd = shutil.which('smbd') or ('/usr/sbin/smbd' if os.path.exists('/usr/sbin/smbd') else None)
    smbpasswd = shutil.which('smbpasswd') or ('/usr/bin/smbpasswd' if os.path.exists('/usr/bin/smbpasswd') else None)
    if smbd is None or smbpasswd is None or os.geteuid() != 0:
        return None
    import pwd
    import secrets
    user = pwd.getpwuid(os.geteuid()).pw_name
    password = 'Qv' + secrets.token_hex(8)
    port = free_port() if port is None else port
    t = os.path.join(workdir, 'smb')
    for sub in list(_SMBD_DIRS) + ['log', 'client-lock', 'client-state', 'client-cache', 'client-private']:
        os.makedirs(os.path.join(t, sub), mode=0o700)
    conf = os.path.join(t, 'smb.conf')
    with open(conf, 'w') as f:
        f.write('[global]\n  netbios name = QVTEST\n  workgroup = QVTESTGROUP\n  server role = standalone server\n'
                '  interfaces = 127.0.0.1\n  bind interfaces only = yes\n  smb ports = %d\n  disable netbios = yes\n'
                '  server min protocol = SMB2\n' % port)
        for sub, key in _SMBD_DIRS.items():
            f.write('  %s = %s/%s\n' % (key, t, sub))
        f.write('  log file = %s/log/log.%%m\n  passdb backend = tdbsam:%s/private/passdb.tdb\n  map to guest = never\n'
                '  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n  disable spoolss = yes\n'
                '  usershare max shares = 0\n  kernel oplocks = no\n' % (t, t))
        for name, path in shares.items():
            f.write('\n[%s]\n  path = %s\n  read only = no\n' % (name, path))
    client = os.path.join(t, 'client.conf')
    with open(client, 'w') as f:
        f.write('[global]\n  workgroup = QVTESTGROUP\n  client min protocol = SMB2\n  smb ports = %d\n  disable netbios = yes\n'
                '  lock directory = %s/client-lock\n  state directory = %s/client-state\n  cache directory = %s/client-cache\n'
                '  private dir = %s/client-private\n' % (port, t, t, t, t))
    r = subprocess.run([smbpasswd, '-c', conf, '-a', '-s', user], input='%s\n%s\n' % (password, password),
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None
    log = open(os.path.join(t, 'log', 'smbd.out'), 'w')
    proc = subprocess.Popen([smbd, '--foreground', '--no-process-group', '--debug-stdout', '-s', conf],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    log.close()
    proc.qv_conf = conf
    if not wait_for(lambda: listening(port, timeout=0.5), 30, 0.05):
        stop_smbd(proc)
        return None
    return proc, port, user, password, client


def stop_smbd(proc):
    """Ends smbd's process group, then samba-dcerpcd and its rpcd_* workers, which start in a
    session of their own and each name the server's configuration."""
    stop(proc, timeout=30, group=True)
    stop_leftovers(proc.qv_conf)


# ---- The agent's upload: redirect, accept, transfer ---------------------------------------------


def read_to_end(s):
    """Every byte the peer sends until it closes (a reset raises ConnectionResetError)."""
    parts = []
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return b''.join(parts)
        parts.append(chunk)


def http_request(port, data, timeout=120, host='127.0.0.1', sent_all=False):
    """One HTTP/1.0 exchange on a connection of its own: sends `data` (head and body), reads to the
    end. Answers (status, body); status 0 when the reply has no status line. `sent_all` ends the
    sending side after `data`, as a client does that will send no more of a declared body (a
    server that reads and drops what is left then closes at once)."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        if sent_all:
            s.shutdown(socket.SHUT_WR)
        reply = read_to_end(s)
    head, _, body = reply.partition(b'\r\n\r\n')
    fields = head.split(b' ')
    return (int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else 0), body


def upload_redirect(port, key, **kw):
    """PUT /incoming/redirect for `key`: (status, body)."""
    return http_request(port, b'PUT /incoming/redirect?key=%s HTTP/1.0\nContent-Length: 0\n\n' % key.encode(), **kw)


def upload_accept(port, key, transfer_id=0, **kw):
    """PUT /incoming/accept for `key` (with `transfer_id`, as the agent sends it; None leaves it
    out): (status, body, transfer id or None when the body holds none)."""
    query = b'key=' + key.encode() + (b'' if transfer_id is None else b'&transfer_id=%d' % transfer_id)
    status, body = http_request(port, b'PUT /incoming/accept?%s HTTP/1.0\nContent-Length: 0\n\n' % query, **kw)
    try:
        tid = ast.literal_eval(body.decode().strip())[0]
    except (ValueError, SyntaxError, TypeError, IndexError, UnicodeDecodeError):
        tid = None
    return status, body, tid if isinstance(tid, int) else None


def upload_transfer(port, key, transfer_id, scan, **kw):
    """PUT /incoming/transfer of `scan` (bytes) for `key` under `transfer_id`: (status, body)."""
    head = b'PUT /incoming/transfer?key=%s&transfer_id=%d HTTP/1.0\nContent-Length: %d\n\n' % (
        key.encode(), transfer_id, len(scan))
    return http_request(port, head + scan, **kw)


def upload(port, key, scan, **kw):
    """The agent's three requests for one key: redirect, accept, then the transfer of `scan` under
    the id accept gave. Answers the (status, body) of each request made, in order; it stops after
    a status other than 200 or an accept without a transfer id."""
    answers = [upload_redirect(port, key, **kw)]
    if answers[-1][0] != 200:
        return answers
    status, body, tid = upload_accept(port, key, **kw)
    answers.append((status, body))
    if status != 200 or tid is None:
        return answers
    answers.append(upload_transfer(port, key, tid, scan, **kw))
    return answers
