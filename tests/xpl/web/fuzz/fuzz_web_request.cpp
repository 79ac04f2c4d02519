// tests/xpl/web/fuzz/fuzz_web_request.cpp — the request reader, the escape and form decoders and
// the body readers over arbitrary bytes: no crash, a reply always written, nothing kept past the
// bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/qv_fuzz.h"
#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/epa/epa_stringstream.h"
#include "xpl/web/web_handler.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
class FuzzWebHandler : public AXO_WebHandler {
 public:
  void handleError(WebRequest& request, EPA_OStream& output, const XPK_Exception&) override {
    // The default's reply without the diagnostics queue (no global store here).
    output.reset();
    AXO_List_New(request.reply);
    AXO_List_AppendString(request.reply, "HTTP/1.0 500");
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    XPK_SetEdition(XPK_EditionKind::agent);
    new XPK_ThreadGlobal(true, nullptr);
    AXO_ObjectModel_Start();
    return true;
  }();
  (void)started;
  QvFuzzFaultGuard faults;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static FuzzWebHandler handler;
  {
    WebRequest request;
    EPA_IStringStream in(text.data(), static_cast<int32_t>(text.size()));
    std::string sent;
    Web_ServeRequest(
        request, in, [&sent](std::string_view b) { sent.append(b); },
        [](WebRequest&) { return std::shared_ptr<AXO_WebHandler>(&handler, [](AXO_WebHandler*) {}); });
    if (sent.empty()) __builtin_trap();
    for (const std::string& item : request.pathItems)
      if (item.size() > kWebMaxLineBytes) __builtin_trap();
  }
  try {
    std::string out;
    decodeUrlEscapes(out, text);
    AXO_Object dict;
    AXO_Dict_New(dict);
    bool utf8 = true;
    WebRequest::parseFormFields(dict, text, utf8);
  } catch (const XPK_Exception&) {
  }
  return 0;
}
