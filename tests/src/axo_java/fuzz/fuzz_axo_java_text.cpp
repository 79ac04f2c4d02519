// tests/src/axo_java/fuzz/fuzz_axo_java_text.cpp — the Java bridge's text conversions over
// arbitrary input: any bytes convert to UTF-16 within one unit per byte and come back to text
// that converts to the same units again; any UTF-16 units (a Java string) come back unchanged
// through their UTF-8 form. No crash, nothing lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/axo_java/axo_javavm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::u16string units, again;
  std::string text;
  AXO_Java_Utf8ToUtf16(bytes, units);
  if (units.size() > size) std::abort();
  AXO_Java_Utf16ToUtf8(units.data(), units.size(), text);
  AXO_Java_Utf8ToUtf16(text, again);
  if (again != units) std::abort();
  // The same bytes read as a Java string's units.
  std::u16string java(size / 2, u'\0');
  for (size_t k = 0; k < java.size(); ++k) java[k] = static_cast<char16_t>(data[2 * k] | data[2 * k + 1] << 8);
  AXO_Java_Utf16ToUtf8(java.data(), java.size(), text);
  if (text.size() > java.size() * 3) std::abort();
  AXO_Java_Utf8ToUtf16(text, again);
  if (again != java) std::abort();
  return 0;
}
