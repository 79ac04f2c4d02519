// xpl/axo/modules/axo_linebuffer.cpp — line buffers.
#include "xpl/axo/modules/axo_linebuffer.h"

#include <cstring>
#include <vector>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Collects text that arrives in pieces and hands it back as whole lines. append adds at the end of
// m_text, while getLine takes lines from the front by advancing m_start and notes in m_scan how
// far it has searched in vain. A script creates a buffer through AXO_LineBuffer_Create, which must
// run initialize before handing it out, and then reaches append and getLine through numbered
// methods in callMethod. "getlines" and "splitcsvline" are built on getLine, so they consume what
// they return.
constexpr char kAxoLinebufferSource[] = "axo_linebuffer";
// The position of a name is its method number and must match the cases in callMethod: "append" is
// 0, "getbuffer" is 5. Both the registration and __getattr__ use it.
constexpr const char* kLineBufferMethodNames[] = {"append", "getline", "getlines", "splitcsvline", "reset", "getbuffer"};
constexpr size_t kInitialCapacity = 128;
}  // namespace

AXO_LineBuffer::AXO_LineBuffer(int32_t maximumSize) : AXO_ModuleType(kAxoLineBufferType), m_maximum(maximumSize) {
  m_text.reserve(kInitialCapacity);
}

void AXO_LineBuffer::initialize() {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kLineBufferMethodNames)); ++i) registerMethod(kLineBufferMethodNames[i], i);
  reset();
}

void AXO_LineBuffer::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  // Methods handed to a script keep the buffer alive (the table's own adapters do not).
  const char* text = name.cString();
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kLineBufferMethodNames)); ++i)
    if (std::strcmp(text, kLineBufferMethodNames[i]) == 0) return AXO_CallAdapter_NewBound(this, result, i, false);
  AXO_ModuleType::__getattr__(result, name, depth);
}

// Both offsets must go back to 0 together with the text, or getLine would start its search beyond
// the end of the new content.
void AXO_LineBuffer::reset() {
  m_text.clear();
  m_start = 0;
  m_scan = 0;
}

// The limit counts only bytes not yet taken. With a maximum of 100 and 90 bytes waiting, 10 more
// fit and 11 raise. The check comes before any change, so a refused append leaves the buffer as it
// was.
void AXO_LineBuffer::append(const char* text, size_t n) {
  if (m_maximum > 0 && length() + n > static_cast<size_t>(m_maximum))
    AXO_Raise(kAxoLinebufferSource, __LINE__, "RuntimeError", "", "XML Block buffer maximum size exceeded!", nullptr);
  // Erasing waits until the taken part is at least half of the text, which keeps the bytes moved
  // in proportion to the bytes dropped: with 100 bytes and m_start 60, 40 are moved. m_scan needs
  // no change because it counts from m_start. Views from buffered() do not survive this.
  if (m_start > 0 && m_start >= m_text.size() / 2) {
    m_text.erase(0, m_start);
    m_start = 0;
  }
  m_text.append(text, n);
}

bool AXO_LineBuffer::getLine(std::string& line) {
  // With "ab\r\ncd" the first call returns "ab" and sets m_start to 4. The second finds no line
  // end, sets m_scan to 2 and returns false. Once "e\n" is appended, the search resumes behind
  // "cd" and the line is "cde".
  const size_t from = m_start + m_scan;
  const size_t at = m_text.find_first_of("\r\n", from);
  if (at == std::string::npos) {
    m_scan = m_text.size() - m_start;
    return false;
  }
  line.assign(m_text, m_start, at - m_start);
  size_t next = at + 1;
  if (m_text[at] == '\r' && next < m_text.size() && m_text[next] == '\n') ++next;
  m_start = next;
  m_scan = 0;
  // With everything taken, the text can be dropped without moving a byte, so append finds nothing
  // to compact.
  if (m_start == m_text.size()) {
    m_text.clear();
    m_start = 0;
  }
  return true;
}

// For a,"b,c",d the fields are a, "b,c" and d. Only the character that opened a stretch closes it,
// so an apostrophe between double quotes is plain text. A quote left open runs to the end of the
// line and hides the commas after it.
void AXO_LineBuffer::splitCsv(const std::string& line, std::vector<std::string>& fields) {
  fields.clear();
  char quote = 0;
  size_t begin = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      fields.emplace_back(line, begin, i - begin);
      begin = i + 1;
    }
  }
  // The last field has no comma behind it and is added here. An empty line therefore gives one
  // empty field, and "a," gives "a" and an empty one, since begin may equal the line's size.
  fields.emplace_back(line, begin, std::string::npos);
}

void AXO_LineBuffer::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  // None tells a script that no complete line is waiting; an empty line comes back as an empty
  // string instead.
  AXO_Object_SetNone(result);
  std::string line;
  switch (method) {
    case 0: {
      if (args.size() < 1 || args.get(0).isEmpty()) throw XPK_AssertException(kAxoLinebufferSource, __LINE__);
      AXO_Tuple_CheckArgs(args, "s", "append");
      AXO_Object text = args.get(0);
      AXO_String_GetText(text, line);
      append(line.data(), line.size());
      return;
    }
    case 1:
      if (getLine(line)) AXO_String_SetN(result, line.data(), line.size());
      return;
    case 2: {
      AXO_List list;
      while (getLine(line)) {
        AXO_Object s;
        AXO_String_SetN(s, line.data(), line.size());
        list.append(s);
      }
      result = list.getObject();
      return;
    }
    case 3: {
      if (!getLine(line)) return;
      std::vector<std::string> fields;
      splitCsv(line, fields);
      AXO_Tuple tuple;
      for (const std::string& f : fields) {
        AXO_Object s;
        AXO_String_SetN(s, f.data(), f.size());
        tuple.append(s);
      }
      result = tuple.getObject();
      return;
    }
    case 4:
      reset();
      return;
    case 5: {
      // Shows the bytes not yet taken, including an unfinished line, and consumes nothing.
      const std::string_view all = buffered();
      AXO_String_SetN(result, all.data(), all.size());
      return;
    }
    default:
      AXO_RaiseNotSupported("AXO_LineBuffer method");
  }
}

void AXO_LineBuffer_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|i", "create");
  // A negative maximum acts like 0, because append enforces the limit only when it is above zero.
  const int32_t maximum = args.size() > 0 ? args.get(0).toInt32() : kAxoLineBufferDefaultMax;
  AXO_Object buffer(new AXO_LineBuffer(maximum));
  buffer.initialize();
  result = buffer;
}

void AXO_LineBuffer_Register(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.linebuffer", "create", AXO_LineBuffer_Create);
}

void AXO_LineBuffer_RegisterLifecycle() { EPA_LifeCycle_Register(AXO_LineBuffer_Register, nullptr, nullptr); }
