// netkit/nk_mime.h — MIME, the message encoder and decoder.
//
// DecodeFromString takes Message (the whole message, headers first; MessageHeadersString is put
// in front when Message holds no header of its own), DecodeFromFile the file of
// Config("MessageFile=<path>"). Decoding fills the message headers, ContentType,
// ContentTypeAttr and Boundary, and one part per entity of the first level (the message itself
// when it is no multipart). A part's content is read from PartDecodedString; setting
// PartDecodedFile after decoding writes the part there (a temporary file renamed into place).
// A file name in the message is only reported (PartFilename, PartName): nothing is ever written
// to a path the message names.
//
// EncodeToString builds Message from the parts (content from PartDecodedString, or from the
// file PartDecodedFile names when the part has no content) with PartEncoding 0 7bit,
// 1 quoted-printable, 2 base64, 3 8bit, 4 binary; EncodeToFile writes it to the MessageFile.
// Broken input (lines over 64 KiB, too many parts, too deep a nesting) gives malformedMail.
#pragma once
#include <string>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mail.h"
#include "netkit/nk_mock.h"

#define NK_MIME_METHODS(M)             \
  M(2, Config, "t", true, false)       \
  M(3, DecodeFromFile, "", false, false) \
  M(5, DecodeFromString, "", false, false) \
  M(6, EncodeToFile, "", false, false) \
  M(8, EncodeToString, "", false, false) \
  M(9, ResetData, "", false, false)

#define NK_MIME_PROPERTIES(P)                    \
  P(1, Boundary, text, RW, 0)                    \
  P(2, ContentType, text, RW, 0)                 \
  P(3, ContentTypeAttr, text, RW, 0)             \
  P(4, Message, bytes, RW, 0)                    \
  P(5, MessageHeaderCount, integer, RW, 0)       \
  P(6, MessageHeaderField, text, RW, 1)          \
  P(7, MessageHeaderValue, text, RW, 1)          \
  P(8, MessageHeadersString, text, RW, 0)        \
  P(9, PartCount, integer, RW, 0)                \
  P(10, PartContentDisposition, text, RW, 1)     \
  P(11, PartContentDispositionAttr, text, RW, 1) \
  P(12, PartContentId, text, RW, 1)              \
  P(13, PartContentType, text, RW, 1)            \
  P(14, PartContentTypeAttr, text, RW, 1)        \
  P(15, PartDecodedFile, text, RW, 1)            \
  P(16, PartDecodedString, bytes, RW, 1)         \
  P(17, PartEncoding, integer, RW, 1)            \
  P(18, PartFilename, text, RW, 1)               \
  P(19, PartHeaders, text, RW, 1)                \
  P(20, PartName, text, RW, 1)                   \
  P(21, PartSize, integer, R, 1)

#define NK_MIME_EVENTS(E) \
  E(1, DecodeStatus)      \
  E(2, Error)             \
  E(3, Progress)

NK_DESCRIPTION(MIME, NK_MIME_METHODS, NK_MIME_PROPERTIES, NK_MIME_EVENTS)

namespace netkit {

class MIMEComponent final : public Component {
 public:
  static constexpr size_t kMaxMessage = size_t{1} << 30;

  MIMEComponent(EventSink sink, void* owner) : Component(sink, owner) {}
  const char* className() const override { return "MIME"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

  struct Part {
    std::string contentType, typeAttr, disposition, dispositionAttr, contentId, fileName, name, headers, decodedFile;
    std::string content;
    bool hasContent = false;
    int encoding = 0;
  };

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int decode(const std::string& data);
  int encode(std::string& out);
  const void* answer(const std::string& text, int* length);

  std::string m_boundary, m_contentType, m_contentTypeAttr, m_message, m_messageFile;
  std::vector<mail::Header> m_headers;
  std::vector<Part> m_parts;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(MIME)
NK_DECLARE_MOCK(MIME)
