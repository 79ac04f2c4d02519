// xpl/axo/builtins/axo_sockettype.cpp — AXO_SocketType and the XML reader behind `xmltree`.
#include "xpl/axo/builtins/axo_sockettype.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Gives scripts a TCP connection with buffered text in both directions, and reads XML from a
// stream into nested lists. A script call enters through callMethod, which hands it to dispatch
// and rewords a time-out that falls at the deadline of the whole exchange. Apart from open and
// close, the methods that do input or output need an open socket and check for it first. The XML
// half has two layers: XmlReader turns lines into events, and xmlReadChildren and AXO_XmlTree
// build the lists from them.
const char kAxoSocketTypeSource[] = "axo_sockettype.cpp";
constexpr int64_t kDeadlineSlackMs = 50;

// Maps script names to method numbers. A new method needs a row here, or __getattr__ will not find
// it, and a case in dispatch.
constexpr struct {
  const char* name;
  int32_t index;
} kSocketMethods[] = {{"open", AXO_SocketType::kOpen},         {"close", AXO_SocketType::kClose},
                      {"flush", AXO_SocketType::kFlush},       {"read", AXO_SocketType::kRead},
                      {"readline", AXO_SocketType::kReadline}, {"write", AXO_SocketType::kWrite},
                      {"writefile", AXO_SocketType::kWriteFile}, {"xmltree", AXO_SocketType::kXmlTree}};

[[noreturn]] void socketRaise(int line, const char* type, const char* text) {
  AXO_Raise(kAxoSocketTypeSource, line, type, "", text, nullptr);
}

//! Optional seconds of a timeout (1 to an hour) as milliseconds; absent or 0 gives the default.
int timeoutArg(const AXO_Tuple& args, int32_t index, int defaultMs) {
  if (index >= args.size()) return defaultMs;
  const int64_t seconds = args.get(index).toInt();
  if (seconds <= 0) return defaultMs;
  // The cap is applied before the multiplication, so even a huge number of seconds cannot overflow
  // the int: 5 gives 5000, and anything above the cap gives the cap in milliseconds.
  return static_cast<int>(std::min<int64_t>(seconds, AXO_SocketType::kMaxTimeoutSeconds) * 1000);
}

std::string socketTextArg(const AXO_Tuple& args, int32_t index, const char* function) {
  AXO_Object v = args.get(index);
  if (!v.is(kAxoStringType)) AXO_RaiseWrongType(kAxoStringType, v.typeName() != nullptr ? v.typeName() : "None");
  (void)function;
  // The copy is made from a C string, so it ends at the first zero byte.
  return std::string(v.cString());
}

void socketSetProgress(const std::string& name, int64_t percent) {
  AXO_Object v;
  AXO_Int_Set64(v, percent);
  AXO_Globals::set(name.c_str(), v);
}
}  // namespace

AXO_SocketType::~AXO_SocketType() {
  // An exception leaving a destructor would end the process, so a failing close is swallowed.
  try {
    if (m_socket != nullptr) m_socket->close();
  } catch (...) {
  }
}

int64_t AXO_SocketType::percentOf(int64_t sent, int64_t size) {
  // An empty file would divide by zero and counts as 0 percent. The division rounds down, so 100
  // comes out just when everything is sent: 1 of 3 gives 33.
  if (size <= 0) return 0;
  // sent * 100 would overflow only past 92 PB; the division keeps it exact below that.
  return static_cast<int64_t>((static_cast<__int128>(sent) * 100) / size);
}

void AXO_SocketType::parseTarget(const std::string& target, std::string& host, int& port) {
  const size_t colon = target.find(':');
  const std::string scheme = colon == std::string::npos ? target : target.substr(0, colon);
  std::string rest = colon == std::string::npos ? std::string() : target.substr(colon + 1);
  if (rest.compare(0, 2, "//") == 0) rest.erase(0, 2);
  const size_t portAt = rest.find(':');
  host = rest.substr(0, portAt);
  const size_t slash = host.find('/');
  if (slash != std::string::npos) host.erase(slash);
  std::string portText = portAt == std::string::npos ? std::string() : rest.substr(portAt + 1);
  if (scheme == "https")
    socketRaise(__LINE__, "RuntimeError", "Encrypted connections (https) are not supported by this socket");
  if (host.empty()) socketRaise(__LINE__, "RuntimeError", "No host name in the address to connect to");
  if (portText.empty()) {
    if (scheme == "http") port = 80;
    else if (scheme == "smtp") port = 25;
    else socketRaise(__LINE__, "RuntimeError", "Need to specify protocol or socket number to webserver");
    return;
  }
  // Decimal digits; what follows them (a path) is ignored.
  int64_t value = 0;
  // The loop stops as soon as the value passes 65535, so a long row of digits cannot overflow:
  // "99999999" stops at 99999 and is refused. An i of 0 means that the port text had no leading
  // digit.
  size_t i = 0;
  while (i < portText.size() && portText[i] >= '0' && portText[i] <= '9' && value <= 65535) value = value * 10 + (portText[i++] - '0');
  if (i == 0 || value < 1 || value > 65535) socketRaise(__LINE__, "RuntimeError", "The port of the address is not a number from 1 to 65535");
  port = static_cast<int>(value);
}

void AXO_SocketType::open(const std::string& target, int connectTimeoutMs, int timeoutMs, int exchangeMs) {
  std::string host;
  int port = 0;
  parseTarget(target, host, port);
  // Connecting may fail, so the new socket lives in a local until everything is set up, and a
  // failed open leaves the members as they were. The connect may not take longer than the whole
  // exchange is allowed.
  auto socket = std::make_unique<EPA_Socket>(host, port, std::min(connectTimeoutMs, exchangeMs));
  socket->setTimeout(timeoutMs);
  // The connect took part of it: the deadline counts from the start of the exchange.
  socket->setDeadline(exchangeMs);
  m_exchangeMs = exchangeMs;
  // The streams are built on the heap object, whose address does not change when the pointer is
  // moved into m_socket below. Replacing them before m_socket lets the old streams go while their
  // old socket still exists.
  m_input = std::make_unique<EPA_ISocketStream>(*socket);
  m_input->setEofOnEmptyRead(true);
  m_output = std::make_unique<EPA_OSocketStream>(*socket);
  m_socket = std::move(socket);
}

// Covers an object that was never opened as well as one that was closed. The caller passes its own
// line, so the error points at the method that was called.
void AXO_SocketType::requireOpen(int line) const {
  if (m_socket == nullptr || m_socket->isClosed()) socketRaise(line, "RuntimeError", "I/O operation on closed socket");
}

bool AXO_SocketType::__nonzero__() {
  // Before the first open there is no stream to ask and the object counts as true; afterwards its
  // truth is that of the input stream.
  if (m_input == nullptr) return true;
  return m_input->isTrue();
}

void AXO_SocketType::printRedirect(const AXO_Object& text) {
  requireOpen(__LINE__);
  m_output->writeText(text.cString());
}

void AXO_SocketType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const char* text = name.cString();
  for (const auto& m : kSocketMethods)
    if (std::strcmp(text, m.name) == 0) return AXO_CallAdapter_NewBound(this, result, m.index, false);
  AXO_Type::__getattr__(result, name, depth);
}

// Sends the Content-Length line, the blank line that ends the headers, and then the file. The
// caller must have written the other headers already and must not have ended them.
void AXO_SocketType::writeFile(const std::string& path, const std::string* progress) {
  requireOpen(__LINE__);
  std::unique_ptr<EPA_IFileStream> file(EPA_IFileStream::create());
  EPA_FileOptions options;
  options.binary = true;
  file->openWithOptions(path, options);
  // The size is found by seeking to the end and asking for the position; the second seek returns
  // to the start for the read path.
  file->seekFrom(0, 2);
  const int64_t size = file->tell();
  file->seekFrom(0, 0);
  // A transfer is given time by its size, at the least rate a working link has.
  const int64_t share = size / kMinTransferRate * 1000;
  m_socket->extendDeadline(share);
  // Keeps the total in step with the extended deadline, as callMethod quotes it in its time-out
  // message.
  m_exchangeMs += share;
  m_output->writeText("Content-Length: ");
  m_output->writeInt64(size);
  m_output->writeText("\n\n");
  // The file goes straight to the socket, past m_output's buffer. Without this flush the headers
  // could arrive after the body.
  m_output->flush();
  int64_t sent = 0;
  // Starts at a value no percentage has, so 0 is published on the first pass; after that the
  // global is written just when the whole percent changes.
  int64_t shown = -1;
  const int fd = file->descriptor();
  // A chunk of 1 MiB by sendfile keeps the progress fresh without a system call per 64 KiB.
  const int64_t chunk = fd >= 0 ? int64_t{1} << 20 : static_cast<int64_t>(kChunkBytes);
  // The buffer is needed only when the file has no descriptor to send from.
  std::vector<char> buffer(fd >= 0 ? 0 : kChunkBytes);
  while (sent < size) {
    if (progress != nullptr) {
      const int64_t percent = percentOf(sent, size);
      if (percent != shown) {
        socketSetProgress(*progress, percent);
        shown = percent;
      }
    }
    const int64_t want = size - sent < chunk ? size - sent : chunk;
    int64_t done = 0;
    if (fd >= 0) {
      done = m_socket->sendFile(fd, sent, want, kChunkBytes);
    } else {
      size_t got = 0;
      file->read(buffer.data(), static_cast<size_t>(want), &got);
      if (got > 0) m_socket->send(buffer.data(), got);
      done = static_cast<int64_t>(got);
    }
    // The length has already been promised in the header, so a file that turns out shorter must
    // fail here; without the test a zero result would also loop for ever.
    if (done <= 0) socketRaise(__LINE__, "IOError", "The file ended before its length was sent");
    sent += done;
  }
  m_output->flush();
  // The finished transfer is shown by removing the global, not by 100: inside the loop sent is
  // below size, so the highest value published is 99. The test covers a global that is not there,
  // for example after an empty file.
  if (progress != nullptr && AXO_Globals::exists(progress->c_str())) {
    AXO_Object gone;
    AXO_Globals::require().remove(gone, AXO_String_New(*progress));
  }
}

void AXO_SocketType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // Exceptions other than a deadline time-out pass through unchanged. The replacement keeps the
  // type "WSAETIMEDOUT", so handlers for that type still match.
  try {
    dispatch(result, method, args, keywords);
  } catch (const XPK_Exception& e) {
    // A timeout at the deadline names it: per-call timeouts alone do not explain a long wait.
    // (A receive timeout set to what was left may end a tick before the deadline's clock.)
    if (m_socket == nullptr || !m_socket->deadlinePassed(kDeadlineSlackMs) || std::strcmp(e.getType(), "WSAETIMEDOUT") != 0)
      throw;
    const std::string text = "The exchange with the server did not end within " +
                             std::to_string((m_exchangeMs + 999) / 1000) + " seconds";
    socketRaise(__LINE__, "WSAETIMEDOUT", text.c_str());
  }
}

void AXO_SocketType::dispatch(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // None is set first, so cases without an answer can simply return.
  AXO_Object_SetNone(result);
  switch (method) {
    case kOpen:
      AXO_Tuple_CheckArgs(args, "s|iii", "open");
      // The optional numbers are seconds: for the connect, for a single operation and for the
      // whole exchange, in that order.
      open(socketTextArg(args, 0, "open"), timeoutArg(args, 1, kConnectTimeoutMs), timeoutArg(args, 2, kTimeoutMs),
           timeoutArg(args, 3, kExchangeTimeoutMs));
      return;
    case kClose:
      // Closing an unopened or already closed socket does nothing, so scripts may call it
      // repeatedly.
      if (m_socket != nullptr && !m_socket->isClosed()) {
        try {
          m_output->flush();
        } catch (const XPK_Exception&) {
          // the peer may have gone: closing goes on
        }
        m_socket->close();
      }
      return;
    case kFlush:
      requireOpen(__LINE__);
      m_output->flush();
      return;
    case kRead:
      return;
    case kReadline: {
      requireOpen(__LINE__);
      std::string line;
      m_input->readLine(line);
      AXO_String_Set(result, std::string_view(line));
      return;
    }
    case kWrite: {
      AXO_Tuple_CheckArgs(args, "o", "write");
      requireOpen(__LINE__);
      AXO_Object value = args.get(0);
      // Strings are written as they are, other values in their repr form. Nothing is flushed here,
      // so the text may wait in the buffer until flush, writefile or close.
      if (value.is(kAxoStringType)) {
        AXO_StringType* s = PyString_SafeCast(value);
        m_output->writeText(s->view());
      } else {
        AXO_TextSink sink(false);
        value->writeRepr(sink);
        m_output->writeText(sink.text());
      }
      return;
    }
    case kWriteFile: {
      AXO_Tuple_CheckArgs(args, "s|s", "writefile");
      const std::string path = socketTextArg(args, 0, "writefile");
      // An empty value or None for the progress name counts as not given.
      if (args.size() > 1 && !args.get(1).isEmpty() && !args.get(1).is(kAxoNoneType)) {
        const std::string progress = socketTextArg(args, 1, "writefile");
        writeFile(path, &progress);
      } else {
        writeFile(path, nullptr);
      }
      return;
    }
    case kXmlTree:
      requireOpen(__LINE__);
      // Reads from the same buffered stream as readline, so a script can take the response headers
      // by line first and then parse the body.
      AXO_XmlTree(*m_input, result);
      return;
    default:
      AXO_Type::callMethod(result, method, args, keywords);
  }
}

void AXO_Builtin_opensocket(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "opensocket");
  // The new object has no connection yet; the script must call open before reading or writing.
  result = new AXO_SocketType();
}

// ---- XML ------------------------------------------------------------------------------------------

namespace {
// Each level of nesting is one recursion of xmlReadChildren, so this bounds the stack. A top
// element has depth 1, so 256 levels pass and the 257th raises.
constexpr int kXmlMaxDepth = 256;
constexpr size_t kXmlMaxSpanBytes = 1 << 20;  // a comment, CDATA or text spanning lines

// The end is 0 and also the default of Event, so next can report it by returning early.
enum XmlKind { kXmlEnd = 0, kXmlStart = 1, kXmlClose = 2, kXmlText = 3, kXmlComment = 4, kXmlPi = 5, kXmlDoctype = 6 };

[[noreturn]] void xmlRaise(int line, const char* type, const char* text) {
  AXO_Raise(kAxoSocketTypeSource, line, type, "", text, nullptr);
}

// A pull reader: every call to next delivers one event, and m_pos stays on the first character not
// yet used. The input is held by reference and must outlive the reader.
class XmlReader {
 public:
  explicit XmlReader(EPA_IStream& input) : m_input(input) {}

  struct Event {
    int kind = kXmlEnd;
    std::string name;  // tag name, text
    AXO_Object attributes;
  };

  void next(Event& e) {
    if (m_hasPushed) {
      e = m_pushed;
      m_hasPushed = false;
      return;
    }
    // Clears the previous event, which matters because readText appends to the name it finds.
    e = Event();
    // Passes over line ends and empty lines between constructs, so a break right after a tag makes
    // no text event.
    while (m_pos >= m_line.size()) {
      if (!readLine()) return;  // kind 0
    }
    if (m_line[m_pos] != '<') return readText(e);
    if (startsWith("</")) {
      m_pos += 2;
      const size_t close = m_line.find('>', m_pos);
      // An end tag must be complete on its line, unlike a start tag, whose attributes may continue
      // on the next ones.
      if (close == std::string::npos) xmlRaise(__LINE__, "XMLParser", "Unexpected EOF in Tag Data");
      e.kind = kXmlClose;
      e.name = trim(m_line.substr(m_pos, close - m_pos));
      m_pos = close + 1;
      return;
    }
    if (startsWith("<?")) {
      m_pos += 2;
      e.kind = kXmlPi;
      e.name = span("?>", "Unexpected EOF in Tag Data");
      if (m_pos < m_line.size() && m_line[m_pos] == '>') ++m_pos;
      return;
    }
    if (startsWith("<![CDATA[")) {
      m_pos += 9;
      e.kind = kXmlText;
      e.name = span("]]>", "Unexpected EOF in CDATA");
      return;
    }
    if (startsWith("<!--")) {
      m_pos += 4;
      e.kind = kXmlComment;
      e.name = span("-->", "Unexpected EOF in comment");
      return;
    }
    if (startsWith("<!DOCTYPE")) {
      m_pos += 9;
      e.kind = kXmlDoctype;
      e.name = span(">", "Unexpected EOF in doctype");
      return;
    }
    readStartTag(e);
  }

 private:
  bool readLine() {
    m_input.readLine(m_line);
    m_pos = 0;
    // An empty line may just be a blank line of the document, so the stream is asked as well
    // before the end is reported.
    if (m_line.empty() && !m_input.isTrue()) return false;
    return true;
  }
  bool startsWith(const char* text) const { return m_line.compare(m_pos, std::strlen(text), text) == 0; }
  static std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
  }
  static void decodeInto(std::string& out, const std::string& in, size_t from, size_t to) {
    static constexpr struct {
      const char* ref;
      char c;
    } kRefs[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    size_t i = from;
    while (i < to) {
      if (in[i] == '&') {
        bool done = false;
        for (const auto& r : kRefs) {
          const size_t n = std::strlen(r.ref);
          // A reference must lie wholly before `to`, so nothing beyond the text or the closing
          // quote is taken in. Unknown references are copied as written, and decoded characters
          // are not looked at again.
          if (i + n <= to && in.compare(i, n, r.ref) == 0) {
            out.push_back(r.c);
            i += n;
            done = true;
            break;
          }
        }
        if (done) continue;
      }
      out.push_back(in[i++]);
    }
  }
  void grow(const std::string& s) const {
    if (s.size() > kXmlMaxSpanBytes) xmlRaise(__LINE__, "XMLParser", "XML text too long");
  }
  //! Up to `end` (consumed), across lines joined by "\n".
  std::string span(const char* end, const char* eofText) {
    // The content is returned raw, without decoding. "<!--a" followed by a line "b-->" gives
    // "a\nb".
    std::string out;
    for (;;) {
      const size_t at = m_line.find(end, m_pos);
      if (at != std::string::npos) {
        out.append(m_line, m_pos, at - m_pos);
        m_pos = at + std::strlen(end);
        return out;
      }
      out.append(m_line, m_pos, std::string::npos);
      out.push_back('\n');
      // Checked once per added line, so an unterminated construct cannot collect the rest of an
      // endless input.
      grow(out);
      if (!readLine()) xmlRaise(__LINE__, "XMLParser", eofText);
    }
  }
  void readText(Event& e) {
    e.kind = kXmlText;
    for (;;) {
      // '<' is searched in the raw line before decoding, so an "&lt;" does not end the text. The
      // '<' found is left for the next call. Text must be followed by a tag: the input ending
      // first is an error.
      const size_t lt = m_line.find('<', m_pos);
      if (lt != std::string::npos) {
        decodeInto(e.name, m_line, m_pos, lt);
        m_pos = lt;
        return;
      }
      decodeInto(e.name, m_line, m_pos, m_line.size());
      e.name.push_back('\n');
      grow(e.name);
      if (!readLine()) xmlRaise(__LINE__, "XMLParser", "Unexpected EOF in Tag Data");
    }
  }
  void skipBlanksAcrossLines() {
    for (;;) {
      while (m_pos < m_line.size() && (m_line[m_pos] == ' ' || m_line[m_pos] == '\t')) ++m_pos;
      // On return m_pos is on a character that is not blank, so readStartTag may index the line
      // without a check.
      if (m_pos < m_line.size()) return;
      if (!readLine()) xmlRaise(__LINE__, "XMLParser", "Unexpected EOF in Tag Data");
    }
  }
  void readStartTag(Event& e) {
    ++m_pos;  // '<'
    size_t end = m_pos;
    while (end < m_line.size() && m_line[end] != ' ' && m_line[end] != '\t' && m_line[end] != '>' &&
           m_line.compare(end, 2, "/>") != 0)
      ++end;
    e.kind = kXmlStart;
    e.name = m_line.substr(m_pos, end - m_pos);
    m_pos = end;
    // The dictionary is stored even when it stays empty, so the second entry of an element is
    // present for tags without attributes too.
    AXO_Dictionary attributes;
    for (;;) {
      skipBlanksAcrossLines();
      if (m_line[m_pos] == '>') {
        ++m_pos;
        break;
      }
      if (startsWith("/>")) {
        // An empty element: its end tag comes as the next event.
        m_pos += 2;
        // Queuing a close event lets xmlReadChildren treat <b/> just like <b></b>.
        m_pushed = Event();
        m_pushed.kind = kXmlClose;
        m_pushed.name = e.name;
        m_hasPushed = true;
        break;
      }
      const size_t eq = m_line.find('=', m_pos);
      if (eq == std::string::npos) xmlRaise(__LINE__, "RuntimeError", "Expecting property=value");
      const std::string key = trim(m_line.substr(m_pos, eq - m_pos));
      size_t q = eq + 1;
      while (q < m_line.size() && (m_line[q] == ' ' || m_line[q] == '\t')) ++q;
      if (q >= m_line.size() || (m_line[q] != '"' && m_line[q] != '\''))
        xmlRaise(__LINE__, "RuntimeError", "Expecting quote on property");
      // The value ends at the same kind of quote that began it, on the same line. It is located
      // before decoding, so an "&quot;" inside does not end it.
      const size_t close = m_line.find(m_line[q], q + 1);
      if (close == std::string::npos)
        xmlRaise(__LINE__, "RuntimeError", "Expecting multiple line property values are not supported");
      std::string value;
      decodeInto(value, m_line, q + 1, close);
      attributes.set(key.c_str(), AXO_String_New(value));
      m_pos = close + 1;
    }
    e.attributes = attributes.getObject();
  }

  EPA_IStream& m_input;
  std::string m_line;
  size_t m_pos = 0;
  Event m_pushed;
  bool m_hasPushed = false;
};

// Makes the first two entries, name and attributes; the caller appends the list of children as the
// third. <a x="1"><b/></a> becomes ["a", {"x": "1"}, [["b", {}, [""]]]].
AXO_Object xmlElement(const XmlReader::Event& start) {
  AXO_List element;
  element.append(AXO_String_New(start.name));
  element.append(start.attributes);
  return element.getObject();
}

//! Reads the element's content; answers true when a text ended it, so the rest is top level.
bool xmlReadChildren(XmlReader& reader, AXO_List& children, int depth) {
  if (depth > kXmlMaxDepth) xmlRaise(__LINE__, "XMLParser", "XML elements nested too deeply");
  XmlReader::Event e;
  // Stays true until an event other than the end tag has been handled, so an element that closes
  // at once gets one empty string as its child.
  bool first = true;
  for (;;) {
    reader.next(e);
    switch (e.kind) {
      case kXmlEnd:
        return false;
      case kXmlStart: {
        AXO_Object child = xmlElement(e);
        AXO_List grand;
        const bool unwind = xmlReadChildren(reader, grand, depth + 1);
        // The children are attached before the unwind test, so an element cut short by text still
        // has its three entries.
        AXO_List(child).append(grand.getObject());
        children.append(child);
        if (unwind) return true;
        break;
      }
      case kXmlClose:
        if (first) children.append(AXO_String_New(""));
        return false;
      case kXmlText:
        children.append(AXO_String_New(e.name));
        // Text ends this element and all around it. In <a><b>hi</b><c/></a>, b gets "hi", both
        // calls return true, and c becomes a second top-level element.
        return true;
      default:
        break;
    }
    first = false;
  }
}
}  // namespace

void AXO_XmlTree(EPA_IStream& input, AXO_Object& result) {
  XmlReader reader(input);
  AXO_List top;
  XmlReader::Event e;
  for (;;) {
    reader.next(e);
    if (e.kind == kXmlEnd) break;
    // Skips the end tags left over when text ended an element early, along with text, comments and
    // declarations between top-level elements.
    if (e.kind != kXmlStart) continue;
    AXO_Object element = xmlElement(e);
    AXO_List children;
    // The answer is not needed here: whether an end tag or text finished the element, reading goes
    // on at the top level.
    xmlReadChildren(reader, children, 1);
    AXO_List(element).append(children.getObject());
    top.append(element);
  }
  result = top.getObject();
}
