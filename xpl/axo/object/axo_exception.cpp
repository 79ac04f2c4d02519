// xpl/axo/object/axo_exception.cpp — exception values and the conversion back to native exceptions.
#include "xpl/axo/object/axo_exception.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Turns a caught native exception into a script value backed by a details dictionary, and turns
// such a value, or a bare dictionary, back into a native exception. Going in, AXO_Exception_New
// writes the class, field list, message and named values as dictionary entries. Going back,
// AXO_Exception_ToNative reads those entries, traces the named values again and builds the new
// exception while the trace frame is still open. Class matching and message expansion read the
// same entries, and both message functions share expandDollar. The state shared between calls is
// the locked table of interned file names.
constexpr const char kAxoExceptionSource[] = "axo_exception";
constexpr size_t kMessageBytes = 8096;
// Named values traced again by the reverse conversion; the trace stack has room for more, but
// a script-built dictionary must not be able to fill it.
constexpr int kMaxTracedTexts = 96;
constexpr int kMaxTracedNumbers = 96;
constexpr size_t kMaxTracedTextBytes = 4096;
// Distinct source-file names kept for converted exceptions (the block keeps a pointer).
constexpr size_t kMaxInternedFiles = 4096;

// The block stores the file name by pointer, as a constant of the raiser. Names taken from a
// dictionary are interned for the life of the process so they never dangle.
const char* internFile(const std::string& name) {
  // The set is allocated once and not freed, and its nodes do not move when others are inserted,
  // so pointers handed out earlier stay valid. The lookup runs before the size test: a known name
  // still resolves once 4096 names are stored, and only new ones get the fixed substitute name.
  static std::mutex lock;
  static std::set<std::string>* names = new std::set<std::string>();
  std::lock_guard<std::mutex> guard(lock);
  auto it = names->find(name);
  if (it != names->end()) return it->c_str();
  if (names->size() >= kMaxInternedFiles) return "<script>";
  return names->insert(name).first->c_str();
}

AXO_Object entry(const AXO_Object& dict, const char* key) {
  AXO_Object k;
  AXO_String_Set(k, key);
  AXO_Object out;
  AXO_Dict_Find(dict, k, out);
  return out;
}

// Leaves out untouched when the key is absent or its value is not a text. AXO_Exception_ToNative
// relies on this: it tries one key, then another, and a string that neither fills stays empty as
// the default.
bool entryText(const AXO_Object& dict, const char* key, std::string& out) {
  AXO_Object v = entry(dict, key);
  if (v.isEmpty() || !v.is(kAxoStringType)) return false;
  out.assign(PyString_SafeCast(v)->view());
  return true;
}

// Returns a reference to value itself or into the exception object it holds, so the result must
// not outlive value. Anything other than a dictionary goes through PyException_SafeCast, which
// raises for a foreign type.
const AXO_Object& detailsOf(const AXO_Object& value) {
  if (value.is(kAxoDictType)) return value;
  return PyException_SafeCast(value)->details();
}

bool isNameChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "$name" / "${name}" expansion over bytes; `lookup` answers false for an unknown name.
template <typename Lookup>
std::string expandDollar(std::string_view templ, Lookup lookup) {
  // lookup appends the replacement to out itself and must append nothing when it answers false,
  // because the placeholder is then copied as written. Inserted text is not scanned again, so a
  // value containing "$x" stays literal.
  std::string out;
  out.reserve(templ.size() + 16);
  size_t i = 0;
  while (i < templ.size()) {
    char c = templ[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < templ.size() && templ[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    size_t start, end, next;
    if (i + 1 < templ.size() && templ[i + 1] == '{') {
      size_t close = templ.find('}', i + 2);
      if (close == std::string_view::npos) {
        // A "${" with no closing brace ends the expansion: the rest of the template is copied
        // unchanged, without an error.
        out.append(templ.substr(i));
        break;
      }
      start = i + 2;
      end = close;
      next = close + 1;
    } else {
      start = i + 1;
      end = start;
      while (end < templ.size() && isNameChar(static_cast<unsigned char>(templ[end]))) ++end;
      // For "$a-b" at i = 0, start is 1 and both end and next are 2, so the name is "a". For a "$"
      // before a space the name is empty and the single "$" is copied. next is past i either way,
      // so the loop advances.
      next = end;
    }
    std::string name(templ.substr(start, end - start));
    if (name.empty() || !lookup(name, out)) out.append(templ.substr(i, next - i));
    i = next;
  }
  return out;
}
}  // namespace

// ---- The value ----------------------------------------------------------------------------------

void AXO_ExceptionType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t) {
  if (name.is(kAxoStringType) && std::strcmp(name.cString(), "details") == 0) {
    result = m_details;
    return;
  }
  AXO_Dict_GetItem(m_details, name, result);
}

void AXO_ExceptionType::repr(AXO_TextSink& out, AXO_StackList& stack) { m_details->repr(out, stack); }

void AXO_ExceptionType::str(AXO_TextSink& out, AXO_StackList&) {
  AXO_Object key;
  AXO_String_Set(key, "decode");
  AXO_Object decode;
  AXO_Dict_GetItem(m_details, key, decode);
  std::string text;
  AXO_Object_AsString(decode, text);
  out.write(text);
}

AXO_ExceptionType* PyException_SafeCast(const AXO_Object& holder) {
  return static_cast<AXO_ExceptionType*>(AXO_SafeCast(holder, kAxoExceptionType, "PyException_SafeCast"));
}

// ---- From a native exception --------------------------------------------------------------------

void AXO_Exception_New(AXO_Object& holder, const XPK_Exception& exception) {
  AXO_Object details;
  if (XPK_IsServer()) {
    if (exception.scriptObject() != nullptr)
      details = AXO_Object(static_cast<AXO_Type*>(exception.scriptObject()));
    else
      AXO_Exception_BuildDictionary(exception, details);  // built while the hooks were off
  } else {
    AXO_Dict_New(details);
  }
  // In the server d can wrap the exception's own dictionary, so the writes below are seen by other
  // holders of that dictionary too.
  AXO_Dictionary d(details);
  d.setString("raised", exception.getType());
  d.setString("values", exception.getList());
  {
    std::string message(kMessageBytes, '\0');
    exception.getMessage(message.data(), kMessageBytes);
    // Cuts the zero-filled buffer at the first NUL. If getMessage filled every byte, the string's
    // own terminator still stops strlen.
    message.resize(std::strlen(message.c_str()));
    d.setString("decode", message.c_str());
  }
  AXO_Dictionary strings;
  for (int i = 0; i < exception.stringCount(); ++i) strings.setString(exception.stringName(i), exception.stringValue(i));
  d.set("strings", strings.getObject());
  AXO_Dictionary numbers;
  for (int i = 0; i < exception.numberCount(); ++i) numbers.setInt(exception.numberName(i), exception.numberValue(i));
  d.set("numbers", numbers.getObject());
  if (!XPK_IsServer()) {
    // The trace stack keeps backtrace callbacks and backframe texts in one sequence: each list
    // shows its own kind, in trace order.
    AXO_List backtrace;
    AXO_List backframe;
    for (int i = exception.firstBackframe(); exception.hasBackframe(i); i = exception.nextBackframe(i)) {
      AXO_Object text;
      AXO_String_Set(text, exception.getBackframe(i));
      (exception.isBacktrace(i) ? backtrace : backframe).append(text);
    }
    d.set("backtrace", backtrace.getObject());
    d.set("backframe", backframe.getObject());
    // Saved only when a fault raised the exception.
    AXO_List cpustack;
    for (int i = 0; i < exception.stackWordCount(); ++i) {
      char word[24];
      // At least eight hex digits, so 0x1F becomes "0000001F"; a full 64-bit word takes sixteen
      // and fits the 24-byte buffer with its NUL.
      std::snprintf(word, sizeof word, "%08llX", static_cast<unsigned long long>(exception.stackWord(i)));
      AXO_Object text;
      AXO_String_Set(text, word);
      cpustack.append(text);
    }
    d.set("cpustack", cpustack.getObject());
  }
  holder = new AXO_ExceptionType(details);
}

AXO_Object AXO_Exception_FromNative(const XPK_Exception& exception) {
  AXO_Object holder;
  AXO_Exception_New(holder, exception);
  return holder;
}

// ---- Back to a native exception -----------------------------------------------------------------

XPK_Exception AXO_Exception_ToNative(const AXO_Object& value) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Exception_ToNative");
  const AXO_Object& details = detailsOf(value);

  std::string type, file, list, show;
  if (!entryText(details, "__type", type)) entryText(details, "raised", type);
  entryText(details, "__file", file);
  if (!entryText(details, "__list", list)) entryText(details, "values", list);
  if (!entryText(details, "__show", show)) entryText(details, "decode", show);
  int64_t line = 0;
  AXO_Object lineValue = entry(details, "__line");
  if (lineValue.is(kAxoIntType)) line = AXO_Object_GetInt64(lineValue);
  // The native exception takes an int, so a line that does not fit, such as 3000000000, becomes 0
  // here instead of being narrowed by the cast below.
  if (line < INT32_MIN || line > INT32_MAX) line = 0;

  AXO_Object strings = entry(details, "__strings");
  if (!strings.is(kAxoDictType)) strings = entry(details, "strings");
  AXO_Object numbers = entry(details, "__numbers");
  if (!numbers.is(kAxoDictType)) numbers = entry(details, "numbers");

  // Texts are copied into the trace frame at once; the frame's copies feed the new block.
  XPK_Trace trace;
  if (strings.is(kAxoDictType)) {
    AXO_DictType* sd = PyDict_SafeCast(strings);
    int traced = 0;
    // Walks the raw slots, where an unused one has a null key. Skipped keys do not count towards
    // the limit, only values really traced.
    for (int32_t slot = 0; slot < sd->capacity() && traced < kMaxTracedTexts; ++slot) {
      AXO_Type* k = sd->keyAt(slot);
      if (k == nullptr || k->typeName() != kAxoStringType) continue;
      const char* name = k->cString();
      // The block adds the source name and line itself.
      if (std::strcmp(name, "cpp_file") == 0) continue;
      AXO_Object v(sd->valueAt(slot));
      std::string text;
      AXO_Object_AsString(v, text);  // the str form: secrets stay masked
      if (text.size() > kMaxTracedTextBytes) text.resize(kMaxTracedTextBytes);
      XPK_ThreadGlobal::traceString(name, text.c_str());
      ++traced;
    }
  }
  if (numbers.is(kAxoDictType)) {
    AXO_DictType* nd = PyDict_SafeCast(numbers);
    int traced = 0;
    for (int32_t slot = 0; slot < nd->capacity() && traced < kMaxTracedNumbers; ++slot) {
      AXO_Type* k = nd->keyAt(slot);
      if (k == nullptr || k->typeName() != kAxoStringType) continue;
      const char* name = k->cString();
      if (std::strcmp(name, "src_line") == 0) continue;
      AXO_Object v(nd->valueAt(slot));
      if (!v.is(kAxoIntType)) continue;
      XPK_ThreadGlobal::traceNumber(AXO_Object_GetInt64(v), name);
      ++traced;
    }
  }
  const char* fileName = file.empty() ? "" : internFile(file);
  // The returned exception is built before trace goes out of scope, so the values traced above are
  // still in its frame when the constructor runs.
  return XPK_Exception(fileName, static_cast<int>(line), type.c_str(), list.c_str(), show.c_str(), details.get());
}

XPK_Exception AXO_Object::toException() const { return AXO_Exception_ToNative(*this); }

// ---- Names and messages -------------------------------------------------------------------------

std::string AXO_Exception_ClassName(const AXO_Object& value) {
  if (value.isEmpty()) return std::string();
  // Other types answer "" here instead of reaching the cast in detailsOf, which would raise, so a
  // class match can be tried on a value of another type.
  if (!value.is(kAxoExceptionType) && !value.is(kAxoDictType)) return std::string();
  const AXO_Object& details = detailsOf(value);
  std::string name;
  // Here "raised" wins over "__type", the reverse of AXO_Exception_ToNative. A dictionary holding
  // both with different names is matched by one and converted back under the other.
  if (!entryText(details, "raised", name)) entryText(details, "__type", name);
  return name;
}

bool AXO_Exception_Matches(const AXO_Object& value, const char* className) {
  return className != nullptr && AXO_Exception_ClassName(value) == className;
}

std::string AXO_Exception_Message(const AXO_Object& value) {
  const AXO_Object& details = detailsOf(value);
  std::string decode;
  if (!entryText(details, "decode", decode)) entryText(details, "__show", decode);
  if (!XPK_IsServer()) return decode;
  AXO_Object strings = entry(details, "strings");
  AXO_Object numbers = entry(details, "numbers");
  // With decode "no $name at ${pos}", strings holding name = "a.txt" and numbers holding pos = 7,
  // the result is "no a.txt at 7". strings is searched first, so a name present in both takes its
  // text.
  return expandDollar(decode, [&](const std::string& name, std::string& out) {
    AXO_Object key;
    AXO_String_Set(key, name);
    AXO_Object v;
    if (strings.is(kAxoDictType)) AXO_Dict_Find(strings, key, v);
    if (v.isEmpty() && numbers.is(kAxoDictType)) AXO_Dict_Find(numbers, key, v);
    if (v.isEmpty()) return false;
    std::string text;
    AXO_Object_AsString(v, text);
    out.append(text);
    return true;
  });
}

std::string AXO_Exception_ExpandNative(const char* templ, const XPK_Exception& exception) {
  if (templ == nullptr) return std::string();
  return expandDollar(templ, [&](const std::string& name, std::string& out) {
    // Texts are asked before numbers, as in AXO_Exception_Message, so both expansions settle a
    // shared name the same way.
    if (const char* text = exception.findString(name.c_str())) {
      out.append(text);
      return true;
    }
    int64_t n;
    if (exception.findNumber(name.c_str(), &n)) {
      out.append(std::to_string(n));
      return true;
    }
    return false;
  });
}
