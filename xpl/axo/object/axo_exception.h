// xpl/axo/object/axo_exception.h — the script value of a caught native exception, and the way back.
//
// When a script's except clause catches an XPK_Exception it sees an "ExceptionType" value whose
// details dictionary tells where it was raised, its class ("raised"), its message template
// ("decode") and the named values. In the server the details are the exception's own
// script-side dictionary (shared, not copied); in the agent and the remote scanner the value
// builds a new one and "decode" is already expanded.
//
// The reverse conversion (AXO_Exception_ToNative, AXO_Object::toException) is what raise
// statements and bridges use to send a script exception back through native code: the details
// travel as the new exception's script object, the named texts and numbers are traced again.
#pragma once
#include <string>

#include "xpl/axo/object/axo_type.h"

class XPK_Exception;

class AXO_ExceptionType final : public AXO_Type {
 public:
  explicit AXO_ExceptionType(const AXO_Object& details) : AXO_Type(kAxoExceptionType), m_details(details) {}

  const AXO_Object& details() const { return m_details; }

  //! "details" answers the dictionary; any other name its entry (KeyError when missing).
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  //! The "decode" entry's text (KeyError when a script removed it).
  void str(AXO_TextSink& out, AXO_StackList& stack) override;

 private:
  AXO_Object m_details;
};

//! The holder refers to a new exception value built from a caught exception.
void AXO_Exception_New(AXO_Object& holder, const XPK_Exception& exception);
//! The same as a return value.
AXO_Object AXO_Exception_FromNative(const XPK_Exception& exception);

//! Typed pointer; empty: RuntimeError "Null object passed to PyException_SafeCast"; another
//! type: TypeError "Require a 'ExceptionType' but given a '<type>'".
AXO_ExceptionType* PyException_SafeCast(const AXO_Object& holder);

//! A native exception carrying `value` (an exception value, or a details dictionary) back
//! through native code: type, file, line, field list and template from its "__type", "__file",
//! "__line", "__list" and "__show" entries (falling back to "raised" and "decode" when a script
//! built the dictionary itself; absent texts read as empty, an absent line as 0), and the named
//! values of "__strings" / "__numbers" ("strings" / "numbers"). Secrets among the named texts
//! are traced masked. Any other value raises TypeError "Require a 'ExceptionType' ...".
XPK_Exception AXO_Exception_ToNative(const AXO_Object& value);

//! The class name an except clause matches against: the details' "raised" entry, else
//! "__type"; "" when neither is a text.
std::string AXO_Exception_ClassName(const AXO_Object& value);
//! True when the value's class name equals `className` byte for byte.
bool AXO_Exception_Matches(const AXO_Object& value, const char* className);

//! The message with its placeholders filled in: in the server "decode" with every "$name" and
//! "${name}" replaced from "strings", then "numbers" ("$$" is one "$"; unknown names stay as
//! written); in the agent and the remote scanner "decode" is already expanded and is answered
//! as it is.
std::string AXO_Exception_Message(const AXO_Object& value);

//! Expands "$name" / "${name}" in `templ` from the named values of a native exception (the
//! last value of a name wins); used for reports of the server's exceptions.
std::string AXO_Exception_ExpandNative(const char* templ, const XPK_Exception& exception);
