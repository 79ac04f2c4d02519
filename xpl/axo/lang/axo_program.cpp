// xpl/axo/lang/axo_program.cpp — stored lines and tokens, and their cursors.
#include "xpl/axo/lang/axo_program.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/lang/axo_purecode.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/platform/plat_pages.h"

namespace {
const char kAxoProgramSource[] = "axo_program.cpp";

}  // namespace

AXO_Program::AXO_Program() = default;

namespace {
//! The server doubles from 8096 lines / 64768 tokens; the later revision grows by half from
//! 2000 / 4000.
int32_t nextCapacity(int32_t current, int32_t serverInitial, int32_t laterInitial) {
  const bool later = XPK_IsLaterRevision();
  if (current == 0) return later ? laterInitial : serverInitial;
  int64_t next = later ? current + current / 2 : static_cast<int64_t>(current) * 2;
  if (next > INT32_MAX / 4) AXO_Raise(kAxoProgramSource, __LINE__, "MemoryError", "", "The program is too large", nullptr);
  return static_cast<int32_t>(next);
}
// Each array has a 16-byte prefix: the size of its mapping, 0 for a block of the C library.
constexpr size_t kProgramArrayPrefix = 16;
#ifdef QV_SANITIZE
constexpr size_t kProgramArrayMapped = SIZE_MAX;  // the sanitizer guards heap blocks, not mappings
#else
// From this size an array gets zero pages of its own: a page is touched only when the program
// grows into it (a program uses a small part of its first arrays), and nothing clears it.
constexpr size_t kProgramArrayMapped = 16 * 1024;
#endif

template <typename T>
AXO_ProgramArray<T> zeroedArray(size_t count) {
  if (count > (SIZE_MAX - kProgramArrayPrefix) / sizeof(T)) throw XPK_MemoryException(kAxoProgramSource, __LINE__);
  const size_t bytes = kProgramArrayPrefix + count * sizeof(T);
  char* raw = nullptr;
  size_t mapped = 0;
  if (bytes >= kProgramArrayMapped) {
    raw = static_cast<char*>(plat::mapZeroedPages(bytes));
    mapped = raw != nullptr ? bytes : 0;
  }
  if (raw == nullptr) raw = static_cast<char*>(std::calloc(1, bytes));
  if (raw == nullptr) throw XPK_MemoryException(kAxoProgramSource, __LINE__);
  *reinterpret_cast<size_t*>(raw) = mapped;
  return AXO_ProgramArray<T>(reinterpret_cast<T*>(raw + kProgramArrayPrefix));
}
}  // namespace

void AXO_ProgramArrayFree::operator()(void* block) const {
  if (block == nullptr) return;
  char* raw = static_cast<char*>(block) - kProgramArrayPrefix;
  const size_t mapped = *reinterpret_cast<const size_t*>(raw);
  if (mapped != 0)
    plat::unmapPages(raw, mapped);
  else
    std::free(raw);
}

AXO_Program::~AXO_Program() {
  for (AXO_ExprCode* code = m_exprCodes.load(std::memory_order_acquire); code != nullptr;) {
    AXO_ExprCode* older = code->older;
    std::free(code);
    code = older;
  }
  for (AXO_BlockCode* code = m_blockCodes.load(std::memory_order_acquire); code != nullptr;) {
    AXO_BlockCode* older = code->older;
    AXO_PureCode_Free(code->pure.load(std::memory_order_acquire));
    std::free(code);
    code = older;
  }
  for (int32_t i = 0; i < m_tokenCount + 1 && i < m_tokenCapacity; ++i)
    if (m_tokenValue[i] != nullptr) m_tokenValue[i]->decRef();
}

void AXO_Program::setInitialCapacity(int32_t lines, int32_t tokens) {
  if (m_lineCapacity != 0 || m_tokenCapacity != 0) return;
  m_initialLines = lines < 8 ? 8 : lines;
  m_initialTokens = tokens < 8 ? 8 : tokens;
}

void AXO_Program::growLines() {
  int32_t cap = m_lineCapacity == 0 && m_initialLines > 0 ? m_initialLines
                                                        : nextCapacity(m_lineCapacity, kInitialLines, kLaterInitialLines);
  // Allocate every new block before replacing any: a failure leaves the program unchanged.
  auto first = zeroedArray<int32_t>(cap), number = zeroedArray<int32_t>(cap);
  auto indent = zeroedArray<uint8_t>(cap);
  auto file = zeroedArray<const char*>(cap);
  auto counters = zeroedArray<int64_t>(3 * static_cast<size_t>(cap));
  auto shapes = zeroedArray<std::atomic<uint8_t>>(cap);
  auto ends = zeroedArray<std::atomic<int32_t>>(cap);
  auto blocks = zeroedArray<std::atomic<const AXO_BlockCode*>>(cap);
  for (int32_t i = 0; i < m_lineCount; ++i) {
    if (const AXO_BlockCode* c = m_blockCode[i].load(std::memory_order_acquire)) blocks[i].store(c, std::memory_order_relaxed);
    shapes[i].store(m_lineShapes[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    ends[i].store(m_blockEnds[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    first[i] = m_lineFirst[i];
    number[i] = m_lineNumber[i];
    indent[i] = m_lineIndent[i];
    file[i] = m_lineFile[i];
    for (int k = 0; k < 3; ++k) counters[3 * i + k] = m_lineCounters[3 * i + k];
  }
  m_lineFirst = std::move(first);
  m_lineNumber = std::move(number);
  m_lineIndent = std::move(indent);
  m_lineFile = std::move(file);
  m_lineCounters = std::move(counters);
  m_lineShapes = std::move(shapes);
  m_blockEnds = std::move(ends);
  // A block in progress may still read the old entries (an import grows the program).
  if (m_blockCode) m_retiredBlockCode.push_back(std::move(m_blockCode));
  m_blockCode = std::move(blocks);
  m_lineCapacity = cap;
}

void AXO_Program::growTokens() {
  int32_t cap = m_tokenCapacity == 0 && m_initialTokens > 0 ? m_initialTokens
                                                          : nextCapacity(m_tokenCapacity, kInitialTokens, kLaterInitialTokens);
  auto code = zeroedArray<uint8_t>(cap);
  auto value = zeroedArray<AXO_Type*>(cap);
  auto hints = zeroedArray<std::atomic<int32_t>>(cap);  // hints start over: they are checked anyway
  auto compiled = zeroedArray<std::atomic<const AXO_ExprCode*>>(cap);
  for (int32_t i = 0; i < m_tokenCapacity; ++i) {
    code[i] = m_tokenCode[i];
    value[i] = m_tokenValue[i];  // references move, never copied
    // Only the entries worked out: the rest of the new array stays untouched zero pages.
    if (const AXO_ExprCode* c = m_exprCode[i].load(std::memory_order_acquire)) compiled[i].store(c, std::memory_order_relaxed);
  }
  if (m_tokenCapacity == 0) code[0] = axotok::eol;
  m_tokenCode = std::move(code);
  m_tokenValue = std::move(value);
  if (m_nameHints) m_retiredHints.push_back(std::move(m_nameHints));
  m_nameHints = std::move(hints);
  // A statement in progress may still read the old entries (an import grows the program).
  if (m_exprCode) m_retiredExprCode.push_back(std::move(m_exprCode));
  m_exprCode = std::move(compiled);
  m_tokenCapacity = cap;
}

void AXO_Program::addLine(uint8_t indent, int32_t lineNumber, const char* fileName) {
  if (m_lineCapacity == 0 || m_lineCount + 2 >= m_lineCapacity) growLines();
  if (m_tokenCapacity == 0) growTokens();
  const char* interned = m_lineCount > 0 ? m_lineFile[m_lineCount - 1] : "";
  if (fileName != nullptr) {
    AXO_Object key;
    AXO_String_Set(key, fileName);
    AXO_Object found = m_fileNames.get(key);
    if (found.isEmpty()) {
      m_fileNames.set(key, key);
      found = key;
    }
    interned = found->cString();
  }
  m_lineFirst[m_lineCount] = m_tokenCount;
  m_lineIndent[m_lineCount] = indent;
  m_lineNumber[m_lineCount] = lineNumber;
  m_lineFile[m_lineCount] = interned;
  ++m_lineCount;
}

void AXO_Program::addToken(uint8_t code) {
  if (m_tokenCapacity == 0 || m_tokenCount + 2 >= m_tokenCapacity) growTokens();
  m_tokenCode[m_tokenCount] = code;
  m_tokenValue[m_tokenCount] = nullptr;
  ++m_tokenCount;
  m_tokenCode[m_tokenCount] = axotok::eol;
  m_tokenValue[m_tokenCount] = nullptr;
}

void AXO_Program::setLastTokenValue(const AXO_Object& given) {
  AXO_Type*& slot = m_tokenValue[m_tokenCount - 1];
  AXO_Object value = given;
  // One string per distinct identifier of the program: a name stored as a dictionary key by
  // one line is the very key object another line looks up, which the lookup answers without
  // comparing text. (The later revision ages dictionary keys through a flag on the string
  // itself, so its names stay one string per token.)
  if (XPK_IsServer() && m_tokenCode[m_tokenCount - 1] == axotok::name && value.is(kAxoStringType)) {
    AXO_Dictionary& names = m_sharedNames != nullptr ? *m_sharedNames : m_names;
    AXO_Object found = names.get(value);
    if (found.isEmpty()) names.set(value, value);
    else value = std::move(found);
  }
  if (value.get() != nullptr) value->incRef();
  if (slot != nullptr) slot->decRef();
  slot = value.get();
}

namespace {
bool isShapeOperand(uint8_t code, const AXO_Type* value) {
  return (code == axotok::name || code == axotok::number || code == axotok::string) && value != nullptr;
}
}  // namespace

int32_t AXO_Program::findBlockEnd(int32_t line) const {
  const uint8_t indent = m_lineIndent[line];
  // The siblings met on the way close where `line` closes: all of them learn the end at once,
  // so each line is walked once however many of them are asked. A deeper line is passed over by
  // its own end, worked out the same way (one level deeper each time: the nesting bounds it).
  std::vector<int32_t> siblings{line};
  int32_t m = line + 1;
  while (m < m_lineCount) {
    const uint8_t code = m_tokenCode[m_lineFirst[m]];
    if (code == axotok::eof) break;
    if (code == axotok::eol) {
      ++m;
      continue;
    }
    const uint8_t d = m_lineIndent[m];
    if (d < indent) break;
    if (d == indent) {
      const int32_t known = m_blockEnds[m].load(std::memory_order_relaxed);
      if (known > 0) {
        m = known;
        break;
      }
      siblings.push_back(m);
      ++m;
      continue;
    }
    const int32_t end = blockEnd(m);
    if (end < 0) return -1;
    m = end;
  }
  if (m >= m_lineCount) return -1;  // the line that closes it is not stored yet
  for (int32_t s : siblings) m_blockEnds[s].store(m, std::memory_order_relaxed);
  return m;
}

uint8_t AXO_Program::findLineShape(int32_t line) const {
  const int32_t first = m_lineFirst[line];
  // Every stored line ends with end of line (or of source): the reads below stop there.
  auto code = [&](int32_t pos) { return m_tokenCode[pos]; };
  uint8_t shape = shapeOther;
  if (code(first) == axotok::name && m_tokenValue[first] != nullptr && code(first + 1) == axotok::assign) {
    int32_t pos = first + 2, operands = 0;
    while (operands < kShapeMaxOperands && isShapeOperand(code(pos), m_tokenValue[pos])) {
      ++operands;
      const uint8_t next = code(pos + 1);
      if (next == axotok::eol) {
        shape = static_cast<uint8_t>(shapeAssign | operands << 2);
        break;
      }
      if (next < axotok::plus || next > axotok::percent) break;
      pos += 2;
    }
  } else if ((code(first) == axotok::kwWhile || code(first) == axotok::kwIf) &&
             isShapeOperand(code(first + 1), m_tokenValue[first + 1]) && code(first + 2) >= axotok::eq &&
             code(first + 2) <= axotok::ge && isShapeOperand(code(first + 3), m_tokenValue[first + 3]) &&
             code(first + 4) == axotok::colon) {
    shape = shapeCondition;
  }
  m_lineShapes[line].store(shape, std::memory_order_relaxed);
  return shape;
}

void AXO_Program::getSourceLocation(std::string& file, int32_t lineIndex, int32_t& lineNumber) const {
  if (lineIndex < 0 || lineIndex >= m_lineCount)
    AXO_Raise(kAxoProgramSource, __LINE__, "RuntimeError", "", "Index out of range for AXO get source location", nullptr);
  file = m_lineFile[lineIndex] != nullptr ? m_lineFile[lineIndex] : "";
  lineNumber = m_lineNumber[lineIndex];
}

void AXO_Program_TokenText(uint8_t code, AXO_Type* value, std::string& out) {
  out.clear();
  if (code == axotok::name && value != nullptr) {
    out = value->cString();
  } else if ((code == axotok::string || code == axotok::number) && value != nullptr) {
    AXO_TextSink sink;
    value->writeRepr(sink);
    out = sink.text();
  } else {
    out = AXO_TokenDisplay(code);
  }
}

void AXO_Program::getLineTokens(AXO_Object& holder, int32_t lineIndex) const {
  AXO_List list;
  if (lineIndex >= 0 && lineIndex < m_lineCount) {
    std::string text;
    for (int32_t p = m_lineFirst[lineIndex]; m_tokenCode[p] != axotok::eol && m_tokenCode[p] != axotok::eof; ++p) {
      AXO_Program_TokenText(m_tokenCode[p], m_tokenValue[p], text);
      AXO_Object s;
      AXO_String_Set(s, std::string_view(text));
      list.append(s);
    }
  }
  holder = list.getObject();
}

void AXO_Program::clearCounters() {
  for (int64_t i = 0; i < 3 * static_cast<int64_t>(m_lineCount); ++i) m_lineCounters[i] = 0;
}

void AXO_Program::getCounters(int32_t lineIndex, int64_t out[3]) const {
  for (int k = 0; k < 3; ++k)
    out[k] = lineIndex > 0 && lineIndex < m_lineCount ? m_lineCounters[3 * lineIndex + k] : 0;
}

int32_t AXO_Program::loadSource(std::string_view text, const char* fileName, std::string* collected) {
  int32_t counter = 0;
  AXO_ProgramLoader loader(text, counter, fileName != nullptr ? fileName : "");
  int32_t firstLine = m_lineCount;
  bool firstStored = true;
  while (loader.readLine()) {
    loader.nextToken();
    if (loader.tokenType() == axotok::eol) continue;  // blank and comment-only lines are not stored
    addLine(loader.indent(), loader.lineNumber(), firstStored ? (fileName != nullptr ? fileName : "") : nullptr);
    firstStored = false;
    for (;;) {
      uint8_t code = loader.tokenType();
      addToken(code);
      if (code == axotok::eol) break;
      AXO_Object value;
      if (code == axotok::name) loader.getName(value);
      else if (code == axotok::string) loader.getString(value);
      else if (code == axotok::number) loader.getNumber(value, false);
      if (!value.isEmpty()) setLastTokenValue(value);
      loader.nextToken();
    }
  }
  addLine(0, counter + 1, firstStored ? (fileName != nullptr ? fileName : "") : nullptr);
  addToken(axotok::eof);
  if (collected != nullptr) *collected = loader.collected();
  return firstLine;
}

// ---- Cursor --------------------------------------------------------------------------------------

void AXO_ProgramLine::describePosition(std::string& line, std::string& marker) {
  line.assign(m_indent, ' ');
  marker.clear();
  if (m_lineIndex < 0 || m_lineIndex >= m_program.lineCount()) {
    marker = "?";
    return;
  }
  std::string text;
  size_t markAt = std::string::npos;
  int32_t current = m_next - 1;
  int32_t p = m_first;
  for (;; ++p) {
    uint8_t code = m_program.tokenCode(p);
    if (p == current) markAt = line.size();
    if (code == axotok::eol || code == axotok::eof) break;
    AXO_Program_TokenText(code, m_program.tokenValue(p), text);
    if (p != m_first) line += ' ';
    if (p == current) markAt = line.size();
    line += text;
  }
  if (markAt == std::string::npos) markAt = line.size();
  marker.assign(markAt, ' ');
  marker += '?';
}

void AXO_ProgramLine::getSourceLocation(std::string& file, int32_t& lineNumber, int32_t lineIndex) {
  if (const char* f = sourceFile(lineNumber, lineIndex)) file = f;
}

const char* AXO_ProgramLine::sourceFile(int32_t& lineNumber, int32_t lineIndex) const {
  if (lineIndex < 0 || lineIndex >= m_program.lineCount()) {
    lineNumber = -1;
    return nullptr;
  }
  lineNumber = m_program.lineNumber(lineIndex);
  for (int32_t i = lineIndex; i >= 0; --i) {
    const char* f = m_program.lineFile(i);
    if (f != nullptr && *f != 0) return f;
  }
  return nullptr;
}

void AXO_ProgramLine::getName(AXO_Object& holder) {
  if (m_stored == nullptr) AXO_Raise(kAxoProgramSource, __LINE__, "AssertionError", "", "Program token without a value", nullptr);
  holder = m_stored;
}

void AXO_ProgramLine::getText(std::string& text) {
  if (m_stored == nullptr) AXO_Raise(kAxoProgramSource, __LINE__, "AssertionError", "", "Program token without a value", nullptr);
  text = m_stored->cString();
}

void AXO_ProgramLine::getNumber(AXO_Object& holder, bool negate) {
  if (m_stored == nullptr) AXO_Raise(kAxoProgramSource, __LINE__, "AssertionError", "", "Program token without a value", nullptr);
  if (!negate) {
    holder = m_stored;
    return;
  }
  if (m_stored->typeName() == kAxoIntType) {
    int64_t v = m_stored->__int__();
    if (v == INT64_MIN) AXO_Raise(kAxoProgramSource, __LINE__, "SafeIntArithmeticOverflow", "", kAxoOverflowText, nullptr);
    AXO_Int_Set64(holder, -v);
  } else {
    AXO_Object f;
    m_stored->__float__(f);
    double d = 0;
    AXO_Object_AsDouble(f, d);
    AXO_Float_Set(holder, -d);
  }
}

// ---- Compiled expressions ----------------------------------------------------------------------
// The compiler reads the tokens as the general evaluator would parse them, and covers only what
// parses the same whatever the values turn out to be: anything else (syntax errors, slices,
// keyword or star arguments, dir) answers "not compiled" and keeps the token walk.

namespace {

bool isChainOperator(uint8_t t) { return t >= axotok::plus && t <= axotok::percent; }
//! The tokens the general evaluator takes as part of an operator chain.
bool continuesChain(uint8_t t) {
  return t == axotok::name || t == axotok::string || t == axotok::number || (t >= 101 && t <= 123);
}

class ExprCompiler {
 public:
  ExprCompiler(const uint8_t* codes, AXO_Type* const* values) : m_code(codes), m_value(values) {}

  //! Compiles the chain at `pos`; false when the general way must read it.
  bool chain(int32_t pos, int depth) {
    if (depth > AXO_Program::kExprMaxDepth) return false;
    const int32_t at = add(AXO_ExprNode::chain, pos);
    if (at < 0) return false;
    int32_t end = 0;
    uint16_t operands = 0;
    if (!operand(pos, 0, depth + 1, end)) return false;
    ++operands;
    for (;;) {
      const uint8_t t = m_code[end];
      if (isChainOperator(t)) {
        if (operands == UINT16_MAX) return false;
        if (!operand(end + 1, t, depth + 1, end)) return false;
        ++operands;
        continue;
      }
      // A name, literal or other operator after an operand is a syntax error of the chain.
      if (continuesChain(t)) return false;
      break;
    }
    m_nodes[at].count = operands;
    if (operands == 2) {
      const AXO_ExprNode& a = m_nodes[at + 1];
      const AXO_ExprNode& b = m_nodes[a.next];
      if (a.kind == AXO_ExprNode::name && a.postfixes == 0 && b.readsOnly) m_nodes[at].form = AXO_ExprNode::nameAttribute;
      else if (a.kind == AXO_ExprNode::name && a.postfixes > 0 && !a.readsOnly && b.kind == AXO_ExprNode::name &&
               b.postfixes > 0 && !b.readsOnly)
        m_nodes[at].form = AXO_ExprNode::operandPair;
      else if (a.kind == AXO_ExprNode::name && a.postfixes == 0 && b.kind == AXO_ExprNode::name &&
               (b.postfixes == 1 || b.postfixes == 2)) {
        const AXO_ExprNode& post = m_nodes[b.firstPostfix];
        const bool call = b.postfixes == 1 ? post.kind == AXO_ExprNode::call
                                           : post.kind == AXO_ExprNode::attribute &&
                                                 m_nodes[post.next].kind == AXO_ExprNode::call;
        if (call) m_nodes[at].form = AXO_ExprNode::nameCall;
      }
    }
    m_nodes[at].end = end;
    m_nodes[at].next = m_count;
    return true;
  }

  int32_t count() const { return m_count; }
  const AXO_ExprNode* nodes() const { return m_nodes; }

 private:
  int32_t add(uint8_t kind, int32_t pos) {
    if (m_count >= AXO_Program::kExprMaxNodes) return -1;
    AXO_ExprNode& n = m_nodes[m_count];
    n = AXO_ExprNode();
    n.kind = kind;
    n.pos = pos;
    return m_count++;
  }

  //! Items of a bracketed group from `pos` (after the opener) to `closer`; answers the token
  //! after the closer in `end`.
  bool items(int32_t pos, uint8_t closer, int depth, uint16_t& count, int32_t& end) {
    count = 0;
    while (m_code[pos] != closer) {
      int32_t after = 0;
      if (count == UINT16_MAX || !chainEnd(pos, depth, after)) return false;
      ++count;
      if (m_code[after] == axotok::comma) pos = after + 1;
      else if (m_code[after] == closer) pos = after;
      else return false;
    }
    end = pos + 1;
    return true;
  }

  bool chainEnd(int32_t pos, int depth, int32_t& end) {
    const int32_t at = m_count;
    if (!chain(pos, depth)) return false;
    end = m_nodes[at].end;
    return true;
  }

  bool operand(int32_t pos, uint8_t op, int depth, int32_t& end) {
    if (depth > AXO_Program::kExprMaxDepth) return false;
    const uint8_t t = m_code[pos];
    uint8_t kind = 0;
    int32_t after = pos + 1;
    switch (t) {
      case axotok::name:
      case axotok::string:
      case axotok::number:
        if (m_value[pos] == nullptr) return false;
        kind = t == axotok::name ? AXO_ExprNode::name : AXO_ExprNode::constant;
        break;
      case axotok::none: kind = AXO_ExprNode::none; break;
      case axotok::trueValue: kind = AXO_ExprNode::trueValue; break;
      case axotok::falseValue: kind = AXO_ExprNode::falseValue; break;
      case axotok::minus:
        if (m_code[pos + 1] != axotok::number || m_value[pos + 1] == nullptr) return false;
        kind = AXO_ExprNode::negative;
        after = pos + 2;
        break;
      case axotok::lparen:
      case axotok::lbracket:
      case axotok::lbrace: kind = t == axotok::lbrace ? AXO_ExprNode::dict : AXO_ExprNode::sequence; break;
      default: return false;
    }
    const int32_t at = add(kind, pos);
    if (at < 0) return false;
    m_nodes[at].op = op;
    if (kind == AXO_ExprNode::sequence) {
      uint16_t n = 0;
      if (!items(pos + 1, t == axotok::lparen ? axotok::rparen : axotok::rbracket, depth + 1, n, after)) return false;
      m_nodes[at].count = n;
    } else if (kind == AXO_ExprNode::dict) {
      int32_t p = pos + 1;
      uint16_t pairs = 0;
      while (m_code[p] != axotok::rbrace) {
        int32_t keyEnd = 0, valueEnd = 0;
        if (pairs == UINT16_MAX || !chainEnd(p, depth + 1, keyEnd)) return false;
        if (m_code[keyEnd] != axotok::colon) return false;
        const uint8_t v = m_code[keyEnd + 1];
        if (v == axotok::comma || v == axotok::rbrace) return false;
        if (!chainEnd(keyEnd + 1, depth + 1, valueEnd)) return false;
        ++pairs;
        if (m_code[valueEnd] == axotok::comma) p = valueEnd + 1;
        else if (m_code[valueEnd] == axotok::rbrace) p = valueEnd;
        else return false;
      }
      after = p + 1;
      m_nodes[at].count = pairs;
    }
    m_nodes[at].firstPostfix = m_count;
    uint16_t postfixes = 0;
    bool readsOnly = true;
    for (;;) {
      const uint8_t f = m_code[after];
      if (f != axotok::dot && f != axotok::lbracket && f != axotok::lparen) break;
      if (postfixes == UINT16_MAX) return false;
      if (f == axotok::dot) {
        if (m_code[after + 1] != axotok::name || m_value[after + 1] == nullptr) return false;
        const int32_t a = add(AXO_ExprNode::attribute, after);
        if (a < 0) return false;
        after += 2;
        m_nodes[a].end = after;
        m_nodes[a].next = m_count;
      } else if (f == axotok::lbracket) {
        readsOnly = false;
        const int32_t s = add(AXO_ExprNode::subscript, after);
        if (s < 0) return false;
        int32_t keyEnd = 0;
        // Slices keep the general way.
        if (m_code[after + 1] == axotok::colon || !chainEnd(after + 1, depth + 1, keyEnd)) return false;
        if (m_code[keyEnd] != axotok::rbracket) return false;
        after = keyEnd + 1;
        m_nodes[s].end = after;
        m_nodes[s].next = m_count;
      } else {
        readsOnly = false;
        const int32_t c = add(AXO_ExprNode::call, after);
        if (c < 0) return false;
        int32_t p = after + 1;
        uint16_t args = 0;
        while (m_code[p] != axotok::rparen) {
          // Keyword and star arguments (and what the later revision makes of them) keep the
          // general way.
          if (m_code[p] == axotok::star || (m_code[p] == axotok::name && m_code[p + 1] == axotok::assign)) return false;
          int32_t argEnd = 0;
          if (args == UINT16_MAX || !chainEnd(p, depth + 1, argEnd)) return false;
          ++args;
          if (m_code[argEnd] == axotok::comma) p = argEnd + 1;
          else if (m_code[argEnd] == axotok::rparen) p = argEnd;
          else return false;
        }
        after = p + 1;
        m_nodes[c].count = args;
        m_nodes[c].end = after;
        m_nodes[c].next = m_count;
      }
      ++postfixes;
    }
    m_nodes[at].postfixes = postfixes;
    m_nodes[at].readsOnly =
        readsOnly && m_nodes[at].kind == AXO_ExprNode::name && postfixes > 0 && postfixes <= kAxoStackListEntries;
    m_nodes[at].end = after;
    m_nodes[at].next = m_count;
    end = after;
    return true;
  }

  const uint8_t* m_code;
  AXO_Type* const* m_value;
  int32_t m_count = 0;
  AXO_ExprNode m_nodes[AXO_Program::kExprMaxNodes];
};

// Publishes compiled code once in `slot`: the header and its `n` items in one block, or `none`
// (n == 0, or no memory) so that the compiler does not run for it again. A thread that loses
// the race frees its copy and answers the winner's; every block published joins `list`, freed
// with the program.
template <typename Code, typename Item, typename SetCount>
const Code* publishCode(std::atomic<const Code*>& slot, std::atomic<Code*>& list, const Code* none,
                        const Item* items, size_t n, SetCount setCount) {
  static_assert(sizeof(Code) % alignof(Item) == 0);
  const Code* made = none;
  Code* code = nullptr;
  if (n > 0) {
    void* raw = std::malloc(sizeof(Code) + n * sizeof(Item));
    if (raw != nullptr) {
      code = new (raw) Code();
      setCount(*code, static_cast<int32_t>(n));
      std::memcpy(static_cast<char*>(raw) + sizeof(Code), items, n * sizeof(Item));
      made = code;
    }
  }
  const Code* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    std::free(code);  // another thread published the same code first
    return expected;
  }
  if (code != nullptr) {
    Code* head = list.load(std::memory_order_relaxed);
    do code->older = head;
    while (!list.compare_exchange_weak(head, code, std::memory_order_acq_rel));
  }
  return made;
}

}  // namespace

const AXO_ExprCode* AXO_Program::notCompiled() {
  static const AXO_ExprCode none{};
  return &none;
}

const AXO_ExprCode* AXO_Program::compileExpr(int32_t pos) const {
  // Every stored line ends with end of line (or of source): the compiler's reads stop there.
  ExprCompiler compiler(&m_tokenCode[0], &m_tokenValue[0]);
  const size_t n = compiler.chain(pos, 0) ? static_cast<size_t>(compiler.count()) : 0;
  return publishCode(m_exprCode[pos], m_exprCodes, notCompiled(), compiler.nodes(), n,
                     [](AXO_ExprCode& code, int32_t count) { code.nodeCount = count; });
}

const AXO_BlockCode* AXO_Program::notCompiledBlock() {
  static const AXO_BlockCode none{};
  return &none;
}

namespace {
//! What compileBlock makes of a block: ops, none (the token walk runs it for good), or not yet
//! (a line it depends on is not stored: asked again next time).
enum class BlockVerdict { made, none, notYet };
}  // namespace

// The ops follow what the token walk's block runner does line by line: every line at the
// block's indent gets one (a compound statement may hand the walk back at any of them), deeper
// lines are bodies passed over by their ends, and a line of another form than the runner
// expects (an empty line among the statements) leaves the block to the walk.
const AXO_BlockCode* AXO_Program::compileBlock(int32_t start) const {
  std::vector<AXO_BlockOp> ops;
  const uint8_t level = m_lineIndent[start];
  auto code = [&](int32_t line) { return m_tokenCode[m_lineFirst[line]]; };
  // Where skipBody stops from `from` on for a header indented `indent`; -1: not stored yet.
  auto bodyEnd = [&](int32_t from, uint8_t indent) {
    int32_t a = from;
    while (a < m_lineCount) {
      const uint8_t c = code(a);
      if (c == axotok::eof) return a;
      if (c == axotok::eol) {
        ++a;
        continue;
      }
      if (m_lineIndent[a] <= indent) return a;
      const int32_t e = blockEnd(a);
      if (e < 0) return -1;
      a = e > a ? e : a + 1;
    }
    return -1;
  };
  // "return NAME" or "return LITERAL" alone on the line (the operand a compiled expression makes).
  auto returnsOperand = [&](int32_t line) {
    const int32_t pos = m_lineFirst[line] + 1;
    const uint8_t t = m_tokenCode[pos];
    return m_tokenCode[pos - 1] == axotok::kwReturn &&
           (t == axotok::name || t == axotok::string || t == axotok::number) && m_tokenValue[pos] != nullptr &&
           m_tokenCode[pos + 1] == axotok::eol;
  };
  BlockVerdict verdict = BlockVerdict::made;
  int32_t m = start;
  while (verdict == BlockVerdict::made) {
    if (m >= m_lineCount) {
      verdict = BlockVerdict::notYet;
      break;
    }
    const uint8_t c = code(m);
    if (c == axotok::eof || m_lineIndent[m] < level) break;
    if (c == axotok::eol || ops.size() >= static_cast<size_t>(kBlockMaxOps)) {
      verdict = BlockVerdict::none;
      break;
    }
    if (m_lineIndent[m] > level) {
      const int32_t e = blockEnd(m);
      if (e < 0) verdict = BlockVerdict::notYet;
      m = e > m ? e : m + 1;
      continue;
    }
    AXO_BlockOp op;
    op.line = m;
    if (c == axotok::name) {
      op.kind = AXO_BlockOp::name;
      op.shape = lineShape(m);
      if (op.shape == (shapeAssign | 2 << 2)) {
        const int32_t first = m_lineFirst[m];
        const uint8_t arith = m_tokenCode[first + 3];
        auto integerOperand = [&](int32_t pos) {
          return m_tokenCode[pos] == axotok::name ||
                 (m_tokenCode[pos] == axotok::number && m_tokenValue[pos]->typeName() == kAxoIntType);
        };
        if ((arith == axotok::plus || arith == axotok::minus || arith == axotok::star) && integerOperand(first + 2) &&
            integerOperand(first + 4))
          op.integerOp = arith;
      }
    } else if (c == axotok::kwReturn) {
      op.kind = AXO_BlockOp::ret;
    } else if ((c == axotok::kwIf || c == axotok::kwWhile) && lineShape(m) == shapeCondition &&
               m_tokenCode[m_lineFirst[m] + 5] == axotok::eol && m + 1 < m_lineCount && code(m + 1) != axotok::eof &&
               code(m + 1) != axotok::eol && m_lineIndent[m + 1] > level) {
      // The body's checks (end of line after the colon, a next line indented more) hold once
      // for every run; past the body no elif or else takes the statement on.
      const int32_t after = bodyEnd(m + 1, level);
      if (after < 0) {
        verdict = BlockVerdict::notYet;
        break;
      }
      const uint8_t next = code(after);
      const bool sibling = m_lineIndent[after] == level;
      if (!((next == axotok::kwElif || next == axotok::kwElse) && sibling)) {
        op.kind = c == axotok::kwIf ? AXO_BlockOp::ifShaped : AXO_BlockOp::whileShaped;
        op.after = after;
        op.returnsOperand = c == axotok::kwIf && returnsOperand(m + 1);
      } else if (c == axotok::kwIf && next == axotok::kwElse && m_tokenCode[m_lineFirst[after] + 1] == axotok::colon &&
                 m_tokenCode[m_lineFirst[after] + 2] == axotok::eol && after + 1 < m_lineCount &&
                 code(after + 1) != axotok::eof && code(after + 1) != axotok::eol && m_lineIndent[after + 1] > level) {
        // "else:" and a body of its own lines: the statement ends past that body.
        const int32_t end = bodyEnd(after + 1, level);
        if (end < 0) {
          verdict = BlockVerdict::notYet;
          break;
        }
        op.kind = AXO_BlockOp::ifShaped;
        op.elseLine = after;
        op.after = end;
        op.returnsOperand = returnsOperand(m + 1);
      }
    }
    ops.push_back(op);
    ++m;
  }
  std::atomic<const AXO_BlockCode*>& slot = m_blockCode[start];
  if (verdict == BlockVerdict::notYet) return notCompiledBlock();
  const size_t n = verdict == BlockVerdict::made ? ops.size() : 0;
  return publishCode(slot, m_blockCodes, notCompiledBlock(), ops.data(), n,
                     [](AXO_BlockCode& code, int32_t count) { code.opCount = count; });
}
