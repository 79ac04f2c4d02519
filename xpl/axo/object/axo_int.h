// xpl/axo/object/axo_int.h — 64-bit integers with checked arithmetic, and the Quad64 counter block.
//
// The server's arithmetic raises "SafeIntArithmeticOverflow" / "SafeIntDivideByZero" instead of
// wrapping; the later revision wraps. Integers from -99 to 99 are shared immortal objects, so
// the most common values never allocate; every producer goes through AXO_Int_Set64.
#pragma once
#include <utility>

#include "xpl/axo/object/axo_type.h"

//! The messages of the two checked-arithmetic failures: empty, as the class names what happened
//! (a script that catches one and prints str(e) prints nothing; a host reporting it uncaught
//! names the class).
inline constexpr const char* kAxoOverflowText = "";
inline constexpr const char* kAxoDivideByZeroText = "";

class AXO_IntType final : public AXO_Type {
 public:
  explicit AXO_IntType(int64_t value = 0) : AXO_Type(kAxoIntType), m_value(value) {}
  //! Cells come from and go back to the running interpreter's cache (AXO_IntCells) when one is
  //! installed on the calling thread, else they are value blocks (AXO_ValueBlocks).
  inline static void* operator new(size_t size);
  inline static void operator delete(void* cell) noexcept;

  int64_t value() const { return m_value; }
  //! For a cell that only the caller's holder refers to (count 1, not immortal): a new value in
  //! place is then the same as dropping the cell and making another.
  void reuseForValue(int64_t value) { m_value = value; }

  void __add__(AXO_Object& result, const AXO_Object& other) override;
  int32_t __cmp__(const AXO_Object& other) override;
  void __copy__(AXO_Object& result) override { result = this; }
  void __div__(AXO_Object& result, const AXO_Object& other) override;
  void __float__(AXO_Object& result) override;
  uint32_t __hash__() override;
  int64_t __int__() override { return m_value; }
  void __format__(AXO_Object& result, const AXO_Object& other) override;
  void __mul__(AXO_Object& result, const AXO_Object& other) override;
  bool __nonzero__() override { return m_value != 0; }
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  void __sub__(AXO_Object& result, const AXO_Object& other) override;
  void save(std::string& out) override;
  //! The later revision's SQL-literal form: the number's text.
  void __reprsql__(AXO_TextSink& out) override;

 private:
  friend struct AXO_SmallInts;
  constexpr AXO_IntType(int64_t value, Immortal) : AXO_Type(kAxoIntType, Immortal{}), m_value(value) {}
  //! operator new and delete where the installed cache has no cell, or no room.
  static void* takeCell(size_t size);
  static void giveCell(void* cell) noexcept;
  int64_t m_value;
};

class AXO_IntCells;
//! The calling thread's installed cells, and the mark whose address names the thread; read in
//! line by every call's scope.
namespace axo_intcells {
extern thread_local constinit AXO_IntCells* installed;
extern thread_local constinit char threadMark;
}  // namespace axo_intcells

//! Freed integer cells kept by their owner (an interpreter) for its next integers: a loop making
//! a new integer per step otherwise asks the heap for one and hands one back each time. The
//! cache is used only on the thread that made it, only while an AXO_IntCellsScope has it
//! installed there, and the owner frees the cells when it ends: nothing outlives the owner or
//! the memory they came from.
class AXO_IntCells {
 public:
  AXO_IntCells();
  ~AXO_IntCells();
  AXO_IntCells(const AXO_IntCells&) = delete;
  AXO_IntCells& operator=(const AXO_IntCells&) = delete;

  bool ownThread() const { return m_thread == &axo_intcells::threadMark; }
  int count() const { return m_count; }
  //! Blocks of other short-lived values are kept the same way, one class each: the two sizes of
  //! short strings (AXO_StringType's), call adapters, lists and lists' short item arrays
  //! (kItemsBlockBytes each).
  enum BlockClass : int { kShortTextBlock, kTextBlock, kCallAdapterBlock, kListBlock, kItemsBlock, kBlockClasses };
  static constexpr int kStringClasses = 2;  //!< the first classes are the strings'
  static constexpr size_t kItemsBlockBytes = 64;
  //! A block of that class from the installed cache, else null. In line: every short string
  //! and split list comes this way.
  static void* takeBlock(int blockClass) {
    AXO_IntCells* cells = axo_intcells::installed;
    if (cells == nullptr || cells->m_blockCount[blockClass] == 0) return nullptr;
    return cells->m_blocks[blockClass][--cells->m_blockCount[blockClass]];
  }
  //! Keeps a freed block of that class in the installed cache; false: none installed, or full.
  static bool keepBlock(int blockClass, void* block) {
    AXO_IntCells* cells = axo_intcells::installed;
    if (cells == nullptr || cells->m_blockCount[blockClass] >= kKeptBlocks) return false;
    cells->m_blocks[blockClass][cells->m_blockCount[blockClass]++] = block;
    return true;
  }
  int blockCount(int blockClass) const { return m_blockCount[blockClass]; }

 private:
  friend class AXO_IntType;
  static constexpr int kKept = 128;
  static constexpr int kKeptBlocks = 64;
  void* m_cells[kKept];
  int m_count = 0;
  void* m_blocks[kBlockClasses][kKeptBlocks];
  int m_blockCount[kBlockClasses] = {};
  const void* m_thread;
};

//! Small blocks of three fixed sizes (an integer, the two short strings), shared by every thread:
//! a thread takes and returns blocks on lists of its own without a lock; a list grown long hands
//! half to the shared store, an empty one refills from it, and a thread's lists go back to the
//! store when the thread ends. Blocks are carved from 64 KB slabs that are kept for the process,
//! so a value may outlive its thread and its interpreter. Values kept by the hundred thousand
//! (a list of integers, a dictionary's keys) then cost neither a heap call nor a heap header each.
//! Sanitizer builds leave the values on the heap (kUsed), so that every block stays visible.
class AXO_ValueBlocks {
 public:
  enum Kind : int { kIntBlock, kShortTextBlock, kTextBlock, kKinds };
#ifdef QV_SANITIZE
  static constexpr bool kUsed = false;
#else
  static constexpr bool kUsed = true;
#endif
  //! Text bytes (the terminator included) of the two short-string kinds.
  static constexpr size_t kTextBytes[2] = {8, 24};
  //! Bytes of a block of that kind.
  static size_t blockBytes(int kind);
  //! A block of that kind (never null; the heap's exception when no slab can be had).
  static void* take(int kind);
  //! Returns a block that take(kind) answered, on any thread.
  static void give(int kind, void* block) noexcept;
  //! Blocks on the calling thread's list of that kind.
  static uint32_t threadCount(int kind);
};

//! Installs a cache on the calling thread for the scope's life (nothing when the cache belongs
//! to another thread); the cache installed before comes back at the end.
class AXO_IntCellsScope {
 public:
  explicit AXO_IntCellsScope(AXO_IntCells& cells) : m_previous(axo_intcells::installed) {
    if (cells.ownThread()) axo_intcells::installed = &cells;
  }
  ~AXO_IntCellsScope() { axo_intcells::installed = m_previous; }
  AXO_IntCellsScope(const AXO_IntCellsScope&) = delete;
  AXO_IntCellsScope& operator=(const AXO_IntCellsScope&) = delete;

 private:
  AXO_IntCells* m_previous;
};

//! Four counters the report functions read and write directly; scripts can only pass it around.
class AXO_Quad64Type final : public AXO_Type {
 public:
  AXO_Quad64Type() : AXO_Type(kAxoQuad64Type) {}
  int64_t values[4] = {0, 0, 0, 0};
};

inline constexpr int64_t kAxoSmallIntMin = -99;
inline constexpr int64_t kAxoSmallIntMax = 99;

// In line: every integer a script makes or drops comes this way.
inline void* AXO_IntType::operator new(size_t size) {
  AXO_IntCells* cells = axo_intcells::installed;
  if (cells != nullptr && cells->m_count > 0 && size == sizeof(AXO_IntType)) return cells->m_cells[--cells->m_count];
  return takeCell(size);
}
inline void AXO_IntType::operator delete(void* cell) noexcept {
  AXO_IntCells* cells = axo_intcells::installed;
  if (cells != nullptr && cells->m_count < AXO_IntCells::kKept) {
    cells->m_cells[cells->m_count++] = cell;
    return;
  }
  giveCell(cell);
}

//! The shared integers from kAxoSmallIntMin to kAxoSmallIntMax, made at compile time: they exist
//! before any code runs, on every thread, and their storage is never destroyed (a holder
//! dropped at the process's end may still refer to one).
struct AXO_SmallInts {
  static constexpr size_t kCount = kAxoSmallIntMax - kAxoSmallIntMin + 1;
  union {
    AXO_IntType values[kCount];
  };
  template <size_t... I>
  constexpr explicit AXO_SmallInts(std::index_sequence<I...>)
      : values{AXO_IntType(kAxoSmallIntMin + static_cast<int64_t>(I), AXO_IntType::Immortal{})...} {}
  ~AXO_SmallInts() {}
};
extern AXO_SmallInts g_axoSmallInts;

//! Typed pointer of the later revision's casts; empty: RuntimeError "Null object passed to
//! PyInt_SafeCast"; another type: TypeError "Require a '%(need)s' but given a '%(have)s'".
AXO_IntType* PyInt_SafeCast(const AXO_Object& holder);

//! AXO_Int_Set64 for a value outside -99..99: a new integer.
void AXO_Int_SetNew(AXO_Object& holder, int64_t value);
//! The holder refers to the shared integer for -99..99, else to a new one.
void AXO_Int_Set(AXO_Object& holder, int32_t value);
inline void AXO_Int_Set64(AXO_Object& holder, int64_t value) {
  if (value >= kAxoSmallIntMin && value <= kAxoSmallIntMax)
    holder = AXO_Object::adopt(&g_axoSmallInts.values[value - kAxoSmallIntMin]);  // immortal: no count to take
  else
    AXO_Int_SetNew(holder, value);
}
//! AXO_Int_Set64 always in line, for the integers every script call passes.
[[gnu::always_inline]] inline void AXO_Int_Set64InLine(AXO_Object& holder, int64_t value) {
  if (value >= kAxoSmallIntMin && value <= kAxoSmallIntMax) {
    AXO_Object shared = AXO_Object::adopt(&g_axoSmallInts.values[value - kAxoSmallIntMin]);  // immortal: no count
    holder.takeFrom(shared);
  } else {
    AXO_Int_SetNew(holder, value);
  }
}
//! The same for a 64-bit value given as two halves.
void AXO_Int_Set64(AXO_Object& holder, int32_t high, uint32_t low);

//! A held integer's value truncated to 32 bits; empty or not "IntType": AssertionError.
int32_t AXO_Object_GetInt(const AXO_Object& holder);
//! A held integer's value (read through __int__); empty or not "IntType": AssertionError.
int64_t AXO_Object_GetInt64(const AXO_Object& holder);
//! Any value's __int__ truncated to 32 bits, 0 when empty. The later revision asserts the value
//! lies within -2000000000 .. 2000000000.
void AXO_Object_AsInt(const AXO_Object& holder, int32_t& out);
//! Any value's __int__, 0 when empty.
void AXO_Object_AsInt64(const AXO_Object& holder, int64_t& out);
//! The holder refers to a new Quad64 with its counters 0.
void AXO_Quad64_New(AXO_Object& holder);

//! Checked 64-bit arithmetic of the server (raises the SafeInt exceptions); exposed for the
//! list's sum and the tests.
int64_t AXO_Int_CheckedAdd(int64_t a, int64_t b);
int64_t AXO_Int_CheckedSub(int64_t a, int64_t b);
int64_t AXO_Int_CheckedMul(int64_t a, int64_t b);
int64_t AXO_Int_CheckedDiv(int64_t a, int64_t b);
//! The integer hash over the two 32-bit halves, low half first.
uint32_t AXO_Int_Hash(int64_t value);
