// xpl/axo/lang/axo_tokenstream.h — compiled token streams and module bundles (agent, remote scanner).
//
// A stream is a run of lines: u16 line number (LE), u8 indent, tokens, 0x01. Tokens: 0x05 name
// (u8 length, bytes, 0x00, u32 hash), 0x06 string (u16 length big-endian, bytes, 0x00, u32 hash),
// 0x07 integer (8 bytes LE, signed), any other byte a bare code. The stream has no header; its
// size is given as a token count (each line end counts). Every reader here is bounded by the
// byte length as well: a stream that runs out or lies about itself raises, never over-reads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xpl/axo/object/axo_type.h"

class AXO_Program;
class AXO_Frame;

//! The ELF/PJW hash of text bytes (32-bit).
uint32_t AXO_TokenStream_Hash(std::string_view text);

//! Builds a stream; used by the script compiler and the bundle writer's callers.
class AXO_TokenStreamWriter {
 public:
  //! Starts a line; the previous one must have been ended.
  void beginLine(uint16_t lineNumber, uint8_t indent);
  //! A bare code (not 5, 6, 7 or 1).
  void code(uint8_t code);
  //! At most 255 bytes; longer raises ValueError.
  void name(std::string_view text, bool withHash = true);
  //! At most 65535 bytes; longer raises ValueError.
  void string(std::string_view text, bool withHash = true);
  void integer(int64_t value);
  void endLine();

  const std::string& bytes() const { return m_bytes; }
  uint32_t tokenCount() const { return m_tokens; }

 private:
  void put32(uint32_t v);
  std::string m_bytes;
  uint32_t m_tokens = 0;
  bool m_open = false;
};

//! Appends a stream's lines to `program`: each line at indent + 1, then a closing line (indent
//! 0, last line number + 1) holding end of source. Answers the index of the first new line. The
//! whole stream is checked before anything is appended, so a bad stream leaves the program as it
//! was. Names and strings get their text's own string-type hash (the stored hash is only read).
int32_t AXO_TokenStream_Load(AXO_Program& program, const char* fileName, const uint8_t* data, size_t length,
                             uint32_t tokenCount);

//! Registers a stream compiled into the program under its dotted name (not owned, never freed).
void AXO_TokenStream_Register(const char* dotted, const char* fileName, const uint8_t* stream, size_t length,
                              uint32_t tokenCount);

//! Loads the stream and runs it as a module body in `frame` (definitions land in its locals).
void AXO_TokenStream_Run(AXO_Frame& frame, const char* fileName, const uint8_t* data, size_t length,
                         uint32_t tokenCount);

//! Tokenises module text lines anew (a text-bundle module) and runs them in `frame`.
void AXO_TokenStream_RunText(AXO_Frame& frame, const std::string& fileName, int32_t firstLine,
                             const std::vector<std::string>& lines);

//! Compiles one module's lines (later-revision source) into `out`. `firstLine` is the source line
//! number of lines[0]. Indents become steps of 2 by nesting. Refuses, as CompileError naming the
//! file and line, float literals, names over 255 bytes, strings over 65535 bytes, line numbers
//! over 65535 and codes the stream cannot carry.
void AXO_TokenStream_Compile(const std::vector<std::string>& lines, int32_t firstLine, const std::string& fileName,
                             AXO_TokenStreamWriter& out);

//! One module of a bundle or a compiled source file.
struct AXO_BundleModule {
  std::string name;   //!< dotted module name
  int32_t firstLine;  //!< line number of the module's first text line
  std::vector<std::string> lines;
};
//! Splits bundle text at "[" lines into modules ("[" blanks name up to a blank or "]").
void AXO_Bundle_SplitText(std::string_view text, std::vector<AXO_BundleModule>& modules);

//! An entry of a binary bundle.
struct AXO_BundleEntry {
  std::string file, module, stream;
  uint32_t tokenCount = 0;
};
//! The bytes of a binary bundle holding `entries` (names and data scrambled).
std::string AXO_Bundle_Encode(const std::vector<AXO_BundleEntry>& entries);
//! Reads a binary bundle's bytes; every field is bounded by what remains. Bad input raises.
void AXO_Bundle_Decode(std::string_view bytes, std::vector<AXO_BundleEntry>& entries);

//! Loads the bundle file `path` (text when the name contains ".cxx", else binary) and registers
//! its modules that `selection` names (a list of names; all when empty or not a list). `result`
//! becomes a new list of the registered names.
void AXO_Bundle_Load(const std::string& path, const AXO_Object& selection, AXO_Object& result);
//! True once `path` has been loaded by AXO_Bundle_Load.
bool AXO_Bundle_IsLoaded(const std::string& path);
