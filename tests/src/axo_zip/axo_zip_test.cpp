// tests/src/axo_zip/axo_zip_test.cpp — the zip modules against Python's zipfile and Info-ZIP's zip
// and unzip: archives they make are read here as zipfile reads them, archives made here pass
// `unzip -t` and read back byte for byte in Python, and broken archives fail cleanly.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/axo_zip/axo_zip.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/platform/plat_zip.h"

using namespace axotest;

namespace {
// Both files are opened in binary so zero bytes and line ends arrive unchanged. A path that can't
// be opened reads as an empty string, not as an error, so a test comparing two files needs one
// side known to have content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The stream is a temporary, so it is flushed and closed when the statement ends; a Python or
// shell command started next sees the whole file. An existing file is replaced, which tests use to
// change a source between two calls.
void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// googletest builds a new fixture object for each test, so the folder in `dir` and the archives in
// it are not shared between tests. The shell, Python and the modules under test meet only through
// files in that folder.
class AxoZip : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_SERVER(); }

  // Runs a Python program (argv[1] is the test folder) and answers what it printed.
  std::string Py(const std::string& program) {
    const std::string file = dir.file("oracle.py");
    // The preamble supplies the imports and `D`, so the programs passed in can be bare statements.
    // The same oracle.py is overwritten by each call; that works because the calls run one after
    // the other.
    WriteFile(file, "import sys, os, zipfile, base64, time, struct\nD = sys.argv[1]\n" + program);
    return qvtest::runOracle("/usr/bin/python3 " + file + " " + dir.path());
  }
  // Runs inside the test folder, so commands can use bare file names. Error output is merged into
  // the answer, so where the result is compared exactly, a warning from the tool fails the test
  // too.
  std::string Sh(const std::string& command) { return qvtest::runOracle("cd " + dir.path() + " && " + command + " 2>&1"); }
  // Answers only whether the command ended with status 0 and drops its output. It serves the
  // checks where the tool's verdict is the result, such as `unzip -tq` and `cmp`.
  bool ShOk(const std::string& command) {
    return std::system(("cd " + dir.path() + " && " + command + " >/dev/null 2>&1").c_str()) == 0;
  }

  AXO_Object Unzip() {
    AXO_Object o;
    AXO_Unzip_Create(o, T({}), AXO_Dictionary());
    return o;
  }
  AXO_Object Zip() {
    AXO_Object o;
    AXO_Zip_Create(o, T({}), AXO_Dictionary());
    return o;
  }
  AXO_Object Utils() {
    AXO_Object o;
    AXO_ZipUtils_Create(o, T({}), AXO_Dictionary());
    return o;
  }
  AXO_Dictionary Password(const char* pw) {
    AXO_Dictionary k;
    k.setString("password", pw);
    return k;
  }
  // Opening is expected to succeed even with a wrong or absent password: the password tests come
  // through here and see the refusal only when they read an entry. The expectation doesn't stop
  // the test, so after a failed open the caller still gets an object, one without an archive.
  AXO_Object Open(const std::string& name, const char* password = nullptr) {
    AXO_Object u = Unzip();
    AXO_Object ok = Call(u, "openzip", {S(dir.file(name))}, password ? Password(password) : AXO_Dictionary());
    EXPECT_EQ(Repr(ok), "True") << name;
    return u;
  }
  // Our listing in the form the oracle prints: name|size|compressed|date time|attributes.
  std::string Listing(const AXO_Object& u) {
    std::string out;
    const int64_t n = AXO_Object_GetInt64(Call(u, "numentries"));
    for (int64_t i = 0; i < n; ++i) {
      AXO_Object e = Call(u, "getentry", {I(i)});
      AXO_Dictionary d(e);
      // Both listings must match character by character. The time relies on Repr writing a tuple
      // as Python does, so the first entry of py.zip starts "plain.txt|1200|" and ends "|(2021, 6,
      // 7, 8, 9, 10)".
      out += Str(d.get("name")) + "|" + Repr(d.get("size_uncompressed")) + "|" + Repr(d.get("size_compressed")) + "|" +
             Repr(d.get("modified")) + "\n";
    }
    return out;
  }
  // The join rebuilds the look of a tuple by hand, to match what Repr gives for "modified" in
  // Listing. Change the two formats together.
  static constexpr const char* kPyListing =
      "for i in zipfile.ZipFile(sys.argv[2]).infolist():\n"
      "  print('%s|%d|%d|(%s)' % (i.filename, i.file_size, i.compress_size, ', '.join(str(x) for x in i.date_time)))\n";
  std::string PyListing(const std::string& name) {
    const std::string file = dir.file("listing.py");
    WriteFile(file, std::string("import sys, zipfile\n") + kPyListing);
    // The folder is passed first although the script doesn't use it, which keeps the archive at
    // sys.argv[2], where kPyListing looks for it.
    return qvtest::runOracle("/usr/bin/python3 " + file + " " + dir.path() + " " + dir.file(name));
  }

  qvtest::TempDir dir;
};

// Python's archive: stored, deflated, a folder, a UTF-8 name, binary data, an empty file.
constexpr const char* kPyMake =
    "z = zipfile.ZipFile(D + '/py.zip', 'w')\n"
    "def add(name, data, method, when=(2021, 6, 7, 8, 9, 10), attr=0o100644 << 16):\n"
    "  i = zipfile.ZipInfo(name, when); i.compress_type = method; i.external_attr = attr\n"
    "  z.writestr(i, data)\n"
    "add('plain.txt', b'hello world\\n' * 100, zipfile.ZIP_DEFLATED)\n"
    "add('Stored.BIN', bytes(range(256)) + b'\\0tail', zipfile.ZIP_STORED, (1999, 12, 31, 23, 59, 58))\n"
    "add('dir/', b'', zipfile.ZIP_STORED, attr=(0o40755 << 16) | 0x10)\n"
    "add('dir/\\u00e9t\\u00e9.txt', '\\u00e9'.encode() * 10, zipfile.ZIP_DEFLATED)\n"
    "add('readonly.txt', b'ro', zipfile.ZIP_DEFLATED, attr=0o100444 << 16)\n"
    "add('empty', b'', zipfile.ZIP_DEFLATED)\n"
    "z.close()\n";

TEST_F(AxoZip, ArchivesOfPythonAndInfoZipAreListedAsZipfileDoes) {
  // The order of the add calls in kPyMake fixes the indexes used throughout these tests: 0
  // plain.txt, 1 Stored.BIN, 2 dir/, 3 the accented name, 4 readonly.txt, 5 empty. A new entry
  // belongs at the end, and the counts of six would have to follow.
  Py(kPyMake);
  // Info-ZIP from a folder whose times are on even seconds (the DOS date's resolution).
  std::filesystem::create_directories(dir.file("src/sub"));
  WriteFile(dir.file("src/a.txt"), std::string(5000, 'a'));
  // The length is given because the data starts with a zero byte; built from the bare literal, the
  // string would be empty.
  WriteFile(dir.file("src/sub/b.bin"), std::string("\x00\x01\x02", 3));
  // Files are touched by name along with both folders, since the folders get entries and times of
  // their own. With -X, zip leaves out the extra fields that could carry a finer time, so both
  // readers work from the DOS date.
  Sh("touch -d '2020-02-03 04:05:06' src/a.txt src/sub/b.bin src/sub src && zip -qr -X info.zip src");
  // An old archive whose names carry no UTF-8 flag: code page 437 (byte 0x81 is "\u00fc").
  Py("z = zipfile.ZipFile(D + '/dos.zip', 'w')\n"
     "z.writestr(zipfile.ZipInfo('Xber.txt', (2010, 1, 2, 3, 4, 6)), b'dos')\n"
     "z.close()\n"
     "d = open(D + '/dos.zip', 'rb').read().replace(b'Xber.txt', b'\\x81ber.txt')\n"
     "open(D + '/dos.zip', 'wb').write(d)\n");
  for (const char* name : {"py.zip", "info.zip", "dos.zip"}) {
    AXO_Object u = Open(name);
    // zipfile decodes names without the UTF-8 flag as code page 437, so dos.zip matches only if
    // the module turns byte 0x81 into the same letter.
    EXPECT_EQ(Listing(u), PyListing(name)) << name;
  }
  AXO_Object dos = Open("dos.zip");
  // Looks up the upper-case letter while the archive holds the lower-case one, so case folding has
  // to reach beyond ASCII. The literal is split because "B" and "E" are hex digits and would be
  // taken into the \x9c escape.
  EXPECT_FALSE(Call(dos, "find", {S("\xc3\x9c" "BER.TXT")}).is(kAxoNoneType));
  // Attributes: folder, read-only, plain file (Unix modes of Python's archive).
  AXO_Object u = Open("py.zip");
  // The expected values mix two sources. "dir/" has 0x10 stored in its low bits, while the two
  // files have only a Unix mode in the upper 16 bits: 0644 gives 0x20, and 0444, with no write
  // permission, gives 0x20 | 0x01 = 0x21.
  struct Case {
    const char* name;
    int64_t attributes;
  } cases[] = {{"dir/", 0x10}, {"readonly.txt", 0x21}, {"plain.txt", 0x20}};
  for (const Case& c : cases) {
    AXO_Object e = Call(u, "find", {S(c.name)});
    EXPECT_EQ(AXO_Object_GetInt64(AXO_Dictionary(e).get("attributes")), c.attributes) << c.name;
  }
  AXO_Object info = Open("info.zip");
  // Only the folder bit is compared, so other attribute bits that Info-ZIP may set don't matter
  // here.
  EXPECT_EQ(AXO_Object_GetInt64(AXO_Dictionary(Call(info, "find", {S("src/sub/")})).get("attributes")) & 0x10, 0x10);
}

TEST_F(AxoZip, FindContentAndUnzip) {
  Py(kPyMake);
  AXO_Object u = Open("py.zip");
  struct FindCase {
    const char* name;
    int ignorecase;  // -1: keyword absent
    int64_t index;   // -1: None
  } finds[] = {
      {"stored.bin", -1, 1}, {"stored.bin", 1, 1}, {"stored.bin", 0, -1}, {"Stored.BIN", 0, 1},
      {"DIR/\xc3\x89T\xc3\x89.TXT", 1, 3}, {"missing", 1, -1}, {"plain", 1, -1},
  };
  for (const FindCase& f : finds) {
    AXO_Dictionary k;
    // For -1 the keyword is left out altogether, which tests the default: "stored.bin" is then
    // found at index 1, just as with ignorecase=1. The "plain" case shows that a name must match
    // as a whole, not as a prefix.
    if (f.ignorecase >= 0) k.setInt("ignorecase", f.ignorecase);
    AXO_Object r = Call(u, "find", {S(f.name)}, k);
    if (f.index < 0) {
      EXPECT_TRUE(r.is(kAxoNoneType)) << f.name;
    } else {
      // An assertion rather than an expectation, because the next line builds a dictionary from
      // the result and None would not do.
      ASSERT_FALSE(r.is(kAxoNoneType)) << f.name;
      EXPECT_EQ(AXO_Object_GetInt64(AXO_Dictionary(r).get("index")), f.index) << f.name;
    }
  }
  // Text content ends at the first zero byte; Base64 carries every byte.
  EXPECT_EQ(Str(Call(u, "getcontent", {I(0)})).size(), 1200u);
  EXPECT_EQ(Str(Call(u, "getcontent", {I(1)})), "");  // its first byte is 0
  // Python's print ends its answer with a newline, so one is added to our side.
  EXPECT_EQ(Str(Call(u, "getcontentbase64", {I(1)})) + "\n",
            Py("print(base64.b64encode(zipfile.ZipFile(D + '/py.zip').read('Stored.BIN')).decode())"));
  EXPECT_EQ(Str(Call(u, "getcontentbase64", {I(5)})), "");
  std::string accents;
  for (int i = 0; i < 10; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(Str(Call(u, "getcontent", {I(3)})), accents);

  // Unzip: relative targets start at the base folder.
  std::filesystem::create_directories(dir.file("out"));
  // The base folder is set on an open archive; without one setbasedir raises, as the lifetime test
  // checks. The next two calls then cover both kinds of target: "stored.bin" lands in out/, while
  // the absolute path is used as given.
  Call(u, "setbasedir", {S(dir.file("out"))});
  Call(u, "unzip", {I(1), S("stored.bin")});
  Call(u, "unzip", {I(0), S(dir.file("abs.txt"))});
  EXPECT_EQ(Py("z = zipfile.ZipFile(D + '/py.zip')\n"
               "print(open(D + '/out/stored.bin', 'rb').read() == z.read('Stored.BIN'), open(D + '/abs.txt', 'rb').read() == z.read('plain.txt'))"),
            "True True\n");
  // Six entries make 6 the first index past the end, reported as an error of the archive, while -1
  // is reported as a faulty argument. Note the two ways of checking: EXPECT_RAISES is given the
  // message template with "$ziperror" in it, Catch yields the text with the value filled in.
  EXPECT_RAISES(Call(u, "getentry", {I(6)}), "RuntimeError", "Zip Error: $ziperror");
  EXPECT_EQ(Catch([&] { Call(u, "getentry", {I(-1)}); }).text.find("Caller: faulty arguments") != std::string::npos, true);
}

TEST_F(AxoZip, CreatedArchivesReadBackInPythonAndPassUnzipTest) {
  // The distinct tail shows that the end of a long, highly repetitive file survives, not just its
  // length in "x".
  WriteFile(dir.file("one.txt"), std::string(100000, 'x') + "end");
  std::string binary;
  // A repeatable byte pattern that includes zeros: i = 1 gives 7919 >> 3 = 989, stored as its low
  // byte 0xDD. The largest product, 69999 * 7919, is about 554 million and stays within an int.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) >> 3));
  WriteFile(dir.file("two.bin"), binary);
  WriteFile(dir.file("empty"), "");
  // The mode is set before the file is added, as it is expected twice below: as 0o100444 in Python
  // and as attributes 0x21 when the module reads the archive back.
  ASSERT_EQ(::chmod(dir.file("empty").c_str(), 0444), 0);
  AXO_Object z = Zip();
  EXPECT_EQ(Repr(Call(z, "createzip", {S(dir.file("made.zip"))})), "True");
  Call(z, "addfile", {S(dir.file("one.txt")), S("docs/one.txt")});
  // The name is given without a slash and the entry is listed as "docs/", which is the form by
  // which zipfile recognises a folder. It follows a file inside that folder on purpose of the
  // listing below: entries keep the order of the calls.
  Call(z, "addfolder", {S("docs")});
  Call(z, "addfile", {S(dir.file("two.bin")), S("two.bin")});
  Call(z, "addfile", {S(dir.file("empty")), S("empty")});
  Call(z, "addfile", {S(dir.file("one.txt")), S("\xc3\xa9t\xc3\xa9.txt")});
  Call(z, "close");
  Call(z, "close");  // nothing open: no error
  // The detailed listing runs only if the check fails, as googletest evaluates the streamed
  // message only then. Its "|| true" gives the command a success status even though unzip reports
  // an error.
  EXPECT_TRUE(ShOk("unzip -tq made.zip")) << Sh("unzip -t made.zip || true");
  const std::string listed = Sh("unzip -l made.zip");
  for (const char* name : {"docs/one.txt", "docs/", "two.bin", "empty"}) EXPECT_NE(listed.find(name), std::string::npos) << name;
  EXPECT_EQ(Py("z = zipfile.ZipFile(D + '/made.zip')\n"
               "one = open(D + '/one.txt', 'rb').read(); two = open(D + '/two.bin', 'rb').read()\n"
               "print([i.filename for i in z.infolist()])\n"
               "print(z.read('docs/one.txt') == one, z.read('two.bin') == two, z.read('empty') == b'', z.read('\\u00e9t\\u00e9.txt') == one)\n"
               "print(z.getinfo('docs/').is_dir(), oct(z.getinfo('empty').external_attr >> 16))\n"),
            "['docs/one.txt', 'docs/', 'two.bin', 'empty', 'ét\u00e9.txt']\nTrue True True True\nTrue 0o100444\n");
  // The kit reads its own archive with the file's time.
  AXO_Object u = Open("made.zip");
  AXO_Dictionary e(Call(u, "getentry", {I(0)}));
  // The expected time comes from the source file itself, so one.txt must not be written again
  // after it was added. It has full seconds; an odd one can match only if the archive holds more
  // than the DOS date, which counts in steps of two.
  const std::string when = Py("t = time.localtime(os.stat(D + '/one.txt').st_mtime); print('(%d, %d, %d, %d, %d, %d)' % t[:6])");
  EXPECT_EQ(Repr(e.get("modified")) + "\n", when);
  EXPECT_EQ(AXO_Object_GetInt64(e.get("attributes")), 0x20);
  EXPECT_EQ(Str(Call(u, "getcontent", {I(0)})), ReadFile(dir.file("one.txt")));
  EXPECT_EQ(AXO_Object_GetInt64(AXO_Dictionary(Call(u, "getentry", {I(3)})).get("attributes")), 0x21);

  // Errors: without an archive, with a missing source, into a folder that does not exist.
  AXO_Object idle = Zip();
  EXPECT_RAISES(Call(idle, "addfolder", {S("x")}), "RuntimeError", "Zip File uninitialized. You must first make a call to CreateZip.");
  // A folder that doesn't exist makes createzip answer False instead of raising, and the object
  // stays usable: the next call on it succeeds.
  EXPECT_EQ(Repr(Call(idle, "createzip", {S(dir.file("no/such/folder.zip"))})), "False");
  EXPECT_EQ(Repr(Call(idle, "createzip", {S(dir.file("b.zip"))})), "True");
  Raised missing = Catch([&] { Call(idle, "addfile", {S(dir.file("absent")), S("a")}); });
  EXPECT_EQ(missing.text.find("Couldn't create/open file") != std::string::npos, true) << missing.text;
  // A second createzip finishes the first archive.
  EXPECT_EQ(Repr(Call(idle, "createzip", {S(dir.file("c.zip"))})), "True");
  // b.zip was never closed by the script, yet Python can read it, so the second createzip wrote
  // its directory. The empty list also shows that the failed addfile left no entry behind.
  EXPECT_EQ(Py("print(zipfile.ZipFile(D + '/b.zip').namelist())"), "[]\n");
  Call(idle, "close");
}

TEST_F(AxoZip, PasswordsBothWays) {
  WriteFile(dir.file("secret.txt"), std::string(3000, 's') + "secret");
  AXO_Object z = Zip();
  EXPECT_EQ(Repr(Call(z, "createzip", {S(dir.file("ours.zip"))}, Password("pa55"))), "True");
  Call(z, "addfile", {S(dir.file("secret.txt")), S("secret.txt")});
  Call(z, "close");
  EXPECT_TRUE(ShOk("unzip -tq -P pa55 ours.zip"));
  EXPECT_FALSE(ShOk("unzip -tq -P wrong ours.zip"));
  // With -p, unzip prints just the entry's content, so the answer can be compared directly with
  // the source file.
  EXPECT_EQ(Sh("unzip -p -P pa55 ours.zip secret.txt"), ReadFile(dir.file("secret.txt")));

  Sh("zip -q -P z1p theirs.zip secret.txt");
  struct Case {
    const char* archive;
    const char* password;  // nullptr: none
    bool reads;
  } cases[] = {{"theirs.zip", "z1p", true}, {"theirs.zip", "bad", false}, {"theirs.zip", nullptr, false},
               {"ours.zip", "pa55", true},  {"ours.zip", "pa56", false}};
  for (const Case& c : cases) {
    AXO_Object u = Open(c.archive, c.password);
    if (c.reads) {
      EXPECT_EQ(Str(Call(u, "getcontent", {I(0)})), ReadFile(dir.file("secret.txt"))) << c.archive;
      // Both readable cases write to plain.out, so the second one also needs unzip to replace an
      // existing file.
      Call(u, "unzip", {I(0), S(dir.file("plain.out"))});
      EXPECT_EQ(ReadFile(dir.file("plain.out")), ReadFile(dir.file("secret.txt")));
    } else {
      Raised r = Catch([&] { Call(u, "getcontent", {I(0)}); });
      EXPECT_EQ(r.type, "RuntimeError");
      EXPECT_EQ(r.text, "Zip Error: Correct password required") << c.archive << " " << (c.password ? c.password : "-");
      EXPECT_RAISES(Call(u, "unzip", {I(0), S(dir.file("wrong.out"))}), "RuntimeError", "Zip Error: $ziperror");
      // A refused password must not leave an empty or partial target behind.
      EXPECT_FALSE(std::filesystem::exists(dir.file("wrong.out")));
    }
  }
  // Depends on the order of the cases: the last one fails on its password, and no other kit call
  // follows it before this line. A case added at the end of the table has to fail the same way.
  EXPECT_EQ(std::string(plat::zipResultText(plat::kZipLastFailure)), "Correct password required");
}

TEST_F(AxoZip, RewritingAddsReplacesAndDeletes) {
  Py(kPyMake);
  Sh("cp py.zip before.zip");
  WriteFile(dir.file("new.txt"), "first version");
  AXO_Object zu = Utils();
  Call(zu, "addfiletozip", {S(dir.file("py.zip")), S("added.txt"), S(dir.file("new.txt"))});
  WriteFile(dir.file("new.txt"), "second version, longer");
  // The name differs from the first only in case, so this replaces the entry instead of adding
  // another. The listing below shows the effect: seven names, the new spelling at the end, and the
  // content of the second version.
  Call(zu, "addfiletozip", {S(dir.file("py.zip")), S("ADDED.txt"), S(dir.file("new.txt"))});
  EXPECT_TRUE(ShOk("unzip -tq py.zip"));
  EXPECT_EQ(Py("a = zipfile.ZipFile(D + '/py.zip'); b = zipfile.ZipFile(D + '/before.zip')\n"
               "print([i.filename for i in a.infolist()])\n"
               "print(all(a.read(n) == b.read(n) for n in b.namelist()), a.read('ADDED.txt'))\n"
               "print(all(a.getinfo(n).date_time == b.getinfo(n).date_time and a.getinfo(n).external_attr == b.getinfo(n).external_attr and a.getinfo(n).compress_size == b.getinfo(n).compress_size for n in b.namelist()))\n"),
            "['plain.txt', 'Stored.BIN', 'dir/', 'dir/\u00e9t\u00e9.txt', 'readonly.txt', 'empty', 'ADDED.txt']\n"
            "True b'second version, longer'\nTrue\n");
  // Deleting a name the archive lacks keeps every entry; deleting one removes it (any case).
  Sh("cp py.zip kept.zip");
  Call(zu, "deletefilefromzip", {S(dir.file("py.zip")), S("nothing-here")});
  // kept.zip was copied after the additions, so the whole listing can be compared, sizes and times
  // included.
  EXPECT_EQ(PyListing("py.zip"), PyListing("kept.zip"));
  Call(zu, "deletefilefromzip", {S(dir.file("py.zip")), S("plain.TXT")});
  EXPECT_EQ(Py("print(zipfile.ZipFile(D + '/py.zip').namelist()[0])"), "Stored.BIN\n");
  EXPECT_TRUE(ShOk("unzip -tq py.zip"));
  // Encrypted entries are carried over as they are.
  WriteFile(dir.file("s.txt"), "secret");
  Sh("zip -q -P pw enc.zip s.txt");
  // No password is passed, so the encrypted entry can't be re-encoded and has to be copied in its
  // stored form. The checks below read the old entry with its password and the new one without
  // any.
  Call(zu, "addfiletozip", {S(dir.file("enc.zip")), S("open.txt"), S(dir.file("new.txt"))});
  EXPECT_EQ(Sh("unzip -p -P pw enc.zip s.txt"), "secret");
  EXPECT_EQ(Sh("unzip -p enc.zip open.txt"), "second version, longer");
  // Missing archive or file: no archive appears.
  EXPECT_RAISES(Call(zu, "deletefilefromzip", {S(dir.file("absent.zip")), S("x")}), "RuntimeError", "Zip Error: $ziperror");
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.zip")));
  Raised r = Catch([&] { Call(zu, "addfiletozip", {S(dir.file("py.zip")), S("x"), S(dir.file("absent"))}); });
  EXPECT_EQ(r.text, "Zip Error: Couldn't create/open file");
}

TEST_F(AxoZip, AFailureMidRewriteLeavesTheArchiveAsItWas) {
  Py(kPyMake);
  // The fourth entry's local header loses its signature: the copy stops there.
  Py("d = bytearray(open(D + '/py.zip', 'rb').read())\n"
     "off = zipfile.ZipFile(D + '/py.zip').infolist()[3].header_offset\n"
     "d[off:off + 4] = b'XXXX'\n"
     "open(D + '/py.zip', 'wb').write(d)\n");
  // The copy is taken after the damage, since the test asks for the archive to stay exactly as it
  // was found, not for a repaired one.
  Sh("cp py.zip before.zip");
  WriteFile(dir.file("new.txt"), "n");
  AXO_Object zu = Utils();
  EXPECT_RAISES(Call(zu, "addfiletozip", {S(dir.file("py.zip")), S("added.txt"), S(dir.file("new.txt"))}), "RuntimeError",
                "Zip Error: $ziperror");
  // Deleting the first entry still requires copying the rest, so the rewrite meets the damaged
  // fourth header here too, after some entries have been written.
  EXPECT_RAISES(Call(zu, "deletefilefromzip", {S(dir.file("py.zip")), S("plain.txt")}), "RuntimeError", "Zip Error: $ziperror");
  EXPECT_TRUE(ShOk("cmp py.zip before.zip"));
  size_t files = 0;
  // rfind with position 0 tests for a prefix, and the bool adds 0 or 1. The archive itself
  // accounts for the 1; a leftover whose name extends "py.zip" would raise the count, while
  // before.zip doesn't match.
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) files += f.path().filename().string().rfind("py.zip", 0) == 0;
  EXPECT_EQ(files, 1u) << "a temporary file was left";
}

TEST_F(AxoZip, BrokenArchivesFailCleanly) {
  Py(kPyMake);
  const std::string good = ReadFile(dir.file("py.zip"));
  // Crafted: the stored entry's central sizes claim 4 GiB - 16; its data loses a byte's worth
  // of truth (bad CRC); the whole file cut short; not a zip at all.
  Py("d = bytearray(open(D + '/py.zip', 'rb').read())\n"
     "z = zipfile.ZipFile(D + '/py.zip')\n"
     "i = z.getinfo('Stored.BIN')\n"
     "h = bytearray(d)\n"
     "p = h.find(b'PK\\x01\\x02')\n"
     "while p >= 0:\n"
     "  n = struct.unpack('<H', h[p + 28:p + 30])[0]\n"
     "  if h[p + 46:p + 46 + n] == b'Stored.BIN':\n"
     "    h[p + 24:p + 28] = struct.pack('<I', 0xFFFFFFF0)\n"
     "  p = h.find(b'PK\\x01\\x02', p + 4)\n"
     "open(D + '/huge.zip', 'wb').write(h)\n"
     "c = bytearray(d); c[i.header_offset + 30 + len(i.filename) + 10] ^= 0xFF\n"
     "open(D + '/crc.zip', 'wb').write(c)\n");
  // A zip's directory and end record stand at the end of the file, so the first half has lost what
  // a reader needs to open it.
  WriteFile(dir.file("short.zip"), good.substr(0, good.size() / 2));
  WriteFile(dir.file("junk.zip"), "this is not a zip file at all, not even close");
  WriteFile(dir.file("empty.zip"), "");
  for (const char* name : {"short.zip", "junk.zip", "empty.zip", "absent.zip"}) {
    AXO_Object u = Unzip();
    EXPECT_EQ(Repr(Call(u, "openzip", {S(dir.file(name))})), "False") << name;
    EXPECT_RAISES(Call(u, "numentries"), "RuntimeError", "Unzip uninitialized. You must first make a call to OpenZip.");
  }
  // Only the claimed size in the directory was changed, so the archive opens normally and the
  // error comes when the entry is read. The claim is 0xFFFFFFF0 = 4294967280 bytes for an entry
  // that really has 261.
  AXO_Object huge = Open("huge.zip");
  EXPECT_EQ(Catch([&] { Call(huge, "getcontent", {I(1)}); }).text, "Zip Error: Failed to allocate memory");
  EXPECT_EQ(Catch([&] { Call(huge, "unzip", {I(1), S(dir.file("huge.out"))}); }).text, "Zip Error: Failed to allocate memory");
  EXPECT_FALSE(std::filesystem::exists(dir.file("huge.out")));
  // One data byte was flipped: past the 30-byte local header and the 10-byte name, data byte 10
  // goes from 0x0A to 0xF5. The entry is stored, so sizes still agree and only the checksum tells.
  AXO_Object crc = Open("crc.zip");
  EXPECT_EQ(Catch([&] { Call(crc, "getcontentbase64", {I(1)}); }).text, "Zip Error: Zipfile is corrupt or not a zipfile");
  EXPECT_EQ(Catch([&] { Call(crc, "unzip", {I(1), S(dir.file("crc.out"))}); }).text, "Zip Error: Zipfile is corrupt or not a zipfile");
  EXPECT_FALSE(std::filesystem::exists(dir.file("crc.out")));
  EXPECT_EQ(Str(Call(crc, "getcontent", {I(0)})).size(), 1200u);  // the other entries still read

  // The entry cap is a setting.
  plat::zipSetMaxEntryBytes(100);
  AXO_Object u = Open("py.zip");
  EXPECT_EQ(Catch([&] { Call(u, "getcontent", {I(0)}); }).text, "Zip Error: Failed to allocate memory");
  EXPECT_EQ(Str(Call(u, "getcontent", {I(4)})), "ro");
  plat::zipSetMaxEntryBytes(plat::kZipDefaultMaxEntryBytes);
}

TEST_F(AxoZip, HandlesAndTheirLifetime) {
  Py(kPyMake);
  Sh("cp py.zip other.zip");
  AXO_Object u = Open("py.zip");
  EXPECT_EQ(AXO_Object_GetInt64(Call(u, "numentries")), 6);
  // A second openzip replaces (and closes) the first archive; a failed one leaves none.
  Call(Utils(), "deletefilefromzip", {S(dir.file("other.zip")), S("empty")});
  EXPECT_EQ(Repr(Call(u, "openzip", {S(dir.file("other.zip"))})), "True");
  EXPECT_EQ(AXO_Object_GetInt64(Call(u, "numentries")), 5);
  EXPECT_EQ(Repr(Call(u, "openzip", {S(dir.file("absent.zip"))})), "False");
  EXPECT_RAISES(Call(u, "numentries"), "RuntimeError", "Unzip uninitialized. You must first make a call to OpenZip.");
  u = Open("py.zip");
  Call(u, "close");
  Call(u, "close");
  for (const char* method : {"numentries", "setbasedir", "getentry"}) {
    // Each method gets arguments that would suit an open archive, so the exception can only be
    // about the missing one.
    AXO_Tuple args = std::string(method) == "numentries" ? T({}) : std::string(method) == "getentry" ? T({I(0)}) : T({S("x")});
    AXO_Object m;
    u->__getattr__(m, S(method), 0);
    AXO_Object r;
    EXPECT_RAISES(m->__call__(r, args, AXO_Dictionary()), "RuntimeError", "Unzip uninitialized. You must first make a call to OpenZip.");
  }

  // The kit's kinds do not mix; memory archives are bounded by their block.
  plat::ZipHandle* reading = nullptr;
  ASSERT_EQ(plat::zipOpen(dir.file("py.zip"), nullptr, reading), plat::kZipOk);
  EXPECT_EQ(plat::zipAddFolder(reading, "x"), plat::kZipMixed);
  EXPECT_EQ(std::string(plat::zipResultText(1)), "Caller: mixing creation and opening of zip");
  plat::ZipHandle* memory = nullptr;
  ASSERT_EQ(plat::zipCreateInMemory(1 << 16, nullptr, memory), plat::kZipOk);
  int count = 0;
  EXPECT_EQ(plat::zipEntryCount(memory, count), plat::kZipMixed);
  const std::string data(5000, 'm');
  EXPECT_EQ(plat::zipAddMemory(memory, "m.txt", data.data(), data.size()), plat::kZipOk);
  const void* bytes = nullptr;
  size_t n = 0;
  ASSERT_EQ(plat::zipGetMemory(memory, bytes, n), plat::kZipOk);
  // The bytes are saved while the handle is still open, because the pointer was obtained from it.
  // Python reads the result below, so zipGetMemory has to deliver a finished archive before
  // zipClose.
  WriteFile(dir.file("memory.zip"), std::string(static_cast<const char*>(bytes), n));
  EXPECT_EQ(Py("print(zipfile.ZipFile(D + '/memory.zip').read('m.txt') == b'm' * 5000)"), "True\n");
  EXPECT_EQ(plat::zipGetMemory(reading, bytes, n), plat::kZipMixed);
  plat::zipClose(memory);
  plat::ZipHandle* tiny = nullptr;
  // 64 bytes can't hold even an empty entry of this name: local header 30 + 5, directory record 46
  // + 5 and end record 22 make 108. The result therefore doesn't depend on how well the data
  // compresses.
  ASSERT_EQ(plat::zipCreateInMemory(64, nullptr, tiny), plat::kZipOk);
  EXPECT_EQ(plat::zipAddMemory(tiny, "m.txt", data.data(), data.size()), plat::kZipMemSize);
  plat::zipClose(tiny);
  plat::zipClose(reading);
}

TEST_F(AxoZip, TimesFromNtfsAndExtendedTimestampExtras) {
  // The same entry with an NTFS extra, an extended timestamp, or only its DOS date.
  Py("z = zipfile.ZipFile(D + '/t.zip', 'w')\n"
     "def ft(t): return int((t + 11644473600) * 10000000)\n"
     "ntfs = struct.pack('<HHIHHQQQ', 0x000a, 32, 0, 1, 24, ft(1600000000), ft(1600000100), ft(1500000000))\n"
     "ut = struct.pack('<HHBI', 0x5455, 5, 1, 1600000200)\n"
     "for name, extra in (('ntfs', ntfs), ('ut', ut), ('dos', b'')):\n"
     "  i = zipfile.ZipInfo(name, (2001, 2, 3, 4, 5, 6)); i.extra = extra; z.writestr(i, b'x')\n"
     "z.close()\n");
  // The columns are accessed, modified, created, whereas the NTFS extra stores modified, accessed,
  // created; that is why 1600000100 comes first here. The "ut" extra carries only a modification
  // time and the last entry only its DOS date, so that one value is expected in all three columns.
  // Python's localtime converts the Unix times, so both sides use the machine's time zone.
  const std::string expect = Py(
      "f = lambda t: '(%d, %d, %d, %d, %d, %d)' % time.localtime(t)[:6]\n"
      "print(f(1600000100), f(1600000000), f(1500000000))\n"
      "print(f(1600000200), f(1600000200), f(1600000200))\n"
      "print('(2001, 2, 3, 4, 5, 6) (2001, 2, 3, 4, 5, 6) (2001, 2, 3, 4, 5, 6)')\n");
  AXO_Object u = Open("t.zip");
  std::string got;
  for (int i = 0; i < 3; ++i) {
    AXO_Dictionary e(Call(u, "getentry", {I(i)}));
    got += Repr(e.get("accessed")) + " " + Repr(e.get("modified")) + " " + Repr(e.get("created")) + "\n";
  }
  EXPECT_EQ(got, expect);
}

}  // namespace
