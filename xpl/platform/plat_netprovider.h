// xpl/platform/plat_netprovider.h — the Windows network neighbourhood and share listing, as MPR
// (WNetOpenEnum/WNetEnumResource, WNetAddConnection3, WNetGetResourceInformation) and NETAPI32
// (NetShareEnum, NetShareGetInfo) present them.
//
// Two back-ends behind one interface:
// - Samba: one provider, "Microsoft Windows Network"; its workgroups, a workgroup's servers and
//   a server's disk shares by libsmbclient browsing (NetBIOS: SMB2-only servers answer no
//   browse); shares by libnetapi's NetShareEnum (levels 1 and 2) and NetShareGetInfo (2), the
//   library loaded at the first use like libsmbclient; a connection check by opening the share
//   (EACCES -> 5, logon failure -> 1326, no such share -> 67, unreachable -> 53). Samba gives
//   share paths as "C:\x\y": they come out as "/x/y" (and as given in `serverPath`).
// - Fixture: a text file named by the environment setting QV_NET_FIXTURE, one record a line,
//   fields separated by tabs ("#" lines and empty lines are skipped):
//     provider  <name>
//     workgroup <provider> <name>
//     server    <workgroup> <\\name> [<comment>]
//     share     <\\server> <name> <type> [<path> [<remark>]]    type: decimal or 0x hex
//     error     <operation> <remote name> <code>   operation: enum, shares, connect, info
//   A line that does not read is refused with the file and line number.
//
// Credentials (Samba back-end): those of every SMB connection of the process (`smbCredentials`,
// plat_smb.h: the SMB settings, QV_SMB_USER / QV_SMB_PASSWORD / QV_SMB_DOMAIN, a credentials
// file named by QV_SMB_CREDENTIALS). Neither library is safe to call from two threads: every call holds one process lock.
// Names longer than kNetMaxNameBytes are refused (ERROR_INVALID_DATA), never cut.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

inline constexpr size_t kNetMaxNameBytes = 1024;
inline constexpr char kNetWindowsProvider[] = "Microsoft Windows Network";

// The record's constants, as MPR defines them.
inline constexpr uint32_t kResourceGlobalNet = 2;
inline constexpr uint32_t kResourceTypeAny = 0;
inline constexpr uint32_t kResourceTypeDisk = 1;
inline constexpr uint32_t kResourceUsageConnectable = 1;
inline constexpr uint32_t kResourceUsageContainer = 2;
inline constexpr uint32_t kDisplayTypeDomain = 1;
inline constexpr uint32_t kDisplayTypeServer = 2;
inline constexpr uint32_t kDisplayTypeShare = 3;
inline constexpr uint32_t kDisplayTypeNetwork = 6;

// Windows codes the layer answers.
inline constexpr uint32_t kNetErrorAccessDenied = 5;
inline constexpr uint32_t kNetErrorInvalidData = 13;
inline constexpr uint32_t kNetErrorBadNetPath = 53;
inline constexpr uint32_t kNetErrorBadNetName = 67;
inline constexpr uint32_t kNetErrorInvalidPassword = 86;
inline constexpr uint32_t kNetErrorNoNetwork = 1222;
inline constexpr uint32_t kNetErrorLogonFailure = 1326;
inline constexpr uint32_t kNetErrorNotConnected = 2250;
inline constexpr uint32_t kNetErrorShareNotFound = 2310;  // NERR_NetNameNotFound

struct NetResource {
  uint32_t scope = kResourceGlobalNet;
  uint32_t type = kResourceTypeAny;
  uint32_t displayType = 0;
  uint32_t usage = 0;
  std::string localName;
  std::string remoteName;
  std::string comment;
  std::string provider;
};

struct NetShare {
  std::string name;
  uint32_t type = 0;
  std::string remark;
  std::string path;  //!< level 2 only
  std::string serverPath;  //!< level 2 only: the path in the server's own form ("C:\\x\\y")
};

class NetProvider {
 public:
  virtual ~NetProvider();
  //! The entries below `parent` (null: the root, the providers); a Windows code.
  virtual uint32_t enumerate(const NetResource* parent, std::vector<NetResource>& out) = 0;
  //! NetShareEnum of `server` ("\\name" or "name") at level 1 or 2.
  virtual uint32_t shareEnum(const std::string& server, int level, std::vector<NetShare>& out) = 0;
  //! NetShareGetInfo at level 2.
  virtual uint32_t shareInfo(const std::string& server, const std::string& share, NetShare& out) = 0;
  //! Whether "\\server\share" can be reached with the current credentials.
  virtual uint32_t addConnection(const std::string& remoteName) = 0;
  //! The provider serving `remoteName`.
  virtual uint32_t resourceInformation(const std::string& remoteName, NetResource& out) = 0;
};

//! The process's provider: the fixture when QV_NET_FIXTURE is set (re-read when the setting
//! changes), else Samba. Null with the reason in `error` when the fixture does not read. Calls
//! through it must hold netProviderLock().
NetProvider* netProvider(std::string& error);
//! The one lock of all network calls.
std::mutex& netProviderLock();

//! A fixture provider over `text` (`name` names it in errors); null with the reason in `error`.
std::unique_ptr<NetProvider> makeFixtureNetProvider(const std::string& text, const std::string& name, std::string& error);
std::unique_ptr<NetProvider> makeSambaNetProvider();

//! The host of a computer name "\\name" or "name"; false for a text that cannot name one (empty,
//! longer than 255 bytes, starting with "-", holding blanks, control characters, a path
//! separator, '%', '"' or ';'): such a name never reaches a resolver or a tool's command line.
bool netComputerHost(const std::string& server, std::string& host);

//! libnetapi's account calls on the computer `server` ("\\name" or "name") with the process's
//! SMB credentials; each answers a Windows or NERR code (NERR_InvalidComputer 2351 for a name
//! `netComputerHost` refuses). Callers hold netProviderLock().
//! NetUserGetInfo level 1: the account flags (UF_ACCOUNTDISABLE 0x2, ...).
uint32_t netUserFlags(const std::string& server, const std::string& user, uint32_t& flags);
//! NetGroupGetUsers level 0: the names of the global group's members (NERR_GroupNotFound 2220).
uint32_t netGroupUsers(const std::string& server, const std::string& group, std::vector<std::string>& names);

//! "C:\x\y" as "/x/y"; other texts unchanged.
std::string sambaSharePath(const std::string& windowsPath);

}  // namespace plat
