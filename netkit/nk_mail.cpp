// netkit/nk_mail.cpp — the mail codec and the protocols' line connection.
#include "netkit/nk_mail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "netkit/nk_component.h"
#include "netkit/nk_textencoder.h"

namespace netkit::mail {

namespace {
// Turns mail text into structures and back, and runs the line connection the mail protocols talk
// over. For reading, parseEntities cuts a message into a flat list of entities with parseHeaders,
// parseParameters and mcSplit; leafEntities, entityFileName and decodeBody then work on that list.
// Entities hold offsets into the message, so decodeBody needs the same data that was parsed.
// Writing has counterparts for words, parameters, addresses, bodies and dates. LineConnection
// keeps received bytes in m_buffer between calls and serves lines and blocks from there before it
// receives more.
char mcLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Folds A to Z only, whatever the locale: the names compared here are ASCII, and bytes from 0x80
// up must match exactly.
bool mcEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (mcLower(a[i]) != mcLower(b[i])) return false;
  return true;
}
std::string mcLowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = mcLower(c);
  return out;
}
// The result is a view into the caller's text and lives no longer than that text.
std::string_view mcTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}
// Answers -1 for anything but a hex digit, so callers test both digits before combining them: '4'
// and '1' give 4 * 16 + 1 = 65, the letter A.
int mcHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
const char kMcHexDigits[] = "0123456789ABCDEF";

//! Appends the code point as UTF-8.
void mcUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Three bytes are enough, as the largest code point mcToUtf8 passes is 0x2122. For example
    // 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Windows-1252's 0x80..0x9F.
const unsigned short kMc1252[32] = {0x20AC, 0x81, 0x201A, 0x192, 0x201E, 0x2026, 0x2020, 0x2021, 0x2C6, 0x2030, 0x160,
                                    0x2039, 0x152, 0x8D, 0x17D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                    0x2013, 0x2014, 0x2DC, 0x2122, 0x161, 0x203A, 0x153, 0x9D, 0x17E, 0x178};

//! Bytes of a charset into UTF-8; false for a charset we do not know.
bool mcToUtf8(std::string_view charset, std::string_view bytes, std::string& out) {
  std::string cs = mcLowerText(charset);
  size_t star = cs.find('*');  // RFC 2231 language suffix
  if (star != std::string::npos) cs.resize(star);
  // These charsets need no conversion; the bytes are copied as they are, without a check of the
  // sequences.
  if (cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") {
    out.append(bytes);
    return true;
  }
  bool latin1 = cs == "iso-8859-1" || cs == "latin1" || cs == "iso8859-1" || cs == "l1";
  bool w1252 = cs == "windows-1252" || cs == "cp1252";
  bool latin9 = cs == "iso-8859-15";
  // Nothing has been appended to `out` yet, so a caller can fall back on the undecoded text.
  if (!latin1 && !w1252 && !latin9) return false;
  for (unsigned char c : bytes) {
    unsigned cp = c;
    // Windows-1252 differs from Latin-1 only in this range; elsewhere the byte is the code point.
    // Byte 0x93 takes entry 19, which is 0x201C.
    if (w1252 && c >= 0x80 && c < 0xA0) cp = kMc1252[c - 0x80];
    // Latin-9 is Latin-1 with eight positions replaced; the other bytes keep their value.
    if (latin9) {
      if (c == 0xA4) cp = 0x20AC;
      else if (c == 0xA6) cp = 0x160;
      else if (c == 0xA8) cp = 0x161;
      else if (c == 0xB4) cp = 0x17D;
      else if (c == 0xB8) cp = 0x17E;
      else if (c == 0xBC) cp = 0x152;
      else if (c == 0xBD) cp = 0x153;
      else if (c == 0xBE) cp = 0x178;
    }
    mcUtf8(out, cp);
  }
  return true;
}
}  // namespace

// ---- Headers ----------------------------------------------------------------------------------

bool parseHeaders(std::string_view data, std::vector<Header>& out, size_t* bodyStart) {
  // Both results are reset first: data that ends before an empty line leaves bodyStart at its end,
  // which means an empty body.
  out.clear();
  size_t at = 0;
  *bodyStart = data.size();
  while (at < data.size()) {
    size_t end = data.find('\n', at);
    size_t next = end == std::string_view::npos ? data.size() : end + 1;
    std::string_view line = data.substr(at, (end == std::string_view::npos ? data.size() : end) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line over the limit fails the whole parse instead of being cut; the line end does not
    // count.
    if (line.size() > kMaxLine) return false;
    if (line.empty()) {
      *bodyStart = next;
      return true;
    }
    // Tested before the search for a colon, since a folded line such as " note: more" belongs to
    // the value above it. A continuation with no header before it is passed over.
    if ((line[0] == ' ' || line[0] == '\t')) {
      if (!out.empty()) {
        // The limit holds for the unfolded value too; otherwise many short continuation lines
        // could grow it without bound.
        if (out.back().value.size() + line.size() > kMaxLine) return false;
        out.back().value += line;  // unfolding: the CR LF goes, the white space stays
      }
      at = next;
      continue;
    }
    size_t colon = line.find(':');
    // The name must not be empty or have white space before the colon, so "Subject : x" counts as
    // the start of the body.
    if (colon == std::string_view::npos || colon == 0 || mcTrim(line.substr(0, colon)).size() != colon) {
      // Not a header: the body starts here (a message without the empty line).
      *bodyStart = at;
      return true;
    }
    if (out.size() >= kMaxHeaders) return false;
    std::string_view value = line.substr(colon + 1);
    // Removes just the one blank that foldHeader writes after the colon; further white space is
    // part of the value.
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    out.push_back({std::string(line.substr(0, colon)), std::string(value)});
    at = next;
  }
  return true;
}

// With duplicate fields the first one wins. The pointer refers into the vector and is valid only
// until that changes.
const Header* findHeader(const std::vector<Header>& headers, std::string_view field) {
  for (const Header& h : headers)
    if (mcEqualNoCase(h.field, field)) return &h;
  return nullptr;
}

// Cuts the value in front of white space, so each later piece carries its leading blank. A folded
// line then begins with the white space that marks a continuation, and parseHeaders gets the value
// back by joining the lines.
std::string foldHeader(std::string_view field, std::string_view value) {
  std::string out(field);
  out += ": ";
  size_t lineLength = out.size();
  size_t at = 0;
  bool first = true;
  while (at < value.size()) {
    // Starts one past `at`, because a later piece has its own blank at `at`; finding that again
    // would leave the loop standing still.
    size_t space = value.find_first_of(" \t", at + 1);
    if (space == std::string_view::npos) space = value.size();
    std::string_view word = value.substr(at, space - at);
    // With 70 characters on the line, the piece " example" of 8 would make 78, so it opens a new
    // line. The first piece stays beside the field name, and a piece longer than the limit is not
    // cut.
    if (!first && lineLength + word.size() > 76 && (word[0] == ' ' || word[0] == '\t')) {
      out += "\r\n";
      lineLength = 0;
    }
    out += word;
    lineLength += word.size();
    first = false;
    at = space;
  }
  out += "\r\n";
  return out;
}

// True for control characters other than tab, for DEL and for bytes from 0x80 up. CR and LF are
// among them, so a value holding a line break gets encoded rather than written raw.
bool needsEncoding(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x7F || (c < 0x20 && c != '\t')) return true;
  return false;
}

std::string encodeWords(std::string_view text) {
  if (!needsEncoding(text)) return std::string(text);
  // 75 bytes per word: "=?UTF-8?B?" + base64 + "?=" leaves 63 characters, 45 bytes of text.
  std::string out;
  size_t at = 0;
  ByteValue b64;
  while (at < text.size()) {
    // 45 bytes make 60 base64 characters without padding; with the 12 characters around them a
    // word is 72 long.
    size_t take = std::min<size_t>(45, text.size() - at);
    // Never cut a UTF-8 sequence: step back over continuation bytes.
    while (take > 1 && at + take < text.size() && (static_cast<unsigned char>(text[at + take]) & 0xC0) == 0x80) --take;
    // When a two-byte character starts at offset 44 of the piece, the step back takes 44 bytes and
    // leaves it whole for the next word. It stops at one byte, so a run of stray continuation
    // bytes still advances.
    TextEncoder::encodeBase64(text.data() + at, take, b64);
    // decodeWords drops white space between two encoded words, so this blank does not appear in
    // the decoded text.
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?";
    out.append(b64.data(), b64.size());
    out += "?=";
    at += take;
  }
  return out;
}

std::string decodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // In the Q encoding an underscore stands for a blank; a real underscore arrives as =5F. An '='
    // without two hex digits after it is kept as it is.
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && mcHex(text[i + 1]) >= 0 &&
               mcHex(text[i + 2]) >= 0) {
      out += static_cast<char>(mcHex(text[i + 1]) * 16 + mcHex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Scans for "=?", decodes each complete encoded word and copies everything else. What cannot be
// decoded stays in the result as written, so the function has no failure to report.
std::string decodeWords(std::string_view text) {
  std::string out;
  size_t at = 0;
  bool lastWasWord = false;
  std::string pendingSpace;
  while (at < text.size()) {
    size_t start = text.find("=?", at);
    if (start == std::string_view::npos) {
      out += pendingSpace;
      out.append(text.substr(at));
      break;
    }
    std::string_view between = text.substr(at, start - at);
    // =?charset?X?data?=
    size_t q1 = text.find('?', start + 2);
    size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
    // The search starts after the second question mark. In "=?utf-8?Q?=41?=" that mark and the '='
    // of the data would otherwise pass for the end of the word.
    size_t end = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
    // The encoding must be a single letter, so the second question mark stands exactly two places
    // after the first. Otherwise only the "=?" is copied and the scan goes on behind it, where a
    // real word may still begin.
    if (end == std::string_view::npos || q2 != q1 + 2) {
      out += pendingSpace;
      pendingSpace.clear();
      out.append(text.substr(at, start + 2 - at));
      at = start + 2;
      lastWasWord = false;
      continue;
    }
    std::string_view charset = text.substr(start + 2, q1 - start - 2);
    char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(text[q1 + 1])));
    std::string_view data = text.substr(q2 + 1, end - q2 - 1);
    std::string bytes;
    bool ok = true;
    if (kind == 'B')
      ok = decodeBase64(data, bytes);
    else if (kind == 'Q')
      bytes = decodeQ(data);
    else
      ok = false;
    std::string decoded;
    if (ok) ok = mcToUtf8(charset, bytes, decoded);
    bool blank = mcTrim(between).empty();
    // White space between two decoded words only separates them and is dropped: two words for "ab"
    // and "cd" with a blank between give "abcd". Between a word and plain text it stays.
    if (!(lastWasWord && blank)) out.append(between);
    if (ok) {
      out += decoded;
      lastWasWord = true;
    } else {
      // An unknown charset or encoding, or bad base64, keeps the raw word. Clearing lastWasWord
      // also keeps the white space behind it.
      out.append(text.substr(start, end + 2 - start));
      lastWasWord = false;
    }
    pendingSpace.clear();
    at = end + 2;
  }
  return out;
}

// ---- Parameters -------------------------------------------------------------------------------

namespace {
//! Reads a token or quoted string at `at`; advances past it.
std::string mcValueAt(std::string_view s, size_t& at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  std::string out;
  // Inside quotes a semicolon is data and a backslash makes the next character literal. The
  // closing quote is stepped over; if it is missing, the value runs to the end of the text.
  if (at < s.size() && s[at] == '"') {
    ++at;
    while (at < s.size() && s[at] != '"') {
      if (s[at] == '\\' && at + 1 < s.size()) ++at;
      out += s[at++];
    }
    if (at < s.size()) ++at;
    return out;
  }
  while (at < s.size() && s[at] != ';') out += s[at++];
  return std::string(mcTrim(out));
}
std::string mcPercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && mcHex(s[i + 1]) >= 0 && mcHex(s[i + 2]) >= 0) {
      out += static_cast<char>(mcHex(s[i + 1]) * 16 + mcHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

// Works in two passes: first every "name=value" becomes a Piece, then the pieces of one name are
// joined into one parameter. The result is the part before the first semicolon, trimmed but with
// its case kept.
std::string parseParameters(std::string_view value, std::vector<Parameter>& params) {
  params.clear();
  size_t semi = value.find(';');
  std::string main(mcTrim(value.substr(0, semi)));
  if (semi == std::string_view::npos) return main;
  // One "name=value" as it stood in the text. The section is -1 for a plain name and N for
  // "name*N"; `extended` is set by a trailing star, which announces percent encoding.
  struct Piece {
    std::string name;
    int section;
    bool extended;
    std::string value;
  };
  std::vector<Piece> pieces;
  size_t at = semi + 1;
  while (at < value.size() && pieces.size() < kMaxHeaders) {
    size_t eq = value.find('=', at);
    if (eq == std::string_view::npos) break;
    std::string name = mcLowerText(mcTrim(value.substr(at, eq - at)));
    at = eq + 1;
    std::string v = mcValueAt(value, at);
    while (at < value.size() && value[at] != ';') ++at;
    if (at < value.size()) ++at;
    Piece p{name, -1, false, v};
    // The trailing star goes first, then the section number: "filename*0*" becomes the name
    // "filename", section 0, extended.
    if (!p.name.empty() && p.name.back() == '*') {
      p.extended = true;
      p.name.pop_back();
    }
    size_t star = p.name.find('*');
    if (star != std::string::npos) {
      p.section = std::atoi(p.name.c_str() + star + 1);
      p.name.resize(star);
    }
    if (!p.name.empty()) pieces.push_back(std::move(p));
  }
  // Join sections per name in section order.
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& name = pieces[i].name;
    bool seen = false;
    for (const Parameter& q : params) seen = seen || q.name == name;
    // The first piece of a name collects all the others, so a name appears once in `params`.
    if (seen) continue;
    std::vector<const Piece*> mine;
    for (const Piece& p : pieces)
      if (p.name == name) mine.push_back(&p);
    std::string charset;
    std::string joined;
    bool anyExtended = false;
    // Sections may arrive in any order, so they are picked by number: unnumbered pieces first,
    // then 0, 1 and so on. The bound follows from the count of pieces, which keeps the loop short
    // however large a number the text claims; pieces numbered beyond it are left out.
    for (int section = -1; section < static_cast<int>(mine.size()) + 1; ++section) {
      for (const Piece* p : mine) {
        if (p->section != section) continue;
        std::string_view v = p->value;
        if (p->extended) {
          anyExtended = true;
          // Only an unnumbered piece or section 0 carries the charset'language' prefix; in later
          // sections an apostrophe is plain data.
          if (section <= 0) {
            size_t a1 = v.find('\'');
            size_t a2 = a1 == std::string_view::npos ? a1 : v.find('\'', a1 + 1);
            if (a2 != std::string_view::npos) {
              charset = std::string(v.substr(0, a1));
              v = v.substr(a2 + 1);
            }
          }
          // Only the bytes are restored here. The charset is applied after joining, because a
          // character may be split between two sections.
          joined += mcPercentDecode(v);
        } else {
          joined += v;
        }
      }
    }
    std::string decoded;
    // With an unknown or absent charset the percent-decoded bytes stay as they are. A value with
    // no extended piece is searched for encoded words instead.
    if (anyExtended && !charset.empty() && mcToUtf8(charset, joined, decoded))
      joined = decoded;
    else if (!anyExtended)
      joined = decodeWords(joined);
    params.push_back({name, joined});
  }
  return main;
}

// A missing parameter and an empty one both give an empty string, so callers cannot tell them
// apart.
std::string parameterOf(const std::vector<Parameter>& params, std::string_view name) {
  for (const Parameter& p : params)
    if (mcEqualNoCase(p.name, name)) return p.value;
  return "";
}

std::string formatParameter(std::string_view name, std::string_view value) {
  std::string out = "; ";
  out += name;
  // The extended form carries its charset and percent-encodes bytes outside the listed ones:
  // "é.txt" as filename gives filename*=utf-8''%C3%A9.txt. parseParameters reads it back.
  if (needsEncoding(value)) {
    out += "*=utf-8''";
    for (unsigned char c : value) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kMcHexDigits[c >> 4];
        out += kMcHexDigits[c & 15];
      }
    }
    return out;
  }
  out += "=\"";
  for (char c : value) {
    // Quotes and backslashes are escaped, or the value would end early when mcValueAt reads it.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// ---- Addresses --------------------------------------------------------------------------------

std::vector<Address> parseAddresses(std::string_view text) {
  std::vector<Address> out;
  // `display` and `plain` collect the same characters until it is known whether angle brackets
  // follow: with them the text was a name, without them it was the address.
  std::string display, angle, plain;
  bool inAngle = false, haveAngle = false;
  auto flush = [&]() {
    Address a;
    if (haveAngle) {
      a.address = std::string(mcTrim(angle));
      a.name = decodeWords(std::string(mcTrim(display)));
    } else {
      a.address = std::string(mcTrim(plain));
    }
    // An entry without an address is dropped, which also takes care of empty places such as in
    // "a@x,,b@x" and of the final flush after a trailing comma.
    if (!a.address.empty() && out.size() < kMaxHeaders) out.push_back(std::move(a));
    display.clear();
    angle.clear();
    plain.clear();
    inAngle = haveAngle = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Quoted text is read in one go, so the comma in "Doe, Jane" does not separate addresses. The
    // loop's own increment then passes the closing quote.
    if (c == '"' && !inAngle) {
      ++i;
      std::string q;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        q += text[i++];
      }
      display += q;
      plain += q;
      continue;
    }
    // Comments nest, so the level is counted, and a backslash hides the bracket after it. The text
    // of a comment goes into neither name nor address.
    if (c == '(' && !inAngle) {  // comment
      int level = 1;
      while (++i < text.size() && level > 0) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '(') ++level;
        else if (text[i] == ')') --level;
      }
      // The while condition has already moved one past the closing bracket; stepping back lets the
      // for loop land on the next character.
      --i;
      continue;
    }
    if (c == '<') {
      inAngle = true;
      haveAngle = true;
      angle.clear();
      continue;
    }
    if (c == '>' && inAngle) {
      inAngle = false;
      continue;
    }
    if (inAngle) {
      angle += c;
      continue;
    }
    // The semicolon ends a group. In "Team: a@x, b@x;" the label is cleared at the colon, the
    // comma stores a@x and the semicolon b@x.
    if (c == ',' || c == ';') {
      flush();
      continue;
    }
    if (c == ':') {  // group name: what came before is the group's label
      display.clear();
      plain.clear();
      continue;
    }
    display += c;
    plain += c;
  }
  flush();
  return out;
}

std::string formatAddress(const Address& a) {
  if (a.name.empty()) return a.address;
  std::string name;
  // An encoded word must not stand inside quotes, where it would be read literally, so a name is
  // either encoded or quoted, not both.
  if (needsEncoding(a.name)) {
    // A plain ASCII name containing one of the characters below needs quotes; a comma, for
    // example, would otherwise split the address in two.
    name = encodeWords(a.name);
  } else if (a.name.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
    name = "\"";
    for (char c : a.name) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += '"';
  } else {
    name = a.name;
  }
  return name + " <" + a.address + ">";
}

// ---- Bodies -------------------------------------------------------------------------------------

std::string encodeBase64Lines(std::string_view data) {
  ByteValue b64;
  TextEncoder::encodeBase64(data.data(), data.size(), b64);
  std::string out;
  out.reserve(b64.size() + b64.size() / 76 * 2 + 4);
  // 76 characters is the line limit for base64 in MIME. Every line, the last one included, ends in
  // CR LF; empty data gives no line at all.
  for (size_t at = 0; at < b64.size(); at += 76) {
    out.append(b64.data() + at, std::min<size_t>(76, b64.size() - at));
    out += "\r\n";
  }
  return out;
}

bool decodeBase64(std::string_view text, std::string& out) {
  // Built once, at the first call. It maps a byte to its six-bit value, and -1 marks bytes outside
  // the alphabet.
  static const auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<signed char>(i);
    return t;
  }();
  out.clear();
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    // Padding ends the data; whatever follows it is ignored. White space is skipped, so wrapped
    // lines need no preparation.
    if (c == '=') break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    int v = table[c];
    // A foreign character fails the call, but the bytes decoded up to it remain in `out`.
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Six bits come in per character and eight go out once there. For "TW" the values 19 and 22
    // make 1238 with 12 bits; shifted right by 4 that is 77, the letter M, and 4 bits wait. Old
    // bits shifted out at the top of `acc` were already written.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

std::string encodeQuotedPrintable(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 8);
  size_t lineLength = 0;
  auto emit = [&](const char* piece, size_t n) {
    // 75 characters plus the '=' of the soft break make the permitted 76. Pieces arrive whole, so
    // an escape such as =3D is not divided between lines.
    if (lineLength + n > 75) {
      out += "=\r\n";
      lineLength = 0;
    }
    out.append(piece, n);
    lineLength += n;
  };
  for (size_t i = 0; i < data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Only CR LF is a line break; a lone CR or LF is data and goes encoded.
    if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      ++i;
      out += "\r\n";
      lineLength = 0;
      continue;
    }
    // White space at the end of a line may be lost or added in transport, so a blank or tab there
    // is written as =20 or =09.
    bool atLineEnd = i + 1 == data.size() || (data[i + 1] == '\r' && i + 2 < data.size() && data[i + 2] == '\n');
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
    // A leading dot stays literal (SMTP's dot-stuffing deals with it); "From " at a line start
    // is left for the transport too.
    if (literal) {
      char one = static_cast<char>(c);
      emit(&one, 1);
    } else {
      char esc[3] = {'=', kMcHexDigits[c >> 4], kMcHexDigits[c & 15]};
      emit(esc, 3);
    }
  }
  return out;
}

std::string decodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    bool hasEnd = end != std::string_view::npos;
    std::string_view line = text.substr(at, (hasEnd ? end : text.size()) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing white space is transport padding.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // An '=' at the line end is a soft break: the line end is not part of the data, so "ab="
    // followed by "cd" gives "abcd". It is tested after the padding is gone, as blanks may follow
    // the '='.
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '=' && i + 2 < line.size() && mcHex(line[i + 1]) >= 0 &&
          mcHex(line[i + 2]) >= 0) {
        out += static_cast<char>(mcHex(line[i + 1]) * 16 + mcHex(line[i + 2]));
        i += 2;
      } else {
        out += line[i];
      }
    }
    // A hard line end becomes CR LF even where the input had a bare LF. A last line without a line
    // end gets none.
    if (hasEnd && !soft) out += "\r\n";
    at = hasEnd ? end + 1 : text.size();
  }
  return out;
}

// CR LF, lone CR and lone LF each become one CR LF, so text already in that form passes unchanged.
std::string toCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Doubles the dot at the start of a line, since a line with a single dot ends the message in SMTP.
// Lines are recognised by LF.
std::string dotStuff(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  // The final dot must stand on a line of its own, so a missing line end is supplied first. Empty
  // text gives just the dot line.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += ".\r\n";
  return out;
}

// ---- Date, Message-ID, boundary ---------------------------------------------------------------

namespace {
// The mail date format has fixed English names, so they come from these tables and not from the
// locale.
const char* const kMcDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMcMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// One engine per thread, so callers need no lock.
std::mt19937_64& mcRandom() {
  static thread_local std::mt19937_64 engine(std::random_device{}() ^
                                             static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return engine;
}
}  // namespace

std::string formatDate(long long when) {
  time_t t = static_cast<time_t>(when);
  tm local{};
  localtime_r(&t, &local);
  // The offset is taken in minutes and its sign split off, so that hours and minutes print as
  // positive numbers: -12600 seconds are -210 minutes, printed as -0330.
  long off = local.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kMcDays[local.tm_wday % 7], local.tm_mday,
                kMcMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign, off / 60,
                off % 60);
  return out;
}

bool parseDate(std::string_view text, long long* when) {
  std::string s(mcTrim(text));
  // The day of the week is optional and is not checked against the date.
  size_t comma = s.find(',');
  if (comma != std::string::npos) s = s.substr(comma + 1);
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  char mon[8] = "";
  char zone[16] = "";
  int n = std::sscanf(s.c_str(), " %d %3s %d %d:%d:%d %15s", &day, mon, &year, &hh, &mm, &ss, zone);
  // Without seconds the first pattern stops after the minutes with five values. The second pattern
  // then reads the rest, and `ss` counts as 0.
  if (n < 6) {
    ss = 0;
    n = std::sscanf(s.c_str(), " %d %3s %d %d:%d %15s", &day, mon, &year, &hh, &mm, zone);
    if (n < 5) return false;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (mcEqualNoCase(mon, kMcMonths[i])) month = i;
  if (month < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return false;
  // Short years are completed: 49 becomes 2049, 99 becomes 1999 and the three-digit 105 becomes
  // 2005.
  if (year < 50) year += 2000;
  else if (year < 1000) year += 1900;
  long offset = 0;
  if ((zone[0] == '+' || zone[0] == '-') && std::strlen(zone) >= 5) {
    long v = std::atol(zone + 1);
    // The digits are hours and minutes, not a plain number: +0530 is read as 530, which gives 5 *
    // 3600 + 30 * 60 = 19800 seconds.
    offset = (v / 100) * 3600 + (v % 100) * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    static const struct { const char* name; int hours; } zones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                                                    {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    // A zone name that is not in the table, GMT included, or no zone at all leaves the offset at
    // 0, that is UTC.
    for (const auto& z : zones)
      if (mcEqualNoCase(zone, z.name)) offset = z.hours * 3600L;
  }
  // The fields are converted as if they were UTC, independent of the machine's zone, and the
  // offset is then subtracted: 12:00 +0200 is 10:00 UTC.
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = ss;
  *when = static_cast<long long>(timegm(&t)) - offset;
  return true;
}

std::string localHostName() {
  char host[256] = "";
  // One byte is held back because gethostname need not terminate a name it had to cut.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return "localhost";
  host[sizeof host - 1] = 0;
  return host;
}

// Uniqueness rests on the 64 random bits together with the current second; an empty host becomes
// localhost.
std::string makeMessageId(std::string_view host) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "<%016llx.%lld@", static_cast<unsigned long long>(mcRandom()()),
                static_cast<long long>(::time(nullptr)));
  std::string out = buf;
  out += host.empty() ? std::string_view("localhost") : host;
  out += '>';
  return out;
}

std::string makeBoundary() {
  char buf[64];
  // The "=_" cannot occur in quoted-printable output, where '=' is followed by a hex digit or a
  // line break, nor in base64, which has no underscore. Bodies encoded either way therefore cannot
  // contain the boundary.
  std::snprintf(buf, sizeof buf, "----=_Part_%016llx", static_cast<unsigned long long>(mcRandom()()));
  return buf;
}

// ---- MIME trees ---------------------------------------------------------------------------------

namespace {
void mcDescribe(Entity& e) {
  const Header* ct = findHeader(e.headers, "Content-Type");
  if (ct != nullptr) e.contentType = mcLowerText(parseParameters(ct->value, e.typeParams));
  // A missing type, or one without a slash, is treated as plain text, the default for mail.
  if (e.contentType.empty() || e.contentType.find('/') == std::string::npos) e.contentType = "text/plain";
  const Header* cte = findHeader(e.headers, "Content-Transfer-Encoding");
  if (cte != nullptr) e.encoding = mcLowerText(mcTrim(cte->value));
}

//! The children's ranges of a multipart body: between "--boundary" lines.
bool mcSplit(std::string_view data, size_t start, size_t length, const std::string& boundary,
             std::vector<std::pair<size_t, size_t>>& ranges) {
  std::string delimiter = "--" + boundary;
  size_t end = start + length;
  size_t at = start;
  size_t partStart = std::string::npos;
  while (at < end) {
    size_t lineEnd = data.find('\n', at);
    if (lineEnd == std::string_view::npos || lineEnd >= end) lineEnd = end;
    std::string_view line = data.substr(at, lineEnd - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= delimiter.size() && line.compare(0, delimiter.size(), delimiter) == 0) {
      std::string_view rest = mcTrim(line.substr(delimiter.size()));
      bool closing = rest.size() >= 2 && rest.compare(0, 2, "--") == 0;
      // Only white space or the closing "--" may follow the boundary. With the boundary "ab", a
      // line "--abc" of an inner multipart is therefore ordinary content.
      if (rest.empty() || closing) {
        // Text before the first delimiter has no partStart and belongs to no part; text after the
        // closing one is not read.
        if (partStart != std::string::npos) {
          // The line end before the delimiter belongs to the delimiter.
          size_t partEnd = at;
          if (partEnd > partStart && data[partEnd - 1] == '\n') --partEnd;
          if (partEnd > partStart && data[partEnd - 1] == '\r') --partEnd;
          if (ranges.size() >= kMaxParts) return false;
          ranges.emplace_back(partStart, partEnd - partStart);
        }
        if (closing) return true;
        // The part begins on the line after the delimiter. A delimiter on the last line leaves
        // partStart at `end`, which adds no part below.
        partStart = lineEnd < end ? lineEnd + 1 : end;
      }
    }
    at = lineEnd + 1;
  }
  if (partStart != std::string::npos && partStart < end) {  // no closing delimiter
    if (ranges.size() >= kMaxParts) return false;
    ranges.emplace_back(partStart, end - partStart);
  }
  return true;
}
}  // namespace

bool parseEntities(std::string_view data, std::vector<Entity>& out, std::string* reason) {
  out.clear();
  // A range of the message still to be parsed, with the index of its parent in `out` (-1 for the
  // message itself) and its nesting depth.
  struct Todo {
    size_t start, length;
    int parent, depth;
  };
  std::vector<Todo> todo{{0, data.size(), -1, 0}};
  // Depth first, children in order: a stack with children pushed in reverse.
  while (!todo.empty()) {
    Todo t = todo.back();
    todo.pop_back();
    if (out.size() >= kMaxParts) {
      if (reason) *reason = "Too many parts";
      return false;
    }
    Entity e;
    size_t body = 0;
    if (!parseHeaders(data.substr(t.start, t.length), e.headers, &body)) {
      if (reason) *reason = "Header line too long or too many headers";
      return false;
    }
    // Ranges count from the start of the whole message, not of the part, so nested bodies can be
    // cut straight from `data`.
    e.bodyStart = t.start + body;
    e.bodyLength = t.length - std::min(body, t.length);
    e.parent = t.parent;
    e.depth = t.depth;
    mcDescribe(e);
    // The index is fixed before the entity is added. Parents are linked by index, since pointers
    // into `out` would not survive its growth.
    int self = static_cast<int>(out.size());
    if (t.parent >= 0) out[static_cast<size_t>(t.parent)].children.push_back(self);
    std::string boundary = parameterOf(e.typeParams, "boundary");
    bool multipart = e.contentType.compare(0, 10, "multipart/") == 0 && !boundary.empty();
    // Without a boundary the body cannot be divided, so it is kept as one text part.
    if (!multipart && e.contentType.compare(0, 10, "multipart/") == 0) e.contentType = "text/plain";  // no boundary
    out.push_back(std::move(e));
    if (multipart) {
      // The message has depth 0, and the limit is checked before the body is split. An explicit
      // stack is used, so deep nesting costs no call stack.
      if (t.depth + 1 > kMaxDepth) {
        if (reason) *reason = "Parts nested too deep";
        return false;
      }
      std::vector<std::pair<size_t, size_t>> ranges;
      if (!mcSplit(data, out.back().bodyStart, out.back().bodyLength, boundary, ranges)) {
        if (reason) *reason = "Too many parts";
        return false;
      }
      // For parts A and B, B is pushed first and A popped first, along with everything inside A.
      // The order in `out` is thus the order in the message.
      for (size_t k = ranges.size(); k-- > 0;) todo.push_back({ranges[k].first, ranges[k].second, self, t.depth + 1});
    }
  }
  return true;
}

std::string decodeBody(std::string_view data, const Entity& e) {
  std::string_view body = data.substr(std::min(e.bodyStart, data.size()), e.bodyLength);
  if (e.encoding == "base64") {
    std::string out;
    // The result is not looked at: if the base64 is damaged, the bytes decoded before the bad
    // character are returned.
    decodeBase64(body, out);
    return out;
  }
  if (e.encoding == "quoted-printable") return decodeQuotedPrintable(body);
  // Any other encoding, such as 7bit, 8bit or binary, means the bytes stand as they are.
  return std::string(body);
}

std::vector<int> leafEntities(const std::vector<Entity>& all) {
  std::vector<int> out;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].children.empty() && all[i].contentType.compare(0, 10, "multipart/") != 0) out.push_back(static_cast<int>(i));
  // A message whose multiparts turned out empty still yields one entity, the message itself, so a
  // non-empty list never gives an empty answer.
  if (out.empty() && !all.empty()) out.push_back(0);
  return out;
}

std::string entityFileName(const Entity& e) {
  // The disposition's filename has priority; the name parameter of the content type is the
  // fallback. The text comes from the sender and is not fit for a path before safeFileName has
  // reduced it.
  const Header* cd = findHeader(e.headers, "Content-Disposition");
  if (cd != nullptr) {
    std::vector<Parameter> p;
    parseParameters(cd->value, p);
    std::string name = parameterOf(p, "filename");
    if (!name.empty()) return name;
  }
  return parameterOf(e.typeParams, "name");
}

std::string safeFileName(std::string_view name) {
  // Both separators count on any platform: "../../a/.profile" is cut to ".profile" and, without
  // its leading dot, becomes "profile". The result can be empty, so the caller needs a name of its
  // own for that case.
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7F && c != ':') out += static_cast<char>(c);
  while (!out.empty() && (out[0] == '.' || out[0] == ' ')) out.erase(0, 1);
  if (out == "." || out == "..") out.clear();
  return out;
}

int writeFileAtomically(const std::string& path, std::string_view data, std::string& detail) {
  // The temporary file stands beside the target because rename is atomic only within one file
  // system. Process id and random number keep parallel writers apart.
  std::string temp = path + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(mcRandom()() & 0xFFFFFF);
  // O_EXCL refuses a name that already exists. The mode 0600 stays with the file after the rename,
  // also where it replaces a file with other permissions.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    detail = "Cannot create " + temp + ": " + std::strerror(errno);
    return static_cast<int>(ResultKind::fileFailed);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    // A signal may interrupt the write before any byte went out; it is simply repeated. A short
    // write continues from `done`.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The message is built before close and unlink, which may change errno.
      detail = "Cannot write " + temp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return static_cast<int>(ResultKind::fileFailed);
    }
    done += static_cast<size_t>(w);
  }
  // The close comes first, since it can still report a write error. Until the rename succeeds the
  // old file is untouched, so a reader sees either the old content or the complete new one.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    detail = "Cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return static_cast<int>(ResultKind::fileFailed);
  }
  return 0;
}

bool readFile(const std::string& path, size_t limit, std::string& out, std::string& detail) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    detail = "Cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Checked on the open descriptor, so the test and the reading concern the same file. Directories
  // and devices are refused, and the size is known to be within the limit before memory is
  // reserved.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    detail = "Not a readable file of at most " + std::to_string(limit) + " bytes: " + path;
    ::close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::read(fd, out.data() + done, out.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  // The file may have become shorter since its size was taken; this drops the unfilled tail.
  out.resize(done);
  ::close(fd);
  return true;
}

bool checkHeaderLines(std::string_view text, std::string& detail) {
  if (text.find('\0') != std::string_view::npos) {
    detail = "NUL in the header lines";
    return false;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (line.empty()) {
      // Empty lines are accepted only at the very end, where no header line follows them.
      if (at < text.size()) {
        detail = "An empty line inside the header lines would start the body";
        return false;
      }
      continue;
    }
    // Some readers take a lone CR for a line end, which would turn the rest of the line into
    // another header.
    if (line.find('\r') != std::string_view::npos) {
      detail = "A bare CR in the header lines";
      return false;
    }
    if (line[0] == ' ' || line[0] == '\t') continue;
    size_t colon = line.find(':');
    bool nameOk = colon != std::string_view::npos && colon > 0;
    // A name consists of visible ASCII characters, so neither a blank before the colon nor an
    // 8-bit character gets through.
    for (size_t i = 0; nameOk && i < colon; ++i) nameOk = line[i] > 32 && line[i] < 127;
    if (!nameOk) {
      detail = "Not a header line: " + std::string(line.substr(0, 80));
      return false;
    }
  }
  return true;
}

// ---- LineConnection ------------------------------------------------------------------------------

int LineConnection::connect(const std::string& host, int port, const ConnectOptions& options, std::string& detail) {
  // What an earlier connection left behind must not be read as the new server's first line.
  m_buffer.clear();
  m_dropping = false;
  timeoutSec = options.timeoutSec;
  return m_transport.connect(host, port, options, detail);
}

int LineConnection::startTls(const std::string& host, const TlsOptions& tls, std::string& detail) {
  m_buffer.clear();  // nothing read before the handshake may count as protected
  return m_transport.startTls(host, tls, timeoutSec, detail);
}

int LineConnection::fill(std::string& detail) {
  char chunk[16384];
  int code = 0;
  // A timeout of 0 or less is passed on as -1 instead of a number of milliseconds.
  size_t got = m_transport.receive(chunk, sizeof chunk, timeoutSec > 0 ? timeoutSec * 1000 : -1, &code);
  if (got == 0) {
    // No bytes and no code means the time ran out, so a result of 0 from here guarantees that the
    // buffer has grown.
    if (code == 0) code = static_cast<int>(ResultKind::timedOut);
    detail = resultText(code);
    // Closing our side makes isOpen false, and the next read stops there instead of receiving
    // again.
    if (code == static_cast<int>(ResultKind::connectionClosed)) m_transport.close();
    return code;
  }
  m_buffer.append(chunk, got);
  return 0;
}

int LineConnection::readLine(std::string& line, std::string& detail) {
  static const std::string eol = "\r\n";
  // Buffered lines are served before the connection is examined, so lines that arrived ahead of a
  // close are still delivered.
  for (;;) {
    bool overlong = false;
    if (m_buffer.takeLine(eol, kMaxLine, line, &overlong)) {
      if (overlong) {
        m_dropping = true;
        continue;
      }
      // An overlong line is reported once, when its end has been reached. The buffer then stands
      // at the start of the next line and the caller may read on.
      if (m_dropping) {  // the tail of an overlong line
        m_dropping = false;
        detail = "A line longer than 64 KiB";
        return static_cast<int>(ResultKind::lineTooLong);
      }
      return 0;
    }
    // No line end has come within the limit, so the bytes are thrown away rather than collected.
    // m_dropping outlives the call: after a timeout in the middle of such a line, the next call
    // still knows that it is inside it.
    if (m_buffer.size() > kMaxLine) {
      m_buffer.clear();
      m_dropping = true;
    }
    if (!m_transport.isOpen()) {
      detail = "Connection closed by the peer";
      return static_cast<int>(ResultKind::connectionClosed);
    }
    if (int rc = fill(detail); rc != 0) return rc;
  }
}

int LineConnection::readBytes(size_t n, std::string& out, std::string& detail) {
  out.clear();
  // On a timeout the bytes received so far stay in the buffer, so a repeated call continues where
  // this one stopped.
  while (m_buffer.size() < n) {
    if (!m_transport.isOpen()) {
      detail = "Connection closed by the peer";
      return static_cast<int>(ResultKind::connectionClosed);
    }
    size_t before = m_buffer.size();
    if (int rc = fill(detail); rc != 0) return rc;
    if (m_buffer.size() == before) break;
  }
  out.assign(m_buffer.data(), n);
  m_buffer.consume(n);
  return 0;
}

int LineConnection::send(std::string_view data, std::string& detail) {
  return m_transport.sendAll(data.data(), data.size(), timeoutSec, detail);
}

std::string maskSecrets(std::string_view line, bool inAuthExchange) {
  // During an authentication exchange a line may be nothing but credentials, with no command to
  // recognise it by, so the caller has to say so.
  if (inAuthExchange) return "****";
  // Holds the beginning of the line in lower case, enough for the commands tested below in any
  // spelling.
  std::string upper = mcLowerText(line.substr(0, std::min<size_t>(line.size(), 32)));
  auto starts = [&](const char* w) { return upper.compare(0, std::strlen(w), w) == 0; };
  if (starts("pass ")) return "PASS ****";
  if (starts("auth ")) {
    // The search starts behind "auth ", so the mechanism stays readable: "AUTH PLAIN abc" becomes
    // "AUTH PLAIN ****". Without a second blank there is no initial response to hide.
    size_t sp = line.find(' ', 5);
    return std::string(line.substr(0, sp == std::string_view::npos ? line.size() : sp)) + (sp == std::string_view::npos ? "" : " ****");
  }
  if (starts("apop ")) {
    // The digest is the last word of APOP, so the user name before it stays visible.
    size_t sp = line.rfind(' ');
    return std::string(line.substr(0, sp)) + " ****";
  }
  // IMAP: "tag LOGIN user password" and "tag AUTHENTICATE ..."
  size_t sp = line.find(' ');
  if (sp != std::string_view::npos) {
    // Thirteen characters are the length of "authenticate " with its blank, the longer of the two
    // commands compared.
    std::string verb = mcLowerText(line.substr(sp + 1, std::min<size_t>(13, line.size() - sp - 1)));
    if (verb.compare(0, 6, "login ") == 0) {
      size_t last = line.rfind(' ');
      return std::string(line.substr(0, last)) + " ****";
    }
    if (verb.compare(0, 13, "authenticate ") == 0) return std::string(line.substr(0, sp)) + " AUTHENTICATE ****";
  }
  return std::string(line);
}

}  // namespace netkit::mail
