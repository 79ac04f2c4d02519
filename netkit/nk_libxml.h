// netkit/nk_libxml.h — libxml2, loaded at the first parser rather than linked.
//
// libxml2 brings ICU (and its 30 MB data library) and liblzma with it: linked, every program paid
// for them at start-up. The parsers reach it through this table; until it loads (or without the
// library) the entries answer null or -1, and `loaded` says why.
#pragma once
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace netkit {

struct XmlApi {
  decltype(&::xmlCreatePushParserCtxt) createPushParserCtxt = nullptr;
  decltype(&::xmlCtxtGetLastError) ctxtGetLastError = nullptr;
  decltype(&::xmlCtxtUseOptions) ctxtUseOptions = nullptr;
  decltype(&::xmlDocGetRootElement) docGetRootElement = nullptr;
  decltype(&::xmlFreeDoc) freeDoc = nullptr;
  decltype(&::xmlFreeParserCtxt) freeParserCtxt = nullptr;
  decltype(&::xmlNodeListGetString) nodeListGetString = nullptr;
  decltype(&::xmlParseChunk) parseChunk = nullptr;
  decltype(&::xmlStrEqual) strEqual = nullptr;
  xmlFreeFunc free = nullptr;  //!< the library's xmlFree
  bool loaded = false;
};

//! The table, loaded at the first call; every entry callable either way.
const XmlApi& xmlApi();
//! What a parser reports when the library could not be loaded.
inline constexpr char kXmlMissingText[] = "libxml2.so.2 could not be loaded";

}  // namespace netkit
