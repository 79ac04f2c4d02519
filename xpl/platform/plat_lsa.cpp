// xpl/platform/plat_lsa.cpp — another computer's LSA lookups through rpcclient.
#include "xpl/platform/plat_lsa.h"

#include <unistd.h>

#include <vector>

#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_impersonate.h"
#include "xpl/platform/plat_netprovider.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/platform/plat_syserror.h"

namespace plat {
namespace {

// Asks another computer to translate between SIDs and account names, and to list a local group's
// members, by running rpcclient and reading its text output. Each lookup resolves the machine name
// to a host, runs one command, and scans the lines for a usable answer before it searches the text
// for a failure status. The lookups build on each other: a group query first resolves the group's
// name, and a name lookup runs a SID lookup to learn the domain. Results are Windows error codes,
// with 0 for success.
constexpr uint32_t kLsaAccessDenied = 5;
constexpr uint32_t kLsaInvalidComputerName = 1210;
constexpr uint32_t kLsaLogonFailure = 1326;
constexpr uint32_t kLsaNoSuchAlias = 1376;
constexpr uint32_t kLsaNetInvalidComputer = 2351;  // NERR_InvalidComputer
constexpr size_t kLsaMaxMembers = 65536;
constexpr uint32_t kLsaRpcUnavailable = 1722;
constexpr size_t kLsaMaxOutput = 64 * 1024;
constexpr size_t kLsaMaxName = 1024;
constexpr const char* kLsaRpcclientPaths[] = {"/usr/bin/rpcclient", "/usr/sbin/rpcclient"};

std::string lsaTrim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

//! Runs rpcclient's `command` against `host`; its exit code and output (errors included).
uint32_t lsaRun(const std::string& host, const std::string& command, std::string& out) {
  // The loop does not stop at a match, so the later path wins when both are executable.
  std::string tool;
  for (const char* p : kLsaRpcclientPaths)
    if (::access(p, X_OK) == 0) tool = p;
  if (tool.empty()) return kLsaRpcUnavailable;
  const SmbCredentials c = smbCredentials();
  const SmbSettings settings = smbSettings();
  std::vector<std::string> argv = {tool, "--debuglevel=0"};
  if (!settings.configFile.empty()) argv.insert(argv.end(), {"--configfile", settings.configFile});
  // A port outside 1 to 65535 is not passed on, which leaves the choice to rpcclient.
  if (settings.port > 0 && settings.port < 65536) argv.insert(argv.end(), {"--port", std::to_string(settings.port)});
  // Without a user the connection is anonymous, and a configured domain is ignored.
  if (c.user.empty()) {
    argv.push_back("--no-pass");
  } else {
    argv.insert(argv.end(), {"--user", c.user});
    if (!c.domain.empty()) argv.insert(argv.end(), {"--workgroup", c.domain});
  }
  argv.insert(argv.end(), {"--command", command, host});
  // Samba's tools take the password from PASSWD: it stays off the command line.
  const std::vector<std::string> environment = environmentWith({{"PASSWD", c.password}});
  ProgramRun run;
  // Only a pointer is stored, so the environment vector must outlive the programOutput call.
  run.environment = &environment;
  // Status texts may arrive on the error stream, and lsaFailure can find them only if that stream
  // is captured too.
  run.withErrors = true;
  const int rc = programOutput(argv, run, out, kLsaMaxOutput);
  if (rc > 0) return kLsaRpcUnavailable;  // it did not start
  // Zero means only that there is output to read; a refused logon or failed lookup still has to be
  // found in the text.
  return 0;
}

//! The failure rpcclient reported, 0 when none.
uint32_t lsaFailure(const std::string& out) {
  // Specific statuses are tested before the general NT_STATUS_ prefix, which would otherwise turn
  // them all into 1722.
  if (out.find("NT_STATUS_NONE_MAPPED") != std::string::npos) return kErrorNoneMapped;
  if (out.find("NT_STATUS_LOGON_FAILURE") != std::string::npos) return kLsaLogonFailure;
  if (out.find("NT_STATUS_ACCESS_DENIED") != std::string::npos) return kLsaAccessDenied;
  if (out.find("NT_STATUS_") != std::string::npos || out.find("Cannot connect") != std::string::npos)
    return kLsaRpcUnavailable;
  return 0;
}

// Accepts one or two decimal digits. The unknown kind is stored in `use` but still returns false,
// so callers treat such a line as no answer.
bool lsaKind(const std::string& digits, SidUseKind& use) {
  if (digits.empty() || digits.size() > 2) return false;
  int v = 0;
  for (char d : digits) {
    if (d < '0' || d > '9') return false;
    v = v * 10 + (d - '0');
  }
  use = static_cast<SidUseKind>(v);
  return v != static_cast<int>(SidUseKind::kUnknown);
}

// Blank lines stay in the result as empty strings, so whoever reads them must check before calling
// back().
std::vector<std::string> lsaLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(lsaTrim(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

}  // namespace

bool parseLookupSidsLine(const std::string& line, const std::string& sidText, AccountName& out) {
  // "<sid> <domain>\<name> (<kind>)"; names may hold blanks.
  if (line.size() < sidText.size() + 5 || line.compare(0, sidText.size() + 1, sidText + " ") != 0) return false;
  // Searching from the end keeps a name that itself contains " (" whole. In "S-1-5-32-544
  // BUILTIN\Administrators (4)" the kind is "4" and the account is the text between.
  const size_t open = line.rfind(" (");
  if (open == std::string::npos || open < sidText.size() || line.back() != ')') return false;
  SidUseKind use = SidUseKind::kUnknown;
  if (!lsaKind(line.substr(open + 2, line.size() - open - 3), use)) return false;
  const std::string account = line.substr(sidText.size() + 1, open - sidText.size() - 1);
  const size_t slash = account.find('\\');
  if (slash == std::string::npos || account.size() > kLsaMaxName) return false;
  out.domain = account.substr(0, slash);
  out.name = account.substr(slash + 1);
  out.use = use;
  return !out.name.empty() && out.name != "*unknown*";
}

bool parseLookupNamesLine(const std::string& line, Sid& sid, SidUseKind& use) {
  // "<name> <sid> (<kind text>: <kind>)"; the name may hold blanks, the SID never does.
  const size_t open = line.rfind(" (");
  const size_t colon = line.rfind(": ");
  if (open == std::string::npos || colon == std::string::npos || colon < open || line.back() != ')') return false;
  // Walks back from the kind to the blank before the SID, so blanks inside the name do no harm. In
  // "Power Users S-1-5-32-547 (Local Group: 4)" this isolates S-1-5-32-547.
  const size_t space = line.rfind(' ', open - 1);
  if (space == std::string::npos) return false;
  if (!parseSidText(line.substr(space + 1, open - space - 1), sid)) return false;
  return lsaKind(line.substr(colon + 2, line.size() - colon - 3), use) && sid.subCount > 0;
}

uint32_t remoteLookupAccountSid(const std::string& machine, const Sid& sid, AccountName& out) {
  std::string host;
  if (!netComputerHost(machine, host)) return kLsaInvalidComputerName;
  const std::string text = sidToText(sid);
  std::string output;
  if (uint32_t code = lsaRun(host, "lookupsids " + text, output)) return code;
  // A parsed line wins over any status text elsewhere in the output.
  for (const std::string& line : lsaLines(output))
    if (parseLookupSidsLine(line, text, out)) return 0;
  const uint32_t failure = lsaFailure(output);
  if (failure != 0) return failure;
  // Answered, but as the unknown account.
  return output.find(text + " ") != std::string::npos ? kErrorNoneMapped : kLsaRpcUnavailable;
}

uint32_t remoteLookupAccountName(const std::string& machine, const std::string& name, Sid& sid, AccountName& out) {
  std::string host;
  if (!netComputerHost(machine, host)) return kLsaInvalidComputerName;
  if (name.empty() || name.size() > kLsaMaxName) return kErrorNoneMapped;
  // The name is placed in double quotes within a command string that rpcclient splits at
  // semicolons. A quote, semicolon or control character would change how that string is read, so
  // such a name counts as not mapped.
  for (unsigned char c : name)
    if (c < ' ' || c == '"' || c == ';' || c == 0x7f) return kErrorNoneMapped;
  std::string output;
  if (uint32_t code = lsaRun(host, "lookupnames \"" + name + "\"", output)) return code;
  SidUseKind use = SidUseKind::kUnknown;
  for (const std::string& line : lsaLines(output)) {
    if (!parseLookupNamesLine(line, sid, use)) continue;
    // The name lookup gives no domain: the SID's lookup names it as the server spells it.
    if (uint32_t code = remoteLookupAccountSid(machine, sid, out)) return code;
    // The kind reported by the name lookup replaces the one from the SID lookup.
    out.use = use;
    return 0;
  }
  const uint32_t failure = lsaFailure(output);
  if (failure != 0) return failure;
  return output.find(" S-0-0 ") != std::string::npos || output.find("(UNKNOWN: 8)") != std::string::npos
             ? kErrorNoneMapped
             : kLsaRpcUnavailable;
}

uint32_t remoteLocalGroupMembers(const std::string& machine, const std::string& group, std::vector<std::string>& sids) {
  sids.clear();
  std::string host;
  if (!netComputerHost(machine, host)) return kLsaNetInvalidComputer;
  Sid sid;
  AccountName account;
  const uint32_t found = remoteLookupAccountName(machine, group, sid, account);
  // Group callers expect the group form of the error, so a name that does not map becomes 1376, as
  // does one that maps to something other than an alias.
  if (found == kErrorNoneMapped) return kLsaNoSuchAlias;
  if (found != 0) return found;
  if (account.use != SidUseKind::kAlias || sid.subCount < 1) return kLsaNoSuchAlias;
  // rpcclient needs to know which SAM domain holds the alias. S-1-5-32-544 is built in and gives
  // "queryaliasmem builtin 544"; a SID ending in 1001 under another prefix gives "queryaliasmem
  // domain 1001".
  const bool builtin = sid.authority == 5 && sid.subCount == 2 && sid.sub[0] == 32;
  std::string output;
  const std::string command =
      std::string("queryaliasmem ") + (builtin ? "builtin " : "domain ") + std::to_string(sid.sub[sid.subCount - 1]);
  if (uint32_t code = lsaRun(host, command, output)) return code;
  // Must come before lsaFailure, which would report this status as 1722.
  if (output.find("NT_STATUS_NO_SUCH_ALIAS") != std::string::npos) return kLsaNoSuchAlias;
  for (const std::string& line : lsaLines(output)) {
    // "sid:[S-1-5-21-...-1000]"; a member whose SID does not read is left out.
    if (line.rfind("sid:[", 0) != 0 || line.back() != ']') continue;
    Sid member;
    // Five leading characters and the closing bracket are cut off. Members beyond 65536 are
    // dropped without an error.
    if (parseSidText(line.substr(5, line.size() - 6), member) && sids.size() < kLsaMaxMembers) sids.push_back(sidToText(member));
  }
  if (!sids.empty()) return 0;
  // No members and no failure text means an empty group, which returns 0 with an empty list.
  return lsaFailure(output);
}

}  // namespace plat
