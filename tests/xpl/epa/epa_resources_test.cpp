// tests/xpl/epa/epa_resources_test.cpp — unpacking embedded files and the Java runtime search.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/epa/epa_resources.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Holds a zero byte in the middle, so anything that treats it as a C string would see three bytes
// instead of six.
const unsigned char kBytes[] = {'l', 'i', 'b', 0, 1, 2};
// Gets the expected hash from the sha1sum tool, so the test does not rely on the hashing it is
// checking. The printf escapes must be kept in step with kBytes. pop_back drops the newline that
// ends the output.
std::string Sha1() {
  std::string hex = qvtest::runOracle("printf 'lib\\000\\001\\002' | sha1sum | cut -c1-40");
  hex.pop_back();
  return hex;
}
std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// g_zlib.sha1 points into this string, so it must live as long as the record and must not change
// after SetUpTestSuite.
std::string g_sha1;
EPA_Resource g_zlib{"ZLIB1__DLL", kBytes, sizeof kBytes, nullptr};

// Turns the outcome into a value: the exception's type, or "" on success. The message is written
// only when something was raised, so after a success it still holds the earlier text.
std::string Unpack(const std::string& folder, const std::string& work, std::string* message = nullptr) {
  try {
    EPA_Resources_Unpack(folder, work);
  } catch (const XPK_Exception& e) {
    if (message != nullptr) *message = e.describe();
    return e.getType();
  }
  return "";
}

class EpaResources : public ::testing::Test {
 protected:
  // Runs once for the suite, because the record is added to a process-wide list. The hash is
  // filled in before the record is added.
  static void SetUpTestSuite() {
    g_sha1 = Sha1();
    g_zlib.sha1 = g_sha1.c_str();
    EPA_Resources_Add(&g_zlib);
  }
  // A folder that others may write to is refused, so the mode is set explicitly instead of
  // depending on how the directory was created.
  void SetUp() override { ::chmod(dir.path().c_str(), 0700); }
  qvtest::TempDir dir;
};

TEST_F(EpaResources, NameMapping) {
  // The double underscore stands for the dot and the letters become lower case.
  EXPECT_EQ(EPA_Resources_FileName("ZLIB1__DLL"), "zlib1.dll");
  EXPECT_EQ(EPA_Resources_FileName("IPWORKSSSL8__DLL"), "ipworksssl8.dll");
}

TEST_F(EpaResources, WritesBesideTheExecutableUnlessPresentOrMarked) {
  EXPECT_EQ(Unpack(dir.path(), dir.path()), "");
  // Built with an explicit length, as the content contains a zero byte.
  EXPECT_EQ(Read(dir.file("zlib1.dll")), std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes));
  EXPECT_EQ(Unpack(dir.path(), dir.path()), "");  // present with the right hash: kept

  qvtest::TempDir marked;
  ::chmod(marked.path().c_str(), 0700);
  // An empty .def file named after the library is enough to suppress the write; the call still
  // succeeds without raising.
  std::ofstream(marked.file("zlib1.def")) << "";
  EXPECT_EQ(Unpack(marked.path(), marked.path()), "");
  EXPECT_FALSE(std::ifstream(marked.file("zlib1.dll")).good());

  qvtest::TempDir upper;  // a marker in other case does not count
  ::chmod(upper.path().c_str(), 0700);
  std::ofstream(upper.file("ZLIB1.DEF")) << "";
  EXPECT_EQ(Unpack(upper.path(), upper.path()), "");
  EXPECT_TRUE(std::ifstream(upper.file("zlib1.dll")).good());
}

TEST_F(EpaResources, RefusesUnsafeFoldersAndForeignFiles) {
  ::chmod(dir.path().c_str(), 0777);
  std::string message;
  EXPECT_EQ(Unpack(dir.path(), dir.path(), &message), "SecurityError");
  EXPECT_EQ(message, "Resource 'zlib1.dll' refused: the folder may be written by others");
  EXPECT_FALSE(std::ifstream(dir.file("zlib1.dll")).good());
  // A folder that cannot be looked at is refused for what was found, not for a guess.
  ::chmod(dir.path().c_str(), 0700);
  std::ofstream(dir.file("plain")) << "x";
  // "plain" is a regular file, so looking up a path beneath it fails with "not a directory", and
  // the message must carry that reason.
  EXPECT_EQ(Unpack(dir.file("plain/sub"), dir.path(), &message), "SecurityError");
  EXPECT_EQ(message, "Resource 'zlib1.dll' refused: the folder could not be checked: not a directory");
  ::chmod(dir.path().c_str(), 0700);
  std::ofstream(dir.file("zlib1.dll")) << "planted";
  // The file present has other content than the resource, so its hash does not match. That is an
  // error rather than a reason to overwrite it.
  EXPECT_EQ(Unpack(dir.path(), dir.path()), "SecurityError");
  EXPECT_EQ(Read(dir.file("zlib1.dll")), "planted");  // never replaced
}

TEST_F(EpaResources, JavaRuntimeFromThePathListOrRuntimeError) {
  // Any library that really loads will do in place of a Java runtime. The result ends in a
  // newline, which is cut off before the path is used, and is empty if neither path exists.
  const std::string lib = qvtest::runOracle("ls /lib/x86_64-linux-gnu/libz.so.1 /usr/lib/x86_64-linux-gnu/libz.so.1 2>/dev/null | head -1");
  EPA_JavaRuntimePaths() = {dir.file("missing/libjvm.so")};
  try {
    // Both outcomes pass: a machine with Java installed may find a runtime although the only
    // listed path is missing.
    EPA_ResolveFailedLoad("libjvm.so");
    SUCCEED() << "a Java runtime is installed in a known place";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "RuntimeError");
    EXPECT_STREQ(e.getShow(), "Could not load 'libjvm.so'");
  }
  if (!lib.empty()) {
    EPA_JavaRuntimePaths().push_back(lib.substr(0, lib.size() - 1));
    // The Windows name in capitals leads to the same search. The missing entry is still first in
    // the list and has to be skipped.
    EXPECT_NE(EPA_ResolveFailedLoad("JVM.DLL"), nullptr);  // the first existing entry loads
  }
  // The list is process-wide, so the entries are removed again before the test goes on.
  EPA_JavaRuntimePaths().clear();
  try {
    EPA_ResolveFailedLoad("ipworks8.dll");
    ADD_FAILURE() << "no search for other libraries";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getShow(), "Could not load 'ipworks8.dll'");
  }
}

}  // namespace
