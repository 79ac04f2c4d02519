// xpl/axo/modules/axo_linebuffer.h — line buffers of the module "axo.linebuffer".
//
// Text arrives in pieces and leaves as whole lines (ended by LF, CR or CR LF), optionally split
// into comma-separated fields. An append that would make the buffer longer than its maximum is
// refused and nothing of it is kept, so a peer that never sends a line end cannot grow it.
// Taken lines only move a start offset; the buffer is compacted when most of it is consumed,
// and a partial line is never rescanned, so arbitrary piece sizes stay linear.
#pragma once
#include <cstdint>
#include <string>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoLineBufferType[] = "AXO_LineBuffer";
inline constexpr int32_t kAxoLineBufferDefaultMax = 1048576;

class AXO_LineBuffer final : public AXO_ModuleType {
 public:
  //! maximumSize 0: no limit.
  explicit AXO_LineBuffer(int32_t maximumSize);

  //! Registers the methods and empties the buffer.
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;

  //! RuntimeError "XML Block buffer maximum size exceeded!" when the text would not fit.
  void append(const char* text, size_t n);
  //! The next complete line; false when none is buffered.
  bool getLine(std::string& line);
  //! Splits at commas outside single- or double-quoted stretches; fields keep their quotes.
  static void splitCsv(const std::string& line, std::vector<std::string>& fields);
  void reset();
  size_t length() const { return m_text.size() - m_start; }
  std::string_view buffered() const { return std::string_view(m_text).substr(m_start); }

 private:
  std::string m_text;
  size_t m_start = 0;  //!< first byte not yet taken
  size_t m_scan = 0;   //!< bytes from m_start known to hold no CR or LF
  int32_t m_maximum;
};

//! Module function create([maximum size]) of "axo.linebuffer".
void AXO_LineBuffer_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! Lifecycle init: offers "create" under "axo.linebuffer".
void AXO_LineBuffer_Register(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers AXO_LineBuffer_Register with the lifecycle registry.
void AXO_LineBuffer_RegisterLifecycle();
