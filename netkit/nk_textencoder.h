// netkit/nk_textencoder.h — the text encoder component and its plain function interface.
//
// The encoder turns the decoded data (property 1) into the encoded data (property 3) and back,
// in the format of property 7. Formats: 1 Base64 (RFC 4648 alphabet, '=' padding, no line
// breaks; the decoder skips blanks and line ends, so wrapped text decodes too) and 3 URL
// encoding (form style as Python's urllib.parse.quote_plus: letters, digits and "_.-~" stay,
// a space becomes '+', every other byte %XX with upper-case digits; the decoder turns '+' back
// into a space and %XX into its byte, and leaves a '%' that starts no escape as it is).
//
// Malformed Base64 makes the decoding method answer malformedInput and leaves the decoded data
// empty, so the get that follows answers null with that code in its length slot.
#pragma once
#include "netkit/nk_component.h"

namespace netkit {

class TextEncoder : public Component {
 public:
  // ORDER ENCODER PROPS: numbers are what callers pass; keep them stable.
  static constexpr int kDecodedData = 1;  //!< bytes before encoding / after decoding
  static constexpr int kEncodedData = 3;  //!< text after encoding / before decoding
  static constexpr int kFileName = 6;     //!< a name carried with the data; no format here uses it
  static constexpr int kFormat = 7;       //!< one of the formats below
  static constexpr int kMethodDecode = 3;
  static constexpr int kMethodEncode = 4;
  static constexpr int kMethodReset = 5;

  static constexpr int kFormatBase64 = 1;
  static constexpr int kFormatUrl = 3;

  //! Largest data the encoder accepts in either direction (bytes).
  static constexpr size_t kMaxDataBytes = 0x3fffffff;

  TextEncoder(EventSink sink, void* owner) : Component(sink, owner) {}

  const char* className() const override { return "TextEncoder"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

  //! Base64 of `n` bytes into `out` (resized); never fails.
  static void encodeBase64(const void* data, size_t n, ByteValue& out);
  //! Decodes Base64 text; false (out emptied) on a character outside the alphabet, a bad
  //! padding or a lone final character.
  static bool decodeBase64(const char* text, size_t n, ByteValue& out);
  static void encodeUrl(const void* data, size_t n, ByteValue& out);
  static void decodeUrl(const char* text, size_t n, ByteValue& out);

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;

 private:
  ByteValue m_decoded;
  ByteValue m_encoded;
  ByteValue m_fileName;
  int m_format = kFormatBase64;
  int m_decodedError = 0;  //!< code of the failed decode that left no decoded data; 0 otherwise
  int m_encodedError = 0;  //!< likewise for encoding
};

//! XML escaping of text and attribute values (&, <, >, " and ' as entities).
std::string xmlEscape(const std::string& in);

}  // namespace netkit

// ---- Plain function interface --------------------------------------------------------------
// The form in which the runtime drives the encoder: a handle, property and method numbers.

using NetCode_Handle = netkit::TextEncoder*;

//! Creates an encoder; `sink` receives its events with `owner`. Null when memory fails.
NetCode_Handle NetCode_Create(netkit::EventSink sink, void* owner);
//! Destroys an encoder (null is ignored).
void NetCode_Destroy(NetCode_Handle handle);
//! Sets a property; answers the result code.
int NetCode_Set(NetCode_Handle handle, int property, int index, const void* value, int length);
//! Answers a property's value and its length; null with the result code in *length when there
//! is no data. The value belongs to the encoder until its next call.
const char* NetCode_Get(NetCode_Handle handle, int property, int index, int* length);
//! Calls a method; answers the result code.
int NetCode_Do(NetCode_Handle handle, int method, int argCount, const char* const* args);
