// xpl/axo/object/axo_type.h — the base script type, the counted holder, the cycle stack and the text sink.
//
// Every value a script can see derives from AXO_Type. The base fixes three things: an atomic
// reference count shared by all holders, a type-name pointer whose identity is the type test, and
// one table of virtual operations (ORDER SLOTS: the declaration order below, the AXO_SlotKind enum
// and kAxoSlotNames in axo_type.cpp change together).
//
// Ownership. A new value starts with count 0; the first AXO_Object that takes it makes it 1, and
// the holder that brings it back to 0 deletes it. Native code never keeps a raw pointer beyond one
// call; it keeps an AXO_Object. Operations fill a caller's result holder; arguments are borrowed.
//
// The server and the agent/remote scanner share this class; where their defaults differ the
// operation asks XPK_IsServer() (axo_type.cpp).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>
#include <string_view>

class AXO_Type;
class AXO_Object;
class AXO_Tuple;
class AXO_Dictionary;
class AXO_StackList;
class AXO_TextSink;
class XPK_Exception;

// ---- Type names ---------------------------------------------------------------------------------
// One constant per type; type tests compare these pointers, never the text.
inline constexpr char kAxoNoneType[] = "NoneType";
inline constexpr char kAxoTrueType[] = "TrueType";
inline constexpr char kAxoFalseType[] = "FalseType";
inline constexpr char kAxoIntType[] = "IntType";
inline constexpr char kAxoFloatType[] = "FloatType";
inline constexpr char kAxoStringType[] = "StringType";
inline constexpr char kAxoListType[] = "ListType";
inline constexpr char kAxoDictType[] = "DictType";
inline constexpr char kAxoTupleType[] = "TupleType";
inline constexpr char kAxoCodeType[] = "CodeType";
inline constexpr char kAxoClassType[] = "ClassType";
inline constexpr char kAxoExceptionType[] = "ExceptionType";
inline constexpr char kAxoSecretType[] = "SecretType";
inline constexpr char kAxoQuad64Type[] = "Quad64";
inline constexpr char kAxoBridgeType[] = "BridgeType";
inline constexpr char kAxoCallAdapterType[] = "CallAdapterType";

//! The operations of the server's table, in slot order (ORDER SLOTS).
enum class AXO_SlotKind : int {
  add, call, callUntrusted, callMethod, reservedQuery, cmp, copy, delattr, delitem, dir, div,
  toFloat, getattr, getitem, getname, getslice, hash, import, initialize, toInt, len, translate,
  format, mul, nonzero, repr, setattr, setitem, setname, collate, str, sub, enter, exit,
  stopRequested, destructor, cString, clear, equalsCString, getModuleName, save,
  count
};
inline constexpr int kAxoSlotCount = static_cast<int>(AXO_SlotKind::count);
static_assert(kAxoSlotCount == 41, "the base table has 41 operations");

//! The operation's name as the server's table lists it ("__add__", "AXO_Type::callUntrusted").
const char* AXO_SlotName(AXO_SlotKind slot);

// ---- Counted holder -----------------------------------------------------------------------------

class AXO_Object {
 public:
  AXO_Object() noexcept = default;
  //! Holds `value` and adds a reference (null gives an empty holder).
  explicit inline AXO_Object(AXO_Type* value) noexcept;
  inline AXO_Object(const AXO_Object& other) noexcept;
  AXO_Object(AXO_Object&& other) noexcept : m_value(other.m_value) { other.m_value = nullptr; }
  ~AXO_Object() { reset(); }

  //! Takes the new reference first, then drops the old one: self-assignment is safe.
  inline AXO_Object& operator=(const AXO_Object& other) noexcept;
  //! A move hands the reference over: no count traffic.
  inline AXO_Object& operator=(AXO_Object&& other) noexcept;
  inline AXO_Object& operator=(AXO_Type* value) noexcept;

  //! Drops the reference (deleting the value when it was the last) and becomes empty.
  inline void reset() noexcept;
  //! Takes over an existing reference without adding one (the stealing form).
  static AXO_Object adopt(AXO_Type* value) noexcept {
    AXO_Object o;
    o.m_value = value;
    return o;
  }
  //! Holds a value just made, which no other holder or thread can see yet: its first reference
  //! is a plain store instead of a locked operation.
  inline AXO_Object& holdNew(AXO_Type* fresh) noexcept;
  //! The move assignment always in line, for the holders every script call fills.
  [[gnu::always_inline]] inline void takeFrom(AXO_Object& other) noexcept;
  //! Hands the reference to the caller and becomes empty.
  AXO_Type* release() noexcept {
    AXO_Type* v = m_value;
    m_value = nullptr;
    return v;
  }

  AXO_Type* get() const noexcept { return m_value; }
  AXO_Type* operator->() const noexcept { return m_value; }
  bool isEmpty() const noexcept { return m_value == nullptr; }
  explicit operator bool() const noexcept { return m_value != nullptr; }

  //! The value's __int__, 0 when empty.
  int64_t toInt() const;
  //! The low 32 bits of toInt().
  int32_t toInt32() const { return static_cast<int32_t>(toInt()); }
  //! The value's cString, "" when empty.
  const char* cString() const;
  //! The type-name pointer, null when empty.
  inline const char* typeName() const noexcept;
  //! Runs the value's initialize slot when not empty.
  void initialize() const;
  //! True when the held value's type-name pointer is `name` (false when empty).
  inline bool is(const char* name) const noexcept;
  //! The held value when its type name is `name`, else null.
  AXO_Type* asType(const char* name) const noexcept { return is(name) ? m_value : nullptr; }
  //! Runs the value's clear slot, then drops it (nothing when empty).
  void clear();
  //! A native exception carrying this script exception value (axo_exception.h).
  XPK_Exception toException() const;

 private:
  AXO_Type* m_value = nullptr;
};

//! A value some other holder (a stored program, a namespace, a caller) keeps alive for the whole
//! scope, seen through a holder for calls that take one: no count traffic.
class AXO_Borrowed {
 public:
  explicit AXO_Borrowed(AXO_Type* value) noexcept : m_held(AXO_Object::adopt(value)) {}
  ~AXO_Borrowed() { m_held.release(); }
  AXO_Borrowed(const AXO_Borrowed&) = delete;
  AXO_Borrowed& operator=(const AXO_Borrowed&) = delete;
  const AXO_Object& get() const noexcept { return m_held; }

 private:
  AXO_Object m_held;
};

// ---- Cycle stack --------------------------------------------------------------------------------

inline constexpr int kAxoStackListEntries = 32;

//! A fixed stack of 32 value references: printing and translating push each container while its
//! items are written, so a container meeting itself is recognised and nesting stays bounded.
class AXO_StackList {
 public:
  AXO_StackList() {}
  ~AXO_StackList() { popAll(); }
  AXO_StackList(const AXO_StackList&) = delete;
  AXO_StackList& operator=(const AXO_StackList&) = delete;

  //! Adds a reference on top. Full: RuntimeError "Maximum stack depth exceded" (the later
  //! revision: "Statement too complex, break into multiple lines"); null: RuntimeError.
  inline void push(AXO_Type* value);
  //! Takes over the holder's reference (no count traffic); the holder becomes empty. Answers
  //! the value, which stays alive until it is popped.
  inline AXO_Type* pushOwned(AXO_Object& value);
  //! Drops the top entry; empty: RuntimeError "Attempt to pop on an empty stack".
  void pop();
  //! Drops every entry.
  inline void popAll() noexcept;
  bool contains(const AXO_Type* value) const noexcept;
  int count() const noexcept { return m_count; }
  bool isEmpty() const noexcept { return m_count == 0; }

 private:
  [[noreturn]] static void refusePush(AXO_Type* value);

  // Only the first m_count entries are ever read: the array is left unfilled, since a stack
  // is made for every operand the interpreter evaluates.
  AXO_Type* m_entries[kAxoStackListEntries];
  int m_count = 0;
};

//! Pushes a container for the lifetime of the scope.
class AXO_StackScope {
 public:
  AXO_StackScope(AXO_StackList& stack, AXO_Type* value) : m_stack(stack) { stack.push(value); }
  ~AXO_StackScope() { m_stack.pop(); }
  AXO_StackScope(const AXO_StackScope&) = delete;
  AXO_StackScope& operator=(const AXO_StackScope&) = delete;

 private:
  AXO_StackList& m_stack;
};

// ---- Text sink ----------------------------------------------------------------------------------

//! The growing text that repr and str append to, with the three one-byte output flags.
class AXO_TextSink {
 public:
  //! Truth values print as "1" and "0".
  static constexpr int kFlagNumeric = 0;
  //! JSON-style text: null/true/false, tuples in brackets, no spaces after separators.
  static constexpr int kFlagJson = 1;
  //! Triple-quoted strings use single quote characters.
  static constexpr int kFlagSingleTriquote = 2;
  //! Floats in full, for a text that is read back (the later revision prints six decimals).
  static constexpr int kFlagExactFloats = 3;

  AXO_TextSink() = default;
  explicit AXO_TextSink(bool json) { m_flags[kFlagJson] = json; }

  bool flag(int index) const { return m_flags[index] != 0; }
  void setFlag(int index, bool on) { m_flags[index] = on ? 1 : 0; }
  bool json() const { return m_flags[kFlagJson] != 0; }

  void put(char c) { m_text.push_back(c); }
  void write(std::string_view text) { m_text.append(text); }
  void writeInt(int64_t value);
  const std::string& text() const { return m_text; }
  std::string& text() { return m_text; }
  void clear() { m_text.clear(); }

  //! Nesting depth of the later revision's printing (it counts levels instead of a cycle stack).
  int depth = 0;

  //! The debug dump's state: the dictionaries met so far (their position is their id) and the
  //! room the dump may fill; AXO_Object_Dump sets both up.
  std::vector<const AXO_Type*>* dumpVisited = nullptr;
  size_t dumpCapacity = 0;
  //! Bytes the dump may still write (0 without a capacity).
  size_t dumpRoom() const { return dumpCapacity > m_text.size() ? dumpCapacity - m_text.size() : 0; }

 private:
  std::string m_text;
  unsigned char m_flags[4] = {};
};

//! Counts one level of the later revision's nested printing; beyond `limit` raises ValueError
//! "call to repr() > <limit> levels deep".
class AXO_DepthScope {
 public:
  AXO_DepthScope(AXO_TextSink& out, int limit);
  ~AXO_DepthScope() { --m_out.depth; }
  AXO_DepthScope(const AXO_DepthScope&) = delete;
  AXO_DepthScope& operator=(const AXO_DepthScope&) = delete;

 private:
  AXO_TextSink& m_out;
};

// ---- Base type ----------------------------------------------------------------------------------

class AXO_Type {
 public:
  //! Count 0: the first holder owns it. A null type name is allowed (the dictionary's marker).
  constexpr explicit AXO_Type(const char* typeName = nullptr) noexcept : m_typeName(typeName) {}
  AXO_Type(const AXO_Type&) = delete;
  AXO_Type& operator=(const AXO_Type&) = delete;

  const char* typeName() const noexcept { return m_typeName; }
  int32_t refCount() const noexcept { return m_refs.load(std::memory_order_relaxed); }
  //! Process-wide values (None, the truth values, small integers) are read by every thread
  //! and never freed: their count is not kept, which saves a locked operation per use.
  bool isImmortal() const noexcept { return m_refs.load(std::memory_order_relaxed) >= kImmortalCount; }
  void incRef() noexcept { incRefInLine(); }
  //! The release path: one decrement, a test and the deleting destructor. The last holder needs
  //! no locked operation: no other holder exists, on this thread or another, that could take or
  //! drop a reference at the same time (the acquire load sees every other holder's release).
  void decRef() noexcept { decRefInLine(); }
  //! incRef and decRef always in line, for the counts every script call takes and drops (the
  //! compiler keeps the others out of line where it sees fit).
  [[gnu::always_inline]] void incRefInLine() noexcept {
    if (!isImmortal()) m_refs.fetch_add(1, std::memory_order_relaxed);
  }
  [[gnu::always_inline]] void decRefInLine() noexcept {
    const int32_t n = m_refs.load(std::memory_order_acquire);
    if (n >= kImmortalCount) return;
    if (n == 1) {
      m_refs.store(0, std::memory_order_relaxed);  // as the decrement would leave it for teardown
      delete this;
    } else if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  // ORDER SLOTS — server slot numbers in the comments.
  virtual void __add__(AXO_Object& result, const AXO_Object& other);                                    // 0
  virtual void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);    // 1
  virtual void callUntrusted(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);  // 2
  virtual void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args,
                          const AXO_Dictionary& keywords);                                             // 3
  virtual bool reservedQuery(void* a, void* b, void* c, void* d);                                       // 4
  //! 0 means equal.
  virtual int32_t __cmp__(const AXO_Object& other);                                                    // 5
  virtual void __copy__(AXO_Object& result);                                                           // 6
  virtual void __delattr__(const AXO_Object& name);                                                    // 7
  virtual void __delitem__(const AXO_Object& key);                                                     // 8
  virtual void __dir__(AXO_Object& result);                                                            // 9
  virtual void __div__(AXO_Object& result, const AXO_Object& other);                                   // 10
  virtual void __float__(AXO_Object& result);                                                          // 11
  //! depth: 0 for a script's attribute read; class instances use more when searching bases.
  virtual void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth);                 // 12
  virtual void __getitem__(AXO_Object& result, const AXO_Object& key);                                 // 13
  virtual void __getname__(AXO_Object& result);                                                        // 14
  virtual void __getslice__(AXO_Object& result, const AXO_Object& begin, const AXO_Object& end);       // 15
  virtual uint32_t __hash__();                                                                         // 16
  virtual void __import__(const AXO_Object& target);                                                   // 17
  virtual void initialize();                                                                           // 18
  virtual int64_t __int__();                                                                           // 19
  virtual int32_t __len__();                                                                           // 20
  virtual void translate(AXO_Object& result, AXO_StackList& stack);                                    // 21
  virtual void __format__(AXO_Object& result, const AXO_Object& other);                                // 22
  virtual void __mul__(AXO_Object& result, const AXO_Object& other);                                   // 23
  virtual bool __nonzero__();                                                                          // 24
  virtual void repr(AXO_TextSink& out, AXO_StackList& stack);                                          // 25
  virtual void __setattr__(const AXO_Object& name, const AXO_Object& value);                           // 26
  virtual void __setitem__(const AXO_Object& key, const AXO_Object& value);                            // 27
  virtual void __setname__(const AXO_Object& name);                                                    // 28
  //! The ordering used by sorting.
  virtual int32_t collate(const AXO_Object& other);                                                    // 29
  virtual void str(AXO_TextSink& out, AXO_StackList& stack);                                           // 30
  virtual void __sub__(AXO_Object& result, const AXO_Object& other);                                   // 31
  virtual void __enter__(AXO_Object& result);                                                          // 32
  virtual void __exit__();                                                                             // 33
  virtual bool stopRequested(void* frame);                                                             // 34
  virtual ~AXO_Type();                                                                                 // 35
  //! A string's text, a secret's clear text; "" by default. Borrowed, valid while the value is.
  virtual const char* cString();                                                                       // 36
  //! Breaks reference cycles: containers drop their items and refuse later use.
  virtual void clear();                                                                                // 37
  virtual bool equalsCString(const char* text);                                                        // 38
  virtual void getModuleName(AXO_Object& result);                                                      // 39
  //! Appends the saved value form (big-endian tagged bytes).
  virtual void save(std::string& out);                                                                 // 40

  // Operations only the later revision's table has.
  //! Debug dump at nesting `depth` (the default writes the type name).
  virtual void dump(AXO_TextSink& out, int depth);
  //! The one-byte flag only strings keep (dictionary key ages); others ignore it and answer 0.
  virtual void setFlag(uint8_t flag);
  virtual uint8_t getFlag();
  //! The value as an SQL literal; at the outermost level (out.depth 0) containers and strings
  //! wrap their text in apostrophes.
  virtual void __reprsql__(AXO_TextSink& out);
  virtual void printRedirect(const AXO_Object& text);

  //! Runs repr / str with a fresh cycle stack, emptied afterwards also when it raises.
  void writeRepr(AXO_TextSink& out);
  void writeStr(AXO_TextSink& out);
  //! Runs translate with a fresh cycle stack.
  void translateValue(AXO_Object& result);

 protected:
  //! For process-wide values that must never be freed: from here on the count stays as it is.
  void makeImmortal() noexcept { m_refs.fetch_add(kImmortalCount, std::memory_order_relaxed); }
  //! A process-wide value made at compile time, immortal from the start (as makeImmortal leaves it).
  struct Immortal {};
  constexpr AXO_Type(const char* typeName, Immortal) noexcept : m_refs{kImmortalCount}, m_typeName(typeName) {}
  friend class AXO_Object;

 private:
  // Far above any real count; an immortal value's count only moves by holders taken before.
  static constexpr int32_t kImmortalCount = 1 << 30;
  std::atomic<int32_t> m_refs{0};
  const char* m_typeName;
};

inline void AXO_Object::reset() noexcept {
  if (m_value != nullptr) {
    AXO_Type* v = m_value;
    m_value = nullptr;  // cleared before the release: teardown may run arbitrary code
    v->decRef();
  }
}
inline AXO_Object::AXO_Object(AXO_Type* value) noexcept : m_value(value) {
  if (value != nullptr) value->incRef();
}
inline AXO_Object::AXO_Object(const AXO_Object& other) noexcept : m_value(other.m_value) {
  if (m_value != nullptr) m_value->incRef();
}
inline AXO_Object& AXO_Object::operator=(AXO_Type* value) noexcept {
  if (value != nullptr) value->incRef();
  AXO_Type* old = m_value;
  m_value = value;
  if (old != nullptr) old->decRef();
  return *this;
}
inline AXO_Object& AXO_Object::operator=(const AXO_Object& other) noexcept { return *this = other.m_value; }
inline AXO_Object& AXO_Object::holdNew(AXO_Type* fresh) noexcept {
  fresh->m_refs.store(1, std::memory_order_relaxed);
  AXO_Type* old = m_value;
  m_value = fresh;
  if (old != nullptr) old->decRef();
  return *this;
}
inline AXO_Object& AXO_Object::operator=(AXO_Object&& other) noexcept {
  if (this != &other) {
    AXO_Type* old = m_value;
    m_value = other.m_value;
    other.m_value = nullptr;
    if (old != nullptr) old->decRef();
  }
  return *this;
}
[[gnu::always_inline]] inline void AXO_Object::takeFrom(AXO_Object& other) noexcept {
  if (this == &other) return;
  AXO_Type* old = m_value;
  m_value = other.m_value;
  other.m_value = nullptr;
  if (old != nullptr) old->decRefInLine();
}
inline void AXO_StackList::push(AXO_Type* value) {
  if (value == nullptr || m_count >= kAxoStackListEntries) refusePush(value);
  value->incRef();
  m_entries[m_count++] = value;
}
inline AXO_Type* AXO_StackList::pushOwned(AXO_Object& value) {
  if (value.isEmpty() || m_count >= kAxoStackListEntries) refusePush(value.get());
  AXO_Type* v = value.release();
  m_entries[m_count++] = v;
  return v;
}
inline void AXO_StackList::popAll() noexcept {
  while (m_count > 0) m_entries[--m_count]->decRef();
}
inline const char* AXO_Object::typeName() const noexcept { return m_value != nullptr ? m_value->typeName() : nullptr; }
inline bool AXO_Object::is(const char* name) const noexcept { return m_value != nullptr && m_value->typeName() == name; }

// ---- Raising ------------------------------------------------------------------------------------

//! One named value of a raised exception: a text (number unused) or a number (text null).
struct AXO_ErrorValue {
  const char* name;
  const char* text;
  int64_t number;
  bool isNumber;
  static AXO_ErrorValue ofText(const char* name, const char* text) { return {name, text, 0, false}; }
  static AXO_ErrorValue ofNumber(const char* name, int64_t n) { return {name, nullptr, n, true}; }
};

//! Throws XPK_Exception(source, line, type, list, template) with the named values traced. The
//! template is picked by edition: serverTemplate ("$name") or laterTemplate ("%(name)s"; null
//! means the same text as the server's).
[[noreturn]] void AXO_Raise(const char* source, int line, const char* type, const char* list,
                            const char* serverTemplate, const char* laterTemplate,
                            std::initializer_list<AXO_ErrorValue> values = {});

//! RuntimeError "Null object passed to <function>".
[[noreturn]] void AXO_RaiseNullObject(const char* function);
//! TypeError "Require a '$need' but given a '$have'".
[[noreturn]] void AXO_RaiseWrongType(const char* need, const char* have);
//! The base defaults' TypeError "<operation> is not supported".
[[noreturn]] void AXO_RaiseNotSupported(const char* operation);
//! RuntimeError "<Kind> is being accessed after clear() has been called."
[[noreturn]] void AXO_RaiseCleared(const char* kind);

//! Returns the held value when its type is `name`; empty: RuntimeError "Null object passed to
//! <function>"; other: TypeError need/have.
inline AXO_Type* AXO_SafeCast(const AXO_Object& value, const char* name, const char* function);
//! The failures of AXO_SafeCast.
[[noreturn]] void AXO_RaiseSafeCast(const AXO_Object& value, const char* name, const char* function);
// In line: a cast of the right type is a compare (an empty holder has no type name).
inline AXO_Type* AXO_SafeCast(const AXO_Object& value, const char* name, const char* function) {
  if (value.typeName() != name) AXO_RaiseSafeCast(value, name, function);
  return value.get();
}

//! The text of a value: a string's own text, any other value's str form. Empty: RuntimeError
//! "Null object passed to AXO_Object_AsString".
void AXO_Object_AsString(const AXO_Object& value, std::string& out);
std::string AXO_Object_AsString(const AXO_Object& value);
//! The repr form. Empty: RuntimeError "Null object passed to AXO_Object_ToString".
void AXO_Object_ToString(const AXO_Object& value, std::string& out, bool json = false);
//! The repr form with every float in its exact text, for a text that is read back as the value.
void AXO_Object_ToExactString(const AXO_Object& value, std::string& out);
//! The value's __copy__; empty: RuntimeError "Null object passed to AXO_Object_Copy".
void AXO_Object_Copy(const AXO_Object& value, AXO_Object& result);
//! True when b's __cmp__ against a answers 0; either empty: DevelopmentError.
bool AXO_Object_Equal(const AXO_Object& a, const AXO_Object& b);
