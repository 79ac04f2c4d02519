// xpl/axo/lang/axo_frame.cpp — frames, name lookup, loop control and the call-depth limit.
#include "xpl/axo/lang/axo_frame.h"

#include <cstring>

#include "xpl/axo/lang/axo_builtin.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
const char kAxoFrameSource[] = "axo_frame.cpp";
const AXO_FrameThreadHooks* g_threadHooks = nullptr;

//! The innermost frame of the thread's stack, null when there is none.
inline AXO_Frame* innermostOf(XPK_ThreadGlobal* t) {
  return t != nullptr && t->frameCount() > 0 ? static_cast<AXO_Frame*>(t->frameAt(t->frameCount() - 1)) : nullptr;
}
}  // namespace

void AXO_Frame_SetThreadHooks(const AXO_FrameThreadHooks* hooks) { g_threadHooks = hooks; }

void AXO_Frame_ThreadTls(AXO_Object& result) {
  result.reset();
  if (g_threadHooks != nullptr && g_threadHooks->tls != nullptr) g_threadHooks->tls(result);
}

inline void AXO_Frame::followParent(AXO_Frame* p) {
  depth = p->depth;
  if (interpreter == nullptr) interpreter = p->interpreter;
  builtins.borrow(p->builtins);
  parent = p;
}

AXO_Frame* AXO_Frame::current() {
  return innermostOf(XPK_ThreadGlobal::current());
}

void AXO_Frame::refusePlace() {
  // The later revision keeps no bounded frame stack (its depth limit of 20 guards recursion):
  // a frame beyond the thread's table is simply not findable by native callbacks.
  if (XPK_IsLaterRevision()) return;
  AXO_Raise(kAxoFrameSource, __LINE__, "RuntimeError", "", "AXO Call Stack Too Deep", nullptr);
}

void AXO_Frame::push(XPK_ThreadGlobal* t) {
  if (t == nullptr) return;
  if (!t->pushFrame(this)) {
    refusePlace();
    return;
  }
  pushed = true;
  m_thread = t;
}

void AXO_FrameBlock::makeChild() {
  m_child = new AXO_Frame(&host);
  m_child->kind = kind;
  m_child->line = line;
  // A call-site frame ran no statements: a raise never reached a try through it.
  if (kind != AXO_Frame::callSite) m_child->catchSlot = host.catchSlot;
}

void AXO_FrameBlock::dropChild() { delete m_child; }

namespace {
[[noreturn, gnu::noinline, gnu::cold]] void raiseCallDepth(int32_t depth) {
  AXO_Raise(kAxoFrameSource, __LINE__, "SandboxError", "depth,type", "Reached maximum call depth of $depth",
            "Reached maximum call depth of %(depth)i",
            {AXO_ErrorValue::ofNumber("depth", depth), AXO_ErrorValue::ofText("type", "stack")});
}
}  // namespace

// In line: every call asks.
inline void AXO_Frame::checkDepth() {
  if (depth > (XPK_IsServer() ? kMaxDepth : kLaterMaxDepth)) raiseCallDepth(depth);
}

void AXO_Frame::refuseDepth() {
  try {
    raiseCallDepth(depth);
  } catch (...) {
    if (m_thread != nullptr) m_thread->popFrame();
    m_thread = nullptr;
    throw;
  }
}

const AXO_Object& AXO_Frame::interpreterBuiltins(AXO_Interpreter& interp) { return interp.builtins(); }

AXO_Frame::AXO_Frame(const AXO_Object& builtinsNs, const AXO_Object& ns, AXO_Interpreter* interp)
    : interpreter(interp) {
  builtins = builtinsNs;
  globals = ns;
  locals = ns;
  push(XPK_ThreadGlobal::current());
}

AXO_Frame::AXO_Frame(AXO_Frame* parentFrame)
    : depth(parentFrame->depth),
      interpreter(parentFrame->interpreter),
      builtins(parentFrame->builtins, AXO_FrameNamespace::Borrowing{}),
      globals(parentFrame->globals, AXO_FrameNamespace::Borrowing{}),
      locals(parentFrame->locals, AXO_FrameNamespace::Borrowing{}),
      parent(parentFrame) {
  line = 0;
  push(XPK_ThreadGlobal::current());
}

AXO_Frame::AXO_Frame(AXO_Interpreter* interp) : interpreter(interp) {
  XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
  AXO_Frame* p = innermostOf(t);
  if (p != nullptr) {
    followParent(p);
    globals.borrow(p->globals);
    locals.borrow(p->locals);
  } else if (interpreter != nullptr) {
    builtins = interpreter->builtins();
    globals = interpreter->globals();
    locals = globals;
  }
  push(t);
}

AXO_Frame::AXO_Frame(AXO_Interpreter* interp, const AXO_Object& ownLocals, const AXO_Object& ownGlobals,
                     int32_t lineIndex)
    : AXO_Frame(interp, ownLocals, ownGlobals, lineIndex, XPK_ThreadGlobal::current()) {}

AXO_Frame::AXO_Frame(AXO_Interpreter* interp, const AXO_Object& ownLocals, const AXO_Object& ownGlobals,
                     int32_t lineIndex, XPK_ThreadGlobal* t)
    : AXO_Frame(interp, ownLocals, ownGlobals, lineIndex, t, innermostOf(t)) {}

// With a parent: its depth and interpreter (where none is named), its builtins borrowed, and
// the globals borrowed where they are its own; without one, the interpreter's builtins and the
// globals held (nothing without an interpreter either).
AXO_Frame::AXO_Frame(AXO_Interpreter* interp, const AXO_Object& ownLocals, const AXO_Object& ownGlobals,
                     int32_t lineIndex, XPK_ThreadGlobal* t, AXO_Frame* p)
    : depth(p != nullptr ? p->depth : 0),
      interpreter(interp != nullptr || p == nullptr ? interp : p->interpreter),
      builtins(p != nullptr ? p->builtins.get() : interp != nullptr ? interp->builtins().get() : nullptr, p != nullptr),
      globals(p == nullptr && interp == nullptr ? nullptr : ownGlobals.get(),
              p != nullptr && p->globals.get() == ownGlobals.get()),
      locals(ownLocals.get(), true),
      parent(p) {
  push(t);
  // The depth is checked with the frame in place, as enterFunction does: a refusal unwinds it.
  try {
    checkDepth();
  } catch (...) {
    if (m_thread != nullptr) m_thread->popFrame();
    throw;
  }
  kind = function;
  ++depth;
  line = lineIndex;
}

void AXO_Frame::enterFunction(const AXO_Object& newLocals, int32_t lineIndex) {
  checkDepth();
  locals = newLocals;
  startFunction(lineIndex);
}

void AXO_Frame::enterFunctionBorrowed(const AXO_Object& owner, int32_t lineIndex) {
  checkDepth();
  locals.borrow(owner);
  startFunction(lineIndex);
}

void AXO_Frame::startFunction(int32_t lineIndex) {
  kind = function;
  ++depth;
  line = lineIndex;
  // No result yet: the call answers None for it (AXO_CodeType::runBody).
  result.reset();
}

void AXO_Frame::enterModule(const AXO_Object& ns) {
  checkDepth();
  kind = module;
  locals = ns;
  globals = ns;
  ++depth;
}

namespace {
// Outward from a frame's innermost block: its blocks, the frame, then the parent's blocks (those
// running when the child frame was made) and the parent, as if each block were a frame between.
void markLoop(AXO_Frame* start, int32_t state, const char* message) {
  for (AXO_Frame* f = start; f != nullptr; f = f->parent) {
    for (AXO_FrameBlock* b = f->blocks; b != nullptr; b = b->outer) {
      if (b->kind == AXO_Frame::loop) {
        b->unwinding = false;
        b->control = state;
        return;
      }
      b->unwinding = true;
    }
    if (f->kind == AXO_Frame::function) break;
    if (f->kind == AXO_Frame::loop) {
      f->unwinding = false;
      f->control = state;
      return;
    }
    f->unwinding = true;
  }
  AXO_Raise(kAxoFrameSource, __LINE__, "SyntaxError", "", message, nullptr);
}
}  // namespace

void AXO_Frame::breakLoop() { markLoop(this, breakLoop_, "'break' outside loop"); }
void AXO_Frame::continueLoop() { markLoop(this, continueLoop_, "'continue' outside loop"); }

void AXO_Frame::setReturnValue(const AXO_Object& value) {
  AXO_Object copy = value;
  setReturnValue(std::move(copy));
}

void AXO_Frame::returnThroughParents(AXO_Object&& value) {
  for (AXO_Frame* f = this; f != nullptr; f = f->parent) {
    for (AXO_FrameBlock* b = f->blocks; b != nullptr; b = b->outer) b->unwinding = true;
    f->unwinding = true;
    // A return in an imported module's body ends that body only, not whatever imported it.
    if (f->kind == function || f->kind == module) {
      f->result = std::move(value);
      return;
    }
  }
  if (interpreter != nullptr) interpreter->setResult(value);
}

namespace {
// The locals' table when they are a plain namespace, whose attribute read and write are exactly
// a find and a store in that table.
AXO_DictType* hintableLocals(const AXO_FrameNamespace& locals) {
  return locals.is(kAxoModuleSharedType) ? static_cast<AXO_ModuleType*>(locals.get())->attributes().dict() : nullptr;
}
}  // namespace

void AXO_Frame::lookupNameHintedFully(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint) {
  AXO_DictType* table = hint != nullptr ? hintableLocals(locals) : nullptr;
  if (table == nullptr) {
    lookupName(result, name);
    return;
  }
  lookupFromSlot(result, name, hint, table, table->slotOf(name.get(), hint->load(std::memory_order_relaxed)), nullptr);
}

AXO_Type* AXO_Frame::lookupPastHint(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint,
                                    AXO_DictType* table, int32_t given, int32_t* method) {
  // A name of the globals read again (a called function's own name, most often): the locals lack
  // it by its bit and the hint names its globals slot, so neither table is probed. Both tables
  // are read as they are now, so a rebound, deleted or shadowed name is seen as the probes see it.
  AXO_Type* const key = name.get();
  if (!table->lacksByBit(key)) return lookupPastLocals(result, name, hint, table, given, method);
  if (AXO_DictType* g = plainGlobalsTable(); g != nullptr && g->holdsAt(given, key)) {
    AXO_Type* v = g->valueAt(given);
    if (v != nullptr && v->typeName() != kAxoCallAdapterType) {
      result = v;
      return nullptr;
    }
  }
  // The locals lack it: the order goes on from there.
  return lookupFromSlot(result, name, hint, table, -1, method);
}

AXO_Type* AXO_Frame::lookupPastLocals(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint,
                                      AXO_DictType* table, int32_t given, int32_t* method) {
  const int32_t slot = table->slotOf(name.get(), given);
  AXO_Type* v = nullptr;
  int32_t at = slot;
  if (slot >= 0) {
    v = table->valueAt(slot);
  } else if (slot == -1) {
    // The globals next, through the same hint (see lookupFromSlot).
    if (AXO_DictType* g = plainGlobalsTable(); g != nullptr) {
      at = g->slotOf(name.get(), given);
      if (at >= 0) v = g->valueAt(at);
    }
  }
  // A method's adapter is rebound by the read (AXO_CallAdapter_Hold): lookupFromSlot reads it.
  if (v != nullptr && v->typeName() != kAxoCallAdapterType) {
    if (at != given) hint->store(at, std::memory_order_relaxed);
    result = v;
    return nullptr;
  }
  return lookupFromSlot(result, name, hint, table, slot, method);
}

AXO_Type* AXO_Frame::lookupFromSlot(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint,
                                    AXO_DictType* table, int32_t slot, int32_t* method) {
  if (slot >= 0) {
    hint->store(slot, std::memory_order_relaxed);
    result = table->valueAt(slot);
    AXO_CallAdapter_Hold(locals.get(), result);  // as the namespace's own attribute read
    return nullptr;
  }
  // -1: the locals lack the name, the rest of the order follows; -2: the whole lookup.
  if (slot != -1) {
    lookupName(result, name);
    return nullptr;
  }
  result.reset();
  // A plain namespace as globals is read as its table, through the same hint: it names the slot
  // where the name was last found in whichever table, and each table checks it for itself.
  if (globals && globals.get() != locals.get()) {
    if (!globals.is(kAxoModuleSharedType)) {
      lookupBeyondLocals(result, name, false);
      return nullptr;
    }
    AXO_DictType* g = static_cast<AXO_ModuleType*>(globals.get())->attributes().dict();
    const int32_t at = g->slotOf(name.get(), hint->load(std::memory_order_relaxed));
    if (at >= 0) {
      hint->store(at, std::memory_order_relaxed);
      result = g->valueAt(at);
      AXO_CallAdapter_Hold(globals.get(), result);  // as the namespace's own attribute read
      return nullptr;
    }
    if (at != -1) {
      lookupBeyondLocals(result, name, false);
      return nullptr;
    }
  }
  // The builtins are next in the order (lookupBeyondLocals reaches them the same way).
  if (method != nullptr) {
    if (AXO_Type* module = builtinMethod(name, hint, *method)) return module;
  }
  lookupBuiltinsOnward(result, name);
  return nullptr;
}

AXO_Type* AXO_Frame::builtinMethod(const AXO_Object& name, std::atomic<int32_t>* hint, int32_t& method) const {
  if (!builtins.is(kAxoModuleBuiltinType)) return nullptr;
  // The builtins module's attribute read: its table's value, an adapter of its own made holding.
  AXO_DictType* own = static_cast<AXO_ModuleType*>(builtins.get())->attributes().dict();
  const int32_t given = hint->load(std::memory_order_relaxed);
  // The module's key is never the program's name object: the equal key at the hint is matched
  // in line before the full look-up.
  AXO_Type* const key = name.get();
  int32_t at = key != nullptr && key->typeName() == kAxoStringType
                   ? own->hintedStringSlot(static_cast<AXO_StringType*>(key), given)
                   : -1;
  if (at < 0) at = own->slotOf(key, given);
  AXO_Type* v = at >= 0 ? own->valueAt(at) : nullptr;
  if (v == nullptr || v->typeName() != kAxoCallAdapterType) return nullptr;
  const auto* adapter = static_cast<const AXO_CallAdapter*>(v);
  if (adapter->ownsTarget() || adapter->target() != builtins.get()) return nullptr;
  if (at != given) hint->store(at, std::memory_order_relaxed);
  method = adapter->method();
  return builtins.get();
}

void AXO_Frame::storeNameHinted(const AXO_Object& name, AXO_Object&& value, std::atomic<int32_t>* hint) {
  AXO_DictType* table = hint != nullptr && !value.is(kAxoCallAdapterType) ? hintableLocals(locals) : nullptr;
  if (table != nullptr) {
    const int32_t slot = table->slotOf(name.get(), hint->load(std::memory_order_relaxed));
    if (slot >= 0 && table->replaceAt(slot, std::move(value))) {
      hint->store(slot, std::memory_order_relaxed);
      return;
    }
  }
  locals->__setattr__(name, value);
}

void AXO_Frame::lookupName(AXO_Object& result, const AXO_Object& name, bool skipLocals) {
  result.reset();
  if (!skipLocals && locals) {
    locals->__getattr__(result, name, 0);
    if (result) return;
  }
  lookupBeyondLocals(result, name, skipLocals);
}

void AXO_Frame::lookupBeyondLocals(AXO_Object& result, const AXO_Object& name, bool skipLocals) {
  if (globals && globals.get() != locals.get()) {
    globals->__getattr__(result, name, 0);
    if (result) return;
  } else if (globals && skipLocals) {
    globals->__getattr__(result, name, 0);
    if (result) return;
  }
  lookupBuiltinsOnward(result, name);
}

void AXO_Frame::lookupBuiltinsOnward(AXO_Object& result, const AXO_Object& name) {
  if (builtins) {
    builtins->__getattr__(result, name, 0);
    if (result) return;
  }
  const char* text = name.cString();
  if (text[0] == '_' && text[1] != 0 && text[2] == 0 && (text[1] == 'L' || text[1] == 'G' || text[1] == 'B')) {
    const AXO_Object& ns = text[1] == 'L' ? locals : text[1] == 'G' ? globals : builtins;
    if (ns.is(kAxoModuleSharedType)) result = ns;
    return;
  }
  if (g_threadHooks != nullptr) {
    if (std::strcmp(text, "tls") == 0 && g_threadHooks->tls != nullptr) g_threadHooks->tls(result);
    else if (std::strcmp(text, "tls_luacode") == 0 && g_threadHooks->luaCode != nullptr) g_threadHooks->luaCode(result);
  }
}
