// tests/xpl/epa/epa_inmemoryfile_test.cpp — in-memory files, their streams and the factories.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

//! The exception `f` raises (type and expanded message), failing when it raises none.
std::pair<std::string, std::string> epaMemRaised(const std::function<void()>& f) {
  // Just XPK_Exception is caught; another exception type passes on to the test framework. When
  // nothing is raised the test is marked failed and the caller gets two empty strings.
  try {
    f();
  } catch (const XPK_Exception& e) {
    return {e.getType(), e.describe()};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// The message is looked for as a part of the text, so callers may leave out the error number or
// the file name.
void epaMemExpectIOError(const std::function<void()>& f, const std::string& message) {
  auto [type, text] = epaMemRaised(f);
  EXPECT_EQ(type, "IOError");
  EXPECT_NE(text.find(message), std::string::npos) << text;
}

// The file table and the memory mode are shared by the whole process, so each test starts and ends
// with the mode off and removes the names it registered. Removal refuses a locked file, so a test
// must unlock or close its files before it ends. Names already removed or never created are passed
// to it too.
class EpaInMemoryFile : public ::testing::Test {
 protected:
  void SetUp() override { EPA_InMemoryFile::setMemoryMode(false); }
  void TearDown() override {
    EPA_InMemoryFile::setMemoryMode(false);
    for (const std::string& name : names) EPA_InMemoryFile::remove(name);
  }
  std::string name(const std::string& n) {
    names.push_back(n);
    return n;
  }
  std::vector<std::string> names;
};

// With K for kChunkBytes: one byte at 0, then K - 2 bytes at 1 end at K - 1. The three bytes land
// at K - 1, K and K + 1, the first in chunk 0 and the others in chunk 1, for a size of K + 2.
TEST_F(EpaInMemoryFile, WritesSpanChunksAndReadBack) {
  auto file = EPA_InMemoryFile::create(name("span"));
  const uint8_t three[3] = {0xA1, 0xB2, 0xC3};
  // The file keeps no position of its own: write and seek return the new one, and read advances
  // the caller's variable.
  int64_t at = file->write(0, "x", 1);
  EXPECT_EQ(at, 1);
  at = file->seek(at, EPA_InMemoryFile::kChunkBytes - 1, 0);
  EXPECT_EQ(at, 1);  // clamped to the size
  // Fill to the last byte of chunk 0, then 3 bytes across the boundary.
  std::vector<uint8_t> fill(EPA_InMemoryFile::kChunkBytes - 2, 0x11);
  at = file->write(1, fill.data(), fill.size());
  ASSERT_EQ(at, EPA_InMemoryFile::kChunkBytes - 1);
  at = file->write(at, three, 3);
  EXPECT_EQ(at, EPA_InMemoryFile::kChunkBytes + 2);
  EXPECT_EQ(file->size(), EPA_InMemoryFile::kChunkBytes + 2);
  uint8_t back[5] = {};
  // Five bytes are asked for from K - 2, but just four lie before the end: one fill byte and the
  // three that cross the boundary.
  int64_t pos = EPA_InMemoryFile::kChunkBytes - 2;
  EXPECT_EQ(file->read(pos, back, sizeof back), 4u);  // cut at the size
  EXPECT_EQ(back[0], 0x11);
  EXPECT_EQ(back[1], 0xA1);
  EXPECT_EQ(back[2], 0xB2);
  EXPECT_EQ(back[3], 0xC3);
  EXPECT_EQ(pos, file->size());
  EXPECT_TRUE(file->eof(pos));
  EXPECT_EQ(file->read(pos, back, 1), 0u);
  // Zero-length requests do nothing.
  EXPECT_EQ(file->write(5, three, 0), 5);
  pos = 0;
  EXPECT_EQ(file->read(pos, back, 0), 0u);
  EXPECT_EQ(pos, 0);
  file->unlock();
}

// Whence 0 counts from the start, 1 from the given position, and 2 backwards from the end, so
// offset 4 gives 10 - 4 = 6. Results are clamped to 0 and the size: 4 - 20 gives 0, 50 gives 10,
// and 10 - 11 gives 0.
TEST_F(EpaInMemoryFile, SeeksClamp) {
  auto file = EPA_InMemoryFile::create(name("seek"));
  file->write(0, "0123456789", 10);
  struct Case {
    int64_t position, offset;
    int whence;
    int64_t want;
  } cases[] = {{4, 3, 0, 3}, {4, 3, 1, 7}, {4, 0, 2, 10}, {4, 4, 2, 6}, {4, -20, 1, 0}, {4, 50, 0, 10}, {4, 11, 2, 0}};
  for (const Case& c : cases) EXPECT_EQ(file->seek(c.position, c.offset, c.whence), c.want);
  file->unlock();
}

// The limit applies to where a write would end, so both a huge length at position 1 and a single
// byte at kMaxBytes are refused. The one byte written first shows that a refusal leaves the size
// unchanged.
TEST_F(EpaInMemoryFile, CrossingOneGibibyteIsRefusedAndWritesNothing) {
  auto file = EPA_InMemoryFile::create(name("huge"));
  std::vector<uint8_t> chunk(EPA_InMemoryFile::kChunkBytes, 0x22);
  EXPECT_EQ(file->write(0, chunk.data(), 1), 1);
  // 1 + 1 GiB would end one byte past the limit (the bytes are never read: it is refused first).
  epaMemExpectIOError([&] { file->write(1, chunk.data(), static_cast<size_t>(EPA_InMemoryFile::kMaxBytes)); },
                      "[Errno 27] File too large: 'huge'");
  EXPECT_EQ(file->size(), 1);
  epaMemExpectIOError([&] { file->write(EPA_InMemoryFile::kMaxBytes, "x", 1); }, "File too large");
  EXPECT_EQ(file->size(), 1);
  file->unlock();
}

// A file has one holder at a time, from create or openRead until unlock or the stream's close.
// While it is held, opening, creating and removing it all fail, even for a second reader.
TEST_F(EpaInMemoryFile, TableLocksReplacesAndRemoves) {
  const std::string n = name("report.fsi");
  epaMemExpectIOError([&] { EPA_InMemoryFile::openRead(n); }, "[Errno 1] File not found: 'report.fsi'");
  {
    EPA_OFileStream_Memory out;
    out.open(n, "wb");
    out.write("first", 5);
    // Its writer still holds it.
    epaMemExpectIOError([&] { EPA_InMemoryFile::openRead(n); }, "[Errno 2] File locked: 'report.fsi'");
    epaMemExpectIOError([&] { EPA_InMemoryFile::create(n); }, "File locked");
    epaMemExpectIOError([&] { EPA_InMemoryFile::remove(n); }, "File locked");
    out.close();
  }
  {
    // No close is called here: the stream's destructor gives up the lock, without which the create
    // below would fail.
    EPA_IFileStream_Memory in;
    in.open(n);
    EXPECT_EQ(in.size(), 5);
    EPA_IFileStream_Memory second;
    epaMemExpectIOError([&] { second.open(n); }, "File locked");
  }
  // Creating it again replaces the old content.
  {
    EPA_OFileStream_Memory out;
    out.open(n, "wb");
    out.write("xy", 2);
  }
  EPA_IFileStream_Memory in;
  in.open(n);
  char buffer[8] = {};
  size_t got = 0;
  // Eight bytes are asked for and two arrive, so nothing of the longer "first" is left behind the
  // new content.
  in.read(buffer, sizeof buffer, &got);
  EXPECT_EQ(std::string(buffer, got), "xy");
  in.close();
  EPA_InMemoryFile::remove(n);
  epaMemExpectIOError([&] { EPA_InMemoryFile::openRead(n); }, "File not found");
}

TEST_F(EpaInMemoryFile, AtMost1024Files) {
  // The table is shared, so the loop fills just the slots that are still free.
  const int before = EPA_InMemoryFile::fileCount();
  std::vector<std::shared_ptr<EPA_InMemoryFile>> held;
  for (int i = before; i < EPA_InMemoryFile::kSlotCount; ++i) {
    held.push_back(EPA_InMemoryFile::create(name("many" + std::to_string(i))));
    // Unlocking does not free the slot; it lets the file be replaced below and removed in
    // TearDown.
    held.back()->unlock();
  }
  EXPECT_EQ(EPA_InMemoryFile::fileCount(), EPA_InMemoryFile::kSlotCount);
  epaMemExpectIOError([&] { EPA_InMemoryFile::create(name("one-too-many")); }, "[Errno 2] Too many in memory files open: 'one-too-many'");
  // Replacing a name that exists still works: its slot is freed first.
  EXPECT_NO_THROW(EPA_InMemoryFile::create("many" + std::to_string(before))->unlock());
}

// The writer produces 11 bytes, overwrites the first with "A" without changing the size, and
// appends "gamma" for 16 in all. The empty write leaves the position alone.
TEST_F(EpaInMemoryFile, StreamsReadLinesSeekAndTell) {
  const std::string n = name("lines.txt");
  {
    EPA_OFileStream_Memory out;
    EXPECT_FALSE(out.isOpen());
    out.open(n, "w");
    EXPECT_TRUE(out.isOpen());
    EXPECT_EQ(out.getName(), n);
    out.writeText("alpha\nbeta\n");
    EXPECT_EQ(out.tell(), 11);
    out.seek(0);
    out.writeText("A");
    out.seekToEnd();
    out.writeText("gamma");
    out.write("", 0);
    EXPECT_EQ(out.tell(), 16);
  }
  EPA_IFileStream_Memory in;
  EXPECT_TRUE(in.eof());  // no file
  in.open(n);
  std::string line;
  // The newline is consumed but not returned: "Alpha" is five characters, yet the position is 6.
  in.readLine(line);
  EXPECT_EQ(line, "Alpha");
  EXPECT_EQ(in.tell(), 6);
  in.readLine(line);
  EXPECT_EQ(line, "beta");
  // Here a negative offset goes back from the end, 16 - 5 = 11, unlike the file's own seek, where
  // whence 2 takes a positive distance. The last line is returned though no newline ends it.
  in.seekFrom(-5, 2);
  in.readLine(line);
  EXPECT_EQ(line, "gamma");
  EXPECT_TRUE(in.eof());
  in.seek(6);
  in.readLine(line);
  EXPECT_EQ(line, "beta");
  in.close();
  EXPECT_FALSE(in.isOpen());
  // Using a closed stream is a programming error with its own exception type, not an IOError; eof
  // is the exception and answers true.
  EXPECT_STREQ(epaMemRaised([&] { in.tell(); }).first.c_str(), "AssertionError");
  EPA_OFileStream_Memory closed;
  EXPECT_STREQ(epaMemRaised([&] { closed.write("x", 1); }).first.c_str(), "AssertionError");
}

// The factories look at the mode when they create a stream, so a later switch does not change
// streams that exist. On the server the mode has no effect on them, hence the early return.
TEST_F(EpaInMemoryFile, TheModeChoosesLaterStreamsOnly) {
  const std::string n = name("mode.bin");
  std::unique_ptr<EPA_OFileStream> before(EPA_OFileStream::create());
  EPA_InMemoryFile::setMemoryMode(true);
  std::unique_ptr<EPA_OFileStream> during(EPA_OFileStream::create());
  std::unique_ptr<EPA_IFileStream> reader(EPA_IFileStream::create());
  EPA_InMemoryFile::setMemoryMode(false);
  std::unique_ptr<EPA_OFileStream> after(EPA_OFileStream::create());
  const bool agent = !XPK_IsServer();
  EXPECT_EQ(dynamic_cast<EPA_OFileStream_Memory*>(before.get()) != nullptr, false);
  EXPECT_EQ(dynamic_cast<EPA_OFileStream_Memory*>(during.get()) != nullptr, agent);
  EXPECT_EQ(dynamic_cast<EPA_IFileStream_Memory*>(reader.get()) != nullptr, agent);
  EXPECT_EQ(dynamic_cast<EPA_OFileStream_Memory*>(after.get()) != nullptr, false);
  if (!agent) return;
  // A memory stream stays one after the switch, and goes through the base's interface.
  during->open(n, "wb");
  during->writeText("kept in memory");
  during->close();
  EXPECT_TRUE(reader->open(n));
  std::string text;
  // "kept in memory" is 14 bytes long, so this reads the file exactly to its end.
  reader->readBytes(14, text);
  EXPECT_EQ(text, "kept in memory");
}

// Both starting and stopping the module empty the table, so a file made before the start does not
// survive it. The lifecycle registry is reset on both sides to keep this run apart from other
// tests.
TEST_F(EpaInMemoryFile, LifecycleModuleReleasesTheFiles) {
  EPA_InMemoryFile::create(name("life"))->unlock();
  EXPECT_GE(EPA_InMemoryFile::fileCount(), 1);
  EPA_LifeCycle_Testing_Reset();
  EPA_InMemoryFile::registerLifecycle();
  EPA_LifeCycle_Run(true);
  const std::vector<std::string> started = EPA_LifeCycle_StartedNames();
  EXPECT_NE(std::find(started.begin(), started.end(), "EPA_InMemoryFile"), started.end());
  EXPECT_EQ(EPA_InMemoryFile::fileCount(), 0);
  EPA_InMemoryFile::create(name("life"))->unlock();
  EPA_LifeCycle_Run(false);
  EXPECT_EQ(EPA_InMemoryFile::fileCount(), 0);
  EPA_LifeCycle_Testing_Reset();
}

}  // namespace
