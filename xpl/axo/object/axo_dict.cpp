// xpl/axo/object/axo_dict.cpp — dictionaries.
//
// Probe sequence: with h the key's hash and c the capacity, probe j visits
// ((h mod c) + ((h mod (c - 2)) + 1) × j) mod c. It is walked incrementally in exact arithmetic:
// the product taken modulo 2^32 stops being a permutation once c × c passes 2^32 (capacities
// from 65537 up), and a store could then miss every free slot.
#include "xpl/axo/object/axo_dict.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>
#include <utility>
#include <vector>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_sort.h"
#include "xpl/epa/epa_string.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_text_internal.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Implements the script dictionary as an open-addressing hash table in a single pointer array:
// keys fill the first half, and each value sits at its key's position in the second. Lookups,
// stores and deletes follow one probe sequence, step over slots that hold a shared deleted marker,
// and start again when a key comparison has caused the table to be replaced. Copying, printing and
// saving scan the slots directly. The script methods, the AXO_Dictionary wrapper and the AXO_Dict
// functions at the end all lead back to these operations.
constexpr const char kAxoDictSource[] = "axo_dict";
constexpr int kDictLaterReprDepth = 32;
constexpr int kDictSqlDepth = 16;
constexpr int kDictDumpDepth = 9;
constexpr const char* kDictDumpHidden[] = {"vd",          "conditions_saved", "conditions_global", "link_lookup",
                                           "link_encode", "link_tokens",      "password",          "authorization:"};
// Compared by findMarked with the stamp kept in each dictionary: while the two agree, further
// lookups on this thread leave the dictionary's age as it is.
thread_local uint16_t t_markStamp = 0;
constexpr int32_t kFirstCapacity = kAxoDictCapacities[0];
static_assert(kFirstCapacity == kAxoDictFirstCapacity, "the inline first table fits the first capacity");

// The shared deleted-slot marker: a nameless base value, compared by identity, never freed.
AXO_Type* deletedMarker() {
  static AXO_Type* const marker = [] {
    auto* m = new AXO_Type();
    // This reference is not given back, so the incRef and decRef made for each deleted slot cannot
    // bring the count to zero.
    m->incRef();
    return m;
  }();
  return marker;
}

// A string key met by a stored string: the comparison is a byte comparison that runs no other
// code, so it needs neither the virtual calls nor a reference held across it; the key object
// itself is equal at once.
struct StringKey {
  AXO_StringType* key;
  // For a lookup key that is not a string, key stays null and decides answers false, which sends
  // callers to the virtual __hash__ and __cmp__. Both forms of matches dereference key, so they
  // need a string on both sides.
  explicit StringKey(AXO_Type* k) : key(k->typeName() == kAxoStringType ? static_cast<AXO_StringType*>(k) : nullptr) {}
  //! True when this helper answers for stored key k (both strings).
  bool decides(AXO_Type* k, uint32_t) const { return key != nullptr && k->typeName() == kAxoStringType; }
  bool matches(AXO_Type* k) const { return matches(k, key->hashValue()); }
  //! As matches, h being the key's hash.
  [[gnu::always_inline]] bool matches(AXO_Type* k, uint32_t h) const {
    if (k == key) return true;
    auto* s = static_cast<AXO_StringType*>(k);
    return s->hashValue() == h && s->view() == key->view();
  }
};

// StringKey::matches for a name-sized key without the library compare's call: names are short.
inline bool sameShortText(AXO_StringType* k, AXO_StringType* key, uint32_t h) {
  const size_t n = key->byteLength();
  // Hash and length must agree before any text is read, so the loop below can take n bytes from
  // both strings.
  if (k->hashValue() != h || k->byteLength() != n) return false;
  if (n > 16) return k->view() == key->view();
  const char* a = k->text();
  const char* b = key->text();
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Remainders by a ladder prime c and by c - 2 without a divide: with m = 2^64 / d rounded up,
// the high half of (m × a mod 2^64) × d is a mod d, exactly, for every 32-bit a and d.
struct Remainder {
  uint64_t magic = 0;
  uint32_t divisor = 1;
  constexpr Remainder() = default;
  constexpr explicit Remainder(uint32_t d) : magic(~uint64_t{0} / d + 1), divisor(d) {}
  uint32_t of(uint32_t a) const {
    // The product needs up to 96 bits, hence the 128-bit type. With d = 3 the magic is
    // 0x5555555555555556; for a = 4, magic × a wraps to 0x5555555555555558, and three times that
    // is 2^64 + 8, whose high half is 1, which is 4 mod 3.
    return static_cast<uint32_t>((static_cast<unsigned __int128>(magic * a) * divisor) >> 64);
  }
};
constexpr int32_t kLadderSteps = static_cast<int32_t>(std::size(kAxoDictCapacities));
template <int32_t Less>
constexpr auto ladderRemainders() {
  std::array<Remainder, kLadderSteps> r{};
  for (int32_t i = 0; i < kLadderSteps; ++i) r[i] = Remainder(static_cast<uint32_t>(kAxoDictCapacities[i] - Less));
  return r;
}
// Both tables are computed at compile time and indexed by ladder step, the number a dictionary
// keeps in m_ladder. Capacity and m_ladder must therefore change together, or probes would run
// over the wrong range.
constexpr auto kByCapacity = ladderRemainders<0>();
constexpr auto kByCapacityLess2 = ladderRemainders<2>();

// One walk over a table's key slots. With a capacity of 11 and a hash of 25 it starts at 25 mod 11
// = 3 with step 25 mod 9 + 1 = 8, and visits 3, 0, 8, 5 and so on. The step lies between 1 and
// capacity - 2, so it shares no factor with a prime capacity, and as many probes as there are
// slots visit each slot once.
struct Probe {
  uint32_t pos;
  uint32_t step;
  uint32_t capacity;
  //! The probe of a table at ladder step `ladder`.
  Probe(uint32_t hash, int32_t ladder)
      : pos(kByCapacity[ladder].of(hash)), step(kByCapacityLess2[ladder].of(hash) + 1),
        capacity(kByCapacity[ladder].divisor) {}
  void next() {
    pos += step;
    // Position and step are both below the capacity, so one subtraction is enough to bring the sum
    // back into range.
    if (pos >= capacity) pos -= capacity;
  }
};

// Dropping every entry touches each key's and value's count, and slots are in hash order: the
// walk asks for the lines of the entries a few slots ahead while it works on this one.
constexpr int32_t kPrefetchAhead = 8;
inline void prefetchSlot(AXO_Type* const* table, int32_t at, int32_t end) {
  // The second argument asks for the line with intent to write, because decRef is going to change
  // the count stored there.
  if (at < end && table[at] != nullptr) __builtin_prefetch(table[at], 1);
}

enum DictOp { kGet, kKeys, kHasKey, kGetset, kGetNocase, kGetsetNocase, kHasKeyNocase, kProtected, kNone };

constexpr const char* kServerMethods[] = {"get", "keys", "has_key", "getset", "get_nocase", "getset_nocase",
                                          "has_key_nocase"};
// A method number is an index into the name array and this one alike, so the two must keep the
// same order. The editions number differently: 3 is getset here but protected in kLaterOps.
constexpr DictOp kServerOps[] = {kGet, kKeys, kHasKey, kGetset, kGetNocase, kGetsetNocase, kHasKeyNocase};
constexpr const char* kLaterMethods[] = {"get", "keys", "has_key", "protected", "getset"};
constexpr DictOp kLaterOps[] = {kGet, kKeys, kHasKey, kProtected, kGetset};
}  // namespace

// ---- Layout and lifetime ------------------------------------------------------------------------

AXO_DictType::AXO_DictType()
    : AXO_Type(kAxoDictType), m_state(kFirstCapacity * 2), m_table(m_first) {}

AXO_DictType::~AXO_DictType() {
  // The walk covers both halves. A deleted slot holds a counted reference on the marker, so it is
  // released just as a key is.
  const int32_t slots = 2 * capacity();
  for (int32_t i = 0; i < slots; ++i) {
    prefetchSlot(m_table, i + kPrefetchAhead, slots);
    if (m_table[i] != nullptr) m_table[i]->decRef();
  }
  // The first table is a member of the object itself; only a table made by grow comes from the
  // heap.
  if (m_table != m_first) delete[] m_table;
}

// Tells whether the dictionary can pass for a newly made one with a single holder. The low bit of
// m_state is the cleared flag and the rest is the capacity, so the one comparison with twice the
// first capacity checks both.
bool AXO_DictType::isPristine() const {
  // Without a delete since the table was last empty, no entry means every key slot is empty
  // (and so is the value slot of each).
  return refCount() == 1 && m_state == kFirstCapacity * 2 && m_count == 0 && m_table == m_first && m_age == 128 &&
         m_markStamp == 0 && !m_deletedSlots;
}

bool AXO_DictType::emptyForReuse() {
  // A refusal here leaves the entries untouched. A table that has grown, or a dictionary that
  // findMarked has aged, does not qualify.
  if (refCount() != 1 || isCleared() || m_table != m_first || m_age != 128 || m_markStamp != 0) return false;
  // The table is emptied before any reference drops: a value's teardown sees a consistent,
  // empty dictionary. Slot order is that of the destructor.
  AXO_Type* held[2 * kAxoDictFirstCapacity];
  int32_t n = 0;
  for (AXO_Type* slot : m_first) {
    // Each slot is written, but n moves on only past a non-null one, so a null is overwritten by
    // the next slot. Slots A, null, B leave held with A, B and n = 2, without a branch.
    held[n] = slot;
    n += slot != nullptr;
  }
  std::memset(m_first, 0, sizeof m_first);
  m_count = 0;
  m_deletedSlots = false;
  m_otherKeys = false;
  m_keyBits = 0;
  for (int32_t i = 0; i < n; ++i) held[i]->decRef();
  // Dropping the references may have run code that stored into this dictionary or kept a reference
  // to it, so the state is tested again instead of assumed.
  return isPristine();
}

void AXO_DictType::checkLive() const {
  if (isCleared()) AXO_RaiseCleared("Dict");
}

// Null stands for an empty slot and a deleted one alike, so callers need not know the marker. The
// slot is not range-checked.
AXO_Type* AXO_DictType::keyAt(int32_t slot) const {
  AXO_Type* k = m_table[slot];
  return k == deletedMarker() ? nullptr : k;
}

// ---- Lookup, store, delete ----------------------------------------------------------------------

void AXO_DictType::find(AXO_Object& result, const AXO_Object& key) {
  checkLive();
  XPK_ASSERT(kAxoDictSource, !key.isEmpty());
  const uint32_t h = key->__hash__();
  AXO_Type* const marker = deletedMarker();
  const StringKey text(key.get());
// A comparison may run code that grows this dictionary, which frees or abandons the table being
// walked. Table, capacity and probe are then read afresh; the hash belongs to the lookup key and
// is kept.
restart:
  AXO_Type** table = m_table;
  const uint32_t c = static_cast<uint32_t>(capacity());
  Probe probe(h, m_ladder);
  for (uint32_t j = 0; j < c; ++j, probe.next()) {
    AXO_Type* k = table[probe.pos];
    // An empty slot ends the search, since a store of this key would have used it or an earlier
    // one.
    if (k == nullptr) break;
    if (k == marker) continue;
    // The value slot is in the table's other half: its line loads while the key is compared.
    __builtin_prefetch(&table[c + probe.pos]);
    if (text.decides(k, h)) {
      if (!text.matches(k, h)) continue;
      result = table[c + probe.pos];
      return;
    }
    if (k->__hash__() != h) continue;
    AXO_Object keep(k);  // a comparison may run code that changes this dictionary
    int32_t same = k->__cmp__(key);
    if (m_table != table) goto restart;
    if (same == 0) {
      result = table[c + probe.pos];
      return;
    }
  }
  result.reset();
}

// Looks a key up without running key code. The result is a slot index, -1 when the key is absent,
// or -2 when this method cannot decide and the caller has to go through find.
int32_t AXO_DictType::probeSlot(AXO_Type* key, int32_t hint) const {
  if (key == nullptr || key->typeName() != kAxoStringType) return -2;
  auto* s = static_cast<AXO_StringType*>(key);
  const uint32_t h = s->hashValue();
  // A cleared table has every bit set.
  if ((m_keyBits & keyBit(h)) == 0) [[likely]] return -1;
  return probeFromHint(s, h, hint);
}

// Each step apart from the one before, so that an absent key costs no more than the bit test,
// and an equal key at the hint no more than the comparison.
[[gnu::noinline]] int32_t AXO_DictType::probeFromHint(AXO_StringType* key, uint32_t h, int32_t hint) const {
  // String keys only: the one equal key is where the probe would end.
  if (!m_otherKeys && !isCleared() && hint >= 0 && hint < capacity()) {
    AXO_Type* k = m_table[hint];
    if (k != nullptr && k->typeName() == kAxoStringType && sameShortText(static_cast<AXO_StringType*>(k), key, h))
      return hint;
  }
  return probeString(key, h);
}

// Follows the same walk as find, but holds no references and has no restart, because comparing two
// strings cannot change the table.
[[gnu::noinline]] int32_t AXO_DictType::probeString(AXO_StringType* key, uint32_t h) const {
  if (isCleared()) return -2;
  const StringKey text(key);
  AXO_Type* const marker = deletedMarker();
  const uint32_t c = static_cast<uint32_t>(capacity());
  Probe probe(h, m_ladder);
  for (uint32_t j = 0; j < c; ++j, probe.next()) {
    AXO_Type* k = m_table[probe.pos];
    if (k == nullptr) return -1;
    if (k == marker) continue;
    if (!text.decides(k, h)) return -2;  // find would compare through the key's own code
    if (text.matches(k, h)) return static_cast<int32_t>(probe.pos);
  }
  return -1;
}

// Begins a new marking period for the calling thread: the next successful findMarked on a
// dictionary raises that dictionary's age by one step.
void AXO_Dict_AdvanceMarkStamp() { ++t_markStamp; }

void AXO_DictType::__getitem__(AXO_Object& result, const AXO_Object& key) {
  // In the server edition a read leaves no trace; in the other it also marks the key it finds.
  if (XPK_IsServer()) find(result, key);
  else findMarked(result, key);
}

// Searches as find does, then writes the dictionary's age into the flag of the stored key object.
// dump sorts by that flag, so keys read in later periods come first. A key that is not found
// changes neither age nor flags.
void AXO_DictType::findMarked(AXO_Object& result, const AXO_Object& key) {
  checkLive();
  XPK_ASSERT(kAxoDictSource, !key.isEmpty());
  result.reset();
  const uint32_t h = key->__hash__();
  AXO_Type* const marker = deletedMarker();
  AXO_Type* found = nullptr;
  const StringKey text(key.get());
restart:
  AXO_Type** table = m_table;
  const uint32_t c = static_cast<uint32_t>(capacity());
  Probe probe(h, m_ladder);
  for (uint32_t j = 0; j < c; ++j, probe.next()) {
    AXO_Type* k = table[probe.pos];
    if (k == nullptr) break;
    if (k == marker) continue;
    __builtin_prefetch(&table[c + probe.pos]);
    if (text.decides(k, h)) {
      if (!text.matches(k, h)) continue;
    } else if (k != key.get()) {  // the stored key object itself needs no comparison
      if (k->__hash__() != h) continue;
      AXO_Object keep(k);
      int32_t same = k->__cmp__(key);
      if (m_table != table) goto restart;
      if (same != 0) continue;
    }
    found = k;
    result = table[c + probe.pos];
    break;
  }
  if (found == nullptr) return;
  if (m_markStamp != t_markStamp) {
    m_markStamp = t_markStamp;
    // The age starts at 128 and must stay within a byte. When it reaches 255, the flags are halved
    // and it returns to 128: a key marked 254 drops to 127 and so ranks below the keys marked from
    // now on.
    if (++m_age >= 255) {
      for (int32_t i = 0; i < capacity(); ++i) {
        AXO_Type* k = m_table[i];
        if (k != nullptr && k != marker) k->setFlag(static_cast<uint8_t>(k->getFlag() / 2));
      }
      m_age = 128;
    }
  }
  found->setFlag(m_age);
}

void AXO_DictType::grow() {
  int32_t c = capacity();
  int32_t next = 0;
  int32_t ladder = 0;
  // Takes the first ladder capacity above the current one and remembers its step, which selects
  // the remainder constants for the new table.
  for (int32_t step = 0; step < kLadderSteps; ++step) {
    if (kAxoDictCapacities[step] > c) {
      next = kAxoDictCapacities[step];
      ladder = step;
      break;
    }
  }
  if (next == 0) AXO_Raise(kAxoDictSource, __LINE__, "ApplicationError", "", "Dictionary size too large", nullptr);
  AXO_Type* const marker = deletedMarker();
  // The trailing parentheses zero the array. The probing below takes a null slot as free, so it
  // depends on this.
  auto** fresh = new AXO_Type*[2 * static_cast<size_t>(next)]();
  try {
    // References move with their pointers; the old block is left intact until the end, so a
    // hash that raises loses nothing.
    for (int32_t i = 0; i < c; ++i) {
      prefetchSlot(m_table, i + kPrefetchAhead, c);
      AXO_Type* k = m_table[i];
      // Deleted slots are not carried over, so growing also shortens walks that had to step over
      // markers.
      if (k == nullptr || k == marker) continue;
      const uint32_t h =
          k->typeName() == kAxoStringType ? static_cast<AXO_StringType*>(k)->hashValue() : k->__hash__();
      // The keys are already known to differ from one another, so the first free slot will do and
      // no comparison is needed.
      Probe probe(h, ladder);
      while (fresh[probe.pos] != nullptr) probe.next();
      fresh[probe.pos] = k;
      fresh[next + probe.pos] = m_table[c + i];
    }
  } catch (...) {
    delete[] fresh;
    throw;
  }
  // The markers' references are dropped only now, when no hash can raise any more; done earlier, a
  // failure would leave the old table holding markers it no longer has counted references for.
  for (int32_t i = 0; i < c; ++i)
    if (m_table[i] == marker) marker->decRef();
  if (m_table != m_first) delete[] m_table;
  m_table = fresh;
  // The low bit is the cleared flag and must survive the change of capacity.
  m_state = next * 2 + (m_state & 1);
  m_ladder = static_cast<uint8_t>(ladder);
}

void AXO_DictType::__setitem__(const AXO_Object& key, const AXO_Object& value) {
  // Takes a reference of its own, which setOwned then moves into the table while the caller keeps
  // its value.
  AXO_Object owned(value);
  setOwned(key, std::move(owned));
}

// Stores an entry and takes over the value's reference, leaving the caller's object empty on
// success. The key is only borrowed: it gets a new reference when a new entry is made, and when an
// equal key exists the stored key object stays and just the value is replaced.
void AXO_DictType::setOwned(const AXO_Object& key, AXO_Object&& value) {
  checkLive();
  if (key.isEmpty() || value.isEmpty())
    AXO_Raise(kAxoDictSource, __LINE__, "RuntimeError", "", "Null objects passed to AXO_DictType::__setitem__", nullptr);
  {
    int32_t c = capacity();
    // With a capacity of 11 the limit is (11 / 3) × 2 + 2 = 8, so a store that finds 9 entries
    // grows first. The test comes before the search, so replacing a value can trigger growth as
    // well.
    if (m_count > (c / 3) * 2 + 2) grow();
  }
  const uint32_t h = key->__hash__();
  AXO_Type* const marker = deletedMarker();
  const StringKey text(key.get());
  // Pass 1: replace an equal key's value. It walks the slots pass 2 would walk to the first
  // empty or deleted one: unless a comparison ran code (which may have changed the table in
  // place), that slot is where the entry goes.
  int64_t freeSlot = -1;
  bool ranCode = false;
restart:
  AXO_Type** table = m_table;
  const uint32_t c = static_cast<uint32_t>(capacity());
  freeSlot = -1;
  Probe probe(h, m_ladder);
  for (uint32_t j = 0; j < c; ++j, probe.next()) {
    AXO_Type* k = table[probe.pos];
    if (k == nullptr) {
      if (freeSlot < 0) freeSlot = probe.pos;
      break;
    }
    if (k == marker) {
      // The earliest deleted slot is remembered, but the walk goes on to an empty one: an equal
      // key may lie further along, and stopping here would store it twice.
      if (freeSlot < 0) freeSlot = probe.pos;
      continue;
    }
    int32_t same = 1;
    if (text.decides(k, h)) {
      same = text.matches(k, h) ? 0 : 1;
    } else {
      if (k->__hash__() != h) continue;
      AXO_Object keep(k);
      ranCode = true;
      same = k->__cmp__(key);
      if (m_table != table) goto restart;
    }
    if (same == 0) {
      AXO_Type* old = table[c + probe.pos];
      // The new value is in place before the old one is released, because that release may run
      // code that reads this dictionary.
      table[c + probe.pos] = value.release();
      if (old != nullptr) old->decRef();
      return;
    }
  }
  if (!ranCode && freeSlot >= 0) {
    const uint32_t at = static_cast<uint32_t>(freeSlot);
    AXO_Type* k = table[at];
    key->incRef();
    table[at] = key.get();
    table[c + at] = value.release();
    ++m_count;
    noteKey(text.key != nullptr, h);
    // The slot held a counted reference on the marker, which ends now that a key has replaced it.
    if (k == marker) marker->decRef();
    return;
  }
  // Pass 2: the first empty or deleted slot takes the entry.
  Probe insert(h, m_ladder);
  for (uint32_t j = 0; j < c; ++j, insert.next()) {
    AXO_Type* k = table[insert.pos];
    if (k != nullptr && k != marker) continue;
    key->incRef();
    table[insert.pos] = key.get();
    table[c + insert.pos] = value.release();
    ++m_count;
    noteKey(text.key != nullptr, h);
    if (k == marker) marker->decRef();
    return;
  }
  // The load limit keeps a free slot and the probe visits every slot, so this cannot happen.
  XPK_ASSERT(kAxoDictSource, false);
}

// Works out where n keys, stored in order into a new dictionary, would land, without building one:
// at[i] receives the slot of keys[i]. It gives false for a null or non-string key and for two
// equal keys, since then the slots would not match a plain sequence of inserts.
bool AXO_DictType::newTableSlots(AXO_Type* const* keys, int32_t n, uint8_t* at) {
  // setOwned grows before a store once the count passes the load limit: below it a new table
  // takes every key at the first free slot of its probe, with no equal key met on the way.
  if (n < 0 || n > (kFirstCapacity / 3) * 2 + 2) return false;
  bool taken[kFirstCapacity] = {};
  for (int32_t i = 0; i < n; ++i) {
    if (keys[i] == nullptr || keys[i]->typeName() != kAxoStringType) return false;
    const StringKey text(keys[i]);
    for (int32_t j = 0; j < i; ++j)
      if (text.matches(keys[j])) return false;
    // Step 0 of the ladder is the first capacity, the one a new dictionary has.
    Probe probe(keys[i]->__hash__(), 0);
    while (taken[probe.pos]) probe.next();
    taken[probe.pos] = true;
    at[i] = static_cast<uint8_t>(probe.pos);
  }
  return true;
}

// Empties the values but leaves the keys in their slots, provided the key half equals expect
// pointer for pointer; equal text in another string object does not count. Otherwise it returns
// false and changes nothing. Afterwards m_count is still n while the values are null, so new
// values must be in place before a method such as __hash__, which dereferences each value, runs.
bool AXO_DictType::dropValuesKeepKeys(AXO_Type* const (&expect)[kAxoDictFirstCapacity], int32_t n) {
  if (refCount() != 1 || m_state != kFirstCapacity * 2 || m_table != m_first || m_count != n || m_age != 128 ||
      m_markStamp != 0)
    return false;
  // Any other key, a deleted slot included, and the table is not that of a new call.
  uintptr_t differs = 0;
#pragma GCC unroll 8
  for (int32_t s = 0; s < kFirstCapacity; ++s)
    differs |= reinterpret_cast<uintptr_t>(m_first[s]) ^ reinterpret_cast<uintptr_t>(expect[s]);
  if (differs != 0) return false;
  // Emptied before any reference drops, then dropped in slot order, as emptyForReuse does; the
  // value slot of an empty key slot is null.
  AXO_Type* held[kFirstCapacity];
  std::memcpy(held, m_first + kFirstCapacity, sizeof(held));
  std::memset(m_first + kFirstCapacity, 0, sizeof(held));
#pragma GCC unroll 8
  for (int32_t s = 0; s < kFirstCapacity; ++s)
    if (held[s] != nullptr) held[s]->decRef();
  return true;
}

void AXO_DictType::__delitem__(const AXO_Object& key) {
  checkLive();
  XPK_ASSERT(kAxoDictSource, !key.isEmpty());
  const uint32_t h = key->__hash__();
  AXO_Type* const marker = deletedMarker();
restart:
  AXO_Type** table = m_table;
  const uint32_t c = static_cast<uint32_t>(capacity());
  Probe probe(h, m_ladder);
  for (uint32_t j = 0; j < c; ++j, probe.next()) {
    AXO_Type* k = table[probe.pos];
    // Deleting an absent key does nothing and raises no error.
    if (k == nullptr) return;
    if (k == marker) continue;
    AXO_Object keep(k);
    int32_t same = k->__cmp__(key);
    if (m_table != table) goto restart;
    if (same != 0) continue;
    AXO_Type* v = table[c + probe.pos];
    // The entry is fully taken out before any reference drops, since a teardown may run code that
    // uses this dictionary. The marker replaces the key because a null would cut other walks
    // short: if two keys start at slot 3 and the second moved on to slot 0, emptying slot 3 would
    // hide the second.
    table[c + probe.pos] = nullptr;
    marker->incRef();
    table[probe.pos] = marker;
    m_deletedSlots = true;
    --m_count;
    if (v != nullptr) v->decRef();
    k->decRef();  // `keep` still holds it until the end of this scope
    return;
  }
}

// ---- Views --------------------------------------------------------------------------------------

void AXO_DictType::keys(AXO_List& out) {
  checkLive();
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  for (int32_t i = 0; i < c; ++i) {
    AXO_Type* k = m_table[i];
    // The keys come out in slot order, which depends on hashes and capacity and not on the order
    // of insertion.
    if (k != nullptr && k != marker) out.appendPointer(k);
  }
}

void AXO_DictType::clear() {
  if (isCleared()) return;
  // The flag is set before any entry goes, so a structure that leads back here finds the
  // dictionary already cleared and returns at once instead of recursing.
  m_state |= 1;
  m_keyBits = ~uint64_t{0};  // no key is absent by its bit: probeString answers -2
  // Releasing the entries may drop the last outside reference to this dictionary; self keeps it
  // alive until the loop is done.
  AXO_Object self(this);
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  for (int32_t i = 0; i < c; ++i) {
    prefetchSlot(m_table, i + kPrefetchAhead, c);
    prefetchSlot(m_table, c + i + kPrefetchAhead, 2 * c);
    AXO_Type* k = m_table[i];
    if (k == nullptr) continue;
    m_table[i] = nullptr;
    if (k == marker) {
      marker->decRef();
      continue;
    }
    {
      // adopt takes over the reference the table held, so the key lives through its own clear and
      // is released at the end of the scope.
      AXO_Object held = AXO_Object::adopt(k);
      k->clear();
    }
    AXO_Type* v = m_table[c + i];
    m_table[c + i] = nullptr;
    if (v != nullptr) {
      AXO_Object held = AXO_Object::adopt(v);
      // Clearing goes deep: a nested dictionary is cleared too, even when others still hold it,
      // which undoes reference cycles.
      v->clear();
    }
  }
}

int32_t AXO_DictType::__cmp__(const AXO_Object& other) {
  checkLive();
  if (!other.is(kAxoDictType)) return 1;
  auto* o = static_cast<AXO_DictType*>(other.get());
  // A different type or count gives 1 whichever side is larger, so the result says that the two
  // differ and is not an ordering.
  if (o->m_count != m_count) return 1;
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  for (int32_t i = 0; i < c && i < capacity(); ++i) {
    AXO_Object k(m_table[i]);
    if (k.isEmpty() || k.get() == marker) continue;
    AXO_Object mine(m_table[c + i]);
    AXO_Object theirs;
    o->find(theirs, k);
    if (theirs.isEmpty()) return 1;
    int32_t r = theirs->__cmp__(mine);
    if (r != 0) return r;
  }
  return 0;
}

uint32_t AXO_DictType::__hash__() {
  checkLive();
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  // A plain sum that wraps at 2^32 does not depend on the order of its terms, so the same entries
  // hash alike whatever their slots or the table's capacity.
  uint32_t sum = 0;
  for (int32_t i = 0; i < c; ++i) {
    AXO_Type* k = m_table[i];
    if (k == nullptr || k == marker) continue;
    sum += k->__hash__();
    sum += m_table[c + i]->__hash__();
  }
  return sum;
}

void AXO_DictType::__copy__(AXO_Object& result) {
  checkLive();
  AXO_Object copy(new AXO_DictType);
  auto* d = static_cast<AXO_DictType*>(copy.get());
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  for (int32_t i = 0; i < c; ++i) {
    AXO_Object k(m_table[i]);
    if (k.isEmpty() || k.get() == marker) continue;
    AXO_Object v;
    // The copy shares the key objects, while each value is asked to copy itself, so a nested
    // dictionary is duplicated as well.
    m_table[c + i]->__copy__(v);
    // A value whose copy comes back empty is left out; storing it would make setOwned raise.
    if (!v.isEmpty()) d->__setitem__(k, v);
  }
  result = std::move(copy);
}

void AXO_DictType::translate(AXO_Object& result, AXO_StackList& stack) {
  checkLive();
  // The stack lists the containers now being translated. Meeting this one again means that it
  // contains itself, and going on would not end.
  if (stack.contains(this))
    AXO_Raise(kAxoDictSource, __LINE__, "RuntimeError", "", "Cannot call translate on circular structures", nullptr);
  AXO_StackScope scope(stack, this);
  AXO_Object copy(new AXO_DictType);
  auto* d = static_cast<AXO_DictType*>(copy.get());
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  for (int32_t i = 0; i < c; ++i) {
    AXO_Object k(m_table[i]);
    if (k.isEmpty() || k.get() == marker) continue;
    AXO_Object v(m_table[c + i]);
    AXO_Object tk, tv;
    k->translate(tk, stack);
    v->translate(tv, stack);
    // Keys that differ before translation may be equal after it; the later slot's value then
    // replaces the earlier one, and the result has fewer entries.
    d->__setitem__(tk, tv);
  }
  result = std::move(copy);
}

void AXO_DictType::write(AXO_TextSink& out, AXO_StackList& stack, bool asRepr) {
  checkLive();
  const bool server = XPK_IsServer();
  if (server && stack.contains(this)) {
    out.write("{...}");
    return;
  }
  // Entries in ascending key order (the list sort's collate order).
  std::vector<std::pair<AXO_Object, AXO_Object>> entries;
  entries.reserve(static_cast<size_t>(m_count));
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  for (int32_t i = 0; i < c; ++i) {
    AXO_Type* k = m_table[i];
    if (k != nullptr && k != marker) entries.emplace_back(AXO_Object(k), AXO_Object(m_table[c + i]));
  }
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  axo_sort::stableSort(order, [&](size_t a, size_t b) { return entries[a].first->collate(entries[b].first) < 0; });

  // Only a server repr into a JSON sink leaves out the blanks: {1:2,3:4} instead of {1: 2, 3: 4}.
  const bool tight = server && asRepr && out.json();
  auto writeEntries = [&] {
    out.put('{');
    bool firstEntry = true;
    for (size_t idx : order) {
      if (!firstEntry) out.write(tight ? "," : ", ");
      firstEntry = false;
      AXO_Type* k = entries[idx].first.get();
      AXO_Type* v = entries[idx].second.get();
      if (asRepr) {
        k->repr(out, stack);
        out.write(tight ? ":" : ": ");
        v->repr(out, stack);
      } else {
        k->str(out, stack);
        out.write(": ");
        v->str(out, stack);
      }
    }
    out.put('}');
  };
  if (server) {
    AXO_StackScope scope(stack, this);
    writeEntries();
  } else {
    // This edition does not look for itself on the stack; it opens a depth scope with a limit of
    // 32 in place of the {...} text.
    AXO_DepthScope depth(out, kDictLaterReprDepth);
    writeEntries();
  }
}

void AXO_DictType::__reprsql__(AXO_TextSink& out) {
  checkLive();
  std::vector<std::pair<AXO_Object, AXO_Object>> entries;
  entries.reserve(static_cast<size_t>(m_count));
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  for (int32_t i = 0; i < c; ++i) {
    AXO_Type* k = m_table[i];
    if (k != nullptr && k != marker) entries.emplace_back(AXO_Object(k), AXO_Object(m_table[c + i]));
  }
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  axo_sort::stableSort(order, [&](size_t a, size_t b) { return entries[a].first->collate(entries[b].first) < 0; });
  // Read before the depth scope opens, so that only the outermost dictionary adds quotes: a nested
  // one comes out as '{1: {2: 3}}' with a single pair around the whole.
  const bool outer = out.depth == 0;
  AXO_DepthScope depth(out, kDictSqlDepth);
  if (outer) out.put('\'');
  out.put('{');
  bool first = true;
  for (size_t idx : order) {
    if (!first) out.write(", ");
    first = false;
    entries[idx].first->__reprsql__(out);
    out.write(": ");
    // Catches a dictionary that is directly its own value; it does not look for longer cycles.
    if (entries[idx].second.get() == this) out.write("{...}");
    else entries[idx].second->__reprsql__(out);
  }
  out.put('}');
  if (outer) out.put('\'');
}

void AXO_DictType::dump(AXO_TextSink& out, int depth) {
  out.write("(d\nAid ");
  int64_t id = 0;
  bool seen = false;
  if (out.dumpVisited != nullptr) {
    std::vector<const AXO_Type*>& visited = *out.dumpVisited;
    size_t at = 0;
    while (at < visited.size() && visited[at] != this) ++at;
    seen = at < visited.size();
    if (!seen) visited.push_back(this);
    // The id is the 1-based position in the list of visited objects: the third one listed gets 3,
    // and meeting it again prints 3 with the duplicated status and no entries. Without a list the
    // id stays 0 and repeats are not detected.
    id = static_cast<int64_t>(at) + 1;
  }
  out.writeInt(id);
  out.put('\n');
  if (seen) {
    out.write("Astatus duplicated\n)d\n");
    return;
  }
  if (depth >= kDictDumpDepth) {
    out.write("Astatus too deep\n)d\n");
    return;
  }
  if (out.dumpRoom() <= 4095) {
    out.write("Astatus too long\n)d\n");
    return;
  }
  // The budget shrinks with nesting: 128 at depth 0, 80 at depth 3 and 0 at depth 8. The status
  // line goes out before the entries, so a reader knows in advance that the listing may be cut.
  const int32_t budget = std::max(0, 128 - 16 * depth);
  if (m_count > budget) out.write("Astatus too many\n");
  // Entries grouped by their key's flag, highest (most recently marked) first; slot order within.
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  std::vector<int32_t> slots;
  slots.reserve(static_cast<size_t>(m_count));
  for (int32_t i = 0; i < c; ++i)
    if (m_table[i] != nullptr && m_table[i] != marker) slots.push_back(i);
  std::vector<uint8_t> flags(slots.size());
  // The flags are copied once, so the sort and the printed numbers work from the same values.
  for (size_t i = 0; i < slots.size(); ++i) flags[i] = m_table[slots[i]]->getFlag();
  std::vector<size_t> order(slots.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  axo_sort::stableSort(order, [&](size_t a, size_t b) { return flags[a] > flags[b]; });
  int32_t written = 0;
  for (size_t idx : order) {
    if (written > budget || out.dumpRoom() < 4096) break;
    AXO_Object key(m_table[slots[idx]]);
    AXO_Object value(m_table[c + slots[idx]]);
    bool hidden = false;
    if (key.is(kAxoStringType))
      for (const char* name : kDictDumpHidden) hidden = hidden || key->equalsCString(name);
    // An entry whose key is in kDictDumpHidden is skipped with its value. This happens before the
    // count goes up, so it uses none of the budget.
    if (hidden) continue;
    ++written;
    out.write("(e\n(k\n");
    if (flags[idx] != 0) {
      out.write("Aa ");
      out.writeInt(flags[idx]);
      out.put('\n');
    }
    key->dump(out, depth + 1);
    out.write(")k\n(v\n");
    value->dump(out, depth + 1);
    out.write(")v\n)e\n");
  }
  out.write(")d\n");
}

void AXO_DictType::repr(AXO_TextSink& out, AXO_StackList& stack) { write(out, stack, true); }
void AXO_DictType::str(AXO_TextSink& out, AXO_StackList& stack) { write(out, stack, false); }

void AXO_DictType::save(std::string& out) {
  checkLive();
  // The output is a flat byte sequence: 32, then the entries with 38 between them and 37 between
  // key and value, then 33. An empty dictionary gives 32, 33. Entries follow slot order, so equal
  // dictionaries with different histories can save differently.
  out.push_back(32);
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  bool firstEntry = true;
  for (int32_t i = 0; i < c; ++i) {
    AXO_Type* k = m_table[i];
    if (k == nullptr || k == marker || m_table[c + i] == nullptr) continue;
    if (!firstEntry) out.push_back(38);
    firstEntry = false;
    k->save(out);
    out.push_back(37);
    m_table[c + i]->save(out);
  }
  out.push_back(33);
}

// ---- Script methods -----------------------------------------------------------------------------

int32_t AXO_DictType::methodNumber(const AXO_Object& name, int32_t guess) {
  if (name.isEmpty()) return -1;
  const bool server = XPK_IsServer();
  const int count = server ? 7 : 5;
  // The names differ, so at most one matches: the guess first.
  auto same = [&](int m) { return name->equalsCString(server ? kServerMethods[m] : kLaterMethods[m]); };
  if (guess >= 0 && guess < count && same(guess)) return guess;
  for (int m = 0; m < count; ++m)
    if (same(m)) return m;
  return -1;
}

void AXO_DictType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  (void)depth;
  // Method names win over entries, so a key named "keys" cannot be read as an attribute. This
  // comes before checkLive: a cleared dictionary still hands out bound methods, and callMethod
  // raises when one is called. A name that matches nothing leaves the result empty.
  const int32_t m = methodNumber(name, -1);
  if (m >= 0) {
    AXO_CallAdapter_NewBound(this, result, m, false);
    return;
  }
  checkLive();
  find(result, name);
}

void AXO_DictType::nocase(AXO_Object& result, const AXO_Tuple& args, int32_t op) {
  AXO_Object key = args.get(0);
  std::string wanted(PyString_SafeCast(key)->view());
  AXO_Type* const marker = deletedMarker();
  const int32_t c = capacity();
  // Hashes tell upper and lower case apart, so a search that ignores case cannot probe and scans
  // the slots instead. If several keys differ only in case, the first in slot order wins.
  for (int32_t i = 0; i < c; ++i) {
    AXO_Object k(m_table[i]);
    if (k.isEmpty() || k.get() == marker) continue;
    AXO_StringType* s = PyString_SafeCast(k);
    if (AXO_CompareLocale(s->view(), wanted, true) != 0) continue;
    if (op == kHasKeyNocase)
      AXO_Int_Set64(result, 1);
    else
      result = m_table[c + i];
    return;
  }
  if (op == kHasKeyNocase) {
    AXO_Int_Set64(result, 0);
  } else if (op == kGetsetNocase) {
    AXO_Object fallback = args.get(1);
    __setitem__(key, fallback);
    result = fallback;
  } else {
    result = args.get(1);
  }
}

void AXO_DictType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  const bool server = XPK_IsServer();
  const int count = server ? 7 : 5;
  // A number outside this edition's range returns without touching the result.
  if (method < 0 || method >= count) return;
  DictOp op = server ? kServerOps[method] : kLaterOps[method];
  const char* name = server ? kServerMethods[method] : kLaterMethods[method];
  checkLive();
  switch (op) {
    case kGet: {
      AXO_Tuple_CheckArgs(args, "o|o", name);
      // get goes through __getitem__ and so marks the key outside the server edition; has_key and
      // getset call find and leave no mark.
      __getitem__(result, args.get(0));
      if (result.isEmpty()) {
        result = args.get(1);
        if (result.isEmpty()) AXO_Object_SetNone(result);
      }
      return;
    }
    case kKeys: {
      AXO_Tuple_CheckArgs(args, "|o", name);
      AXO_List list;
      keys(list);
      AXO_Object order = args.get(0);
      // Only the server edition sorts, and only for exactly "A" or "D". The other edition accepts
      // the argument but returns the keys in slot order.
      if (server && !order.isEmpty()) {
        std::string text = AXO_Object_AsString(order);
        if (text == "A") list.list()->sort(false);
        if (text == "D") list.list()->sort(true);
      }
      result = list.getObject();
      return;
    }
    case kHasKey: {
      AXO_Tuple_CheckArgs(args, "o", name);
      AXO_Object found;
      find(found, args.get(0));
      AXO_Int_Set64(result, found.isEmpty() ? 0 : 1);
      return;
    }
    case kGetset: {
      AXO_Tuple_CheckArgs(args, "o|o", name);
      AXO_Object key = args.get(0);
      find(result, key);
      if (result.isEmpty()) {
        // An omitted fallback arrives empty, and setOwned raises for an empty value, so a call
        // without one succeeds only when the key is present.
        AXO_Object fallback = args.get(1);
        __setitem__(key, fallback);
        result = fallback;
      }
      return;
    }
    case kGetNocase:
    case kGetsetNocase:
      AXO_Tuple_CheckArgs(args, "o|o", name);
      nocase(result, args, op);
      return;
    case kHasKeyNocase:
      AXO_Tuple_CheckArgs(args, "o", name);
      nocase(result, args, op);
      return;
    case kProtected:
    case kNone:
      return;
  }
}

// ---- Wrapper ------------------------------------------------------------------------------------

AXO_Dictionary::AXO_Dictionary() {
  m_holder.holdNew(new AXO_DictType);
  // m_dict is a plain pointer that spares a cast on each call; the reference in m_holder keeps its
  // target alive.
  m_dict = static_cast<AXO_DictType*>(m_holder.get());
}

AXO_Dictionary::AXO_Dictionary(const AXO_Object& holder) : m_holder(holder), m_dict(PyDict_SafeCast(holder)) {}

// The cast must come before the move, because afterwards the argument no longer holds the
// dictionary.
AXO_Dictionary::AXO_Dictionary(AXO_Object&& holder) : m_dict(PyDict_SafeCast(holder)) { m_holder = std::move(holder); }

AXO_Object AXO_Dictionary::get(const AXO_Object& key) const {
  AXO_Object result;
  m_dict->find(result, key);
  return result;
}

AXO_Object AXO_Dictionary::get(const char* key) const {
  AXO_Object k;
  AXO_String_Set(k, key);
  return get(k);
}

AXO_Object AXO_Dictionary::getDefault(const AXO_Object& key, const AXO_Object& fallback) const {
  AXO_Object result = get(key);
  return result.isEmpty() ? fallback : result;
}

void AXO_Dictionary::set(const char* key, const AXO_Object& value) const {
  // An empty value is refused before the key string is built, and the error carries the name of
  // this call.
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Dict_SetItem");
  AXO_Object k;
  AXO_String_Set(k, key);
  m_dict->__setitem__(k, value);
}

void AXO_Dictionary::set(const EPA_String& key, const AXO_Object& value) const { set(key.cString(), value); }
void AXO_Dictionary::set(const EPA_String& key, const char* text) const { setString(key.cString(), text); }
void AXO_Dictionary::set(const EPA_String& key, int32_t value) const { setInt(key.cString(), value); }
void AXO_Dictionary::set(const EPA_String& key, int64_t value) const { setInt(key.cString(), value); }

void AXO_Dictionary::setString(const char* key, const char* text) const {
  AXO_Object v;
  AXO_String_Set(v, text);
  set(key, v);
}

void AXO_Dictionary::setInt(const char* key, int64_t value) const {
  AXO_Object v;
  AXO_Int_Set64(v, value);
  set(key, v);
}

// An empty result can stand for absence because setOwned refuses empty values; a stored None is an
// object and counts as present.
bool AXO_Dictionary::hasKey(const AXO_Object& key) const { return !get(key).isEmpty(); }

void AXO_Dictionary::toString(std::string& out) const { AXO_Object_ToString(m_holder, out); }

// ---- Free functions -----------------------------------------------------------------------------

namespace {
[[noreturn]] void raiseKey(const AXO_Object& key) {
  std::string text = AXO_Object_AsString(key);
  AXO_Raise(kAxoDictSource, __LINE__, "KeyError", "key", "$key", "%(key)s", {AXO_ErrorValue::ofText("key", text.c_str())});
}

// Backs the Get functions that have no default: an absent key raises KeyError, so callers can use
// the result without a test. The returned object holds its own reference during the conversion.
AXO_Object findRequired(const AXO_Object& holder, const AXO_Object& key) {
  AXO_Object result;
  PyDict_SafeCast(holder)->find(result, key);
  if (result.isEmpty()) raiseKey(key);
  return result;
}
}  // namespace

// The pointer carries no reference of its own and is good only as long as something else, normally
// the holder, keeps the dictionary.
AXO_DictType* PyDict_SafeCast(const AXO_Object& holder) {
  return static_cast<AXO_DictType*>(AXO_SafeCast(holder, kAxoDictType, "PyDict_SafeCast"));
}

void AXO_Dict_New(AXO_Object& holder) { holder = new AXO_DictType; }

void AXO_Dict_SetItem(const AXO_Object& holder, const AXO_Object& key, const AXO_Object& value) {
  PyDict_SafeCast(holder)->__setitem__(key, value);
}

void AXO_Dict_Find(const AXO_Object& holder, const AXO_Object& key, AXO_Object& result) {
  PyDict_SafeCast(holder)->find(result, key);
}

void AXO_Dict_GetItem(const AXO_Object& holder, const AXO_Object& key, AXO_Object& result) {
  result = findRequired(holder, key);
}

void AXO_Dict_GetString(const AXO_Object& holder, const AXO_Object& key, std::string& out) {
  AXO_Object_AsString(findRequired(holder, key), out);
}

void AXO_Dict_GetInt64(const AXO_Object& holder, const AXO_Object& key, int64_t& out) {
  out = findRequired(holder, key)->__int__();
}

void AXO_Dict_GetInt(const AXO_Object& holder, const AXO_Object& key, int32_t& out) {
  // The narrowing keeps the low 32 bits: a stored 4294967301 comes out as 5.
  out = static_cast<int32_t>(findRequired(holder, key)->__int__());
}

void AXO_Dict_GetInt64Default(const AXO_Object& holder, const AXO_Object& key, int64_t& out, int64_t fallback) {
  AXO_Object v;
  PyDict_SafeCast(holder)->find(v, key);
  // The fallback covers an absent key only; a value that is present is always converted, whatever
  // its type.
  out = v.isEmpty() ? fallback : v->__int__();
}

void AXO_Dict_GetIntDefault(const AXO_Object& holder, const AXO_Object& key, int32_t& out, int32_t fallback) {
  int64_t v;
  AXO_Dict_GetInt64Default(holder, key, v, fallback);
  out = static_cast<int32_t>(v);
}

void AXO_Dict_GetStringDefault(const AXO_Object& holder, const AXO_Object& key, std::string& out,
                               const char* fallback) {
  AXO_Object v;
  PyDict_SafeCast(holder)->find(v, key);
  if (v.isEmpty())
    out = fallback != nullptr ? fallback : "";
  else
    AXO_Object_AsString(v, out);
}

void AXO_Dict_HasKey(const AXO_Object& holder, const AXO_Object& key, bool& out) {
  AXO_Object v;
  PyDict_SafeCast(holder)->find(v, key);
  out = !v.isEmpty();
}

void AXO_Dict_DelItem(const AXO_Object& holder, const AXO_Object& key) { PyDict_SafeCast(holder)->__delitem__(key); }

void AXO_Dict_Keys(const AXO_Object& holder, AXO_Object& result) {
  AXO_DictType* d = PyDict_SafeCast(holder);
  AXO_List list;
  d->keys(list);
  result = list.getObject();
}
