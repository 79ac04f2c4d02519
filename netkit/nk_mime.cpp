// netkit/nk_mime.cpp — the MIME encoder and decoder over the mail codec.
#include "netkit/nk_mime.h"

#include <cstring>
#include <new>

namespace netkit {

namespace {
using MI = MIME_Ids;
int mimeCode(ResultKind k) { return static_cast<int>(k); }
bool mimeIs(const std::string& field, const char* name) { return strcasecmp(field.c_str(), name) == 0; }
// Cuts at the first semicolon and skips the blanks after it, so "text/html; charset=utf-8" gives
// "charset=utf-8". A value without a semicolon, or with nothing but blanks behind it, gives "".
std::string mimeAfterSemicolon(const std::string& value) {
  size_t semi = value.find(';');
  if (semi == std::string::npos) return "";
  size_t at = value.find_first_not_of(" \t", semi + 1);
  return at == std::string::npos ? "" : value.substr(at);
}
std::string mimeBeforeSemicolon(const std::string& value) {
  // Without a semicolon find answers npos and substr takes the whole value, so "inline" passes
  // through unchanged apart from the trimming.
  std::string v = value.substr(0, value.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  size_t at = v.find_first_not_of(" \t");
  return at == std::string::npos ? "" : v.substr(at);
}
// The compares are case-sensitive and rely on Entity::encoding being lower case already. An absent
// or unknown encoding counts as 0, the same number as 7bit.
int mimeEncodingOf(const std::string& cte) {
  if (cte == "quoted-printable") return 1;
  if (cte == "base64") return 2;
  if (cte == "8bit") return 3;
  if (cte == "binary") return 4;
  return 0;
}
// Indexed by the encoding number, so the order here must match what mimeEncodingOf returns and
// what PartEncoding accepts.
const char* const kMimeEncodingNames[] = {"7bit", "quoted-printable", "base64", "8bit", "binary"};
}  // namespace

const PropertyInfo* MIMEComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kMIMEProperties / sizeof kMIMEProperties[0]);
  return kMIMEProperties;
}
const MethodInfo* MIMEComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kMIMEMethods / sizeof kMIMEMethods[0]);
  return kMIMEMethods;
}

// Copies the text into m_answer and points the caller there, so the bytes no longer depend on the
// member they came from. The next answer overwrites them, so a caller has to copy what it wants to
// keep.
const void* MIMEComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Parses the message first and replaces the component's state only afterwards: headers, content
// type and boundary from entity 0, then one Part for each first-level entity. The result is what
// encode reads, so a message can be decoded, changed through the properties and encoded again.
int MIMEComponent::decode(const std::string& input) {
  std::string data = input;
  {
    std::vector<mail::Header> probe;
    size_t body = 0;
    // A probe parse tells whether the input brings headers of its own. If it has none, the headers
    // held in m_headers go in front with an empty line between; a Content-Type among them then
    // decides whether parseEntities sees a multipart. If the input has even one header, m_headers
    // is ignored and later replaced.
    if (mail::parseHeaders(data, probe, &body) && probe.empty() && !m_headers.empty()) {
      std::string front;
      for (const auto& h : m_headers) front += h.field + ": " + h.value + "\r\n";
      data = front + "\r\n" + data;
    }
  }
  std::vector<mail::Entity> all;
  std::string reason;
  // This return comes before any member is cleared, so a refused message leaves the headers and
  // parts of the previous one in place.
  if (!mail::parseEntities(data, all, &reason)) return result(ResultKind::malformedMail, reason.c_str());
  const mail::Entity& top = all[0];
  m_headers.clear();
  std::string contentType;
  for (const auto& h : top.headers) {
    // Content-Type is kept out of m_headers because encode writes that line itself from
    // m_contentType and m_contentTypeAttr; left in, it would appear twice. If the header is
    // repeated, the last one counts.
    if (mimeIs(h.field, "Content-Type"))
      contentType = h.value;
    else
      m_headers.push_back(h);
  }
  m_contentType = contentType.empty() ? std::string("text/plain") : mimeBeforeSemicolon(contentType);
  // For "multipart/mixed; boundary=abc" the type is "multipart/mixed" and the attribute text
  // "boundary=abc", still in its raw form; the parsed boundary goes to m_boundary.
  m_contentTypeAttr = mimeAfterSemicolon(contentType);
  m_boundary = mail::parameterOf(top.typeParams, "boundary");
  m_parts.clear();
  std::vector<int> level = top.children;
  // A message without children is treated as its own single part, entity 0. A multipart nested in
  // the first level becomes one part here; its own children are not walked.
  if (level.empty()) level.push_back(0);
  for (int k : level) {
    const mail::Entity& e = all[static_cast<size_t>(k)];
    Part p;
    std::string ct;
    for (const auto& h : e.headers) {
      if (mimeIs(h.field, "Content-Type")) ct = h.value;
      else if (mimeIs(h.field, "Content-Disposition")) {
        p.disposition = mimeBeforeSemicolon(h.value);
        p.dispositionAttr = mimeAfterSemicolon(h.value);
      } else if (mimeIs(h.field, "Content-ID")) {
        p.contentId = h.value;
      } else if (mimeIs(h.field, "Content-Transfer-Encoding")) {
      } else if (k != 0) {
        // Collects the headers that have no field of their own in Part. Entity 0 is skipped
        // because its headers are in m_headers already. Content-Transfer-Encoding is dropped in
        // the empty branch above, since encode writes that line from the part's encoding.
        p.headers += h.field + ": " + h.value + "\r\n";
      }
    }
    p.contentType = ct.empty() ? std::string("text/plain") : mimeBeforeSemicolon(ct);
    p.typeAttr = mimeAfterSemicolon(ct);
    // Remembers how the part was encoded in the message, while content below holds the decoded
    // bytes. Encoding again therefore applies the same encoding unless PartEncoding is changed.
    p.encoding = mimeEncodingOf(e.encoding);
    p.fileName = mail::entityFileName(e);
    p.name = mail::parameterOf(e.typeParams, "name");
    p.content = mail::decodeBody(data, e);
    // Set even when the body is empty: the flag, not the size of content, decides whether encode
    // reads decodedFile and whether setting PartDecodedFile writes a file.
    p.hasContent = true;
    m_parts.push_back(std::move(p));
  }
  return result(ResultKind::ok);
}

// Writes the message headers, the Content-Type line with the boundary, each part behind its
// delimiter, and the closing delimiter. Values are checked before they are added to the output,
// since a line break in one would start a header line of its own. After an error out may hold a
// partial message, so callers use it only when the result is 0.
int MIMEComponent::encode(std::string& out) {
  // A boundary that was set or decoded is used again; a new one is made only when there is none.
  std::string boundary = m_boundary.empty() ? mail::makeBoundary() : m_boundary;
  // The boundary is written between quotes in the Content-Type line, so a quote inside it would
  // end the value early.
  if (mail::hasLineBreak(boundary) || boundary.find('"') != std::string::npos)
    return result(ResultKind::badCharacter, "CR, LF, NUL or a quote in the boundary");
  std::string type = m_contentType.empty() ? std::string("multipart/mixed") : m_contentType;
  if (mail::hasLineBreak(type) || mail::hasLineBreak(m_contentTypeAttr))
    return result(ResultKind::badCharacter, "CR, LF or NUL in the content type");
  out.clear();
  bool haveVersion = false;
  for (const auto& h : m_headers) {
    // A colon in the field name is refused because a reader would end the name there and take the
    // rest as the value.
    if (mail::hasLineBreak(h.field) || mail::hasLineBreak(h.value) || h.field.find(':') != std::string::npos)
      return result(ResultKind::badCharacter, "CR, LF or NUL in a message header");
    haveVersion = haveVersion || mimeIs(h.field, "MIME-Version");
    out += mail::foldHeader(h.field, h.value);
  }
  if (!haveVersion) out += "MIME-Version: 1.0\r\n";
  std::string attr = m_contentTypeAttr;
  // Adds the boundary only when the attributes do not mention one: an attribute "type=x" with
  // boundary "abc" becomes type=x; boundary="abc". The delimiters below are built from m_boundary
  // in both cases, so a boundary written into ContentTypeAttr has to be the same as the Boundary
  // property.
  if (attr.find("boundary") == std::string::npos) attr += std::string(attr.empty() ? "" : "; ") + "boundary=\"" + boundary + "\"";
  out += "Content-Type: " + type + "; " + attr + "\r\n\r\n";
  for (size_t i = 0; i < m_parts.size(); ++i) {
    Part& p = m_parts[i];
    std::string content = p.content;
    // The file is a source only for a part whose content was never set. It is read into the local
    // copy, so the part stays without content and a later encode reads the file again.
    if (!p.hasContent && !p.decodedFile.empty()) {
      std::string detail;
      if (!mail::readFile(p.decodedFile, kMaxMessage, content, detail)) return result(ResultKind::fileFailed, detail.c_str());
    }
    // These values are joined into header lines as they stand, so one line break is enough to
    // refuse them. p.headers may hold several lines and is checked separately by checkHeaderLines.
    const std::string* lines[] = {&p.contentType, &p.typeAttr, &p.disposition, &p.dispositionAttr, &p.contentId, &p.fileName, &p.name};
    for (const std::string* v : lines)
      if (mail::hasLineBreak(*v)) return result(ResultKind::badCharacter, "CR, LF or NUL in a part's header value");
    std::string detail;
    if (!mail::checkHeaderLines(p.headers, detail)) return result(ResultKind::badCharacter, detail.c_str());
    out += "--" + boundary + "\r\n";
    std::string ct = p.contentType.empty() ? std::string("text/plain") : p.contentType;
    std::string cta = p.typeAttr.empty() ? "" : "; " + p.typeAttr;
    // A decoded part often has its name in typeAttr as well as in name; the search keeps the
    // parameter from being written twice.
    if (!p.name.empty() && cta.find("name=") == std::string::npos) cta += mail::formatParameter("name", p.name);
    out += "Content-Type: " + ct + cta + "\r\n";
    // Anything outside 0 to 4 falls back to 0, which keeps the index into kMimeEncodingNames in
    // range.
    int encoding = p.encoding >= 0 && p.encoding <= 4 ? p.encoding : 0;
    if (encoding == 0) {
      // 7bit only holds what 7bit can: else quoted-printable for text, Base64 for the rest.
      bool clean = true;
      for (unsigned char c : content) clean = clean && c < 0x80 && c != 0;
      // With a byte 0xC3 in the content, "text/html" goes out as quoted-printable (1) and
      // "image/png" as Base64 (2). Only the local number changes; PartEncoding still reads 0
      // afterwards.
      if (!clean) encoding = ct.compare(0, 5, "text/") == 0 ? 1 : 2;
    }
    out += std::string("Content-Transfer-Encoding: ") + kMimeEncodingNames[encoding] + "\r\n";
    if (!p.contentId.empty()) out += "Content-ID: " + p.contentId + "\r\n";
    // A part with a file name but no disposition is sent as an attachment, since the file name
    // needs a Content-Disposition line to stand in.
    std::string disposition = p.disposition.empty() && !p.fileName.empty() ? std::string("attachment") : p.disposition;
    if (!disposition.empty()) {
      std::string da = p.dispositionAttr.empty() ? "" : "; " + p.dispositionAttr;
      if (!p.fileName.empty() && da.find("filename") == std::string::npos) da += mail::formatParameter("filename", p.fileName);
      out += "Content-Disposition: " + disposition + da + "\r\n";
    }
    if (!p.headers.empty()) {
      // Trailing line ends are cut and exactly one is put back: an empty line here would end the
      // part's headers early and push the rest into the body.
      std::string h = mail::toCrlf(p.headers);
      while (h.size() >= 2 && h.compare(h.size() - 2, 2, "\r\n") == 0) h.resize(h.size() - 2);
      out += h + "\r\n";
    }
    out += "\r\n";
    if (encoding == 1)
      out += mail::encodeQuotedPrintable(content);
    else if (encoding == 2)
      out += mail::encodeBase64Lines(content);
    else
      out += encoding == 0 ? mail::toCrlf(content) : content;
    out += "\r\n";  // the delimiter's own line end: the part keeps its last one
  }
  out += "--" + boundary + "--\r\n";
  // Stored only on success, so Boundary reads back what the message uses and the next encode
  // repeats it.
  m_boundary = boundary;
  return result(ResultKind::ok);
}

// Text and bytes arrive as value and length; for integer properties length itself is the number.
// The first switch handles properties of the whole message, and what falls through needs a valid
// part index.
int MIMEComponent::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  std::string text = value != nullptr && length > 0 ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  bool partIndexOk = index >= 0 && static_cast<size_t>(index) < m_parts.size();
  Part* p = partIndexOk ? &m_parts[static_cast<size_t>(index)] : nullptr;
  switch (info.id) {
    case MI::kBoundary: m_boundary = text; return 0;
    case MI::kContentType: m_contentType = text; return 0;
    case MI::kContentTypeAttr: m_contentTypeAttr = text; return 0;
    case MI::kMessage:
      // A negative length becomes a huge size_t in the cast and is refused here too.
      if (static_cast<size_t>(length) > kMaxMessage) return mimeCode(ResultKind::tooLarge);
      m_message = text;
      return 0;
    case MI::kMessageHeaderCount:
      if (length < 0 || static_cast<size_t>(length) > mail::kMaxHeaders) return mimeCode(ResultKind::badValue);
      // Growing adds empty headers to be filled by index; shrinking drops the last ones and keeps
      // the rest.
      m_headers.resize(static_cast<size_t>(length));
      return 0;
    case MI::kMessageHeaderField:
    case MI::kMessageHeaderValue:
      if (index < 0 || static_cast<size_t>(index) >= m_headers.size()) return mimeCode(ResultKind::badIndex);
      (info.id == MI::kMessageHeaderField ? m_headers[static_cast<size_t>(index)].field : m_headers[static_cast<size_t>(index)].value) = text;
      return 0;
    case MI::kMessageHeadersString: {
      std::vector<mail::Header> parsed;
      size_t body = 0;
      std::string all = mail::toCrlf(text);
      // Completes the last line, and the parse below adds the empty line that ends a header block:
      // "Subject: x" is parsed as "Subject: x" followed by two CR LF. The result replaces
      // m_headers only when the parse succeeds.
      if (all.size() < 2 || all.compare(all.size() - 2, 2, "\r\n") != 0) all += "\r\n";
      if (!mail::parseHeaders(all + "\r\n", parsed, &body)) return mimeCode(ResultKind::malformedMail);
      m_headers = std::move(parsed);
      return 0;
    }
    case MI::kPartCount:
      if (length < 0 || static_cast<size_t>(length) > mail::kMaxParts) return mimeCode(ResultKind::badValue);
      m_parts.resize(static_cast<size_t>(length));
      return 0;
    default: break;
  }
  if (p == nullptr) return mimeCode(ResultKind::badIndex);
  switch (info.id) {
    case MI::kPartContentDisposition: p->disposition = text; return 0;
    case MI::kPartContentDispositionAttr: p->dispositionAttr = text; return 0;
    case MI::kPartContentId: p->contentId = text; return 0;
    case MI::kPartContentType: p->contentType = text; return 0;
    case MI::kPartContentTypeAttr: p->typeAttr = text; return 0;
    case MI::kPartDecodedFile: {
      p->decodedFile = text;
      // With no content yet the path is only remembered, for encode to read from. With content,
      // setting the path writes the file at once, so the order in which PartDecodedString and
      // PartDecodedFile are set matters.
      if (text.empty() || !p->hasContent) return 0;
      // A decoded part goes to the path the script names, never to one from the message.
      std::string detail;
      return mail::writeFileAtomically(text, p->content, detail);
    }
    case MI::kPartDecodedString:
      if (static_cast<size_t>(length) > kMaxMessage) return mimeCode(ResultKind::tooLarge);
      p->content = text;
      // An empty string counts as content too: the part is then encoded empty instead of being
      // read from decodedFile.
      p->hasContent = true;
      return 0;
    case MI::kPartEncoding:
      if (length < 0 || length > 4) return mimeCode(ResultKind::badValue);
      p->encoding = length;
      return 0;
    case MI::kPartFilename: p->fileName = text; return 0;
    case MI::kPartHeaders: p->headers = text; return 0;
    case MI::kPartName: p->name = text; return 0;
    default: return mimeCode(ResultKind::readOnlyProperty);
  }
}

// Text comes back as a pointer with its size in length. Integers come back in length with a null
// pointer, and so do error codes.
const void* MIMEComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  switch (info.id) {
    case MI::kBoundary: return answer(m_boundary, length);
    case MI::kContentType: return answer(m_contentType, length);
    case MI::kContentTypeAttr: return answer(m_contentTypeAttr, length);
    case MI::kMessage: return answer(m_message, length);
    case MI::kMessageHeaderCount: *length = static_cast<int>(m_headers.size()); return nullptr;
    case MI::kMessageHeaderField:
    case MI::kMessageHeaderValue:
      if (index < 0 || static_cast<size_t>(index) >= m_headers.size()) {
        *length = mimeCode(ResultKind::badIndex);
        return nullptr;
      }
      return answer(info.id == MI::kMessageHeaderField ? m_headers[static_cast<size_t>(index)].field
                                                       : m_headers[static_cast<size_t>(index)].value,
                    length);
    case MI::kMessageHeadersString: {
      std::string all;
      // Built from m_headers alone, so after a decode the Content-Type is missing here and has to
      // be read from ContentType and ContentTypeAttr.
      for (const auto& h : m_headers) all += h.field + ": " + h.value + "\r\n";
      return answer(all, length);
    }
    case MI::kPartCount: *length = static_cast<int>(m_parts.size()); return nullptr;
    default: break;
  }
  if (index < 0 || static_cast<size_t>(index) >= m_parts.size()) {
    *length = mimeCode(ResultKind::badIndex);
    return nullptr;
  }
  const Part& p = m_parts[static_cast<size_t>(index)];
  switch (info.id) {
    case MI::kPartContentDisposition: return answer(p.disposition, length);
    case MI::kPartContentDispositionAttr: return answer(p.dispositionAttr, length);
    case MI::kPartContentId: return answer(p.contentId, length);
    case MI::kPartContentType: return answer(p.contentType, length);
    case MI::kPartContentTypeAttr: return answer(p.typeAttr, length);
    case MI::kPartDecodedFile: return answer(p.decodedFile, length);
    case MI::kPartDecodedString: return answer(p.content, length);
    case MI::kPartEncoding: *length = p.encoding; return nullptr;
    case MI::kPartFilename: return answer(p.fileName, length);
    case MI::kPartHeaders: return answer(p.headers, length);
    case MI::kPartName: return answer(p.name, length);
    // The size is capped at 0x7fffffff because length is an int and a larger value would not fit.
    case MI::kPartSize: *length = static_cast<int>(std::min<size_t>(p.content.size(), 0x7fffffff)); return nullptr;
    default: *length = mimeCode(ResultKind::unknownProperty); return nullptr;
  }
}

int MIMEComponent::callMethod(const MethodInfo&, int, const char* const*) { return mimeCode(ResultKind::unknownMethod); }

int MIMEComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  switch (info.id) {
    case MI::kConfig: {
      std::string setting = n > 0 && values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      size_t eq = setting.find('=');
      // Without '=' the whole setting is the key, so "MessageFile" alone only asks for the current
      // path, "MessageFile=a.eml" sets it and "MessageFile=" clears it. In each case the path now
      // held is the answer.
      std::string key = setting.substr(0, eq);
      if (key == "MessageFile") {
        if (eq != std::string::npos) m_messageFile = setting.substr(eq + 1);
        answerText(values, n, m_messageFile.data(), m_messageFile.size());
        return result(ResultKind::ok);
      }
      answerText(values, n, "", 0);
      return result(ResultKind::badConfig, ("Unknown setting " + key).c_str());
    }
    case MI::kDecodeFromString: return decode(m_message);
    case MI::kDecodeFromFile: {
      std::string data, detail;
      if (m_messageFile.empty()) return result(ResultKind::fileFailed, "No MessageFile");
      if (!mail::readFile(m_messageFile, kMaxMessage, data, detail)) return result(ResultKind::fileFailed, detail.c_str());
      return decode(data);
    }
    case MI::kEncodeToString: {
      std::string out;
      int rc = encode(out);
      // Encoding goes to a local string first, so a failed encode leaves Message as it was.
      if (rc == 0) m_message = std::move(out);
      return rc;
    }
    case MI::kEncodeToFile: {
      if (m_messageFile.empty()) return result(ResultKind::fileFailed, "No MessageFile");
      std::string out, detail;
      // The file is written only after the whole message was built, so an encode error leaves an
      // existing MessageFile untouched.
      if (int rc = encode(out); rc != 0) return rc;
      if (int rc = mail::writeFileAtomically(m_messageFile, out, detail); rc != 0) return result(rc, detail.c_str());
      return result(ResultKind::ok);
    }
    case MI::kResetData:
      // m_messageFile is not cleared: the path given through Config outlives a reset.
      m_boundary.clear(), m_contentType.clear(), m_contentTypeAttr.clear(), m_message.clear();
      m_headers.clear(), m_parts.clear();
      return result(ResultKind::ok);
    default: return mimeCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(MIME, netkit::MIMEComponent)
NK_DEFINE_MOCK(MIME)
