// xpl/epa/epa_filestream.h — input and output streams over files.
//
// Files open in shared mode through plat::File (plat_file.h): C runtime modes, a "F:S" name opens
// the stream sibling of F without following links, and a replacing write of a stream goes through
// a temporary sibling renamed over it at close. Names are UTF-8 paths.
//
// Every failure is IOError "[Errno $errno] $decode: '$name'" (fields errno, decode; named texts
// name and decode, named number errno: the C runtime's error number, 0 for a read at the end).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "xpl/epa/epa_stream.h"
#include "xpl/platform/plat_file.h"

//! Options of an input file stream.
struct EPA_FileOptions {
  std::string mode = "rb";  //!< C runtime mode
  bool binary = false;      //!< no UTF-8 byte-order mark probe
  int nothrow = 0;          //!< 1: a failed open leaves the stream closed instead of raising
};

//! Raises the file streams' IOError for `err` and `name`.
[[noreturn]] void EPA_RaiseFileError(const char* source, int line, int err, const std::string& name);

class EPA_IFileStream : public EPA_IStream {
 public:
  //! A closed stream.
  EPA_IFileStream() = default;
  //! Opens at once; a failure raises unless options.nothrow is 1 (the stream then stays closed).
  EPA_IFileStream(const std::string& name, const EPA_FileOptions& options);
  //! Adopts an open stdio file without a name; never closes it.
  explicit EPA_IFileStream(std::FILE* file);
  ~EPA_IFileStream() override;

  //! A new closed stream (owned by the caller): an in-memory file stream while the agent's
  //! in-memory file mode is set (epa_inmemoryfile.h), else a disk stream.
  static EPA_IFileStream* create();

  //! Closes, takes `name`, opens with the current options; answers whether it opened.
  virtual bool open(const std::string& name);
  virtual bool openWithOptions(const std::string& name, const EPA_FileOptions& options);
  //! Closes an owned file (IOError on failure) and forgets name and options.
  virtual void close();
  virtual const std::string& getName() const { return m_name; }
  virtual bool isOpen() const { return m_file.isOpen(); }
  //! The descriptor of the open file, or -1.
  int descriptor() const { return m_file.descriptor(); }

  //! Origin 0 start, 1 current, 2 end. IOError on failure.
  virtual void seekFrom(int64_t offset, int origin);

  // A closed stream is at its end; reading, seeking or telling it raises RuntimeError
  // "File stream is not open for reading".
  bool eof() override;
  bool isEofOnEmptyRead() override { return true; }
  void read(void* buffer, size_t size, size_t* count) override;
  void seek(int64_t position) override { seekFrom(position, 0); }
  int64_t tell() override;

 private:
  bool doOpen();
  void requireOpen() const;

  std::string m_name;
  EPA_FileOptions m_options;
  plat::File m_file;
};

class EPA_OFileStream : public EPA_OStream {
 public:
  EPA_OFileStream() = default;
  //! Adopts an open stdio file with an empty name; never closes it.
  explicit EPA_OFileStream(std::FILE* file);
  ~EPA_OFileStream() override;

  //! A new closed stream: an in-memory one while the agent's in-memory file mode is set.
  static EPA_OFileStream* create();

  //! Closes the current file first, stores the name and opens with `mode`; true on success. On
  //! failure false when `noThrow`, else IOError.
  virtual bool tryOpen(const std::string& name, const char* mode, bool noThrow);
  void open(const std::string& name, const char* mode) { tryOpen(name, mode, false); }
  //! Closes the current file, drops the name, adopts `file`.
  void attach(std::FILE* file);
  //! With a name: closes (IOError on failure); the name stays. Without one: nothing.
  virtual void close();
  virtual const std::string& getName() const { return m_name; }
  virtual bool isOpen() const { return m_file.isOpen(); }

  void flush() override;
  void seek(int64_t position) override;
  virtual void seekToEnd();
  int64_t tell() override;
  void write(const void* bytes, size_t count) override;

 private:
  void requireOpen() const;

  std::string m_name;
  plat::File m_file;
};
