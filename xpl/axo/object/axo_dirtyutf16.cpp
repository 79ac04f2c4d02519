// xpl/axo/object/axo_dirtyutf16.cpp — dirty UTF-16 text values.
#include "xpl/axo/object/axo_dirtyutf16.h"

#include <vector>

#include "xpl/epa/epa_unicode.h"

namespace {
const char kAxoDirtySource[] = "axo_dirtyutf16.cpp";

// Bytes come in little-endian order, the low half of a unit at an even index. An index past the
// text reads 0, so texts of different lengths compare without a bounds check in the caller.
uint8_t dirtyByteAt(const std::u16string& text, size_t index) {
  const size_t unit = index / 2;
  const char16_t c = unit < text.size() ? text[unit] : 0;  // the terminator, then zeros
  return static_cast<uint8_t>(index % 2 == 0 ? c & 0xff : c >> 8);
}
}  // namespace

uint32_t AXO_DirtyUTF16_Hash(std::u16string_view units) {
  uint32_t h = 0;
  for (char16_t c : units) {
    h = (h << 4) + c;
    // The top four bits are folded into bits 4 to 7 and then cleared, which keeps h below 2^28, so
    // the next shift loses nothing. For "ab": 0x61, then 0x610 + 0x62 = 0x672.
    const uint32_t high = h & 0xF0000000u;
    if (high != 0) h ^= high >> 24;
    h &= ~high;
  }
  return h;
}

void AXO_DirtyUTF16::setText(std::u16string_view text) {
  m_text.assign(text);
  m_hash = AXO_DirtyUTF16_Hash(m_text);
}

void AXO_DirtyUTF16::setText(const char16_t* text) { setText(text != nullptr ? std::u16string_view(text) : std::u16string_view()); }

std::string AXO_DirtyUTF16::fileName() const {
  // Three bytes per unit is the UTF-8 maximum, as a surrogate pair takes four for its two units;
  // the resize below trims the rest.
  std::string out(m_text.size() * 3, '\0');
  const char16_t* src = m_text.data();
  char* dst = out.data();
  const int r = EPA_Utf16ToFileName(src, m_text.data() + m_text.size(), dst, out.data() + out.size());
  if (r != kEpaConvOk)
    AXO_Raise(kAxoDirtySource, __LINE__, "UnicodeError", "", "The name holds a surrogate that is no file-name byte", nullptr);
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

void AXO_DirtyUTF16::str(AXO_TextSink& out, AXO_StackList& stack) {
  EPA_Unicode text;
  text.setUtf16(m_text.c_str(), static_cast<int>(m_text.size()));
  text.sanitize();
  const bool item = !stack.isEmpty() || out.depth > 0;
  if (item) out.put('"');
  out.write(text.getUtf8());
  if (item) out.put('"');
}

int32_t AXO_DirtyUTF16::__cmp__(const AXO_Object& other) {
  if (other.get() == this) return 0;
  if (!other.is(kAxoDirtyUTF16Type))
    AXO_Raise(kAxoDirtySource, __LINE__, "ValueError", "", "Unable to perform a string compare", nullptr);
  const auto* o = static_cast<const AXO_DirtyUTF16*>(other.get());
  // Counting the terminator makes a prefix sort first: "a" against "ab" differs at byte 2, 0
  // against 0x62, giving -1. Byte order is not unit order: U+0100 sorts before U+0001.
  const size_t bytes = (m_text.size() + 1) * 2;
  for (size_t i = 0; i < bytes; ++i) {
    const uint8_t a = dirtyByteAt(m_text, i), b = dirtyByteAt(o->m_text, i);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

void AXO_DirtyUTF16_Create(AXO_Object& holder, const char16_t* text) {
  auto* value = new AXO_DirtyUTF16;
  AXO_Object made(value);
  value->setText(text);
  // Assigned last, so text may point into the holder's old value.
  holder = made;
}

void AXO_DirtyUTF16_FromFileName(AXO_Object& holder, std::string_view bytes) {
  // Each byte yields at most one unit; a four-byte sequence yields two.
  std::u16string units(bytes.size() + 1, u'\0');
  const char* src = bytes.data();
  char16_t* dst = units.data();
  EPA_FileNameToUtf16(src, bytes.data() + bytes.size(), dst, units.data() + units.size());
  units.resize(static_cast<size_t>(dst - units.data()));
  auto* value = new AXO_DirtyUTF16;
  AXO_Object made(value);
  value->setText(std::u16string_view(units));
  holder = made;
}

bool AXO_FileName_IsClean(std::string_view bytes) {
  std::string out(bytes.size() * 3, '\0');
  const char* src = bytes.data();
  char* dst = out.data();
  EPA_FileNameToUtf8(src, bytes.data() + bytes.size(), dst, out.data() + out.size());
  // Length alone decides, so this relies on the converter changing the length whenever a byte is
  // not clean.
  return static_cast<size_t>(dst - out.data()) == bytes.size();
}
