// tests/xpl/smf/smf_blockstream_test.cpp — block streams of both generations.
#include "xpl/smf/smf_blockstream.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "smf_test_util.h"
#include "xpl/smf/smf_header.h"
#include "tests/support/qv_test.h"

using smftest::expectDatabaseError;

namespace {

enum class Kind { genA, zlib, lz4 };
const char* kindName(Kind k) { return k == Kind::genA ? "genA" : k == Kind::zlib ? "zlib" : "lz4"; }

struct Written {
  std::vector<uint8_t> file;
  int64_t header = 0;
  int64_t blockSize = 0;
  int64_t blockCount = 0;
};

// Writes `content` in pieces of at most `piece` bytes into a fresh stream; a few bytes of other
// data lie before the stream so that offsets are not trivially zero.
Written writeStream(Kind kind, int blockSize, const std::vector<uint8_t>& content, size_t piece) {
  SMF_OMemoryStream out;
  out.write("PRE", 3);
  SMF_EncoderStream stream;
  if (kind == Kind::genA) {
    stream.openGenA(blockSize, 0, out);
    stream.markStart();
  } else {
    stream.open(kind == Kind::zlib, blockSize, out);
  }
  for (size_t at = 0; at < content.size(); at += piece)
    stream.write(content.data() + at, std::min(piece, content.size() - at));
  EXPECT_EQ(stream.getLength(), static_cast<int64_t>(content.size()));
  stream.close();
  return {out.bytes(), stream.getHeaderOffset(), 0, stream.getBlockCount()};
}

std::vector<uint8_t> readAll(const Written& w, SMF_DecoderStream** keep = nullptr) {
  SMF_IMemoryStream in(w.file, "t.fsi");
  SMF_DecoderStream decoder(in);
  decoder.open(w.header);
  std::vector<uint8_t> back(static_cast<size_t>(decoder.getLength()));
  decoder.readExactly(back.data(), back.size());
  (void)keep;
  return back;
}

// 1.x Round trips for block sizes 64, 1024 and 4096 and lengths around the block size. Gen B
// raises blocks below 4096 to 4096, so its lengths follow the block it really uses.
TEST(SmfBlockStream, RoundTripsBothGenerations) {
  for (Kind kind : {Kind::genA, Kind::zlib, Kind::lz4}) {
    for (int requested : {64, 1024, 4096}) {
      const int64_t bs = kind == Kind::genA ? requested : std::max(requested, 4096);
      for (int64_t length : {int64_t{0}, int64_t{1}, bs - 1, bs, bs + 1, 10 * bs}) {
        SCOPED_TRACE(std::string(kindName(kind)) + " bs=" + std::to_string(requested) + " n=" + std::to_string(length));
        const auto content = smftest::patternBytes(static_cast<size_t>(length), static_cast<uint32_t>(length + requested));
        for (size_t piece : {size_t{1}, static_cast<size_t>(bs / 3 + 1)}) {
          if (piece == 1 && length > 5000) continue;  // byte-at-a-time only for the small cases
          Written w = writeStream(kind, requested, content, piece);
          SMF_IMemoryStream in(w.file, "t.fsi");
          SMF_DecoderStream decoder(in);
          decoder.open(w.header);
          EXPECT_EQ(decoder.getBlockSize(), bs);
          EXPECT_EQ(decoder.isGenB(), kind != Kind::genA);
          if (kind == Kind::genA) {
            // Gen A readers see whole blocks; the tail after the content is filler.
            EXPECT_EQ(decoder.getBlockCount(), length / bs + 1);
            EXPECT_EQ(decoder.getLength(), decoder.getBlockCount() * bs);
          } else {
            EXPECT_EQ(decoder.getLength(), length);
            EXPECT_EQ(decoder.getBlockCount(), std::max<int64_t>(1, (length + bs - 1) / bs));
          }
          std::vector<uint8_t> back(content.size());
          decoder.readExactly(back.data(), back.size());
          EXPECT_EQ(back, content);
          // Random access: the last byte, then the first.
          if (length > 0) {
            decoder.seek(length - 1);
            EXPECT_EQ(decoder.readByte(), content.back());
            decoder.seek(0);
            EXPECT_EQ(decoder.readByte(), content.front());
          }
        }
      }
    }
  }
}

// A memory file that counts the bytes read from it.
class CountingStream final : public SMF_IStream {
 public:
  explicit CountingStream(const std::vector<uint8_t>& bytes) : m_in(bytes, "t.fsi") {}
  size_t read(void* buffer, size_t n) override {
    const size_t got = m_in.read(buffer, n);
    bytesRead += static_cast<int64_t>(got);
    return got;
  }
  void seek(int64_t position) override { m_in.seek(position); }
  int64_t tell() const override { return m_in.tell(); }
  int64_t size() const override { return m_in.size(); }
  int64_t bytesRead = 0;

 private:
  SMF_IMemoryStream m_in;
};

// 1.1b Seeks in any order read the bytes at their positions, whatever lies in hand: reads that
// cross a block, long runs after a seek, backwards and into the block read last; a Gen A seek
// reads from the file about the bytes it asks for, not the whole block.
TEST(SmfBlockStream, SeeksInAnyOrderReadTheBytesAtTheirPositions) {
  const int bs = 65536;
  const auto content = smftest::patternBytes(static_cast<size_t>(5 * bs + 123), 77);
  for (Kind kind : {Kind::genA, Kind::zlib, Kind::lz4}) {
    SCOPED_TRACE(kindName(kind));
    Written w = writeStream(kind, bs, content, 10000);
    CountingStream in(w.file);
    SMF_DecoderStream decoder(in);
    decoder.open(w.header);
    uint32_t x = 12345;
    auto next = [&x](uint32_t below) {
      x = x * 1103515245u + 12345u;
      return (x >> 8) % below;
    };
    std::vector<uint8_t> back;
    for (int i = 0; i < 400; ++i) {
      const int64_t at = next(static_cast<uint32_t>(content.size()));
      // Mostly short reads, some across a block or a long way on.
      const uint32_t longest = i % 10 == 0 ? 3 * bs : i % 3 == 0 ? 20000 : 40;
      const size_t n = std::min<size_t>(next(longest) + 1, content.size() - static_cast<size_t>(at));
      // Every third seek names how far it expects to read: short of the read, past it, past the
      // block or the stream, or behind the position.
      if (i % 3 == 1) decoder.seekExpecting(at, at + static_cast<int64_t>(next(2 * bs)) - 100);
      else decoder.seek(at);
      back.assign(n, 0);
      if (i % 2 == 0) {
        decoder.readExactly(back.data(), n);
      } else {
        for (size_t k = 0; k < n; ++k) back[k] = decoder.readByte();
      }
      ASSERT_TRUE(std::equal(back.begin(), back.end(), content.begin() + at)) << "at " << at << " n " << n;
      EXPECT_EQ(decoder.tell(), at + static_cast<int64_t>(n));
    }
    if (kind == Kind::genA) {
      // A few bytes in the middle of a block not read yet: a window, not the block.
      decoder.seek(3 * bs - 10);
      decoder.readByte();
      const int64_t before = in.bytesRead;
      decoder.seek(2 * bs + bs / 2);
      EXPECT_EQ(decoder.readByte(), content[static_cast<size_t>(2 * bs + bs / 2)]);
      EXPECT_LT(in.bytesRead - before, bs / 2);
      // A seek that expects a stretch reads that stretch at once; reading on reads the bytes after
      // it, never those before again.
      const int64_t from = 4 * bs + 1001;
      decoder.seekExpecting(from, from + 3000);
      const int64_t start = in.bytesRead;
      back.assign(3000, 0);
      decoder.readExactly(back.data(), back.size());
      EXPECT_EQ(in.bytesRead - start, 3000);
      back.assign(9000, 0);
      decoder.readExactly(back.data(), back.size());
      EXPECT_TRUE(std::equal(back.begin(), back.end(), content.begin() + from + 3000));
      EXPECT_EQ(in.bytesRead - start, 3000 + 6000 + 12000);  // the stretch, then windows twice as long
    }
  }
}

// 1.2 The raw tail of a Gen A stream is filler, not the bytes of the block before it.
TEST(SmfBlockStream, GenAFillsTheTail) {
  const auto content = smftest::patternBytes(100, 3);
  Written w = writeStream(Kind::genA, 64, content, 64);
  SMF_IMemoryStream in(w.file);
  SMF_DecoderStream decoder(in);
  decoder.open(w.header);
  std::vector<uint8_t> block(128);
  decoder.readExactly(block.data(), 128);
  int same = 0;
  for (size_t j = 100; j < 128; ++j) same += block[j] == block[j - 64];
  EXPECT_LT(same, 8);
  // Gen A accepts one write of several blocks.
  const auto big = smftest::patternBytes(64 * 3 + 30, 9);
  Written w2 = writeStream(Kind::genA, 64, big, big.size());
  auto back = readAll(w2);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), back.begin()));
}

// 2.x The server's two-block window.
TEST(SmfBlockStream, ServerWindow) {
  SMF_OMemoryStream out;
  SMF_EncoderStream stream;
  stream.open(true, 4096, out);
  const auto content = smftest::patternBytes(3 * 4096 + 10, 5);
  stream.write(content.data(), 4096);  // ends exactly at the block end: no rotation
  EXPECT_EQ(stream.getBlockCount(), 1);
  stream.write(content.data() + 4096, 1);
  EXPECT_EQ(stream.getBlockCount(), 2);
  stream.write(content.data() + 4097, content.size() - 4097 - 10);
  // Rewriting inside the previous block works (a header update through the stream).
  auto patched = content;
  patched[4096 + 5] = 0xAB;
  stream.seek(4096 + 5);
  stream.write(&patched[4096 + 5], 1);
  // Two blocks back does not.
  stream.seek(10);
  expectDatabaseError([&] { stream.write("x", 1); }, "String length is larger than 2x block");
  stream.seek(stream.getLength());
  // More than one block plus the rest of the current one does not fit.
  std::vector<uint8_t> huge(4096 * 2 + 1);
  expectDatabaseError([&] { stream.write(huge.data(), huge.size()); }, "String length is larger than 2x block");
  stream.write(content.data() + content.size() - 10, 10);
  stream.close();
  Written w{out.bytes(), stream.getHeaderOffset(), 0, 0};
  EXPECT_EQ(readAll(w), patched);
}

// 3.x Strings inside a stream.
TEST(SmfBlockStream, Strings) {
  SMF_OMemoryStream out;
  SMF_EncoderStream stream;
  stream.open(false, 4096, out);
  stream.writeString("abc");
  stream.writeString("");
  stream.writeString(std::string(300, 's'));
  stream.close();
  Written w{out.bytes(), stream.getHeaderOffset(), 0, 0};
  auto raw = readAll(w);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 7), smftest::hexBytes("03616263 00 AC02"));
  SMF_IMemoryStream in(w.file);
  SMF_DecoderStream decoder(in);
  decoder.open(w.header);
  std::string text;
  decoder.readString(text);
  EXPECT_EQ(text, "abc");
  decoder.readString(text);
  EXPECT_EQ(text, "");
  decoder.readString(text);
  EXPECT_EQ(text, std::string(300, 's'));
  expectDatabaseError([&] { decoder.readString(text); }, "Block decoder has detected illegal data", "Corruption");
}

// 4.x Gen B blocks found through the block table inflate with Python's zlib and lz4.
TEST(SmfBlockStream, PythonInflatesServerBlocks) {
  qvtest::TempDir dir;
  for (Kind kind : {Kind::zlib, Kind::lz4}) {
    const auto content = smftest::patternBytes(4096 * 3 + 777, 11);
    Written w = writeStream(kind, 4096, content, 1000);
    const std::string path = dir.file(std::string(kindName(kind)) + ".bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(w.file.data()), w.file.size());
    SMF_IMemoryStream in(w.file);
    SMF_HeaderReader header(in);
    header.read(w.header);
    const int64_t table = header.getNumber64(kSmfStreamTable64Code);
    const int count = header.getNumber(kSmfStreamBlockCountCode);
    std::ostringstream offsets;
    for (int i = 0; i < count; ++i) offsets << " " << SMF_GetLE64(w.file.data() + table + 8 * i);
    const std::string script = dir.file("inflate.py");
    std::ofstream(script) << "import sys, zlib, lz4.block\n"
                             "data = open(sys.argv[1], 'rb').read()\n"
                             "out = b''\n"
                             "for at in map(int, sys.argv[4:]):\n"
                             "    n = int.from_bytes(data[at:at + 4], 'little')\n"
                             "    body = data[at + 4:at + 4 + n]\n"
                             "    if sys.argv[2] == 'zlib':\n"
                             "        out += zlib.decompress(body)\n"
                             "    else:\n"
                             "        out += lz4.block.decompress(body, uncompressed_size=4096)\n"
                             "open(sys.argv[3], 'wb').write(out)\n";
    const std::string result = dir.file("out.bin");
    const std::string command = std::string(QV_PYTHON) + " " + script + " " + path + " " + kindName(kind) + " " +
                                result + offsets.str();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream back(result, std::ios::binary);
    std::vector<uint8_t> inflated((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_EQ(inflated, content) << kindName(kind);
  }
}

// 4.2 Through real files: the decoder reads a Gen A and a Gen B stream of the same content alike.
TEST(SmfBlockStream, FilesOfBothGenerationsReadAlike) {
  qvtest::TempDir dir;
  const auto content = smftest::patternBytes(5000, 2);
  int64_t headers[2];
  for (int gen = 0; gen < 2; ++gen) {
    SMF_OFileStream out;
    out.open(dir.file(std::to_string(gen)));
    SMF_EncoderStream stream;
    if (gen == 0) {
      stream.openGenA(4096, 0, out);
      stream.markStart();
    } else {
      stream.open(true, 4096, out);
    }
    stream.write(content.data(), content.size());
    stream.close();
    headers[gen] = stream.getHeaderOffset();
    out.close();
  }
  for (int gen = 0; gen < 2; ++gen) {
    SMF_IFileStream in;
    in.open(dir.file(std::to_string(gen)));
    SMF_DecoderStream decoder(in);
    decoder.open(headers[gen]);
    std::vector<uint8_t> back(content.size());
    decoder.readExactly(back.data(), back.size());
    EXPECT_EQ(back, content);
  }
}

// 5.x Truncated and bit-flipped streams raise DatabaseError (or read), never crash.
TEST(SmfBlockStream, DamagedStreams) {
  for (Kind kind : {Kind::genA, Kind::zlib, Kind::lz4}) {
    const auto content = smftest::patternBytes(kind == Kind::genA ? 200 : 5000, 4);
    Written w = writeStream(kind, kind == Kind::genA ? 64 : 4096, content, 700);
    auto attempt = [&](const std::vector<uint8_t>& bytes, size_t size) {
      SMF_IMemoryStream in(bytes.data(), size, "bad.fsi");
      SMF_DecoderStream decoder(in);
      decoder.open(w.header);
      std::vector<uint8_t> back(static_cast<size_t>(decoder.getLength()));
      decoder.readExactly(back.data(), back.size());
    };
    for (size_t cut = 0; cut < w.file.size(); cut += (kind == Kind::genA ? 1 : 7)) {
      XPK_Exception e = smftest::catchError([&] { attempt(w.file, cut); });
      EXPECT_STREQ(e.getType(), "DatabaseError") << cut;
    }
    for (size_t bit = 0; bit < w.file.size() * 8; bit += (kind == Kind::genA ? 3 : 41)) {
      auto damaged = w.file;
      damaged[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      try {
        attempt(damaged, damaged.size());
      } catch (const XPK_Exception& e) {
        EXPECT_STREQ(e.getType(), "DatabaseError") << bit;
      }
    }
  }
}

// A compressed block's length beyond what its codec can make of a block is damage, refused
// before anything is allocated for it, though the file is long enough to hold that many bytes.
TEST(SmfBlockStream, CompressedLengthsBeyondTheCodecBoundAreDamage) {
  for (Kind kind : {Kind::zlib, Kind::lz4}) {
    SCOPED_TRACE(kindName(kind));
    const auto content = smftest::patternBytes(9000, 5);
    Written w = writeStream(kind, 4096, content, 700);
    SMF_IMemoryStream in(w.file, "t.fsi");
    SMF_HeaderReader header(in);
    header.read(w.header);
    const int64_t tableAt = header.getNumber64(kSmfStreamTable64Code);
    uint64_t first = 0;
    for (int i = 7; i >= 0; --i) first = first << 8 | w.file[static_cast<size_t>(tableAt + i)];
    // The file grows by 8 MB of zeros, then the first block claims 4 MB.
    auto damaged = w.file;
    damaged.resize(damaged.size() + (size_t{8} << 20), 0);
    const uint32_t claimed = uint32_t{4} << 20;
    for (int i = 0; i < 4; ++i) damaged[static_cast<size_t>(first) + i] = static_cast<uint8_t>(claimed >> (8 * i));
    CountingStream bad(damaged);
    SMF_DecoderStream decoder(bad);
    decoder.open(w.header);
    const int64_t opened = bad.bytesRead;
    std::vector<uint8_t> back(16);
    XPK_Exception e = smftest::catchError([&] { decoder.readExactly(back.data(), back.size()); });
    EXPECT_STREQ(e.getType(), "DatabaseError");
    EXPECT_LT(bad.bytesRead - opened, 64);  // the length, not the 4 MB it claims
    // The undamaged stream reads back.
    SMF_IMemoryStream good(w.file, "t.fsi");
    SMF_DecoderStream reader(good);
    reader.open(w.header);
    back.assign(content.size(), 0);
    reader.readExactly(back.data(), back.size());
    EXPECT_EQ(back, content);
  }
}

}  // namespace

// The file stream gathers writes in a buffer and moves only its position on a seek; whatever the
// order of seeks and writes, the file ends up with the bytes a memory stream holds.
TEST(SmfFileStream, BufferedWritesGiveTheBytesOfUnbufferedOnes) {
  constexpr int64_t kBuf = static_cast<int64_t>(SMF_OFileStream::kBufferBytes);
  struct Step {
    int64_t at;  // -1: where the stream stands
    size_t n;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"appends across the buffer", {{-1, 100}, {-1, size_t(kBuf - 150)}, {-1, 200}, {-1, 7}}},
      {"place a block, reserve the next", {{0, 64}, {64, 64}, {0, 64}, {128, 64}, {64, 64}, {192, 64}}},
      {"rewrite inside the pending range", {{-1, 5000}, {10, 20}, {4990, 30}, {-1, 3}}},
      {"write before the pending range", {{-1, 3 * 4096}, {200000, 10}, {100, 50}, {-1, 8}}},
      {"gap beyond the end", {{-1, 10}, {5000, 10}, {-1, 10}, {3 * kBuf, 1}}},
      {"large write over pending bytes", {{-1, 1000}, {500, size_t(2 * kBuf)}, {700, 10}, {-1, 1}}},
      {"patches behind a buffer that restarted",
       {{0, size_t(kBuf - 10)}, {-1, 64}, {kBuf - 40, 4}, {kBuf + 54, 64}, {kBuf - 12, 4}, {kBuf - 8, 4}}},
      {"ends of the capacity", {{0, size_t(kBuf - 1)}, {-1, 1}, {-1, 1}, {kBuf - 1, 2}}},
  };
  qvtest::TempDir dir;
  uint32_t seed = 99;
  std::vector<Step> random;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const int64_t at = (seed >> 28) < 6 ? -1 : static_cast<int64_t>((seed >> 8) % 300000);
    random.push_back({at, static_cast<size_t>(1 + (seed >> 3) % ((seed & 7) == 0 ? 70000 : 300))});
  }
  auto run = [&](const char* name, const std::vector<Step>& steps) {
    SMF_OFileStream file;
    file.open(dir.file("f.bin"));
    SMF_OMemoryStream memory;
    uint8_t next = 1;
    for (const Step& step : steps) {
      if (step.at >= 0) {
        file.seek(step.at);
        memory.seek(step.at);
      }
      std::vector<uint8_t> bytes(step.n);
      for (auto& b : bytes) b = next++;
      file.write(bytes.data(), bytes.size());
      memory.write(bytes.data(), bytes.size());
      ASSERT_EQ(file.tell(), memory.tell()) << name;
    }
    file.close();
    std::ifstream in(dir.file("f.bin"), std::ios::binary);
    const std::vector<uint8_t> disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(disk, memory.bytes()) << name;
  };
  for (const auto& c : cases) run(c.name, c.steps);
  run("random seeks and writes", random);
}

// Reads at any position give the file's bytes, whatever was read before: short and long reads,
// reads that cross the end, and seeks back and forth.
TEST(SmfFileStream, ReadsAfterAnySeekGiveTheBytesAtThatPosition) {
  qvtest::TempDir dir;
  const auto content = smftest::patternBytes(300001, 5);
  const std::string path = dir.file("read.bin");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  SMF_IFileStream in;
  in.open(path);
  ASSERT_EQ(in.size(), static_cast<int64_t>(content.size()));
  uint32_t state = 12345;
  auto next = [&state](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  std::vector<uint8_t> back;
  int64_t position = 0;
  for (int step = 0; step < 4000; ++step) {
    switch (next(4)) {
      case 0: position = next(static_cast<uint32_t>(content.size()) + 1); break;     // anywhere, the end too
      case 1: position = std::max<int64_t>(0, position - next(600)); break;          // a little back
      case 2: position = std::min<int64_t>(in.size(), position + next(20000)); break;  // ahead
      default: break;                                                                // read on
    }
    in.seek(position);
    const size_t want = next(8) == 0 ? next(70000) : next(700);
    back.assign(want, 0);
    const size_t got = in.read(back.data(), want);
    const size_t expected = std::min<size_t>(want, content.size() - static_cast<size_t>(position));
    ASSERT_EQ(got, expected) << "step " << step << " at " << position;
    ASSERT_TRUE(std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(got), content.begin() + position))
        << "step " << step << " at " << position;
    position += static_cast<int64_t>(got);
    ASSERT_EQ(in.tell(), position);
  }
  in.seek(in.size());
  EXPECT_EQ(in.read(back.data(), 1), 0u);
  EXPECT_STREQ(smftest::catchError([&] { in.seek(in.size() + 1); }).getType(), "DatabaseError");
  // Opened again, nothing of the earlier file is kept.
  const auto other = smftest::patternBytes(5000, 9);
  const std::string second = dir.file("other.bin");
  std::ofstream(second, std::ios::binary).write(reinterpret_cast<const char*>(other.data()), other.size());
  in.open(second);
  back.assign(other.size(), 0);
  ASSERT_EQ(in.read(back.data(), back.size()), other.size());
  EXPECT_EQ(back, other);
}
