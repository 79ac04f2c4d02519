// src/axo_nt/axo_nt_ads.cpp — directory objects, their enumerations, the name translator, byte
// lists as SID and octet-string texts, and their registration.
#include "src/axo_nt/axo_nt_ads.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "src/axo_nt/axo_nt_com.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/platform/plat_sid.h"

namespace com = plat::com;

namespace {
// Gives scripts directory objects opened by path, enumerators over containers and groups, account
// name translation, and SID or hexadecimal text made from lists of byte values. An entry point
// checks its argument format, reads its keywords, calls the platform's COM layer and wraps the
// interface it gets in a script object. Failed COM results become script errors in
// AXO_COM_CheckResult, so the lines after such a check can rely on the call having worked. The two
// list conversions serve both the module functions and the translator's methods, so both routes
// give the same text and the same errors. Scripts reach these functions once the registrars have
// run and the life cycle hooks are called with `start` set.
constexpr const char kAxoAdsSource[] = "axo_nt_ads";
// An octet string is one attribute value: bounded like the directory bounds values.
constexpr int32_t kAxoAdsMaxOctets = 16 << 20;

// Does not return, so callers need no exit of their own after a failed check.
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

// An absent keyword and an explicit None both give nullopt, so callers test one condition. An
// empty string still counts as given.
std::optional<std::u16string> axoAdsKeywordText(const AXO_Dictionary& keywords, const char* name) {
  AXO_Object value = keywords.get(name);
  if (value.isEmpty() || value.is(kAxoNoneType)) return std::nullopt;
  std::string text;
  AXO_String_GetText(value, text);
  return com::toUtf16(text);
}

//! The interface `iid` of a directory object value and its enumerator; None for other values.
void axoAdsEnumOf(AXO_Object& result, const AXO_Object& value, const com::Guid& iid) {
  // asType yields null for a value of another type, which ends in None rather than an error.
  auto* object = static_cast<AXO_COMDispatch*>(value.asType(kAxoComDispatchType));
  if (object == nullptr) {
    AXO_Object_SetNone(result);
    return;
  }
  if (!object->dispatch()) AXO_COM_RaiseSupportError(com::kPointer);
  // Clears the pending error description first: AXO_COM_CheckResult prefers that text to the
  // result code's own message, and a leftover from an earlier call would otherwise describe a
  // failure here.
  com::setErrorInfo(std::nullopt);
  com::Ref<plat::ads::Enumerable> collection;
  // Containers and groups share the Enumerable interface type here; only `iid` selects which of
  // the two the object is asked for.
  AXO_COM_CheckResult(com::query(object->dispatch().get(), iid, collection), "QueryInterface");
  com::Ref<com::Unknown> made;
  AXO_COM_CheckResult(collection->getNewEnum(made), "get__NewEnum");
  com::Ref<com::EnumVariant> enumerator;
  // getNewEnum hands out a plain IUnknown, so the enumerator interface has to be asked for
  // separately.
  AXO_COM_CheckResult(com::query(made.get(), com::kIidEnumVariant, enumerator), "QueryInterface");
  result = new AXO_COM_ENUMVariant(std::move(enumerator));
}

void axoAdsContainerEnum(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "new_container_enum");
  axoAdsEnumOf(result, args.get(0), plat::ads::kIidADsContainer);
}

void axoAdsMembersEnum(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "groupenum");
  axoAdsEnumOf(result, args.get(0), plat::ads::kIidADsMembers);
}

// Pairs the text a script passes with the number handed to the translator interface.
struct AxoAdsType {
  const char* text;
  int32_t value;
};
// No entry may use the value 0: axoAdsTranslatorCreate takes 0 to mean that no text matched.
constexpr AxoAdsType kAxoAdsInitTypes[] = {{"DOMAIN", 1}, {"SERVER", 2}, {"GC", 3}};
constexpr AxoAdsType kAxoAdsNameTypes[] = {
    {"1779", 1},           {"CANONICAL", 2}, {"NT4", 3},  {"DISPLAY", 4},  {"DOMAIN_SIMPLE", 5},
    {"ENTERPRISE_SIMPLE", 6}, {"GUID", 7},   {"UNKNOWN", 8}, {"USER_PRINCIPAL_NAME", 9}, {"CANONICAL_EX", 10},
    {"SERVICE_PRINCIPAL_NAME", 11}, {"SID_OR_SID_HISTORY_NAME", 12},
};

// The match is exact and case-sensitive: "NT4" gives 3, while "nt4" raises.
int32_t axoAdsNameType(const std::string& text) {
  for (const AxoAdsType& t : kAxoAdsNameTypes)
    if (text == t.text) return t.value;
  AXO_Raise(kAxoAdsSource, __LINE__, "RuntimeError", "ADS_NAME_TYPE", "Invalid name type: $ADS_NAME_TYPE", nullptr,
            {AXO_ErrorValue::ofText("ADS_NAME_TYPE", text.c_str())});
}

void axoAdsTranslatorCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "ss", "bridge");
  std::string typeText, path;
  AXO_String_GetText(args.get(0), typeText);
  AXO_String_GetText(args.get(1), path);
  int32_t type = 0;
  for (const AxoAdsType& t : kAxoAdsInitTypes)
    if (typeText == t.text) type = t.value;
  if (type == 0)
    AXO_Raise(kAxoAdsSource, __LINE__, "RuntimeError", "ADS_INIT_TYPE", "Invalid name translator path type: $ADS_INIT_TYPE",
              nullptr, {AXO_ErrorValue::ofText("ADS_INIT_TYPE", typeText.c_str())});
  // Comes before createInstance, which asks for kClsidNameTranslate.
  plat::ads::registerClasses();
  com::Ref<com::Unknown> made;
  AXO_COM_CheckResult(com::createInstance(plat::ads::kClsidNameTranslate, made), "CoCreateInstance");
  AXO_COM_CheckResult(com::oleRun(made.get()), "CoCreateInstance");
  com::Ref<plat::ads::NameTranslate> translator;
  AXO_COM_CheckResult(com::query(made.get(), plat::ads::kIidADsNameTranslate, translator), "CoCreateInstance");
  const auto user = axoAdsKeywordText(keywords, "username");
  const auto password = axoAdsKeywordText(keywords, "password");
  const auto domain = axoAdsKeywordText(keywords, "domain");
  // Credentials are used only when all three keywords are present; otherwise the translator is
  // initialised without any. initEx takes the domain before the password, unlike the order in
  // which the keywords are read.
  if (user && password && domain)
    AXO_COM_CheckResult(translator->initEx(type, com::toUtf16(path), *user, *domain, *password), "IID_IADsNameTranslate->InitEx");
  else
    AXO_COM_CheckResult(translator->init(type, com::toUtf16(path)), "IID_IADsNameTranslate->Init");
  result = new AXO_ADS_NameTranslator(std::move(translator));
}

// The hook acts on start only; a stop call has nothing to undo here.
void axoAdsLifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  AXO_OfferScriptFunction("axo.nt.ads", "get", AXO_ADS_Get);
  AXO_OfferScriptFunction("axo.nt.ads_containerenum", "get", axoAdsContainerEnum);
  AXO_OfferScriptFunction("axo.nt.ads_membersenum", "get", axoAdsMembersEnum);
  AXO_OfferScriptFunction("axo.nt.ads_listtosid", "get", axoAdsListToSidGet);
  AXO_OfferScriptFunction("axo.nt.ads_listtooctetstring", "get", axoAdsListToOctetGet);
}

void axoAdsTranslatorLifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.ads.nametranslator", "create", axoAdsTranslatorCreate);
}
}  // namespace

void AXO_ADS_Get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "s", "bridge");
  std::string path;
  AXO_String_GetText(args.get(0), path);
  // COM must be initialised on the calling thread before the directory object is opened.
  AXO_COM_CheckResult(com::coInitialize(), "CoInitialize");
  const auto user = axoAdsKeywordText(keywords, "username");
  const auto password = axoAdsKeywordText(keywords, "password");
  com::Ref<com::Unknown> object;
  // Both name and password are needed for a bind with credentials. "options" is read only on this
  // branch, so without credentials it has no effect.
  if (user && password) {
    AXO_Object options = keywords.get("options");
    // ADS_SECURE_AUTHENTICATION | ADS_FAST_BIND unless the caller names its own.
    const uint32_t flags = options.isEmpty() || options.is(kAxoNoneType) ? 33u : static_cast<uint32_t>(options.toInt());
    AXO_COM_CheckResult(plat::ads::openObject(path, &*user, &*password, flags, object), "ADsOpenObject");
  } else {
    AXO_COM_CheckResult(plat::ads::openObject(path, nullptr, nullptr, 0, object), "ADsGetObject");
  }
  com::Ref<com::Dispatch> dispatch;
  com::query(object.get(), com::kIidDispatch, dispatch);
  // The empty second argument means that no member is chosen yet: calling this wrapper directly
  // gives None, and attribute access makes the wrappers that can be called.
  result = new AXO_COMDispatch(std::move(dispatch), AXO_Object());
}

// The numbers given to registerMethod are the ones callMethod switches on, so the two must change
// together.
AXO_ADS_NameTranslator::AXO_ADS_NameTranslator(com::Ref<plat::ads::NameTranslate> translator)
    : AXO_ModuleType(kAxoAdsNameTranslatorType), m_translator(std::move(translator)) {
  registerMethod("translate", 0);
  registerMethod("listtosid", 1);
  registerMethod("listtooctetstring", 2);
}

void AXO_ADS_NameTranslator::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case 0: {
      AXO_Tuple_CheckArgs(args, "sss", "translate");
      std::string name, from, to;
      AXO_String_GetText(args.get(0), name);
      AXO_String_GetText(args.get(1), from);
      AXO_String_GetText(args.get(2), to);
      // Both type names are resolved before the translator is touched, so a bad target type raises
      // without replacing the name set earlier.
      const int32_t fromType = axoAdsNameType(from);
      const int32_t toType = axoAdsNameType(to);
      if (!m_translator) AXO_COM_RaiseSupportError(com::kPointer);
      // set stores the name in the translator and get reads it back in the wanted form, so the
      // order is fixed and a failed set must stop here.
      AXO_COM_CheckResult(m_translator->set(fromType, com::toUtf16(name)), "IID_IADsNameTranslate->Set");
      std::u16string out;
      bool isNull = false;
      AXO_COM_CheckResult(m_translator->get(toType, out, isNull), "IID_IADsNameTranslate->Get");
      // A null answer becomes None, which keeps it apart from an empty name.
      if (isNull) AXO_Object_SetNone(result);
      else AXO_String_Set(result, com::toUtf8(out));
      return;
    }
    case 1:
      AXO_Tuple_CheckArgs(args, "o", "listtosid");
      AXO_ADS_ListToSid(result, args.get(0));
      return;
    case 2:
      AXO_Tuple_CheckArgs(args, "o", "list_to_octetstring");
      AXO_ADS_ListToOctetString(result, args.get(0));
      return;
    default: AXO_Object_SetNone(result);
  }
}

// Copies the items into a fixed buffer, parses it as a binary SID and writes the text form. For
// [1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0] the revision is 1, the sub-authority count 2
// and the authority 5. The little-endian sub-authorities are 32 and 32 + 2 * 256 = 544, which
// gives "S-1-5-32-544".
void AXO_ADS_ListToSid(AXO_Object& result, const AXO_Object& list) {
  uint8_t bytes[kAxoAdsMaxSidBytes];
  size_t count = 0;
  AXO_Iterator it(list, false);
  // A longer list is no SID: refused rather than cut to a prefix that may parse.
  if (it.end() > static_cast<int32_t>(kAxoAdsMaxSidBytes)) axoAdsSidFailure();
  while (it.position() < it.end()) {
    it.next();
    // An empty item counts as 0. The value stays 64 bits wide until the range test has passed,
    // since narrowing first would turn 256 into a valid-looking 0.
    const int64_t v = it.item().isEmpty() ? 0 : it.item().toInt();
    // The count is tested again right before the write, so the buffer bound holds whatever the
    // iterator reports.
    if (v < 0 || v > 255 || count >= kAxoAdsMaxSidBytes) axoAdsSidFailure();
    bytes[count++] = static_cast<uint8_t>(v);
  }
  plat::Sid sid;
  size_t used = 0;
  // `used` must equal `count`: a SID with one sub-authority takes 12 bytes, so 16 bytes that
  // announce only one are refused, not read as a shorter SID.
  if (!plat::parseSidBinary(bytes, count, sid, used) || used != count) axoAdsSidFailure();
  AXO_String_Set(result, plat::sidToText(sid));
}

void AXO_ADS_ListToOctetString(AXO_Object& result, const AXO_Object& list) {
  static const char kDigits[] = "0123456789ABCDEF";
  AXO_Iterator it(list, false);
  // The limit is also written out in the message (16 << 20 is 16777216), so both must change
  // together.
  if (it.end() > kAxoAdsMaxOctets)
    AXO_Raise(kAxoAdsSource, __LINE__, "ValueError", "count", "list_to_octetstring: $count items: at most 16777216", nullptr,
              {AXO_ErrorValue::ofNumber("count", it.end())});
  std::string text;
  // The final length is known, two digits per item, so the text is allocated once.
  text.reserve(static_cast<size_t>(it.end()) * 2);
  while (it.position() < it.end()) {
    it.next();
    // Only the low byte counts, with no range error as in AXO_ADS_ListToSid: 256 gives "00" and -1
    // gives "FF". For 171 the high half is 10 and the low half 11, hence "AB".
    const auto b = static_cast<uint8_t>(it.item().isEmpty() ? 0 : it.item().toInt());
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  AXO_String_Set(result, text);
}

// Only hands the hook to the life cycle; the script functions are offered when it is called with
// `start` set.
void AXO_NT_ADS_Register() { EPA_LifeCycle_Register(axoAdsLifeCycle, nullptr, nullptr); }
void AXO_ADS_NameTranslator_Register() { EPA_LifeCycle_Register(axoAdsTranslatorLifeCycle, nullptr, nullptr); }
