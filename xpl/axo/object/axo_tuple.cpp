// xpl/axo/object/axo_tuple.cpp — tuples and the argument parser.
#include "xpl/axo/object/axo_tuple.h"

#include <algorithm>

#include <cstring>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Implements the tuple value, a holder-style wrapper for native code, free functions over generic
// holders, and the check of call arguments against a format string. The value owns one reference
// for each filled slot, in an inline array or a heap array that grows on append. Capacity and a
// "cleared" bit share one state word; clearing sets the bit first, and appending, indexing,
// comparing, copying and printing then raise. Slots can be null, which the readers treat as None
// or as an empty result. Teardown of an item can run other code, so slots are updated before
// references are dropped.
constexpr const char kAxoTupleSource[] = "axo_tuple";
constexpr int32_t kNewTupleCapacity = 2;
constexpr int kTupleLaterReprDepth = 32;
constexpr int kTupleSqlDepth = 16;
constexpr int kTupleDumpDepth = 9;

[[noreturn]] void raiseTupleIndex() { AXO_Raise(kAxoTupleSource, __LINE__, "IndexError", "", "tuple index out of range", nullptr); }

// Growth: (capacity × 3 + 3) / 2 + 1, so 0 → 2 → 5 → 10 → 17.
int32_t tupleGrownCapacity(int32_t capacity) { return (capacity * 3 + 3) / 2 + 1; }
}  // namespace

// ---- Layout and lifetime ------------------------------------------------------------------------

AXO_TupleType::AXO_TupleType(int32_t capacity) : AXO_Type(kAxoTupleType) {
  if (capacity > 0) {
    // The heap array is value-initialised, so unused slots start as null.
    m_items = capacity <= kInlineItems ? m_inline : new AXO_Type*[capacity]();
    // The capacity sits above bit 0, which is the cleared flag: capacity 2 is stored as 4, and
    // becomes 5 once cleared.
    m_state = capacity * 2;
  }
}

AXO_TupleType::~AXO_TupleType() {
  // Slots can be null, so each is tested before its reference is dropped. The inline array is part
  // of the object and must not reach delete[].
  for (int32_t i = 0; i < m_count; ++i)
    if (m_items[i] != nullptr) m_items[i]->decRef();
  if (m_items != m_inline) delete[] m_items;
}

bool AXO_TupleType::recycle() {
  // Emptying the tuple for reuse is allowed only to its sole owner, and not after clear(), whose
  // flag would stay set.
  if (refCount() != 1 || isCleared()) return false;
  while (m_count > 0) {
    // The count and the slot are updated before decRef, so code run by the item's teardown finds
    // no pointer to the dying item here.
    AXO_Type* item = m_items[--m_count];
    m_items[m_count] = nullptr;
    if (item != nullptr) item->decRef();
  }
  // True only when the emptied tuple has the shape of a fresh default one. A tuple of another
  // capacity or with a heap array has lost its items by now too, but answers false.
  return m_items == m_inline && capacity() == kNewTupleCapacity;
}

void AXO_TupleType::checkLive() const {
  if (isCleared()) AXO_RaiseCleared("Tuple");
}

void AXO_TupleType::append(AXO_Type* value) {
  XPK_ASSERT(kAxoTupleSource, value != nullptr);
  // The added reference is the one the slot will own; the temporary holder carries it, so it is
  // given back if appendOwned raises.
  value->incRef();
  appendOwned(AXO_Object::adopt(value));
}

void AXO_TupleType::appendOwned(AXO_Object&& holder) {
  XPK_ASSERT(kAxoTupleSource, !holder.isEmpty());
  checkLive();
  if (m_count == capacity()) {
    int32_t next = tupleGrownCapacity(capacity());
    // The inline array serves only as a first array. A tuple that already has one moves to the
    // heap, since source and target must differ for the copy below.
    auto** items = next <= kInlineItems && m_items == nullptr ? m_inline : new AXO_Type*[next]();
    // The pointers move together with their references, so no count changes.
    if (m_count > 0) std::memcpy(items, m_items, sizeof(AXO_Type*) * m_count);
    if (m_items != m_inline) delete[] m_items;
    m_items = items;
    // Stores the new capacity and carries the cleared bit over.
    m_state = next * 2 + (m_state & 1);
  }
  // release() hands the holder's reference to the slot without counting it again.
  m_items[m_count++] = holder.release();
}

void AXO_TupleType::clear() {
  if (isCleared()) return;
  // Set before any item is touched: in a cycle, where an item's clear() comes back to this tuple,
  // the second call returns at once instead of recursing forever.
  m_state |= 1;
  AXO_Object self(this);  // an item's teardown may drop the last other reference to us
  for (int32_t i = 0; i < m_count; ++i) {
    AXO_Type* item = m_items[i];
    m_items[i] = nullptr;
    if (item != nullptr) {
      // The slot's reference moves into `held`, which keeps the item alive during its own clear()
      // and drops it at the end of the pass.
      AXO_Object held = AXO_Object::adopt(item);
      item->clear();
    }
  }
  m_count = 0;
}

// ---- Slots --------------------------------------------------------------------------------------

void AXO_TupleType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  // Number 0 is the one __getattr__ binds for "tuple_append"; for another number the result is
  // left untouched.
  if (method != 0) return;
  AXO_Object x = args.get(0);
  XPK_ASSERT(kAxoTupleSource, !x.isEmpty());
  append(x.get());
  // The call answers the tuple itself, not a copy, so appends can be chained.
  result = this;
}

void AXO_TupleType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (!name.isEmpty() && name->equalsCString("tuple_append")) {
    AXO_CallAdapter_NewBound(this, result, 0, false);
    return;
  }
  AXO_Type::__getattr__(result, name, depth);
}

void AXO_TupleType::__getitem__(AXO_Object& result, const AXO_Object& key) {
  checkLive();
  // An empty key means index 0. Negative indexes do not count from the end. An index out of range
  // gives an empty result here instead of an error; AXO_Tuple_GetItem turns that into IndexError.
  int64_t index = key.isEmpty() ? 0 : key->__int__();
  if (index < 0 || index >= m_count) {
    result.reset();
    return;
  }
  result = m_items[index];
}

void AXO_TupleType::__setitem__(const AXO_Object& key, const AXO_Object& value) {
  XPK_ASSERT(kAxoTupleSource, !value.isEmpty());
  checkLive();
  int64_t index = key.isEmpty() ? 0 : key->__int__();
  if (index < 0 || index >= m_count) raiseTupleIndex();
  AXO_Type* old = m_items[index];
  // The new value is counted and stored before the old one is released, so storing the item
  // already in the slot cannot free it, and teardown code sees the new content.
  value->incRef();
  m_items[index] = value.get();
  if (old != nullptr) old->decRef();
}

int64_t AXO_TupleType::__int__() {
  // A tuple of exactly one item converts as that item, so (7) gives 7. An empty or cleared tuple
  // raises here.
  if (m_count != 1 || m_items[0] == nullptr)
    AXO_Raise(kAxoTupleSource, __LINE__, "RuntimeError", "", "cannot convert multi valued tuple to integer", nullptr);
  return m_items[0]->__int__();
}

void AXO_TupleType::__float__(AXO_Object& result) {
  if (m_count != 1 || m_items[0] == nullptr)
    AXO_Raise(kAxoTupleSource, __LINE__, "RuntimeError", "", "cannot convert multi valued tuple to float", nullptr);
  m_items[0]->__float__(result);
}

int32_t AXO_TupleType::compare(const AXO_Object& other, bool useCollate) {
  checkLive();
  if (!other.is(kAxoTupleType)) return 1;
  auto* o = static_cast<AXO_TupleType*>(other.get());
  int32_t otherLength = o->m_count;
  // Both counts are read again on each pass, because an item's comparison can change either tuple.
  for (int32_t i = 0; i < m_count && i < o->m_count; ++i) {
    AXO_Type* mine = m_items[i];
    AXO_Object theirs(o->m_items[i]);
    // Two null slots count as equal; a null slot against a value gives 1.
    if (mine == nullptr) {
      if (!theirs.isEmpty()) return 1;
      continue;
    }
    AXO_Object keep(mine);  // an item's comparison may run code that changes this tuple
    int32_t c = useCollate ? mine->collate(theirs) : mine->__cmp__(theirs);
    if (c != 0) return c;
  }
  return m_count == otherLength ? 0 : 1;
}

int32_t AXO_TupleType::__cmp__(const AXO_Object& other) { return compare(other, false); }
int32_t AXO_TupleType::collate(const AXO_Object& other) { return compare(other, true); }

void AXO_TupleType::__copy__(AXO_Object& result) {
  checkLive();
  // The copy stays in a local holder until it is complete, so an error halfway frees it and leaves
  // `result` as it was.
  AXO_Object copy(new AXO_TupleType(m_count > 0 ? m_count : kNewTupleCapacity));
  auto* t = static_cast<AXO_TupleType*>(copy.get());
  for (int32_t i = 0; i < m_count; ++i) {
    if (m_items[i] == nullptr) {
      AXO_Object none(AXO_None());
      t->append(none.get());
      continue;
    }
    AXO_Object item;
    // Items are copied through their own __copy__, so nested tuples are duplicated too, not
    // shared.
    m_items[i]->__copy__(item);
    if (item.isEmpty())
      AXO_Raise(kAxoTupleSource, __LINE__, "TypeError", "", "__copy__ is not supported for element in tuple", nullptr);
    t->append(item.get());
  }
  result = std::move(copy);
}

void AXO_TupleType::translate(AXO_Object& result, AXO_StackList& stack) {
  checkLive();
  // Only tuples still being translated are on the stack, so the same tuple appearing twice side by
  // side is accepted; one that contains itself, at whatever depth, raises.
  if (stack.contains(this))
    AXO_Raise(kAxoTupleSource, __LINE__, "RuntimeError", "", "Cannot call translate on circular structures", nullptr);
  AXO_StackScope scope(stack, this);
  AXO_Object copy(new AXO_TupleType(m_count > 0 ? m_count : kNewTupleCapacity));
  auto* t = static_cast<AXO_TupleType*>(copy.get());
  for (int32_t i = 0; i < m_count; ++i) {
    AXO_Object item;
    if (m_items[i] != nullptr) m_items[i]->translate(item, stack);
    // A null slot and an item that yields no translation both become None, which keeps the
    // positions of the others.
    if (item.isEmpty()) item = AXO_None();
    t->append(item.get());
  }
  result = std::move(copy);
}

void AXO_TupleType::write(AXO_TextSink& out, AXO_StackList& stack, bool asRepr) {
  checkLive();
  bool server = XPK_IsServer();
  // The server edition finds cycles through the stack, at whatever depth. The other edition
  // recognises only a tuple directly inside itself and relies on the depth scope for longer
  // cycles.
  if (server && stack.contains(this)) {
    out.write("(...)");
    return;
  }
  // JSON form applies to repr on the server alone: the items 1 and 2 give [1,2] there and (1, 2)
  // otherwise.
  bool json = server && asRepr && out.json();
  auto writeItems = [&] {
    out.put(json ? '[' : '(');
    for (int32_t i = 0; i < m_count; ++i) {
      if (i > 0) out.write(json ? "," : ", ");
      // The holder keeps the item alive while its own repr or str runs, even if that code changes
      // this tuple.
      AXO_Object item(m_items[i]);
      if (item.isEmpty()) item = AXO_None();
      if (!server && item.get() == this) {
        out.write("(...)");
        continue;
      }
      if (asRepr)
        item->repr(out, stack);
      else
        item->str(out, stack);
    }
    out.put(json ? ']' : ')');
  };
  if (server) {
    AXO_StackScope scope(stack, this);
    writeItems();
  } else {
    AXO_DepthScope depth(out, kTupleLaterReprDepth);
    writeItems();
  }
}

void AXO_TupleType::__reprsql__(AXO_TextSink& out) {
  checkLive();
  // Read before the depth scope is entered, so only the outermost tuple adds the quotes: a nested
  // pair gives '(1, (2, 3))'.
  const bool outer = out.depth == 0;
  AXO_DepthScope depth(out, kTupleSqlDepth);
  if (outer) out.put('\'');
  out.put('(');
  for (int32_t i = 0; i < m_count; ++i) {
    if (i > 0) out.write(", ");
    AXO_Object item(m_items[i]);
    if (item.isEmpty()) item = AXO_None();
    if (item.get() == this) out.write("(...)");
    else item->__reprsql__(out);
  }
  out.put(')');
  if (outer) out.put('\'');
}

// Like the list's: a budget of 16 - 2 x depth items, status lines when too deep or too long.
void AXO_TupleType::dump(AXO_TextSink& out, int depth) {
  out.write("(t\n");
  // The block is closed before returning, so the record stays balanced. This limit also ends
  // cycles that run through other containers, since the loop below skips only direct
  // self-references.
  if (depth >= kTupleDumpDepth) {
    out.write("Astatus too deep\n)t\n");
    return;
  }
  // The allowance shrinks with depth: 16 at the top, 10 at depth 3, 0 at depth 8.
  const int32_t budget = std::max(0, 16 - 2 * depth);
  if (m_count > budget) out.write("Astatus too many\n");
  int32_t visited = 0;
  for (int32_t i = 0; i < m_count; ++i) {
    if (visited > budget || out.dumpRoom() < 4096) break;
    // Counted before the test below, so empty slots and self-references use up the budget too.
    ++visited;
    AXO_Object item(m_items[i]);
    if (item.isEmpty() || item.get() == this) continue;
    out.write("(e\n");
    item->dump(out, depth + 1);
    out.write(")e\n");
  }
  out.write(")t\n");
}

void AXO_TupleType::repr(AXO_TextSink& out, AXO_StackList& stack) { write(out, stack, true); }
void AXO_TupleType::str(AXO_TextSink& out, AXO_StackList& stack) { write(out, stack, false); }

void AXO_TupleType::save(std::string& out) {
  checkLive();
  // Byte 30 opens the tuple, 38 separates items and 31 closes it; an empty tuple is just 30, 31. A
  // null slot is saved as None.
  out.push_back(30);
  for (int32_t i = 0; i < m_count; ++i) {
    if (i > 0) out.push_back(38);
    AXO_Type* item = m_items[i] != nullptr ? m_items[i] : AXO_None();
    item->save(out);
  }
  out.push_back(31);
}

// ---- Wrapper ------------------------------------------------------------------------------------

AXO_Tuple::AXO_Tuple() {
  m_holder.holdNew(new AXO_TupleType(kNewTupleCapacity));
  // A borrowed pointer, valid because m_holder keeps the tuple alive.
  m_tuple = static_cast<AXO_TupleType*>(m_holder.get());
}

AXO_Tuple::AXO_Tuple(const AXO_Object& holder) : m_holder(holder), m_tuple(PyTuple_SafeCast(holder)) {}

// The cast must read `holder` before the body moves it away. If the cast raises, the caller's
// holder still has its value.
AXO_Tuple::AXO_Tuple(AXO_Object&& holder) : m_tuple(PyTuple_SafeCast(holder)) { m_holder = std::move(holder); }

AXO_Object AXO_Tuple::get(int32_t index) const {
  // Out of range answers an empty holder and raises nothing, so callers must test the result
  // before using it.
  if (index < 0 || index >= m_tuple->count()) return AXO_Object();
  return AXO_Object(m_tuple->itemAt(index));
}

void AXO_Tuple::appendString(const char* text) {
  AXO_Object s;
  AXO_String_Set(s, text);
  // append takes a reference of its own; the local holder drops the first one on return.
  m_tuple->append(s.get());
}

void AXO_Tuple::appendInt(int64_t value) {
  AXO_Object i;
  AXO_Int_Set64(i, value);
  m_tuple->append(i.get());
}

// ---- Free functions -----------------------------------------------------------------------------

AXO_TupleType* PyTuple_SafeCast(const AXO_Object& holder) {
  return static_cast<AXO_TupleType*>(AXO_SafeCast(holder, kAxoTupleType, "PyTuple_SafeCast"));
}

void AXO_Tuple_New(AXO_Object& holder) { holder = new AXO_TupleType(kNewTupleCapacity); }

void AXO_Tuple_Append(const AXO_Object& value, const AXO_Object& holder) {
  AXO_TupleType* t = PyTuple_SafeCast(holder);
  // Outside the server an empty value is reported as a null object; on the server it reaches the
  // assertion in append.
  if (value.isEmpty() && !XPK_IsServer()) AXO_RaiseNullObject("AXO_Tuple_Append");
  t->append(value.get());
}

void AXO_Tuple_GetItem(const AXO_Object& holder, int32_t index, AXO_Object& result) {
  AXO_TupleType* t = PyTuple_SafeCast(holder);
  AXO_Object key;
  AXO_Int_Set(key, index);
  // `result` must not be the same holder as `holder`: resetting it could free the tuple `t` points
  // to.
  result.reset();
  t->__getitem__(result, key);
  // A null slot also reads as empty, so it raises IndexError just like a bad index.
  if (result.isEmpty()) raiseTupleIndex();
}

void AXO_Tuple_GetString(const AXO_Object& holder, int32_t index, std::string& out) {
  AXO_Object item;
  AXO_Tuple_GetItem(holder, index, item);
  AXO_Object_AsString(item, out);
}

void AXO_Tuple_GetInt64(int64_t& out, const AXO_Object& holder, int32_t index) {
  AXO_Object item;
  AXO_Tuple_GetItem(holder, index, item);
  out = item->__int__();
}

void AXO_Tuple_GetInt(int32_t& out, const AXO_Object& holder, int32_t index) {
  int64_t v;
  AXO_Tuple_GetInt64(v, holder, index);
  // Narrowed without a range check; the 16-bit variant below turns 70000 into 4464.
  out = static_cast<int32_t>(v);
}

void AXO_Tuple_GetShort(int16_t& out, const AXO_Object& holder, int32_t index) {
  int64_t v;
  AXO_Tuple_GetInt64(v, holder, index);
  out = static_cast<int16_t>(v);
}

void AXO_Tuple_SetItem(int32_t index, const AXO_Object& holder, const AXO_Object& value) {
  AXO_TupleType* t = PyTuple_SafeCast(holder);
  AXO_Object key;
  AXO_Int_Set(key, index);
  // Replaces an existing item only: an index at or past the end raises IndexError and the tuple
  // does not grow.
  t->__setitem__(key, value);
}

void AXO_Tuple_Size(const AXO_Object& holder, int32_t& out) { out = PyTuple_SafeCast(holder)->__len__(); }

// ---- Argument parser ----------------------------------------------------------------------------

namespace {
// The raising ends of AXO_Tuple_CheckArgs, out of line: the common path sets up no error values.
[[noreturn]] __attribute__((noinline, cold)) void raiseArgType(int32_t index, const char* need, const char* have) {
  AXO_Raise(kAxoTupleSource, __LINE__, "TypeError", "index,requires,given",
            "Index $index requires $requires arguments, $given given",
            "Index %(index)i requires %(requires)s arguments, %(given)s given",
            {AXO_ErrorValue::ofNumber("index", index), AXO_ErrorValue::ofText("requires", need),
             AXO_ErrorValue::ofText("given", have)});
}

[[noreturn]] __attribute__((noinline, cold)) void raiseArgCount(const char* name, int32_t required, int32_t given) {
  AXO_Raise(kAxoTupleSource, __LINE__, "TypeError", "name,requires,given", "$name requires $requires arguments, $given given",
            "%(name)s requires %(requires)i arguments, %(given)i given",
            {AXO_ErrorValue::ofText("name", name), AXO_ErrorValue::ofNumber("requires", required),
             AXO_ErrorValue::ofNumber("given", given)});
}
}  // namespace

void AXO_Tuple_CheckArgs(const AXO_Tuple& args, const char* format, const char* name) {
  const int32_t given = args.size();
  int32_t index = 0;
  int32_t required = 0;
  bool optional = false;
  const bool server = XPK_IsServer();
  // 's', 'i' and 'o' each stand for one argument, 'l' does so on the server only, '|' makes those
  // after it optional, and '*' ends the reading. Other characters are skipped.
  for (const char* p = format; *p != 0 && *p != '*'; ++p) {
    char letter = *p;
    if (letter == '|') {
      optional = true;
      continue;
    }
    bool counts = letter == 's' || letter == 'i' || letter == 'o' || (server && letter == 'l');
    if (!counts) continue;
    if (!optional) ++required;
    // Types are checked on the server only, and only for arguments that are present; missing ones
    // are left to the count test. A wrong type is therefore reported before a wrong count.
    if (server && index < given) {
      // Borrowed: the caller's tuple holds the item throughout.
      const AXO_Type* arg = args.tuple()->itemAt(index);
      const char* have = arg != nullptr ? arg->typeName() : nullptr;
      const char* need = nullptr;
      if (letter == 's') need = kAxoStringType;
      if (letter == 'i') need = kAxoIntType;
      if (letter == 'l') need = kAxoListType;
      // Type names are compared by address, not by content, so typeName() must return the very
      // constant used here. 'o' leaves `need` null and accepts every type.
      if (need != nullptr && have != need) raiseArgType(index, need, have);
    }
    ++index;
  }
  // With '|' only the lower bound is tested: "s|i" requires one argument and passes with two or
  // three. Without it the count must match exactly.
  bool countOk = optional ? given >= required : given == required;
  if (!countOk) raiseArgCount(name, required, given);
}
