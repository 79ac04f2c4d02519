// src/axo_oem/oem_pellucor.h — "oem.pellucor": a storage appliance's directory list and per-file
// queries against it, through the appliance maker's library (kelvo_api.h).
//
//   import oem.pellucor
//   p = oem.pellucor.create(None)
//   p.open_kelvo(base64_list, zlib=1)
//   p.query_file("/vol/a/b.txt")        # the library's answer as a value; {"Failure": code}
//
// The library is loaded by name (dlopen of "libkelvo.so" or the file the environment setting
// QV_KELVO_LIBRARY names) when the object is made. When it or one of its entry points is
// missing the object is still made, and both methods raise RuntimeError "Storage appliance
// library not available: <reason>".
//
// A zlib list is a byte (ignored), the inflated length (32 bits, little-endian) and a zlib
// stream. The length is capped (the value reader's inflate cap) and must be what the stream
// inflates to; lists of 2 GiB or more are refused. A query's answer buffer is 4096 bytes; the
// library is given 4095 of them and the last is zeroed, so an answer is always terminated.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "src/axo_oem/kelvo_api.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kOemPellucorType[] = "OEM_Pellucor";
inline constexpr size_t kOemPellucorAnswerBytes = 4096;

class OEM_Pellucor final : public AXO_ModuleType {
 public:
  //! Loads the library and resolves its entry points.
  OEM_Pellucor();
  //! Closes an open list and unloads the library.
  ~OEM_Pellucor() override;
  //! 0 open_kelvo, 1 query_file.
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;

  //! The open list's handle; -1 when none.
  int32_t listHandle() const { return m_handle; }

 private:
  void requireLibrary() const;
  void closeList();
  int32_t openList(const std::string& text, bool zlib);
  void query(AXO_Object& result, const std::string& path);

  void* m_library = nullptr;
  std::string m_missing;  //!< why the library cannot be used; empty when it can
  KelvoOpenDirList m_open = nullptr;
  KelvoQueryFile m_query = nullptr;
  KelvoCloseDirList m_close = nullptr;
  int32_t m_handle = -1;
  std::vector<char> m_list;
  char m_answer[kOemPellucorAnswerBytes] = {};
};

//! Module function create(o) of "oem.pellucor" (the argument is not used).
void OEM_Pellucor_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! Lifecycle init: offers "create" under "oem.pellucor".
void OEM_Pellucor_Register(bool start, const char* text, EPA_LifeCycleFunction function);
void OEM_Pellucor_RegisterLifecycle();
