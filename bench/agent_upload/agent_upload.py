#!/usr/bin/python3
"""bench/agent_upload/agent_upload.py — the agent's upload of a 1 GiB scan file to the
demonstration server (scanner.upload: redirect, accept, transfer), beside `curl -T` of the same
file to the same transfer URL, in the same run. Prints both rates and their ratio.

The agent's time is a run that sends the big file (left in its working folder, so start-up
queues it) less a run that sends a small one, so that start-up and the tiny scan of the one-shot
run are not counted. Usage: agent_upload.py BUILD_FOLDER [MiB]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'support'))
import qv_proc  # noqa: E402
from qv_proc import free_port  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1])
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    qvserver = os.path.join(build, 'server', 'qvserver')
    tfagent = os.path.join(build, 'agent', 'tfagent')
    top = tempfile.mkdtemp(prefix='agent-upload-bench-')
    server = None
    try:
        work, agent, tree = (os.path.join(top, n) for n in ('server', 'agent', 'tree'))
        for d in (work, agent, tree):
            os.makedirs(d)
        with open(os.path.join(tree, 'f'), 'w') as f:
            f.write('x')
        port = free_port()
        cfg = {'bind': '127.0.0.1', 'port': port, 'data': 'data', 'max_header_bytes': 8192, 'max_headers': 64,
               'max_upload_bytes': 1 << 36, 'connection_timeout_ms': 60000, 'http_threads': 4, 'report_threads': 1,
               'accept_replies': [], 'reports': [], 'paths': [{'name': 1}]}
        with open(os.path.join(work, 'demo.cfg'), 'w') as f:
            f.write(repr(cfg) + '\n')
        env = dict(os.environ, QV_SERVICE_STATE=os.path.join(top, 'services'))
        server = qv_proc.start_server([qvserver, '--standalone'], port, env=dict(env, QV_WORKING_FOLDER=work),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert server is not None, 'the server did not start'
        agent_args = [tfagent, '--standalone', '--quiet', '--socket', '0', '--primary', '127.0.0.1:%d' % port, '--ntfs',
                      '--singlefsi', '--users', '--scan', tree]
        agent_env = dict(env, QV_WORKING_FOLDER=agent)

        def agent_run():
            t0 = time.monotonic()
            subprocess.run(agent_args, env=agent_env, check=True, timeout=3600)
            return time.monotonic() - t0

        # A scan file of the tree, grown to the size with real bytes (the reader reads its head).
        agent_run()  # uploads its own small scan: warms the programs up
        small = subprocess.run([tfagent, '--standalone', '--quiet', '--socket', '0', '--primary', '127.0.0.1:1',
                                '--ntfs', '--singlefsi', '--users', '--scan', tree], env=agent_env, check=True)
        name = [n for n in os.listdir(agent) if n.endswith('.fsi')][0]
        small_copy = os.path.join(top, 'small.fsi')
        shutil.copy(os.path.join(agent, name), small_copy)
        big = os.path.join(top, 'big.fsi')
        shutil.copy(small_copy, big)
        block = os.urandom(1 << 20)
        with open(big, 'ab') as f:
            while f.tell() < (mib << 20):
                f.write(block)
            f.truncate(mib << 20)
        size = os.path.getsize(big)
        os.remove(os.path.join(agent, name))

        incoming = os.path.join(work, 'data', 'incoming')
        shutil.copy(small_copy, os.path.join(agent, 'left.fsi'))
        base = agent_run()
        shutil.copy(big, os.path.join(agent, 'left.fsi'))
        subprocess.run(['sync'])
        with_big = agent_run()
        assert not os.path.exists(os.path.join(agent, 'left.fsi')), 'the big file was not sent'
        agent_seconds = with_big - base

        # curl: accept gives a transfer id for a key, then the file goes by PUT -T.
        key = 'bench_curl_key'
        url = 'http://127.0.0.1:%d/incoming/' % port
        status, reply, tid = qv_proc.upload_accept(port, key, None)
        assert status == 200 and tid is not None, (status, reply)
        t0 = time.monotonic()
        out = subprocess.run(['curl', '-s', '-0', '-T', big, '-o', '/dev/null', '-w', '%{http_code}',
                              url + 'transfer?key=%s&transfer_id=%d' % (key, tid)], capture_output=True, text=True, check=True)
        curl_seconds = time.monotonic() - t0
        assert out.stdout == '200', out.stdout
        version = subprocess.run(['curl', '--version'], capture_output=True, text=True).stdout.split('\n')[0]
        mb = size / 1e6
        print('file: %d bytes' % size)
        print('agent (scanner.upload): %.2f s, %.1f MB/s' % (agent_seconds, mb / agent_seconds))
        print('curl -T (%s): %.2f s, %.1f MB/s' % (version.split(' (')[0], curl_seconds, mb / curl_seconds))
        print('ratio agent/curl: %.2f' % (curl_seconds / agent_seconds))
    finally:
        qv_proc.stop(server, timeout=30)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == '__main__':
    main()
