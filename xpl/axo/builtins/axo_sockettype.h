// xpl/axo/builtins/axo_sockettype.h — the agent's HTTP client socket ("opensocket") and its small XML
// pull reader.
//
// `open` takes "scheme://host[:port]"; http, https and smtp have default ports, but the
// connection is always plain TCP, so "https" is refused rather than sending in clear to 443.
// Replies are read through the socket stream's line reader, which bounds a line (64 KiB): a peer
// cannot make a line drive an allocation. The connect and every read and write have timeouts
// (`open`'s optional seconds, else kConnectTimeoutMs and kTimeoutMs) so a server that accepts and
// never answers ends the request with "WSAETIMEDOUT" instead of holding the job. Those hold per
// call; the whole exchange (connect, request, reply) also ends by a deadline (`open`'s fourth
// argument in seconds, else kExchangeTimeoutMs), so a server that trickles its reply a byte at a
// time cannot hold the job either: "WSAETIMEDOUT" "The exchange with the server did not end
// within N seconds". `writefile` moves the deadline by the file's size at kMinTransferRate.
//
// `writefile` sends "Content-Length: N\n\n" and the file; sizes and the progress percentage are
// 64-bit. A disk file goes by sendfile in chunks, a memory file (in-memory mode) by reads.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_socket.h"
#include "xpl/epa/epa_socketstream.h"

inline constexpr char kAxoSocketTypeName[] = "AXO_SocketType";

class AXO_SocketType final : public AXO_Type {
 public:
  enum Method : int32_t { kOpen = 0, kClose = 1, kFlush = 2, kRead = 3, kReadline = 4, kWrite = 5, kWriteFile = 6, kXmlTree = 7 };
  static constexpr int kConnectTimeoutMs = 30000;
  static constexpr int kTimeoutMs = 60000;
  static constexpr int kMaxTimeoutSeconds = 3600;
  static constexpr int kExchangeTimeoutMs = 120000;
  //! Bytes per second a transfer is given at the least (256 kbit/s).
  static constexpr int64_t kMinTransferRate = 32768;
  static constexpr size_t kChunkBytes = 65536;

  AXO_SocketType() : AXO_Type(kAxoSocketTypeName) {}
  ~AXO_SocketType() override;

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  //! True until the input has ended and its buffer is empty.
  bool __nonzero__() override;
  void __copy__(AXO_Object& result) override { result = this; }
  //! Printed text of a redirected print goes to the connection.
  void printRedirect(const AXO_Object& text) override;

  //! Splits "scheme://host[:port...]" into host and port as `open` does; raises as `open` does.
  static void parseTarget(const std::string& target, std::string& host, int& port);
  //! The percentage `sent` is of `size`, truncated (0 for an empty size).
  static int64_t percentOf(int64_t sent, int64_t size);

 private:
  void open(const std::string& target, int connectTimeoutMs, int timeoutMs, int exchangeMs);
  void dispatch(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  void writeFile(const std::string& path, const std::string* progress);
  void requireOpen(int line) const;

  std::unique_ptr<EPA_Socket> m_socket;
  std::unique_ptr<EPA_ISocketStream> m_input;
  std::unique_ptr<EPA_OSocketStream> m_output;
  int64_t m_exchangeMs = 0;  //!< the deadline of the exchange, from its open, plus a transfer's share
};

void AXO_Builtin_opensocket(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! The tree of the XML on `input` as `xmltree` answers it: a list of [name, attributes, children].
void AXO_XmlTree(EPA_IStream& input, AXO_Object& result);
