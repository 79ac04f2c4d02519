// tests/src/ipw/ipw_mail_support.h — the mail peers of the wrapper tests: a test CA and server
// certificate made by openssl, an aiosmtpd sink (AUTH PLAIN, LOGIN and CRAM-MD5; STARTTLS or
// implicit TLS) that files every envelope, and Python's email package as the reader.
#pragma once
#include <string>

#include "tests/src/ipw/ipw_test_support.h"

namespace mailtest {

//! ca.pem, server.pem and server.key (for 127.0.0.1 and localhost) in `dir`; false on failure.
inline bool MakeCertificates(const std::string& dir) {
  std::string cmd =
      "cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=qv test CA' "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' "
      ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && openssl x509 -req -in server.csr "
      "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1 && echo ok";
  return ipwtest::Shell(cmd).find("ok") != std::string::npos;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

//! The sink: each message as <n>.eml with <n>.env (MAIL FROM, then one RCPT per line).
inline const char* kSinkScript = R"PY(
import asyncio, base64, hashlib, hmac, os, signal, ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword, MISSING

out, mode, port, certdir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
USER, PASSWORD = 'mailer', 's3cret'
count = [0]

class Sink:
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        n = count[0]
        with open(os.path.join(out, '%d.eml' % n), 'wb') as f:
            f.write(envelope.original_content)
        with open(os.path.join(out, '%d.env' % n), 'w') as f:
            f.write(envelope.mail_from + '\n' + '\n'.join(envelope.rcpt_tos) + '\n')
        return '250 OK queued as %d' % n

    async def auth_CRAM__MD5(self, server, args):
        challenge = b'<1896.697170952@qv.test>'
        response = await server.challenge_auth(challenge, encode_to_b64=True)
        if response is MISSING:
            return AuthResult(success=False, handled=False)
        user, _, digest = response.decode().partition(' ')
        good = hmac.new(PASSWORD.encode(), challenge, hashlib.md5).hexdigest()
        return AuthResult(success=(user == USER and digest == good), handled=False)

def check(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        return AuthResult(success=(auth_data.login.decode() == USER and auth_data.password.decode() == PASSWORD))
    return AuthResult(success=False, handled=False)

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(os.path.join(certdir, 'server.pem'), os.path.join(certdir, 'server.key'))
kw = dict(hostname='127.0.0.1', port=port, authenticator=check, auth_require_tls=(mode == 'starttls'),
          data_size_limit=0)
if mode == 'starttls':
    kw['tls_context'] = ctx
    kw['require_starttls'] = False
elif mode == 'implicit':
    kw['ssl_context'] = ctx
c = Controller(Sink(), **kw)
c.start()
open(os.path.join(out, 'ready'), 'w').write('ok')
signal.sigwait({signal.SIGTERM, signal.SIGINT})
c.stop()
)PY";

//! An aiosmtpd sink on a free loopback port: mode "plain", "starttls" or "implicit".
class SmtpSink {
 public:
  SmtpSink(const qvtest::TempDir& dir, const std::string& mode, const std::string& certDir) : m_out(dir.file("sink-" + mode)) {
    ::mkdir(m_out.c_str(), 0700);
    WriteText(dir.file("sink.py"), kSinkScript);
    m_port = ipwtest::FreePort();
    m_peer.start({"/usr/bin/python3", dir.file("sink.py"), m_out, mode, std::to_string(m_port), certDir}, dir.file("sink-" + mode + ".log"));
    for (int i = 0; i < 300 && ipwtest::ReadFile(m_out + "/ready").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_ready = m_peer.waitForPort(m_port);
  }
  bool ready() const { return m_ready; }
  int port() const { return m_port; }
  const std::string& folder() const { return m_out; }
  std::string message(int n) const { return ipwtest::ReadFile(m_out + "/" + std::to_string(n) + ".eml"); }
  std::string envelope(int n) const { return ipwtest::ReadFile(m_out + "/" + std::to_string(n) + ".env"); }
  std::string messagePath(int n) const { return m_out + "/" + std::to_string(n) + ".eml"; }

 private:
  std::string m_out;
  int m_port = 0;
  bool m_ready = false;
  ipwtest::Peer m_peer;
};

//! Runs a Python snippet with `path` as sys.argv[1]; its output.
inline std::string Python(const qvtest::TempDir& dir, const std::string& code, const std::string& arg = "") {
  std::string script = dir.file("check.py");
  WriteText(script, code);
  return ipwtest::Shell("/usr/bin/python3 '" + script + "' '" + arg + "' 2>&1");
}

//! What Python's email package reads from a message file: one line per fact.
inline const char* kReadMessage = R"PY(
import sys, email, hashlib
from email import policy
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
print('subject=' + str(msg['Subject']))
for h in ('From', 'To', 'Cc', 'Bcc'):
    if msg[h] is not None:
        print(h.lower() + '=' + ', '.join(a.addr_spec for a in msg[h].addresses))
print('type=' + msg.get_content_type())
for part in msg.walk():
    if part.is_multipart():
        print('multipart=' + part.get_content_type())
        continue
    payload = part.get_payload(decode=True) or b''
    line = 'part=%s md5=%s' % (part.get_content_type(), hashlib.md5(payload).hexdigest())
    if part.get_filename():
        line += ' name=' + part.get_filename()
    if part['Content-ID']:
        line += ' cid=' + part['Content-ID'].strip('<>')
    print(line)
    if part.get_content_maintype() == 'text':
        print('text=' + repr(part.get_content()))
)PY";

}  // namespace mailtest

namespace mailtest {

//! dovecot -F with its own configuration in the test's folder: passwd-file users ann (pw1) and
//! bob (pw2), maildir, IMAP, IMAPS, POP3 and POP3S on free loopback ports, the ACL plugin, and
//! the test CA's server certificate. As root the login and internal users are dovecot's own and
//! mail belongs to nobody; otherwise everything runs as the current user.
class Dovecot {
 public:
  Dovecot(const qvtest::TempDir& dir, const std::string& certDir) {
    std::string base = dir.file("dovecot");
    ::mkdir(base.c_str(), 0755);
    ::mkdir((base + "/mail").c_str(), 0755);
    ::mkdir((base + "/home").c_str(), 0755);
    bool root = ::geteuid() == 0;
    std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
    std::string user = ipwtest::Shell("id -un");
    if (!user.empty() && user.back() == '\n') user.pop_back();
    std::string group = ipwtest::Shell("id -gn");
    if (!group.empty() && group.back() == '\n') group.pop_back();
    std::string internal = user, internalGroup = group, login = user;
    if (root) {
      // Login processes must not run as root and mail not as uid 0; the test's folder lets
      // them pass through.
      ::chmod(dir.path().c_str(), 0711);
      uid = "65534";
      gid = "65534";
      internal = "dovecot";
      internalGroup = "dovecot";
      login = "dovenull";
      ipwtest::Shell("chown 65534:65534 '" + base + "/mail' '" + base + "/home'");
      ipwtest::Shell("cp '" + certDir + "/server.key' '" + base + "/server.key' && chmod 600 '" + base + "/server.key'");
    } else {
      ipwtest::Shell("cp '" + certDir + "/server.key' '" + base + "/server.key'");
    }
    imap = ipwtest::FreePort();
    imaps = ipwtest::FreePort();
    pop3 = ipwtest::FreePort();
    pop3s = ipwtest::FreePort();
    WriteText(base + "/passwd", "ann:{PLAIN}pw1::\nbob:{PLAIN}pw2::\n");
    std::string conf =
        "protocols = imap pop3\nlisten = 127.0.0.1\nbase_dir = " + base + "/run\nstate_dir = " + base +
        "/state\nlog_path = " + base + "/dovecot.log\ndefault_internal_user = " + internal +
        "\ndefault_internal_group = " + internalGroup + "\ndefault_login_user = " + login +
        "\nfirst_valid_uid = 0\nssl = yes\nssl_cert = <" + certDir + "/server.pem\nssl_key = <" + base +
        "/server.key\ndisable_plaintext_auth = no\nauth_mechanisms = plain login apop\n"
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + base + "/passwd\n}\n"
        "userdb {\n  driver = static\n  args = uid=" + uid + " gid=" + gid + " home=" + base + "/home/%u\n}\n"
        "mail_location = maildir:" + base + "/mail/%u\n"
        "service imap-login {\n  inet_listener imap {\n    port = " + std::to_string(imap) +
        "\n  }\n  inet_listener imaps {\n    port = " + std::to_string(imaps) + "\n    ssl = yes\n  }\n}\n"
        "service pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(pop3) +
        "\n  }\n  inet_listener pop3s {\n    port = " + std::to_string(pop3s) + "\n    ssl = yes\n  }\n}\n"
        "service anvil {\n  chroot =\n}\n"
        "mail_plugins = acl\nprotocol imap {\n  mail_plugins = $mail_plugins imap_acl\n}\n"
        "plugin {\n  acl = vfile\n}\n";
    WriteText(base + "/dovecot.conf", conf);
    m_log = base + "/dovecot.log";
    m_peer.start({"/usr/sbin/dovecot", "-F", "-c", base + "/dovecot.conf"}, base + "/dovecot.out");
    m_ready = m_peer.waitForPort(imap) && m_peer.waitForPort(pop3) && m_peer.waitForPort(imaps) && m_peer.waitForPort(pop3s);
  }
  bool ready() const { return m_ready; }
  std::string log() const { return ipwtest::ReadFile(m_log); }
  static bool available() { return ::access("/usr/sbin/dovecot", X_OK) == 0; }

  int imap = 0, imaps = 0, pop3 = 0, pop3s = 0;

 private:
  std::string m_log;
  bool m_ready = false;
  ipwtest::Peer m_peer;
};

}  // namespace mailtest
