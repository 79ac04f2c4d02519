// netkit/nk_certmgr.cpp — keys, certificates, requests and stores over OpenSSL 3.
#include "netkit/nk_certmgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace netkit {

// The owners the component's state holds live outside the unnamed namespace: Impl is a member of
// an exported class.
namespace certmgr_types {
// Deleters that let std::unique_ptr release OpenSSL objects. EVP_PKEY_free drops one reference, so
// a key shared by two owners needs an extra reference taken first.
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
}  // namespace certmgr_types
using certmgr_types::PkeyPtr;
using certmgr_types::X509Ptr;

namespace {
using CM = CertMgr_Ids;
// Result codes travel as plain int here, with 0 for success, so helpers can pass them up
// unchanged.
int certCode(ResultKind kind) { return static_cast<int>(kind); }

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct ReqFree { void operator()(X509_REQ* r) const { X509_REQ_free(r); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text is copied out before the
// BIO is freed. An empty BIO gives an empty string.
std::string certBioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The root folder for stores and keys: the environment variable when set and not empty, else
// .qvcerts under HOME, else under the current directory. It is read again on each call, so a
// changed environment takes effect at once.
std::string certRoot() {
  const char* root = std::getenv("QV_CERTSTORE_ROOT");
  if (root != nullptr && *root != 0) return root;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.qvcerts";
}

//! A single folder name: no separator, not "." or "..", not empty.
bool certSafeName(const std::string& name) {
  // Names that pass are joined to the root to form paths, so this check must come before
  // storeDir() or a key path is used. The NUL test matters because the C file calls would cut the
  // name there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() < 256;
}

bool certWriteFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // One write call must take all the bytes; a shorter count is reported as failure. The file is
  // closed in either case, and a failing close also turns the result to false.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

bool certReadFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char buf[16384];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, got);
    // Stops once the limit is passed, so a huge file is not read to its end. The result is then
    // false and out holds only the part read so far.
    if (out.size() > CertMgrComponent::kMaxInput) break;
  }
  std::fclose(f);
  return out.size() <= CertMgrComponent::kMaxInput;
}

// Lists the folders or the non-folders of a directory, with the suffix checked and cut off. A
// directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> certListDir(const std::string& dir, bool folders, const char* suffix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // stat follows symbolic links, so a link counts as what it points to, and a dangling one is
    // skipped.
    if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
    if (folders != S_ISDIR(st.st_mode)) continue;
    if (suffix != nullptr) {
      size_t n = std::strlen(suffix);
      // The length test also drops a file named just like the suffix: ".pem" alone would leave an
      // empty id.
      if (name.size() <= n || name.compare(name.size() - n, n, suffix) != 0) continue;
      name.resize(name.size() - n);
    }
    out.push_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes listings repeatable and settles which certificate
  // a search finds first in a folder store.
  std::sort(out.begin(), out.end());
  return out;
}

// Writes a name as "CN=a, O=b" in its stored order. Store searches compare against this exact
// text, and certParseName reads it back, so the separator and the short attribute names must stay
// in step with both.
std::string certNameText(const X509_NAME* name) {
  std::string out;
  if (name == nullptr) return out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    unsigned char* utf8 = nullptr;
    // A failed conversion returns a negative length and leaves utf8 null. The attribute then
    // appears with an empty value, and OPENSSL_free accepts the null.
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (!out.empty()) out += ", ";
    out += nid != NID_undef ? OBJ_nid2sn(nid) : "OID";
    out += '=';
    if (n > 0) out.append(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

//! "CN=a, O=b" into a name; null when a part has no '=' or an unknown attribute.
X509_NAME* certParseName(const std::string& text) {
  X509_NAME* name = X509_NAME_new();
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // Every comma ends a part, as there is no escape for it: "O=a, b" yields a second part without
    // '=' and so a null result. Blank parts, such as one after a trailing comma, are skipped.
    at = comma == std::string::npos ? text.size() : comma + 1;
    size_t b = part.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    size_t eq = part.find('=');
    if (eq == std::string::npos || eq <= b) {
      X509_NAME_free(name);
      return nullptr;
    }
    std::string key = part.substr(b, eq - b);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = part.substr(eq + 1);
    // The first -1 lets OpenSSL measure the value as a C string, the second appends at the end,
    // and set 0 starts a new component, so the order of the text is kept.
    if (X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                   -1, 0) != 1) {
      X509_NAME_free(name);
      return nullptr;
    }
  }
  // Text that is empty or holds only blanks and commas adds no entry and counts as a bad subject.
  if (X509_NAME_entry_count(name) == 0) {
    X509_NAME_free(name);
    return nullptr;
  }
  return name;
}

// The digest covers the certificate's DER encoding and is shown as uppercase hex pairs, so bytes
// 0xAB 0x01 become "AB:01". A null certificate or a failed digest gives an empty string.
std::string certThumbprint(const X509* x, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (x == nullptr || X509_digest(x, md, digest, &n) != 1) return std::string();
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The SHA-1 thumbprint without colons, 40 hex digits, names a certificate's files in a folder
// store. Saving the same certificate again therefore writes the same file, and deletion can work
// out the name from the certificate alone.
std::string certFileId(const X509* x) {
  std::string t = certThumbprint(x, EVP_sha1());
  std::string id;
  for (char c : t)
    if (c != ':') id += c;
  return id;
}

std::string certPem(const X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (x == nullptr || PEM_write_bio_X509(b.get(), const_cast<X509*>(x)) != 1) return std::string();
  return certBioText(b.get());
}

//! A private key as PKCS#8 PEM, encrypted with AES-256 when a password is given.
std::string certKeyPem(EVP_PKEY* key, const std::string& password) {
  BioPtr b(BIO_new(BIO_s_mem()));
  int ok = password.empty()
               ? PEM_write_bio_PKCS8PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PKCS8PrivateKey(b.get(), key, EVP_aes_256_cbc(), const_cast<char*>(password.data()),
                                               static_cast<int>(password.size()), nullptr, nullptr);
  return ok == 1 ? certBioText(b.get()) : std::string();
}

// OpenSSL calls this for the password of an encrypted key. The length is returned, so no
// terminator is needed; a password longer than the buffer gives -1 and makes the read fail instead
// of being cut short.
int certPasswordCallback(char* buf, int size, int, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  int n = static_cast<int>(password->size());
  if (n > size) return -1;
  std::memcpy(buf, password->data(), static_cast<size_t>(n));
  return n;
}

// Returns a key the caller owns, or null for a wrong password or text without a key. Passing a
// callback also keeps OpenSSL from falling back to a prompt on the terminal. The password is
// copied because the user pointer is not const.
EVP_PKEY* certReadKey(const std::string& pem, const std::string& password) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::string pw = password;
  return PEM_read_bio_PrivateKey(b.get(), nullptr, certPasswordCallback, &pw);
}

//! PEM or DER bytes as a certificate; null when they are neither.
X509* certDecode(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > CertMgrComponent::kMaxInput) return nullptr;
  BioPtr b(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  if (x != nullptr) return x;
  // The DER attempt starts again from the first byte with its own pointer, which d2i_X509 moves
  // forward as it parses.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". With no
// issuer the certificate stands in as its own, which is the self-signed case.
bool certAddExtension(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

// certMake joins these into the value of the key usage extension, so the spelling has to be the
// one OpenSSL's configuration syntax knows. The CertUsage property uses the same names in both
// directions.
const char* const kCertUsageNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment",
                                       "keyAgreement", "keyCertSign", "cRLSign", "encipherOnly", "decipherOnly"};
// X509_get_key_usage bits in the order of the names above.
const uint32_t kCertUsageBits[] = {KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT, KU_DATA_ENCIPHERMENT,
                                   KU_KEY_AGREEMENT, KU_KEY_CERT_SIGN, KU_CRL_SIGN, KU_ENCIPHER_ONLY, KU_DECIPHER_ONLY};
}  // namespace

// The component's whole state. cert and key are the current pair that most methods work on; store,
// storePassword and storeType say where certificates are read from; the usage fields and algorithm
// shape the next certificate or key that is made.
struct CertMgrComponent::Impl {
  X509Ptr cert;
  PkeyPtr key;
  std::string keyContainer;
  // Protects the files in the key folder and the key text handed out by the CertPrivateKey
  // property. Keys kept beside certificates in a store use storePassword instead.
  std::string keyPassword;
  // Its meaning follows storeType: a folder name under the root, the path of a PFX file, or the
  // PFX or PEM content itself.
  std::string store;
  std::string storePassword;
  int storeType = kStoreFolder;
  std::string extendedKeyUsage;
  std::string algorithm = "RSA";
  int usageFlags = 0;
  std::vector<std::pair<X509Ptr, PkeyPtr>> loaded;  //!< the store's certificates as last read

  // Joins the name as it stands, so callers check store with certSafeName first.
  std::string storeDir() const { return certRoot() + "/" + store; }
  std::string keyDir() const { return certRoot() + "/keys"; }
};

CertMgrComponent::~CertMgrComponent() { delete m_impl; }

CertMgrComponent::Impl& CertMgrComponent::impl() {
  // The state is made on first use and again after Reset, which leaves the pointer null; a new one
  // starts with the defaults given above.
  if (m_impl == nullptr) m_impl = new Impl();
  return *m_impl;
}

const PropertyInfo* CertMgrComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kCertMgrProperties / sizeof kCertMgrProperties[0]);
  return kCertMgrProperties;
}

const MethodInfo* CertMgrComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kCertMgrMethods / sizeof kCertMgrMethods[0]);
  return kCertMgrMethods;
}

const void* CertMgrComponent::answer(const std::string& text, int* length) {
  // The caller gets a pointer into m_answer, so the text holds only until the next answer
  // overwrites it or the component is destroyed.
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

namespace {
using CertImpl = CertMgrComponent::Impl;

// EC and ECDSA both mean a P-256 key; any other name gives 2048-bit RSA. The caller owns the
// result, which is null on failure.
EVP_PKEY* certNewKey(const std::string& algorithm) {
  if (algorithm == "EC" || algorithm == "ECDSA") return EVP_EC_gen("P-256");
  return EVP_RSA_gen(2048);
}

//! Reads the whole store into impl.loaded; a code.
int certLoadStore(CertImpl& s) {
  // Cleared first, so after a failed load the list does not still show an earlier store.
  s.loaded.clear();
  if (s.storeType == CertMgrComponent::kStoreFolder) {
    if (!certSafeName(s.store)) return certCode(ResultKind::badValue);
    for (const std::string& id : certListDir(s.storeDir(), false, ".pem")) {
      std::string pem, keyPem;
      // A file that cannot be read or decoded is passed over, so one bad entry does not hide the
      // rest of the folder.
      if (!certReadFile(s.storeDir() + "/" + id + ".pem", pem)) continue;
      X509Ptr x(certDecode(pem));
      if (!x) continue;
      PkeyPtr k;
      // A missing key file, or one the store password does not open, still gives an entry, only
      // without its key.
      if (certReadFile(s.storeDir() + "/" + id + ".key", keyPem)) k.reset(certReadKey(keyPem, s.storePassword));
      s.loaded.emplace_back(std::move(x), std::move(k));
    }
    return 0;
  }
  // For the two blob types the property value is the data itself; for a PFX file it is the path,
  // and the content replaces it in bytes.
  std::string bytes = s.store;
  if (s.storeType == CertMgrComponent::kStorePfxFile && !certReadFile(s.store, bytes)) return certCode(ResultKind::storeFailed);
  if (bytes.size() > CertMgrComponent::kMaxInput) return certCode(ResultKind::tooLarge);
  if (s.storeType == CertMgrComponent::kStorePemBlob) {
    BioPtr b(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    X509Ptr x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!x) return certCode(ResultKind::badCertificate);
    // The key is looked for from the start of the same text, and the PEM reader skips blocks of
    // other types, so key and certificate may come in either order. Only the first certificate in
    // the blob is taken.
    PkeyPtr k(certReadKey(bytes, s.storePassword));
    s.loaded.emplace_back(std::move(x), std::move(k));
    return 0;
  }
  if (s.storeType != CertMgrComponent::kStorePfxFile && s.storeType != CertMgrComponent::kStorePfxBlob)
    return certCode(ResultKind::badValue);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
  if (p12 == nullptr) return certCode(ResultKind::badCertificate);
  EVP_PKEY* key = nullptr;
  X509* x = nullptr;
  STACK_OF(X509)* ca = nullptr;
  int ok = PKCS12_parse(p12, s.storePassword.c_str(), &key, &x, &ca);
  // Freed before the result is tested, so both outcomes release it; the parsed key and
  // certificates are separate objects owned by this function.
  PKCS12_free(p12);
  if (ok != 1) return certCode(ResultKind::badCertificate);
  // The certificate that goes with the key comes first in the list, so a search without a name
  // finds it before the extra ones. A key without a certificate has no place in the list and is
  // freed.
  if (x != nullptr) s.loaded.emplace_back(X509Ptr(x), PkeyPtr(key));
  else EVP_PKEY_free(key);
  // The extra certificates are copied because the stack and its members are freed together just
  // below. They carry no key.
  for (int i = 0; ca != nullptr && i < sk_X509_num(ca); ++i) s.loaded.emplace_back(X509Ptr(X509_dup(sk_X509_value(ca, i))), PkeyPtr());
  sk_X509_pop_free(ca, X509_free);
  return 0;
}

// Writes a certificate and, when there is one, its key to the current folder store. Both files
// share the thumbprint as name, which is how certLoadStore pairs them again.
int certSaveToStore(CertImpl& s, X509* x, EVP_PKEY* key) {
  if (s.storeType != CertMgrComponent::kStoreFolder) return 0;  // blob and file stores are read-only here
  if (!certSafeName(s.store)) return certCode(ResultKind::badValue);
  ::mkdir(certRoot().c_str(), 0700);
  ::mkdir(s.storeDir().c_str(), 0700);
  std::string id = certFileId(x);
  if (!certWriteFile(s.storeDir() + "/" + id + ".pem", certPem(x))) return certCode(ResultKind::storeFailed);
  // The key is encrypted with the store password, so the same password must be set when the store
  // is read later.
  if (key != nullptr && !certWriteFile(s.storeDir() + "/" + id + ".key", certKeyPem(key, s.storePassword)))
    return certCode(ResultKind::storeFailed);
  return 0;
}

//! A certificate for subject over pub, signed by signer (self-signed when issuer is null).
X509* certMake(CertImpl& s, const std::string& subject, long serial, EVP_PKEY* pub, X509* issuer, EVP_PKEY* signer) {
  X509_NAME* name = certParseName(subject);
  if (name == nullptr) return nullptr;
  X509Ptr x(X509_new());
  // The field counts from zero, so 2 means an X.509 version 3 certificate, the version that allows
  // extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  // Valid from now for 365 days, that is 31,536,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_set_subject_name(x.get(), name);
  X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  // The two setters above made their own copies of the name, so it can be freed here.
  X509_NAME_free(name);
  // Must come before the extensions, since the subject key identifier "hash" is computed from this
  // public key.
  X509_set_pubkey(x.get(), pub);
  bool ok = certAddExtension(x.get(), issuer, NID_basic_constraints, issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE") &&
            certAddExtension(x.get(), issuer, NID_subject_key_identifier, "hash");
  // "keyid:always" makes this fail when the issuer has no subject key identifier to copy, and the
  // certificate is then not made.
  if (ok && issuer != nullptr) ok = certAddExtension(x.get(), issuer, NID_authority_key_identifier, "keyid:always");
  // Flags 0x84, for example, hold the bits 0x80 and 0x04 and become
  // "digitalSignature,keyCertSign". With flags 0 the extension is left out altogether.
  if (ok && s.usageFlags != 0) {
    std::string usage;
    for (size_t i = 0; i < sizeof kCertUsageBits / sizeof kCertUsageBits[0]; ++i)
      if (static_cast<uint32_t>(s.usageFlags) & kCertUsageBits[i]) usage += std::string(usage.empty() ? "" : ",") + kCertUsageNames[i];
    ok = certAddExtension(x.get(), issuer, NID_key_usage, usage);
  }
  if (ok && !s.extendedKeyUsage.empty()) ok = certAddExtension(x.get(), issuer, NID_ext_key_usage, s.extendedKeyUsage);
  // Signing comes last because the signature covers all the fields and extensions set above. On
  // failure the smart pointer frees the unfinished certificate.
  if (!ok || X509_sign(x.get(), signer, EVP_sha256()) <= 0) return nullptr;
  return x.release();
}

std::string certExtensionText(X509_EXTENSION* ext) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // An extension OpenSSL cannot print is shown as the plain hex of its data, so bytes 0x04 0x1F
  // give "041F".
  if (X509V3_EXT_print(b.get(), ext, 0, 0) != 1) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < ASN1_STRING_length(data); ++i) {
      unsigned char c = ASN1_STRING_get0_data(data)[i];
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }
  return certBioText(b.get());
}

std::string certTime(const ASN1_TIME* t) {
  BioPtr b(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(b.get(), t);
  return certBioText(b.get());
}

// The serial as uppercase hex: one created with the number 255 reads back as "FF". The free calls
// accept null, so a failed conversion ends as an empty string.
std::string certSerial(const X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}
}  // namespace

// Text and binary values arrive as value with length; integer properties arrive in length alone.
// Bad input returns a code and leaves the setting as it was.
int CertMgrComponent::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  Impl& s = impl();
  std::string bytes = value != nullptr ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  switch (info.id) {
    case CM::kCertEncoded: {
      if (bytes.empty()) {
        s.cert.reset();
        s.key.reset();
        return 0;
      }
      // Decoded before anything is replaced, so bad bytes leave the current pair in place.
      X509Ptr x(certDecode(bytes));
      if (!x) return result(ResultKind::badCertificate);
      s.cert = std::move(x);
      // The old key belonged to the previous certificate. Only encoded certificate data is read
      // here, so there is no new key to set.
      s.key.reset();
      return 0;
    }
    case CM::kCertExtendedKeyUsage: s.extendedKeyUsage = bytes; return 0;
    case CM::kCertKeyPassword: s.keyPassword = bytes; return 0;
    case CM::kCertPublicKeyAlgorithm:
      if (bytes != "RSA" && bytes != "EC" && bytes != "ECDSA") return certCode(ResultKind::badValue);
      s.algorithm = bytes;
      return 0;
    case CM::kCertSubject: {
      // Selects the store's certificate of that subject, as ReadCertificate does.
      void* values[2] = {bytes.data(), nullptr};
      int lengths[2] = {0, 0};
      MethodInfo read{CM::kReadCertificate, "ReadCertificate", 1, "t"};
      return callTyped(read, 1, values, lengths);
    }
    case CM::kCertUsage: {
      // The names are searched anywhere in the text, so the separator does not matter, but case
      // does. The flags are built afresh: names left out are switched off, and a text without
      // known names gives 0.
      int flags = 0;
      for (size_t i = 0; i < sizeof kCertUsageBits / sizeof kCertUsageBits[0]; ++i)
        if (bytes.find(kCertUsageNames[i]) != std::string::npos) flags |= static_cast<int>(kCertUsageBits[i]);
      s.usageFlags = flags;
      return 0;
    }
    case CM::kCertUsageFlags: s.usageFlags = length; return 0;
    case CM::kCertExtensionCount: return certCode(ResultKind::badValue);  // extensions come from the usage settings
    case CM::kCertStore:
      if (bytes.size() > kMaxInput) return certCode(ResultKind::tooLarge);
      s.store = bytes;
      // The list was read from the old store, so it is dropped; the methods that need it load it
      // again. A new store type does the same.
      s.loaded.clear();
      return 0;
    case CM::kCertStorePassword: s.storePassword = bytes; return 0;
    case CM::kCertStoreType:
      if (length != kStoreFolder && length != kStorePfxFile && length != kStorePfxBlob && length != kStorePemBlob)
        return certCode(ResultKind::badValue);
      s.storeType = length;
      s.loaded.clear();
      return 0;
    default: return certCode(ResultKind::readOnlyProperty);
  }
}

// Works in two passes. The first switch answers settings and key state that exist without a
// certificate; after that a missing certificate gives 0 or empty text, and the second switch can
// rely on x. Integers come back in length with a null pointer.
const void* CertMgrComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  Impl& s = impl();
  X509* x = s.cert.get();
  auto text = [&](const std::string& t) { return answer(t, length); };
  switch (info.id) {
    case CM::kCertStore: return text(s.store);
    case CM::kCertStorePassword: return text(std::string());  // never handed back
    case CM::kCertStoreType: *length = s.storeType; return nullptr;
    case CM::kCertKeyPassword: return text(std::string());
    case CM::kCertExtendedKeyUsage:
      // Without a certificate this is the setting for the next one made; with one, the break leads
      // to the second switch, which reads the certificate's own extension.
      if (x == nullptr) return text(s.extendedKeyUsage);
      break;
    case CM::kCertUsageFlags:
      *length = x != nullptr && (X509_get_extension_flags(x) & EXFLAG_KUSAGE) ? static_cast<int>(X509_get_key_usage(x)) : s.usageFlags;
      // The certificate's bits are used only when it has the extension, because X509_get_key_usage
      // returns all bits set when it is missing. Otherwise the caller sees the setting.
      return nullptr;
    case CM::kCertPublicKeyAlgorithm:
      if (x == nullptr) return text(s.algorithm);
      break;
    case CM::kCertPrivateKeyAvailable: *length = s.key ? 1 : 0; return nullptr;
    case CM::kCertPrivateKeyContainer: return text(s.keyContainer);
    default: break;
  }
  if (x == nullptr) {
    if (info.kind == ValueKind::integer) {
      *length = 0;
      return nullptr;
    }
    return text(std::string());
  }
  switch (info.id) {
    case CM::kCertEffectiveDate: return text(certTime(X509_get0_notBefore(x)));
    case CM::kCertExpirationDate: return text(certTime(X509_get0_notAfter(x)));
    case CM::kCertEncoded: return text(certPem(x));
    case CM::kCertExtendedKeyUsage: {
      std::string out;
      // Null when the certificate lacks the extension, which gives an empty text. The decoded list
      // is owned here and freed below.
      auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
      for (int i = 0; eku != nullptr && i < sk_ASN1_OBJECT_num(eku); ++i) {
        int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
        out += std::string(out.empty() ? "" : ",") + (nid != NID_undef ? OBJ_nid2sn(nid) : "?");
      }
      EXTENDED_KEY_USAGE_free(eku);
      return text(out);
    }
    case CM::kCertIssuer: return text(certNameText(X509_get_issuer_name(x)));
    case CM::kCertSubject: return text(certNameText(X509_get_subject_name(x)));
    case CM::kCertPrivateKey:
      // Only ever encrypted: without CertKeyPassword no key text leaves the component.
      return text(s.key && !s.keyPassword.empty() ? certKeyPem(s.key.get(), s.keyPassword) : std::string());
    case CM::kCertPublicKey: {
      BioPtr b(BIO_new(BIO_s_mem()));
      // X509_get0_pubkey lends the certificate's key without a new reference, so it is not freed
      // here.
      PEM_write_bio_PUBKEY(b.get(), X509_get0_pubkey(x));
      return text(certBioText(b.get()));
    }
    case CM::kCertPublicKeyAlgorithm: {
      int id = EVP_PKEY_get_base_id(X509_get0_pubkey(x));
      return text(id == EVP_PKEY_RSA ? "RSA" : id == EVP_PKEY_EC ? "EC" : OBJ_nid2sn(id));
    }
    case CM::kCertPublicKeyLength: *length = EVP_PKEY_get_bits(X509_get0_pubkey(x)); return nullptr;
    case CM::kCertSerialNumber: return text(certSerial(x));
    case CM::kCertSignatureAlgorithm: return text(OBJ_nid2ln(X509_get_signature_nid(x)));
    case CM::kCertSubjectAltNames: {
      std::string out;
      auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
      for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        // These three kinds keep their value in the same string member, which is what makes the
        // shared read below valid. Others, such as IP addresses, are left out of the list.
        if (g->type != GEN_DNS && g->type != GEN_EMAIL && g->type != GEN_URI) continue;
        const ASN1_STRING* str = g->d.ia5;
        if (!out.empty()) out += ',';
        out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(str)), static_cast<size_t>(ASN1_STRING_length(str)));
      }
      GENERAL_NAMES_free(names);
      return text(out);
    }
    case CM::kCertThumbprintMD5: return text(certThumbprint(x, EVP_md5()));
    case CM::kCertThumbprintSHA1: return text(certThumbprint(x, EVP_sha1()));
    case CM::kCertUsage: {
      std::string out;
      uint32_t bits = (X509_get_extension_flags(x) & EXFLAG_KUSAGE) ? X509_get_key_usage(x) : 0;
      for (size_t i = 0; i < sizeof kCertUsageBits / sizeof kCertUsageBits[0]; ++i)
        if (bits & kCertUsageBits[i]) out += std::string(out.empty() ? "" : ",") + kCertUsageNames[i];
      return text(out);
    }
    // The stored number counts from zero, so a version 3 certificate holds 2 and reads as "3".
    case CM::kCertVersion: return text(std::to_string(X509_get_version(x) + 1));
    case CM::kCertExtensionCount: *length = X509_get_ext_count(x); return nullptr;
    case CM::kCertExtensionOID:
    case CM::kCertExtensionValue: {
      if (index < 0 || index >= X509_get_ext_count(x)) {
        *length = certCode(ResultKind::badIndex);
        return nullptr;
      }
      X509_EXTENSION* ext = X509_get_ext(x, index);
      if (info.id == CM::kCertExtensionValue) return text(certExtensionText(ext));
      char oid[128];
      OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
      return text(oid);
    }
    default: *length = certCode(ResultKind::unknownProperty); return nullptr;
  }
}

int CertMgrComponent::callMethod(const MethodInfo&, int, const char* const*) { return certCode(ResultKind::unknownMethod); }

// Runs one method on the shared state. The usual order is to set the store properties, pick a
// certificate with ReadCertificate or make one, and then issue, sign, export or show its chain,
// since those start from the current pair.
int CertMgrComponent::callTyped(const MethodInfo& info, int n, void** values, int* lengths) {
  Impl& s = impl();
  auto textArg = [&](int k) { return std::string(values[k] != nullptr ? static_cast<const char*>(values[k]) : ""); };
  // The integer is carried in the pointer value itself, not behind it; going through int keeps the
  // sign of negative numbers.
  auto intArg = [&](int k) { return static_cast<long>(static_cast<int>(reinterpret_cast<intptr_t>(values[k]))); };
  // Binary arguments use their length, because DER data may contain NUL bytes at which textArg
  // would stop.
  auto bytesArg = [&](int k) {
    return values[k] != nullptr && lengths[k] > 0 ? std::string(static_cast<const char*>(values[k]), static_cast<size_t>(lengths[k]))
                                                   : std::string();
  };
  // Writes the answer before setting the result, also on failure, when callers pass an empty text,
  // so the output does not keep a stale value.
  auto answerWith = [&](const std::string& t, int code) {
    answerText(values, n, t.data(), t.size());
    return code == 0 ? result(ResultKind::ok) : result(code);
  };
  auto lines = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += i + "\r\n";
    return out;
  };
  switch (info.id) {
    case CM::kConfig:
      return answerWith("", certCode(ResultKind::badConfig));
    case CM::kCreateKey: {
      std::string name = textArg(0);
      if (!certSafeName(name)) return result(ResultKind::badValue);
      PkeyPtr key(certNewKey(s.algorithm));
      if (!key) return result(ResultKind::cryptoFailed);
      ::mkdir(certRoot().c_str(), 0700);
      ::mkdir(s.keyDir().c_str(), 0700);
      // An existing key file of that name is overwritten. It is written under the current key
      // password, which later calls need to open it. The key is not made current; only its name is
      // remembered.
      if (!certWriteFile(s.keyDir() + "/" + name + ".pem", certKeyPem(key.get(), s.keyPassword))) return result(ResultKind::storeFailed);
      s.keyContainer = name;
      return result(ResultKind::ok);
    }
    case CM::kDeleteKey: {
      std::string name = textArg(0);
      if (!certSafeName(name)) return result(ResultKind::badValue);
      return ::unlink((s.keyDir() + "/" + name + ".pem").c_str()) == 0 ? result(ResultKind::ok) : result(ResultKind::storeFailed);
    }
    case CM::kListKeys: return answerWith(lines(certListDir(s.keyDir(), false, ".pem")), 0);
    case CM::kListCertificateStores:
    case CM::kListMachineStores: {
      std::vector<std::string> stores;
      // The key folder lies beside the stores under the same root, so it is taken out of the list.
      // Both method ids give the same answer.
      for (const std::string& d : certListDir(certRoot(), true, nullptr))
        if (d != "keys") stores.push_back(d);
      return answerWith(lines(stores), 0);
    }
    case CM::kCreateCertificate:
    case CM::kIssueCertificate: {
      bool issue = info.id == CM::kIssueCertificate;
      if (issue && !s.cert) return result(ResultKind::noCertificate);
      if (issue && !s.key) return result(ResultKind::noPrivateKey);
      PkeyPtr key(certNewKey(s.algorithm));
      if (!key) return result(ResultKind::cryptoFailed);
      // A new key is made in both cases. CreateCertificate signs with that key itself;
      // IssueCertificate signs with the current key and names the current certificate as issuer.
      X509Ptr x(certMake(s, textArg(0), intArg(1), key.get(), issue ? s.cert.get() : nullptr, issue ? s.key.get() : key.get()));
      if (!x) return result(ResultKind::cryptoFailed, "Cannot make the certificate (subject or usage settings)");
      if (int rc = certSaveToStore(s, x.get(), key.get()); rc != 0) return result(rc);
      // The state changes only after the save succeeded. The new pair replaces the issuer's as the
      // current one, so the issuer has to be selected again before it can issue another
      // certificate.
      s.cert = std::move(x);
      s.key = std::move(key);
      s.keyContainer.clear();
      return result(ResultKind::ok);
    }
    case CM::kGenerateCSR: {
      std::string keyName = textArg(1);
      if (!certSafeName(keyName)) return answerWith("", certCode(ResultKind::badValue));
      std::string keyPem;
      PkeyPtr key;
      // A stored key of that name is reused, so repeated requests can share one key. If it is
      // there but does not open with the key password, the call fails rather than making a new
      // one.
      if (certReadFile(s.keyDir() + "/" + keyName + ".pem", keyPem)) {
        key.reset(certReadKey(keyPem, s.keyPassword));
        if (!key) return answerWith("", certCode(ResultKind::badCertificate));
      } else {
        key.reset(certNewKey(s.algorithm));
        ::mkdir(certRoot().c_str(), 0700);
        ::mkdir(s.keyDir().c_str(), 0700);
        if (!key || !certWriteFile(s.keyDir() + "/" + keyName + ".pem", certKeyPem(key.get(), s.keyPassword)))
          return answerWith("", certCode(ResultKind::storeFailed));
      }
      X509_NAME* name = certParseName(textArg(0));
      if (name == nullptr) return answerWith("", certCode(ResultKind::badValue));
      ReqPtr req(X509_REQ_new());
      // Request versions count from zero, and 0 is the one defined for PKCS#10.
      X509_REQ_set_version(req.get(), 0);
      X509_REQ_set_subject_name(req.get(), name);
      X509_NAME_free(name);
      X509_REQ_set_pubkey(req.get(), key.get());
      if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return answerWith("", certCode(ResultKind::cryptoFailed));
      BioPtr b(BIO_new(BIO_s_mem()));
      PEM_write_bio_X509_REQ(b.get(), req.get());
      s.keyContainer = keyName;
      return answerWith(certBioText(b.get()), 0);
    }
    case CM::kSignCSR: {
      if (!s.cert) return answerWith("", certCode(ResultKind::noCertificate));
      if (!s.key) return answerWith("", certCode(ResultKind::noPrivateKey));
      std::string csr = bytesArg(0);
      if (csr.size() > kMaxInput) return answerWith("", certCode(ResultKind::tooLarge));
      BioPtr b(BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size())));
      ReqPtr req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
      // The same order as for certificates: PEM first, then the same bytes as DER.
      if (!req) {
        const auto* p = reinterpret_cast<const unsigned char*>(csr.data());
        req.reset(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.size())));
      }
      if (!req) return answerWith("", certCode(ResultKind::badCertificate));
      // Borrowed from the request, so it must not be freed and is valid only while req lives.
      EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
      // A request whose signature does not hold is not signed.
      if (pub == nullptr || X509_REQ_verify(req.get(), pub) != 1) return answerWith("", certCode(ResultKind::badCertificate));
      // Only the subject and public key come from the request; serial, validity and extensions
      // come from the argument and this component's settings. The result is just returned: it is
      // neither saved nor made current.
      X509Ptr x(certMake(s, certNameText(X509_REQ_get_subject_name(req.get())), intArg(1), pub, s.cert.get(), s.key.get()));
      if (!x) return answerWith("", certCode(ResultKind::cryptoFailed));
      return answerWith(certPem(x.get()), 0);
    }
    case CM::kImportSignedCSR: {
      X509Ptr x(certDecode(bytesArg(0)));
      if (!x) return result(ResultKind::badCertificate);
      std::string keyName = textArg(1), keyPem;
      if (!certSafeName(keyName) || !certReadFile(s.keyDir() + "/" + keyName + ".pem", keyPem)) return result(ResultKind::noPrivateKey);
      PkeyPtr key(certReadKey(keyPem, s.keyPassword));
      // The certificate must hold the public half of the named key, otherwise nothing is saved and
      // the current pair stays.
      if (!key || X509_check_private_key(x.get(), key.get()) != 1) return result(ResultKind::noPrivateKey, "The key does not match the certificate");
      if (int rc = certSaveToStore(s, x.get(), key.get()); rc != 0) return result(rc);
      s.cert = std::move(x);
      s.key = std::move(key);
      s.keyContainer = keyName;
      return result(ResultKind::ok);
    }
    case CM::kReadCertificate: {
      // The store is read anew on each call, so changes on disk are seen.
      if (int rc = certLoadStore(s); rc != 0) return result(rc);
      std::string want = textArg(0);
      for (auto& [x, k] : s.loaded) {
        std::string subject = certNameText(X509_get_subject_name(x.get()));
        std::string cn = "CN=" + want;
        // An empty name or "*" takes the first entry. Otherwise the full subject text matches, or
        // a CN beginning with the wanted text, at the start or after a comma: "a" finds "CN=a,
        // O=b" and "O=b, CN=a". The first match in load order wins.
        if (want.empty() || want == "*" || subject == want || subject.find(cn) == 0 || subject.find(", " + cn) != std::string::npos) {
          s.cert.reset(X509_dup(x.get()));
          s.key.reset();
          if (k) {
            // The key is shared with the loaded list, so a second reference is taken; without it
            // both owners would release the same one. The certificate is copied instead.
            EVP_PKEY_up_ref(k.get());
            s.key.reset(k.get());
          }
          return result(ResultKind::ok);
        }
      }
      return result(ResultKind::noCertificate);
    }
    case CM::kListStoreCertificates: {
      if (int rc = certLoadStore(s); rc != 0) return answerWith("", rc);
      std::string out;
      // One line per certificate with five tab-separated columns: subject, issuer, serial in hex,
      // expiry and SHA-1 thumbprint.
      for (auto& [x, k] : s.loaded)
        out += certNameText(X509_get_subject_name(x.get())) + "\t" + certNameText(X509_get_issuer_name(x.get())) + "\t" +
               certSerial(x.get()) + "\t" + certTime(X509_get0_notAfter(x.get())) + "\t" + certThumbprint(x.get(), EVP_sha1()) + "\r\n";
      return answerWith(out, 0);
    }
    case CM::kShowCertificateChain: {
      if (!s.cert) return answerWith("", certCode(ResultKind::noCertificate));
      // The result is ignored on purpose of the listing: with a store that cannot be read, the
      // chain still shows the current certificate.
      certLoadStore(s);
      std::string out;
      X509* at = s.cert.get();
      // Walks from the current certificate to its issuer in the loaded list. A self-issued
      // certificate ends the walk, and so does a missing issuer; the limit of 16 stops
      // certificates that issue each other from looping forever.
      for (int depth = 0; at != nullptr && depth < 16; ++depth) {
        out += certNameText(X509_get_subject_name(at)) + "\r\n";
        if (X509_check_issued(at, at) == X509_V_OK) break;
        X509* next = nullptr;
        // The loop does not stop at a match, so the last fitting entry is used. The pointers are
        // borrowed from the list, which must not be reloaded during the walk.
        for (auto& entry : s.loaded)
          if (X509_check_issued(entry.first.get(), at) == X509_V_OK) next = entry.first.get();
        at = next;
      }
      return answerWith(out, 0);
    }
    case CM::kSaveCertificate: {
      if (!s.cert) return result(ResultKind::noCertificate);
      return certWriteFile(textArg(0), certPem(s.cert.get())) ? result(ResultKind::ok) : result(ResultKind::storeFailed);
    }
    case CM::kExportCertificate: {
      if (!s.cert) return result(ResultKind::noCertificate);
      if (!s.key) return result(ResultKind::noPrivateKey);
      std::string password = textArg(1);
      // The zeros leave the encryption methods and iteration counts to the library's defaults. No
      // further certificates are passed, so the file holds just the pair.
      PKCS12* p12 = PKCS12_create(password.c_str(), nullptr, s.key.get(), s.cert.get(), nullptr, 0, 0, 0, 0, 0);
      if (p12 == nullptr) return result(ResultKind::cryptoFailed);
      unsigned char* der = nullptr;
      int len = i2d_PKCS12(p12, &der);
      PKCS12_free(p12);
      // The length is tested first because a negative one, cast to size_t, would ask for a huge
      // string. i2d_PKCS12 allocated der, so it is freed with OPENSSL_free after writing.
      bool ok = len > 0 && certWriteFile(textArg(0), std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
      OPENSSL_free(der);
      return ok ? result(ResultKind::ok) : result(ResultKind::storeFailed);
    }
    case CM::kImportCertificate: {
      // A separate state serves as the source, so the PFX path and password do not disturb this
      // component's own store, which is where the certificate is saved.
      CertImpl from;
      from.storeType = kStorePfxFile;
      from.store = textArg(0);
      from.storePassword = textArg(1);
      if (int rc = certLoadStore(from); rc != 0) return result(rc);
      std::string want = textArg(2);
      for (auto& [x, k] : from.loaded) {
        std::string subject = certNameText(X509_get_subject_name(x.get()));
        if (!want.empty() && subject != want && subject.find("CN=" + want) == std::string::npos) continue;
        if (int rc = certSaveToStore(s, x.get(), k.get()); rc != 0) return result(rc);
        // Moving out of the temporary list is fine because the method returns at once and does not
        // visit the entry again.
        s.cert = std::move(x);
        s.key = std::move(k);
        return result(ResultKind::ok);
      }
      return result(ResultKind::noCertificate);
    }
    case CM::kDeleteCertificate: {
      if (!s.cert) return result(ResultKind::noCertificate);
      if (s.storeType != kStoreFolder || !certSafeName(s.store)) return result(ResultKind::storeFailed);
      // The file name is derived from the current certificate, so one that was never saved in this
      // store is reported as not found.
      std::string id = certFileId(s.cert.get());
      if (::unlink((s.storeDir() + "/" + id + ".pem").c_str()) != 0) return result(ResultKind::noCertificate);
      ::unlink((s.storeDir() + "/" + id + ".key").c_str());
      s.cert.reset();
      s.key.reset();
      return result(ResultKind::ok);
    }
    case CM::kReset:
      delete m_impl;
      // The reference s is dangling after the delete, so nothing may use it from here on. The null
      // pointer makes the next impl() call start with default settings.
      m_impl = nullptr;
      return result(ResultKind::ok);
    default: return certCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(CertMgr, netkit::CertMgrComponent)
NK_DEFINE_MOCK(CertMgr)
