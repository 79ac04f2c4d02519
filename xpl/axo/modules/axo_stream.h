// xpl/axo/modules/axo_stream.h — the script face of native input and output streams ("IStream",
// "OStream").
//
// The value owns its native stream. Calling an input stream reads a line (keywords "maxlength",
// "maxloops", "assertoneof") or, with "bytes"=N, exactly N bytes; "readlines" and "copytofile"
// are its methods; it is true while input remains. Calling an output stream writes the text of
// each positional argument (values without text write nothing), then "flush"=1 flushes and
// "shutdown"=1 ends the connection; "write" does the same. An output stream over a socket adds
// "reset", "insert", "sendfile" and "sendbase64".
//
// Methods are handed out as call adapters that keep the stream alive; they are not cached on the
// stream, which would tie the stream and its adapters in a cycle.
#pragma once
#include <memory>

#include "xpl/axo/object/axo_type.h"

class EPA_IStream;
class EPA_OStream;

inline constexpr char kAxoIStreamType[] = "IStream";
inline constexpr char kAxoOStreamType[] = "OStream";

class AXO_IStream final : public AXO_Type {
 public:
  enum Method : int32_t { kReadLines = 100, kCopyToFile = 101 };
  static constexpr int64_t kMaxExactBytes = 0xfffff;

  explicit AXO_IStream(std::unique_ptr<EPA_IStream> stream);
  ~AXO_IStream() override;

  EPA_IStream& stream() { return *m_stream; }

  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! The same value: a stream has one position, so copies share it.
  void __copy__(AXO_Object& result) override { result = this; }
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  bool __nonzero__() override;

 private:
  std::unique_ptr<EPA_IStream> m_stream;
};

class AXO_OStream final : public AXO_Type {
 public:
  enum Method : int32_t { kWrite = 100, kReset = 1000, kInsert = 1001, kSendFile = 1002, kSendBase64 = 1003 };

  explicit AXO_OStream(std::unique_ptr<EPA_OStream> stream);
  ~AXO_OStream() override;

  EPA_OStream& stream() { return *m_stream; }

  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __copy__(AXO_Object& result) override { result = this; }
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  bool __nonzero__() override { return true; }
  //! Printed text of a redirected block goes out on the stream.
  void printRedirect(const AXO_Object& text) override;

 private:
  std::unique_ptr<EPA_OStream> m_stream;
};

//! The holder refers to a new script value owning `stream`.
void AXO_IStream_New(AXO_Object& holder, std::unique_ptr<EPA_IStream> stream);
void AXO_OStream_New(AXO_Object& holder, std::unique_ptr<EPA_OStream> stream);
