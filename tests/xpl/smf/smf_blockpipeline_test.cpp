// tests/xpl/smf/smf_blockpipeline_test.cpp — Gen B blocks compressed off the writing thread: the
// same bytes as compressing on it, the same errors, and no thread left behind.
#include "xpl/smf/smf_blockpipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "smf_test_util.h"
#include "tests/support/qv_test.h"
#include "xpl/smf/smf_blockstream.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"

namespace {

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t threadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads once those that were joined have left the task list (a joined thread's entry can
// outlast the join for a moment); one that never ends still shows after two seconds.
size_t threadsOnceJoinedLeft(size_t expected) {
  size_t n = threadsOfProcess();
  for (int i = 0; i < 200 && n > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threadsOfProcess();
  }
  return n;
}

struct Tables {
  SMF_WriterTable files, paths;
  SMF_String name, folder;
  SMF_I64 size;
  SMF_I32 owner;
  SMF_DateTime modified;
};

// Two scan-like tables filled in turns, so that blocks of all their streams interleave in the
// file; text that compresses a little, as names do.
void defineTables(Tables& t, SMF_Writer& writer, int blockSize) {
  t.files.addField(kSmfTypeString, "Name", {{"Format", SMF_Value::ofText("F")}});
  t.files.addField(kSmfTypeI64, "Size", {});
  t.files.addField(kSmfTypeI32, "Owner", {{"Format", SMF_Value::ofText("R")}});
  t.files.addField(kSmfTypeDateTime, "Modified", {{"Format", SMF_Value::ofText("D")}});
  t.paths.addField(kSmfTypeString, "Name", {});
  t.files.connect(writer, "File", blockSize, 10);
  t.paths.connect(writer, "Path", blockSize, 100);
  t.name.connect(t.files, "Name");
  t.size.connect(t.files, "Size");
  t.owner.connect(t.files, "Owner");
  t.modified.connect(t.files, "Modified");
  t.folder.connect(t.paths, "Name");
}

void appendRow(Tables& t, int i) {
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 7;
  const std::string text = "file" + std::to_string(x % 100000) + "_" + std::to_string(i % 97) + ".dat";
  t.name.set(text.c_str());
  t.size.set(static_cast<int64_t>(x % 5000000) * (i % 3 + 1));
  t.owner.set(static_cast<int32_t>(i / 300 % 20));
  t.modified.setDate(1 + i % 28, 1 + i % 12, 2006 + i % 3);
  t.modified.setTime(static_cast<int>(x % 24), static_cast<int>(x % 60), i % 60);
  t.files.append();
  if (i % 9 == 0) {
    const std::string path = "/data/folder" + std::to_string(i / 9) + "/sub" + std::to_string(x % 13);
    t.folder.set(path.c_str());
    t.paths.append();
  }
}

struct Case {
  const char* name;
  bool compressed;  // zlib, else LZ4
  int lz4Level;
  int blockSize;
  int rows;
};

const Case kCases[] = {
    {"LZ4 HC, 4 KiB blocks", false, kSmfLz4Level, 4096, 20000},
    {"LZ4 HC, 64 KiB blocks", false, kSmfLz4Level, 65536, 60000},
    {"zlib, 4 KiB blocks", true, kSmfLz4Level, 4096, 20000},
    {"LZ4 fast (caches), 16 KiB blocks", false, 0, 16384, 20000},
};

void writeCase(const Case& c, const std::string& path, int compressors) {
  std::srand(1);  // the header keys
  SMF_CompressorsScope threads(compressors);
  SMF_Lz4LevelScope level(c.lz4Level);
  SMF_Writer writer(SMF_GenerationKind::genB);
  writer.setCompressed(c.compressed);
  writer.open(path);
  Tables t;
  defineTables(t, writer, c.blockSize);
  for (int i = 0; i < c.rows; ++i) appendRow(t, i);
  writer.close();
}

// The compressors are counted from the cores the writing thread may run on: on one core the
// writer compresses its blocks itself, on two it has one compressor.
TEST(SmfBlockPipeline, CompressorsFollowTheAffinityMask) {
  EXPECT_EQ(qvtest::onFirstCores(1, SMF_DefaultCompressors), 0);
  if (qvtest::schedulableCoreCount() > 1) {
    EXPECT_EQ(qvtest::onFirstCores(2, SMF_DefaultCompressors), 1);
  }
}

// Every block's offset in its table and the whole file are those of the writer that compresses
// on its own thread, for one to four compressors.
TEST(SmfBlockPipeline, FilesAreTheBytesOfTheWriterCompressingItself) {
  qvtest::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeCase(c, dir.file("alone.fsi"), 0);
    const std::vector<uint8_t> expected = fileBytes(dir.file("alone.fsi"));
    ASSERT_GT(expected.size(), 20u * static_cast<size_t>(c.blockSize) / 4) << "too few blocks to tell";
    for (int compressors : {1, 2, 4}) {
      SCOPED_TRACE(compressors);
      writeCase(c, dir.file("pipelined.fsi"), compressors);
      EXPECT_TRUE(fileBytes(dir.file("pipelined.fsi")) == expected) << "the files differ";
    }
    SMF_Reader reader;
    reader.open(dir.file("pipelined.fsi"));
    SMF_ReaderTable files;
    files.connect(reader, "File");
    EXPECT_EQ(files.getRowCount(), c.rows);
    int64_t last = -1;
    for (files.next(); files.more(); files.next()) last = files.getI64(1);
    EXPECT_EQ(last, static_cast<int64_t>((static_cast<uint32_t>(c.rows - 1) * 2654435761u + 7) % 5000000) *
                        ((c.rows - 1) % 3 + 1));
  }
}

// Streams of both modes and three block sizes written in turns straight on the pipeline, bytes
// rewritten in each stream's previous block after the block before it was handed over, and a
// header block committed into the file between blocks and updated later: the bytes of the same
// writes on the file itself.
std::vector<uint8_t> interleavedStreams(int compressors, size_t* threads) {
  std::srand(1);
  SMF_OMemoryStream file;
  std::shared_ptr<SMF_BlockPipeline> pipeline;
  SMF_OStream* out = &file;
  if (compressors > 0) {
    pipeline = std::make_shared<SMF_BlockPipeline>(file, compressors);
    out = pipeline.get();
  }
  out->write("HEAD", 4);
  SMF_EncoderStream streams[3];
  streams[0].open(false, 4096, *out);
  streams[1].open(true, 8192, *out);
  {
    SMF_Lz4LevelScope fast(0);
    streams[2].open(false, 16384, *out);
  }
  const std::vector<uint8_t> content = smftest::patternBytes(300000, 5);
  SMF_HeaderWriter note(*out, SMF_GenerationKind::genB);
  note.addNumber(12, 0);
  size_t at[3] = {0, 0, 0};
  for (int round = 0; round < 400; ++round) {
    for (int s = 0; s < 3; ++s) {
      const size_t piece = static_cast<size_t>(1 + (round * 37 + s * 11) % 1500);
      streams[s].write(content.data() + at[s], piece);
      at[s] += piece;
      const int64_t back = streams[s].tell() - static_cast<int64_t>(2500 + s * 1000);
      if (round % 5 == 4 && streams[s].canRewrite(back)) {
        streams[s].seek(back);
        const uint8_t mark[6] = {0xAB, static_cast<uint8_t>(round), 0xCD, static_cast<uint8_t>(s), 0xEF, 0x01};
        streams[s].write(mark, sizeof mark);
        streams[s].seek(streams[s].getLength());
      }
    }
    if (round == 200) note.commit();
  }
  note.addNumber(12, 4321);
  note.update();
  for (auto& s : streams) s.close();
  out->write("TAIL", 4);
  if (pipeline) {
    *threads = pipeline->threadCount();
    pipeline->stop();
  }
  return file.bytes();
}

TEST(SmfBlockPipeline, InterleavedStreamsWithRewritesKeepTheirBytes) {
  size_t threads = 0;
  const std::vector<uint8_t> expected = interleavedStreams(0, &threads);
  for (int compressors : {1, 3}) {
    SCOPED_TRACE(compressors);
    EXPECT_TRUE(interleavedStreams(compressors, &threads) == expected) << "the bytes differ";
    EXPECT_EQ(threads, static_cast<size_t>(compressors));
  }
}

// An output that fails once it holds `limit` bytes, the way a full disk does, and keeps failing.
class FailingStream : public SMF_OStream {
 public:
  explicit FailingStream(size_t limit) : m_limit(limit) {}
  void write(const void* bytes, size_t n) override {
    if (static_cast<size_t>(m_memory.tell()) + n > m_limit)
      throw XPK_Exception("test", __LINE__, "IOError", "", "write 'full.fsi': No space left on device");
    m_memory.write(bytes, n);
  }
  int64_t tell() const override { return m_memory.tell(); }
  void seek(int64_t position) override { m_memory.seek(position); }
  const char* fileName() const override { return "full.fsi"; }

 private:
  SMF_OMemoryStream m_memory;
  size_t m_limit;
};

struct Outcome {
  std::string type, show;
  std::string atClose;  //!< what a close after it raised ("" for nothing)
};

// Writes rows until the output fails; the first error and what a close afterwards raises. The
// writer is then destroyed unclosed.
Outcome writeUntilFailure(SMF_OStream* stream, const std::string& path, int compressors, bool compressed) {
  SMF_CompressorsScope threads(compressors);
  Outcome outcome;
  SMF_Writer writer(SMF_GenerationKind::genB);
  writer.setCompressed(compressed);
  Tables t;
  try {
    if (stream != nullptr) writer.openStream(*stream);
    else writer.open(path);
    defineTables(t, writer, 4096);
    for (int i = 0; i < 40000; ++i) appendRow(t, i);
    writer.close();
    ADD_FAILURE() << "the output never failed";
    return outcome;
  } catch (const XPK_Exception& e) {
    outcome.type = e.getType();
    outcome.show = e.getShow();
  }
  try {
    writer.close();
  } catch (const XPK_Exception& e) {
    outcome.atClose = std::string(e.getType()) + ": " + e.getShow();
  }
  return outcome;
}

// A failure in the first headers, among the first blocks and late in the rows: the same error as
// without compressors, the same again at the close (after a failed open: not open), and the
// writer destroyed after it ends its threads (a hang fails by the test's time limit).
TEST(SmfBlockPipeline, AFailingOutputGivesTheSameErrorAndNoHang) {
  const size_t before = threadsOfProcess();
  for (bool compressed : {false, true}) {
    for (size_t limit : {size_t{40}, size_t{20000}, size_t{150000}, size_t{400000}}) {
      SCOPED_TRACE(std::string(compressed ? "zlib" : "LZ4") + ", fails at " + std::to_string(limit));
      FailingStream alone(limit);
      const Outcome expected = writeUntilFailure(&alone, "", 0, compressed);
      ASSERT_EQ(expected.type, "IOError");
      FailingStream pipelined(limit);
      const Outcome got = writeUntilFailure(&pipelined, "", 2, compressed);
      EXPECT_EQ(got.type, expected.type);
      EXPECT_EQ(got.show, expected.show);
      EXPECT_EQ(got.atClose, expected.atClose);
      if (limit > 10000) {
        EXPECT_EQ(got.atClose, got.type + ": " + got.show);
      } else {
        // The headers at the open failed: the writer never opened.
        EXPECT_EQ(got.atClose, "DatabaseError: Database writer has not been opened");
      }
    }
  }
  EXPECT_LE(threadsOnceJoinedLeft(before), before) << "a compressor thread outlived its writer";
}

// A real full device: the file stream's own error.
TEST(SmfBlockPipeline, AFullDeviceGivesTheFileStreamsError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const Outcome expected = writeUntilFailure(nullptr, "/dev/full", 0, false);
  ASSERT_EQ(expected.type, "IOError");
  const Outcome got = writeUntilFailure(nullptr, "/dev/full", 2, false);
  EXPECT_EQ(got.type, expected.type);
  EXPECT_EQ(got.show, expected.show);
}

// A writer left unclosed while blocks wait (an exception in the caller) ends its threads and
// drops them; a stream of it destroyed later touches nothing.
TEST(SmfBlockPipeline, AWriterDestroyedWhileBlocksWaitEndsItsThreads) {
  qvtest::TempDir dir;
  const size_t before = threadsOfProcess();
  auto tables = std::make_unique<Tables>();
  {
    SMF_CompressorsScope threads(2);
    SMF_Writer writer(SMF_GenerationKind::genB);
    writer.open(dir.file("left.fsi"));
    defineTables(*tables, writer, 4096);
    for (int i = 0; i < 5000; ++i) appendRow(*tables, i);
    EXPECT_GT(threadsOfProcess(), before);
  }
  EXPECT_LE(threadsOnceJoinedLeft(before), before) << "a compressor thread outlived its writer";
  tables.reset();
}

}  // namespace
