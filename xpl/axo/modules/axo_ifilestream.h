// xpl/axo/modules/axo_ifilestream.h — the script face of input file streams and the module
// "axo.ifilestream".
//
// Calling the stream reads a line (keywords "maxlength", "maxloops", "assertoneof") or, with
// "bytes"=N, exactly N bytes; "readlines", "copytofile", "seekp" and "tellp" are its methods;
// its truth value says whether input remains. create(name; mode, binary, nothrow) opens at once.
// A name is a path value as fs takes it (AXO_PathToUnicode): a string, a dirty UTF-16 value, or a
// list or tuple of components.
#pragma once
#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoIFileStreamType[] = "IStream";
//! Largest exact read of one call ("bytes"=N).
inline constexpr int64_t kAxoStreamMaxBytes = 0xfffff;

class AXO_IFileStreamType final : public AXO_Type {
 public:
  AXO_IFileStreamType() : AXO_Type(kAxoIFileStreamType) {}

  EPA_IFileStream& stream() { return m_stream; }

  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  bool __nonzero__() override;

 private:
  EPA_IFileStream m_stream;
};

//! Module function create(name; mode, binary, nothrow).
void AXO_IFileStream_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! Lifecycle init: offers "create" under "axo.ifilestream"; nothing at stop.
void AXO_IFileStream_Register(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers AXO_IFileStream_Register with the lifecycle registry.
void AXO_IFileStream_RegisterLifecycle();
