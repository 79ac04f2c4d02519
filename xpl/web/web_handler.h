// xpl/web/web_handler.h — the web handler base with its four hooks, the connection routine and
// the 400 and 500 replies.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "xpl/epa/epa_stream.h"
#include "xpl/web/web_request.h"
#include "xpl/xpk/xpk_exception.h"

//! The reply body as the handler writes it: kept whole until the header block is sent, so a reset
//! discards it and "Content-Length" is exact.
class WebReplyStream : public EPA_OStream {
 public:
  void reset() override { m_bytes.clear(); }
  void seek(int64_t) override {}
  int64_t tell() override { return static_cast<int64_t>(m_bytes.size()); }
  void write(const void* bytes, size_t count) override { m_bytes.append(static_cast<const char*>(bytes), count); }
  const std::string& bytes() const { return m_bytes; }
  std::string& bytes() { return m_bytes; }

 private:
  std::string m_bytes;
};

class AXO_WebHandler {
 public:
  AXO_WebHandler() = default;
  virtual ~AXO_WebHandler();
  AXO_WebHandler(const AXO_WebHandler&) = delete;
  AXO_WebHandler& operator=(const AXO_WebHandler&) = delete;

  //! Reads the body: one script value for "melvarin/axo", form fields otherwise.
  virtual void readContent(WebRequest& request, WebLineReader& input, int64_t contentLength);
  //! Reading the body failed: the 500 reply.
  virtual void rejectRequest(WebRequest& request, EPA_OStream& output, const XPK_Exception& exception);
  //! "HTTP/1.0 200" and three line feeds.
  virtual void handleRequest(WebRequest& request, EPA_OStream& output);
  //! The 500 reply, and the failure queued on "diagnostics_exceptions".
  virtual void handleError(WebRequest& request, EPA_OStream& output, const XPK_Exception& exception);
};

//! The status text of a failure: "<class> ( <message> )" with control bytes made spaces.
std::string Web_FailureText(const XPK_Exception& exception);

//! How the connection routine finds its handler (the web server's lookup in the program).
using WebHandlerLookup = std::function<std::shared_ptr<AXO_WebHandler>(WebRequest&)>;

//! Serves one request read from `input`, sending the reply through `send`. `lookup` may raise
//! (no handler): nothing is sent then. Before each read `beforeRead` runs (deadlines).
void Web_ServeRequest(WebRequest& request, EPA_IStream& input, const std::function<void(std::string_view)>& send,
                      const WebHandlerLookup& lookup);

//! Serves one accepted connection completely with the web server's handlers; the caller closes
//! the socket.
void handleHttpConnection(WebRequest& request);

//! The deadlines of a connection, both from its accept: the whole request line and headers (and a
//! small body) within the header deadline, the rest of the body and the answer within the request
//! deadline; no single read waits longer than the receive timeout.
inline constexpr int64_t kWebHeaderDeadlineMs = 10000;
inline constexpr int64_t kWebRequestDeadlineMs = 30000;
inline constexpr int64_t kWebReceiveTimeoutMs = 30000;
//! The handler is tried again after a MemoryError at most this often in all.
inline constexpr int kWebMaxMemoryAttempts = 3;
