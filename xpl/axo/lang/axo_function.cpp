// xpl/axo/lang/axo_function.cpp — binding a call's arguments and running a script function's body.
#include "xpl/axo/lang/axo_function.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/lang/axo_purecode.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
const char kAxoFunctionSource[] = "axo_function.cpp";

AXO_Object intKey(int32_t i) {
  AXO_Object k;
  AXO_Int_Set(k, i);
  return k;
}

}  // namespace

AXO_CodeType::AXO_CodeType(const AXO_Object& name, AXO_Interpreter* interpreter, const AXO_Program& program,
                           const AXO_Object& globals, int32_t line)
    : AXO_Type(kAxoCodeType), m_name(name), m_interpreter(interpreter), m_program(&program),
      m_programHold(program.weak_from_this().lock()), m_globals(globals), m_line(line) {
  AXO_Tuple_New(m_params);
  AXO_Dict_New(m_defaults);
  m_returnType = AXO_None();
  if (XPK_IsServer()) {
    // One key for every function: names are never changed in place (the later revision marks
    // its dictionary keys, so each function keeps a key of its own there).
    static const AXO_Object codeName = AXO_String_New("__code__");
    m_codeName = codeName;
  } else {
    m_codeName = AXO_String_New("__code__");
  }
}

AXO_CodeType::~AXO_CodeType() {
  dropKeptLocals();
  dropPure();
}

const AXO_PureCode* AXO_CodeType::compilePure() {
  AXO_PureCode* own = nullptr;
  const AXO_PureCode* made = AXO_PureCode_For(*m_program, m_line, params(), m_codeName.get(), own);
  const AXO_PureCode* code = made != nullptr ? made : notPure();
  const AXO_PureCode* expected = nullptr;
  if (!m_pure.compare_exchange_strong(expected, code, std::memory_order_acq_rel)) {
    AXO_PureCode_Free(own);  // another thread worked out the same first
    return expected;
  }
  m_pureOwn = own;
  return code;
}

void AXO_CodeType::dropPure() {
  m_pureMisses.store(0, std::memory_order_relaxed);
  m_pure.store(nullptr, std::memory_order_release);
  AXO_PureCode_Free(m_pureOwn);
  m_pureOwn = nullptr;
}

int32_t AXO_CodeType::parameterCount() const { return m_params.isEmpty() ? 0 : PyTuple_SafeCast(m_params)->count(); }

void AXO_CodeType::addParameter(const AXO_Object& name) {
  PyTuple_SafeCast(m_params)->append(name.get());
  dropPure();
  dropKeptLocals();
  m_layout.store(0, std::memory_order_relaxed);
  m_expectLayout = 0;
}
void AXO_CodeType::setDefault(int32_t index, const AXO_Object& value) { PyDict_SafeCast(m_defaults)->__setitem__(intKey(index), value); }
void AXO_CodeType::setTypeObject(int32_t index, const AXO_Object& value) {
  m_types.set(intKey(index), value);
  m_layout.store(0, std::memory_order_relaxed);
}
void AXO_CodeType::addCheck(int32_t index, const AXO_Object& value) {
  AXO_Object key = intKey(index);
  AXO_Object list = m_checks.get(key);
  if (list.isEmpty()) {
    AXO_List_New(list);
    m_checks.set(key, list);
  }
  AXO_List_Append(list, value);
  m_layout.store(0, std::memory_order_relaxed);
}
void AXO_CodeType::addRaise(const AXO_Object& name) {
  if (AXO_Object_IndexOf(m_raises.getObject(), name) < 0) m_raises.append(name);
}

void AXO_CodeType::sourceTuple(AXO_Object& result) const {
  AXO_Tuple t;
  std::string file;
  int32_t number = -1;
  int32_t defLine = m_line - 1;
  if (defLine >= 0 && defLine < m_program->lineCount()) m_program->getSourceLocation(file, defLine, number);
  t.appendString(file.c_str());
  t.appendInt(number);
  result = t.getObject();
}

void AXO_CodeType::buildInfo() {
  AXO_List params;
  AXO_TupleType* names = PyTuple_SafeCast(m_params);
  for (int32_t i = 0; i < names->count(); ++i) {
    AXO_Tuple entry;
    entry.appendPointer(names->itemAt(i));
    AXO_Object key = intKey(i);
    AXO_Object type = m_types.get(key);
    entry.append(type.isEmpty() ? AXO_Object(AXO_None()) : type);
    AXO_List def;
    AXO_Object d;
    PyDict_SafeCast(m_defaults)->find(d, key);
    if (!d.isEmpty()) def.append(d);
    entry.append(def.getObject());
    AXO_Object checks = m_checks.get(key);
    entry.append(checks.isEmpty() ? AXO_Object(AXO_None()) : checks);
    params.append(entry.getObject());
  }
  AXO_Tuple signature;
  signature.append(params.getObject());
  signature.append(m_returnType.isEmpty() ? AXO_Object(AXO_None()) : m_returnType);
  m_attributes.set("signature", signature.getObject());
  AXO_Object source;
  sourceTuple(source);
  m_attributes.set("source", source);
  m_attributes.set("raises", m_raises.getObject());
}

void AXO_CodeType::buildInfoLater() {
  if (m_programHold != nullptr) m_infoPending = true;
  else buildInfo();
}

void AXO_CodeType::callConverter(AXO_Object& value, const AXO_Object& converter, const AXO_Dictionary& keywords,
                                 bool requireValue) {
  AXO_Tuple args;
  if (converter.is(kAxoClassType)) args.append(converter);
  args.append(value);
  AXO_Object out;
  converter->__call__(out, args, keywords);
  if (out.isEmpty()) {
    if (requireValue)
      AXO_Raise(kAxoFunctionSource, __LINE__, "TypeError", "", "The __call__ method on the type object did not return a value", nullptr);
    return;
  }
  if (!requireValue && out.is(kAxoNoneType)) return;
  value = out;
}

namespace {
// Entries a call stores straight into a new locals table: the parameters and "__code__".
constexpr int32_t kDirectBindEntries = 6;
uint8_t layoutSlot(uint64_t layout, int32_t i) { return static_cast<uint8_t>((layout >> (8 + 4 * i)) & 15); }
}  // namespace

// The slots never change for one function: its names are fixed by the def statement, and a new
// table places the same keys in the same order at the same slots every time.
uint64_t AXO_CodeType::workOutLayout() {
  uint64_t layout = kLayoutKnown;
  // Plain: no *args or **kwargs, no parameter types or checks, no return type.
  if (m_extraPositional.isEmpty() && m_extraKeywords.isEmpty() && m_types.size() == 0 && m_checks.size() == 0 &&
      (m_returnType.isEmpty() || m_returnType.is(kAxoNoneType)))
    layout |= kLayoutPlain;
  AXO_TupleType* names = PyTuple_SafeCast(m_params);
  const int32_t p = names->count();
  if (p + 1 <= kDirectBindEntries && !m_codeName.isEmpty()) {
    AXO_Type* keys[kDirectBindEntries];
    uint8_t slots[kDirectBindEntries];
    for (int32_t i = 0; i < p; ++i) keys[i] = names->itemAt(i);
    keys[p] = m_codeName.get();
    if (AXO_DictType::newTableSlots(keys, p + 1, slots)) {
      layout |= kLayoutUsable;
      for (int32_t i = 0; i <= p; ++i) layout |= static_cast<uint64_t>(slots[i]) << (8 + 4 * i);
    }
  }
  m_layout.store(layout, std::memory_order_relaxed);
  return layout;
}

// Every parameter has its argument, none a method adapter (whose store rebinds it).
bool AXO_CodeType::directBindable(const AXO_Tuple& args) {
  if ((bindLayout() & kLayoutUsable) == 0) return false;
  AXO_TupleType* items = args.tuple();
  const int32_t p = params()->count();
  if (items->count() < p) return false;
  for (int32_t i = 0; i < p; ++i) {
    AXO_Type* item = items->itemAt(i);
    if (item == nullptr || item->typeName() == kAxoCallAdapterType) return false;
  }
  return true;
}

AXO_DictType* AXO_CodeType::directTable(const AXO_Object& locals, bool keyed) const {
  if (!locals.is(kAxoModuleSharedType)) return nullptr;
  AXO_DictType* table = static_cast<AXO_ModuleShared*>(locals.get())->attributes().dict();
  return table == nullptr || (!keyed && !table->isPristine()) ? nullptr : table;
}

[[gnu::always_inline]] inline void AXO_CodeType::fillDirect(AXO_DictType* table, AXO_Type** values, bool keyed) {
  const uint64_t layout = m_layout.load(std::memory_order_relaxed);  // known: directBindable
  if (keyed && m_expectLayout == layout) [[likely]] {
    // A kept namespace is this thread's (takeKeptLocals): its slots were worked out with the keys.
    const int32_t p = params()->count();
    incRef();
    values[p] = this;
    table->fillValues(values, m_expectSlots, p + 1);
    return;
  }
  fillDirectFully(table, values, keyed, layout);
}

void AXO_CodeType::fillDirectFully(AXO_DictType* table, AXO_Type** values, bool keyed, uint64_t layout) {
  AXO_TupleType* names = params();
  const int32_t p = names->count();
  AXO_Type* keys[kDirectBindEntries];
  uint8_t slots[kDirectBindEntries];
  for (int32_t i = 0; i < p; ++i) {
    keys[i] = names->itemAt(i);
    slots[i] = layoutSlot(layout, i);
  }
  keys[p] = m_codeName.get();
  slots[p] = layoutSlot(layout, p);
  incRef();
  values[p] = this;
  if (keyed) table->fillValues(values, slots, p + 1);
  else table->fillNew(keys, values, slots, p + 1);
}

// What __setattr__ of each parameter and then of "__code__" would leave in a new locals table,
// without the probes; a kept namespace (keyed) has the keys in place already. False, nothing
// done, when a new table is not as new. Movable arguments hand their references over.
bool AXO_CodeType::bindDirect(const AXO_Object& locals, const AXO_Tuple& args, bool movable, bool keyed) {
  AXO_DictType* table = directTable(locals, keyed);
  if (table == nullptr) return false;
  AXO_TupleType* items = args.tuple();
  const int32_t p = params()->count();
  AXO_Type* values[kDirectBindEntries];
  for (int32_t i = 0; i < p; ++i) {
    if (movable) {
      AXO_Object value;
      items->takeItem(i, value);
      values[i] = value.release();
    } else {
      values[i] = items->itemAt(i);
      values[i]->incRef();
    }
  }
  fillDirect(table, values, keyed);
  return true;
}

[[gnu::always_inline]] inline bool AXO_CodeType::takeKeptLocals(AXO_Object& holder) {
  if (!m_interpreter->intCells().ownThread() || m_keptCount == 0) return false;
  holder = AXO_Object::adopt(m_keptLocals[--m_keptCount]);
  m_keptLocals[m_keptCount] = nullptr;
  return true;
}

// A namespace that holds just this function's parameters and "__code__" keeps its keys for the
// next call: binding is then storing the values, and the keys' counts stay as they are.
void AXO_CodeType::endLocals(AXO_SpareNamespaces& spares, AXO_Object& holder, bool keyed) {
  const uint64_t layout = m_layout.load(std::memory_order_relaxed);
  // A namespace this thread kept is a plain one, taken for the layout still in force: what the
  // call cannot have changed is not asked again.
  const bool known = keyed && (layout & kLayoutUsable) != 0 && m_expectLayout == layout;
  if ((known || ((layout & kLayoutUsable) != 0 && m_interpreter->intCells().ownThread() &&
                 holder.is(kAxoModuleSharedType))) &&
      m_keptCount < kKeptLocals && holder->refCount() == 1) {
    auto* ns = static_cast<AXO_ModuleShared*>(holder.get());
    AXO_DictType* table = ns->attributes().dict();
    AXO_TupleType* names = params();
    const int32_t p = names->count();
    if (ns->name().isEmpty() && table != nullptr && (known || p + 1 <= kDirectBindEntries)) {
      if (m_expectLayout != layout) {
        // Only this thread keeps namespaces (and reads the keys): worked out here once.
        std::fill(std::begin(m_expect), std::end(m_expect), nullptr);
        for (int32_t i = 0; i <= p; ++i) m_expectSlots[i] = layoutSlot(layout, i);
        for (int32_t i = 0; i < p; ++i) m_expect[m_expectSlots[i]] = names->itemAt(i);
        m_expect[m_expectSlots[p]] = m_codeName.get();
        std::copy(m_expectSlots, m_expectSlots + p + 1, m_dropOrder);
        std::sort(m_dropOrder, m_dropOrder + p + 1);
        m_expectCount = p + 1;
        m_expectLayout = layout;
      }
      // Again after the drop: a value's teardown may have run a call that kept one.
      if (table->dropValuesKeepKeys(m_expect, p + 1) && m_keptCount < kKeptLocals && holder->refCount() == 1) {
        m_keptLocals[m_keptCount++] = holder.release();
        return;
      }
    }
  }
  spares.giveBack(holder);
}

[[gnu::always_inline]] inline bool AXO_CodeType::keepKnownLocals(AXO_SpareNamespaces& spares, AXO_Object& holder) {
  const uint64_t layout = m_layout.load(std::memory_order_relaxed);
  if ((layout & kLayoutUsable) == 0 || m_expectLayout != layout || m_keptCount >= kKeptLocals ||
      holder->refCount() != 1)
    return false;
  auto* ns = static_cast<AXO_ModuleShared*>(holder.get());
  AXO_DictType* table = ns->attributes().dict();
  if (!ns->name().isEmpty() || table == nullptr || !table->dropValuesAt(m_expect, m_dropOrder, m_expectCount))
    return false;
  // Again after the drop: a value's teardown may have run a call that kept one.
  if (m_keptCount < kKeptLocals && holder->refCount() == 1) m_keptLocals[m_keptCount++] = holder.release();
  else spares.giveBack(holder);
  return true;
}

void AXO_CodeType::dropKeptLocals() {
  while (m_keptCount > 0) {
    AXO_Type* kept = m_keptLocals[--m_keptCount];
    m_keptLocals[m_keptCount] = nullptr;
    kept->decRef();
  }
}

// The later revision: parameter i takes argument i, or else a fresh copy of its default, so a
// call never sees what an earlier call did to a default list or dictionary.
void AXO_CodeType::bindPositional(const AXO_Object& locals, const AXO_Tuple& args) {
  AXO_TupleType* names = PyTuple_SafeCast(m_params);
  const int32_t n = args.size();
  const int32_t p = names->count();
  for (int32_t i = 0; i < p; ++i) {
    AXO_Object value;
    if (i < n) {
      value = args.get(i);
    } else {
      AXO_Object fallback;
      PyDict_SafeCast(m_defaults)->find(fallback, intKey(i));
      if (fallback.isEmpty()) {
        const std::string expected = std::to_string(p), actual = std::to_string(n);
        AXO_Raise(kAxoFunctionSource, __LINE__, "TypeError", "expected,actual",
                  "Not enough arguments; expected %(expected)s, got %(actual)s", nullptr,
                  {AXO_ErrorValue::ofText("expected", expected.c_str()), AXO_ErrorValue::ofText("actual", actual.c_str())});
      }
      AXO_Object_Copy(fallback, value);
      if (value.isEmpty()) value = fallback;  // a value without a copy is passed itself
    }
    locals->__setattr__(AXO_Object(names->itemAt(i)), value);
  }
  locals->__setattr__(m_codeName, AXO_Object(this));
}

[[gnu::always_inline]] inline void AXO_CodeType::runBody(AXO_Interpreter& interp, AXO_Frame& frame,
                                                        AXO_ProgramLine& body, AXO_Object& result, bool atLine) {
  int savedNesting = interp.nesting;
  interp.nesting = 0;
  struct Restore {
    AXO_Interpreter& i;
    int n;
    ~Restore() { i.nesting = n; }
  } restore{interp, savedNesting};
  if (atLine) interp.runFunctionBodyAtLine(frame, body);
  else interp.runFunctionBody(frame, body, m_line);
  // The frame ends with the call: its result moves out.
  if (frame.result.isEmpty()) result = AXO_None();
  else result.takeFrom(frame.result);
}

// Made before the frame, so it is handed back after the frame let go of the namespace.
struct AXO_CodeType::LocalsLease {
  AXO_CodeType& fn;
  AXO_SpareNamespaces& spares;
  AXO_Object ns;
  bool keyed = false;
  LocalsLease(AXO_CodeType& f, AXO_SpareNamespaces& s, bool direct) : fn(f), spares(s) {
    if (direct) keyed = fn.takeKeptLocals(ns);
    if (!keyed) spares.take(ns);
  }
  [[gnu::always_inline]] ~LocalsLease() {
    if (!keyed || !fn.keepKnownLocals(spares, ns)) fn.endLocals(spares, ns, keyed);
  }
  LocalsLease(const LocalsLease&) = delete;
  LocalsLease& operator=(const LocalsLease&) = delete;
};

// callDirect through the body's register code, worked out at the first call: false, nothing a
// script sees done, where it declines or gives up (the general way then takes the call, in this
// same native frame: its stack use is the same as without the register code).
bool AXO_CodeType::callPure(AXO_Object& result, AXO_Object* values, int32_t n) {
  if (n != params()->count() || !plainLayout()) return false;
  const AXO_PureCode* pure = pureCode();
  return pure != nullptr && AXO_PureCode_Call(result, *this, *pure, values, n) == AXO_PureOutcome::done;
}

// The steps of __call__ for a common, directly bindable call, in the same order.
bool AXO_CodeType::callDirect(AXO_Object& result, AXO_Object* values, int32_t n) {
  // A body the register code covers runs there (callPure asks what else that needs).
  if (m_pure.load(std::memory_order_relaxed) != notPure()) [[unlikely]]
    if (callPure(result, values, n)) return true;
  AXO_TupleType* names = params();
  const int32_t p = names->count();
  const bool server = XPK_IsServer();
  if (n < p || n > kDirectArguments) return false;
  const uint64_t layout = bindLayout();
  if ((layout & kLayoutUsable) == 0 || (server && (layout & kLayoutPlain) == 0)) return false;
  for (int32_t i = 0; i < p; ++i)
    if (values[i].isEmpty() || values[i].is(kAxoCallAdapterType)) return false;
  AXO_Interpreter& interp = *m_interpreter;
  AXO_IntCellsScope cells(interp.intCells());
  LocalsLease lease(*this, interp.spareLocals(), true);
  const AXO_Object& locals = lease.ns;
  AXO_Frame frame(AXO_Frame::ScriptCall{}, interp, locals, m_globals, m_line, server);  // the lease outlives the frame
  AXO_ProgramLine body(*m_program, m_line);  // at the body's start, as runFunctionBody would move it
  frame.body = &body;
  if (lease.keyed && m_expectLayout == layout) [[likely]] {
    // A kept namespace is a plain one with its table (endLocals), the keys at m_expectSlots.
    AXO_DictType* table = static_cast<AXO_ModuleShared*>(locals.get())->attributes().dict();
    if (server) {
      for (int32_t i = 0; i < p; ++i) table->fillValue(m_expectSlots[i], values[i].release());
    } else {
      for (int32_t i = 0; i < p; ++i) {
        values[i]->incRef();
        table->fillValue(m_expectSlots[i], values[i].get());
      }
    }
    incRefInLine();
    table->fillValue(m_expectSlots[p], this);
  } else if (AXO_DictType* table = directTable(locals, lease.keyed)) {
    AXO_Type* taken[kDirectBindEntries];
    for (int32_t i = 0; i < p; ++i) {
      if (server) {
        taken[i] = values[i].release();
      } else {
        taken[i] = values[i].get();
        taken[i]->incRef();
      }
    }
    fillDirect(table, taken, lease.keyed);
  } else if (!server) {
    // bindPositional with an argument for every parameter.
    for (int32_t i = 0; i < p; ++i) locals->__setattr__(AXO_Object(names->itemAt(i)), values[i]);
    locals->__setattr__(m_codeName, AXO_Object(this));
  } else {
    AXO_DictType* table = static_cast<AXO_ModuleShared*>(locals.get())->attributes().dict();
    for (int32_t i = 0; i < p; ++i) table->setOwned(AXO_Borrowed(names->itemAt(i)).get(), std::move(values[i]));
    locals->__setattr__(m_codeName, AXO_Borrowed(this).get());
  }
  runBody(interp, frame, body, result, true);
  return true;
}

void AXO_CodeType::__call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Interpreter& interp = *m_interpreter;
  AXO_IntCellsScope cells(interp.intCells());
  AXO_TupleType* names = params();
  const int32_t n = args.size();
  const int32_t p = names->count();
  const bool server = XPK_IsServer();
  // The keywords no parameter takes; only made when there are keywords or a name receives them.
  const bool hasKeywords = server && keywords.size() > 0;
  const bool movable = server && interp.takeMovableArgs(this, args.tuple());
  // The common call: each parameter takes its argument (the later revision has nothing else).
  const bool common = !server || (!hasKeywords && n >= p && (bindLayout() & kLayoutPlain) != 0);
  const bool direct = common && directBindable(args);
  LocalsLease lease(*this, interp.spareLocals(), direct);
  AXO_Frame frame(&interp);
  const AXO_Object& locals = lease.ns;
  frame.enterFunctionBorrowed(locals, m_line);  // the lease outlives the frame
  // Borrowed from the caller when they are the same namespace: some enclosing frame, alive for
  // the whole call, holds its own reference to it.
  if (frame.globals.get() != m_globals.get()) frame.globals = m_globals;
  AXO_ProgramLine body(*m_program);
  frame.body = &body;

  if (!server) {
    if (!direct || !bindDirect(locals, args, false, lease.keyed)) bindPositional(locals, args);
    runBody(interp, frame, body, result);
    return;
  }
  if (common) {
    if (direct && bindDirect(locals, args, movable, lease.keyed)) {
      runBody(interp, frame, body, result);
      return;
    }
    // Storing string names in the new namespace runs no script code, and the names, the
    // arguments and this function are held by the parameter tuple, the caller and the callee's
    // holder throughout: all borrowed. The interpreter's own argument tuple, emptied after the
    // call anyway, hands its items over instead (a plain value goes straight into the
    // namespace's table, as its __setattr__ would store it).
    AXO_DictType* table = static_cast<AXO_ModuleShared*>(locals.get())->attributes().dict();
    for (int32_t i = 0; i < p; ++i) {
      AXO_Type* item = args.tuple()->itemAt(i);
      if (movable && item != nullptr && item->typeName() != kAxoCallAdapterType) {
        AXO_Object value;
        args.tuple()->takeItem(i, value);
        table->setOwned(AXO_Borrowed(names->itemAt(i)).get(), std::move(value));
      } else {
        locals->__setattr__(AXO_Borrowed(names->itemAt(i)).get(), AXO_Borrowed(item).get());
      }
    }
    locals->__setattr__(m_codeName, AXO_Borrowed(this).get());
    runBody(interp, frame, body, result);
    return;
  }
  std::optional<AXO_Dictionary> working;
  if (hasKeywords || !m_extraKeywords.isEmpty()) working.emplace();
  if (hasKeywords) {
    AXO_DictType* kd = keywords.dict();
    for (int32_t i = 0; i < kd->capacity(); ++i)
      if (kd->keyAt(i) != nullptr) working->set(AXO_Object(kd->keyAt(i)), AXO_Object(kd->valueAt(i)));
  }
  for (int32_t i = 0; i < p; ++i) {
    AXO_Object name(names->itemAt(i));
    AXO_Object value;
    if (i < n) {
      if (hasKeywords && keywords.hasKey(name)) {
        std::string fn = AXO_Object_AsString(m_name);
        AXO_Raise(kAxoFunctionSource, __LINE__, "TypeError", "functionname,argument",
                  "$functionname() got multiple values for keyword argument $argument",
                  "%(functionname)s() got multiple values for keyword argument %(argument)s",
                  {AXO_ErrorValue::ofText("functionname", fn.c_str()), AXO_ErrorValue::ofText("argument", name.cString())});
      }
      value = args.get(i);
    } else if (hasKeywords && keywords.hasKey(name)) {
      value = keywords.get(name);
      working->remove(name);
    } else {
      PyDict_SafeCast(m_defaults)->find(value, intKey(i));
      if (value.isEmpty()) {
        std::string fn = AXO_Object_AsString(m_name);
        std::string actual;
        AXO_Object_ToString(args.getObject(), actual);
        XPK_Trace trace;
        // Reported at the def line: the nearest line before the body that starts with def.
        int32_t defLine = m_line - 1;
        const AXO_Program& program = *m_program;
        while (defLine > 0 && program.tokenCode(program.lineFirstToken(defLine)) != axotok::kwDef) --defLine;
        if (defLine >= 0 && defLine < program.lineCount()) {
          XPK_ThreadGlobal::traceNumber(program.lineNumber(defLine), "line");
          XPK_ThreadGlobal::traceString("source", program.lineFile(defLine));
        }
        AXO_Raise(kAxoFunctionSource, __LINE__, "NotEnoughArgumentsException", "functionname,expected,actual",
                  "$functionname() takes $expected arguments; $actual given",
                  "%(functionname)s() takes %(expected)i arguments; %(actual)s given",
                  {AXO_ErrorValue::ofText("functionname", fn.c_str()), AXO_ErrorValue::ofNumber("expected", p),
                   AXO_ErrorValue::ofText("actual", actual.c_str())});
      }
    }
    if (m_types.size() > 0 || m_checks.size() > 0) {
      AXO_Object key = intKey(i);
      AXO_Object type = m_types.get(key);
      AXO_Object checks = m_checks.get(key);
      if (!type.isEmpty() || !checks.isEmpty()) {
        AXO_Dictionary kw;
        kw.set("name", name);
        kw.set("func", AXO_Object(this));
        kw.set("args", args.getObject());
        kw.set("kwargs", keywords.getObject());
        if (!type.isEmpty()) {
          AXO_Dictionary withFlag;
          withFlag.set("name", name);
          withFlag.set("func", AXO_Object(this));
          withFlag.set("args", args.getObject());
          withFlag.set("kwargs", keywords.getObject());
          AXO_Object zero;
          AXO_Int_Set(zero, 0);
          withFlag.set("isreturn", zero);
          callConverter(value, type, withFlag, true);
        }
        if (!checks.isEmpty()) {
          AXO_Iterator it(checks, false);
          while (it.position() < it.end()) {
            it.next();
            callConverter(value, it.item(), kw, false);
          }
        }
      }
    }
    locals->__setattr__(name, value);
  }
  if (!m_extraPositional.isEmpty()) {
    AXO_Tuple rest;
    for (int32_t i = p; i < n; ++i) rest.append(args.get(i));
    locals->__setattr__(m_extraPositional, rest.getObject());
  }
  if (!m_extraKeywords.isEmpty()) locals->__setattr__(m_extraKeywords, working->getObject());
  locals->__setattr__(m_codeName, AXO_Object(this));

  runBody(interp, frame, body, result);
  if (!m_returnType.isEmpty() && !m_returnType.is(kAxoNoneType)) {
    AXO_Dictionary kw;
    AXO_Object one;
    AXO_Int_Set(one, 1);
    kw.set("isreturn", one);
    callConverter(result, m_returnType, kw, true);
  }
}

void AXO_CodeType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t) {
  const char* n = name.cString();
  if (std::strcmp(n, "__doc__") == 0) {
    if (m_doc.isEmpty()) AXO_String_Set(result, "");
    else AXO_Object_Copy(m_doc, result);
  } else if (std::strcmp(n, "__name__") == 0) {
    AXO_Object_Copy(m_name, result);
  } else if (std::strcmp(n, "__dict__") == 0) {
    ensureInfo();
    result = m_attributes.getObject();
  } else if (std::strcmp(n, "__stop__") == 0) {
    if (m_stop.isEmpty()) result.reset();
    else result = AXO_None();
  } else {
    ensureInfo();
    result = m_attributes.get(name);
    if (result.isEmpty()) result = AXO_None();
  }
}

void AXO_CodeType::__setattr__(const AXO_Object& name, const AXO_Object& value) {
  const char* n = name.cString();
  if (std::strcmp(n, "__stop__") == 0) {
    if (value.is(kAxoNoneType)) m_stop.reset();
    else m_stop = value;
  } else if (std::strcmp(n, "__name__") == 0) {
    AXO_Object_Copy(value, m_name);
  } else if (std::strcmp(n, "__doc__") == 0) {
    AXO_Object_Copy(value, m_doc);
  } else if (std::strcmp(n, "__dict__") == 0) {
    if (!value.is(kAxoDictType)) AXO_RaiseWrongType(kAxoDictType, value.isEmpty() ? "NULL" : value.typeName());
    m_infoPending = false;
    m_attributes = AXO_Dictionary(value);
  } else {
    ensureInfo();
    m_attributes.set(name, value);
  }
}

void AXO_CodeType::repr(AXO_TextSink& out, AXO_StackList& stack) {
  AXO_Object t;
  sourceTuple(t);
  t->repr(out, stack);
}

bool AXO_CodeType::stopRequested(void*) {
  if (m_stop.isEmpty()) return false;
  if (m_stop.is(kAxoIntType)) return m_stop.toInt() != 0;
  AXO_Tuple args;
  AXO_Dictionary kw;
  AXO_Object out;
  m_stop->__call__(out, args, kw);
  return !out.isEmpty() && out.toInt() != 0;
}

void AXO_CodeType::clear() {
  // A namespace's end clears every function in it: empty parts are left as they are, nothing
  // new is made for them.
  m_infoPending = false;
  if (m_attributes.size() > 0) {
    AXO_Dictionary attrs = m_attributes;
    m_attributes = AXO_Dictionary();
    attrs.dict()->clear();
  }
  if (parameterCount() > 0) {
    m_params.clear();
    AXO_Tuple_New(m_params);
  }
  if (PyDict_SafeCast(m_defaults)->count() > 0) {
    m_defaults.clear();
    AXO_Dict_New(m_defaults);
  }
  if (m_types.size() > 0 || m_checks.size() > 0) {
    AXO_Dictionary types = m_types, checks = m_checks;
    m_types = AXO_Dictionary();
    m_checks = AXO_Dictionary();
    types.dict()->clear();
    checks.dict()->clear();
  }
  if (m_raises.size() > 0) m_raises = AXO_List();
  m_returnType.clear();
  m_globals.reset();
  m_stop.reset();
  dropKeptLocals();
  m_layout.store(0, std::memory_order_relaxed);
  m_expectLayout = 0;
}

void AXO_CodeType::getModuleName(AXO_Object& result) {
  if (m_globals.isEmpty()) result.reset();
  else m_globals->getModuleName(result);
}
