// xpl/axo/builtins/axo_file.cpp — file objects over the C runtime's files.
#include "xpl/axo/builtins/axo_file.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "xpl/axo/builtins/axo_builtin_fs.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/builtins/axo_pyxparser.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_netcode.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_text.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Gives scripts a file object that reads and writes through one stdio stream at its current
// position. The builtin builds the object through AXO_File_New; a method name looked up on it
// becomes a bound index, and callMethod leads that index to the matching helper. The block readers
// share m_data as their buffer, so a block lives there until the next one replaces it. File errors
// come out as IOError, refused zlib blocks as assertions. Names and options depend on whether the
// process is a server, which alone offers sha1 and the Base64 methods.
constexpr char kAxoFileSource[] = "axo_file";
constexpr size_t kChunkBytes = 4096;         // fgets chunk: at most 4095 bytes and the NUL
constexpr size_t kShaPieceBytes = 65536;
constexpr int64_t kAgentEvalLimit = 16777216;
constexpr size_t kLoadFirstBytes = 65536;

// Relaxed order is enough because the number stands alone: no other data is published together
// with it.
std::atomic<uint32_t> g_inflateLimit{kAxoFileDefaultInflateLimit};
thread_local uint32_t t_codePage = 0;

struct MethodName {
  const char* name;
  int32_t index;
};
// The index is the contract with callMethod, whose case labels use the same numbers. The numbering
// matters as well: entries above kAgentLastMethod are hidden outside the server, so a method meant
// for both sides needs an index of at most 10.
constexpr MethodName kMethods[] = {
    {"readline", 0}, {"write", 1},  {"readlines", 2}, {"close", 3},       {"save", 4},
    {"load", 5},     {"read", 6},   {"read_U32", 7},  {"md5", 8},         {"xmltokens", 9},
    {"readeval", 10}, {"load_base64", 11}, {"sha1", 12}, {"save_base64", 13},
};
constexpr int32_t kAgentLastMethod = 10;

bool option(const AXO_Dictionary& keywords, const char* key) {
  AXO_Object v = keywords.get(key);
  return !v.isEmpty() && v.toInt() != 0;
}

[[noreturn]] void assertFailed(int line) { throw XPK_AssertException(kAxoFileSource, line); }

//! Inflates a zlib stream that declares `declared` bytes; refuses lengths beyond the limit and
//! streams that do not inflate to exactly the declared length.
void inflateInto(const unsigned char* stream, size_t size, uint32_t declared, std::string& out) {
  // Tested before the resize, so a length word taken from the data cannot make the buffer larger
  // than the limit.
  if (declared > AXO_File_InflateLimit()) assertFailed(__LINE__);
  out.resize(declared);
  // Goes in as the room available and comes back as the bytes written. A stream that holds more
  // than declared fails in uncompress, while one that holds less returns Z_OK with a smaller
  // count, hence both tests below.
  uLongf produced = declared;
  // uncompress refuses a zero-sized output buffer pointer on some builds: give it one byte.
  unsigned char spare = 0;
  unsigned char* target = declared == 0 ? &spare : reinterpret_cast<unsigned char*>(out.data());
  const int rc = uncompress(target, &produced, stream, static_cast<uLong>(size));
  if (rc != Z_OK || produced != declared) {
    out.clear();
    assertFailed(__LINE__);
  }
}

// Assembles the value byte by byte, so neither host byte order nor alignment matters: 10 01 00 00
// in hex gives 0x110, or 272. Each byte is widened to unsigned first, because shifting an int by
// 24 would overflow for a top byte of 0x80 or more.
uint32_t littleEndian32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}
}  // namespace

uint32_t AXO_File_InflateLimit() { return g_inflateLimit.load(std::memory_order_relaxed); }
void AXO_File_SetInflateLimit(uint32_t bytes) { g_inflateLimit.store(bytes, std::memory_order_relaxed); }
uint32_t AXO_File_ThreadCodePage() { return t_codePage; }
void AXO_File_SetThreadCodePage(uint32_t codePage) { t_codePage = codePage; }

// m_textMode looks at the mode parameter before it is moved into m_mode. That works because
// members are initialised in declaration order and m_textMode is declared ahead of m_mode;
// swapping them in the class would test a moved-from string.
AXO_FileType::AXO_FileType(std::string name, std::string mode, int32_t encoding)
    : AXO_Type(kAxoFileType),
      m_textMode(mode.find('b') == std::string::npos),
      m_name(std::move(name)),
      m_mode(std::move(mode)),
      m_encoding(encoding) {}

AXO_FileType::~AXO_FileType() {
  if (m_open) m_file.close();
}

void AXO_FileType::raiseIO(int err, int line) { EPA_RaiseFileError(kAxoFileSource, line, err, m_name); }

void AXO_FileType::raiseSize(int line) {
  XPK_Trace trace;
  XPK_Trace::addNumber("errno", 1);
  if (!XPK_IsServer()) XPK_Trace::addString("errno", "1");
  XPK_Trace::addString("name", m_name.c_str());
  XPK_Trace::addString("decode", "in memory file operation on file > 10MB");
  throw XPK_Exception(kAxoFileSource, line, "IOError", "errno,decode",
                      XPK_EditionText("[Errno $errno] $decode: '$name'", "[Errno %(errno)s] %(decode)s: '%(name)s'"));
}

void AXO_FileType::open() {
  // "tr" is the same text read mode written the other way round.
  const int err = m_file.open(m_name, m_mode == "tr" ? "rt" : m_mode.c_str());
  if (err != 0) raiseIO(err, __LINE__);
  // Set before the mark is read, so that if that read raises, the destructor still closes the
  // file.
  m_open = true;
  if (m_mode == "rt" || m_mode == "tr") {
    unsigned char mark[3];
    size_t got = 0;
    if (m_file.read(mark, 3, &got) != 0) raiseIO(errno, __LINE__);
    // Three bytes that are no mark belong to the text, so the position goes back to 0; a file
    // shorter than three bytes takes the same path. Mode "r" does not come through here and keeps
    // a mark as data.
    if (!(got == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF)) {
      const int seekErr = m_file.seek(0, 0);
      if (seekErr != 0) raiseIO(seekErr, __LINE__);
    }
  }
}

void AXO_FileType::requireOpen() {
  if (!m_open) AXO_Raise(kAxoFileSource, __LINE__, "ValueError", "", "I/O operation on closed file", nullptr);
}

bool AXO_FileType::__nonzero__() { return m_open && !m_file.atEof(); }

void AXO_FileType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const char* text = name.cString();
  // Names past the limit fall through to the base type like unknown ones, so a script outside the
  // server cannot bind sha1 or the Base64 methods here.
  const int32_t last = XPK_IsServer() ? 13 : kAgentLastMethod;
  for (const MethodName& m : kMethods)
    if (m.index <= last && std::strcmp(text, m.name) == 0) return AXO_CallAdapter_NewBound(this, result, m.index, false);
  AXO_Type::__getattr__(result, name, depth);
}

// Collects a line of any length from fgets chunks. A line of 5000 bytes plus LF arrives as 4095
// bytes without LF, then 905 bytes with it; the LF ends the loop and is dropped. The position ends
// up just after the LF.
void AXO_FileType::readLine(std::string& line) {
  requireOpen();
  line.clear();
  char chunk[kChunkBytes];
  bool ended = false;
  for (;;) {
    if (std::fgets(chunk, static_cast<int>(kChunkBytes), fp()) == nullptr) {
      if (std::ferror(fp())) raiseIO(errno != 0 ? errno : EIO, __LINE__);
      break;  // end of file
    }
    size_t n = std::strlen(chunk);
    const bool lf = n > 0 && chunk[n - 1] == '\n';
    if (lf) --n;
    line.append(chunk, n);
    if (lf) {
      ended = true;
      break;
    }
    if (std::feof(fp())) break;
  }
  // Strips one CR, and just when an LF followed it: a last line that ends in CR without LF keeps
  // it, as do lines of a file opened with 'b'.
  if (ended && m_textMode && !line.empty() && line.back() == '\r') line.pop_back();
}

void AXO_FileType::writeBytes(const char* bytes, size_t n) {
  if (n == 0) return;
  const int err = m_file.write(bytes, n);
  if (err != 0) raiseIO(err, __LINE__);
}

// Leaves m_data holding what was read, even when that is short, and moves the position past it.
// Callers that need a pointer into m_data must take it after this call, because the resize can
// move the storage.
void AXO_FileType::readExact(size_t n) {
  m_data.resize(n);
  size_t got = 0;
  const int err = n == 0 ? 0 : m_file.read(m_data.data(), n, &got);
  if (err != 0) raiseIO(err, __LINE__);
  if (got < n) {
    m_data.resize(got);
    raiseIO(0, __LINE__);
  }
}

void AXO_FileType::readZlib(int64_t size) {
  if (size < 0 || size >= kAxoFileZlibInputLimit) assertFailed(__LINE__);
  // The four extra bytes are the length word that follows the stream, so size counts the
  // compressed bytes alone.
  readExact(static_cast<size_t>(size) + 4);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(m_data.data());
  uint32_t declared = littleEndian32(bytes + size);
  // A word above 16 MiB is taken to be in big-endian order. An inflated length of 100 stored as 00
  // 00 00 64 in hex reads as 1677721600 here and swaps back to 100. The result still has to pass
  // the inflate limit.
  if (declared > 16777216u) declared = __builtin_bswap32(declared);
  std::string inflated;
  inflateInto(bytes, static_cast<size_t>(size), declared, inflated);
  m_data.swap(inflated);
}

// Measures by moving to the end and stays there. Callers that go on reading must seek first, as
// doDigest and doLoadBase64 do.
int64_t AXO_FileType::fileSize() {
  int err = m_file.seek(0, 2);
  if (err != 0) raiseIO(err, __LINE__);
  const int64_t size = m_file.tell(&err);
  if (size < 0) raiseIO(err, __LINE__);
  return size;
}

void AXO_FileType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  const int32_t last = XPK_IsServer() ? 13 : kAgentLastMethod;
  if (method < 0 || method > last) AXO_RaiseNotSupported("FileType method");
  // Covers each method, close included, so a second close raises ValueError.
  requireOpen();
  AXO_Object_SetNone(result);
  switch (method) {
    case 0: {
      AXO_Tuple_CheckArgs(args, "", "readline");
      std::string line;
      readLine(line);
      AXO_String_SetN(result, line.data(), line.size());
      return;
    }
    case 1:
      return doWrite(args, keywords);
    case 2:
      AXO_Tuple_CheckArgs(args, "", "readlines");
      return doReadLines(result);
    case 3: {
      AXO_Tuple_CheckArgs(args, "", "close");
      // Cleared before the close, so that a close that fails is not tried a second time by the
      // destructor.
      m_open = false;
      const int err = m_file.close();
      if (err != 0) raiseIO(err, __LINE__);
      return;
    }
    case 4: {
      AXO_Tuple_CheckArgs(args, "o", "save");
      std::string saved;
      AXO_Object_Save(saved, args.get(0));
      writeBytes(saved.data(), saved.size());
      return;
    }
    case 5:
      AXO_Tuple_CheckArgs(args, "", "load");
      return doLoad(result);
    case 6:
      return doRead(result, args, keywords);
    case 7: {
      AXO_Tuple_CheckArgs(args, "", "read_U32");
      readExact(4);
      // A 64-bit set keeps the value unsigned: FF FF FF FF gives 4294967295, not -1.
      AXO_Int_Set64(result, static_cast<int64_t>(littleEndian32(reinterpret_cast<const unsigned char*>(m_data.data()))));
      return;
    }
    case 8:
      AXO_Tuple_CheckArgs(args, "", "md5");
      return doDigest(result, false);
    case 9: {
      AXO_Tuple_CheckArgs(args, "|i", "xmltokens");
      const bool check = args.size() == 0 || args.get(0).toInt() != 0;
      EPA_IFileStream input(fp());
      AXO_PYX_ParseAll(input, check, result);
      return;
    }
    case 10:
      return doReadEval(result, args, keywords);
    case 11:
      return doLoadBase64(result, args);
    case 12:
      AXO_Tuple_CheckArgs(args, "", "sha1");
      return doDigest(result, true);
    case 13:
      return doSaveBase64(args, keywords);
    default:
      return;
  }
}

// Turns the value into UTF-8 text first, then sends it out as UTF-16 units, in the thread's code
// page or as it is. The utf16 keyword overrides the file's own encoding for this one call, and
// just on the server.
void AXO_FileType::doWrite(const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "o", "write");
  AXO_Object value = args.get(0);
  std::string text;
  if (value.is(kAxoStringType))
    AXO_String_GetText(value, text);
  else
    AXO_Object_ToString(value, text);  // a secret writes its masked repr, never its clear text
  const bool utf16 = XPK_IsServer() && option(keywords, "utf16");
  const int32_t encoding = utf16 ? kUtf16 : m_encoding;
  if (encoding == kUtf16) {
    EPA_Unicode u;
    u.setUtf8(text.c_str(), static_cast<int>(text.size()));
    const char16_t* units = u.getUtf16();
    const int n = u.length();
    std::string bytes;
    bytes.reserve(static_cast<size_t>(n) * 2);
    // Low byte first, and no byte order mark is added: the letter A goes out as 41 00 in hex.
    for (int i = 0; i < n; ++i) {
      bytes.push_back(static_cast<char>(units[i] & 0xff));
      bytes.push_back(static_cast<char>(units[i] >> 8));
    }
    return writeBytes(bytes.data(), bytes.size());
  }
  if (encoding == kNative && !plat::isUtf8CodePage(AXO_File_ThreadCodePage())) {
    std::string bytes;
    if (!plat::utf8ToCodePage(AXO_File_ThreadCodePage(), text.data(), text.size(), bytes)) raiseIO(errno, __LINE__);
    return writeBytes(bytes.data(), bytes.size());
  }
  writeBytes(text.data(), text.size());
}

void AXO_FileType::doReadLines(AXO_Object& result) {
  AXO_List list;
  std::string line;
  while (!m_file.atEof()) {
    readLine(line);
    if (line.empty() && m_file.atEof()) break;
    AXO_Object s;
    AXO_String_SetN(s, line.data(), line.size());
    list.append(s);
  }
  result = list.getObject();
}

void AXO_FileType::doLoad(AXO_Object& result) {
  // The saved form ends itself: read growing pieces until one holds a whole value, then put the
  // position right after it.
  int err = 0;
  // Kept so that the final seek can count from it: the pieces run past the value, and the stream
  // must end up at start plus the bytes used. A value of 100 bytes saved at position 40 leaves the
  // position at 140, though up to 65536 bytes were read.
  const int64_t start = m_file.tell(&err);
  if (start < 0) raiseIO(err, __LINE__);
  std::string data;
  size_t want = kLoadFirstBytes;
  for (;;) {
    const size_t have = data.size();
    data.resize(want);
    size_t got = 0;
    err = m_file.read(data.data() + have, want - have, &got);
    if (err != 0) raiseIO(err, __LINE__);
    data.resize(have + got);
    // A read shorter than asked for is taken as the end of the file, so a parse that fails then is
    // final.
    const bool atEnd = got < want - have;
    try {
      AXO_Object value;
      const size_t used = AXO_Object_Load(data, value);
      err = m_file.seek(start + static_cast<int64_t>(used), 0);
      if (err != 0) raiseIO(err, __LINE__);
      result = value;
      return;
    } catch (const XPK_Exception& e) {
      // IOError is taken as a value cut short and, with bytes left, leads to a piece twice as
      // large, parsed again from its first byte. Other errors go to the caller at once.
      if (atEnd || std::strcmp(e.getType(), "IOError") != 0) throw;
    }
    want *= 2;
  }
}

void AXO_FileType::doRead(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "i", "read");
  const int64_t size = args.get(0).toInt();
  const bool server = XPK_IsServer();
  const bool zlib = server && option(keywords, "is_zlib");
  const bool base64 = server && option(keywords, "as_base64");
  if (zlib)
    readZlib(size);
  else {
    if (size < 0 || size >= kAxoFileZlibInputLimit) assertFailed(__LINE__);
    readExact(static_cast<size_t>(size));
  }
  if (base64) {
    NetCode codec;
    EPA_StringBuffer text(static_cast<int>(m_data.size() / 3 * 4 + 8));
    if (!m_data.empty() && !codec.encodeInto(NetCode::kFormatBase64, m_data.data(), static_cast<int>(m_data.size()), text))
      assertFailed(__LINE__);
    if (m_data.empty()) return AXO_String_Set(result, "");
    return AXO_String_Set(result, text.cString());
  }
  AXO_String_Set(result, m_data.c_str());  // up to the first NUL
}

void AXO_FileType::doReadEval(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  const bool server = XPK_IsServer();
  // The two sides pass the flags differently: as keywords on the server, as up to three integers
  // after the size elsewhere.
  AXO_Tuple_CheckArgs(args, server ? "i" : "i|iii", "readeval");
  const int64_t size = args.get(0).toInt();
  bool isUtf8 = false;
  bool zlib = false;
  bool sanitize = false;
  if (server) {
    isUtf8 = option(keywords, "is_utf8");
    zlib = option(keywords, "is_zlib");
    sanitize = option(keywords, "sanitize");
  } else {
    if (size >= kAgentEvalLimit) assertFailed(__LINE__);
    isUtf8 = args.size() > 1 && args.get(1).toInt() != 0;
    zlib = args.size() > 2 && args.get(2).toInt() != 0;
    sanitize = args.size() > 3 && args.get(3).toInt() != 0;
  }
  if (zlib)
    readZlib(size);
  else {
    if (size < 0 || size >= kAxoFileZlibInputLimit) assertFailed(__LINE__);
    readExact(static_cast<size_t>(size));
  }
  // Copies up to the first NUL, so padding after the literal in a fixed-size block is not parsed.
  std::string text(m_data.c_str());
  // The process code page is UTF-8, so ANSI text is already in the form the reader takes.
  (void)isUtf8;
  if (sanitize) {
    EPA_Unicode u(kEpaUnicodeFlagSanitize);
    u.setUtf8(text.c_str(), static_cast<int>(text.size()));
    u.sanitize();
    text = u.getUtf8();
  }
  size_t pos = 0;
  AXO_Object value;
  AXO_Object_ParseLiteral(text, pos, value, false);
  result = value;
}

void AXO_FileType::doDigest(AXO_Object& result, bool sha1) {
  const int64_t size = fileSize();
  if (size > kAxoFileMemoryLimit) raiseSize(__LINE__);
  int err = m_file.seek(0, 0);
  if (err != 0) raiseIO(err, __LINE__);
  EPA_StringDigest digest;
  EPA_String hex;
  if (!sha1) {
    readExact(static_cast<size_t>(size));
    digest.md5Hex(m_data.data(), static_cast<int>(m_data.size()), hex);
    return AXO_String_Set(result, hex.cString());
  }
  EPA_Sha1Context context;
  EPA_Sha1Reset(&context);
  int64_t left = size;
  while (left > 0) {
    // Hashing in pieces keeps m_data at 64 KiB or less: 150000 bytes go through as 65536, 65536
    // and 18928.
    const size_t piece = static_cast<size_t>(std::min<int64_t>(left, kShaPieceBytes));
    readExact(piece);
    EPA_Sha1Input(&context, reinterpret_cast<const unsigned char*>(m_data.data()), piece);
    left -= static_cast<int64_t>(piece);
  }
  unsigned char out[20];
  EPA_Sha1Result(&context, out);
  EPA_StringDigest::toHex(out, sizeof out, hex);
  // The pieces may have met a file that grew meanwhile; the digest covers the measured size.
  err = m_file.seek(0, 2);
  if (err != 0) raiseIO(err, __LINE__);
  AXO_String_Set(result, hex.cString());
}

void AXO_FileType::doLoadBase64(AXO_Object& result, const AXO_Tuple& args) {
  if (!XPK_IsServer()) AXO_RaiseNotSupported("load_base64");
  AXO_Tuple_CheckArgs(args, "|oo", "load_base64");
  int64_t size = 0;
  int err = 0;
  if (args.size() >= 1) {
    const int64_t position = args.get(0).toInt();
    if (args.size() >= 2) size = args.get(1).toInt();
    err = m_file.seek(position, 0);
    if (err != 0) raiseIO(err, __LINE__);
  } else {
    const int64_t here = m_file.tell(&err);
    if (here < 0) raiseIO(err, __LINE__);
    // fileSize moves to the end, so the position is saved before and restored after. From position
    // 300 of a 1000-byte file, 700 bytes are read.
    size = fileSize() - here;
    err = m_file.seek(here, 0);
    if (err != 0) raiseIO(err, __LINE__);
  }
  if (size > kAxoFileMemoryLimit || size < 0) raiseSize(__LINE__);
  if (size == 0) return AXO_Object_SetNone(result);
  if (m_file.atEof()) raiseIO(0, __LINE__);
  m_data.resize(static_cast<size_t>(size));
  size_t got = 0;
  err = m_file.read(m_data.data(), m_data.size(), &got);
  if (err != 0) raiseIO(err, __LINE__);
  // Unlike in readExact, a short read is accepted here, and the bytes that did arrive are encoded.
  m_data.resize(got);
  if (got == 0) return AXO_Object_SetNone(result);
  NetCode codec;
  EPA_StringBuffer text(static_cast<int>(got / 3 * 4 + 8));
  if (!codec.encodeInto(NetCode::kFormatBase64, m_data.data(), static_cast<int>(got), text)) assertFailed(__LINE__);
  AXO_String_Set(result, text.cString());
}

void AXO_FileType::doSaveBase64(const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  if (!XPK_IsServer()) AXO_RaiseNotSupported("save_base64");
  AXO_Tuple_CheckArgs(args, "s", "save_base64");
  std::string text;
  AXO_String_GetText(args.get(0), text);
  if (text.size() > 0x7ffffff0) assertFailed(__LINE__);
  NetCode codec;
  EPA_StringBuffer decoded(static_cast<int>(text.size() / 4 * 3 + 8));
  const int count = codec.decodeInto(NetCode::kFormatBase64, text.data(), static_cast<int>(text.size()), decoded);
  if (count < 0) assertFailed(__LINE__);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(decoded.cString());
  if (!option(keywords, "zlib")) return writeBytes(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  // One unused byte, the inflated length (little-endian), the zlib stream.
  if (count < 5) assertFailed(__LINE__);
  std::string inflated;
  // The stream starts after the unused byte and the four length bytes, so 105 decoded bytes leave
  // a stream of 100. Nothing is written unless the stream inflates to its declared length.
  inflateInto(bytes + 5, static_cast<size_t>(count - 5), littleEndian32(bytes + 1), inflated);
  writeBytes(inflated.data(), inflated.size());
}

void AXO_File_New(AXO_Object& result, const char* name, const char* mode, int32_t encoding) {
  if (name == nullptr || mode == nullptr) AXO_RaiseNullObject("AXO_File_New");
  // The holder owns the object before open runs, so a failed open frees it, and result keeps its
  // old value because it is assigned last.
  AXO_Object file(new AXO_FileType(name, mode, encoding));
  static_cast<AXO_FileType*>(file.get())->open();
  result = file;
}

void AXO_Builtin_open(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "o|s", "open");
  std::string path;
  std::string mode = "r";
  // A path is a string, or a list of components joined as the fs commands join them.
  if (args.get(0).is(kAxoStringType))
    AXO_String_GetText(args.get(0), path);
  else
    AXO_PathToUnicode(path, args.get(0));
  if (args.size() > 1) AXO_String_GetText(args.get(1), mode);
  int32_t encoding = AXO_FileType::kUtf8;
  if (XPK_IsServer()) {
    AXO_Object utf16 = keywords.get("utf16");
    AXO_Object native = keywords.get("native");
    // utf16 wins by being present: utf16=0 with native=1 still gives UTF-8, since native is looked
    // at just when utf16 is absent.
    if (!utf16.isEmpty()) {
      if (utf16.toInt() != 0) encoding = AXO_FileType::kUtf16;
    } else if (!native.isEmpty() && native.toInt() != 0) {
      encoding = AXO_FileType::kNative;
    }
  }
  AXO_File_New(result, path.c_str(), mode.c_str(), encoding);
}
