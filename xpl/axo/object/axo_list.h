// xpl/axo/object/axo_list.h — lists: a counted array that grows by about half, and the sorts.
//
// Items are never empty. Growth: (3 × capacity + 3) / 2 + 1 (3 → 7 → 13 → 22 ...); the array
// never shrinks. Sorting is a stable merge sort by the items' collate slot (axo_sort.h); while it
// runs the list refuses changes, so a comparison cannot pull items out from under it. Lists of
// integers only sort by value without the slot, long ones by a stable byte-wise counting sort.
#pragma once
#include <string>

#include "xpl/axo/object/axo_type.h"

class EPA_String;

class AXO_ListType final : public AXO_Type {
 public:
  explicit AXO_ListType(int32_t capacity = 3);
  ~AXO_ListType() override;

  int32_t count() const { return m_count; }
  int32_t capacity() const { return m_state >> 1; }
  bool isCleared() const { return (m_state & 1) != 0; }
  //! Borrowed item; index must be in range.
  AXO_Type* itemAt(int32_t index) const { return m_items[index]; }

  //! Appends with a new reference; empty value: AssertionError; cleared: RuntimeError.
  void append(AXO_Type* value);
  //! As append, taking over the holder's reference (no count traffic); the holder is left empty.
  void appendOwned(AXO_Object&& value);
  //! appendOwned in line for a producer filling the room it reserved.
  [[gnu::always_inline]] void appendReserved(AXO_Object&& value) {
    if (m_count < capacity() && !m_sorting && !isCleared() && !value.isEmpty()) m_items[m_count++] = value.release();
    else appendOwned(std::move(value));
  }
  //! Grows the array to hold at least `capacity` items (a producer that knows its count).
  void reserve(int32_t capacity);
  //! Lists made and dropped per call (split, slices): blocks come from and go back to the
  //! running interpreter's cache (AXO_IntCells) when one is installed, else the heap.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;
  //! Sorts in place by collate, ascending or descending; stable.
  void sort(bool descending);
  //! Sorts records by (element index, direction) keys; an empty key list sorts ascending.
  void isort(const AXO_Object& keyList);
  void reverse();
  //! Releases the items from position `count` on (nothing when count >= the item count).
  void truncate(int32_t count);

  void __add__(AXO_Object& result, const AXO_Object& other) override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! callMethod for append of one value in a holder (no keywords), which the list takes over
  //! from the holder: false, nothing done, for any other method or arguments.
  bool callDirect(AXO_Object& result, int32_t method, AXO_Object* args, int32_t count);
  int32_t __cmp__(const AXO_Object& other) override;
  void __copy__(AXO_Object& result) override;
  void __delitem__(const AXO_Object& key) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  //! The number of the method __getattr__ answers an adapter for under `name`, or -1;
  //! `guess` (any number) is tried first.
  static int32_t methodNumber(const AXO_Object& name, int32_t guess);
  //! Negative indexes count from the end; out of range answers an empty result.
  void __getitem__(AXO_Object& result, const AXO_Object& key) override;
  void __getslice__(AXO_Object& result, const AXO_Object& begin, const AXO_Object& end) override;
  uint32_t __hash__() override;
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
  void checkMutable() const;
  int32_t compare(const AXO_Object& other, bool useCollate);
  void write(AXO_TextSink& out, AXO_StackList& stack, bool asRepr);
  template <typename Less>
  void sortWith(Less less);

  int32_t m_count = 0;
  AXO_Type** m_items;         //!< capacity slots; 0 .. count-1 hold one reference each
  int32_t m_state;            //!< capacity × 2 + cleared
  bool m_sorting = false;     //!< a sort is running: changes are refused
};

//! The native wrapper.
class AXO_List {
 public:
  //! A new empty list (capacity 3).
  AXO_List();
  //! Wraps a list value (PyList_SafeCast).
  explicit AXO_List(const AXO_Object& holder);
  AXO_List(const AXO_List&) = default;
  AXO_List& operator=(const AXO_List&) = default;

  //! Clears the held list (a cleared shell for every other holder too) and holds a new one.
  void reset();
  //! Holds another list (PyList_SafeCast).
  void assign(const AXO_Object& holder);
  void append(const AXO_Object& value) { m_list->append(value.get()); }
  void appendItem(const AXO_Object& value) { m_list->append(value.get()); }
  void appendPointer(AXO_Type* value) { m_list->append(value); }
  //! Stores at an index (IndexError out of range) and answers the value.
  AXO_Object setItem(int32_t index, const AXO_Object& value);
  //! Item at index (negative from the end), or an empty holder.
  AXO_Object get(int32_t index) const;
  int32_t size() const { return m_list->count(); }

  AXO_ListType* list() const { return m_list; }
  AXO_Object getObject() const { return m_holder; }

 private:
  AXO_Object m_holder;
  AXO_ListType* m_list;
};

//! Typed pointer; empty: RuntimeError "Null object passed to PyList_SafeCast"; other: TypeError.
AXO_ListType* PyList_SafeCast(const AXO_Object& holder);
void AXO_List_New(AXO_Object& holder, int32_t capacity = 3);
//! Empty value: RuntimeError "Null object passed to AXO_List_Append".
void AXO_List_Append(const AXO_Object& holder, const AXO_Object& value);
//! Appends a new string of a NUL-terminated text (null: AssertionError) or of an EPA_String.
void AXO_List_AppendString(const AXO_Object& holder, const char* text);
void AXO_List_AppendEpaString(const AXO_Object& holder, const EPA_String& text);
//! Item (negative from the end); missing: IndexError "list index out of range".
void AXO_List_GetItem(const AXO_Object& holder, int32_t index, AXO_Object& result);
void AXO_List_GetString(const AXO_Object& holder, int32_t index, std::string& out);
//! The item must be an integer (AssertionError otherwise).
void AXO_List_GetInt(const AXO_Object& holder, int32_t index, int32_t& out);
void AXO_List_GetInt64(const AXO_Object& holder, int32_t index, int64_t& out);
int32_t AXO_List_Size(const AXO_Object& holder);
//! Sorts records by element 0 ascending.
void AXO_List_Sort(const AXO_Object& holder);
//! Position of the first item (iteration order) whose __cmp__ against value is 0, else -1.
int32_t AXO_Object_IndexOf(const AXO_Object& container, const AXO_Object& value);
bool AXO_Object_Contains(const AXO_Object& container, const AXO_Object& value);
