// xpl/axo/object/axo_dict.h — dictionaries: open addressing with double hashing over a prime ladder.
//
// Table: one block of 2 × capacity pointers, key slots first, the value of key slot i at
// capacity + i. A key slot is empty (null), live, or deleted (the shared marker). Invariants:
// every live key and every value slot holds one reference; a deleted slot holds one reference
// to the marker; the value slot of an empty or deleted key slot is null; the capacity is always
// a ladder prime, so a probe sequence visits every slot once. The table never shrinks; a store
// grows it first when count > (capacity / 3) × 2 + 2.
#pragma once
#include <string>

#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_type.h"

class AXO_List;
class EPA_String;

//! Capacity of a new dictionary (the first of kAxoDictCapacities).
inline constexpr int32_t kAxoDictFirstCapacity = 7;

class AXO_DictType final : public AXO_Type {
 public:
  //! Capacity 7, no entries.
  AXO_DictType();
  ~AXO_DictType() override;

  int32_t count() const { return m_count; }
  //! True for the only holder's dictionary that is as new: never grown, no entry or deleted
  //! slot, not cleared, never marked (so it can serve again as a new empty dictionary).
  bool isPristine() const;
  //! Drops every entry of a never-grown dictionary that only its holder refers to, so it can
  //! serve again as a new one; false (entries kept) when it does not qualify or is not as new.
  bool emptyForReuse();
  int32_t capacity() const { return m_state >> 1; }
  bool isCleared() const { return (m_state & 1) != 0; }
  //! Borrowed key/value of slot i in slot order (null for an empty or deleted slot).
  AXO_Type* keyAt(int32_t slot) const;
  AXO_Type* valueAt(int32_t slot) const { return m_table[capacity() + slot]; }

  //! The value under key, or an empty result (slot 41).
  virtual void find(AXO_Object& result, const AXO_Object& key);
  //! The slot of a string key, as find would locate it: the hinted slot when it holds this very
  //! key object (or an equal string, in a table of string keys only), else a probe. -1: absent;
  //! -2: only find can tell (a key of another type met on the way, a cleared dictionary, a key
  //! that is no string). A hint is never trusted unchecked.
  int32_t slotOf(AXO_Type* key, int32_t hint) const {
    if (hint >= 0 && hint < capacity() && m_table[hint] == key) return hint;
    return probeSlot(key, hint);
  }
  //! True when key slot `slot` (any number) holds this very key object.
  bool holdsAt(int32_t slot, AXO_Type* key) const { return slot >= 0 && slot < capacity() && m_table[slot] == key; }
  //! True when slotOf would answer -1 for the key at once: a string whose bit is clear.
  bool lacksByBit(AXO_Type* key) const {
    return key != nullptr && key->typeName() == kAxoStringType &&
           (m_keyBits & keyBit(static_cast<AXO_StringType*>(key)->hashValue())) == 0;
  }
  //! slotOf's first test alone: the hint when it holds this very key object, else -1 (no probe).
  int32_t hintedSlot(AXO_Type* key, int32_t hint) const {
    return hint >= 0 && hint < capacity() && m_table[hint] == key ? hint : -1;
  }
  //! slotOf's answer at the hint alone for a string key (the same object, or an equal string in a
  //! table of string keys only), else -1 (no probe): a name kept apart from the table's own key
  //! object is matched without a call.
  int32_t hintedStringSlot(AXO_StringType* key, int32_t hint) const {
    if (hint < 0 || hint >= capacity()) return -1;
    AXO_Type* const k = m_table[hint];
    if (k == key) return hint;
    if (k == nullptr || m_otherKeys || isCleared() || k->typeName() != kAxoStringType) return -1;
    auto* const s = static_cast<AXO_StringType*>(k);
    const size_t n = key->byteLength();
    if (s->byteLength() != n || s->hashValue() != key->hashValue()) return -1;
    const char* const a = s->text();
    const char* const b = key->text();
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return -1;
    return hint;
  }
  //! True when a store to a live slot changes only its value (__setitem__ grows the table first
  //! when it is this full).
  bool replacesInPlace() const { return m_count <= (capacity() / 3) * 2 + 2; }
  //! Replaces the value of the live slot as __setitem__ would for its key; false (nothing done)
  //! when __setitem__ would grow the table first.
  //! The moving form takes the holder's reference over (no count traffic) when it stores.
  [[gnu::always_inline]] bool replaceAt(int32_t slot, AXO_Object&& value) {
    if (!replacesInPlace() || value.isEmpty()) return false;
    AXO_Type*& cell = m_table[capacity() + slot];
    AXO_Type* old = cell;
    cell = value.release();
    if (old != nullptr) old->decRef();
    return true;
  }
  //! The later revision's marking lookup: as find (the stored key object itself is accepted
  //! without comparing), and the found key's flag takes the dictionary's age. The age starts at
  //! 128 and grows by one for each new stamp of the calling thread (AXO_Dict_AdvanceMarkStamp);
  //! at 255 every key's flag is halved and the age returns to 128. The debug dump lists
  //! entries by flag, so recently used keys come first.
  void findMarked(AXO_Object& result, const AXO_Object& key);
  //! Stores value under key (slot 42); empty key or value: RuntimeError.
  void __setitem__(const AXO_Object& key, const AXO_Object& value) override;
  //! As __setitem__, taking over the value holder's reference (no count traffic for it); the
  //! holder is left empty when stored, as it was when refused.
  void setOwned(const AXO_Object& key, AXO_Object&& value);
  //! The slots that n distinct string keys, stored one after the other into a new dictionary,
  //! take there (where __setitem__ would put them); false when the keys do not qualify (a key
  //! that is no string, two equal keys, more than the new table holds without growing).
  static bool newTableSlots(AXO_Type* const* keys, int32_t n, uint8_t* at);
  //! For a dictionary as new (isPristine): stores key i (counted) with value i (its reference
  //! taken over) at at[i] from newTableSlots, as __setitem__ of those keys in that order would.
  void fillNew(AXO_Type* const* keys, AXO_Type* const* values, const uint8_t* at, int32_t n) {
    AXO_Type** table = m_first;
    for (int32_t i = 0; i < n; ++i) {
      keys[i]->incRef();
      table[at[i]] = keys[i];
      table[kAxoDictFirstCapacity + at[i]] = values[i];
      m_keyBits |= keyBit(static_cast<AXO_StringType*>(keys[i])->hashValue());
    }
    m_count = n;
  }
  //! Drops the values of a dictionary whose key slots hold exactly `expect` (the key of each of
  //! the first table's slots, null for an empty one; n keys in all), only its holder referring to
  //! it, never grown or marked, leaving the keys in place for fillValues; false, nothing done,
  //! otherwise.
  bool dropValuesKeepKeys(AXO_Type* const (&expect)[kAxoDictFirstCapacity], int32_t n);
  //! dropValuesKeepKeys where the n keys sit at the slots `order` (ascending): a table that
  //! holds n entries and never had a delete has no other key, so only those slots are read.
  //! Falls back to dropValuesKeepKeys after a delete.
  [[gnu::always_inline]] bool dropValuesAt(AXO_Type* const (&expect)[kAxoDictFirstCapacity], const uint8_t* order,
                                           int32_t n) {
    if (refCount() != 1 || m_state != kAxoDictFirstCapacity * 2 || m_table != m_first || m_count != n ||
        m_age != 128 || m_markStamp != 0)
      return false;
    if (m_deletedSlots) [[unlikely]]
      return dropValuesKeepKeys(expect, n);
    switch (n) {
      case 1: return dropValuesAtN<1>(expect, order);
      case 2: return dropValuesAtN<2>(expect, order);
      case 3: return dropValuesAtN<3>(expect, order);
      case 4: return dropValuesAtN<4>(expect, order);
      default: return dropValuesKeepKeys(expect, n);
    }
  }
  //! After dropValuesKeepKeys with the same keys: value i (its reference taken over) at at[i].
  void fillValues(AXO_Type* const* values, const uint8_t* at, int32_t n) {
    for (int32_t i = 0; i < n; ++i) m_first[kAxoDictFirstCapacity + at[i]] = values[i];
  }
  //! fillValues of one value.
  void fillValue(uint8_t at, AXO_Type* value) { m_first[kAxoDictFirstCapacity + at] = value; }

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  int32_t __cmp__(const AXO_Object& other) override;
  void __copy__(AXO_Object& result) override;
  //! Removes a key; a missing key is ignored.
  void __delitem__(const AXO_Object& key) override;
  //! The method names answer adapters; any other name reads the item of that name.
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  //! The number of the method __getattr__ answers an adapter for under `name`, or -1 (an item
  //! read); `guess` (any number) is tried first.
  static int32_t methodNumber(const AXO_Object& name, int32_t guess);
  //! find; the later revision marks the key it finds (findMarked).
  void __getitem__(AXO_Object& result, const AXO_Object& key) override;
  uint32_t __hash__() override;
  int32_t __len__() override { return m_count; }
  void translate(AXO_Object& result, AXO_StackList& stack) override;
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void __setattr__(const AXO_Object& name, const AXO_Object& value) override { __setitem__(name, value); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  void clear() override;
  void save(std::string& out) override;
  //! The later revision's SQL-literal form and debug dump.
  void __reprsql__(AXO_TextSink& out) override;
  void dump(AXO_TextSink& out, int depth) override;

  //! A new list of the keys in slot order (capacity 3).
  void keys(AXO_List& out);

 private:
  //! dropValuesAt's walk for n keys, unrolled.
  template <int N>
  [[gnu::always_inline]] bool dropValuesAtN(AXO_Type* const (&expect)[kAxoDictFirstCapacity], const uint8_t* order) {
    bool same = true;
#pragma GCC unroll 8
    for (int32_t i = 0; i < N; ++i) same &= m_first[order[i]] == expect[order[i]];
    if (!same) return false;
    // Emptied before any reference drops, then dropped in slot order, as dropValuesKeepKeys does.
    AXO_Type* held[N];
#pragma GCC unroll 8
    for (int32_t i = 0; i < N; ++i) {
      held[i] = m_first[kAxoDictFirstCapacity + order[i]];
      m_first[kAxoDictFirstCapacity + order[i]] = nullptr;
    }
#pragma GCC unroll 8
    for (int32_t i = 0; i < N; ++i)
      if (held[i] != nullptr) held[i]->decRefInLine();
    return true;
  }
  //! The bit of m_keyBits that a string key of hash h sets.
  static uint64_t keyBit(uint32_t h) { return uint64_t{1} << ((h ^ (h >> 6)) & 63); }
  //! A key of hash h (string: the string's own) goes in.
  void noteKey(bool string, uint32_t h) {
    if (string) {
      m_keyBits |= keyBit(h);
      return;
    }
    m_keyBits = ~uint64_t{0};
    m_otherKeys = true;
  }
  //! slotOf past the hint's identity check; answers a key whose bit is clear at once.
  int32_t probeSlot(AXO_Type* key, int32_t hint) const;
  //! probeSlot for a string key whose bit is set: an equal key at the hint, else the probe.
  int32_t probeFromHint(AXO_StringType* key, uint32_t h, int32_t hint) const;
  int32_t probeString(AXO_StringType* key, uint32_t h) const;
  void checkLive() const;
  void grow();
  void write(AXO_TextSink& out, AXO_StackList& stack, bool asRepr);
  void nocase(AXO_Object& result, const AXO_Tuple& args, int32_t method);

  int32_t m_state;               //!< capacity × 2 + cleared
  int32_t m_count = 0;           //!< live entries
  AXO_Type** m_table;            //!< 2 × capacity pointers: m_first until the first growth
  //! The first table lives in the value itself: most dictionaries (a call's locals and keywords)
  //! never grow, and then one allocation makes the whole dictionary.
  AXO_Type* m_first[2 * kAxoDictFirstCapacity] = {};
  uint8_t m_age = 128;           //!< the flag marked keys take
  uint16_t m_markStamp = 0;      //!< the thread stamp of the last marking lookup
  //! A delete left a marker in a key slot since the table was last empty: then a count of 0 does
  //! not tell an empty table.
  bool m_deletedSlots = false;
  uint8_t m_ladder = 0;          //!< the capacity's step in kAxoDictCapacities
  //! A key that is no string was stored since the table was last empty.
  bool m_otherKeys = false;
  //! The keyBit of every string key stored since the table was last empty (all bits once one
  //! that is no string was, or the table was cleared): a string whose bit is clear is absent.
  uint64_t m_keyBits = 0;
};

//! Starts a new marking period on the calling thread (before each script job).
void AXO_Dict_AdvanceMarkStamp();

//! The native wrapper: shares the dictionary, never copies entries.
class AXO_Dictionary {
 public:
  //! A new empty dictionary.
  AXO_Dictionary();
  //! Wraps a dictionary value (PyDict_SafeCast).
  explicit AXO_Dictionary(const AXO_Object& holder);
  //! Wraps a dictionary value, taking over the holder's reference.
  explicit AXO_Dictionary(AXO_Object&& holder);
  AXO_Dictionary(const AXO_Dictionary&) = default;
  AXO_Dictionary& operator=(const AXO_Dictionary&) = default;

  //! The value under key, or an empty holder.
  AXO_Object get(const AXO_Object& key) const;
  AXO_Object get(const char* key) const;
  AXO_Object getDefault(const AXO_Object& key, const AXO_Object& fallback) const;
  void set(const AXO_Object& key, const AXO_Object& value) const { m_dict->__setitem__(key, value); }
  //! Text-key stores: the key is a new string of the text; an empty value holder is refused with
  //! RuntimeError "Null object passed to AXO_Dict_SetItem" (nothing changes).
  void set(const char* key, const AXO_Object& value) const;
  void set(const EPA_String& key, const AXO_Object& value) const;
  void set(const char* key, const char* text) const { setString(key, text); }
  void set(const EPA_String& key, const char* text) const;
  void set(const char* key, int32_t value) const { setInt(key, value); }
  void set(const EPA_String& key, int32_t value) const;
  void set(const char* key, int64_t value) const { setInt(key, value); }
  void set(const EPA_String& key, int64_t value) const;
  void setString(const char* key, const char* text) const;
  void setInt(const char* key, int64_t value) const;
  void remove(const AXO_Object& key) const { m_dict->__delitem__(key); }
  bool hasKey(const AXO_Object& key) const;
  //! The repr form.
  void toString(std::string& out) const;
  int32_t size() const { return m_dict->count(); }

  AXO_DictType* dict() const { return m_dict; }
  AXO_Object getObject() const { return m_holder; }
  //! Hands the wrapper's reference to the caller; the wrapper is not used afterwards.
  AXO_Object takeObject() { return std::move(m_holder); }

 private:
  AXO_Object m_holder;
  AXO_DictType* m_dict;
};

//! Typed pointer; empty: RuntimeError "Null object passed to PyDict_SafeCast"; other: TypeError.
AXO_DictType* PyDict_SafeCast(const AXO_Object& holder);
void AXO_Dict_New(AXO_Object& holder);
void AXO_Dict_SetItem(const AXO_Object& holder, const AXO_Object& key, const AXO_Object& value);
//! The value or an empty result.
void AXO_Dict_Find(const AXO_Object& holder, const AXO_Object& key, AXO_Object& result);
//! The value; absent: KeyError "$key" with the key's text.
void AXO_Dict_GetItem(const AXO_Object& holder, const AXO_Object& key, AXO_Object& result);
void AXO_Dict_GetString(const AXO_Object& holder, const AXO_Object& key, std::string& out);
void AXO_Dict_GetInt64(const AXO_Object& holder, const AXO_Object& key, int64_t& out);
void AXO_Dict_GetInt(const AXO_Object& holder, const AXO_Object& key, int32_t& out);
void AXO_Dict_GetInt64Default(const AXO_Object& holder, const AXO_Object& key, int64_t& out, int64_t fallback);
void AXO_Dict_GetIntDefault(const AXO_Object& holder, const AXO_Object& key, int32_t& out, int32_t fallback);
void AXO_Dict_GetStringDefault(const AXO_Object& holder, const AXO_Object& key, std::string& out,
                               const char* fallback);
void AXO_Dict_HasKey(const AXO_Object& holder, const AXO_Object& key, bool& out);
void AXO_Dict_DelItem(const AXO_Object& holder, const AXO_Object& key);
//! A new list of the keys in slot order.
void AXO_Dict_Keys(const AXO_Object& holder, AXO_Object& result);

//! The ladder of capacities (all prime); a store past the last raises ApplicationError
//! "Dictionary size too large".
inline constexpr int32_t kAxoDictCapacities[] = {
    7, 31, 61, 127, 257, 509, 1021, 2039, 4093, 8191, 16381, 32369, 65537, 100003, 200003, 300007,
    400009, 500009, 600011, 700001, 800011, 900001, 1000003, 1100009, 1200007, 1300021, 1400017,
    1500007, 2000003, 3000017, 4000037, 5000011};
