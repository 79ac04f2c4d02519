// tests/netkit/fuzz/fuzz_nk_certmgr_decode.cpp — outside bytes as a certificate (PEM or DER), a
// PKCS#12 store and a signing request: refused with a code or described, no crash.
#include <cstddef>
#include <cstdint>

#include "netkit/nk_certmgr.h"

// Feeds the same bytes to one certificate manager in three roles: as an encoded certificate, as a
// certificate store and as a signing request. Results of the later calls are ignored, since a
// refusal is as good as success.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netkit::Handle h = CertMgr_Create(nullptr, nullptr);
  const auto bytes = reinterpret_cast<intptr_t>(data);
  int n = static_cast<int>(size);
  int len = 0;
  // Properties are read back only when the certificate was accepted.
  if (CertMgr_Set(h, CertMgr_Ids::kCertEncoded, 0, bytes, n) == 0) {
    for (int id = CertMgr_Ids::kCertEffectiveDate; id <= CertMgr_Ids::kCertExtensionCount; ++id) CertMgr_Get(h, id, 0, &len);
    int count = static_cast<int>(CertMgr_Get(h, CertMgr_Ids::kCertExtensionCount, 0, &len));
    // The bound is inclusive, so one index past the last extension is asked for too; with no
    // extensions, index 0 still is.
    for (int i = 0; i <= count; ++i) {
      CertMgr_Get(h, CertMgr_Ids::kCertExtensionOID, i, &len);
      CertMgr_Get(h, CertMgr_Ids::kCertExtensionValue, i, &len);
    }
  }
  CertMgr_Set(h, CertMgr_Ids::kCertStoreType, 0, 3, 0);
  CertMgr_Set(h, CertMgr_Ids::kCertStore, 0, bytes, n);
  char any[] = "*";
  void* values[3] = {any, nullptr, nullptr};
  int lengths[3] = {0, 0, 0};
  CertMgr_Do(h, CertMgr_Ids::kReadCertificate, 1, values, lengths);
  values[0] = const_cast<uint8_t*>(data);
  lengths[0] = n;
  values[1] = reinterpret_cast<void*>(intptr_t{1});
  CertMgr_Do(h, CertMgr_Ids::kSignCSR, 2, values, lengths);
  CertMgr_Destroy(h);
  return 0;
}
