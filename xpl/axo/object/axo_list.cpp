// xpl/axo/object/axo_list.cpp — lists, their methods and sorting.
#include "xpl/axo/object/axo_list.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_sort.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_text_internal.h"
#include "xpl/epa/epa_string.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"

namespace {
// Implements a counted array of item pointers with its growth, sorting, comparison, output and
// script-callable methods, plus a wrapper and free functions that native code uses. The list owns
// one reference per stored item, and one state word holds the capacity and a cleared flag. Changes
// pass through checkMutable(), which refuses a cleared list or one in the middle of a comparison
// sort. A script call first turns a method name into a number, which callDirect() or callMethod()
// then maps to an operation. Free functions check the holder's type first and then work on the
// list behind it.
constexpr const char kAxoListSource[] = "axo_list";
constexpr int kListLaterReprDepth = 16;
constexpr int kListDumpDepth = 9;
constexpr int32_t kNewListCapacity = 3;

[[noreturn]] void raiseListIndex() { AXO_Raise(kAxoListSource, __LINE__, "IndexError", "", "list index out of range", nullptr); }

// Grows by about half plus a little, so repeated appends copy rarely and a capacity of 0 still
// moves on: 0 gives 2, 3 gives 7, 7 gives 13 and 13 gives 22.
int32_t listGrownCapacity(int32_t capacity) { return (3 * capacity + 3) / 2 + 1; }

enum ListOp { kAppend, kSort, kIsort, kIndex, kIndexNocase, kReverse, kSum, kMin, kMax, kJoin };
// A method number is an index into one of two tables, and each name table must stay in step with
// its operation table. The same number can mean different methods: 4 is index_nocase on the server
// and reverse otherwise. The table lengths, 10 and 8, are also written out in methodNumber(),
// callDirect() and callMethod(), so a new method changes those too.
constexpr const char* kServerMethods[] = {"append", "sort", "isort", "index", "index_nocase",
                                          "reverse", "sum", "min", "max", "join"};
constexpr ListOp kServerOps[] = {kAppend, kSort, kIsort, kIndex, kIndexNocase, kReverse, kSum, kMin, kMax, kJoin};
constexpr const char* kLaterMethods[] = {"append", "sort", "isort", "index", "reverse", "sum", "min", "max"};
constexpr ListOp kLaterOps[] = {kAppend, kSort, kIsort, kIndex, kReverse, kSum, kMin, kMax};

int64_t indexOf(const AXO_Object& key) { return AXO_Object_GetInt64(key); }

// Item arrays are heap blocks, so that a growing array is resized where the C library can (a
// large one is remapped instead of copied to fresh pages). Slots from the count on are null.
// Sanitizer builds keep them as arrays of their own operators, which see every block.
#ifdef QV_SANITIZE
constexpr bool kResizableItems = false;
#else
constexpr bool kResizableItems = true;
#endif

// Dropping every item touches each one's count: a sorted list's items lie anywhere in memory,
// so the walk asks for the lines of items a few places ahead while it works on this one.
constexpr int32_t kPrefetchAhead = 8;
// Asks for the line with intent to write, because dropping a reference changes the item's count.
// The bound check keeps the read of items[at] inside the used slots.
inline void prefetchItem(AXO_Type* const* items, int32_t at, int32_t count) {
  if (at < count) __builtin_prefetch(items[at], 1);
}

// Short arrays (a split's pieces, a small list) are blocks of one size that the running
// interpreter keeps (AXO_IntCells), so a list made and dropped per call costs no heap call for
// them; a short array grows in its block.
constexpr int32_t kShortItems = static_cast<int32_t>(AXO_IntCells::kItemsBlockBytes / sizeof(AXO_Type*));
inline bool shortItems(int32_t capacity) { return capacity <= kShortItems; }

// Returns an array whose slots are all null. The capacity alone decides which allocator serves it,
// so freeItems() and grownItems() must be given the same capacity to find the matching way to
// release it.
AXO_Type** newItems(int32_t capacity) {
  if (shortItems(capacity)) {
    void* block = AXO_IntCells::takeBlock(AXO_IntCells::kItemsBlock);
    if (block == nullptr) block = ::operator new(AXO_IntCells::kItemsBlockBytes);
    // The whole block is zeroed, not just the wanted slots, because grownItems() later hands out
    // the rest of it without touching it.
    std::memset(block, 0, AXO_IntCells::kItemsBlockBytes);
    return static_cast<AXO_Type**>(block);
  }
  if (!kResizableItems) return new AXO_Type*[capacity]();
  const size_t bytes = sizeof(AXO_Type*) * static_cast<size_t>(capacity);
  auto** items = static_cast<AXO_Type**>(XPK_Memory_HeapAlloc(bytes));
  std::memset(items, 0, bytes);
  return items;
}

// Mirrors the choice made in newItems(): a short array goes back to the interpreter's kept blocks,
// or to operator delete when it is not kept there, and a longer one goes to the allocator it came
// from.
void freeItems(AXO_Type** items, int32_t capacity) {
  if (items == nullptr) return;
  if (shortItems(capacity)) {
    if (!AXO_IntCells::keepBlock(AXO_IntCells::kItemsBlock, items)) ::operator delete(items);
  } else if (kResizableItems) {
    XPK_Memory_Delete(items);
  } else {
    delete[] items;
  }
}

// Moves the first `count` pointers to a larger array without changing item counts, since ownership
// moves with them. The old array must not be used afterwards: it may be the same block, a resized
// one or already freed.
AXO_Type** grownItems(AXO_Type** items, int32_t count, int32_t oldCapacity, int32_t capacity) {
  if (items != nullptr && shortItems(capacity)) return items;  // the block has the room (slots past the count are null)
  const size_t bytes = sizeof(AXO_Type*) * static_cast<size_t>(capacity);
  // A short array is a fixed-size block from operator new or the kept blocks, so it cannot be
  // given to the heap's resize and takes the copying path below. A resize that returns null also
  // ends up there, with the old array still intact.
  if (kResizableItems && items != nullptr && !shortItems(oldCapacity)) {
    if (void* resized = XPK_Memory_Resize(items, bytes)) {
      auto** grown = static_cast<AXO_Type**>(resized);
      // Resized memory has unknown contents past the old items, so the new slots are nulled here
      // to keep the rule that slots from the count on are null.
      std::memset(grown + count, 0, sizeof(AXO_Type*) * static_cast<size_t>(capacity - count));
      return grown;
    }
  }
  AXO_Type** fresh = newItems(capacity);
  if (count > 0) std::memcpy(fresh, items, sizeof(AXO_Type*) * static_cast<size_t>(count));
  freeItems(items, oldCapacity);
  return fresh;
}

// Long lists of integers sort by their values' bits, and the result is the order of a stable
// comparison sort. Keys flip the sign bit (descending: all bits but the sign) so that unsigned
// order is the wanted order. Keys whose spread fits one word with the item's position sort as
// those words, in place; others by the bits that differ between them, least significant digit
// first, each pass a stable counting sort (bits every key shares cannot change the order).
constexpr int32_t kRadixSortMinimum = 256;
constexpr int kRadixDigitBits = 11;

// Reorders the pointers without changing any item's count. The caller must have checked that every
// item is an integer, and there must be at least two of them, because the count of leading zeros
// of count - 1 is undefined for 0.
void radixSortInts(AXO_Type** items, size_t count, bool descending) {
  struct Keyed {
    uint64_t key;
    AXO_Type* item;
  };
  // Ascending, -1 becomes 0x7FFF...FF and 0 becomes 0x8000...00, so -1 sorts first. Descending, 5
  // becomes 0x7FFF...FA, 0 becomes 0x7FFF...FF and -1 becomes 0x8000...00, so the order is 5, 0,
  // -1. Ties need no special care, since equal values give equal keys in both directions.
  const uint64_t flip = descending ? ~(uint64_t{1} << 63) : uint64_t{1} << 63;
  constexpr size_t kDigits = size_t{1} << kRadixDigitBits;
  {
    // One word an item when the keys' spread and the positions fit in 64 bits: the key less the
    // smallest, above the item's position. Equal keys then keep the order of their positions
    // through every stable pass, and half the memory of a key and a pointer is touched.
    std::vector<uint64_t> from(count);
    uint64_t lowest = ~uint64_t{0}, highest = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t key = static_cast<uint64_t>(static_cast<AXO_IntType*>(items[i])->value()) ^ flip;
      from[i] = key;
      lowest = std::min(lowest, key);
      highest = std::max(highest, key);
    }
    if (lowest == highest) return;  // all equal: a stable sort keeps the order
    // For 1000 items spread over 1,000,000, the key needs 20 bits and the position 10, so a word
    // uses 30 of its 64 bits. The test for equal keys above keeps the argument of the leading-zero
    // count from being 0.
    const int keyBits = 64 - __builtin_clzll(highest - lowest);
    const int indexBits = 64 - __builtin_clzll(static_cast<uint64_t>(count - 1));
    if (keyBits + indexBits <= 64) {
      const uint64_t indexMask = (uint64_t{1} << indexBits) - 1;
      for (size_t i = 0; i < count; ++i) from[i] = ((from[i] - lowest) << indexBits) | i;
      // The words are distinct, so ordering them by value is the stable order, and an
      // unstable sort in place may do it: one pass buckets them by the key's top digit
      // (swapping each word into its bucket), then each bucket is sorted whole. No second
      // array is touched.
      const int topShift = std::max(indexBits, indexBits + keyBits - kRadixDigitBits);
      auto digit = [topShift](uint64_t w) { return static_cast<size_t>(w >> topShift) & (kDigits - 1); };
      std::vector<size_t> next(kDigits), end(kDigits);
      // Here `end` first counts the words of each digit. The next loop turns it into the bucket's
      // end offset and sets `next` to its start: counts 2, 0, 3 give starts 0, 2, 2 and ends 2, 2,
      // 5.
      for (size_t i = 0; i < count; ++i) ++end[digit(from[i])];
      size_t at = 0;
      for (size_t d = 0; d < kDigits; ++d) {
        next[d] = at;
        at += end[d];
        end[d] = at;
      }
      for (size_t d = 0; d < kDigits; ++d) {
        while (next[d] < end[d]) {
          uint64_t w = from[next[d]];
          // Carries a displaced word to the next free place of its own bucket and picks up the
          // word that was there, until one turns up that belongs to bucket d. Each swap settles
          // one word for good, so the whole pass moves every word a bounded number of times.
          for (size_t wd = digit(w); wd != d; wd = digit(w)) std::swap(w, from[next[wd]++]);
          from[next[d]++] = w;
        }
      }
      // The `begin` of a bucket is the `end` of the one before it, so `begin` has to be taken from
      // end[d] before d is stepped.
      for (size_t d = 0, begin = 0; d < kDigits; begin = end[d], ++d)
        std::sort(from.begin() + static_cast<std::ptrdiff_t>(begin), from.begin() + static_cast<std::ptrdiff_t>(end[d]));
      // Each word is read once and then holds its item, so the list's array can be written last.
      for (size_t i = 0; i < count; ++i) from[i] = reinterpret_cast<uintptr_t>(items[from[i] & indexMask]);
      for (size_t i = 0; i < count; ++i) items[i] = reinterpret_cast<AXO_Type*>(static_cast<uintptr_t>(from[i]));
      return;
    }
  }
  std::vector<Keyed> from(count), to(count);
  const uint64_t first = static_cast<uint64_t>(static_cast<AXO_IntType*>(items[0])->value()) ^ flip;
  // Collects each bit in which some key differs from the first one. A bit that stays 0 is the same
  // in every key, so the passes can start at the lowest differing bit and stop after the highest.
  uint64_t differ = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t key = static_cast<uint64_t>(static_cast<AXO_IntType*>(items[i])->value()) ^ flip;
    from[i] = {key, items[i]};
    differ |= key ^ first;
  }
  if (differ == 0) return;  // all equal: a stable sort keeps the order
  const int low = __builtin_ctzll(differ);
  const int high = 64 - __builtin_clzll(differ);
  std::vector<size_t> counts(kDigits);
  // Each pass sorts by 11 bits and keeps the order of the passes before it, so the last and
  // highest digit decides first. A full 64-bit difference takes six passes.
  for (int shift = low; shift < high; shift += kRadixDigitBits) {
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t i = 0; i < count; ++i) ++counts[(from[i].key >> shift) & (kDigits - 1)];
    size_t at = 0;
    // Turns the counts into the first target index of each digit; the scatter loop then advances
    // that index as it places items in reading order, which is what makes the pass stable.
    for (size_t d = 0; d < kDigits; ++d) {
      const size_t n = counts[d];
      counts[d] = at;
      at += n;
    }
    for (size_t i = 0; i < count; ++i) to[counts[(from[i].key >> shift) & (kDigits - 1)]++] = from[i];
    // The swap makes `from` hold the newest order after every pass, so the final copy reads from
    // it however many passes ran.
    from.swap(to);
  }
  for (size_t i = 0; i < count; ++i) items[i] = from[i].item;
}
}  // namespace

// ---- Layout and lifetime ------------------------------------------------------------------------

AXO_ListType::AXO_ListType(int32_t capacity) : AXO_Type(kAxoListType) {
  if (capacity < 0) capacity = 0;
  m_items = capacity > 0 ? newItems(capacity) : nullptr;
  // The capacity is kept doubled so that the lowest bit is free for the cleared flag: a new list
  // of capacity 3 has state 6, and clearing it makes that 7.
  m_state = capacity * 2;
}

AXO_ListType::~AXO_ListType() {
  if (m_count <= kPrefetchAhead) {
    // Nothing lies far enough ahead to ask for.
    for (int32_t i = 0; i < m_count; ++i) m_items[i]->decRef();
  } else {
    for (int32_t i = 0; i < m_count; ++i) {
      prefetchItem(m_items, i + kPrefetchAhead, m_count);
      m_items[i]->decRef();
    }
  }
  // The array is released after its items, and the capacity has to be the one it was allocated
  // with.
  freeItems(m_items, capacity());
}

// Recycles blocks of exactly this class's size. A derived class of another size goes to the global
// operator, and operator delete makes the same size test so that a block of another size cannot
// enter the kept list blocks.
void* AXO_ListType::operator new(size_t size) {
  void* block = size == sizeof(AXO_ListType) ? AXO_IntCells::takeBlock(AXO_IntCells::kListBlock) : nullptr;
  return block != nullptr ? block : ::operator new(size);
}

void AXO_ListType::operator delete(void* block, size_t size) noexcept {
  if (size == sizeof(AXO_ListType) && AXO_IntCells::keepBlock(AXO_IntCells::kListBlock, block)) return;
  ::operator delete(block);
}

// Makes room for at least `wanted` items in total, not that many more, and does not shrink. The
// count and the cleared flag stay as they were.
void AXO_ListType::reserve(int32_t wanted) {
  if (wanted <= capacity()) return;
  // A list made empty (a split's) has nothing to move.
  m_items = m_items == nullptr ? newItems(wanted) : grownItems(m_items, m_count, capacity(), wanted);
  m_state = wanted * 2 + (m_state & 1);
}

void AXO_ListType::checkLive() const {
  if (isCleared()) AXO_RaiseCleared("List");
}

void AXO_ListType::checkMutable() const {
  checkLive();
  if (m_sorting) AXO_Raise(kAxoListSource, __LINE__, "RuntimeError", "", "list modified during sort", nullptr);
}

// Stores a pointer the caller still owns, so the list takes a reference of its own. A full array
// grows first, and the order of growth from a new list is 3, 7, 13, 22.
void AXO_ListType::append(AXO_Type* value) {
  XPK_ASSERT(kAxoListSource, value != nullptr);
  checkMutable();
  if (m_count == capacity()) {
    int32_t next = listGrownCapacity(capacity());
    m_items = grownItems(m_items, m_count, capacity(), next);
    m_state = next * 2 + (m_state & 1);
  }
  value->incRef();
  m_items[m_count++] = value;
}

// Works as append() does, but takes over the holder's reference, so the item's count does not
// change and the holder is left without it. The checks and the growth come before release(), so
// when one of them raises, the holder still owns the value.
void AXO_ListType::appendOwned(AXO_Object&& value) {
  XPK_ASSERT(kAxoListSource, !value.isEmpty());
  checkMutable();
  if (m_count == capacity()) {
    int32_t next = listGrownCapacity(capacity());
    m_items = grownItems(m_items, m_count, capacity(), next);
    m_state = next * 2 + (m_state & 1);
  }
  m_items[m_count++] = value.release();
}

// Empties the list and clears its items as well, which breaks reference cycles. It does not test
// for a running sort; sortWith() looks for the cleared flag afterwards instead.
void AXO_ListType::clear() {
  if (isCleared()) return;
  // The flag is set before any item is cleared, so a list that reaches itself through its items
  // returns at once from the inner call rather than recursing.
  m_state |= 1;
  // Clearing an item can drop the last outside reference to this list, so this holder keeps it
  // alive until the loop is done.
  AXO_Object self(this);
  for (int32_t i = 0; i < m_count; ++i) {
    prefetchItem(m_items, i + kPrefetchAhead, m_count);
    AXO_Type* item = m_items[i];
    // The slot is nulled before the reference moves to `held`, so the item stays alive through its
    // own clear() and is dropped at the end of the step.
    m_items[i] = nullptr;
    AXO_Object held = AXO_Object::adopt(item);
    item->clear();
  }
  m_count = 0;
}

// ---- Sorting ------------------------------------------------------------------------------------

template <typename Less>
void AXO_ListType::sortWith(Less less) {
  if (m_count < 2) return;
  // The holders keep every item alive; the list refuses changes until the order is written back.
  std::vector<AXO_Object> held;
  // Reserving is for speed; the addresses of the holders are taken only after the vector is full,
  // since growth would have moved them.
  held.reserve(static_cast<size_t>(m_count));
  for (int32_t i = 0; i < m_count; ++i) held.emplace_back(m_items[i]);
  std::vector<const AXO_Object*> order(held.size());
  for (size_t i = 0; i < held.size(); ++i) order[i] = &held[i];
  m_sorting = true;
  try {
    // Comparisons may run other code, so just the `order` vector is rearranged here. If one
    // raises, the list keeps the order it had.
    axo_sort::stableSort(order, less);
  } catch (...) {
    m_sorting = false;
    throw;
  }
  m_sorting = false;
  if (isCleared()) return;  // a comparison cleared the list: its items are gone already
  // The same pointers go back in another order, so the references the list owns still match its
  // slots and no count has to change.
  for (size_t i = 0; i < order.size(); ++i) m_items[i] = order[i]->get();
}

void AXO_ListType::sort(bool descending) {
  checkMutable();
  if (m_count < 2) return;
  // One item of another type sends the whole list to the comparison sort through collate().
  bool allInts = true;
  for (int32_t i = 0; i < m_count && allInts; ++i) allInts = m_items[i]->typeName() == kAxoIntType;
  if (allInts) {
    // Integers order by value under collate; sorting the values directly skips the slot calls.
    if (m_count >= kRadixSortMinimum) {
      radixSortInts(m_items, static_cast<size_t>(m_count), descending);
      return;
    }
    // The values are copied next to their pointers so that comparisons read one array instead of
    // visiting each item. No item code runs here, so m_sorting is not needed.
    std::vector<std::pair<int64_t, AXO_Type*>> keyed(static_cast<size_t>(m_count));
    for (int32_t i = 0; i < m_count; ++i) keyed[i] = {static_cast<AXO_IntType*>(m_items[i])->value(), m_items[i]};
    if (descending)
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    else
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (int32_t i = 0; i < m_count; ++i) m_items[i] = keyed[i].second;
    return;
  }
  if (descending)
    sortWith([](const AXO_Object* a, const AXO_Object* b) { return (*a)->collate(*b) > 0; });
  else
    sortWith([](const AXO_Object* a, const AXO_Object* b) { return (*a)->collate(*b) < 0; });
}

// Sorts by parts of the items. Each entry of `keyList` is a tuple of an element key and a
// direction, and a later entry counts when the earlier ones tie. With (1, "A") and (0, "D"), the
// items (5, 2), (7, 2), (9, 1) become (9, 1), (7, 2), (5, 2). An empty key list means a plain
// ascending sort of whole items.
void AXO_ListType::isort(const AXO_Object& keyList) {
  checkMutable();
  AXO_ListType* keys = PyList_SafeCast(keyList);
  if (keys->count() == 0) {
    sort(false);
    return;
  }
  // A list of fewer than two items returns before the keys are parsed, so their form is not
  // checked in that case.
  if (m_count < 2) return;
  struct Key {
    AXO_Object element;
    bool descending;
  };
  std::vector<Key> parsed;
  for (int32_t k = 0; k < keys->count(); ++k) {
    AXO_Object key(keys->itemAt(k));
    // Called for its type check alone; the result is not needed.
    PyTuple_SafeCast(key);
    AXO_Object element, direction;
    AXO_Tuple_GetItem(key, 0, element);
    AXO_Tuple_GetItem(key, 1, direction);
    std::string text = AXO_Object_AsString(direction);
    // A direction whose text begins with a capital 'A' ascends, and anything else descends,
    // including "a" and an empty text.
    parsed.push_back({element, text.empty() || text[0] != 'A'});
  }
  sortWith([&parsed](const AXO_Object* a, const AXO_Object* b) {
    for (const Key& key : parsed) {
      AXO_Object ea, eb;
      (*a)->__getitem__(ea, key.element);
      (*b)->__getitem__(eb, key.element);
      // A list item gives an empty result for an index it does not have, and that becomes an error
      // here because there would be nothing to compare.
      if (ea.isEmpty() || eb.isEmpty())
        AXO_Raise(kAxoListSource, __LINE__, "IndexError", "", "isort index out of range", nullptr);
      int32_t c = ea->collate(eb);
      if (key.descending) c = -c;
      if (c != 0) return c < 0;
    }
    return false;
  });
}

void AXO_ListType::reverse() {
  checkMutable();
  std::reverse(m_items, m_items + m_count);
}

// Drops items from the end until `count` are left; a negative count empties the list and a larger
// one changes nothing. The array keeps its capacity, and unlike clear() the list stays usable.
void AXO_ListType::truncate(int32_t count) {
  checkMutable();
  if (count < 0) count = 0;
  while (m_count > count) {
    AXO_Type* old = m_items[--m_count];
    // The slot and the count are updated before the reference is dropped, so code run by the
    // item's destruction sees a consistent list.
    m_items[m_count] = nullptr;
    old->decRef();
  }
}

// ---- Slots --------------------------------------------------------------------------------------

void AXO_ListType::__getitem__(AXO_Object& result, const AXO_Object& key) {
  checkLive();
  int64_t index = indexOf(key);
  if (index < 0) index += m_count;
  if (index < 0 || index >= m_count) {
    result.reset();
    return;
  }
  result = m_items[index];
}

void AXO_ListType::__setitem__(const AXO_Object& key, const AXO_Object& value) {
  XPK_ASSERT(kAxoListSource, !value.isEmpty());
  checkMutable();
  int64_t index = indexOf(key);
  // Writing takes no negative index, unlike reading, and it cannot extend the list: an index equal
  // to the count raises too.
  if (index < 0 || index >= m_count) raiseListIndex();
  AXO_Type* old = m_items[index];
  // The new value is counted before the old one is dropped, so storing an item over itself cannot
  // free it.
  value->incRef();
  m_items[index] = value.get();
  old->decRef();
}

void AXO_ListType::__delitem__(const AXO_Object& key) {
  checkMutable();
  int64_t index = indexOf(key);
  if (index < 0 || index >= m_count) raiseListIndex();
  AXO_Type* old = m_items[index];
  std::memmove(m_items + index, m_items + index + 1, sizeof(AXO_Type*) * static_cast<size_t>(m_count - index - 1));
  // The move leaves the last pointer in two slots. Nulling the final one restores the rule for
  // unused slots, and the removed item is dropped after the list is consistent again.
  m_items[--m_count] = nullptr;
  old->decRef();
}

// An empty bound means the start or the end, and negative bounds count from the end. With 5 items,
// 1 and -1 become 1 and 4 and give items 1, 2 and 3. Bounds that cross or lie outside give an
// empty list, with no error.
void AXO_ListType::__getslice__(AXO_Object& result, const AXO_Object& begin, const AXO_Object& end) {
  checkLive();
  int64_t count = m_count;
  int64_t b = begin.isEmpty() ? 0 : begin->__int__();
  int64_t e = end.isEmpty() ? count : end->__int__();
  if (b < 0) b += count;
  if (b < 0) b = 0;
  if (e < 0) e += count;
  if (e > count) e = count;
  AXO_List out;
  for (int64_t i = b; i < e; ++i) out.appendPointer(m_items[i]);
  result = out.getObject();
}

void AXO_ListType::__add__(AXO_Object& result, const AXO_Object& other) {
  checkLive();
  if (!other.is(kAxoListType)) {
    const char* otherType = other.typeName() != nullptr ? other.typeName() : "";
    AXO_Raise(kAxoListSource, __LINE__, "TypeError", "othertype",
              "TypeError: can only concatenate list (not \"$othertype\") to list",
              "TypeError: can only concatenate list (not \"%(othertype)s\") to list",
              {AXO_ErrorValue::ofText("othertype", otherType)});
  }
  auto* o = static_cast<AXO_ListType*>(other.get());
  o->checkLive();
  AXO_List out;
  // Both lists are read and a third is filled, so adding a list to itself works. The items are
  // copied through their own __copy__, and neither operand changes.
  for (AXO_ListType* source : {this, o}) {
    for (int32_t i = 0; i < source->m_count; ++i) {
      AXO_Object copy;
      source->m_items[i]->__copy__(copy);
      AXO_List_Append(out.getObject(), copy);
    }
  }
  result = out.getObject();
}

// The first pair that differs decides the result. When the shared positions are equal, different
// lengths give 1 whichever list is longer, so that 1 tells inequality and not order. A value that
// is not a list also gives 1.
int32_t AXO_ListType::compare(const AXO_Object& other, bool useCollate) {
  checkLive();
  if (!other.is(kAxoListType)) return 1;
  auto* o = static_cast<AXO_ListType*>(other.get());
  for (int32_t i = 0; i < m_count && i < o->m_count; ++i) {
    // The holders keep both items alive, because a comparison may run code that changes either
    // list; for the same reason the loop reads both counts again at each step.
    AXO_Object mine(m_items[i]);
    AXO_Object theirs(o->m_items[i]);
    int32_t c = useCollate ? mine->collate(theirs) : mine->__cmp__(theirs);
    if (c != 0) return c;
  }
  return m_count == o->m_count ? 0 : 1;
}

int32_t AXO_ListType::__cmp__(const AXO_Object& other) { return compare(other, false); }
int32_t AXO_ListType::collate(const AXO_Object& other) { return compare(other, true); }

uint32_t AXO_ListType::__hash__() {
  checkLive();
  uint32_t sum = 0;
  // Adding makes the hash independent of order, so two lists with the same items in another order
  // share one. The unsigned sum simply wraps.
  for (int32_t i = 0; i < m_count; ++i) sum += m_items[i]->__hash__();
  return sum;
}

void AXO_ListType::__copy__(AXO_Object& result) {
  checkLive();
  AXO_List out;
  for (int32_t i = 0; i < m_count; ++i) {
    AXO_Object copy;
    m_items[i]->__copy__(copy);
    // An item whose copy comes back empty is left out, so the result can be shorter than this
    // list.
    if (!copy.isEmpty()) out.append(copy);
  }
  result = out.getObject();
}

void AXO_ListType::translate(AXO_Object& result, AXO_StackList& stack) {
  checkLive();
  // The stack holds the containers being translated further out, so meeting this list there means
  // that it contains itself. A list that merely appears twice side by side is fine, because the
  // scope below ends with each visit.
  if (stack.contains(this))
    AXO_Raise(kAxoListSource, __LINE__, "RuntimeError", "", "Cannot call translate on circular structures", nullptr);
  AXO_StackScope scope(stack, this);
  AXO_List out;
  for (int32_t i = 0; i < m_count; ++i) {
    AXO_Object item(m_items[i]);
    AXO_Object translated;
    item->translate(translated, stack);
    // None takes the place of an empty translation, so every item keeps its position.
    if (translated.isEmpty()) translated = AXO_None();
    out.append(translated);
  }
  result = out.getObject();
}

void AXO_ListType::write(AXO_TextSink& out, AXO_StackList& stack, bool asRepr) {
  checkLive();
  const bool server = XPK_IsServer();
  // This test must come before the scope below adds the list to the stack, or every list would
  // look circular. Off the server the depth scope bounds the nesting instead.
  if (server && stack.contains(this)) {
    out.write("[...]");
    return;
  }
  const bool tight = server && out.json();
  auto writeItems = [&] {
    out.put('[');
    for (int32_t i = 0; i < m_count; ++i) {
      if (i > 0) out.write(tight ? "," : ", ");
      AXO_Object item(m_items[i]);
      if (asRepr)
        item->repr(out, stack);
      else
        item->str(out, stack);
    }
    out.put(']');
  };
  if (server) {
    AXO_StackScope scope(stack, this);
    writeItems();
  } else {
    AXO_DepthScope depth(out, kListLaterReprDepth);
    writeItems();
  }
}

void AXO_ListType::__reprsql__(AXO_TextSink& out) {
  checkLive();
  // Read before the depth scope is entered, so that the outermost list alone puts the quotes
  // around the whole text and nested lists write just their brackets.
  const bool outer = out.depth == 0;
  AXO_DepthScope depth(out, kListLaterReprDepth);
  if (outer) out.put('\'');
  out.put('[');
  for (int32_t i = 0; i < m_count; ++i) {
    if (i > 0) out.write(", ");
    AXO_Object item(m_items[i]);
    // Catches a list that directly holds itself; a longer cycle is left to the depth scope.
    if (item.get() == this) out.write("[...]");
    else item->__reprsql__(out);
  }
  out.put(']');
  if (outer) out.put('\'');
}

void AXO_ListType::dump(AXO_TextSink& out, int depth) {
  out.write("(l\n");
  if (depth >= kListDumpDepth) {
    out.write("Astatus too deep\n)l\n");
    return;
  }
  // Deeper lists show fewer items: the budget is 16 at depth 0, 10 at depth 3 and 0 at depth 8.
  // The loop tests before it counts, so it visits up to one more than the budget. A cleared list
  // has count 0 and is written as an empty one.
  const int32_t budget = std::max(0, 16 - 2 * depth);
  if (m_count > budget) out.write("Astatus too many\n");
  int32_t visited = 0;
  for (int32_t i = 0; i < m_count; ++i) {
    // Output also stops when fewer than 4096 remain of the sink's room, and the closing line is
    // still written so that the brackets match.
    if (visited > budget || out.dumpRoom() < 4096) break;
    ++visited;
    AXO_Object item(m_items[i]);
    if (item.get() == this) continue;
    out.write("(e\n");
    item->dump(out, depth + 1);
    out.write(")e\n");
  }
  out.write(")l\n");
}

void AXO_ListType::repr(AXO_TextSink& out, AXO_StackList& stack) { write(out, stack, true); }
void AXO_ListType::str(AXO_TextSink& out, AXO_StackList& stack) { write(out, stack, false); }

void AXO_ListType::save(std::string& out) {
  // The form is byte 34, the saved items with byte 38 between them, and byte 35. Two items give
  // 34, first, 38, second, 35, and an empty list gives 34, 35.
  out.push_back(34);
  for (int32_t i = 0; i < m_count; ++i) {  // a cleared list has count 0 and saves as empty
    if (i > 0) out.push_back(38);
    m_items[i]->save(out);
  }
  out.push_back(35);
}

// ---- Script methods -----------------------------------------------------------------------------

int32_t AXO_ListType::methodNumber(const AXO_Object& name, int32_t guess) {
  if (name.isEmpty()) return -1;
  const bool server = XPK_IsServer();
  const int count = server ? 10 : 8;
  // A string name compares as its equalsCString would, without a virtual call per method. The
  // names differ, so at most one matches: the guess first.
  const char* text = name.is(kAxoStringType) ? static_cast<AXO_StringType*>(name.get())->text() : nullptr;
  auto same = [&](int m) {
    const char* method = server ? kServerMethods[m] : kLaterMethods[m];
    return text != nullptr ? text[0] == method[0] && std::strcmp(text, method) == 0 : name->equalsCString(method);
  };
  if (guess >= 0 && guess < count && same(guess)) return guess;
  for (int m = 0; m < count; ++m)
    if (same(m)) return m;
  return -1;
}

void AXO_ListType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const int32_t m = methodNumber(name, -1);
  if (m >= 0) {
    // The result is bound to this list and carries the method's number, so a later call need not
    // look at the name again.
    AXO_CallAdapter_NewBound(this, result, m, false);
    return;
  }
  AXO_Type::__getattr__(result, name, depth);
}

// A shortcut for append with exactly one value. For any other method or argument count it returns
// false before touching `args`, so the caller can still use them for callMethod(). On success
// args[0] has been moved from.
bool AXO_ListType::callDirect(AXO_Object& result, int32_t method, AXO_Object* args, int32_t count) {
  const bool server = XPK_IsServer();
  if (method < 0 || method >= (server ? 10 : 8) || (server ? kServerOps[method] : kLaterOps[method]) != kAppend ||
      count != 1)
    return false;
  // callMethod's steps for one value; the caller's holder would drop it after the call, so the
  // list takes its reference instead of a count of its own.
  checkLive();
  appendOwned(std::move(args[0]));
  result = this;
  return true;
}

void AXO_ListType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  const bool server = XPK_IsServer();
  const int count = server ? 10 : 8;
  if (method < 0 || method >= count) return;
  const ListOp op = server ? kServerOps[method] : kLaterOps[method];
  const char* name = server ? kServerMethods[method] : kLaterMethods[method];
  checkLive();
  switch (op) {
    case kAppend:
      // CheckArgs is reached just for a wrong number of values, where it reports the error; the
      // usual call skips parsing the format.
      if (args.size() != 1) AXO_Tuple_CheckArgs(args, "o", name);  // one value is all "o" asks
      append(args.tuple()->itemAt(0));  // borrowed from the caller's tuple
      result = this;
      return;
    case kSort: {
      AXO_Tuple_CheckArgs(args, "|s", name);
      AXO_Object order = args.get(0);
      // The text "D" alone means descending. A missing argument or any other text sorts ascending.
      sort(!order.isEmpty() && AXO_Object_AsString(order) == "D");
      return;
    }
    case kIsort:
      AXO_Tuple_CheckArgs(args, "o", name);
      isort(args.get(0));
      return;
    case kIndex: {
      AXO_Tuple_CheckArgs(args, "o", name);
      AXO_Object value = args.get(0);
      int64_t found = -1;
      for (int32_t i = 0; i < m_count; ++i) {
        // The holder keeps the item alive while __cmp__ runs, which may change the list. The first
        // match wins, and -1 is returned when there is none.
        AXO_Object item(m_items[i]);
        if (item->__cmp__(value) == 0) {
          found = i;
          break;
        }
      }
      AXO_Int_Set64(result, found);
      return;
    }
    case kIndexNocase: {
      // The text is copied, so it does not depend on the temporary holder that args.get(0)
      // returns.
      std::string wanted(PyString_SafeCast(args.get(0))->view());
      int64_t found = -1;
      for (int32_t i = 0; i < m_count; ++i) {
        AXO_Object item(m_items[i]);
        if (AXO_CompareLocale(PyString_SafeCast(item)->view(), wanted, true) == 0) {
          found = i;
          break;
        }
      }
      AXO_Int_Set64(result, found);
      return;
    }
    case kReverse:
      AXO_Tuple_CheckArgs(args, "", name);
      reverse();
      return;
    case kSum: {
      AXO_Tuple_CheckArgs(args, "", name);
      int64_t sum = 0;
      for (int32_t i = 0; i < m_count; ++i) {
        if (m_items[i]->typeName() != kAxoIntType) continue;
        int64_t v = static_cast<AXO_IntType*>(m_items[i])->value();
        // The server adds with a checked function, while elsewhere the sum wraps in 64 bits, done
        // in unsigned arithmetic because signed overflow is undefined in C++. Items that are not
        // integers are skipped.
        sum = server ? AXO_Int_CheckedAdd(sum, v)
                     : static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(v));
      }
      AXO_Int_Set64(result, sum);
      return;
    }
    case kMin: {
      AXO_Tuple_CheckArgs(args, "", name);
      int64_t best = 0;
      for (int32_t i = 0; i < m_count; ++i) {
        if (m_items[i]->typeName() != kAxoIntType) continue;
        int64_t v = static_cast<AXO_IntType*>(m_items[i])->value();
        // Zeros are passed over, and a `best` of 0 means nothing has been found yet: 0, 5, 3 gives
        // 3, and a list without a nonzero integer gives 0.
        if (v != 0 && (best == 0 || v < best)) best = v;
      }
      AXO_Int_Set64(result, best);
      return;
    }
    case kMax: {
      AXO_Tuple_CheckArgs(args, "", name);
      // The search starts at 0, so the result is at least 0, also for an empty list or one with
      // negative integers alone.
      int64_t best = 0;
      for (int32_t i = 0; i < m_count; ++i) {
        if (m_items[i]->typeName() != kAxoIntType) continue;
        int64_t v = static_cast<AXO_IntType*>(m_items[i])->value();
        if (v > best) best = v;
      }
      AXO_Int_Set64(result, best);
      return;
    }
    case kJoin: {
      AXO_Tuple_CheckArgs(args, "s", name);
      std::string separator(PyString_SafeCast(args.get(0))->view());
      // Strings only (the common case): measured first, then written once into the result.
      // `whole`: every item's text is all of its bytes, so the writing walk measures none again.
      size_t total = 0;
      bool allText = true, whole = true;
      for (int32_t i = 0; i < m_count; ++i) {
        if (m_items[i]->typeName() != kAxoStringType) {
          allText = false;
          break;
        }
        const auto* item = static_cast<AXO_StringType*>(m_items[i]);
        // Must measure the text in the same way as the writing walk below, since the result is
        // allocated from this total and then filled without further checks.
        const size_t n = item->cLength();
        whole &= n == item->byteLength();
        total += n;
      }
      if (allText) {
        // One separator goes between each pair of neighbours: "a", "bc" and "d" joined by ", "
        // take 4 + 2 * 2 = 8 bytes. The test keeps an empty list from multiplying by -1 converted
        // to unsigned.
        if (m_count > 1) total += separator.size() * static_cast<size_t>(m_count - 1);
        char* text;
        AXO_StringType* joined = AXO_StringType::createUninitialized(total, text);
        AXO_Object made;
        // The new string gets an owner before its bytes are filled in, and it reaches `result`
        // when it is complete.
        made.holdNew(joined);
        for (int32_t i = 0; i < m_count; ++i) {
          if (i > 0) {
            AXO_CopyText(text, separator.data(), separator.size());
            text += separator.size();
          }
          const auto* item = static_cast<AXO_StringType*>(m_items[i]);
          const size_t n = whole ? item->byteLength() : item->cLength();
          AXO_CopyText(text, item->text(), n);
          text += n;
        }
        result = std::move(made);
        return;
      }
      std::string out;
      for (int32_t i = 0; i < m_count; ++i) {
        if (i > 0) out += separator;
        // A string item adds its text as AXO_Object_AsString reads it (up to a zero byte) and runs
        // no code; any other item goes through its str form.
        if (m_items[i]->typeName() == kAxoStringType)
          out += std::string_view(static_cast<AXO_StringType*>(m_items[i])->text());
        else
          out += AXO_Object_AsString(AXO_Object(m_items[i]));
      }
      AXO_String_Set(result, std::string_view(out));
      return;
    }
  }
}

// ---- Wrapper ------------------------------------------------------------------------------------

AXO_List::AXO_List() : m_holder(new AXO_ListType(kNewListCapacity)) {
  m_list = static_cast<AXO_ListType*>(m_holder.get());
}

AXO_List::AXO_List(const AXO_Object& holder) : m_holder(holder), m_list(PyList_SafeCast(holder)) {}

// Starts over with a new list and then clears the old one, so anyone else who holds the old list
// finds it cleared. The old holder keeps it alive until that is done.
void AXO_List::reset() {
  AXO_Object old = m_holder;
  m_holder = new AXO_ListType(kNewListCapacity);
  m_list = static_cast<AXO_ListType*>(m_holder.get());
  old->clear();
}

void AXO_List::assign(const AXO_Object& holder) {
  // The cast comes first, so a holder of the wrong type raises before the wrapper has changed.
  AXO_ListType* l = PyList_SafeCast(holder);
  m_holder = holder;
  m_list = l;
}

AXO_Object AXO_List::setItem(int32_t index, const AXO_Object& value) {
  AXO_Object key;
  AXO_Int_Set(key, index);
  m_list->__setitem__(key, value);
  return value;
}

// Accepts negative indexes as __getitem__ does and returns an empty holder when the index is out
// of range.
AXO_Object AXO_List::get(int32_t index) const {
  int32_t n = m_list->count();
  if (index < 0) index += n;
  if (index < 0 || index >= n) return AXO_Object();
  return AXO_Object(m_list->itemAt(index));
}

// ---- Free functions -----------------------------------------------------------------------------

AXO_ListType* PyList_SafeCast(const AXO_Object& holder) {
  return static_cast<AXO_ListType*>(AXO_SafeCast(holder, kAxoListType, "PyList_SafeCast"));
}

void AXO_List_New(AXO_Object& holder, int32_t capacity) { holder = new AXO_ListType(capacity); }

void AXO_List_Append(const AXO_Object& holder, const AXO_Object& value) {
  AXO_ListType* l = PyList_SafeCast(holder);
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_List_Append");
  l->append(value.get());
}

void AXO_List_AppendString(const AXO_Object& holder, const char* text) {
  AXO_ListType* l = PyList_SafeCast(holder);
  XPK_ASSERT(kAxoListSource, text != nullptr);
  // The holder owns the new string during the append; afterwards the list's own reference keeps it
  // alive.
  AXO_Object s(AXO_StringType::create(text, std::strlen(text)));
  l->append(s.get());
}

void AXO_List_AppendEpaString(const AXO_Object& holder, const EPA_String& text) {
  AXO_ListType* l = PyList_SafeCast(holder);
  // The length comes from the string object rather than from a search for a zero byte.
  AXO_Object s(AXO_StringType::create(text.cString(), static_cast<size_t>(text.length())));
  l->append(s.get());
}

void AXO_List_GetItem(const AXO_Object& holder, int32_t index, AXO_Object& result) {
  AXO_ListType* l = PyList_SafeCast(holder);
  AXO_Object key;
  AXO_Int_Set(key, index);
  result.reset();
  l->__getitem__(result, key);
  // An empty result can only mean a bad index, because append() and __setitem__() refuse empty
  // values.
  if (result.isEmpty()) raiseListIndex();
}

void AXO_List_GetString(const AXO_Object& holder, int32_t index, std::string& out) {
  AXO_Object item;
  AXO_List_GetItem(holder, index, item);
  AXO_Object_AsString(item, out);
}

void AXO_List_GetInt64(const AXO_Object& holder, int32_t index, int64_t& out) {
  AXO_Object item;
  AXO_List_GetItem(holder, index, item);
  out = AXO_Object_GetInt64(item);
}

void AXO_List_GetInt(const AXO_Object& holder, int32_t index, int32_t& out) {
  int64_t v;
  AXO_List_GetInt64(holder, index, v);
  // Keeps the low 32 bits without a range check: 4294967301 becomes 5.
  out = static_cast<int32_t>(v);
}

int32_t AXO_List_Size(const AXO_Object& holder) { return PyList_SafeCast(holder)->count(); }

// Sorts by each item's element 0, ascending, by building the key list [(0, "A")] for isort().
// Items therefore have to support indexing; a plain sort of whole items is sort().
void AXO_List_Sort(const AXO_Object& holder) {
  AXO_ListType* l = PyList_SafeCast(holder);
  AXO_Tuple key;
  key.appendInt(0);
  key.appendString("A");
  AXO_List keys;
  keys.append(key.getObject());
  l->isort(keys.getObject());
}

// Returns the position of the first item equal to `value`, or -1. A dictionary is searched by its
// values, not its keys, and the position is that of the key in the snapshot. A single value counts
// as its own item 0, while None and an empty holder give -1.
int32_t AXO_Object_IndexOf(const AXO_Object& container, const AXO_Object& value) {
  AXO_Iterator it(container, false);
  while (it.position() < it.end()) {
    // Saved before next(), which moves the iterator past the item it returns.
    int32_t position = it.position();
    it.next();
    if (!it.item().isEmpty() && it.item()->__cmp__(value) == 0) return position;
  }
  return -1;
}

bool AXO_Object_Contains(const AXO_Object& container, const AXO_Object& value) {
  return AXO_Object_IndexOf(container, value) >= 0;
}
