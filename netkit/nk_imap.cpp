// netkit/nk_imap.cpp — the IMAP4rev1 client and its response parser.
#include "netkit/nk_imap.h"

#include <cstring>
#include <new>

#include "netkit/nk_pop.h"
#include "netkit/nk_textencoder.h"

namespace netkit {

namespace imap {

namespace {
// Nesting limit for both recursions, ImapParser::value and imapParts. Without it a reply made of
// opening parentheses would recurse until the stack ran out.
constexpr int kImapMaxDepth = 64;
// Counts the calls of value() over one parser, nested ones included, so it bounds the memory a
// single response can claim however its lists are shaped.
constexpr size_t kImapMaxValues = 100000;

// These characters end an atom. '[' is left out on purpose: value() handles it itself, because a
// bracketed section may contain blanks and parentheses.
bool imapSpecial(char c) { return c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\r' || c == '\n'; }

// A cursor over one response. It only moves forward, and the values it fills copy their text, so
// the view must outlive the parser but not the results.
struct ImapParser {
  std::string_view s;
  size_t at = 0;
  size_t count = 0;

  void blanks() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\r' || s[at] == '\n')) ++at;
  }
  // Reads the value at the cursor and leaves the cursor just behind it. False means malformed
  // input or a limit reached; the cursor and v are then left half way, so callers give up on the
  // whole response rather than try again.
  bool value(Value& v, int depth) {
    if (depth > kImapMaxDepth || ++count > kImapMaxValues) return false;
    blanks();
    if (at >= s.size()) return false;
    char c = s[at];
    if (c == '(') {
      v.kind = Value::list;
      ++at;
      for (;;) {
        blanks();
        if (at >= s.size()) return false;
        if (s[at] == ')') {
          ++at;
          return true;
        }
        // The child is created in place and filled by recursion. The reference stays good because
        // the recursion grows the child's own items, not this vector.
        v.items.emplace_back();
        if (!value(v.items.back(), depth + 1)) return false;
      }
    }
    // Inside a list the loop above consumes the closing parenthesis, so one met here has no
    // opening partner.
    if (c == ')') return false;
    if (c == '"') {
      v.kind = Value::string;
      ++at;
      while (at < s.size() && s[at] != '"') {
        // Drops the backslash and takes the next character as it is, so an escaped quote does not
        // end the string.
        if (s[at] == '\\' && at + 1 < s.size()) ++at;
        v.text += s[at++];
      }
      // The text ran out before the closing quote.
      if (at >= s.size()) return false;
      ++at;
      return true;
    }
    if (c == '{') {
      size_t close = s.find('}', at);
      // At most 11 characters fit between the braces, so the sum below stays far under the range
      // of a 64-bit size_t.
      if (close == std::string_view::npos || close - at > 12) return false;
      size_t n = 0;
      for (size_t k = at + 1; k < close; ++k) {
        // A '+' is accepted as the last character before the brace, the non-synchronizing form
        // {n+}.
        if (s[k] == '+' && k + 1 == close) break;
        if (s[k] < '0' || s[k] > '9') return false;
        n = n * 10 + static_cast<size_t>(s[k] - '0');
      }
      size_t start = close + 1;
      // The count must be followed by CRLF, which readResponse puts back after reading the line.
      // For "{5}" CRLF "hello" at position 0, close is 2, start moves from 3 to 5, and the cursor
      // ends at 10.
      if (start + 2 > s.size() || s[start] != '\r' || s[start + 1] != '\n') return false;
      start += 2;
      // Written as a subtraction so that a large n cannot wrap; the check above guarantees that
      // start is not past the end.
      if (n > s.size() - start) return false;  // a literal past what arrived
      v.kind = Value::string;
      v.text.assign(s.data() + start, n);
      at = start + n;
      return true;
    }
    v.kind = Value::atom;
    while (at < s.size() && !imapSpecial(s[at])) {
      if (s[at] == '[') {  // BODY[HEADER.FIELDS (A B)] and response codes keep their insides
        size_t close = s.find(']', at);
        if (close == std::string_view::npos) return false;
        v.text.append(s.substr(at, close + 1 - at));
        // The loop goes on after the bracket, so an origin such as "<0>" stays part of the same
        // atom. imapItem cuts it off when it compares names.
        at = close + 1;
        continue;
      }
      v.text += s[at++];
    }
    if (v.text.empty()) return false;
    // Quoted strings and literals have returned by now, so a quoted "NIL" stays a string and just
    // the bare atom, in either case of letters, becomes nil.
    if (strcasecmp(v.text.c_str(), "NIL") == 0) {
      v.kind = Value::nil;
      v.text.clear();
    }
    return true;
  }
};

// The cast to unsigned char matters here and in imapUpper: tolower and toupper are undefined for
// the negative values that bytes above 0x7F take where char is signed.
std::string imapLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

//! "; k=v" pairs of a parameter list, read back through the codec so RFC 2231 and 2047 decode.
std::vector<mail::Parameter> imapParams(const Value* list, std::string* text) {
  std::vector<mail::Parameter> out;
  if (list == nullptr || !list->isList()) return out;
  // The "x" takes the place of a header's main value, so that the pairs can follow it as
  // parameters. The list ("CHARSET" "utf-8") becomes x; CHARSET="utf-8" for the codec and
  // charset=utf-8 for the readable text.
  std::string joined = "x";
  std::string shown;
  // Keys and values alternate; a last key without a value is dropped.
  for (size_t k = 0; k + 1 < list->items.size(); k += 2) {
    std::string key = list->items[k].str(), value = list->items[k + 1].str();
    joined += "; " + key + "=\"";
    for (char c : value) {
      // Quotes and backslashes are escaped again, since the parser removed the escapes; otherwise
      // a quote inside a value would end it early and the remainder would read as further
      // parameters.
      if (c == '"' || c == '\\') joined += '\\';
      joined += c;
    }
    joined += '"';
    if (!shown.empty()) shown += "; ";
    shown += imapLower(key) + "=" + value;
  }
  if (text != nullptr) *text = shown;
  mail::parseParameters(joined, out);
  return out;
}

// Flattens a BODYSTRUCTURE tree into its leaves, in order. prefix is the part number built so far
// and mode the subtype of the enclosing multipart. Multiparts add no entry of their own: the
// second child of a top-level first child gets the id "1.2". An embedded message/rfc822 is one
// leaf; its inner structure is not expanded.
void imapParts(const Value& v, const std::string& prefix, const std::string& mode, std::vector<Part>& out, int depth) {
  // Passing a limit ends the walk quietly: the parts found so far are kept and no error is
  // reported.
  if (!v.isList() || v.items.empty() || depth > kImapMaxDepth || out.size() > mail::kMaxParts) return;
  if (v.items[0].isList()) {  // multipart: children, then the subtype
    size_t k = 0;
    while (k < v.items.size() && v.items[k].isList()) ++k;
    // The first item that is not a list, right after the children, is the subtype; "mixed" fills
    // in when the server sent none.
    std::string subtype = k < v.items.size() ? imapLower(v.items[k].str()) : "mixed";
    for (size_t i = 0; i < k; ++i)
      imapParts(v.items[i], (prefix.empty() ? "" : prefix + ".") + std::to_string(i + 1), subtype, out, depth + 1);
    return;
  }
  Part p;
  // A message that is not a multipart has a single part, which IMAP addresses as "1".
  p.id = prefix.empty() ? "1" : prefix;
  p.type = imapLower(v.items[0].str()) + "/" + (v.at(1) != nullptr ? imapLower(v.at(1)->str()) : "");
  std::vector<mail::Parameter> params = imapParams(v.at(2), &p.parameters);
  p.encoding = v.at(5) != nullptr ? imapLower(v.at(5)->str()) : "";
  p.size = v.at(6) != nullptr ? std::atoll(v.at(6)->str().c_str()) : 0;
  p.multipartMode = mode;
  // Where the disposition stands depends on the type. Seven common fields take 0 to 6, then come
  // the MD5 at 7 and the disposition at 8. A text part has a line count first, which shifts it to
  // 9; message/rfc822 has an envelope, a body and a line count first, which shifts it to 11.
  size_t dispositionAt = p.type.compare(0, 5, "text/") == 0 ? 9 : p.type == "message/rfc822" ? 11 : 8;
  const Value* disposition = v.at(dispositionAt);
  if (disposition != nullptr && disposition->isList()) {
    // The disposition is a pair of its kind and a parameter list, hence item 1.
    std::vector<mail::Parameter> dp = imapParams(disposition->at(1), nullptr);
    p.fileName = mail::parameterOf(dp, "filename");
  }
  // Without a file name in the disposition, the name parameter of the content type serves.
  if (p.fileName.empty()) p.fileName = mail::parameterOf(params, "name");
  out.push_back(std::move(p));
}
}  // namespace

// Splits a whole response into its top-level values: "3 EXISTS" gives two atoms, "1 FETCH (UID 7)"
// two atoms and a list. Blank input gives true and no values. On false, out may end in a
// half-filled value and should not be used.
bool parseValues(std::string_view response, std::vector<Value>& out) {
  out.clear();
  ImapParser p{response};
  for (;;) {
    p.blanks();
    if (p.at >= response.size()) return true;
    out.emplace_back();
    if (!p.value(out.back(), 0)) return false;
  }
}

// Starts with an empty prefix and mode, so a message of one part gets the id "1" and an empty
// multipartMode.
void bodyParts(const Value& structure, std::vector<Part>& out) {
  out.clear();
  imapParts(structure, "", "", out, 0);
}

// Encodes to IMAP's modified UTF-7. Printable ASCII stays as it is, with "&" written "&-";
// everything else gathers as UTF-16 units that flush() writes as one base64 run between '&' and
// '-'. U+00E9 is the bits 000000 001110 1001, the last group padded to 100100, which gives
// "&AOk-".
std::string encodeMailboxName(std::string_view utf8) {
  // Differs from plain base64 in its last character, ',' in place of '/', and no '=' padding is
  // written.
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::vector<uint16_t> units;
  auto flush = [&]() {
    if (units.empty()) return;
    out += '&';
    uint32_t acc = 0;
    int bits = 0;
    for (uint16_t u : units) {
      // At most 4 bits are left from the unit before, so acc never holds more than 20 bits here.
      acc = (acc << 16) | u;
      bits += 16;
      while (bits >= 6) {
        bits -= 6;
        out += kB64[(acc >> bits) & 63];
      }
      // Clears the bits already written, so that they do not return with the next shift.
      acc &= (1u << bits) - 1;
    }
    // Pads the last group with zero bits on the right.
    if (bits > 0) out += kB64[(acc << (6 - bits)) & 63];
    out += '-';
    units.clear();
  };
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c < 0x7F) {
      // The pending run must go out before this character, or the two would change places.
      flush();
      out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
      ++i;
      continue;
    }
    // U+FFFD stands for whatever does not start a complete sequence: control characters, stray
    // continuation bytes, or a lead byte too near the end. In those cases n is 0 and a single byte
    // is consumed.
    uint32_t cp = 0xFFFD;
    int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (n > 0 && i + static_cast<size_t>(n) < utf8.size()) {
      // Shifting 0x3F by n gives the payload mask of the lead byte: 1F, 0F or 07. For E2 82 AC the
      // value grows from 2 to 82 to 20AC (hex).
      cp = c & (0x3F >> n);
      for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]) & 0x3F);
    } else {
      n = 0;
    }
    i += static_cast<size_t>(n) + 1;
    // Code points above U+FFFF take a surrogate pair. U+1F600 leaves F600 after the subtraction,
    // which gives D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  // A name that ends in non-ASCII text still has its last run pending.
  flush();
  return out;
}

// The reverse of encodeMailboxName, giving UTF-8. Bytes outside a run are copied unchanged, so a
// name sent as raw UTF-8 comes through, and an '&' with no '-' after it is kept literally along
// with the rest of the name.
std::string decodeMailboxName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '&') {
      out += name[i];
      continue;
    }
    size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) {
      out.append(name.substr(i));
      break;
    }
    if (end == i + 1) {
      out += '&';
      i = end;
      continue;
    }
    std::vector<uint16_t> units;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t k = i + 1; k < end; ++k) {
      char c = name[k];
      int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : c == ',' ? 63 : -1;
      // Characters outside the alphabet are skipped rather than treated as an error.
      if (v < 0) continue;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      // A unit is taken as soon as 16 bits are there. What remains at the end of the run is
      // padding and is dropped: "AOk" carries 18 bits, one unit and two spare bits. Old bits need
      // no clearing, because the mask below cuts them away.
      if (bits >= 16) {
        bits -= 16;
        units.push_back(static_cast<uint16_t>((acc >> bits) & 0xFFFF));
      }
    }
    for (size_t k = 0; k < units.size(); ++k) {
      uint32_t cp = units[k];
      // Joins a surrogate pair and consumes the second unit with ++k. D83D and DE00 give 10000 +
      // F400 + 200 = 1F600 (hex).
      if (cp >= 0xD800 && cp < 0xDC00 && k + 1 < units.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++k] - 0xDC00);
      if (cp < 0x80) out += static_cast<char>(cp);
      else if (cp < 0x800) out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      else if (cp < 0x10000)
        out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      else
        out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
    }
    // Leaves i on the '-'; the loop's own increment steps over it.
    i = end;
  }
  return out;
}

}  // namespace imap

namespace {
using IM = IMAPS_Ids;
int imapCode(ResultKind k) { return static_cast<int>(k); }
std::string imapUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Turns an ENVELOPE address list into header text. An address is (name route mailbox host): the
// route is ignored, and items 2 and 3 are joined with '@'. Entries of any other shape are skipped,
// and a NIL list gives an empty string.
std::string imapAddressList(const imap::Value* list) {
  std::string out;
  if (list == nullptr || !list->isList()) return out;
  for (const imap::Value& a : list->items) {
    if (!a.isList() || a.items.size() < 4) continue;
    mail::Address addr{mail::decodeWords(a.items[0].str()), a.items[2].str() + "@" + a.items[3].str()};
    if (!out.empty()) out += ", ";
    out += mail::formatAddress(addr);
  }
  return out;
}
// Accepts null, so the result of imapItem can be passed in without a check.
std::string imapFlags(const imap::Value* list) {
  std::string out;
  if (list == nullptr || !list->isList()) return out;
  for (const imap::Value& f : list->items) out += (out.empty() ? "" : " ") + f.str();
  return out;
}
//! The value after `key` in a FETCH item list (BODY[...] keys compared without their <origin>).
const imap::Value* imapItem(const imap::Value& items, const std::string& key) {
  // Names and values alternate in the list. The names are upper-cased here but key is not, so
  // callers must pass it in upper case. "BODY[1]<0>" is matched as "BODY[1]".
  for (size_t k = 0; k + 1 < items.items.size(); k += 2) {
    std::string name = imapUpper(items.items[k].text);
    size_t lt = name.find('<');
    if (lt != std::string::npos) name.resize(lt);
    if (name == key) return &items.items[k + 1];
  }
  return nullptr;
}
// Checks the characters, not the grammar: "1::" passes and is left for the server to judge. The
// set goes into commands unquoted, where a blank would start another argument and a line break
// another command.
bool imapSetIsSafe(const std::string& set) {
  if (set.empty()) return false;
  for (char c : set)
    if (!((c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*')) return false;
  return true;
}
// Flags are placed between parentheses without quoting, so parentheses, quotes and line breaks are
// refused. An empty string passes, which lets store() send an empty flag list.
bool imapAtomsAreSafe(const std::string& flags) {
  for (char c : flags)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '\\' || c == '$' || c == ' ' || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}
}  // namespace

const PropertyInfo* IMAPSComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kIMAPSProperties / sizeof kIMAPSProperties[0]);
  return kIMAPSProperties;
}
const MethodInfo* IMAPSComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kIMAPSMethods / sizeof kIMAPSMethods[0]);
  return kIMAPSMethods;
}

// Copies the text into m_answer, so that a temporary may be passed in. The pointer handed out
// holds until the next call, which overwrites the buffer.
const void* IMAPSComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Records the failure, fires the Error event and returns the code, so that callers can write
// "return fail(...)". The code travels in the pointer slot itself, and the text pointer is valid
// just for the duration of the event.
int IMAPSComponent::fail(int code, const std::string& detail) {
  result(code, detail.c_str());
  void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(code)), const_cast<char*>(detail.c_str()), nullptr};
  int lengths[3] = {0, static_cast<int>(detail.size()), 0};
  fire(IM::kEventError, 2, values, lengths);
  return code;
}

// Reads one logical response: a line, and while that line ends in "{n}", also n raw bytes and the
// line that continues after them. A FETCH with a 5-byte body therefore arrives as one string with
// the marker, the bytes and the closing parenthesis. Failures close the connection, since the
// position in the stream is no longer known.
int IMAPSComponent::readResponse(std::string& out) {
  out.clear();
  std::string line, detail;
  for (;;) {
    if (int rc = m_conn.readLine(line, detail); rc != 0) {
      m_conn.close();
      return fail(rc == imapCode(ResultKind::connectionClosed) ? imapCode(ResultKind::badReply) : rc,
                  rc == imapCode(ResultKind::connectionClosed) ? "The response was cut short" : detail);
    }
    out += line;
    size_t open = line.rfind('{');
    if (line.empty() || line.back() != '}' || open == std::string::npos) return 0;
    size_t n = 0;
    // Asks for at least one character between the braces; a line that merely ends in "{}" is
    // ordinary text.
    bool digits = open + 2 <= line.size() - 1;
    for (size_t k = open + 1; digits && k + 1 < line.size(); ++k) {
      if (line[k] == '+' && k + 2 == line.size()) break;
      if (line[k] < '0' || line[k] > '9') digits = false;
      else n = std::min(n * 10 + static_cast<size_t>(line[k] - '0'), kMaxLiteral + 1);  // no overflow
    }
    if (!digits) return 0;
    // Both the single literal and the whole response are bounded before a byte of the literal is
    // read. The connection has to go, because the announced bytes would otherwise be taken for the
    // next response.
    if (n > kMaxLiteral || out.size() + n > kMaxResponse) {
      m_conn.close();
      return fail(imapCode(ResultKind::tooLarge), "A literal above the limit");
    }
    std::string bytes;
    // readLine removed this line break, and ImapParser insists on it between the count and the
    // bytes.
    out += "\r\n";
    if (int rc = m_conn.readBytes(n, bytes, detail); rc != 0) {
      m_conn.close();
      return fail(imapCode(ResultKind::badReply), "A literal cut short: " + detail);
    }
    out += bytes;
  }
}

// Prepares a value for a command line. Printable ASCII becomes a quoted string. Anything else is
// added to literals and leaves "{size}" and a \x01 mark, at which run() splits the command. The
// literals must be added in the order in which their marks appear. A NUL sets *bad, which is never
// reset here, so several calls can share one flag and one check.
std::string IMAPSComponent::quote(const std::string& v, std::vector<std::string>& literals, bool* bad) const {
  if (v.find('\0') != std::string::npos) {
    *bad = true;
    return "\"\"";
  }
  bool literal = false;
  // This also catches \x01 itself, so a value can never bring a mark of its own into the command,
  // and line breaks travel as counted bytes.
  for (unsigned char c : v) literal = literal || c < 0x20 || c >= 0x7F;
  if (literal) {
    literals.push_back(v);
    return "{" + std::to_string(v.size()) + "}\x01";
  }
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Sends one command and reads until its tagged reply. Text up to the first \x01 goes out at once;
// each literal and the text behind it wait for a "+" from the server. Untagged responses go to
// *untagged if the caller wants them, and remain there when the command ends in NO or BAD. There
// must be as many literals as marks.
int IMAPSComponent::run(const std::string& command, std::vector<Untagged>* untagged, const std::vector<std::string>& literals) {
  if (!m_conn.isOpen()) return fail(imapCode(ResultKind::notConnected), "Not connected");
  std::string tag = "A" + std::to_string(++m_tag);
  std::vector<std::string> segments;
  size_t at = 0;
  // n marks give n + 1 segments, the last possibly empty. An APPEND line ending in "{4}\x01"
  // splits into the line and an empty segment, so its literal is followed by CRLF alone.
  for (size_t mark; (mark = command.find('\x01', at)) != std::string::npos; at = mark + 1) segments.push_back(command.substr(at, mark - at));
  segments.push_back(command.substr(at));
  m_lastReply.clear();
  std::string detail;
  std::string first = tag + " " + segments[0];
  {
    // The masked copy is for the PITrail event; what is sent below is the original. Literals do
    // not appear in the event.
    std::string shown = mail::maskSecrets(first, false);
    void* values[3] = {reinterpret_cast<void*>(intptr_t{0}), shown.data(), nullptr};
    int lengths[3] = {0, static_cast<int>(shown.size()), 0};
    fire(IM::kEventPITrail, 2, values, lengths);
  }
  if (int rc = m_conn.send(first + "\r\n", detail); rc != 0) {
    m_conn.close();
    return fail(rc, detail);
  }
  size_t next = 0;  // the literal to send at the next continuation
  std::string response;
  for (;;) {
    if (int rc = readResponse(response); rc != 0) return rc;
    // LastReply receives the text before the first literal, which keeps message bodies out of it.
    size_t literalAt = response.find("\r\n");
    std::string shown = literalAt == std::string::npos ? response : response.substr(0, literalAt);
    if (!m_lastReply.empty()) m_lastReply += "\r\n";
    m_lastReply += shown;
    if (response.compare(0, 1, "+") == 0) {
      // The server waits for the next literal; one nobody sent (AUTHENTICATE) goes to the caller.
      if (next >= literals.size()) return 0;
      std::string piece = literals[next] + segments[next + 1] + "\r\n";
      ++next;
      if (int rc = m_conn.send(piece, detail); rc != 0) {
        m_conn.close();
        return fail(rc, detail);
      }
      continue;
    }
    if (response.compare(0, 2, "* ") == 0) {
      Untagged u;
      u.raw = response.substr(2);
      // Twelve characters cover the longest word tested below, "CAPABILITY " with its blank at
      // eleven.
      std::string head = imapUpper(u.raw.substr(0, std::min<size_t>(u.raw.size(), 12)));
      // The server says BYE before the tagged OK of a LOGOUT, so it is no failure in itself. If
      // the server hangs up instead, the next readResponse reports it.
      if (head.compare(0, 4, "BYE ") == 0) continue;
      // OK, NO and BAD carry free text, where an unpaired quote or parenthesis is legitimate, so
      // these lines are not parsed. Their values stay empty and callers look at raw, as select()
      // does for UIDVALIDITY.
      if (head.compare(0, 3, "OK ") != 0 && head.compare(0, 3, "NO ") != 0 && head.compare(0, 4, "BAD ") != 0 &&
          head.compare(0, 11, "CAPABILITY ") != 0 && !imap::parseValues(u.raw, u.values)) {
        m_conn.close();
        return fail(imapCode(ResultKind::badReply), "A response that does not parse: " + shown.substr(0, 80));
      }
      // The blanks at both ends let a search for " MOVE " match whole words, the first and last
      // included. The list is replaced whenever the server sends one, whatever the command was.
      if (head.compare(0, 11, "CAPABILITY ") == 0) m_capabilities = " " + imapUpper(u.raw.substr(11)) + " ";
      if (untagged != nullptr && untagged->size() < 10000000) untagged->push_back(std::move(u));
      continue;
    }
    // The blank is part of the comparison, so that the tag A1 does not match a reply to A12.
    if (response.compare(0, tag.size() + 1, tag + " ") == 0) {
      std::string status = imapUpper(response.substr(tag.size() + 1, 3));
      if (status.compare(0, 2, "OK") == 0) return result(ResultKind::ok);
      // A refusal leaves the connection open and in step. Anything else that gets past here is a
      // protocol error and closes it.
      if (status == "NO " || status == "BAD") return fail(imapCode(ResultKind::serverError), shown);
    }
    m_conn.close();
    return fail(imapCode(ResultKind::badReply), "Not an IMAP response: " + shown.substr(0, 80));
  }
}

// Opens the session in a fixed order: connection, TLS at once if implicit, greeting, CAPABILITY,
// STARTTLS, login, CAPABILITY again. The capability list steers the later steps, so it is asked
// for anew whenever the state of the session has changed.
int IMAPSComponent::connect() {
  if (m_conn.isOpen()) return fail(imapCode(ResultKind::alreadyConnected), "Already connected");
  if (m_server.empty()) return fail(imapCode(ResultKind::resolveFailed), "No MailServer");
  // Start mode 0 with port 993 means TLS from the first byte; with port 0 it is not implicit, so
  // the port becomes 143 and STARTTLS is used if offered.
  bool implicit = m_startMode == 1 || (m_startMode == 0 && m_port == 993);
  int port = m_port != 0 ? m_port : implicit ? 993 : 143;
  std::string detail;
  if (int rc = m_conn.connect(m_server, port, m_options, detail); rc != 0) return fail(rc, detail);
  if (implicit) {
    if (int rc = m_conn.startTls(m_server, m_tlsOptions, detail); rc != 0) {
      m_conn.close();
      return fail(rc, detail);
    }
  }
  std::string greeting;
  if (int rc = readResponse(greeting); rc != 0) return rc;
  m_lastReply = greeting;
  // PREAUTH means the server already knows the client. Another untagged greeting, such as BYE, is
  // a refusal by an IMAP server; anything else is not IMAP.
  if (greeting.compare(0, 5, "* OK ") != 0 && greeting.compare(0, 10, "* PREAUTH ") != 0) {
    m_conn.close();
    return fail(greeting.compare(0, 2, "* ") == 0 ? imapCode(ResultKind::serverError) : imapCode(ResultKind::badReply),
                greeting.substr(0, 80));
  }
  // Otherwise the list of an earlier connection would still be in force if this server sent none.
  m_capabilities.clear();
  if (int rc = run("CAPABILITY"); rc != 0) return disconnect(), rc;
  if (!implicit && m_startMode != 3) {
    bool offered = m_capabilities.find(" STARTTLS ") != std::string::npos;
    if (m_startMode == 2 && !offered) {
      // Disconnects first, because LOGOUT runs as a command and sets a result of its own; fail()
      // has to come last to leave its code behind.
      disconnect();
      return fail(imapCode(ResultKind::tlsNotOffered), "The server does not offer STARTTLS");
    }
    if (offered) {
      if (int rc = run("STARTTLS"); rc != 0) return disconnect(), rc;
      if (int rc = m_conn.startTls(m_server, m_tlsOptions, detail); rc != 0) {
        m_conn.close();
        return fail(rc, detail);
      }
      // Servers may offer different capabilities once TLS is on, such as other ways to log in, so
      // the earlier list is out of date.
      run("CAPABILITY");
    }
  }
  if (greeting.compare(0, 10, "* PREAUTH ") == 0) return result(ResultKind::ok);
  std::vector<std::string> literals;
  bool bad = false;
  int rc;
  if (m_auth == 1) {
    // The PLAIN message is an empty authorization identity, NUL, user, NUL, password. The NULs are
    // built by count because a "\0" literal would convert to an empty string.
    std::string plain = std::string(1, '\0') + m_user + std::string(1, '\0') + m_password;
    ByteValue b64;
    TextEncoder::encodeBase64(plain.data(), plain.size(), b64);
    // SASL-IR keeps it to one round trip; the server's "+" is answered otherwise.
    if (m_capabilities.find(" SASL-IR ") != std::string::npos) {
      rc = run("AUTHENTICATE PLAIN " + std::string(b64.data(), b64.size()));
    } else {
      // No literals are passed, so run() returns 0 at the server's "+" with the command still
      // open. The answer then goes straight to m_conn: a second run() would put a tag in front of
      // it.
      rc = run("AUTHENTICATE PLAIN");
      if (rc == 0 && m_conn.isOpen() && m_lastReply.compare(0, 1, "+") == 0) {
        std::string d2;
        m_conn.send(std::string(b64.data(), b64.size()) + "\r\n", d2);
        std::string response;
        rc = readResponse(response);
        if (rc == 0) rc = response.find(" OK") != std::string::npos ? 0 : fail(imapCode(ResultKind::serverError), response);
      }
    }
  } else {
    std::string line = "LOGIN " + quote(m_user, literals, &bad) + " " + quote(m_password, literals, &bad);
    if (bad) {
      disconnect();
      return fail(imapCode(ResultKind::badCharacter), "NUL in User or Password");
    }
    rc = run(line, nullptr, literals);
  }
  if (rc != 0) {
    std::string reply = m_lastReply;
    if (m_conn.isOpen()) disconnect();
    m_lastReply = reply;
    // A NO or BAD to the login is reported as authFailed; a lost connection or a timeout keeps its
    // own code.
    return fail(rc == imapCode(ResultKind::serverError) ? imapCode(ResultKind::authFailed) : rc, reply);
  }
  // Many servers announce extensions such as MOVE and SORT only after the login; copyOrMove and
  // search look for them in this list.
  run("CAPABILITY");
  return result(ResultKind::ok);
}

// Closes the connection whatever becomes of LOGOUT, and returns 0 in every case. The last reply is
// put back, so the caller still sees the answer that led to the disconnect.
int IMAPSComponent::disconnect() {
  if (m_conn.isOpen()) {
    std::string keep = m_lastReply;
    run("LOGOUT");
    m_lastReply = keep;
  }
  m_conn.close();
  return 0;
}

// Must precede every command that contains m_messageSet, since the set is inserted without
// quoting. On false, *rc holds the code to return: badMessageNumber for an empty set, badCharacter
// otherwise.
bool IMAPSComponent::checkSet(int* rc) {
  if (!imapSetIsSafe(m_messageSet)) {
    *rc = fail(m_messageSet.empty() ? imapCode(ResultKind::badMessageNumber) : imapCode(ResultKind::badCharacter),
               "MessageSet must be numbers, ranges and '*'");
    return false;
  }
  return true;
}

// Runs a command whose first argument is the current mailbox. extra is appended as it stands, so a
// caller has to bring its own blank and quoting.
int IMAPSComponent::mailboxCommand(const char* verb, const std::string& extra) {
  std::vector<std::string> literals;
  bool bad = false;
  std::string line = std::string(verb) + " " + quote(imap::encodeMailboxName(m_mailbox), literals, &bad) + extra;
  if (bad) return fail(imapCode(ResultKind::badCharacter), "NUL in the mailbox name");
  return run(line, nullptr, literals);
}

// An empty mailbox name means INBOX here, though m_mailbox itself stays empty.
int IMAPSComponent::select(bool readOnly) {
  std::vector<std::string> literals;
  bool bad = false;
  std::string line = std::string(readOnly ? "EXAMINE " : "SELECT ") + quote(imap::encodeMailboxName(m_mailbox.empty() ? "INBOX" : m_mailbox), literals, &bad);
  if (bad) return fail(imapCode(ResultKind::badCharacter), "NUL in the mailbox name");
  std::vector<Untagged> u;
  // Reset before the command, so that a failed one does not leave the counts of the previous
  // mailbox on show.
  m_count = m_recent = 0;
  m_mailboxFlags.clear();
  m_uidValidity.clear();
  int rc = run(line, &u, literals);
  for (const Untagged& r : u) {
    // Counts come number first ("3 EXISTS"), while FLAGS comes word first, hence the different
    // indexes.
    if (r.values.size() >= 2 && imapUpper(r.values[1].text) == "EXISTS") m_count = std::atoi(r.values[0].text.c_str());
    if (r.values.size() >= 2 && imapUpper(r.values[1].text) == "RECENT") m_recent = std::atoi(r.values[0].text.c_str());
    if (r.values.size() >= 2 && imapUpper(r.values[0].text) == "FLAGS") m_mailboxFlags = imapFlags(&r.values[1]);
    // "[UIDVALIDITY " is 13 characters long. In "OK [UIDVALIDITY 42]" it starts at 3, the number
    // at 16, and the bracket at 18 gives a length of 18 - 3 - 13 = 2. Upper-casing keeps the
    // length, so the position also fits the raw text.
    size_t v = imapUpper(r.raw).find("[UIDVALIDITY ");
    if (v != std::string::npos) m_uidValidity = r.raw.substr(v + 13, r.raw.find(']', v) - v - 13);
  }
  return rc;
}

// An empty mailbox name lists everything with "*". Wildcards survive encodeMailboxName because
// they are printable ASCII.
int IMAPSComponent::list(bool subscribed) {
  std::vector<std::string> literals;
  bool bad = false;
  std::string line = std::string(subscribed ? "LSUB \"\" " : "LIST \"\" ") + quote(imap::encodeMailboxName(m_mailbox.empty() ? "*" : m_mailbox), literals, &bad);
  if (bad) return fail(imapCode(ResultKind::badCharacter), "NUL in the pattern");
  std::vector<Untagged> u;
  int rc = run(line, &u, literals);
  m_list.clear();
  for (const Untagged& r : u) {
    if (r.values.size() < 4 || imapUpper(r.values[0].text) != (subscribed ? "LSUB" : "LIST")) continue;
    // The reply gives flags, separator, name; the entry stores flags, name, separator.
    m_list.push_back({imapFlags(&r.values[1]), imap::decodeMailboxName(r.values[3].str()), r.values[2].str()});
  }
  return rc;
}

// Adds one entry to m_infos per FETCH response and fires MessageInfo for it. m_envelope and
// m_parts hold a single message, so after a set of several they describe the last one that
// arrived.
int IMAPSComponent::fetchInfo() {
  int rc = 0;
  if (!checkSet(&rc)) return rc;
  std::vector<Untagged> u;
  rc = run(uid() + "FETCH " + m_messageSet + " (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)", &u);
  m_infos.clear();
  for (const Untagged& r : u) {
    if (r.values.size() < 3 || imapUpper(r.values[1].text) != "FETCH" || !r.values[2].isList()) continue;
    const imap::Value& items = r.values[2];
    const imap::Value* env = imapItem(items, "ENVELOPE");
    Info info;
    Envelope e;
    e.flags = imapFlags(imapItem(items, "FLAGS"));
    if (const imap::Value* s = imapItem(items, "RFC822.SIZE")) e.size = std::atoll(s->str().c_str());
    if (const imap::Value* d = imapItem(items, "INTERNALDATE")) e.deliveryTime = d->str();
    // The envelope has fixed positions: date, subject, from, sender, reply-to, to, cc, bcc,
    // in-reply-to, message id, numbered 0 to 9.
    if (env != nullptr && env->isList()) {
      e.date = env->at(0) ? env->at(0)->str() : "";
      e.subject = env->at(1) ? mail::decodeWords(env->at(1)->str()) : "";
      e.from = imapAddressList(env->at(2));
      e.sender = imapAddressList(env->at(3));
      e.replyTo = imapAddressList(env->at(4));
      for (int type = 0; type < 3; ++type) {
        // Items 5, 6 and 7 are to, cc and bcc, so the recipient types 0, 1 and 2 stand for those
        // in that order.
        const imap::Value* list = env->at(static_cast<size_t>(5 + type));
        if (list == nullptr || !list->isList()) continue;
        for (const imap::Value& a : list->items)
          if (a.isList() && a.items.size() >= 4)
            e.recipients.push_back({a.items[2].str() + "@" + a.items[3].str(), mail::decodeWords(a.items[0].str()), type});
      }
      e.inReplyTo = env->at(8) ? env->at(8)->str() : "";
      e.messageId = env->at(9) ? env->at(9)->str() : "";
    }
    m_parts.clear();
    if (const imap::Value* body = imapItem(items, "BODYSTRUCTURE")) {
      imap::bodyParts(*body, m_parts);
      if (body->isList() && !body->items.empty()) {
        // bodyParts lists just the leaves, so the type of a multipart message is read here from
        // the structure itself. A message of one part takes type and encoding from its only entry.
        if (body->items[0].isList()) {
          size_t k = 0;
          while (k < body->items.size() && body->items[k].isList()) ++k;
          e.contentType = "multipart/" + (k < body->items.size() ? body->items[k].str() : std::string("mixed"));
        } else if (!m_parts.empty()) {
          e.contentType = m_parts[0].type;
          e.encoding = m_parts[0].encoding;
        }
      }
    }
    for (char& c : e.contentType) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    info = {e.date, e.flags, e.from, e.messageId, e.subject, e.size};
    m_infos.push_back(info);
    // The order counts: info copies its fields before e is moved away, and the envelope is in
    // place before the event, so a handler that reads the message properties sees the message it
    // is told about.
    m_envelope = std::move(e);
    void* values[2] = {const_cast<char*>(info.messageId.c_str()), nullptr};
    int lengths[2] = {static_cast<int>(info.messageId.size()), 0};
    fire(IM::kEventMessageInfo, 1, values, lengths);
  }
  return rc;
}

// PEEK keeps the server from setting \Seen; the reply still names the item BODY[HEADER]. The
// result goes into m_headers, the same list append() sends, so fetched headers become part of the
// next appended message unless they are replaced.
int IMAPSComponent::fetchHeaders() {
  int rc = 0;
  if (!checkSet(&rc)) return rc;
  std::vector<Untagged> u;
  rc = run(uid() + "FETCH " + m_messageSet + " (BODY.PEEK[HEADER])", &u);
  m_headers.clear();
  for (const Untagged& r : u) {
    if (r.values.size() < 3 || !r.values[2].isList()) continue;
    const imap::Value* h = imapItem(r.values[2], "BODY[HEADER]");
    if (h == nullptr) continue;
    size_t body = 0;
    if (!mail::parseHeaders(h->str(), m_headers, &body)) return fail(imapCode(ResultKind::malformedMail), "Headers past the limits");
  }
  return rc;
}

// Fetches one section, optionally decodes it, and delivers it to LocalFile or, with no file set,
// to m_text. The section is inserted into the command unquoted, hence the check for letters,
// digits and dots.
int IMAPSComponent::fetchBody(const std::string& section, bool decode) {
  int rc = 0;
  if (!checkSet(&rc)) return rc;
  for (char c : section)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.')) return fail(imapCode(ResultKind::badCharacter), "A part id is numbers and dots");
  std::string partial;
  if (m_startByte > 0 || m_endByte > 0) {
    // Both ends are inclusive: 10 to 19 asks for <10.10>. An end that is not above the start asks
    // for the rest, so a start of 100 with no end gives <100.2147483647>. The arithmetic is 64-bit
    // because 0 to 2147483647 is one byte more than an int can count.
    int64_t length = m_endByte > m_startByte ? int64_t{m_endByte} - m_startByte + 1 : int64_t{0x7fffffff};
    partial = "<" + std::to_string(m_startByte) + "." + std::to_string(length) + ">";
  }
  std::string peek = m_peek != 0 ? "BODY.PEEK[" : "BODY[";
  std::string items = peek + section + "]" + partial;
  // The part's MIME headers come in the same command, because decodeBody needs to know the
  // encoding. They are peeked at whatever PeekMode says; just the content itself may set \Seen.
  if (decode) items += " BODY.PEEK[" + section + ".MIME]";
  std::vector<Untagged> u;
  void* none[1] = {nullptr};
  int zero[1] = {0};
  fire(IM::kEventStartTransfer, 0, none, zero);
  rc = run(uid() + "FETCH " + m_messageSet + " (" + items + ")", &u);
  if (rc != 0) return rc;
  std::string content, mime;
  bool found = false;
  for (const Untagged& r : u) {
    if (r.values.size() < 3 || !r.values[2].isList()) continue;
    if (const imap::Value* b = imapItem(r.values[2], "BODY[" + section + "]")) {
      // Overwritten by each matching response, so a set of several messages yields the last one.
      content = b->str();
      found = true;
    }
    if (const imap::Value* m = imapItem(r.values[2], "BODY[" + section + ".MIME]")) mime = m->str();
  }
  fire(IM::kEventEndTransfer, 0, none, zero);
  if (!found) return fail(imapCode(ResultKind::badMessageNumber), "The server sent no such part");
  if (decode && !mime.empty()) {
    std::vector<mail::Entity> entities;
    std::string whole = mime + content;
    if (mail::parseEntities(whole, entities, nullptr) && !entities.empty()) {
      mail::Entity e = entities[0];
      // The entity supplies the encoding; its range is set by hand to exactly the fetched bytes
      // behind the headers. If the headers do not parse, the content stays as it was received.
      e.bodyStart = mime.size();
      e.bodyLength = content.size();
      content = mail::decodeBody(whole, e);
    }
  }
  if (!m_localFile.empty()) {
    std::string detail;
    if (int w = mail::writeFileAtomically(m_localFile, content, detail); w != 0) return fail(w, detail);
    // The content is in the file, so the text of an earlier fetch must not be mistaken for it.
    m_text.clear();
    return result(ResultKind::ok);
  }
  m_text = std::move(content);
  return result(ResultKind::ok);
}

// how is FLAGS to replace, +FLAGS to add or -FLAGS to remove. The server's updated flags are not
// collected, so m_infos and m_envelope keep what the last fetchInfo saw.
int IMAPSComponent::store(const std::string& how, const std::string& flags) {
  int rc = 0;
  if (!checkSet(&rc)) return rc;
  if (!imapAtomsAreSafe(flags)) return fail(imapCode(ResultKind::badCharacter), "Flags are atoms such as \\Seen");
  return run(uid() + "STORE " + m_messageSet + " " + how + " (" + flags + ")");
}

// Puts the hits into m_messageSet, ready for the next fetch, store or copy: "SEARCH 2 5 9" becomes
// "2,5,9". No hits give an empty set, which checkSet then refuses. If the command fails, the old
// set stays.
int IMAPSComponent::search(const std::string& criteria) {
  if (mail::hasLineBreak(criteria)) return fail(imapCode(ResultKind::badCharacter), "Search criteria are one line");
  // The keys go between parentheses, so they may not contain any themselves.
  if (mail::hasLineBreak(m_sortCriteria) || m_sortCriteria.find_first_of("()") != std::string::npos)
    return fail(imapCode(ResultKind::badCharacter), "Sort criteria are one line of keys");
  // With SortCriteria and a server that sorts, the numbers come in that order (RFC 5256).
  bool sorted = !m_sortCriteria.empty() && m_capabilities.find(" SORT ") != std::string::npos;
  std::string what = criteria.empty() ? std::string("ALL") : criteria;
  std::vector<Untagged> u;
  int rc = sorted ? run(uid() + "SORT (" + m_sortCriteria + ") UTF-8 " + what, &u) : run(uid() + "SEARCH " + what, &u);
  std::string found;
  for (const Untagged& r : u) {
    if (r.values.empty() || imapUpper(r.values[0].text) != (sorted ? "SORT" : "SEARCH")) continue;
    for (size_t k = 1; k < r.values.size(); ++k) found += (found.empty() ? "" : ",") + r.values[k].text;
  }
  if (rc == 0) m_messageSet = found;
  return rc;
}

// Uses MOVE where the server has it. Otherwise it copies, marks the originals \Deleted and
// expunges, and stops at the first failure: going on after a failed COPY would delete messages
// that exist nowhere else.
int IMAPSComponent::copyOrMove(bool move) {
  int rc = 0;
  if (!checkSet(&rc)) return rc;
  std::vector<std::string> literals;
  bool bad = false;
  std::string box = quote(imap::encodeMailboxName(m_mailbox), literals, &bad);
  if (bad) return fail(imapCode(ResultKind::badCharacter), "NUL in the mailbox name");
  if (move && m_capabilities.find(" MOVE ") != std::string::npos) return run(uid() + "MOVE " + m_messageSet + " " + box, nullptr, literals);
  rc = run(uid() + "COPY " + m_messageSet + " " + box, nullptr, literals);
  if (rc != 0 || !move) return rc;
  rc = run(uid() + "STORE " + m_messageSet + " +FLAGS.SILENT (\\Deleted)");
  return rc != 0 ? rc : run("EXPUNGE");
}

// With headers set, the message is those headers, a blank line and m_text; with none, m_text has
// to be the complete message including its own headers.
int IMAPSComponent::append() {
  if (!imapAtomsAreSafe(m_flags)) return fail(imapCode(ResultKind::badCharacter), "Flags are atoms such as \\Seen");
  std::string message;
  if (!m_headers.empty()) {
    for (const auto& h : m_headers) {
      if (mail::hasLineBreak(h.field) || mail::hasLineBreak(h.value)) return fail(imapCode(ResultKind::badCharacter), "CR, LF or NUL in a header");
      message += mail::foldHeader(h.field, h.value);
    }
    message += "\r\n";
  }
  // Line breaks are converted before the size is taken, because the announced count must match the
  // bytes sent.
  message += mail::toCrlf(m_text);
  std::vector<std::string> literals;
  bool bad = false;
  std::string line = "APPEND " + quote(imap::encodeMailboxName(m_mailbox), literals, &bad) + (m_flags.empty() ? "" : " (" + m_flags + ")");
  if (bad) return fail(imapCode(ResultKind::badCharacter), "NUL in the mailbox name");
  // Added after quote() has run for the mailbox, which keeps the literals in the order of their
  // marks. A message of 120 bytes gives "{120}" and the mark.
  literals.push_back(message);
  line += " {" + std::to_string(message.size()) + "}\x01";
  return run(line, nullptr, literals);
}

// Integers arrive in length, texts in value with length as their size; null or an empty length
// gives an empty text. Rejected values return their code directly, without the Error event that
// fail() fires.
int IMAPSComponent::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  std::string text = value != nullptr && length > 0 ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  switch (info.id) {
    case IM::kAuthMechanism:
      if (length < 0 || length > 1) return imapCode(ResultKind::badValue);
      m_auth = length;
      return 0;
    case IM::kAutoDecodeParts: m_autoDecode = length; return 0;
    case IM::kCommand:
      if (mail::hasLineBreak(text)) return fail(imapCode(ResultKind::badCharacter), "A command is one line: CR, LF or NUL refused");
      // Setting this property runs the command at once and returns its outcome; the reply is
      // available through LastReply.
      return run(text);
    // Asking for a connection that is already open succeeds here, whereas the Connect method
    // answers alreadyConnected.
    case IM::kConnected: return length != 0 ? (m_conn.isOpen() ? 0 : connect()) : disconnect();
    case IM::kEndByte: m_endByte = length; return 0;
    case IM::kFirewallAutoDetect: m_options.firewallAutoDetect = length != 0; return 0;
    case IM::kFirewallType: m_options.firewallType = length; return 0;
    case IM::kFirewallHost: m_options.firewallHost = text; return 0;
    case IM::kFirewallPassword: m_options.firewallPassword = text; return 0;
    case IM::kFirewallPort: m_options.firewallPort = length; return 0;
    case IM::kFirewallUser: m_options.firewallUser = text; return 0;
    case IM::kLocalFile: m_localFile = text; return 0;
    case IM::kLocalHost: m_options.localHost = text; return 0;
    case IM::kMailbox: m_mailbox = text; return 0;
    case IM::kMailPort:
      if (length < 0 || length > 65535) return imapCode(ResultKind::badValue);
      m_port = length;
      return 0;
    case IM::kMailServer: m_server = text; return 0;
    case IM::kMessageFlags: m_flags = text; return 0;
    case IM::kMessageHeaderCount:
      if (length < 0 || static_cast<size_t>(length) > mail::kMaxHeaders) return imapCode(ResultKind::badValue);
      // Keeps the headers below the new count and adds empty ones above it, which are then filled
      // by index.
      m_headers.resize(static_cast<size_t>(length));
      return 0;
    case IM::kMessageHeaderField:
    case IM::kMessageHeaderValue:
      if (index < 0 || static_cast<size_t>(index) >= m_headers.size()) return imapCode(ResultKind::badIndex);
      (info.id == IM::kMessageHeaderField ? m_headers[static_cast<size_t>(index)].field : m_headers[static_cast<size_t>(index)].value) = text;
      return 0;
    case IM::kMessageHeadersString: {
      // Parsed into a separate list, so a text that does not parse leaves the current headers
      // untouched.
      std::vector<mail::Header> parsed;
      size_t body = 0;
      std::string all = mail::toCrlf(text);
      if (!all.empty() && all.compare(all.size() - 2, 2, "\r\n") != 0) all += "\r\n";
      if (!mail::parseHeaders(all + "\r\n", parsed, &body)) return imapCode(ResultKind::malformedMail);
      m_headers = std::move(parsed);
      return 0;
    }
    case IM::kMessageSet: m_messageSet = text; return 0;
    case IM::kMessageText: m_text = text; return 0;
    case IM::kPassword: m_password = text; return 0;
    case IM::kPeekMode: m_peek = length; return 0;
    case IM::kSortCriteria: m_sortCriteria = text; return 0;
    case IM::kSSLAcceptServerCertEncoded: m_tlsOptions.pinned = text; return 0;
    case IM::kSSLCertEncoded: m_certClient = text; return 0;
    case IM::kSSLCertStore: m_tlsOptions.certStore = text; return 0;
    case IM::kSSLCertStorePassword: m_tlsOptions.certStorePassword = text; return 0;
    case IM::kSSLCertStoreType: m_tlsOptions.certStoreType = length; return 0;
    case IM::kSSLCertSubject: m_tlsOptions.certSubject = text; return 0;
    case IM::kSSLStartMode:
      if (length < 0 || length > 3) return imapCode(ResultKind::badValue);
      m_startMode = length;
      return 0;
    case IM::kStartByte:
      if (length < 0) return imapCode(ResultKind::badValue);
      m_startByte = length;
      return 0;
    case IM::kTimeout:
      if (length < 0) return imapCode(ResultKind::badValue);
      // Stored twice: the options serve the next connect, the connection's own copy serves one
      // that is already open.
      m_options.timeoutSec = length;
      m_conn.timeoutSec = length;
      return 0;
    case IM::kUIDMode: m_uidMode = length; return 0;
    case IM::kUser: m_user = text; return 0;
    default: return imapCode(ResultKind::readOnlyProperty);
  }
}

// The counterpart of setProperty: an integer comes back in *length with a null pointer, a text
// through answer(). Sizes above 2147483647 are reported as that value. For a bad index *length
// carries the error code.
const void* IMAPSComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  auto integer = [&](int64_t v) -> const void* {
    *length = static_cast<int>(std::min<int64_t>(v, 0x7fffffff));
    return nullptr;
  };
  auto bad = [&]() -> const void* {
    *length = imapCode(ResultKind::badIndex);
    return nullptr;
  };
  // A negative index turns into a huge k, which is why the tests below look at index before k is
  // used.
  size_t k = static_cast<size_t>(index);
  bool inList = index >= 0 && k < m_list.size(), inInfo = index >= 0 && k < m_infos.size(),
       inParts = index >= 0 && k < m_parts.size(), inHeaders = index >= 0 && k < m_headers.size(),
       inRecipients = index >= 0 && k < m_envelope.recipients.size();
  switch (info.id) {
    case IM::kAuthMechanism: return integer(m_auth);
    case IM::kAutoDecodeParts: return integer(m_autoDecode);
    case IM::kConnected: return integer(m_conn.isOpen() ? 1 : 0);
    case IM::kEndByte: return integer(m_endByte);
    case IM::kFirewallAutoDetect: return integer(m_options.firewallAutoDetect ? 1 : 0);
    case IM::kFirewallType: return integer(m_options.firewallType);
    case IM::kFirewallHost: return answer(m_options.firewallHost, length);
    case IM::kFirewallPassword: return answer(m_options.firewallPassword, length);
    case IM::kFirewallPort: return integer(m_options.firewallPort);
    case IM::kFirewallUser: return answer(m_options.firewallUser, length);
    case IM::kIdle: return integer(1);
    case IM::kLastReply: return answer(m_lastReply, length);
    case IM::kLocalFile: return answer(m_localFile, length);
    case IM::kLocalHost: return answer(m_options.localHost, length);
    case IM::kMailbox: return answer(m_mailbox, length);
    case IM::kMailboxFlags: return answer(m_mailboxFlags, length);
    case IM::kMailboxListCount: return integer(static_cast<int64_t>(m_list.size()));
    case IM::kMailboxListFlags: return inList ? answer(m_list[k].flags, length) : bad();
    case IM::kMailboxListName: return inList ? answer(m_list[k].name, length) : bad();
    case IM::kMailboxListSeparator: return inList ? answer(m_list[k].separator, length) : bad();
    // Reports the port connect() would use when none is set: 993 in start mode 1, otherwise 143.
    case IM::kMailPort: return integer(m_port != 0 ? m_port : m_startMode == 1 ? 993 : 143);
    case IM::kMailServer: return answer(m_server, length);
    case IM::kMessageContentEncoding: return answer(m_envelope.encoding, length);
    case IM::kMessageContentType: return answer(m_envelope.contentType, length);
    case IM::kMessageCount: return integer(m_count);
    case IM::kMessageDate: return answer(m_envelope.date, length);
    case IM::kMessageDeliveryTime: return answer(m_envelope.deliveryTime, length);
    // Flags fetched from the server take precedence over those the caller has set; append() and
    // the flag commands that read m_flags use the caller's.
    case IM::kMessageFlags: return answer(m_envelope.flags.empty() ? m_flags : m_envelope.flags, length);
    case IM::kMessageFrom: return answer(m_envelope.from, length);
    case IM::kMessageHeaderCount: return integer(static_cast<int64_t>(m_headers.size()));
    case IM::kMessageHeaderField: return inHeaders ? answer(m_headers[k].field, length) : bad();
    case IM::kMessageHeaderValue: return inHeaders ? answer(m_headers[k].value, length) : bad();
    case IM::kMessageHeadersString: {
      std::string all;
      for (const auto& h : m_headers) all += h.field + ": " + h.value + "\r\n";
      return answer(all, length);
    }
    case IM::kMessageId: return answer(m_envelope.messageId, length);
    case IM::kMessageInfoCount: return integer(static_cast<int64_t>(m_infos.size()));
    case IM::kMessageInfoDate: return inInfo ? answer(m_infos[k].date, length) : bad();
    case IM::kMessageInfoFlags: return inInfo ? answer(m_infos[k].flags, length) : bad();
    case IM::kMessageInfoFrom: return inInfo ? answer(m_infos[k].from, length) : bad();
    case IM::kMessageInfoMessageId: return inInfo ? answer(m_infos[k].messageId, length) : bad();
    case IM::kMessageInfoSize: return inInfo ? integer(m_infos[k].size) : bad();
    case IM::kMessageInfoSubject: return inInfo ? answer(m_infos[k].subject, length) : bad();
    case IM::kMessageInReplyTo: return answer(m_envelope.inReplyTo, length);
    case IM::kMessageNetId: return answer(m_envelope.messageId, length);
    case IM::kMessagePartCount: return integer(static_cast<int64_t>(m_parts.size()));
    case IM::kMessagePartContentEncoding: return inParts ? answer(m_parts[k].encoding, length) : bad();
    case IM::kMessagePartContentType: return inParts ? answer(m_parts[k].type, length) : bad();
    case IM::kMessagePartFileName: return inParts ? answer(m_parts[k].fileName, length) : bad();
    case IM::kMessagePartId: return inParts ? answer(m_parts[k].id, length) : bad();
    case IM::kMessagePartMultipartMode: return inParts ? answer(m_parts[k].multipartMode, length) : bad();
    case IM::kMessagePartParameters: return inParts ? answer(m_parts[k].parameters, length) : bad();
    case IM::kMessagePartSize: return inParts ? integer(m_parts[k].size) : bad();
    case IM::kMessageRecipientCount: return integer(static_cast<int64_t>(m_envelope.recipients.size()));
    case IM::kMessageRecipientAddress: return inRecipients ? answer(m_envelope.recipients[k].address, length) : bad();
    case IM::kMessageRecipientName: return inRecipients ? answer(m_envelope.recipients[k].name, length) : bad();
    case IM::kMessageRecipientOptions: return inRecipients ? answer("", length) : bad();
    case IM::kMessageRecipientType: return inRecipients ? integer(m_envelope.recipients[k].type) : bad();
    case IM::kMessageReplyTo: return answer(m_envelope.replyTo, length);
    case IM::kMessageSender: return answer(m_envelope.sender, length);
    case IM::kMessageSet: return answer(m_messageSet, length);
    case IM::kMessageSize: return integer(m_envelope.size);
    case IM::kMessageSubject: return answer(m_envelope.subject, length);
    case IM::kMessageText: return answer(m_text, length);
    case IM::kPassword: return answer(m_password, length);
    case IM::kPeekMode: return integer(m_peek);
    case IM::kRecentMessageCount: return integer(m_recent);
    case IM::kSortCriteria: return answer(m_sortCriteria, length);
    case IM::kSSLAcceptServerCertEncoded: return answer(m_tlsOptions.pinned.empty() ? "" : certificateToPem(m_tlsOptions.pinned), length);
    case IM::kSSLCertEncoded: return answer(m_certClient, length);
    case IM::kSSLCertStore: return answer(m_tlsOptions.certStore, length);
    case IM::kSSLCertStorePassword: return answer(m_tlsOptions.certStorePassword, length);
    case IM::kSSLCertStoreType: return integer(m_tlsOptions.certStoreType);
    case IM::kSSLCertSubject: return answer(m_tlsOptions.certSubject, length);
    case IM::kSSLServerCertEncoded: return answer(m_conn.peerCertificatePem(), length);
    case IM::kSSLStartMode: return integer(m_startMode);
    case IM::kStartByte: return integer(m_startByte);
    case IM::kTimeout: return integer(m_options.timeoutSec);
    case IM::kUIDMode: return integer(m_uidMode);
    case IM::kUIDValidity: return answer(m_uidValidity, length);
    case IM::kUser: return answer(m_user, length);
    default: *length = imapCode(ResultKind::writeOnlyProperty); return nullptr;
  }
}

// Methods run through callTyped, so this entry refuses all of them.
int IMAPSComponent::callMethod(const MethodInfo&, int, const char* const*) { return imapCode(ResultKind::unknownMethod); }

// Missing and null arguments both become empty strings, so the cases below need no null checks.
int IMAPSComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  std::string arg = n > 0 && values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
  std::string arg2 = n > 1 && values[1] != nullptr ? static_cast<const char*>(values[1]) : "";
  std::vector<std::string> literals;
  bool bad = false;
  switch (info.id) {
    case IM::kAddMessageFlags: return store("+FLAGS", arg);
    case IM::kAppendToMailbox: return append();
    case IM::kCheckMailbox: return run("CHECK");
    case IM::kCloseMailbox: return run("CLOSE");
    case IM::kConfig: {
      // "Key=value" sets and a bare "Key" just reads; with no '=' eq is npos and the whole
      // argument is the key. Either way the answer is the value now in force.
      size_t eq = arg.find('=');
      std::string key = arg.substr(0, eq);
      if (key == "SSLCAFile") {
        if (eq != std::string::npos) m_tlsOptions.caFile = arg.substr(eq + 1);
        answerText(values, n, m_tlsOptions.caFile.data(), m_tlsOptions.caFile.size());
        return result(ResultKind::ok);
      }
      answerText(values, n, "", 0);
      return result(ResultKind::badConfig, ("Unknown setting " + key).c_str());
    }
    case IM::kConnect: return connect();
    case IM::kCopyToMailbox: return copyOrMove(false);
    case IM::kCreateMailbox: return mailboxCommand("CREATE");
    // Marks the messages without removing them; they go with a later EXPUNGE or CLOSE.
    case IM::kDeleteFromMailbox: return store("+FLAGS", "\\Deleted");
    case IM::kDeleteMailbox: return mailboxCommand("DELETE");
    case IM::kDeleteMailboxACL: {
      std::string box = quote(imap::encodeMailboxName(m_mailbox), literals, &bad);
      std::string who = quote(arg, literals, &bad);
      if (bad) return fail(imapCode(ResultKind::badCharacter), "NUL in the identifier");
      return run("DELETEACL " + box + " " + who, nullptr, literals);
    }
    // Sets the result to ok afterwards, so a LOGOUT that failed does not make the disconnect look
    // like a failure.
    case IM::kDisconnect: disconnect(); return result(ResultKind::ok);
    case IM::kDoEvents: return result(ResultKind::ok);
    case IM::kExamineMailbox: return select(true);
    case IM::kExpungeMailbox: return run("EXPUNGE");
    case IM::kFetchMessageHeaders: return fetchHeaders();
    case IM::kFetchMessageInfo: return fetchInfo();
    case IM::kFetchMessagePart: return fetchBody(arg, m_autoDecode != 0);
    case IM::kFetchMessageText: return fetchBody("TEXT", false);
    case IM::kGetMailboxACL: return mailboxCommand("GETACL");
    case IM::kInterrupt: m_conn.interrupt(); return 0;
    case IM::kListMailboxes: return list(false);
    case IM::kListSubscribedMailboxes: return list(true);
    case IM::kLocalizeDate: {
      std::string local = localizeDate(arg);
      answerText(values, n, local.data(), local.size());
      return local.empty() ? result(ResultKind::badValue, "Not a date") : result(ResultKind::ok);
    }
    case IM::kMoveToMailbox: return copyOrMove(true);
    case IM::kNoop: return run("NOOP");
    case IM::kRenameMailbox: {
      std::string box = quote(imap::encodeMailboxName(m_mailbox), literals, &bad);
      std::string to = quote(imap::encodeMailboxName(arg), literals, &bad);
      if (bad) return fail(imapCode(ResultKind::badCharacter), "NUL in a mailbox name");
      int rc = run("RENAME " + box + " " + to, nullptr, literals);
      // The property follows the rename only if the server accepted it, so later commands address
      // the mailbox under the name it really has.
      if (rc == 0) m_mailbox = arg;
      return rc;
    }
    // Replaces the complete flag set, so with empty MessageFlags it clears the flags of the
    // messages.
    case IM::kResetMessageFlags: return store("FLAGS", m_flags);
    case IM::kSearchMailbox: return search(arg);
    case IM::kSelectMailbox: return select(false);
    case IM::kSetMailboxACL: {
      std::string box = quote(imap::encodeMailboxName(m_mailbox), literals, &bad);
      std::string who = quote(arg, literals, &bad);
      std::string rights = quote(arg2, literals, &bad);
      if (bad) return fail(imapCode(ResultKind::badCharacter), "NUL in an identifier or rights");
      return run("SETACL " + box + " " + who + " " + rights, nullptr, literals);
    }
    case IM::kSubscribeMailbox: return mailboxCommand("SUBSCRIBE");
    case IM::kUnsetMessageFlags: return store("-FLAGS", m_flags);
    case IM::kUnsubscribeMailbox: return mailboxCommand("UNSUBSCRIBE");
    default: return imapCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(IMAPS, netkit::IMAPSComponent)
NK_DEFINE_MOCK(IMAPS)
