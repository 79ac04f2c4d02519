// netkit/nk_xmlp.cpp — the XML reader over libxml2 and its path navigator.
#include "netkit/nk_xmlp.h"


#include <cstdlib>
#include <cstring>
#include <new>

#include "netkit/nk_libxml.h"

namespace netkit {

namespace {
using XP = XMLp_Ids;
// Result codes travel as plain int through the component interface; this helper is for the places
// that hand a code back directly instead of going through result().
int xmlpCode(ResultKind kind) { return static_cast<int>(kind); }

xmlNodePtr asNode(void* p) { return static_cast<xmlNodePtr>(p); }

// The null test lets callers walk parent links to the top. The document node above the root has a
// different type, and that is what ends the upward loop in the XPath answer.
bool isElement(xmlNodePtr n) { return n != nullptr && n->type == XML_ELEMENT_NODE; }

std::string qualifiedName(xmlNodePtr n) {
  std::string name;
  if (n->ns != nullptr && n->ns->prefix != nullptr) {
    name = reinterpret_cast<const char*>(n->ns->prefix);
    name += ':';
  }
  name += reinterpret_cast<const char*>(n->name);
  return name;
}

// A step with a colon is compared with prefix and name as written, so "x:item" needs the prefix x
// in the document, whatever namespace it stands for. A step without a colon is compared with the
// local name alone and so matches a prefixed element too.
bool nameMatches(xmlNodePtr n, const std::string& step) {
  if (step == "*") return true;
  if (step.find(':') != std::string::npos) return qualifiedName(n) == step;
  return step == reinterpret_cast<const char*>(n->name);
}

//! The index-th (1-based) child element of `parent` that the step names; null when none.
xmlNodePtr childNamed(xmlNodePtr parent, const std::string& step, long index) {
  // seen grows only when the type and name tests have both passed, so the index counts matching
  // elements and skips text and other names. With the children a, b, a, step "a" and index 2 give
  // the third child.
  long seen = 0;
  for (xmlNodePtr c = parent->children; c != nullptr; c = c->next)
    if (isElement(c) && nameMatches(c, step) && ++seen == index) return c;
  return nullptr;
}

// Collects text depth first in document order: an element holding "x", a child with "y", then "z"
// gives "xyz". Comments, processing instructions and unsubstituted entity references are other
// node types and add nothing.
void takeText(xmlNodePtr n, std::string& out) {
  for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content != nullptr) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      takeText(c, out);
    }
  }
}
}  // namespace

XMLpComponent::~XMLpComponent() { clear(); }

const PropertyInfo* XMLpComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kXMLpProperties / sizeof kXMLpProperties[0]);
  return kXMLpProperties;
}

const MethodInfo* XMLpComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kXMLpMethods / sizeof kXMLpMethods[0]);
  return kXMLpMethods;
}

void XMLpComponent::clear() {
  // The elements live inside the document's tree, so freeing it would leave m_current dangling;
  // both pointers are therefore reset together. moveTo takes a null m_doc as "no document".
  if (m_doc != nullptr) xmlApi().freeDoc(static_cast<xmlDocPtr>(m_doc));
  m_doc = nullptr;
  m_current = nullptr;
}

int XMLpComponent::input(const char* text, size_t length) {
  // This bound comes first because the length is later narrowed to int for parseChunk; 16 MiB fits
  // easily.
  if (length > kMaxInput) return result(ResultKind::tooLarge);
  if (length == 0) {
    std::string message = "Document is empty";
    void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(XML_ERR_DOCUMENT_EMPTY)), message.data(), nullptr};
    int lengths[3] = {0, static_cast<int>(message.size()), 0};
    fire(XP::kEventError, 2, values, lengths);
    return result(ResultKind::malformedXml, message.c_str());
  }
  if (!xmlApi().loaded) return result(ResultKind::unsupportedFormat, kXmlMissingText);
  xmlParserCtxtPtr ctxt = xmlApi().createPushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
  if (ctxt == nullptr) return result(ResultKind::tooLarge, "Out of memory");
  // No network, no DTD, no entity substitution: outside text cannot make us read anything.
  xmlApi().ctxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  // The final argument 1 tells the push parser that this chunk is also the last, so an unfinished
  // document is reported here as an error rather than waiting for more input.
  xmlApi().parseChunk(ctxt, text, static_cast<int>(length), 1);
  xmlDocPtr doc = ctxt->myDoc;
  bool good = ctxt->wellFormed != 0 && doc != nullptr && xmlApi().docGetRootElement(doc) != nullptr;
  int errorCode = 0;
  std::string message;
  if (!good) {
    // The error record belongs to the parser context, so its code and text are copied before the
    // context is freed below. Trailing line breaks are cut first to keep the added "(line N)" on
    // the same line as the message.
    const xmlError* e = xmlApi().ctxtGetLastError(ctxt);
    errorCode = e != nullptr && e->code != 0 ? e->code : 4;
    message = e != nullptr && e->message != nullptr ? e->message : "Document is empty";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (e != nullptr && e->line > 0) message += " (line " + std::to_string(e->line) + ")";
    if (doc != nullptr) xmlApi().freeDoc(doc);
    doc = nullptr;
  }
  // Freeing a parser context does not free the tree it built. By now the tree has either been
  // freed as bad or is held by doc alone, so the context lets go of it.
  ctxt->myDoc = nullptr;
  xmlApi().freeParserCtxt(ctxt);
  if (!good) {
    void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(errorCode)), message.data(), nullptr};
    int lengths[3] = {0, static_cast<int>(message.size()), 0};
    fire(XP::kEventError, 2, values, lengths);
    return result(ResultKind::malformedXml, message.c_str());
  }
  // The old document goes only now, when a complete new one is in hand; the failure paths above
  // return before reaching this point and leave m_doc and m_current as they were.
  clear();
  m_doc = doc;
  m_current = xmlApi().docGetRootElement(doc);
  return result(ResultKind::ok);
}

int XMLpComponent::moveTo(const std::string& path) {
  if (m_doc == nullptr) return result(ResultKind::noDocument);
  xmlNodePtr root = xmlApi().docGetRootElement(static_cast<xmlDocPtr>(m_doc));
  // The walk runs on the local `at`, and m_current is assigned only after the last step, so a path
  // that fails halfway leaves the position unchanged.
  xmlNodePtr at = asNode(m_current);
  size_t i = 0;
  bool atDocument = false;  // above the root element, where only the root's step can follow
  if (!path.empty() && path[0] == '/') {
    atDocument = true;
    i = 1;
  }
  // i moves to one past each slash, and after the last step to size + 1, which ends the loop. An
  // empty path makes one pass with an empty step and stays at the current element.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string step = path.substr(i, slash - i);
    i = slash + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (atDocument || at == root) return result(ResultKind::noSuchElement, ("No element at " + path).c_str());
      at = at->parent;
      continue;
    }
    long index = 1;
    size_t open = step.find('[');
    if (open != std::string::npos) {
      if (step.back() != ']' || open == 0) return result(ResultKind::noSuchElement, ("Bad step in " + path).c_str());
      // For "b[2]" the bracket is at 1 and the size is 4, so one character from position 2 is
      // taken: "2". The step is then cut back to "b". "b[]", "b[0]" and "b[2x]" are refused as bad
      // indexes, "[2]" as a bad step.
      std::string number = step.substr(open + 1, step.size() - open - 2);
      char* end = nullptr;
      index = std::strtol(number.c_str(), &end, 10);
      if (number.empty() || *end != 0 || index < 1) return result(ResultKind::noSuchElement, ("Bad index in " + path).c_str());
      step.resize(open);
    }
    xmlNodePtr next = nullptr;
    // The root has no sibling elements, so the first step of an absolute path can only name the
    // root itself, with index 1. "/a[2]" therefore finds nothing.
    if (atDocument) {
      if (index == 1 && nameMatches(root, step)) next = root;
      atDocument = false;
    } else {
      next = childNamed(at, step, index);
    }
    if (next == nullptr) return result(ResultKind::noSuchElement, ("No element at " + path).c_str());
    at = next;
  }
  // atDocument is still set when no step followed the leading slash, as in "/" or "/."; the root
  // element is then the target.
  m_current = atDocument ? root : at;
  return result(ResultKind::ok);
}

void* XMLpComponent::attribute(int index) const {
  if (m_current == nullptr || index < 0) return nullptr;
  int k = 0;
  for (xmlAttrPtr a = asNode(m_current)->properties; a != nullptr; a = a->next)
    if (k++ == index) return a;
  return nullptr;
}

const void* XMLpComponent::answer(const std::string& text, int* length) {
  // The returned pointer refers to m_answer, so the next text property read through this function
  // overwrites it; callers must copy the bytes before that.
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

int XMLpComponent::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  if (info.id != XP::kXPath) return xmlpCode(ResultKind::readOnlyProperty);
  // A null value becomes the empty path, which moves nowhere and succeeds when a document is
  // loaded.
  std::string path = value != nullptr ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  return moveTo(path);
}

const void* XMLpComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  xmlNodePtr cur = asNode(m_current);
  switch (info.id) {
    // Integer properties return a null pointer and put the number in *length; error codes for a
    // bad index or an unknown property take the same route.
    case XP::kAttrCount: {
      int n = 0;
      if (cur != nullptr)
        for (xmlAttrPtr a = cur->properties; a != nullptr; a = a->next) ++n;
      *length = n;
      return nullptr;
    }
    case XP::kXChildren: {
      int n = 0;
      if (cur != nullptr)
        for (xmlNodePtr c = cur->children; c != nullptr; c = c->next) n += isElement(c) ? 1 : 0;
      *length = n;
      return nullptr;
    }
    case XP::kAttrName:
    case XP::kAttrNamespace:
    case XP::kAttrPrefix:
    case XP::kAttrValue: {
      auto* a = static_cast<xmlAttrPtr>(attribute(index));
      if (a == nullptr) {
        *length = xmlpCode(ResultKind::badIndex);
        return nullptr;
      }
      if (info.id == XP::kAttrName) return answer(reinterpret_cast<const char*>(a->name), length);
      if (info.id == XP::kAttrNamespace)
        return answer(a->ns != nullptr && a->ns->href != nullptr ? reinterpret_cast<const char*>(a->ns->href) : "", length);
      if (info.id == XP::kAttrPrefix)
        return answer(a->ns != nullptr && a->ns->prefix != nullptr ? reinterpret_cast<const char*>(a->ns->prefix) : "", length);
      // The value is a list of nodes under the attribute, joined here into a newly allocated
      // string that must be freed after copying. An empty attribute can give null, which is
      // answered as "".
      xmlChar* v = xmlApi().nodeListGetString(static_cast<xmlDocPtr>(m_doc), a->children, 1);
      std::string text = v != nullptr ? reinterpret_cast<const char*>(v) : "";
      xmlApi().free(v);
      return answer(text, length);
    }
    case XP::kXElement: return answer(cur != nullptr ? qualifiedName(cur) : std::string(), length);
    case XP::kXNamespace:
      return answer(cur != nullptr && cur->ns != nullptr && cur->ns->href != nullptr ? reinterpret_cast<const char*>(cur->ns->href) : "",
                    length);
    case XP::kXText: {
      std::string text;
      if (cur != nullptr) takeText(cur, text);
      return answer(text, length);
    }
    case XP::kXPath: {
      // Built from the current element upward, each step being put in front of the text so far.
      // The position counts earlier siblings with the same local name and the same namespace
      // record; it is written only above 1, so the first c in the second b reads "/a/b[2]/c".
      std::string path;
      for (xmlNodePtr n = cur; isElement(n); n = n->parent) {
        long position = 1;
        for (xmlNodePtr s = n->prev; s != nullptr; s = s->prev)
          if (isElement(s) && xmlApi().strEqual(s->name, n->name) && s->ns == n->ns) ++position;
        std::string step = "/" + qualifiedName(n);
        if (position > 1) step += "[" + std::to_string(position) + "]";
        path.insert(0, step);
      }
      return answer(path, length);
    }
    default:
      *length = xmlpCode(ResultKind::unknownProperty);
      return nullptr;
  }
}

int XMLpComponent::callMethod(const MethodInfo&, int, const char* const*) { return xmlpCode(ResultKind::unknownMethod); }

int XMLpComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  switch (info.id) {
    case XP::kConfig: {
      // No setting is known here, so every call is refused. The message names only the part before
      // the equals sign: "Mode=1" gives "Unknown setting Mode".
      std::string setting = values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      answerText(values, n, "", 0);
      return result(ResultKind::badConfig, ("Unknown setting " + setting.substr(0, setting.find('='))).c_str());
    }
    case XP::kInput: {
      // The length is found with strlen, so the document ends at the first NUL byte. A null
      // argument counts as an empty document and takes the error path of input().
      const char* text = values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      return input(text, std::strlen(text));
    }
    case XP::kReset:
      clear();
      return result(ResultKind::ok);
    default:
      return xmlpCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(XMLp, netkit::XMLpComponent)
