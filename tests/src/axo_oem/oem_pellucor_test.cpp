// tests/src/axo_oem/oem_pellucor_test.cpp — the storage appliance module over the stub library;
// the zlib layout of a list is made by Python's zlib, independently of our reader.
#include <fstream>

#include "src/axo_oem/oem_pellucor.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/platform/plat_env.h"

using namespace axotest;

namespace {
class OemPellucor : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER();
    plat::setEnv(kKelvoLibraryEnv, std::string(QV_KELVO_STUB));
  }
  void TearDown() override { plat::setEnv(kKelvoLibraryEnv, std::nullopt); }

  AXO_Object Create() {
    AXO_Object p;
    OEM_Pellucor_Create(p, T({None()}), AXO_Dictionary());
    return p;
  }
  AXO_Object Open(const AXO_Object& p, const std::string& base64, int zlib = -1) {
    AXO_Dictionary k;
    if (zlib >= 0) k.setInt("zlib", zlib);
    return Call(p, "open_kelvo", {S(base64)}, k);
  }
  std::string Query(const AXO_Object& p, const std::string& path) { return Repr(Call(p, "query_file", {S(path)})); }

  // The Base64 of a list: plain, or in the zlib layout with the length Python declares.
  std::string Encode(const std::string& list, bool zlib, long lengthDelta = 0, bool corrupt = false) {
    const std::string file = dir.file("list.txt");
    std::ofstream(file, std::ios::binary) << list;
    const std::string program =
        "import sys, zlib, struct, base64\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "if sys.argv[2] == '1':\n"
        "  c = zlib.compress(d)\n"
        "  if sys.argv[4] == '1': c = c[:2] + bytes(b ^ 0x5A for b in c[2:])\n"
        "  d = b'\\x07' + struct.pack('<I', (len(d) + int(sys.argv[3])) & 0xFFFFFFFF) + c\n"
        "sys.stdout.write(base64.b64encode(d).decode())\n";
    std::ofstream(dir.file("enc.py")) << program;
    return qvtest::runOracle("/usr/bin/python3 " + dir.file("enc.py") + " " + file + " " + (zlib ? "1" : "0") + " " +
                             std::to_string(lengthDelta) + " " + (corrupt ? "1" : "0"));
  }

  qvtest::TempDir dir;
};

const char kList[] = "{'/vol/a.txt': {'size': 10, 'owner': 'alice'}, '/vol/b': [1, 2], '/vol/\xc3\xa9t\xc3\xa9': 'accent'}";

TEST_F(OemPellucor, QueriesAnswerFromTheList) {
  AXO_Object p = Create();
  EXPECT_EQ(Query(p, "/vol/a.txt"), "{}");  // no list open yet
  EXPECT_GE(AXO_Object_GetInt64(Open(p, Encode(kList, false))), 0);
  struct Case {
    const char* path;
    const char* answer;
  } cases[] = {
      {"/vol/a.txt", "{'owner': 'alice', 'size': 10}"},
      {"/vol/b", "[1, 2]"},
      {"/vol/\xc3\xa9t\xc3\xa9", "'accent'"},
      {"/vol/missing", "{'Failure': 2}"},
      {"?size", "4095"},  // the library is given 4095 bytes of the 4096
  };
  for (const Case& c : cases) EXPECT_EQ(Query(p, c.path), c.answer) << c.path;
  // A second list closes the first.
  EXPECT_GE(AXO_Object_GetInt64(Open(p, Encode("{'/x': 1}", false), 0)), 0);
  EXPECT_EQ(Query(p, "?open"), "1");
  EXPECT_EQ(Query(p, "/x"), "1");
  EXPECT_EQ(Query(p, "/vol/b"), "{'Failure': 2}");
}

TEST_F(OemPellucor, TheZlibLayout) {
  AXO_Object p = Create();
  EXPECT_GE(AXO_Object_GetInt64(Open(p, Encode(kList, true), 1)), 0);
  EXPECT_EQ(Query(p, "/vol/b"), "[1, 2]");
  // Bad input: each raises AssertionError and leaves no list open.
  struct Case {
    std::string text;
    int zlib;
  } cases[] = {
      {Encode(kList, true, 0, true), 1},   // the stream does not inflate
      {Encode(kList, true, 1), 1},         // it inflates to less than declared
      {Encode(kList, true, -1), 1},        // to more
      {Encode(kList, true, 0xFFFFFFF0L - static_cast<long>(sizeof kList) + 1), 1},  // a length beyond the cap
      {"AAEC", 1},                          // shorter than the layout's header
      {"not base64 at all!", 0},
      {"not base64 at all!", 1},
  };
  for (const Case& c : cases) {
    EXPECT_GE(AXO_Object_GetInt64(Open(p, Encode("{'/x': 1}", false))), 0);
    EXPECT_EQ(Catch([&] { Open(p, c.text, c.zlib); }).type, "AssertionError") << c.text;
    EXPECT_EQ(Query(p, "/x"), "{}") << c.text;
    EXPECT_EQ(Query(p, "?open"), "{}");
  }
}

TEST_F(OemPellucor, AnswersThatAreNotValues) {
  const std::string longAnswer = "'" + std::string(5000, 'x') + "'";
  AXO_Object p = Create();
  Open(p, Encode("{'/garbled': {'size': 1, , }, '/long': " + longAnswer + ", '/ok': 3}", false));
  Raised garbled = Catch([&] { Query(p, "/garbled"); });
  EXPECT_TRUE(garbled.raised);
  EXPECT_FALSE(garbled.type.empty());
  // Cut at 4095 bytes and terminated by us: the reader sees an unfinished string, not more.
  EXPECT_TRUE(Catch([&] { Query(p, "/long"); }).raised);
  EXPECT_EQ(Query(p, "/ok"), "3");
}

TEST_F(OemPellucor, WithoutTheLibrary) {
  struct Case {
    std::string library;
    const char* reasonPart;
  } cases[] = {{dir.file("libkelvo.so"), "libkelvo.so"}, {QV_KELVO_PARTIAL, "queryFile"}};
  for (const Case& c : cases) {
    plat::setEnv(kKelvoLibraryEnv, c.library);
    AXO_Object p = Create();
    for (int method = 0; method < 2; ++method) {
      Raised r = Catch([&] {
        if (method == 0)
          Open(p, Encode(kList, false));
        else
          Query(p, "/vol/b");
      });
      EXPECT_EQ(r.type, "RuntimeError");
      EXPECT_EQ(r.show, "Storage appliance library not available: $reason");
      EXPECT_NE(r.text.find(c.reasonPart), std::string::npos) << r.text;
    }
  }
}

}  // namespace
