// netkit/web/nk_rss.cpp — feeds read and written, OPML lists read.
#include "netkit/web/nk_rss.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "netkit/web/nk_soap.h"

namespace netkit {

namespace {
// Bounds the text given to the parser and, nearly, what rssReadFile takes in. 16 << 20 is 16777216
// bytes, so the cast to int for xmlReadMemory in rssRead cannot overflow; keep that in mind when
// raising it.
constexpr size_t kRssMaxText = size_t{16} << 20;
// Parsing stops collecting at this many items, while ItemCount and AddItem refuse to go beyond it.
constexpr size_t kRssMaxItems = 100000;
// Namespace names are compared as plain strings and never fetched, so they must stay exactly as
// they are, down to the trailing slash or hash.
constexpr const char kRss10Ns[] = "http://purl.org/rss/1.0/";
constexpr const char kRdfNs[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

int rssCode(ResultKind k) { return static_cast<int>(k); }

// One row ties a key of RssEntry::fields to the element it is read from. Two rows may name the
// same element: category fills Category from its text and CategoryDomain from its domain
// attribute.
struct RssMap {
  const char* field;
  const char* element;
  const char* attr;  //!< "" for the element's text
};
// The keys equal the property names without their "Channel" prefix, since setProperty and
// getProperty cut that prefix off and look up the rest. rssWrite also walks this table, so the row
// order is the order of the optional channel elements in the output.
constexpr RssMap kRssChannelMap[] = {
    {"Category", "category", ""}, {"CategoryDomain", "category", "domain"}, {"Copyright", "copyright", ""},
    {"Description", "description", ""}, {"Docs", "docs", ""}, {"Generator", "generator", ""}, {"Language", "language", ""},
    {"LastBuildDate", "lastBuildDate", ""}, {"Link", "link", ""}, {"ManagingEditor", "managingEditor", ""},
    {"PubDate", "pubDate", ""}, {"SkipDays", "skipDays", ""}, {"SkipHours", "skipHours", ""}, {"Title", "title", ""},
    {"Ttl", "ttl", ""}, {"WebMaster", "webMaster", ""}};
// These land in the channel's own fields; the "Image" prefix keeps an image's title or link from
// overwriting the channel's. Only element text is used for them, so attr stays empty.
constexpr RssMap kRssImageMap[] = {{"ImageDescription", "description", ""}, {"ImageHeight", "height", ""}, {"ImageLink", "link", ""},
                                   {"ImageTitle", "title", ""}, {"ImageUrl", "url", ""}, {"ImageWidth", "width", ""}};
// Used for reading only: rssWriteItem spells out its elements itself, so a row added here needs a
// matching line there to be written back. The keys are the property names without "Item".
constexpr RssMap kRssItemMap[] = {
    {"Title", "title", ""}, {"Link", "link", ""}, {"Description", "description", ""}, {"Author", "author", ""},
    {"Category", "category", ""}, {"CategoryDomain", "category", "domain"}, {"Comments", "comments", ""},
    {"EnclosureUrl", "enclosure", "url"}, {"EnclosureLength", "enclosure", "length"}, {"EnclosureType", "enclosure", "type"},
    {"Guid", "guid", ""}, {"GuidIsPermaLink", "guid", "isPermaLink"}, {"PubDate", "pubDate", ""}, {"Source", "source", ""},
    {"SourceURL", "source", "url"}};

std::string rssName(const xmlNode* n) { return n->name != nullptr ? reinterpret_cast<const char*>(n->name) : ""; }
std::string rssNs(const xmlNode* n) { return n->ns != nullptr && n->ns->href != nullptr ? reinterpret_cast<const char*>(n->ns->href) : ""; }
// Gathers the text of the element and all its descendants, with inner markup dropped. libxml2
// returns an allocated copy, which is released here once it is in the string.
std::string rssText(const xmlNode* n) {
  xmlChar* t = xmlNodeGetContent(n);
  std::string out = t != nullptr ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return out;
}
// A missing attribute and an empty one both come back as "", so callers cannot tell them apart.
std::string rssAttr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  std::string out = v != nullptr ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}
//! An element of the feed's own vocabulary: no namespace, or RSS 1.0's.
bool rssOwn(const xmlNode* n) {
  std::string ns = rssNs(n);
  return ns.empty() || ns == kRss10Ns;
}

// Fills one entry from the children of a channel or an item. Own elements go to fields through the
// map, foreign prefixed ones go to extras as "prefix:local", and own elements without a row are
// ignored. When an element repeats, the last one wins in fields, while extras keep each
// occurrence.
void rssReadEntry(const xmlNode* e, const RssMap* map, size_t count, RssEntry& out, xmlDoc* doc, bool item) {
  for (const xmlNode* c = e->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    std::string local = rssName(c);
    if (!rssOwn(c)) {
      // A foreign element that uses a default namespace has no prefix to build a name from, so it
      // is passed over. The count of 1000 bounds the extras of each entry.
      if (c->ns != nullptr && c->ns->prefix != nullptr && out.extras.size() < 1000)
        out.extras.emplace_back(std::string(reinterpret_cast<const char*>(c->ns->prefix)) + ":" + local, rssText(c));
      continue;
    }
    // The channel's image is a nested element, so its children are read through their own map. In
    // an item the name has no such meaning and falls through to the item map.
    if (!item && local == "image") {
      for (const xmlNode* i = c->children; i != nullptr; i = i->next)
        if (i->type == XML_ELEMENT_NODE)
          for (const RssMap& m : kRssImageMap)
            if (rssName(i) == m.element) out.fields[m.field] = rssText(i);
      continue;
    }
    // The loop runs through all rows without stopping at a match, because one element may feed
    // several fields: enclosure fills EnclosureUrl, EnclosureLength and EnclosureType.
    for (size_t k = 0; k < count; ++k)
      if (local == map[k].element) out.fields[map[k].field] = *map[k].attr ? rssAttr(c, map[k].attr) : rssText(c);
  }
  if (item) {
    if (out.fields.count("Guid") != 0 && out.fields.count("GuidIsPermaLink") == 0) out.fields["GuidIsPermaLink"] = "true";
    // Keeps the item's markup so that ItemXML can answer it while the feed is unchanged. The dump
    // must happen here, as the document is freed at the end of rssParse.
    xmlBuffer* b = xmlBufferCreate();
    xmlNodeDump(b, doc, const_cast<xmlNode*>(e), 0, 0);
    out.fields["XML"].assign(reinterpret_cast<const char*>(xmlBufferContent(b)), static_cast<size_t>(xmlBufferLength(b)));
    xmlBufferFree(b);
  }
}

// Answers a document the caller must free with xmlFreeDoc, or null with the reason in *code. Feeds
// and OPML lists both enter through here, so the same limits hold for both.
xmlDoc* rssRead(const std::string& text, int* code) {
  *code = 0;
  // Text with a document type is refused before libxml2 sees it, so no entity declarations reach
  // the parser. XML_PARSE_NONET below also keeps the parser from loading anything over the
  // network.
  if (xmlHasDoctype(text)) *code = rssCode(ResultKind::protocolError);
  else if (text.size() > kRssMaxText) *code = rssCode(ResultKind::tooLarge);
  if (*code != 0) return nullptr;
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "feed.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) *code = rssCode(ResultKind::malformedXml);
  return doc;
}

// Finds the first child element with this local name, whatever its namespace. A null parent
// answers null, which lets calls be nested, as in the search for head and then title, and lets
// rssParse call it before checking the root.
const xmlNode* rssChild(const xmlNode* n, const char* local) {
  for (const xmlNode* c = n != nullptr ? n->children : nullptr; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && rssName(c) == local) return c;
  return nullptr;
}

// Empty text writes nothing, so unset fields leave no empty elements behind. Only the text is
// escaped; the tag goes out as given and must already be a valid name.
void rssElement(std::string& out, const std::string& tag, const std::string& text) {
  if (!text.empty()) out += "<" + tag + ">" + xmlEscape(text) + "</" + tag + ">\n";
}

std::string rssField(const RssEntry& e, const char* name) {
  auto it = e.fields.find(name);
  return it != e.fields.end() ? it->second : "";
}

void rssWriteExtras(std::string& out, const RssEntry& e) {
  for (const auto& [name, value] : e.extras) rssElement(out, name, value);
}

// Appends one item. The RDF form carries title, link, description and the extras only; the other
// fields are written in the plain form alone.
void rssWriteItem(std::string& out, const RssEntry& e, bool rdf) {
  if (rdf) {
    out += "<item rdf:about=\"" + xmlEscape(rssField(e, "Link")) + "\">\n";
    rssElement(out, "title", rssField(e, "Title"));
    rssElement(out, "link", rssField(e, "Link"));
    rssElement(out, "description", rssField(e, "Description"));
    rssWriteExtras(out, e);
    out += "</item>\n";
    return;
  }
  out += "<item>\n";
  for (const char* f : {"Title", "Link", "Description", "Author"}) {
    std::string tag = f;
    // Adding 32 turns an ASCII capital into its small letter: 'T' is 84 and becomes 't', 116, so
    // "Title" gives "title". This works only for names that start with a capital and need no other
    // change.
    tag[0] = static_cast<char>(tag[0] + 32);
    rssElement(out, tag, rssField(e, f));
  }
  if (!rssField(e, "Category").empty()) {
    std::string domain = rssField(e, "CategoryDomain");
    out += "<category" + (domain.empty() ? "" : " domain=\"" + xmlEscape(domain) + "\"") + ">" + xmlEscape(rssField(e, "Category")) + "</category>\n";
  }
  rssElement(out, "comments", rssField(e, "Comments"));
  if (!rssField(e, "EnclosureUrl").empty())
    out += "<enclosure url=\"" + xmlEscape(rssField(e, "EnclosureUrl")) + "\" length=\"" + xmlEscape(rssField(e, "EnclosureLength")) +
           "\" type=\"" + xmlEscape(rssField(e, "EnclosureType")) + "\"/>\n";
  if (!rssField(e, "Guid").empty()) {
    std::string perma = rssField(e, "GuidIsPermaLink");
    // The attribute is written only for false, since RSS 2.0 takes a guid without it as a
    // permanent link.
    bool no = perma == "false" || perma == "0";
    out += std::string("<guid") + (no ? " isPermaLink=\"false\"" : "") + ">" + xmlEscape(rssField(e, "Guid")) + "</guid>\n";
  }
  rssElement(out, "pubDate", rssField(e, "PubDate"));
  if (!rssField(e, "Source").empty())
    out += "<source url=\"" + xmlEscape(rssField(e, "SourceURL")) + "\">" + xmlEscape(rssField(e, "Source")) + "</source>\n";
  rssWriteExtras(out, e);
  out += "</item>\n";
}
}  // namespace

// Clears the feed before reading, so on an error it does not hold its former content. Callers that
// want to keep their feed parse into a local one and move it over only when the answer is 0.
int rssParse(const std::string& text, RssFeed& feed) {
  feed = RssFeed();
  int code = 0;
  xmlDoc* doc = rssRead(text, &code);
  if (doc == nullptr) return code;
  const xmlNode* root = xmlDocGetRootElement(doc);
  const xmlNode* channel = rssChild(root, "channel");
  if (root == nullptr || channel == nullptr || (rssName(root) != "rss" && rssName(root) != "RDF")) {
    xmlFreeDoc(doc);
    return rssCode(ResultKind::protocolError);
  }
  bool rdf = rssName(root) == "RDF";
  std::string v = rssAttr(root, "version");
  // The version numbers are 1 for 0.91, 2 for 0.92, 3 for any other or missing version of an rss
  // root, and 4 for RDF. rssWrite turns them back into text.
  feed.version = rdf ? 4 : v == "0.91" ? 1 : v == "0.92" ? 2 : 3;
  // Collects only prefixed namespaces declared on the root element. The RDF one is left out
  // because rssWrite declares it itself, and a second declaration would make the output
  // ill-formed.
  for (const xmlNs* ns = root->nsDef; ns != nullptr; ns = ns->next)
    if (ns->prefix != nullptr && ns->href != nullptr && std::strcmp(reinterpret_cast<const char*>(ns->href), kRdfNs) != 0)
      feed.namespaces.emplace_back(reinterpret_cast<const char*>(ns->prefix), reinterpret_cast<const char*>(ns->href));
  rssReadEntry(channel, kRssChannelMap, sizeof kRssChannelMap / sizeof kRssChannelMap[0], feed.channel, doc, false);
  // In RSS 1.0 the items stand beside the channel under the root; in the other versions they are
  // inside it.
  const xmlNode* itemsParent = rdf ? root : channel;
  for (const xmlNode* c = itemsParent->children; c != nullptr && feed.items.size() < kRssMaxItems; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || rssName(c) != "item" || !rssOwn(c)) continue;
    RssEntry e;
    rssReadEntry(c, kRssItemMap, sizeof kRssItemMap / sizeof kRssItemMap[0], e, doc, true);
    feed.items.push_back(std::move(e));
  }
  xmlFreeDoc(doc);
  return 0;
}

// Builds the whole document from the fields and extras, never from the raw text, so elements the
// parser ignored are not in the result.
std::string rssWrite(const RssFeed& feed) {
  bool rdf = feed.version == 4;
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  std::string decls;
  for (const auto& [prefix, uri] : feed.namespaces)
    if (!prefix.empty() && prefix != "rdf") decls += " xmlns:" + prefix + "=\"" + xmlEscape(uri) + "\"";
  const RssEntry& c = feed.channel;
  if (rdf) {
    out += std::string("<rdf:RDF xmlns:rdf=\"") + kRdfNs + "\" xmlns=\"" + kRss10Ns + "\"" + decls + ">\n";
    out += "<channel rdf:about=\"" + xmlEscape(rssField(c, "Link")) + "\">\n";
    rssElement(out, "title", rssField(c, "Title"));
    rssElement(out, "link", rssField(c, "Link"));
    rssElement(out, "description", rssField(c, "Description"));
    rssWriteExtras(out, c);
    out += "<items><rdf:Seq>\n";
    // RSS 1.0 lists its items in the channel by address, and each must match the rdf:about of an
    // item. Both are taken from the item's Link.
    for (const RssEntry& i : feed.items) out += "<rdf:li resource=\"" + xmlEscape(rssField(i, "Link")) + "\"/>\n";
    out += "</rdf:Seq></items>\n</channel>\n";
    for (const RssEntry& i : feed.items) rssWriteItem(out, i, true);
    out += "</rdf:RDF>\n";
    return out;
  }
  // Versions 0 and 3 both give "2.0".
  const char* version = feed.version == 1 ? "0.91" : feed.version == 2 ? "0.92" : "2.0";
  out += std::string("<rss version=\"") + version + "\"" + decls + ">\n<channel>\n";
  // These three are required in an RSS channel, so they are written even when empty, without the
  // help of rssElement, which would leave them out.
  for (const char* f : {"Title", "Link", "Description"}) {
    std::string tag = f;
    tag[0] = static_cast<char>(tag[0] + 32);
    out += "<" + tag + ">" + xmlEscape(rssField(c, f)) + "</" + tag + ">\n";
  }
  for (const RssMap& m : kRssChannelMap) {
    std::string f = m.field;
    // Skips what was written above and rows that stand for attributes. CategoryDomain goes out
    // with its category instead.
    if (f == "Title" || f == "Link" || f == "Description" || f == "CategoryDomain" || *m.attr) continue;
    if (f == "Category" && !rssField(c, "Category").empty()) {
      std::string domain = rssField(c, "CategoryDomain");
      out += "<category" + (domain.empty() ? "" : " domain=\"" + xmlEscape(domain) + "\"") + ">" + xmlEscape(rssField(c, "Category")) + "</category>\n";
      continue;
    }
    rssElement(out, m.element, rssField(c, m.field));
  }
  // The children are gathered first, so that the image element appears only if at least one of
  // them has text.
  std::string image;
  for (const RssMap& m : kRssImageMap) rssElement(image, m.element, rssField(c, m.field));
  if (!image.empty()) out += "<image>\n" + image + "</image>\n";
  rssWriteExtras(out, c);
  for (const RssEntry& i : feed.items) rssWriteItem(out, i, false);
  out += "</channel>\n</rss>\n";
  return out;
}

// The client's state in two forms: the parsed feed and the text it came from. RSSData answers raw
// while changed is false, so a feed that was only read comes back byte for byte; after an edit it
// is rebuilt from feed. Code that alters feed must set changed, or the edit will not show in
// RSSData.
struct RssClient::Rss {
  RssFeed feed;
  std::string raw;  //!< the text last read, until the feed is changed
  bool changed = false;
  std::string opmlTitle;
  std::vector<std::map<std::string, std::string>> outlines;
};

RssClient::RssClient(EventSink sink, void* owner) : HttpClient(sink, owner, kRSSSDescription), m_rss(new Rss) {}
RssClient::~RssClient() { delete m_rss; }

namespace {
bool rssReadFile(const std::string& name, std::string& out) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char buffer[65536];
  // Reading stops soon after the limit is passed, by at most one buffer of 65536 bytes. The text
  // is then longer than kRssMaxText, and rssRead answers tooLarge instead of parsing a cut-off
  // file.
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && out.size() <= kRssMaxText) out.append(buffer, n);
  std::fclose(f);
  return true;
}

//! The entry a property name or a GetProperty path addresses.
RssEntry* rssEntryOf(RssFeed& feed, std::string& name) {
  // A path without "item[" addresses the channel and leaves name as it is. "item[2]/dc:creator"
  // addresses the third item, as indexes start at 0, and leaves "dc:creator" in name. The pointer
  // refers into the items vector and is valid only until that vector changes.
  if (name.compare(0, 5, "item[") != 0) return &feed.channel;
  size_t close = name.find("]/");
  if (close == std::string::npos) return nullptr;
  long index = std::strtol(name.c_str() + 5, nullptr, 10);
  if (index < 0 || static_cast<size_t>(index) >= feed.items.size()) return nullptr;
  name = name.substr(close + 2);
  return &feed.items[static_cast<size_t>(index)];
}
}  // namespace

// Properties the HTTP client knows go to it; the rest act on the feed. An integer property has its
// value in length, not behind value, which is why text stays empty for that kind.
int RssClient::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  if (knowsProperty(info)) return HttpClient::setProperty(info, index, value, length);
  Rss& r = *m_rss;
  std::string text = value != nullptr && info.kind != ValueKind::integer ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  std::string name = info.name;
  const int bad = rssCode(ResultKind::badValue);
  bool inItems = index >= 0 && static_cast<size_t>(index) < r.feed.items.size();
  if (name == "RSSData") {
    RssFeed feed;
    // Parsed into a local feed so that text which cannot be read leaves the current feed and its
    // raw text in place.
    int rc = rssParse(text, feed);
    if (rc != 0) return rc;
    r.feed = std::move(feed);
    r.raw = text;
    r.changed = false;
    return 0;
  }
  r.changed = true;
  if (name == "RSSVersion") {
    if (length < 0 || length > 4) return bad;
    r.feed.version = length;
  } else if (name.compare(0, 7, "Channel") == 0) {
    // The suffix becomes the field key, so ChannelTitle sets "Title", the same key the channel map
    // uses.
    r.feed.channel.fields[name.substr(7)] = text;
  } else if (name == "ItemCount") {
    // ItemCount and ItemXML must be tested before the general "Item" prefix further down, which
    // would otherwise take them for fields. A smaller count drops items from the end, a larger one
    // appends empty ones.
    if (length < 0 || static_cast<size_t>(length) > kRssMaxItems) return bad;
    r.feed.items.resize(static_cast<size_t>(length));
  } else if (name == "ItemXML") {
    if (!inItems) return rssCode(ResultKind::badIndex);
    // The item is wrapped in a minimal feed so that the ordinary parser can read it. The feed's
    // namespaces are declared on the wrapper because prefixes such as dc: would otherwise be
    // unknown there. Exactly one item must result.
    std::string decls;
    for (const auto& [prefix, uri] : r.feed.namespaces) decls += " xmlns:" + prefix + "=\"" + xmlEscape(uri) + "\"";
    RssFeed one;
    int rc = rssParse("<rss version=\"2.0\"" + decls + "><channel>" + text + "</channel></rss>", one);
    if (rc != 0 || one.items.size() != 1) return rc != 0 ? rc : bad;
    r.feed.items[static_cast<size_t>(index)] = std::move(one.items[0]);
  } else if (name.compare(0, 4, "Item") == 0) {
    if (!inItems) return rssCode(ResultKind::badIndex);
    // Fields hold text only, so an integer property is stored as "true" or "false"; getProperty
    // turns "true" or "1" back into 1.
    std::string v = info.kind == ValueKind::integer ? (length != 0 ? "true" : "false") : text;
    r.feed.items[static_cast<size_t>(index)].fields[name.substr(4)] = v;
  } else if (name == "NamespaceCount") {
    if (length < 0 || length > 1000) return bad;
    r.feed.namespaces.resize(static_cast<size_t>(length));
  } else if (name == "NamespacePrefix" || name == "NamespaceURI") {
    if (index < 0 || static_cast<size_t>(index) >= r.feed.namespaces.size()) return rssCode(ResultKind::badIndex);
    (name == "NamespacePrefix" ? r.feed.namespaces[static_cast<size_t>(index)].first : r.feed.namespaces[static_cast<size_t>(index)].second) = text;
  } else {
    return rssCode(ResultKind::readOnlyProperty);
  }
  return 0;
}

const void* RssClient::getProperty(const PropertyInfo& info, int index, int* length) {
  if (knowsProperty(info)) return HttpClient::getProperty(info, index, length);
  Rss& r = *m_rss;
  std::string name = info.name;
  bool inItems = index >= 0 && static_cast<size_t>(index) < r.feed.items.size();
  // An integer answer travels in *length with a null pointer as the return value, the counterpart
  // of how setProperty receives it.
  auto num = [&](int64_t v) -> const void* {
    *length = static_cast<int>(v);
    return nullptr;
  };
  if (name == "RSSData") return answer(r.changed || r.raw.empty() ? rssWrite(r.feed) : r.raw, length);
  if (name == "RSSVersion") return num(r.feed.version);
  if (name.compare(0, 7, "Channel") == 0) return answer(rssField(r.feed.channel, name.substr(7).c_str()), length);
  if (name == "ItemCount") return num(static_cast<int64_t>(r.feed.items.size()));
  if (name.compare(0, 4, "Item") == 0) {
    if (!inItems) {
      result(ResultKind::badIndex);
      return info.kind == ValueKind::integer ? num(0) : answer("", length);
    }
    const RssEntry& e = r.feed.items[static_cast<size_t>(index)];
    if (name == "ItemXML") {
      std::string one;
      rssWriteItem(one, e, false);
      // The stored markup is answered only while nothing in the feed has changed. The flag covers
      // the whole feed, so an edit to one item makes every item's ItemXML come from its fields, in
      // the plain RSS form.
      return answer(e.fields.count("XML") != 0 && !r.changed ? rssField(e, "XML") : one, length);
    }
    std::string v = rssField(e, name.substr(4).c_str());
    if (info.kind == ValueKind::integer) return num(v == "true" || v == "1" ? 1 : 0);
    return answer(v, length);
  }
  if (name == "NamespaceCount") return num(static_cast<int64_t>(r.feed.namespaces.size()));
  if (name == "NamespacePrefix" || name == "NamespaceURI") {
    if (index < 0 || static_cast<size_t>(index) >= r.feed.namespaces.size()) {
      result(ResultKind::badIndex);
      return answer("", length);
    }
    const auto& ns = r.feed.namespaces[static_cast<size_t>(index)];
    return answer(name == "NamespacePrefix" ? ns.first : ns.second, length);
  }
  result(ResultKind::unknownProperty);
  return answer("", length);
}

// Handles the feed methods by name and passes the others to the HTTP client. Methods that load a
// feed end in readText, which replaces the feed only after a successful parse.
int RssClient::callTyped(const MethodInfo& info, int n, void** values, int* lengths) {
  Rss& r = *m_rss;
  std::string name = info.name;
  auto arg = [&](int k) { return k < n && values[k] != nullptr ? std::string(static_cast<const char*>(values[k])) : std::string(); };
  auto readText = [&](const std::string& text) {
    RssFeed feed;
    int rc = rssParse(text, feed);
    if (rc != 0) return result(rc, "The feed cannot be read");
    r.feed = std::move(feed);
    r.raw = text;
    r.changed = false;
    return 0;
  };
  if (name == "AddItem") {
    if (r.feed.items.size() >= kRssMaxItems) return rssCode(ResultKind::tooLarge);
    RssEntry e;
    e.fields["Title"] = arg(0);
    e.fields["Description"] = arg(1);
    e.fields["Link"] = arg(2);
    r.feed.items.push_back(std::move(e));
    r.changed = true;
    return 0;
  }
  if (name == "AddNamespace") {
    if (r.feed.namespaces.size() >= 1000) return rssCode(ResultKind::tooLarge);
    r.feed.namespaces.emplace_back(arg(0), arg(1));
    r.changed = true;
    return 0;
  }
  if (name == "GetProperty" || name == "SetProperty") {
    std::string key = arg(0);
    RssEntry* e = rssEntryOf(r.feed, key);
    if (name == "GetProperty") {
      std::string out;
      if (e != nullptr)
        for (const auto& [k, v] : e->extras)
          if (k == key) out = v;
      // The answer is given even when the index is bad, as empty text, so the caller's output does
      // not keep an old value.
      answerText(values, n, out.data(), out.size());
      return e != nullptr ? 0 : result(ResultKind::badIndex);
    }
    if (e == nullptr) return result(ResultKind::badIndex);
    // The name is later written as a tag without escaping, so characters that could end or break a
    // tag are refused here. The colon is required because extras stand for elements of other
    // namespaces.
    if (key.find(':') == std::string::npos || key.find_first_of("<>&\" ") != std::string::npos)
      return result(ResultKind::badValue, "A property is named prefix:local");
    r.changed = true;
    for (auto& [k, v] : e->extras)
      if (k == key) {
        v = arg(1);
        return 0;
      }
    e->extras.emplace_back(key, arg(1));
    return 0;
  }
  if (name == "OPMLAttr") {
    std::string key = arg(0), out;
    if (key == "title") out = r.opmlTitle;
    else if (key == "count") out = std::to_string(r.outlines.size());
    else if (key.compare(0, 8, "outline[") == 0) {
      size_t close = key.find("]/");
      long i = std::strtol(key.c_str() + 8, nullptr, 10);
      if (close != std::string::npos && i >= 0 && static_cast<size_t>(i) < r.outlines.size()) {
        auto it = r.outlines[static_cast<size_t>(i)].find(key.substr(close + 2));
        if (it != r.outlines[static_cast<size_t>(i)].end()) out = it->second;
      }
    }
    answerText(values, n, out.data(), out.size());
    return 0;
  }
  if (name == "Reset") {
    *m_rss = Rss();
    return 0;
  }
  if (name == "ReadFile") {
    std::string text;
    if (!rssReadFile(arg(0), text)) return result(ResultKind::fileFailed, ("Cannot read " + arg(0)).c_str());
    return readText(text);
  }
  if (name == "WriteFile") {
    std::string text = rssWrite(r.feed);
    // The text goes to a temporary file in the target's directory and is renamed over the target
    // when complete, so a failed write leaves the old file intact. Being in the same directory
    // keeps both on one file system, which rename needs.
    std::string temp = arg(0) + ".partXXXXXX";
    int fd = mkstemp(temp.data());
    std::FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose writes out what is still buffered, so its result counts as much as that of fwrite. It
    // stands first in the expression so that the file is closed even after a failed write. It also
    // closes fd, which is closed directly only when fdopen failed.
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    else if (fd >= 0) ::close(fd);
    ok = ok && std::rename(temp.c_str(), arg(0).c_str()) == 0;
    if (!ok) {
      if (fd >= 0) std::remove(temp.c_str());
      return result(ResultKind::fileFailed, ("Cannot write " + arg(0)).c_str());
    }
    return 0;
  }
  if (name == "GetFeed" || name == "GetURL") {
    int rc = perform("GET", arg(0));
    if (rc != 0) return rc;
    // GetURL keeps the reply as raw text without parsing it: RSSData then answers that text, while
    // the items and channel fields stay as they were. GetFeed parses the reply.
    if (name == "GetURL") {
      r.raw = replyBody();
      r.changed = false;
      return 0;
    }
    return readText(replyBody());
  }
  if (name == "Put") {
    std::string text = rssWrite(r.feed);
    std::vector<std::string> headers = {"Content-Type: application/rss+xml; charset=utf-8"};
    return perform("PUT", arg(0), &text, &headers);
  }
  if (name == "ReadOPML") {
    std::string text, source = arg(0);
    // A source with "://" is fetched by HTTP; anything else is taken as a file name.
    if (source.find("://") != std::string::npos) {
      int rc = perform("GET", source);
      if (rc != 0) return rc;
      text = replyBody();
    } else if (!rssReadFile(source, text)) {
      return result(ResultKind::fileFailed, ("Cannot read " + source).c_str());
    }
    int code = 0;
    xmlDoc* doc = rssRead(text, &code);
    if (doc == nullptr) return result(code, "The OPML list cannot be read");
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr || rssName(root) != "opml") {
      xmlFreeDoc(doc);
      return result(ResultKind::protocolError, "No opml element");
    }
    // The old list is dropped only once the new document has proved to be OPML, so the failures
    // above leave it untouched.
    r.outlines.clear();
    r.opmlTitle.clear();
    if (const xmlNode* title = rssChild(rssChild(root, "head"), "title")) r.opmlTitle = rssText(title);
    // Outlines in document order, nested ones after their parent.
    std::vector<const xmlNode*> stack;
    // An explicit stack replaces recursion. Each entry is the node at which to resume a list of
    // siblings, and may be null, in which case the inner loop does nothing.
    if (const xmlNode* body = rssChild(root, "body")) stack.push_back(body->children);
    while (!stack.empty() && r.outlines.size() < kRssMaxItems) {
      const xmlNode* c = stack.back();
      stack.pop_back();
      for (; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || rssName(c) != "outline") continue;
        std::map<std::string, std::string> attrs;
        for (const xmlAttr* a = c->properties; a != nullptr; a = a->next) {
          // Returns an allocated string with entities replaced, or null for an empty attribute,
          // which is stored as "". Attributes are keyed by local name.
          xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
          attrs[reinterpret_cast<const char*>(a->name)] = v != nullptr ? reinterpret_cast<const char*>(v) : "";
          xmlFree(v);
        }
        r.outlines.push_back(std::move(attrs));
        // The next sibling is pushed before the children, so the children are popped first: for A
        // with child A1, followed by B, the order is A, A1, B. The stack grows by one entry per
        // level, so its bound of 64 also limits the depth; below that, children are skipped and
        // the siblings go on.
        if (c->children != nullptr && stack.size() < 64) {
          stack.push_back(c->next);
          stack.push_back(c->children);
          break;
        }
      }
    }
    xmlFreeDoc(doc);
    return 0;
  }
  return HttpClient::callTyped(info, n, values, lengths);
}

}  // namespace netkit

NK_DEFINE_FLAT(RSSS, netkit::RssClient)
NK_DEFINE_MOCK(RSSS)
