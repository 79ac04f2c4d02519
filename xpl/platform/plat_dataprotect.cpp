// xpl/platform/plat_dataprotect.cpp — AES-256-GCM protection with key files (see
// plat_dataprotect.h for the key rules and the blob layout).
#include "xpl/platform/plat_dataprotect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_random.h"

namespace plat {
namespace {

// Seals byte blobs and opens them again under a secret key kept in one file per scope. Both
// directions go through platDpLoad, which finds the path, reads the file under ownership rules and
// derives a key id. Only sealing may create a missing key. Each blob carries its scope and key id
// in a header, so opening knows which file to read and can tell a foreign key before decrypting.
// Nothing is cached between calls: the key is read anew each time and wiped afterwards.
constexpr char kPlatDpMagic[4] = {'Q', 'V', 'D', 'P'};
constexpr uint8_t kPlatDpVersion = 1;  // stored in every blob: never changes meaning
constexpr size_t kPlatDpKeyIdBytes = 16;
constexpr size_t kPlatDpNonceBytes = 12;
constexpr char kPlatDpDefaultMachineFolder[] = "/var/lib/qvserver";
constexpr int kPlatDpLogWarning = 4;
// The fields sum to 34 bytes: magic at 0, version at 4, scope at 5, key id at 6, nonce at 22,
// ciphertext from 34. The functions below use these offsets as literals, so a layout change must
// touch both.
static_assert(kDataProtectHeaderBytes == 4 + 1 + 1 + kPlatDpKeyIdBytes + kPlatDpNonceBytes, "header layout");

struct PlatDpKey {
  uint8_t bytes[kDataProtectKeyBytes];
  uint8_t id[kPlatDpKeyIdBytes];
};

//! Wipes the key when it goes.
struct PlatDpKeyHolder {
  std::optional<PlatDpKey> key;
  ~PlatDpKeyHolder() {
    if (key) OPENSSL_cleanse(&*key, sizeof *key);
  }
};

// The id is the first 16 bytes of SHA-256 over the label and the key, 11 + 32 bytes with the
// label's terminating NUL left out. Blobs store it, so changing the label or the cut would make
// existing blobs look like another key's.
void platDpKeyId(PlatDpKey& key) {
  static const char kLabel[] = "QVDP key id";
  uint8_t input[sizeof kLabel - 1 + kDataProtectKeyBytes];
  std::memcpy(input, kLabel, sizeof kLabel - 1);
  std::memcpy(input + sizeof kLabel - 1, key.bytes, sizeof key.bytes);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestBytes = 0;
  EVP_Digest(input, sizeof input, digest, &digestBytes, EVP_sha256(), nullptr);
  OPENSSL_cleanse(input, sizeof input);
  std::memcpy(key.id, digest, sizeof key.id);
}

std::string platDpHome(uid_t uid) {
  std::string buffer(16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr || pw.pw_dir == nullptr)
    return "";
  // pw_dir points into the local buffer; the returned string copies it before the buffer goes.
  return pw.pw_dir;
}

std::string platDpParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates each prefix in turn: for "/var/lib" first "/var", then "/var/lib". Starting at 1 skips
// the leading slash. Folders already there keep their mode.
bool platDpMakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir answers for a plain file, so the end result is checked to be a
  // folder.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only missing lets platDpLoad create a key; a refused file is left in place and the operation
// fails.
enum class PlatDpLoad { loaded, missing, refused };

//! Reads a key file under the ownership rules; a refusal is logged with its reason.
PlatDpLoad platDpRead(const std::string& path, ProtectScope scope, PlatDpKey& key) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO at
  // that name from hanging the open before the type check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return PlatDpLoad::missing;
    systemLog(kPlatDpLogWarning, "data protection: the key file " + path + " cannot be opened (" + std::strerror(errno) +
                                     "); it is not used");
    return PlatDpLoad::refused;
  }
  struct stat st;
  const char* reason = nullptr;
  const uid_t me = ::geteuid();
  // The checks use the open descriptor, so the file examined is the file read. Root may own the
  // key only in machine scope. Mode 0640 gives 040 under the mask and is refused; 0600 gives 0.
  if (::fstat(fd, &st) != 0) reason = "cannot be examined";
  else if (!S_ISREG(st.st_mode)) reason = "is not a regular file";
  else if (st.st_uid != me && !(scope == ProtectScope::machine && st.st_uid == 0)) reason = "belongs to another user";
  else if ((st.st_mode & 077) != 0) reason = "can be read or written by others";
  else if (st.st_size != static_cast<off_t>(kDataProtectKeyBytes)) reason = "does not hold a key of 32 bytes";
  size_t got = 0;
  while (reason == nullptr && got < sizeof key.bytes) {
    const ssize_t n = ::read(fd, key.bytes + got, sizeof key.bytes - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after fstat; a partial key
    // is never accepted.
    if (n <= 0) reason = "cannot be read";
    else got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (reason != nullptr) {
    systemLog(kPlatDpLogWarning, "data protection: the key file " + path + " " + reason + "; it is not used");
    return PlatDpLoad::refused;
  }
  platDpKeyId(key);
  return PlatDpLoad::loaded;
}

//! Makes the key at first use. Whoever links first wins; the others read the winner's key.
PlatDpLoad platDpCreate(const std::string& path, ProtectScope scope, PlatDpKey& key) {
  if (!platDpMakeFolders(platDpParent(path))) return PlatDpLoad::refused;
  uint8_t suffix[8];
  randomBytes(suffix, sizeof suffix);
  std::string temporary = path + ".new";
  static const char kDigits[] = "0123456789abcdef";
  for (uint8_t b : suffix) {
    temporary += kDigits[b >> 4];
    temporary += kDigits[b & 15];
  }
  // The temporary file sits beside the final one because link cannot cross file systems.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return PlatDpLoad::refused;
  randomBytes(key.bytes, sizeof key.bytes);
  size_t done = 0;
  // The umask can take bits from the mode given to open; fchmod sets exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && done < sizeof key.bytes) {
    const ssize_t n = ::write(fd, key.bytes + done, sizeof key.bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The contents reach the disk before the final name exists, so that name should not lead to a
  // half-written key after a crash.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  // Unlike rename, link fails with EEXIST instead of replacing a key that another process has
  // already used.
  const bool linked = ok && ::link(temporary.c_str(), path.c_str()) == 0;
  // Saved at once, since close and unlink may change errno; it counts only when ok held and link
  // failed.
  const int linkError = errno;
  ::unlink(temporary.c_str());
  OPENSSL_cleanse(key.bytes, sizeof key.bytes);
  if (!ok) return PlatDpLoad::refused;
  if (!linked && linkError != EEXIST) return PlatDpLoad::refused;
  // Linked or beaten to it: the file at the final name is the key, read under the same rules.
  return platDpRead(path, scope, key);
}

bool platDpLoad(ProtectScope scope, bool create, PlatDpKeyHolder& holder) {
  const std::string path = dataProtectKeyPath(scope);
  if (path.empty()) return false;
  PlatDpKey key;
  PlatDpLoad state = platDpRead(path, scope, key);
  if (state == PlatDpLoad::missing && create) state = platDpCreate(path, scope, key);
  if (state != PlatDpLoad::loaded) {
    OPENSSL_cleanse(&key, sizeof key);
    return false;
  }
  // The holder gets its own copy and wipes it on destruction; the local one is wiped here.
  holder.key = key;
  OPENSSL_cleanse(&key, sizeof key);
  return true;
}

struct PlatDpCipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PlatDpCipher = std::unique_ptr<EVP_CIPHER_CTX, PlatDpCipherFree>;

}  // namespace

std::string dataProtectKeyPath(ProtectScope scope) {
  if (scope == ProtectScope::machine) {
    std::optional<std::string> folder = getEnv(kDataProtectMachineFolderVariable);
    return (folder && !folder->empty() ? *folder : std::string(kPlatDpDefaultMachineFolder)) + "/machine.key";
  }
  // The calling thread's effective uid: an impersonating thread gets its user's key.
  const uid_t uid = ::geteuid();
  std::optional<std::string> folder = getEnv(kDataProtectUserFolderVariable);
  // The uid in the name keeps users apart in one shared folder, as in "user-1000.key".
  if (folder && !folder->empty()) return *folder + "/user-" + std::to_string(uid) + ".key";
  const std::string home = platDpHome(uid);
  if (home.empty()) return "";
  return home + "/.config/qvserver/user.key";
}

bool protectData(ProtectScope scope, const void* data, size_t n, std::vector<uint8_t>& blob) {
  blob.clear();
  // EVP lengths are int, so the whole blob must stay within INT32_MAX.
  if (n > static_cast<size_t>(INT32_MAX) - kDataProtectHeaderBytes - kDataProtectTagBytes) return false;
  PlatDpKeyHolder holder;
  if (!platDpLoad(scope, true, holder)) return false;
  const PlatDpKey& key = *holder.key;
  std::vector<uint8_t> out(kDataProtectHeaderBytes + n + kDataProtectTagBytes);
  std::memcpy(out.data(), kPlatDpMagic, 4);
  out[4] = kPlatDpVersion;
  out[5] = static_cast<uint8_t>(scope);
  std::memcpy(out.data() + 6, key.id, kPlatDpKeyIdBytes);
  uint8_t* nonce = out.data() + 6 + kPlatDpKeyIdBytes;
  // A fresh nonce for every blob: GCM loses its protection if a nonce repeats under the same key.
  randomBytes(nonce, kPlatDpNonceBytes);
  PlatDpCipher ctx(EVP_CIPHER_CTX_new());
  int length = 0, tail = 0;
  // The nonce length must be set before key and nonce are given. The update with a null output
  // feeds the header as authenticated data, so altering any header byte makes opening fail. The
  // tag exists only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kPlatDpNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, out.data(), static_cast<int>(kDataProtectHeaderBytes)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kDataProtectHeaderBytes, &length, static_cast<const uint8_t*>(data),
                        static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kDataProtectHeaderBytes + length, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kDataProtectTagBytes),
                          out.data() + kDataProtectHeaderBytes + n) != 1)
    return false;
  // The result is handed over only on full success; every failure leaves the caller's blob empty.
  blob = std::move(out);
  return true;
}

bool unprotectData(const uint8_t* blob, size_t n, std::vector<uint8_t>& out) {
  out.clear();
  if (blob == nullptr || n < kDataProtectHeaderBytes + kDataProtectTagBytes) return false;
  if (n > static_cast<size_t>(INT32_MAX)) return false;
  if (std::memcmp(blob, kPlatDpMagic, 4) != 0 || blob[4] != kPlatDpVersion) return false;
  if (blob[5] != static_cast<uint8_t>(ProtectScope::user) && blob[5] != static_cast<uint8_t>(ProtectScope::machine))
    return false;
  const auto scope = static_cast<ProtectScope>(blob[5]);
  PlatDpKeyHolder holder;
  // No key is created here, as a new one could not open an existing blob.
  if (!platDpLoad(scope, false, holder)) return false;
  const PlatDpKey& key = *holder.key;
  if (std::memcmp(blob + 6, key.id, kPlatDpKeyIdBytes) != 0) return false;  // another key's blob
  const uint8_t* nonce = blob + 6 + kPlatDpKeyIdBytes;
  // Cannot wrap, given the length check above; zero stands for an empty plaintext.
  const size_t cipherBytes = n - kDataProtectHeaderBytes - kDataProtectTagBytes;
  std::vector<uint8_t> plain(cipherBytes);
  uint8_t tag[kDataProtectTagBytes];
  std::memcpy(tag, blob + n - kDataProtectTagBytes, sizeof tag);
  PlatDpCipher ctx(EVP_CIPHER_CTX_new());
  int length = 0, tail = 0;
  // Mirrors the sealing order. The expected tag must be set before the final call, which is where
  // a wrong key or altered byte shows.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kPlatDpNonceBytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, blob, static_cast<int>(kDataProtectHeaderBytes)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, blob + kDataProtectHeaderBytes, static_cast<int>(cipherBytes)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof tag), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &tail) == 1;
  if (!ok) {
    // The decrypted bytes are unverified until the final call succeeds, so they are wiped and
    // never reach the caller.
    OPENSSL_cleanse(plain.data(), plain.size());
    return false;
  }
  out = std::move(plain);
  return true;
}

}  // namespace plat
