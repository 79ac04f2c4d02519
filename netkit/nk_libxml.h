// netkit/nk_libxml.h — libxml2, loaded at the first parser rather than linked.
//
// libxml2 brings ICU (and its 30 MB data library) and liblzma with it: linked, every program paid
// for them at start-up. The parsers reach it through this table; until it loads (or without the
// library) the entries answer null or -1, and `loaded` says why.
#pragma once
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "xpl/dl/dl_library.h"

namespace netkit {

struct XmlApi {
  // Each entry is a stand-in (null or -1) until the library's function replaces it.
  decltype(&::xmlCreatePushParserCtxt) createPushParserCtxt = &dl::Missing<decltype(&::xmlCreatePushParserCtxt)>::call;
  decltype(&::xmlCtxtGetLastError) ctxtGetLastError = &dl::Missing<decltype(&::xmlCtxtGetLastError)>::call;
  decltype(&::xmlCtxtUseOptions) ctxtUseOptions = &dl::Missing<decltype(&::xmlCtxtUseOptions)>::call;
  decltype(&::xmlDocGetRootElement) docGetRootElement = &dl::Missing<decltype(&::xmlDocGetRootElement)>::call;
  decltype(&::xmlFreeDoc) freeDoc = &dl::Missing<decltype(&::xmlFreeDoc)>::call;
  decltype(&::xmlFreeParserCtxt) freeParserCtxt = &dl::Missing<decltype(&::xmlFreeParserCtxt)>::call;
  decltype(&::xmlNodeListGetString) nodeListGetString = &dl::Missing<decltype(&::xmlNodeListGetString)>::call;
  decltype(&::xmlParseChunk) parseChunk = &dl::Missing<decltype(&::xmlParseChunk)>::call;
  decltype(&::xmlStrEqual) strEqual = &dl::Missing<decltype(&::xmlStrEqual)>::call;
  xmlFreeFunc free = &dl::Missing<xmlFreeFunc>::call;  //!< the library's xmlFree
  bool loaded = false;
};

//! The table, loaded at the first call; every entry callable either way.
const XmlApi& xmlApi();
//! What a parser reports when the library could not be loaded.
inline constexpr char kXmlMissingText[] = "libxml2.so.2 could not be loaded";

}  // namespace netkit
