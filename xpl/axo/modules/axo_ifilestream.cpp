// xpl/axo/modules/axo_ifilestream.cpp — input file streams for scripts.
#include "xpl/axo/modules/axo_ifilestream.h"

#include <cstring>

#include "xpl/axo/builtins/axo_builtin_fs.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Gives scripts an object that wraps one native input stream. AXO_IFileStream_Create builds the
// object, opens its stream from a path and keyword options, and hands it over once that has
// succeeded. From then on a script either calls the object to read, or asks for a method by name.
// In that case __getattr__ answers with an adapter bound to the object and a method number, and
// callMethod switches on the number. All of these work on the same m_stream, so each read or seek
// moves the position that the next one starts from.
constexpr char kAxoIfilestreamSource[] = "axo_ifilestream";
constexpr int32_t kReadLines = 100;
constexpr int32_t kCopyToFile = 101;
constexpr int32_t kSeekp = 1000;
constexpr int32_t kTellp = 1001;

// A keyword that was not passed yields the fallback, so callers need no separate presence test.
int64_t intOption(const AXO_Dictionary& keywords, const char* key, int64_t fallback) {
  AXO_Object v = keywords.get(key);
  return v.isEmpty() ? fallback : v.toInt();
}

// Shared by the plain call and "readlines", so both take the same keywords with the same defaults:
// maxlength -1, maxloops 0 and no assertion at the end of input.
EPA_LineOptions lineOptions(const AXO_Dictionary& keywords) {
  EPA_LineOptions o;
  o.maxLength = intOption(keywords, "maxlength", -1);
  o.maxLoops = intOption(keywords, "maxloops", 0);
  o.assertOnEof = intOption(keywords, "assertoneof", 0) != 0;
  return o;
}

void setText(AXO_Object& result, const std::string& bytes) { AXO_String_Set(result, bytes.c_str()); }
}  // namespace

void AXO_IFileStreamType::__call__(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary& keywords) {
  // "bytes" decides the kind of read. When it is present the line keywords are not looked at.
  AXO_Object bytes = keywords.get("bytes");
  std::string data;
  if (!bytes.isEmpty()) {
    const int64_t n = bytes.toInt();
    // The range is checked while the value is still signed, because the cast to size_t below would
    // turn -1 into a huge count. 0 and 1048575 pass; 1048576 throws.
    if (n < 0 || n > kAxoStreamMaxBytes) throw XPK_AssertException(kAxoIfilestreamSource, __LINE__);
    m_stream.readBytes(static_cast<size_t>(n), data);
  } else {
    m_stream.readLineLimited(data, lineOptions(keywords));
  }
  setText(result, data);
}

void AXO_IFileStreamType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // None is the answer of any method number the switch does not know, since the default branch
  // returns without raising.
  AXO_Object_SetNone(result);
  switch (method) {
    case kReadLines: {
      std::vector<std::string> lines;
      m_stream.readLines(lines, lineOptions(keywords));
      AXO_List list;
      for (const std::string& l : lines) {
        AXO_Object s;
        setText(s, l);
        list.append(s);
      }
      result = list.getObject();
      return;
    }
    case kCopyToFile: {
      AXO_Tuple_CheckArgs(args, "si", "copytofile");
      std::string path;
      AXO_String_GetText(args.get(0), path);
      AXO_Int_Set64(result, m_stream.copyToFile(path, args.get(1).toInt()));
      return;
    }
    case kSeekp: {
      AXO_Tuple_CheckArgs(args, "i", "seekp");
      // Origin 0 stands unless the keyword is a string equal to "cur" (1) or "end" (2); other
      // texts and other types are ignored without an error. For example, seekp(-10, origin="end")
      // becomes seekFrom(-10, 2).
      int origin = 0;
      AXO_Object o = keywords.get("origin");
      if (o.is(kAxoStringType)) {
        const char* text = o.cString();
        if (std::strcmp(text, "end") == 0) origin = 2;
        else if (std::strcmp(text, "cur") == 0) origin = 1;
      }
      m_stream.seekFrom(args.get(0).toInt(), origin);
      // The answer is the position the stream reports after the move, not the offset that was
      // passed in.
      AXO_Int_Set64(result, m_stream.tell());
      return;
    }
    case kTellp:
      AXO_Tuple_CheckArgs(args, "", "tellp");
      AXO_Int_Set64(result, m_stream.tell());
      return;
    default:
      return;
  }
}

void AXO_IFileStreamType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  // Adding a method takes a constant, a row here and a case in callMethod. Names not listed fall
  // through to the base type's lookup.
  static const struct {
    const char* name;
    int32_t method;
  } kMethods[] = {{"readlines", kReadLines}, {"copytofile", kCopyToFile}, {"seekp", kSeekp}, {"tellp", kTellp}};
  const char* text = name.cString();
  for (const auto& m : kMethods)
    if (std::strcmp(text, m.name) == 0) return AXO_CallAdapter_NewBound(this, result, m.method, false);
  AXO_Type::__getattr__(result, name, depth);
}

bool AXO_IFileStreamType::__nonzero__() { return m_stream.isTrue(); }

void AXO_IFileStream_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // The name goes through fs's own path conversion, so a file fs lists is a file a stream opens.
  // No name at all is the list conversion's error, as it always was, "nothrow" or not.
  if (args.size() == 0) PyList_SafeCast(AXO_Object());
  std::string name;
  AXO_PathToUnicode(name, args.get(0));
  EPA_FileOptions options;
  AXO_Object mode = keywords.get("mode");
  if (!mode.isEmpty()) options.mode = mode.cString();
  options.binary = intOption(keywords, "binary", 0) != 0;
  options.nothrow = static_cast<int>(intOption(keywords, "nothrow", 0));
  // The handle owns the new object before the open is tried, so an exception from openWithOptions
  // releases it, and result is not assigned.
  AXO_Object stream(new AXO_IFileStreamType);
  static_cast<AXO_IFileStreamType*>(stream.get())->stream().openWithOptions(name, options);
  result = stream;
}

void AXO_IFileStream_Register(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.ifilestream", "create", AXO_IFileStream_Create);
}

void AXO_IFileStream_RegisterLifecycle() { EPA_LifeCycle_Register(AXO_IFileStream_Register, nullptr, nullptr); }
