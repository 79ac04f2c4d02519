// xpl/axo/lang/axo_program.h — the stored program (lines and tokens) and its line cursors.
//
// Scripts run from stored tokens, never from text: a module's source is scanned once into lines
// and tokens here; cursors (AXO_ProgramLine) replay them. The program only grows.
#pragma once
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_token.h"

//! A zero-filled program array. The first arrays are large (close to 1 MB in all) and mostly
//! never used by a short script: the large ones are fresh zero pages, only touched as they fill
//! (the C library's calloc clears them whenever its heap serves them).
struct AXO_ProgramArrayFree {
  void operator()(void* block) const;
};
template <typename T>
using AXO_ProgramArray = std::unique_ptr<T[], AXO_ProgramArrayFree>;

//! One node of a compiled expression: the parse the general way makes of the tokens from `pos`,
//! laid out in prefix order. The tokens stay the program's form: a node says where its parts
//! are, and the cursor is moved to them so that errors and tracebacks read the same places.
struct AXO_ExprNode {
  enum Kind : uint8_t {
    chain,       //!< operand (op operand)*: `count` operands follow, each an operand subtree
    name, constant, negative, none, trueValue, falseValue,
    sequence,    //!< ( ... ) or [ ... ]: `count` item chains follow; `op` is the opener
    dict,        //!< { k: v, ... }: `count` pairs of chains follow
    attribute,   //!< .NAME with `pos` at the dot
    subscript,   //!< [ chain ] with `pos` at the bracket; the chain follows
    call,        //!< ( args ) with `pos` at the parenthesis; `count` positional argument chains follow
  };
  uint8_t kind = chain;
  uint8_t op = 0;         //!< an operand's operator before it (0: the first), a sequence's opener
  uint16_t count = 0;     //!< operands, items, pairs or arguments
  uint16_t postfixes = 0; //!< of an operand: how many postfix subtrees follow its own parts
  //! Of a name operand: 1 when its postfixes are attribute reads only, no more than an operand's
  //! value stack holds.
  uint8_t readsOnly = 0;
  //! Of a chain: a form the interpreter has a short way for, worked out with the chain.
  enum Form : uint8_t {
    general,
    nameAttribute,  //!< NAME op NAME.a...: a name alone, then a readsOnly operand (op + - * / %)
    operandPair,    //!< A op B: two names with postfixes, not readsOnly (return NAME(args) op NAME(args))
    nameCall,       //!< NAME op NAME(args) or NAME op NAME.m(args): a name alone, then a call (n = n + s.find(x))
  };
  uint8_t form = general;
  int32_t pos = 0;        //!< the token the general way stands on as it starts the node
  int32_t end = 0;        //!< the token after the node's last one
  int32_t next = 0;       //!< the index of the node after this subtree
  int32_t firstPostfix = 0;  //!< of an operand: the index of its first postfix
};
//! A compiled expression: immutable once published, freed with the program.
struct AXO_ExprCode {
  AXO_ExprCode* older = nullptr;  //!< the program's list of every compiled expression
  int32_t nodeCount = 0;
  //! The nodes, right after the header in the same block.
  const AXO_ExprNode* nodes() const { return reinterpret_cast<const AXO_ExprNode*>(this + 1); }
};

//! One statement of a compiled block: what the block runner does at a line, decided once from
//! its tokens. The tokens stay the program's form: the cursor still stands on the line it runs.
struct AXO_BlockOp {
  enum Kind : uint8_t {
    general,     //!< the statement as the token walk dispatches it
    name,        //!< a statement that starts with a name (assignment, call, ...)
    ret,         //!< return
    ifShaped,    //!< if A cmp B: with a body of its own lines, no elif, and an else body or none
    whileShaped, //!< while A cmp B: with a body of its own lines and no else
  };
  uint8_t kind = general;
  uint8_t shape = 0;   //!< the line's shape (AXO_Program::lineShape)
  //! name: the operator (+ - *) of NAME = A op B with A and B names or integer literals, the
  //! form the block runner computes in place for two integers; 0: another form.
  uint8_t integerOp = 0;
  //! ifShaped: 1 when its body's first line is "return NAME" or "return LITERAL" (a string or
  //! number) alone, which the shaped if may return from without entering the body.
  uint8_t returnsOperand = 0;
  int32_t line = 0;
  int32_t after = 0;   //!< if and while: the first line past the statement
  int32_t elseLine = 0; //!< if: the line of its "else:" (0: none)
};
//! The statements of one block (the lines at its indent, from its first line on), immutable
//! once published and freed with the program.
struct AXO_PureCode;
struct AXO_BlockCode {
  AXO_BlockCode* older = nullptr;  //!< the program's list of every compiled block
  //! Of a function's body: its register code (axo_purecode.h), worked out at the first call of a
  //! function made from it, shared by every later one; null: not yet. Freed with the program.
  mutable std::atomic<AXO_PureCode*> pure{nullptr};
  int32_t opCount = 0;
  //! The ops, right after the header in the same block, in line order.
  const AXO_BlockOp* ops() const { return reinterpret_cast<const AXO_BlockOp*>(this + 1); }
};

//! An interpreter's own program is the interpreter itself; a module's program made once for
//! every interpreter that imports it is held through a std::shared_ptr (functions defined by
//! the module keep it alive: weak_from_this answers their hold).
class AXO_Program : public std::enable_shared_from_this<AXO_Program> {
 public:
  static constexpr int32_t kInitialLines = 8096;
  static constexpr int32_t kInitialTokens = 0xFD00;
  static constexpr int32_t kLaterInitialLines = 2000;
  static constexpr int32_t kLaterInitialTokens = 4000;

  AXO_Program();
  virtual ~AXO_Program();
  AXO_Program(const AXO_Program&) = delete;
  AXO_Program& operator=(const AXO_Program&) = delete;

  //! Appends a line starting at the current token count; a null file name repeats the previous.
  void addLine(uint8_t indent, int32_t lineNumber, const char* fileName);
  //! Appends a token with no value; the spare slot after it holds end of line.
  void addToken(uint8_t code);
  //! Stores the value of the token last added (names, strings, numbers).
  void setLastTokenValue(const AXO_Object& value);

  //! File name and source line number of a stored line; out of range: RuntimeError.
  void getSourceLocation(std::string& file, int32_t lineIndex, int32_t& lineNumber) const;
  //! A new list of the tokens of a line as text (empty beyond the program).
  void getLineTokens(AXO_Object& holder, int32_t lineIndex) const;
  void clearCounters();
  void getCounters(int32_t lineIndex, int64_t out[3]) const;

  //! Scans a module's source text into lines and tokens, closed by an end-of-source line; blank
  //! and comment-only lines are not stored. Answers the index of the first new line. Syntax
  //! errors carry "line" and "source" of the offending line.
  int32_t loadSource(std::string_view text, const char* fileName, std::string* collected = nullptr);

  //! Starts the arrays at these sizes instead of the defaults (before the first line is stored;
  //! later calls do nothing). A worker's interpreter per job runs a few lines, and the default
  //! first allocation of close to 1 MB would dominate the job.
  void setInitialCapacity(int32_t lines, int32_t tokens);

  //! Interns the identifiers of the names stored from now on in `table` instead of the program's
  //! own (the caller keeps the table alive and holds its lock while storing): programs made
  //! from one table share their name strings, as one program's lines do.
  void shareNames(AXO_Dictionary* table) { m_sharedNames = table; }

  int32_t lineCount() const { return m_lineCount; }
  int32_t tokenCount() const { return m_tokenCount; }
  int32_t lineCapacity() const { return m_lineCapacity; }
  int32_t tokenCapacity() const { return m_tokenCapacity; }

  // Cursor access.
  int32_t lineFirstToken(int32_t line) const { return m_lineFirst[line]; }
  uint8_t lineIndent(int32_t line) const { return m_lineIndent[line]; }
  uint8_t tokenCode(int32_t pos) const { return m_tokenCode[pos]; }
  AXO_Type* tokenValue(int32_t pos) const { return m_tokenValue[pos]; }
  //! The namespace slot where the name token at `pos` was last found: a hint that every use
  //! checks against the table, so a stale one only costs a probe.
  std::atomic<int32_t>* nameHintAt(int32_t pos) const { return &m_nameHints[pos]; }
  const char* lineFile(int32_t line) const { return m_lineFile[line]; }
  int32_t lineNumber(int32_t line) const { return m_lineNumber[line]; }

  //! Line shapes the interpreter runs without walking the tokens through the general statement
  //! and expression code. The tokens stay the program's form: a shape only says where the parts
  //! are, and any value that does not suit the short way sends the line down the general one.
  enum LineShape : uint8_t {
    shapeUnknown = 0,  //!< not looked at yet
    shapeOther = 1,
    //! NAME = OPERAND (OP OPERAND)* EOL, OPERAND a name, number or string, OP + - * / %; the
    //! operand count is in the bits above the kind.
    shapeAssign = 2,
    //! (while | if) OPERAND CMP OPERAND ":" with CMP one of == != < <= > >=.
    shapeCondition = 3,
  };
  static constexpr int kShapeMaxOperands = 8;
  //! The expression starting at the token `pos` compiled, or null when the compiler does not
  //! cover it (the general way reads it from the tokens). Worked out at the first ask; a pure
  //! function of the tokens, which never change once stored.
  const AXO_ExprCode* exprCodeAt(int32_t pos) const {
    const AXO_ExprCode* code = m_exprCode[pos].load(std::memory_order_acquire);
    if (code == nullptr) code = compileExpr(pos);
    return code != notCompiled() ? code : nullptr;
  }
  //! Bounds of one compiled expression: larger ones keep the general way.
  static constexpr int kExprMaxNodes = 256;
  static constexpr int kExprMaxDepth = 48;
  //! The first line after `line` that closes the block `line` stands in: the end-of-source
  //! line, or one indented less that starts with a token other than end of line. Every line
  //! between is indented at least as much or starts with end of line, so a body is skipped in
  //! one step per block level instead of line by line. -1 when no such line is stored yet.
  //! Worked out at the first ask for the whole run of siblings; a pure function of the lines.
  int32_t blockEnd(int32_t line) const {
    const int32_t known = m_blockEnds[line].load(std::memory_order_relaxed);
    return known > 0 ? known : findBlockEnd(line);
  }
  //! The block whose first statement is the line `line` compiled, or null when it is not
  //! covered (the token walk runs it). Worked out at the first ask once the block's end is
  //! stored; a pure function of the lines and tokens, shared by every run of the program.
  const AXO_BlockCode* blockCodeAt(int32_t line) const {
    const AXO_BlockCode* code = m_blockCode[line].load(std::memory_order_acquire);
    if (code == nullptr) code = compileBlock(line);
    return code != notCompiledBlock() ? code : nullptr;
  }
  //! Bound of one compiled block: longer ones keep the token walk.
  static constexpr int kBlockMaxOps = 4096;
  //! The shape of a stored line (worked out from its tokens at the first ask).
  uint8_t lineShape(int32_t line) const {
    uint8_t shape = m_lineShapes[line].load(std::memory_order_relaxed);
    return shape != shapeUnknown ? shape : findLineShape(line);
  }

 private:
  void growLines();
  void growTokens();
  uint8_t findLineShape(int32_t line) const;
  int32_t findBlockEnd(int32_t line) const;
  const AXO_ExprCode* compileExpr(int32_t pos) const;
  static const AXO_ExprCode* notCompiled();
  const AXO_BlockCode* compileBlock(int32_t line) const;
  static const AXO_BlockCode* notCompiledBlock();

  int32_t m_initialLines = 0, m_initialTokens = 0;  //!< 0: the edition's own first sizes
  int32_t m_lineCount = 0, m_lineCapacity = 0;
  AXO_ProgramArray<int32_t> m_lineFirst;
  AXO_ProgramArray<uint8_t> m_lineIndent;
  AXO_ProgramArray<int32_t> m_lineNumber;
  AXO_ProgramArray<const char*> m_lineFile;
  AXO_ProgramArray<int64_t> m_lineCounters;  //!< three per line
  //! Each a pure function of the line's tokens: threads that work one out store the same value.
  AXO_ProgramArray<std::atomic<uint8_t>> m_lineShapes;
  AXO_ProgramArray<std::atomic<int32_t>> m_blockEnds;  //!< 0: not worked out (an end is never line 0)
  //! Per line: the block compiled from there, notCompiledBlock(), or null (not asked yet).
  AXO_ProgramArray<std::atomic<const AXO_BlockCode*>> m_blockCode;
  std::vector<AXO_ProgramArray<std::atomic<const AXO_BlockCode*>>> m_retiredBlockCode;
  mutable std::atomic<AXO_BlockCode*> m_blockCodes{nullptr};  //!< every one published, to free

  int32_t m_tokenCount = 0, m_tokenCapacity = 0;
  AXO_ProgramArray<uint8_t> m_tokenCode;
  AXO_ProgramArray<AXO_Type*> m_tokenValue;  //!< each non-null entry holds a reference
  AXO_ProgramArray<std::atomic<int32_t>> m_nameHints;
  // Hint arrays a growth replaced. A statement keeps its name's slot while its value is worked
  // out, and an import on the way can grow the program: the old slots stay valid (only stale).
  std::vector<AXO_ProgramArray<std::atomic<int32_t>>> m_retiredHints;
  //! Per token: the expression compiled from there, notCompiled(), or null (not asked yet).
  AXO_ProgramArray<std::atomic<const AXO_ExprCode*>> m_exprCode;
  std::vector<AXO_ProgramArray<std::atomic<const AXO_ExprCode*>>> m_retiredExprCode;
  mutable std::atomic<AXO_ExprCode*> m_exprCodes{nullptr};  //!< every one published, to free

  AXO_Dictionary m_fileNames;  //!< interned file names (their strings stay alive here)
  AXO_Dictionary m_names;      //!< interned identifiers of the server's programs
  AXO_Dictionary* m_sharedNames = nullptr;  //!< in place of m_names (shareNames)
};

//! A cursor over the stored program; lives on the stack of the code that walks it.
class AXO_ProgramLine final : public AXO_TokenSource {
 public:
  explicit AXO_ProgramLine(const AXO_Program& program) : m_program(program) { m_programLine = this; }
  //! A cursor made at the start of `lineIndex` (moveToLine), for a call's body.
  [[gnu::always_inline]] AXO_ProgramLine(const AXO_Program& program, int32_t lineIndex) : m_program(program) {
    m_programLine = this;
    moveToLine(lineIndex);
  }

  void describePosition(std::string& line, std::string& marker) override;
  void getSourceLocation(std::string& file, int32_t& lineNumber, int32_t lineIndex) override;
  //! getSourceLocation without a copy: the file name stored with the program, null when none.
  const char* sourceFile(int32_t& lineNumber, int32_t lineIndex) const;
  void getName(AXO_Object& holder) override;
  void getText(std::string& text) override;
  void getNumber(AXO_Object& holder, bool negate) override;
  void getString(AXO_Object& holder) override { getName(holder); }
  void nextLine() override { setPosition(m_lineIndex + 1); }
  void nextToken() override { stepToken(); }
  //! nextToken, always in line (the steps every script call takes).
  [[gnu::always_inline]] void stepToken() {
    m_tokenType = m_program.tokenCode(m_next);
    m_stored = m_program.tokenValue(m_next);
    ++m_next;
  }
  bool isAssignNext() override { return m_program.tokenCode(m_next) == axotok::assign; }
  //! The code of the token after the current one.
  uint8_t nextCode() const { return m_program.tokenCode(m_next); }
  //! In line: every statement moves the cursor at least once.
  void setPosition(int32_t lineIndex) override { moveToLine(lineIndex); }
  //! setPosition, always in line (the moves every script call makes).
  [[gnu::always_inline]] void moveToLine(int32_t lineIndex) {
    m_lineIndex = lineIndex;
    if (lineIndex < 0 || lineIndex >= m_program.lineCount()) {
      m_tokenType = axotok::eof;
      m_indent = 0;
      m_stored = nullptr;
      return;
    }
    m_indent = m_program.lineIndent(lineIndex);
    m_first = m_program.lineFirstToken(lineIndex);
    m_next = m_first;
    stepToken();
  }

  //! The current token's stored value (borrowed).
  AXO_Type* value() const { return m_stored; }
  const AXO_Program& program() const { return m_program; }
  //! The current token's name hint (the current token is the one before m_next).
  std::atomic<int32_t>* nameHint() const { return m_program.nameHintAt(m_next - 1); }
  //! The position of the current line's first token, and of the current token.
  int32_t firstToken() const { return m_first; }
  int32_t tokenPosition() const { return m_next - 1; }
  //! moveToToken, always in line (the moves of the shortest statement ways).
  [[gnu::always_inline]] void stepToToken(int32_t pos) {
    m_next = pos;
    stepToken();
  }
  //! Makes the token at `pos` of the current line the current one.
  void moveToToken(int32_t pos) {
    m_next = pos;
    stepToken();
  }

  //! The whole cursor, to come back to exactly (a caught exception's script stack is built
  //! from the position it was raised at).
  struct Mark {
    int32_t lineIndex, first, next;
    uint8_t tokenType, indent;
    AXO_Type* stored;
  };
  Mark mark() const { return {m_lineIndex, m_first, m_next, m_tokenType, m_indent, m_stored}; }
  void restore(const Mark& at) {
    m_lineIndex = at.lineIndex;
    m_first = at.first;
    m_next = at.next;
    m_tokenType = at.tokenType;
    m_indent = at.indent;
    m_stored = at.stored;
  }

 private:
  const AXO_Program& m_program;
  int32_t m_first = 0;
  int32_t m_next = 0;
};

//! The source's nextToken, nextLine and setPosition without a virtual call when the source is
//! a cursor over a stored program (the interpreter's case on every token). A token step is a
//! few loads: in line at every use, not a call.
[[gnu::always_inline]] inline void AXO_Advance(AXO_TokenSource& src) {
  if (AXO_ProgramLine* line = src.programLine()) line->nextToken();
  else src.nextToken();
}
inline void AXO_AdvanceLine(AXO_TokenSource& src) {
  if (AXO_ProgramLine* line = src.programLine()) line->nextLine();
  else src.nextLine();
}
inline void AXO_MoveTo(AXO_TokenSource& src, int32_t lineIndex) {
  if (AXO_ProgramLine* line = src.programLine()) line->setPosition(lineIndex);
  else src.setPosition(lineIndex);
}

//! The name hint of the source's current token when it is a cursor over a stored program.
inline std::atomic<int32_t>* AXO_NameHint(const AXO_TokenSource& src) {
  AXO_ProgramLine* line = src.programLine();
  return line != nullptr ? line->nameHint() : nullptr;
}
//! The text of a stored token: names by text, literals by repr, others by display text.
void AXO_Program_TokenText(uint8_t code, AXO_Type* value, std::string& out);
