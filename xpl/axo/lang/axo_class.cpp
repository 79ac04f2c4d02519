// xpl/axo/lang/axo_class.cpp — script class instances.
#include "xpl/axo/lang/axo_class.h"

#include <string>

#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
const char kAxoClassSource[] = "axo_class.cpp";


[[noreturn]] void raiseNoMethod() {
  AXO_Raise(kAxoClassSource, __LINE__, "RuntimeError", "", "The object does not contain the requested method", nullptr);
}

// Hides inherited string names of three or more characters that begin with two underscores: "__x"
// is hidden, a bare "__" is not, and keys that are not strings are never hidden. __dir__ applies
// it to the names of the base and the interfaces, not to the instance's own.
bool hiddenFromDir(AXO_Type* key) {
  if (key == nullptr || key->typeName() != kAxoStringType) return false;
  std::string_view k = static_cast<AXO_StringType*>(key)->view();
  return k.size() >= 3 && k[0] == '_' && k[1] == '_';
}

// Calls a script method with positional arguments only. Nothing binds the method to its instance,
// so callers put `this` first in the list themselves.
void callWith(const AXO_Object& fn, AXO_Object& result, std::initializer_list<AXO_Type*> items) {
  AXO_Tuple args;
  for (AXO_Type* i : items) args.appendPointer(i);
  AXO_Object target = fn;  // the method may replace itself on the instance while running
  result.reset();
  target->__call__(result, args, AXO_Dictionary());
}
}  // namespace

// Splits at the last dot, so "a.b.c" gives "__module__" "a.b" and "__name__" "c". A name without a
// dot gets an empty "__module__", and an empty holder leaves both as empty strings, so the two
// attributes exist from the start.
AXO_OldClassType::AXO_OldClassType(const AXO_Object& className) : AXO_Type(kAxoClassType) {
  std::string name = className.isEmpty() ? std::string() : AXO_Object_AsString(className);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    AXO_Object module, last;
    AXO_String_Set(module, std::string_view(name).substr(0, dot));
    AXO_String_Set(last, std::string_view(name).substr(dot + 1));
    m_attributes.set("__module__", module);
    m_attributes.set("__name__", last);
  } else {
    m_attributes.set("__module__", AXO_String_New(""));
    m_attributes.set("__name__", className.isEmpty() ? AXO_String_New("") : className);
  }
}

void AXO_Class_GetHinted(AXO_OldClassType* object, AXO_Object& result, const AXO_Object& name,
                         std::atomic<int32_t>* hint) {
  // Names starting with an underscore may be the special ones: those take the whole read.
  if (hint != nullptr && name.is(kAxoStringType) && static_cast<AXO_StringType*>(name.get())->text()[0] != '_') {
    AXO_DictType* table = object->attributes().dict();
    // The slot is only a guess that the table checks against the name, so relaxed ordering is
    // enough: a stale hint costs a probe, not a wrong value. A negative slot falls through to the
    // full read below.
    const int32_t slot = table->slotOf(name.get(), hint->load(std::memory_order_relaxed));
    if (slot >= 0) {
      hint->store(slot, std::memory_order_relaxed);
      result = table->valueAt(slot);  // what the read finds first: the instance's own table
      return;
    }
  }
  object->__getattr__(result, name, 0);
}

void AXO_OldClassType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  result.reset();
  if (depth > kMaxLookupDepth) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("type", "stack");
    AXO_Raise(kAxoClassSource, __LINE__, "SandboxError", "depth", "Reached maximum call depth of $depth",
              "Reached maximum call depth of %(depth)i", {AXO_ErrorValue::ofNumber("depth", depth)});
  }
  if (name.isEmpty()) return;
  // A string name not starting with an underscore is neither of the two special names.
  const bool maybeSpecial =
      !name.is(kAxoStringType) || static_cast<AXO_StringType*>(name.get())->text()[0] == '_';
  // Answered before the attribute table is searched, so a value a script stores under
  // "__extends__" or "__implements__" does not change what these reads return. Without a base the
  // answer is None rather than empty, which callers would take for a missing name.
  if (maybeSpecial && name->equalsCString("__extends__")) {
    result = m_base.isEmpty() ? AXO_Object(AXO_None()) : m_base;
    return;
  }
  if (maybeSpecial && name->equalsCString("__implements__")) {
    // Without interfaces each read makes a new list, so a script that appends to it does not
    // change the instance.
    if (m_interfaces.isEmpty()) AXO_List_New(result);
    else result = m_interfaces;
    return;
  }
  m_attributes.dict()->find(result, name);
  if (result) return;
  if (m_base) {
    // Passing depth + 1 keeps a class instance used as base from raising on a miss: it answers
    // empty and the search goes on to the interfaces and the hook. The base runs its own whole
    // search first, its "__getattr__" hook included, so that hook comes before this instance's
    // interfaces.
    m_base->__getattr__(result, name, depth + 1);
    if (result) return;
  }
  if (m_interfaces) {
    const int32_t n = m_interfaces->__len__();
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object index, item;
      AXO_Int_Set(index, i);
      m_interfaces->__getitem__(item, index);
      if (item.isEmpty()) continue;
      item->__getattr__(result, name, depth + 1);
      if (result) return;
    }
  }
  AXO_Object hook;
  // Only the instance's own table is searched for the hook. A hook held by a base has already run
  // during the base's search, with the base as its first argument.
  m_attributes.dict()->find(hook, AXO_String_New("__getattr__"));
  if (hook) {
    // Keeps the instance alive while the hook runs, since script code may drop the last other
    // reference to it.
    AXO_Object self(this);
    AXO_Frame* current = AXO_Frame::current();
    if (current != nullptr) {
      // The child frame takes its depth, interpreter and namespaces from the current one, so it
      // can only be made when there is one; otherwise the hook is called directly.
      AXO_Frame frame(current);
      callWith(hook, result, {this, name.get()});
    } else {
      callWith(hook, result, {this, name.get()});
    }
    if (result) return;
  }
  result.reset();
  // An empty answer from the hook counts as not found. Only the outermost read raises; nested ones
  // leave the decision to their caller.
  if (depth == 0) raiseNoMethod();
}

// Starting at depth 1 turns a miss into an empty result. It also leaves nine further links before
// the limit instead of ten, and the instance's "__getattr__" hook can still supply the method.
void AXO_OldClassType::method(AXO_Object& result, const char* name) { __getattr__(result, AXO_String_New(name), 1); }

void AXO_OldClassType::requiredMethod(AXO_Object& result, const char* name) {
  __getattr__(result, AXO_String_New(name), 0);
  if (result.isEmpty()) raiseNoMethod();
}

// Unlike the other operators, this passes the caller's arguments and keywords on unchanged,
// without the instance in front.
void AXO_OldClassType::__call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Object fn;
  method(fn, "__call__");
  if (fn.isEmpty())
    AXO_Raise(kAxoClassSource, __LINE__, "RuntimeError", "", "The class does not have a __call__ method", nullptr);
  AXO_Object self(this);
  fn->__call__(result, args, keywords);
}

void AXO_OldClassType::__getitem__(AXO_Object& result, const AXO_Object& key) {
  AXO_Object fn;
  requiredMethod(fn, "__getitem__");
  callWith(fn, result, {this, key.get()});
}

// Whatever the script method returns is dropped, as in __delitem__ and __exit__.
void AXO_OldClassType::__setitem__(const AXO_Object& key, const AXO_Object& value) {
  AXO_Object fn, ignored;
  requiredMethod(fn, "__setitem__");
  callWith(fn, ignored, {this, key.get(), value.get()});
}

void AXO_OldClassType::__delitem__(const AXO_Object& key) {
  AXO_Object fn, ignored;
  requiredMethod(fn, "__delitem__");
  callWith(fn, ignored, {this, key.get()});
}

void AXO_OldClassType::__enter__(AXO_Object& result) {
  AXO_Object fn;
  method(fn, "__enter__");
  if (fn.isEmpty())
    AXO_Raise(kAxoClassSource, __LINE__, "RuntimeError", "", "The class does not have a __enter__ method", nullptr);
  callWith(fn, result, {this});
}

// The method receives the instance alone; no details of an error that ended the block are passed
// to it.
void AXO_OldClassType::__exit__() {
  AXO_Object fn, ignored;
  method(fn, "__exit__");
  if (fn.isEmpty())
    AXO_Raise(kAxoClassSource, __LINE__, "RuntimeError", "", "The class does not have a __exit__ method", nullptr);
  callWith(fn, ignored, {this});
}

// Lists the instance's own names first, then those of the base, then those of each interface in
// order. `seen` serves as a set whose values do not matter, so a name appears once, at its first
// place. With own names "__module__", "__name__", "x" and a base holding the same three and "y",
// the result is the own three followed by "y".
void AXO_OldClassType::__dir__(AXO_Object& result) {
  AXO_List names;
  m_attributes.dict()->keys(names);
  AXO_Dictionary seen;
  for (int32_t i = 0; i < names.size(); ++i) seen.set(names.get(i), AXO_Object(AXO_None()));
  auto addFrom = [&](const AXO_Object& other) {
    if (other.isEmpty()) return;
    AXO_Object list;
    other->__dir__(list);
    if (list.isEmpty()) return;
    const int32_t n = list->__len__();
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object index, item;
      AXO_Int_Set(index, i);
      list->__getitem__(item, index);
      if (item.isEmpty() || hiddenFromDir(item.get()) || seen.hasKey(item)) continue;
      seen.set(item, AXO_Object(AXO_None()));
      names.append(item);
    }
  };
  addFrom(m_base);
  if (m_interfaces) {
    const int32_t n = m_interfaces->__len__();
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object index, item;
      AXO_Int_Set(index, i);
      m_interfaces->__getitem__(item, index);
      addFrom(item);
    }
  }
  result = names.getObject();
}

void AXO_OldClassType::repr(AXO_TextSink& out, AXO_StackList&) {
  AXO_Object name;
  // Reads the own table directly, so printing runs no script hook and cannot raise for a missing
  // name. The quotes are part of the output: a class "a.b" prints as "@class b" with them around
  // it.
  m_attributes.dict()->find(name, AXO_String_New("__name__"));
  out.write("\"@class ");
  if (name) out.write(AXO_Object_AsString(name));
  out.put('"');
}

// "__str__" may come from the base or an interface, but it is called with this instance. If it
// answers empty, nothing is written; the repr form is used only when there is no such method.
void AXO_OldClassType::str(AXO_TextSink& out, AXO_StackList& stack) {
  AXO_Object fn;
  method(fn, "__str__");
  if (fn.isEmpty()) {
    repr(out, stack);
    return;
  }
  AXO_Object value;
  callWith(fn, value, {this});
  if (value.isEmpty()) return;
  // The method's answer is what prints: a text as it is, anything else in its own str form.
  // An instance answering itself recurses through script calls, which the frame depth bounds.
  if (value.is(kAxoStringType)) out.write(static_cast<AXO_StringType*>(value.get())->view());
  else value->str(out, stack);
}

AXO_OldClassType* PyClass_SafeCast(const AXO_Object& holder) {
  return static_cast<AXO_OldClassType*>(AXO_SafeCast(holder, kAxoClassType, "PyClass_SafeCast"));
}
