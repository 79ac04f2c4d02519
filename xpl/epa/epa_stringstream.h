// xpl/epa/epa_stringstream.h — an input stream over a block of memory the caller keeps alive.
#pragma once
#include <cstdint>

#include "xpl/epa/epa_stream.h"

class EPA_IStringStream : public EPA_IStream {
 public:
  //! `data` is not copied: it must outlive the stream.
  EPA_IStringStream(const char* data, int32_t size);

  bool eof() override { return m_position >= m_size; }
  bool isEofOnEmptyRead() override { return true; }
  void read(void* buffer, size_t size, size_t* count) override;
  //! Accepts 0 <= position < size; otherwise IOError with "errno" "22", "decode" "Invalid argument".
  void seek(int64_t position) override;
  int64_t tell() override { return m_position; }

 private:
  const char* m_data;
  int64_t m_size;      //!< bytes, from a 32-bit count (negative counts as 0)
  int64_t m_position = 0;
};
