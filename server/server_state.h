// server/server_state.h — the server's process record, its command line and its names.
//
// The command line is the program's arguments joined by single spaces. Switches are found
// anywhere in it by a case-sensitive substring search; a switch's value starts one character
// after the switch and ends before the next space (at most 255 bytes).
//
// Names: an executable under a folder "Quorvane <word...>" is the service "Quorvane_<...>_Server"
// shown as "Quorvane <...> Server"; an executable named "<x>~<Name>.<ext>" is the service <Name>
// (spaces as '_'); otherwise "Quorvane_Server" / "Quorvane Server".
#pragma once
#include <cstdint>
#include <string>

inline constexpr char kServerDefaultServiceName[] = "Quorvane_Server";
inline constexpr char kServerDefaultDisplayName[] = "Quorvane Server";
inline constexpr size_t kServerMaxNameChars = 255;
inline constexpr size_t kServerMaxSwitchValue = 255;
//! The service main's stack.
inline constexpr size_t kServerMainStackBytes = size_t{8} << 20;

struct ServerState {
  std::string serviceName = kServerDefaultServiceName;
  std::string displayName = kServerDefaultDisplayName;
  std::string commandLine;
  //! The working folder the process was started in, before it changes to its own: relative
  //! paths of the command line and the environment name files there.
  std::string callerFolder;
  bool isService = false;
  bool isCustom = false;
  int32_t lastControl = 0;
  uint32_t currentState = 0;
  bool statusRegistered = false;
  int32_t exitCode = 0;
  int64_t mainThreadId = 0;  //!< the thread that runs the message loop
};

//! The one record of the process.
ServerState& Server_State();

//! The arguments after the program name joined by single spaces.
std::string Server_JoinArguments(int argc, const char* const* argv);
//! True when `name` occurs in the command line.
bool Server_HasSwitch(const std::string& commandLine, const char* name);
//! The switch's value (see the header comment); "" when the switch is absent or has none.
std::string Server_SwitchValue(const std::string& commandLine, const char* name);
//! Derives the service and display names from the executable's path (see the header comment);
//! names that would exceed 255 characters leave the defaults.
void Server_DeriveNames(const std::string& exePath, std::string& serviceName, std::string& displayName);
//! Appends " Server" in place.
void appendServerSuffix(std::string& name);
