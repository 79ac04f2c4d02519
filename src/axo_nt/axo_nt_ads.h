// src/axo_nt/axo_nt_ads.h — the directory modules: "axo.nt.ads" binds directory objects by
// ADsPath (xpl/platform/plat_ads.h), "axo.nt.ads_containerenum" and "axo.nt.ads_membersenum"
// enumerate a container's children and a group's members, "axo.ads.nametranslator" translates
// account names between the directory's forms, and "axo.nt.ads_listtosid" and
// "axo.nt.ads_listtooctetstring" turn binary attribute values, given as lists of byte values,
// into text.
//
//   import axo.nt.ads
//   ou = axo.nt.ads.get("LDAP://dc1:389/OU=people,DC=example,DC=test")   # anonymous
//   me = axo.nt.ads.get(path, username="EXAMPLE\\ann", password=secret)  # TLS, then a bind
//   print ou.Name, ou.Get("description")
//   import axo.nt.ads_containerenum
//   for child in axo.nt.ads_containerenum.get(ou).All(): ...
//   import axo.ads.nametranslator
//   t = axo.ads.nametranslator.create("SERVER", "dc1:389")
//   t.translate("EXAMPLE\\ann", "NT4", "1779")                              # the DN
//   import axo.nt.ads_listtosid
//   axo.nt.ads_listtosid.get([1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0])   # "S-1-5-32-544"
//   import axo.nt.ads_listtooctetstring
//   axo.nt.ads_listtooctetstring.get([1, 171, 255])                               # "01ABFF"
#pragma once
#include <string>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/platform/plat_ads.h"

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_lifecycle.h"

//! The longest binary SID (15 sub-authorities).
inline constexpr size_t kAxoAdsMaxSidBytes = 68;

//! The SID text of the bytes of `list`; RuntimeError "Failed to convert SID to StringSID" for more
//! than 68 bytes, a byte value outside 0..255, a revision other than 1, a sub-authority count
//! above 15 or bytes that do not match the count.
void AXO_ADS_ListToSid(AXO_Object& result, const AXO_Object& list);

//! Two upper-case hexadecimal digits per item (its value's low byte), no separators.
void AXO_ADS_ListToOctetString(AXO_Object& result, const AXO_Object& list);

//! "get" of "axo.nt.ads" (format "s" under "bridge"; keywords "username", "password", "options").
void AXO_ADS_Get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

inline constexpr char kAxoAdsNameTranslatorType[] = "AXO_ADS_NameTranslator";

//! A name translator: 0 translate, 1 listtosid, 2 listtooctetstring.
class AXO_ADS_NameTranslator final : public AXO_ModuleType {
 public:
  explicit AXO_ADS_NameTranslator(plat::com::Ref<plat::ads::NameTranslate> translator);
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_ADS_NameTranslator>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

 private:
  plat::com::Ref<plat::ads::NameTranslate> m_translator;
};

//! Registrar: "get" under "axo.nt.ads", "axo.nt.ads_containerenum", "axo.nt.ads_membersenum",
//! "axo.nt.ads_listtosid" and "axo.nt.ads_listtooctetstring".
void AXO_NT_ADS_Register();
//! Registrar: "create" under "axo.ads.nametranslator" (format "ss" under "bridge"; keywords
//! "username", "password", "domain").
void AXO_ADS_NameTranslator_Register();
