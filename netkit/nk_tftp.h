// netkit/nk_tftp.h — TFTP, the trivial file transfer client (RFC 1350, options of RFC 2347 to
// 2349), octet mode.
//
// GetFile fetches RemoteFile from TFTPServer:TFTPPort into LocalFile (written beside its name and
// renamed when whole); PutFile sends LocalFile as RemoteFile. The first answer fixes the
// server's transfer id (address and port): a packet from any other port gets ERROR 5 and is
// otherwise ignored. A lost packet is sent again after RetransmitTimeout seconds, at most
// MaxRetransmits times; then the transfer fails with timedOut. A duplicate ACK sends nothing
// (the sender waits for the next one or its own timeout), a duplicate DATA is acknowledged again.
// Block numbers wrap from 65535 to 0, so files of any size pass. Timeout (seconds, 0 none)
// bounds the whole transfer. An ERROR from the server answers serverRefused with the server's
// text as the last error text, also answered by Config("ServerError"). Config("BlockSize=n")
// (8..65464) asks the server for blksize, tsize and timeout; a server that answers no OACK
// gets 512-byte blocks. Interrupt (lock-free) ends a transfer from another thread.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mock.h"

#define NK_TFTP_METHODS(M)         \
  M(2, Config, "t", true, false)   \
  M(3, DoEvents, "", false, false) \
  M(4, GetFile, "", false, false)  \
  M(5, Interrupt, "", false, true) \
  M(6, PutFile, "", false, false)

#define NK_TFTP_PROPERTIES(P)          \
  P(1, Idle, integer, R, 0)            \
  P(2, LocalFile, text, RW, 0)         \
  P(3, LocalHost, text, RW, 0)         \
  P(4, MaxRetransmits, integer, RW, 0) \
  P(5, RemoteFile, text, RW, 0)        \
  P(6, RetransmitTimeout, integer, RW, 0) \
  P(7, TFTPPort, integer, RW, 0)       \
  P(8, TFTPServer, text, RW, 0)        \
  P(9, Timeout, integer, RW, 0)

#define NK_TFTP_EVENTS(E) \
  E(1, EndTransfer)       \
  E(2, Error)             \
  E(3, StartTransfer)     \
  E(4, Transfer)

NK_DESCRIPTION(TFTP, NK_TFTP_METHODS, NK_TFTP_PROPERTIES, NK_TFTP_EVENTS)

namespace netkit {

enum TftpOpcode : int { kTftpRrq = 1, kTftpWrq = 2, kTftpData = 3, kTftpAck = 4, kTftpError = 5, kTftpOack = 6 };

//! One decoded packet. `data` points into the decoded bytes.
struct TftpPacket {
  int opcode = 0;
  unsigned block = 0;       //!< DATA, ACK
  int errorCode = 0;        //!< ERROR
  std::string text;         //!< ERROR message; RRQ/WRQ file name
  std::string mode;         //!< RRQ/WRQ
  std::vector<std::pair<std::string, std::string>> options;  //!< RRQ/WRQ/OACK, names in lower case
  const uint8_t* data = nullptr;
  size_t dataLength = 0;
};

inline constexpr size_t kTftpMaxOptions = 16;
inline constexpr size_t kTftpMaxPacket = 65468;  //!< 4 header bytes and the largest block

//! Decodes a packet; false when it is too short, has an unknown opcode, a text without its end
//! or more than kTftpMaxOptions options. Never reads past `length`.
bool tftpDecode(const uint8_t* bytes, size_t length, TftpPacket& out);
//! Encoders; request options as (name, value).
std::string tftpRequest(int opcode, const std::string& file, const std::vector<std::pair<std::string, std::string>>& options);
std::string tftpAck(unsigned block);
std::string tftpData(unsigned block, const char* data, size_t n);
std::string tftpErrorPacket(int code, const std::string& text);

class TftpClient final : public Component {
 public:
  TftpClient(EventSink sink, void* owner);
  ~TftpClient() override;

  const char* className() const override { return "TFTP"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  struct Session;
  int transfer(bool get);
  const void* answer(const std::string& text, int* length);

  std::string m_localFile, m_localHost, m_remoteFile, m_server, m_serverError;
  int m_maxRetransmits = 5, m_retransmitTimeout = 5, m_port = 69, m_timeout = 0, m_blockSize = 0;
  int m_wake = -1;
  bool m_busy = false;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(TFTP)
NK_DECLARE_MOCK(TFTP)
