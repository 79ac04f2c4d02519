// xpl/axo/lang/axo_builtin.cpp — the builtins module: name registration, lazy names and dispatch.
#include "xpl/axo/lang/axo_builtin.h"
#include "xpl/axo/object/axo_calladapter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>

#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/platform/plat_random.h"
#include "xpl/xpk/xpk_edition.h"

namespace {
const char kAxoBuiltinSource[] = "axo_builtin.cpp";

// Set only where a caller replaces the agent / remote-scanner table.
std::atomic<const AXO_BuiltinTable*> g_laterTable{nullptr};

[[noreturn]] void raiseNotAvailable(const char* name) {
  AXO_Raise(kAxoBuiltinSource, __LINE__, "RuntimeError", "name", "$name is not available in this build",
            "%(name)s is not available in this build", {AXO_ErrorValue::ofText("name", name)});
}

using EntryIndex = const AXO_BuiltinEntry* [AXO_ModuleBuiltin::kMaxIndex + 1];

void dispatch(const EntryIndex& byIndex, AXO_Object& result, int32_t method, const AXO_Tuple& args,
              const AXO_Dictionary& keywords) {
  if (method < 0 || method > AXO_ModuleBuiltin::kMaxIndex) return;
  const AXO_BuiltinEntry* e = byIndex[method];
  if (e == nullptr || e->name == nullptr || e->function == nullptr) return;
  if (e->function == AXO_Builtin_NotAvailable) raiseNotAvailable(e->name);
  e->function(result, args, keywords);
}

constexpr char kAxoBuiltinDispatchType[] = "AXO_BuiltinDispatch";

// The calls of a module's table without the module: builtins reach their caller through the
// calling frame, never through the module, so an adapter of this calls exactly what one of the
// module would. The entries live for the process.
class BuiltinDispatch final : public AXO_Type {
 public:
  explicit BuiltinDispatch(const EntryIndex& byIndex) : AXO_Type(kAxoBuiltinDispatchType) {
    std::copy(std::begin(byIndex), std::end(byIndex), std::begin(m_byIndex));
  }
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override {
    dispatch(m_byIndex, result, method, args, keywords);
  }
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_ModuleBuiltin>"); }
  void __copy__(AXO_Object& result) override { result = this; }

 private:
  EntryIndex m_byIndex = {};
};

bool isKeptAdapter(const AXO_Object& value, const AXO_Type* dispatcher) {
  return dispatcher != nullptr && value.is(kAxoCallAdapterType) &&
         static_cast<const AXO_CallAdapter*>(value.get())->target() == dispatcher;
}
}  // namespace

void AXO_Builtin_NotAvailable(AXO_Object&, const AXO_Tuple&, const AXO_Dictionary&) { raiseNotAvailable("builtin"); }
void AXO_Builtin_Nothing(AXO_Object&, const AXO_Tuple&, const AXO_Dictionary&) {}

void AXO_Builtin_SetLaterTable(const AXO_BuiltinTable* table) { g_laterTable.store(table); }

const AXO_BuiltinTable& AXO_Builtin_EditionTable() {
  if (XPK_IsServer()) return AXO_Builtin_ServerTable();
  const AXO_BuiltinTable* later = g_laterTable.load();
  return later != nullptr ? *later : AXO_Builtin_LaterTable();
}

AXO_ModuleBuiltin::AXO_ModuleBuiltin() : AXO_ModuleBuiltin(AXO_Builtin_EditionTable()) {}

AXO_ModuleBuiltin::AXO_ModuleBuiltin(const AXO_BuiltinTable& table) : AXO_ModuleType(kAxoModuleBuiltinType), m_table(&table) {
  AXO_String_Set(m_hookName, "__lazy_load__");
  AXO_String_Set(m_name, "__builtins__");
}

void AXO_ModuleBuiltin::initialize() {
  // The library generator is process-wide; it is seeded from the kernel's pool rather than from
  // the clock, so two interpreters made in the same second do not repeat each other. The
  // builtins that hand out choices and tokens draw from the kernel directly (plat_random.h).
  unsigned seed = 0;
  plat::randomBytes(&seed, sizeof seed);
  std::srand(seed);
  for (int32_t i = 0; i < m_table->count; ++i) {
    const AXO_BuiltinEntry& e = m_table->entries[i];
    if (e.index < 0 || e.index > kMaxIndex || e.index > m_table->maxIndex) continue;
    m_byIndex[e.index] = &e;
    if (e.name != nullptr) registerMethod(e.name, e.index);
  }
}

AXO_ModuleBuiltin::~AXO_ModuleBuiltin() {
  for (AXO_Type*& kept : m_kept) {
    if (kept != nullptr) kept->decRef();
    kept = nullptr;
  }
  if (m_dispatch != nullptr) m_dispatch->decRef();
}

void AXO_ModuleBuiltin::handOut(AXO_Object& value) {
  if (!value.is(kAxoCallAdapterType)) return;
  const auto* adapter = static_cast<const AXO_CallAdapter*>(value.get());
  const int32_t method = adapter->method();
  if (adapter->ownsTarget() || adapter->target() != this || adapter->refusesUntrusted() || method < 0 ||
      method > kMaxIndex)
    return AXO_CallAdapter_Hold(this, value);
  AXO_Type*& kept = m_kept[method];
  if (kept == nullptr) {
    if (m_dispatch == nullptr) {
      m_dispatch = new BuiltinDispatch(m_byIndex);
      m_dispatch->incRef();
    }
    kept = new AXO_CallAdapter(m_dispatch, method, false, true);
    kept->incRef();
  }
  // Only this module holds it: no value a script holds can be it, so nothing can tell it from a
  // new one. Otherwise a new one, as two reads held at once are two values.
  if (kept->refCount() == 1) {
    value = kept;
    return;
  }
  AXO_CallAdapter_Hold(this, value);  // the builtin may outlive this module
}

void AXO_ModuleBuiltin::__setattr__(const AXO_Object& name, const AXO_Object& value) {
  // A kept adapter stored back here becomes this module's own entry again, as an adapter holding
  // this module would (AXO_CallAdapter_Release): reads of the name then answer free values.
  if (isKeptAdapter(value, m_dispatch)) {
    const auto* adapter = static_cast<const AXO_CallAdapter*>(value.get());
    AXO_Object own;
    AXO_CallAdapter_New(this, own, adapter->method(), adapter->refusesUntrusted());
    AXO_ModuleType::__setattr__(name, own);
    return;
  }
  AXO_ModuleType::__setattr__(name, value);
}

void AXO_ModuleBuiltin::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t) {
  result.reset();
  m_attributes.dict()->find(result, name);
  if (result) return handOut(result);
  if (name.isEmpty()) return;
  AXO_Object tried;
  m_tried.dict()->find(tried, name);
  if (tried) return;
  // Recorded before the hook runs: a hook that reads the same missing name (or raises) must not
  // be consulted again for it.
  AXO_Object one;
  AXO_Int_Set(one, 1);
  m_tried.set(name, one);
  AXO_Object hook;
  m_attributes.dict()->find(hook, m_hookName);
  if (hook.isEmpty()) return;
  AXO_Object self(this);  // the hook may drop the interpreter's reference to this module
  AXO_Tuple args;
  args.append(name);
  AXO_Dictionary keywords;
  AXO_Object ignored;
  hook->__call__(ignored, args, keywords);
  m_attributes.dict()->find(result, name);
  handOut(result);
}

void AXO_ModuleBuiltin::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args,
                                   const AXO_Dictionary& keywords) {
  dispatch(m_byIndex, result, method, args, keywords);
}

void AXO_ModuleBuiltin::clear() {
  // Detach first: clearing a stored function may run code that reads this module.
  AXO_Dictionary old = m_attributes;
  m_attributes = AXO_Dictionary();
  AXO_DictType* d = old.dict();
  for (int32_t i = 0; i < d->capacity(); ++i) {
    AXO_Type* v = d->valueAt(i);
    if (v != nullptr && v->typeName() == kAxoCodeType) v->clear();
  }
  d->clear();
  m_tried = AXO_Dictionary();
}

bool AXO_ModuleBuiltin::wasTried(const AXO_Object& name) const { return m_tried.hasKey(name); }

bool AXO_ModuleBuiltin::readsNothing(AXO_Type* name, std::atomic<int32_t>& hint) const {
  if (m_attributes.dict()->slotOf(name, -1) != -1) return false;
  const int32_t at = m_tried.dict()->slotOf(name, hint.load(std::memory_order_relaxed));
  if (at < 0) return false;
  hint.store(at, std::memory_order_relaxed);
  return true;
}

void AXO_ModuleBuiltin_New(AXO_Object& holder) {
  holder = new AXO_ModuleBuiltin();
  holder.initialize();
}

AXO_ModuleBuiltin* AXO_Builtin_Calling() {
  AXO_Frame* frame = AXO_Frame::current();
  if (frame == nullptr || frame->interpreter == nullptr) return nullptr;
  const AXO_Object& b = frame->interpreter->builtins();
  return b.is(kAxoModuleBuiltinType) ? static_cast<AXO_ModuleBuiltin*>(b.get()) : nullptr;
}
