// xpl/epa/epa_datastream.cpp — big-endian reads and writes.
#include "xpl/epa/epa_datastream.h"

#include <cstring>

#include "xpl/epa/epa_stream.h"
#include "xpl/xpk/xpk_exception.h"

// Moves integers and strings between program values and big-endian bytes over a borrowed stream
// that must outlive the object. Reads take their full byte count through readFully before a value
// is assembled. Writes all funnel into the virtual write(): longs go through writeInt, strings
// through writeShort.
int32_t EPA_DataInput::readInt() {
  uint8_t b[4];
  m_input.readFully(b, 4);
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
}

int64_t EPA_DataInput::readLong() {
  uint8_t b[8];
  m_input.readFully(b, 8);
  uint64_t v = 0;
  // Each round shifts the earlier bytes up, so final bytes 01 02 become 0x01, then 0x0102 = 258.
  for (uint8_t byte : b) v = (v << 8) | byte;
  return static_cast<int64_t>(v);
}

int EPA_DataInput::readByte() {
  uint8_t b = 0;
  m_input.readFully(&b, 1);
  return b;
}

std::string EPA_DataInput::readString() {
  uint8_t len[2];
  m_input.readFully(len, 2);
  const size_t n = (size_t{len[0]} << 8) | len[1];  // at most 65535: bounded by construction
  std::string out(n, '\0');
  if (n > 0) m_input.readFully(out.data(), n);
  return out;
}

void EPA_DataOutput::write(const void* bytes, size_t count) { m_output.write(bytes, count); }

void EPA_DataOutput::writeBoolean(bool value) { writeByte(value ? 1 : 0); }

void EPA_DataOutput::writeByte(int value) {
  const uint8_t b = static_cast<uint8_t>(value);
  write(&b, 1);
}

// Keeps the low 16 bits: 0x12345 goes out as 23 45.
void EPA_DataOutput::writeShort(int value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  write(b, 2);
}

void EPA_DataOutput::writeInt(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  write(b, 4);
}

void EPA_DataOutput::writeLong(int64_t value) {
  // The unsigned shift avoids sign fill; -2 goes out as ff ff ff ff, then ff ff ff fe.
  writeInt(static_cast<int32_t>(static_cast<uint64_t>(value) >> 32));
  writeInt(static_cast<int32_t>(static_cast<uint64_t>(value) & 0xffffffffu));
}

void EPA_DataOutput::writeCString(const char* text) {
  const size_t n = text == nullptr ? 0 : std::strlen(text);
  // Checked before the length is written, so a refused text leaves nothing in the output.
  if (n > kMaxStringBytes) throw XPK_AssertException("epa_dataoutput", __LINE__);
  writeShort(static_cast<int>(n));
  if (n > 0) write(text, n);
}

void EPA_DataOutput::writeString(std::string_view text) {
  if (text.size() > kMaxStringBytes) throw XPK_AssertException("epa_dataoutput", __LINE__);
  writeShort(static_cast<int>(text.size()));
  if (!text.empty()) write(text.data(), text.size());
}
