// xpl/axo/object/axo_core.cpp — object model start and stop; the exception dictionary hooks.
#include "xpl/axo/object/axo_core.h"

#include <atomic>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Connects server exceptions to the script object model. Start creates the shared objects and
// installs a table of three hooks, through which an XPK_Exception can have its dictionary built,
// retained and released as a plain void pointer. The build copies the exception's fields into a
// fresh dictionary and then lets the capture, if one is set, add the script position. Stop takes
// the hook table away again and touches nothing else.
void* buildHook(const XPK_Exception& exception) {
  AXO_Object result;
  AXO_Exception_BuildDictionary(exception, result);
  return result.release();  // the exception owns this reference
}
void retainHook(void* object) { static_cast<AXO_Type*>(object)->incRef(); }
void releaseHook(void* object) { static_cast<AXO_Type*>(object)->decRef(); }

const XPK_ExceptionScriptHooks kHooks = {buildHook, retainHook, releaseHook};
std::atomic<AXO_ScriptStackCapture> g_capture{nullptr};
}  // namespace

void AXO_Exception_SetStackCapture(AXO_ScriptStackCapture capture) { g_capture.store(capture); }

void AXO_Exception_BuildDictionary(const XPK_Exception& exception, AXO_Object& result) {
  AXO_Dictionary d;
  d.setString("__file", exception.getFile() != nullptr ? exception.getFile() : "");
  d.setInt("__line", exception.getLine());
  d.setString("__type", exception.getType());
  d.setString("__list", exception.getList());
  d.setString("__show", exception.getShow());
  AXO_Dictionary strings;
  for (int i = 0; i < exception.stringCount(); ++i) strings.setString(exception.stringName(i), exception.stringValue(i));
  d.set("__strings", strings.getObject());
  AXO_Dictionary numbers;
  for (int i = 0; i < exception.numberCount(); ++i) numbers.setInt(exception.numberName(i), exception.numberValue(i));
  d.set("__numbers", numbers.getObject());
  AXO_List stack;
  // The list is stored while still empty and the capture fills it afterwards, so without a capture
  // the key is still present, with an empty list.
  d.set("axostack", stack.getObject());
  if (AXO_ScriptStackCapture capture = g_capture.load()) capture(d, stack);
  result = d.getObject();
}

void AXO_ObjectModel_Start() {
  // Touch the shared values so they exist before the first native module runs.
  AXO_None();
  AXO_True();
  AXO_False();
  AXO_Object warm;
  AXO_Int_Set64(warm, 0);
  AXO_Dictionary marker;
  AXO_Object key;
  AXO_Int_Set64(key, 1);
  // Storing and removing one key runs the dictionary code that creates its shared deleted-slot
  // marker on first use.
  marker.set(key, key);
  marker.remove(key);
  XPK_SetExceptionScriptHooks(&kHooks);
}

void AXO_ObjectModel_Stop() { XPK_SetExceptionScriptHooks(nullptr); }

void AXO_ObjectModel_LifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start)
    AXO_ObjectModel_Start();
  else
    AXO_ObjectModel_Stop();
}
