// netkit/nk_certmgr.h — CertMgr, the certificate manager over OpenSSL.
//
// Stores (CertStoreType): 0 a folder store, CertStore naming a folder under the root that the
// environment setting QV_CERTSTORE_ROOT gives (else "$HOME/.qvcerts"), one PEM file per
// certificate named by its SHA-1 thumbprint, its key beside it encrypted with CertStorePassword
// when one is set; 2 a PKCS#12 file named by CertStore; 3 a PKCS#12 blob in CertStore; 5 PEM
// bytes (certificate and key) in CertStore. Keys made by CreateKey live under "<root>/keys"
// (PKCS#8, encrypted with CertKeyPassword when set, mode 0600).
//
// The current certificate is what the Cert* properties describe. CertEncoded reads as PEM
// text (never cut at a zero byte of DER) and takes PEM or DER. Thumbprints are hex bytes joined
// by ':' in upper case, as "openssl x509 -fingerprint" prints them. List* answer one line per
// entry ending "\r\n", fields split by tabs: stores and keys by name; store certificates as
// subject, issuer, serial, expiration date, SHA-1 thumbprint.
#pragma once
#include <string>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mock.h"

#define NK_CERTMGR_METHODS(M)                    \
  M(1, Config, "t", true, false)                 \
  M(2, CreateCertificate, "ti", false, false)    \
  M(3, CreateKey, "t", false, false)             \
  M(4, DeleteCertificate, "", false, false)      \
  M(5, DeleteKey, "t", false, false)             \
  M(6, ExportCertificate, "tt", false, false)    \
  M(7, GenerateCSR, "tt", true, false)           \
  M(8, ImportCertificate, "ttt", false, false)   \
  M(9, ImportSignedCSR, "bt", false, false)      \
  M(10, IssueCertificate, "ti", false, false)    \
  M(11, ListCertificateStores, "", true, false)  \
  M(12, ListKeys, "", true, false)               \
  M(13, ListMachineStores, "", true, false)      \
  M(14, ListStoreCertificates, "", true, false)  \
  M(15, ReadCertificate, "t", false, false)      \
  M(16, Reset, "", false, false)                 \
  M(17, SaveCertificate, "t", false, false)      \
  M(18, ShowCertificateChain, "", true, false)   \
  M(19, SignCSR, "bi", true, false)

#define NK_CERTMGR_PROPERTIES(P)                  \
  P(1, CertEffectiveDate, text, R, 0)             \
  P(2, CertEncoded, bytes, RW, 0)                 \
  P(3, CertExpirationDate, text, R, 0)            \
  P(4, CertExtendedKeyUsage, text, RW, 0)         \
  P(5, CertIssuer, text, R, 0)                    \
  P(6, CertKeyPassword, text, RW, 0)              \
  P(7, CertPrivateKey, text, R, 0)                \
  P(8, CertPrivateKeyAvailable, integer, R, 0)    \
  P(9, CertPrivateKeyContainer, text, R, 0)       \
  P(10, CertPublicKey, text, R, 0)                \
  P(11, CertPublicKeyAlgorithm, text, RW, 0)      \
  P(12, CertPublicKeyLength, integer, R, 0)       \
  P(13, CertSerialNumber, text, R, 0)             \
  P(14, CertSignatureAlgorithm, text, R, 0)       \
  P(15, CertSubject, text, RW, 0)                 \
  P(16, CertSubjectAltNames, text, R, 0)          \
  P(17, CertThumbprintMD5, text, R, 0)            \
  P(18, CertThumbprintSHA1, text, R, 0)           \
  P(19, CertUsage, text, RW, 0)                   \
  P(20, CertUsageFlags, integer, RW, 0)           \
  P(21, CertVersion, text, R, 0)                  \
  P(22, CertExtensionCount, integer, RW, 0)       \
  P(23, CertExtensionOID, text, R, 1)             \
  P(24, CertExtensionValue, bytes, R, 1)          \
  P(25, CertStore, bytes, RW, 0)                  \
  P(26, CertStorePassword, text, RW, 0)           \
  P(27, CertStoreType, integer, RW, 0)

#define NK_CERTMGR_EVENTS(E) \
  E(1, CertChain)            \
  E(2, CertList)             \
  E(3, Error)                \
  E(4, KeyList)              \
  E(5, StoreList)

NK_DESCRIPTION(CertMgr, NK_CERTMGR_METHODS, NK_CERTMGR_PROPERTIES, NK_CERTMGR_EVENTS)

namespace netkit {

class CertMgrComponent final : public Component {
 public:
  static constexpr int kStoreFolder = 0;
  static constexpr int kStorePfxFile = 2;
  static constexpr int kStorePfxBlob = 3;
  static constexpr int kStorePemBlob = 5;
  static constexpr size_t kMaxInput = size_t{4} << 20;

  struct Impl;  //!< the OpenSSL state, kept out of this header

  CertMgrComponent(EventSink sink, void* owner) : Component(sink, owner) {}
  ~CertMgrComponent() override;

  const char* className() const override { return "CertMgr"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  Impl& impl();
  const void* answer(const std::string& text, int* length);

  Impl* m_impl = nullptr;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(CertMgr)
NK_DECLARE_MOCK(CertMgr)
