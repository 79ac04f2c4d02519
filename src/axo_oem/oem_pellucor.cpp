// src/axo_oem/oem_pellucor.cpp — the storage appliance module.
#include "src/axo_oem/oem_pellucor.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_netcode.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_dl.h"
#include "xpl/platform/plat_env.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr char kOemPellucorSource[] = "oem_pellucor";
constexpr const char* kPellucorMethods[] = {"open_kelvo", "query_file"};
// The zlib layout: one byte, the inflated length (32-bit little-endian), the stream.
constexpr size_t kPellucorZlibHeader = 5;
constexpr size_t kPellucorMaxList = static_cast<size_t>(std::numeric_limits<int32_t>::max());
}  // namespace

OEM_Pellucor::OEM_Pellucor() : AXO_ModuleType(kOemPellucorType) {
  const std::string name = plat::getEnv(kKelvoLibraryEnv).value_or(kKelvoLibraryName);
  std::string error;
  m_library = plat::loadLibrary(name, &error);
  if (m_library == nullptr) {
    m_missing = error.empty() ? name : error;
    return;
  }
  m_open = reinterpret_cast<KelvoOpenDirList>(plat::findSymbol(m_library, "openDirList", &error));
  if (m_open != nullptr) m_query = reinterpret_cast<KelvoQueryFile>(plat::findSymbol(m_library, "queryFile", &error));
  if (m_query != nullptr) m_close = reinterpret_cast<KelvoCloseDirList>(plat::findSymbol(m_library, "closeDirList", &error));
  if (m_open == nullptr || m_query == nullptr || m_close == nullptr) {
    m_missing = error;
    m_open = nullptr;
    m_query = nullptr;
    m_close = nullptr;
  }
}

OEM_Pellucor::~OEM_Pellucor() {
  closeList();
  plat::unloadLibrary(m_library);
}

void OEM_Pellucor::initialize() {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kPellucorMethods)); ++i) registerMethod(kPellucorMethods[i], i);
}

void OEM_Pellucor::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const char* text = name.cString();
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kPellucorMethods)); ++i)
    if (std::strcmp(text, kPellucorMethods[i]) == 0) return AXO_CallAdapter_NewBound(this, result, i, false);
  AXO_ModuleType::__getattr__(result, name, depth);
}

void OEM_Pellucor::requireLibrary() const {
  if (!m_missing.empty() || m_open == nullptr)
    AXO_Raise(kOemPellucorSource, __LINE__, "RuntimeError", "reason", "Storage appliance library not available: $reason", nullptr,
              {AXO_ErrorValue::ofText("reason", m_missing.c_str())});
}

void OEM_Pellucor::closeList() {
  if (m_handle >= 0 && m_close != nullptr) m_close(m_handle);
  m_handle = -1;
}

int32_t OEM_Pellucor::openList(const std::string& text, bool zlib) {
  requireLibrary();
  closeList();
  if (text.size() > kPellucorMaxList) throw XPK_AssertException(kOemPellucorSource, __LINE__);
  NetCode coder;
  EPA_StringBuffer decoded;
  const int n = coder.decodeInto(NetCode::kFormatBase64, text.data(), static_cast<int>(text.size()), decoded);
  if (n < 0) throw XPK_AssertException(kOemPellucorSource, __LINE__);
  const auto* bytes = reinterpret_cast<const unsigned char*>(decoded.cString());
  const size_t count = static_cast<size_t>(n);
  if (!zlib) {
    m_list.assign(decoded.cString(), decoded.cString() + count);
  } else {
    if (count < kPellucorZlibHeader) throw XPK_AssertException(kOemPellucorSource, __LINE__);
    const uint32_t length = bytes[1] | bytes[2] << 8 | bytes[3] << 16 | static_cast<uint32_t>(bytes[4]) << 24;
    // The declared length drives the allocation: bounded first, then checked against the stream.
    if (length > AXO_GetMaxInflatedBytes() || length >= kPellucorMaxList) throw XPK_AssertException(kOemPellucorSource, __LINE__);
    m_list.assign(static_cast<size_t>(length) + 1, '\0');
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw XPK_AssertException(kOemPellucorSource, __LINE__);
    zs.next_in = const_cast<Bytef*>(bytes + kPellucorZlibHeader);
    zs.avail_in = static_cast<uInt>(count - kPellucorZlibHeader);
    zs.next_out = reinterpret_cast<Bytef*>(m_list.data());
    zs.avail_out = static_cast<uInt>(m_list.size());
    const int rc = inflate(&zs, Z_FINISH);
    const uLong produced = zs.total_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced != length) {
      m_list.clear();
      throw XPK_AssertException(kOemPellucorSource, __LINE__);
    }
    m_list.resize(length);
  }
  m_handle = m_open(m_list.data(), static_cast<int32_t>(m_list.size()), 0);
  return m_handle;
}

void OEM_Pellucor::query(AXO_Object& result, const std::string& path) {
  requireLibrary();
  if (m_handle < 0) {
    AXO_Dict_New(result);
    return;
  }
  EPA_Unicode wide;
  wide.setUtf8(path.c_str(), static_cast<int>(path.size()));
  const char16_t* text = wide.getUtf16();
  std::memset(m_answer, 0, sizeof m_answer);
  const int32_t rc = m_query(m_handle, text, wide.length(), m_answer, static_cast<int32_t>(sizeof m_answer - 1), 0, 0);
  m_answer[sizeof m_answer - 1] = '\0';
  if (rc != 0) {
    AXO_Dictionary failure;
    failure.setInt("Failure", rc);
    result = failure.getObject();
    return;
  }
  AXO_Object_FromText(m_answer, result, false, false);
}

void OEM_Pellucor::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Object_SetNone(result);
  std::string text;
  switch (method) {
    case 0: {
      AXO_Tuple_CheckArgs(args, "s", "open_kelvo");
      AXO_String_GetText(args.get(0), text);
      bool zlib = false;
      AXO_Object flag = keywords.get("zlib");
      if (!flag.isEmpty()) zlib = AXO_Object_GetInt64(flag) != 0;
      AXO_Int_Set(result, openList(text, zlib));
      return;
    }
    case 1:
      AXO_Tuple_CheckArgs(args, "s", "query_file");
      AXO_String_GetText(args.get(0), text);
      query(result, text);
      return;
    default:
      AXO_RaiseNotSupported("OEM_Pellucor method");
  }
}

void OEM_Pellucor_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "create");
  AXO_Object o(new OEM_Pellucor);
  o.initialize();
  result = o;
}

void OEM_Pellucor_Register(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("oem.pellucor", "create", OEM_Pellucor_Create);
}

void OEM_Pellucor_RegisterLifecycle() { EPA_LifeCycle_Register(OEM_Pellucor_Register, nullptr, nullptr); }
