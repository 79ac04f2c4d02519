// xpl/epa/epa_netcode.h — NetCode: drives the text encoder component (netkit) for the runtime.
//
// The two sequences the system relies on, in the Base64 (1) and URL (3) formats:
//   encode: clearProperty6, setFormat, setDecodedData, encode, getEncodedData
//   decode: clearProperty6, setFormat, setEncodedData, decode, getDecodedData
// Pointers answered by the getters belong to the component until its next call.
#pragma once
#include "netkit/nk_textencoder.h"

class EPA_StringBuffer;

class NetCode {
 public:
  static constexpr int kFormatBase64 = netkit::TextEncoder::kFormatBase64;
  static constexpr int kFormatUrl = netkit::TextEncoder::kFormatUrl;

  //! Creates the component; failure raises "MemoryAllocError".
  NetCode();
  virtual ~NetCode();
  NetCode(const NetCode&) = delete;
  NetCode& operator=(const NetCode&) = delete;

  // The component's events 1 and 2, and those above 10000 (numbered from 0); all answer 0.
  virtual int onEvent1(int paramCount, void** params);
  virtual int onEvent2(int paramCount, void** params);
  virtual int onExtendedEvent(int event, int paramCount, void** params);

  void clearProperty6();
  void setFormat(int format);
  void setDecodedData(const void* bytes, int count);
  void setEncodedData(const char* text, int length);
  //! Method 4 / method 3; answer the component's result code.
  int encode();
  int decode();
  //! 0 with the text and its length, or the component's error code when it gives no data.
  int getEncodedData(int* length, const char** text);
  int getDecodedData(int* length, const char** bytes);

  //! The encode sequence in one call; false when the component gave no text.
  bool encodeInto(int format, const void* bytes, int count, EPA_StringBuffer& out);
  //! The decode sequence; the bytes are copied into `out` (cut at nothing: zeros are kept, and
  //! the buffer's text reads up to the first). Answers the byte count, or -1 for malformed input.
  int decodeInto(int format, const char* text, int length, EPA_StringBuffer& out);

  netkit::TextEncoder* component() const { return m_handle; }

 private:
  static int sink(void* owner, int event, int paramCount, void** params, int* lengths);

  NetCode_Handle m_handle;
};
