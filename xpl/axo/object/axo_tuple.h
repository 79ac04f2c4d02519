// xpl/axo/object/axo_tuple.h — tuples, their native wrapper and the argument parser.
//
// A tuple is the container in which every call hands its positional arguments to native code.
// Items may be null (an empty slot). Natives may append and replace items although scripts treat
// tuples as fixed. The state word packs capacity × 2 + cleared: once cleared, a tuple refuses
// every checked operation.
#pragma once
#include "xpl/axo/object/axo_type.h"

class AXO_TupleType final : public AXO_Type {
 public:
  //! Count 0, no array, capacity 0.
  AXO_TupleType() : AXO_Type(kAxoTupleType) {}
  //! Count 0 with an array of `capacity` empty slots.
  explicit AXO_TupleType(int32_t capacity);
  ~AXO_TupleType() override;

  int32_t count() const { return m_count; }
  int32_t capacity() const { return m_state >> 1; }
  //! For the only holder of a tuple made with the default capacity: drops the items and answers
  //! whether the tuple is as new again (not cleared, its items still in the inline array).
  bool recycle();
  bool isCleared() const { return (m_state & 1) != 0; }
  //! Borrowed item pointer (may be null); index must be in range.
  AXO_Type* itemAt(int32_t index) const { return m_items[index]; }

  //! Appends with a new reference; empty value: AssertionError; cleared: RuntimeError.
  void append(AXO_Type* value);
  //! As append, taking over the holder's reference (no count traffic); the holder becomes empty.
  void appendOwned(AXO_Object&& value);
  //! Hands item `index` (in range) to the caller's holder and leaves the slot empty: for the
  //! only user of an argument tuple that will be recycled anyway.
  void takeItem(int32_t index, AXO_Object& out) {
    out = AXO_Object::adopt(m_items[index]);
    m_items[index] = nullptr;
  }

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  int32_t __cmp__(const AXO_Object& other) override;
  void __copy__(AXO_Object& result) override;
  void __float__(AXO_Object& result) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  //! Out-of-range indexes (negative ones included) answer an empty result.
  void __getitem__(AXO_Object& result, const AXO_Object& key) override;
  int64_t __int__() override;
  int32_t __len__() override { return m_count; }
  void translate(AXO_Object& result, AXO_StackList& stack) override;
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void __setitem__(const AXO_Object& key, const AXO_Object& value) override;
  int32_t collate(const AXO_Object& other) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  void clear() override;
  void save(std::string& out) override;
  //! The later revision's SQL-literal form and debug dump.
  void __reprsql__(AXO_TextSink& out) override;
  void dump(AXO_TextSink& out, int depth) override;

 private:
  void checkLive() const;
  int32_t compare(const AXO_Object& other, bool useCollate);
  void write(AXO_TextSink& out, AXO_StackList& stack, bool asRepr);

  int32_t m_count = 0;
  AXO_Type** m_items = nullptr;  //!< capacity slots; each non-null one holds a reference
  int32_t m_state = 0;           //!< capacity × 2 + cleared
  //! A small first array lives in the value itself (a call's argument tuple needs no second
  //! allocation); m_items points here while the capacity fits.
  static constexpr int32_t kInlineItems = 4;
  AXO_Type* m_inline[kInlineItems] = {};
};

//! The native wrapper: shares the tuple, never copies items.
class AXO_Tuple {
 public:
  //! A new empty tuple (capacity 2).
  AXO_Tuple();
  //! Wraps a tuple value (PyTuple_SafeCast).
  explicit AXO_Tuple(const AXO_Object& holder);
  //! Wraps a tuple value, taking over the holder's reference.
  explicit AXO_Tuple(AXO_Object&& holder);
  AXO_Tuple(const AXO_Tuple&) = default;
  AXO_Tuple& operator=(const AXO_Tuple&) = default;

  //! New holder of item index, empty when out of range.
  AXO_Object get(int32_t index) const;
  AXO_Object getItem(int32_t index) const { return get(index); }
  void first(AXO_Object& out) const { out = get(0); }
  void append(const AXO_Object& value) { m_tuple->append(value.get()); }
  void append(AXO_Object&& value) { m_tuple->appendOwned(std::move(value)); }
  void appendPointer(AXO_Type* value) { m_tuple->append(value); }
  void appendString(const char* text);
  void appendInt(int64_t value);
  int32_t size() const { return m_tuple->count(); }

  AXO_TupleType* tuple() const { return m_tuple; }
  //! A new holder of the wrapped tuple.
  AXO_Object getObject() const { return m_holder; }
  //! Hands the wrapper's reference to the caller; the wrapper is not used afterwards.
  AXO_Object takeObject() { return std::move(m_holder); }

 private:
  AXO_Object m_holder;
  AXO_TupleType* m_tuple;
};

//! Typed pointer; empty: RuntimeError "Null object passed to PyTuple_SafeCast"; other: TypeError.
AXO_TupleType* PyTuple_SafeCast(const AXO_Object& holder);
//! The holder refers to a new empty tuple (capacity 2).
void AXO_Tuple_New(AXO_Object& holder);
//! Appends; the later revision refuses an empty value with RuntimeError.
void AXO_Tuple_Append(const AXO_Object& value, const AXO_Object& holder);
//! Item by __getitem__; empty answer: IndexError "tuple index out of range".
void AXO_Tuple_GetItem(const AXO_Object& holder, int32_t index, AXO_Object& result);
void AXO_Tuple_GetString(const AXO_Object& holder, int32_t index, std::string& out);
void AXO_Tuple_GetInt64(int64_t& out, const AXO_Object& holder, int32_t index);
void AXO_Tuple_GetInt(int32_t& out, const AXO_Object& holder, int32_t index);
void AXO_Tuple_GetShort(int16_t& out, const AXO_Object& holder, int32_t index);
void AXO_Tuple_SetItem(int32_t index, const AXO_Object& holder, const AXO_Object& value);
void AXO_Tuple_Size(const AXO_Object& holder, int32_t& out);

//! Validates a native call's arguments by a format such as "s|ooo": 's' a string, 'i' an
//! integer, 'l' a list, 'o' anything; '|' starts the optional ones; '*' ends the format. Raises
//! TypeError "Index $index requires $requires arguments, $given given" for a wrong type and
//! "$name requires $requires arguments, $given given" for a wrong count. The later revision
//! checks the count only.
void AXO_Tuple_CheckArgs(const AXO_Tuple& args, const char* format, const char* name);
