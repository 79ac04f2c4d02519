// xpl/epa/epa_netcode.cpp — the encoder wrapper and its event sink.
#include "xpl/epa/epa_netcode.h"

#include <cstring>

#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Wraps the handle of a text encoder component in a class. The setters and getters pass properties
// to and from the component, which holds the input and the result between calls, so a conversion
// depends on the order of the calls. encodeInto and decodeInto run a whole conversion and judge it
// by what the getter answers, not by the result of encode or decode. Events travel the other way,
// through a static function to virtual handlers.
constexpr const char kEpaNetcodeSource[] = "epa_netcode";
constexpr int kExtendedEventBase = 10000;
}  // namespace

int NetCode::sink(void* owner, int event, int paramCount, void** params, int*) {
  auto* self = static_cast<NetCode*>(owner);
  if (event == 1) return self->onEvent1(paramCount, params);
  if (event == 2) return self->onEvent2(paramCount, params);
  // Event 10001 reaches the handler as 1; 10000 itself falls through and is answered with 0.
  if (event > kExtendedEventBase) return self->onExtendedEvent(event - kExtendedEventBase, paramCount, params);
  return 0;
}

// The object passes itself as owner, which sink casts back. An event raised during creation would
// reach the handlers of this class, since a derived part does not exist yet.
NetCode::NetCode() : m_handle(NetCode_Create(&NetCode::sink, this)) {
  if (m_handle == nullptr) throw XPK_MemoryException(kEpaNetcodeSource, __LINE__);
}

NetCode::~NetCode() { NetCode_Destroy(m_handle); }

int NetCode::onEvent1(int, void**) { return 0; }
int NetCode::onEvent2(int, void**) { return 0; }
int NetCode::onExtendedEvent(int, int, void**) { return 0; }

void NetCode::clearProperty6() { NetCode_Set(m_handle, netkit::TextEncoder::kFileName, 0, "", 0); }
void NetCode::setFormat(int format) { NetCode_Set(m_handle, netkit::TextEncoder::kFormat, 0, nullptr, format); }
void NetCode::setDecodedData(const void* bytes, int count) {
  NetCode_Set(m_handle, netkit::TextEncoder::kDecodedData, 0, bytes, count);
}
void NetCode::setEncodedData(const char* text, int length) {
  NetCode_Set(m_handle, netkit::TextEncoder::kEncodedData, 0, text, length);
}
int NetCode::encode() { return NetCode_Do(m_handle, netkit::TextEncoder::kMethodEncode, 0, nullptr); }
int NetCode::decode() { return NetCode_Do(m_handle, netkit::TextEncoder::kMethodDecode, 0, nullptr); }

int NetCode::getEncodedData(int* length, const char** text) {
  *text = NetCode_Get(m_handle, netkit::TextEncoder::kEncodedData, 0, length);
  // Without data, length carries the error code. A null pointer with length 0 therefore also
  // returns 0, which is why callers test the pointer as well.
  return *text != nullptr ? 0 : *length;
}

int NetCode::getDecodedData(int* length, const char** bytes) {
  *bytes = NetCode_Get(m_handle, netkit::TextEncoder::kDecodedData, 0, length);
  return *bytes != nullptr ? 0 : *length;
}

bool NetCode::encodeInto(int format, const void* bytes, int count, EPA_StringBuffer& out) {
  clearProperty6();
  setFormat(format);
  setDecodedData(bytes, count);
  encode();
  int length = 0;
  const char* text = nullptr;
  if (getEncodedData(&length, &text) != 0 || text == nullptr) return false;
  out = text;
  return true;
}

int NetCode::decodeInto(int format, const char* text, int length, EPA_StringBuffer& out) {
  clearProperty6();
  setFormat(format);
  setEncodedData(text, length);
  decode();
  int count = 0;
  const char* bytes = nullptr;
  if (getDecodedData(&count, &bytes) != 0 || bytes == nullptr) return -1;
  out.reserve(count + 1);
  char* cursor = out.beginWrite();
  // The count is passed along, so zero bytes do not end the copy: for A, zero, B the method
  // returns 3, though the text reads as A.
  out.write(cursor, bytes, count);
  out.endWrite(cursor);
  return count;
}
