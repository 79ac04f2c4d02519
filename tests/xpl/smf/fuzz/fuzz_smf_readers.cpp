// tests/xpl/smf/fuzz/fuzz_smf_readers.cpp — the header and block readers over arbitrary files.
// Uploaded scan files are outside input: any bytes must give data or a DatabaseError, never a
// crash, an overlong allocation or an endless loop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xpl/smf/smf_blockstream.h"
#include "xpl/smf/smf_codec.h"
#include "xpl/xpk/xpk_edition.h"
#include "tests/support/qv_fuzz.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static XPK_ThreadGlobal* record = [] {
    XPK_SetEdition(XPK_EditionKind::server);
    return new XPK_ThreadGlobal(true, nullptr);
  }();
  (void)record;
  QvFuzzFaultGuard faults;
  if (size < 2) return 0;
  // First byte: where the header lies and which decoder reads the stream.
  const int64_t offset = data[0] % (size - 1);
  const uint8_t choice = data[0] >> 6;
  SMF_IMemoryStream in(data + 1, size - 1, "fuzz.fsi");
  try {
    SMF_HeaderReader header(in);
    header.read(offset);
    SMF_TextDict dict;
    if (header.hasCode(132)) header.readDict(132, dict);
    SMF_DecoderStream stream(in);
    stream.open(offset);
    static const char* const kKeys[] = {"ASBD", "ADBD", "AFBD", "DMAD"};
    auto decoder = SMF_FieldDecoderFactory::create(kKeys[choice]);
    decoder->setStream(&stream);
    SMF_FieldMeta meta(choice == 3 ? kSmfTypeI32 : kSmfTypeString, "c", {});
    auto field = SMF_CreateField(meta, nullptr);
    for (int i = 0; i < 64 && stream.tell() < stream.getLength(); ++i) decoder->decodeValue(*field);
  } catch (const XPK_Exception&) {
  }
  return 0;
}
