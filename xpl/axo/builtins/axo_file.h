// xpl/axo/builtins/axo_file.h — file objects: the value the builtin open answers.
//
// A file object works at the file's current position with methods for lines, raw and zlib
// blocks, Base64 transfer, saved values, digests and PYX XML tokens. Everything read from the
// file is bounded before it sizes a buffer: zlib blocks by their compressed size and by the
// inflate limit (a setting; the declared length must also be what zlib produced), digests and
// Base64 transfers by 10 MiB.
//
// Text modes: Linux has none, so a mode without 'b' drops the CR of a CR LF line end on reading
// (what scripts got from the text modes they were written for); written text goes out unchanged.
#pragma once
#include <cstdint>
#include <string>

#include "xpl/axo/object/axo_type.h"
#include "xpl/platform/plat_file.h"

inline constexpr char kAxoFileType[] = "FileType";

//! Largest zlib block read, exclusive (50 MiB).
inline constexpr int64_t kAxoFileZlibInputLimit = 52428800;
//! Largest file md5, sha1 and load_base64 work on (10 MiB).
inline constexpr int64_t kAxoFileMemoryLimit = 10485760;
//! The default largest inflated length (16 MiB).
inline constexpr uint32_t kAxoFileDefaultInflateLimit = 16777216;

//! The largest inflated length a zlib block of a file may declare (a process-wide setting).
uint32_t AXO_File_InflateLimit();
void AXO_File_SetInflateLimit(uint32_t bytes);

//! The code page text goes out in for the encoding "native", per thread (0: the process code page).
uint32_t AXO_File_ThreadCodePage();
void AXO_File_SetThreadCodePage(uint32_t codePage);

class AXO_FileType final : public AXO_Type {
 public:
  enum Encoding : int32_t { kUtf8 = 0, kUtf16 = 1, kNative = 2 };

  AXO_FileType(std::string name, std::string mode, int32_t encoding);
  ~AXO_FileType() override;

  //! Opens the file (a UTF-8 mark is skipped for "rt"/"tr"); IOError on failure.
  void open();
  bool isOpen() const { return m_open; }

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  //! True while open and not at the end of the file.
  bool __nonzero__() override;

  //! The next line without its line end; "" at the end of the file.
  void readLine(std::string& line);

 private:
  void requireOpen();
  [[noreturn]] void raiseIO(int err, int line);
  [[noreturn]] void raiseSize(int line);
  std::FILE* fp() const { return m_file.stdioFile(); }
  void writeBytes(const char* bytes, size_t n);
  //! Exactly n bytes into m_data (IOError when fewer).
  void readExact(size_t n);
  //! Reads a zlib block of `size` bytes and its length word; m_data gets the inflated bytes.
  void readZlib(int64_t size);
  int64_t fileSize();

  void doWrite(const AXO_Tuple& args, const AXO_Dictionary& keywords);
  void doReadLines(AXO_Object& result);
  void doLoad(AXO_Object& result);
  void doRead(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  void doReadEval(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  void doDigest(AXO_Object& result, bool sha1);
  void doLoadBase64(AXO_Object& result, const AXO_Tuple& args);
  void doSaveBase64(const AXO_Tuple& args, const AXO_Dictionary& keywords);

  plat::File m_file;
  bool m_open = false;
  bool m_textMode;
  std::string m_name;
  std::string m_mode;
  std::string m_data;   //!< long lines, read blocks and inflated data (reused)
  int32_t m_encoding;
};

//! The holder receives a new file object over `name` opened with `mode`; IOError on failure.
void AXO_File_New(AXO_Object& result, const char* name, const char* mode, int32_t encoding);

//! Builtin open(path[, mode]; utf16, native): a file object, mode default "r".
void AXO_Builtin_open(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
