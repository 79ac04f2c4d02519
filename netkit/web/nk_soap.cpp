// netkit/web/nk_soap.cpp — SOAP 1.1 envelopes: built, posted and read.
#include "netkit/web/nk_soap.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <strings.h>

#include <cstring>
#include <new>

#include "netkit/nk_xmlp.h"

namespace netkit {

namespace {
// Used only when writing: evalPacket matches a reply by local names and does not compare
// namespaces with this one.
constexpr const char kSoapEnvelopeNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
// One cap for both lists, applied when a count is set, when an entry is added and when reply
// elements are collected.
constexpr size_t kSoapMaxParams = 10000;

int soapCode(ResultKind k) { return static_cast<int>(k); }

// libxml2 keeps a declared prefix apart from the name, so <SOAP-ENV:Body> and <soap:Body> both
// give "Body". A null node gives "", which lets evalPacket pass the root in unchecked.
std::string soapLocal(const xmlNode* n) { return n != nullptr && n->name != nullptr ? reinterpret_cast<const char*>(n->name) : ""; }

// The search begins at n itself, so a loop must pass c->next to move on. Whitespace text and
// comments between elements are skipped.
const xmlNode* soapFirstElement(const xmlNode* n) {
  for (; n != nullptr; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return n;
  return nullptr;
}

// Joins the text of n and all its descendants with the markup dropped and entities resolved.
// libxml2 hands back an allocated copy, which has to be released with xmlFree.
std::string soapText(const xmlNode* n) {
  xmlChar* t = xmlNodeGetContent(n);
  std::string out = t != nullptr ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return out;
}

// Keeps the markup below n but not n's own tags: <a>x<b>1</b></a> gives x<b>1</b>. Text nodes are
// dumped too, and stay escaped.
std::string soapInner(xmlDoc* doc, const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    xmlBuffer* b = xmlBufferCreate();
    xmlNodeDump(b, doc, const_cast<xmlNode*>(c), 0, 0);
    out.append(reinterpret_cast<const char*>(xmlBufferContent(b)), static_cast<size_t>(xmlBufferLength(b)));
    xmlBufferFree(b);
  }
  return out;
}

// Looks at direct children only and returns the first match. A null parent simply finds nothing.
const xmlNode* soapChild(const xmlNode* parent, const char* local) {
  for (const xmlNode* c = parent != nullptr ? parent->children : nullptr; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && soapLocal(c) == local) return c;
  return nullptr;
}
}  // namespace

// The 9 is the length of "<!DOCTYPE", so shorter text never matches and the compare stays inside
// the string. The scan knows no XML context: the same characters inside a comment or CDATA section
// also count.
bool xmlHasDoctype(const std::string& text) {
  // Case-insensitive search for "<!DOCTYPE" anywhere: a declaration is refused wherever it is.
  const char* p = text.c_str();
  for (size_t i = 0; i + 9 <= text.size(); ++i)
    if (p[i] == '<' && p[i + 1] == '!' && strncasecmp(p + i + 2, "DOCTYPE", 7) == 0) return true;
  return false;
}

// The member order matters, because AddParam fills the struct by position. attrs is raw attribute
// text, written into the start tag as it stands.
struct SoapParam {
  std::string name, value, attrs;
};

// Request and reply share this state: packet holds the built envelope until sendPacket puts the
// reply there, and params holds the arguments until evalPacket replaces them with the reply's
// elements.
struct SoapClient::Soap {
  std::string actionURI, faultActor, faultCode, faultString, method, methodURI, returnValue, encoding, header, packet;
  // 0 treats parameter values as plain text, escaped on writing and stripped of markup on reading.
  // 1 and 2 are accepted and behave alike here: values are XML fragments both ways.
  int valueFormat = 0;
  std::vector<std::pair<std::string, std::string>> namespaces;
  std::vector<SoapParam> params;
  XMLpComponent xml{nullptr, nullptr};
  // True only after the reader in xml has accepted the current reply. XPath, the X* and Attr*
  // properties and the Attr method depend on it.
  bool parsed = false;
};

SoapClient::SoapClient(EventSink sink, void* owner) : HttpClient(sink, owner, kSOAPSDescription), m_soap(new Soap) {}
SoapClient::~SoapClient() { delete m_soap; }

// An integer property carries its number in length and value is not read; for the other kinds
// length is the byte count of value. Properties the base class knows go to it first.
int SoapClient::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  if (knowsProperty(info)) return HttpClient::setProperty(info, index, value, length);
  Soap& s = *m_soap;
  std::string text = value != nullptr && info.kind != ValueKind::integer ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  std::string name = info.name;
  const int bad = soapCode(ResultKind::badValue);
  auto indexed = [&](auto& list, size_t limit) -> bool { return index >= 0 && static_cast<size_t>(index) < list.size() && list.size() <= limit; };
  if (name == "ActionURI") s.actionURI = text;
  else if (name == "Method") s.method = text;
  else if (name == "MethodURI") s.methodURI = text;
  else if (name == "SOAPEncoding") s.encoding = text;
  else if (name == "SOAPHeader") s.header = text;
  else if (name == "SOAPPacket") s.packet = text;
  else if (name == "ValueFormat") {
    if (length < 0 || length > 2) return bad;
    s.valueFormat = length;
  } else if (name == "NamespaceCount") {
    if (length < 0 || static_cast<size_t>(length) > kSoapMaxParams) return bad;
    // Growing appends blank entries to be filled by index, and shrinking drops the tail.
    // buildPacket skips entries whose prefix is still blank.
    s.namespaces.resize(static_cast<size_t>(length));
  } else if (name == "NamespacePrefix" || name == "NamespaceURI") {
    if (!indexed(s.namespaces, kSoapMaxParams)) return soapCode(ResultKind::badIndex);
    (name == "NamespacePrefix" ? s.namespaces[static_cast<size_t>(index)].first : s.namespaces[static_cast<size_t>(index)].second) = text;
  } else if (name == "ParamCount") {
    if (length < 0 || static_cast<size_t>(length) > kSoapMaxParams) return bad;
    // Works like NamespaceCount: new entries start blank, and buildPacket leaves out parameters
    // without a name.
    s.params.resize(static_cast<size_t>(length));
  } else if (name == "ParamName" || name == "ParamValue" || name == "ParamAttrs") {
    if (!indexed(s.params, kSoapMaxParams)) return soapCode(ResultKind::badIndex);
    SoapParam& p = s.params[static_cast<size_t>(index)];
    (name == "ParamName" ? p.name : name == "ParamValue" ? p.value : p.attrs) = text;
  } else if (name == "XPath") {
    if (!s.parsed) return soapCode(ResultKind::noDocument);
    // Moves the reader's current element, which later X* and Attr* reads refer to. The reader's
    // own result code is passed on to the caller.
    return s.xml.flatSet(XMLp_Ids::kXPath, 0, reinterpret_cast<intptr_t>(text.c_str()), 0);
  } else {
    // Names that reach this point are described but have no setter, such as FaultCode or
    // ReturnValue.
    return soapCode(ResultKind::readOnlyProperty);
  }
  return 0;
}

// Numbers are returned through *length with a null pointer, text through answer(). The SOAP fields
// and lists can be read at any time, while the names after the parsed check need a loaded reply.
const void* SoapClient::getProperty(const PropertyInfo& info, int index, int* length) {
  if (knowsProperty(info)) return HttpClient::getProperty(info, index, length);
  Soap& s = *m_soap;
  std::string name = info.name;
  auto num = [&](int64_t v) -> const void* {
    *length = static_cast<int>(v);
    return nullptr;
  };
  // A null pointer stands for an index out of range: the error is recorded and the caller still
  // gets an empty text.
  auto listText = [&](const std::string* v) -> const void* {
    if (v == nullptr) {
      result(ResultKind::badIndex);
      return answer("", length);
    }
    return answer(*v, length);
  };
  bool inNs = index >= 0 && static_cast<size_t>(index) < s.namespaces.size();
  bool inParams = index >= 0 && static_cast<size_t>(index) < s.params.size();
  if (name == "ActionURI") return answer(s.actionURI, length);
  if (name == "FaultActor") return answer(s.faultActor, length);
  if (name == "FaultCode") return answer(s.faultCode, length);
  if (name == "FaultString") return answer(s.faultString, length);
  if (name == "Method") return answer(s.method, length);
  if (name == "MethodURI") return answer(s.methodURI, length);
  if (name == "ReturnValue") return answer(s.returnValue, length);
  if (name == "SOAPEncoding") return answer(s.encoding, length);
  if (name == "SOAPHeader") return answer(s.header, length);
  if (name == "SOAPPacket") return answer(s.packet, length);
  if (name == "ValueFormat") return num(s.valueFormat);
  if (name == "NamespaceCount") return num(static_cast<int64_t>(s.namespaces.size()));
  if (name == "NamespacePrefix") return listText(inNs ? &s.namespaces[static_cast<size_t>(index)].first : nullptr);
  if (name == "NamespaceURI") return listText(inNs ? &s.namespaces[static_cast<size_t>(index)].second : nullptr);
  if (name == "ParamCount") return num(static_cast<int64_t>(s.params.size()));
  if (name == "ParamName") return listText(inParams ? &s.params[static_cast<size_t>(index)].name : nullptr);
  if (name == "ParamValue") return listText(inParams ? &s.params[static_cast<size_t>(index)].value : nullptr);
  if (name == "ParamAttrs") return listText(inParams ? &s.params[static_cast<size_t>(index)].attrs : nullptr);
  // The reply's elements, through the XML reader.
  if (!s.parsed) {
    result(ResultKind::noDocument);
    return info.kind == ValueKind::integer ? num(0) : answer("", length);
  }
  // Copies the reader's text at once, so the result does not depend on later reader calls; XParent
  // relies on this when it moves the reader.
  auto xmlText = [&](int id, int at) -> std::string {
    const char* t = reinterpret_cast<const char*>(s.xml.flatGet(id, at, nullptr));
    return t != nullptr ? t : "";
  };
  if (name == "AttrCount") return num(s.xml.flatGet(XMLp_Ids::kAttrCount, 0, nullptr));
  if (name == "XChildren") return num(s.xml.flatGet(XMLp_Ids::kXChildren, 0, nullptr));
  if (name == "AttrName") return answer(xmlText(XMLp_Ids::kAttrName, index), length);
  if (name == "AttrNamespace") return answer(xmlText(XMLp_Ids::kAttrNamespace, index), length);
  if (name == "AttrPrefix") return answer(xmlText(XMLp_Ids::kAttrPrefix, index), length);
  if (name == "AttrValue") return answer(xmlText(XMLp_Ids::kAttrValue, index), length);
  if (name == "XElement") return answer(xmlText(XMLp_Ids::kXElement, 0), length);
  if (name == "XNamespace") return answer(xmlText(XMLp_Ids::kXNamespace, 0), length);
  if (name == "XPath") return answer(xmlText(XMLp_Ids::kXPath, 0), length);
  if (name == "XText") return answer(xmlText(XMLp_Ids::kXText, 0), length);
  if (name == "XPrefix") {
    // The prefix is cut from the element's name: "m:Price" gives "m", and a name without a colon
    // gives "".
    std::string e = xmlText(XMLp_Ids::kXElement, 0);
    size_t colon = e.find(':');
    return answer(colon == std::string::npos ? "" : e.substr(0, colon), length);
  }
  if (name == "XParent") {
    // The parent can only be read by moving the reader up, so the current path is saved first and
    // restored afterwards. Without the restore, reading this property would shift what XElement or
    // AttrValue answer next.
    std::string here = xmlText(XMLp_Ids::kXPath, 0);
    std::string parent;
    if (s.xml.flatSet(XMLp_Ids::kXPath, 0, reinterpret_cast<intptr_t>(".."), 0) == 0) {
      parent = xmlText(XMLp_Ids::kXElement, 0);
      s.xml.flatSet(XMLp_Ids::kXPath, 0, reinterpret_cast<intptr_t>(here.c_str()), 0);
    }
    return answer(here == "/" ? "" : parent, length);
  }
  result(ResultKind::unknownProperty);
  return answer("", length);
}

// With Method "Add", MethodURI "urn:calc" and a parameter a=1, the Body holds <m:Add
// xmlns:m="urn:calc"><m:a>1</m:a></m:Add>. The result replaces SOAPPacket, and without a Method
// the old packet is left as it was.
int SoapClient::buildPacket() {
  Soap& s = *m_soap;
  if (s.method.empty()) return result(ResultKind::badValue, "No Method");
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
  out += kSoapEnvelopeNs;
  out += "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  for (const auto& [prefix, uri] : s.namespaces)
    if (!prefix.empty()) out += " xmlns:" + prefix + "=\"" + xmlEscape(uri) + "\"";
  if (!s.encoding.empty()) out += " SOAP-ENV:encodingStyle=\"" + xmlEscape(s.encoding) + "\"";
  out += ">";
  // The header is inserted as raw XML, so it must be well formed and may use only prefixes
  // declared on the envelope or within itself.
  if (!s.header.empty()) out += "<SOAP-ENV:Header>" + s.header + "</SOAP-ENV:Header>";
  out += "<SOAP-ENV:Body><m:" + s.method + " xmlns:m=\"" + xmlEscape(s.methodURI) + "\">";
  for (const SoapParam& p : s.params) {
    if (p.name.empty()) continue;
    // A plain name joins the method's namespace: "a" becomes "m:a". A name with a colon is kept,
    // so "x:id" needs its prefix x among the namespaces.
    std::string tag = p.name.find(':') == std::string::npos ? "m:" + p.name : p.name;
    out += "<" + tag + (p.attrs.empty() ? "" : " " + p.attrs) + ">";
    // In format 0 the value a<b is sent as a&lt;b. In the other formats it goes out untouched and
    // has to be well-formed XML itself.
    out += s.valueFormat == 0 ? xmlEscape(p.value) : p.value;
    out += "</" + tag + ">";
  }
  out += "</m:" + s.method + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  s.packet = std::move(out);
  return result(ResultKind::ok);
}

// Posts whatever SOAPPacket holds, whether built or set by the caller. Without an ActionURI the
// action is made from the method: "urn:calc" and "Add" give "urn:calc#Add".
int SoapClient::sendPacket() {
  Soap& s = *m_soap;
  std::string action = !s.actionURI.empty() ? s.actionURI : s.methodURI + "#" + s.method;
  // The action is placed between quotes in a header line, so a quote would end the value early and
  // a line break would start another header.
  if (action.find_first_of("\r\n\"") != std::string::npos) return result(ResultKind::badValue, "ActionURI holds a line break or a quote");
  std::vector<std::string> headers = {"Content-Type: text/xml; charset=utf-8", "SOAPAction: \"" + action + "\""};
  int rc = perform("POST", "", &s.packet, &headers);
  // A fault comes with status 500: the packet is kept for EvalPacket.
  s.packet = replyBody();
  if (rc == static_cast<int>(ResultKind::httpStatus) && replyStatus() == 500 && !s.packet.empty()) return rc;
  return rc;
}

// Reads SOAPPacket, which may come from sendPacket or be set directly. The checks run from cheap
// to costly, and a fault is returned as serverRefused with its fields filled.
int SoapClient::evalPacket() {
  Soap& s = *m_soap;
  // Old results are dropped before the first check, so a reply that is refused cannot leave an
  // earlier call's values behind. The params stay until a reply without a fault has been found.
  s.faultActor.clear();
  s.faultCode.clear();
  s.faultString.clear();
  s.returnValue.clear();
  s.parsed = false;
  // Done before libxml2 sees the text, so no entity declarations are ever processed.
  if (xmlHasDoctype(s.packet)) return result(ResultKind::protocolError, "The reply declares a DOCTYPE");
  if (s.packet.size() > XMLpComponent::kMaxInput) return result(ResultKind::tooLarge, "The reply is too large");
  // NONET forbids fetching anything over the network; the other two flags keep libxml2 from
  // printing its own messages, as the result code reports the failure.
  xmlDoc* doc = xmlReadMemory(s.packet.data(), static_cast<int>(s.packet.size()), "reply.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return result(ResultKind::malformedXml, "The reply is not well-formed");
  // Frees the tree on every return below. Nothing kept in the state points into it, since the
  // helpers return copies.
  struct Freer {
    xmlDoc* d;
    ~Freer() { xmlFreeDoc(d); }
  } freer{doc};
  const xmlNode* env = xmlDocGetRootElement(doc);
  const xmlNode* body = soapLocal(env) == "Envelope" ? soapChild(env, "Body") : nullptr;
  if (body == nullptr) return result(ResultKind::protocolError, "The reply has no SOAP Body");
  void* values[2] = {s.packet.data(), nullptr};
  int lengths[2] = {static_cast<int>(s.packet.size()), 0};
  // The same text is loaded into the reader for XPath access, ahead of the fault check so that a
  // fault's details can be browsed too. If the reader refuses it, evaluation continues on the tree
  // and only the reader's properties stay unavailable.
  s.parsed = s.xml.flatDo(XMLp_Ids::kInput, 1, values, lengths) == 0;
  const xmlNode* first = soapFirstElement(body->children);
  if (first != nullptr && soapLocal(first) == "Fault") {
    if (const xmlNode* c = soapChild(first, "faultcode")) s.faultCode = soapText(c);
    if (const xmlNode* c = soapChild(first, "faultstring")) s.faultString = soapText(c);
    if (const xmlNode* c = soapChild(first, "faultactor")) s.faultActor = soapText(c);
    return result(ResultKind::serverRefused, ("SOAP fault: " + s.faultString).c_str());
  }
  s.params.clear();
  if (first != nullptr) {
    // Each element directly under the response element becomes one parameter. Reaching the cap
    // ends the loop without an error.
    for (const xmlNode* c = soapFirstElement(first->children); c != nullptr && s.params.size() < kSoapMaxParams; c = soapFirstElement(c->next)) {
      SoapParam p;
      p.name = soapLocal(c);
      p.value = s.valueFormat == 0 ? soapText(c) : soapInner(doc, c);
      s.params.push_back(std::move(p));
    }
    // <AddResponse><r>3</r></AddResponse> gives "3" from its first child, and
    // <AddResponse>3</AddResponse> gives "3" from its own text. An empty Body leaves the value
    // empty.
    s.returnValue = s.params.empty() ? soapText(first) : s.params[0].value;
  }
  return result(ResultKind::ok);
}

int SoapClient::callTyped(const MethodInfo& info, int n, void** values, int* lengths) {
  Soap& s = *m_soap;
  std::string name = info.name;
  // A missing or null argument reads as "", and text ends at its first NUL because the lengths are
  // not consulted.
  auto arg = [&](int k) { return k < n && values[k] != nullptr ? std::string(static_cast<const char*>(values[k])) : std::string(); };
  if (name == "AddNamespace") {
    if (s.namespaces.size() >= kSoapMaxParams) return soapCode(ResultKind::tooLarge);
    s.namespaces.emplace_back(arg(0), arg(1));
    return 0;
  }
  if (name == "AddParam") {
    if (s.params.size() >= kSoapMaxParams) return soapCode(ResultKind::tooLarge);
    // Attributes start empty and can be set afterwards through ParamAttrs at the new entry's
    // index.
    s.params.push_back({arg(0), arg(1), ""});
    return 0;
  }
  if (name == "Attr" || name == "Value") {
    std::string out;
    if (s.parsed && name == "Attr") {
      // Attr searches the attributes of the reader's current element, so the answer depends on the
      // last XPath set.
      int count = static_cast<int>(s.xml.flatGet(XMLp_Ids::kAttrCount, 0, nullptr));
      for (int k = 0; k < count; ++k) {
        const char* an = reinterpret_cast<const char*>(s.xml.flatGet(XMLp_Ids::kAttrName, k, nullptr));
        if (an != nullptr && arg(0) == an) {
          const char* av = reinterpret_cast<const char*>(s.xml.flatGet(XMLp_Ids::kAttrValue, k, nullptr));
          out = av != nullptr ? av : "";
        }
      }
    } else if (name == "Value") {
      // There is no early exit, so the last duplicate wins: a=1 followed by a=2 answers "2".
      // Before a reply is evaluated this searches the request's parameters, afterwards the
      // reply's.
      for (const SoapParam& p : s.params)
        if (p.name == arg(0)) out = p.value;
    }
    // An unknown name is not an error: the answer is then an empty text and the call returns 0.
    answerText(values, n, out.data(), out.size());
    return 0;
  }
  if (name == "BuildPacket") return buildPacket();
  if (name == "SendPacket") return sendPacket();
  if (name == "EvalPacket") return evalPacket();
  if (name == "SendRequest") {
    if (int rc = buildPacket(); rc != 0) return rc;
    int rc = sendPacket();
    // Status 500 is let through because SOAP 1.1 sends faults with it, and evalPacket then turns
    // the body into the fault fields. Other failures end the call before evaluation.
    if (rc != 0 && !(rc == static_cast<int>(ResultKind::httpStatus) && replyStatus() == 500)) return rc;
    return evalPacket();
  }
  if (name == "Reset") {
    s.actionURI.clear(); s.faultActor.clear(); s.faultCode.clear(); s.faultString.clear(); s.method.clear();
    s.methodURI.clear(); s.returnValue.clear(); s.encoding.clear(); s.header.clear(); s.packet.clear();
    // The reader is not emptied here; clearing parsed is what cuts off access to its document.
    s.namespaces.clear(); s.params.clear(); s.parsed = false; s.valueFormat = 0;
    return 0;
  }
  return HttpClient::callTyped(info, n, values, lengths);
}

}  // namespace netkit

NK_DEFINE_FLAT(SOAPS, netkit::SoapClient)
NK_DEFINE_MOCK(SOAPS)
