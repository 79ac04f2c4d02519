// tests/xpl/platform/plat_dataprotect_test.cpp — protection on AES-256-GCM: both scopes round
// trip, Python's cryptography opens our blobs with the key file, changed and foreign blobs fail,
// key files that are not safe are refused and kept, and concurrent first users share one key.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/platform/plat_dataprotect.h"
#include "xpl/platform/plat_env.h"

namespace {

class PlatDataProtect : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::setEnv(plat::kDataProtectUserFolderVariable, dir.file("user"));
    plat::setEnv(plat::kDataProtectMachineFolderVariable, dir.file("machine"));
  }
  void TearDown() override {
    plat::setEnv(plat::kDataProtectUserFolderVariable, std::nullopt);
    plat::setEnv(plat::kDataProtectMachineFolderVariable, std::nullopt);
  }
  static std::vector<uint8_t> protect(plat::ProtectScope scope, const std::string& text) {
    std::vector<uint8_t> blob;
    EXPECT_TRUE(plat::protectData(scope, text.c_str(), text.size() + 1, blob));
    return blob;
  }
  static bool opens(const std::vector<uint8_t>& blob, std::string* text = nullptr) {
    std::vector<uint8_t> out;
    const bool ok = plat::unprotectData(blob.data(), blob.size(), out);
    if (ok && text != nullptr) *text = std::string(out.begin(), out.end());
    return ok;
  }
  static std::string readKey(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  qvtest::TempDir dir;
};

TEST_F(PlatDataProtect, BothScopesRoundTripWithTheirOwnKeys) {
  for (plat::ProtectScope scope : {plat::ProtectScope::user, plat::ProtectScope::machine}) {
    const std::vector<uint8_t> blob = protect(scope, "p\xC3\xA4ssw\xC3\xB6rd");
    ASSERT_EQ(blob.size(), plat::kDataProtectHeaderBytes + 11 + plat::kDataProtectTagBytes);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "QVDP");
    EXPECT_EQ(blob[4], 1);
    EXPECT_EQ(blob[5], static_cast<uint8_t>(scope));
    std::string text;
    ASSERT_TRUE(opens(blob, &text));
    EXPECT_EQ(text, std::string("p\xC3\xA4ssw\xC3\xB6rd") + '\0');
    // A fresh nonce each time: the same text never gives the same blob.
    EXPECT_NE(protect(scope, "p\xC3\xA4ssw\xC3\xB6rd"), blob);
  }
  struct stat st;
  ASSERT_EQ(::stat(plat::dataProtectKeyPath(plat::ProtectScope::user).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_NE(readKey(plat::dataProtectKeyPath(plat::ProtectScope::user)),
            readKey(plat::dataProtectKeyPath(plat::ProtectScope::machine)));
}

TEST_F(PlatDataProtect, PythonCryptographyOpensOurBlobWithTheKeyFile) {
  const std::vector<uint8_t> blob = protect(plat::ProtectScope::user, "shared secret");
  const std::string key = readKey(plat::dataProtectKeyPath(plat::ProtectScope::user));
  const std::string script =
      "import sys, hashlib\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key = bytes.fromhex(sys.argv[1]); blob = bytes.fromhex(sys.argv[2])\n"
      "assert blob[:4] == b'QVDP' and blob[4] == 1 and blob[5] == 1\n"
      "assert blob[6:22] == hashlib.sha256(b'QVDP key id' + key).digest()[:16]\n"
      "print(AESGCM(key).decrypt(blob[22:34], blob[34:], blob[:34]).hex())\n";
  std::ofstream(dir.file("open.py")) << script;
  const std::string out = qvtest::runOracle("/usr/bin/python3 " + dir.file("open.py") + " " + qvtest::hexOf(key) + " " +
                                            qvtest::hexOf(std::string(blob.begin(), blob.end())));
  EXPECT_EQ(out, qvtest::hexOf(std::string("shared secret") + '\0') + "\n");
}

TEST_F(PlatDataProtect, ChangedTruncatedAndForeignBlobsFail) {
  const std::vector<uint8_t> blob = protect(plat::ProtectScope::user, "text");
  // Every byte flipped in turn: header (additional data), ciphertext and tag.
  for (size_t at = 0; at < blob.size(); ++at) {
    std::vector<uint8_t> changed = blob;
    changed[at] ^= 0x01;
    EXPECT_FALSE(opens(changed)) << "byte " << at;
  }
  for (size_t length = 0; length < blob.size(); ++length)
    EXPECT_FALSE(opens(std::vector<uint8_t>(blob.begin(), blob.begin() + static_cast<long>(length)))) << length;
  std::vector<uint8_t> grown = blob;
  grown.push_back(0);
  EXPECT_FALSE(opens(grown));
  // A blob of another user's key: this caller's key has another id.
  plat::setEnv(plat::kDataProtectUserFolderVariable, dir.file("other"));
  const std::vector<uint8_t> foreign = protect(plat::ProtectScope::user, "theirs");
  plat::setEnv(plat::kDataProtectUserFolderVariable, dir.file("user"));
  EXPECT_FALSE(opens(foreign));
  EXPECT_TRUE(opens(blob));
}

TEST_F(PlatDataProtect, UnsafeKeyFilesAreRefusedAndNeverReplaced) {
  const std::string path = plat::dataProtectKeyPath(plat::ProtectScope::user);
  const std::vector<uint8_t> blob = protect(plat::ProtectScope::user, "kept");
  const std::string key = readKey(path);
  // 1. readable by the group or by others
  for (mode_t loose : {0640, 0604, 0660}) {
    ASSERT_EQ(::chmod(path.c_str(), loose), 0);
    std::vector<uint8_t> out;
    EXPECT_FALSE(plat::protectData(plat::ProtectScope::user, "x", 1, out)) << std::oct << loose;
    EXPECT_FALSE(opens(blob)) << std::oct << loose;
    EXPECT_EQ(readKey(path), key);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_TRUE(opens(blob));
  // 2. a symbolic link to a key, and a folder in the key's place
  const std::string linked = dir.file("user-link");
  std::filesystem::rename(path, linked);
  std::filesystem::create_symlink(linked, path);
  std::vector<uint8_t> out;
  EXPECT_FALSE(plat::protectData(plat::ProtectScope::user, "x", 1, out));
  EXPECT_FALSE(opens(blob));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(plat::protectData(plat::ProtectScope::user, "x", 1, out));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  std::filesystem::remove(path);
  // 3. another user's file (needs root to give the file away)
  std::filesystem::rename(linked, path);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(opens(blob));
    EXPECT_EQ(readKey(path), key);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(opens(blob));
}

TEST_F(PlatDataProtect, TheUserKeyFollowsTheThreadsEffectiveUser) {
  const std::string own = plat::dataProtectKeyPath(plat::ProtectScope::user);
  EXPECT_EQ(own, dir.file("user") + "/user-" + std::to_string(::geteuid()) + ".key");
  plat::setEnv(plat::kDataProtectUserFolderVariable, std::nullopt);
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(plat::dataProtectKeyPath(plat::ProtectScope::user), std::string(pw->pw_dir) + "/.config/qvserver/user.key");
  plat::setEnv(plat::kDataProtectUserFolderVariable, dir.file("user"));
  if (::geteuid() != 0) GTEST_SKIP() << "changing a thread's effective uid needs root";
  const std::vector<uint8_t> blob = protect(plat::ProtectScope::user, "root's");
  // One thread takes another effective uid by the raw call (the glibc wrapper changes every
  // thread), as impersonation does; only that thread sees the other user's key.
  std::string seen;
  bool opened = true;
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
    seen = plat::dataProtectKeyPath(plat::ProtectScope::user);
    std::vector<uint8_t> out;
    opened = plat::unprotectData(blob.data(), blob.size(), out);
    ::syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  EXPECT_EQ(seen, dir.file("user") + "/user-65534.key");
  EXPECT_FALSE(opened);
  EXPECT_EQ(plat::dataProtectKeyPath(plat::ProtectScope::user), own);
  EXPECT_TRUE(opens(blob));
}

TEST_F(PlatDataProtect, ConcurrentFirstUsersShareOneKey) {
  // Eight processes protect at once against an empty key folder; every blob opens with the one
  // key that ended up in the file.
  constexpr int kWriters = 8;
  std::vector<pid_t> children;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(3);  // all start when the pipe closes
      std::vector<uint8_t> blob;
      const std::string text = "writer " + std::to_string(i);
      if (!plat::protectData(plat::ProtectScope::machine, text.c_str(), text.size() + 1, blob)) ::_exit(1);
      std::ofstream(dir.file("blob" + std::to_string(i)), std::ios::binary)
          .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kWriters; ++i) {
    std::ifstream in(dir.file("blob" + std::to_string(i)), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::string text;
    EXPECT_TRUE(opens(std::vector<uint8_t>(bytes.begin(), bytes.end()), &text)) << i;
    EXPECT_EQ(text, "writer " + std::to_string(i) + '\0');
  }
  // Nothing but the key is left in the folder (the temporary names are gone).
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("machine"))) {
    EXPECT_EQ(entry.path().filename(), "machine.key");
    ++files;
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
