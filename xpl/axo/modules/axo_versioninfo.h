// xpl/axo/modules/axo_versioninfo.h — "axo.versioninfo": which build of the server is running.
//
// Windows mapping: the executable's version resource is a table the build generates
// (cmake/QvVersionTable.cmake) into the ELF section ".qv_version" of the program, reached through
// the weak symbol qv_version_table; a program without one has no resource. GetFileVersionInfo /
// VerQueryValue → a lookup of the resource path ("\StringFileInfo\040904B0\ProductVersion") in
// that table. The source stamp is the build's QV_SOURCE_STAMP setting.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoVersionInfoType[] = "AXO_VersionInfo";

//! The version table in use: the program's own unless a test replaced it; empty without one.
std::string_view AXO_VersionInfo_Table();
//! Replaces the program's table (test support); `use` false restores the program's own.
void AXO_VersionInfo_SetTable(std::string_view table, bool use);
//! The value of a resource path in a table; nothing when the table or the path is missing.
std::optional<std::string> AXO_VersionInfo_Query(std::string_view table, std::string_view key);
//! The resource string `name` of the table in use, by its translation entry (or the user's
//! default language with code page 04B0 when there is none of exactly 4 bytes).
std::optional<std::string> AXO_VersionInfo_ResourceString(std::string_view name);
//! The build label of a source stamp: "(dev build)" at a part "trunk", else what follows
//! "build-" in the last part starting so; nothing when neither occurs.
std::optional<std::string> AXO_VersionInfo_BuildLabel(std::string_view stamp);
//! The build's source stamp.
const char* AXO_VersionInfo_SourceStamp();

class AXO_VersionInfo final : public AXO_ModuleType {
 public:
  //! Fills the attributes from the stamp and the table in use.
  explicit AXO_VersionInfo(std::string_view stamp);

  //! The attribute of that name, else the resource string read now, else None.
  void __getitem__(AXO_Object& result, const AXO_Object& key) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_VersionInfo>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
};

//! Module function create() of "axo.versioninfo".
void AXO_VersionInfo_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! Lifecycle init: offers "create" under "axo.versioninfo".
void AXO_VersionInfo_Register(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers AXO_VersionInfo_Register with the lifecycle registry.
void AXO_VersionInfo_RegisterLifecycle();
