// netkit/nk_dhcp.cpp — DHCP leases from the clients' files, release and renewal by the client
// that holds them.
#include "netkit/nk_dhcp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "xpl/spawn/spawn_child.h"

#include "netkit/nk_component.h"

extern char** environ;

namespace netkit {
namespace {

constexpr size_t kDhcpMaxFile = 1u << 20;
constexpr size_t kDhcpMaxArguments = 64;
constexpr int kDhcpClientSeconds = 60;
constexpr const char* kDhclientPaths[] = {"/sbin/dhclient", "/usr/sbin/dhclient"};
constexpr const char* kNetworkctlPaths[] = {"/usr/bin/networkctl", "/bin/networkctl"};
constexpr const char* kNmcliPaths[] = {"/usr/bin/nmcli", "/bin/nmcli"};
constexpr size_t kDhcpToolText = 400;  //!< of a tool's message kept for the error text
constexpr const char* kNetworkd = "systemd-networkd";
constexpr const char* kNetworkManager = "NetworkManager";

bool dhcpRead(const std::string& path, std::string& text, int64_t* modified = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (modified != nullptr) *modified = static_cast<int64_t>(st.st_mtime);
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.clear();
  char chunk[16384];
  while (text.size() < kDhcpMaxFile && (in.read(chunk, sizeof chunk) || in.gcount() > 0))
    text.append(chunk, static_cast<size_t>(in.gcount()));
  if (text.size() > kDhcpMaxFile) text.resize(kDhcpMaxFile);
  return true;
}

std::string dhcpTrim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

std::string dhcpUnquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

bool dhcpNumber(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

//! dhclient's time: "W YYYY/MM/DD HH:MM:SS" in UTC, or "epoch N"; "never" is no time.
bool dhcpTime(const std::string& value, int64_t& out) {
  std::istringstream in(value);
  std::string first, date, clock;
  in >> first >> date >> clock;
  if (first == "epoch") return dhcpNumber(date, out);
  struct tm t {};
  if (date.size() != 10 || clock.size() != 8 ||
      std::sscanf((date + " " + clock).c_str(), "%4d/%2d/%2d %2d:%2d:%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                  &t.tm_min, &t.tm_sec) != 6)
    return false;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  out = static_cast<int64_t>(::timegm(&t));
  return out > 0;
}

std::string dhcpBase(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool dhcpEndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> dhcpFolder(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.' && out.size() < 4096) out.push_back(folder + "/" + e->d_name);
  }
  ::closedir(d);
  return out;
}

//! The value following `flag` in an argv ("-lf FILE"), or "".
std::string dhcpArgument(const std::vector<std::string>& argv, const char* flag) {
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return {};
}

//! The same network namespace as the calling thread's.
bool dhcpSameNetwork(const std::string& pid) {
  struct stat ours {}, theirs {};
  return ::stat("/proc/thread-self/ns/net", &ours) == 0 && ::stat(("/proc/" + pid + "/ns/net").c_str(), &theirs) == 0 &&
         ours.st_ino == theirs.st_ino && ours.st_dev == theirs.st_dev;
}

template <size_t N>
std::string dhcpTool(const char* const (&paths)[N]) {
  for (const char* p : paths)
    if (::access(p, X_OK) == 0) return p;
  return {};
}

std::string dhcpDhclient() { return dhcpTool(kDhclientPaths); }

//! Runs `argv` (no shell, output dropped) and waits at most kDhcpClientSeconds; its exit code,
//! -1 when it could not run or was ended.
int dhcpRun(const std::vector<std::string>& argv) {
  spawn::Options options;
  options.input = options.output = options.errors = spawn::kNull;
  pid_t child = 0;
  if (spawn::start(argv, options, child) != 0) return -1;
  return spawn::exitCodeWithin(child, std::chrono::seconds(kDhcpClientSeconds));
}

//! Runs a client's tool like dhcpRun and keeps the start of what it wrote (its reason, when it
//! fails) in `said`.
int dhcpRunSaying(const std::vector<std::string>& argv, std::string& said) {
  said.clear();
  const int sink = ::memfd_create("dhcp-tool", MFD_CLOEXEC);
  spawn::Options options;
  options.input = spawn::kNull;
  options.output = options.errors = sink >= 0 ? sink : spawn::kNull;
  pid_t child = 0;
  int code = -1;
  if (spawn::start(argv, options, child) == 0) code = spawn::exitCodeWithin(child, std::chrono::seconds(kDhcpClientSeconds));
  if (sink >= 0) {
    char text[kDhcpToolText];
    const ssize_t n = ::pread(sink, text, sizeof text, 0);
    if (n > 0) said = dhcpTrim(std::string(text, static_cast<size_t>(n)));
    ::close(sink);
  }
  return code;
}

//! A client's argv for another run: its own options without those that choose a mode, `mode`
//! first ("" for none).
std::vector<std::string> dhcpAgain(const std::vector<std::string>& argv, const char* mode) {
  std::vector<std::string> out = {dhcpDhclient()};
  if (mode[0] != '\0') out.push_back(mode);
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i] != "-r" && argv[i] != "-x" && argv[i] != "-d" && argv[i] != "-nw" && argv[i] != "-w") out.push_back(argv[i]);
  return out;
}

bool dhcpHolds(const DhcpLease& lease, const std::vector<std::string>& addresses, int64_t now) {
  if (lease.address.empty() || (lease.expires != 0 && lease.expires <= now)) return false;
  for (const std::string& a : addresses)
    if (a == lease.address) return true;
  return false;
}

}  // namespace

bool parseDhclientLeases(const std::string& text, const std::string& adapter, DhcpLease& out) {
  bool found = false;
  size_t at = 0;
  while ((at = text.find("lease", at)) != std::string::npos) {
    const size_t open = text.find('{', at);
    if (open == std::string::npos) break;
    if (dhcpTrim(text.substr(at + 5, open - at - 5)) != "") {
      at += 5;  // "lease" inside another word or statement
      continue;
    }
    const size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    DhcpLease lease;
    lease.client = "dhclient";
    int64_t leaseTime = 0;
    std::istringstream block(text.substr(open + 1, close - open - 1));
    for (std::string statement; std::getline(block, statement, ';');) {
      statement = dhcpTrim(statement);
      const size_t space = statement.find(' ');
      if (space == std::string::npos) continue;
      const std::string key = statement.substr(0, space);
      const std::string value = dhcpTrim(statement.substr(space + 1));
      if (key == "interface") lease.adapter = dhcpUnquote(value);
      if (key == "fixed-address") lease.address = value;
      if (key == "expire") dhcpTime(value, lease.expires);
      if (key == "option") {
        const size_t s = value.find(' ');
        const std::string name = value.substr(0, s);
        const std::string v = s == std::string::npos ? std::string() : dhcpTrim(value.substr(s + 1));
        if (name == "dhcp-server-identifier") lease.server = v;
        if (name == "dhcp-lease-time") dhcpNumber(v, leaseTime);
      }
    }
    if (lease.expires != 0 && leaseTime > 0 && leaseTime < lease.expires) lease.obtained = lease.expires - leaseTime;
    if (lease.adapter == adapter && !lease.address.empty()) {
      out = lease;  // the last block is the current one
      found = true;
    }
    at = close;
  }
  return found;
}

bool parseNetworkdLease(const std::string& text, int64_t fileTime, DhcpLease& out) {
  DhcpLease lease;
  int64_t lifetime = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = dhcpTrim(line.substr(eq + 1));
    if (key == "ADDRESS") lease.address = value;
    if (key == "SERVER_ADDRESS") lease.server = value;
    if (key == "LIFETIME") dhcpNumber(value, lifetime);
    if (key == "CLIENTID" && value.size() <= 2 * 255 && value.size() % 2 == 0 &&
        value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
      lease.clientId = value;
  }
  if (lease.address.empty()) return false;
  lease.obtained = fileTime;
  if (lifetime > 0) lease.expires = fileTime + lifetime;
  out = lease;
  return true;
}

std::vector<std::string> runningDhclient(const std::string& adapter) {
  for (const std::string& dir : dhcpFolder("/proc")) {
    const std::string pid = dhcpBase(dir);
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    if (!dhcpRead(dir + "/cmdline", cmdline)) continue;
    std::vector<std::string> argv;
    for (size_t at = 0; at < cmdline.size() && argv.size() < kDhcpMaxArguments;) {
      const size_t end = cmdline.find('\0', at);
      argv.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (argv.empty() || dhcpBase(argv[0]) != "dhclient") continue;
    bool names = false;
    for (size_t i = 1; i < argv.size(); ++i) names = names || argv[i] == adapter;
    if (!names || !dhcpSameNetwork(pid)) continue;
    return argv;
  }
  return {};
}

bool findDhcpLease(const std::string& name, int index, const std::vector<std::string>& addresses,
                   const std::vector<std::string>& extraFiles, int64_t now, DhcpLease& out) {
  std::string text;
  const std::vector<std::string> running = runningDhclient(name);
  if (!running.empty()) {
    std::string file = dhcpArgument(running, "-lf");
    if (file.empty()) file = "/var/lib/dhcp/dhclient.leases";
    DhcpLease lease;
    if (dhcpRead(file, text) && parseDhclientLeases(text, name, lease) && dhcpHolds(lease, addresses, now)) {
      lease.leaseFile = file;
      lease.clientArguments = running;
      out = lease;
      return true;
    }
  }
  std::vector<std::string> dhclientFiles = extraFiles;
  dhclientFiles.push_back("/var/lib/dhcp/dhclient." + name + ".leases");
  dhclientFiles.push_back("/var/lib/dhcp/dhclient.leases");
  std::vector<std::string> networkdFiles = {"/run/systemd/netif/leases/" + std::to_string(index)};
  for (const std::string& f : dhcpFolder("/var/lib/NetworkManager")) {
    const std::string base = dhcpBase(f);
    if (!dhcpEndsWith(base, "-" + name + ".lease")) continue;
    if (base.rfind("dhclient-", 0) == 0) dhclientFiles.push_back(f);
    if (base.rfind("internal-", 0) == 0) networkdFiles.push_back(f);
  }
  for (const std::string& file : dhclientFiles) {
    DhcpLease lease;
    if (!dhcpRead(file, text)) continue;
    // A file of the other form (a setting may name either) is read as that form.
    int64_t modified = 0;
    if (!parseDhclientLeases(text, name, lease) && !(dhcpRead(file, text, &modified) && text.find("ADDRESS=") != std::string::npos &&
                                                    parseNetworkdLease(text, modified, lease)))
      continue;
    if (!dhcpHolds(lease, addresses, now)) continue;
    if (file.find("/NetworkManager/") != std::string::npos) lease.client = kNetworkManager;
    if (file.rfind("/run/systemd/netif/", 0) == 0) lease.client = kNetworkd;
    lease.adapter = name;
    lease.leaseFile = file;
    out = lease;
    return true;
  }
  for (const std::string& file : networkdFiles) {
    DhcpLease lease;
    int64_t modified = 0;
    if (!dhcpRead(file, text, &modified) || !parseNetworkdLease(text, modified, lease) || !dhcpHolds(lease, addresses, now))
      continue;
    lease.client = file.find("/NetworkManager/") != std::string::npos ? kNetworkManager : kNetworkd;
    lease.adapter = name;
    lease.leaseFile = file;
    out = lease;
    return true;
  }
  return false;
}

namespace {

int dhcpHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

//! Hex digits, optionally separated by ':' ("aa:bb", "aabb"), as bytes; false when malformed.
bool dhcpBytes(const std::string& text, bool colons, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    if (colons && !out.empty()) {
      if (text[i] != ':') return false;
      ++i;
    }
    if (i + 1 >= text.size()) return false;
    const int hi = dhcpHex(text[i]), lo = dhcpHex(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

//! Sends the release of `lease` to its server from the lease's address; "" or why not.
std::string dhcpSendRelease(const DhcpLease& lease) {
  uint32_t transaction = 0;
  if (::getentropy(&transaction, sizeof transaction) != 0) transaction = static_cast<uint32_t>(::time(nullptr));
  const std::string message = dhcpReleaseMessage(lease, transaction);
  if (message.empty()) return "The lease names no server to release it to";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("No socket for the release: ") + std::strerror(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Out of the adapter the lease belongs to, whatever the routes say.
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, lease.adapter.c_str(), static_cast<socklen_t>(lease.adapter.size()));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, lease.address.c_str(), &from.sin_addr);
  from.sin_port = htons(68);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    from.sin_port = 0;  // the client's own socket holds port 68 without sharing it
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(67);
  ::inet_pton(AF_INET, lease.server.c_str(), &to.sin_addr);
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int error = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(message.size()))
    return "The release could not be sent to " + lease.server + ": " + std::strerror(error);
  return {};
}

//! Runs a managed client's tool; a failure answers serverError with the tool's own words.
DhcpOutcome dhcpManaged(const std::vector<std::string>& argv) {
  std::string said;
  const int code = dhcpRunSaying(argv, said);
  if (code == 0) return {};
  std::string text = dhcpBase(argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) text += " " + argv[i];
  text += code < 0 ? " did not finish" : " failed (exit code " + std::to_string(code) + ")";
  if (!said.empty()) text += ": " + said;
  return {static_cast<int>(ResultKind::serverError), text};
}

//! The tool of a managed client and the words of `release` or renewal; empty when not installed.
std::vector<std::string> dhcpManagedCommand(const std::string& client, const std::string& adapter, bool release, bool held) {
  if (client == kNetworkd) {
    const std::string tool = dhcpTool(kNetworkctlPaths);
    if (tool.empty()) return {};
    return {tool, release ? "down" : held ? "renew" : "up", adapter};
  }
  const std::string tool = dhcpTool(kNmcliPaths);
  if (tool.empty()) return {};
  return {tool, "--wait", std::to_string(kDhcpClientSeconds / 2), "device", release ? "disconnect" : "connect", adapter};
}

DhcpOutcome dhcpNotInstalled(const std::string& client) {
  return {static_cast<int>(ResultKind::notSupported),
          std::string(client == kNetworkd ? "networkctl" : "nmcli") + " is not installed; " + client + " holds the lease"};
}

}  // namespace

std::string dhcpReleaseMessage(const DhcpLease& lease, uint32_t transaction) {
  in_addr address{}, server{};
  std::string hardware, clientId;
  if (::inet_pton(AF_INET, lease.address.c_str(), &address) != 1 || ::inet_pton(AF_INET, lease.server.c_str(), &server) != 1 ||
      !dhcpBytes(lease.hardware, true, hardware) || hardware.size() > 16 || !dhcpBytes(lease.clientId, false, clientId) ||
      clientId.size() > 255)
    return {};
  std::string m(236, '\0');
  m[0] = 1;  // BOOTREQUEST
  m[1] = 1;  // Ethernet
  m[2] = static_cast<char>(hardware.size());
  const uint32_t xid = htonl(transaction);
  std::memcpy(&m[4], &xid, 4);
  std::memcpy(&m[12], &address.s_addr, 4);  // ciaddr: the address given back
  m.replace(28, hardware.size(), hardware);
  m += std::string("\x63\x82\x53\x63", 4);
  m += std::string("\x35\x01\x07", 3);  // DHCPRELEASE
  m += std::string("\x36\x04", 2) + std::string(reinterpret_cast<const char*>(&server.s_addr), 4);
  if (!clientId.empty()) m += std::string("\x3d", 1) + static_cast<char>(clientId.size()) + clientId;
  m += '\xff';
  return m;
}

DhcpStamp dhcpStamp(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool dhcpAppliesLater(const std::string& client) { return client == kNetworkd || client == kNetworkManager; }

bool dhcpSettled(const std::string& client, bool renew, const std::string& heldFile, const DhcpStamp& before,
                 const DhcpLease* now) {
  const bool networkd = client == kNetworkd && !heldFile.empty();
  if (!renew) return now == nullptr && (!networkd || dhcpStamp(heldFile) == DhcpStamp{});
  if (now == nullptr) return false;
  return !networkd || !(dhcpStamp(now->leaseFile) == before);
}

DhcpOutcome dhcpRelease(const DhcpLease& lease, DhcpLease& remembered) {
  if (lease.client == kNetworkd || lease.client == kNetworkManager) {
    const std::vector<std::string> command = dhcpManagedCommand(lease.client, lease.adapter, true, true);
    if (command.empty()) return dhcpNotInstalled(lease.client);
    // A lease file that names no server leaves nobody to tell: the client then lets the
    // address go without a word to the server.
    const std::string unsent = lease.server.empty() ? std::string() : dhcpSendRelease(lease);
    if (!unsent.empty()) return {static_cast<int>(ResultKind::serverError), unsent};
    DhcpOutcome outcome = dhcpManaged(command);
    if (outcome.code == 0) remembered = lease;
    return outcome;
  }
  if (lease.client != "dhclient")
    return {static_cast<int>(ResultKind::notSupported), "No DHCP client known here holds the lease of " + lease.leaseFile};
  if (dhcpDhclient().empty()) return {static_cast<int>(ResultKind::notSupported), "dhclient is not installed"};
  std::vector<std::string> argv = lease.clientArguments.empty()
                                      ? std::vector<std::string>{dhcpDhclient(), "-r", "-lf", lease.leaseFile, lease.adapter}
                                      : dhcpAgain(lease.clientArguments, "-r");
  if (dhcpRun(argv) != 0) return {static_cast<int>(ResultKind::serverError), "dhclient could not release the lease"};
  remembered = lease;
  if (lease.clientArguments.empty()) remembered.clientArguments = {dhcpDhclient(), "-1", "-lf", lease.leaseFile, lease.adapter};
  return {};
}

DhcpOutcome dhcpRenew(const DhcpLease* lease, const std::string& adapter, const DhcpLease& remembered) {
  const std::string& client = lease != nullptr ? lease->client : remembered.client;
  if (client == kNetworkd || client == kNetworkManager) {
    const std::vector<std::string> command = dhcpManagedCommand(client, adapter, false, lease != nullptr);
    if (command.empty()) return dhcpNotInstalled(client);
    return dhcpManaged(command);
  }
  if (lease != nullptr && lease->client != "dhclient")
    return {static_cast<int>(ResultKind::notSupported), "No DHCP client known here holds the lease of " + lease->leaseFile};
  if (lease == nullptr && remembered.client.empty())
    return {static_cast<int>(ResultKind::dhcpNotEnabled), resultText(static_cast<int>(ResultKind::dhcpNotEnabled))};
  if (dhcpDhclient().empty()) return {static_cast<int>(ResultKind::notSupported), "dhclient is not installed"};
  std::vector<std::string> start;
  if (lease != nullptr && !lease->clientArguments.empty()) {
    // The running client lets go (keeping the lease) and a new one asks for the same address.
    if (dhcpRun(dhcpAgain(lease->clientArguments, "-x")) != 0)
      return {static_cast<int>(ResultKind::serverError), "dhclient could not be stopped"};
    start = dhcpAgain(lease->clientArguments, "");
  } else if (lease != nullptr) {
    start = {dhcpDhclient(), "-1", "-lf", lease->leaseFile, adapter};
  } else {
    start = dhcpAgain(remembered.clientArguments, "");
  }
  if (dhcpRun(start) != 0) return {static_cast<int>(ResultKind::serverError), "No DHCP server answered the renewal"};
  return {};
}

}  // namespace netkit
