// netkit/nk_ftps.cpp — the FTP client with TLS over the transport.
#include "netkit/nk_ftps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "netkit/nk_transport.h"

namespace netkit {

namespace {
using FT = FTPS_Ids;

// Results travel as plain int, where 0 is success, so codes made here and codes returned by the
// transport can be passed on alike.
int ftpCode(ResultKind k) { return static_cast<int>(k); }

// Splits on runs of spaces and tabs, so no word is empty. When given, starts receives the byte
// offset of each word, which lets a caller take the rest of the line from some word on with its
// inner spaces intact.
std::vector<std::string> ftpWords(const std::string& line, std::vector<size_t>* starts) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back(line.substr(b, i - b));
    if (starts != nullptr) starts->push_back(b);
  }
  return out;
}

// Accepts digits only, so an empty text, a sign or a blank fails. The limit of 18 digits keeps the
// value below 10^18, which fits int64_t without an overflow check. On failure out is left
// untouched.
bool ftpNumber(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Matches the English three-letter names in any case; "March" or "Ma" fails on its length.
bool ftpIsMonth(const std::string& s) {
  static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return false;
  std::string l = s;
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* m : months)
    if (l == m) return true;
  return false;
}

// A CR or LF inside an argument would end the command early and make the server read the rest as a
// further command, so text bound for a command line is tested with this first.
bool ftpHasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }
}  // namespace

// Turns one listing line into out. False means the line gives no entry: it is blank, a "total"
// line, the listed directory itself or its parent, or an MLSD line without a name. A line in an
// unknown layout still gives an entry, with its last word as the name.
bool ftpParseListLine(const std::string& raw, bool mlsd, FtpDirEntry& out) {
  out = FtpDirEntry();
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return false;
  out.entry = line;
  if (mlsd) {
    // The facts end at the first "; " and the name is all that follows. In "type=file;size=12; a
    // b.txt" sp is 17, so facts is "type=file;size=12" and the name, from 19 on, is "a b.txt".
    // Without "; " the first space divides the two; without any space there is no name and the
    // line is dropped at the end.
    size_t sp = line.find("; ");
    size_t nameAt = sp == std::string::npos ? (line.find(' ') == std::string::npos ? std::string::npos : line.find(' ') + 1) : sp + 2;
    std::string facts = line.substr(0, sp == std::string::npos ? (nameAt == std::string::npos ? line.size() : nameAt - 1) : sp);
    out.name = nameAt == std::string::npos ? "" : line.substr(nameAt);
    size_t at = 0;
    while (at < facts.size()) {
      size_t semi = facts.find(';', at);
      std::string fact = facts.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
      at = semi == std::string::npos ? facts.size() : semi + 1;
      size_t eq = fact.find('=');
      // A fact without "=" is skipped and the remaining ones still count.
      if (eq == std::string::npos) continue;
      std::string key = fact.substr(0, eq), value = fact.substr(eq + 1);
      // Fact names and the type value are compared in lower case, since servers may write them in
      // either case.
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string lower = value;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "type") {
        // cdir is the listed directory and pdir its parent; neither is an entry of the listing.
        if (lower == "cdir" || lower == "pdir") return false;
        out.isDir = lower == "dir";
      } else if (key == "size" || key == "sizd") {
        int64_t v = 0;
        // A size that is not a plain number leaves the entry's default size in place.
        if (ftpNumber(value, v)) out.size = v;
      } else if (key == "modify") {
        out.time = value;
      }
    }
    return !out.name.empty();
  }
  std::vector<size_t> starts;
  std::vector<std::string> w = ftpWords(line, &starts);
  if (w.empty() || (w[0] == "total" && w.size() <= 2)) return false;
  // Unix: the month, then day and time or year; the size before the month.
  for (size_t m = 3; m + 3 < w.size(); ++m) {
    int64_t size = 0;
    // Both the month and a number right before it are required, so an owner or group called "may"
    // after a non-numeric word is passed over. In "-rw-r--r-- 1 u g 1234 Jan 5 12:30 my file" m
    // stops at 5: the size is w[4] and the name starts at w[8]. Searching for the month also copes
    // with listings that leave out the group.
    if (!ftpIsMonth(w[m]) || !ftpNumber(w[m - 1], size)) continue;
    out.size = size;
    out.isDir = !w[0].empty() && w[0][0] == 'd';
    out.time = w[m] + " " + w[m + 1] + " " + w[m + 2];
    // Cutting the raw line at the word's offset keeps spaces inside the name; joining the words
    // again would lose runs of them.
    out.name = line.substr(starts[m + 3]);
    if (!w[0].empty() && w[0][0] == 'l') {
      // A symbolic link is listed as "name -> target"; only the part before the first arrow is the
      // name.
      size_t arrow = out.name.find(" -> ");
      if (arrow != std::string::npos) out.name = out.name.substr(0, arrow);
    }
    return true;
  }
  // DOS: date, time, <DIR> or size, name.
  if (w.size() >= 4 && w[0].size() >= 8 && (w[0][2] == '-' || w[0][2] == '/')) {
    // In "01-23-24 10:15AM <DIR> My Docs" the dash at offset 2 of the first word marks this
    // layout, and the name is everything from the fourth word on, "My Docs".
    int64_t size = 0;
    if (w[2] == "<DIR>") out.isDir = true;
    else if (ftpNumber(w[2], size)) out.size = size;
    else {
      // The third word is neither a directory mark nor a size, so the layout is not trusted for a
      // time, and the last word serves as the name.
      out.name = w.back();
      return true;
    }
    out.time = w[0] + " " + w[1];
    out.name = line.substr(starts[3]);
    return true;
  }
  // The layout is unknown. The last word is the best guess at a name, and the whole line stays
  // readable in entry.
  out.name = w.back();
  return true;
}

// Returns the port of a passive reply, 1 to 65535, or -1 when the reply does not hold one in the
// expected form.
int ftpPassivePort(const std::string& reply, bool extended) {
  if (extended) {
    size_t open = reply.find('(');
    // The bound on open + 4 keeps the three delimiter reads below inside the string.
    if (open == std::string::npos || open + 4 >= reply.size()) return -1;
    char d = reply[open + 1];
    // The delimiter is whatever character follows the parenthesis, and it must stand three times
    // in a row because the protocol and address fields are empty. "(|||6446|)" gives 6446.
    if (reply[open + 2] != d || reply[open + 3] != d) return -1;
    size_t end = reply.find(d, open + 4);
    if (end == std::string::npos) return -1;
    int64_t port = 0;
    if (!ftpNumber(reply.substr(open + 4, end - open - 4), port) || port < 1 || port > 65535) return -1;
    return static_cast<int>(port);
  }
  // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": six numbers anywhere after the code.
  size_t at = reply.find_first_of("0123456789", 4);
  // The search starts at offset 4 to step over the reply code and its separator. The first four
  // numbers are checked for form but otherwise unused, as the caller connects to the control
  // connection's peer.
  int64_t v[6];
  for (int k = 0; k < 6; ++k) {
    if (at == std::string::npos || at >= reply.size()) return -1;
    size_t end = reply.find_first_not_of("0123456789", at);
    if (end == std::string::npos) end = reply.size();
    if (!ftpNumber(reply.substr(at, end - at), v[k]) || v[k] > 255) return -1;
    // The first five numbers must each be followed directly by a comma; the sixth may be followed
    // by anything or by the end of the reply.
    if (k < 5 && (end >= reply.size() || reply[end] != ',')) return -1;
    at = end + 1;
  }
  // The port comes as high and low byte: "195,80" is 195 * 256 + 80 = 50000.
  int port = static_cast<int>(v[4] * 256 + v[5]);
  return port >= 1 && port <= 65535 ? port : -1;
}

// All that the component keeps between calls. The control connection stays open from logon to
// logoff, while the data connection is opened anew for each transfer. Methods return 0 or a result
// code, with the explanation in detail. A command leaves its answer in lastReply and lastCode,
// which the next command overwrites, so callers must look at them first.
struct FtpsClient::State {
  Transport control, data;
  // Bytes received on the control connection but not yet used as reply lines. They outlive one
  // readReply, so a reply that arrives together with the previous one is not lost.
  LineBuffer lines;
  // startByte is kept as text, checked by its setter and turned into a number by startOffset.
  std::string account, localFile, localHost, password, remoteFile, remoteHost, remotePath, startByte, user = "anonymous";
  // The timeout is in seconds. sslStartMode 0 chooses by port, 1 starts TLS on connecting, 2 uses
  // AUTH TLS and 3 stays in plain text. transferMode 1 is ASCII; the other values leave the
  // session in binary.
  int remotePort = 21, sslStartMode = 0, timeout = 60, transferMode = 0;
  int overwrite = 0, passive = 1;
  ConnectOptions connect;
  TlsOptions tls;
  ByteValue acceptCert, certEncoded, certStore;
  std::string serverPem, lastReply;
  // Stays 0 until a complete reply has been read, so a failed read never shows the code of an
  // earlier command.
  int lastCode = 0;
  // Both are settled by logon: secure makes openData put TLS on the data connection, and mlsd lets
  // listing use MLSD.
  bool secure = false, mlsd = false;
  std::vector<FtpDirEntry> list;
  // getProperty returns a pointer to this for 64-bit properties, so the value holds only until the
  // next such property is read.
  int64_t int64Answer = 0;
  // Atomic because Idle may be read on one thread while a method runs on another.
  std::atomic<bool> busy{false};
  std::vector<char> io;

  // A Timeout of 0 becomes -1, which poll takes as waiting without limit.
  int timeoutMs() const { return timeout > 0 ? timeout * 1000 : -1; }

  // Builds the options for one handshake in a copy, so the defaults filled in here never show up
  // in the properties. SSLCertStore wins over SSLCertEncoded; the latter is handed on as a PEM
  // blob whatever SSLCertStoreType says.
  TlsOptions tlsOptions() const {
    TlsOptions o = tls;
    if (!acceptCert.empty()) o.pinned.assign(acceptCert.data(), acceptCert.size());
    if (!certStore.empty()) o.certStore.assign(certStore.data(), certStore.size());
    else if (!certEncoded.empty()) {
      o.certStore.assign(certEncoded.data(), certEncoded.size());
      o.certStoreType = kStorePemBlob;
    }
    // Without a store a subject has nothing to select from and is dropped; with a store but no
    // subject, "*" is used.
    if (o.certStore.empty()) o.certSubject.clear();
    else if (o.certSubject.empty()) o.certSubject = "*";
    return o;
  }

  // Reads one whole reply into lastReply, its lines joined by CRLF. It returns 0 for any
  // well-formed reply, refusals included, so callers must test lastCode. "211-Features", " MLST",
  // "211 End" is one reply with code 211.
  int readReply(std::string& detail) {
    lastReply.clear();
    lastCode = 0;
    std::string first;
    char buffer[4096];
    for (;;) {
      std::string line;
      bool overlong = false;
      // Lines already buffered are used up first; the socket is read only when no complete line is
      // left.
      while (!lines.takeLine("\r\n", kFtpMaxLine, line, &overlong)) {
        int code = 0;
        size_t n = control.receive(buffer, sizeof buffer, timeoutMs(), &code);
        if (n == 0) {
          // No bytes with code 0 means the wait ran out; any other code is the transport's own
          // reason and is passed on.
          detail = code == 0 ? "No reply within Timeout" : "The control connection broke";
          return code == 0 ? ftpCode(ResultKind::timedOut) : code;
        }
        lines.append(buffer, n);
      }
      // Bounds the memory used for a multi-line reply whose closing line never comes.
      if (lastReply.size() + line.size() > kFtpMaxReplyBytes) {
        detail = "The reply is too long";
        return ftpCode(ResultKind::protocolError);
      }
      if (!lastReply.empty()) lastReply += "\r\n";
      lastReply += line;
      if (first.empty()) {
        // The first line must be three digits followed by a space, a hyphen or nothing. Callers
        // rely on this when they look at lastReply[0].
        if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) || !std::isdigit(static_cast<unsigned char>(line[1])) ||
            !std::isdigit(static_cast<unsigned char>(line[2])) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
          detail = "Malformed reply: " + line.substr(0, 80);
          return ftpCode(ResultKind::protocolError);
        }
        first = line;
        // A space or a bare code makes a one-line reply; a hyphen announces further lines.
        if (line.size() <= 3 || line[3] == ' ') break;
      } else if (line.size() >= 4 && line.compare(0, 3, first, 0, 3) == 0 && line[3] == ' ') {
        // Only the same code followed by a space closes a multi-line reply. Lines that repeat the
        // code with a hyphen, or start with other text, belong to its body.
        break;
      }
    }
    lastCode = std::atoi(first.substr(0, 3).c_str());
    return 0;
  }

  // Sends one line and waits for one reply. The text must be free of line breaks. For a transfer
  // this is only the preliminary reply; finalReply fetches the second one after the data.
  int command(const std::string& text, std::string& detail) {
    if (!control.isOpen()) {
      detail = "Not connected";
      return ftpCode(ResultKind::notConnected);
    }
    std::string line = text + "\r\n";
    if (int rc = control.sendAll(line.data(), line.size(), timeout, detail); rc != 0) return rc;
    return readReply(detail);
  }

  //! A command that must answer a code below 400 (and, when `want` is given, of that first digit).
  int expect(const std::string& text, std::string& detail, char want = 0) {
    if (int rc = command(text, detail); rc != 0) return rc;
    // Without want a 3xx code passes as well; want '2' demands a completed command.
    if (lastCode >= 400 || (want != 0 && lastReply[0] != want)) {
      detail = lastReply;
      return ftpCode(ResultKind::serverRefused);
    }
    return 0;
  }

  // The order follows the protocol: connect, TLS where wanted, greeting, login, protection of the
  // data connections, features, binary type, start directory. A failure after connecting closes
  // the control connection, so Connected reads 1 only after a full logon.
  int logon(std::string& detail) {
    if (control.isOpen()) {
      detail = "Already connected";
      return ftpCode(ResultKind::alreadyConnected);
    }
    if (remoteHost.empty()) {
      detail = "No RemoteHost";
      return ftpCode(ResultKind::resolveFailed);
    }
    // The setters of User, Password and Account take any text, so it is checked here, before
    // anything is sent.
    for (const std::string* s : {&user, &password, &account, &remotePath})
      if (ftpHasLineBreak(*s)) {
        detail = "A line break in the login";
        return ftpCode(ResultKind::badValue);
      }
    ConnectOptions o = connect;
    o.timeoutSec = timeout;
    o.localHost = localHost;
    // Bytes left from an earlier session would otherwise be read as this server's greeting.
    lines.clear();
    if (int rc = control.connect(remoteHost, remotePort, o, detail); rc != 0) return rc;
    // Mode 0 becomes 1 on port 990, where TLS starts before the greeting, and 2 on other ports,
    // such as the default 21.
    int mode = sslStartMode == 0 ? (remotePort == 990 ? 1 : 2) : sslStartMode;
    secure = mode == 1 || mode == 2;
    auto fail = [&](int rc) {
      control.close();
      return rc;
    };
    if (mode == 1) {
      // The server greets only inside TLS in this mode, so the handshake has to come before the
      // first readReply. The certificate is copied before rc is tested, so that it can be looked
      // at after a failed handshake too.
      int rc = control.startTls(remoteHost, tlsOptions(), timeout, detail);
      serverPem = control.peerCertificatePem();
      if (rc != 0) return fail(rc);
    }
    if (int rc = readReply(detail); rc != 0) return fail(rc);
    if (lastCode != 220) {
      detail = lastReply;
      return fail(ftpCode(ResultKind::serverRefused));
    }
    if (mode == 2) {
      // A refusal ends the logon, so the user name and password are not sent in plain text when
      // TLS was asked for.
      if (int rc = expect("AUTH TLS", detail, '2'); rc != 0) return fail(rc);
      int rc = control.startTls(remoteHost, tlsOptions(), timeout, detail);
      serverPem = control.peerCertificatePem();
      if (rc != 0) return fail(rc);
    }
    if (int rc = command("USER " + user, detail); rc != 0) return fail(rc);
    // The server decides how much it wants: 230 right after USER skips both steps, 331 asks for
    // the password, and 332, after either command, asks for the account.
    if (lastCode == 331) {
      if (int rc = command("PASS " + password, detail); rc != 0) return fail(rc);
    }
    if (lastCode == 332) {
      if (int rc = command("ACCT " + account, detail); rc != 0) return fail(rc);
    }
    // 230 means logged in; 202 is the answer of a server that finds ACCT superfluous.
    if (lastCode != 230 && lastCode != 202) {
      detail = lastReply;
      return fail(ftpCode(ResultKind::serverRefused));
    }
    if (secure) {
      // PBSZ has to precede PROT, and with TLS its size is 0. PROT P makes the server expect TLS
      // on data connections, which is what openData does when secure is set.
      if (int rc = expect("PBSZ 0", detail); rc != 0) return fail(rc);
      if (int rc = expect("PROT P", detail); rc != 0) return fail(rc);
    }
    mlsd = false;
    // FEAT is optional: a refusal only leaves mlsd false, and listing falls back to LIST.
    if (command("FEAT", detail) == 0 && lastCode == 211) {
      std::string upper = lastReply;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Feature lines start with one space, so searching for the line break and that space finds
      // the name only at the start of a feature, not inside another one's text.
      mlsd = upper.find("\r\n MLST") != std::string::npos || upper.find("\r\n MLSD") != std::string::npos;
    }
    // Binary is the session's resting state; withType leaves it for an ASCII transfer and comes
    // back to it.
    if (int rc = expect("TYPE I", detail); rc != 0) return fail(rc);
    if (!remotePath.empty()) {
      if (int rc = expect("CWD " + remotePath, detail); rc != 0) return fail(rc);
    }
    std::string keep = lastReply;
    lastReply = keep;
    return 0;
  }

  // Both connections are closed whatever the server answers. A server that hangs up on QUIT
  // instead of replying counts as a normal logoff, and so does a call without a connection.
  int logoff(std::string& detail) {
    int rc = 0;
    if (control.isOpen()) rc = command("QUIT", detail);
    data.close();
    control.close();
    lines.clear();
    return rc == ftpCode(ResultKind::connectionClosed) ? 0 : rc;
  }

  //! Opens the data connection for `cmd` (after REST when `rest` > 0) and reads its preliminary
  //! reply; on success the data connection is ready (TLS if protected).
  int openData(const std::string& cmd, int64_t rest, std::string& detail) {
    if (!control.isOpen()) {
      detail = "Not connected";
      return ftpCode(ResultKind::notConnected);
    }
    // A transfer that ended early may have left its data connection behind.
    data.close();
    int listenFd = -1;
    // Closes the listening socket on every way out. It holds a reference, so it sees the
    // descriptor that is stored in listenFd later on.
    struct ListenCloser {
      int& fd;
      ~ListenCloser() {
        if (fd >= 0) ::close(fd);
      }
    } closer{listenFd};
    std::string host = control.peerAddress();
    if (passive) {
      // -1 means no port yet. EPSV is tried first as it works for IPv4 and IPv6; a refusal or an
      // unreadable reply leads to PASV.
      int port = -1;
      if (command("EPSV", detail) == 0 && lastCode == 229) port = ftpPassivePort(lastReply, true);
      if (port < 0) {
        if (int rc = expect("PASV", detail, '2'); rc != 0) return rc;
        // Whatever address the reply names, the data goes to the server we are talking to.
        port = ftpPassivePort(lastReply, false);
      }
      if (port < 0) {
        detail = "No port in the passive reply: " + lastReply;
        return ftpCode(ResultKind::protocolError);
      }
      ConnectOptions o = connect;
      o.timeoutSec = timeout;
      o.localHost = localHost;
      // In passive mode the connection is made before the transfer command is sent, through the
      // same proxy settings as the control connection.
      if (int rc = data.connect(host, port, o, detail); rc != 0) return rc;
    } else {
      // Active mode listens on the local address of the control connection, one the server is
      // already talking to. A colon in it marks IPv6.
      std::string local = control.localAddress();
      bool v6 = local.find(':') != std::string::npos;
      listenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then
      // reads which it was.
      sockaddr_storage a{};
      socklen_t len = 0;
      if (v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&a);
        s6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, local.c_str(), &s6->sin6_addr);
        len = sizeof *s6;
      } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&a);
        s4->sin_family = AF_INET;
        inet_pton(AF_INET, local.c_str(), &s4->sin_addr);
        len = sizeof *s4;
      }
      if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listenFd, 1) != 0 ||
          ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        detail = std::string("Cannot listen for the data connection: ") + std::strerror(errno);
        return ftpCode(ResultKind::listenFailed);
      }
      int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
      // In EPRT 1 stands for IPv4 and 2 for IPv6.
      std::string eprt = "EPRT |" + std::string(v6 ? "2" : "1") + "|" + local + "|" + std::to_string(port) + "|";
      if (command(eprt, detail) != 0 || lastCode >= 400) {
        // PORT can only express IPv4 addresses, so IPv6 has nothing to fall back on.
        if (v6) {
          detail = lastReply;
          return ftpCode(ResultKind::serverRefused);
        }
        // Port 50000 is sent as 195,80. The replacement of dots by commas starts at offset 5, just
        // past "PORT ".
        std::string portCmd = "PORT " + local + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
        std::replace(portCmd.begin() + 5, portCmd.end(), '.', ',');
        if (int rc = expect(portCmd, detail, '2'); rc != 0) return rc;
      }
    }
    // REST applies to the command right after it, so it is sent last before the transfer command,
    // once the data connection has been arranged. 350 is the only answer that confirms the offset.
    if (rest > 0) {
      if (int rc = command("REST " + std::to_string(rest), detail); rc != 0) return rc;
      if (lastCode != 350) {
        detail = lastReply;
        data.close();
        return ftpCode(ResultKind::serverRefused);
      }
    }
    if (int rc = command(cmd, detail); rc != 0) {
      data.close();
      return rc;
    }
    // A transfer has to be announced with a 1xx reply. A code from 400 up is a refusal; a 2xx or
    // 3xx here does not fit the protocol, since the data and the final reply are still to come.
    if (lastCode >= 400 || lastReply[0] != '1') {
      detail = lastReply;
      data.close();
      return lastCode >= 400 ? ftpCode(ResultKind::serverRefused) : ftpCode(ResultKind::protocolError);
    }
    if (!passive) {
      // In active mode the server connects to us. A connection made before this point waits in the
      // listen queue, and poll bounds the wait for a later one.
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs()) <= 0) {
        detail = "The server did not open the data connection";
        return ftpCode(ResultKind::timedOut);
      }
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        detail = std::string("Accept failed: ") + std::strerror(errno);
        return ftpCode(ResultKind::connectFailed);
      }
      data.adopt(fd);
    }
    if (secure) {
      // Some servers accept a protected data connection only if it resumes the TLS session of the
      // control connection, so this must come before the handshake. The handshake is given
      // remoteHost, as on the control connection, not the peer's numeric address.
      data.resumeSessionOf(control);
      if (int rc = data.startTls(remoteHost, tlsOptions(), timeout, detail); rc != 0) return rc;
    }
    return 0;
  }

  //! Reads the data connection to its end into `sink`, then the final reply.
  int receiveData(const std::function<bool(const char*, size_t)>& sink, std::string& detail) {
    // Buffers belong to the component: thread-local ones would grow every thread's static TLS.
    if (io.empty()) io.resize(256 * 1024);
    char* buffer = io.data();
    int rc = 0;
    for (;;) {
      int code = 0;
      size_t n = data.receive(buffer, io.size(), timeoutMs(), &code);
      if (n == 0) {
        // Closing the connection is how FTP marks the end of the data, so this code is the normal
        // end here and not an error.
        if (code == ftpCode(ResultKind::connectionClosed)) break;
        rc = code == 0 ? ftpCode(ResultKind::timedOut) : code;
        detail = code == 0 ? "No data within Timeout" : "The data connection broke";
        break;
      }
      // A false from the sink stops the transfer: the disk write fell short or a listing limit was
      // reached. listing turns the code into tooLarge for its own limits.
      if (!sink(buffer, n)) {
        rc = ftpCode(ResultKind::fileFailed);
        detail = "Cannot keep the data";
        break;
      }
    }
    data.close();
    if (rc != 0) return rc;
    // The end of the data alone does not tell a complete transfer from one the server gave up;
    // only the final reply does.
    return finalReply(detail);
  }

  // Sends from the file's current position to its end, so upload seeks first when it resumes.
  int sendData(std::FILE* in, std::string& detail) {
    // Buffers belong to the component: thread-local ones would grow every thread's static TLS.
    if (io.empty()) io.resize(256 * 1024);
    char* buffer = io.data();
    int rc = 0;
    for (;;) {
      size_t n = std::fread(buffer, 1, io.size(), in);
      if (n == 0) {
        // fread returns 0 both at the end of the file and on an error; a read error must not pass
        // for a complete upload.
        if (std::ferror(in)) {
          rc = ftpCode(ResultKind::fileFailed);
          detail = "Cannot read the local file";
        }
        break;
      }
      if ((rc = data.sendAll(buffer, n, timeout, detail)) != 0) break;
    }
    // The close tells the server that the file is complete, so it has to follow the last byte. The
    // wait is 60 seconds when Timeout is 0, so this step stays bounded even then. After an error
    // the connection is simply closed.
    if (rc == 0) data.closeAfterSending(timeoutMs() > 0 ? timeoutMs() : 60000);
    else data.close();
    if (rc != 0) return rc;
    return finalReply(detail);
  }

  // Reads the second reply of a transfer. It comes after the data connection has ended, so both
  // callers close that first.
  int finalReply(std::string& detail) {
    if (int rc = readReply(detail); rc != 0) return rc;
    if (lastCode >= 400) {
      detail = lastReply;
      return ftpCode(ResultKind::serverRefused);
    }
    return 0;
  }

  // Runs body in ASCII type when TransferMode is 1 and returns to binary afterwards, also when
  // body failed.
  int withType(const std::function<int()>& body, std::string& detail) {
    bool ascii = transferMode == 1;
    if (ascii) {
      if (int rc = expect("TYPE A", detail); rc != 0) return rc;
    }
    int rc = body();
    if (ascii && control.isOpen()) {
      // The outcome of the reset is dropped so that body's result and detail survive. The reset
      // does replace lastReply, so body must take what it needs from the replies itself.
      std::string ignored;
      expect("TYPE I", ignored);
    }
    return rc;
  }

  // The short form sends NLST and gets names only; the long form uses MLSD if FEAT announced it,
  // else LIST. RemoteFile, when set, is the argument. The old list is gone even when the call
  // fails.
  int listing(bool longForm, std::string& detail) {
    list.clear();
    if (ftpHasLineBreak(remoteFile)) {
      detail = "A line break in RemoteFile";
      return ftpCode(ResultKind::badValue);
    }
    bool useMlsd = longForm && mlsd;
    std::string cmd = useMlsd ? "MLSD" : longForm ? "LIST" : "NLST";
    if (!remoteFile.empty()) cmd += " " + remoteFile;
    if (int rc = openData(cmd, 0, detail); rc != 0) return rc;
    LineBuffer text;
    size_t total = 0;
    bool tooMuch = false;
    // Moves the complete lines in text to the list. It runs after each received block, so an
    // unfinished line waits in text for its remainder; the last call, with flush set, ends that
    // line itself.
    auto take = [&](bool flush) {
      // The last line may come without its end.
      if (flush && text.size() > 0) text.append("\r\n", 2);
      std::string line;
      bool overlong = false;
      while (text.takeLine("\r\n", kFtpMaxLine, line, &overlong)) {
        if (list.size() >= kFtpMaxEntries) {
          tooMuch = true;
          return;
        }
        FtpDirEntry e;
        // An NLST line is nothing but a name, so it is not parsed and its size is given as 0.
        if (!longForm) {
          if (line.empty()) continue;
          e.entry = e.name = line;
          e.size = 0;
          list.push_back(std::move(e));
        } else if (ftpParseListLine(line, useMlsd, e)) {
          list.push_back(std::move(e));
        }
      }
    };
    int rc = receiveData(
        [&](const char* p, size_t n) {
          total += n;
          // Returning false makes receiveData stop with fileFailed, which the test after the
          // transfer replaces by tooLarge.
          if (total > kFtpMaxListingBytes || tooMuch) return false;
          text.append(p, n);
          take(false);
          return !tooMuch;
        },
        detail);
    take(true);
    if (rc != 0 && (total > kFtpMaxListingBytes || tooMuch)) {
      detail = "The listing is too long";
      return ftpCode(ResultKind::tooLarge);
    }
    return rc;
  }

  // The setter admits only numbers or an empty text, so the fallback to 0 stands for an empty
  // StartByte, meaning from the beginning.
  int64_t startOffset() const {
    int64_t v = 0;
    return ftpNumber(startByte, v) ? v : 0;
  }

  // Without a start offset the data goes to a temporary file that replaces LocalFile only after
  // full success, so a failure leaves an existing file as it was. With an offset LocalFile is
  // continued in place, and a failure leaves what has arrived so far.
  int download(std::string& detail) {
    if (localFile.empty() || remoteFile.empty() || ftpHasLineBreak(remoteFile)) {
      detail = "LocalFile and RemoteFile are needed";
      return ftpCode(ResultKind::badValue);
    }
    int64_t rest = startOffset();
    struct stat st {};
    bool exists = ::stat(localFile.c_str(), &st) == 0;
    // Overwrite matters only for a download from the beginning; resuming is expected to find the
    // file.
    if (exists && rest == 0 && !overwrite) {
      detail = localFile + " exists";
      return ftpCode(ResultKind::fileExists);
    }
    std::FILE* out = nullptr;
    std::string temp;
    if (rest > 0) {
      // "r+b" keeps the contents that "wb" would wipe. Cutting at the offset drops whatever lies
      // behind it: with StartByte 1000 a file of 1500 bytes keeps its first 1000, and the new data
      // follows them.
      out = std::fopen(localFile.c_str(), exists ? "r+b" : "wb");
      if (out != nullptr && (ftruncate(fileno(out), rest) != 0 || fseeko(out, rest, SEEK_SET) != 0)) {
        std::fclose(out);
        out = nullptr;
      }
    } else {
      // mkstemp needs the six X at the end and writes the chosen name into temp. Being in the same
      // directory as LocalFile, the file can be renamed onto it within one file system.
      temp = localFile + ".partXXXXXX";
      int fd = mkstemp(temp.data());
      if (fd >= 0) out = fdopen(fd, "wb");
      // A successful fdopen takes over the descriptor; when it fails the descriptor is still ours
      // to close.
      if (out == nullptr && fd >= 0) ::close(fd);
    }
    if (out == nullptr) {
      if (!temp.empty()) std::remove(temp.c_str());
      detail = "Cannot write " + localFile;
      return ftpCode(ResultKind::fileFailed);
    }
    int rc = withType(
        [&] {
          if (int r = openData("RETR " + remoteFile, rest, detail); r != 0) return r;
          return receiveData([&](const char* p, size_t n) { return std::fwrite(p, 1, n, out) == n; }, detail);
        },
        detail);
    // Buffered data is written out by fclose, so a full disk may show only here. The result has to
    // be known before the rename.
    bool closed = std::fclose(out) == 0;
    if (rc == 0 && !closed) {
      rc = ftpCode(ResultKind::fileFailed);
      detail = "Cannot write " + localFile;
    }
    if (!temp.empty()) {
      // rename replaces an existing LocalFile in one step, so readers find either the old or the
      // new contents.
      if (rc == 0 && std::rename(temp.c_str(), localFile.c_str()) != 0) {
        rc = ftpCode(ResultKind::fileFailed);
        detail = "Cannot write " + localFile;
      }
      if (rc != 0) std::remove(temp.c_str());
    }
    return rc;
  }

  // Serves STOR, APPE and STOU. Only STOR heeds StartByte and Overwrite; STOU needs no RemoteFile,
  // as the server picks the name.
  int upload(const char* verb, std::string& detail) {
    bool unique = std::strcmp(verb, "STOU") == 0;
    if (localFile.empty() || (!unique && remoteFile.empty()) || ftpHasLineBreak(remoteFile)) {
      detail = "LocalFile and RemoteFile are needed";
      return ftpCode(ResultKind::badValue);
    }
    int64_t rest = std::strcmp(verb, "STOR") == 0 ? startOffset() : 0;
    if (std::strcmp(verb, "STOR") == 0 && rest == 0 && !overwrite) {
      // 213 carries a size and so proves that the file exists. Any other code lets the upload go
      // on; only a failed exchange ends it here.
      if (int rc = command("SIZE " + remoteFile, detail); rc != 0) return rc;
      if (lastCode == 213) {
        detail = remoteFile + " exists on the server";
        return ftpCode(ResultKind::fileExists);
      }
    }
    std::FILE* in = std::fopen(localFile.c_str(), "rb");
    // The local file skips the same number of bytes that REST makes the server skip, so both sides
    // continue at one offset.
    if (in == nullptr || (rest > 0 && fseeko(in, rest, SEEK_SET) != 0)) {
      if (in != nullptr) std::fclose(in);
      detail = "Cannot read " + localFile;
      return ftpCode(ResultKind::fileFailed);
    }
    std::string cmd = unique ? std::string("STOU") : std::string(verb) + " " + remoteFile;
    int rc = withType(
        [&] {
          if (int r = openData(cmd, rest, detail); r != 0) return r;
          if (unique) {
            // "150 FILE: name" (RFC 1123) or the name in quotes.
            size_t at = lastReply.find("FILE: ");
            // The name has to be taken now, since the final reply read in sendData overwrites
            // lastReply. In "150 FILE: abc" the match is at 4 and the name starts at 10.
            // RemoteFile then names the stored file.
            if (at != std::string::npos) remoteFile = lastReply.substr(at + 6, lastReply.find_first_of("\r\n", at) - at - 6);
          }
          return sendData(in, detail);
        },
        detail);
    std::fclose(in);
    return rc;
  }
};

// The state is owned through a plain pointer and deleted in the destructor.
FtpsClient::FtpsClient(EventSink sink, void* owner) : Component(sink, owner), m_state(new State) {
  m_state->tls.certStoreType = kStorePemBlob;
}

// Ends an open session with QUIT, which can wait for the server's reply as long as Timeout allows.
// There is nobody left to report an error to, so it is dropped.
FtpsClient::~FtpsClient() {
  std::string ignored;
  if (m_state->control.isOpen()) m_state->logoff(ignored);
  delete m_state;
}

const PropertyInfo* FtpsClient::properties(int* count) const {
  *count = static_cast<int>(sizeof kFTPSProperties / sizeof kFTPSProperties[0]);
  return kFTPSProperties;
}

const MethodInfo* FtpsClient::methods(int* count) const {
  *count = static_cast<int>(sizeof kFTPSMethods / sizeof kFTPSMethods[0]);
  return kFTPSMethods;
}

// Callers receive a pointer, so the text is copied to m_answer, which outlives temporaries such as
// a piece cut from a reply. The pointer holds until the next answer.
const void* FtpsClient::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Most settings are only stored for later use. Command, Connected and, while connected, RemotePath
// talk to the server right away and can fail with its reply.
int FtpsClient::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  State& s = *m_state;
  // For integers length is the value itself and not a size, so no text may be built from it.
  std::string text = value != nullptr && info.kind != ValueKind::integer ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  const int bad = ftpCode(ResultKind::badValue);
  std::string detail;
  switch (info.id) {
    case FT::kAccount: s.account = text; return 0;
    case FT::kCommand: {
      if (text.empty() || ftpHasLineBreak(text)) return result(ResultKind::badValue, "Command must be one line");
      int rc = s.command(text, detail);
      if (rc == 0 && s.lastCode >= 400) return result(ResultKind::serverRefused, s.lastReply.c_str());
      return rc == 0 ? 0 : result(rc, detail.c_str());
    }
    case FT::kConnected: {
      // Setting Connected to true on an open session does nothing, whereas logon would report
      // alreadyConnected.
      int rc = length != 0 ? (s.control.isOpen() ? 0 : s.logon(detail)) : s.logoff(detail);
      return rc == 0 ? 0 : result(rc, detail.c_str());
    }
    case FT::kFirewallAutoDetect: s.connect.firewallAutoDetect = length != 0; return 0;
    case FT::kFirewallType:
      if (length != kFirewallNone && length != kFirewallTunnel && length != kFirewallSocks4 && length != kFirewallSocks5 &&
          length != kFirewallSocks4a)
        return bad;
      s.connect.firewallType = length;
      return 0;
    case FT::kFirewallHost: s.connect.firewallHost = text; return 0;
    case FT::kFirewallPassword: s.connect.firewallPassword = text; return 0;
    case FT::kFirewallPort:
      if (length < 0 || length > 65535) return bad;
      s.connect.firewallPort = length;
      return 0;
    case FT::kFirewallUser: s.connect.firewallUser = text; return 0;
    case FT::kLocalFile: s.localFile = text; return 0;
    case FT::kLocalHost: s.localHost = text; return 0;
    case FT::kOverwrite: s.overwrite = length != 0; return 0;
    case FT::kPassive: s.passive = length != 0; return 0;
    case FT::kPassword: s.password = text; return 0;
    case FT::kRemoteFile:
      if (ftpHasLineBreak(text)) return bad;
      s.remoteFile = text;
      return 0;
    case FT::kRemoteHost: s.remoteHost = text; return 0;
    case FT::kRemotePath: {
      if (ftpHasLineBreak(text)) return bad;
      // While connected the path is stored only after the server has accepted it. Otherwise it
      // waits for the CWD at the end of logon.
      if (s.control.isOpen() && !text.empty()) {
        int rc = s.expect("CWD " + text, detail);
        if (rc != 0) return result(rc, detail.c_str());
      }
      s.remotePath = text;
      return 0;
    }
    case FT::kRemotePort:
      if (length < 1 || length > 65535) return bad;
      s.remotePort = length;
      return 0;
    // Assigned by length and not as a C string, so binary contents with zero bytes stay whole.
    case FT::kSSLAcceptServerCertEncoded: s.acceptCert.assign(value, static_cast<size_t>(length)); return 0;
    case FT::kSSLCertEncoded: s.certEncoded.assign(value, static_cast<size_t>(length)); return 0;
    case FT::kSSLCertStore: s.certStore.assign(value, static_cast<size_t>(length)); return 0;
    case FT::kSSLCertStorePassword: s.tls.certStorePassword = text; return 0;
    case FT::kSSLCertStoreType:
      if (length != kStorePkcs12File && length != kStorePkcs12Blob && length != kStorePemFile && length != kStorePemBlob) return bad;
      s.tls.certStoreType = length;
      return 0;
    case FT::kSSLCertSubject: s.tls.certSubject = text; return 0;
    case FT::kSSLStartMode:
      if (length < 0 || length > 3) return bad;
      s.sslStartMode = length;
      return 0;
    case FT::kStartByte: {
      int64_t v = 0;
      // An empty text resets the offset to the beginning.
      if (!text.empty() && !ftpNumber(text, v)) return bad;
      s.startByte = text;
      return 0;
    }
    case FT::kTimeout:
      if (length < 0) return bad;
      s.timeout = length;
      return 0;
    case FT::kTransferMode:
      if (length < 0 || length > 2) return bad;
      s.transferMode = length;
      return 0;
    case FT::kUser: s.user = text; return 0;
    default: return ftpCode(ResultKind::readOnlyProperty);
  }
}

// Integers are answered through length with a null pointer, text and bytes as pointer and length,
// 64-bit values as a pointer to int64Answer. FileExists, FileSize, FileTime and RemotePath may
// send a command on each read, which also changes LastReply.
const void* FtpsClient::getProperty(const PropertyInfo& info, int index, int* length) {
  State& s = *m_state;
  auto num = [&](int64_t v) -> const void* {
    *length = static_cast<int>(v);
    return nullptr;
  };
  // Null for an index outside the list; the DirList cases then report badIndex and still answer an
  // empty value.
  const FtpDirEntry* e = index >= 0 && static_cast<size_t>(index) < s.list.size() ? &s.list[static_cast<size_t>(index)] : nullptr;
  std::string detail;
  switch (info.id) {
    case FT::kAccount: return answer(s.account, length);
    case FT::kConnected: return num(s.control.isOpen() ? 1 : 0);
    case FT::kDirListCount: return num(static_cast<int64_t>(s.list.size()));
    case FT::kDirListEntry:
    case FT::kDirListFileName:
    case FT::kDirListFileTime:
      if (e == nullptr) {
        result(ResultKind::badIndex);
        return answer("", length);
      }
      return answer(info.id == FT::kDirListEntry ? e->entry : info.id == FT::kDirListFileName ? e->name : e->time, length);
    case FT::kDirListFileSize:
      if (e == nullptr) result(ResultKind::badIndex);
      s.int64Answer = e != nullptr && e->size > 0 ? e->size : 0;
      return &s.int64Answer;
    case FT::kDirListIsDir:
      if (e == nullptr) result(ResultKind::badIndex);
      return num(e != nullptr && e->isDir ? 1 : 0);
    case FT::kFileExists: {
      // Without a session or a usable RemoteFile the answer is 0 and nothing is sent.
      if (ftpHasLineBreak(s.remoteFile) || s.remoteFile.empty() || !s.control.isOpen()) return num(0);
      if (s.command("SIZE " + s.remoteFile, detail) == 0 && s.lastCode == 213) return num(1);
      // MDTM is a second try for servers that refuse SIZE.
      return num(s.command("MDTM " + s.remoteFile, detail) == 0 && s.lastCode == 213 ? 1 : 0);
    }
    case FT::kFileSize: {
      s.int64Answer = 0;
      if (!ftpHasLineBreak(s.remoteFile) && !s.remoteFile.empty()) {
        int rc = s.command("SIZE " + s.remoteFile, detail);
        int64_t v = 0;
        if (rc == 0 && s.lastCode == 213 && ftpNumber(s.lastReply.substr(4), v)) s.int64Answer = v;
        else result(rc != 0 ? rc : ftpCode(ResultKind::serverRefused), rc != 0 ? detail.c_str() : s.lastReply.c_str());
      }
      return &s.int64Answer;
    }
    case FT::kFileTime: {
      std::string t;
      if (!ftpHasLineBreak(s.remoteFile) && !s.remoteFile.empty() && s.command("MDTM " + s.remoteFile, detail) == 0 && s.lastCode == 213)
        t = s.lastReply.substr(4);
      return answer(t, length);
    }
    case FT::kFirewallAutoDetect: return num(s.connect.firewallAutoDetect ? 1 : 0);
    case FT::kFirewallType: return num(s.connect.firewallType);
    case FT::kFirewallHost: return answer(s.connect.firewallHost, length);
    case FT::kFirewallPassword: return answer(s.connect.firewallPassword, length);
    case FT::kFirewallPort: return num(s.connect.firewallPort);
    case FT::kFirewallUser: return answer(s.connect.firewallUser, length);
    case FT::kIdle: return num(s.busy.load() ? 0 : 1);
    case FT::kLastReply: return answer(s.lastReply, length);
    case FT::kLocalFile: return answer(s.localFile, length);
    case FT::kLocalHost: return answer(s.localHost, length);
    case FT::kOverwrite: return num(s.overwrite);
    case FT::kPassive: return num(s.passive);
    case FT::kPassword: return answer(s.password, length);
    case FT::kRemoteFile: return answer(s.remoteFile, length);
    case FT::kRemoteHost: return answer(s.remoteHost, length);
    case FT::kRemotePath: {
      // While connected the server's own idea of the directory counts, and the stored path is the
      // fallback. In 257 "/pub" is current, the path is what stands between the first and the last
      // quote; b > a makes sure these are two different ones.
      if (s.control.isOpen() && s.command("PWD", detail) == 0 && s.lastCode == 257) {
        size_t a = s.lastReply.find('"'), b = s.lastReply.rfind('"');
        if (a != std::string::npos && b > a) return answer(s.lastReply.substr(a + 1, b - a - 1), length);
      }
      return answer(s.remotePath, length);
    }
    case FT::kRemotePort: return num(s.remotePort);
    case FT::kSSLAcceptServerCertEncoded:
      *length = static_cast<int>(s.acceptCert.size());
      return s.acceptCert.data();
    case FT::kSSLCertEncoded:
      *length = static_cast<int>(s.certEncoded.size());
      return s.certEncoded.data();
    case FT::kSSLCertStore:
      *length = static_cast<int>(s.certStore.size());
      return s.certStore.data();
    case FT::kSSLCertStorePassword: return answer(s.tls.certStorePassword, length);
    case FT::kSSLCertStoreType: return num(s.tls.certStoreType);
    case FT::kSSLCertSubject: return answer(s.tls.certSubject, length);
    case FT::kSSLServerCertEncoded: return answer(s.serverPem, length);
    case FT::kSSLStartMode: return num(s.sslStartMode);
    case FT::kStartByte: return answer(s.startByte, length);
    case FT::kTimeout: return num(s.timeout);
    case FT::kTransferMode: return num(s.transferMode);
    case FT::kUser: return answer(s.user, length);
    default:
      result(ResultKind::unknownProperty);
      return answer("", length);
  }
}

// Methods are run by callTyped alone.
int FtpsClient::callMethod(const MethodInfo&, int, const char* const*) { return ftpCode(ResultKind::unknownMethod); }

// Interrupt, Config and DoEvents return before busy is set, so they neither change Idle nor wait
// for a running method. The others put their outcome in rc and detail, reported in one place at
// the end.
int FtpsClient::callTyped(const MethodInfo& info, int n, void** values, int*) {
  State& s = *m_state;
  std::string arg = n > 0 && values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
  std::string detail;
  if (info.id == FT::kInterrupt) {
    // A running method may be waiting on either connection, so both are interrupted.
    s.control.interrupt();
    s.data.interrupt();
    return 0;
  }
  if (info.id == FT::kConfig) {
    // "SSLCAFile=path" sets the value and "SSLCAFile" alone only reads it; both answer the value
    // now in force. Without "=" eq is npos and substr takes the whole text as the key.
    size_t eq = arg.find('=');
    std::string key = arg.substr(0, eq);
    if (key == "SSLCAFile") {
      if (eq != std::string::npos) s.tls.caFile = arg.substr(eq + 1);
      answerText(values, n, s.tls.caFile.data(), s.tls.caFile.size());
      return 0;
    }
    answerText(values, n, "", 0);
    return result(ResultKind::badConfig, ("Unknown setting " + key).c_str());
  }
  if (info.id == FT::kDoEvents) return 0;
  // One test covers the names sent by DELE, MKD, RMD and RNTO.
  if (ftpHasLineBreak(arg)) return result(ResultKind::badValue, "A line break in the argument");
  s.busy = true;
  int rc = 0;
  switch (info.id) {
    case FT::kLogon: rc = s.logon(detail); break;
    case FT::kLogoff: rc = s.logoff(detail); break;
    case FT::kAbort:
      rc = s.command("ABOR", detail);
      // 426 reports the broken transfer, and a second reply then answers ABOR itself. Left unread,
      // it would be taken as the answer to the next command.
      if (rc == 0 && s.lastCode == 426) rc = s.readReply(detail);
      break;
    case FT::kAppend: rc = s.upload("APPE", detail); break;
    case FT::kUpload: rc = s.upload("STOR", detail); break;
    case FT::kStoreUnique: rc = s.upload("STOU", detail); break;
    case FT::kDownload: rc = s.download(detail); break;
    case FT::kListDirectory: rc = s.listing(false, detail); break;
    case FT::kListDirectoryLong: rc = s.listing(true, detail); break;
    case FT::kDeleteFile: rc = s.expect("DELE " + arg, detail); break;
    case FT::kMakeDirectory: rc = s.expect("MKD " + arg, detail); break;
    case FT::kRemoveDirectory: rc = s.expect("RMD " + arg, detail); break;
    case FT::kRenameFile:
      if (s.remoteFile.empty()) {
        rc = ftpCode(ResultKind::badValue);
        detail = "RemoteFile names the file to rename";
        break;
      }
      rc = s.command("RNFR " + s.remoteFile, detail);
      // RNFR must be answered with 350 before RNTO may follow.
      if (rc == 0 && s.lastCode != 350) {
        rc = ftpCode(ResultKind::serverRefused);
        detail = s.lastReply;
      }
      if (rc == 0) rc = s.expect("RNTO " + arg, detail);
      // RemoteFile follows the rename, so later calls act on the file under its new name.
      if (rc == 0) s.remoteFile = arg;
      break;
    default: rc = ftpCode(ResultKind::unknownMethod);
  }
  s.busy = false;
  // After these failures the session cannot go on, so both connections are closed and Connected
  // reads 0.
  if (rc == ftpCode(ResultKind::connectionClosed) || rc == ftpCode(ResultKind::tlsFailed)) {
    s.data.close();
    s.control.close();
  }
  return rc == 0 ? result(ResultKind::ok) : result(rc, detail.c_str());
}

}  // namespace netkit

NK_DEFINE_FLAT(FTPS, netkit::FtpsClient)
NK_DEFINE_MOCK(FTPS)
