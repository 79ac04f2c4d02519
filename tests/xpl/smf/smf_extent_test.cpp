// tests/xpl/smf/smf_extent_test.cpp — where a table file's content ends: a file as the writer
// left it ends there, bytes appended after it do not move it, a cut file is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "smf_test_util.h"
#include "tests/support/qv_test.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"

namespace {

// Checks that the content end a reader reports agrees with the real size of a table file, in both
// generations. Each test writes a file through the writer, loads its bytes back with plain stdio,
// and compares the reader's answer with the byte count. Two of the tests then rewrite the same
// path with a longer or shorter copy and ask again. The writer must have closed the file before
// its bytes are read, since they serve as the reference.
const SMF_GenerationKind kExtentGenerations[] = {SMF_GenerationKind::genA, SMF_GenerationKind::genB};
const char* extentNameOf(SMF_GenerationKind g) { return g == SMF_GenerationKind::genA ? "Gen A" : "Gen B"; }

// Three tables: numbers over many blocks with restart points, texts, and one without rows.
void writeExtentFile(const std::string& path, SMF_GenerationKind generation, int rows) {
  SMF_Writer writer(generation);
  writer.open(path);
  SMF_WriterTable numbers, texts, empty;
  numbers.addField(kSmfTypeI64, "n", {{"Format", SMF_Value::ofText("M")}});
  numbers.connect(writer, "Numbers", 4096, 100);
  texts.addField(kSmfTypeString, "s", {{"Format", SMF_Value::ofText("D")}});
  texts.connect(writer, "Texts", 0, 0);
  empty.addField(kSmfTypeI32, "x", {});
  empty.connect(writer, "Empty", 0, 0);
  SMF_I64 n(numbers, "n");
  SMF_String s(texts, "s");
  for (int i = 1; i <= rows; ++i) {
    n.set(static_cast<int64_t>(i) * 7919);
    numbers.append();
    // The texts repeat every 97 rows: row 97 gives "row 0" and row 98 gives "row 1" again.
    const std::string text = "row " + std::to_string(i % 97);
    s.set(text.c_str());
    texts.append();
  }
  writer.close();
}

// Returns an empty vector when the file cannot be opened, so a caller sees size 0 rather than an
// error.
std::vector<uint8_t> extentBytesOf(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return out;
}

// Replaces the whole file, since "wb" truncates it first. A failed ASSERT leaves only this helper;
// the calling test runs on.
void writeExtentBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// Opens a new reader for each call, so nothing carries over from the path's earlier bytes.
// Exceptions pass through to the caller, which ACutFileIsRefused relies on.
int64_t contentEnd(const std::string& path) {
  SMF_Reader reader;
  reader.open(path);
  return reader.getContentEnd();
}

TEST(SmfExtent, AWrittenFileEndsWhereItsContentEnds) {
  qvtest::TempDir dir;
  for (auto g : kExtentGenerations) {
    for (int rows : {0, 1, 5000, 60000}) {
      SCOPED_TRACE(std::string(extentNameOf(g)) + ", rows " + std::to_string(rows));
      const std::string path = dir.file("f.fsi");
      writeExtentFile(path, g, rows);
      EXPECT_EQ(contentEnd(path), static_cast<int64_t>(extentBytesOf(path).size()));
    }
  }
}

TEST(SmfExtent, BytesAppendedLieBeyondTheContent) {
  qvtest::TempDir dir;
  for (auto g : kExtentGenerations) {
    SCOPED_TRACE(extentNameOf(g));
    const std::string path = dir.file("g.fsi");
    writeExtentFile(path, g, 5000);
    std::vector<uint8_t> bytes = extentBytesOf(path);
    const int64_t size = static_cast<int64_t>(bytes.size());
    for (size_t extra : {size_t{1}, size_t{4096}, size_t{100000}}) {
      std::vector<uint8_t> longer = bytes;
      // Filler runs 7, 38, 69 and so on, wrapping at 256: i = 9 gives 286, stored as 30.
      for (size_t i = 0; i < extra; ++i) longer.push_back(static_cast<uint8_t>(i * 31 + 7));
      writeExtentBytes(path, longer);
      EXPECT_EQ(contentEnd(path), size) << extra;
    }
  }
}

TEST(SmfExtent, ACutFileIsRefused) {
  qvtest::TempDir dir;
  for (auto g : kExtentGenerations) {
    SCOPED_TRACE(extentNameOf(g));
    const std::string path = dir.file("h.fsi");
    writeExtentFile(path, g, 5000);
    std::vector<uint8_t> bytes = extentBytesOf(path);
    // The block tables lie last: cutting into them (or before) leaves structures outside the file.
    for (size_t cut : {size_t{1}, size_t{64}, bytes.size() / 2}) {
      // Each cut starts from the full bytes, so cuts do not add up.
      writeExtentBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(cut)));
      bool refused = false;
      try {
        contentEnd(path);
      } catch (const XPK_Exception& e) {
        // An XPK_Exception of another type leaves refused false and fails the test.
        refused = std::string(e.getType()) == "DatabaseError";
      }
      EXPECT_TRUE(refused) << cut;
    }
  }
}

}  // namespace
