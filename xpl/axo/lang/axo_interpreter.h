// xpl/axo/lang/axo_interpreter.h — the interpreter: stored program, namespaces, expressions and
// statements.
//
// The language has one precedence level (left to right), parentheses always build a tuple, and
// and/or/not only appear in conditions. Statements are stored lines; blocks are the following
// lines with a greater indent.
#pragma once
#include <atomic>
#include <string>
#include <string_view>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/lang/axo_program.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_lifecycle.h"

class XPK_Exception;
class EPA_OStream;
class AXO_CodeType;

//! Brings the module `dottedName` into `moduleFrame` (whose locals are the module's namespace);
//! false when no such module exists. The module registry installs the real one.
using AXO_ImportFunction = bool (*)(AXO_Interpreter& interpreter, AXO_Frame& moduleFrame, const char* dottedName);

//! How caught exceptions become script values and back; without hooks they are exception values
//! (ExceptionType). The agent revision installs its own forms here.
struct AXO_ExceptionValueHooks {
  void (*toValue)(const XPK_Exception& exception, AXO_Object& result);
  //! Raises the exception a value holds; must not return.
  void (*raise)(const AXO_Object& value);
};
void AXO_Interpreter_SetExceptionValueHooks(const AXO_ExceptionValueHooks* hooks);
void AXO_Interpreter_ExceptionToValue(const XPK_Exception& exception, AXO_Object& result);
//! Raises the exception held by a script value again.
[[noreturn]] void AXO_Interpreter_RaiseValue(const AXO_Object& value);

class AXO_Interpreter : public AXO_Program {
 public:
  AXO_Interpreter();
  ~AXO_Interpreter() override;

  const AXO_Object& builtins() const { return m_builtins; }
  const AXO_Object& globals() const { return m_globals; }
  const AXO_Object& moduleCache() const { return m_moduleCache; }
  const AXO_Object& result() const { return m_result; }
  void setResult(const AXO_Object& value) { m_result = value; }
  bool traceFlag() const { return m_trace; }
  bool profileFlag() const { return m_profile; }
  void setProfileFlag(bool on) { m_profile = on; }
  //! Process-wide defaults that new interpreters copy (the builtin interpreter sets them).
  inline static std::atomic<bool> defaultTrace{false};
  inline static std::atomic<bool> defaultProfile{false};

  //! How bodies run: through their compiled code, or by the token walk, which stays the
  //! reference that the differential tests and fuzzer compare the compiled way with.
  enum class ExecMode : uint8_t { compiled, tokenWalk };
  inline static std::atomic<ExecMode> defaultExecMode{ExecMode::compiled};
  void setExecMode(ExecMode mode) { m_execMode = mode; }
  ExecMode execMode() const { return m_execMode; }

  // The later revision's print target: print writes there (none: output discarded); not owned.
  void setPrintTarget(EPA_OStream* target) { m_printTarget = target; }
  EPA_OStream* printTarget() const { return m_printTarget; }
  //! One blank between the items of a print line (on at creation).
  void setPrintSpaces(bool on) { m_printSpaces = on; }
  const AXO_Object& getResult() const { return m_result; }
  void setTraceFlag(bool on) { m_trace = on; }
  //! The later revision's statement budget switch (counted nowhere yet).
  bool statementsEnabled() const { return m_statements; }

  //! Stores a copy of the value under the name in the globals namespace.
  void setGlobal(const char* name, const AXO_Object& value);
  //! A copy of the value stored under "job" in the globals namespace.
  void getGlobal(AXO_Object& holder);

  //! Loads a source text and runs it as the main program in a root frame over the globals.
  void runSource(std::string_view text, const char* fileName, const char* moduleName = "__main__");
  //! Imports the named module into a root frame over the globals (through the importer).
  void runModule(const char* name);

  void evaluate(AXO_Object& result, AXO_Frame& frame, AXO_TokenSource& src, bool stopQuery);
  void evaluatePrimary(AXO_Object& result, AXO_Frame& frame, AXO_TokenSource& src);
  void evaluateCondition(bool& result, AXO_Object& lastLeft, AXO_Frame& frame, AXO_TokenSource& src, uint8_t terminator);
  void parseCallArguments(AXO_Frame& frame, AXO_TokenSource& src, AXO_Tuple& args, AXO_Dictionary& keywords);

  void runBlock(AXO_Frame& frame, AXO_TokenSource& src);
  //! runBlock for a function's body, the cursor moved to its first line `lineIndex` first.
  void runFunctionBody(AXO_Frame& frame, AXO_ProgramLine& body, int32_t lineIndex);
  //! runFunctionBody with the cursor at the start of the body's line already.
  void runFunctionBodyAtLine(AXO_Frame& frame, AXO_ProgramLine& body);
  //! The steps of both after the cursor move.
  void runBodyFromLine(AXO_Frame& frame, AXO_ProgramLine& body);
  void runStatement(AXO_Frame& frame, AXO_TokenSource& src);

  //! SyntaxError "SyntaxError: $decode".
  [[noreturn]] static void syntaxError(AXO_TokenSource& src);
  //! IndentError "Expecting indent of $need" (or "... or more").
  [[noreturn]] static void indentError(AXO_TokenSource& src, int need, bool orMore);

  static void setImporter(AXO_ImportFunction importer);
  static AXO_ImportFunction importer();

  //! Bounds the blocks (bodies, loop passes, calls) one run may enter; past it every block entry
  //! raises RuntimeError "Step limit of $limit blocks reached", so no loop outlives it, caught or
  //! not. 0, the default, sets no bound. For harnesses that run text nobody reviewed (fuzzing).
  void setStepLimit(int64_t blocks) {
    m_stepLimit = blocks;
    m_steps = 0;
  }

  //! True once for the callee that call() is invoking with `args`: that tuple is held by call()
  //! alone and emptied after the call, so the callee may move its items out. Any answer ends
  //! the mark.
  bool takeMovableArgs(const AXO_Type* callee, const AXO_TupleType* args) {
    const bool mine = m_movableCallee == callee && m_movableArgs == args && args->refCount() == 1;
    m_movableCallee = nullptr;
    m_movableArgs = nullptr;
    return mine;
  }

  //! Freed integer cells for this interpreter's next integers (installed while it runs code).
  AXO_IntCells& intCells() { return m_intCells; }

  //! Emptied locals namespaces for the next calls of this interpreter's functions.
  AXO_SpareNamespaces& spareLocals() { return m_spareLocals; }

  //! Off: every expression is read from its tokens, none runs compiled (AXO_Program::exprCodeAt);
  //! the two ways must not differ in anything a script sees, and tests compare them.
  bool compiledWay = true;

  //! On: every if, elif and else body, loop pass and call site runs in a child frame of its own
  //! (AXO_FrameBlock) instead of as a block of its frame; the two ways must not differ in
  //! anything a script sees, and tests compare them.
  bool blockFrames = false;

  //! Off: no function body runs as register code (axo_purecode.h); the two ways must not differ in
  //! anything a script sees, and tests compare them.
  bool registerCode = true;
  //! The depth of the frame of a call the register code gave up, which the general way then runs
  //! again: no register code runs inside it, at that depth and deeper (0: none).
  int32_t pureReplayDepth = 0;

  //! Bracket nesting of the expression being read (reset per script call; bounds native recursion).
  int nesting = 0;
  static constexpr int kMaxNesting = 200;
  //! An integer comparison under a shape's operator: 1 or 0, or -1 for an operator outside the six.
  [[gnu::always_inline]] static int compareIntegers(uint8_t op, int64_t x, int64_t y) {
    switch (op) {
      case axotok::eq: return x == y;
      case axotok::ne: return x != y;
      case axotok::lt: return x < y;
      case axotok::le: return x <= y;
      case axotok::gt: return x > y;
      case axotok::ge: return x >= y;
      default: return -1;
    }
  }

 private:
  friend struct AXO_PureRun;
  int64_t m_stepLimit = 0;
  int64_t m_steps = 0;
  void call(AXO_Object& result, const AXO_Object& callee, AXO_Type* owner, AXO_Frame& frame, AXO_TokenSource& src);
  //! `target.NAME(...)` with the cursor on the "(", where `method` is the number of the method
  //! the read of NAME would answer an adapter for (nativeMethodNumber): what call() does with
  //! that adapter, without making it.
  void callNativeMethod(AXO_Object& result, AXO_Type* target, int32_t method, AXO_Frame& frame, AXO_TokenSource& src);
  //! The method number under which reading `name` from `value` answers a new adapter that
  //! holds `value` and is callable by anyone (a string's, list's or dictionary's method), or -1.
  //! The name token's hint keeps the number found with the receiver's type marked above it (the
  //! token's name and the edition never change): a marked number needs no look-up by name.
  static int32_t nativeMethodNumber(AXO_Type* value, const AXO_Object& name, std::atomic<int32_t>* hint) {
    const int32_t mark = nativeMethodMark(value->typeName());
    const int32_t kept = hint != nullptr ? hint->load(std::memory_order_relaxed) : -1;
    if (mark != 0 && (kept & ~kMethodHintMask) == mark) return kept & kMethodHintMask;
    return lookupNativeMethod(value, name, hint, mark, kept);
  }
  //! Marked numbers are negative, below every slot hint (a slot, -1 or -2, or zero at the start):
  //! a slot hint never reads as a marked number, and a marked number read as a slot is refused
  //! where it is used.
  static constexpr int32_t kMethodHintShift = 24;
  static constexpr int32_t kMethodHintMask = (1 << kMethodHintShift) - 1;
  static constexpr int32_t methodMark(uint32_t kind) {
    return static_cast<int32_t>(0x80000000u | (kind << kMethodHintShift));
  }
  static int32_t nativeMethodMark(const char* type) {
    return type == kAxoStringType ? methodMark(1)
           : type == kAxoListType ? methodMark(2)
           : type == kAxoDictType ? methodMark(3)
                                  : 0;
  }
  //! nativeMethodNumber by name; the number found goes into the hint with its mark.
  static int32_t lookupNativeMethod(AXO_Type* value, const AXO_Object& name, std::atomic<int32_t>* hint, int32_t mark,
                                    int32_t kept);
  //! Whether nativeMethodNumber may answer a method for the value (a string, list or dictionary).
  static bool hasNativeMethods(const AXO_Type* value) {
    const char* type = value->typeName();
    return type == kAxoStringType || type == kAxoListType || type == kAxoDictType;
  }
  //! The call of call() and callNativeMethod(): `callee`'s __call__, or with a null callee
  //! `target`'s callMethod(method).
  void runCall(AXO_Object& result, const AXO_Object* callee, AXO_Type* owner, AXO_Type* target, int32_t method,
               AXO_Frame& frame, AXO_TokenSource& src);
  //! runCall with the argument reading given: `arguments(frame, args, keywords)` fills them
  //! while the call site's block is open (the token walk leaves the cursor after the closing
  //! parenthesis).
  template <typename Arguments>
  void runCallWith(AXO_Object& result, const AXO_Object* callee, AXO_Type* owner, AXO_Type* target, int32_t method,
                   AXO_Frame& frame, AXO_TokenSource& src, Arguments&& arguments);
  // The compiled expressions (AXO_Program::exprCodeAt): what evaluate, evaluatePrimary and
  // postfixes do for the same tokens. Only the cursor's line shows while an expression runs; it
  // stands on the exact token where one is read from it and at the expression's end.
  void runExpr(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes, int32_t at,
               bool stopQuery);
  void runOperand(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes, int32_t at);
  //! runExpr for a chain of the operandPair form, not asked to stop (runCompiledReturn asks).
  void runOperandPair(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                      int32_t at);
  //! runOperand for an operand that ends with a call: NAME(args) where the name is a script
  //! function of plain globals that the locals lack by its bit, read in place through its hint.
  //! `result` is an empty holder of runOperandPair's own.
  void runCallOperand(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                      int32_t at);
  //! For NAME.m(args), a name, one attribute read and a call, where NAME is a plain local holding
  //! a class instance: the instance (borrowed, as the look-up finds it); null otherwise.
  static AXO_Type* methodCallInstance(AXO_Frame& frame, const AXO_Program& program, const AXO_ExprNode* nodes,
                                      const AXO_ExprNode& node) {
    if (node.kind != AXO_ExprNode::name || node.postfixes != 2 ||
        nodes[node.firstPostfix].kind != AXO_ExprNode::attribute ||
        nodes[nodes[node.firstPostfix].next].kind != AXO_ExprNode::call)
      return nullptr;
    // peekLocalHinted with the hint's own test in line (a class instance is no adapter).
    AXO_DictType* const table = frame.plainLocalsTable();
    AXO_Type* const key = program.tokenValue(node.pos);
    std::atomic<int32_t>* const hint = program.nameHintAt(node.pos);
    const int32_t given = hint->load(std::memory_order_relaxed);
    AXO_Type* const v = table != nullptr && table->holdsAt(given, key)
                            ? table->valueAt(given)
                            : frame.peekLocalHinted(AXO_Borrowed(key).get(), hint);
    return v != nullptr && v->typeName() == kAxoClassType ? v : nullptr;
  }
  //! runOperand for such an operand: the attribute read and the call as runPostfixes makes them,
  //! without its walk and stack. `result` is an empty holder of the caller's own.
  void runMethodCallOperand(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                            int32_t at, AXO_Type* instance);
  //! runCompiledScriptCall for a method whose body starts with `return P op Q.a...` of two of
  //! its parameters, the call's arguments plain locals at their hints or literals: the integer
  //! result the call's frame would return, without the frame. False, nothing done, where the
  //! call could do or see more than that (another value, a refusal, a stop, the step limit).
  bool runReturnedPairAtOnce(AXO_Object& result, AXO_CodeType* callee, AXO_Type* instance, AXO_Frame& frame,
                             AXO_ProgramLine& line, const AXO_ExprNode* nodes, int32_t at);
  //! runExpr for a chain of the nameAttribute form whose two values are plain, the name a plain
  //! local: the operation on both borrowed; false (nothing done but the hints the reads keep)
  //! for other values. The stop query runExpr would make is none there (a plain left operand).
  bool runNameAttributeOp(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                          int32_t at);
  //! runExpr for a chain NAME op CALL (two operands, the second one's last postfix a call);
  //! false, nothing done, when the name is not a plain local.
  bool runNameOpCall(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes, int32_t at);
  //! runExpr for NAME op INTEGER on a local integer (a call's argument); false when it is not that.
  bool runNameIntegerOp(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes, int32_t at);
  void runPostfixes(AXO_Object& value, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                    const AXO_ExprNode& operand, AXO_StackList& stack, int skip = 0);
  void runCompiledCall(AXO_Object& result, const AXO_Object* callee, AXO_Type* owner, AXO_Type* target, int32_t method,
                       AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes, int32_t at);
  void runCompiledScriptCall(AXO_Object& result, AXO_CodeType* callee, AXO_Type* owner, AXO_Frame& frame,
                             AXO_ProgramLine& line, const AXO_ExprNode* nodes, int32_t at);
  //! runCompiledCall for `target`'s method (a string's, list's or dictionary's, or a builtin):
  //! the arguments are read into holders of the call's own, and the few common methods that
  //! take them from there do (callNativeDirect); any other call, or one with arguments they do
  //! not take, gets the argument tuple and keywords runCallWith makes.
  void runCompiledNativeCall(AXO_Object& result, AXO_Type* target, int32_t method, AXO_Frame& frame,
                             AXO_ProgramLine& line, const AXO_ExprNode* nodes, int32_t at);
  //! One argument of runCompiledNativeCall, NAME.m(args), at the chain `at`.
  void runNativeMethodArgument(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                               int32_t at);
  //! runOperand for NAME.m(args), the operand at `at`; `result` is an empty holder of the caller's own.
  void runNativeMethodOperand(AXO_Object& result, AXO_Frame& frame, AXO_ProgramLine& line, const AXO_ExprNode* nodes,
                              int32_t at);
  //! Arguments runCompiledNativeCall reads into holders (more go the way of runCompiledCall).
  static constexpr int32_t kNativeDirectArguments = 3;
  void postfixes(AXO_Object& value, AXO_Frame& frame, AXO_TokenSource& src, AXO_StackList& stack);
  void readSequence(AXO_Object& result, AXO_Frame& frame, AXO_TokenSource& src, uint8_t closer, bool list);
  void readDict(AXO_Object& result, AXO_Frame& frame, AXO_TokenSource& src);
  void skipToTerminator(AXO_TokenSource& src, uint8_t terminator);

  void runNameStatement(AXO_Frame& frame, AXO_TokenSource& src);
  //! NAME = EXPR and return EXPR with the expression compiled, the cursor on the line's first
  //! token; false (nothing read) when the line is not of that form: the general way runs it.
  bool runCompiledAssign(AXO_Frame& frame, AXO_ProgramLine& line);
  bool runCompiledReturn(AXO_Frame& frame, AXO_ProgramLine& line);
  //! NAME(args), NAME.m(args) or NAME.a.m(args) alone on its line, the arguments compiled, the
  //! value dropped; false (nothing read) for another line.
  bool runCompiledCallStatement(AXO_Frame& frame, AXO_ProgramLine& line);
  //! NAME[EXPR] = EXPR with both expressions compiled; false (nothing read) for another line.
  bool runCompiledItemStore(AXO_Frame& frame, AXO_ProgramLine& line);
  //! The checks of every block entry (shutdown, native stack, step limit).
  void enterBlock();
  //! The statements of a block from the cursor on, while lines are indented `level`: through
  //! the block's compiled ops when the interpreter runs compiled code and the block has them.
  void runLines(AXO_Frame& frame, AXO_TokenSource& src, uint8_t level);
  //! runLines by the token walk.
  void walkLines(AXO_Frame& frame, AXO_TokenSource& src, uint8_t level, bool later, AXO_ProgramLine* program);
  //! One statement of the token walk's block runner at the cursor; false: the block ends here.
  bool walkLine(AXO_Frame& frame, AXO_TokenSource& src, uint8_t level, bool later, AXO_ProgramLine* program);
  //! The block runner over compiled ops (AXO_Program::blockCodeAt), the cursor on the first
  //! op's line: what walkLines does there, with the dispatch and the static checks done once.
  void runBlockCode(AXO_Frame& frame, AXO_ProgramLine& line, const AXO_BlockCode& code, uint8_t level, bool later);
  //! What runIf and runWhile do for a statement of the op's form, the cursor on its first token.
  void runShapedIf(AXO_Frame& frame, AXO_ProgramLine& line, const AXO_BlockOp& op);
  void runShapedBody(AXO_Frame& frame, AXO_ProgramLine& line);
  //! A shaped if's body that only returns a name or literal, returned from in place.
  bool returnOperandAtOnce(AXO_Frame& frame, const AXO_Program& program, int32_t bodyLine);
  void runShapedWhile(AXO_Frame& frame, AXO_ProgramLine& line, const AXO_BlockOp& op);
  struct IntegerLine;
  //! runBlockCode for a block of at most kIntegerRunMax ops, each of a statement that starts
  //! with a name, with `lines` read for its integer lines (a line of -1 for the others).
  void runNameBody(AXO_Frame& frame, AXO_ProgramLine& line, const AXO_BlockCode& code, const IntegerLine* lines,
                   uint8_t level, bool later);
  //! runCompiledCallStatement or runCompiledItemStore as the line's second token asks.
  bool runCallOrItemStore(AXO_Frame& frame, AXO_ProgramLine& line);
  //! One pass of a loop body in `frame`; true when it ended the loop (break, or unwinding).
  bool runLoopPass(AXO_Frame& frame, AXO_TokenSource& src);
  //! The short ways for lines of a known shape (AXO_Program::LineShape), with the cursor at the
  //! line's first token (a condition: the token after the keyword); `later`: the edition's
  //! XPK_IsLaterRevision(). False when a value does not
  //! suit them: nothing was done yet, the general way runs the line instead. They do what the
  //! general way does: same values, same order, same errors.
  bool runAssignShape(AXO_Frame& frame, AXO_ProgramLine& line, int operands, bool later);
  bool evaluateConditionShape(bool& result, AXO_Frame& frame, AXO_ProgramLine& line);
  //! evaluateConditionShape with the operands' look-ups probing where a hint misses.
  bool conditionShapeFully(bool& result, AXO_Frame& frame, AXO_ProgramLine& line);
  void runIntegerAssign(AXO_Frame& frame, AXO_ProgramLine& line, AXO_DictType* table, uint8_t op, int64_t x, int64_t y,
                        bool later);
  //! A line of the form AXO_BlockOp::integerOp marks, or a shaped condition, read from its
  //! tokens once: the parts' values and name hints (a null hint: a literal). Tokens never change
  //! once stored, and a hint of arrays a growth replaced stays valid (only stale).
  struct IntegerLine {
    int32_t line, first;
    uint8_t op;  //!< + - *, or the comparison
    AXO_Type* target;
    std::atomic<int32_t>* targetHint;
    AXO_Type* operand[2];
    std::atomic<int32_t>* operandHint[2];
    int8_t targetOperand;  //!< the operand that is the target's name (-1: none)
  };
  //! The most integer lines a loop reads once for its passes.
  static constexpr int32_t kIntegerRunMax = 8;
  static void readIntegerLine(IntegerLine& out, const AXO_Program& program, int32_t line);
  static void readIntegerCondition(IntegerLine& out, const AXO_Program& program, int32_t line);
  //! The lines in order, each run as runAssignShape runs it for two integers, the cursor on the
  //! first one's line and not moved (where something may read it, it is put where the general
  //! way has it). Answers how many ran: the next one is left to the general way, nothing done.
  int32_t runIntegerLines(AXO_Frame& frame, AXO_ProgramLine& line, const IntegerLine* lines, int32_t count, bool later);
  //! One of them in the locals' table `table` (`inPlace`: its replacesInPlace, kept by the line);
  //! false: left to the general way, nothing done.
  bool runIntegerLine(AXO_Frame& frame, AXO_ProgramLine& line, AXO_DictType* table, bool& inPlace, const IntegerLine& l,
                      bool later);
  //! runIntegerLines over `ops` from the first on, while they are integer lines (integerOp) of
  //! consecutive lines; when any ran, the cursor is at the start of the line after the last.
  int32_t runIntegerOps(AXO_Frame& frame, AXO_ProgramLine& line, const AXO_BlockOp* ops, int32_t count, bool later);
  //! What evaluateConditionShape answers for the condition when both operands are integers (1
  //! holds, 0 not); -1 otherwise, nothing done. The cursor is not moved: the caller moves it
  //! before anything can read it.
  int integerCondition(AXO_Frame& frame, const IntegerLine& condition);
  //! integerCondition where each name's hint finds it (nothing stored), in line; -1 otherwise.
  int hintedIntegerCondition(AXO_Frame& frame, const IntegerLine& condition);
  //! A compound header's condition the short way when the line has that shape (the cursor just
  //! after the keyword); false: nothing was read.
  bool shapedCondition(bool& result, AXO_Frame& frame, AXO_TokenSource& src);
  //! The bracket nesting bound and native stack check of one more operand level.
  void checkNesting();
  void runIf(AXO_Frame& frame, AXO_TokenSource& src);
  void runWhile(AXO_Frame& frame, AXO_TokenSource& src);
  void runFor(AXO_Frame& frame, AXO_TokenSource& src);
  void runWith(AXO_Frame& frame, AXO_TokenSource& src);
  void runTry(AXO_Frame& frame, AXO_TokenSource& src);
  void runDef(AXO_Frame& frame, AXO_TokenSource& src);
  void runUsing(AXO_Frame& frame, AXO_TokenSource& src);
  void runImport(AXO_Frame& frame, AXO_TokenSource& src);
  void runFrom(AXO_Frame& frame, AXO_TokenSource& src);
  void runPrint(AXO_Frame& frame, AXO_TokenSource& src);
  void runDel(AXO_Frame& frame, AXO_TokenSource& src);
  void runRaise(AXO_Frame& frame, AXO_TokenSource& src);
  // The agent's and remote scanner's statements (axo_statement_later.cpp).
  void runPrintLater(AXO_Frame& frame, AXO_TokenSource& src);
  void runInterpreterStatement(AXO_Frame& frame, AXO_TokenSource& src);
  void runTraceStatement(AXO_Frame& frame, AXO_TokenSource& src);
  void writePrint(std::string_view text);
  void importModule(AXO_Frame& frame, const AXO_Object& ns, const std::string& dotted, bool missingOk,
                    AXO_TokenSource& src);
  //! Moves to the line after a compound header and requires the body to be indented more.
  void enterBody(AXO_TokenSource& src, uint8_t headerIndent);
  static void skipBody(AXO_TokenSource& src, uint8_t headerIndent);

  AXO_Object m_builtins;
  AXO_Object m_globals;
  AXO_Object m_moduleCache;
  AXO_Object m_result;
  AXO_Object m_moduleKey;  //!< "__module__"
  AXO_Object m_aspectKey;  //!< "__aspect__"
  AXO_Object m_stdoutKey;  //!< "__stdout__"
  AXO_Object m_tlsKey;     //!< "tls"
  AXO_Object m_loggerKey;  //!< "exception_logger"
  //! Slot hints of the try's reads of "tls" (globals, builtins' tried names) and of its logger.
  std::atomic<int32_t> m_tlsHints[3] = {-1, -1, -1};
  // Argument tuples and keyword dictionaries of calls that nothing kept, ready for the next
  // calls of the interpreter's own thread (several: calls nest, as in f(g(x)) and recursion).
  static constexpr int kSpareCalls = 16;
  AXO_Object m_spareArgs[kSpareCalls];
  AXO_Object m_spareKeywords[kSpareCalls];
  int m_spareArgCount = 0;
  int m_spareKeywordCount = 0;
  const AXO_Type* m_movableCallee = nullptr;
  const AXO_TupleType* m_movableArgs = nullptr;
  AXO_SpareNamespaces m_spareLocals;
  AXO_IntCells m_intCells;
  bool m_trace = defaultTrace.load(std::memory_order_relaxed);
  bool m_profile = defaultProfile.load(std::memory_order_relaxed);
  ExecMode m_execMode = defaultExecMode.load(std::memory_order_relaxed);
  EPA_OStream* m_printTarget = nullptr;
  bool m_printSpaces = true;
  bool m_printLineOpen = false;  //!< an item was written on the current print line
  bool m_statements = true;
};

//! Process-wide values of the interpreter (shared singletons, small integers); idempotent.
void AXO_Interpreter_Start();
void AXO_Interpreter_Stop();
void AXO_Interpreter_LifeCycle(bool start, const char* text, EPA_LifeCycleFunction function);
//! The raiser integer division uses: "SafeIntDivideByZero" with an empty message.
[[noreturn]] void AXO_Interpreter_RaiseDivideByZero();
