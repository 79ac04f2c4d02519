// xpl/axo/modules/axo_stream.cpp — the script face of native streams.
#include "xpl/axo/modules/axo_stream.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_socketstream.h"
#include "xpl/epa/epa_stream.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Wraps native input and output streams as script values, each holding its stream for life through
// a unique_ptr. Attribute lookup turns a method name into a bound adapter carrying a number, and
// the script's later call of that adapter arrives in callMethod, which switches on the number.
// Calling the value itself goes to __call__, the plain read or write path. Keywords steer both
// paths, and text read from a stream passes through setText on its way to the script.
constexpr const char kIStreamSource[] = "epa_istream";

//! The keyword's integer value, 0 when absent.
int64_t keywordInt(const AXO_Dictionary& keywords, const char* name) {
  // An explicit 0 and a missing keyword give the same answer, so flush=0 acts like no flush at
  // all.
  AXO_Object value = keywords.get(name);
  return value.isEmpty() ? 0 : value.toInt();
}

EPA_LineOptions lineOptions(const AXO_Dictionary& keywords) {
  EPA_LineOptions options;
  AXO_Object maxLength = keywords.get("maxlength");
  // Assigned only when given, so the default of EPA_LineOptions survives. The two options below
  // are overwritten with 0 or false when their keyword is absent.
  if (!maxLength.isEmpty()) options.maxLength = maxLength.toInt();
  options.maxLoops = keywordInt(keywords, "maxloops");
  options.assertOnEof = keywordInt(keywords, "assertoneof") != 0;
  return options;
}

//! Script strings end at the first zero byte of what was read.
void setText(AXO_Object& result, const std::string& text) { AXO_String_Set(result, text.c_str()); }
}  // namespace

// ---- Input --------------------------------------------------------------------------------------

AXO_IStream::AXO_IStream(std::unique_ptr<EPA_IStream> stream) : AXO_Type(kAxoIStreamType), m_stream(std::move(stream)) {
  // Tests the member because the parameter is already null after the move. The other methods
  // dereference m_stream without a check of their own.
  XPK_ASSERT("axo_stream", m_stream != nullptr);
}

// Defined here because the header only forward-declares the native stream, and unique_ptr needs
// the complete type to delete it.
AXO_IStream::~AXO_IStream() = default;

void AXO_IStream::__call__(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary& keywords) {
  std::string text;
  AXO_Object bytes = keywords.get("bytes");
  // The test is for presence, not value: bytes=0 still takes the exact read and never falls back
  // to reading a line.
  if (!bytes.isEmpty()) {
    const int64_t n = bytes.toInt();
    // The range check must precede the cast to size_t, which would turn -1 into a huge count.
    // 1048575 (0xfffff) is accepted, 1048576 throws.
    if (n < 0 || n > kMaxExactBytes) throw XPK_AssertException(kIStreamSource, __LINE__);
    m_stream->readBytes(static_cast<size_t>(n), text);
  } else {
    m_stream->readLineLimited(text, lineOptions(keywords));
  }
  // The result can be shorter than the count asked for: with bytes=4 and the input a, b, zero, c,
  // the script gets "ab".
  setText(result, text);
}

void AXO_IStream::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  if (method == kReadLines) {
    std::vector<std::string> lines;
    m_stream->readLines(lines, lineOptions(keywords));
    AXO_List list;
    for (const std::string& line : lines) {
      AXO_Object item;
      setText(item, line);
      list.append(item);
    }
    result = list.getObject();
  } else if (method == kCopyToFile) {
    AXO_Tuple_CheckArgs(args, "s|o", "copytofile");
    AXO_Object limit = args.get(1);
    // Without a second argument the limit passed on is 0. The script receives the number
    // copyToFile returns.
    AXO_Int_Set64(result, m_stream->copyToFile(args.get(0).cString(), limit.isEmpty() ? 0 : limit.toInt()));
  }
}

void AXO_IStream::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const char* text = name.cString();
  if (std::strcmp(text, "readlines") == 0) return AXO_CallAdapter_NewBound(this, result, kReadLines, false);
  if (std::strcmp(text, "copytofile") == 0) return AXO_CallAdapter_NewBound(this, result, kCopyToFile, false);
  // Names not matched above fall through to the base type's lookup.
  AXO_Type::__getattr__(result, name, depth);
}

bool AXO_IStream::__nonzero__() { return m_stream->isTrue(); }

void AXO_IStream_New(AXO_Object& holder, std::unique_ptr<EPA_IStream> stream) {
  holder = new AXO_IStream(std::move(stream));
}

// ---- Output -------------------------------------------------------------------------------------

AXO_OStream::AXO_OStream(std::unique_ptr<EPA_OStream> stream) : AXO_Type(kAxoOStreamType), m_stream(std::move(stream)) {
  XPK_ASSERT("axo_stream", m_stream != nullptr);
}

AXO_OStream::~AXO_OStream() = default;

void AXO_OStream::__call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  for (int32_t i = 0; i < args.size(); ++i) {
    const AXO_Object& item = args.get(i);
    // A secret's cString is its clear text; a stream gets the masked form instead.
    if (item.is(kAxoSecretType))
      m_stream->writeString(AXO_Object_AsString(item).c_str());
    else
      m_stream->writeString(item.cString());
  }
  // Both steps follow the whole argument loop, and the flush precedes the shutdown, so one call
  // can write, flush and close in that order.
  if (keywordInt(keywords, "flush") != 0) m_stream->flush();
  if (keywordInt(keywords, "shutdown") != 0) m_stream->shutdown();
  AXO_Object_SetNone(result);
}

void AXO_OStream::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // Handled before the socket cast because writing works on every output stream.
  if (method == kWrite) return __call__(result, args, keywords);
  auto* socket = dynamic_cast<EPA_OSocketStream*>(m_stream.get());
  if (socket == nullptr) return;
  AXO_Object_SetNone(result);
  switch (method) {
    case kReset:
      socket->reset();
      break;
    case kInsert: {
      const char* text = args.get(0).cString();
      const size_t n = std::strlen(text);
      // The length stops at the first zero byte, and an empty text never reaches insert.
      if (n > 0) socket->insert(text, n);
      break;
    }
    case kSendFile: {
      AXO_Tuple_CheckArgs(args, "o|o", "sendFile");
      AXO_Object file = args.get(0);
      EPA_IFileStream* input = nullptr;
      // The type test guards the static_cast. A value that is no input stream and an input stream
      // not backed by a file both leave input null and raise the same error. The local holder
      // keeps the script value, and so the borrowed native stream, alive during sendFile.
      if (file.is(kAxoIStreamType)) input = dynamic_cast<EPA_IFileStream*>(&static_cast<AXO_IStream*>(file.get())->stream());
      if (input == nullptr)
        EPA_RaiseStreamError("epa_osocketstream", __LINE__, "RuntimeError", "Object is not an file instance");
      socket->sendFile(*input);
      break;
    }
    case kSendBase64: {
      AXO_Tuple_CheckArgs(args, "s|o", "sendbase64");
      std::vector<std::pair<std::string, std::string>> headers;
      AXO_Object given = args.get(1);
      // Without a header dictionary the list stays empty. Otherwise names and values are copied
      // into strings, in the order keys() yields them.
      if (!given.isEmpty()) {
        AXO_DictType* table = PyDict_SafeCast(given);
        AXO_List keys;
        table->keys(keys);
        AXO_Dictionary dict(given);
        for (int32_t i = 0; i < keys.size(); ++i) {
          AXO_Object key = keys.get(i);
          headers.emplace_back(key.cString(), dict.get(key).cString());
        }
      }
      // Presence of the keyword decides; its value is not read.
      const bool contentLength = keywords.hasKey(AXO_Object(AXO_StringType::create("writecontentlength")));
      socket->sendBase64(args.get(0).cString(), headers, contentLength);
      break;
    }
    default:
      break;
  }
}

void AXO_OStream::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const char* text = name.cString();
  if (std::strcmp(text, "write") == 0) return AXO_CallAdapter_NewBound(this, result, kWrite, false);
  // The same cast as in callMethod, so socket method names resolve only where callMethod can carry
  // them out.
  if (dynamic_cast<EPA_OSocketStream*>(m_stream.get()) != nullptr) {
    static constexpr struct {
      const char* name;
      int32_t method;
    } kSocketMethods[] = {{"reset", kReset}, {"insert", kInsert}, {"sendfile", kSendFile}, {"sendbase64", kSendBase64}};
    for (const auto& m : kSocketMethods)
      if (std::strcmp(text, m.name) == 0) return AXO_CallAdapter_NewBound(this, result, m.method, false);
  }
  AXO_Type::__getattr__(result, name, depth);
}

void AXO_OStream::printRedirect(const AXO_Object& text) {
  std::string bytes;
  AXO_String_GetText(text, bytes);
  // Passes an explicit length, so a zero byte in the printed text does not cut the output short.
  m_stream->write(bytes.data(), bytes.size());
}

void AXO_OStream_New(AXO_Object& holder, std::unique_ptr<EPA_OStream> stream) {
  // The move leaves the caller's pointer null; from here the stream is reached through the script
  // value.
  holder = new AXO_OStream(std::move(stream));
}
