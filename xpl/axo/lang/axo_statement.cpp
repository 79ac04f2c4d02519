// xpl/axo/lang/axo_statement.cpp — the block runner and every statement of the language.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "xpl/axo/lang/axo_builtin.h"
#include "xpl/axo/lang/axo_function.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_integerline.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_running.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
const char kAxoStatementSource[] = "axo_statement.cpp";

void requireEol(AXO_TokenSource& src) {
  if (src.tokenType() != axotok::eol) AXO_Interpreter::syntaxError(src);
}

void appendDecorator(AXO_Frame& frame, const AXO_Object& value) {
  AXO_Object& pending = frame.pendingDecorators();
  if (pending.isEmpty()) AXO_List_New(pending, 3);
  AXO_List_Append(pending, value);
}

//! Case-blind comparison of an except clause's name with the exception's class.
bool sameClass(const char* a, const char* b) {
  if (a == b) return true;  // the server's program keeps one string per name
  // Equal bytes fold alike: the case is compared only where they differ.
  for (; *a == *b; ++a, ++b)
    if (*a == 0) return true;
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (*a != *b && std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == 0 && *b == 0;
}
//! A clause naming "Exception" takes every exception (its first letter rules most names out).
inline bool isException(const char* name) { return name[0] == 'E' && std::strcmp(name, "Exception") == 0; }
// The errors of a statement that starts with a name, from one place for both ways of running it.
[[noreturn, gnu::noinline]] void raiseStatementNameError(AXO_TokenSource& src, const AXO_Object& name) {
  XPK_Trace trace;
  src.traceLocation();
  AXO_Raise(kAxoStatementSource, __LINE__, "NameError", "name", "There is no variable named '$name'",
            "There is no variable named '%(name)s'", {AXO_ErrorValue::ofText("name", name.cString())});
}
[[noreturn, gnu::noinline]] void raiseStatementAttributeError(const AXO_Object& name) {
  AXO_Raise(kAxoStatementSource, __LINE__, "AttributeError", "key", "$key", "%(key)s",
            {AXO_ErrorValue::ofText("key", name.cString())});
}
}  // namespace

void AXO_Interpreter::skipBody(AXO_TokenSource& src, uint8_t headerIndent) {
  AXO_ProgramLine* const line = src.programLine();
  while (src.tokenType() != axotok::eof && (src.tokenType() == axotok::eol || src.indent() > headerIndent)) {
    // From the start of a line indented more than the header, its whole block goes (every line
    // of it is indented at least as much); past a line's start, or on an empty one, that line.
    const int32_t end = line != nullptr && src.tokenType() != axotok::eol && line->tokenPosition() == line->firstToken()
                            ? line->program().blockEnd(line->lineIndex())
                            : -1;
    if (line != nullptr && end > line->lineIndex()) line->setPosition(end);
    else AXO_AdvanceLine(src);
  }
}

void AXO_Interpreter::enterBody(AXO_TokenSource& src, uint8_t headerIndent) {
  requireEol(src);
  AXO_AdvanceLine(src);
  if (src.tokenType() == axotok::eof || src.indent() <= headerIndent) indentError(src, headerIndent + 2, true);
}

// ---- Block runner ----------------------------------------------------------------------------------

namespace {
// A frame running statements names its token source while it runs, so that an error raised by a
// value operation (which knows no script position) is placed at the statement being run.
struct BodyScope {
  BodyScope(AXO_Frame& frame, AXO_TokenSource& src) : m_frame(frame), m_set(frame.body == nullptr) {
    if (m_set) frame.body = &src;
  }
  ~BodyScope() {
    if (m_set) m_frame.body = nullptr;
  }
  AXO_Frame& m_frame;
  bool m_set;
};
}  // namespace

// A raise caught by a try of the same frame and source comes back to the try in this slot
// instead of as a native throw (the throw and unwind cost more than the rest of the statement).
// Every statement that hands the slot to a body returns at once when it is set, before moving
// the source, so the try sees the state of the raise and builds the exception from it only when
// something reads more than its class.
struct AXO_PendingRaise {
  AXO_TokenSource* src = nullptr;  //!< only a raise on this source takes the slot
  //! An exception an inner try passed on, complete.
  std::optional<XPK_Exception> exception;
  //! Or a raise statement's class and message, the exception not built yet: a message that was
  //! a string value is kept as that value (its text is what AXO_Object_AsString copies).
  bool raised = false;
  AXO_Object className, messageValue;
  std::string message;
  const char* messageText() const { return messageValue ? messageValue->cString() : message.c_str(); }
};

namespace {
inline bool raisePending(const AXO_Frame& frame) {
  return frame.catchSlot != nullptr && (frame.catchSlot->raised || frame.catchSlot->exception.has_value());
}
// The source line a raise statement's exception names; the same whether it is thrown at once or
// built when a try of the same frame reads it.
constexpr int kRaiseStatementLine = __LINE__;
}  // namespace

namespace {
[[noreturn, gnu::noinline, gnu::cold]] void raiseStopped() {
  AXO_Raise(kAxoStatementSource, __LINE__, "SystemExit", "", "", nullptr);
}
[[noreturn, gnu::noinline, gnu::cold]] void raiseStackDepth() {
  AXO_Raise(kAxoStatementSource, __LINE__, "RuntimeError", "", "Maximum stack depth exceded", nullptr);
}
[[noreturn, gnu::noinline, gnu::cold]] void raiseStepLimit(int64_t limit) {
  AXO_Raise(kAxoStatementSource, __LINE__, "RuntimeError", "limit", "Step limit of $limit blocks reached",
            "Step limit of %(limit)i blocks reached", {AXO_ErrorValue::ofNumber("limit", limit)});
}
}  // namespace

// In line: every block and loop pass asks.
inline void AXO_Interpreter::enterBlock() {
  if (!XPK_IsRunningInline()) raiseStopped();
  if (XPK_StackNearlyExhausted()) raiseStackDepth();
  if (m_stepLimit != 0 && ++m_steps > m_stepLimit) raiseStepLimit(m_stepLimit);
}

void AXO_Interpreter::runBlock(AXO_Frame& frame, AXO_TokenSource& src) {
  BodyScope named(frame, src);
  enterBlock();
  runLines(frame, src, src.indent());
}

[[gnu::always_inline]] inline void AXO_Interpreter::runBodyFromLine(AXO_Frame& frame, AXO_ProgramLine& body) {
  // The call made `body` its frame's body already (what runBlock's scope would do here), so the
  // block code is the last step.
  enterBlock();
  // A body that starts by returning: what runLines does for that line, without the walk.
  if (body.tokenType() == axotok::kwReturn && compiledWay && runCompiledReturn(frame, body)) return;
  // The cursor is at the start of the body's first line, at the body's indent: runLines goes to
  // the block code at once when there is one.
  if (m_execMode == ExecMode::compiled && body.tokenType() != axotok::eof) {
    if (const AXO_BlockCode* code = body.program().blockCodeAt(body.lineIndex())) {
      runBlockCode(frame, body, *code, body.indent(), XPK_IsLaterRevision());
      return;
    }
  }
  runLines(frame, body, body.indent());
}

void AXO_Interpreter::runFunctionBody(AXO_Frame& frame, AXO_ProgramLine& body, int32_t lineIndex) {
  body.moveToLine(lineIndex);
  runBodyFromLine(frame, body);
}

void AXO_Interpreter::runFunctionBodyAtLine(AXO_Frame& frame, AXO_ProgramLine& body) { runBodyFromLine(frame, body); }

// One pass of a loop body, in a loop block of `frame`.
bool AXO_Interpreter::runLoopPass(AXO_Frame& frame, AXO_TokenSource& src) {
  AXO_FrameBlock pass(frame, AXO_Frame::loop, blockFrames);
  runBlock(pass.frame(), src);
  return pass.endsLoop();
}

[[gnu::always_inline]] inline bool AXO_Interpreter::walkLine(AXO_Frame& frame, AXO_TokenSource& src, uint8_t level,
                                                             bool later, AXO_ProgramLine* program) {
  uint8_t t = src.tokenType();
  if (t == axotok::eol) {
    AXO_AdvanceLine(src);
    return true;
  }
  if (t == axotok::kwBreak) {
    frame.breakLoop();
    return false;
  }
  if (t == axotok::kwContinue) {
    frame.continueLoop();
    return false;
  }
  if (src.indent() > level) indentError(src, level, false);
  if (later) {
    // The later revision has no decorators, using, class, with or assert; 72 is "interpreter".
    if (t == axotok::at || t == axotok::kwUsing || t == axotok::kwClass || t == axotok::kwAssert) syntaxError(src);
    if (t == axotok::kwInterpreter) {
      runInterpreterStatement(frame, src);
      if (frame.levelUnwinding()) return false;
      return true;
    }
    if (t == axotok::kwTrace) {
      runTraceStatement(frame, src);
      AXO_AdvanceLine(src);
      return true;
    }
  }
  switch (t) {
    case axotok::at:
      runStatement(frame, src);
      AXO_AdvanceLine(src);
      break;
    case axotok::kwDef: runDef(frame, src); break;
    case axotok::kwTry: runTry(frame, src); break;
    case axotok::kwUsing: runUsing(frame, src); break;
    case axotok::kwIf: runIf(frame, src); break;
    case axotok::kwWhile: runWhile(frame, src); break;
    case axotok::kwFor: runFor(frame, src); break;
    case axotok::kwWith: runWith(frame, src); break;
    case axotok::kwClass:
      // A class line has no effect; the token after the name is dispatched as a statement.
      AXO_Advance(src);
      if (src.tokenType() != axotok::name) syntaxError(src);
      AXO_Advance(src);
      if (src.tokenType() != axotok::eol) syntaxError(src);
      AXO_AdvanceLine(src);
      break;
    case axotok::kwReturn:
      if (program != nullptr && compiledWay && runCompiledReturn(frame, *program)) return false;
      runStatement(frame, src);
      return false;
    case axotok::kwRaise:
      runStatement(frame, src);
      return false;
    case axotok::name:
      if (program != nullptr && program->tokenPosition() == program->firstToken()) {
        const uint8_t shape = program->program().lineShape(src.lineIndex());
        if ((shape & 3) == AXO_Program::shapeAssign && runAssignShape(frame, *program, shape >> 2, later)) {
          AXO_AdvanceLine(src);
          break;
        }
        if (compiledWay && program->nextCode() == axotok::assign && runCompiledAssign(frame, *program)) {
          AXO_AdvanceLine(src);
          break;
        }
      }
      runStatement(frame, src);
      AXO_AdvanceLine(src);
      break;
    case axotok::string: case axotok::kwImport: case axotok::kwFrom: case axotok::kwExec:
    case axotok::kwAssert: case axotok::kwPrint: case axotok::kwPass: case axotok::kwDel:
      runStatement(frame, src);
      AXO_AdvanceLine(src);
      break;
    default: syntaxError(src);
  }
  return !(frame.levelUnwinding() || raisePending(frame));
}

void AXO_Interpreter::walkLines(AXO_Frame& frame, AXO_TokenSource& src, uint8_t level, bool later,
                                AXO_ProgramLine* program) {
  while (src.tokenType() != axotok::eof && src.indent() >= level)
    if (!walkLine(frame, src, level, later, program)) return;
}

void AXO_Interpreter::runLines(AXO_Frame& frame, AXO_TokenSource& src, uint8_t level) {
  const bool later = XPK_IsLaterRevision();
  AXO_ProgramLine* const program = src.programLine();
  if (m_execMode == ExecMode::compiled && program != nullptr && src.tokenType() != axotok::eof &&
      src.indent() == level && program->tokenPosition() == program->firstToken()) {
    if (const AXO_BlockCode* code = program->program().blockCodeAt(src.lineIndex())) {
      runBlockCode(frame, *program, *code, level, later);
      return;
    }
  }
  walkLines(frame, src, level, later, program);
}

// The ops stand for the lines at the block's indent, in order: after each statement the cursor
// is at the start of the next op's line, or the walk takes the rest of the block (it ends it
// or raises what it raises there).
void AXO_Interpreter::runBlockCode(AXO_Frame& frame, AXO_ProgramLine& line, const AXO_BlockCode& code, uint8_t level,
                                   bool later) {
  const AXO_BlockOp* const ops = code.ops();
  const int32_t n = code.opCount;
  int32_t i = 0;
  for (;;) {
    const int32_t at = line.lineIndex();
    if (i >= n || ops[i].line != at) {
      // Past the last op the block ends where the walk's loop would (or the walk raises there).
      if (i >= n && (line.tokenType() == axotok::eof || line.indent() < level)) return;
      const AXO_BlockOp* found =
          std::lower_bound(ops, ops + n, at, [](const AXO_BlockOp& op, int32_t l) { return op.line < l; });
      i = static_cast<int32_t>(found - ops);
      if (i >= n || ops[i].line != at) {
        walkLines(frame, line, level, later, &line);
        return;
      }
    }
    if (line.tokenPosition() != line.firstToken()) {
      walkLines(frame, line, level, later, &line);
      return;
    }
    const AXO_BlockOp& op = ops[i++];
    switch (op.kind) {
      case AXO_BlockOp::name:
        if (op.integerOp != 0) {
          if (const int32_t done = runIntegerOps(frame, line, &op, n - i + 1, later); done > 0) {
            i += done - 1;
            break;
          }
        }
        if ((op.shape & 3) == AXO_Program::shapeAssign && runAssignShape(frame, line, op.shape >> 2, later)) {
          line.nextLine();
          break;
        }
        if (compiledWay && line.nextCode() == axotok::assign && runCompiledAssign(frame, line)) {
          line.nextLine();
          break;
        }
        if (compiledWay && (line.nextCode() == axotok::dot || line.nextCode() == axotok::lparen) &&
            runCompiledCallStatement(frame, line)) {
          line.nextLine();
          break;
        }
        if (compiledWay && line.nextCode() == axotok::lbracket && runCompiledItemStore(frame, line)) {
          line.nextLine();
          break;
        }
        runStatement(frame, line);
        line.nextLine();
        break;
      case AXO_BlockOp::ret:
        if (compiledWay && runCompiledReturn(frame, line)) return;
        runStatement(frame, line);
        return;
      case AXO_BlockOp::ifShaped:
        runShapedIf(frame, line, op);
        break;
      case AXO_BlockOp::whileShaped:
        runShapedWhile(frame, line, op);
        break;
      default:
        if (!walkLine(frame, line, level, later, &line)) return;
        continue;
    }
    if (frame.levelUnwinding() || raisePending(frame)) return;
  }
}

void AXO_Interpreter::runStatement(AXO_Frame& frame, AXO_TokenSource& src) {
  if (XPK_IsLaterRevision()) {
    const uint8_t t = src.tokenType();
    if (t == axotok::at || t == axotok::kwUsing || t == axotok::kwAssert || t == axotok::kwInterpreter) syntaxError(src);
    if (t == axotok::kwTrace) {
      runTraceStatement(frame, src);
      return;
    }
  }
  switch (src.tokenType()) {
    case axotok::name: runNameStatement(frame, src); break;
    case axotok::string:
    case axotok::kwPass: break;
    case axotok::at: {
      AXO_Advance(src);
      AXO_Object value;
      evaluate(value, frame, src, false);
      value.initialize();
      appendDecorator(frame, value);
      break;
    }
    case axotok::kwUsing: runUsing(frame, src); break;
    case axotok::kwImport: runImport(frame, src); break;
    case axotok::kwFrom: runFrom(frame, src); break;
    case axotok::kwExec: {
      AXO_Advance(src);
      AXO_Object value;
      evaluate(value, frame, src, false);
      AXO_StringType* text = PyString_SafeCast(value);
      AXO_Tokenizer line;
      line.setLineIndex(src.lineIndex());
      line.setLine(text->view());
      line.nextToken();
      runStatement(frame, line);
      break;
    }
    case axotok::kwRaise: runRaise(frame, src); break;
    case axotok::kwReturn: {
      AXO_Advance(src);
      AXO_Object value;
      if (src.tokenType() != axotok::eol) evaluate(value, frame, src, false);
      requireEol(src);
      frame.setReturnValue(std::move(value));
      break;
    }
    case axotok::kwAssert: {
      AXO_Advance(src);
      bool ok = false;
      AXO_Object left;
      evaluateCondition(ok, left, frame, src, axotok::eol);
      if (!ok) {
        std::string lhs = left.isEmpty() ? std::string() : AXO_Object_AsString(left);
        XPK_Trace trace;
        src.traceLocation();
        AXO_Raise(kAxoStatementSource, __LINE__, "AssertionError", "lhs", "Assertion LHS: $lhs", "Assertion LHS: %(lhs)s",
                  {AXO_ErrorValue::ofText("lhs", lhs.c_str())});
      }
      break;
    }
    case axotok::kwPrint: runPrint(frame, src); break;
    case axotok::kwDel: runDel(frame, src); break;
    case axotok::kwBreak: frame.breakLoop(); break;
    case axotok::kwContinue: frame.continueLoop(); break;
    default: syntaxError(src);
  }
}

// ---- Assignment and call statements ----------------------------------------------------------------

namespace {
// Values whose initialize slot and stop query are the base type's (nothing to run, never a stop).
[[gnu::always_inline]] inline bool runsNoValueSlots(const AXO_Type* v) {
  const char* t = v->typeName();
  return t == kAxoIntType || t == kAxoFloatType || t == kAxoStringType;
}
// storeNameHinted of an assignment's value, its common store in line.
[[gnu::always_inline]] inline void storeAssigned(AXO_Frame& frame, AXO_Type* target, AXO_Object& value,
                                                 std::atomic<int32_t>* hint) {
  if (frame.storeAtHint(target, value, hint)) return;
  AXO_Borrowed name(target);
  frame.storeNameHinted(name.get(), std::move(value), hint);
}
}  // namespace

// NAME = EXPR with the expression compiled: what runNameStatement does for it, without reading
// the statement's tokens one by one to reach the expression.
bool AXO_Interpreter::runCompiledAssign(AXO_Frame& frame, AXO_ProgramLine& line) {
  const AXO_Program& program = line.program();
  const int32_t first = line.firstToken();
  AXO_Type* const target = program.tokenValue(first);
  if (target == nullptr) return false;
  const AXO_ExprCode* const code = program.exprCodeAt(first + 2);
  if (code == nullptr) return false;
  line.stepToToken(first + 2);
  AXO_Object value;
  const AXO_ExprNode* const nodes = code->nodes();
  AXO_Type* const instance = nodes[0].count == 1 ? methodCallInstance(frame, program, nodes, nodes[1]) : nullptr;
  if (instance != nullptr) {
    // runExpr's steps for that one operand.
    runMethodCallOperand(value, frame, line, nodes, 1, instance);
    if (value && runsNoValueSlots(value.get())) {
      // The two stop queries and the initialize slot below are the base type's: nothing runs.
      line.stepToToken(nodes[0].end);
      requireEol(line);
      storeAssigned(frame, target, value, program.nameHintAt(first));
      return true;
    }
    if (!value || (line.moveToToken(nodes[1].end), !value->stopRequested(&frame))) {
      line.moveToToken(nodes[0].end);
      if (value.isEmpty()) syntaxError(line);
    }
  } else if (nodes[0].form != AXO_ExprNode::nameAttribute || !runNameAttributeOp(value, frame, line, nodes, 0)) {
    if (nodes[0].form != AXO_ExprNode::nameCall || !runNameOpCall(value, frame, line, nodes, 0))
      runExpr(value, frame, line, nodes, 0, true);
  }
  value.initialize();
  if (!value->stopRequested(&frame)) requireEol(line);
  storeAssigned(frame, target, value, program.nameHintAt(first));
  return true;
}

// return EXPR with the expression compiled, as the return statement runs it.
bool AXO_Interpreter::runCompiledReturn(AXO_Frame& frame, AXO_ProgramLine& line) {
  const int32_t at = line.firstToken() + 1;
  if (line.tokenPosition() != at - 1 || line.program().tokenCode(at) == axotok::eol) return false;
  const AXO_ExprCode* const code = line.program().exprCodeAt(at);
  if (code == nullptr) return false;
  line.moveToToken(at);
  AXO_Object value;
  const AXO_ExprNode* const nodes = code->nodes();
  if (nodes[0].form == AXO_ExprNode::operandPair)
    runOperandPair(value, frame, line, nodes, 0);
  else if (nodes[0].form != AXO_ExprNode::nameAttribute || !runNameAttributeOp(value, frame, line, nodes, 0))
    runExpr(value, frame, line, nodes, 0, false);
  requireEol(line);
  frame.setReturnValue(std::move(value));
  return true;
}

// NAME(args), NAME.m(args) and NAME.a.m(args) as a statement, the value dropped, with the
// call's arguments compiled: runNameStatement's steps for those tokens (its look-ups, raises
// and stop checks, the cursor where they read it), the call made as a compiled expression
// makes it. False, nothing read, for any other line.
bool AXO_Interpreter::runCompiledCallStatement(AXO_Frame& frame, AXO_ProgramLine& line) {
  const AXO_Program& program = line.program();
  const int32_t first = line.firstToken();
  AXO_Type* const target = program.tokenValue(first);
  if (target == nullptr) return false;
  const AXO_ExprCode* const code = program.exprCodeAt(first);
  if (code == nullptr) return false;
  const AXO_ExprNode* const nodes = code->nodes();
  const AXO_ExprNode& chain = nodes[0];
  const AXO_ExprNode& operand = nodes[1];
  if (chain.count != 1 || operand.kind != AXO_ExprNode::name || operand.postfixes == 0 ||
      program.tokenCode(chain.end) != axotok::eol)
    return false;
  // Attribute reads and one call, the last postfix.
  int32_t callAt = operand.firstPostfix;
  for (int i = 1; i < operand.postfixes; ++i) {
    if (nodes[callAt].kind != AXO_ExprNode::attribute) return false;
    callAt = nodes[callAt].next;
  }
  if (nodes[callAt].kind != AXO_ExprNode::call) return false;
  AXO_Borrowed name(target);
  line.moveToToken(first + 1);
  AXO_Object value;
  frame.lookupNameHinted(value, name.get(), program.nameHintAt(first));
  if (value.isEmpty()) raiseStatementNameError(line, name.get());
  if (value->stopRequested(&frame)) return true;
  AXO_Object owner;
  int32_t k = operand.firstPostfix;
  while (k != callAt) {
    const AXO_ExprNode& post = nodes[k];
    const int32_t namePos = post.pos + 1;
    AXO_Borrowed token(program.tokenValue(namePos));
    const AXO_Object& attrName = token.get();
    std::atomic<int32_t>* const hint = program.nameHintAt(namePos);
    AXO_Object out;
    int32_t method = -1;
    if (post.next == callAt && hasNativeMethods(value.get()) && (method = nativeMethodNumber(value.get(), attrName, hint)) >= 0) {
      line.moveToToken(nodes[callAt].pos);
      if (nodes[callAt].count <= kNativeDirectArguments)
        runCompiledNativeCall(out, value.get(), method, frame, line, nodes, callAt);
      else
        runCompiledCall(out, nullptr, value.get(), value.get(), method, frame, line, nodes, callAt);
      line.moveToToken(chain.end);
      value = std::move(out);
      value->stopRequested(&frame);
      return true;
    }
    line.moveToToken(namePos + 1);
    value->__getattr__(out, attrName, 0);
    if (out.isEmpty()) raiseStatementAttributeError(attrName);
    owner = std::move(value);
    value = std::move(out);
    k = post.next;
  }
  line.moveToToken(nodes[callAt].pos);
  AXO_Object out;
  runCompiledCall(out, &value, owner.isEmpty() ? value.get() : owner.get(), nullptr, -1, frame, line, nodes, callAt);
  line.moveToToken(chain.end);
  value = std::move(out);
  value->stopRequested(&frame);
  return true;
}

// NAME[KEY] = ITEM with both expressions compiled: runNameStatement's steps for those tokens
// (the look-up, its raise and stop check, the cursor where each step reads it), without reading
// the tokens one by one. False, nothing read, for any other line.
bool AXO_Interpreter::runCompiledItemStore(AXO_Frame& frame, AXO_ProgramLine& line) {
  const AXO_Program& program = line.program();
  const int32_t first = line.firstToken();
  AXO_Type* const target = program.tokenValue(first);
  if (target == nullptr) return false;
  const AXO_ExprCode* const keyCode = program.exprCodeAt(first + 2);
  if (keyCode == nullptr) return false;
  const int32_t close = keyCode->nodes()[0].end;
  if (program.tokenCode(close) != axotok::rbracket || program.tokenCode(close + 1) != axotok::assign) return false;
  const AXO_ExprCode* const itemCode = program.exprCodeAt(close + 2);
  if (itemCode == nullptr) return false;
  AXO_Borrowed name(target);
  line.moveToToken(first + 1);
  AXO_Object value;
  frame.lookupNameHinted(value, name.get(), program.nameHintAt(first));
  if (value.isEmpty()) raiseStatementNameError(line, name.get());
  if (value->stopRequested(&frame)) return true;
  line.moveToToken(first + 2);
  AXO_Object key;
  runExpr(key, frame, line, keyCode->nodes(), 0, false);
  // Without a stop query the expression ends at its last token: the bracket and "=" follow.
  line.moveToToken(close + 2);
  AXO_Object item;
  runExpr(item, frame, line, itemCode->nodes(), 0, false);
  item.initialize();
  requireEol(line);
  // A dictionary's __setitem__ copies the holder for setOwned: the item's reference goes over.
  if (value.is(kAxoDictType)) static_cast<AXO_DictType*>(value.get())->setOwned(key, std::move(item));
  else value->__setitem__(key, item);
  return true;
}

void AXO_Interpreter::runNameStatement(AXO_Frame& frame, AXO_TokenSource& src) {
  AXO_TokenName token(src);
  const AXO_Object& name = token.get();
  std::atomic<int32_t>* const hint = AXO_NameHint(src);
  AXO_Advance(src);
  if (src.tokenType() == axotok::assign) {
    AXO_Advance(src);
    AXO_Object value;
    evaluate(value, frame, src, true);
    value.initialize();
    if (!value->stopRequested(&frame)) requireEol(src);
    frame.storeNameHinted(name, std::move(value), hint);
    return;
  }
  if (src.tokenType() == axotok::comma) {
    AXO_Object names;
    AXO_Tuple_New(names);
    PyTuple_SafeCast(names)->append(name.get());
    while (src.tokenType() == axotok::comma) {
      AXO_Advance(src);
      if (src.tokenType() != axotok::name) syntaxError(src);
      AXO_Object next;
      src.getName(next);
      PyTuple_SafeCast(names)->append(next.get());
      AXO_Advance(src);
    }
    if (src.tokenType() != axotok::assign) syntaxError(src);
    AXO_Advance(src);
    AXO_Object value;
    evaluate(value, frame, src, true);
    value.initialize();
    AXO_TupleType* list = PyTuple_SafeCast(names);
    if (value->stopRequested(&frame)) return;
    requireEol(src);
    int32_t have = value->__len__();
    if (have < list->count())
      AXO_Raise(kAxoStatementSource, __LINE__, "RuntimeError", "return_values_expected,return_values_received",
                "Expected $return_values_expected return values, received only $return_values_received.",
                "Expected %(return_values_expected)i return values, received only %(return_values_received)i.",
                {AXO_ErrorValue::ofNumber("return_values_expected", list->count()),
                 AXO_ErrorValue::ofNumber("return_values_received", have)});
    for (int32_t i = 0; i < list->count(); ++i) {
      AXO_Object index, item;
      AXO_Int_Set(index, i);
      value->__getitem__(item, index);
      if (item.isEmpty()) AXO_Raise(kAxoStatementSource, __LINE__, "IndexError", "", "tuple index out of range", nullptr);
      frame.locals->__setattr__(AXO_Object(list->itemAt(i)), item);
    }
    return;
  }
  AXO_Object value;
  frame.lookupNameHinted(value, name, hint);
  if (value.isEmpty()) raiseStatementNameError(src, name);
  if (value->stopRequested(&frame)) return;
  AXO_Object owner;
  AXO_Object lastName = name;
  while (src.tokenType() != axotok::eol) {
    if (value.isEmpty()) AXO_Raise(kAxoStatementSource, __LINE__, "SystemError", "", "null return value from function call", nullptr);
    uint8_t t = src.tokenType();
    if (t == axotok::lparen) {
      AXO_Object out;
      call(out, value, owner.isEmpty() ? value.get() : owner.get(), frame, src);
      owner = std::move(value);
      value = std::move(out);
      if (value->stopRequested(&frame)) return;
    } else if (t == axotok::lbracket) {
      AXO_Advance(src);
      AXO_Object key;
      evaluate(key, frame, src, false);
      if (src.tokenType() != axotok::rbracket) syntaxError(src);
      AXO_Advance(src);
      if (src.tokenType() == axotok::assign) {
        AXO_Advance(src);
        AXO_Object item;
        evaluate(item, frame, src, false);
        item.initialize();
        requireEol(src);
        value->__setitem__(key, item);
        return;
      }
      AXO_Object out;
      value->__getitem__(out, key);
      if (out.isEmpty()) {
        std::string text = AXO_Object_AsString(key);
        AXO_Raise(kAxoStatementSource, __LINE__, "KeyError", "key", "$key", "%(key)s", {AXO_ErrorValue::ofText("key", text.c_str())});
      }
      owner.reset();
      value = std::move(out);
    } else if (t == axotok::dot) {
      AXO_Advance(src);
      if (src.tokenType() != axotok::name) syntaxError(src);
      src.getName(lastName);
      std::atomic<int32_t>* const nameHint = AXO_NameHint(src);
      AXO_Advance(src);
      if (src.tokenType() == axotok::assign) {
        AXO_Advance(src);
        AXO_Object item;
        evaluate(item, frame, src, false);
        item.initialize();
        requireEol(src);
        value->__setattr__(lastName, item);
        return;
      }
      AXO_Object out;
      int32_t method = -1;
      if (src.tokenType() == axotok::lparen && hasNativeMethods(value.get()) && src.programLine() != nullptr &&
          (method = nativeMethodNumber(value.get(), lastName, nameHint)) >= 0) {
        // A native method called at once: the call goes to the method, without the adapter the
        // read would make; the value stays the owner of what follows, as the adapter would be.
        callNativeMethod(out, value.get(), method, frame, src);
        owner = std::move(value);
        value = std::move(out);
        if (value->stopRequested(&frame)) return;
        continue;
      }
      value->__getattr__(out, lastName, 0);
      if (out.isEmpty()) raiseStatementAttributeError(lastName);
      owner = std::move(value);
      value = std::move(out);
    } else if (t == axotok::assign) {
      AXO_Advance(src);
      AXO_Object item;
      evaluate(item, frame, src, false);
      item.initialize();
      requireEol(src);
      value->__setattr__(lastName, item);
      return;
    } else {
      syntaxError(src);
    }
  }
}

// ---- if / while / for / with ----------------------------------------------------------------------

void AXO_Interpreter::runIf(AXO_Frame& frame, AXO_TokenSource& src) {
  const uint8_t indent = src.indent();
  AXO_Advance(src);
  bool holds = false;
  AXO_Object left;
  if (!shapedCondition(holds, frame, src)) evaluateCondition(holds, left, frame, src, axotok::colon);
  AXO_Advance(src);
  if (src.tokenType() != axotok::eol) {
    if (holds) {
      bool stopped;
      {
        AXO_FrameBlock child(frame, AXO_Frame::conditional, blockFrames);
        runStatement(child.frame(), src);
        stopped = child.stopped();
      }
      if (raisePending(frame)) return;
      if (stopped && frame.levelUnwinding()) return;
    }
    AXO_AdvanceLine(src);
    if (src.tokenType() != axotok::eof && src.tokenType() != axotok::eol && src.indent() > indent)
      indentError(src, indent, false);
    return;
  }
  bool taken = false;
  for (;;) {
    enterBody(src, indent);
    if (holds && !taken) {
      taken = true;
      {
        AXO_FrameBlock child(frame, AXO_Frame::conditional, blockFrames);
        runBlock(child.frame(), src);
      }
      if (raisePending(frame)) return;
    }
    skipBody(src, indent);
    if (src.tokenType() == axotok::eof || src.indent() != indent) return;
    if (src.tokenType() == axotok::kwElif) {
      AXO_Advance(src);
      if (taken || frame.levelUnwinding()) {
        holds = false;
        skipToTerminator(src, axotok::colon);
      } else {
        evaluateCondition(holds, left, frame, src, axotok::colon);
      }
      AXO_Advance(src);
      continue;
    }
    if (src.tokenType() == axotok::kwElse) {
      AXO_Advance(src);
      src.expect(axotok::colon);
      holds = !taken && !frame.levelUnwinding();
      enterBody(src, indent);
      if (holds) {
        {
          AXO_FrameBlock child(frame, AXO_Frame::conditional, blockFrames);
          runBlock(child.frame(), src);
        }
        if (raisePending(frame)) return;
      }
      skipBody(src, indent);
    }
    return;
  }
}

void AXO_Interpreter::runWhile(AXO_Frame& frame, AXO_TokenSource& src) {
  const uint8_t indent = src.indent();
  const int32_t header = src.lineIndex();
  auto readCondition = [&]() {
    AXO_MoveTo(src, header);
    AXO_Advance(src);
    bool holds = false;
    if (!shapedCondition(holds, frame, src)) {
      AXO_Object left;
      evaluateCondition(holds, left, frame, src, axotok::colon);
    }
    AXO_Advance(src);
    return holds;
  };
  bool holds = readCondition();
  if (src.tokenType() != axotok::eol) {
    // One-line form: the statement after the colon is the body. Each pass counts as a block
    // entry, so that no loop outlives the step limit or the process's shutdown.
    while (holds) {
      enterBlock();
      bool stop;
      {
        AXO_FrameBlock pass(frame, AXO_Frame::loop, blockFrames);
        runStatement(pass.frame(), src);
        stop = pass.endsLoop();
      }
      if (raisePending(frame)) return;
      if (stop) break;
      holds = readCondition();
    }
    if (frame.levelUnwinding() || raisePending(frame)) return;
    AXO_MoveTo(src, header);
    AXO_AdvanceLine(src);
    if (src.tokenType() != axotok::eof && src.indent() > indent) indentError(src, indent, false);
    return;
  }
  bool ranOnce = holds;
  while (holds) {
    enterBody(src, indent);
    const bool stop = runLoopPass(frame, src);
    if (frame.levelUnwinding() || raisePending(frame)) return;
    if (stop) break;
    holds = readCondition();
  }
  AXO_MoveTo(src, header);
  AXO_AdvanceLine(src);
  skipBody(src, indent);
  if (src.tokenType() == axotok::kwElse && src.indent() == indent) {
    AXO_Advance(src);
    src.expect(axotok::colon);
    enterBody(src, indent);
    if (!ranOnce) {
      {
        AXO_FrameBlock child(frame, AXO_Frame::conditional, blockFrames);
        runBlock(child.frame(), src);
      }
      if (raisePending(frame)) return;
    }
    skipBody(src, indent);
  }
}

// runIf for "if A cmp B:" with a body of its own and nothing after it, the cursor on "if": the
// same condition, body block and skip, where the compiled block knows the body's end.
// runBlock for a shaped statement's body (its own lines, the cursor at the start of the first):
// what runLines checks there holds by the op's shape, so the block code is asked at once.
[[gnu::always_inline]] inline void AXO_Interpreter::runShapedBody(AXO_Frame& frame, AXO_ProgramLine& line) {
  BodyScope named(frame, line);
  enterBlock();
  // A body that starts by returning: what the block code and the walk both do first for it.
  if (line.tokenType() == axotok::kwReturn && compiledWay && runCompiledReturn(frame, line)) return;
  const bool later = XPK_IsLaterRevision();
  if (const AXO_BlockCode* code = line.program().blockCodeAt(line.lineIndex()))
    runBlockCode(frame, line, *code, line.indent(), later);
  else
    walkLines(frame, line, line.indent(), later, &line);
}

namespace {
// evaluateConditionShape's integer way for "if A cmp B:" where each name's hint finds it, nothing
// stored and the cursor not moved (1 holds, 0 not); -1 otherwise, nothing done.
[[gnu::always_inline]] inline int hintedIfCondition(const AXO_Interpreter& interp, AXO_Frame& frame,
                                                    const AXO_Program& program, int32_t first) {
  AXO_DictType* const table = frame.plainLocalsTable();
  if (table == nullptr) return -1;
  auto operand = [&](int32_t pos) -> AXO_Type* {
    AXO_Type* v = program.tokenValue(pos);
    if (program.tokenCode(pos) == axotok::name) {
      const int32_t slot = table->hintedSlot(v, program.nameHintAt(pos)->load(std::memory_order_relaxed));
      if (slot < 0) return nullptr;
      v = table->valueAt(slot);
    }
    return v != nullptr && v->typeName() == kAxoIntType ? v : nullptr;
  };
  AXO_Type* const a = operand(first + 1);
  AXO_Type* const b = a != nullptr ? operand(first + 3) : nullptr;
  // Where checkNesting would raise, the general way raises it.
  if (b == nullptr || interp.nesting + 1 > AXO_Interpreter::kMaxNesting || XPK_StackNearlyExhausted()) return -1;
  const int64_t x = static_cast<AXO_IntType*>(a)->value(), y = static_cast<AXO_IntType*>(b)->value();
  return AXO_Interpreter::compareIntegers(program.tokenCode(first + 2), x, y);
}
}  // namespace

// runShapedIf's body "return NAME" or "return LITERAL" where nothing of the body's block, its
// entry and the compiled return can raise or call out: the name's plain value read through its
// hint (or the literal), a place on the frame stack for the block, no stop or step refusal, and
// the nesting and stack checks the condition's hinted way made in this same frame. The frame
// then holds what the return leaves (its blocks unwinding, the result); the block's place and
// the cursor's moves inside the body are seen by nothing. False, nothing done, otherwise.
[[gnu::always_inline]] inline bool AXO_Interpreter::returnOperandAtOnce(AXO_Frame& frame, const AXO_Program& program,
                                                                        int32_t bodyLine) {
  if (!compiledWay || blockFrames || frame.kind != AXO_Frame::function) return false;
  const int32_t pos = program.lineFirstToken(bodyLine) + 1;
  AXO_Type* v = program.tokenValue(pos);
  if (program.tokenCode(pos) == axotok::name) {
    AXO_DictType* const table = frame.plainLocalsTable();
    if (table == nullptr) return false;
    const int32_t given = program.nameHintAt(pos)->load(std::memory_order_relaxed);
    if (!table->holdsAt(given, v)) return false;
    v = table->valueAt(given);
    // A method's adapter is rebound by the read (AXO_CallAdapter_Hold): not a plain read.
    if (v == nullptr || v->typeName() == kAxoCallAdapterType) return false;
  }
  if (const XPK_ThreadGlobal* t = frame.thread(); t != nullptr && t->framesInUse() >= kXpkFrameStackSize) return false;
  if (!XPK_IsRunningInline() || (m_stepLimit != 0 && m_steps >= m_stepLimit)) return false;
  if (m_stepLimit != 0) ++m_steps;
  // setReturnValue's steps for a function frame, in line here.
  for (AXO_FrameBlock* b = frame.blocks; b != nullptr; b = b->outer) b->unwinding = true;
  frame.unwinding = true;
  frame.result = v;
  return true;
}

void AXO_Interpreter::runShapedIf(AXO_Frame& frame, AXO_ProgramLine& line, const AXO_BlockOp& op) {
  bool holds = false;
  AXO_Object left;
  // Two integers: every way on moves to another line before anything reads the cursor.
  if (const int c = hintedIfCondition(*this, frame, line.program(), line.firstToken()); c >= 0) {
    if (c == 1 && op.returnsOperand != 0 && returnOperandAtOnce(frame, line.program(), op.line + 1)) {
      line.moveToLine(op.after);
      return;
    }
    holds = c == 1;
  } else {
    line.stepToken();
    if (!evaluateConditionShape(holds, frame, line)) evaluateCondition(holds, left, frame, line, axotok::colon);
  }
  // Every way on moves to another line, and nothing reads the cursor before: no step past the colon.
  if (holds) {
    line.moveToLine(line.lineIndex() + 1);
    {
      AXO_FrameBlock child(frame, AXO_Frame::conditional, blockFrames);
      runShapedBody(child.frame(), line);
    }
    if (raisePending(frame)) return;
    // Where skipBody would stop, else body and all: worked out with the op (also after a
    // return, break or continue left the cursor inside the body).
    line.moveToLine(op.after);
    return;
  }
  if (op.elseLine == 0) {
    line.moveToLine(op.after);
    return;
  }
  // The else body, unless the condition's work left the block unwinding.
  line.setPosition(op.elseLine + 1);
  if (!frame.levelUnwinding()) {
    {
      AXO_FrameBlock child(frame, AXO_Frame::conditional, blockFrames);
      runShapedBody(child.frame(), line);
    }
    if (raisePending(frame)) return;
  }
  line.setPosition(op.after);
}

namespace {
// An operand of integerCondition where the hint finds the name (or a literal); null otherwise.
[[gnu::always_inline]] inline AXO_Type* hintedIntegerOperand(AXO_DictType* table, AXO_Type* value,
                                                             std::atomic<int32_t>* hint) {
  if (hint != nullptr) {
    const int32_t slot = table->hintedSlot(value, hint->load(std::memory_order_relaxed));
    if (slot < 0) return nullptr;
    value = table->valueAt(slot);
    if (value == nullptr) return nullptr;
  }
  return value->typeName() == kAxoIntType ? value : nullptr;
}
}  // namespace

// integerCondition's steps where both hints find their names, in the loop: no probe, nothing
// stored. -1 leaves it to integerCondition.
[[gnu::always_inline]] inline int AXO_Interpreter::hintedIntegerCondition(AXO_Frame& frame, const IntegerLine& condition) {
  AXO_DictType* const table = frame.plainLocalsTable();
  if (table == nullptr) return -1;
  AXO_Type* const a = hintedIntegerOperand(table, condition.operand[0], condition.operandHint[0]);
  AXO_Type* const b = a != nullptr ? hintedIntegerOperand(table, condition.operand[1], condition.operandHint[1]) : nullptr;
  if (b == nullptr || nesting + 1 > kMaxNesting || XPK_StackNearlyExhausted()) return -1;
  const int64_t x = static_cast<AXO_IntType*>(a)->value(), y = static_cast<AXO_IntType*>(b)->value();
  return AXO_Interpreter::compareIntegers(condition.op, x, y);
}

// runBlockCode's tries of a call statement and an item store, in a call of its own: the
// assignments' way through runNameBody keeps its registers.
[[gnu::noinline]] bool AXO_Interpreter::runCallOrItemStore(AXO_Frame& frame, AXO_ProgramLine& line) {
  const uint8_t next = line.nextCode();
  if (next == axotok::dot || next == axotok::lparen) return runCompiledCallStatement(frame, line);
  return next == axotok::lbracket && runCompiledItemStore(frame, line);
}

// runBlockCode's steps for a body of a few statements that start with a name, the integer lines
// among them read once: each op the way runBlockCode tries first, and the block runner takes the
// rest from the first op those ways leave (it tries them again: they did nothing).
void AXO_Interpreter::runNameBody(AXO_Frame& frame, AXO_ProgramLine& line, const AXO_BlockCode& code,
                                  const IntegerLine* lines, uint8_t level, bool later) {
  const AXO_BlockOp* const ops = code.ops();
  int32_t k = 0;
  for (; k < code.opCount; ++k) {
    const AXO_BlockOp& op = ops[k];
    if (line.lineIndex() != op.line || line.tokenPosition() != line.firstToken()) break;
    // (The cursor's moves in line: nextLine and setPosition are calls.)
    if (lines[k].line == op.line) {
      // runIntegerLines for this one line, in line.
      AXO_DictType* const table = frame.plainLocalsTable();
      if (table == nullptr || nesting + 1 > kMaxNesting || XPK_StackNearlyExhausted()) break;
      bool inPlace = table->replacesInPlace();
      if (!runIntegerLine(frame, line, table, inPlace, lines[k], later)) break;
      line.moveToLine(op.line + 1);
    } else if ((op.shape & 3) == AXO_Program::shapeAssign && runAssignShape(frame, line, op.shape >> 2, later)) {
      line.moveToLine(line.lineIndex() + 1);
    } else if (compiledWay && line.nextCode() == axotok::assign && runCompiledAssign(frame, line)) {
      line.moveToLine(line.lineIndex() + 1);
    } else if (compiledWay && line.nextCode() != axotok::assign && runCallOrItemStore(frame, line)) {
      line.moveToLine(line.lineIndex() + 1);
    } else {
      break;
    }
    if (frame.levelUnwinding() || raisePending(frame)) return;
  }
  // Past the last op the block ends where the block runner would end it.
  if (k == code.opCount && (line.tokenType() == axotok::eof || line.indent() < level)) return;
  runBlockCode(frame, line, code, level, later);
}

// runWhile for "while A cmp B:" with a body of its own and no else, the cursor on "while".
void AXO_Interpreter::runShapedWhile(AXO_Frame& frame, AXO_ProgramLine& line, const AXO_BlockOp& op) {
  const int32_t header = op.line;
  IntegerLine condition;
  readIntegerCondition(condition, line.program(), header);
  auto readCondition = [&]() {
    // Two integers: nothing reads the cursor before the pass or the end moves it.
    if (const int c = hintedIntegerCondition(frame, condition); c >= 0) return c == 1;
    if (const int c = integerCondition(frame, condition); c >= 0) return c == 1;
    line.setPosition(header);
    line.nextToken();
    bool holds = false;
    if (!evaluateConditionShape(holds, frame, line)) {
      AXO_Object left;
      evaluateCondition(holds, left, frame, line, axotok::colon);
    }
    line.nextToken();
    return holds;
  };
  bool holds = readCondition();
  // Each pass is runLoopPass with the body's block looked up once, and the integer lines it
  // starts with read once (runIntegerLines).
  const bool later = XPK_IsLaterRevision();
  const AXO_BlockCode* body = nullptr;
  // The body's first ops that are integer lines, each read once (a line of -1: another op).
  IntegerLine lines[kIntegerRunMax];
  int32_t run = 0;
  bool wholeBody = false, fewNames = false;
  const uint8_t level = line.program().lineIndent(header + 1);
  if (holds) body = line.program().blockCodeAt(header + 1);
  if (body != nullptr) {
    const AXO_BlockOp* ops = body->ops();
    fewNames = body->opCount <= kIntegerRunMax;
    for (int32_t k = 0; k < kIntegerRunMax; ++k) {
      if (k < body->opCount && ops[k].integerOp != 0) readIntegerLine(lines[k], line.program(), ops[k].line);
      else lines[k].line = -1;
      if (k < body->opCount && ops[k].kind != AXO_BlockOp::name) fewNames = false;
    }
    while (run < body->opCount && run < kIntegerRunMax && lines[run].line == header + 1 + run) ++run;
    // The run is the body: past its last line the block runner would end the pass at once.
    wholeBody = run == body->opCount && header + 1 + run == op.after;
  }
  while (holds) {
    // A pass of integer lines that all took their values in place left the cursor where it was.
    if (!(wholeBody && line.lineIndex() == header + 1 && line.tokenPosition() == line.firstToken()))
      line.setPosition(header + 1);
    bool stop;
    {
      AXO_FrameBlock pass(frame, AXO_Frame::loop, blockFrames);
      AXO_Frame& passFrame = pass.frame();
      {
        BodyScope named(passFrame, line);
        enterBlock();
        if (wholeBody) {
          const int32_t done = runIntegerLines(passFrame, line, lines, run, later);
          if (done != run) {
            line.setPosition(done > 0 ? lines[done - 1].line + 1 : header + 1);
            runBlockCode(passFrame, line, *body, level, later);
          }
        } else if (body == nullptr) {
          runLines(passFrame, line, line.indent());
        } else if (fewNames) {
          runNameBody(passFrame, line, *body, lines, level, later);
        } else {
          const int32_t done = run > 0 ? runIntegerLines(passFrame, line, lines, run, later) : 0;
          if (done > 0) line.setPosition(lines[done - 1].line + 1);
          runBlockCode(passFrame, line, *body, level, later);
        }
      }
      stop = pass.endsLoop();
    }
    if (frame.levelUnwinding() || raisePending(frame)) return;
    if (stop) break;
    // The hints' answer in line; readCondition for the rest.
    const int c = hintedIntegerCondition(frame, condition);
    holds = c >= 0 ? c == 1 : readCondition();
  }
  line.setPosition(op.after);
}

void AXO_Interpreter::runFor(AXO_Frame& frame, AXO_TokenSource& src) {
  const uint8_t indent = src.indent();
  const int32_t header = src.lineIndex();
  AXO_Advance(src);
  std::vector<AXO_Object> names;
  for (;;) {
    if (src.tokenType() != axotok::name) syntaxError(src);
    names.emplace_back();
    src.getName(names.back());
    AXO_Advance(src);
    if (src.tokenType() != axotok::comma) break;
    AXO_Advance(src);
  }
  if (src.tokenType() != axotok::kwIn) syntaxError(src);
  AXO_Advance(src);
  AXO_Object sequence;
  evaluatePrimary(sequence, frame, src);
  if (src.tokenType() != axotok::colon) syntaxError(src);
  AXO_Advance(src);
  requireEol(src);
  if (!sequence.is(kAxoListType) && !sequence.is(kAxoTupleType))
    AXO_Raise(kAxoStatementSource, __LINE__, "TypeError", "actual", "Expecting a sequence type (List or Tuple) got $actual",
              "Expecting a sequence type (List or Tuple) got %(actual)s",
              {AXO_ErrorValue::ofText("actual", sequence.typeName() != nullptr ? sequence.typeName() : "NULL")});
  for (int32_t i = 0; i < sequence->__len__(); ++i) {
    AXO_Object index, item;
    AXO_Int_Set(index, i);
    sequence->__getitem__(item, index);
    if (item.isEmpty()) break;  // the sequence shrank under the loop
    if (names.size() == 1) {
      frame.locals->__setattr__(names[0], item);
    } else {
      for (size_t k = 0; k < names.size(); ++k) {
        AXO_Object part;
        AXO_Tuple_GetItem(item, static_cast<int32_t>(k), part);
        frame.locals->__setattr__(names[k], part);
      }
    }
    AXO_MoveTo(src, header);
    AXO_AdvanceLine(src);
    if (src.tokenType() == axotok::eof || src.indent() <= indent) indentError(src, indent + 2, true);
    const bool stop = runLoopPass(frame, src);
    if (frame.levelUnwinding() || raisePending(frame)) return;
    if (stop) break;
  }
  AXO_MoveTo(src, header);
  AXO_AdvanceLine(src);
  skipBody(src, indent);
}

void AXO_Interpreter::runWith(AXO_Frame& frame, AXO_TokenSource& src) {
  const uint8_t indent = src.indent();
  AXO_Advance(src);
  AXO_Object value;
  evaluatePrimary(value, frame, src);
  AXO_Object name;
  if (src.tokenType() == axotok::kwAs) AXO_Advance(src);
  if (src.tokenType() == axotok::name) {
    src.getName(name);
    AXO_Advance(src);
  }
  if (src.tokenType() != axotok::colon) syntaxError(src);
  AXO_Advance(src);
  requireEol(src);
  AXO_Object entered;
  value->__enter__(entered);
  if (!name.isEmpty() && !entered.isEmpty()) frame.locals->__setattr__(name, entered);
  enterBody(src, indent);
  try {
    AXO_Frame body(&frame);
    body.kind = AXO_Frame::loop;
    runBlock(body, src);
  } catch (...) {
    // The value is closed whatever the body did; the body's failure is the one reported.
    try {
      value->__exit__();
    } catch (...) {
    }
    throw;
  }
  value->__exit__();
  if (frame.levelUnwinding()) return;
  skipBody(src, indent);
}

// ---- try ------------------------------------------------------------------------------------------

namespace {
// The server's try reads "tls" as frame.lookupName(tls, key, true) does: globals, builtins, then
// the thread's. The usual namespaces are read by slot when that read can run no code (no hook,
// no comparison); anything else goes the whole way.
void lookupTryTls(AXO_Object& tls, AXO_Frame& frame, const AXO_Object& key, std::atomic<int32_t>* hints) {
  if (frame.globals.is(kAxoModuleSharedType) && frame.builtins.is(kAxoModuleBuiltinType)) {
    auto* g = static_cast<AXO_ModuleShared*>(frame.globals.get());
    AXO_DictType* table = g->attributes().dict();
    const int32_t at = table->slotOf(key.get(), hints[0].load(std::memory_order_relaxed));
    if (at >= 0) {
      hints[0].store(at, std::memory_order_relaxed);
      tls = table->valueAt(at);
      AXO_CallAdapter_Hold(g, tls);
      return;
    }
    if (at == -1 && static_cast<AXO_ModuleBuiltin*>(frame.builtins.get())->readsNothing(key.get(), hints[1])) {
      AXO_Frame_ThreadTls(tls);
      return;
    }
  }
  frame.lookupName(tls, key, true);
}
}  // namespace

void AXO_Interpreter::runTry(AXO_Frame& frame, AXO_TokenSource& src) {
  const uint8_t indent = src.indent();
  const int32_t header = src.lineIndex();
  AXO_Advance(src);
  src.expect(axotok::colon);
  requireEol(src);
  const bool later = XPK_IsLaterRevision();
  AXO_Object logger;
  if (!later) {
    AXO_Object tls;
    lookupTryTls(tls, frame, m_tlsKey, m_tlsHints);
    if (tls.is(kAxoDictType)) {
      AXO_DictType* d = PyDict_SafeCast(tls);
      const int32_t at = d->slotOf(m_loggerKey.get(), m_tlsHints[2].load(std::memory_order_relaxed));
      if (at >= 0) {
        m_tlsHints[2].store(at, std::memory_order_relaxed);
        logger = d->valueAt(at);
      } else if (at != -1) {
        d->find(logger, m_loggerKey);
      }
    }
  }
  enterBody(src, indent);
  bool raised = false;
  // Only a raised exception is kept: a try whose body completes builds none.
  std::optional<XPK_Exception> raisedException;
  // The body's raise statements on this source leave their exception in the slot. The script
  // stack names the innermost frame running statements: this frame, on this source.
  AXO_ProgramLine* const cursor = frame.body == &src ? src.programLine() : nullptr;
  AXO_PendingRaise slot;
  slot.src = &src;
  try {
    AXO_Frame body(&frame);
    body.kind = AXO_Frame::tryBody;
    if (cursor != nullptr) body.catchSlot = &slot;
    runBlock(body, src);
  } catch (const XPK_Exception& e) {
    raised = true;
    raisedException.emplace(e);
  }
  // A raise statement's exception not built yet: its class as the exception's block keeps it.
  bool deferred = false;
  AXO_ProgramLine::Mark raisedAt{};
  std::string deferredType;
  const char* deferredName = nullptr;
  if (!raised && slot.exception) {
    raised = true;
    raisedException.emplace(*slot.exception);
    slot.exception.reset();
  } else if (!raised && slot.raised) {
    raised = true;
    deferred = true;
    raisedAt = cursor->mark();
    deferredName = slot.className->cString();
    if (std::strlen(deferredName) > kXpkExceptionTypeChars) {
      deferredType.assign(deferredName, kXpkExceptionTypeChars);
      deferredName = deferredType.c_str();
    }
  }
  // Builds a raise statement's exception and its script side from the position of the raise:
  // nothing has run since, so it is what a thrown one would have been. Done before any script
  // code runs and before the exception goes anywhere.
  auto complete = [&]() {
    if (!deferred) return;
    deferred = false;
    struct Back {
      AXO_ProgramLine* cursor;
      AXO_ProgramLine::Mark now;
      ~Back() { cursor->restore(now); }
    } back{cursor, cursor->mark()};
    cursor->restore(raisedAt);
    XPK_Trace trace;
    src.traceLocation();
    raisedException.emplace(XPK_DeferScriptObject{}, kAxoStatementSource, kRaiseStatementLine, slot.className->cString(),
                            "", slot.messageText());
    raisedException->buildScriptObject();
  };
  const char* const caughtType = !raised ? "" : deferred ? deferredName : raisedException->getType();
  // Sends the exception on: to the slot of an enclosing try of this frame (the caller returns at
  // once), else thrown.
  auto passOn = [&]() {
    complete();
    if (frame.catchSlot != nullptr && frame.catchSlot->src == &src) {
      frame.catchSlot->exception.emplace(*raisedException);
      return;
    }
    throw *raisedException;
  };
  // The later revision never catches a memory failure; a finally body still runs for it.
  const bool uncatchable = later && raised && (std::strcmp(caughtType, "MemoryError") == 0 ||
                                               std::strcmp(caughtType, "MemoryAllocError") == 0);
  AXO_Object exceptionValue;
  if (raised && !logger.isEmpty()) {
    complete();
    AXO_Interpreter_ExceptionToValue(*raisedException, exceptionValue);
    AXO_Tuple args;
    args.append(exceptionValue);
    AXO_Dictionary kw;
    AXO_Object ignored;
    logger->__call__(ignored, args, kw);
  }
  const bool unwinding = frame.levelUnwinding();  // a return, break or continue left the body
  AXO_MoveTo(src, header);
  AXO_AdvanceLine(src);
  skipBody(src, indent);
  if (src.tokenType() == axotok::kwFinally && src.indent() == indent) {
    AXO_Advance(src);
    src.expect(axotok::colon);
    enterBody(src, indent);
    if (raised) complete();  // the finally body may change what the script stack shows
    if (unwinding) {
      // The frame stops at once while unwinding: the finally body runs in its own frame.
      AXO_Frame child(&frame);
      child.kind = AXO_Frame::conditional;
      runBlock(child, src);
    } else {
      runBlock(frame, src);
      if (raisePending(frame)) return;
    }
    skipBody(src, indent);
    if (raised) passOn();
    return;
  }
  bool handled = !raised;
  while ((src.tokenType() == axotok::kwExcept || (later && src.tokenType() == axotok::kwRaise)) &&
         src.indent() == indent) {
    if (src.tokenType() == axotok::kwRaise) {
      // "raise" [NAME] ":": a matching exception leaves the statement at once, unhandled.
      AXO_Advance(src);
      bool matches = true;
      if (src.tokenType() == axotok::name) {
        AXO_Object cls;
        src.getName(cls);
        AXO_Advance(src);
        matches = isException(cls.cString()) || (raised && sameClass(cls.cString(), caughtType));
      }
      if (src.tokenType() != axotok::colon) syntaxError(src);
      AXO_Advance(src);
      requireEol(src);
      if (!handled && !unwinding && matches) {
        passOn();
        return;
      }
      AXO_AdvanceLine(src);
      skipBody(src, indent);
      continue;
    }
    AXO_Advance(src);
    bool matches = false;
    AXO_Object target;
    if (src.tokenType() == axotok::colon) {
      matches = !uncatchable;
    } else {
      if (src.tokenType() != axotok::name) syntaxError(src);
      AXO_Object cls;
      src.getName(cls);
      AXO_Advance(src);
      if (src.tokenType() == axotok::comma) {
        AXO_Advance(src);
        if (src.tokenType() != axotok::name) syntaxError(src);
        src.getName(target);
        AXO_Advance(src);
      }
      if (src.tokenType() != axotok::colon) syntaxError(src);
      matches = raised && !uncatchable &&
                (isException(cls.cString()) || sameClass(cls.cString(), caughtType));
    }
    AXO_Advance(src);
    enterBody(src, indent);
    if (!handled && matches && !unwinding) {
      handled = true;
      if (!target.isEmpty()) {
        complete();
        if (exceptionValue.isEmpty()) AXO_Interpreter_ExceptionToValue(*raisedException, exceptionValue);
        frame.locals->__setattr__(target, exceptionValue);
      }
      runBlock(frame, src);
      if (raisePending(frame)) return;
    }
    skipBody(src, indent);
    if (frame.levelUnwinding() || raisePending(frame)) return;
  }
  if (src.tokenType() == axotok::kwElse && src.indent() == indent) {
    AXO_Advance(src);
    src.expect(axotok::colon);
    enterBody(src, indent);
    if (!raised && !unwinding) {
      runBlock(frame, src);
      if (raisePending(frame)) return;
    }
    skipBody(src, indent);
  }
  // An exception no clause names is not swallowed.
  if (!handled) passOn();
}

// ---- def, decorators, using -----------------------------------------------------------------------

void AXO_Interpreter::runUsing(AXO_Frame& frame, AXO_TokenSource& src) {
  const uint8_t indent = src.indent();
  AXO_AdvanceLine(src);
  while (src.tokenType() != axotok::eof && src.indent() > indent) {
    if (src.tokenType() != axotok::eol) {
      AXO_Object value;
      evaluate(value, frame, src, false);
      requireEol(src);
      value.initialize();
      appendDecorator(frame, value);
    }
    AXO_AdvanceLine(src);
  }
}

void AXO_Interpreter::runDef(AXO_Frame& frame, AXO_TokenSource& src) {
  const uint8_t indent = src.indent();
  if (XPK_IsServer()) {
    AXO_Object aspect;
    frame.lookupName(aspect, m_aspectKey);
    if (!aspect.isEmpty()) appendDecorator(frame, aspect);
  }
  AXO_Advance(src);
  if (src.tokenType() != axotok::name) syntaxError(src);
  AXO_Object name;
  src.getName(name);
  AXO_Advance(src);
  if (src.tokenType() == axotok::lbracket) {
    AXO_Object list;
    readSequence(list, frame, src, axotok::rbracket, true);
    AXO_ListType* l = PyList_SafeCast(list);
    for (int32_t i = 0; i < l->count(); ++i) appendDecorator(frame, AXO_Object(l->itemAt(i)));
  }
  while (src.tokenType() == axotok::eol) AXO_AdvanceLine(src);
  if (src.tokenType() != axotok::lparen) syntaxError(src);
  AXO_ProgramLine* const stored = src.programLine();
  AXO_Object fnHolder(new AXO_CodeType(name, this, stored != nullptr ? stored->program() : *this, frame.globals,
                                       src.lineIndex()));
  auto* fn = static_cast<AXO_CodeType*>(fnHolder.get());
  AXO_Advance(src);
  int32_t index = 0;
  for (;;) {
    while (src.tokenType() == axotok::eol) AXO_AdvanceLine(src);
    uint8_t t = src.tokenType();
    if (t == axotok::rparen) break;
    if (t == axotok::star) {
      AXO_Advance(src);
      bool keywords = src.tokenType() == axotok::star;
      if (keywords) AXO_Advance(src);
      if (src.tokenType() != axotok::name) syntaxError(src);
      AXO_Object extra;
      src.getName(extra);
      if (keywords) fn->setExtraKeywords(extra);
      else fn->setExtraPositional(extra);
      AXO_Advance(src);
    } else if (t == axotok::name) {
      AXO_Object param;
      src.getName(param);
      fn->addParameter(param);
      AXO_Advance(src);
      if (src.tokenType() == axotok::colon || src.tokenType() == axotok::kwAs) {
        AXO_Advance(src);
        AXO_Object type;
        evaluatePrimary(type, frame, src);
        fn->setTypeObject(index, type);
      }
      if (src.tokenType() == axotok::assign) {
        AXO_Advance(src);
        AXO_Object def;
        evaluatePrimary(def, frame, src);
        fn->setDefault(index, def);
      }
      while (src.tokenType() == axotok::plus) {
        AXO_Advance(src);
        AXO_Object check;
        evaluatePrimary(check, frame, src);
        if (check.is(kAxoListType)) {
          AXO_ListType* l = PyList_SafeCast(check);
          for (int32_t i = 0; i < l->count(); ++i) fn->addCheck(index, AXO_Object(l->itemAt(i)));
        } else {
          fn->addCheck(index, check);
        }
      }
      ++index;
    } else {
      syntaxError(src);
    }
    while (src.tokenType() == axotok::eol) AXO_AdvanceLine(src);
    if (src.tokenType() == axotok::comma) AXO_Advance(src);
    else if (src.tokenType() != axotok::rparen) syntaxError(src);
  }
  AXO_Advance(src);
  if (src.tokenType() == axotok::minus) {
    AXO_Advance(src);
    if (src.tokenType() != axotok::gt) syntaxError(src);
    AXO_Advance(src);
    AXO_Object type;
    evaluatePrimary(type, frame, src);
    fn->setReturnType(type);
  } else if (src.tokenType() == axotok::kwAs) {
    AXO_Advance(src);
    AXO_Object type;
    evaluatePrimary(type, frame, src);
    fn->setReturnType(type);
  }
  if (src.tokenType() != axotok::colon) syntaxError(src);
  AXO_Advance(src);
  requireEol(src);
  AXO_AdvanceLine(src);
  if (src.tokenType() == axotok::eof || src.indent() <= indent) indentError(src, indent + 2, true);
  fn->setLine(src.lineIndex());
  if (src.tokenType() == axotok::string) {
    AXO_Object doc;
    src.getString(doc);
    fn->setDocumentation(doc);
  }
  fn->buildInfoLater();
  while (src.tokenType() != axotok::eof && (src.tokenType() == axotok::eol || src.indent() > indent)) {
    if (src.tokenType() == axotok::kwRaise) {
      AXO_Advance(src);
      if (src.tokenType() == axotok::name) {
        AXO_Object raised;
        src.getName(raised);
        fn->addRaise(raised);
      }
    }
    AXO_AdvanceLine(src);
  }
  AXO_Object result = fnHolder;
  if (AXO_Object& held = frame.pendingDecorators(); !held.isEmpty()) {
    AXO_Object pending = std::move(held);
    held.reset();
    AXO_ListType* list = PyList_SafeCast(pending);
    for (int32_t i = list->count() - 1; i >= 0; --i) {
      AXO_Object decorator(list->itemAt(i));
      AXO_Frame site(&frame);
      site.kind = AXO_Frame::callSite;
      site.line = src.lineIndex();
      AXO_Tuple args;
      if (decorator.is(kAxoClassType)) args.append(decorator);
      args.append(result);
      AXO_Dictionary kw;
      AXO_Object out;
      decorator->__call__(out, args, kw);
      if (out.isEmpty()) AXO_Raise(kAxoStatementSource, __LINE__, "TypeError", "", "The decorator did not return a value", nullptr);
      result = std::move(out);
    }
  }
  frame.locals->__setattr__(name, result);
}

// ---- import / from --------------------------------------------------------------------------------

void AXO_Interpreter::importModule(AXO_Frame& frame, const AXO_Object& ns, const std::string& dotted, bool missingOk,
                                   AXO_TokenSource& src) {
  AXO_Frame mf(&frame);
  mf.enterModule(ns);
  AXO_ImportFunction importer = AXO_Interpreter::importer();
  bool found = importer != nullptr && importer(*this, mf, dotted.c_str());
  if (!found && !missingOk) {
    XPK_Trace trace;
    src.traceLocation();
    AXO_Raise(kAxoStatementSource, __LINE__, "ImportError", "path", "$path", "%(path)s", {AXO_ErrorValue::ofText("path", dotted.c_str())});
  }
  if (found) m_moduleCache->__setattr__(AXO_String_New(dotted.c_str()), ns);
}

void AXO_Interpreter::runImport(AXO_Frame& frame, AXO_TokenSource& src) {
  AXO_Advance(src);
  while (src.tokenType() == axotok::name) {
    std::vector<AXO_Object> parts;
    for (;;) {
      parts.emplace_back();
      src.getName(parts.back());
      AXO_Advance(src);
      if (src.tokenType() != axotok::dot) break;
      AXO_Advance(src);
      if (src.tokenType() != axotok::name) syntaxError(src);
    }
    bool missingOk = false;
    if (src.tokenType() == axotok::kwPass) {
      missingOk = true;
      AXO_Advance(src);
    }
    std::string dotted;
    AXO_Object current = frame.globals;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) dotted += '.';
      dotted += parts[i].cString();
      AXO_Object next;
      current->__getattr__(next, parts[i], 0);
      if (i + 1 == parts.size()) {
        AXO_Object cached;
        m_moduleCache->__getattr__(cached, AXO_String_New(dotted.c_str()), 0);
        if (!cached.isEmpty()) {
          current->__setattr__(parts[i], cached);
          break;
        }
        if (!next.is(kAxoModuleSharedType)) {
          AXO_ModuleShared_New(next);
          static_cast<AXO_ModuleShared*>(next.get())->setName(AXO_String_New(dotted.c_str()));
          current->__setattr__(parts[i], next);
        }
        importModule(frame, next, dotted, missingOk, src);
      } else {
        if (next.isEmpty()) {
          AXO_ModuleShared_New(next);
          static_cast<AXO_ModuleShared*>(next.get())->setName(AXO_String_New(dotted.c_str()));
          current->__setattr__(parts[i], next);
        }
        current = next;
      }
    }
    if (src.tokenType() != axotok::comma) break;
    AXO_Advance(src);
  }
  requireEol(src);
}

void AXO_Interpreter::runFrom(AXO_Frame& frame, AXO_TokenSource& src) {
  AXO_Advance(src);
  std::string dotted;
  for (;;) {
    if (src.tokenType() != axotok::name) syntaxError(src);
    std::string part;
    src.getText(part);
    dotted += part;
    AXO_Advance(src);
    if (src.tokenType() != axotok::dot) break;
    dotted += '.';
    AXO_Advance(src);
  }
  if (src.tokenType() != axotok::kwImport) syntaxError(src);
  AXO_Advance(src);
  AXO_Object key = AXO_String_New(dotted.c_str());
  AXO_Object ns;
  m_moduleCache->__getattr__(ns, key, 0);
  if (ns.isEmpty()) {
    AXO_ModuleShared_New(ns);
    static_cast<AXO_ModuleShared*>(ns.get())->setName(key);
    m_moduleCache->__setattr__(key, ns);
    importModule(frame, ns, dotted, false, src);
  }
  if (src.tokenType() == axotok::star) {
    AXO_Advance(src);
    requireEol(src);
    ns->__import__(frame.globals);
    return;
  }
  for (;;) {
    if (src.tokenType() != axotok::name) syntaxError(src);
    AXO_Object name, value;
    src.getName(name);
    ns->__getattr__(value, name, 0);
    if (value.isEmpty())
      AXO_Raise(kAxoStatementSource, __LINE__, "AttributeError", "key", "AttributeError $key", "%(key)s",
                {AXO_ErrorValue::ofText("key", name.cString())});
    frame.globals->__setattr__(name, value);
    AXO_Advance(src);
    if (src.tokenType() != axotok::comma) break;
    AXO_Advance(src);
  }
  requireEol(src);
}

// ---- print / del / raise ---------------------------------------------------------------------------

void AXO_Interpreter::runPrint(AXO_Frame& frame, AXO_TokenSource& src) {
  if (XPK_IsLaterRevision()) {
    runPrintLater(frame, src);
    return;
  }
  AXO_Advance(src);
  AXO_TextSink text;
  bool first = true;
  bool lineEnd = true;
  while (src.tokenType() != axotok::eol) {
    AXO_Object value;
    evaluate(value, frame, src, false);
    if (!first) text.put(' ');
    first = false;
    value->writeStr(text);
    lineEnd = true;
    if (src.tokenType() == axotok::comma) {
      AXO_Advance(src);
      lineEnd = false;
    } else if (src.tokenType() != axotok::eol) {
      syntaxError(src);
    }
  }
  if (lineEnd) text.write("\r\n");
  AXO_Object out;
  frame.lookupName(out, m_stdoutKey);
  if (out.isEmpty()) return;
  AXO_Tuple args;
  AXO_Object s;
  AXO_String_Set(s, std::string_view(text.text()));
  args.append(s);
  AXO_Dictionary kw;
  AXO_Object ignored;
  out->__call__(ignored, args, kw);
}

void AXO_Interpreter::runDel(AXO_Frame& frame, AXO_TokenSource& src) {
  AXO_Advance(src);
  if (src.tokenType() != axotok::name) syntaxError(src);
  AXO_Object name, value;
  src.getName(name);
  frame.lookupName(value, name);
  if (value.isEmpty())
    AXO_Raise(kAxoStatementSource, __LINE__, "NameError", "name", "NameError $name", "%(name)s", {AXO_ErrorValue::ofText("name", name.cString())});
  AXO_Advance(src);
  while (src.tokenType() == axotok::dot) {
    AXO_Advance(src);
    if (src.tokenType() != axotok::name) syntaxError(src);
    AXO_Object attr, next;
    src.getName(attr);
    value->__getattr__(next, attr, 0);
    if (next.isEmpty())
      AXO_Raise(kAxoStatementSource, __LINE__, "AttributeError", "key", "AttributeError $key", "%(key)s",
                {AXO_ErrorValue::ofText("key", attr.cString())});
    value = std::move(next);
    AXO_Advance(src);
  }
  if (src.tokenType() != axotok::lbracket) syntaxError(src);
  AXO_Advance(src);
  AXO_Object key;
  evaluate(key, frame, src, false);
  if (src.tokenType() != axotok::rbracket) syntaxError(src);
  AXO_Advance(src);
  requireEol(src);
  value->__delitem__(key);
}

namespace {
// Whether evaluate's nesting and stack checks pass for a lone literal here (its frames lie a
// little deeper than this one: a wide margin). Not known yet: evaluate finds out.
bool literalCannotRefuse(const AXO_Interpreter& in) {
  const uintptr_t refuse = xpk_stack::refuse;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return in.nesting < AXO_Interpreter::kMaxNesting && refuse != 0 && refuse != xpk_stack::kNotRead &&
         here >= refuse + 16384;
}
}  // namespace

void AXO_Interpreter::runRaise(AXO_Frame& frame, AXO_TokenSource& src) {
  AXO_Advance(src);
  if (src.tokenType() == axotok::lparen) {
    AXO_Advance(src);
    AXO_Object value;
    evaluate(value, frame, src, false);
    if (src.tokenType() != axotok::rparen) syntaxError(src);
    AXO_Interpreter_RaiseValue(value);
  }
  if (src.tokenType() != axotok::name) syntaxError(src);
  AXO_Object cls;
  src.getName(cls);
  AXO_Advance(src);
  AXO_Object value;  // a string message stays this value
  std::string message;
  if (src.tokenType() == axotok::comma) {
    AXO_Advance(src);
    if (AXO_ProgramLine* const line = src.programLine(); line != nullptr && src.tokenType() == axotok::string &&
                                                         line->nextCode() == axotok::eol && line->value() != nullptr &&
                                                         literalCannotRefuse(*this)) {
      // A lone string literal: the value evaluate would give, without its steps.
      value = line->value();
      AXO_Advance(src);
    } else {
      evaluate(value, frame, src, false);
    }
    if (!value.is(kAxoStringType)) {
      AXO_Object_AsString(value, message);
      value.reset();
    }
  }
  requireEol(src);
  AXO_PendingRaise* const slot = frame.catchSlot != nullptr && frame.catchSlot->src == &src ? frame.catchSlot : nullptr;
  auto pend = [&]() {
    slot->className = std::move(cls);
    slot->messageValue = std::move(value);
    slot->message = std::move(message);
    slot->raised = true;
  };
  // The trace of the place is dropped unread when the try takes the raise: it is skipped when
  // tracing it could not have failed.
  if (slot != nullptr && AXO_TokenSource::traceLocationFits()) return pend();
  XPK_Trace trace;
  src.traceLocation();
  if (slot != nullptr) return pend();
  throw XPK_Exception(kAxoStatementSource, kRaiseStatementLine, cls->cString(), "",
                      value ? value->cString() : message.c_str());
}
