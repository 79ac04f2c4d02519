// netkit/nk_libxml.cpp — libxml2 loaded at first use.
#include "netkit/nk_libxml.h"

#include <dlfcn.h>

#include <type_traits>

namespace netkit {
namespace {

template <typename F>
struct XmlMissing;
template <typename R, typename... A>
struct XmlMissing<R (*)(A...)> {
  static R call(A...) {
    if constexpr (std::is_void_v<R>)
      return;
    else if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else
      return static_cast<R>(-1);
  }
};

template <typename F>
void xmlBind(void* handle, const char* name, F& slot, bool& complete) {
  void* symbol = handle != nullptr ? ::dlsym(handle, name) : nullptr;
  if (symbol != nullptr) {
    slot = reinterpret_cast<F>(symbol);
  } else {
    slot = &XmlMissing<F>::call;
    complete = false;
  }
}

XmlApi xmlLoad() {
  XmlApi api;
  void* handle = ::dlopen("libxml2.so.2", RTLD_NOW | RTLD_LOCAL);
  bool complete = handle != nullptr;
  xmlBind(handle, "xmlCreatePushParserCtxt", api.createPushParserCtxt, complete);
  xmlBind(handle, "xmlCtxtGetLastError", api.ctxtGetLastError, complete);
  xmlBind(handle, "xmlCtxtUseOptions", api.ctxtUseOptions, complete);
  xmlBind(handle, "xmlDocGetRootElement", api.docGetRootElement, complete);
  xmlBind(handle, "xmlFreeDoc", api.freeDoc, complete);
  xmlBind(handle, "xmlFreeParserCtxt", api.freeParserCtxt, complete);
  xmlBind(handle, "xmlNodeListGetString", api.nodeListGetString, complete);
  xmlBind(handle, "xmlParseChunk", api.parseChunk, complete);
  xmlBind(handle, "xmlStrEqual", api.strEqual, complete);
  // xmlFree is a variable holding the library's free function.
  auto* freeVar = handle != nullptr ? static_cast<xmlFreeFunc*>(::dlsym(handle, "xmlFree")) : nullptr;
  api.free = freeVar != nullptr && *freeVar != nullptr ? *freeVar : &XmlMissing<xmlFreeFunc>::call;
  api.loaded = complete && freeVar != nullptr && *freeVar != nullptr;
  return api;
}

}  // namespace

const XmlApi& xmlApi() {
  static const XmlApi api = xmlLoad();
  return api;
}

}  // namespace netkit
