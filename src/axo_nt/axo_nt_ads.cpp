// src/axo_nt/axo_nt_ads.cpp — byte lists as SID and octet-string texts, and their registration.
#include "src/axo_nt/axo_nt_ads.h"

#include <cstdint>
#include <vector>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/platform/plat_sid.h"

namespace {
constexpr const char kAxoAdsSource[] = "axo_nt_ads";
// An octet string is one attribute value: bounded like the directory bounds values.
constexpr int32_t kAxoAdsMaxOctets = 16 << 20;

[[noreturn]] void axoAdsSidFailure() {
  AXO_Raise(kAxoAdsSource, __LINE__, "RuntimeError", "", "Failed to convert SID to StringSID", nullptr);
}

void axoAdsListToSidGet(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "listtosid");
  AXO_ADS_ListToSid(result, args.get(0));
}

void axoAdsListToOctetGet(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "list_to_octetstring");
  AXO_ADS_ListToOctetString(result, args.get(0));
}

void axoAdsLifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  AXO_OfferScriptFunction("axo.nt.ads_listtosid", "get", axoAdsListToSidGet);
  AXO_OfferScriptFunction("axo.nt.ads_listtooctetstring", "get", axoAdsListToOctetGet);
}
}  // namespace

void AXO_ADS_ListToSid(AXO_Object& result, const AXO_Object& list) {
  uint8_t bytes[kAxoAdsMaxSidBytes];
  size_t count = 0;
  AXO_Iterator it(list, false);
  // A longer list is no SID: refused rather than cut to a prefix that may parse.
  if (it.end() > static_cast<int32_t>(kAxoAdsMaxSidBytes)) axoAdsSidFailure();
  while (it.position() < it.end()) {
    it.next();
    const int64_t v = it.item().isEmpty() ? 0 : it.item().toInt();
    if (v < 0 || v > 255 || count >= kAxoAdsMaxSidBytes) axoAdsSidFailure();
    bytes[count++] = static_cast<uint8_t>(v);
  }
  plat::Sid sid;
  size_t used = 0;
  if (!plat::parseSidBinary(bytes, count, sid, used) || used != count) axoAdsSidFailure();
  AXO_String_Set(result, plat::sidToText(sid));
}

void AXO_ADS_ListToOctetString(AXO_Object& result, const AXO_Object& list) {
  static const char kDigits[] = "0123456789ABCDEF";
  AXO_Iterator it(list, false);
  if (it.end() > kAxoAdsMaxOctets)
    AXO_Raise(kAxoAdsSource, __LINE__, "ValueError", "count", "list_to_octetstring: $count items: at most 16777216", nullptr,
              {AXO_ErrorValue::ofNumber("count", it.end())});
  std::string text;
  text.reserve(static_cast<size_t>(it.end()) * 2);
  while (it.position() < it.end()) {
    it.next();
    const auto b = static_cast<uint8_t>(it.item().isEmpty() ? 0 : it.item().toInt());
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  AXO_String_Set(result, text);
}

void AXO_NT_ADS_Register() { EPA_LifeCycle_Register(axoAdsLifeCycle, nullptr, nullptr); }
