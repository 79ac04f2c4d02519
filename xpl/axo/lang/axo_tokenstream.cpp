// xpl/axo/lang/axo_tokenstream.cpp — compiled token streams: writer, loader, compiler, bundles.
#include "xpl/axo/lang/axo_tokenstream.h"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_program.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Turns module source lines into compact token streams, turns streams back into program lines that
// an interpreter can run, and packs streams into scrambled bundles. Compiling feeds tokenizer
// output to a writer. Loading walks the bytes twice with one reader, first to check and then to
// append, and running starts at the first line appended. Loading a bundle file parses text or
// binary modules, builds the selected ones, and only then records the path and registers them. The
// set of loaded paths is shared by the whole process and guarded by a mutex; the writer's byte
// layout and the reader's walk must change together.
const char kAxoTokenstreamSource[] = "axo_tokenstream.cpp";

// The offset counts from the start of the stream, not of a bundle that contains it. A null file
// name is shown as empty text.
[[noreturn]] void raiseStream(const char* file, size_t offset, const char* what) {
  std::string show = "Compiled module stream '";
  show += file != nullptr ? file : "";
  show += "' is corrupt at byte ";
  show += std::to_string(offset);
  show += ": ";
  show += what;
  AXO_Raise(kAxoTokenstreamSource, __LINE__, "RuntimeError", "", show.c_str(), show.c_str());
}

[[noreturn]] void raiseBundle(const char* what, size_t offset) {
  std::string show = "Module bundle is corrupt at byte " + std::to_string(offset) + ": " + what;
  AXO_Raise(kAxoTokenstreamSource, __LINE__, "RuntimeError", "", show.c_str(), show.c_str());
}

// The message has the form "name:12: reason". Line and source are also put on the trace, so a
// handler need not parse them out of the text.
[[noreturn]] void raiseCompile(const std::string& file, int32_t line, const std::string& reason) {
  std::string show = file + ":" + std::to_string(line) + ": " + reason;
  XPK_Trace trace;
  XPK_ThreadGlobal::traceNumber(line, "line");
  XPK_ThreadGlobal::traceString("source", file.c_str());
  AXO_Raise(kAxoTokenstreamSource, __LINE__, "CompileError", "", show.c_str(), show.c_str());
}

//! Walks a stream within its byte length; with a program it also appends what it reads.
class StreamReader {
 public:
  // The reader borrows both the name and the bytes, so they must outlive it.
  StreamReader(const char* file, const uint8_t* data, size_t length) : m_file(file), m_data(data), m_length(length) {}

  void need(size_t n, const char* what) {
    // m_pos never passes m_length, so the subtraction cannot wrap. Writing the test as m_pos + n >
    // m_length could overflow for a large n.
    if (m_length - m_pos < n) raiseStream(m_file, m_pos, what);
  }
  uint8_t u8(const char* what) {
    need(1, what);
    return m_data[m_pos++];
  }
  uint32_t u32le() {
    need(4, "hash cut short");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(m_data[m_pos + i]) << (8 * i);
    m_pos += 4;
    return v;
  }

  //! One pass over the stream; appends to `program` when given. Answers the last line number.
  int32_t walk(uint32_t tokenCount, AXO_Program* program) {
    // Starting over at byte 0 lets one reader make the checking pass and then the appending pass.
    m_pos = 0;
    uint32_t left = tokenCount;
    int32_t lastLine = 0;
    bool first = true;
    while (left > 0) {
      need(3, "line header cut short");
      int32_t lineNumber = m_data[m_pos] | (m_data[m_pos + 1] << 8);
      uint8_t indent = m_data[m_pos + 2];
      m_pos += 3;
      // Lines are stored at indent + 1, so 255 would wrap to 0, the indent that marks the closing
      // line. The reported offset steps back to the indent byte itself.
      if (indent == 255) raiseStream(m_file, m_pos - 1, "indent too deep");
      lastLine = lineNumber;
      if (program != nullptr) {
        // Only the first line added carries the file name; the lines after it pass null.
        program->addLine(static_cast<uint8_t>(indent + 1), lineNumber, first ? m_file : nullptr);
        first = false;
      }
      for (;;) {
        uint8_t code = u8("line end missing");
        // The count is tested only between lines. A line already begun is read up to its end mark
        // even when the count reaches 0 inside it, and the guard keeps the unsigned count from
        // wrapping to a huge number.
        if (left > 0) --left;
        if (code == axotok::eol) {
          if (program != nullptr) program->addToken(axotok::eol);
          break;
        }
        if (code == axotok::name || code == axotok::string) {
          size_t n;
          if (code == axotok::name) {
            n = u8("name length missing");
          } else {
            need(2, "string length missing");
            // String lengths are high byte first, unlike the other numbers in the stream: 01 02
            // means 258 bytes.
            n = (static_cast<size_t>(m_data[m_pos]) << 8) | m_data[m_pos + 1];
            m_pos += 2;
          }
          // The extra byte is the zero after the text. Checking for both together makes the
          // terminator test below a read within bounds.
          need(n + 1, "text cut short");
          const char* text = reinterpret_cast<const char*>(m_data + m_pos);
          if (m_data[m_pos + n] != 0) raiseStream(m_file, m_pos + n, "text terminator missing");
          m_pos += n + 1;
          u32le();  // the stored hash: our string type keeps its own
          if (program != nullptr) {
            program->addToken(code);
            AXO_Object value;
            AXO_String_SetN(value, text, n);
            // The value attaches to the token added last, so addToken has to come first.
            program->setLastTokenValue(value);
          }
        } else if (code == axotok::number) {
          need(8, "integer cut short");
          uint64_t v = 0;
          // The bytes are gathered unsigned and cast to signed afterwards, so eight FF bytes come
          // back as -1.
          for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(m_data[m_pos + i]) << (8 * i);
          m_pos += 8;
          if (program != nullptr) {
            program->addToken(code);
            AXO_Object value;
            AXO_Int_Set64(value, static_cast<int64_t>(v));
            program->setLastTokenValue(value);
          }
        } else if (program != nullptr) {
          program->addToken(code);
        }
      }
    }
    return lastLine;
  }

 private:
  const char* m_file;
  const uint8_t* m_data;
  size_t m_length;
  size_t m_pos = 0;
};

//! A later-revision scanner that knows which file line it reads (for its errors' locations).
class LocatedTokenizer final : public AXO_Tokenizer {
 public:
  LocatedTokenizer(const std::string& file, int32_t number) : AXO_Tokenizer(Mode::later), m_file(file), m_number(number) {}
  void getSourceLocation(std::string& file, int32_t& lineNumber, int32_t) override {
    file = m_file;
    lineNumber = m_number;
  }

 private:
  // Held by reference, so the string handed to the constructor must live as long as the tokenizer.
  const std::string& m_file;
  int32_t m_number;
};

// ---- Bundle scramble --------------------------------------------------------------------------
// Not secrecy: it only keeps the module texts from being read or patched with a text editor.
uint8_t scrambleByte(size_t position, uint32_t seed) {
  // The result depends only on the position (its low 32 bits) and the seed. Changing a constant or
  // a shift here would make existing bundles unreadable.
  uint32_t x = static_cast<uint32_t>(position) * 0x9E3779B1u + seed * 0x85EBCA77u + 0x5Bu;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return static_cast<uint8_t>(x);
}
// XOR with the same bytes undoes itself, so encoding and decoding both call this with the same
// seed: 0 for file names, 1 for module names, token count + 2 for stream data.
void scramble(std::string& bytes, uint32_t seed) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ scrambleByte(i, seed));
}

// Low byte first, whatever the machine's own order: 300 is written as 2C 01 00 00.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Guards g_loadedBundles; hold it for every read or change of the set.
std::mutex g_bundleLock;
std::set<std::string> g_loadedBundles;

// Cuts after the last slash of either kind: "lib/a.cxx" gives "a.cxx", and a path without slashes
// comes back whole.
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Anything but a list, and also an empty list, selects every module. Otherwise the name must equal
// an element exactly.
bool selected(const AXO_Object& selection, const std::string& name) {
  if (!selection.is(kAxoListType)) return true;
  AXO_List list(selection);
  if (list.size() == 0) return true;
  for (int32_t i = 0; i < list.size(); ++i)
    if (AXO_Object_AsString(list.get(i)) == name) return true;
  return false;
}
}  // namespace

// Each step shifts in 4 bits, folds the top four bits back into bits 4 to 7 and clears them, so
// the result fits in 28 bits. For "ab": 97, then 97 * 16 + 98 = 1650. Empty text gives 0. Bytes
// are taken as unsigned so that values above 127 add rather than subtract.
uint32_t AXO_TokenStream_Hash(std::string_view text) {
  uint32_t h = 0;
  for (unsigned char b : text) {
    h = (h << 4) + b;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// ---- Writer -----------------------------------------------------------------------------------

void AXO_TokenStreamWriter::put32(uint32_t v) { ::put32(m_bytes, v); }

void AXO_TokenStreamWriter::beginLine(uint16_t lineNumber, uint8_t indent) {
  // A line left open is ended here, so its end mark cannot be lost when the caller goes straight
  // to the next line. The three header bytes are not counted as tokens.
  if (m_open) endLine();
  m_bytes += static_cast<char>(lineNumber & 0xFF);
  m_bytes += static_cast<char>(lineNumber >> 8);
  m_bytes += static_cast<char>(indent);
  m_open = true;
}

// Codes that carry a payload need their own methods: the reader would take the bytes after a bare
// 5, 6 or 7 for a length or a value. A bare 1 would end the line for the reader while m_open stays
// set.
void AXO_TokenStreamWriter::code(uint8_t c) {
  m_bytes += static_cast<char>(c);
  ++m_tokens;
}

void AXO_TokenStreamWriter::name(std::string_view text, bool withHash) {
  // Tested before any byte is appended, so a refused name leaves the stream as it was. The limit
  // is what the single length byte can hold.
  if (text.size() > 255) AXO_Raise(kAxoTokenstreamSource, __LINE__, "ValueError", "", "Name longer than 255 bytes", nullptr);
  m_bytes += static_cast<char>(axotok::name);
  m_bytes += static_cast<char>(text.size());
  m_bytes.append(text.data(), text.size());
  m_bytes += '\0';
  put32(withHash ? AXO_TokenStream_Hash(text) : 0);
  ++m_tokens;
}

void AXO_TokenStreamWriter::string(std::string_view text, bool withHash) {
  if (text.size() > 65535) AXO_Raise(kAxoTokenstreamSource, __LINE__, "ValueError", "", "String longer than 65535 bytes", nullptr);
  m_bytes += static_cast<char>(axotok::string);
  // High byte first, to match the reader: 258 is written as 01 02.
  m_bytes += static_cast<char>(text.size() >> 8);
  m_bytes += static_cast<char>(text.size() & 0xFF);
  m_bytes.append(text.data(), text.size());
  m_bytes += '\0';
  // The four hash bytes are written even without a hash, as zeros, because the reader always steps
  // over them.
  put32(withHash ? AXO_TokenStream_Hash(text) : 0);
  ++m_tokens;
}

void AXO_TokenStreamWriter::integer(int64_t value) {
  m_bytes += static_cast<char>(axotok::number);
  // Shifting the unsigned copy is well defined for negative numbers too; -1 becomes eight FF
  // bytes.
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) m_bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  ++m_tokens;
}

void AXO_TokenStreamWriter::endLine() {
  // Ending a line twice, or before one was begun, adds nothing. This also lets beginLine and
  // callers both end lines without producing empty ones.
  if (!m_open) return;
  m_bytes += static_cast<char>(axotok::eol);
  ++m_tokens;
  m_open = false;
}

// ---- Loader -----------------------------------------------------------------------------------

int32_t AXO_TokenStream_Load(AXO_Program& program, const char* fileName, const uint8_t* data, size_t length,
                             uint32_t tokenCount) {
  const char* file = fileName != nullptr ? fileName : "";
  // With null data the length given cannot be believed. At 0, a token count above 0 raises in the
  // first check instead of reading through the pointer.
  if (data == nullptr) length = 0;
  StreamReader reader(file, data, length);
  reader.walk(tokenCount, nullptr);  // check first: a bad stream appends nothing
  int32_t first = program.lineCount();
  int32_t last = reader.walk(tokenCount, &program);
  // The closing line carries the file name only if the walk added no lines, as with a token count
  // of 0. In that case last is 0 and the closing line gets number 1.
  program.addLine(0, last + 1, first == program.lineCount() ? file : nullptr);
  program.addToken(axotok::eof);
  return first;
}

// Hands over the stream pointer as it is, so the bytes must stay in place for as long as the
// module may be used.
void AXO_TokenStream_Register(const char* dotted, const char* fileName, const uint8_t* stream, size_t length,
                              uint32_t tokenCount) {
  AXO_Module::registerModule(dotted, AXO_Object(new AXO_ModuleInternal(fileName, stream, tokenCount, false, length)));
}

void AXO_TokenStream_Run(AXO_Frame& frame, const char* fileName, const uint8_t* data, size_t length,
                         uint32_t tokenCount) {
  AXO_Interpreter* interp = frame.interpreter;
  if (interp == nullptr) AXO_Raise(kAxoTokenstreamSource, __LINE__, "RuntimeError", "", "Import needs an interpreter", nullptr);
  // The lines are appended to the interpreter's own program and are not removed after the run, so
  // each call makes the program longer. The index answered is where this module begins, behind
  // whatever was there before.
  int32_t first = AXO_TokenStream_Load(*interp, fileName, data, length, tokenCount);
  AXO_ProgramLine src(*interp);
  src.setPosition(first);
  interp->runBlock(frame, src);
}

void AXO_TokenStream_RunText(AXO_Frame& frame, const std::string& fileName, int32_t firstLine,
                             const std::vector<std::string>& lines) {
  AXO_Interpreter* interp = frame.interpreter;
  if (interp == nullptr) AXO_Raise(kAxoTokenstreamSource, __LINE__, "RuntimeError", "", "Import needs an interpreter", nullptr);
  // Scan everything before appending, so a syntax error leaves the program as it was.
  struct Token {
    uint8_t code;
    // Stays empty for bare codes; only names, strings and numbers fill it.
    AXO_Object value;
  };
  struct Line {
    uint8_t indent;
    int32_t number;
    std::vector<Token> tokens;
  };
  std::vector<Line> scanned;
  for (size_t p = 0; p < lines.size(); ++p) {
    int32_t number = firstLine + static_cast<int32_t>(p) + 1;
    LocatedTokenizer t(fileName, number);
    t.setLine(lines[p]);
    t.nextToken();
    // A line without tokens is dropped, yet the numbers of later lines stay right because they
    // come from p.
    if (t.tokenType() == axotok::eol) continue;
    // As in the stream reader, indent + 1 must fit in a byte and must not wrap to 0.
    if (t.indent() == 255) t.raiseSyntaxError();
    Line line{static_cast<uint8_t>(t.indent() + 1), number, {}};
    for (;;) {
      Token tok{t.tokenType(), {}};
      if (tok.code == axotok::name) t.getName(tok.value);
      else if (tok.code == axotok::string) t.getString(tok.value);
      else if (tok.code == axotok::number) t.getNumber(tok.value, false);
      // The end mark is stored as a token too, so the appending loop below needs no special case
      // for line ends.
      line.tokens.push_back(std::move(tok));
      if (line.tokens.back().code == axotok::eol) break;
      t.nextToken();
    }
    scanned.push_back(std::move(line));
  }
  int32_t first = interp->lineCount();
  bool firstLineStored = true;
  for (const Line& line : scanned) {
    interp->addLine(line.indent, line.number, firstLineStored ? fileName.c_str() : nullptr);
    firstLineStored = false;
    for (const Token& tok : line.tokens) {
      interp->addToken(tok.code);
      if (!tok.value.isEmpty()) interp->setLastTokenValue(tok.value);
    }
  }
  // Indent 0 lies below every stored line, whose indent is at least 1. If no line held a token,
  // this one carries the file name instead.
  interp->addLine(0, static_cast<int32_t>(lines.size()), firstLineStored ? fileName.c_str() : nullptr);
  interp->addToken(axotok::eof);
  AXO_ProgramLine src(*interp);
  src.setPosition(first);
  interp->runBlock(frame, src);
}

// ---- Compiler ---------------------------------------------------------------------------------

void AXO_TokenStream_Compile(const std::vector<std::string>& lines, int32_t firstLine, const std::string& fileName,
                             AXO_TokenStreamWriter& out) {
  // The depth of this stack gives the nesting level; the columns themselves never reach the
  // stream.
  std::vector<size_t> columns;  // open block indents, outermost first
  for (size_t p = 0; p < lines.size(); ++p) {
    const int32_t number = firstLine + static_cast<int32_t>(p);
    AXO_Tokenizer t(AXO_Tokenizer::Mode::later);
    t.setLine(lines[p]);
    try {
      t.nextToken();
      // Lines without tokens are skipped before the number and indent checks, so they can neither
      // close a block nor fail for their position.
      if (t.tokenType() == axotok::eol) continue;
      if (number < 0 || number > 65535) raiseCompile(fileName, number, "line number does not fit in 16 bits");
      size_t column = t.indent();
      if (columns.empty()) {
        // The first line with tokens sets the base column, so a module indented as a whole still
        // starts at level 0.
        columns.push_back(column);
      } else if (column > columns.back()) {
        columns.push_back(column);
      } else {
        while (!columns.empty() && column < columns.back()) columns.pop_back();
        // A dedent must land on a column that is still open. With 0, 4 and 8 open, column 4 closes
        // one block; column 2 closes two, finds 0 on top and raises. A line left of the base
        // column empties the stack and raises as well.
        if (columns.empty() || column != columns.back()) raiseCompile(fileName, number, "inconsistent indent");
      }
      // Columns 0, 4 and 8 become levels 0, 2 and 4. With 128 open columns the level is 2 * 127 =
      // 254, the highest accepted; the next would be 256, which does not fit in the indent byte.
      size_t level = 2 * (columns.size() - 1);
      if (level > 254) raiseCompile(fileName, number, "blocks nested too deep");
      out.beginLine(static_cast<uint16_t>(number), static_cast<uint8_t>(level));
      for (; t.tokenType() != axotok::eol; t.nextToken()) {
        uint8_t code = t.tokenType();
        if (code == axotok::name) {
          // The writer has the same limit, but testing here gives a plain reason in place of a
          // wrapped ValueError.
          if (t.tokenText().size() > 255) raiseCompile(fileName, number, "name longer than 255 bytes");
          out.name(t.tokenText());
        } else if (code == axotok::string) {
          if (t.tokenText().size() > 65535) raiseCompile(fileName, number, "string longer than 65535 bytes");
          out.string(t.tokenText());
        } else if (code == axotok::number) {
          if (!t.isIntegerLiteral()) raiseCompile(fileName, number, "float literals have no stream form");
          AXO_Object v;
          t.getNumber(v, false);
          out.integer(v->__int__());
        } else if (!AXO_TokenIsLaterCode(code) || code == axotok::eof) {
          raiseCompile(fileName, number, "token " + std::to_string(code) + " has no stream form");
        } else {
          out.code(code);
        }
      }
      out.endLine();
    } catch (const XPK_Exception& e) {
      // A CompileError already names the file and line, so it passes unchanged. Other exceptions,
      // such as the tokenizer's, become a CompileError with their type in front. In both cases
      // `out` keeps what was written before the failure.
      if (std::string(e.getType()) == "CompileError") throw;
      raiseCompile(fileName, number, std::string(e.getType()) + ": " + e.describe());
    }
  }
}

// ---- Bundles ----------------------------------------------------------------------------------

void AXO_Bundle_SplitText(std::string_view text, std::vector<AXO_BundleModule>& modules) {
  int32_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    // Steps over the newline. At the end of the text this passes text.size() and stops the loop,
    // so a final newline does not produce an extra empty line.
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      size_t b = 1;
      while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
      size_t e = b;
      while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != ']') ++e;
      // The number kept is that of the "[" line itself. "[ a.b ]" gives the name "a.b", and the
      // rest of the line is ignored.
      modules.push_back({line.substr(b, e - b), number, {}});
      continue;
    }
    // Lines before the first header are counted but dropped. Empty lines are kept, since line
    // numbers are later worked out from the index.
    if (!modules.empty()) modules.back().lines.push_back(std::move(line));
  }
}

std::string AXO_Bundle_Encode(const std::vector<AXO_BundleEntry>& entries) {
  std::string out = "AXK\x1A";
  put32(out, 1);
  put32(out, static_cast<uint32_t>(entries.size()));
  for (const AXO_BundleEntry& e : entries) {
    if (e.file.size() > 255 || e.module.size() > 255)
      AXO_Raise(kAxoTokenstreamSource, __LINE__, "ValueError", "", "Bundle names are at most 255 bytes", nullptr);
    // Scrambling works in place, so it is done on copies and leaves the caller's entries readable.
    std::string file = e.file, module = e.module, data = e.stream;
    scramble(file, 0);
    scramble(module, 1);
    scramble(data, e.tokenCount + 2);
    out += static_cast<char>(file.size());
    out += file;
    out += static_cast<char>(module.size());
    out += module;
    // The token count is stored unscrambled because the decoder needs it to form the seed for the
    // data.
    put32(out, e.tokenCount);
    put32(out, static_cast<uint32_t>(data.size()));
    out += data;
  }
  return out;
}

void AXO_Bundle_Decode(std::string_view bytes, std::vector<AXO_BundleEntry>& entries) {
  size_t pos = 0;
  auto need = [&](size_t n, const char* what) {
    // pos never exceeds the size, so the subtraction cannot wrap, whatever length the input
    // claims.
    if (bytes.size() - pos < n) raiseBundle(what, pos);
  };
  auto u32 = [&](const char* what) {
    need(4, what);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
    pos += 4;
    return v;
  };
  auto text = [&](const char* what) {
    need(1, what);
    size_t n = static_cast<unsigned char>(bytes[pos++]);
    need(n, what);
    std::string s(bytes.substr(pos, n));
    pos += n;
    return s;
  };
  need(4, "header cut short");
  if (bytes.substr(0, 4) != std::string_view("AXK\x1A", 4))
    AXO_Raise(kAxoTokenstreamSource, __LINE__, "AssertionError", "", "Module bundle has a wrong magic number", nullptr);
  pos = 4;
  u32("header cut short");
  // The smallest entry is two length bytes, a token count and a data length: 1 + 1 + 4 + 4 = 10.
  // With 35 bytes left, a count of 3 passes and 4 raises.
  uint32_t count = u32("entry count missing");
  // Each entry takes at least 10 bytes: a count beyond that is a lie, not an allocation size.
  if (count > (bytes.size() - pos) / 10) raiseBundle("entry count exceeds the file", pos - 4);
  // New entries go behind those the caller already has. If a later entry is bad, the ones decoded
  // before it stay in the vector.
  entries.reserve(entries.size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    AXO_BundleEntry e;
    e.file = text("file name cut short");
    e.module = text("module name cut short");
    e.tokenCount = u32("token count missing");
    uint32_t length = u32("data length missing");
    need(length, "data cut short");
    e.stream.assign(bytes.substr(pos, length));
    pos += length;
    scramble(e.file, 0);
    scramble(e.module, 1);
    // Has to follow the reading of tokenCount, which is part of the seed, and precede the walk
    // below, which needs plain bytes.
    scramble(e.stream, e.tokenCount + 2);
    // The stream is checked now, while the bundle's name is at hand.
    StreamReader(e.file.c_str(), reinterpret_cast<const uint8_t*>(e.stream.data()), e.stream.size())
        .walk(e.tokenCount, nullptr);
    entries.push_back(std::move(e));
  }
}

// Compares the path text exactly, so two spellings of one file count as two bundles.
bool AXO_Bundle_IsLoaded(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_bundleLock);
  return g_loadedBundles.count(path) != 0;
}

void AXO_Bundle_Load(const std::string& path, const AXO_Object& selection, AXO_Object& result) {
  AXO_List names;
  // The result is replaced before the file is read, so it is already a new, empty list if reading
  // or decoding raises. Names appended at the end go into this same list.
  result = names.getObject();
  std::string bytes;
  {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("file", path.c_str());
    AXO_ReadSourceFile(path, bytes);
  }
  // Modules are collected here first, so a bundle that fails to decode registers nothing, not even
  // its good entries.
  std::vector<std::pair<std::string, AXO_Object>> nodes;
  if (path.find(".cxx") != std::string::npos) {
    std::vector<AXO_BundleModule> modules;
    AXO_Bundle_SplitText(bytes, modules);
    // Text modules are given the bare file name, without its directories.
    const std::string file = baseName(path);
    for (AXO_BundleModule& m : modules) {
      if (!selected(selection, m.name)) continue;
      nodes.emplace_back(m.name, AXO_Object(new AXO_ModuleSource(m.name, file, m.firstLine, std::move(m.lines))));
    }
  } else {
    std::vector<AXO_BundleEntry> entries;
    AXO_Bundle_Decode(bytes, entries);
    for (AXO_BundleEntry& e : entries) {
      if (!selected(selection, e.module)) continue;
      // The module name is copied into the pair, while the file name and stream are moved out of
      // the entry, which is not used again.
      nodes.emplace_back(e.module, AXO_Object(new AXO_ModuleInternal(std::move(e.file), std::move(e.stream),
                                                                      e.tokenCount)));
    }
  }
  {
    std::lock_guard<std::mutex> hold(g_bundleLock);
    // Reached only after reading and decoding have succeeded, and before the modules are
    // registered. The path is recorded even when the selection matched few modules or none.
    g_loadedBundles.insert(path);
  }
  // Runs after the lock is released, so registering modules never happens under g_bundleLock.
  // Modules go in bundle order, and a name that occurs twice is registered and listed twice.
  for (auto& n : nodes) {
    AXO_Module::registerModule(n.first.c_str(), n.second);
    AXO_Object s;
    AXO_String_Set(s, n.first);
    names.append(s);
  }
}
