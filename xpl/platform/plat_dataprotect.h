// xpl/platform/plat_dataprotect.h — data protection (CryptProtectData / CryptUnprotectData) on
// AES-256-GCM with a per-user and a machine key file.
//
// Windows mapping: the calling account's protection (CryptProtectData) uses the user key of the
// calling thread's effective uid, so it follows impersonation; CRYPTPROTECT_LOCAL_MACHINE uses
// the machine key. Keys are 32 random bytes (getrandom) in a file of mode 0600, made at the first
// protection: written under a private temporary name and linked to the final name, so that two
// processes that both make the key first end up sharing the one that was linked first. A key
// file is used only when it is a regular file owned by the user it belongs to (the machine key:
// that user or root) that no one else may read; any other file is refused and logged, and never
// replaced: a key never changes once made.
//
//   user key     <folder>/user-<euid>.key with <folder> = QV_DP_USER_FOLDER, else
//                <home of euid>/.config/qvserver/user.key
//   machine key  <QV_DP_MACHINE_FOLDER or /var/lib/qvserver>/machine.key
//
// Blob format (all integers are single bytes; nothing is read past the blob's end):
//   OFFSET  SIZE  MEANING
//        0     4  magic "QVDP"
//        4     1  format version (1; the only one written and read)
//        5     1  scope: 1 user, 2 machine
//        6    16  key id: the first 16 bytes of SHA-256("QVDP key id" + key)
//       22    12  nonce (random per blob)
//       34     n  ciphertext of the data
//     34+n    16  GCM tag
// The 34 header bytes are the GCM additional data: a changed scope, key id or nonce fails the
// tag check as a changed ciphertext does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

enum class ProtectScope : uint8_t { user = 1, machine = 2 };

inline constexpr char kDataProtectUserFolderVariable[] = "QV_DP_USER_FOLDER";
inline constexpr char kDataProtectMachineFolderVariable[] = "QV_DP_MACHINE_FOLDER";
inline constexpr size_t kDataProtectHeaderBytes = 34;
inline constexpr size_t kDataProtectTagBytes = 16;
inline constexpr size_t kDataProtectKeyBytes = 32;

//! The key file of `scope` for the calling thread ("" when the user has no home to hold it).
std::string dataProtectKeyPath(ProtectScope scope);

//! Protects `n` bytes into `blob`, making the key at first use. False (blob empty) when no key
//! can be had or the cipher fails.
bool protectData(ProtectScope scope, const void* data, size_t n, std::vector<uint8_t>& blob);

//! Opens a blob: false (out empty) for a short, foreign or changed blob, or one whose key this
//! caller does not have. Never makes a key.
bool unprotectData(const uint8_t* blob, size_t n, std::vector<uint8_t>& out);

}  // namespace plat
