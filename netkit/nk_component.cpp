// netkit/nk_component.cpp — number and name look-up, result codes, byte values.
#include "netkit/nk_component.h"

#include <cstring>

namespace netkit {

namespace {
bool sameNameIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}
}  // namespace

const char* resultText(int code) {
  switch (static_cast<ResultKind>(code)) {
    case ResultKind::ok: return "";
    case ResultKind::unknownProperty: return "Unknown property";
    case ResultKind::unknownMethod: return "Unknown method";
    case ResultKind::readOnlyProperty: return "Property is read-only";
    case ResultKind::badIndex: return "Index out of range";
    case ResultKind::badValue: return "Invalid property value";
    case ResultKind::badArgumentCount: return "Wrong number of arguments";
    case ResultKind::noData: return "No data";
    case ResultKind::unsupportedFormat: return "Unsupported format";
    case ResultKind::malformedInput: return "Malformed encoded data";
    case ResultKind::tooLarge: return "Data too large";
  }
  return "Unknown error";
}

int Component::result(int code, const char* detail) {
  m_lastResult = code;
  m_lastText = detail != nullptr ? detail : resultText(code);
  return code;
}

int Component::fire(int event, int paramCount, void** params) {
  return m_sink != nullptr ? m_sink(m_owner, event, paramCount, params) : 0;
}

const PropertyInfo* Component::findProperty(int id) const {
  int count = 0;
  const PropertyInfo* table = properties(&count);
  for (int i = 0; i < count; ++i)
    if (table[i].id == id) return &table[i];
  return nullptr;
}

const MethodInfo* Component::findMethod(int id) const {
  int count = 0;
  const MethodInfo* table = methods(&count);
  for (int i = 0; i < count; ++i)
    if (table[i].id == id) return &table[i];
  return nullptr;
}

int Component::set(int id, int index, const void* value, int length) {
  const PropertyInfo* info = findProperty(id);
  if (info == nullptr) return result(ResultKind::unknownProperty);
  if (info->readOnly) return result(ResultKind::readOnlyProperty);
  if ((info->kind == ValueKind::bytes || info->kind == ValueKind::text) && (length < 0 || (value == nullptr && length > 0)))
    return result(ResultKind::badValue);
  return result(setProperty(*info, index, value, length));
}

const void* Component::get(int id, int index, int* length) {
  int dummy = 0;
  if (length == nullptr) length = &dummy;
  const PropertyInfo* info = findProperty(id);
  if (info == nullptr) {
    *length = result(ResultKind::unknownProperty);
    return nullptr;
  }
  result(ResultKind::ok);
  return getProperty(*info, index, length);
}

int Component::invoke(int id, int argCount, const char* const* args) {
  const MethodInfo* info = findMethod(id);
  if (info == nullptr) return result(ResultKind::unknownMethod);
  if (argCount != info->argCount || (argCount > 0 && args == nullptr)) return result(ResultKind::badArgumentCount);
  return result(callMethod(*info, argCount, args));
}

int Component::propertyId(const char* name) const {
  int count = 0;
  const PropertyInfo* table = properties(&count);
  for (int i = 0; name != nullptr && i < count; ++i)
    if (sameNameIgnoringCase(table[i].name, name)) return table[i].id;
  return -1;
}

int Component::methodId(const char* name) const {
  int count = 0;
  const MethodInfo* table = methods(&count);
  for (int i = 0; name != nullptr && i < count; ++i)
    if (sameNameIgnoringCase(table[i].name, name)) return table[i].id;
  return -1;
}

const char* Component::propertyName(int id) const {
  const PropertyInfo* info = findProperty(id);
  return info != nullptr ? info->name : nullptr;
}

const char* Component::methodName(int id) const {
  const MethodInfo* info = findMethod(id);
  return info != nullptr ? info->name : nullptr;
}

void ByteValue::assign(const void* data, size_t length) {
  char* to = resize(length);
  if (length > 0) std::memcpy(to, data, length);
}

char* ByteValue::resize(size_t length) {
  m_bytes.resize(length + 1);
  m_bytes[length] = 0;
  return m_bytes.data();
}

}  // namespace netkit
