// xpl/axo/lang/axo_scriptrun.h — running one script text with print output captured (tools, tests).
#pragma once
#include <string>
#include <string_view>

#include "xpl/axo/lang/axo_interpreter.h"

//! What running a script gave: its print output, and the uncaught exception if any.
struct AXO_ScriptOutcome {
  std::string output;       //!< the text print wrote, line ends as written ("\r\n")
  bool failed = false;
  std::string errorClass;   //!< the uncaught exception's class
  std::string errorText;    //!< its message with named values filled in
  int32_t errorLine = -1;   //!< the script line it names ("line"), -1 when none
};

//! Runs `text` as the main program of `interpreter` with "__stdout__" bound to a collector;
//! when `echo` is set the text also goes to standard output as it is printed.
void AXO_RunScript(AXO_Interpreter& interpreter, std::string_view text, const char* fileName, AXO_ScriptOutcome& outcome,
                   bool echo = false);
//! The same for a registered module run as the main program (its dotted name).
void AXO_RunModule(AXO_Interpreter& interpreter, const char* moduleName, AXO_ScriptOutcome& outcome, bool echo = false);
