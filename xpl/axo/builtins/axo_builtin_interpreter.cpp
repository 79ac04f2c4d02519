// xpl/axo/builtins/axo_builtin_interpreter.cpp — the interpreter builtin over the frame chain, the module
// registry and the thread manager.
#include "xpl/axo/builtins/axo_builtin_interpreter.h"

#include <string>
#include <vector>

#include "xpl/axo/builtins/axo_builtin_fs.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_host.h"
#include "xpl/xpk/xpk_memory.h"

namespace {

// Answers a script's introspection and control requests by matching the option string against a
// chain of names and running the branch that fits. Requests about the running script start from
// the calling frame: its globals, its interpreter's flags and counters, or a walk outward along
// the parent links for call locations. Module requests go through the process's registry, and the
// thread options talk to the thread manager and the platform. The accessors for frame and registry
// raise RuntimeError when there is nothing to return, so the branches use what they get without a
// further check.
constexpr const char* kAxoBuiltinInterpreterSource = "axo_builtin_interpreter";

// Gives a reference so that callers need no null check; the dereference at the end counts on the
// raise not returning.
AXO_ModuleImpl& registry() {
  AXO_ModuleImpl* r = AXO_Module_Registry();
  if (r == nullptr) AXO_Raise(kAxoBuiltinInterpreterSource, __LINE__, "RuntimeError", "", "The module registry is not running", nullptr);
  return *r;
}

// Checks the frame's interpreter as well as the frame, because the "builtin", "profile" and
// "trace" branches dereference it straight away.
AXO_Frame& callingFrame() {
  AXO_Frame* f = AXO_Frame::current();
  if (f == nullptr || f->interpreter == nullptr)
    AXO_Raise(kAxoBuiltinInterpreterSource, __LINE__, "RuntimeError", "", "interpreter needs a calling script", nullptr);
  return *f;
}

AXO_Object stringOf(const std::string& text) {
  AXO_Object o;
  AXO_String_Set(o, text);
  return o;
}

//! The dotted names of every registered module, in registry order.
std::vector<std::string> moduleNames() {
  // Works in two passes over the registry: the package names first, then the modules of each
  // package. The result is a plain copy of the names, so later changes to the registry don't
  // disturb a caller that is still walking it.
  AXO_ModuleImpl& r = registry();
  AXO_Object parents;
  r.listPackages(parents);
  std::vector<std::string> names;
  AXO_List parentList(parents);
  for (int32_t i = 0; i < parentList.size(); ++i) {
    std::string parent = AXO_Object_AsString(parentList.get(i));
    AXO_Object children;
    r.listModules(parent, children);
    AXO_List childList(children);
    for (int32_t k = 0; k < childList.size(); ++k) {
      std::string name = AXO_Object_AsString(childList.get(k));
      // Modules listed under the empty package name keep their bare name, as a leading dot would
      // otherwise appear: parent "a" and name "b" give "a.b", parent "" and name "b" give "b".
      names.push_back(parent.empty() ? name : parent + "." + name);
    }
  }
  return names;
}

void listModules(AXO_Object& result, const AXO_Object& filter) {
  // The filter runs without the registry lock: it is script code and may import.
  AXO_List list;
  // The names are collected in full before the first filter call, so a module that the filter
  // imports is not added to this listing.
  for (const std::string& name : moduleNames()) {
    AXO_Object text = stringOf(name);
    if (!filter.isEmpty()) {
      AXO_Tuple callArgs;
      callArgs.append(text);
      AXO_Object answer;
      AXO_Object target = filter;
      target->__call__(answer, callArgs, AXO_Dictionary());
      // The empty test comes first so that toInt() is not asked of a filter that gave no answer;
      // no answer and 0 both leave the name out.
      if (answer.isEmpty() || answer.toInt() == 0) continue;
    }
    list.append(text);
  }
  result = list.getObject();
}

// "local" touches this interpreter alone, while "global" and "disable" also change the
// process-wide default. "disable" therefore undoes more than a "local" switched on. Any other word
// changes nothing and raises nothing.
void setFlag(AXO_Interpreter& interpreter, const std::string& what, bool trace) {
  auto set = [&](bool on) { trace ? interpreter.setTraceFlag(on) : interpreter.setProfileFlag(on); };
  auto& processDefault = trace ? AXO_Interpreter::defaultTrace : AXO_Interpreter::defaultProfile;
  if (what == "local") {
    set(true);
  } else if (what == "global") {
    set(true);
    processDefault.store(true);
  } else if (what == "disable") {
    set(false);
    processDefault.store(false);
  }
}

// Builds a dictionary of file name to an inner dictionary of line number to count, taken from the
// third counter of each interpreter line. Lines whose count is 0 are left out, so a file with no
// counted line doesn't appear at all.
void coverage(AXO_Object& result, AXO_Interpreter& interpreter) {
  AXO_Dictionary files;
  for (int32_t i = 0; i < interpreter.lineCount(); ++i) {
    int64_t counters[3] = {0, 0, 0};
    interpreter.getCounters(i, counters);
    if (counters[2] == 0) continue;
    std::string file;
    int32_t lineNumber = 0;
    interpreter.getSourceLocation(file, i, lineNumber);
    AXO_Object fileKey = stringOf(file);
    AXO_Object inner = files.get(fileKey);
    if (inner.isEmpty()) {
      AXO_Dict_New(inner);
      // The inner dictionary is stored while still empty and filled through the shared reference;
      // later lines of the same file fetch it again and need no second store.
      files.set(fileKey, inner);
    }
    AXO_Object lineKey, count;
    AXO_Int_Set64(lineKey, lineNumber);
    AXO_Int_Set64(count, counters[2]);
    AXO_Dict_SetItem(inner, lineKey, count);
  }
  result = files.getObject();
}

//! Where a function frame's call was made: the innermost call site outside it, a call's block in
//! an enclosing frame or a call-site frame; false when another function frame comes first.
bool callSiteOf(AXO_Frame* function, AXO_Interpreter*& interpreter, int32_t& line) {
  // The walk starts at the parent, so call sites inside the function's own frame, which belong to
  // calls it makes itself, are not taken for the place it was called from.
  for (AXO_Frame* f = function->parent; f != nullptr; f = f->parent) {
    for (AXO_FrameBlock* b = f->blocks; b != nullptr; b = b->outer) {
      if (b->kind != AXO_Frame::callSite) continue;
      interpreter = f->interpreter;
      line = b->line;
      return true;
    }
    if (f->kind == AXO_Frame::callSite) {
      interpreter = f->interpreter;
      line = f->line;
      return true;
    }
    // This test must stay after the block search: when function g calls f, the call site of f may
    // be a block in g's own frame. Stopping at g first would lose it, and going on past g would
    // report where g was called.
    if (f->kind == AXO_Frame::function) return false;
  }
  return false;
}

bool locationOf(AXO_Interpreter* interpreter, int32_t line, std::string& file, int32_t& lineNumber) {
  // Guards the source lookup against a frame without an interpreter and a line outside the
  // interpreter's table, such as -1.
  if (interpreter == nullptr || line < 0 || line >= interpreter->lineCount()) return false;
  interpreter->getSourceLocation(file, line, lineNumber);
  return true;
}

void caller(AXO_Object& result) {
  AXO_Dictionary out;
  // The dictionary is handed out before it is filled, so each early return leaves the script an
  // empty dictionary instead of None.
  result = out.getObject();
  for (AXO_Frame* f = AXO_Frame::current(); f != nullptr; f = f->parent) {
    if (f->kind != AXO_Frame::function) continue;
    AXO_Interpreter* interpreter = nullptr;
    int32_t line = -1;
    std::string file;
    int32_t lineNumber = 0;
    // The innermost function frame decides alone: if its call has no known location the search
    // ends here, where callstack() would skip it and go on outward.
    if (!callSiteOf(f, interpreter, line) || !locationOf(interpreter, line, file, lineNumber)) return;
    AXO_Object tokens;
    interpreter->getLineTokens(tokens, line);
    out.set("statement", tokens);
    out.setString("file", file.c_str());
    out.setInt("line", lineNumber);
    return;
  }
}

// Lists the calls from the innermost outward as (file, line) tuples. A function whose call site or
// source location can't be found is left out, so the list can be shorter than the real depth.
void callstack(AXO_Object& result) {
  AXO_List list;
  for (AXO_Frame* f = AXO_Frame::current(); f != nullptr; f = f->parent) {
    if (f->kind != AXO_Frame::function) continue;
    AXO_Interpreter* interpreter = nullptr;
    int32_t line = -1;
    std::string file;
    int32_t lineNumber = 0;
    if (!callSiteOf(f, interpreter, line) || !locationOf(interpreter, line, file, lineNumber)) continue;
    AXO_Tuple entry;
    entry.appendString(file.c_str());
    entry.appendInt(lineNumber);
    list.append(entry.getObject());
  }
  result = list.getObject();
}

void threadSummary(AXO_Object& result) {
  // These starting values are the answer when no thread manager exists: nothing running, and the
  // server's slot count as the maximum.
  int count = 0, limit = EPA_ThreadManager::kServerSlots;
  if (EPA_ThreadManager::instance() != nullptr) EPA_ThreadManager::getThreadCount(&count, &limit);
  AXO_Dictionary out;
  out.setInt("maximum", limit);
  out.setInt("running", count);
  result = out.getObject();
}

// Maps the script's small scale to platform priorities; -1 and -2 both mean the lowest, and a
// number outside -2 to 2 leaves the priority alone.
void setPriority(int64_t n) {
  int windows;
  switch (n) {
    case 2: windows = plat::kThreadPriorityAboveNormal; break;
    case 1: windows = plat::kThreadPriorityNormal; break;
    case 0: windows = plat::kThreadPriorityBelowNormal; break;
    case -1:
    case -2: windows = plat::kThreadPriorityLowest; break;
    default: return;
  }
  // A priority the process may not take (raising needs CAP_SYS_NICE) stays as it was.
  plat::setThreadPriority(windows);
}

}  // namespace

void AXO_Builtin_interpreter(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|", "interpreter");
  const std::string option = args.get(0).cString();
  // None is set before the dispatch, so the branches that only act, and a "module_get" that finds
  // no module, need not set a result.
  AXO_Object_SetNone(result);
  if (option == "module_get") {
    AXO_Object node;
    registry().findModule(AXO_Object_AsString(args.get(1)), node);
    if (!node.isEmpty()) result = node;
  } else if (option == "module_set" || option == "asm_int_3") {
    // Nothing to do.
  } else if (option == "modules") {
    listModules(result, args.get(1));
  } else if (option == "global" || option == "global_set") {
    AXO_Frame& frame = callingFrame();
    frame.globals->__setattr__(args.get(1), args.get(2));
  } else if (option == "builtin") {
    AXO_Frame& frame = callingFrame();
    frame.interpreter->builtins()->__setattr__(args.get(1), args.get(2));
  } else if (option == "memory_pack") {
    XPK_Memory_ReleaseThreadCache(true);
  } else if (option == "priority") {
    setPriority(args.get(1).toInt());
  } else if (option == "parse" || option == "load") {
    // The path may be a string or a list of parts, which the converter joins with '/'. "parse" and
    // "load" are the same operation here.
    std::string path;
    AXO_PathToText(path, args.get(1));
    registry().loadSource({}, path.c_str(), result);
  } else if (option == "profile") {
    AXO_Interpreter& interpreter = *callingFrame().interpreter;
    std::string what = AXO_Object_AsString(args.get(1));
    if (what == "reset")
      interpreter.clearCounters();
    else if (what == "get_coverage")
      coverage(result, interpreter);
    else
      setFlag(interpreter, what, false);
  } else if (option == "trace") {
    // Passes every word to setFlag, so "reset" and "get_coverage", which "profile" handles itself,
    // have no effect under "trace".
    setFlag(*callingFrame().interpreter, AXO_Object_AsString(args.get(1)), true);
  } else if (option == "get_caller") {
    caller(result);
  } else if (option == "callstack") {
    callstack(result);
  } else if (option == "thread_summary") {
    threadSummary(result);
  } else {
    AXO_Raise(kAxoBuiltinInterpreterSource, __LINE__, "RuntimeError", "", "Unknown option passed to interpeter", nullptr);
  }
}
