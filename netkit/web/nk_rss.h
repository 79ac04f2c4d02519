// netkit/web/nk_rss.h — RSSS, the RSS feed client on the web client: RSS 0.91, 0.92, 2.0 and 1.0
// (RDF) read, RSS 2.0 (or the version asked) written, OPML lists read.
//
// GetFeed fetches a URL and reads it; GetURL only fetches it into RSSData; ReadFile reads a
// file; setting RSSData reads that text. The channel's fields are the Channel* properties, the
// items' the Item* ones (ItemXML is an item's own XML; setting it reads the item from it).
// Elements of other namespaces are kept as properties named "prefix:local": GetProperty and
// SetProperty address them on the channel, or on an item as "item[n]/prefix:local" (n from 0);
// the namespaces are NamespacePrefix and NamespaceURI. AddItem(title, description, link) adds
// an item. WriteFile writes the feed, Put sends it to a URL (PUT). RSSVersion: 0 as read (2.0
// when written), 1 "0.91", 2 "0.92", 3 "2.0", 4 "1.0". ReadOPML reads an OPML file or URL;
// OPMLAttr answers "title" (the head's title), "count" (the outlines) or "outline[n]/name"
// (an attribute of outline n, in document order). Documents with a DOCTYPE are refused
// (protocolError); documents are bounded at 16 MiB and 100000 items.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "netkit/web/nk_http.h"

#define NK_RSSS_METHODS(M)            \
  M(2, AddCookie, "tt", false, false) \
  M(3, AddItem, "ttt", false, false)  \
  M(4, AddNamespace, "tt", false, false) \
  M(5, Config, "t", true, false)      \
  M(6, DoEvents, "", false, false)    \
  M(7, GetFeed, "t", false, false)    \
  M(8, GetProperty, "t", true, false) \
  M(9, GetURL, "t", false, false)     \
  M(10, Interrupt, "", false, true)   \
  M(11, OPMLAttr, "t", true, false)   \
  M(12, Put, "t", false, false)       \
  M(13, ReadFile, "t", false, false)  \
  M(14, ReadOPML, "t", false, false)  \
  M(15, Reset, "", false, false)      \
  M(16, SetProperty, "tt", false, false) \
  M(17, WriteFile, "t", false, false)

#define NK_RSSS_PROPERTIES(P) \
  P(1, Accept, text, RW, 0) \
  P(2, AuthScheme, integer, RW, 0) \
  P(3, ChannelCategory, text, RW, 0) \
  P(4, ChannelCategoryDomain, text, RW, 0) \
  P(5, ChannelCopyright, text, RW, 0) \
  P(6, ChannelDescription, text, RW, 0) \
  P(7, ChannelDocs, text, RW, 0) \
  P(8, ChannelGenerator, text, RW, 0) \
  P(9, ChannelImageDescription, text, RW, 0) \
  P(10, ChannelImageHeight, text, RW, 0) \
  P(11, ChannelImageLink, text, RW, 0) \
  P(12, ChannelImageTitle, text, RW, 0) \
  P(13, ChannelImageUrl, text, RW, 0) \
  P(14, ChannelImageWidth, text, RW, 0) \
  P(15, ChannelLanguage, text, RW, 0) \
  P(16, ChannelLastBuildDate, text, RW, 0) \
  P(17, ChannelLink, text, RW, 0) \
  P(18, ChannelManagingEditor, text, RW, 0) \
  P(19, ChannelPubDate, text, RW, 0) \
  P(20, ChannelSkipDays, text, RW, 0) \
  P(21, ChannelSkipHours, text, RW, 0) \
  P(22, ChannelTitle, text, RW, 0) \
  P(23, ChannelTtl, text, RW, 0) \
  P(24, ChannelWebMaster, text, RW, 0) \
  P(25, Connected, integer, RW, 0) \
  P(26, CookieCount, integer, RW, 0) \
  P(27, CookieDomain, text, R, 1) \
  P(28, CookieExpiration, text, R, 1) \
  P(29, CookieName, text, RW, 1) \
  P(30, CookiePath, text, R, 1) \
  P(31, CookieSecure, integer, R, 1) \
  P(32, CookieValue, text, RW, 1) \
  P(33, FirewallAutoDetect, integer, RW, 0) \
  P(34, FirewallType, integer, RW, 0) \
  P(35, FirewallHost, text, RW, 0) \
  P(36, FirewallPassword, text, RW, 0) \
  P(37, FirewallPort, integer, RW, 0) \
  P(38, FirewallUser, text, RW, 0) \
  P(39, FollowRedirects, integer, RW, 0) \
  P(40, Idle, integer, R, 0) \
  P(41, IfModifiedSince, text, RW, 0) \
  P(42, ItemCount, integer, RW, 0) \
  P(43, ItemAuthor, text, RW, 1) \
  P(44, ItemCategory, text, RW, 1) \
  P(45, ItemCategoryDomain, text, RW, 1) \
  P(46, ItemComments, text, RW, 1) \
  P(47, ItemDescription, text, RW, 1) \
  P(48, ItemEnclosureLength, text, RW, 1) \
  P(49, ItemEnclosureType, text, RW, 1) \
  P(50, ItemEnclosureUrl, text, RW, 1) \
  P(51, ItemGuid, text, RW, 1) \
  P(52, ItemGuidIsPermaLink, integer, RW, 1) \
  P(53, ItemXML, text, RW, 1) \
  P(54, ItemLink, text, RW, 1) \
  P(55, ItemPubDate, text, RW, 1) \
  P(56, ItemSource, text, RW, 1) \
  P(57, ItemSourceURL, text, RW, 1) \
  P(58, ItemTitle, text, RW, 1) \
  P(59, LocalFile, text, RW, 0) \
  P(60, LocalHost, text, RW, 0) \
  P(61, NamespaceCount, integer, RW, 0) \
  P(62, NamespacePrefix, text, RW, 1) \
  P(63, NamespaceURI, text, RW, 1) \
  P(64, OtherHeaders, text, RW, 0) \
  P(65, ParsedHeaderCount, integer, R, 0) \
  P(66, ParsedHeaderField, text, R, 1) \
  P(67, ParsedHeaderValue, text, R, 1) \
  P(68, Password, text, RW, 0) \
  P(69, ProxyAuthScheme, integer, RW, 0) \
  P(70, ProxyAutoDetect, integer, RW, 0) \
  P(71, ProxyPassword, text, RW, 0) \
  P(72, ProxyPort, integer, RW, 0) \
  P(73, ProxyServer, text, RW, 0) \
  P(74, ProxySSL, integer, RW, 0) \
  P(75, ProxyUser, text, RW, 0) \
  P(76, Referer, text, RW, 0) \
  P(77, RSSData, text, RW, 0) \
  P(78, RSSVersion, integer, RW, 0) \
  P(79, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(80, SSLCertEncoded, bytes, RW, 0) \
  P(81, SSLCertStore, bytes, RW, 0) \
  P(82, SSLCertStorePassword, text, RW, 0) \
  P(83, SSLCertStoreType, integer, RW, 0) \
  P(84, SSLCertSubject, text, RW, 0) \
  P(85, SSLServerCertEncoded, bytes, R, 0) \
  P(86, Timeout, integer, RW, 0) \
  P(87, TransferredData, bytes, R, 0) \
  P(88, TransferredDataLimit, int64, RW, 0) \
  P(89, TransferredHeaders, text, R, 0) \
  P(90, User, text, RW, 0)

#define NK_RSSS_EVENTS(E) \
  NK_HTTP_EVENTS(E)       \
  E(12, SSLServerAuthentication) \
  E(13, SSLStatus)        \
  E(14, OPMLHeader)       \
  E(15, OPMLOutline)

NK_DESCRIPTION(RSSS, NK_RSSS_METHODS, NK_RSSS_PROPERTIES, NK_RSSS_EVENTS)

namespace netkit {

struct RssEntry {
  std::map<std::string, std::string> fields;  //!< the property's name without Channel/Item
  std::vector<std::pair<std::string, std::string>> extras;  //!< "prefix:local" -> text
};

struct RssFeed {
  int version = 0;
  RssEntry channel;
  std::vector<RssEntry> items;
  std::vector<std::pair<std::string, std::string>> namespaces;
};

//! Reads a feed; 0, malformedXml, protocolError (a DOCTYPE, or no rss, RDF or channel) or tooLarge.
int rssParse(const std::string& text, RssFeed& feed);
//! Writes a feed as RSS of its version (2.0 when 0).
std::string rssWrite(const RssFeed& feed);

class RssClient final : public HttpClient {
 public:
  RssClient(EventSink sink, void* owner);
  ~RssClient() override;

  struct Rss;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  Rss* m_rss;
};

}  // namespace netkit

NK_DECLARE_FLAT(RSSS)
NK_DECLARE_MOCK(RSSS)
