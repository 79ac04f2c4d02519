// tests/netkit/fuzz/fuzz_nk_linebuffer.cpp — the line buffer over arbitrary input in arbitrary
// pieces, with any end-of-line bytes and line limit: lines never exceed the limit, nothing is
// lost (lines, their ends and the rest add up to the input), no crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netkit/nk_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t maxLine = 1 + data[0] % 64;
  size_t eolLength = data[1] % 4;
  size_t piece = 1 + data[2] % 17;
  size_t at = 3;
  std::string eol;
  for (; eol.size() < eolLength && at < size; ++at) eol += static_cast<char>(data[at]);
  netkit::LineBuffer buffer;
  size_t taken = 0;
  std::string line;
  while (at < size) {
    size_t n = size - at < piece ? size - at : piece;
    buffer.append(reinterpret_cast<const char*>(data + at), n);
    at += n;
    bool overlong = false;
    size_t before = buffer.size();
    while (buffer.takeLine(eol, maxLine, line, &overlong)) {
      if (line.size() > maxLine) std::abort();
      size_t used = before - buffer.size();
      if (used < line.size()) std::abort();
      taken += used;
      before = buffer.size();
    }
  }
  if (taken + buffer.size() != size - 3 - eol.size()) std::abort();
  return 0;
}
