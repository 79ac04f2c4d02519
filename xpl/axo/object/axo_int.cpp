// xpl/axo/object/axo_int.cpp — integers, the shared small integers and Quad64.
#include "xpl/axo/object/axo_int.h"

#include <cmath>
#include <mutex>

#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char kAxoIntSource[] = "axo_int";

// The SafeInt exceptions carry no message and no source position.
[[noreturn]] void raiseOverflow() { throw XPK_Exception("", 0, "SafeIntArithmeticOverflow", "", kAxoOverflowText); }
[[noreturn]] void raiseDivideByZero() { throw XPK_Exception("", 0, "SafeIntDivideByZero", "", kAxoDivideByZeroText); }
[[noreturn]] void raiseNumericDivide() {
  AXO_Raise(kAxoIntSource, __LINE__, "NumericError", "", "Divide by Zero", nullptr);
}

int64_t otherInt(const AXO_Object& other) { return other.isEmpty() ? 0 : other->__int__(); }

// The later revision wraps: unsigned arithmetic keeps that defined.
int64_t wrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
}  // namespace

// ---- Value blocks ---------------------------------------------------------------------------------

namespace {
constexpr size_t kSlabBytes = 64 * 1024;
constexpr uint32_t kBatch = 256;        // blocks moved between a thread's list and the store at once
constexpr uint32_t kThreadMost = 2048;  // a longer list hands kThreadMost / 2 to the store

constexpr size_t roundUp8(size_t n) { return (n + 7) / 8 * 8; }
constexpr size_t kBlockBytes[AXO_ValueBlocks::kKinds] = {
    roundUp8(sizeof(AXO_IntType)), roundUp8(sizeof(AXO_StringType) + AXO_ValueBlocks::kTextBytes[0]),
    roundUp8(sizeof(AXO_StringType) + AXO_ValueBlocks::kTextBytes[1])};

inline void*& nextBlock(void* block) { return *static_cast<void**>(block); }

// The shared store of one kind: returned blocks, and the slab being carved.
struct BlockStore {
  std::mutex lock;
  void* head = nullptr;
  char* carve = nullptr;
  char* carveEnd = nullptr;
  void* slabs = nullptr;  // every slab, linked through its first word: kept, and reachable
};

BlockStore* blockStores() {
  static BlockStore* const stores = new BlockStore[AXO_ValueBlocks::kKinds];
  return stores;
}

// Trivial, so a thread's first use needs no guard: state 0 until the thread's end is watched
// (from its first refill), 1 while it is, 2 once the lists went back to the store. Only in state
// 1 does a free stay on the thread's lists; otherwise it goes to the store.
//
// A kind's blocks on the thread are a stack of at most kThreadMost in two runs: the newest
// (head, up to kThreadMost / 2) and, once that filled, the run before it (spare, exactly
// kThreadMost / 2). Each run knows its last block, so a full stack hands its older half to the
// store without walking it.
constexpr uint32_t kRun = kThreadMost / 2;
struct ThreadBlocks {
  void* head[AXO_ValueBlocks::kKinds];
  void* headLast[AXO_ValueBlocks::kKinds];
  uint32_t count[AXO_ValueBlocks::kKinds];  //!< blocks in the head run
  void* spare[AXO_ValueBlocks::kKinds];
  void* spareLast[AXO_ValueBlocks::kKinds];
  uint8_t state;
};
thread_local ThreadBlocks t_blocks;

// Up to n blocks from the store as a list; its length in `got` and its last block in `last`
// (the store lock held).
void* takeFromStore(int kind, BlockStore& store, uint32_t n, uint32_t& got, void*& last) {
  void* list = nullptr;
  last = nullptr;
  got = 0;
  while (got < n && store.head != nullptr) {
    void* b = store.head;
    store.head = nextBlock(b);
    nextBlock(b) = list;
    if (list == nullptr) last = b;
    list = b;
    ++got;
  }
  const size_t bytes = kBlockBytes[kind];
  while (got < n) {
    if (store.carveEnd - store.carve < static_cast<std::ptrdiff_t>(bytes)) {
      auto* slab = static_cast<char*>(::operator new(kSlabBytes));
      nextBlock(slab) = store.slabs;
      store.slabs = slab;
      store.carve = slab + 16;
      store.carveEnd = slab + kSlabBytes;
    }
    void* b = store.carve;
    store.carve += bytes;
    nextBlock(b) = list;
    if (list == nullptr) last = b;
    list = b;
    ++got;
  }
  return list;
}

// Puts a list of blocks (first .. last) back on the store.
void giveToStore(int kind, void* first, void* last) noexcept {
  BlockStore& store = blockStores()[kind];
  std::lock_guard<std::mutex> guard(store.lock);
  nextBlock(last) = store.head;
  store.head = first;
}

void returnThreadBlocks() noexcept {
  ThreadBlocks& t = t_blocks;
  t.state = 2;
  for (int kind = 0; kind < AXO_ValueBlocks::kKinds; ++kind) {
    if (t.head[kind] != nullptr) giveToStore(kind, t.head[kind], t.headLast[kind]);
    if (t.spare[kind] != nullptr) giveToStore(kind, t.spare[kind], t.spareLast[kind]);
    t.head[kind] = t.spare[kind] = nullptr;
    t.count[kind] = 0;
  }
}

// Constructed on a thread's first refill; its end returns the thread's lists.
struct ThreadBlocksEnd {
  ThreadBlocksEnd() { t_blocks.state = 1; }
  ~ThreadBlocksEnd() { returnThreadBlocks(); }
  void watch() {}
};
thread_local ThreadBlocksEnd t_blocksEnd;

void* takeSlow(int kind) {
  ThreadBlocks& t = t_blocks;
  if (t.state == 1 && t.spare[kind] != nullptr) {  // the older run becomes the head
    void* b = t.spare[kind];
    t.head[kind] = nextBlock(b);
    t.headLast[kind] = t.spareLast[kind];
    t.count[kind] = kRun - 1;
    t.spare[kind] = nullptr;
    return b;
  }
  if (t.state == 0) t_blocksEnd.watch();
  BlockStore& store = blockStores()[kind];
  std::lock_guard<std::mutex> guard(store.lock);
  uint32_t got = 0;
  void* last = nullptr;
  if (t.state == 2) return takeFromStore(kind, store, 1, got, last);  // the thread is ending
  void* list = takeFromStore(kind, store, kBatch, got, last);
  t.head[kind] = nextBlock(list);
  t.headLast[kind] = last;
  t.count[kind] = got - 1;
  return list;
}

void giveSlow(int kind, void* block) noexcept {
  ThreadBlocks& t = t_blocks;
  // A thread that never took a block has nothing watching its end: what it frees goes to the
  // store at once, so that nothing stays on a list that no one returns.
  if (t.state != 1) {
    nextBlock(block) = nullptr;
    giveToStore(kind, block, block);
    return;
  }
  // The head run is full: the run before it goes to the store and the head becomes the spare.
  if (t.spare[kind] != nullptr) giveToStore(kind, t.spare[kind], t.spareLast[kind]);
  t.spare[kind] = t.head[kind];
  t.spareLast[kind] = t.headLast[kind];
  nextBlock(block) = nullptr;
  t.head[kind] = block;
  t.headLast[kind] = block;
  t.count[kind] = 1;
}

inline void* takeBlockOf(int kind) {
  ThreadBlocks& t = t_blocks;
  void* b = t.head[kind];
  if (b == nullptr) return takeSlow(kind);
  t.head[kind] = nextBlock(b);
  --t.count[kind];
  return b;
}

inline void giveBlockOf(int kind, void* block) noexcept {
  ThreadBlocks& t = t_blocks;
  if (t.count[kind] >= kRun || t.state != 1) {
    giveSlow(kind, block);
    return;
  }
  void* old = t.head[kind];
  nextBlock(block) = old;
  if (old == nullptr) t.headLast[kind] = block;
  t.head[kind] = block;
  ++t.count[kind];
}
// Integer cells are value blocks, but for the sanitizers' heap blocks.
inline void freeIntCell(void* cell) noexcept {
  if (AXO_ValueBlocks::kUsed)
    giveBlockOf(AXO_ValueBlocks::kIntBlock, cell);
  else
    ::operator delete(cell);
}
}  // namespace

size_t AXO_ValueBlocks::blockBytes(int kind) { return kBlockBytes[kind]; }
void* AXO_ValueBlocks::take(int kind) { return takeBlockOf(kind); }
void AXO_ValueBlocks::give(int kind, void* block) noexcept { giveBlockOf(kind, block); }
uint32_t AXO_ValueBlocks::threadCount(int kind) {
  return t_blocks.count[kind] + (t_blocks.spare[kind] != nullptr ? kRun : 0);
}

// ---- Integer cells --------------------------------------------------------------------------------

// Both trivial: nothing runs at a thread's end. The mark's address names the thread.
thread_local constinit AXO_IntCells* axo_intcells::installed = nullptr;
thread_local constinit char axo_intcells::threadMark = 0;

AXO_IntCells::AXO_IntCells() : m_thread(&axo_intcells::threadMark) {}

AXO_IntCells::~AXO_IntCells() {
  while (m_count > 0) freeIntCell(m_cells[--m_count]);
  for (int c = 0; c < kBlockClasses; ++c) {
    while (m_blockCount[c] > 0) {
      void* block = m_blocks[c][--m_blockCount[c]];
      if (AXO_ValueBlocks::kUsed && c < kStringClasses)
        giveBlockOf(AXO_ValueBlocks::kShortTextBlock + c, block);
      else
        ::operator delete(block);
    }
  }
}

static_assert(sizeof(AXO_IntType) <= kBlockBytes[AXO_ValueBlocks::kIntBlock], "an integer fits its block");

void* AXO_IntType::takeCell(size_t size) {
  if (AXO_ValueBlocks::kUsed && size == sizeof(AXO_IntType)) return takeBlockOf(AXO_ValueBlocks::kIntBlock);
  return ::operator new(size);
}

void AXO_IntType::giveCell(void* cell) noexcept { freeIntCell(cell); }

// ---- Shared small integers ----------------------------------------------------------------------

constinit AXO_SmallInts g_axoSmallInts{std::make_index_sequence<AXO_SmallInts::kCount>()};

void AXO_Int_SetNew(AXO_Object& holder, int64_t value) { holder.holdNew(new AXO_IntType(value)); }

void AXO_Int_Set(AXO_Object& holder, int32_t value) { AXO_Int_Set64(holder, value); }

void AXO_Int_Set64(AXO_Object& holder, int32_t high, uint32_t low) {
  AXO_Int_Set64(holder, static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low));
}

int32_t AXO_Object_GetInt(const AXO_Object& holder) { return static_cast<int32_t>(AXO_Object_GetInt64(holder)); }

int64_t AXO_Object_GetInt64(const AXO_Object& holder) {
  XPK_ASSERT(kAxoIntSource, holder.is(kAxoIntType));
  return holder->__int__();
}

void AXO_Object_AsInt(const AXO_Object& holder, int32_t& out) {
  int64_t v = holder.toInt();
  if (!XPK_IsServer()) XPK_ASSERT(kAxoIntSource, v >= -2000000000 && v <= 2000000000);
  out = static_cast<int32_t>(v);
}

void AXO_Object_AsInt64(const AXO_Object& holder, int64_t& out) { out = holder.toInt(); }

void AXO_Quad64_New(AXO_Object& holder) { holder = new AXO_Quad64Type; }

// ---- Checked arithmetic -------------------------------------------------------------------------

int64_t AXO_Int_CheckedAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) raiseOverflow();
  return r;
}

int64_t AXO_Int_CheckedSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) raiseOverflow();
  return r;
}

int64_t AXO_Int_CheckedMul(int64_t a, int64_t b) {
  // Exact product test: equal signs fit up to 2^63 - 1, different signs down to -2^63.
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) raiseOverflow();
  return r;
}

int64_t AXO_Int_CheckedDiv(int64_t a, int64_t b) {
  if (b == 0) raiseDivideByZero();
  if (a == 0) return 0;
  if (a == INT64_MIN && b == -1) raiseOverflow();
  return a / b;
}

uint32_t AXO_Int_Hash(int64_t value) {
  const uint32_t m = 0x5bd1e995u;
  uint32_t h = 0x9e3779b9u;
  uint32_t halves[2] = {static_cast<uint32_t>(static_cast<uint64_t>(value)),
                        static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32)};
  for (uint32_t k : halves) {
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = (h * m) ^ k;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// ---- Operations ---------------------------------------------------------------------------------

void AXO_IntType::__add__(AXO_Object& result, const AXO_Object& other) {
  int64_t y = otherInt(other);
  AXO_Int_Set64(result, XPK_IsServer() ? AXO_Int_CheckedAdd(m_value, y) : wrapAdd(m_value, y));
}

void AXO_IntType::__sub__(AXO_Object& result, const AXO_Object& other) {
  int64_t y = otherInt(other);
  AXO_Int_Set64(result, XPK_IsServer() ? AXO_Int_CheckedSub(m_value, y) : wrapSub(m_value, y));
}

void AXO_IntType::__mul__(AXO_Object& result, const AXO_Object& other) {
  int64_t y = otherInt(other);
  AXO_Int_Set64(result, XPK_IsServer() ? AXO_Int_CheckedMul(m_value, y) : wrapMul(m_value, y));
}

void AXO_IntType::__div__(AXO_Object& result, const AXO_Object& other) {
  int64_t y = otherInt(other);
  if (XPK_IsServer()) {
    AXO_Int_Set64(result, AXO_Int_CheckedDiv(m_value, y));
    return;
  }
  if (y == 0) raiseNumericDivide();
  // -2^63 / -1 wraps to -2^63 instead of trapping.
  AXO_Int_Set64(result, y == -1 ? wrapSub(0, m_value) : m_value / y);
}

void AXO_IntType::__format__(AXO_Object& result, const AXO_Object& other) {
  int64_t y = otherInt(other);
  if (y == 0) raiseNumericDivide();
  AXO_Int_Set64(result, y == -1 ? 0 : m_value % y);
}

int32_t AXO_IntType::__cmp__(const AXO_Object& other) {
  if (other.is(kAxoIntType)) {
    int64_t y = static_cast<AXO_IntType*>(other.get())->m_value;
    return m_value == y ? 0 : (m_value > y ? 1 : -1);
  }
  if (other.is(kAxoFloatType)) {
    // The float is truncated toward zero; NaN equals nothing and magnitudes beyond the 64-bit
    // range compare by sign, so no conversion overflows.
    double f = std::trunc(static_cast<AXO_FloatType*>(other.get())->value());
    if (std::isnan(f)) return 1;
    if (f >= 9223372036854775808.0) return -1;
    if (f < -9223372036854775808.0) return 1;
    int64_t y = static_cast<int64_t>(f);
    return m_value == y ? 0 : (m_value > y ? 1 : -1);
  }
  return 1;
}

void AXO_IntType::__float__(AXO_Object& result) { AXO_Float_Set(result, static_cast<double>(m_value)); }

uint32_t AXO_IntType::__hash__() { return AXO_Int_Hash(m_value); }

void AXO_IntType::repr(AXO_TextSink& out, AXO_StackList&) {
  out.writeInt(m_value);
  if ((m_value < -2147483647 || m_value > 2147483647) && !out.json()) out.put('L');
}

void AXO_IntType::str(AXO_TextSink& out, AXO_StackList&) { out.writeInt(m_value); }
void AXO_IntType::__reprsql__(AXO_TextSink& out) { out.writeInt(m_value); }

AXO_IntType* PyInt_SafeCast(const AXO_Object& holder) {
  return static_cast<AXO_IntType*>(AXO_SafeCast(holder, kAxoIntType, "PyInt_SafeCast"));
}

void AXO_IntType::save(std::string& out) {
  out.push_back(7);
  uint64_t v = static_cast<uint64_t>(m_value);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
