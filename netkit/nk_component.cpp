// netkit/nk_component.cpp — number and name look-up, result codes, byte values.
#include "netkit/nk_component.h"

#include <cstring>
#include <vector>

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
    case ResultKind::writeOnlyProperty: return "Property is write-only";
    case ResultKind::lengthBeyondData: return "Length exceeds the data given";
    case ResultKind::notConnected: return "Not connected";
    case ResultKind::connectFailed: return "Cannot connect";
    case ResultKind::timedOut: return "Timeout";
    case ResultKind::connectionClosed: return "Connection closed by the peer";
    case ResultKind::lineTooLong: return "Line exceeds MaxLineLength";
    case ResultKind::tlsFailed: return "TLS failure";
    case ResultKind::certificateRejected: return "Server certificate rejected";
    case ResultKind::proxyFailed: return "Firewall or proxy failure";
    case ResultKind::alreadyConnected: return "Already connected";
    case ResultKind::resolveFailed: return "Cannot resolve host name";
    case ResultKind::sendFailed: return "Send failed";
    case ResultKind::listenFailed: return "Cannot listen";
    case ResultKind::interrupted: return "Interrupted";
    case ResultKind::certificateLoad: return "Cannot load certificate";
    case ResultKind::fileFailed: return "Cannot read file";
    case ResultKind::badConfig: return "Unknown configuration setting";
    case ResultKind::malformedXml: return "Malformed XML document";
    case ResultKind::noSuchElement: return "XPath does not match an element";
    case ResultKind::noDocument: return "No document";
    case ResultKind::badFacility: return "Facility or severity out of range";
    case ResultKind::serverError: return "The server refused the command";  // LDAP: ResultCode, ResultDescription
    case ResultKind::badReply: return "Malformed or cut reply from the server";
    case ResultKind::badCharacter: return "CR, LF or NUL in a one-line value";
    case ResultKind::noRecipients: return "No recipients";
    case ResultKind::tlsNotOffered: return "The server does not offer TLS";
    case ResultKind::authFailed: return "Authentication failed";
    case ResultKind::unsafeFolder: return "Folder or file writable by others";
    case ResultKind::malformedMail: return "Malformed message";
    case ResultKind::noMailbox: return "No mailbox selected";
    case ResultKind::badMessageNumber: return "No such message";
    case ResultKind::badCertificate: return "Cannot decode certificate, request, key or store";
    case ResultKind::noCertificate: return "No such certificate";
    case ResultKind::noPrivateKey: return "No private key";
    case ResultKind::storeFailed: return "Cannot read or write the store";
    case ResultKind::cryptoFailed: return "Cryptographic operation failed";
    case ResultKind::notSupported: return "not supported";
    case ResultKind::noSuchHost: return "Not found";
    case ResultKind::dhcpNotEnabled: return "DHCP is not enabled on this adapter";
    case ResultKind::ldapFailed: return "The directory request cannot be made";
    case ResultKind::tooManyRedirects: return "Redirect refused";
    case ResultKind::fileExists: return "The local file exists";
  }
  return "Unknown error";
}

int Component::result(int code, const char* detail) {
  m_lastResult = code;
  m_lastText = detail != nullptr ? detail : resultText(code);
  if (code != 0) {
    m_lastErrorText = m_lastText;
    m_lastError.store(code, std::memory_order_relaxed);
  }
  return code;
}

int Component::fire(int event, int count, void** values, int* lengths) {
  return m_sink != nullptr ? m_sink(m_owner, event, count, values, lengths) : 0;
}

const char* Component::lastErrorText() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  m_errorAnswer = m_lastErrorText;
  return m_errorAnswer.c_str();
}

intptr_t Component::flatGet(int id, int index, int* length) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  int dummy = 0;
  if (length == nullptr) length = &dummy;
  const PropertyInfo* info = findProperty(id);
  int code = 0;
  if (info == nullptr) code = result(ResultKind::unknownProperty);
  else if (info->writeOnly) code = result(ResultKind::writeOnlyProperty);
  if (code != 0) {
    *length = code;
    if (info != nullptr && info->kind == ValueKind::int64) {
      m_int64Answer = 0;
      return reinterpret_cast<intptr_t>(&m_int64Answer);
    }
    return 0;
  }
  m_lastResult = 0;
  int got = 0;
  const void* value = getProperty(*info, index, &got);
  switch (info->kind) {
    case ValueKind::integer:
    case ValueKind::boolean:
      // A refused read leaves its code as the last result; the answer is 0.
      return m_lastResult != 0 ? 0 : got;
    case ValueKind::int64:
      m_int64Answer = (value != nullptr && m_lastResult == 0) ? *static_cast<const int64_t*>(value) : 0;
      return reinterpret_cast<intptr_t>(&m_int64Answer);
    case ValueKind::text:
    case ValueKind::bytes:
      *length = got;
      return reinterpret_cast<intptr_t>(value);
  }
  return 0;
}

int Component::flatSet(int id, int index, intptr_t value, int length) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  const PropertyInfo* info = findProperty(id);
  if (info == nullptr) return result(ResultKind::unknownProperty);
  if (info->readOnly) return result(ResultKind::readOnlyProperty);
  switch (info->kind) {
    case ValueKind::integer:
    case ValueKind::boolean:
      return result(setProperty(*info, index, nullptr, static_cast<int>(value)));
    case ValueKind::int64:
      if (value == 0) return result(ResultKind::badValue);
      return result(setProperty(*info, index, reinterpret_cast<const void*>(value), 8));
    case ValueKind::text: {
      const char* text = reinterpret_cast<const char*>(value);
      if (text == nullptr) text = "";
      return result(setProperty(*info, index, text, static_cast<int>(std::strlen(text))));
    }
    case ValueKind::bytes:
      if (length < 0 || (value == 0 && length > 0)) return result(ResultKind::lengthBeyondData);
      return result(setProperty(*info, index, reinterpret_cast<const void*>(value), length));
  }
  return result(ResultKind::badValue);
}

int Component::flatDo(int id, int n, void** values, int* lengths) {
  const MethodInfo* info = findMethod(id);
  if (info != nullptr && info->lockFree) return callTyped(*info, n, values, lengths);
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (info == nullptr) return result(ResultKind::unknownMethod);
  if (n != info->argCount || (n > 0 && (values == nullptr || lengths == nullptr)))
    return result(ResultKind::badArgumentCount);
  if (info->params != nullptr)
    for (int k = 0; k < n; ++k)
      if (info->params[k] == 'b' && (lengths[k] < 0 || (values[k] == nullptr && lengths[k] > 0)))
        return result(ResultKind::lengthBeyondData);
  return result(callTyped(*info, n, values, lengths));
}

int Component::callTyped(const MethodInfo& info, int n, void** values, int*) {
  std::vector<const char*> args(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) args[static_cast<size_t>(k)] = values[k] != nullptr ? static_cast<const char*>(values[k]) : "";
  return callMethod(info, n, args.data());
}

void Component::answerText(void** values, int n, const char* text, size_t length) {
  m_textAnswer.assign(text, length);
  values[n] = const_cast<char*>(m_textAnswer.c_str());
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
