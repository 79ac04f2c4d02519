// server/server_state.cpp — the process record, switches and names.
#include "server/server_state.h"

#include <algorithm>

// Keeps the process-wide record and turns the command line and executable path into switches,
// values and names. The record is built on first use and shared by reference between the main,
// service and control threads, with no lock here. ServerWinMain joins the arguments first, since
// the switch functions search that one string.
ServerState& Server_State() {
  static ServerState state;
  return state;
}

std::string Server_JoinArguments(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(' ');
    line += argv[i];
  }
  return line;
}

// A longer word also matches: "--start" is found in "--startup", so a new switch must not contain
// an existing one.
bool Server_HasSwitch(const std::string& commandLine, const char* name) { return commandLine.find(name) != std::string::npos; }

std::string Server_SwitchValue(const std::string& commandLine, const char* name) {
  const size_t at = commandLine.find(name);
  if (at == std::string::npos) return {};
  // For "--username bob --stop" the switch is 10 characters long, so the value starts at 11 and
  // ends before the next space: "bob".
  const size_t start = at + std::char_traits<char>::length(name) + 1;
  if (start >= commandLine.size()) return {};
  size_t end = commandLine.find(' ', start);
  if (end == std::string::npos) end = commandLine.size();
  return commandLine.substr(start, std::min(end - start, kServerMaxSwitchValue));
}

void appendServerSuffix(std::string& name) { name += " Server"; }

void Server_DeriveNames(const std::string& exePath, std::string& serviceName, std::string& displayName) {
  std::string service = kServerDefaultServiceName, display = kServerDefaultDisplayName;
  const size_t product = exePath.find("/Quorvane ");
  if (product != std::string::npos) {
    // The folder from the product word to the next separator; without one the defaults stand.
    const size_t begin = product + 1;
    const size_t end = exePath.find('/', begin);
    if (end != std::string::npos) {
      // "/opt/Quorvane Nova/bin/qvserver" is displayed as "Quorvane Nova Server"; the replacement
      // below makes the service name "Quorvane_Nova_Server".
      display = exePath.substr(begin, end - begin);
      appendServerSuffix(display);
      service = display;
    }
  } else {
    const size_t slash = exePath.rfind('/');
    const std::string file = slash == std::string::npos ? exePath : exePath.substr(slash + 1);
    const size_t tilde = file.find('~');
    const size_t dot = file.rfind('.');
    // "a~Night Run.bin" gives "Night Run" and the service "Night_Run". The last dot must follow
    // the first tilde, or the length would wrap around.
    if (tilde != std::string::npos && dot != std::string::npos && dot > tilde) {
      display = file.substr(tilde + 1, dot - tilde - 1);
      service = display;
    }
  }
  std::replace(service.begin(), service.end(), ' ', '_');
  // "a~.bin" yields an empty name. Both names are reset together so that they still belong to the
  // same service.
  if (service.empty() || service.size() > kServerMaxNameChars || display.size() > kServerMaxNameChars) {
    service = kServerDefaultServiceName;
    display = kServerDefaultDisplayName;
  }
  serviceName = service;
  displayName = display;
}
