// netkit/web/nk_webdav.cpp — WebDAV requests and their multistatus replies.
#include "netkit/web/nk_webdav.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <new>

#include "netkit/web/nk_soap.h"

namespace netkit {

namespace {
// Entry cap for the resources and properties read from one reply and for the property and
// namespace lists a caller can build, so neither side can grow a list without end.
constexpr size_t kDavMaxEntries = 100000;
// 16 MiB, that is 16777216 bytes, which also keeps the size within the int that xmlReadMemory
// takes.
constexpr size_t kDavMaxReply = size_t{16} << 20;

int davCode(ResultKind k) { return static_cast<int>(k); }

// Matches by namespace URI and local name, so a server may use whatever prefix it likes: D:href
// and x:href are the same element when both prefixes stand for DAV:. A null node or an element
// without a namespace answers false.
bool davIs(const xmlNode* n, const char* local) {
  return n != nullptr && n->type == XML_ELEMENT_NODE && n->name != nullptr && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0 &&
         n->ns != nullptr && n->ns->href != nullptr && std::strcmp(reinterpret_cast<const char*>(n->ns->href), "DAV:") == 0;
}

// Joins the text of the node and all its descendants into a copy. The string libxml2 returns
// belongs to the caller, hence the xmlFree; no content gives an empty string.
std::string davText(const xmlNode* n) {
  xmlChar* t = xmlNodeGetContent(n);
  std::string out = t != nullptr ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return out;
}

// Looks at direct children only and answers the first match. A null parent answers null, so
// lookups can be chained without a check between them.
const xmlNode* davChild(const xmlNode* n, const char* local) {
  for (const xmlNode* c = n != nullptr ? n->children : nullptr; c != nullptr; c = c->next)
    if (davIs(c, local)) return c;
  return nullptr;
}
}  // namespace

// Walks multistatus, response, propstat and prop in that order, filling one DavResource per
// response and one DavProperty per property element. Both lists are emptied first, and each
// failing path leaves them empty, so a caller never sees entries of an earlier reply mixed with an
// error.
int davParseMultistatus(const std::string& text, std::vector<DavResource>& resources, std::vector<DavProperty>& properties) {
  resources.clear();
  properties.clear();
  // Has to come before xmlReadMemory, so that no declaration in the reply reaches the parser.
  if (xmlHasDoctype(text)) return davCode(ResultKind::protocolError);
  if (text.size() > kDavMaxReply) return davCode(ResultKind::tooLarge);
  // Without the recover option, a document that is not well formed gives null instead of a partial
  // tree. NONET keeps libxml2 off the network, and the other two flags stop it from printing to
  // stderr.
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "multistatus.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return davCode(ResultKind::malformedXml);
  const xmlNode* root = xmlDocGetRootElement(doc);
  int rc = 0;
  // The error is kept in rc instead of returned at once, because doc still has to be freed below;
  // the loop is skipped when rc is set.
  if (!davIs(root, "multistatus")) rc = davCode(ResultKind::protocolError);
  size_t responses = 0;
  for (const xmlNode* r = root != nullptr && rc == 0 ? root->children : nullptr; r != nullptr; r = r->next) {
    if (!davIs(r, "response")) continue;
    // Counted before the href check, so that the end of the function can tell a reply with no
    // responses from one whose responses were all unusable.
    ++responses;
    const xmlNode* href = davChild(r, "href");
    if (href == nullptr || resources.size() >= kDavMaxEntries) continue;
    DavResource res;
    res.uri = davText(href);
    // A response may hold several propstat groups, typically one for the properties found and one
    // for those missing, each with its own status for all properties inside it.
    for (const xmlNode* ps = r->children; ps != nullptr; ps = ps->next) {
      if (!davIs(ps, "propstat")) continue;
      // Looked up before the properties are read, since the status element usually follows prop in
      // the document.
      const xmlNode* st = davChild(ps, "status");
      std::string status = st != nullptr ? davText(st) : "";
      // The leading space ties the match to the code after the protocol version: "HTTP/1.1 200 OK"
      // matches, "HTTP/1.1 404 Not Found" does not. A missing status counts as not ok.
      bool ok = status.find(" 200") != std::string::npos;
      const xmlNode* prop = davChild(ps, "prop");
      for (const xmlNode* p = prop != nullptr ? prop->children : nullptr; p != nullptr; p = p->next) {
        if (p->type != XML_ELEMENT_NODE) continue;
        std::string local = reinterpret_cast<const char*>(p->name);
        bool dav = p->ns != nullptr && p->ns->href != nullptr && std::strcmp(reinterpret_cast<const char*>(p->ns->href), "DAV:") == 0;
        // Only DAV: properties with status 200 reach the resource's own fields. An empty
        // getcontentlength listed under a 404 therefore does not overwrite a value from the 200
        // group.
        if (dav && ok) {
          if (local == "displayname") res.displayName = davText(p);
          else if (local == "getcontentlength") res.contentLength = davText(p);
          else if (local == "getcontenttype") res.contentType = davText(p);
          else if (local == "getcontentlanguage") res.contentLanguage = davText(p);
          else if (local == "getlastmodified") res.lastModified = davText(p);
          else if (local == "resourcetype") res.collection = davChild(p, "collection") != nullptr;
        }
        // Properties that failed are listed too, with their status. The cap counts over all
        // responses together; once it is reached, the resource fields above are still filled.
        if (properties.size() < kDavMaxEntries) {
          DavProperty dp;
          dp.name = local;
          dp.namespaceURI = p->ns != nullptr && p->ns->href != nullptr ? reinterpret_cast<const char*>(p->ns->href) : "";
          dp.value = davText(p);
          dp.status = status;
          properties.push_back(std::move(dp));
        }
      }
    }
    resources.push_back(std::move(res));
  }
  xmlFreeDoc(doc);
  // A multistatus with no response at all is a valid empty answer and gives 0. With three
  // responses and no href in any of them, responses is 3, resources is empty and the answer is
  // protocolError.
  if (rc == 0 && responses > 0 && resources.empty()) rc = davCode(ResultKind::protocolError);
  return rc;
}

// The WebDAV state that lives between calls. The property list serves both directions: callers
// fill it for PROPPATCH and FindProperties, and each PROPFIND whose request succeeds replaces it
// with what the reply held.
struct WebDavClient::Dav {
  int depth = 0, lockTimeout = 0;
  std::string lockOwner, lockScope = "exclusive", lockTokens, lockType = "write";
  std::vector<std::pair<std::string, std::string>> namespaces;
  std::vector<DavProperty> properties;
  std::vector<DavResource> resources;
};

WebDavClient::WebDavClient(EventSink sink, void* owner) : HttpClient(sink, owner, kWebDAVSDescription), m_dav(new Dav) {}
WebDavClient::~WebDavClient() { delete m_dav; }

// Properties the web client knows go to it, the rest are matched by name here. An integer arrives
// in length, with value unused; a text arrives as value with length bytes.
int WebDavClient::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  if (knowsProperty(info)) return HttpClient::setProperty(info, index, value, length);
  Dav& d = *m_dav;
  std::string text = value != nullptr && info.kind != ValueKind::integer ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  std::string name = info.name;
  const int bad = davCode(ResultKind::badValue);
  bool lineBreak = text.find_first_of("\r\n") != std::string::npos;
  bool inProps = index >= 0 && static_cast<size_t>(index) < d.properties.size();
  bool inNs = index >= 0 && static_cast<size_t>(index) < d.namespaces.size();
  if (name == "Depth") {
    // The range matters beyond validation: depth is later used as an index into arrays of four
    // entries.
    if (length < 0 || length > 3) return bad;
    d.depth = length;
  } else if (name == "LockOwner") d.lockOwner = text;
  else if (name == "LockScope") {
    // The word becomes an element name in the LOCK body, as in <D:exclusive/>, and is not escaped
    // there, so only these two exact spellings are accepted.
    if (text != "exclusive" && text != "shared") return bad;
    d.lockScope = text;
  } else if (name == "LockTimeout") {
    if (length < 0) return bad;
    d.lockTimeout = length;
  } else if (name == "LockTokens") {
    // The token is placed as (<token>) in the If header and as <token> in Lock-Token. Brackets
    // would end it early and a line break would start another header.
    if (lineBreak || text.find_first_of("<>()") != std::string::npos) return bad;
    d.lockTokens = text;
  } else if (name == "LockType") {
    if (text != "write") return bad;
    d.lockType = text;
  } else if (name == "NamespaceCount") {
    if (length < 0 || static_cast<size_t>(length) > kDavMaxEntries) return bad;
    // Shrinking drops entries from the end. Growing adds empty pairs, which are left out of the
    // request until they get a prefix.
    d.namespaces.resize(static_cast<size_t>(length));
  } else if (name == "NamespacePrefix" || name == "NamespaceURI") {
    if (!inNs) return davCode(ResultKind::badIndex);
    (name == "NamespacePrefix" ? d.namespaces[static_cast<size_t>(index)].first : d.namespaces[static_cast<size_t>(index)].second) = text;
  } else if (name == "PropertyCount") {
    if (length < 0 || static_cast<size_t>(length) > kDavMaxEntries) return bad;
    // New entries have no name and operation 0, and entries without a name are skipped when a
    // request body is built.
    d.properties.resize(static_cast<size_t>(length));
  } else if (name == "PropertyAttr" || name == "PropertyName" || name == "PropertyNamespaceURI" || name == "PropertyValue") {
    if (!inProps) return davCode(ResultKind::badIndex);
    DavProperty& p = d.properties[static_cast<size_t>(index)];
    (name == "PropertyAttr" ? p.attr : name == "PropertyName" ? p.name : name == "PropertyNamespaceURI" ? p.namespaceURI : p.value) = text;
  } else if (name == "PropertyOperation") {
    if (!inProps) return davCode(ResultKind::badIndex);
    if (length < 0 || length > 2) return bad;
    d.properties[static_cast<size_t>(index)].operation = length;
  } else {
    // Names that can be read but not set end here, such as PropertyStatus and the Resource
    // properties.
    return davCode(ResultKind::readOnlyProperty);
  }
  return 0;
}

// Mirrors setProperty: an integer is answered through length with a null pointer, a text through
// answer(). An index out of range records badIndex and yields an empty text or 0.
const void* WebDavClient::getProperty(const PropertyInfo& info, int index, int* length) {
  if (knowsProperty(info)) return HttpClient::getProperty(info, index, length);
  Dav& d = *m_dav;
  std::string name = info.name;
  auto num = [&](int64_t v) -> const void* {
    *length = static_cast<int>(v);
    return nullptr;
  };
  // The three lookups are made once for whatever property is asked, so p and r may be null and
  // inNs false; each indexed branch below tests its own before using it.
  const DavProperty* p = index >= 0 && static_cast<size_t>(index) < d.properties.size() ? &d.properties[static_cast<size_t>(index)] : nullptr;
  const DavResource* r = index >= 0 && static_cast<size_t>(index) < d.resources.size() ? &d.resources[static_cast<size_t>(index)] : nullptr;
  bool inNs = index >= 0 && static_cast<size_t>(index) < d.namespaces.size();
  auto text = [&](bool present, const std::string& v) -> const void* {
    if (!present) {
      result(ResultKind::badIndex);
      return answer("", length);
    }
    return answer(v, length);
  };
  if (name == "Depth") return num(d.depth);
  if (name == "LockOwner") return answer(d.lockOwner, length);
  if (name == "LockScope") return answer(d.lockScope, length);
  if (name == "LockTimeout") return num(d.lockTimeout);
  if (name == "LockTokens") return answer(d.lockTokens, length);
  if (name == "LockType") return answer(d.lockType, length);
  if (name == "NamespaceCount") return num(static_cast<int64_t>(d.namespaces.size()));
  if (name == "NamespacePrefix") return text(inNs, inNs ? d.namespaces[static_cast<size_t>(index)].first : "");
  if (name == "NamespaceURI") return text(inNs, inNs ? d.namespaces[static_cast<size_t>(index)].second : "");
  if (name == "PropertyCount") return num(static_cast<int64_t>(d.properties.size()));
  if (name == "PropertyAttr") return text(p != nullptr, p != nullptr ? p->attr : "");
  if (name == "PropertyName") return text(p != nullptr, p != nullptr ? p->name : "");
  if (name == "PropertyNamespaceURI") return text(p != nullptr, p != nullptr ? p->namespaceURI : "");
  if (name == "PropertyStatus") return text(p != nullptr, p != nullptr ? p->status : "");
  if (name == "PropertyValue") return text(p != nullptr, p != nullptr ? p->value : "");
  if (name == "PropertyOperation") {
    if (p == nullptr) result(ResultKind::badIndex);
    return num(p != nullptr ? p->operation : 0);
  }
  if (name == "ResourceCount") return num(static_cast<int64_t>(d.resources.size()));
  if (name == "ResourceContentLanguage") return text(r != nullptr, r != nullptr ? r->contentLanguage : "");
  if (name == "ResourceContentLength") return text(r != nullptr, r != nullptr ? r->contentLength : "");
  if (name == "ResourceContentType") return text(r != nullptr, r != nullptr ? r->contentType : "");
  if (name == "ResourceDisplayName") return text(r != nullptr, r != nullptr ? r->displayName : "");
  if (name == "ResourceLastModified") return text(r != nullptr, r != nullptr ? r->lastModified : "");
  if (name == "ResourceURI") return text(r != nullptr, r != nullptr ? r->uri : "");
  result(ResultKind::unknownProperty);
  return answer("", length);
}

// Adds the held lock token to a request: token T gives "If: (<T>)". The headers come by value
// because this line may extend them. LOCK and UNLOCK call perform directly and so carry no If
// header.
int WebDavClient::request(const char* verb, const std::string& target, const std::string* body, std::vector<std::string> headers,
                          bool fromFile) {
  if (!m_dav->lockTokens.empty()) headers.push_back("If: (<" + m_dav->lockTokens + ">)");
  return perform(verb, target, body, &headers, fromFile);
}

// Sends a PROPFIND and loads the reply into the resource and property lists. If the request fails,
// both lists keep their earlier content; if the reply cannot be parsed, both end up empty.
int WebDavClient::propfind(const std::string& target, const std::string& body, const char* depth) {
  Dav& d = *m_dav;
  std::vector<std::string> headers = {"Content-Type: application/xml; charset=utf-8"};
  const char* depths[] = {nullptr, "0", "1", "infinity"};
  // A Depth set by the caller wins over the method's default. ListDirectory passes "1": with Depth
  // 0 it sends "Depth: 1", with Depth 3 it sends "Depth: infinity".
  const char* chosen = d.depth > 0 ? depths[d.depth] : depth;
  if (chosen != nullptr) headers.push_back(std::string("Depth: ") + chosen);
  int rc = request("PROPFIND", target, &body, headers);
  if (rc != 0) return rc;
  std::vector<DavProperty> found;
  // The reply is parsed into a separate list and moved in afterwards, while resources are filled
  // in place.
  int parsed = davParseMultistatus(replyBody(), d.resources, found);
  d.properties = std::move(found);
  if (parsed != 0) return result(parsed, "The multistatus reply cannot be read");
  return 0;
}

int WebDavClient::callTyped(const MethodInfo& info, int n, void** values, int* lengths) {
  Dav& d = *m_dav;
  std::string name = info.name;
  // Reads an argument as a C string, so it stops at the first zero byte. A missing or null
  // argument gives an empty string.
  auto arg = [&](int k) { return k < n && values[k] != nullptr ? std::string(static_cast<const char*>(values[k])) : std::string(); };
  // Text arguments can end up in header lines such as Destination, where a line break would start
  // a new header. Arguments of kind 'b' are not checked, since a body may hold line breaks.
  for (int k = 0; k < n; ++k)
    if (info.params != nullptr && info.params[k] == 't' && arg(k).find_first_of("\r\n") != std::string::npos)
      return result(ResultKind::badValue, "A line break in an argument");
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  // D is declared first and skipped in the loop, because declaring the same prefix twice on one
  // element makes the XML malformed.
  auto nsDecl = [&]() {
    std::string out = " xmlns:D=\"DAV:\"";
    for (const auto& [prefix, uri] : d.namespaces)
      if (!prefix.empty() && prefix != "D") out += " xmlns:" + prefix + "=\"" + xmlEscape(uri) + "\"";
    return out;
  };
  // A property's element: "prefix:local" as given, or the local name in its namespace.
  auto element = [&](const DavProperty& p, const std::string& inner) {
    // Three cases: "x:color" stays as it is and needs x among the namespaces; "displayname" with
    // no namespace becomes D:displayname; "color" in urn:x becomes <color xmlns="urn:x">. The
    // inner text must be escaped already, and an empty one gives a self-closed element.
    std::string tag = p.name.find(':') != std::string::npos ? p.name : (p.namespaceURI.empty() || p.namespaceURI == "DAV:" ? "D:" + p.name : p.name);
    std::string ns = p.name.find(':') == std::string::npos && !p.namespaceURI.empty() && p.namespaceURI != "DAV:"
                         ? " xmlns=\"" + xmlEscape(p.namespaceURI) + "\""
                         : "";
    return inner.empty() ? "<" + tag + ns + "/>" : "<" + tag + ns + ">" + inner + "</" + tag + ">";
  };
  if (name == "AddNamespace") {
    if (d.namespaces.size() >= kDavMaxEntries) return davCode(ResultKind::tooLarge);
    d.namespaces.emplace_back(arg(0), arg(1));
    return 0;
  }
  if (name == "GetProperty") {
    std::string want = arg(0), out;
    size_t colon = want.find(':');
    // Parsed properties are stored by local name, so "D:displayname" is also looked up as
    // "displayname". The first match wins, whichever resource it came from, and no match answers
    // an empty text.
    std::string local = colon == std::string::npos ? want : want.substr(colon + 1);
    for (const DavProperty& p : d.properties)
      if (p.name == local || p.name == want) {
        out = p.value;
        break;
      }
    answerText(values, n, out.data(), out.size());
    return 0;
  }
  if (name == "SetProperty") {
    std::string want = arg(0);
    // Compares the whole name, prefix included, unlike GetProperty. Setting the value also sets
    // operation 1, which queues the property for the next PatchProperties.
    for (DavProperty& p : d.properties)
      if (p.name == want) {
        p.value = arg(1);
        p.operation = 1;
        return 0;
      }
    if (d.properties.size() >= kDavMaxEntries) return davCode(ResultKind::tooLarge);
    DavProperty p;
    p.name = want;
    p.value = arg(1);
    p.operation = 1;
    d.properties.push_back(std::move(p));
    return 0;
  }
  // Puts every Dav field back to its default. The lock token is forgotten as well, and no UNLOCK
  // is sent for it.
  if (name == "Reset") {
    *m_dav = Dav();
    return 0;
  }
  if (name == "ListDirectory") return propfind(arg(0), head + "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", "1");
  if (name == "FindPropertyNames") return propfind(arg(0), head + "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>", "0");
  if (name == "FindProperties") {
    std::string props;
    // Asks for whatever the list holds at this moment, including properties left by an earlier
    // PROPFIND. Set PropertyCount to 0 first to ask for all of them.
    for (const DavProperty& p : d.properties)
      if (!p.name.empty()) props += element(p, "");
    std::string body = head + "<D:propfind" + nsDecl() + ">" + (props.empty() ? "<D:allprop/>" : "<D:prop>" + props + "</D:prop>") + "</D:propfind>";
    return propfind(arg(0), body, "0");
  }
  if (name == "PatchProperties") {
    std::string sets, removes;
    for (const DavProperty& p : d.properties) {
      if (p.name.empty()) continue;
      // Properties with operation 0, as those read from a reply have, are in neither group. A
      // removal carries just the name, since its value has no meaning.
      if (p.operation == 1) sets += element(p, xmlEscape(p.value));
      if (p.operation == 2) removes += element(p, "");
    }
    std::string body = head + "<D:propertyupdate" + nsDecl() + ">" + (sets.empty() ? "" : "<D:set><D:prop>" + sets + "</D:prop></D:set>") +
                       (removes.empty() ? "" : "<D:remove><D:prop>" + removes + "</D:prop></D:remove>") + "</D:propertyupdate>";
    int rc = request("PROPPATCH", arg(0), &body, {"Content-Type: application/xml; charset=utf-8"});
    if (rc != 0) return rc;
    std::vector<DavResource> ignored;
    std::vector<DavProperty> states;
    if (davParseMultistatus(replyBody(), ignored, states) == 0) {
      // The reply gives local names, so "x:color" in the list takes the status reported for
      // "color". The namespace is not compared.
      for (const DavProperty& s : states)
        for (DavProperty& p : d.properties)
          if (p.name == s.name || (p.name.find(':') != std::string::npos && p.name.substr(p.name.find(':') + 1) == s.name)) p.status = s.status;
    }
    // Runs after all statuses are stored, so the caller can see which properties failed. The first
    // status without 200 becomes the error text.
    for (const DavProperty& s : states)
      if (s.status.find(" 200") == std::string::npos) return result(ResultKind::serverRefused, s.status.c_str());
    return 0;
  }
  if (name == "MakeDirectory") return request("MKCOL", arg(0), nullptr, {});
  if (name == "DeleteResource") return request("DELETE", arg(0), nullptr, {});
  if (name == "GetResource") return request("GET", arg(0), nullptr, {});
  if (name == "PutResource") return request("PUT", arg(0), nullptr, {}, true);
  if (name == "PostToResource") {
    // Built from pointer and length instead of arg(), so that zero bytes in the data are kept.
    std::string data(values[1] != nullptr ? static_cast<const char*>(values[1]) : "", static_cast<size_t>(lengths[1]));
    return request("POST", arg(0), &data, {});
  }
  if (name == "CopyResource" || name == "MoveResource") {
    std::string dest = arg(1);
    if (dest.find("://") == std::string::npos) {
      // A path: on the source's server.
      CURLU* u = curl_url();
      std::string source = arg(0).empty() ? HttpClient::url() : arg(0);
      char* full = nullptr;
      // Setting a relative URL on a handle that already holds one resolves it against the first,
      // as a link on a page would be. From /a/b.txt, "/c/d.txt" gives /c/d.txt and "d.txt" gives
      // /a/d.txt on the same host. If any step fails, dest is sent as given.
      if (curl_url_set(u, CURLUPART_URL, source.c_str(), 0) == CURLUE_OK && curl_url_set(u, CURLUPART_URL, dest.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr)
        dest = full;
      curl_free(full);
      curl_url_cleanup(u);
    }
    std::vector<std::string> headers = {"Destination: " + dest};
    const char* depths[] = {nullptr, "0", "1", "infinity"};
    // With Depth 0 no header is sent and the server applies its own default.
    if (d.depth > 0) headers.push_back(std::string("Depth: ") + depths[d.depth]);
    return request(name == "CopyResource" ? "COPY" : "MOVE", arg(0), nullptr, headers);
  }
  if (name == "LockResource") {
    std::string body = head + "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:" + d.lockScope + "/></D:lockscope><D:locktype><D:" + d.lockType +
                       "/></D:locktype>" + (d.lockOwner.empty() ? "" : "<D:owner>" + xmlEscape(d.lockOwner) + "</D:owner>") + "</D:lockinfo>";
    // A lockTimeout of 600 gives "Timeout: Second-600"; 0 asks for a lock without expiry.
    std::vector<std::string> headers = {"Content-Type: application/xml; charset=utf-8",
                                        d.lockTimeout > 0 ? "Timeout: Second-" + std::to_string(d.lockTimeout) : "Timeout: Infinite"};
    const char* depths[] = {nullptr, "0", "1", "infinity"};
    if (d.depth > 0) headers.push_back(std::string("Depth: ") + depths[d.depth]);
    int rc = perform("LOCK", arg(0), &body, &headers);
    if (rc != 0) return rc;
    // The token: the Lock-Token header, else the reply's locktoken href.
    std::string token;
    std::string reply = replyBody();
    // Takes the text from the scheme up to the next tag, quote, space or line break:
    // "<D:href>opaquelocktoken:abc</D:href>" gives "opaquelocktoken:abc".
    size_t at = reply.find("opaquelocktoken:");
    if (at != std::string::npos) {
      size_t end = reply.find_first_of("<\" \r\n", at);
      token = reply.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    if (token.empty()) return result(ResultKind::protocolError, "The LOCK reply holds no lock token");
    // Replaced only after a successful LOCK with a token found, so a failed attempt leaves an
    // earlier token in place.
    d.lockTokens = token;
    return 0;
  }
  if (name == "UnLockResource") {
    if (d.lockTokens.empty()) return result(ResultKind::badValue, "No lock token");
    std::vector<std::string> headers = {"Lock-Token: <" + d.lockTokens + ">"};
    int rc = perform("UNLOCK", arg(0), nullptr, &headers);
    // The token is dropped only once the server has accepted the UNLOCK, so a failed call can be
    // repeated with it.
    if (rc == 0) d.lockTokens.clear();
    return rc;
  }
  // Methods not matched above, such as AddCookie and Config, are left to the web client.
  return HttpClient::callTyped(info, n, values, lengths);
}

}  // namespace netkit

NK_DEFINE_FLAT(WebDAVS, netkit::WebDavClient)
NK_DEFINE_MOCK(WebDAVS)
