// xpl/web/web_scripthandler.cpp — one fresh interpreter per request, printing into the reply.
#include "xpl/web/web_scripthandler.h"

#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr int32_t kWebPageProgramLines = 64;
constexpr int32_t kWebPageProgramTokens = 1024;
}  // namespace

AXO_Object ScriptWebHandler::buildState(WebRequest& request) {
  AXO_Dictionary state;
  state.setString("linkpath", "session");
  state.set("http", request.http);
  state.set("post", request.post);
  state.set("reply", request.reply);
  AXO_Object url;
  AXO_List_New(url);
  for (const std::string& item : request.pathItems) {
    if (item.empty()) break;
    AXO_List_AppendString(url, item.c_str());
  }
  state.set("url", url);
  std::string file, extension;
  request.splitLastItem(file, extension);
  state.setString("url_file", file.c_str());
  state.setString("url_ext", extension.c_str());
  return state.getObject();
}

void ScriptWebHandler::handleRequest(WebRequest& request, EPA_OStream& output) {
  AXO_Module::prepare();
  if (auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData()))
    passport->resetScriptState();
  AXO_Object state = buildState(request);
  AXO_Interpreter interpreter;
  // A page's own program is a few lines; the default first allocation of close to 1 MB would
  // cost more than the page.
  interpreter.setInitialCapacity(kWebPageProgramLines, kWebPageProgramTokens);
  interpreter.setPrintTarget(&output);
  interpreter.setPrintSpaces(false);
  interpreter.setGlobal("state", state);
  interpreter.runModule(m_entry.c_str());
  AXO_Object finalState, reply;
  interpreter.globals()->__getattr__(finalState, AXO_String_New("state"), 0);
  if (finalState.isEmpty() || !finalState.is(kAxoDictType))
    throw XPK_Exception("web_scripthandler.cpp", __LINE__, "KeyError", "", "reply");
  AXO_Dict_GetItem(finalState, AXO_String_New("reply"), reply);
  // A copy: the interpreter's end empties the containers its globals reach.
  AXO_Object own;
  AXO_Object_Copy(reply, own);
  request.reply = own;
}
