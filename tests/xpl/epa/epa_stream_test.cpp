// tests/xpl/epa/epa_stream_test.cpp — line, exact and data reading over memory and files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/epa/epa_datastream.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_stringstream.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

// Turns a raise into a comparable value, so one EXPECT_EQ can check it inline. The placeholder
// matches none of the expected types, so a call that fails to raise shows up as a readable
// mismatch. Other exception types are not caught here and reach gtest.
std::string typeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const XPK_Exception& e) {
    return e.getType();
  }
  return "(nothing raised)";
}

// Reads with the standard library instead of the streams under test, so a shared bug cannot hide
// itself. A file that cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The ofstream closes when the function returns, so the bytes are on
// disk before the test opens the file.
void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A memory output stream for the data writer.
class MemoryOut : public EPA_OStream {
 public:
  std::string bytes;
  // Seeking does nothing and write appends, so this sink suits writers that only move forward;
  // bytes written after a seek would still land at the end.
  void seek(int64_t) override {}
  int64_t tell() override { return static_cast<int64_t>(bytes.size()); }
  void write(const void* data, size_t n) override { bytes.append(static_cast<const char*>(data), n); }
};

// ---- 1. Lines over memory: CR dropped anywhere, LF ends, limits ----

TEST(StreamLines, CrLfAndBareCrAndTheLastLine) {
  const std::string data = "a\r\nb";
  EPA_IStringStream in(data.data(), static_cast<int32_t>(data.size()));
  std::string line;
  in.readLine(line);
  EXPECT_EQ(line, "a");
  in.readLine(line);
  EXPECT_EQ(line, "b");
  // Reading "b" met the end of the data instead of an LF, and that alone makes the stream false,
  // although the line had text. One more plain readLine then gives an empty line and does not
  // raise.
  EXPECT_FALSE(in.isTrue());
  in.readLine(line);
  EXPECT_EQ(line, "");

  EPA_IStringStream again(data.data(), static_cast<int32_t>(data.size()));
  EPA_LineOptions strict;
  // With this option the unterminated "b" is refused even though it has text: the first call
  // returns "a", the second meets the end before an LF and raises.
  strict.assertOnEof = true;
  again.readLineLimited(line, strict);
  EXPECT_EQ(typeOf([&] { again.readLineLimited(line, strict); }), "IOReachedEOFError");

  const std::string inner = "a\rb\n";
  EPA_IStringStream cr(inner.data(), static_cast<int32_t>(inner.size()));
  cr.readLine(line);
  EXPECT_EQ(line, "ab");
}

TEST(StreamLines, MaxLengthAcceptsTheLimitAndRefusesOneMore) {
  const std::string data = "12345\n123456\n";
  EPA_IStringStream in(data.data(), static_cast<int32_t>(data.size()));
  EPA_LineOptions five;
  // The limit counts the line's text without its LF: "12345" passes at exactly 5, while "123456"
  // raises at 6.
  five.maxLength = 5;
  std::string line;
  in.readLineLimited(line, five);
  EXPECT_EQ(line, "12345");
  EXPECT_EQ(typeOf([&] { in.readLineLimited(line, five); }), "IOLineLengthError");
}

TEST(StreamLines, LinesLongerThanTheReadBufferAndReadlines) {
  std::string data;
  std::vector<std::string> expect;
  for (int i = 0; i < 5; ++i) {
    // Each line has its own letter and length (10000 to 10004), so a chunk lost, repeated or
    // joined at a buffer edge changes the result. Odd lines end in CR LF, even ones in LF.
    expect.push_back(std::string(10000 + i, static_cast<char>('a' + i)));
    data += expect.back() + (i % 2 ? "\r\n" : "\n");
  }
  // The data ends in a newline, so readLines reports one more, empty, line: six entries for five
  // lines. The "a\nb" case below has no final newline and gives no extra entry.
  expect.push_back("");
  EPA_IStringStream in(data.data(), static_cast<int32_t>(data.size()));
  std::vector<std::string> lines;
  in.readLines(lines, EPA_LineOptions{});
  EXPECT_EQ(lines, expect);

  const std::string two = "a\nb";
  EPA_IStringStream in2(two.data(), 3);
  lines.clear();
  in2.readLines(lines, EPA_LineOptions{});
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

TEST(StreamBytes, ExactCountsAndTheEnd) {
  const std::string data = "line\nABCDEFGH";
  EPA_IStringStream in(data.data(), static_cast<int32_t>(data.size()));
  std::string line, bytes;
  // Byte reading must go on right after the LF, whatever the line reader has taken in ahead. Eight
  // bytes remain; three are taken, and asking for 6 of the last 5 raises instead of returning a
  // short result.
  in.readLine(line);
  in.readBytes(3, bytes);
  EXPECT_EQ(bytes, "ABC");
  in.readBytes(0, bytes);
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(typeOf([&] { in.readBytes(6, bytes); }), "IOError");
}

TEST(StringStream, ReadAndSeekBounds) {
  const char data[] = "12345";
  EPA_IStringStream in(data, 5);
  char buf[8];
  size_t got = 0;
  // Unlike readBytes, read may deliver less than asked: 5 of 8 here, then a count of 0 at the end
  // with no exception.
  in.read(buf, 8, &got);
  EXPECT_EQ(got, 5u);
  in.read(buf, 8, &got);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(in.eof());
  EPA_IStringStream ten("0123456789", 10);
  // Valid positions run from 0 to size - 1, so 9 is accepted and 10 is not. An empty stream
  // therefore has no valid position, and even seek(0) raises.
  EXPECT_NO_THROW(ten.seek(9));
  EXPECT_EQ(typeOf([&] { ten.seek(10); }), "IOError");
  EPA_IStringStream empty("", 0);
  EXPECT_EQ(typeOf([&] { empty.seek(0); }), "IOError");
}

// ---- 2. Big-endian data, checked against Python's struct module ----

TEST(DataStreams, RoundTripAndByteLayout) {
  MemoryOut out;
  EPA_DataOutput w(out);
  w.writeLong(1);
  w.writeInt(-2);
  w.writeShort(0x1234);
  w.writeBoolean(true);
  w.writeString("hi");
  w.writeCString(nullptr);
  // The explicit length is needed because the literal holds zero bytes. It adds up as 8 (long) + 4
  // (int) + 2 (short) + 1 (boolean) + 4 ("hi" behind a two-byte length) + 2 (the null C string,
  // written as length 0) = 21.
  const std::string expected("\0\0\0\0\0\0\0\x01\xff\xff\xff\xfe\x12\x34\x01\0\x02hi\0\0", 21);
  EXPECT_EQ(out.bytes, expected);
  // 0x8000 is one more than a signed 16-bit length can hold. The refused call must write nothing
  // at all, since the reader below expects the data to end right after the empty string.
  EXPECT_EQ(typeOf([&] { w.writeString(std::string(0x8000, 'x')); }), "AssertionError");

  EPA_IStringStream in(out.bytes.data(), static_cast<int32_t>(out.bytes.size()));
  EPA_DataInput r(in);
  EXPECT_EQ(r.readLong(), 1);
  EXPECT_EQ(r.readInt(), -2);
  // The short is read back as two single bytes to show that its high byte comes first.
  EXPECT_EQ(r.readByte(), 0x12);
  EXPECT_EQ(r.readByte(), 0x34);
  EXPECT_EQ(r.readByte(), 1);
  EXPECT_EQ(r.readString(), "hi");
  EXPECT_EQ(r.readString(), "");
  EXPECT_EQ(typeOf([&] { r.readByte(); }), "IOError");
}

// ---- 3. File streams on a temp folder: modes, mark probe, seeks, errors ----

class FileStreams : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so files made in one test do not meet those
  // of another.
  qvtest::TempDir dir;
};

TEST_F(FileStreams, ModesWriteAppendAndReplace) {
  const std::string path = dir.file("m.txt");
  EPA_OFileStream out;
  out.open(path, "wb");
  out.writeText("hello");
  out.close();
  out.open(path, "ab");
  out.writeText(" world");
  // tell counts from the start of the file, not from where appending began: 5 bytes of "hello"
  // plus 6 of " world".
  EXPECT_EQ(out.tell(), 11);
  out.close();
  EXPECT_EQ(slurp(path), "hello world");
  // This mode keeps the existing content, so writing at offset 1 replaces a single byte and the
  // end stays at 11.
  out.open(path, "r+b");
  out.seek(1);
  out.writeText("E");
  out.seekToEnd();
  EXPECT_EQ(out.tell(), 11);
  out.close();
  EXPECT_EQ(slurp(path), "hEllo world");
  // A write after close is a RuntimeError, a misuse of the object, while an unknown mode is
  // reported as an IOError.
  EXPECT_EQ(typeOf([&] { out.write("x", 1); }), "RuntimeError");
  EXPECT_EQ(typeOf([&] { out.open(path, "q"); }), "IOError");
}

TEST_F(FileStreams, LinesAgainAfterASeekFromTheEnd) {
  spit(dir.file("l.txt"), "one\ntwo\n");
  EPA_IFileStream in(dir.file("l.txt"), EPA_FileOptions{});
  std::vector<std::string> lines;
  in.readLines(lines, EPA_LineOptions{});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(in.isTrue());
  // Offset 4 is the "t" of "two", just past "one\n". The seek has to drop both the end state and
  // anything buffered, or the next readLine would return an empty line.
  in.seek(4);
  std::string line;
  in.readLine(line);
  EXPECT_EQ(line, "two");
}

TEST_F(FileStreams, MarkProbeAndShortFirstLines) {
  std::string line;
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // \xBF escape. Default options skip this UTF-8 byte order mark; the binary option below keeps
  // its three bytes in the line.
  spit(dir.file("bom"), "\xEF\xBB\xBF" "a\n");
  EPA_IFileStream bom(dir.file("bom"), EPA_FileOptions{});
  bom.readLine(line);
  EXPECT_EQ(line, "a");
  EPA_FileOptions binary;
  binary.binary = true;
  EPA_IFileStream raw(dir.file("bom"), binary);
  raw.readLine(line);
  EXPECT_EQ(line, "\xEF\xBB\xBF" "a");
  // This file is shorter than the three-byte mark, so the probe must give back what it read: the
  // position is still 0 and the line is complete.
  spit(dir.file("short"), "a\n");
  EPA_IFileStream shortLine(dir.file("short"), EPA_FileOptions{});
  EXPECT_EQ(shortLine.tell(), 0);
  shortLine.readLine(line);
  EXPECT_EQ(line, "a");
  spit(dir.file("empty"), "");
  EPA_IFileStream empty(dir.file("empty"), EPA_FileOptions{});
  // An empty file is already false after opening, before any read.
  EXPECT_FALSE(empty.isTrue());
}

TEST_F(FileStreams, SeeksAndReadingPastTheEnd) {
  spit(dir.file("s"), "0123456789");
  EPA_IFileStream in(dir.file("s"), EPA_FileOptions{});
  // The second argument picks the origin, 2 for the end and 0 for the start, so this lands on 10,
  // the file's size.
  in.seekFrom(0, 2);
  EXPECT_EQ(in.tell(), 10);
  in.seekFrom(5, 0);
  std::string bytes;
  in.readBytes(5, bytes);
  EXPECT_EQ(bytes, "56789");
  // The read that meets the end delivers nothing ("stream eof"); reading again at the end raises
  // errno 0 rather than delivering nothing.
  EXPECT_EQ(typeOf([&] { in.readBytes(1, bytes); }), "IOError");
  try {
    char c;
    size_t got = 0;
    in.read(&c, 1, &got);
    FAIL() << "no IOError";
  } catch (const XPK_Exception& e) {
    // Starts at -1 so that the 0 checked below has to come from the exception.
    int64_t err = -1;
    EXPECT_STREQ(e.getType(), "IOError");
    ASSERT_TRUE(e.findNumber("errno", &err));
    EXPECT_EQ(err, 0);
  }
  EXPECT_EQ(typeOf([&] { in.seekFrom(-100, 0); }), "IOError");
}

// Each failing open names errno and the file, as "[Errno $errno] $decode: '$name'".
TEST_F(FileStreams, OpenFailuresCarryErrnoDecodeAndName) {
  std::filesystem::create_directory(dir.file("folder"));
  spit(dir.file("locked"), "x");
  chmod(dir.file("locked").c_str(), 0);
  struct Case {
    std::string name;
    int err;
    // Root passes permission checks, so a file with mode 0 would open and the EACCES case cannot
    // be produced; it is skipped then.
    bool needsNonRoot;
  } cases[] = {
      {dir.file("missing"), ENOENT, false},
      {dir.file("missing/below"), ENOENT, false},
      {dir.file("folder"), EISDIR, false},
      {dir.file("locked"), EACCES, true},
  };
  for (const auto& c : cases) {
    if (c.needsNonRoot && geteuid() == 0) continue;
    try {
      EPA_IFileStream in(c.name, EPA_FileOptions{});
      ADD_FAILURE() << c.name << " opened";
    } catch (const XPK_Exception& e) {
      int64_t err = 0;
      EXPECT_STREQ(e.getType(), "IOError");
      EXPECT_TRUE(e.findNumber("errno", &err));
      EXPECT_EQ(err, c.err) << c.name;
      EXPECT_EQ(std::string(e.findString("name")), c.name);
      EXPECT_EQ(std::string(e.findString("decode")), std::string(strerror(c.err)));
      // Server builds are checked for the template with its $ fields unfilled, others for the
      // finished text, for instance "[Errno 2] No such file or directory: '...'" for a missing
      // file.
      if (XPK_IsServer()) EXPECT_STREQ(e.getShow(), "[Errno $errno] $decode: '$name'");
      else EXPECT_EQ(e.describe(), "[Errno " + std::to_string(c.err) + "] " + strerror(c.err) + ": '" + c.name + "'");
    }
  }
  EPA_FileOptions quiet;
  // For a missing file, 1 leaves a closed stream that tests false, while 2 still raises.
  quiet.nothrow = 1;
  EPA_IFileStream closed(dir.file("missing"), quiet);
  EXPECT_FALSE(closed.isOpen());
  EXPECT_FALSE(closed.isTrue());
  quiet.nothrow = 2;
  EXPECT_EQ(typeOf([&] { EPA_IFileStream again(dir.file("missing"), quiet); }), "IOError");
}

TEST_F(FileStreams, CopyToFileWritesWhatIsBufferedThenTheLimit) {
  std::string data;
  for (int i = 0; i < 20; ++i) data += "x";
  data = "head\n" + data;
  spit(dir.file("src"), data);
  EPA_IFileStream in(dir.file("src"), EPA_FileOptions{});
  std::string line;
  in.readLine(line);
  // The limit of 10 does not cut what readLine had already buffered: all 20 bytes after "head\n"
  // are written and counted.
  EXPECT_EQ(in.copyToFile(dir.file("dst"), 10), 20);
  EXPECT_EQ(slurp(dir.file("dst")), std::string(20, 'x'));
}

// ---- 4. Alternate streams: the "F:S" sibling, listed by the file-system layer, no links ----

TEST_F(FileStreams, StreamNameIsTheSiblingAndListsAsAStream) {
  const std::string base = dir.file("x.fsi");
  spit(base, "scan");
  EPA_OFileStream out;
  out.open(base + ":~US", "wb");
  out.writeText("index");
  // The replacing write lands only at close: a reader never sees half a stream.
  EXPECT_FALSE(std::filesystem::exists(base + ":~US"));
  out.close();
  EXPECT_EQ(slurp(base + ":~US"), "index");
  // A stream is listed by its suffix, colon included and without the base file's name.
  EXPECT_EQ(plat::listStreams(base), std::vector<std::string>{":~US"});
  out.open(base + ":~US", "wb");
  out.writeText("new");
  out.close();
  EXPECT_EQ(slurp(base + ":~US"), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // no temp left

  EPA_IFileStream in(base + ":~US", EPA_FileOptions{});
  std::string line;
  in.readLine(line);
  EXPECT_EQ(line, "new");
}

TEST_F(FileStreams, ALinkPlantedAtAStreamPathIsRefused) {
  const std::string base = dir.file("y.fsi");
  spit(base, "scan");
  spit(dir.file("victim"), "secret");
  std::filesystem::create_symlink(dir.file("victim"), base + ":~UD");
  for (const char* mode : {"wb", "ab", "rb", "r+b"}) {
    try {
      // Just "rb" matches here; "r+b" has "+" in second place and goes to the output stream, which
      // handles updating.
      if (mode[0] == 'r' && mode[1] == 'b') {
        EPA_IFileStream in(base + ":~UD", EPA_FileOptions{});
      } else {
        EPA_OFileStream out;
        out.open(base + ":~UD", mode);
      }
      ADD_FAILURE() << mode << " followed the link";
    } catch (const XPK_Exception& e) {
      int64_t err = 0;
      e.findNumber("errno", &err);
      EXPECT_EQ(err, ELOOP) << mode;
    }
  }
  // Refusing must come before any change: the target keeps its content even for "wb", and the link
  // itself is neither replaced nor removed.
  EXPECT_EQ(slurp(dir.file("victim")), "secret");
  EXPECT_TRUE(std::filesystem::is_symlink(base + ":~UD"));
}

}  // namespace
