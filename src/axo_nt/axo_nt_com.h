// src/axo_nt/axo_nt_com.h — the script modules "axo.nt.com" and "axo.nt.com_enum": automation
// objects driven late-bound through the COM layer (xpl/platform/plat_com.h).
//
//   import axo.nt.com
//   word = axo.nt.com.CreateObject("Some.Application")   # AXO_COMDispatch
//   word.Visible = 1                                      # PROPERTYPUT (as an item store)
//   word.Open("a.doc", 1)                                 # METHOD, arguments in reverse order
//   for each in axo.nt.com_enum.get(collection).All(): ...
//
// Failures of COM calls raise RuntimeError "$api [Errno $errno] $decode" (AXO_COM_CheckResult);
// an empty interface raises "COM Exception ($COM_ERROR)".
#pragma once
#include <cstdint>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/platform/plat_com.h"

inline constexpr char kAxoComDispatchType[] = "AXO_COMDispatch";
inline constexpr char kAxoComIUnknownType[] = "AXO_COMIUnknown";
inline constexpr char kAxoComEnumVariantType[] = "AXO_COM_ENUMVariant";

//! An IDispatch, or one member of it once a name is bound (`obj.Member`).
class AXO_COMDispatch final : public AXO_Type {
 public:
  AXO_COMDispatch(plat::com::Ref<plat::com::Dispatch> dispatch, AXO_Object name)
      : AXO_Type(kAxoComDispatchType), m_dispatch(std::move(dispatch)), m_name(std::move(name)) {}

  //! METHOD on the bound member; nothing on an object without one.
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! A new AXO_COMDispatch on the same interface with the member name bound.
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  //! PROPERTYGET of the named member (an empty name gives nothing).
  void __getitem__(AXO_Object& result, const AXO_Object& key) override;
  //! PROPERTYPUT of the named member.
  void __setitem__(const AXO_Object& key, const AXO_Object& value) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  void repr(AXO_TextSink& out, AXO_StackList& stack) override { str(out, stack); }

  const plat::com::Ref<plat::com::Dispatch>& dispatch() const { return m_dispatch; }

 private:
  plat::com::Ref<plat::com::Dispatch> m_dispatch;  //!< may be empty
  AXO_Object m_name;                                //!< empty for the object itself
};

//! An interface without IDispatch, carried for axo.nt.com_enum.
class AXO_COMIUnknown final : public AXO_Type {
 public:
  explicit AXO_COMIUnknown(plat::com::Ref<plat::com::Unknown> unknown)
      : AXO_Type(kAxoComIUnknownType), m_unknown(std::move(unknown)) {}
  const plat::com::Ref<plat::com::Unknown>& unknown() const { return m_unknown; }

 private:
  plat::com::Ref<plat::com::Unknown> m_unknown;
};

//! An IEnumVARIANT: 0 Next, 1 Skip, 2 Reset, 3 All.
class AXO_COM_ENUMVariant final : public AXO_ModuleType {
 public:
  explicit AXO_COM_ENUMVariant(plat::com::Ref<plat::com::EnumVariant> enumerator);
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_COM_ENUMVariant>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

 private:
  plat::com::EnumVariant& checked() const;
  plat::com::Ref<plat::com::EnumVariant> m_enum;  //!< may be empty
};

//! The largest count Next takes: each item is a VARIANT made before the call.
inline constexpr int32_t kAxoComMaxNextCount = 65536;

//! Nothing for a success code; otherwise RuntimeError "$api [Errno $errno] $decode" with decode
//! the thread's error description, else the HRESULT's message (list "errno,decode").
void AXO_COM_CheckResult(plat::com::HRESULT code, const char* api);
//! RuntimeError "COM Exception ($COM_ERROR)" with the message of `code`.
[[noreturn]] void AXO_COM_RaiseSupportError(plat::com::HRESULT code);

//! A script value as a VARIANT (the marshalling table in the .cpp); raises for the refused types.
void AXO_COM_ToVariant(const AXO_Object& value, plat::com::Variant& out);
//! A VARIANT as a script value; may change a VT_DATE in place into its text.
void AXO_COM_FromVariant(plat::com::Variant& value, AXO_Object& result);

//! CreateObject (format "s" under "createObject"): a ProgID or a braced CLSID.
void AXO_COM_CreateObject(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! get of "axo.nt.com_enum" (format "o" under "new_enum").
void AXO_COM_GetEnum(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! Registrars: "CreateObject" under "axo.nt.com" and "get" under "axo.nt.com_enum"; "create"
//! (an enumerator object without an interface) under "axo.nt.resolver".
void AXO_COM_Register();
void AXO_COM_ENUMVariant_Register();
