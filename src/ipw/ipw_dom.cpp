// src/ipw/ipw_dom.cpp — the XML reader module and its component class.
#include "src/ipw/ipw_dom.h"

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"

namespace {
// Exposes an XML parser component to scripts and native callers. XMLp::dispatchEvent turns the
// component's raw event arrays into typed records for virtual handlers, of which IPW_DOM overrides
// only the error one. That handler stores the error, and raiseHeldError throws it after the
// component's call has returned. Callers feed text with call_input, move with an XPath, then read
// the current element's text, names and attributes through component properties.
constexpr char kIpwDomSource[] = "src/ipw/ipw_dom.cpp";

// The integer travels in the pointer value itself and is never dereferenced.
int domIntAt(void** values, int count, int k) {
  return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0;
}
// Missing and null entries both become an empty text, so handlers reached through dispatchEvent
// need no null test.
const char* domTextAt(void** values, int count, int k) {
  return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : "";
}

// The four values from kDomAttrName to kDomAttrValue must stay consecutive and in this order,
// because callMethod uses their offset as an array index.
enum DomMethod : int32_t {
  kDomConfig = 0, kDomReset, kDomInput, kDomXPath, kDomXChildren, kDomXNamespace, kDomXElement, kDomXText,
  kDomAttrCount, kDomAttrName, kDomAttrNamespace, kDomAttrPrefix, kDomAttrValue, kDomAttributes, kDomQueryText,
};

std::string domTextOf(const AXO_Object& value) {
  std::string out;
  AXO_Object_AsString(value, out);  // empty: "Null object passed to AXO_Object_AsString"
  return out;
}
}  // namespace

// The kind selects the record, whose fields are filled from the values by position. Unknown kinds
// answer 0, just as the default handlers do.
int XMLp::dispatchEvent(int kind, int count, void** values, int* lengths) {
  auto t = [&](int k) { return domTextAt(values, count, k); };
  auto i = [&](int k) { return domIntAt(values, count, k); };
  switch (kind) {
    // Only this event takes a length along; it is 0 when the component passes no lengths or no
    // values.
    case 1: { XMLpCharactersEvent e{t(0), lengths != nullptr && count > 0 ? lengths[0] : 0, 0}; return FireCharacters(e); }
    case 2: { XMLpCommentEvent e{t(0), 0}; return FireComment(e); }
    case 3: { XMLpEndElementEvent e{t(0), t(1), t(2), i(3), 0}; return FireEndElement(e); }
    case 4: { XMLpEndPrefixMappingEvent e{t(0), 0}; return FireEndPrefixMapping(e); }
    case 5: { XMLpErrorEvent e{i(0), t(1), 0}; return FireError(e); }
    case 6: { XMLpEvalEntityEvent e{t(0), t(1), 0}; return FireEvalEntity(e); }
    case 7: { XMLpIgnorableWhitespaceEvent e{t(0), 0}; return FireIgnorableWhitespace(e); }
    case 8: { XMLpMetaEvent e{t(0), 0}; return FireMeta(e); }
    case 9: { XMLpPIEvent e{t(0), 0}; return FirePI(e); }
    case 10: { XMLpSpecialSectionEvent e{t(0), t(1), 0}; return FireSpecialSection(e); }
    case 11: { XMLpStartElementEvent e{t(0), t(1), t(2), i(3), 0}; return FireStartElement(e); }
    case 12: { XMLpStartPrefixMappingEvent e{t(0), t(1), 0}; return FireStartPrefixMapping(e); }
    default: return 0;
  }
}

IPW_DOM::IPW_DOM(const netkit::Library& library) : AXO_ModuleType(kIpwDOMType), XMLp(library) {}

// Done here rather than left to a base class, so that an event fired during teardown would still
// find this class's handler and members alive.
IPW_DOM::~IPW_DOM() { destroyComponent(); }

void IPW_DOM::initialize() {
  registerMethod("config", kDomConfig);
  registerMethod("reset", kDomReset);
  registerMethod("input", kDomInput);
  registerMethod("xpath", kDomXPath);
  registerMethod("xtext", kDomXText);
  registerMethod("xnamespace", kDomXNamespace);
  registerMethod("xelement", kDomXElement);
  registerMethod("xchildren", kDomXChildren);
  registerMethod("attrcount", kDomAttrCount);
  registerMethod("attrname", kDomAttrName);
  registerMethod("attrnamespace", kDomAttrNamespace);
  registerMethod("attrprefix", kDomAttrPrefix);
  registerMethod("attrvalue", kDomAttrValue);
  registerMethod("attributes", kDomAttributes);
  registerMethod("querytext", kDomQueryText);
}

int IPW_DOM::FireError(XMLpErrorEvent& e) {
  // Held, not raised: the script error must not unwind through the parser.
  if (!m_errorHeld) {
    // The first error of a call wins; later ones are ignored until the flag is cleared. The
    // description is copied because it is used after the event has returned.
    m_errorHeld = true;
    m_errorCode = e.ErrorCode;
    m_errorText = e.Description != nullptr ? e.Description : "";
  }
  return 0;
}

void IPW_DOM::raiseHeldError() {
  if (!m_errorHeld) return;
  // Flag and text are cleared before the throw, so the next call does not raise the same error
  // again.
  m_errorHeld = false;
  std::string desc;
  desc.swap(m_errorText);
  AXO_Raise(kIpwDomSource, __LINE__, "RuntimeError", "code,desc", "IPW Error $code: $desc", "IPW Error %(code)s: %(desc)s",
            {AXO_ErrorValue::ofNumber("code", m_errorCode), AXO_ErrorValue::ofText("desc", desc.c_str())});
}

void IPW_DOM::call_input(const std::string& text) {
  // Drops any error left from earlier, so what is raised below belongs to this call.
  m_errorHeld = false;
  void* values[2] = {const_cast<char*>(text.c_str()), nullptr};
  int lengths[2] = {0, 0};
  int code = library().doCall(handle(), XMLp_Ids::kInput, 1, values, lengths);
  // Checked before the return code: when the parser reported an error itself, its code and
  // description reach the caller instead of the general library error.
  raiseHeldError();
  if (code != 0) IPW_Wrapper::RaiseLibraryError("IPW_DOM::call_input", code, library().lastError(handle()));
}

// Returns the component's code rather than raising it, since callers differ: call_xpath turns a
// refusal into an error, queryText ignores it. A held parser error is raised for both.
int IPW_DOM::setXPath(const std::string& path) {
  m_errorHeld = false;
  int code = library().set(handle(), XMLp_Ids::kXPath, 0, reinterpret_cast<intptr_t>(path.c_str()), 0);
  raiseHeldError();
  return code;
}

void IPW_DOM::call_xpath(const std::string& path) {
  int code = setXPath(path);
  if (code != 0) IPW_Wrapper::RaiseLibraryError("IPW_DOM::call_xpath", code, library().lastError(handle()));
}

// Reads each value and name at the same index of the element the reader currently stands on, so
// the path must be set first.
AXO_Dictionary IPW_DOM::getAttributes() {
  AXO_Dictionary dict;
  const netkit::Library& lib = library();
  int count = static_cast<int>(lib.get(handle(), XMLp_Ids::kAttrCount, 0, nullptr));
  for (int i = 0; i < count; ++i) {
    AXO_Object value;
    AXO_Object name;
    AXO_String_Set(value, reinterpret_cast<const char*>(lib.get(handle(), XMLp_Ids::kAttrValue, i, nullptr)));
    AXO_String_Set(name, reinterpret_cast<const char*>(lib.get(handle(), XMLp_Ids::kAttrName, i, nullptr)));
    dict.set(name, value);
  }
  return dict;
}

void IPW_DOM::queryText(AXO_Object& result, const std::string& path) {
  setXPath(path);  // a refused path keeps the current element
  AXO_String_Set(result, reinterpret_cast<const char*>(library().get(handle(), XMLp_Ids::kXText, 0, nullptr)));
}

void IPW_DOM::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  const netkit::Library& lib = library();
  netkit::Handle h = handle();
  // Both helpers read a property into result; text also takes an index, which matters for the
  // attribute properties and is 0 elsewhere.
  auto text = [&](int id, int index) {
    AXO_String_Set(result, reinterpret_cast<const char*>(lib.get(h, id, index, nullptr)));
  };
  auto number = [&](int id) { AXO_Int_Set(result, static_cast<int32_t>(lib.get(h, id, 0, nullptr))); };
  switch (method) {
    case kDomConfig: {
      std::string setting = domTextOf(args.get(0));
      // Slot 0 passes the setting in, and slot 1 holds the component's answer after the call.
      void* values[2] = {setting.data(), nullptr};
      int lengths[2] = {0, 0};
      lib.doCall(h, XMLp_Ids::kConfig, 1, values, lengths);
      AXO_String_Set(result, static_cast<const char*>(values[1]));
      return;
    }
    case kDomReset: {
      void* values[1] = {nullptr};
      int lengths[1] = {0};
      lib.doCall(h, XMLp_Ids::kReset, 0, values, lengths);
      // Cleared after the call, so an error reported during the reset itself is dropped, not
      // raised.
      m_errorHeld = false;
      return;
    }
    case kDomInput: call_input(domTextOf(args.get(0))); return;
    case kDomXPath:
      // Without an argument this answers the current path; with one it moves there and leaves
      // result untouched.
      if (args.size() == 0) {
        text(XMLp_Ids::kXPath, 0);
        return;
      }
      call_xpath(domTextOf(args.get(0)));
      return;
    case kDomXText: text(XMLp_Ids::kXText, 0); return;
    case kDomXNamespace: text(XMLp_Ids::kXNamespace, 0); return;
    case kDomXElement: text(XMLp_Ids::kXElement, 0); return;
    case kDomXChildren: number(XMLp_Ids::kXChildren); return;
    case kDomAttrCount: number(XMLp_Ids::kAttrCount); return;
    case kDomAttrName:
    case kDomAttrNamespace:
    case kDomAttrPrefix:
    case kDomAttrValue: {
      static const char* const names[] = {"attrname", "attrnamespace", "attrprefix", "attrvalue"};
      static const int ids[] = {XMLp_Ids::kAttrName, XMLp_Ids::kAttrNamespace, XMLp_Ids::kAttrPrefix, XMLp_Ids::kAttrValue};
      // Offset into both arrays: kDomAttrPrefix is two past kDomAttrName, so k is 2 and selects
      // "attrprefix" and its property id. A new entry must go into both arrays at the same
      // position.
      int k = method - kDomAttrName;
      AXO_Tuple_CheckArgs(args, "i", names[k]);
      text(ids[k], args.get(0).toInt32());
      return;
    }
    case kDomAttributes:
      AXO_Tuple_CheckArgs(args, "", "attributes");
      result = getAttributes().getObject();
      return;
    case kDomQueryText: {
      AXO_Tuple_CheckArgs(args, "s", "querytext");
      queryText(result, domTextOf(args.get(0)));
      return;
    }
    default:
      return;
  }
}

// Each call makes a new, independent reader; unlike the console module, no registry of names is
// kept.
void IPW_DOM_Create(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) { result = new IPW_DOM(); }

void IPW_DOM_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  // Only the start has work to do; nothing is undone when the lifecycle stops.
  if (start) AXO_OfferScriptFunction("ipw.dom", "create", IPW_DOM_Create);
}

void IPW_DOM_Register() { EPA_LifeCycle_Register(IPW_DOM_Lifecycle, nullptr, nullptr); }
