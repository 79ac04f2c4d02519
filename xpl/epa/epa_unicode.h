// xpl/epa/epa_unicode.h — UTF-8 / UTF-16 / UTF-32 converters and the in-place text EPA_Unicode.
//
// Internal text is UTF-8. UTF-16 units are char16_t (wchar_t is 32 bits on Linux), UTF-32 code
// points uint32_t. The converters take (source cursor, source end, target cursor, target end,
// lenient), convert as far as they can, advance both cursors and answer one EPA_ConvResult; on
// anything but done the source cursor is at the first unit not converted (except the strict
// UTF-32 to UTF-16 case, which skips values above U+10FFFF and reports at the end).
//
// File names are bytes. A name that is not clean UTF-8 keeps every undecodable byte 0x80-0xFF as
// the code point U+DC80-U+DCFF (Python's surrogateescape), so it comes back to the same bytes;
// in UTF-8 such a code point is the three-byte form ED B2 80 .. ED B3 BF ("dirty" text).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum EPA_ConvResult : int {
  kEpaConvOk = 0,
  kEpaConvSourceExhausted = 1,  //!< the source ends inside a character
  kEpaConvTargetExhausted = 2,  //!< no room for the next character
  kEpaConvIllegal = 3,          //!< illegal input
};

int EPA_Utf8ToUtf16(const char*& src, const char* srcEnd, char16_t*& dst, char16_t* dstEnd, bool lenient);
int EPA_Utf8ToUtf32(const char*& src, const char* srcEnd, uint32_t*& dst, uint32_t* dstEnd, bool lenient);
int EPA_Utf16ToUtf8(const char16_t*& src, const char16_t* srcEnd, char*& dst, char* dstEnd, bool lenient);
int EPA_Utf16ToUtf32(const char16_t*& src, const char16_t* srcEnd, uint32_t*& dst, uint32_t* dstEnd, bool lenient);
int EPA_Utf32ToUtf8(const uint32_t*& src, const uint32_t* srcEnd, char*& dst, char* dstEnd, bool lenient);
int EPA_Utf32ToUtf16(const uint32_t*& src, const uint32_t* srcEnd, char16_t*& dst, char16_t* dstEnd, bool lenient);

//! The legality test of one UTF-8 sequence of `length` bytes (encoded surrogates pass).
bool EPA_IsLegalUtf8(const unsigned char* bytes, int length);

//! Writes the strict UTF-8 form of `codePoint` and a zero byte into `buffer` (8 bytes); a value
//! that has none raises UnicodeError "Illegal Unicode 1".
void EPA_EncodeUtf8Char(char* buffer, uint32_t codePoint);

// ---- File names ---------------------------------------------------------------------------
// Never illegal: clean UTF-8 sequences (surrogates excluded) decode, every other byte from 0x80
// up becomes U+DC00 + byte. Results: done or target exhausted.
int EPA_FileNameToUtf16(const char*& src, const char* srcEnd, char16_t*& dst, char16_t* dstEnd);
//! Back to bytes: U+DC80..U+DCFF give their byte, other code points their UTF-8 form; any other
//! lone surrogate is illegal.
int EPA_Utf16ToFileName(const char16_t*& src, const char16_t* srcEnd, char*& dst, char* dstEnd);
//! The same two mappings with the dirty text in its UTF-8 form (three-byte escapes).
int EPA_FileNameToUtf8(const char*& src, const char* srcEnd, char*& dst, char* dstEnd);
int EPA_Utf8ToFileName(const char*& src, const char* srcEnd, char*& dst, char* dstEnd);

//! The process-wide default unicode flags (0 strict), copied by each new EPA_Unicode.
uint32_t EPA_Unicode_DefaultFlags();
void EPA_Unicode_SetDefaultFlags(uint32_t flags);

inline constexpr uint32_t kEpaUnicodeEscapeMarker = 0x10FFF0;  //!< introduces sanitize escapes
inline constexpr uint32_t kEpaUnicodeFlagSanitize = 1;         //!< getUtf32 accepts illegal UTF-8, sanitized

enum class EPA_UnicodeForm : int { empty = 0, multiByte = 1, utf8 = 2, utf16 = 3, utf32 = 4 };

//! One text held in whichever form was asked for last; every getter converts in place and
//! answers a pointer into the object, valid until the object changes form or is set again.
//! A setter may be given a pointer into the object's own text. Storage is kept and reused, so
//! a long-lived object converts without allocating once its blocks are large enough.
class EPA_Unicode {
 public:
  //! Empty, code page CP_ACP, the process default flags.
  EPA_Unicode();
  //! Empty with the given flags (the agent's form).
  explicit EPA_Unicode(uint32_t flags);
  ~EPA_Unicode();
  EPA_Unicode(const EPA_Unicode& other);
  EPA_Unicode& operator=(const EPA_Unicode& other);

  void setMultiByte(const char* text);
  //! The remote scanner's AnsiString: text in the ANSI code page, held as UTF-16.
  void setAnsiString(const char* text);
  void setUtf8(const char* text);
  void setUtf8(const char* text, int n);
  void setUtf16(const char16_t* text);
  void setUtf16(const char16_t* text, int n);
  void setUtf32(const uint32_t* text);
  void setUtf32(const uint32_t* text, int n);
  //! The single code point U+10FFF0 in UTF-32 form.
  void setEscapeMarker();
  //! Sets the text from file-name bytes (UTF-16 form; undecodable bytes as U+DC80..U+DCFF).
  void setFileName(const char* bytes, int n);
  //! The file-name bytes of the text (the inverse of setFileName); a lone surrogate outside
  //! U+DC80..U+DCFF raises UnicodeError "Illegal Unicode 2 - $cr".
  void getFileName(std::string& out);

  const char* getMultiByte();
  const char* getUtf8(const char*& out) { return out = getUtf8(); }
  const char* getUtf8();
  const char16_t* getUtf16();
  const uint32_t* getUtf32();

  //! Units of the current form without the terminator.
  int length() const { return m_length; }
  EPA_UnicodeForm form() const { return m_form; }
  uint32_t flags() const { return m_flags; }
  uint32_t codePage() const { return m_codePage; }
  //! The code page of the multibyte form (iconv; CP_ACP is UTF-8).
  void setCodePage(uint32_t codePage) { m_codePage = codePage; }

  //! Appends `other` converted to this form, when this form is UTF-8 or UTF-16; nothing when empty
  //! or multibyte; UTF-32 raises "NotImplemetedError".
  void append(const EPA_Unicode& other);
  void append(const char16_t* text);
  //! Agent: converts to UTF-8 and appends UTF-8 text.
  void append(const char* text);

  //! djb2 over the UTF-8 bytes taken as signed values.
  uint32_t hash();
  //! Case mapping in the user's locale; ends in UTF-16 form.
  void toUpper();
  void toLower();
  //! -1, 0 or 1 by the user's locale.
  int compare(EPA_Unicode& other, bool caseSensitive);
  //! Rewrites text that is not clean with escapes (U+10FFF0, '2' + two hex digits per byte of
  //! UTF-8, '4' + four per surrogate of UTF-16); the result is UTF-8.
  void sanitize();
  //! The file-name mapping on the UTF-32 form.
  void encodePrivateUse();
  //! Decodes every private-use form except those of `keepA` and `keepB` (characters, 0 for none).
  void decodePrivateUse(uint32_t keepA = 0, uint32_t keepB = 0);
  //! Drops every U+10FFF2 and U+10FFF3 with the code point after it.
  void removeMarkers();

 private:
  struct Block {
    unsigned char* data = nullptr;
    size_t bytes = 0;
  };
  //! The spare block with room for `bytes`; the current text stays untouched.
  void* spare(size_t bytes);
  //! The spare becomes current (the old current is kept until the next change).
  void commit(EPA_UnicodeForm form, int length);
  void setUnits(EPA_UnicodeForm form, const void* text, size_t units, size_t unitBytes);
  void makeEmptyUtf8();
  void toUtf16();
  void toUtf8();
  void toUtf32();
  void multiByteToUtf16();
  void mapCase(bool upper);

  uint32_t m_codePage = 0;
  Block m_text;       //!< the current form's text, zero-terminated
  Block m_previous;   //!< the former text, reused as the next conversion target
  int32_t m_length = 0;
  EPA_UnicodeForm m_form = EPA_UnicodeForm::empty;
  uint32_t m_flags = 0;
};
