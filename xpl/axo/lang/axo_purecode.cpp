// xpl/axo/lang/axo_purecode.cpp — register code for small integer functions (axo_purecode.h).
#include "xpl/axo/lang/axo_purecode.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "xpl/axo/lang/axo_function.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/lang/axo_program.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_running.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Registers: the parameters, then the other locals, then the temporaries of one statement.
constexpr int kMaxRegisters = 32;
constexpr int kMaxInstructions = 1024;

enum PureOp : uint8_t {
  opConst,    //!< a = constant x
  opMove,     //!< a = b
  opNeed,     //!< give up unless local a is set
  opAdd, opSub, opMul,     //!< a = b op c
  opAddK, opSubK, opMulK,  //!< a = b op constant c
  opCall,     //!< a = the function named by token x, called with c arguments from b on; sub: its
              //!< weight on the native stack (1, and 1 more for each call its value is an argument of)
  opTest,     //!< unless b sub c (a comparison), jump to x
  opTestK,    //!< unless b sub constant c, jump to x
  opBody,     //!< an if or else body starts: its block's place and entry
  opEndBody,  //!< that body ended without returning
  opJump,     //!< jump to x
  opReturn,   //!< return a
  opReturnNone,
};

// A local not assigned yet (the general way would look the name up further out).
char g_unsetMark;
AXO_Type* const kUnset = reinterpret_cast<AXO_Type*>(&g_unsetMark);

}  // namespace

struct AXO_PureInsn {
  uint8_t op = 0;
  uint8_t sub = 0;  //!< the operator token of an arithmetic or a test
  uint8_t a = 0, b = 0, c = 0;
  int32_t x = 0;
};

//! A register: an integer, and the value object it is when it is one a script already holds
//! (an argument, a literal): a call that returns it returns that very object.
struct AXO_PureReg {
  int64_t v;
  AXO_Type* obj;
};

struct AXO_PureCode {
  //! What it was worked out for: the parameters' and the code name's texts.
  std::vector<std::string> names;
  std::string codeName;
  bool covered = false;
  //! Runs given up on what the code does not cover, by every function that runs it.
  mutable std::atomic<uint8_t> misses{0};
  const AXO_Program* program = nullptr;
  int32_t params = 0;
  int32_t locals = 0;     //!< parameters included
  int32_t registers = 0;
  std::vector<AXO_PureInsn> insns;
  std::vector<AXO_PureReg> constants;
};

namespace {
// The verdict for a body whose tokens alone rule it out, whatever its parameters (never freed).
AXO_PureCode g_neverCovered;
}  // namespace

void AXO_PureCode_Free(AXO_PureCode* code) {
  if (code != &g_neverCovered) delete code;
}

// ---- The compiler -------------------------------------------------------------------------------

namespace {

// Names of one program are mostly the same objects; others are compared by their bytes.
bool sameName(const AXO_Type* a, const AXO_Type* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->typeName() != kAxoStringType || b->typeName() != kAxoStringType) return false;
  const auto* x = static_cast<const AXO_StringType*>(a);
  const auto* y = static_cast<const AXO_StringType*>(b);
  return x->byteLength() == y->byteLength() && std::memcmp(x->text(), y->text(), x->byteLength()) == 0;
}

// Whether every line of the body from `line` to `end` is made of tokens the register code can
// cover at all: a look at the tokens alone, so that most bodies are ruled out before any name is
// compared.
bool tokensMayBeCovered(const AXO_Program& program, int32_t line, int32_t end) {
  for (int32_t l = line; l < end; ++l) {
    int32_t pos = program.lineFirstToken(l);
    const uint8_t first = program.tokenCode(pos);
    if (first == axotok::name) {
      if (program.tokenCode(pos + 1) != axotok::assign) return false;
      pos += 2;
    } else if (first == axotok::kwIf || first == axotok::kwElse || first == axotok::kwReturn) {
      ++pos;
    } else {
      return false;
    }
    for (;; ++pos) {
      const uint8_t t = program.tokenCode(pos);
      if (t == axotok::eol) break;
      const bool allowed = t == axotok::name || t == axotok::number || t == axotok::plus || t == axotok::minus ||
                           t == axotok::star || (t >= axotok::eq && t <= axotok::ge) || t == axotok::lparen ||
                           t == axotok::rparen || t == axotok::comma || t == axotok::colon;
      if (!allowed) return false;
    }
  }
  return true;
}

class PureCompiler {
 public:
  PureCompiler(const AXO_Program& program, AXO_PureCode& code, const AXO_Type* codeName)
      : m_program(program), m_code(code), m_codeName(codeName) {}

  bool compile(int32_t line, const AXO_TupleType* params) {
    const int32_t p = params->count();
    for (int32_t i = 0; i < p; ++i) {
      AXO_Type* name = params->itemAt(i);
      if (name == nullptr || name->typeName() != kAxoStringType || sameName(name, m_codeName) || localOf(name) >= 0)
        return false;
      m_locals.push_back(name);
    }
    m_code.params = p;
    // Every name the body assigns is a local of every line (the namespace holds it once stored).
    const int32_t end = m_program.blockEnd(line);
    if (end < 0) return false;
    for (int32_t l = line; l < end; ++l) {
      const int32_t first = m_program.lineFirstToken(l);
      if (m_program.tokenCode(first) != axotok::name || m_program.tokenCode(first + 1) != axotok::assign) continue;
      AXO_Type* target = m_program.tokenValue(first);
      if (target == nullptr || target->typeName() != kAxoStringType || sameName(target, m_codeName)) return false;
      if (localOf(target) < 0) m_locals.push_back(target);
    }
    if (static_cast<int>(m_locals.size()) > kMaxRegisters / 2) return false;
    m_code.locals = static_cast<int32_t>(m_locals.size());
    m_code.registers = m_code.locals;
    // The body's block, then falling off its end returns None.
    int32_t after = 0;
    if (!block(line, after)) return false;
    emit(opReturnNone);
    return m_ok && m_code.insns.size() <= static_cast<size_t>(kMaxInstructions);
  }

 private:
  int localOf(const AXO_Type* name) const {
    for (size_t i = 0; i < m_locals.size(); ++i)
      if (sameName(m_locals[i], name)) return static_cast<int>(i);
    return -1;
  }
  size_t emit(uint8_t op, uint8_t sub = 0, int a = 0, int b = 0, int c = 0, int32_t x = 0) {
    AXO_PureInsn in;
    in.op = op;
    in.sub = sub;
    in.a = static_cast<uint8_t>(a);
    in.b = static_cast<uint8_t>(b);
    in.c = static_cast<uint8_t>(c);
    in.x = x;
    m_code.insns.push_back(in);
    return m_code.insns.size() - 1;
  }
  int temp() {
    if (m_temps >= kMaxRegisters) {
      m_ok = false;
      return 0;
    }
    const int r = m_temps++;
    if (m_temps > m_code.registers) m_code.registers = m_temps;
    return r;
  }
  //! The literal's place among the constants.
  int constantIndex(AXO_Type* value) {
    if (m_code.constants.size() >= 255) return fail();
    m_code.constants.push_back(AXO_PureReg{static_cast<AXO_IntType*>(value)->value(), value});
    return static_cast<int>(m_code.constants.size() - 1);
  }
  //! The literal in a register of its own.
  int constant(AXO_Type* value) {
    const int r = temp();
    emit(opConst, 0, r, 0, 0, constantIndex(value));
    return r;
  }
  bool isLiteralOperand(const AXO_ExprNode& n) const {
    return n.kind == AXO_ExprNode::constant && n.postfixes == 0 && isIntLiteral(m_program.tokenValue(n.pos));
  }
  //! The register of a local read (an unset one gives up), -1 for any other name.
  int readLocal(AXO_Type* name) {
    const int slot = localOf(name);
    if (slot >= m_code.params) emit(opNeed, 0, slot);
    return slot;
  }
  static bool isIntLiteral(AXO_Type* v) { return v != nullptr && v->typeName() == kAxoIntType; }

  //! The statements of the block whose first line is `line`, from each to the line the block
  //! runner goes on at (an if's op holds its else line, which it never reaches); `after` the line
  //! past the block.
  bool block(int32_t line, int32_t& after) {
    const AXO_BlockCode* code = m_program.blockCodeAt(line);
    if (code == nullptr || code->opCount == 0) return false;
    const AXO_BlockOp* ops = code->ops();
    const uint8_t level = m_program.lineIndent(line);
    int32_t i = 0;
    for (int32_t expect = line; m_ok;) {
      // The block ends at a line further out (or the end of the source), as the runner ends it.
      if (expect >= m_program.lineCount() || m_program.tokenCode(m_program.lineFirstToken(expect)) == axotok::eof ||
          m_program.lineIndent(expect) < level) {
        after = expect;
        return true;
      }
      while (i < code->opCount && ops[i].line < expect) ++i;
      if (i >= code->opCount || ops[i].line != expect) return false;
      const AXO_BlockOp& op = ops[i++];
      m_temps = m_code.locals;
      const int32_t first = m_program.lineFirstToken(op.line);
      switch (op.kind) {
        case AXO_BlockOp::ret: {
          if (m_program.tokenCode(first + 1) == axotok::eol) {
            emit(opReturnNone);
          } else {
            const AXO_ExprCode* e = m_program.exprCodeAt(first + 1);
            if (e == nullptr || m_program.tokenCode(e->nodes()[0].end) != axotok::eol) return false;
            m_nodes = e->nodes();
            emit(opReturn, 0, chain(0, -1));
          }
          expect = op.line + 1;
          break;
        }
        case AXO_BlockOp::name: {
          if (m_program.tokenCode(first + 1) != axotok::assign) return false;
          const AXO_ExprCode* e = m_program.exprCodeAt(first + 2);
          if (e == nullptr || m_program.tokenCode(e->nodes()[0].end) != axotok::eol) return false;
          m_nodes = e->nodes();
          const int target = localOf(m_program.tokenValue(first));
          if (target < 0) return false;
          const int r = chain(0, target);
          if (r != target) emit(opMove, 0, target, r);
          expect = op.line + 1;
          break;
        }
        case AXO_BlockOp::ifShaped: {
          if (m_program.tokenCode(first) != axotok::kwIf) return false;
          const int a = conditionOperand(first + 1);
          if (a < 0) return false;
          size_t test = 0;
          AXO_Type* const right = m_program.tokenValue(first + 3);
          if (m_program.tokenCode(first + 3) == axotok::number && isIntLiteral(right)) {
            test = emit(opTestK, m_program.tokenCode(first + 2), 0, a, constantIndex(right));
          } else {
            const int b = conditionOperand(first + 3);
            if (b < 0) return false;
            test = emit(opTest, m_program.tokenCode(first + 2), 0, a, b);
          }
          int32_t end = 0;
          emit(opBody);
          if (!block(op.line + 1, end) || end != (op.elseLine != 0 ? op.elseLine : op.after)) return false;
          emit(opEndBody);
          if (op.elseLine != 0) {
            const size_t jump = emit(opJump);
            m_code.insns[test].x = static_cast<int32_t>(m_code.insns.size());
            emit(opBody);
            if (!block(op.elseLine + 1, end) || end != op.after) return false;
            emit(opEndBody);
            m_code.insns[jump].x = static_cast<int32_t>(m_code.insns.size());
          } else {
            m_code.insns[test].x = static_cast<int32_t>(m_code.insns.size());
          }
          expect = op.after;
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  //! An operand of an if's comparison: a local, or an integer literal.
  int conditionOperand(int32_t pos) {
    AXO_Type* v = m_program.tokenValue(pos);
    if (m_program.tokenCode(pos) == axotok::name) return readLocal(v);
    if (m_program.tokenCode(pos) == axotok::number && isIntLiteral(v)) return constant(v);
    return -1;
  }

  //! The chain at node `at` into a register (`dest` when its last step can write there).
  int chain(int32_t at, int dest) {
    const AXO_ExprNode& c = m_nodes[at];
    if (c.kind != AXO_ExprNode::chain || c.count < 1) return fail();
    int32_t k = at + 1;
    int r = operand(k, c.count == 1 ? dest : -1);
    k = m_nodes[k].next;
    for (int i = 1; i < c.count && m_ok; ++i) {
      const AXO_ExprNode& o = m_nodes[k];
      const int which = o.op == axotok::plus ? 0 : o.op == axotok::minus ? 1 : o.op == axotok::star ? 2 : -1;
      if (which < 0) return fail();
      const bool literal = isLiteralOperand(o);
      const int b = literal ? constantIndex(m_program.tokenValue(o.pos)) : operand(k, -1);
      const int t = i == c.count - 1 && dest >= 0 ? dest : temp();
      emit(static_cast<uint8_t>((literal ? opAddK : opAdd) + which), 0, t, r, b);
      r = t;
      k = o.next;
    }
    return r;
  }

  int operand(int32_t at, int dest) {
    const AXO_ExprNode& n = m_nodes[at];
    AXO_Type* const v = m_program.tokenValue(n.pos);
    if (n.kind == AXO_ExprNode::constant && n.postfixes == 0) {
      if (!isIntLiteral(v)) return fail();
      return constant(v);
    }
    if (n.kind != AXO_ExprNode::name || v == nullptr) return fail();
    if (n.postfixes == 0) {
      const int slot = readLocal(v);
      return slot >= 0 ? slot : fail();
    }
    const AXO_ExprNode& call = m_nodes[n.firstPostfix];
    if (n.postfixes != 1 || call.kind != AXO_ExprNode::call || call.count > AXO_CodeType::kDirectArguments)
      return fail();
    // The callee is looked up beyond the locals: a name of theirs is no such call.
    if (localOf(v) >= 0 || sameName(v, m_codeName) || v->typeName() != kAxoStringType) return fail();
    // The arguments in registers of their own, one after the other. A call in an argument runs
    // while the general way holds the outer call's site on the native stack.
    const int base = m_temps;
    for (int i = 0; i < call.count; ++i) temp();
    int32_t arg = n.firstPostfix + 1;
    ++m_pendingCalls;
    for (int i = 0; i < call.count && m_ok; ++i) {
      const int r = chain(arg, base + i);
      if (r != base + i) emit(opMove, 0, base + i, r);
      arg = m_nodes[arg].next;
    }
    --m_pendingCalls;
    if (m_pendingCalls > 8) return fail();
    const int t = dest >= 0 ? dest : temp();
    emit(opCall, static_cast<uint8_t>(1 + m_pendingCalls), t, base, call.count, n.pos);
    return t;
  }

  int fail() {
    m_ok = false;
    return 0;
  }

  const AXO_Program& m_program;
  AXO_PureCode& m_code;
  const AXO_Type* m_codeName;
  std::vector<AXO_Type*> m_locals;
  const AXO_ExprNode* m_nodes = nullptr;
  int m_temps = 0;
  int m_pendingCalls = 0;
  bool m_ok = true;
};

}  // namespace

namespace {
const char* textOf(const AXO_Type* name) {
  return name != nullptr && name->typeName() == kAxoStringType ? const_cast<AXO_Type*>(name)->cString() : nullptr;
}

bool workedOutFor(const AXO_PureCode& code, const AXO_TupleType* params, const AXO_Type* codeName) {
  if (&code == &g_neverCovered) return true;
  const char* own = textOf(codeName);
  if (static_cast<size_t>(params->count()) != code.names.size() || own == nullptr || code.codeName != own) return false;
  for (int32_t i = 0; i < params->count(); ++i) {
    const char* t = textOf(params->itemAt(i));
    if (t == nullptr || code.names[i] != t) return false;
  }
  return true;
}

// The verdict for the body, covered or not (null: no memory, or names the code cannot keep).
AXO_PureCode* workOut(const AXO_Program& program, int32_t line, const AXO_TupleType* params, const AXO_Type* codeName) {
  auto* code = new (std::nothrow) AXO_PureCode();
  if (code == nullptr) return nullptr;
  const char* own = textOf(codeName);
  if (own == nullptr) {
    delete code;
    return nullptr;
  }
  code->codeName = own;
  for (int32_t i = 0; i < params->count(); ++i) {
    const char* t = textOf(params->itemAt(i));
    if (t == nullptr) {
      delete code;
      return nullptr;
    }
    code->names.emplace_back(t);
  }
  code->program = &program;
  PureCompiler compiler(program, *code, codeName);
  code->covered = params->count() <= AXO_CodeType::kDirectArguments && compiler.compile(line, params);
  if (!code->covered) {
    code->insns.clear();
    code->insns.shrink_to_fit();
    code->constants.clear();
    code->constants.shrink_to_fit();
  }
  return code;
}
}  // namespace

const AXO_PureCode* AXO_PureCode_For(const AXO_Program& program, int32_t line, const AXO_TupleType* params,
                                     const AXO_Type* codeName, AXO_PureCode*& own) {
  own = nullptr;
  if (params == nullptr || line < 0 || line >= program.lineCount()) return nullptr;
  const AXO_BlockCode* block = program.blockCodeAt(line);
  if (block == nullptr) return nullptr;
  AXO_PureCode* kept = block->pure.load(std::memory_order_acquire);
  if (kept == nullptr) {
    const int32_t end = program.blockEnd(line);
    AXO_PureCode* made = end > line && tokensMayBeCovered(program, line, end) ? workOut(program, line, params, codeName)
                                                                             : &g_neverCovered;
    if (made == nullptr) return nullptr;
    AXO_PureCode* expected = nullptr;
    if (block->pure.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      kept = made;
    } else {
      AXO_PureCode_Free(made);  // another thread worked it out first
      kept = expected;
    }
  }
  if (workedOutFor(*kept, params, codeName)) return kept->covered ? kept : nullptr;
  own = workOut(program, line, params, codeName);
  if (own != nullptr && !own->covered) {
    delete own;
    own = nullptr;
  }
  return own;
}

// ---- The runner ---------------------------------------------------------------------------------

// What one general call level can take of the native stack at most (the call site, the frame, the
// body's block and statement runners, an expression with a call in it), with room to spare: where
// the stack left at the first call is short of this for every level, the code gives up before the
// general way could run out.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kGeneralLevelStack = 96 * 1024;
#else
constexpr size_t kGeneralLevelStack = 16 * 1024;
#endif

namespace {
// The native stack left above the address where the general way starts refusing (SIZE_MAX when
// the bounds are unknown and it refuses nothing).
size_t stackRoomNow() {
  if (XPK_StackNearlyExhausted()) return 0;  // reads the bounds at a thread's first ask
  const uintptr_t refuse = xpk_stack::refuse;
  if (refuse == 0) return SIZE_MAX;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > refuse ? here - refuse : 0;
}
}  // namespace

struct AXO_PureRun {
  static AXO_PureOutcome start(AXO_Object& result, AXO_CodeType& fn, const AXO_PureCode& code, const AXO_Object* values,
                               int32_t n);

  AXO_Interpreter& interp;
  int64_t steps;
  int64_t limit;
  int32_t places;     //!< the thread's frame places in use, as the general way would have them
  int32_t maxDepth;
  int32_t levels;     //!< calls in progress in this run, each by its weight on the native stack
  int32_t maxLevels;  //!< the weight the native stack has room for, as the general way makes calls
  bool server;
  //! The run gave up on a value or a name the code does not cover (not on a refusal): each call
  //! on the way out counts a miss, and a function that missed twice is no longer tried.
  bool missed = false;
  int32_t firstDepth = 0;  //!< the depth of the run's first call's frame

  static constexpr uint8_t kMaxMisses = 2;
  //! A body shared by the functions of many runs (a module run for every job) stops being tried
  //! after a few more misses in all.
  static constexpr uint8_t kMaxSharedMisses = 8;
  static bool triedOut(const AXO_CodeType& fn, const AXO_PureCode& code) {
    return fn.m_pureMisses.load(std::memory_order_relaxed) >= kMaxMisses ||
           code.misses.load(std::memory_order_relaxed) >= kMaxSharedMisses;
  }
  static void countMiss(AXO_CodeType& fn, const AXO_PureCode& code) {
    const uint8_t m = fn.m_pureMisses.load(std::memory_order_relaxed);
    if (m < kMaxMisses) fn.m_pureMisses.store(static_cast<uint8_t>(m + 1), std::memory_order_relaxed);
    const uint8_t shared = code.misses.load(std::memory_order_relaxed);
    if (shared < kMaxSharedMisses) code.misses.store(static_cast<uint8_t>(shared + 1), std::memory_order_relaxed);
  }
  bool miss() {
    missed = true;
    return false;
  }

  //! The checks of a call's frame and body entry, for a caller at `depth`: the call site's block
  //! and the frame each take a place, the frame's depth, the native stack, then what every block
  //! entry asks (a stop request, the step limit).
  [[gnu::always_inline]] bool admits(int32_t depth, int32_t newPlaces, int32_t weight) {
    if (places + newPlaces > kXpkFrameStackSize || depth > maxDepth || levels + weight > maxLevels) return false;
    if (XPK_StackNearlyExhausted() || !XPK_IsRunningInline()) return false;
    return limit == 0 || ++steps <= limit;
  }

  //! The body of `fn` from its first step, its frame at `depth`.
  bool run(AXO_CodeType& fn, const AXO_PureCode& code, const AXO_PureReg* args, int32_t depth, AXO_PureReg& out) {
    AXO_PureReg r[kMaxRegisters];
    for (int32_t i = 0; i < code.params; ++i) r[i] = args[i];
    for (int32_t i = code.params; i < code.locals; ++i) r[i].obj = kUnset;
    const AXO_PureInsn* const insns = code.insns.data();
    const AXO_PureReg* const constants = code.constants.data();
    int32_t bodies = 0;  // if and else bodies entered and not ended
    // The server raises an overflow (the general way does it again); the later revision wraps.
#define AXO_PURE_ARITH(builtin, right)                                    \
  {                                                                       \
    int64_t v;                                                            \
    if (builtin(r[in.b].v, right, &v) && server) [[unlikely]] return miss(); \
    r[in.a] = AXO_PureReg{v, nullptr};                                    \
    break;                                                                \
  }
    for (int32_t pc = 0;;) {
      const AXO_PureInsn& in = insns[pc++];
      switch (in.op) {
        case opConst: r[in.a] = constants[in.x]; break;
        case opMove: r[in.a] = r[in.b]; break;
        case opNeed:
          if (r[in.a].obj == kUnset) return miss();
          break;
        case opAdd: AXO_PURE_ARITH(__builtin_add_overflow, r[in.c].v)
        case opSub: AXO_PURE_ARITH(__builtin_sub_overflow, r[in.c].v)
        case opMul: AXO_PURE_ARITH(__builtin_mul_overflow, r[in.c].v)
        case opAddK: AXO_PURE_ARITH(__builtin_add_overflow, constants[in.c].v)
        case opSubK: AXO_PURE_ARITH(__builtin_sub_overflow, constants[in.c].v)
        case opMulK: AXO_PURE_ARITH(__builtin_mul_overflow, constants[in.c].v)
        case opTest:
          if (AXO_Interpreter::compareIntegers(in.sub, r[in.b].v, r[in.c].v) != 1) pc = in.x;
          break;
        case opTestK:
          if (AXO_Interpreter::compareIntegers(in.sub, r[in.b].v, constants[in.c].v) != 1) pc = in.x;
          break;
        case opBody:
          // The body's block takes a place, then its entry asks what every block entry asks.
          if (places >= kXpkFrameStackSize || !XPK_IsRunningInline() || (limit != 0 && ++steps > limit)) return false;
          ++places;
          ++bodies;
          break;
        case opEndBody:
          --places;
          --bodies;
          break;
        case opJump: pc = in.x; break;
        case opReturn:
          places -= bodies;
          out = r[in.a];
          return true;
        case opReturnNone:
          // None is no register's value: only the run's first call may answer it (its caller
          // makes the value).
          places -= bodies;
          out = AXO_PureReg{0, AXO_None()};
          return depth == firstDepth || miss();
        case opCall: {
          AXO_CodeType* callee = nullptr;
          const AXO_PureCode* target = lookUp(fn, code, in.x, callee);
          if (target == nullptr || target->params != in.c || triedOut(*callee, *target)) return miss();
          if (!admits(depth, 2, in.sub)) return false;
          places += 2;
          levels += in.sub;
          const bool ok = run(*callee, *target, r + in.b, depth + 1, r[in.a]);
          levels -= in.sub;
          places -= 2;
          if (!ok) {
            if (missed) countMiss(*callee, *target);
            return false;
          }
          break;
        }
        default: return false;
      }
    }
#undef AXO_PURE_ARITH
  }

  //! The function a call's name finds past the locals (which lack it): in the caller's globals,
  //! through the name's hint as the general look-up keeps it; null unless it is a function of
  //! this interpreter with register code and a plain call.
  [[gnu::always_inline]] const AXO_PureCode* lookUp(const AXO_CodeType& fn, const AXO_PureCode& code, int32_t pos,
                                                     AXO_CodeType*& found) {
    const AXO_Object& globals = fn.m_globals;
    if (!globals.is(kAxoModuleSharedType)) return nullptr;
    AXO_DictType* const g = static_cast<AXO_ModuleType*>(globals.get())->attributes().dict();
    const AXO_Program& program = *code.program;
    AXO_Type* const name = program.tokenValue(pos);
    std::atomic<int32_t>* const hint = program.nameHintAt(pos);
    const int32_t given = hint->load(std::memory_order_relaxed);
    int32_t slot = given;
    if (!g->holdsAt(given, name)) [[unlikely]] {
      slot = g->slotOf(name, given);
      if (slot < 0) return nullptr;
      hint->store(slot, std::memory_order_relaxed);
    }
    AXO_Type* const v = g->valueAt(slot);
    if (v == nullptr || v->typeName() != kAxoCodeType) return nullptr;
    auto* const callee = static_cast<AXO_CodeType*>(v);
    if (callee->m_interpreter != &interp || !callee->plainLayout()) return nullptr;
    found = callee;
    return callee->pureCode();
  }
};

AXO_PureOutcome AXO_PureRun::start(AXO_Object& result, AXO_CodeType& fn, const AXO_PureCode& code,
                                   const AXO_Object* values, int32_t n) {
  AXO_Interpreter& interp = *fn.m_interpreter;
  if (n != code.params || !interp.compiledWay || interp.execMode() != AXO_Interpreter::ExecMode::compiled ||
      interp.blockFrames || !interp.registerCode || triedOut(fn, code))
    return AXO_PureOutcome::declined;
  XPK_ThreadGlobal* const t = XPK_ThreadGlobal::current();
  if (t == nullptr) return AXO_PureOutcome::declined;
  // The caller's frame; the call's own is one deeper.
  const int32_t depth = AXO_Frame::innermostDepth(t);
  if (interp.pureReplayDepth != 0) {
    if (depth >= interp.pureReplayDepth) return AXO_PureOutcome::declined;
    interp.pureReplayDepth = 0;  // that call is over
  }
  AXO_PureReg args[AXO_CodeType::kDirectArguments];
  for (int32_t i = 0; i < n; ++i) {
    AXO_Type* v = values[i].get();
    if (v == nullptr || v->typeName() != kAxoIntType) return AXO_PureOutcome::declined;
    args[i] = AXO_PureReg{static_cast<AXO_IntType*>(v)->value(), v};
  }
  const bool server = XPK_IsServer();
  const size_t room = stackRoomNow();
  const size_t levels = room == SIZE_MAX ? INT32_MAX : room / kGeneralLevelStack;
  AXO_PureRun run{interp,
                  interp.m_steps,
                  interp.m_stepLimit,
                  t->framesInUse(),
                  server ? AXO_Frame::kMaxDepth : AXO_Frame::kLaterMaxDepth,
                  0,
                  static_cast<int32_t>(levels < INT32_MAX ? levels : INT32_MAX),
                  server};
  // The call site holds its place already: the frame takes one.
  AXO_PureReg out{0, nullptr};
  if (!run.admits(depth, 1, 1)) {
    interp.pureReplayDepth = depth + 1;
    return AXO_PureOutcome::gaveUp;
  }
  run.places += 1;
  run.levels = 1;
  run.firstDepth = depth + 1;
  if (!run.run(fn, code, args, depth + 1, out)) {
    if (run.missed) countMiss(fn, code);
    interp.pureReplayDepth = depth + 1;
    return AXO_PureOutcome::gaveUp;
  }
  interp.m_steps = run.steps;
  if (out.obj != nullptr) result = out.obj;
  else AXO_Int_Set64(result, out.v);
  return AXO_PureOutcome::done;
}

AXO_PureOutcome AXO_PureCode_Call(AXO_Object& result, AXO_CodeType& fn, const AXO_PureCode& code,
                                  const AXO_Object* values, int32_t n) {
  return AXO_PureRun::start(result, fn, code, values, n);
}
