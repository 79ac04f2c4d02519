// xpl/axo/lang/axo_integerline.h — one integer line's steps (AXO_Interpreter::IntegerLine), in line
// for the block runners of both files that run such lines. Internal to the library.
#pragma once
#include <atomic>
#include <cstdint>

#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_int.h"

namespace {
// AXO_Int_Set64 as a call, for the integer lines' rare stores of a new value: in line, its paths
// take registers the lines' loop keeps its values in.
[[gnu::noinline]] void setIntegerOutOfLine(AXO_Object& holder, int64_t value) { AXO_Int_Set64(holder, value); }
// An operand of an integer line: a literal, or a name whose local holds an integer (peekTable,
// with the hint it keeps, and the slot it found); null otherwise.
[[gnu::always_inline]] inline AXO_Type* peekIntegerOperand(AXO_DictType* table, AXO_Type* value,
                                                           std::atomic<int32_t>* hint, int32_t& slot) {
  if (hint == nullptr) {
    slot = -1;
    return value->typeName() == kAxoIntType ? value : nullptr;
  }
  const int32_t given = hint->load(std::memory_order_relaxed);
  slot = table->slotOf(value, given);
  if (slot < 0) return nullptr;
  if (slot != given) hint->store(slot, std::memory_order_relaxed);
  AXO_Type* v = table->valueAt(slot);
  // (A method's adapter, which peekTable refuses, is no integer either.)
  return v != nullptr && v->typeName() == kAxoIntType ? v : nullptr;
}
}  // namespace

[[gnu::always_inline]] inline bool AXO_Interpreter::runIntegerLine(AXO_Frame& frame, AXO_ProgramLine& line,
                                                                   AXO_DictType* table, bool& inPlace,
                                                                   const IntegerLine& l, bool later) {
  int32_t slots[2];
  AXO_Type* const a = peekIntegerOperand(table, l.operand[0], l.operandHint[0], slots[0]);
  if (a == nullptr) return false;
  AXO_Type* const b = peekIntegerOperand(table, l.operand[1], l.operandHint[1], slots[1]);
  // (The callers ask once for the lines whether checkNesting would raise.)
  if (b == nullptr) return false;
  const int64_t x = static_cast<AXO_IntType*>(a)->value(), y = static_cast<AXO_IntType*>(b)->value();
  int64_t r = 0;
  if (!later) {
    const bool overflow = l.op == axotok::plus    ? __builtin_add_overflow(x, y, &r)
                          : l.op == axotok::minus ? __builtin_sub_overflow(x, y, &r)
                                                  : __builtin_mul_overflow(x, y, &r);
    if (overflow) [[unlikely]] {
      line.setPosition(l.line);
      line.moveToToken(l.first + 5);
      r = l.op == axotok::plus    ? AXO_Int_CheckedAdd(x, y)
          : l.op == axotok::minus ? AXO_Int_CheckedSub(x, y)
                                  : AXO_Int_CheckedMul(x, y);
    }
  } else {
    const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    r = static_cast<int64_t>(l.op == axotok::plus ? ux + uy : l.op == axotok::minus ? ux - uy : ux * uy);
  }
  // A target that is an operand was found by the operand's read (nothing changed the table
  // since) and holds an integer.
  const int32_t given = l.targetHint->load(std::memory_order_relaxed);
  int32_t slot;
  AXO_Type* old;
  if (l.targetOperand >= 0) {
    slot = slots[l.targetOperand];
    old = l.targetOperand == 0 ? a : b;
  } else {
    slot = table->slotOf(l.target, given);
    old = slot >= 0 ? table->valueAt(slot) : nullptr;
    if (old != nullptr && old->typeName() != kAxoIntType) slot = -1;
  }
  if (slot >= 0 && inPlace) {
    // As runIntegerAssign: a cell held by the slot alone takes the value in place.
    if (old != nullptr && (r < kAxoSmallIntMin || r > kAxoSmallIntMax) && old->refCount() == 1) {
      static_cast<AXO_IntType*>(old)->reuseForValue(r);
    } else {
      // What storeNameHinted does at the slot, without its probe: the integer dropped runs no
      // script code.
      line.setPosition(l.line);
      line.moveToToken(l.first + 5);
      AXO_Object value;
      setIntegerOutOfLine(value, r);
      table->replaceAt(slot, std::move(value));
    }
    if (slot != given) l.targetHint->store(slot, std::memory_order_relaxed);
    return true;
  }
  line.setPosition(l.line);
  line.moveToToken(l.first + 5);
  AXO_Object value;
  setIntegerOutOfLine(value, r);
  AXO_Borrowed name(l.target);
  frame.storeNameHinted(name.get(), std::move(value), l.targetHint);
  inPlace = table->replacesInPlace();  // the store may have added the name
  return true;
}
