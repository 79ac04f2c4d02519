// src/axo_nt/axo_nt_com.cpp — COM wrappers, VARIANT conversions and the two COM modules.
#include "src/axo_nt/axo_nt_com.h"

#include <string>
#include <vector>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"

namespace com = plat::com;

namespace {
// Lets scripts create COM objects, call their methods, read and write their properties and walk
// their collections. Script arguments become VARIANTs in AXO_COM_ToVariant, pass through
// axoComInvoke, and the answer returns through AXO_COM_FromVariant, which may wrap a new object or
// recurse into an array. Attribute access only binds a member name to the shared dispatch pointer;
// the COM call happens when that wrapper is called or an item is read or set. Enumerators hold
// their own COM position, so successive calls on one wrapper depend on each other. Failed results
// are raised as script errors, with the COM error description when there is one.
constexpr const char kAxoComSource[] = "axo_nt_com";

// `list` names the values the message text refers to, separated by commas, and stays empty for a
// fixed message. The function does not return, which is why some switch cases below end in it
// without a break.
[[noreturn]] void axoComRuntime(int line, const char* list, const char* text, std::initializer_list<AXO_ErrorValue> values = {}) {
  AXO_Raise(kAxoComSource, line, "RuntimeError", list, text, nullptr, values);
}

std::string axoComText(const AXO_Object& value) {
  std::string text;
  AXO_String_GetText(value, text);
  return text;
}

//! GetIDsOfNames of the member; failures raise under the member's name.
int32_t axoComDispid(com::Dispatch& dispatch, const std::string& name) {
  int32_t dispid = 0;
  // The member name takes the place of the API name, so the script error says which member could
  // not be found.
  AXO_COM_CheckResult(dispatch.getIDsOfNames(com::toUtf16(name), com::kLocaleSystemDefault, dispid), name.c_str());
  return dispid;
}

//! Invoke with the failure forms of DISP_E_EXCEPTION. `args` stay owned by the caller, so they
//! are freed on every path, also when this raises.
void axoComInvoke(com::Dispatch& dispatch, const std::string& name, uint16_t flags, std::vector<com::Variant>& args,
                  AXO_Object& result) {
  const int32_t dispid = axoComDispid(dispatch, name);
  com::DispParams params;
  // The parameters only point into `args`, so the vector must not be resized or destroyed before
  // invoke returns.
  params.args = args.empty() ? nullptr : args.data();
  params.argCount = static_cast<uint32_t>(args.size());
  // IDispatch requires the new value of a property put to be a named argument with this id.
  // `putId` is a local because namedArgs keeps its address until invoke returns.
  const int32_t putId = com::kDispidPropertyPut;
  if (flags == com::kDispatchPropertyPut) {
    params.namedArgs = &putId;
    params.namedCount = 1;
  }
  com::Variant answer;
  com::ExcepInfo exception;
  // A property put passes no place for an answer, so `answer` keeps its default state and is
  // converted as such below.
  const com::HRESULT code =
      dispatch.invoke(dispid, com::kLocaleSystemDefault, flags, params, flags == com::kDispatchPropertyPut ? nullptr : &answer,
                      &exception);
  // The most specific source wins: the server's own description, then its scode, then a general
  // message. A nonzero scode that is a success code passes AXO_COM_CheckResult and so also ends in
  // the general message.
  if (code == com::kDispException) {
    if (exception.description) {
      const std::string text = com::toUtf8(*exception.description);
      axoComRuntime(__LINE__, "FN_NAME,COM_ERR", "Exception calling '$FN_NAME' : $COM_ERR",
                    {AXO_ErrorValue::ofText("FN_NAME", name.c_str()), AXO_ErrorValue::ofText("COM_ERR", text.c_str())});
    }
    if (exception.scode != 0) AXO_COM_CheckResult(exception.scode, name.c_str());
    axoComRuntime(__LINE__, "FN_NAME,COM_ERR", "Exception calling '$FN_NAME' : $COM_ERR",
                  {AXO_ErrorValue::ofText("FN_NAME", name.c_str())});
  }
  AXO_COM_CheckResult(code, name.c_str());
  AXO_COM_FromVariant(answer, result);
}

// Turns an empty reference into a script error before it is dereferenced. The result is borrowed
// and stays valid only while a reference to the object is held.
com::Dispatch& axoComNeed(const com::Ref<com::Dispatch>& dispatch) {
  if (!dispatch) AXO_COM_RaiseSupportError(com::kPointer);
  return *dispatch.get();
}

void axoComVtError(int line, const char* text, int64_t vt) {
  axoComRuntime(line, "VT_TYPE", text, {AXO_ErrorValue::ofNumber("VT_TYPE", vt)});
}

//! A byte array as a list of integers between its bounds, inclusive.
void axoComByteList(com::SafeArray& array, AXO_Object& result) {
  // These starting bounds describe an empty range, the same form in which an array without
  // elements reports itself, and the loop then does not run.
  int32_t lower = 0, upper = -1;
  AXO_COM_CheckResult(com::safeArrayGetLBound(array, 1, lower), "SafeArrayGetLBound");
  AXO_COM_CheckResult(com::safeArrayGetUBound(array, 1, upper), "SafeArrayGetUBound");
  const uint8_t* data = nullptr;
  // The raw pointer is valid only until safeArrayUnaccessData, so the bytes are copied into the
  // list in between.
  AXO_COM_CheckResult(com::safeArrayAccessData(array, data), "SafeArrayAccessData");
  AXO_Object list;
  AXO_List_New(list, upper >= lower ? upper - lower + 1 : 0);
  // The index is 64 bits wide so that stepping past the largest 32-bit upper bound cannot
  // overflow.
  for (int64_t index = lower; index <= upper; ++index) {
    AXO_Object item;
    // The data pointer stands at the first element whatever the lower bound is: with bounds 5 to
    // 7, index 5 reads data[0] and index 7 reads data[2].
    AXO_Int_Set(item, data[index - lower]);
    AXO_List_Append(list, item);
  }
  AXO_COM_CheckResult(com::safeArrayUnaccessData(array), "SafeArrayUnaccessData");
  result = std::move(list);
}

void axoComDateText(com::Variant& value, AXO_Object& result) {
  // A date the conversion cannot write (out of range) gives None.
  if (com::failed(com::changeTypeToBstr(value))) {
    AXO_Object_SetNone(result);
    return;
  }
  AXO_String_Set(result, com::toUtf8(value.text));
}

//! The value of a directory property (IADsPropertyValue) by its ADSTYPE.
void axoComPropertyValue(com::PropertyValue& property, AXO_Object& result) {
  int32_t type = 0;
  // The type is asked for first because it decides which getter applies to the value.
  AXO_COM_CheckResult(property.getADsType(type), "get_ADsType");
  std::u16string text;
  int32_t number = 0;
  switch (type) {
    case 1:
      AXO_COM_CheckResult(property.getDNString(text), "get_DNString");
      AXO_String_Set(result, com::toUtf8(text));
      return;
    case 3:
      AXO_COM_CheckResult(property.getCaseIgnoreString(text), "get_CaseIgnoreString");
      AXO_String_Set(result, com::toUtf8(text));
      return;
    case 6:
      AXO_COM_CheckResult(property.getBoolean(number), "get_Boolean");
      AXO_Object_SetBool(result, number != 0);
      return;
    case 7:
      AXO_COM_CheckResult(property.getInteger(number), "get_Integer");
      AXO_Int_Set(result, number);
      return;
    case 8: {
      com::Variant octets;
      AXO_COM_CheckResult(property.getOctetString(octets), "get_OctetString");
      // Both tests are needed: the flag says that the variant claims to hold an array, the pointer
      // that there is one to dereference.
      if (!octets.array || (octets.vt & com::VT_ARRAY) == 0) AXO_COM_RaiseSupportError(com::kDispTypeMismatch);
      axoComByteList(*octets.array, result);
      return;
    }
    case 9: {
      com::Variant date;
      // getUTCTime fills only the number, so the type is set by hand for the text conversion to
      // read it as a date. A date that cannot be converted raises here, while axoComDateText gives
      // None.
      date.vt = com::VT_DATE;
      AXO_COM_CheckResult(property.getUTCTime(date.real), "get_UTCTime");
      AXO_COM_CheckResult(com::changeTypeToBstr(date), "VariantChangeType");
      AXO_String_Set(result, com::toUtf8(date.text));
      return;
    }
    case 10: {
      com::Ref<com::Dispatch> object;
      AXO_COM_CheckResult(property.getLargeInteger(object), "get_LargeInteger");
      com::Ref<com::LargeInteger> large;
      AXO_COM_CheckResult(com::query(object.get(), com::kIidLargeInteger, large), "QueryInterface");
      int32_t low = 0, high = 0;
      AXO_COM_CheckResult(large->getLowPart(low), "get_LowPart");
      AXO_COM_CheckResult(large->getHighPart(high), "get_HighPart");
      // The low part arrives signed but holds the lower 32 bits, so it is made unsigned before it
      // is widened. With high 1 and low -1 the result is 4294967296 + 4294967295 = 8589934591;
      // adding -1 directly would give 4294967295.
      AXO_Int_Set64(result, static_cast<int64_t>(high) * 4294967296LL + static_cast<int64_t>(static_cast<uint32_t>(low)));
      return;
    }
    case 11:
      axoComRuntime(__LINE__, "", "Cannot marhsal ADSTYPE_PROV_SPECIFIC");
    case 25:
      axoComRuntime(__LINE__, "", "Cannot marhsal ADSTYPE_NT_SECURITY_DESCRIPTOR");
    default:
      axoComRuntime(__LINE__, "ads_type", "Unhandled ADSTYPE for property value: $ads_type",
                    {AXO_ErrorValue::ofNumber("ads_type", type)});
  }
}
}  // namespace

// ---- Errors -------------------------------------------------------------------------------------

void AXO_COM_CheckResult(com::HRESULT code, const char* api) {
  // Success codes other than kOk pass too, so a caller that must tell them apart compares the code
  // itself.
  if (com::succeeded(code)) return;
  std::u16string description;
  // The description left by the failing object is preferred, since it says more than the general
  // text for the code. Taking it also matters to axoAdsEnumOf, which clears old text before its
  // own calls.
  const std::string decode = com::takeErrorInfo(description) ? com::toUtf8(description) : com::hresultMessage(code);
  AXO_Raise(kAxoComSource, __LINE__, "RuntimeError", "errno,decode", "$api [Errno $errno] $decode", nullptr,
            {AXO_ErrorValue::ofText("api", api), AXO_ErrorValue::ofNumber("errno", code),
             AXO_ErrorValue::ofText("decode", decode.c_str())});
}

void AXO_COM_RaiseSupportError(com::HRESULT code) {
  // Uses only the text for the code: these errors are found by the wrappers themselves, so no COM
  // object has described them.
  const std::string message = com::hresultMessage(code);
  axoComRuntime(__LINE__, "COM_ERROR", "COM Exception ($COM_ERROR)", {AXO_ErrorValue::ofText("COM_ERROR", message.c_str())});
}

// ---- Conversions --------------------------------------------------------------------------------

void AXO_COM_ToVariant(const AXO_Object& value, com::Variant& out) {
  // Type names are compared by address, not by characters, so a branch matches only when typeName
  // returns the shared constant itself.
  const char* type = value.typeName();
  if (type == kAxoStringType) {
    // UTF-8 straight to UTF-16: an ANSI code page step would lose what it cannot hold.
    out = com::Variant::ofText(com::toUtf16(axoComText(value)));
  } else if (type == kAxoIntType) {
    out = com::Variant::ofInt(com::VT_I4, static_cast<int32_t>(value.toInt()));
  } else if (type == kAxoFloatType) {
    double real = 0;
    AXO_Object_AsDouble(value, real);
    out = com::Variant::ofReal(com::VT_R8, real);
  } else if (type == kAxoNoneType) {
    // None goes out as VT_NULL rather than VT_EMPTY; in the other direction AXO_COM_FromVariant
    // turns both into None.
    out = com::Variant{};
    out.vt = com::VT_NULL;
  } else if (type == kAxoDictType) {
    axoComRuntime(__LINE__, "", "Can't marshal dicts to COM yet");
  } else if (type == kAxoListType || type == kAxoTupleType) {
    axoComRuntime(__LINE__, "", "Can't marshal lists or tuples to COM yet");
  } else if (type == kAxoCodeType) {
    axoComRuntime(__LINE__, "", "Can't marshal CodeType to COM");
  } else {
    // A null type name is replaced by a text, so the message can still be built.
    axoComRuntime(__LINE__, "type", "Failed to marhsall AXO type to COM: $type",
                  {AXO_ErrorValue::ofText("type", type != nullptr ? type : "NULL")});
  }
}

void AXO_COM_FromVariant(com::Variant& value, AXO_Object& result) {
  // The flag bits are handled before the switch, whose cases are plain types and would not match a
  // combined value.
  const uint16_t vt = value.vt;
  // A referenced VT_I4 is 0x4000 + 3, so the message shows 16387.
  if ((vt & com::VT_BYREF) != 0) axoComVtError(__LINE__, "Unabled to unmarshall variant type (vt=$VT_TYPE)", vt);
  if ((vt & com::VT_ARRAY) != 0) {
    // The mask leaves the element type: an array of VT_UI1 is 0x2011, which gives 0x11, or 17.
    const uint16_t element = vt & com::VT_TYPEMASK;
    if (!value.array) AXO_COM_RaiseSupportError(com::kPointer);
    com::SafeArray& array = *value.array;
    // Both byte types take the unsigned path, so -1 in a VT_I1 array comes out as 255, while a
    // single VT_I1 below keeps its sign.
    if (element == com::VT_I1 || element == com::VT_UI1) {
      axoComByteList(array, result);
      return;
    }
    if (element != com::VT_VARIANT) axoComVtError(__LINE__, "Unable to umarshal arrays of this type (vt=$VT_TYPE)", element);
    // The loop walks dimension 1 only, so an array with more dimensions is refused rather than
    // read in part.
    if (array.dimensions() != 1) axoComRuntime(__LINE__, "", "Cannot marshal arrays with more than 1 dimension yet");
    int32_t lower = 0, upper = -1;
    AXO_COM_CheckResult(com::safeArrayGetLBound(array, 1, lower), "SafeArrayGetLBound");
    AXO_COM_CheckResult(com::safeArrayGetUBound(array, 1, upper), "SafeArrayGetUBound");
    AXO_Object list;
    AXO_List_New(list, upper >= lower ? upper - lower + 1 : 0);
    for (int64_t index = lower; index <= upper; ++index) {
      // A fresh variant per element, so that its content is released before the next one is
      // fetched.
      com::Variant item;
      AXO_COM_CheckResult(com::safeArrayGetElement(array, static_cast<int32_t>(index), item), "SafeArrayGetElement");
      AXO_Object converted;
      // The recursion lets an element be an array or an object in turn; an element that cannot be
      // converted raises and no partial list is returned.
      AXO_COM_FromVariant(item, converted);
      AXO_List_Append(list, converted);
    }
    result = std::move(list);
    return;
  }
  switch (vt) {
    case com::VT_EMPTY:
    case com::VT_NULL: AXO_Object_SetNone(result); return;
    // Integers are cut to the width their type names before they are widened again, so sign and
    // range follow the type and not the wider storage field.
    case com::VT_I1: AXO_Int_Set(result, static_cast<int8_t>(value.integer)); return;
    case com::VT_I2: AXO_Int_Set(result, static_cast<int16_t>(value.integer)); return;
    case com::VT_I4: AXO_Int_Set(result, static_cast<int32_t>(value.integer)); return;
    case com::VT_UI1: AXO_Int_Set(result, static_cast<uint8_t>(value.integer)); return;
    case com::VT_UI2: AXO_Int_Set(result, static_cast<uint16_t>(value.integer)); return;
    // Needs the 64-bit setter, because values such as 4294967295 do not fit a signed 32-bit
    // integer.
    case com::VT_UI4: AXO_Int_Set64(result, static_cast<int64_t>(static_cast<uint32_t>(value.integer))); return;
    case com::VT_I8: AXO_Int_Set64(result, value.integer); return;
    case com::VT_R4: AXO_Float_Set(result, static_cast<double>(static_cast<float>(value.real))); return;
    case com::VT_R8: AXO_Float_Set(result, value.real); return;
    // COM writes true as -1, so the test is for nonzero, not for 1.
    case com::VT_BOOL: AXO_Object_SetBool(result, value.integer != 0); return;
    case com::VT_BSTR:
      // A null string gives None and an empty one gives "", so scripts can tell them apart.
      if (value.textNull) AXO_Object_SetNone(result);
      else AXO_String_Set(result, com::toUtf8(value.text));
      return;
    case com::VT_DATE: axoComDateText(value, result); return;
    case com::VT_DISPATCH: {
      if (!value.object) {
        AXO_Object_SetNone(result);
        return;
      }
      com::Ref<com::PropertyValue> property;
      // Tried before the plain dispatch wrapper: a directory property value also answers to
      // IDispatch, and wrapping it would hand the script an object in place of the value. A failed
      // query only means that this is some other object.
      if (com::succeeded(com::query(value.object.get(), com::kIidPropertyValue, property))) {
        axoComPropertyValue(*property.get(), result);
        return;
      }
      com::Ref<com::Dispatch> dispatch;
      AXO_COM_CheckResult(com::query(value.object.get(), com::kIidDispatch, dispatch), "QueryInterface");
      result = new AXO_COMDispatch(std::move(dispatch), AXO_Object());
      return;
    }
    case com::VT_UNKNOWN:
      if (!value.object) AXO_Object_SetNone(result);
      else result = new AXO_COMIUnknown(value.object);
      return;
    default: axoComVtError(__LINE__, "Unabled to unmarshall variant type (vt=$VT_TYPE)", vt);
  }
}

// ---- AXO_COMDispatch ----------------------------------------------------------------------------

void AXO_COMDispatch::__call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  // The name is set by __getattr__, so obj.Get("x") first makes a wrapper bound to "Get" and then
  // comes here. A wrapper without a name has nothing to call and gives None.
  if (m_name.isEmpty()) {
    AXO_Object_SetNone(result);
    return;
  }
  com::Dispatch& dispatch = axoComNeed(m_dispatch);
  // The last script argument first, as IDispatch takes them.
  const int32_t count = args.size();
  std::vector<com::Variant> variants(static_cast<size_t>(count));
  // With three arguments, the first goes into slot 2 and the last into slot 0.
  for (int32_t i = 0; i < count; ++i) AXO_COM_ToVariant(args.get(i), variants[static_cast<size_t>(count - 1 - i)]);
  axoComInvoke(dispatch, axoComText(m_name), com::kDispatchMethod, variants, result);
}

void AXO_COMDispatch::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t) {
  // Makes no COM call, so an unknown name shows only when the wrapper is called. A further
  // attribute replaces the name on the same object; it does not resolve through the earlier one.
  result = new AXO_COMDispatch(m_dispatch, name);
}

void AXO_COMDispatch::__getitem__(AXO_Object& result, const AXO_Object& key) {
  const std::string name = axoComText(key);
  // An empty name gives None before the dispatch pointer is checked, so this holds for an empty
  // wrapper too.
  if (name.empty()) {
    AXO_Object_SetNone(result);
    return;
  }
  std::vector<com::Variant> none;
  axoComInvoke(axoComNeed(m_dispatch), name, com::kDispatchPropertyGet, none, result);
}

void AXO_COMDispatch::__setitem__(const AXO_Object& key, const AXO_Object& value) {
  const std::string name = axoComText(key);
  com::Dispatch& dispatch = axoComNeed(m_dispatch);
  std::vector<com::Variant> one(1);
  // Converted before the member is looked up, so a value that COM cannot take raises without any
  // call to the object.
  AXO_COM_ToVariant(value, one[0]);
  AXO_Object ignored;
  axoComInvoke(dispatch, name, com::kDispatchPropertyPut, one, ignored);
}

void AXO_COMDispatch::str(AXO_TextSink& out, AXO_StackList&) {
  out.write("AXO_COMDispatch::");
  out.write(com::guidToString(com::kIidDispatch));
}

// ---- AXO_COM_ENUMVariant ------------------------------------------------------------------------

AXO_COM_ENUMVariant::AXO_COM_ENUMVariant(com::Ref<com::EnumVariant> enumerator)
    : AXO_ModuleType(kAxoComEnumVariantType), m_enum(std::move(enumerator)) {
  // These numbers are the cases of callMethod; scripts see only the names.
  registerMethod("Next", 0);
  registerMethod("Skip", 1);
  registerMethod("Reset", 2);
  registerMethod("All", 3);
}

// The wrapper can exist without an enumerator, as axoComCreateEnumerator makes it, so the methods
// reach `m_enum` through this check.
com::EnumVariant& AXO_COM_ENUMVariant::checked() const {
  if (!m_enum) AXO_COM_RaiseSupportError(com::kPointer);
  return *m_enum.get();
}

namespace {
// Without an argument the count is 1. The range is tested on the 64-bit value before it is
// narrowed, and the upper limit bounds the vector that Next allocates.
int32_t axoComCount(const AXO_Tuple& args, const char* name) {
  AXO_Tuple_CheckArgs(args, "|i", name);
  if (args.size() == 0) return 1;
  const int64_t n = args.get(0).toInt();
  if (n < 1 || n > kAxoComMaxNextCount)
    AXO_Raise(kAxoComSource, __LINE__, "ValueError", "count", "$count items: the count must be 1 to 65536", nullptr,
              {AXO_ErrorValue::ofNumber("count", n)});
  return static_cast<int32_t>(n);
}
}  // namespace

void AXO_COM_ENUMVariant::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case 0: {  // Next
      const int32_t n = axoComCount(args, "next");
      com::EnumVariant& e = checked();
      // Owned here: every VARIANT is cleared when this scope ends, also when a conversion raises.
      std::vector<com::Variant> items(static_cast<size_t>(n));
      uint32_t fetched = 0;
      // A short batch is not kOk either: with 3 items left, asking for 4 gives None rather than a
      // list of 3, and the fetched variants are released with the vector.
      if (e.next(static_cast<uint32_t>(n), items.data(), &fetched) != com::kOk) {
        AXO_Object_SetNone(result);
        return;
      }
      // A count of 1 gives the bare value, not a list with one item.
      if (n == 1) {
        AXO_COM_FromVariant(items[0], result);
        return;
      }
      AXO_Object list;
      AXO_List_New(list, n);
      for (com::Variant& item : items) {
        AXO_Object converted;
        AXO_COM_FromVariant(item, converted);
        AXO_List_Append(list, converted);
      }
      result = std::move(list);
      return;
    }
    case 1: {  // Skip
      const int32_t n = axoComCount(args, "skip");
      // Skipping past the end is reported by a success code, so it does not raise.
      AXO_COM_CheckResult(checked().skip(static_cast<uint32_t>(n)), "IEnumVARIANT::Skip");
      AXO_Object_SetNone(result);
      return;
    }
    case 2:  // Reset
      AXO_Tuple_CheckArgs(args, "", "reset");
      AXO_COM_CheckResult(checked().reset(), "IEnumVARIANT::Reset");
      AXO_Object_SetNone(result);
      return;
    case 3: {  // All
      AXO_Tuple_CheckArgs(args, "", "all");
      com::EnumVariant& e = checked();
      const com::HRESULT reset = e.reset();
      // An enumerator that cannot be reset is accepted, and the walk then starts at its current
      // position. Other reset failures raise.
      if (reset != com::kNotImpl) AXO_COM_CheckResult(reset, "Reset");
      AXO_Object tuple;
      AXO_Tuple_New(tuple);
      for (;;) {
        com::Variant item;
        uint32_t fetched = 0;
        // The walk ends at the first code other than kOk, whether that is the end of the items or
        // a failure.
        if (e.next(1, &item, &fetched) != com::kOk) break;
        AXO_Object converted;
        AXO_COM_FromVariant(item, converted);
        AXO_Tuple_Append(converted, tuple);
      }
      // Handed over only when complete: if a conversion raises, the caller's result is left as it
      // was.
      result = std::move(tuple);
      return;
    }
    default: AXO_RaiseNotSupported("AXO_COM_ENUMVariant method");
  }
}

// ---- Module functions ---------------------------------------------------------------------------

void AXO_COM_CreateObject(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "createObject");
  const std::string name = axoComText(args.get(0));
  // COM must be initialised on this thread before class lookup and creation.
  AXO_COM_CheckResult(com::coInitialize(), "CoInitialize");
  com::Guid clsid;
  // Names the step in error messages and shows which form of name the script passed.
  const char* creation = "CreateInstance(CLSID)";
  // A leading brace marks a class id in text form; other names, including an empty one, are looked
  // up as a ProgID.
  if (!name.empty() && name[0] == '{') {
    creation = "CreateInstance(guidstr)";
    AXO_COM_CheckResult(com::guidFromString(name, clsid), creation);
  } else {
    AXO_COM_CheckResult(com::clsidFromProgId(name, clsid), "CLSIDFromProgID");
  }
  com::Ref<com::Unknown> made;
  AXO_COM_CheckResult(com::createInstance(clsid, made), creation);
  // Puts the object into its running state before further interfaces are asked for.
  AXO_COM_CheckResult(com::oleRun(made.get()), creation);
  com::Ref<com::Unknown> unknown;
  AXO_COM_CheckResult(com::query(made.get(), com::kIidUnknown, unknown), creation);
  com::Ref<com::Dispatch> dispatch;
  AXO_COM_CheckResult(com::query(unknown.get(), com::kIidDispatch, dispatch), "QueryInterface");
  result = new AXO_COMDispatch(std::move(dispatch), AXO_Object());
}

void AXO_COM_GetEnum(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "new_enum");
  AXO_Object value = args.get(0);
  com::Ref<com::Unknown> source;
  if (auto* object = static_cast<AXO_COMDispatch*>(value.asType(kAxoComDispatchType))) {
    AXO_Object property;
    // _NewEnum is the usual collection property that returns an enumerator. If reading it fails,
    // the error is raised here; the fallback below covers only an answer that is not a wrapped
    // IUnknown.
    object->__getitem__(property, AXO_String_New("_NewEnum"));
    if (auto* unknown = static_cast<AXO_COMIUnknown*>(property.asType(kAxoComIUnknownType))) {
      source = unknown->unknown();
    } else {
      com::Ref<com::Unknown> own;
      // The object itself becomes the source, which works when it is its own enumerator; otherwise
      // the query for kIidEnumVariant below raises.
      AXO_COM_CheckResult(com::query(&axoComNeed(object->dispatch()), com::kIidUnknown, own), "QueryInterface");
      source = own;
    }
  } else if (auto* unknown = static_cast<AXO_COMIUnknown*>(value.asType(kAxoComIUnknownType))) {
    source = unknown->unknown();
  } else {
    axoComRuntime(__LINE__, "", "Object is neither IDispatch or IUnknown");
  }
  com::Ref<com::EnumVariant> enumerator;
  AXO_COM_CheckResult(com::query(source.get(), com::kIidEnumVariant, enumerator), "QueryInterface");
  result = new AXO_COM_ENUMVariant(std::move(enumerator));
}

namespace {
void axoComCreateEnumerator(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "bridge");
  // Holds no enumerator, so Next, Skip, Reset and All raise through checked() once their arguments
  // are accepted.
  result = new AXO_COM_ENUMVariant(com::Ref<com::EnumVariant>());
}

// Acts on start only, as does the hook below. The two are registered separately, so a host can
// offer one set of functions without the other.
void axoComLifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  AXO_OfferScriptFunction("axo.nt.com", "CreateObject", AXO_COM_CreateObject);
  AXO_OfferScriptFunction("axo.nt.com_enum", "get", AXO_COM_GetEnum);
}

void axoComEnumLifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.nt.resolver", "create", axoComCreateEnumerator);
}
}  // namespace

// Only hands over the hook; the script functions appear when it is called with `start` set.
void AXO_COM_Register() { EPA_LifeCycle_Register(axoComLifeCycle, nullptr, nullptr); }
void AXO_COM_ENUMVariant_Register() { EPA_LifeCycle_Register(axoComEnumLifeCycle, nullptr, nullptr); }
