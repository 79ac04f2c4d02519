// xpl/axo/lang/axo_interpreter.cpp — the interpreter object and expression evaluation.
#include "xpl/axo/lang/axo_interpreter.h"

#include "xpl/axo/object/axo_format.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_integerline.h"
#include "xpl/axo/object/axo_valueform.h"

#include <cstring>
#include <mutex>
#include <new>

#include "xpl/axo/lang/axo_builtin.h"
#include "xpl/axo/lang/axo_class.h"
#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_exception.h"
#include "xpl/axo/lang/axo_function.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/lang/axo_stackcapture.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_running.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
const char kAxoInterpreterSource[] = "axo_interpreter.cpp";
AXO_ImportFunction g_importer = nullptr;
const AXO_ExceptionValueHooks* g_exceptionHooks = nullptr;

//! Names the callee and its argument tuple while a call runs (they may be handed on without a
//! copy), and forgets them however the call ends.
struct MovableMark {
  const AXO_Type*& callee;
  const AXO_TupleType*& args;
  ~MovableMark() {
    callee = nullptr;
    args = nullptr;
  }
};


[[noreturn, gnu::noinline, gnu::cold]] void raiseNestingDepth() {
  AXO_Raise(kAxoInterpreterSource, __LINE__, "RuntimeError", "", "Maximum stack depth exceded", nullptr);
}

//! Counts bracket nesting of one expression, and refuses a level when the thread's native stack is
//! nearly used up: the nesting count is per call, so calls times brackets could otherwise overflow.
struct NestingScope {
  AXO_Interpreter& interp;
  // In line wherever it is used: it stands around every operand.
  [[gnu::always_inline]] explicit NestingScope(AXO_Interpreter& i) : interp(i) {
    if (++interp.nesting > AXO_Interpreter::kMaxNesting || XPK_StackNearlyExhausted()) {
      --interp.nesting;
      raiseNestingDepth();
    }
  }
  ~NestingScope() { --interp.nesting; }
};

//! A callee's count for the call, taken and dropped in line.
struct CalleeHold {
  AXO_Type* const value;
  [[gnu::always_inline]] explicit CalleeHold(AXO_Type* v) : value(v) { v->incRefInLine(); }
  [[gnu::always_inline]] ~CalleeHold() { value->decRefInLine(); }
  CalleeHold(const CalleeHold&) = delete;
  CalleeHold& operator=(const CalleeHold&) = delete;
};

//! The spare container, or a new one; the spare holder is left empty, so a nested call makes its own.
template <typename Wrapper>
Wrapper takeSpare(AXO_Object* spares, int& count, bool own) {
  if (!own || count == 0) return Wrapper();
  return Wrapper(std::move(spares[--count]));
}

// The errors both ways of reading an expression raise, from one place each.
[[noreturn, gnu::noinline]] void raiseNameError(AXO_TokenSource& src, const AXO_Object& name) {
  XPK_Trace trace;
  src.traceLocation();
  AXO_Raise(kAxoInterpreterSource, __LINE__, "NameError", "name", "Name error $name", "There is no variable named '%(name)s'",
            {AXO_ErrorValue::ofText("name", name.cString())});
}
[[noreturn, gnu::noinline]] void raiseAttributeError(const AXO_Object& name) {
  AXO_Raise(kAxoInterpreterSource, __LINE__, "AttributeError", "key", "AttributeErrror $key", "%(key)s",
            {AXO_ErrorValue::ofText("key", name.cString())});
}
[[noreturn, gnu::noinline]] void raiseMissingKey(AXO_TokenSource& src, const AXO_Object& begin) {
  std::string key = AXO_Object_AsString(begin);
  std::string line, marker;
  src.describePosition(line, marker);
  XPK_Trace trace;
  src.traceLocation();
  XPK_ThreadGlobal::traceString("decode", line.c_str());
  AXO_Raise(kAxoInterpreterSource, __LINE__, "KeyError", "key", "The key $key does not exist", "%(key)s",
            {AXO_ErrorValue::ofText("key", key.c_str())});
}

bool belongsToChain(uint8_t t) {
  return t == axotok::name || t == axotok::string || t == axotok::number || (t >= 101 && t <= 123);
}
}  // namespace

void AXO_Interpreter_SetExceptionValueHooks(const AXO_ExceptionValueHooks* hooks) { g_exceptionHooks = hooks; }

void AXO_Interpreter_ExceptionToValue(const XPK_Exception& exception, AXO_Object& result) {
  if (g_exceptionHooks != nullptr && g_exceptionHooks->toValue != nullptr) {
    g_exceptionHooks->toValue(exception, result);
    return;
  }
  AXO_Exception_New(result, exception);
}

void AXO_Interpreter_RaiseValue(const AXO_Object& value) {
  if (g_exceptionHooks != nullptr && g_exceptionHooks->raise != nullptr) g_exceptionHooks->raise(value);
  throw AXO_Exception_ToNative(value);
}

void AXO_Interpreter::setImporter(AXO_ImportFunction importer) { g_importer = importer; }
AXO_ImportFunction AXO_Interpreter::importer() { return g_importer; }

// ---- Lifecycle -----------------------------------------------------------------------------------

namespace {
void readStoreText(const std::string& text, AXO_Object& result) { AXO_Object_FromText(text, result, false, false); }
}  // namespace

void AXO_Interpreter_Start() {
  AXO_ObjectModel_Start();
  // Scripts format with % and "$name", and the global store reads values back with the literal
  // reader, from the interpreter's start on.
  AXO_StringFormat_Install();
  AXO_Globals::setTextReader(readStoreText);
  AXO_Exception_SetStackCapture(AXO_CaptureScriptStack);
  XPK_SetScriptBacktrace(AXO_DescribeScriptFrames);
}
void AXO_Interpreter_Stop() {
  XPK_SetScriptBacktrace(nullptr);
  AXO_ObjectModel_Stop();
}
void AXO_Interpreter_LifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_Interpreter_Start();
  else AXO_Interpreter_Stop();
}

void AXO_Interpreter_RaiseDivideByZero() { AXO_Raise(kAxoInterpreterSource, __LINE__, "SafeIntDivideByZero", "", kAxoDivideByZeroText, nullptr); }

AXO_Interpreter::AXO_Interpreter() {
  AXO_Interpreter_Start();
  AXO_ModuleBuiltin_New(m_builtins);
  AXO_ModuleShared_New(m_globals);
  AXO_ModuleShared_New(m_moduleCache);
  m_moduleKey = AXO_String_New("__module__");
  m_aspectKey = AXO_String_New("__aspect__");
  m_stdoutKey = AXO_String_New("__stdout__");
  m_tlsKey = AXO_String_New("tls");
  m_loggerKey = AXO_String_New("exception_logger");
}

AXO_Interpreter::~AXO_Interpreter() {
  // Namespaces and functions refer to each other: clearing breaks the cycles.
  m_globals.clear();
  m_moduleCache.clear();
  m_builtins.clear();
  m_result.reset();
}

void AXO_Interpreter::setGlobal(const char* name, const AXO_Object& value) {
  AXO_Object copy;
  AXO_Object_Copy(value, copy);
  m_globals->__setattr__(AXO_String_New(name), copy);
}

void AXO_Interpreter::getGlobal(AXO_Object& holder) {
  AXO_Object v;
  m_globals->__getattr__(v, AXO_String_New("job"), 0);
  if (v.isEmpty()) {
    holder.reset();
    return;
  }
  AXO_Object_Copy(v, holder);
}

void AXO_Interpreter::runSource(std::string_view text, const char* fileName, const char* moduleName) {
  AXO_IntCellsScope cells(m_intCells);
  int32_t first = loadSource(text, fileName);
  AXO_Frame root(m_builtins, m_globals, this);
  m_globals->__setattr__(m_moduleKey, AXO_String_New(moduleName));
  m_globals->__setattr__(AXO_String_New("__builtins__"), m_builtins);
  AXO_ProgramLine src(*this);
  AXO_MoveTo(src, first);
  runBlock(root, src);
}

void AXO_Interpreter::runModule(const char* name) {
  AXO_IntCellsScope cells(m_intCells);
  AXO_Frame root(m_builtins, m_globals, this);
  m_globals->__setattr__(m_moduleKey, AXO_String_New(name));
  m_globals->__setattr__(AXO_String_New("__builtins__"), m_builtins);
  AXO_Frame mf(&root);
  mf.kind = AXO_Frame::scriptCall;
  if (g_importer == nullptr || !g_importer(*this, mf, name))
    AXO_Raise(kAxoInterpreterSource, __LINE__, "ImportError", "path", "$path", "%(path)s", {AXO_ErrorValue::ofText("path", name)});
}

// ---- Errors ----------------------------------------------------------------------------------------

void AXO_Interpreter::syntaxError(AXO_TokenSource& src) {
  std::string line, marker;
  src.describePosition(line, marker);
  src.raise("SyntaxError: $decode", "SyntaxError: %(decode)s", "SyntaxError",
            {AXO_ErrorValue::ofText("decode", line.c_str())});
}

void AXO_Interpreter::indentError(AXO_TokenSource& src, int need, bool orMore) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceNumber(need, "need");
  if (orMore)
    src.raise("Expecting indent of $need or more", "Expecting indent of %(need)i or more", "IndentError");
  src.raise("Expecting indent of $need", "Expecting indent of %(need)i", "IndentError");
}

// ---- Expressions -----------------------------------------------------------------------------------

namespace {
// Values whose arithmetic with each other runs only native code: an operand borrowed for such an
// operation cannot be freed while it runs.
bool isPlainValue(const AXO_Type* v) {
  const char* t = v->typeName();
  return t == kAxoIntType || t == kAxoFloatType || t == kAxoStringType;
}
bool isPostfix(uint8_t t) { return t == axotok::dot || t == axotok::lbracket || t == axotok::lparen; }
bool isArithmetic(uint8_t t) { return t >= axotok::plus && t <= axotok::percent; }
[[gnu::always_inline]] inline void runArithmetic(uint8_t op, AXO_Type* left, AXO_Object& out, const AXO_Object& right) {
  switch (op) {
    case axotok::plus: left->__add__(out, right); break;
    case axotok::minus: left->__sub__(out, right); break;
    case axotok::star: left->__mul__(out, right); break;
    case axotok::slash: left->__div__(out, right); break;
    default: left->__format__(out, right); break;
  }
}
//! runArithmetic where two integers meet under + - *: what the integer's own operation
//! answers (checked in the server, wrapping in the later revision), without its virtual call.
// The integer operation of +, - or *: the server raises an overflow, the later revision wraps.
[[gnu::always_inline]] inline int64_t integerArithmetic(uint8_t op, int64_t x, int64_t y) {
  int64_t r = 0;
  const bool overflow = op == axotok::plus    ? __builtin_add_overflow(x, y, &r)
                        : op == axotok::minus ? __builtin_sub_overflow(x, y, &r)
                                              : __builtin_mul_overflow(x, y, &r);
  if (overflow && XPK_IsServer())
    r = op == axotok::plus ? AXO_Int_CheckedAdd(x, y) : op == axotok::minus ? AXO_Int_CheckedSub(x, y) : AXO_Int_CheckedMul(x, y);
  // Otherwise r holds the wrapped result, as the later revision's operation gives it.
  return r;
}

[[gnu::always_inline]] inline void runArithmeticCompiled(uint8_t op, AXO_Type* left, AXO_Object& out,
                                                        const AXO_Object& right) {
  if (left->typeName() == kAxoIntType && !right.isEmpty() && right->typeName() == kAxoIntType &&
      (op == axotok::plus || op == axotok::minus || op == axotok::star)) {
    AXO_Int_Set64(out, integerArithmetic(op, static_cast<AXO_IntType*>(left)->value(),
                                         static_cast<AXO_IntType*>(right.get())->value()));
    return;
  }
  runArithmetic(op, left, out, right);
}
//! Whether a comparison answering `c` holds for the operator; -1 when `op` is none.
[[gnu::always_inline]] inline int comparisonHolds(uint8_t op, int32_t c) {
  switch (op) {
    case axotok::eq: return c == 0;
    case axotok::ne: return c != 0;
    case axotok::lt: return c < 0;
    case axotok::le: return c < 1;
    case axotok::gt: return c > 0;
    case axotok::ge: return c >= 0;
    default: return -1;
  }
}
}  // namespace

void AXO_Interpreter::evaluate(AXO_Object& result, AXO_Frame& frame, AXO_TokenSource& src, bool stopQuery) {
  if (AXO_ProgramLine* const compiledLine = src.programLine(); compiledLine != nullptr && compiledWay) {
    if (const AXO_ExprCode* code = compiledLine->program().exprCodeAt(compiledLine->tokenPosition())) {
      runExpr(result, frame, *compiledLine, code->nodes(), 0, stopQuery);
      return;
    }
  }
  AXO_StackList stack;
  AXO_Object value;
  // A plain value of the locals that an operator uses at once is borrowed from the namespace,
  // which holds it until script code runs: before anything that may run some, it is taken over
  // with a reference of its own.
  AXO_ProgramLine* const line = src.programLine();
  AXO_Type* borrowedLeft = nullptr;
  // (A plain value never asks to stop: the stop query needs no look at it.)
  if (line != nullptr && src.tokenType() == axotok::name && isArithmetic(line->nextCode())) {
    AXO_TokenName token(src);
    AXO_Type* v = frame.peekLocalHinted(token.get(), line->nameHint());
    if (v != nullptr && isPlainValue(v)) {
      borrowedLeft = v;
      AXO_Advance(src);
    }
  }
  if (borrowedLeft == nullptr) {
    evaluatePrimary(value, frame, src);
    if (stopQuery && value && value->stopRequested(&frame)) {
      result = std::move(value);
      return;
    }
  }
  for (;;) {
    uint8_t t = src.tokenType();
    if (!belongsToChain(t)) break;
    if (t < axotok::plus || t > axotok::percent) syntaxError(src);
    AXO_Type* left = borrowedLeft;
    bool leftBorrowed = left != nullptr;
    borrowedLeft = nullptr;
    if (!leftBorrowed) {
      if (value.isEmpty()) syntaxError(src);
      // The stack takes the running value's reference over: it stays alive to the chain's end.
      left = stack.pushOwned(value);
    }
    auto secureLeft = [&] {
      if (leftBorrowed) stack.push(left);
      leftBorrowed = false;
    };
    AXO_Advance(src);
    AXO_Object right;
    AXO_Type* literal = nullptr;  // a borrowed right operand
    AXO_Type* local = nullptr;
    const uint8_t r = src.tokenType();
    if ((r == axotok::number || r == axotok::string) && src.storedValue() != nullptr) {
      // A literal operand is kept alive by the stored program: used as it is, unless a postfix
      // follows it. The nesting bound counts it as any operand.
      NestingScope nest(*this);
      literal = src.storedValue();
      AXO_Advance(src);
      if (isPostfix(src.tokenType())) {
        secureLeft();
        AXO_StackList chain;
        AXO_Object start(literal);
        postfixes(start, frame, src, chain);
        right = std::move(start);
        literal = nullptr;
      } else {
        right = AXO_Object::adopt(literal);
      }
    } else if (r == axotok::name && line != nullptr && isPlainValue(left) && !isPostfix(line->nextCode()) &&
               (local = frame.peekLocalHinted(AXO_TokenName(src).get(), line->nameHint())) != nullptr &&
               isPlainValue(local)) {
      NestingScope nest(*this);
      literal = local;
      AXO_Advance(src);
      right = AXO_Object::adopt(literal);
    } else {
      secureLeft();
      evaluatePrimary(right, frame, src);
    }
    struct Unborrow {
      AXO_Object& held;
      bool borrowed;
      ~Unborrow() {
        if (borrowed) held.release();
      }
    } unborrow{right, literal != nullptr};
    if (leftBorrowed && (right.isEmpty() || !isPlainValue(right.get()))) secureLeft();
    AXO_Object out;
    runArithmetic(t, left, out, right);
    value = std::move(out);
  }
  if (borrowedLeft != nullptr) value = borrowedLeft;
  if (value.isEmpty()) syntaxError(src);
  result = std::move(value);
}

// In line: every operand and call asks.
inline void AXO_Interpreter::checkNesting() {
  if (nesting + 1 > kMaxNesting || XPK_StackNearlyExhausted()) raiseNestingDepth();
}

namespace {

// NAME.a.b..., an operand the compiler marked readsOnly, where NAME is a local and every read
// finds a class instance's own attribute through the name token's slot hint: the reads
// AXO_Class_GetHinted makes, and nothing on the way runs script code, so each value stays held by
// the table it was read from. Answers the last value, borrowed and valid until script code runs;
// null: take the general way (nothing done but the hints it would keep too).
[[gnu::noinline]] AXO_Type* peekAttributeChainAt(AXO_Interpreter& interp, AXO_Frame& frame, const AXO_Program& program,
                                                const AXO_ExprNode* nodes, const AXO_ExprNode& operand) {
  NestingScope nest(interp);  // where the general way enters the operand
  std::atomic<int32_t>* const first = program.nameHintAt(operand.pos);
  AXO_DictType* const locals = first != nullptr ? frame.plainLocalsTable() : nullptr;  // as peekLocalHinted
  AXO_Type* v = locals != nullptr ? AXO_Frame::peekTable(locals, program.tokenValue(operand.pos), first) : nullptr;
  int32_t k = operand.firstPostfix;
  for (int i = 0; i < operand.postfixes && v != nullptr; ++i) {
    const AXO_ExprNode& post = nodes[k];
    if (v->typeName() != kAxoClassType) return nullptr;
    AXO_Type* name = program.tokenValue(post.pos + 1);
    std::atomic<int32_t>* const hint = program.nameHintAt(post.pos + 1);
    // As AXO_Class_GetHinted: a name starting with an underscore may be a special one.
    if (hint == nullptr || name == nullptr || name->typeName() != kAxoStringType ||
        static_cast<AXO_StringType*>(name)->text()[0] == '_')
      return nullptr;
    AXO_DictType* table = static_cast<AXO_OldClassType*>(v)->attributes().dict();
    const int32_t given = hint->load(std::memory_order_relaxed);
    const int32_t slot = table->slotOf(name, given);
    if (slot < 0) return nullptr;
    if (slot != given) hint->store(slot, std::memory_order_relaxed);
    v = table->valueAt(slot);
    k = post.next;
  }
  return v;
}
//! NAME.m(args): runOperand's steps for it are runNativeMethodOperand's (a call is never
//! peekAttributeChain's). Tested where such operands are common, not in runOperand itself.
inline bool isMethodCallOperand(const AXO_ExprNode* nodes, const AXO_ExprNode& operand) {
  return operand.postfixes == 2 && operand.kind == AXO_ExprNode::name &&
         nodes[operand.firstPostfix].kind == AXO_ExprNode::attribute &&
         nodes[nodes[operand.firstPostfix].next].kind == AXO_ExprNode::call;
}
//! The test in line: most operands with postfixes are calls.
inline AXO_Type* peekAttributeChain(AXO_Interpreter& interp, AXO_Frame& frame, const AXO_Program& program,
                                    const AXO_ExprNode* nodes, const AXO_ExprNode& operand) {
  return operand.readsOnly ? peekAttributeChainAt(interp, frame, program, nodes, operand) : nullptr;
}

}  // namespace

// NAME = X op Y with two integers and op one of + - *: the integer operation and the store of
// its result, where the target's old value is a cell nobody else holds, into that very cell.
inline void AXO_Interpreter::runIntegerAssign(AXO_Frame& frame, AXO_ProgramLine& line, AXO_DictType* table, uint8_t op,
                                       int64_t x, int64_t y, bool later) {
  const AXO_Program& program = line.program();
  const int32_t first = line.firstToken();
  line.moveToToken(first + 5);  // the end of the line: where the operation and the store run
  int64_t r = 0;
  if (!later) {
    // The checked operations raise the overflow; they run only when there is one.
    const bool overflow = op == axotok::plus    ? __builtin_add_overflow(x, y, &r)
                          : op == axotok::minus ? __builtin_sub_overflow(x, y, &r)
                                                : __builtin_mul_overflow(x, y, &r);
    if (overflow)
      r = op == axotok::plus ? AXO_Int_CheckedAdd(x, y) : op == axotok::minus ? AXO_Int_CheckedSub(x, y) : AXO_Int_CheckedMul(x, y);
  } else {
    // The later revision wraps.
    const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    r = static_cast<int64_t>(op == axotok::plus ? ux + uy : op == axotok::minus ? ux - uy : ux * uy);
  }
  AXO_Type* const target = program.tokenValue(first);
  std::atomic<int32_t>* const hint = program.nameHintAt(first);
  if (r < kAxoSmallIntMin || r > kAxoSmallIntMax) {
    // A cell held by the slot alone is what the store would free: nothing can see it change.
    // Only where the store would not grow the table first (a growth reorders the entries).
    const int32_t given = hint->load(std::memory_order_relaxed);
    const int32_t slot = table->slotOf(target, given);
    if (slot >= 0 && table->replacesInPlace()) {
      AXO_Type* old = table->valueAt(slot);
      if (old != nullptr && old->typeName() == kAxoIntType && old->refCount() == 1) {
        static_cast<AXO_IntType*>(old)->reuseForValue(r);
        if (slot != given) hint->store(slot, std::memory_order_relaxed);
        return;
      }
    }
  }
  AXO_Object value;
  AXO_Int_Set64(value, r);
  AXO_Borrowed name(target);
  frame.storeNameHinted(name.get(), std::move(value), hint);
}

namespace {
[[gnu::always_inline]] inline void readOperand(AXO_Type*& value, std::atomic<int32_t>*& hint, const AXO_Program& program,
                                               int32_t pos) {
  value = program.tokenValue(pos);
  hint = program.tokenCode(pos) == axotok::name ? program.nameHintAt(pos) : nullptr;
}
// (A template: the line's type is the interpreter's own.)
template <typename IntegerLine>
[[gnu::always_inline]] inline void readLine(IntegerLine& out, const AXO_Program& program, int32_t line) {
  const int32_t first = program.lineFirstToken(line);
  out.line = line;
  out.first = first;
  out.op = program.tokenCode(first + 3);
  out.target = program.tokenValue(first);
  out.targetHint = program.nameHintAt(first);
  readOperand(out.operand[0], out.operandHint[0], program, first + 2);
  readOperand(out.operand[1], out.operandHint[1], program, first + 4);
  out.targetOperand = -1;
  for (int8_t k = 1; k >= 0; --k)
    if (out.operandHint[k] != nullptr && out.operand[k] == out.target) out.targetOperand = k;
}
}  // namespace

void AXO_Interpreter::readIntegerLine(IntegerLine& out, const AXO_Program& program, int32_t line) {
  readLine(out, program, line);
}

void AXO_Interpreter::readIntegerCondition(IntegerLine& out, const AXO_Program& program, int32_t line) {
  const int32_t first = program.lineFirstToken(line);
  out.line = line;
  out.first = first;
  out.op = program.tokenCode(first + 2);
  out.target = nullptr;
  out.targetHint = nullptr;
  out.targetOperand = -1;
  readOperand(out.operand[0], out.operandHint[0], program, first + 1);
  readOperand(out.operand[1], out.operandHint[1], program, first + 3);
}

// Flattened (as the two below): the table probes in line, the most of a loop pass of them.
[[gnu::flatten]] int32_t AXO_Interpreter::runIntegerLines(AXO_Frame& frame, AXO_ProgramLine& line,
                                                          const IntegerLine* lines, int32_t count, bool later) {
  AXO_DictType* const table = frame.plainLocalsTable();
  // Where checkNesting would raise, the general way raises it (the same for every line).
  if (table == nullptr || nesting + 1 > kMaxNesting || XPK_StackNearlyExhausted()) return 0;
  // Only a store of a new name changes the table's count.
  bool inPlace = table->replacesInPlace();
  int32_t done = 0;
  while (done < count && runIntegerLine(frame, line, table, inPlace, lines[done], later)) ++done;
  return done;
}

[[gnu::flatten]] int32_t AXO_Interpreter::runIntegerOps(AXO_Frame& frame, AXO_ProgramLine& line, const AXO_BlockOp* ops,
                                                        int32_t count, bool later) {
  AXO_DictType* const table = frame.plainLocalsTable();
  if (table == nullptr || nesting + 1 > kMaxNesting || XPK_StackNearlyExhausted()) return 0;
  const AXO_Program& program = line.program();
  bool inPlace = table->replacesInPlace();
  int32_t done = 0;
  for (; done < count; ++done) {
    const AXO_BlockOp& op = ops[done];
    if (op.integerOp == 0 || (done > 0 && op.line != ops[done - 1].line + 1)) break;
    IntegerLine l;
    readLine(l, program, op.line);
    if (!runIntegerLine(frame, line, table, inPlace, l, later)) break;
  }
  if (done > 0) line.setPosition(ops[done - 1].line + 1);
  return done;
}

[[gnu::flatten]] int AXO_Interpreter::integerCondition(AXO_Frame& frame, const IntegerLine& condition) {
  AXO_DictType* const table = frame.plainLocalsTable();
  if (table == nullptr) return -1;
  int32_t slot;
  AXO_Type* const a = peekIntegerOperand(table, condition.operand[0], condition.operandHint[0], slot);
  if (a == nullptr) return -1;
  AXO_Type* const b = peekIntegerOperand(table, condition.operand[1], condition.operandHint[1], slot);
  if (b == nullptr || nesting + 1 > kMaxNesting || XPK_StackNearlyExhausted()) return -1;
  const int64_t x = static_cast<AXO_IntType*>(a)->value(), y = static_cast<AXO_IntType*>(b)->value();
  return comparisonHolds(condition.op, x == y ? 0 : (x > y ? 1 : -1)) == 1 ? 1 : 0;
}

// NAME = A op B op C ... with every operand a plain value: what runNameStatement and evaluate do
// for it, where they borrow each operand as it is kept (plain arithmetic runs native code only,
// so nothing frees an operand meanwhile). Nothing before the first operation is visible: the
// peeks only read tables, and a non-plain value hands the line back before anything ran.
bool AXO_Interpreter::runAssignShape(AXO_Frame& frame, AXO_ProgramLine& line, int operands, bool later) {
  const AXO_Program& program = line.program();
  const int32_t first = line.firstToken();
  AXO_DictType* const table = frame.plainLocalsTable();
  AXO_Type* values[AXO_Program::kShapeMaxOperands];
  for (int k = 0; k < operands; ++k) {
    const int32_t pos = first + 2 + 2 * k;
    AXO_Type* v = program.tokenValue(pos);
    if (program.tokenCode(pos) == axotok::name)
      v = table != nullptr ? AXO_Frame::peekTable(table, v, program.nameHintAt(pos)) : nullptr;
    if (v == nullptr || !isPlainValue(v)) return false;
    values[k] = v;
  }
  // The general way takes at least one nesting level (an operand read) before any operation.
  checkNesting();
  if (operands == 2 && table != nullptr && values[0]->typeName() == kAxoIntType && values[1]->typeName() == kAxoIntType) {
    const uint8_t op = program.tokenCode(first + 3);
    if (op == axotok::plus || op == axotok::minus || op == axotok::star) {
      runIntegerAssign(frame, line, table, op, static_cast<AXO_IntType*>(values[0])->value(),
                       static_cast<AXO_IntType*>(values[1])->value(), later);
      return true;
    }
  }
  AXO_Object value;
  AXO_Type* left = values[0];
  for (int k = 1; k < operands; ++k) {
    const int32_t opPos = first + 1 + 2 * k;
    if (left == nullptr) {
      // An operation answered nothing: the general way stops at the next operator.
      line.moveToToken(opPos);
      syntaxError(line);
    }
    // A value made by the line itself that is not plain could run script code in its operation:
    // the general way takes it from the start (the work so far had no visible effect).
    if (k > 1 && !isPlainValue(left)) {
      line.moveToToken(first);
      return false;
    }
    // Errors of the operation are placed where the general way stands: after the right operand.
    line.moveToToken(opPos + 2);
    AXO_Borrowed right(values[k]);
    AXO_Object out;
    runArithmetic(program.tokenCode(opPos), left, out, right.get());
    value = std::move(out);
    left = value.get();
  }
  if (operands == 1) value = values[0];
  line.moveToToken(first + 2 * operands + 1);  // the end of the line
  if (value.isEmpty()) syntaxError(line);
  if (!isPlainValue(value.get())) {
    // Its stop query may look at the frame: the general way, in the statement's own frame.
    line.moveToToken(first);
    return false;
  }
  value.initialize();
  value->stopRequested(&frame);  // at the end of the line either way
  AXO_Borrowed name(program.tokenValue(first));
  frame.storeNameHinted(name.get(), std::move(value), program.nameHintAt(first));
  return true;
}

namespace {
// An operand of a shaped condition: a literal, or the value a plain local read finds (peekTable,
// with the hint it keeps); null otherwise.
[[gnu::always_inline]] inline AXO_Type* conditionOperand(const AXO_Program& program, AXO_DictType* table, int32_t pos) {
  AXO_Type* v = program.tokenValue(pos);
  if (program.tokenCode(pos) == axotok::name)
    v = table != nullptr ? AXO_Frame::peekTable(table, v, program.nameHintAt(pos)) : nullptr;
  return v;
}
// conditionOperand where the name's hint finds it, with nothing stored; null otherwise.
[[gnu::always_inline]] inline AXO_Type* hintedConditionOperand(const AXO_Program& program, AXO_DictType* table,
                                                               int32_t pos) {
  AXO_Type* v = program.tokenValue(pos);
  if (program.tokenCode(pos) != axotok::name) return v;
  if (table == nullptr) return nullptr;
  const int32_t slot = table->hintedSlot(v, program.nameHintAt(pos)->load(std::memory_order_relaxed));
  if (slot < 0) return nullptr;
  v = table->valueAt(slot);
  return v != nullptr && v->typeName() != kAxoCallAdapterType ? v : nullptr;  // as peekTable
}
// What the integer's own comparison answers for another integer, under a shape's operator.
[[gnu::always_inline]] inline bool integerHolds(uint8_t op, int64_t x, int64_t y) {
  return AXO_Interpreter::compareIntegers(op, x, y) == 1;  // a shape holds only the six
}
// The comparison of two values of a shaped condition that are not both integers. Out of line:
// the integers' way stays short.
[[gnu::noinline]] int32_t compareConditionOperands(AXO_Type* a, AXO_Type* b) {
  if (isPlainValue(a) && isPlainValue(b)) {
    // Plain values compare in native code only: both stay kept where they are.
    AXO_Borrowed right(b);
    return a->__cmp__(right.get());
  }
  AXO_Object left(a);
  AXO_Object right(b);
  return left->__cmp__(right);
}
}  // namespace

// (while | if) A cmp B ":" as evaluateCondition reads it. A comparison that may run script code
// gets both operands held with references of their own, as evaluate answers them.
[[gnu::noinline]] bool AXO_Interpreter::conditionShapeFully(bool& result, AXO_Frame& frame, AXO_ProgramLine& line) {
  const AXO_Program& program = line.program();
  const int32_t first = line.firstToken();
  AXO_DictType* const table = frame.plainLocalsTable();
  AXO_Type* const a = conditionOperand(program, table, first + 1);
  if (a == nullptr) return false;
  AXO_Type* const b = conditionOperand(program, table, first + 3);
  if (b == nullptr) return false;
  checkNesting();
  line.moveToToken(first + 4);  // the colon, where the general way compares
  const uint8_t op = program.tokenCode(first + 2);
  if (a->typeName() == kAxoIntType && b->typeName() == kAxoIntType) {
    result = integerHolds(op, static_cast<AXO_IntType*>(a)->value(), static_cast<AXO_IntType*>(b)->value());
    return true;
  }
  result = comparisonHolds(op, compareConditionOperands(a, b)) == 1;  // a shape holds only the six
  return true;
}

// Two integers whose names the hints find (or literals): the steps above without a probe. Anything
// else goes the full way from the start (nothing was changed: the hints are only read here).
bool AXO_Interpreter::evaluateConditionShape(bool& result, AXO_Frame& frame, AXO_ProgramLine& line) {
  const AXO_Program& program = line.program();
  const int32_t first = line.firstToken();
  AXO_DictType* const table = frame.plainLocalsTable();
  AXO_Type* const a = hintedConditionOperand(program, table, first + 1);
  AXO_Type* const b = a != nullptr ? hintedConditionOperand(program, table, first + 3) : nullptr;
  if (b == nullptr || a->typeName() != kAxoIntType || b->typeName() != kAxoIntType)
    return conditionShapeFully(result, frame, line);
  checkNesting();
  line.moveToToken(first + 4);  // the colon, where the general way compares
  result = integerHolds(program.tokenCode(first + 2), static_cast<AXO_IntType*>(a)->value(),
                        static_cast<AXO_IntType*>(b)->value());
  return true;
}

bool AXO_Interpreter::shapedCondition(bool& result, AXO_Frame& frame, AXO_TokenSource& src) {
  AXO_ProgramLine* const line = src.programLine();
  return line != nullptr && line->tokenPosition() == line->firstToken() + 1 &&
         line->program().lineShape(src.lineIndex()) == AXO_Program::shapeCondition &&
         evaluateConditionShape(result, frame, *line);
}

void AXO_Interpreter::readSequence(AXO_Object& result, AXO_Frame& frame, AXO_TokenSource& src, uint8_t closer, bool list) {
  AXO_Object holder;
  if (list) AXO_List_New(holder);
  else AXO_Tuple_New(holder);
  AXO_Advance(src);
  while (src.tokenType() != closer) {
    AXO_Object item;
    evaluate(item, frame, src, false);
    if (list) PyList_SafeCast(holder)->append(item.get());
    else PyTuple_SafeCast(holder)->append(item.get());
    if (src.tokenType() == axotok::comma) AXO_Advance(src);
    else if (src.tokenType() != closer) syntaxError(src);
  }
  AXO_Advance(src);
  result = std::move(holder);
}

void AXO_Interpreter::readDict(AXO_Object& result, AXO_Frame& frame, AXO_TokenSource& src) {
  AXO_Dictionary d;
  AXO_Advance(src);
  while (src.tokenType() != axotok::rbrace) {
    AXO_Object key, value;
    evaluate(key, frame, src, false);
    if (src.tokenType() != axotok::colon) syntaxError(src);
    AXO_Advance(src);
    if (src.tokenType() == axotok::comma || src.tokenType() == axotok::rbrace) syntaxError(src);
    evaluate(value, frame, src, false);
    d.set(key, value);
    if (src.tokenType() == axotok::comma) AXO_Advance(src);
    else if (src.tokenType() != axotok::rbrace) syntaxError(src);
  }
  AXO_Advance(src);
  result = d.getObject();
}

void AXO_Interpreter::evaluatePrimary(AXO_Object& result, AXO_Frame& frame, AXO_TokenSource& src) {
  NestingScope nest(*this);
  AXO_StackList stack;
  AXO_Object value;
  switch (src.tokenType()) {
    case axotok::name: {
      AXO_TokenName token(src);
      const AXO_Object& name = token.get();
      frame.lookupNameHinted(value, name, AXO_NameHint(src));
      if (value.isEmpty()) raiseNameError(src, name);
      AXO_Advance(src);
      break;
    }
    case axotok::string: src.getString(value); AXO_Advance(src); break;
    case axotok::number: src.getNumber(value, false); AXO_Advance(src); break;
    case axotok::none: value = AXO_None(); AXO_Advance(src); break;
    case axotok::trueValue: AXO_Object_SetTrue(value); AXO_Advance(src); break;
    case axotok::falseValue: AXO_Object_SetFalse(value); AXO_Advance(src); break;
    case axotok::minus:
      AXO_Advance(src);
      if (src.tokenType() != axotok::number) syntaxError(src);
      src.getNumber(value, true);
      AXO_Advance(src);
      break;
    case axotok::lparen: readSequence(value, frame, src, axotok::rparen, false); break;
    case axotok::lbracket: readSequence(value, frame, src, axotok::rbracket, true); break;
    case axotok::lbrace: readDict(value, frame, src); break;
    case axotok::kwDir: {
      AXO_Advance(src);
      if (src.tokenType() == axotok::lparen) {
        AXO_Advance(src);
        AXO_Object target;
        evaluate(target, frame, src, false);
        if (src.tokenType() != axotok::rparen) syntaxError(src);
        AXO_Advance(src);
        target->__dir__(value);
      } else if (src.tokenType() == axotok::lbracket) {
        // dir[] lists the top of the module tree, dir[name] the modules under one branch.
        AXO_Advance(src);
        AXO_ModuleImpl* registry = AXO_Module_Registry();
        if (registry == nullptr)
          AXO_Raise(kAxoInterpreterSource, __LINE__, "RuntimeError", "", "The module tree is not available", nullptr);
        if (src.tokenType() == axotok::rbracket) {
          registry->listPackages(value);
        } else {
          AXO_Object branch;
          evaluatePrimary(branch, frame, src);
          if (src.tokenType() != axotok::rbracket) syntaxError(src);
          registry->listModules(branch, value);
        }
        AXO_Advance(src);
      } else {
        syntaxError(src);
      }
      break;
    }
    default: syntaxError(src);
  }
  postfixes(value, frame, src, stack);
  result = std::move(value);
}

void AXO_Interpreter::postfixes(AXO_Object& value, AXO_Frame& frame, AXO_TokenSource& src, AXO_StackList& stack) {
  AXO_Type* owner = nullptr;  // the value that held the current one as an attribute (kept by the stack)
  for (;;) {
    uint8_t t = src.tokenType();
    if (t == axotok::dot) {
      AXO_Advance(src);
      if (src.tokenType() != axotok::name) syntaxError(src);
      AXO_TokenName token(src);
      const AXO_Object& name = token.get();
      AXO_ProgramLine* const line = src.programLine();
      int32_t method = -1;
      if (hasNativeMethods(value.get()) && line != nullptr && line->nextCode() == axotok::lparen &&
          (method = nativeMethodNumber(value.get(), name, AXO_NameHint(src))) >= 0) {
        // A native method called at once: the adapter the read would make lives only for the
        // call, so the call goes to the method itself. The stack fills as it would.
        AXO_Advance(src);
        AXO_Type* const target = stack.pushOwned(value);
        AXO_Object out;
        callNativeMethod(out, target, method, frame, src);
        stack.push(target);  // where the adapter would be kept
        owner = nullptr;
        value = std::move(out);
        continue;
      }
      AXO_Object attr;
      if (value.is(kAxoModuleSharedType))
        AXO_ModuleShared_GetHinted(static_cast<AXO_ModuleShared*>(value.get()), attr, name, AXO_NameHint(src));
      else if (value.is(kAxoClassType))
        AXO_Class_GetHinted(static_cast<AXO_OldClassType*>(value.get()), attr, name, AXO_NameHint(src));
      else
        value->__getattr__(attr, name, 0);
      if (attr.isEmpty()) raiseAttributeError(name);
      AXO_Advance(src);
      owner = stack.pushOwned(value);
      value = std::move(attr);
    } else if (t == axotok::lbracket) {
      AXO_Advance(src);
      AXO_Object begin, end, out;
      bool slice = false;
      if (src.tokenType() == axotok::colon) {
        slice = true;
        AXO_Advance(src);
        if (src.tokenType() == axotok::rbracket) syntaxError(src);
        AXO_Int_Set(begin, 0);
        evaluate(end, frame, src, false);
      } else {
        evaluate(begin, frame, src, false);
        if (src.tokenType() == axotok::colon) {
          slice = true;
          AXO_Advance(src);
          if (src.tokenType() == axotok::rbracket) AXO_Int_Set(end, value->__len__());
          else evaluate(end, frame, src, false);
        }
      }
      if (src.tokenType() != axotok::rbracket) syntaxError(src);
      if (slice) {
        int32_t b = static_cast<int32_t>(begin->__int__()), e = static_cast<int32_t>(end->__int__());
        AXO_Object bi, ei;
        AXO_Int_Set(bi, b);
        AXO_Int_Set(ei, e);
        value->__getslice__(out, bi, ei);
        if (out.isEmpty())
          AXO_Raise(kAxoInterpreterSource, __LINE__, "KeyError", "begin,end", "$begin:$end", "%(begin)i:%(end)i",
                    {AXO_ErrorValue::ofNumber("begin", b), AXO_ErrorValue::ofNumber("end", e)});
      } else {
        value->__getitem__(out, begin);
        if (out.isEmpty()) raiseMissingKey(src, begin);
      }
      AXO_Advance(src);
      stack.pushOwned(value);
      owner = nullptr;
      value = std::move(out);
    } else if (t == axotok::lparen) {
      AXO_Object out;
      call(out, value, owner == nullptr ? value.get() : owner, frame, src);
      stack.pushOwned(value);
      owner = nullptr;
      value = std::move(out);
    } else {
      return;
    }
  }
}

template <typename Arguments>
[[gnu::always_inline]] inline void AXO_Interpreter::runCallWith(AXO_Object& result, const AXO_Object* callee, AXO_Type* owner,
                                                                AXO_Type* target, int32_t method, AXO_Frame& frame,
                                                                AXO_TokenSource& src, Arguments&& arguments) {
  AXO_FrameBlock site(frame, AXO_Frame::callSite, blockFrames, src.lineIndex());
  const bool own = m_intCells.ownThread();
  AXO_Tuple args = takeSpare<AXO_Tuple>(m_spareArgs, m_spareArgCount, own);
  AXO_Dictionary keywords = takeSpare<AXO_Dictionary>(m_spareKeywords, m_spareKeywordCount, own);
  // The later revision has no classes: nothing is passed as "self".
  if (XPK_IsServer() && owner != nullptr && owner->typeName() == kAxoClassType) args.appendPointer(owner);
  arguments(site.frame(), args, keywords);
  // Both callers hold the callee in a local holder of their own for the whole call: it stays
  // alive whatever the call does to the names it came from.
  result.reset();
  {
    MovableMark mark{m_movableCallee, m_movableArgs};
    if (callee != nullptr) {
      m_movableCallee = callee->get();
      m_movableArgs = args.tuple();
      (*callee)->__call__(result, args, keywords);
    } else {
      target->callMethod(result, method, args, keywords);
    }
  }
  if (result.isEmpty()) result = AXO_None();
  // Kept by nobody else: the next call takes them instead of new ones.
  if (!own) return;
  if (m_spareKeywordCount < kSpareCalls && keywords.dict()->isPristine())
    m_spareKeywords[m_spareKeywordCount++] = keywords.takeObject();
  if (m_spareArgCount < kSpareCalls && args.tuple()->recycle()) m_spareArgs[m_spareArgCount++] = args.takeObject();
}

[[gnu::always_inline]] inline void AXO_Interpreter::runCall(AXO_Object& result, const AXO_Object* callee, AXO_Type* owner,
                                                            AXO_Type* target, int32_t method, AXO_Frame& frame,
                                                            AXO_TokenSource& src) {
  runCallWith(result, callee, owner, target, method, frame, src, [&](AXO_Frame& in, AXO_Tuple& args, AXO_Dictionary& keywords) {
    AXO_Advance(src);
    parseCallArguments(in, src, args, keywords);
  });
}

void AXO_Interpreter::call(AXO_Object& result, const AXO_Object& callee, AXO_Type* owner, AXO_Frame& frame,
                           AXO_TokenSource& src) {
  runCall(result, &callee, owner, nullptr, -1, frame, src);
}

void AXO_Interpreter::callNativeMethod(AXO_Object& result, AXO_Type* target, int32_t method, AXO_Frame& frame,
                                       AXO_TokenSource& src) {
  // The adapter would be the callee and the target its owner: never a class instance.
  runCall(result, nullptr, target, target, method, frame, src);
}

int32_t AXO_Interpreter::lookupNativeMethod(AXO_Type* value, const AXO_Object& name, std::atomic<int32_t>* hint,
                                            int32_t mark, int32_t kept) {
  const char* const type = value->typeName();
  // A number marked for another type, or a slot, is only a guess (each is range checked).
  const int32_t guess = kept < 0 ? kept & kMethodHintMask : kept;
  int32_t m = -1;
  if (type == kAxoStringType) m = AXO_StringType::methodNumber(name, guess);
  else if (type == kAxoListType) m = AXO_ListType::methodNumber(name, guess);
  else if (type == kAxoDictType) m = AXO_DictType::methodNumber(name, guess);
  if (m >= 0 && hint != nullptr) hint->store(mark | m, std::memory_order_relaxed);
  return m;
}

void AXO_Interpreter::parseCallArguments(AXO_Frame& frame, AXO_TokenSource& src, AXO_Tuple& args, AXO_Dictionary& keywords) {
  for (;;) {
    uint8_t t = src.tokenType();
    if (t == axotok::rparen) {
      AXO_Advance(src);
      return;
    }
    const bool positionalOnly = XPK_IsLaterRevision();  // the later revision has only positional arguments
    if (!positionalOnly && t == axotok::name && src.isAssignNext()) {
      AXO_TokenName token(src);
      AXO_Object value;
      AXO_Advance(src);
      AXO_Advance(src);
      evaluate(value, frame, src, false);
      keywords.set(token.get(), value);
    } else if (!positionalOnly && t == axotok::star) {
      AXO_Advance(src);
      bool dict = src.tokenType() == axotok::star;
      if (dict) AXO_Advance(src);
      AXO_Object value;
      evaluate(value, frame, src, false);
      if (dict) {
        AXO_DictType* d = PyDict_SafeCast(value);
        for (int32_t i = 0; i < d->capacity(); ++i)
          if (d->keyAt(i) != nullptr) keywords.set(AXO_Object(d->keyAt(i)), AXO_Object(d->valueAt(i)));
      } else {
        AXO_Iterator it(value, false);
        while (it.position() < it.end()) {
          it.next();
          args.append(it.item());
        }
      }
    } else {
      AXO_Object value;
      evaluate(value, frame, src, false);
      args.append(std::move(value));
    }
    t = src.tokenType();
    if (t == axotok::comma) AXO_Advance(src);
    else if (t != axotok::rparen) syntaxError(src);
  }
}

void AXO_Interpreter::skipToTerminator(AXO_TokenSource& src, uint8_t terminator) {
  while (src.tokenType() != terminator) {
    if (src.tokenType() == axotok::eol || src.tokenType() == axotok::eof) src.raiseSyntaxError();
    src.skipGroup();
  }
}

void AXO_Interpreter::evaluateCondition(bool& result, AXO_Object& lastLeft, AXO_Frame& frame, AXO_TokenSource& src,
                                        uint8_t terminator) {
  if (src.tokenType() == terminator) src.raiseSyntaxError();
  for (;;) {
    bool negate = false;
    if (src.tokenType() == axotok::kwNot) {
      negate = true;
      AXO_Advance(src);
    }
    evaluate(lastLeft, frame, src, false);
    bool term = false;
    uint8_t t = src.tokenType();
    if (t == terminator || t == axotok::kwAnd || t == axotok::kwOr) {
      term = lastLeft->__nonzero__();
    } else if (t == axotok::kwIn || t == axotok::kwNot) {
      bool notIn = t == axotok::kwNot;
      AXO_Advance(src);
      if (notIn) {
        if (src.tokenType() != axotok::kwIn) syntaxError(src);
        AXO_Advance(src);
      }
      AXO_Object right;
      evaluate(right, frame, src, false);
      if (right.is(kAxoDictType)) {
        AXO_Object found;
        PyDict_SafeCast(right)->find(found, lastLeft);
        term = !found.isEmpty();
      } else if (right.is(kAxoListType)) {
        int32_t n = right->__len__();
        for (int32_t i = 0; i < n && !term; ++i) {
          AXO_Object index, item;
          AXO_Int_Set(index, i);
          right->__getitem__(item, index);
          if (item && item->__cmp__(lastLeft) == 0) term = true;
        }
      } else {
        AXO_RaiseWrongType(kAxoDictType, right.typeName());
      }
      if (notIn) term = !term;
    } else if (t >= 126 && t <= 148) {
      AXO_Advance(src);
      AXO_Object right;
      // A literal that is the whole right operand is used as the stored program keeps it
      // (alive as long as the interpreter): what evaluate would answer, without count traffic.
      struct Unborrow {
        AXO_Object& held;
        bool borrowed = false;
        ~Unborrow() {
          if (borrowed) held.release();
        }
      } unborrow{right};
      AXO_ProgramLine* const line = src.programLine();
      const uint8_t r = src.tokenType();
      const uint8_t after = line != nullptr ? line->nextCode() : 0;
      if (line != nullptr && (r == axotok::number || r == axotok::string) && src.storedValue() != nullptr &&
          (after == terminator || after == axotok::kwAnd || after == axotok::kwOr)) {
        NestingScope nest(*this);
        right = AXO_Object::adopt(src.storedValue());
        unborrow.borrowed = true;
        AXO_Advance(src);
      } else {
        evaluate(right, frame, src, false);
      }
      const int holds = comparisonHolds(t, lastLeft->__cmp__(right));
      if (holds < 0) syntaxError(src);
      term = holds != 0;
    } else {
      syntaxError(src);
    }
    if (negate) term = !term;
    t = src.tokenType();
    if (t == terminator) {
      result = term;
      return;
    }
    if (t == axotok::kwAnd || t == axotok::kwOr) {
      if ((t == axotok::kwAnd && !term) || (t == axotok::kwOr && term)) {
        AXO_Advance(src);
        skipToTerminator(src, terminator);
        result = term;
        return;
      }
      AXO_Advance(src);
      continue;
    }
    src.expect(terminator);
  }
}

// ---- Compiled expressions ---------------------------------------------------------------------------
// Each step below is the general way's step for the same tokens (evaluate, evaluatePrimary,
// postfixes, runCall), in the same order, with the same holders, nesting scopes and raises.
// Within an expression only the cursor's line can be seen (tracebacks, call sites and error
// texts show the line): the cursor is moved only where a token is read from it (the errors that
// name the position, a negative number) and to the expression's end, where the caller goes on.

// NAME op INTEGER with NAME a plain local integer and op one of + - *: runExpr's steps for it
// (the local read borrowed, the literal's nesting check, the integer operation) without their
// holders. False, nothing done, for any other expression.
[[gnu::always_inline]] inline bool AXO_Interpreter::runNameIntegerOp(AXO_Object& result, AXO_Frame& frame,
                                                                    AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                                                                    int32_t at) {
  const AXO_ExprNode& chain = nodes[at];
  const AXO_ExprNode& first = nodes[at + 1];
  if (chain.count != 2 || first.kind != AXO_ExprNode::name || first.postfixes != 0) return false;
  const AXO_ExprNode& second = nodes[first.next];
  const uint8_t op = second.op;
  if (second.kind != AXO_ExprNode::constant || second.postfixes != 0 ||
      (op != axotok::plus && op != axotok::minus && op != axotok::star))
    return false;
  const AXO_Program& program = line.program();
  AXO_Type* const literal = program.tokenValue(second.pos);
  if (literal->typeName() != kAxoIntType) return false;
  AXO_Type* const left =
      frame.peekLocalHinted(AXO_Borrowed(program.tokenValue(first.pos)).get(), program.nameHintAt(first.pos));
  if (left == nullptr || left->typeName() != kAxoIntType) return false;
  checkNesting();
  // runArithmeticCompiled's integer operation, both operands known to be integers.
  const int64_t r = integerArithmetic(op, static_cast<AXO_IntType*>(left)->value(), static_cast<AXO_IntType*>(literal)->value());
  line.moveToToken(chain.end);
  AXO_Int_Set64InLine(result, r);
  return true;
}

namespace {
// The slot of the name as slotOf finds it, the hint kept as peekTable keeps it: the hint's own
// test in line, the probe a call.
[[gnu::always_inline]] inline int32_t hintedSlotOf(AXO_DictType* table, AXO_Type* name, std::atomic<int32_t>* hint) {
  const int32_t given = hint->load(std::memory_order_relaxed);
  int32_t slot = table->hintedSlot(name, given);
  if (slot < 0) [[unlikely]] {
    slot = table->slotOf(name, given);
    if (slot >= 0) hint->store(slot, std::memory_order_relaxed);
  }
  return slot;
}
// AXO_Int_Set64 with a new integer's cell taken in line, for a result made in a loop's every pass.
[[gnu::always_inline]] inline void setIntegerInLine(AXO_Object& holder, int64_t value) {
  if (value >= kAxoSmallIntMin && value <= kAxoSmallIntMax) AXO_Int_Set64(holder, value);
  else holder.holdNew(new AXO_IntType(value));
}
// The reads of an operand's attribute postfixes from `value` (a class instance at each step), each
// name read from the instance's table through its hint as AXO_Class_GetHinted reads a plain one;
// null where a step is not such a read.
[[gnu::always_inline]] inline AXO_Type* readInstanceAttributes(AXO_Type* value, const AXO_Program& program,
                                                               const AXO_ExprNode* nodes, const AXO_ExprNode& operand) {
  int32_t k = operand.firstPostfix;
  for (int i = 0; i < operand.postfixes; ++i) {
    const AXO_ExprNode& post = nodes[k];
    if (value == nullptr || value->typeName() != kAxoClassType) return nullptr;
    AXO_Type* const name = program.tokenValue(post.pos + 1);
    // A name starting with an underscore may be a special one.
    if (name == nullptr || name->typeName() != kAxoStringType || static_cast<AXO_StringType*>(name)->text()[0] == '_')
      return nullptr;
    AXO_DictType* const attributes = static_cast<AXO_OldClassType*>(value)->attributes().dict();
    const int32_t slot = hintedSlotOf(attributes, name, program.nameHintAt(post.pos + 1));
    if (slot < 0) return nullptr;
    value = attributes->valueAt(slot);
    k = post.next;
  }
  return value;
}
// AXO_Frame::peekTable in line: where it is a call of its own, its other callers' way changes.
[[gnu::always_inline]] inline AXO_Type* peekTableInLine(AXO_DictType* table, AXO_Type* name, std::atomic<int32_t>* hint) {
  const int32_t slot = hintedSlotOf(table, name, hint);
  if (slot < 0) return nullptr;
  AXO_Type* const v = table->valueAt(slot);
  return v != nullptr && v->typeName() != kAxoCallAdapterType ? v : nullptr;
}
}  // namespace

// The steps runExpr takes for such a chain: the left read borrowed (peekLocalHinted), the reads
// of peekAttributeChainAt after its nesting check, each keeping its hint as they do, then the
// operation on the two values, the cursor not moved before. A value of another kind leaves the
// rest to runExpr, which reads the same again (nothing was run). Asked by the statements that
// run a whole expression, not by runExpr: its own way stays as short for every other chain.
[[gnu::noinline, gnu::flatten]] bool AXO_Interpreter::runNameAttributeOp(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line,
                                                           const AXO_ExprNode* nodes, int32_t at) {
  const AXO_ExprNode& first = nodes[at + 1];
  const AXO_ExprNode& second = nodes[first.next];
  const AXO_Program& program = line.program();
  AXO_DictType* const table = frame.plainLocalsTable();
  if (table == nullptr) return false;
  AXO_Type* const left = peekTableInLine(table, program.tokenValue(first.pos), program.nameHintAt(first.pos));
  // Where peekAttributeChainAt's nesting scope would raise, the general way raises it.
  if (left == nullptr || !isPlainValue(left) || nesting + 1 > kMaxNesting || XPK_StackNearlyExhausted()) return false;
  AXO_Type* right = peekTableInLine(table, program.tokenValue(second.pos), program.nameHintAt(second.pos));
  right = readInstanceAttributes(right, program, nodes, second);
  if (right == nullptr || !isPlainValue(right)) return false;
  const uint8_t op = second.op;
  if (left->typeName() == kAxoIntType && right->typeName() == kAxoIntType &&
      (op == axotok::plus || op == axotok::minus || op == axotok::star)) {
    // runArithmeticCompiled's integer operation.
    const int64_t r = integerArithmetic(op, static_cast<AXO_IntType*>(left)->value(), static_cast<AXO_IntType*>(right)->value());
    line.moveToToken(nodes[at].end);
    setIntegerInLine(result, r);
    return true;
  }
  AXO_Object out;
  runArithmeticCompiled(op, left, out, AXO_Borrowed(right).get());
  line.moveToToken(nodes[at].end);
  if (out.isEmpty()) syntaxError(line);
  result = std::move(out);
  return true;
}

// runExpr's steps for two operands that both take runOperand's way: the left one held while the
// right one runs, and let go after the result is in. Asked by the statements that run a whole
// expression, as runNameAttributeOp is, with an empty holder of their own for the result.
[[gnu::noinline]] void AXO_Interpreter::runOperandPair(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line,
                                                       const AXO_ExprNode* nodes, int32_t at) {
  const AXO_ExprNode& chain = nodes[at];
  const AXO_ExprNode& first = nodes[at + 1];
  AXO_Object left;
  runCallOperand(left, frame, line, nodes, at + 1);
  const AXO_ExprNode& second = nodes[first.next];
  if (left.isEmpty()) {
    line.moveToToken(second.pos - 1);  // the operator
    syntaxError(line);
  }
  {
    AXO_Object right;
    runCallOperand(right, frame, line, nodes, first.next);
    runArithmeticCompiled(second.op, left.get(), result, right);
  }
  line.moveToToken(chain.end);
  if (result.isEmpty()) syntaxError(line);
}

// runExpr's steps for NAME op CALL where the name is a plain local (`n = n + s.find(x)`): the
// left operand held while the call runs, the call as runOperand makes it, the operation. False,
// nothing done but the hint the read keeps, when the name is not a plain local.
[[gnu::noinline]] bool AXO_Interpreter::runNameOpCall(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line,
                                                      const AXO_ExprNode* nodes, int32_t at) {
  const AXO_ExprNode& chain = nodes[at];
  const AXO_ExprNode& first = nodes[at + 1];
  const int32_t k = first.next;
  const AXO_ExprNode& operand = nodes[k];
  const AXO_Program& program = line.program();
  AXO_Type* const left = frame.peekLocalHinted(AXO_Borrowed(program.tokenValue(first.pos)).get(),
                                               program.nameHintAt(first.pos));
  if (left == nullptr || !isPlainValue(left)) return false;
  AXO_Object held(left);  // where runExpr's stack keeps it, until the result is in
  AXO_Object value;
  {
    AXO_Object right;
    if (isMethodCallOperand(nodes, operand)) runNativeMethodOperand(right, frame, line, nodes, k);
    else runOperand(right, frame, line, nodes, k);
    AXO_Object out;
    runArithmeticCompiled(operand.op, left, out, right);
    value = std::move(out);
  }
  line.moveToToken(chain.end);
  if (value.isEmpty()) syntaxError(line);
  result = std::move(value);
  return true;
}

void AXO_Interpreter::runExpr(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                              int32_t at, bool stopQuery) {
  const AXO_ExprNode& chain = nodes[at];
  const AXO_Program& program = line.program();
  const AXO_ExprNode& first = nodes[at + 1];
  if (chain.count == 1 && first.postfixes == 0 && (first.kind == AXO_ExprNode::name || first.kind == AXO_ExprNode::constant)) {
    // A lone name or literal: evaluatePrimary's steps for it, without the holders it leaves empty.
    AXO_Object value;
    {
      NestingScope nest(*this);
      if (first.kind == AXO_ExprNode::constant) {
        value = program.tokenValue(first.pos);
      } else {
        AXO_Borrowed name(program.tokenValue(first.pos));
        frame.lookupNameHinted(value, name.get(), program.nameHintAt(first.pos));
        if (value.isEmpty()) {
          line.moveToToken(first.pos);
          raiseNameError(line, name.get());
        }
      }
    }
    line.moveToToken(chain.end);
    // Stopping or not, the answer is the value.
    if (stopQuery) value->stopRequested(&frame);
    result = std::move(value);
    return;
  }
  AXO_StackList stack;
  AXO_Object value;
  AXO_Type* borrowedLeft = nullptr;
  if (first.kind == AXO_ExprNode::name && first.postfixes == 0 && chain.count > 1) {
    AXO_Borrowed name(program.tokenValue(first.pos));
    AXO_Type* v = frame.peekLocalHinted(name.get(), program.nameHintAt(first.pos));
    if (v != nullptr && isPlainValue(v)) borrowedLeft = v;
  }
  if (borrowedLeft == nullptr) {
    if (isMethodCallOperand(nodes, first)) runNativeMethodOperand(value, frame, line, nodes, at + 1);
    else runOperand(value, frame, line, nodes, at + 1);
    if (stopQuery && value && (line.moveToToken(first.end), value->stopRequested(&frame))) {
      result = std::move(value);
      return;
    }
  }
  int32_t k = first.next;
  for (int i = 1; i < chain.count; ++i) {
    const AXO_ExprNode& operand = nodes[k];
    AXO_Type* left = borrowedLeft;
    bool leftBorrowed = left != nullptr;
    borrowedLeft = nullptr;
    if (!leftBorrowed) {
      if (value.isEmpty()) {
        line.moveToToken(operand.pos - 1);  // the operator
        syntaxError(line);
      }
      left = stack.pushOwned(value);
    }
    auto secureLeft = [&] {
      if (leftBorrowed) stack.push(left);
      leftBorrowed = false;
    };
    AXO_Object right;
    AXO_Type* literal = nullptr;
    AXO_Type* local = nullptr;
    if (operand.kind == AXO_ExprNode::constant) {
      NestingScope nest(*this);
      literal = program.tokenValue(operand.pos);
      if (operand.postfixes > 0) {
        secureLeft();
        AXO_StackList postfixStack;
        AXO_Object start(literal);
        runPostfixes(start, frame, line, nodes, operand, postfixStack);
        right = std::move(start);
        literal = nullptr;
      } else {
        right = AXO_Object::adopt(literal);
      }
    } else if ((local = peekAttributeChain(*this, frame, program, nodes, operand)) != nullptr) {
      // No script code ran for it: a borrowed left operand is still held where it was read.
      if (isPlainValue(left) && isPlainValue(local)) {
        literal = local;
        right = AXO_Object::adopt(literal);  // borrowed, as a plain local is
      } else {
        right = local;
      }
    } else if (operand.kind == AXO_ExprNode::name && isPlainValue(left) && operand.postfixes == 0 &&
               (local = frame.peekLocalHinted(AXO_Borrowed(program.tokenValue(operand.pos)).get(),
                                              program.nameHintAt(operand.pos))) != nullptr &&
               isPlainValue(local)) {
      NestingScope nest(*this);
      literal = local;
      right = AXO_Object::adopt(literal);
    } else {
      secureLeft();
      runOperand(right, frame, line, nodes, k);
    }
    struct Unborrow {
      AXO_Object& held;
      bool borrowed;
      ~Unborrow() {
        if (borrowed) held.release();
      }
    } unborrow{right, literal != nullptr};
    if (leftBorrowed && (right.isEmpty() || !isPlainValue(right.get()))) secureLeft();
    AXO_Object out;
    runArithmeticCompiled(operand.op, left, out, right);
    value = std::move(out);
    k = operand.next;
  }
  line.moveToToken(chain.end);
  if (value.isEmpty()) syntaxError(line);
  result = std::move(value);
}

void AXO_Interpreter::runOperand(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                                 int32_t at) {
  const AXO_ExprNode& node = nodes[at];
  const AXO_Program& program = line.program();
  if (AXO_Type* read = peekAttributeChain(*this, frame, program, nodes, node)) {
    result = read;  // only the value read last is counted
    return;
  }
  NestingScope nest(*this);
  AXO_StackList stack;
  AXO_Object value;
  switch (node.kind) {
    case AXO_ExprNode::name: {
      AXO_Borrowed name(program.tokenValue(node.pos));
      std::atomic<int32_t>* const hint = program.nameHintAt(node.pos);
      if (node.postfixes > 0 && nodes[node.firstPostfix].kind == AXO_ExprNode::call) {
        int32_t method = -1;
        if (AXO_Type* builtins = frame.lookupCalleeHinted(value, name.get(), hint, method)) {
          // A builtin called at once: the call goes to the builtins module's method, without the
          // adapter the read would make and hold for the call alone. The stack keeps the module
          // where it would keep the adapter (which would hold the module).
          AXO_Object held(builtins);
          stack.pushOwned(held);
          if (nodes[node.firstPostfix].count <= kNativeDirectArguments)
            runCompiledNativeCall(value, builtins, method, frame, line, nodes, node.firstPostfix);
          else
            runCompiledCall(value, nullptr, builtins, builtins, method, frame, line, nodes, node.firstPostfix);
          if (node.postfixes > 1) runPostfixes(value, frame, line, nodes, node, stack, 1);
          result = std::move(value);
          return;
        }
      } else {
        frame.lookupNameHinted(value, name.get(), hint);
      }
      if (value.isEmpty()) {
        line.moveToToken(node.pos);
        raiseNameError(line, name.get());
      }
      break;
    }
    case AXO_ExprNode::constant: value = program.tokenValue(node.pos); break;
    case AXO_ExprNode::negative:
      line.moveToToken(node.pos + 1);
      line.getNumber(value, true);
      break;
    case AXO_ExprNode::none: value = AXO_None(); break;
    case AXO_ExprNode::trueValue: AXO_Object_SetTrue(value); break;
    case AXO_ExprNode::falseValue: AXO_Object_SetFalse(value); break;
    case AXO_ExprNode::sequence: {
      const bool list = program.tokenCode(node.pos) == axotok::lbracket;
      AXO_Object holder;
      if (list) AXO_List_New(holder);
      else AXO_Tuple_New(holder);
      int32_t item = at + 1;
      for (int i = 0; i < node.count; ++i) {
        AXO_Object v;
        runExpr(v, frame, line, nodes, item, false);
        if (list) PyList_SafeCast(holder)->append(v.get());
        else PyTuple_SafeCast(holder)->append(v.get());
        item = nodes[item].next;
      }
      value = std::move(holder);
      break;
    }
    case AXO_ExprNode::dict: {
      AXO_Dictionary d;
      int32_t item = at + 1;
      for (int i = 0; i < node.count; ++i) {
        AXO_Object key, v;
        runExpr(key, frame, line, nodes, item, false);
        item = nodes[item].next;
        runExpr(v, frame, line, nodes, item, false);
        item = nodes[item].next;
        d.set(key, v);
      }
      value = d.getObject();
      break;
    }
    default: syntaxError(line);  // not made by the compiler
  }
  if (node.postfixes == 1 && value.is(kAxoCodeType)) {
    // A script function called at once and nothing after: runPostfixes' steps for that call
    // alone. The holder keeps the callee for the call and lets go after the result is in.
    const AXO_ExprNode& post = nodes[node.firstPostfix];
    if (post.kind == AXO_ExprNode::call && post.count < AXO_CodeType::kDirectArguments) {
      AXO_Object out;
      runCompiledScriptCall(out, static_cast<AXO_CodeType*>(value.get()), value.get(), frame, line, nodes,
                            node.firstPostfix);
      result = std::move(out);
      return;
    }
  }
  runPostfixes(value, frame, line, nodes, node, stack);
  result = std::move(value);
}

// The name's look-up as lookupPastHint's first way finds it (the locals' hinted slot holding
// another key, the locals lacking it by its bit, the globals' slot holding it), then what
// runOperand does for a script function called at once: its nesting, the callee held for the
// call. Anything else is runOperand's (these reads stored nothing).
void AXO_Interpreter::runCallOperand(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line,
                                     const AXO_ExprNode* nodes, int32_t at) {
  const AXO_ExprNode& node = nodes[at];
  AXO_DictType* const table = frame.plainLocalsTable();
  if (node.postfixes == 1 && table != nullptr && frame.globals.get() != frame.locals.get() &&
      frame.globals.is(kAxoModuleSharedType)) {
    const AXO_ExprNode& post = nodes[node.firstPostfix];
    const AXO_Program& program = line.program();
    AXO_Type* const key = program.tokenValue(node.pos);
    const int32_t given = program.nameHintAt(node.pos)->load(std::memory_order_relaxed);
    AXO_DictType* const g = static_cast<AXO_ModuleType*>(frame.globals.get())->attributes().dict();
    if (post.kind == AXO_ExprNode::call && post.count < AXO_CodeType::kDirectArguments && key != nullptr &&
        !table->holdsAt(given, key) && table->lacksByBit(key) && g->holdsAt(given, key)) {
      AXO_Type* const v = g->valueAt(given);
      if (v != nullptr && v->typeName() == kAxoCodeType) {
        NestingScope nest(*this);
        CalleeHold callee(v);
        // An empty holder takes the result in place: nothing of it to let go after the call.
        if (result.isEmpty()) {
          runCompiledScriptCall(result, static_cast<AXO_CodeType*>(v), v, frame, line, nodes, node.firstPostfix);
          return;
        }
        AXO_Object out;
        runCompiledScriptCall(out, static_cast<AXO_CodeType*>(v), v, frame, line, nodes, node.firstPostfix);
        result.takeFrom(out);
        return;
      }
    }
  }
  runOperand(result, frame, line, nodes, at);
}

void AXO_Interpreter::runMethodCallOperand(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line,
                                           const AXO_ExprNode* nodes, int32_t at, AXO_Type* instance) {
  const AXO_ExprNode& node = nodes[at];
  const AXO_Program& program = line.program();
  const AXO_ExprNode& post = nodes[node.firstPostfix];
  AXO_Type* const key = program.tokenValue(post.pos + 1);
  std::atomic<int32_t>* const hint = program.nameHintAt(post.pos + 1);
  // AXO_Class_GetHinted's read from the instance's own table, in line; the rest goes there. A
  // read before the nesting scope: it keeps the hint and nothing else.
  AXO_Type* found = nullptr;
  if (hint != nullptr && key != nullptr && key->typeName() == kAxoStringType &&
      static_cast<AXO_StringType*>(key)->text()[0] != '_') {
    AXO_DictType* const table = static_cast<AXO_OldClassType*>(instance)->attributes().dict();
    const int32_t slot = hintedSlotOf(table, key, hint);
    if (slot >= 0) found = table->valueAt(slot);
  }
  // A call that runs no script code needs none of the holders below (nor their scope's level,
  // which the short way asks for itself).
  const bool direct = nodes[post.next].count < AXO_CodeType::kDirectArguments;
  if (found != nullptr && direct && found->typeName() == kAxoCodeType &&
      runReturnedPairAtOnce(result, static_cast<AXO_CodeType*>(found), instance, frame, line, nodes, post.next))
    return;
  NestingScope nest(*this);
  AXO_Object value(instance);  // what the name's look-up answers for a plain local
  // The holders release the method, then the instance, as the stack would.
  AXO_Borrowed token(key);
  AXO_Object method(found);
  if (method.isEmpty())
    AXO_Class_GetHinted(static_cast<AXO_OldClassType*>(instance), method, token.get(), hint);
  if (method.isEmpty()) raiseAttributeError(token.get());
  // The result's holder is a new one (runCompiledAssign's): the call fills it in place.
  if (method.is(kAxoCodeType) && direct)
    runCompiledScriptCall(result, static_cast<AXO_CodeType*>(method.get()), instance, frame, line, nodes, post.next);
  else
    runCompiledCall(result, &method, instance, nullptr, -1, frame, line, nodes, post.next);
}

// The call's steps that can be seen where its body only reads its two parameters: the operand's
// nesting level, the arguments' reads (runCompiledScriptCall's lone names, without a miss or a
// raise), the places and the depth its frames take, the body's block (enterBlock's stop, stack
// and step), then runNameAttributeOp's reads and integer operation in that frame, the
// parameters' values read where its namespace would hold them. Nothing of the call runs
// otherwise: no native sees it.
[[gnu::noinline]] bool AXO_Interpreter::runReturnedPairAtOnce(AXO_Object& result, AXO_CodeType* callee,
                                                              AXO_Type* instance, AXO_Frame& frame,
                                                              AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                                                              int32_t at) {
  // The later revision has no instances; the other ways keep frames of their own.
  if (!compiledWay || blockFrames || callee->interpreter() != this || !XPK_IsServer() || !m_intCells.ownThread())
    return false;
  const AXO_Program& body = callee->program();
  const int32_t first = body.lineFirstToken(callee->line());
  if (body.tokenCode(first) != axotok::kwReturn || body.tokenCode(first + 1) == axotok::eol) return false;
  const AXO_ExprCode* const code = body.exprCodeAt(first + 1);
  if (code == nullptr) return false;
  const AXO_ExprNode* const expr = code->nodes();
  // runCompiledReturn's requireEol past the expression.
  if (expr[0].form != AXO_ExprNode::nameAttribute || body.tokenCode(expr[0].end) != axotok::eol) return false;
  const AXO_ExprNode& name = expr[1];
  const AXO_ExprNode& operand = expr[name.next];
  const AXO_ExprNode& call = nodes[at];
  const int32_t n = call.count + 1;  // "self" first
  if (!callee->bindsKept(n, true)) return false;
  const int32_t a =
      callee->keptParameterAt(body.tokenValue(name.pos), body.nameHintAt(name.pos)->load(std::memory_order_relaxed));
  const int32_t b = callee->keptParameterAt(body.tokenValue(operand.pos),
                                            body.nameHintAt(operand.pos)->load(std::memory_order_relaxed));
  if (a < 0 || b < 0) return false;
  // The arguments, each a lone name the hint finds among the plain locals or a literal.
  AXO_Type* values[AXO_CodeType::kDirectArguments];
  values[0] = instance;
  int32_t argsEnd = -1;
  // The caller's nesting scope, then each argument's (none raises here).
  if (nesting + (call.count > 0 ? 2 : 1) > kMaxNesting) return false;
  if (call.count > 0) {
    const AXO_Program& program = line.program();
    AXO_DictType* const table = frame.plainLocalsTable();
    int32_t arg = at + 1;
    for (int32_t i = 1; i < n; ++i) {
      const AXO_ExprNode& chain = nodes[arg];
      const AXO_ExprNode& item = nodes[arg + 1];
      if (chain.count != 1 || item.postfixes != 0) return false;
      AXO_Type* v = program.tokenValue(item.pos);
      if (item.kind == AXO_ExprNode::name) {
        const int32_t given = program.nameHintAt(item.pos)->load(std::memory_order_relaxed);
        if (table == nullptr || !table->holdsAt(given, v)) return false;
        v = table->valueAt(given);
      } else if (item.kind != AXO_ExprNode::constant) {
        return false;
      }
      if (v == nullptr || v->typeName() == kAxoCallAdapterType) return false;
      values[i] = v;
      argsEnd = chain.end;
      arg = chain.next;
    }
  }
  AXO_Type* const left = values[a];
  AXO_Type* right = values[b];
  if (!isPlainValue(left) || XPK_StackNearlyExhausted()) return false;
  right = readInstanceAttributes(right, body, expr, operand);
  const uint8_t op = operand.op;
  if (right == nullptr || left->typeName() != kAxoIntType || right->typeName() != kAxoIntType ||
      (op != axotok::plus && op != axotok::minus && op != axotok::star))
    return false;
  const int64_t x = static_cast<AXO_IntType*>(left)->value(), y = static_cast<AXO_IntType*>(right)->value();
  int64_t r = 0;
  // The server's overflow raises in the call's frame.
  if (op == axotok::plus ? __builtin_add_overflow(x, y, &r)
      : op == axotok::minus ? __builtin_sub_overflow(x, y, &r)
                            : __builtin_mul_overflow(x, y, &r))
    return false;
  if (!XPK_IsRunningInline() || (m_stepLimit != 0 && m_steps + 1 > m_stepLimit) || !frame.takesCallNow(true))
    return false;
  // Done as the call would: its block counted, the cursor past the last argument.
  if (m_stepLimit != 0) ++m_steps;
  if (argsEnd >= 0) line.stepToToken(argsEnd);
  AXO_IntCellsScope cells(m_intCells);
  setIntegerInLine(result, r);
  return true;
}

void AXO_Interpreter::runPostfixes(AXO_Object& value, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                                   const AXO_ExprNode& operand, AXO_StackList& stack, int skip) {
  const AXO_Program& program = line.program();
  AXO_Type* owner = nullptr;  // the value that held the current one as an attribute (kept by the stack)
  int32_t k = operand.firstPostfix;
  for (int i = 0; i < skip; ++i) k = nodes[k].next;
  for (int i = skip; i < operand.postfixes; ++i) {
    const AXO_ExprNode& post = nodes[k];
    if (post.kind == AXO_ExprNode::attribute) {
      const int32_t namePos = post.pos + 1;
      AXO_Borrowed token(program.tokenValue(namePos));
      const AXO_Object& name = token.get();
      std::atomic<int32_t>* const hint = program.nameHintAt(namePos);
      int32_t method = -1;
      if (hasNativeMethods(value.get()) && i + 1 < operand.postfixes && nodes[post.next].kind == AXO_ExprNode::call &&
          (method = nativeMethodNumber(value.get(), name, hint)) >= 0) {
        const int32_t callAt = post.next;
        AXO_Type* const target = stack.pushOwned(value);
        AXO_Object out;
        if (nodes[callAt].count <= kNativeDirectArguments)
          runCompiledNativeCall(out, target, method, frame, line, nodes, callAt);
        else
          runCompiledCall(out, nullptr, target, target, method, frame, line, nodes, callAt);
        stack.push(target);  // where the adapter would be kept
        owner = nullptr;
        value = std::move(out);
        ++i;
        k = nodes[callAt].next;
        continue;
      }
      AXO_Object attr;
      if (value.is(kAxoModuleSharedType))
        AXO_ModuleShared_GetHinted(static_cast<AXO_ModuleShared*>(value.get()), attr, name, hint);
      else if (value.is(kAxoClassType))
        AXO_Class_GetHinted(static_cast<AXO_OldClassType*>(value.get()), attr, name, hint);
      else
        value->__getattr__(attr, name, 0);
      if (attr.isEmpty()) raiseAttributeError(name);
      owner = stack.pushOwned(value);
      value = std::move(attr);
    } else if (post.kind == AXO_ExprNode::subscript) {
      AXO_Object begin, out;
      runExpr(begin, frame, line, nodes, k + 1, false);
      value->__getitem__(out, begin);
      if (out.isEmpty()) {
        line.moveToToken(post.end - 1);  // the "]"
        raiseMissingKey(line, begin);
      }
      stack.pushOwned(value);
      owner = nullptr;
      value = std::move(out);
    } else {
      AXO_Object out;
      AXO_Type* const self = owner == nullptr ? value.get() : owner;
      if (value.is(kAxoCodeType) && post.count < AXO_CodeType::kDirectArguments)
        runCompiledScriptCall(out, static_cast<AXO_CodeType*>(value.get()), self, frame, line, nodes, k);
      else
        runCompiledCall(out, &value, self, nullptr, -1, frame, line, nodes, k);
      stack.pushOwned(value);
      owner = nullptr;
      value = std::move(out);
    }
    k = post.next;
  }
}

void AXO_Interpreter::runCompiledCall(AXO_Object& result, const AXO_Object* callee, AXO_Type* owner, AXO_Type* target,
                                      int32_t method, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                                      int32_t at) {
  const AXO_ExprNode& call = nodes[at];
  if (callee != nullptr && callee->is(kAxoCodeType) && call.count < AXO_CodeType::kDirectArguments) {
    runCompiledScriptCall(result, static_cast<AXO_CodeType*>(callee->get()), owner, frame, line, nodes, at);
    return;
  }
  // A native method's owner is its target (never a class instance: nothing to pass as "self").
  if (callee == nullptr && owner == target && call.count <= kNativeDirectArguments) {
    runCompiledNativeCall(result, target, method, frame, line, nodes, at);
    return;
  }
  runCallWith(result, callee, owner, target, method, frame, line, [&](AXO_Frame& in, AXO_Tuple& args, AXO_Dictionary&) {
    int32_t arg = at + 1;
    for (int i = 0; i < call.count; ++i) {
      AXO_Object value;
      runExpr(value, in, line, nodes, arg, false);
      args.append(std::move(value));
      arg = nodes[arg].next;
    }
  });
}

namespace {
// A native call's argument holders, made one at a time as the arguments are read (a raise drops
// only those made, last to first as a tuple's items go). A literal read for a string's method
// is lent by the program, not counted: those methods only read their arguments.
template <int32_t N>
struct NativeHolders {
  union {
    AXO_Object items[N];
  };
  int32_t count = 0;
  uint32_t lent = 0;
  NativeHolders() {}
  ~NativeHolders() {
    for (int32_t i = count; i-- > 0;) {
      if ((lent >> i) & 1u) items[i].release();
      else items[i].~AXO_Object();
    }
  }
  NativeHolders(const NativeHolders&) = delete;
  NativeHolders& operator=(const NativeHolders&) = delete;
  AXO_Object& add() { return *new (&items[count++]) AXO_Object(); }
  void lend(AXO_Type* value) {
    lent |= 1u << count;
    new (&items[count++]) AXO_Object(AXO_Object::adopt(value));
  }
  //! Counts the lent ones, for a call that may keep its arguments.
  void own() {
    for (int32_t i = 0; i < count; ++i)
      if ((lent >> i) & 1u) new (&items[i]) AXO_Object(items[i].release());
    lent = 0;
  }
};

// The methods that take their arguments from the call's holders; false when `target`'s method
// is not one of them or the arguments are not those it takes there (their errors are raised
// where the tuple is read).
[[gnu::always_inline]] inline bool callNativeDirect(AXO_Object& result, AXO_Type* target, int32_t method,
                                                    AXO_Object* args, int32_t count) {
  const char* const type = target->typeName();
  if (type == kAxoStringType) return static_cast<AXO_StringType*>(target)->callDirect(result, method, args, count);
  if (type == kAxoListType) return static_cast<AXO_ListType*>(target)->callDirect(result, method, args, count);
  if (type == kAxoModuleBuiltinType)
    return static_cast<AXO_ModuleBuiltin*>(target)->callDirect(result, method, args, count);
  return false;
}
}  // namespace

// runCallWith for a native method: the call site's block, the arguments read in it, the
// result's reset and None as there; only the tuple and keywords are left out where the method
// does without them.
void AXO_Interpreter::runCompiledNativeCall(AXO_Object& result, AXO_Type* target, int32_t method, AXO_Frame& frame,
                                            AXO_ProgramLine& line, const AXO_ExprNode* nodes, int32_t at) {
  const AXO_ExprNode& call = nodes[at];
  AXO_FrameBlock site(frame, AXO_Frame::callSite, blockFrames, line.lineIndex());
  NativeHolders<kNativeDirectArguments> held;
  AXO_Object* const values = held.items;
  const bool lends = target->typeName() == kAxoStringType;
  const int32_t n = call.count;
  int32_t arg = at + 1;
  for (int32_t i = 0; i < n; ++i) {
    const AXO_ExprNode& chain = nodes[arg];
    const AXO_ExprNode& first = nodes[arg + 1];
    if (chain.count == 1 && first.postfixes == 0 &&
        (first.kind == AXO_ExprNode::name || first.kind == AXO_ExprNode::constant)) {
      // A lone name or literal as the whole argument: runExpr's steps for it.
      {
        NestingScope nest(*this);
        const AXO_Program& program = line.program();
        if (first.kind == AXO_ExprNode::constant) {
          if (lends) held.lend(program.tokenValue(first.pos));
          else held.add() = program.tokenValue(first.pos);
        } else {
          AXO_Borrowed name(program.tokenValue(first.pos));
          site.frame().lookupNameHinted(held.add(), name.get(), program.nameHintAt(first.pos));
          if (values[i].isEmpty()) {
            line.moveToToken(first.pos);
            raiseNameError(line, name.get());
          }
        }
      }
      line.moveToToken(chain.end);
    } else if (chain.count == 1 && isMethodCallOperand(nodes, first)) {
      runNativeMethodArgument(held.add(), site.frame(), line, nodes, arg);
    } else {
      runExpr(held.add(), site.frame(), line, nodes, arg, false);
    }
    arg = chain.next;
  }
  result.reset();
  bool done;
  {
    MovableMark mark{m_movableCallee, m_movableArgs};
    done = callNativeDirect(result, target, method, values, n);
  }
  if (!done) {
    held.own();
    const bool own = m_intCells.ownThread();
    AXO_Tuple args = takeSpare<AXO_Tuple>(m_spareArgs, m_spareArgCount, own);
    AXO_Dictionary keywords = takeSpare<AXO_Dictionary>(m_spareKeywords, m_spareKeywordCount, own);
    for (int32_t i = 0; i < n; ++i) args.append(std::move(values[i]));
    {
      MovableMark mark{m_movableCallee, m_movableArgs};
      target->callMethod(result, method, args, keywords);
    }
    if (result.isEmpty()) result = AXO_None();
    if (!own) return;
    if (m_spareKeywordCount < kSpareCalls && keywords.dict()->isPristine())
      m_spareKeywords[m_spareKeywordCount++] = keywords.takeObject();
    if (m_spareArgCount < kSpareCalls && args.tuple()->recycle()) m_spareArgs[m_spareArgCount++] = args.takeObject();
    return;
  }
  if (result.isEmpty()) result = AXO_None();
  // The holders go last to first, as the tuple's items would.
}

// NAME.m(args) as a native call's argument: runExpr's steps for that lone operand, the cursor
// at its end.
[[gnu::noinline]] void AXO_Interpreter::runNativeMethodArgument(AXO_Object& result, AXO_Frame& frame,
                                                                AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                                                                int32_t at) {
  runNativeMethodOperand(result, frame, line, nodes, at + 1);
  line.moveToToken(nodes[at].end);
}

// runOperand's steps for NAME.m(args) (the nesting level, the look-up and its raise), the call
// made as runPostfixes makes it, without their stack and holders; a value without such a
// method goes through runPostfixes itself.
[[gnu::noinline]] void AXO_Interpreter::runNativeMethodOperand(AXO_Object& result, AXO_Frame& frame,
                                                               AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                                                               int32_t at) {
  const AXO_ExprNode& operand = nodes[at];
  const AXO_Program& program = line.program();
  NestingScope nest(*this);
  AXO_Object value;
  AXO_Borrowed name(program.tokenValue(operand.pos));
  frame.lookupNameHinted(value, name.get(), program.nameHintAt(operand.pos));
  if (value.isEmpty()) {
    line.moveToToken(operand.pos);
    raiseNameError(line, name.get());
  }
  const AXO_ExprNode& post = nodes[operand.firstPostfix];
  const int32_t callAt = post.next;
  AXO_Borrowed token(program.tokenValue(post.pos + 1));
  int32_t method = -1;
  if (nodes[callAt].count <= kNativeDirectArguments && hasNativeMethods(value.get()) &&
      (method = nativeMethodNumber(value.get(), token.get(), program.nameHintAt(post.pos + 1))) >= 0) {
    // The holder keeps the target for the call, where runPostfixes' stack would; the result
    // goes straight into the caller's new holder.
    runCompiledNativeCall(result, value.get(), method, frame, line, nodes, callAt);
  } else {
    AXO_StackList stack;
    runPostfixes(value, frame, line, nodes, operand, stack);
    result = std::move(value);
  }
}

namespace {
// A script call's argument holders, made one at a time as the arguments are read (each counted
// before it is filled, so a raise drops it too): a call drops only the holders it has, last to
// first as an array's would go.
struct CallHolders {
  union {
    AXO_Object items[AXO_CodeType::kDirectArguments];
  };
  int32_t count = 0;
  CallHolders() {}
  ~CallHolders() {
    for (int32_t i = count; i-- > 0;) items[i].~AXO_Object();
  }
  CallHolders(const CallHolders&) = delete;
  CallHolders& operator=(const CallHolders&) = delete;
  AXO_Object& add(AXO_Type* value) { return *new (&items[count++]) AXO_Object(value); }
};
}  // namespace

// runCallWith for a script function: the arguments are read into holders of the call's own, in
// the call site's block as there, and the function binds them from there when the call is a
// common one (AXO_CodeType::callDirect); otherwise they go into the tuple runCallWith makes.
void AXO_Interpreter::runCompiledScriptCall(AXO_Object& result, AXO_CodeType* callee, AXO_Type* owner, AXO_Frame& frame,
                                            AXO_ProgramLine& line, const AXO_ExprNode* nodes, int32_t at) {
  const AXO_ExprNode& call = nodes[at];
  AXO_FrameBlock site(frame, AXO_Frame::callSite, blockFrames, line.lineIndex());
  CallHolders held;
  AXO_Object* const values = held.items;
  // The later revision has no classes: nothing is passed as "self".
  if (XPK_IsServer() && owner != nullptr && owner->typeName() == kAxoClassType) held.add(owner);
  int32_t arg = at + 1;
  for (int i = 0; i < call.count; ++i) {
    const AXO_ExprNode& chain = nodes[arg];
    const AXO_ExprNode& first = nodes[arg + 1];
    AXO_Object& value = held.add(nullptr);
    if (chain.count == 1 && first.postfixes == 0 && first.kind == AXO_ExprNode::name) {
      // A name as the whole argument: runExpr's steps for a lone name.
      {
        NestingScope nest(*this);
        const AXO_Program& program = line.program();
        AXO_Borrowed name(program.tokenValue(first.pos));
        site.frame().lookupNameHinted(value, name.get(), program.nameHintAt(first.pos));
        if (value.isEmpty()) {
          line.moveToToken(first.pos);
          raiseNameError(line, name.get());
        }
      }
      line.moveToToken(chain.end);
    } else if (!runNameIntegerOp(value, site.frame(), line, nodes, arg)) {
      runExpr(value, site.frame(), line, nodes, arg, false);
    }
    arg = chain.next;
  }
  const int32_t n = held.count;
  // The caller holds the callee in a local holder of its own for the whole call.
  result.reset();
  // A direct call always leaves a value (runBody's None at the least).
  if (!callee->callDirect(result, values, n)) {
    const bool own = m_intCells.ownThread();
    AXO_Tuple args = takeSpare<AXO_Tuple>(m_spareArgs, m_spareArgCount, own);
    AXO_Dictionary keywords = takeSpare<AXO_Dictionary>(m_spareKeywords, m_spareKeywordCount, own);
    for (int32_t i = 0; i < n; ++i) args.append(std::move(values[i]));
    {
      MovableMark mark{m_movableCallee, m_movableArgs};
      m_movableCallee = callee;
      m_movableArgs = args.tuple();
      callee->__call__(result, args, keywords);
    }
    if (own) {
      if (m_spareKeywordCount < kSpareCalls && keywords.dict()->isPristine())
        m_spareKeywords[m_spareKeywordCount++] = keywords.takeObject();
      if (m_spareArgCount < kSpareCalls && args.tuple()->recycle()) m_spareArgs[m_spareArgCount++] = args.takeObject();
    }
    if (result.isEmpty()) result = AXO_None();
  }
}
