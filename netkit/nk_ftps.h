// netkit/nk_ftps.h — FTPS, the FTP client with TLS (RFC 959, 2228, 4217; EPSV and EPRT of 2428;
// SIZE, MDTM, REST and MLSD of 3659).
//
// Logon connects to RemoteHost:RemotePort (through the firewall, if any) and logs in with User,
// Password and Account. SSLStartMode: 0 automatic (implicit on port 990, else explicit),
// 1 implicit, 2 explicit (AUTH TLS before the login), 3 none. With TLS the data connections are
// protected too (PBSZ 0, PROT P) and resume the control connection's TLS session, as servers
// that insist on it want. The server is checked as the transport checks it (system CAs plus
// Config("SSLCAFile=..."), the host name or address), or must present exactly
// SSLAcceptServerCertEncoded.
//
// Passive (default 1) uses EPSV, then PASV; the data connection always goes to the address of
// the control connection, whatever address a PASV reply names. Passive 0 listens on the control
// connection's local address (EPRT, then PORT). TransferMode: 0 or 2 binary, 1 ASCII.
// ListDirectory (NLST) and ListDirectoryLong (MLSD when the server offers it, else LIST) list
// RemotePath with RemoteFile as the mask; DirList* read the entries (sizes 64-bit). Download
// writes LocalFile (beside its name, renamed when whole; Overwrite 0 refuses an existing file;
// StartByte > 0 resumes it with REST). Upload sends LocalFile as RemoteFile (Overwrite 0 refuses
// a remote file that exists; StartByte resumes), Append appends (APPE), StoreUnique (STOU)
// leaves the name the server chose in RemoteFile. FileSize, FileTime and FileExists ask SIZE and
// MDTM about RemoteFile. Command sends one command line (no line breaks) and leaves the reply
// in LastReply. A reply of 4xx or 5xx answers serverRefused. Interrupt (lock-free) cuts the
// current operation short; Abort sends ABOR.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mock.h"

#define NK_FTPS_METHODS(M)                  \
  M(2, Abort, "", false, false)             \
  M(3, Append, "", false, false)            \
  M(4, Config, "t", true, false)            \
  M(5, DeleteFile, "t", false, false)       \
  M(6, DoEvents, "", false, false)          \
  M(7, Download, "", false, false)          \
  M(8, Interrupt, "", false, true)          \
  M(9, ListDirectory, "", false, false)     \
  M(10, ListDirectoryLong, "", false, false) \
  M(11, Logoff, "", false, false)           \
  M(12, Logon, "", false, false)            \
  M(13, MakeDirectory, "t", false, false)   \
  M(14, RemoveDirectory, "t", false, false) \
  M(15, RenameFile, "t", false, false)      \
  M(18, StoreUnique, "", false, false)      \
  M(19, Upload, "", false, false)

#define NK_FTPS_PROPERTIES(P)                    \
  P(1, Account, text, RW, 0)                     \
  P(2, Command, text, W, 0)                      \
  P(3, Connected, integer, RW, 0)                \
  P(4, DirListCount, integer, R, 0)              \
  P(5, DirListEntry, text, R, 1)                 \
  P(6, DirListFileName, text, R, 1)              \
  P(7, DirListFileSize, int64, R, 1)             \
  P(8, DirListFileTime, text, R, 1)              \
  P(9, DirListIsDir, integer, R, 1)              \
  P(10, FileExists, integer, R, 0)               \
  P(11, FileSize, int64, R, 0)                   \
  P(12, FileTime, text, R, 0)                    \
  P(13, FirewallAutoDetect, integer, RW, 0)      \
  P(14, FirewallType, integer, RW, 0)            \
  P(15, FirewallHost, text, RW, 0)               \
  P(16, FirewallPassword, text, RW, 0)           \
  P(17, FirewallPort, integer, RW, 0)            \
  P(18, FirewallUser, text, RW, 0)               \
  P(19, Idle, integer, R, 0)                     \
  P(20, LastReply, text, R, 0)                   \
  P(21, LocalFile, text, RW, 0)                  \
  P(22, LocalHost, text, RW, 0)                  \
  P(23, Overwrite, integer, RW, 0)               \
  P(24, Passive, integer, RW, 0)                 \
  P(25, Password, text, RW, 0)                   \
  P(26, RemoteFile, text, RW, 0)                 \
  P(27, RemoteHost, text, RW, 0)                 \
  P(28, RemotePath, text, RW, 0)                 \
  P(29, RemotePort, integer, RW, 0)              \
  P(30, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(31, SSLCertEncoded, bytes, RW, 0)            \
  P(32, SSLCertStore, bytes, RW, 0)              \
  P(33, SSLCertStorePassword, text, RW, 0)       \
  P(34, SSLCertStoreType, integer, RW, 0)        \
  P(35, SSLCertSubject, text, RW, 0)             \
  P(36, SSLServerCertEncoded, bytes, R, 0)       \
  P(37, SSLStartMode, integer, RW, 0)            \
  P(38, StartByte, text, RW, 0)                  \
  P(39, Timeout, integer, RW, 0)                 \
  P(40, TransferMode, integer, RW, 0)            \
  P(41, User, text, RW, 0)

#define NK_FTPS_EVENTS(E) \
  E(1, ConnectionStatus)  \
  E(2, DirList)           \
  E(3, EndTransfer)       \
  E(4, Error)             \
  E(5, PITrail)           \
  E(6, SSLServerAuthentication) \
  E(7, SSLStatus)         \
  E(8, StartTransfer)     \
  E(9, Transfer)

NK_DESCRIPTION(FTPS, NK_FTPS_METHODS, NK_FTPS_PROPERTIES, NK_FTPS_EVENTS)

namespace netkit {

//! One entry of a directory listing.
struct FtpDirEntry {
  std::string entry;  //!< the line as the server sent it
  std::string name;
  int64_t size = -1;
  std::string time;
  bool isDir = false;
};

inline constexpr size_t kFtpMaxReplyBytes = 64 * 1024;
inline constexpr size_t kFtpMaxLine = 8192;
inline constexpr size_t kFtpMaxListingBytes = size_t{64} << 20;
inline constexpr size_t kFtpMaxEntries = 1000000;

//! Parses one LIST line (Unix or DOS form) or, with `mlsd`, one MLSD fact line. A line of
//! neither form keeps only its text (and the last word as the name); false for "total" lines
//! and empty ones.
bool ftpParseListLine(const std::string& line, bool mlsd, FtpDirEntry& out);
//! The port of a "229 ... (|||port|)" reply, or of a "227 ... (h1,h2,h3,h4,p1,p2)" reply; -1
//! when there is none.
int ftpPassivePort(const std::string& reply, bool extended);

class FtpsClient final : public Component {
 public:
  FtpsClient(EventSink sink, void* owner);
  ~FtpsClient() override;

  const char* className() const override { return "FTPS"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

  struct State;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  const void* answer(const std::string& text, int* length);
  State* m_state;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(FTPS)
NK_DECLARE_MOCK(FTPS)
