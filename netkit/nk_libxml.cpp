// netkit/nk_libxml.cpp — libxml2 loaded at first use.
#include "netkit/nk_libxml.h"

#include "xpl/dl/dl_library.h"

namespace netkit {
namespace {

// Fills the table of libxml2 functions from the shared library. The first call of xmlApi runs
// xmlLoad; later calls return the same table.
XmlApi xmlLoad() {
  XmlApi api;
  dl::Library xml("libxml2.so.2");
  xml.bind(api.createPushParserCtxt, "xmlCreatePushParserCtxt");
  xml.bind(api.ctxtGetLastError, "xmlCtxtGetLastError");
  xml.bind(api.ctxtUseOptions, "xmlCtxtUseOptions");
  xml.bind(api.docGetRootElement, "xmlDocGetRootElement");
  xml.bind(api.freeDoc, "xmlFreeDoc");
  xml.bind(api.freeParserCtxt, "xmlFreeParserCtxt");
  xml.bind(api.nodeListGetString, "xmlNodeListGetString");
  xml.bind(api.parseChunk, "xmlParseChunk");
  xml.bind(api.strEqual, "xmlStrEqual");
  // xmlFree is a variable holding the library's free function.
  auto* freeVar = static_cast<xmlFreeFunc*>(xml.variable("xmlFree"));
  if (freeVar != nullptr && *freeVar != nullptr) api.free = *freeVar;
  // One missing function is enough to make this false, even though the entries that were found
  // stay bound.
  api.loaded = xml.isComplete() && freeVar != nullptr && *freeVar != nullptr;
  return api;
}

}  // namespace

// The static is initialised once, also under concurrent first calls, so a failed load is not tried
// again.
const XmlApi& xmlApi() {
  static const XmlApi api = xmlLoad();
  return api;
}

}  // namespace netkit
