// xpl/web/web_request.h — one HTTP request as the agent's web server reads it, and its decoders.
//
// One request per connection (HTTP/1.0 style). Everything read from the peer is bounded before it
// is kept: a request or header line is refused past kWebMaxLineBytes without buffering further, at
// most kWebMaxHeaderLines header lines are read, a body only below kWebMaxBodyBytes. The request
// is a native record (nothing scripts hold); its dictionaries are script values.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_socket.h"
#include "xpl/epa/epa_stream.h"

class WebServer;

inline constexpr size_t kWebMaxLineBytes = 51200;
inline constexpr size_t kWebMaxHeaderLines = 100;
inline constexpr size_t kWebMaxVersionChars = 10;
inline constexpr int64_t kWebMaxBodyBytes = 512000;
//! The decoded form values of one request (query and body) together, separators counted.
inline constexpr size_t kWebMaxFormBytes = static_cast<size_t>(kWebMaxBodyBytes) + kWebMaxLineBytes;
inline constexpr size_t kWebMaxPathItems = 256;
inline constexpr size_t kWebReadBufferBytes = 2048;

//! Raises `HTTPDecodeError` with the fixed message.
[[noreturn]] void Web_RaiseDecodeError(const char* message);

//! A line reader over an input stream with a small buffer: CR bytes are dropped, a line ends at LF
//! or at the end of input; a line longer than the limit raises "Request Too Long" at once.
class WebLineReader {
 public:
  explicit WebLineReader(EPA_IStream& input) : m_input(input) {}
  //! False at the end of input with nothing read.
  bool readLine(std::string& line, size_t limit = kWebMaxLineBytes);
  //! Exactly `n` bytes; the end of input first raises "IOError" "stream eof".
  void readExact(size_t n, std::string& out);
  //! Called before each read of the input (the connection applies its deadlines there).
  void setBeforeRead(void (*hook)(void*), void* argument) {
    m_hook = hook;
    m_hookArgument = argument;
  }

 private:
  bool fill();

  EPA_IStream& m_input;
  char m_buffer[kWebReadBufferBytes];
  size_t m_pos = 0;
  size_t m_end = 0;
  bool m_ended = false;
  void (*m_hook)(void*) = nullptr;
  void* m_hookArgument = nullptr;
};

class WebRequest {
 public:
  WebRequest();
  ~WebRequest();
  WebRequest(const WebRequest&) = delete;
  WebRequest& operator=(const WebRequest&) = delete;

  AXO_Object http;   //!< dictionary: peer, type, location, version, "name:" per header line
  AXO_Object post;   //!< dictionary of form fields, or "content" for a script-value body
  AXO_Object reply;  //!< list of reply header lines
  EPA_Socket socket;
  std::vector<std::string> pathItems;
  WebServer* server = nullptr;
  int64_t acceptedMs = 0;  //!< monotonic; 0: not known (the connection routine starts the clock)
  bool headCame = false;   //!< the listener saw the whole head (and a small body) before its deadline
  bool bodyLeft = false;   //!< bytes the client declared may still come: read them away before the close

  //! The path item at `index`; empty at or past the end.
  void getPathItem(std::string& out, size_t index) const;
  //! The last path item split at its last '.'.
  void splitLastItem(std::string& file, std::string& extension) const;
  //! Empties the dictionaries and the reply (breaks cycles a handler may have made).
  void clear();

  //! Decodes "name=value&..." into `dict`; `utf8` may be turned off by an "encoding" field.
  static void parseFormFields(const AXO_Object& dict, std::string_view text, bool& utf8);
};

//! '+' to a space and "%XX" to its byte; any other '%' raises "Invalid Escape Sequence".
void decodeUrlEscapes(std::string& out, std::string_view text);

//! True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool Web_IsValidUtf8(std::string_view text);

//! Reads and decodes the request line and headers into `request`; answers the content length.
void parseHttpRequest(WebRequest& request, WebLineReader& input, int64_t& contentLength);

//! Whether a Host header's value (port and brackets allowed, any case) names this server: a
//! loopback address ("localhost", 127.0.0.0/8, "::1") or one of `names`. An empty value (a
//! client that sends no Host) passes; a page from any other name (DNS rebinding) does not.
bool Web_IsAllowedHost(std::string_view host, const std::vector<std::string>& names);
