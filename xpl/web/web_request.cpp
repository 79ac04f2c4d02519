// xpl/web/web_request.cpp — request line, headers, query and form decoding.
#include "xpl/web/web_request.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_stream.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Turns the bytes of one HTTP request into the dictionaries and path items of a WebRequest, and
// judges Host values. WebLineReader pulls input through a small buffer; parseHttpRequest takes the
// request line and headers from it, and bytes read past the blank line stay buffered for a later
// readExact of the body. The query goes through parseFormFields, as a form body does, so it must
// be parsed first for body values to join the query's. Names, values and the path are
// escape-decoded and then checked as UTF-8. Malformed input ends in an exception, which can leave
// the request partly filled.
constexpr char kWebRequestSource[] = "web_request.cpp";

// Answers -1 for anything but a hex digit, which callers test as a negative value; the end of the
// text is mapped to the same -1.
int webHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes ASCII letters only, byte by byte, so the bytes of multi-byte UTF-8 characters stay as
// they are and no locale plays a part.
void webAsciiLower(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

//! Escape-decoded text that must read as UTF-8 (the process code page is UTF-8 too, so the flag
//! chooses nothing else here; bad bytes are refused either way).
void webDecodeText(std::string& out, std::string_view text) {
  // The check must follow the decoding: "%C3%A9" is plain ASCII before it and the two bytes of one
  // character after it.
  decodeUrlEscapes(out, text);
  if (!Web_IsValidUtf8(out)) Web_RaiseDecodeError("Invalid UTF-8 Sequence");
}
}  // namespace

// Decode errors raised through here carry this function's source line, so the message is what
// tells them apart.
void Web_RaiseDecodeError(const char* message) {
  throw XPK_Exception(kWebRequestSource, __LINE__, "HTTPDecodeError", "", message);
}

// ---- Line reader --------------------------------------------------------------------------------

bool WebLineReader::fill() {
  if (m_ended) return false;
  if (m_hook != nullptr) m_hook(m_hookArgument);
  size_t got = 0;
  m_input.read(m_buffer, sizeof(m_buffer), &got);
  m_pos = 0;
  m_end = got;
  if (got == 0) m_ended = true;
  return got != 0;
}

bool WebLineReader::readLine(std::string& line, size_t limit) {
  line.clear();
  bool any = false;
  for (;;) {
    // A last line without LF is still answered as a line; false means that not one byte came. A
    // blank line answers true with an empty text.
    if (m_pos == m_end && !fill()) return any;
    any = true;
    while (m_pos < m_end) {
      const char c = m_buffer[m_pos++];
      if (c == '\n') return true;
      if (c == '\r') continue;
      // The limit counts kept bytes, so a line of exactly `limit` bytes passes and dropped CRs
      // cost nothing.
      if (line.size() >= limit) Web_RaiseDecodeError("Request Too Long");
      line.push_back(c);
    }
  }
}

void WebLineReader::readExact(size_t n, std::string& out) {
  out.clear();
  out.reserve(n);
  while (out.size() < n) {
    if (m_pos == m_end && !fill()) EPA_RaiseStreamError(kWebRequestSource, __LINE__, "IOError", "stream eof");
    // Buffered bytes are used up first, which is how a body that arrived together with the headers
    // is found.
    const size_t take = std::min(n - out.size(), m_end - m_pos);
    out.append(m_buffer + m_pos, take);
    m_pos += take;
  }
}

// ---- Request ------------------------------------------------------------------------------------

WebRequest::WebRequest() {
  AXO_Dict_New(http);
  AXO_Dict_New(post);
  AXO_List_New(reply);
}

WebRequest::~WebRequest() = default;

void WebRequest::getPathItem(std::string& out, size_t index) const {
  if (index < pathItems.size())
    out = pathItems[index];
  else
    out.clear();
}

// "a.tar.gz" gives "a.tar" and "gz", ".x" an empty file and "x"; without a dot the extension is
// empty.
void WebRequest::splitLastItem(std::string& file, std::string& extension) const {
  std::string last;
  if (!pathItems.empty()) last = pathItems.back();
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos) {
    file = last;
    extension.clear();
  } else {
    file = last.substr(0, dot);
    extension = last.substr(dot + 1);
  }
}

// Only the three script values are renewed; the path items, the socket and the flags stay.
void WebRequest::clear() {
  AXO_Dict_New(http);
  AXO_Dict_New(post);
  AXO_List_New(reply);
}

void decodeUrlEscapes(std::string& out, std::string_view text) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits are bounds-checked, so a text ending in "%4" is refused. "%41" gives 4 * 16 +
      // 1 = 65, the letter "A".
      const int hi = i + 1 < text.size() ? webHexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? webHexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) Web_RaiseDecodeError("Invalid Escape Sequence");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

bool Web_IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms; a stray continuation
    // byte falls through to the refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are touched.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The lead byte alone does not settle these: E0 80 80 would yield 0, an overlong form, and ED
    // A0 80 yields 0xD800, a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

void WebRequest::parseFormFields(const AXO_Object& dict, std::string_view text, bool& utf8) {
  // Repeats of a name are joined with "\n" in a native text and stored once at the end, so each
  // value is copied once however often its name repeats.
  struct Field {
    AXO_Object key;
    std::string value;
  };
  std::vector<Field> fields;
  // Maps a name to its index in `fields`; an index stays good when the vector grows, a pointer
  // would not.
  std::unordered_map<std::string, size_t> seen;
  size_t total = 0;
  size_t start = 0;
  std::string name, value;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view rawName = piece.substr(0, eq);
    if (rawName.empty()) continue;
    // Without the test, npos + 1 would wrap to 0 and a field with no "=" would get its own name as
    // value.
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    webDecodeText(name, rawName);
    webAsciiLower(name);
    webDecodeText(value, rawValue);
    if (name == "encoding" && value != "utf-8" && !value.empty()) utf8 = false;
    total += value.size() + 1;
    // Checked before the value is stored, so many small fields cannot add up past the bound; the
    // extra 1 per field counts its separator.
    if (total > kWebMaxFormBytes) Web_RaiseDecodeError("Request Too Long");
    auto [at, fresh] = seen.try_emplace(name, fields.size());
    // "a=1&b=2&a=3" keeps two fields: "a" with "1", a line feed and "3", and "b" with "2".
    if (!fresh) {
      std::string& joined = fields[at->second].value;
      joined.push_back('\n');
      joined.append(value);
      continue;
    }
    Field field{AXO_String_New(name), std::string()};
    // A text already there (from the query, before the body) is joined with the new one.
    AXO_Object old;
    AXO_Dict_Find(dict, field.key, old);
    if (!old.isEmpty() && old.is(kAxoStringType)) {
      AXO_Object_AsString(old, field.value);
      field.value.push_back('\n');
    }
    field.value.append(value);
    fields.push_back(std::move(field));
  }
  // Storing waits until the whole text has decoded, so a bad escape or an excess of bytes in a
  // late field leaves `dict` untouched.
  for (const Field& field : fields) AXO_Dict_SetItem(dict, field.key, AXO_String_New(field.value));
}

void parseHttpRequest(WebRequest& request, WebLineReader& input, int64_t& contentLength) {
  contentLength = 0;
  std::string line;
  input.readLine(line);
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos)
    throw XPK_Exception(kWebRequestSource, __LINE__, "AssertionError", "", "The request line holds no space");
  const std::string method = line.substr(0, sp1);
  if (method != "GET" && method != "POST" && method != "PUT") Web_RaiseDecodeError("Unsupported Request Type");
  AXO_Dict_SetItem(request.http, AXO_String_New("type"), AXO_String_New(method));
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos)
    throw XPK_Exception(kWebRequestSource, __LINE__, "AssertionError", "", "The request line holds no second space");
  // A view into `line`, valid only until the header loop reads the next line into it. For "GET
  // /a?x=1 HTTP/1.0" it spans "/a?x=1".
  std::string_view url(line.data() + sp1 + 1, sp2 - sp1 - 1);
  if (url.size() > kWebMaxLineBytes) Web_RaiseDecodeError("Request Too Long");
  bool utf8 = true;
  // The query is cut off before decoding, so an escaped "%3F" remains part of the path.
  const size_t q = url.find('?');
  if (q != std::string_view::npos) {
    WebRequest::parseFormFields(request.post, url.substr(q + 1), utf8);
    url = url.substr(0, q);
  }
  if (url.empty() || url[0] != '/') Web_RaiseDecodeError("Malformed HTTP Header");
  std::string location;
  webDecodeText(location, url.substr(1));
  AXO_Dict_SetItem(request.http, AXO_String_New("location"), AXO_String_New(location));
  request.pathItems.clear();
  size_t start = 0;
  for (;;) {
    // The split works on the decoded path, so "%2F" separates items like a plain slash. "/a/"
    // gives "a" and an empty item, "/" a single empty item.
    const size_t slash = location.find('/', start);
    if (request.pathItems.size() >= kWebMaxPathItems)
      throw XPK_Exception(kWebRequestSource, __LINE__, "AssertionError", "", "The path has more than 256 items");
    request.pathItems.push_back(location.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string version = line.substr(sp2 + 1);
  if (version.compare(0, 5, "HTTP/") != 0 || version.size() > kWebMaxVersionChars || !Web_IsValidUtf8(version))
    Web_RaiseDecodeError("Unsupported HTTP Version");
  AXO_Dict_SetItem(request.http, AXO_String_New("version"), AXO_String_New(version));
  for (size_t count = 0;; ++count) {
    // The end of input closes the headers just as a blank line does.
    if (!input.readLine(line) || line.empty()) break;
    if (count >= kWebMaxHeaderLines) Web_RaiseDecodeError("Too Many Header Lines");
    // Header values become script texts: bytes that are not UTF-8 are refused here, not later.
    if (!Web_IsValidUtf8(line)) Web_RaiseDecodeError("Invalid UTF-8 Sequence");
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) Web_RaiseDecodeError("Malformed HTTP Header");
    // The colon stays in the key, so "Content-Length: 12" is stored under "content-length:".
    std::string key = line.substr(0, sp);
    webAsciiLower(key);
    const std::string value = line.substr(sp + 1);
    if (key == "content-length:") {
      int64_t n = 0;
      bool digits = false, negative = false;
      size_t i = 0;
      while (i < value.size() && value[i] == ' ') ++i;
      if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
      for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        digits = true;
        n = n * 10 + (value[i] - '0');
        // Stopping at the first excess keeps `n` far from overflowing 64 bits however many digits
        // follow.
        if (n > INT32_MAX) break;
      }
      // A length beyond 32 bits or one without digits reads no body (it could only be refused).
      if (!digits || negative || n > INT32_MAX) n = 0;
      contentLength = n;
    }
    AXO_Dict_SetItem(request.http, AXO_String_New(key), AXO_String_New(value));
  }
}

// ---- Host check ---------------------------------------------------------------------------------

namespace {
bool webIsLoopbackQuad(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find('.', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(i, end - i);
    // Three digits at most also keep `value` at 999 or below, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}
}  // namespace

bool Web_IsAllowedHost(std::string_view host, const std::vector<std::string>& names) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  if (host.empty()) return true;
  std::string name;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
  } else {
    const size_t colon = host.find(':');
    // More than one colon without brackets is no host and port.
    if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) return false;
    // Without a colon the count is npos and the whole text is taken; "LocalHost:8080" becomes
    // "LocalHost", lowered below.
    name = host.substr(0, colon);
  }
  webAsciiLower(name);
  // One closing dot, the fully qualified spelling, is dropped, so "localhost." matches too; a lone
  // "." leaves nothing and is refused.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (name == "localhost" || name == "::1" || webIsLoopbackQuad(name)) return true;
  // `name` is already lower case, so only the listed name is folded, and in a copied character,
  // which leaves the list unchanged.
  for (const std::string& other : names) {
    if (other.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < name.size(); ++i) {
      char c = other[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return true;
  }
  return false;
}
