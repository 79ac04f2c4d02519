// xpl/web/web_scripthandler.h — the web handler that runs a script entry for each request: the
// entry prints the body and leaves its status and header lines in state["reply"].
#pragma once
#include <string>

#include "xpl/web/web_handler.h"

class ScriptWebHandler : public AXO_WebHandler {
 public:
  explicit ScriptWebHandler(std::string entry) : m_entry(std::move(entry)) {}
  void handleRequest(WebRequest& request, EPA_OStream& output) override;
  const std::string& entry() const { return m_entry; }

  //! The request state a page script receives as its global "state".
  static AXO_Object buildState(WebRequest& request);

 private:
  std::string m_entry;
};
