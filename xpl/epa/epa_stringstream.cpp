// xpl/epa/epa_stringstream.cpp — reads and seeks over borrowed memory.
#include "xpl/epa/epa_stringstream.h"

#include <algorithm>
#include <cstring>

#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

// Serves reads and seeks from the caller's memory by moving one byte offset, m_position. read
// copies what is left, up to the requested size, and reports a count of 0 at the end instead of
// failing.
EPA_IStringStream::EPA_IStringStream(const char* data, int32_t size) : m_data(data), m_size(std::max<int32_t>(size, 0)) {}

void EPA_IStringStream::read(void* buffer, size_t size, size_t* count) {
  const int64_t left = std::max<int64_t>(m_size - m_position, 0);
  // With 10 bytes in the stream, position 8 and a request for 5, this gives 2.
  const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size)));
  if (n > 0) std::memcpy(buffer, m_data + m_position, n);
  m_position += static_cast<int64_t>(n);
  *count = n;
}

void EPA_IStringStream::seek(int64_t position) {
  // The end itself is refused, so an empty stream rejects even position 0.
  if (position < 0 || position >= m_size) {
    XPK_Trace trace;
    XPK_Trace::addString("errno", "22");
    XPK_Trace::addString("decode", "Invalid argument");
    // No name to show: the placeholder is left for the template expansion to render empty.
    throw XPK_Exception("epa_istringstream", __LINE__, "IOError", "errno,decode",
                        XPK_EditionText("[Errno $errno] $decode: '$name'", "[Errno %(errno)s] %(decode)s: '%(name)s'"));
  }
  m_position = position;
  discardBuffer();
}
