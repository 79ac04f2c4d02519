// xpl/epa/epa_datastream.h — big-endian binary values over the stream bases.
//
//   value    bytes  layout
//   byte       1    as is
//   short      2    high byte first
//   int        4    high byte first
//   long       8    high half first (writeLong(1) = 00 00 00 00 00 00 00 01)
//   string   2 + n  unsigned 16-bit length, then the bytes; lengths above 0x7fff are refused
//                   when writing, so the top bit of a written length is never set
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

class EPA_IStream;
class EPA_OStream;

class EPA_DataInput {
 public:
  explicit EPA_DataInput(EPA_IStream& input) : m_input(input) {}
  virtual ~EPA_DataInput() = default;

  int32_t readInt();
  int64_t readLong();
  //! One byte, zero-extended.
  int readByte();
  //! A 16-bit length, then that many bytes. The end of input raises as the stream does.
  std::string readString();

 private:
  EPA_IStream& m_input;
};

class EPA_DataOutput {
 public:
  static constexpr size_t kMaxStringBytes = 0x7fff;

  explicit EPA_DataOutput(EPA_OStream& output) : m_output(output) {}
  virtual ~EPA_DataOutput() = default;

  virtual void write(const void* bytes, size_t count);
  virtual void writeBoolean(bool value);
  virtual void writeByte(int value);
  virtual void writeInt(int32_t value);
  virtual void writeLong(int64_t value);
  virtual void writeShort(int value);
  //! NUL-terminated text (null: the empty text); above 0x7fff bytes an AssertionError.
  virtual void writeCString(const char* text);
  virtual void writeString(std::string_view text);

 private:
  EPA_OStream& m_output;
};
