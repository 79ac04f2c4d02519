// netkit/nk_mail.h — the mail codec shared by the mail components: RFC 5322 headers (unfolding,
// folding), address lists, RFC 2047 encoded words, RFC 2231 parameters, Base64 and
// quoted-printable bodies, multipart trees, Date and Message-ID, and the line connection the
// mail protocols talk over.
//
// Everything here reads outside input: a header line or protocol line above kMaxLine, more than
// kMaxHeaders headers, more than kMaxParts parts or nesting deeper than kMaxDepth is refused
// with a code (malformedMail, lineTooLong), never a crash, and nothing is allocated before the
// input's own size bounds it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netkit/nk_transport.h"

namespace netkit::mail {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxHeaders = 4096;
constexpr size_t kMaxParts = 4096;
constexpr int kMaxDepth = 32;

struct Header {
  std::string field;
  std::string value;  //!< unfolded (CR LF before white space removed), still encoded
};

//! Splits `data` into headers and the body's offset (after the empty line; `n` when there is
//! none). False on a header line above kMaxLine or more than kMaxHeaders headers. Lines without
//! a colon end the header block (as a body start), so broken input still parses.
bool parseHeaders(std::string_view data, std::vector<Header>& out, size_t* bodyStart);
//! The first header of that name (case-insensitive), or null.
const Header* findHeader(const std::vector<Header>& headers, std::string_view field);

//! "Field: value" folded at white space so lines stay within 78 bytes where they can, ending
//! with CR LF.
std::string foldHeader(std::string_view field, std::string_view value);

//! True when the text holds a byte outside printable ASCII (tab allowed).
bool needsEncoding(std::string_view text);
//! RFC 2047 encoded words ("=?UTF-8?B?...?=", each at most 75 bytes, never cutting a UTF-8
//! sequence) for a non-ASCII text; the text itself otherwise.
std::string encodeWords(std::string_view text);
//! Decodes the encoded words of a header value into UTF-8 (UTF-8, US-ASCII and ISO-8859-1/-15
//! and Windows-1252 charsets; others are left undecoded); white space between two encoded words
//! goes.
std::string decodeWords(std::string_view text);

//! A header value's main token and its parameters (RFC 2045, with RFC 2231 continuations and
//! charset'lang'%XX values joined and decoded to UTF-8; RFC 2047 words in quoted values too).
struct Parameter {
  std::string name;  //!< lower case
  std::string value;
};
std::string parseParameters(std::string_view value, std::vector<Parameter>& params);
std::string parameterOf(const std::vector<Parameter>& params, std::string_view name);
//! `; name="value"` (quoted as needed), or `; name*=utf-8''%XX..` for a non-ASCII value.
std::string formatParameter(std::string_view name, std::string_view value);

struct Address {
  std::string name;     //!< display name, decoded
  std::string address;  //!< the address alone, without display name or angle brackets
};
//! Parses an address list ("A <a@x>, b@y, "Q, R" <c@z>, group: d@w;") leniently.
std::vector<Address> parseAddresses(std::string_view text);
//! "name <addr>" with the name quoted or encoded as needed; the address alone without a name.
std::string formatAddress(const Address& a);

// ---- Bodies ---------------------------------------------------------------------------------

//! Base64 in lines of 76 characters, each ending CR LF.
std::string encodeBase64Lines(std::string_view data);
//! Decodes Base64, skipping white space and stopping at the first '='; false on other bytes
//! outside the alphabet (what was decoded up to there stays in `out`).
bool decodeBase64(std::string_view text, std::string& out);
//! Quoted-printable (RFC 2045): lines of at most 76 characters, soft breaks, CR LF line ends
//! kept as hard breaks, trailing white space encoded.
std::string encodeQuotedPrintable(std::string_view data);
//! Decodes quoted-printable; a '=' that starts no escape stays as it is.
std::string decodeQuotedPrintable(std::string_view text);
//! RFC 2047 "Q" decoding ('_' is a space).
std::string decodeQ(std::string_view text);

//! Every line end as CR LF.
std::string toCrlf(std::string_view text);
//! Dot-stuffs a CR LF text for DATA and ends it with CR LF "." CR LF.
std::string dotStuff(std::string_view text);

//! "Tue, 15 Dec 2026 21:30:33 +0000" for the local time of `when` (seconds since the epoch).
std::string formatDate(long long when);
//! Parses an RFC 5322 date (obsolete forms included) into seconds since the epoch; false when
//! it is not one.
bool parseDate(std::string_view text, long long* when);
//! "<random.time@host>".
std::string makeMessageId(std::string_view host);
//! A fresh boundary.
std::string makeBoundary();
//! The local host's name (for EHLO and Message-ID).
std::string localHostName();

// ---- MIME trees -------------------------------------------------------------------------------

//! One entity of a parsed message: its headers, its body (offsets into the source) and, for a
//! multipart, its children.
struct Entity {
  std::vector<Header> headers;
  size_t bodyStart = 0;
  size_t bodyLength = 0;
  std::string contentType;  //!< lower case, "text/plain" when absent
  std::vector<Parameter> typeParams;
  std::string encoding;     //!< lower case Content-Transfer-Encoding
  std::vector<int> children;  //!< indexes into the flat list
  int parent = -1;
  int depth = 0;
};

//! Parses the MIME structure of `data` into a flat list (entity 0 is the message; children
//! follow their parent in document order). False with a reason on input past the limits; a
//! multipart whose closing boundary is missing ends at the data's end.
bool parseEntities(std::string_view data, std::vector<Entity>& out, std::string* reason);
//! The decoded body of an entity (Base64, quoted-printable or as it stands).
std::string decodeBody(std::string_view data, const Entity& e);
//! The leaf entities (non-multipart) in document order.
std::vector<int> leafEntities(const std::vector<Entity>& all);
//! A part's file name: Content-Disposition filename or Content-Type name, decoded.
std::string entityFileName(const Entity& e);

//! Reduces a file name from a message to its last path element, without "..", control bytes or
//! a leading dot, so it can never steer a write elsewhere; "" when nothing safe is left.
std::string safeFileName(std::string_view name);

//! Writes `data` to `path` through a temporary file in the same folder (O_EXCL, 0600) that is
//! renamed over it at the end, so a failure never leaves a truncated file. Answers 0 or a code.
int writeFileAtomically(const std::string& path, std::string_view data, std::string& detail);
//! Reads a whole file of at most `limit` bytes; false with a reason otherwise.
bool readFile(const std::string& path, size_t limit, std::string& out, std::string& detail);

//! True when a one-line value holds CR, LF or NUL (which would inject protocol lines).
inline bool hasLineBreak(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}
//! Checks extra header lines: each line "Name: value" or a continuation starting with white
//! space; no NUL, no bare CR. False with the offending line in `detail`.
bool checkHeaderLines(std::string_view text, std::string& detail);

// ---- The line connection of the mail protocols -----------------------------------------------

//! A protocol connection: connect with optional implicit TLS, STARTTLS later, lines in and out,
//! bounded lines (kMaxLine), a password mask for the trail.
class LineConnection {
 public:
  int connect(const std::string& host, int port, const ConnectOptions& options, std::string& detail);
  int startTls(const std::string& host, const TlsOptions& tls, std::string& detail);
  //! One line without its end; lineTooLong (the line is dropped to its end) or a transport code.
  int readLine(std::string& line, std::string& detail);
  //! Exactly `n` bytes (for IMAP literals), bounded by the caller.
  int readBytes(size_t n, std::string& out, std::string& detail);
  int send(std::string_view data, std::string& detail);
  void close() { m_transport.close(); m_buffer.clear(); }
  bool isOpen() const { return m_transport.isOpen(); }
  bool isTls() const { return m_transport.isTls(); }
  void interrupt() { m_transport.interrupt(); }
  const std::string& peerCertificatePem() const { return m_transport.peerCertificatePem(); }
  int timeoutSec = 60;

 private:
  int fill(std::string& detail);
  Transport m_transport;
  LineBuffer m_buffer;
  bool m_dropping = false;
};

//! The text shown in a trail for a line sent: AUTH arguments, PASS and LOGIN passwords, and the
//! lines that answer an AUTH challenge are masked.
std::string maskSecrets(std::string_view line, bool inAuthExchange);

}  // namespace netkit::mail
