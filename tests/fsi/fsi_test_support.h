// tests/fsi/fsi_test_support.h — shared set-up of the report engine's tests: the started modules,
// Lua states with an api_call, synthesised scans and a recording database callable.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsi/fsi_entity.h"
#include "fsi/fsi_pathname.h"
#include "fsi/fsi_reader.h"
#include "fsi/fsi_readertable.h"
#include "fsi/fsi_registry.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tools/fsi/fsi_synth.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_exception.h"

namespace fsitest {

inline AXO_Object Int(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}
inline AXO_Object Str(const std::string& text) { return AXO_String_New(text); }
inline AXO_Object NewDict() {
  AXO_Object o;
  AXO_Dict_New(o);
  return o;
}
inline AXO_Object NewList() {
  AXO_Object o;
  AXO_List_New(o, 4);
  return o;
}
inline std::string Repr(const AXO_Object& v) {
  std::string out;
  AXO_Object_ToString(v, out);
  return out;
}
inline void SetItem(const AXO_Object& dict, const char* key, const AXO_Object& value) {
  AXO_Dict_SetItem(dict, AXO_String_New(key), value);
}

//! The exception `body` raises; a test failure when it raises none.
inline XPK_Exception Raised(const std::function<void()>& body) {
  try {
    body();
  } catch (const XPK_Exception& e) {
    return e;
  }
  ADD_FAILURE() << "no exception raised";
  return XPK_Exception("fsitest", 0, "None", "", "");
}
inline std::string MessageOf(const XPK_Exception& e) { return e.describe(); }

//! Lua helpers.
AXO_Object NewLua(bool full);
void LuaCompile(const AXO_Object& lua, const std::string& chunk);
void LuaSet(const AXO_Object& lua, const char* name, const AXO_Object& value);
//! A caller's Lua state with the reference layer of apps/server/fsi loaded.
AXO_Object ReferenceLua();
//! A caller's Lua state whose api_call answers `scripts` (table name -> schema source) and
//! `columns` (table name -> Lua list literal, e.g. "{'a','b'}").
AXO_Object ScriptedLua(const std::map<std::string, std::string>& scripts,
                       const std::map<std::string, std::string>& columns);

//! A folder with gen_manifest.py's output (small or a 20000-file large tree), made once per run.
const std::string& SmallManifest();
const std::string& LargeManifest();
//! The scan of a manifest folder in one generation, written once per run.
std::string ScanOf(const std::string& manifest, SMF_GenerationKind generation, bool withRoot = false);

//! While it lives, readers read the scan's own "Entity" and "Path" tables instead of the indexes
//! (tests of the scan tables' own row convention).
struct ScanOwnTables {
  ScanOwnTables() { FSI_Reader_SetIndexMakers(nullptr, nullptr); }
  ~ScanOwnTables() { FSI_Reader_SetIndexMakers(&FSI_EntityHelper_Make, &FSI_PathNameHelper_Make); }
  ScanOwnTables(const ScanOwnTables&) = delete;
  ScanOwnTables& operator=(const ScanOwnTables&) = delete;
};

//! A source dictionary naming `scan`.
AXO_Object SourceFor(const std::string& scan);

//! A database callable that records each call's arguments as their repr text.
class RecordingDb final : public AXO_Type {
 public:
  RecordingDb() : AXO_Type(kAxoCodeType) {}
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) override {
    calls.push_back(Repr(args.getObject()));
    AXO_Object_SetNone(result);
  }
  void __copy__(AXO_Object& result) override { result = this; }
  std::vector<std::string> calls;
};

//! The started module set of the test program (globals, module registry, Lua, report natives).
class ModulesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace fsitest
