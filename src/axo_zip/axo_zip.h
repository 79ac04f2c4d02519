// src/axo_zip/axo_zip.h — the zip script modules.
//
//   import axo.unzip                       import axo.zip                 import axo.ziputils
//   u = axo.unzip.create()                 z = axo.zip.create()           zu = axo.ziputils.create()
//   u.openzip("a.zip", password="pw")      z.createzip("b.zip")           zu.addfiletozip("a.zip", "n", "f")
//   u.getentry(0)["name"]                  z.addfile("f", "n")            zu.deletefilefromzip("a.zip", "n")
//
// Every kit failure raises RuntimeError "Zip Error: $ziperror" with the text of the kit's code;
// the kit keeps the last failed code process-wide (plat_zip.h). Opening or creating an archive
// closes the one the object held. Entry contents are bounded by the kit's entry cap.
#pragma once
#include <cstdint>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

namespace plat {
struct ZipHandle;
}

inline constexpr char kAxoUnzipType[] = "AXO_Unzip";
inline constexpr char kAxoZipType[] = "AXO_ZIP";
inline constexpr char kAxoZipUtilsType[] = "AXO_ZipUtils";

//! Raises RuntimeError "Zip Error: $ziperror" for a kit code.
[[noreturn]] void AXO_Zip_RaiseKit(uint32_t code);

class AXO_Unzip final : public AXO_ModuleType {
 public:
  AXO_Unzip();
  ~AXO_Unzip() override;
  //! 0 openzip, 1 close, 2 numentries, 3 getentry, 4 unzip, 5 find, 6 setbasedir, 7 getcontent,
  //! 8 getcontentbase64.
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;

 private:
  plat::ZipHandle* requireOpen() const;
  void content(AXO_Object& result, int32_t index, bool base64);
  plat::ZipHandle* m_handle = nullptr;
};

class AXO_Zip final : public AXO_ModuleType {
 public:
  AXO_Zip();
  ~AXO_Zip() override;
  //! 0 createzip, 1 addfile, 2 addfolder, 3 close.
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;

 private:
  plat::ZipHandle* m_handle = nullptr;
};

class AXO_ZipUtils final : public AXO_ModuleType {
 public:
  AXO_ZipUtils();
  //! 0 addfiletozip, 1 deletefilefromzip.
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
};

void AXO_Unzip_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Zip_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_ZipUtils_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! Lifecycle init: offers "create" under "axo.unzip", "axo.zip" and "axo.ziputils".
void AXO_Zip_Register(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers AXO_Zip_Register with the lifecycle registry.
void AXO_Zip_RegisterLifecycle();
