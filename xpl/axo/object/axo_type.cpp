// xpl/axo/object/axo_type.cpp — the base type's default operations, the holder, the cycle stack and
// the raising helpers shared by every type of the object model.
//
// One body serves every class that keeps a default. The server and the later revision differ in
// a few defaults (call, compare, copy, attribute and item reads, truth, repr); each asks the
// edition.
#include "xpl/axo/object/axo_type.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Supplies the behaviour a script value has when its type overrides nothing, plus the raising,
// text and cycle-tracking helpers around it. A default either raises "<operation> is not
// supported", does nothing, or gives a neutral answer; a few ask XPK_IsServer() on each call and
// differ by edition. Failures funnel into XPK_Exception, with named values traced on the thread
// beforehand. Text requests come in through the AXO_Object_* functions, which reject empty
// holders, then run writeStr or writeRepr with a fresh AXO_StackList and an AXO_TextSink whose
// text becomes the answer.
constexpr const char kAxoTypeSource[] = "axo_type";

// ORDER SLOTS
constexpr const char* kAxoSlotNames[kAxoSlotCount] = {
    "__add__", "__call__", "AXO_Type::callUntrusted", "AXO_Type::callMethod", "AXO_Type::reservedQuery",
    "__cmp__", "__copy__", "__delattr__", "__delitem__", "__dir__", "__div__", "__float__", "__getattr__",
    "__getitem__", "__getname__", "__getslice__", "__hash__", "__import__", "AXO_Type::initialize", "__int__",
    "__len__", "AXO_Type::translate", "__format__", "__mul__", "__nonzero__", "AXO_Type::repr", "__setattr__",
    "__setitem__", "__setname__", "AXO_Type::collate", "AXO_Type::str", "__sub__", "__enter__", "__exit__",
    "AXO_Type::stopRequested", "~AXO_Type", "AXO_Type::cString", "AXO_Type::clear",
    "AXO_Type::equalsCString", "AXO_Type::getModuleName", "AXO_Type::save"};

// The text of a holder for a message: its str form, "" when empty.
std::string messageText(const AXO_Object& value) {
  // AXO_Object_AsString raises on an empty holder, which would hide the attribute or item error
  // being built.
  if (value.isEmpty()) return {};
  return AXO_Object_AsString(value);
}

// A type name may be null (the dictionary's marker), so messages get "" instead of a null pointer.
const char* nameOf(const AXO_Type* value) {
  const char* n = value->typeName();
  return n != nullptr ? n : "";
}
}  // namespace

// The enum value is the array index: cmp is 5 and gives "__cmp__". The range test also covers
// AXO_SlotKind::count, 41, which has no name and answers "".
const char* AXO_SlotName(AXO_SlotKind slot) {
  int i = static_cast<int>(slot);
  return i >= 0 && i < kAxoSlotCount ? kAxoSlotNames[i] : "";
}

// ---- Raising ------------------------------------------------------------------------------------

void AXO_Raise(const char* source, int line, const char* type, const char* list, const char* serverTemplate,
               const char* laterTemplate, std::initializer_list<AXO_ErrorValue> values) {
  // A null laterTemplate means both editions share the server's text, which suits messages without
  // placeholders.
  const char* templ = XPK_IsServer() || laterTemplate == nullptr ? serverTemplate : laterTemplate;
  XPK_Trace trace;
  // Values are traced under the names the template uses, before the exception is constructed from
  // it.
  for (const AXO_ErrorValue& v : values) {
    if (v.isNumber)
      XPK_ThreadGlobal::traceNumber(v.number, v.name);
    else
      XPK_ThreadGlobal::traceString(v.name, v.text);
  }
  throw XPK_Exception(source, line, type, list, templ);
}

void AXO_RaiseNullObject(const char* function) {
  std::string text = std::string("Null object passed to ") + function;
  // The message is built per function; the exception copies it into its block at once.
  XPK_Trace trace;
  throw XPK_Exception(kAxoTypeSource, __LINE__, "RuntimeError", "", text.c_str());
}

// With AXO_SafeCast the names are the type constants, for example "Require a 'TupleType' but given
// a 'ListType'" on the server.
void AXO_RaiseWrongType(const char* need, const char* have) {
  AXO_Raise(kAxoTypeSource, __LINE__, "TypeError", "need,have", "Require a '$need' but given a '$have'",
            "Require a '%(need)s' but given a '%(have)s'",
            {AXO_ErrorValue::ofText("need", need), AXO_ErrorValue::ofText("have", have)});
}

void AXO_RaiseNotSupported(const char* operation) {
  std::string text = std::string(operation) + " is not supported";
  XPK_Trace trace;
  throw XPK_Exception(kAxoTypeSource, __LINE__, "TypeError", "", text.c_str());
}

void AXO_RaiseCleared(const char* kind) {
  std::string text = std::string(kind) + " is being accessed after clear() has been called.";
  XPK_Trace trace;
  throw XPK_Exception(kAxoTypeSource, __LINE__, "RuntimeError", "", text.c_str());
}

// The empty test has to come first: nameOf reads through the pointer. AXO_RaiseNullObject does not
// return, so the second line sees only a held value of another type.
void AXO_RaiseSafeCast(const AXO_Object& value, const char* name, const char* function) {
  if (value.isEmpty()) AXO_RaiseNullObject(function);
  AXO_RaiseWrongType(name, nameOf(value.get()));
}

void AXO_Object_AsString(const AXO_Object& value, std::string& out) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Object_AsString");
  // A string's text is copied directly, without a sink, a cycle stack or its str slot.
  if (value.is(kAxoStringType)) {
    out.assign(value->cString());
    return;
  }
  AXO_TextSink sink;
  value->writeStr(sink);
  // out is replaced only once writeStr has returned, so a str that raises leaves the caller's text
  // as it was.
  out = std::move(sink.text());
}

std::string AXO_Object_AsString(const AXO_Object& value) {
  std::string out;
  AXO_Object_AsString(value, out);
  return out;
}

void AXO_Object_ToString(const AXO_Object& value, std::string& out, bool json) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Object_ToString");
  AXO_TextSink sink(json);
  value->writeRepr(sink);
  out = std::move(sink.text());
}

void AXO_Object_ToExactString(const AXO_Object& value, std::string& out) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Object_ToString");
  AXO_TextSink sink;
  // The flag must be set before writeRepr, because floats are formatted while repr runs.
  sink.setFlag(AXO_TextSink::kFlagExactFloats, true);
  value->writeRepr(sink);
  out = std::move(sink.text());
}

void AXO_Object_Copy(const AXO_Object& value, AXO_Object& result) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Object_Copy");
  // Emptied first, so a __copy__ that writes nothing, such as the server's default, yields an
  // empty result and not a stale value. For the same reason result must be a different holder from
  // value.
  result.reset();
  value->__copy__(result);
}

// b's type decides, with a as the argument, so the order of operands can matter when their types
// differ.
bool AXO_Object_Equal(const AXO_Object& a, const AXO_Object& b) {
  if (a.isEmpty() || b.isEmpty())
    AXO_Raise(kAxoTypeSource, __LINE__, "DevelopmentError", "", "Null objects pased to compare function", nullptr);
  return b->__cmp__(a) == 0;
}

// ---- Holder -------------------------------------------------------------------------------------

int64_t AXO_Object::toInt() const { return m_value != nullptr ? m_value->__int__() : 0; }
const char* AXO_Object::cString() const { return m_value != nullptr ? m_value->cString() : ""; }
void AXO_Object::initialize() const {
  if (m_value != nullptr) m_value->initialize();
}
// The reference is kept while the clear slot runs and dropped afterwards. Other holders of the
// same value still have it, but in its cleared state.
void AXO_Object::clear() {
  if (m_value == nullptr) return;
  m_value->clear();
  reset();
}

// ---- Cycle stack --------------------------------------------------------------------------------

void AXO_StackList::refusePush(AXO_Type* value) {
  // push and pushOwned send both failures here; null is tested first, so a null pushed on a full
  // stack is reported as null.
  if (value == nullptr) AXO_Raise(kAxoTypeSource, __LINE__, "RuntimeError", "", "Attempt to push a null object", nullptr);
  AXO_Raise(kAxoTypeSource, __LINE__, "RuntimeError", "", "Maximum stack depth exceded",
            "Statement too complex, break into multiple lines");
}

// The count goes down before the release, so the entry is already off the stack if decRef deletes
// the value.
void AXO_StackList::pop() {
  if (m_count == 0) AXO_Raise(kAxoTypeSource, __LINE__, "RuntimeError", "", "Attempt to pop on an empty stack", nullptr);
  m_entries[--m_count]->decRef();
}

// Compares identity, not equality: two equal but separate containers are no cycle. The scan covers
// at most 32 entries.
bool AXO_StackList::contains(const AXO_Type* value) const noexcept {
  for (int i = 0; i < m_count; ++i)
    if (m_entries[i] == value) return true;
  return false;
}

// ---- Text sink ----------------------------------------------------------------------------------

void AXO_TextSink::writeInt(int64_t value) {
  // The same digits as "%" PRId64, without the format parser.
  char buf[24];
  // The longest int64_t text, -9223372036854775808, has 20 characters, so 24 bytes always suffice;
  // the length comes from ptr, with no terminator.
  m_text.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

// With limit 3, depths 0, 1 and 2 enter and depth 3 raises. The throw precedes the increment, and
// a constructor that throws gets no destructor call, so the depth stays balanced.
AXO_DepthScope::AXO_DepthScope(AXO_TextSink& out, int limit) : m_out(out) {
  if (out.depth >= limit) {
    char text[64];
    std::snprintf(text, sizeof text, "call to repr() > %d levels deep", limit);
    XPK_Trace trace;
    throw XPK_Exception(kAxoTypeSource, __LINE__, "ValueError", "", text);
  }
  ++out.depth;
}

// ---- Default operations -------------------------------------------------------------------------

AXO_Type::~AXO_Type() = default;

void AXO_Type::__add__(AXO_Object&, const AXO_Object&) { AXO_RaiseNotSupported("__add__"); }

void AXO_Type::__call__(AXO_Object&, const AXO_Tuple&, const AXO_Dictionary&) {
  if (!XPK_IsServer()) AXO_RaiseNotSupported("__call__");
  AXO_Raise(kAxoTypeSource, __LINE__, "ObjectNotCallableException", "type", "The $type is not callable",
            "The %(type)s is not callable",
            {AXO_ErrorValue::ofText("type", nameOf(this))});
}

// Dispatches virtually, so a type that overrides only __call__ answers both slots.
void AXO_Type::callUntrusted(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  __call__(result, args, keywords);
}

void AXO_Type::callMethod(AXO_Object&, int32_t, const AXO_Tuple&, const AXO_Dictionary&) {}
bool AXO_Type::reservedQuery(void*, void*, void*, void*) { return false; }

// The server's answer is identity only: 1 means "different", not "greater", and two distinct
// values give 1 in either direction.
int32_t AXO_Type::__cmp__(const AXO_Object& other) {
  if (!XPK_IsServer()) AXO_RaiseNotSupported("__cmp__");
  return other.get() == this ? 0 : 1;
}

// On the server this returns with the result untouched.
void AXO_Type::__copy__(AXO_Object&) {
  if (!XPK_IsServer()) AXO_RaiseNotSupported("__copy__");
}

void AXO_Type::__delattr__(const AXO_Object&) { AXO_RaiseNotSupported("__delattr__"); }
void AXO_Type::__delitem__(const AXO_Object&) { AXO_RaiseNotSupported("__delitem__"); }
void AXO_Type::__dir__(AXO_Object&) { AXO_RaiseNotSupported("__dir__"); }
void AXO_Type::__div__(AXO_Object&, const AXO_Object&) { AXO_RaiseNotSupported("__div__"); }
void AXO_Type::__float__(AXO_Object&) { AXO_RaiseNotSupported("__float__"); }

void AXO_Type::__getattr__(AXO_Object&, const AXO_Object& name, int32_t) {
  if (!XPK_IsServer()) AXO_RaiseNotSupported("__getattr__");
  // Kept in a local because AXO_ErrorValue stores only the pointer; the text must live until the
  // raise has used it.
  std::string text = messageText(name);
  AXO_Raise(kAxoTypeSource, __LINE__, "AttributeNotFoundException", "type,name",
            "The $type does not have an attribute named $name", "The %(type)s does not have an attribute named %(name)s",
            {AXO_ErrorValue::ofText("type", nameOf(this)), AXO_ErrorValue::ofText("name", text.c_str())});
}

void AXO_Type::__getitem__(AXO_Object&, const AXO_Object& key) {
  if (!XPK_IsServer()) AXO_RaiseNotSupported("__getitem__");
  // For a key that is not a string this runs its str form, so an error raised there replaces the
  // item error.
  std::string text = messageText(key);
  AXO_Raise(kAxoTypeSource, __LINE__, "ItemNotFoundException", "type,key", "The $type does not have an key $key",
            "The %(type)s does not have an key %(key)s",
            {AXO_ErrorValue::ofText("type", nameOf(this)), AXO_ErrorValue::ofText("key", text.c_str())});
}

void AXO_Type::__getname__(AXO_Object&) { AXO_RaiseNotSupported("__getname__"); }
void AXO_Type::__getslice__(AXO_Object&, const AXO_Object&, const AXO_Object&) {
  AXO_RaiseNotSupported("__getslice__");
}
// Needs no return statement, since the helper is [[noreturn]].
uint32_t AXO_Type::__hash__() { AXO_RaiseNotSupported("__hash__"); }
void AXO_Type::__import__(const AXO_Object&) { AXO_RaiseNotSupported("__import__"); }
void AXO_Type::initialize() {}
int64_t AXO_Type::__int__() { AXO_RaiseNotSupported("__int__"); }
int32_t AXO_Type::__len__() { AXO_RaiseNotSupported("__len__"); }
// A value translates to itself: the result takes a new reference, not a copy.
void AXO_Type::translate(AXO_Object& result, AXO_StackList&) { result = this; }
void AXO_Type::__format__(AXO_Object&, const AXO_Object&) { AXO_RaiseNotSupported("__format__"); }
void AXO_Type::__mul__(AXO_Object&, const AXO_Object&) { AXO_RaiseNotSupported("__mul__"); }

// The server's default is true without consulting __len__ or __int__, so a type with a false state
// must override it.
bool AXO_Type::__nonzero__() {
  if (!XPK_IsServer()) AXO_RaiseNotSupported("__nonzero__");
  return true;
}

// Outside the server this forwards to str, so a type whose str calls repr must override repr or
// the two recurse forever. On the server a type keeping the default prints as, for example,
// "<CodeType>".
void AXO_Type::repr(AXO_TextSink& out, AXO_StackList& stack) {
  if (!XPK_IsServer()) {
    str(out, stack);
    return;
  }
  if (typeName() == nullptr) {
    out.write("<UnknownType>");
    return;
  }
  out.put('<');
  out.write(typeName());
  out.put('>');
}

void AXO_Type::__setattr__(const AXO_Object&, const AXO_Object&) { AXO_RaiseNotSupported("__setattr__"); }
void AXO_Type::__setitem__(const AXO_Object&, const AXO_Object&) { AXO_RaiseNotSupported("__setitem__"); }
void AXO_Type::__setname__(const AXO_Object&) { AXO_RaiseNotSupported("__setname__"); }
// Sorting falls back to __cmp__, so a type without either override inherits the edition's rule
// there.
int32_t AXO_Type::collate(const AXO_Object& other) { return __cmp__(other); }

// A null type name reads "None" here, but "<UnknownType>" in the server's repr and "" in dump.
void AXO_Type::str(AXO_TextSink& out, AXO_StackList&) { out.write(typeName() != nullptr ? typeName() : "None"); }

void AXO_Type::__sub__(AXO_Object&, const AXO_Object&) { AXO_RaiseNotSupported("__sub__"); }
void AXO_Type::__enter__(AXO_Object&) {}
void AXO_Type::__exit__() {}
bool AXO_Type::stopRequested(void*) { return false; }
// Answers a literal, never null, so callers can read the text without a test.
const char* AXO_Type::cString() { return ""; }
void AXO_Type::clear() {}
bool AXO_Type::equalsCString(const char*) { return false; }
void AXO_Type::getModuleName(AXO_Object&) {}
// Raises instead of appending nothing, so a value without a saved form cannot go missing silently.
void AXO_Type::save(std::string&) { AXO_RaiseNotSupported("save"); }

// An integer type keeping this default would dump as "(k", "-IntType" and ")k" on three lines.
void AXO_Type::dump(AXO_TextSink& out, int) {
  out.write("(k\n-");
  out.write(typeName() != nullptr ? typeName() : "");
  out.write("\n)k\n");
}
void AXO_Type::setFlag(uint8_t) {}
uint8_t AXO_Type::getFlag() { return 0; }
void AXO_Type::__reprsql__(AXO_TextSink&) { AXO_RaiseNotSupported("__reprsql__"); }
void AXO_Type::printRedirect(const AXO_Object&) { AXO_RaiseNotSupported("print redirect"); }

void AXO_Type::writeRepr(AXO_TextSink& out) {
  AXO_StackList stack;  // emptied by its destructor, also when repr raises
  repr(out, stack);
}

// For outermost calls only: a container writing its items must pass on the stack it was given,
// since a fresh one would not know the containers already open.
void AXO_Type::writeStr(AXO_TextSink& out) {
  AXO_StackList stack;
  str(out, stack);
}

// The stack's destructor releases whatever is still pushed, also when translate raises.
void AXO_Type::translateValue(AXO_Object& result) {
  AXO_StackList stack;
  translate(result, stack);
}
