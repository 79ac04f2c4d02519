// xpl/axo/object/axo_dirtyutf16.h — the script value of UTF-16 text that may hold unpaired
// surrogates: the names the scanners and the file-system builtins meet that are not clean text.
//
// Linux mapping: a file name is bytes; its dirty value holds the clean UTF-8 sequences decoded and
// every other byte b as the unit U+DC00 + b, so the path converters give back the very bytes.
// The value is immutable: copy answers itself. Its str is the sanitised UTF-8 text (quoted as an
// item of a container); comparison is byte by byte over the stored little-endian units.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "xpl/axo/object/axo_type.h"

inline constexpr char kAxoDirtyUTF16Type[] = "AXO_DirtyUTF16Type";

class AXO_DirtyUTF16 final : public AXO_Type {
 public:
  AXO_DirtyUTF16() : AXO_Type(kAxoDirtyUTF16Type) {}
  //! Counts and copies the zero-terminated text and computes the hash.
  void setText(const char16_t* text);
  void setText(std::u16string_view text);

  const char16_t* text() const { return m_text.c_str(); }
  int32_t length() const { return static_cast<int32_t>(m_text.size()); }
  uint32_t hash() const { return m_hash; }
  //! The file-name bytes (U+DC80..U+DCFF back to their byte); another lone surrogate raises
  //! UnicodeError.
  std::string fileName() const;

  void __copy__(AXO_Object& result) override { result = this; }
  uint32_t __hash__() override { return m_hash; }
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  void repr(AXO_TextSink& out, AXO_StackList& stack) override { str(out, stack); }
  //! The same value 0; another type raises ValueError "Unable to perform a string compare".
  int32_t __cmp__(const AXO_Object& other) override;

 private:
  std::u16string m_text;
  uint32_t m_hash = 0;
};

//! The ELF hash taken over 16-bit units.
uint32_t AXO_DirtyUTF16_Hash(std::u16string_view units);
//! A new value from the zero-terminated text into the holder (its old value released).
void AXO_DirtyUTF16_Create(AXO_Object& holder, const char16_t* text);
//! A new value from file-name bytes.
void AXO_DirtyUTF16_FromFileName(AXO_Object& holder, std::string_view bytes);
//! True when the bytes are clean UTF-8 (a plain string holds them unchanged).
bool AXO_FileName_IsClean(std::string_view bytes);
