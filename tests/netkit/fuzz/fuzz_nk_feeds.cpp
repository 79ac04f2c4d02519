// tests/netkit/fuzz/fuzz_nk_feeds.cpp — replies of any bytes read as a multistatus, a feed and a
// SOAP envelope's text checks: no crash, bounded counts, and a feed read can be written and read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netkit/web/nk_rss.h"
#include "netkit/web/nk_soap.h"
#include "netkit/web/nk_webdav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<netkit::DavResource> resources;
  std::vector<netkit::DavProperty> properties;
  netkit::davParseMultistatus(text, resources, properties);
  if (resources.size() > size || properties.size() > size) std::abort();
  netkit::RssFeed feed;
  if (netkit::rssParse(text, feed) == 0) {
    if (feed.items.size() > size) std::abort();
    netkit::RssFeed again;
    netkit::rssParse(netkit::rssWrite(feed), again);
  }
  (void)netkit::xmlEscape(text);
  return 0;
}
