// tests/xpl/smf/smf_codec_test.cpp — integer and string codecs, restart points, the registry.
#include "xpl/smf/smf_codec.h"

#include "smf_test_util.h"
#include "tests/support/qv_test.h"
#include "xpl/smf/smf_record.h"

using smftest::expectDatabaseError;
using smftest::hexBytes;

namespace {

using Values = std::vector<SMF_Value>;

// Relies on the type numbers running in step with the family letters from 'A' as 0, so 'D' gives
// 3. The decoder key check in encodeAll would catch a mismatch.
int typeOfFamily(char family) { return family - 'A'; }

// Encodes `values` with the encoder of `key` into one stream and answers the stream's bytes.
std::vector<uint8_t> encodeAll(const std::string& key, const Values& values) {
  // Only the first two characters of the key choose the encoder: the family letter becomes the
  // type and the second letter the Format text. The third is merely checked, by comparing the
  // first three plus "D" with the decoder key the factory's encoder reports.
  SMF_FieldMeta meta(typeOfFamily(key[0]), "c", {{"Format", SMF_Value::ofText(key.substr(1, 1))}});
  auto encoder = SMF_FieldEncoderFactory::create(meta);
  EXPECT_EQ(encoder->decoderKey(), key.substr(0, 3) + "D");
  SMF_OMemoryStream out;
  SMF_EncoderStream stream;
  stream.open(true, 4096, out);
  encoder->setDataStream(&stream);
  auto field = SMF_CreateField(meta, nullptr);
  for (const auto& v : values) {
    field->assignObject(v);
    encoder->encode(*field);
  }
  // Must come after the last value and before the stream closes. A run codec puts the count ahead
  // of the value, so it cannot write a run while that run may still grow; for five 7s the bytes 05
  // 07 come out only here.
  encoder->restart();
  stream.close();
  SMF_IMemoryStream in(out.bytes());
  SMF_DecoderStream decoder(in);
  decoder.open(stream.getHeaderOffset());
  // The length counts chunk padding as well as data: 1, 2, 300 under DMAE take 4 bytes, yet 32 are
  // read. Callers therefore compare a prefix and check the size separately.
  std::vector<uint8_t> bytes(static_cast<size_t>(decoder.getLength()));
  decoder.readExactly(bytes.data(), bytes.size());
  // Decode back with the matching decoder.
  auto fieldDecoder = SMF_FieldDecoderFactory::create(key.substr(0, 3) + "D");
  fieldDecoder->setStream(&decoder);
  // Reading the raw bytes left the stream at its end, so it goes back to the start before the
  // values are decoded.
  decoder.seek(0);
  for (const auto& v : values) {
    fieldDecoder->decodeValue(*field);
    SMF_Value back;
    field->asString(meta, back);
    EXPECT_EQ(back, v) << key;
  }
  return bytes;
}

Values ints(std::initializer_list<int64_t> list) {
  Values out;
  for (int64_t v : list) out.push_back(SMF_Value::ofInt(v));
  return out;
}
Values texts(std::initializer_list<const char*> list) {
  Values out;
  for (const char* v : list) out.push_back(SMF_Value::ofText(v));
  return out;
}
Values repeat(int64_t value, int count) {
  Values out(static_cast<size_t>(count), SMF_Value::ofInt(value));
  return out;
}

struct Vector {
  const char* key;
  Values values;
  const char* bytes;  // expected prefix
  size_t total;       // expected stream length (chunk padding included); 0: the prefix length
};

// 1.x The byte examples of the codecs, reproduced byte for byte.
TEST(SmfCodec, ByteVectors) {
  // How the bytes come about: DS writes four bytes, low byte first, so 300 is 2C010000. DD and AD
  // write 80 plus the slot and then the value for a new entry, and the bare slot for a known one,
  // so the second 1 is just 00. DR writes count and value with at most 250 (FA) to a run, so 251
  // sevens split into FA 07 and 01 07. AF writes stem length, stem, then the extension as a
  // dictionary entry; slot 0 stands for no extension, so "txt" takes slot 1 and is written as 81.
  const std::vector<Vector> vectors = {
      {"DSAE", ints({1, 2, 300}), "01000000 02000000 2C010000", 0},
      {"DDAE", ints({1, 2, 300, 1}), "80 01000000 81 02000000 82 2C010000 00", 0},
      {"DMAE", ints({1, 2, 300}), "01 02 AC02", 32},
      {"DMAE", ints({1, 2, 300, -1, 63, 64, -300}), "01 02 AC02 41 3F C000 AC42", 32},
      {"DMAE", ints({INT32_MIN}), "8080808048", 32},
      {"DRAE", ints({1, 2, 300}), "01 01 01 02 01 AC02", 32},
      {"DRAE", repeat(7, 5), "05 07", 32},
      {"DRAE", repeat(7, 251), "FA 07 01 07", 32},
      {"DRAE", ints({0}), "01 00", 32},
      {"ESAE", ints({1, 2, 300, -300, INT64_MIN + 1}), "01 02 AC02 AC42 FFFFFFFFFFFFFFFFFF40", 32},
      {"ASBE", texts({"a", "ab", "a"}), "01 61 02 61 62 01 61", 0},
      {"ADBE", texts({"a", "ab", "a"}), "80 01 61 81 02 61 62 00", 0},
      {"AFBE", texts({"a.txt", "b.txt", "c"}), "01 61 81 03 74 78 74 01 62 01 01 63 00", 1024},
  };
  for (const auto& v : vectors) {
    auto bytes = encodeAll(v.key, v.values);
    auto expected = hexBytes(v.bytes);
    // Has to stop the test on a short stream, because the next line builds a range of
    // expected.size() bytes from it.
    ASSERT_GE(bytes.size(), expected.size()) << v.key;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + expected.size()), expected) << v.key << " " << v.bytes;
    EXPECT_EQ(bytes.size(), v.total != 0 ? v.total : expected.size()) << v.key;
  }
}

// 1.2 Signed varint sizes.
TEST(SmfCodec, SignedVarints) {
  // The magnitude goes out in groups of 7 bits, lowest first, with 80 set on each byte that has a
  // successor. The last byte keeps only 6 bits, since its 40 bit is the sign. So 63 fits one byte
  // as 3F, 64 needs C0 00, and -300 is AC (2C plus 80) followed by 42 (2 plus 40).
  struct Case {
    int64_t value;
    const char* bytes;
  } cases[] = {{1, "01"}, {2, "02"}, {300, "AC02"}, {-1, "41"}, {63, "3F"}, {64, "C000"}, {-300, "AC42"},
               {-2147483648LL, "8080808048"}};
  for (const auto& c : cases) {
    uint8_t out[10];
    size_t n = SMF_EncodeSignedVarint(c.value, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), hexBytes(c.bytes)) << c.value;
  }
}

// 2.x Chunks: 16 values of two bytes fill one chunk; the 17th starts the next; a value of 3
// bytes at byte 31 spans two chunks.
TEST(SmfCodec, ChunkBoundaries) {
  // 17 values of two bytes make 34 bytes, which pad out to two chunks of 32; byte 32 is then the
  // first byte of the 17th value.
  auto bytes = encodeAll("DMAE", repeat(300, 17));
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(bytes[32], 0xAC);
  // 31 one-byte values fill bytes 0 to 30, so the three bytes of 70000 land on 31, 32 and 33, one
  // before the chunk boundary and two after it. The 5 that follows shows that no padding was put
  // in between.
  Values values = repeat(1, 31);
  values.push_back(SMF_Value::ofInt(70000));  // 3 bytes
  values.push_back(SMF_Value::ofInt(5));
  bytes = encodeAll("DMAE", values);
  ASSERT_EQ(bytes.size(), 64u);
  uint8_t expect[3];
  ASSERT_EQ(SMF_EncodeSignedVarint(70000, expect), 3u);
  EXPECT_EQ(bytes[31], expect[0]);
  EXPECT_EQ(bytes[32], expect[1]);
  EXPECT_EQ(bytes[33], expect[2]);
  EXPECT_EQ(bytes[34], 0x05);
  // Stems longer than a chunk cross several chunks and read back.
  Values names = texts({"short.txt"});
  // A stem of 3000 bytes cannot fit in two chunks of 1024, so both writing and reading must carry
  // on over more than one boundary. The round trip inside encodeAll checks the text itself.
  names.push_back(SMF_Value::ofText(std::string(3000, 'n') + ".dat"));
  names.push_back(SMF_Value::ofText(std::string(200, 'm')));
  names.push_back(SMF_Value::ofText("x.dat"));
  bytes = encodeAll("AFBE", names);
  EXPECT_EQ(bytes.size() % 1024, 0u);
}

// 2.2 Dictionaries replace the least recently used slot.
TEST(SmfCodec, DictionariesReplaceLeastRecentlyUsed) {
  Values values;
  // The slot shares its byte with the 80 mark, which leaves 128 slots, 0 to 127. The 129th
  // distinct value has to evict one, and as none was used again, the oldest is slot 0. A new entry
  // takes five bytes, so its slot byte is fifth from the end.
  for (int i = 0; i < 129; ++i) values.push_back(SMF_Value::ofInt(1000 + i));
  auto bytes = encodeAll("DDAE", values);
  EXPECT_EQ(bytes[bytes.size() - 5], 0x80);  // the 129th value took slot 0
  Values textsIn;
  for (int i = 0; i < 129; ++i) textsIn.push_back(SMF_Value::ofText("t" + std::to_string(i)));
  // t128 has just pushed t0 out of slot 0, which leaves t1 in slot 1 as the oldest. The entry is
  // 81 02 't' '0', hence the look at the fourth byte from the end.
  textsIn.push_back(SMF_Value::ofText("t0"));  // replaced: written in full again
  bytes = encodeAll("ADBE", textsIn);
  EXPECT_EQ(bytes[bytes.size() - 4], 0x81);  // t0 went to slot 1, the least recently used then
}

// 2.3 File-name edge cases.
TEST(SmfCodec, FileNameEdges) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"name.", "05 6E616D652E 00"},                               // empty extension: whole name
      {".profile", "00 81 07 70726F66696C65"},                    // empty stem, an extension
      {"a.ABCDEFGHIJKLMN", "01 61 81 0E 4142434445464748494A4B4C4D4E"},  // 14 bytes: dictionary
      {"a.ABCDEFGHIJKLMNO", "11 612E4142434445464748494A4B4C4D4E4F 00"},  // 15 bytes: not
  };
  // Where the extension is empty or longer than 14 bytes, the whole name with its dot goes into
  // the stem and slot 0 follows. The last case thus has a stem of 2 + 15 = 17 bytes, hex 11.
  for (const auto& c : cases) {
    auto bytes = encodeAll("AFBE", texts({c.text}));
    auto expected = hexBytes(c.bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + expected.size()), expected) << c.text;
  }
  // The stem length is a varint too: 200 is 48 hex with the 80 bit set, giving C8, and then 01 for
  // the remaining 128.
  auto bytes = encodeAll("AFBE", Values{SMF_Value::ofText(std::string(200, 's'))});
  EXPECT_EQ(bytes[0], 0xC8);
  EXPECT_EQ(bytes[1], 0x01);
  bytes = encodeAll("AFBE", texts({"a.TXT", "b.txt"}));
  // The first name takes seven bytes (01 61 81 03 and three letters) and the stem "b" two more, so
  // byte 9 is the slot byte of the second extension.
  EXPECT_EQ(bytes[7 + 2], 0x82);  // case-sensitive: a second slot
}

// 3.x Failures.
TEST(SmfCodec, Failures) {
  expectDatabaseError([] { encodeAll("DRAE", ints({-1})); }, "The encoder does not support negative numbers", "Runtime");
  // A dictionary reference to an empty slot.
  for (const auto& [key, bytes, message] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ADBD", "05", "String decoder has detected illegal data"},
           {"AFBD", "01 61 05", "String_AFBD decoder has detected illegal data"},
           {"AFAD", "01 61 05", "String_AFAD decoder has detected illegal data"},
           {"AFAD", "81 21", "String decoder has detected illegal data"}}) {
    SMF_OMemoryStream out;
    SMF_EncoderStream stream;
    stream.open(true, 4096, out);
    auto raw = hexBytes(bytes);
    // File-name codecs work on 1024-byte chunks, so their few bytes are filled up with zeros to
    // one whole chunk. The other codecs get just the bytes listed.
    raw.resize(key[1] == 'F' ? 1024 : raw.size());
    stream.write(raw.data(), raw.size());
    stream.close();
    SMF_IMemoryStream in(out.bytes());
    SMF_DecoderStream data(in);
    data.open(stream.getHeaderOffset());
    auto decoder = SMF_FieldDecoderFactory::create(key);
    decoder->setStream(&data);
    SMF_FieldMeta meta(kSmfTypeString, "c", {});
    SMF_StringField field(meta, nullptr);
    expectDatabaseError([&] { decoder->decodeValue(field); }, message, "Corruption");
  }
  // An unknown key is a SystemError, unlike the database errors that bad data raises above.
  EXPECT_STREQ(smftest::catchError([] { SMF_FieldDecoderFactory::create("ZZZD"); }).getType(), "SystemError");
}

// 3.2 Revision A decoders convert OEM text; "KSAD" reads as "ASAD".
TEST(SmfCodec, OemDecoders) {
  SMF_OMemoryStream out;
  SMF_EncoderStream stream;
  stream.open(false, 4096, out);
  // Byte 82 is an e with acute accent in OEM code pages 437 and 850; the decoder must return it as
  // the two UTF-8 bytes C3 A9.
  stream.writeString(std::string("caf\x82", 4));
  stream.close();
  SMF_IMemoryStream in(out.bytes());
  SMF_DecoderStream data(in);
  data.open(stream.getHeaderOffset());
  auto decoder = SMF_FieldDecoderFactory::create("KSAD");
  decoder->setStream(&data);
  SMF_FieldMeta meta(kSmfTypeString2, "c", {});
  SMF_StringField field(meta, nullptr);
  decoder->decodeValue(field);
  EXPECT_EQ(field.raw(), "caf\xC3\xA9");
}

// 4.x A Gen B column with its own streams and restart points, read in and out of order.
TEST(SmfCodec, ServerColumnRestartPoints) {
  for (const char* format : {"S", "D", "M", "R"}) {
    SMF_OMemoryStream file;
    // Puts the column at a nonzero offset, so the header offset must count from the start of the
    // file, not of the column.
    file.write("HDR", 3);
    SMF_RecordMeta table("T");
    table.setStorage(0, 4096, 3);  // interval 3 is stored as 10
    SMF_FieldMeta& meta = table.addField(kSmfTypeI32, "Size", {{"Format", SMF_Value::ofText(format)}});
    auto encoder = SMF_FieldEncoderFactory::create(meta);
    // The order matters: the header is set up before the first value is encoded, and its offset is
    // read only after finish().
    encoder->writeFieldHeader(file, table, meta);
    EXPECT_EQ(encoder->restartInterval(), 10);
    SMF_I32Field value(meta, nullptr);
    std::vector<int32_t> written;
    for (int row = 0; row < 95; ++row) {
      // Values come in runs of four, and one run covers rows 9 to 12, counted from 1, so a restart
      // after row 10 falls inside it. The remainder keeps them from 0 to 299, as the "R" encoder
      // rejects negative numbers.
      value.raw() = (row / 4) * 37 % 300;
      written.push_back(value.raw());
      encoder->encode(value);
    }
    encoder->finish();
    const int64_t headerAt = encoder->header()->getOffset();

    SMF_IMemoryStream in(file.bytes(), "col.fsi");
    SMF_HeaderReader header(in);
    header.read(headerAt);
    EXPECT_EQ(header.getString(kSmfColumnNameCode), "Size");
    EXPECT_EQ(header.getNumber64(kSmfColumnRows64Code), 95);
    EXPECT_EQ(header.getNumber(kSmfColumnIntervalCode), 10);
    EXPECT_EQ(header.getString(kSmfColumnTitleCode), std::string("{'Format': '") + format + "'}");
    // The decoder is chosen by the key stored in the column header, so the reader needs no
    // knowledge of the Format used for writing.
    auto decoder = SMF_FieldDecoderFactory::create(header.getString(kSmfColumnDecoderCode));
    decoder->readHeader(in, header);
    SMF_I32Field back(meta, nullptr);
    // Rows count from 1, while `written` counts from 0. The order mixes steps to the next row,
    // jumps ahead and back, the last row, and 11 before 10, which lie on either side of a restart
    // point.
    for (int64_t row : {1, 2, 3, 50, 5, 1, 95, 11, 10, 94}) {
      decoder->decode(row, back);
      EXPECT_EQ(back.raw(), written[static_cast<size_t>(row - 1)]) << format << " row " << row;
    }
  }
}

// 5.x Encoder selection by "Format".
TEST(SmfCodec, EncoderSelection) {
  struct Case {
    int type;
    const char* format;
    const char* key;
  } cases[] = {{kSmfTypeI32, "XD", "DDAD"}, {kSmfTypeI32, "", "DSAD"}, {kSmfTypeI32, "R", "DRAD"},
               {kSmfTypeI64, "D", "ESAD"},  {kSmfTypeString, "F", "AFBD"}, {kSmfTypeString, "D", "ADBD"},
               {kSmfTypeString, "Q", "ASBD"}, {kSmfTypeDate, "D", "FDAD"}, {kSmfTypeDate, "", "FSAD"},
               {kSmfTypeTime, "D", "GSAD"},   {kSmfTypeDateTime, "D", "JDAD"}, {kSmfTypeFlag, "D", "HDAD"},
               {kSmfTypeFlag, "", "HSAD"},    {kSmfTypeTree, "D", "ISBD"}};
  // The Format need not start with the deciding letter: "XD" still gives a dictionary. A letter
  // the type has no codec for falls back to the plain S form, as "D" does for I64, Time and Tree.
  for (const auto& c : cases) {
    SMF_FieldMeta meta(c.type, "c", {{"Format", SMF_Value::ofText(c.format)}});
    EXPECT_EQ(SMF_FieldEncoderFactory::create(meta)->decoderKey(), c.key) << c.format;
  }
  // A DateTime column exists only as the dictionary pair of its parts.
  SMF_FieldMeta dateTime(kSmfTypeDateTime, "c", {});
  // With no Format there is no plain form to fall back on, as there is for Date and Flag, so the
  // factory throws.
  EXPECT_STREQ(smftest::catchError([&] { SMF_FieldEncoderFactory::create(dateTime); }).getType(), "SystemError");
}

}  // namespace
