// tests/xpl/smf/smf_header_test.cpp — header blocks: scrambling, capacities, update, chains.
#include "xpl/smf/smf_header.h"

#include <cstdlib>

#include "smf_test_util.h"
#include "tests/support/qv_test.h"
#include "xpl/smf/smf_io.h"

using smftest::expectDatabaseError;

namespace {

// 1.1 A block built by hand (key 0x1234; number 12 = 5; string 200 = "ab") reads back.
TEST(SmfHeader, ReadsHandBuiltBlock) {
  // The block is 14 bytes long before its end mark, which therefore stands at position 14 (0x0E);
  // the complement of that is the final F1.
  auto bytes = smftest::hexBytes("9D00001234 0900001231 C2C0A3A0 F1");
  SMF_IMemoryStream in(bytes);
  SMF_HeaderReader reader(in);
  reader.read(0);
  EXPECT_EQ(reader.key(), 0x1234);
  EXPECT_EQ(reader.getNumber(12), 5);
  EXPECT_EQ(reader.getString(200), "ab");
  // hasCode answers for an absent code without raising, unlike the getters.
  EXPECT_FALSE(reader.hasCode(13));
}

// 1.2 The same content (same generator state) at every offset 0..255 reads back the same; the
// bytes depend on the position and always end with the complement of the end mark's position.
TEST(SmfHeader, RoundTripsAtEveryLowByteOffset) {
  const auto generation = SMF_ProcessGeneration();
  // 254 bytes is the longest text that both generations can write; 300 needs the longer length
  // form, which only Gen B has.
  const std::string longText(generation == SMF_GenerationKind::genB ? 300 : 254, 'x');
  std::vector<uint8_t> previous;
  // Only the low byte of a position enters the end mark, so 256 offsets cover every case.
  for (int offset = 0; offset < 256; ++offset) {
    SMF_OMemoryStream out;
    std::vector<uint8_t> pad(static_cast<size_t>(offset), 0xEE);
    out.write(pad.data(), pad.size());
    // Reseeding before each block gives the writer the same random draws, so a difference between
    // two blocks can come only from their offset.
    std::srand(7);
    SMF_HeaderWriter writer(out);
    writer.addNumber(10, 1);
    writer.addNumber(11, -1);
    writer.addNumber(12, INT32_MIN);
    // The value needs both 32-bit halves; the upper one is stored under the next code, 63.
    writer.addNumber64(62, (int64_t{1} << 61) + 12345);
    writer.addString(200, "name");
    writer.addString(201, "");
    writer.addString(202, longText);
    writer.commit();
    ASSERT_EQ(writer.getOffset(), offset);
    const auto& bytes = out.bytes();
    std::vector<uint8_t> block(bytes.begin() + offset, bytes.end());
    EXPECT_EQ(bytes.back(), static_cast<uint8_t>(~((bytes.size() - 1) & 0xFF)));
    // The first pass has no earlier block to compare with.
    if (!previous.empty()) {
      EXPECT_NE(block, previous) << offset;
    }
    previous = block;

    SMF_IMemoryStream in(bytes);
    SMF_HeaderReader reader(in);
    reader.read(offset);
    EXPECT_EQ(reader.getNumber(10), 1);
    EXPECT_EQ(reader.getNumber(11), -1);
    EXPECT_EQ(reader.getNumber(12), INT32_MIN);
    EXPECT_EQ(reader.getNumber64(62), (int64_t{1} << 61) + 12345);
    EXPECT_EQ(reader.getString(200), "name");
    EXPECT_EQ(reader.getString(201), "");
    EXPECT_EQ(reader.getString(202), longText);
  }
}

// 1.3 Strings of 254 bytes take the one-byte length; 255 bytes take the server's escape.
TEST(SmfHeader, LongStringEscape) {
  // The sizes straddle the switch. 254 bytes give 5 + 1 + 1 + 254 + 1 = 262 bytes in all, and 255
  // give 5 + 1 + 5 + 255 + 1 = 267; 70000 shows that the long form also holds lengths beyond 16
  // bits.
  for (size_t n : {size_t{254}, size_t{255}, size_t{70000}}) {
    SMF_OMemoryStream out;
    SMF_HeaderWriter writer(out, SMF_GenerationKind::genB);
    writer.addString(210, std::string(n, 'q'));
    writer.commit();
    // key entry (5) + code byte + length field + text + end mark
    EXPECT_EQ(out.bytes().size(), 5 + 1 + (n < 255 ? 1 : 5) + n + 1);
    SMF_IMemoryStream in(out.bytes());
    SMF_HeaderReader reader(in);
    reader.read(0);
    EXPECT_EQ(reader.getString(210), std::string(n, 'q'));
  }
  SMF_OMemoryStream out;
  SMF_HeaderWriter agent(out, SMF_GenerationKind::genA);
  agent.addString(210, std::string(255, 'q'));
  // No escape in Gen A: a clear error, and nothing of the block is written.
  smftest::expectDatabaseError([&] { agent.commit(); }, "A header text holds at most 254 bytes", "Development");
  EXPECT_TRUE(out.bytes().empty());
}

// 2.x Capacities of the writers and limits of the reader.
struct CapacityCase {
  SMF_GenerationKind generation;
  int numbers;  // including the key
  int strings;
};

TEST(SmfHeader, WriterCapacities) {
  for (CapacityCase c : {CapacityCase{SMF_GenerationKind::genB, 32, 8}, CapacityCase{SMF_GenerationKind::genA, 16, 4}}) {
    SMF_OMemoryStream out;
    SMF_HeaderWriter writer(out, c.generation);
    // Starts at 1 because the key already takes one place: 31 more numbers fill the 32 of Gen B,
    // and 15 fill the 16 of Gen A.
    for (int i = 1; i < c.numbers; ++i) writer.addNumber(i, i);
    expectDatabaseError([&] { writer.addNumber(150, 1); }, "Too many numbers", "Development");
    for (int i = 0; i < c.strings; ++i) writer.addString(200 + i, "s");
    expectDatabaseError([&] { writer.addString(230, "s"); }, "Too many strings", "Development");
    writer.addNumber(1, 99);  // replacing a used code still works
  }
}

// The reader's limits are lower than what a Gen B writer can produce, so that writer is used to
// build blocks on both sides of the limit. The key does not count here: 16 added numbers are
// accepted and 17 are not.
TEST(SmfHeader, ReaderRefusesSeventeenthNumberAndFifthString) {
  for (int numbers : {16, 17}) {
    SMF_OMemoryStream out;
    SMF_HeaderWriter writer(out, SMF_GenerationKind::genB);
    for (int i = 0; i < numbers; ++i) writer.addNumber(30 + i, i);
    writer.commit();
    SMF_IMemoryStream in(out.bytes());
    SMF_HeaderReader reader(in);
    if (numbers == 16) {
      reader.read(0);
      // Codes start at 30, so the sixteenth number has code 45 and value 15.
      EXPECT_EQ(reader.getNumber(45), 15);
    } else {
      expectDatabaseError([&] { reader.read(0); }, "The database has a corrupt header", "Corruption");
    }
  }
  for (int strings : {4, 5}) {
    SMF_OMemoryStream out;
    SMF_HeaderWriter writer(out, SMF_GenerationKind::genB);
    // Each string is as long as its index, from empty up to "zzz" under code 203, so a mix-up
    // between strings would show.
    for (int i = 0; i < strings; ++i) writer.addString(200 + i, std::string(static_cast<size_t>(i), 'z'));
    writer.commit();
    SMF_IMemoryStream in(out.bytes());
    SMF_HeaderReader reader(in);
    if (strings == 4) {
      reader.read(0);
      EXPECT_EQ(reader.getString(203), "zzz");
    } else {
      expectDatabaseError([&] { reader.read(0); }, "The database has a corrupt header", "Corruption");
    }
  }
}

// 3.x Update in place.
TEST(SmfHeader, UpdateRewritesOnlyNumbers) {
  SMF_OMemoryStream out;
  // Puts the block at offset 3, so an update that wrote from the start of the stream would be
  // noticed.
  out.write("abc", 3);
  SMF_HeaderWriter writer(out);
  // There is no block to rewrite before the first commit, so update() must refuse.
  EXPECT_STREQ(smftest::catchError([&] { writer.update(); }).getType(), "SystemError");
  writer.addNumber(13, 0);
  writer.addNumber64(64, 0);
  writer.addString(220, "column");
  writer.commit();
  const auto before = out.bytes();
  // Bytes after the block make the stream end differ from the block end; update() must neither
  // overwrite them nor leave the position inside the block.
  out.write("tail", 4);
  // After a commit, adding a number that already exists only changes its value in memory; update()
  // then writes it to the stream.
  writer.addNumber(13, 77);
  writer.addNumber64(64, int64_t{5} << 40);
  writer.update();
  EXPECT_EQ(out.tell(), static_cast<int64_t>(before.size()) + 4);  // position restored
  const auto& after = out.bytes();
  ASSERT_EQ(after.size(), before.size() + 4);
  // Strings and end mark unchanged; code bytes of the numbers unchanged.
  const size_t numbersEnd = 3 + 4 * 5;
  // Four entries of five bytes follow "abc": the key, 13, and 64 with its upper half 65. They end
  // at 3 + 20 = 23, and everything from there on must be identical.
  EXPECT_TRUE(std::equal(before.begin() + numbersEnd, before.end(), after.begin() + numbersEnd));
  for (size_t at = 3; at < numbersEnd; at += 5) EXPECT_EQ(before[at], after[at]);
  SMF_IMemoryStream in(after);
  SMF_HeaderReader reader(in);
  reader.read(3);
  EXPECT_EQ(reader.getNumber(13), 77);
  EXPECT_EQ(reader.getNumber64(64), int64_t{5} << 40);
  EXPECT_EQ(reader.getString(220), "column");
  // A new number or a changed string would alter the layout of a block that is already followed by
  // other data.
  expectDatabaseError([&] { writer.addNumber(14, 1); }, "Cannot add additional numbers", "Development");
  expectDatabaseError([&] { writer.addString(220, "x"); }, "Cannot update committed strings", "Development");
}

TEST(SmfHeader, MissingCodesAreCorruptHeaders) {
  SMF_OMemoryStream out;
  SMF_HeaderWriter writer(out);
  writer.addNumber(62, 1);  // high half 63 missing
  writer.commit();
  SMF_IMemoryStream in(out.bytes());
  SMF_HeaderReader reader(in);
  // Reading succeeds because the block itself is well formed; the gap shows only when the missing
  // code is asked for.
  reader.read(0);
  expectDatabaseError([&] { reader.getNumber64(62); }, "The database has a corrupt header", "Corruption");
  expectDatabaseError([&] { reader.getString(200); }, "The database has a corrupt header", "Corruption");
}

// 4.x Dictionary chains.
TEST(SmfHeader, DictionaryChains) {
  for (const SMF_TextDict& dict : {SMF_TextDict{}, SMF_TextDict{{"Format", "D"}},
                                   SMF_TextDict{{"R", "T"}, {"S", "."}, {"Default", "1"}}}) {
    SMF_OMemoryStream out;
    SMF_HeaderWriter owner(out, SMF_GenerationKind::genA);
    // The chain's items are blocks of their own in the same stream, and the owner keeps the offset
    // of the first under code 132. That is why reading starts at the owner's offset and not at 0.
    owner.addDictChain(132, dict);
    owner.addString(220, "owner");
    owner.commit();
    SMF_IMemoryStream in(out.bytes());
    SMF_HeaderReader reader(in);
    reader.read(owner.getOffset());
    if (dict.empty()) {
      EXPECT_EQ(reader.getNumber(132), -1);
    }
    // Starts with an entry so the comparison also proves that readDict replaces old content, even
    // when the chain is empty.
    SMF_TextDict back{{"stale", "x"}};
    reader.readDict(132, back);
    EXPECT_EQ(back, dict);
  }
}

TEST(SmfHeader, CyclicChainIsCorrupt) {
  SMF_OMemoryStream out;
  SMF_HeaderWriter item(out, SMF_GenerationKind::genA);
  // The block is first committed with the end value -1, because update() can change only a number
  // that is already there.
  item.addNumber(kSmfDictChainNextCode, -1);
  item.addString(kSmfDictChainKeyCode, "k");
  item.addString(kSmfDictChainValueCode, "v");
  item.commit();
  item.addNumber(kSmfDictChainNextCode, 0);  // points at itself
  item.update();
  SMF_HeaderWriter owner(out, SMF_GenerationKind::genA);
  // The item was written first and so lies at offset 0; the owner points there and the item points
  // back to itself. Following the chain must end in an error, not in an endless loop.
  owner.addNumber(132, 0);
  owner.commit();
  SMF_IMemoryStream in(out.bytes());
  SMF_HeaderReader reader(in);
  reader.read(owner.getOffset());
  SMF_TextDict dict;
  expectDatabaseError([&] { reader.readDict(132, dict); }, "The database has a corrupt header", "Corruption");
}

// 5.x Truncated and damaged blocks raise and never crash.
TEST(SmfHeader, TruncatedAndFlippedBlocks) {
  SMF_OMemoryStream out;
  SMF_HeaderWriter writer(out, SMF_GenerationKind::genB);
  writer.addNumber(10, 2);
  writer.addString(200, "abcdef");
  writer.addString(201, std::string(300, 'L'));
  writer.commit();
  const auto bytes = out.bytes();
  // Covers every length from nothing up to all but the last byte, so even a block that lacks just
  // its end mark must be refused.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SMF_IMemoryStream in(bytes.data(), cut, "cut.fsi");
    SMF_HeaderReader reader(in);
    expectDatabaseError([&] { reader.read(0); }, "Header decoder has detected illegal data", "Corruption");
  }
  // Flips each bit in turn. Some flips, such as those within a text, can leave a readable block,
  // so the test asks only that reading survives, not that it raises.
  for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    auto damaged = bytes;
    damaged[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    SMF_IMemoryStream in(damaged);
    SMF_HeaderReader reader(in);
    smftest::survives([&] { reader.read(0); });
  }
  SMF_IMemoryStream in(bytes);
  SMF_HeaderReader reader(in);
  // The two offsets just outside the stream, one before its start and one at its end.
  expectDatabaseError([&] { reader.read(-1); }, "Header decoder has detected illegal data", "Corruption");
  expectDatabaseError([&] { reader.read(static_cast<int64_t>(bytes.size())); },
                      "Header decoder has detected illegal data", "Corruption");
}

}  // namespace
