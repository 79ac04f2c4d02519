// xpl/axo/lang/axo_program.cpp — stored lines and tokens, and their cursors.
#include "xpl/axo/lang/axo_program.h"

#include <cstdint>
#include <cstring>

#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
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
constexpr size_t kProgramArrayMapped = 64 * 1024;  //!< from this size, zero pages of their own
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
  for (int32_t i = 0; i < m_lineCount; ++i) {
    shapes[i].store(m_lineShapes[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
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
  m_lineCapacity = cap;
}

void AXO_Program::growTokens() {
  int32_t cap = m_tokenCapacity == 0 && m_initialTokens > 0 ? m_initialTokens
                                                          : nextCapacity(m_tokenCapacity, kInitialTokens, kLaterInitialTokens);
  auto code = zeroedArray<uint8_t>(cap);
  auto value = zeroedArray<AXO_Type*>(cap);
  auto hints = zeroedArray<std::atomic<int32_t>>(cap);  // hints start over: they are checked anyway
  for (int32_t i = 0; i < m_tokenCapacity; ++i) {
    code[i] = m_tokenCode[i];
    value[i] = m_tokenValue[i];  // references move, never copied
  }
  if (m_tokenCapacity == 0) code[0] = axotok::eol;
  m_tokenCode = std::move(code);
  m_tokenValue = std::move(value);
  if (m_nameHints) m_retiredHints.push_back(std::move(m_nameHints));
  m_nameHints = std::move(hints);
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
    AXO_Object found = m_names.get(value);
    if (found.isEmpty()) m_names.set(value, value);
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
