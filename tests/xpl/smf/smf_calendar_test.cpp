// tests/xpl/smf/smf_calendar_test.cpp — Date, Time, DateTime, Flag and Tree values and codecs.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <functional>

#include "smf_test_util.h"
#include "tests/support/qv_test.h"
#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_tree.h"

using smftest::catchError;
using smftest::hexBytes;

namespace {

using Filler = std::function<void(SMF_Field&, int)>;

// Encodes `count` values with the encoder chosen for `meta` into one Gen B stream (as a Gen A
// table does, without restart logging), decodes them again and answers the stream's bytes.
std::vector<uint8_t> encodeAll(SMF_FieldMeta& meta, int count, const Filler& fill, std::vector<std::string>* back = nullptr) {
  // The encoder is built from meta alone, so the tags a test puts there, such as Format, decide
  // which codec runs.
  auto encoder = SMF_FieldEncoderFactory::create(meta);
  SMF_OMemoryStream out;
  SMF_EncoderStream stream;
  stream.open(true, 4096, out);
  encoder->setDataStream(&stream);
  auto field = SMF_CreateField(meta, nullptr);
  std::vector<std::string> written;
  // One field object carries all the values in turn, so a filler has to set the whole value or
  // clear what the call before it left. The text is taken after encode(), so the decoded values
  // are held against the field as the encoder left it.
  for (int i = 0; i < count; ++i) {
    fill(*field, i);
    encoder->encode(*field);
    SMF_Value v;
    field->asString(meta, v);
    written.push_back(SMF_ValueRepr(v));
  }
  // This is the encoder's last call before close() ends the stream, so a run or chunk still being
  // gathered has to be written by now. Keep the two in this order.
  encoder->restart();
  stream.close();
  SMF_IMemoryStream in(out.bytes());
  SMF_DecoderStream decoder(in);
  decoder.open(stream.getHeaderOffset());
  // A Gen B stream records the exact length of its content, unlike Gen A, which reports whole
  // blocks. The vector therefore holds the codec's output with no filler behind it, and callers
  // can compare it whole.
  std::vector<uint8_t> bytes(static_cast<size_t>(decoder.getLength()));
  decoder.readExactly(bytes.data(), bytes.size());
  // The raw read left the decoder at the end of the stream; the field decoder has to start again
  // at the first byte.
  decoder.seek(0);
  // The encoder names the decoder that matches it, so callers check the pair without naming a key
  // themselves.
  auto fieldDecoder = SMF_FieldDecoderFactory::create(encoder->decoderKey());
  fieldDecoder->setStream(&decoder);
  for (int i = 0; i < count; ++i) {
    // Decoding reuses the field, which still holds the last value filled in. A decoder that left
    // it untouched would repeat that value and fail wherever the expected text differs.
    fieldDecoder->decodeValue(*field);
    SMF_Value v;
    field->asString(meta, v);
    EXPECT_EQ(SMF_ValueRepr(v), written[static_cast<size_t>(i)]) << encoder->decoderKey() << " value " << i;
    if (back != nullptr) back->push_back(SMF_ValueRepr(v));
  }
  return bytes;
}

// The length is clamped, so output shorter than n gives a shorter vector and a failed comparison,
// not a read past the end.
std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t n) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size())));
}

// With "D" the date and flag codecs write runs that refer to dictionary slots; without the tag
// they write each value out in full, as the expected bytes below show.
SMF_Tags format(const char* f) { return {{"Format", SMF_Value::ofText(f)}}; }

// ---- Date and time codecs ----------------------------------------------------------------------

TEST(SmfCalendarCodec, DateExamples) {
  // The days form runs of two, one and one, and the last goes back to the first date, so both a
  // new slot and a reused one appear. Note the argument order of set(): day, month, year.
  const int days[] = {19, 19, 20, 19};
  auto june = [&](SMF_Field& f, int i) { static_cast<SMF_DateField&>(f).set(days[i], 6, 2006); };
  SMF_FieldMeta plain(kSmfTypeDate, "d", {});
  // Day 0x13 is 19, month is 6, and the year is two bytes with the low one first: D6 07 is 0x07D6,
  // or 2006.
  EXPECT_EQ(encodeAll(plain, 1, june), hexBytes("13 06 D6 07"));
  SMF_FieldMeta dict(kSmfTypeDate, "d", format("D"));
  auto bytes = encodeAll(dict, 4, june);
  ASSERT_EQ(bytes.size(), 32u);
  // A record is a run count and a slot; the slot's high bit says that a new date follows. 02 80 is
  // a run of two that defines slot 0, 01 81 a run of one that defines slot 1, and 01 00 goes back
  // to slot 0. That makes 6 + 6 + 2 = 14 bytes, and zeros fill the rest of the 32.
  EXPECT_EQ(prefix(bytes, 14), hexBytes("02 80 13 06 D6 07 01 81 14 06 D6 07 01 00"));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 14, bytes.end()), std::vector<uint8_t>(18, 0));
}

TEST(SmfCalendarCodec, DateRunsStopAt250AndReuseTheSlot) {
  SMF_FieldMeta dict(kSmfTypeDate, "d", format("D"));
  auto bytes = encodeAll(dict, 251, [](SMF_Field& f, int) { static_cast<SMF_DateField&>(f).set(19, 6, 2006); });
  // FA is 250, the longest run. The 251st equal date opens a new run, 01 00, which names slot 0
  // without spelling the date again.
  EXPECT_EQ(prefix(bytes, 8), hexBytes("FA 80 13 06 D6 07 01 00"));
}

TEST(SmfCalendarCodec, OutOfRangeDatesAndTimesAreWrittenEmpty) {
  // One part is out of range in each row: the month, the day, then the year.
  struct Case {
    int day, month, year;
  } cases[] = {{1, 13, 2006}, {32, 1, 2006}, {1, 1, -1}};
  for (const char* f : {"", "D"}) {
    for (const auto& c : cases) {
      SMF_FieldMeta meta(kSmfTypeDate, "d", format(f));
      std::vector<std::string> back;
      encodeAll(meta, 1, [&](SMF_Field& field, int) { static_cast<SMF_DateField&>(field).set(c.day, c.month, c.year); }, &back);
      // One bad part empties the whole date; the parts that were in range are not kept. The quotes
      // belong to the text that SMF_ValueRepr gives.
      EXPECT_EQ(back[0], "'0000-00-00'") << c.day << "-" << c.month << "-" << c.year;
    }
  }
  SMF_FieldMeta time(kSmfTypeTime, "t", {});
  std::vector<std::string> back;
  const int hours[] = {24, 23};
  // The first value is 24:00:00 and the second 23:61:00, so a bad hour and a bad minute are each
  // tried alone.
  encodeAll(time, 2, [&](SMF_Field& f, int i) { static_cast<SMF_TimeField&>(f).set(hours[i], i == 1 ? 61 : 0, 0); }, &back);
  EXPECT_EQ(back, (std::vector<std::string>{"'00:00:00'", "'00:00:00'"}));
}

// Readers take years 0 to 9999 only: a later year is refused at the write, never stored as
// another date. Year 9999 itself round-trips.
TEST(SmfCalendarCodec, YearsAbove9999AreRefusedAtTheWrite) {
  for (const char* f : {"", "D"}) {
    // 10000 is the first year past the limit. Unlike month 13 or year -1, which are written as an
    // empty date, these must throw.
    for (int year : {10000, 32767}) {
      SMF_FieldMeta meta(kSmfTypeDate, "d", format(f));
      XPK_Exception e = catchError([&] {
        encodeAll(meta, 1, [&](SMF_Field& field, int) { static_cast<SMF_DateField&>(field).set(1, 1, year); });
      });
      EXPECT_STREQ(e.getType(), "DatabaseError") << f << " " << year;
      ASSERT_NE(e.findString("type"), nullptr);
      EXPECT_STREQ(e.findString("type"), "Runtime");
    }
    SMF_FieldMeta meta(kSmfTypeDate, "d", format(f));
    std::vector<std::string> back;
    encodeAll(meta, 1, [&](SMF_Field& field, int) { static_cast<SMF_DateField&>(field).set(31, 12, 9999); }, &back);
    EXPECT_EQ(back[0], "'9999-12-31'");
  }
  // The time part is valid here, so the refusal comes from the date part: a DateTime keeps to the
  // same year limit as a Date.
  SMF_FieldMeta stamp(kSmfTypeDateTime, "dt", format("D"));
  XPK_Exception e = catchError([&] {
    encodeAll(stamp, 1, [&](SMF_Field& field, int) {
      SMF_DateTimeField& dt = static_cast<SMF_DateTimeField&>(field);
      dt.datePart().set(1, 1, 10000);
      dt.timePart().set(12, 0, 0);
    });
  });
  EXPECT_STREQ(e.getType(), "DatabaseError");
}

TEST(SmfCalendarCodec, TimeChunks) {
  SMF_FieldMeta meta(kSmfTypeTime, "t", {});
  const int hm[][3] = {{10, 0, 0}, {10, 0, 0}, {11, 30, 15}};
  auto bytes = encodeAll(meta, 3, [&](SMF_Field& f, int i) { static_cast<SMF_TimeField&>(f).set(hm[i][0], hm[i][1], hm[i][2]); });
  // An entry is a run count, hour, minute and second. 10:00:00 twice gives 02 0A 00 00, and
  // 11:30:15 gives 01 0B 1E 0F. A chunk is eight such entries, so the two used here are followed
  // by zeros up to 32 bytes.
  auto expected = hexBytes("02 0A 00 00 01 0B 1E 0F");
  expected.resize(32, 0);
  EXPECT_EQ(bytes, expected);
  // Nine distinct times: a full chunk of eight, then a second chunk with the ninth.
  bytes = encodeAll(meta, 9, [](SMF_Field& f, int i) { static_cast<SMF_TimeField&>(f).set(i, 0, 0); });
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(prefix(bytes, 8), hexBytes("01 00 00 00 01 01 00 00"));
  // Byte 28 is 7 * 4, the last entry of the first chunk (hour 7); byte 32 opens the second chunk
  // with hour 8. Nothing lies between the two chunks.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 28, bytes.begin() + 36), hexBytes("01 07 00 00 01 08 00 00"));
}

TEST(SmfCalendarCodec, DecodersRejectIllegalData) {
  // In the date rows 20 is day 32, 0D is month 13, and 10 27 is year 0x2710, or 10000. In the time
  // row 01 is the run count and 19 is hour 25.
  struct Case {
    const char* key;
    int type;
    const char* bytes;
    const char* message;
  } cases[] = {{"FSAD", kSmfTypeDate, "20 01 D6 07", "Date decoder has detected illegal day data"},
               {"FSAD", kSmfTypeDate, "01 0D D6 07", "Date decoder has detected illegal month data"},
               {"FSAD", kSmfTypeDate, "01 01 10 27", "Date decoder has detected illegal year data"},
               {"GSAD", kSmfTypeTime, "01 19 00 00", "Time decoder has detected illegal data"},
               {"ISBD", kSmfTypeTree, "01 81 01 41 C0 40", "Field decoder has detected illegal data"}};
  for (const auto& c : cases) {
    auto raw = hexBytes(c.bytes);
    // Zeros fill the data to 32 bytes, the size of a time chunk, so that the decoder meets the
    // illegal value and does not fail first for want of bytes.
    raw.resize(32, 0);
    SMF_OMemoryStream out;
    SMF_EncoderStream stream;
    stream.open(true, 4096, out);
    // The bytes go straight into the stream, because an encoder would empty or refuse such values
    // and they would never reach the decoder.
    stream.write(raw.data(), raw.size());
    stream.close();
    SMF_IMemoryStream in(out.bytes());
    SMF_DecoderStream decoder(in);
    decoder.open(stream.getHeaderOffset());
    auto fieldDecoder = SMF_FieldDecoderFactory::create(c.key);
    fieldDecoder->setStream(&decoder);
    SMF_FieldMeta meta(c.type, "c", {});
    auto field = SMF_CreateField(meta, nullptr);
    smftest::expectDatabaseError([&] { fieldDecoder->decodeValue(*field); }, c.message, "Corruption");
  }
}

// ---- Flag and tree codecs ----------------------------------------------------------------------

TEST(SmfCalendarCodec, FlagExamples) {
  SMF_FieldMeta meta(kSmfTypeFlag, "f", {{"SN", SMF_Value::ofText("a;b;c")}, {"Format", SMF_Value::ofText("D")}});
  const uint8_t values[] = {5, 5, 3, 5};
  auto bytes = encodeAll(meta, 4, [&](SMF_Field& f, int i) { static_cast<SMF_FlagField&>(f).bytes()[0] = values[i]; });
  // The values 5, 5, 3, 5 become a run of two that defines slot 0 as 05, a run of one that defines
  // slot 1 as 03, and a run of one that reuses slot 0. Unlike the date dictionary, this output has
  // no zeros after it.
  EXPECT_EQ(bytes, hexBytes("02 80 05 01 81 03 01 00"));
  SMF_FieldMeta plain(kSmfTypeFlag, "f", {{"SN", SMF_Value::ofText("a;b;c")}});
  EXPECT_EQ(encodeAll(plain, 2, [&](SMF_Field& f, int i) { static_cast<SMF_FlagField&>(f).bytes()[0] = values[i + 1]; }),
            hexBytes("05 03"));
  // Nine names take two value bytes per record.
  SMF_FieldMeta nine(kSmfTypeFlag, "f", {{"SN", SMF_Value::ofText("a;b;c;d;e;f;g;h;i")}, {"Format", SMF_Value::ofText("D")}});
  bytes = encodeAll(nine, 2, [](SMF_Field& f, int i) { static_cast<SMF_FlagField&>(f).setBit(8, i == 0); });
  // Bit 8 is the lowest bit of the second value byte, so the first record's value is 00 01 and the
  // second's 00 00.
  EXPECT_EQ(bytes, hexBytes("01 80 00 01 01 81 00 00"));
}

void setPath(SMF_Field& f, std::initializer_list<const char*> names) {
  auto& tree = static_cast<SMF_TreeField&>(f);
  // append() adds to the path already in the field, so without clear() each path would continue
  // the one before it.
  tree.clear();
  for (const char* n : names) tree.append(n);
}

TEST(SmfCalendarCodec, TreeExample) {
  SMF_FieldMeta meta(kSmfTypeTree, "p", {});
  auto bytes = encodeAll(meta, 3, [](SMF_Field& f, int i) {
    if (i < 2) setPath(f, {"C:", "dir", "a"});
    else setPath(f, {"C:", "dir", "b"});
  });
  // A new name is written as its slot with the high bit set, its length and its text: 81 02 43 3A
  // puts "C:" in slot 1, 82 puts "dir" in slot 2 and 83 puts "a" in slot 3. The third path spells
  // out just its new name, "b", as slot 4.
  EXPECT_EQ(bytes, hexBytes("02 81 02 43 3A 80 02 82 03 64 69 72 83 01 61 01 01 81 02 02 84 01 62"));
}

TEST(SmfCalendarCodec, TreeRecordsOfEmptyAndRootOnlyPaths) {
  SMF_FieldMeta meta(kSmfTypeTree, "p", {});
  // Two empty paths, then a root twice (not a run: the run of C: is two), then another root.
  auto bytes = encodeAll(meta, 5, [](SMF_Field& f, int i) {
    if (i < 2) setPath(f, {});
    else if (i < 4) setPath(f, {"C:"});
    else setPath(f, {"D:"});
  });
  // The leading 02 00 stands for the two empty paths, which define no name. C: therefore still
  // gets slot 1, and D: the next one, 82.
  EXPECT_EQ(bytes, hexBytes("02 00 02 81 02 43 3A 80 00 01 82 02 44 3A 00"));
}

TEST(SmfCalendarCodec, TreeNamesOverflowIntoSlotZero) {
  SMF_FieldMeta meta(kSmfTypeTree, "p", {});
  std::vector<std::string> back;
  // 119 short roots fill slots 1..119; every further new root goes through slot 0 each time.
  auto bytes = encodeAll(meta, 122, [](SMF_Field& f, int i) {
    auto& tree = static_cast<SMF_TreeField&>(f);
    tree.clear();
    // Values 0 to 120 are the distinct roots r0 to r120. The last value asks for r119 once more,
    // after r120 has taken slot 0 from it.
    tree.append(i < 121 ? "r" + std::to_string(i) : std::string("r119"));
  }, &back);
  EXPECT_EQ(back.back(), "['r119']");
  auto count = [&](const std::string& name) {
    // The pattern is a definition in slot 0: the byte 0x80, the name's length and its text. A name
    // defined in another slot has a different first byte and is not counted.
    std::vector<uint8_t> pattern = {0x80, static_cast<uint8_t>(name.size())};
    pattern.insert(pattern.end(), name.begin(), name.end());
    int found = 0;
    // The step after a hit moves the search past the start of that match; without it the same
    // place would be found forever.
    for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), pattern.begin(), pattern.end())) != bytes.end(); ++it) ++found;
    return found;
  };
  EXPECT_EQ(count("r119"), 2);  // defined in slot 0, overwritten by r120, defined again
  EXPECT_EQ(count("r120"), 1);
  EXPECT_EQ(count("r118"), 0);  // slot 119: 0x80 | 119
}

// ---- Values ------------------------------------------------------------------------------------

// The text forms pad and widen as printf's "%04i" and "%02i" do, whatever the field holds
// (negative parts too).
TEST(SmfCalendarValue, TextFormsAreThoseOfPrintf) {
  SMF_FieldMeta dm(kSmfTypeDate, "d", {}), tm(kSmfTypeTime, "t", {}), xm(kSmfTypeDateTime, "x", {});
  SMF_DateField date(dm, nullptr);
  SMF_TimeField time(tm, nullptr);
  SMF_DateTimeField dt(xm, nullptr);
  const int values[][3] = {{0, 0, 0}, {1, 2, 3}, {9, 10, 99}, {31, 12, 9999}, {100, 255, 65535}, {7, 1, 12345}};
  for (const auto& v3 : values) {
    char want[96];
    SMF_Value v;
    int y, mo, d, h, mi, se;
    date.set(v3[0], v3[1], v3[2]);
    date.asString(dm, v);
    // The expected text is built from the parts the field reports, not from the numbers passed to
    // set(). If set() narrows a large number such as 65535, both sides still speak of the stored
    // value.
    date.asYMDHMS(y, mo, d, h, mi, se);
    std::snprintf(want, sizeof want, "%04i-%02i-%02i", y, mo, d);
    EXPECT_EQ(v.text, want);
    time.set(v3[0], v3[1], v3[2] % 256);
    time.asString(tm, v);
    time.asYMDHMS(y, mo, d, h, mi, se);
    std::snprintf(want, sizeof want, "%02i:%02i:%02i", h, mi, se);
    EXPECT_EQ(v.text, want);
    // A list gives year, month, day, hour, minute, second, so the first three run the other way
    // round from the arguments of SMF_DateField::set().
    dt.assignObject(SMF_Value::ofList({SMF_Value::ofInt(v3[2]), SMF_Value::ofInt(v3[1]), SMF_Value::ofInt(v3[0]),
                                       SMF_Value::ofInt(v3[0]), SMF_Value::ofInt(v3[1]), SMF_Value::ofInt(v3[2] % 60)}));
    dt.asYMDHMS(y, mo, d, h, mi, se);
    dt.asString(xm, v);
    std::snprintf(want, sizeof want, "%04i-%02i-%02i %02i:%02i:%02i", y, mo, d, h, mi, se);
    EXPECT_EQ(v.text, want);
  }
}

TEST(SmfCalendarValue, TextForms) {
  SMF_FieldMeta dm(kSmfTypeDate, "d", {}), tm(kSmfTypeTime, "t", {}), xm(kSmfTypeDateTime, "x", {});
  SMF_DateField date(dm, nullptr);
  SMF_TimeField time(tm, nullptr);
  SMF_DateTimeField dt(xm, nullptr);
  SMF_Value v;
  date.set(19, 6, 2006);
  date.asString(dm, v);
  EXPECT_EQ(v.text, "2006-06-19");
  date.clear();
  date.asString(dm, v);
  EXPECT_EQ(v.text, "0000-00-00");
  time.set(7, 5, 3);
  time.asString(tm, v);
  EXPECT_EQ(v.text, "07:05:03");
  dt.assignUTF8("2006-06-19 11:47:22");
  dt.asString(xm, v);
  EXPECT_EQ(v.text, "2006-06-19 11:47:22");
  dt.assignObject(SMF_Value::ofList({SMF_Value::ofInt(2001), SMF_Value::ofInt(2), SMF_Value::ofInt(3), SMF_Value::ofInt(4),
                                     SMF_Value::ofInt(5), SMF_Value::ofInt(6)}));
  dt.asString(xm, v);
  EXPECT_EQ(v.text, "2001-02-03 04:05:06");
  // A list must supply all the parts: one of a single number is an IndexError and is not taken as
  // a count of seconds, as a plain integer is.
  EXPECT_STREQ(catchError([&] { dt.assignObject(SMF_Value::ofList({SMF_Value::ofInt(1)})); }).getType(), "IndexError");
  EXPECT_STREQ(catchError([&] { time.assignUTF8("10:00:00"); }).getType(), "NotImplementedError");
  date.assignUTF8("2006-06");  // a short text gives what it has
  date.asString(dm, v);
  EXPECT_EQ(v.text, "2006-06-00");
  // The nines are there to be overwritten. The field still holds 07:05:03, since the refused
  // assignUTF8 above left it alone, and that gives 7 * 10000 + 5 * 100 + 3 = 70503.
  int y, mo, d, h = 9, mi = 9, s = 9;
  time.asYMDHMS(y, mo, d, h, mi, s);
  EXPECT_EQ(h * 10000 + mi * 100 + s, 70503);
  bool mask[6];
  // The mask tells which of the six parts the type has: a time has no year but does have seconds.
  time.maskYMDHMS(mask[0], mask[1], mask[2], mask[3], mask[4], mask[5]);
  EXPECT_FALSE(mask[0]);
  EXPECT_TRUE(mask[5]);
}

TEST(SmfCalendarValue, SecondsCoverTheWholeCalendar) {
  SMF_FieldMeta dm(kSmfTypeDate, "d", {}), xm(kSmfTypeDateTime, "x", {});
  SMF_DateField date(dm, nullptr);
  SMF_DateTimeField dt(xm, nullptr);
  // Round trips through localtime: integer -> date -> seconds, for instants far past 2030.
  for (int64_t seconds : {int64_t{86400 * 365}, int64_t{1150000000}, int64_t{2000000000}, int64_t{4102444800},
                          int64_t{253402214400}}) {
    // The largest value is 9999-12-31 00:00 UTC. Local time stays within year 9999 in whichever
    // zone the test runs, and a later year would be beyond what a date can store.
    dt.assignObject(SMF_Value::ofInt(seconds));
    int64_t back = 0;
    dt.asI64(xm, back);
    EXPECT_EQ(back, seconds);
    // asI32 keeps the low 32 bits and does not clamp: 4102444800 comes back as 4102444800 -
    // 4294967296 = -192522496.
    EXPECT_EQ(dt.asI32(), static_cast<int32_t>(static_cast<uint32_t>(seconds)));
    date.assignObject(SMF_Value::ofInt(seconds));
    date.asI64(dm, back);
    // A date drops the time of day, so it gives back the start of the local day. That can lie
    // almost a day earlier, and the extra 3600 allows for the 25-hour day on which summer time
    // ends.
    EXPECT_LE(back, seconds);
    EXPECT_GT(back, seconds - 86400 - 3600);
  }
  // Zero seconds mean the empty date, not 1970-01-01, and the empty date gives zero back.
  date.assignObject(SMF_Value::ofInt(0));
  SMF_Value v;
  date.asString(dm, v);
  EXPECT_EQ(v.text, "0000-00-00");
  int64_t zero = 1;
  date.asI64(dm, zero);
  EXPECT_EQ(zero, 0);
}

TEST(SmfCalendarValue, FlagNames) {
  SMF_FieldMeta meta(kSmfTypeFlag, "f", {{"SN", SMF_Value::ofText("R;H;S")}});
  SMF_FlagField flags(meta, nullptr);
  const auto& data = flags.data();
  EXPECT_EQ(data.shortNames(), (std::vector<std::string>{"R", "H", "S"}));
  EXPECT_TRUE(data.longNames().empty());
  EXPECT_EQ(data.byteCount(), 1);
  flags.setBit(0, true);
  flags.setBit(2, true);
  SMF_Value v;
  flags.asString(meta, v);
  EXPECT_EQ(v.text, "R,S");
  // The text comes out in bit order, not in the order assigned, and the unknown name X is dropped
  // without an error.
  flags.assignUTF8("S,R,X");
  flags.asString(meta, v);
  EXPECT_EQ(v.text, "R,S");
  // Names match by case, so "r" finds nothing. The empty result also shows that an assignment
  // first clears the bits set before it.
  flags.assignUTF8("r");
  flags.asString(meta, v);
  EXPECT_EQ(v.text, "");
  // An empty short name keeps its place in the list, so the text names the bits it had.
  struct Empty {
    std::vector<int> bits;
    const char* text;
  } empties[] = {{{1, 2}, ",S"}, {{0, 1}, "R,"}, {{0, 1, 2}, "R,,S"}, {{1}, ""}, {{2}, "S"}};
  SMF_FieldMeta gap(kSmfTypeFlag, "f", {{"SN", SMF_Value::ofText("R;;S")}});
  for (const Empty& e : empties) {
    SMF_FlagField f(gap, nullptr);
    for (int b : e.bits) f.setBit(b, true);
    f.asString(gap, v);
    EXPECT_EQ(v.text, e.text);
  }
  // The size grows one name before a byte is full, at 7 and at 15 names. (names + 1) / 8 + 1 fits
  // each row: 6 names give 1, 7 give 2, and 126 give 127 / 8 + 1 = 16.
  struct Count {
    int names;
    int bytes;
  } counts[] = {{0, 1}, {6, 1}, {7, 2}, {8, 2}, {14, 2}, {15, 3}, {126, 16}};
  for (const auto& c : counts) {
    std::string sn;
    for (int i = 0; i < c.names; ++i) sn += (i ? ";n" : "n") + std::to_string(i);
    SMF_FieldMeta m(kSmfTypeFlag, "f", {{"SN", SMF_Value::ofText(sn)}});
    EXPECT_EQ(SMF_FlagData(m).byteCount(), c.bytes) << c.names;
  }
  std::string tooMany;
  // One name more than the 126 accepted above would need a 17th byte, and is refused.
  for (int i = 0; i < 127; ++i) tooMany += (i ? ";n" : "n") + std::to_string(i);
  SMF_FieldMeta wide(kSmfTypeFlag, "f", {{"SN", SMF_Value::ofText(tooMany)}});
  EXPECT_STREQ(catchError([&] { SMF_FlagData data(wide); }).getType(), "DatabaseError");
}

TEST(SmfCalendarValue, OlderFlagNameCodes) {
  SMF_FieldMeta meta(kSmfTypeFlag, "f",
                     {{"C", SMF_Value::ofInt(2)}, {"S0.", SMF_Value::ofText("0142:60:0003")}, {"S1.", SMF_Value::ofText("01420001")},
                      {"L0.", SMF_Value::ofText("0147:60:0011")}, {"L1.", SMF_Value::ofText("bogus")}});
  // C gives the number of flags, and S and L with an index give the short and long name of each. A
  // code that is malformed or not known becomes an empty name, so the later names keep their bit
  // positions.
  SMF_FlagData data(meta);
  EXPECT_EQ(data.shortNames(), (std::vector<std::string>{"ExecuteOnly", ""}));
  EXPECT_EQ(data.longNames(), (std::vector<std::string>{"Read", ""}));
  EXPECT_EQ(SMF_FlagBuiltInName("0111:60:0019"), "Temporary");
  EXPECT_EQ(SMF_FlagBuiltInName("0070:30:0003"), "Hidden");
  EXPECT_EQ(SMF_FlagBuiltInName("0603:60:0021"), "Deleted By");
  EXPECT_EQ(SMF_FlagBuiltInName("0603:60:0011"), "");
  // C promises one flag but there is no S0. tag. A missing tag is an error, where an unreadable
  // code is merely an empty name.
  SMF_FieldMeta missing(kSmfTypeFlag, "f", {{"C", SMF_Value::ofInt(1)}});
  EXPECT_STREQ(catchError([&] { SMF_FlagData d(missing); }).getType(), "KeyError");
}

TEST(SmfCalendarValue, TreePaths) {
  SMF_FieldMeta plain(kSmfTypeTree, "p", {});
  SMF_TreeField tree(plain, nullptr);
  SMF_Value v;
  tree.assignUTF8("a.b.c");
  tree.asString(plain, v);
  // Without R set to "T" the value lists the components last first; with it, as below, they keep
  // the order of the text.
  EXPECT_EQ(SMF_ValueRepr(v), "['c', 'b', 'a']");
  SMF_FieldMeta reversed(kSmfTypeTree, "p", {{"R", SMF_Value::ofText("T")}});
  SMF_TreeField rtree(reversed, nullptr);
  rtree.assignUTF8("a.b.c");
  rtree.asString(reversed, v);
  EXPECT_EQ(SMF_ValueRepr(v), "['a', 'b', 'c']");
  // A separator ends a component, so one at the very end adds nothing: "a." has one and "." has
  // one, which is empty. Leading and doubled separators do count: ".a" has two and "a..b" three.
  struct Cut {
    const char* text;
    int count;
  } cuts[] = {{".a", 2}, {"a.", 1}, {"", 0}, {"a..b", 3}, {".", 1}};
  for (const auto& c : cuts) {
    tree.assignUTF8(c.text);
    EXPECT_EQ(tree.count(), c.count) << c.text;
  }
  tree.assignUTF8(".a");
  // The components are held in the order of the text even for a field that is not reversed;
  // asString is where the order turns.
  EXPECT_EQ(tree.component(0), "");
  // 64 components are the most a path takes, and the 65th throws, from a list as well as from
  // text.
  std::vector<SMF_Value> names(64, SMF_Value::ofText("n"));
  tree.assignObject(SMF_Value::ofList(names));
  EXPECT_EQ(tree.count(), 64);
  names.push_back(SMF_Value::ofText("n"));
  EXPECT_STREQ(catchError([&] { tree.assignObject(SMF_Value::ofList(names)); }).getType(), "RuntimeError");
  EXPECT_STREQ(catchError([&] { tree.assignObject(SMF_Value::ofInt(3)); }).getType(), "TypeError");
  EXPECT_STREQ(catchError([&] { tree.assignObject(SMF_Value::ofList({SMF_Value::ofInt(3)})); }).getType(), "TypeError");
  std::string deep;
  // The 65 separators make exactly 65 components, because the last one opens no further component.
  for (int i = 0; i < 65; ++i) deep += "x.";
  EXPECT_STREQ(catchError([&] { tree.assignUTF8(deep.c_str()); }).getType(), "RuntimeError");
}

TEST(SmfCalendarValue, TreeTagsTakeTheValueFormAndKeepTheStoredForm) {
  SMF_FieldMeta meta(kSmfTypeTree, "p", {{"R", SMF_Value::ofText("F")}, {"S", SMF_Value::ofText("/")}});
  SMF_TreeField tree(meta, nullptr);
  EXPECT_EQ(SMF_TagsRepr(meta.tags()), "{'R': 'T', 'S': '.'}");
  EXPECT_EQ(SMF_TagsRepr(meta.storedTags()), "{'R': 'F', 'S': '/'}");
  // The field follows the stored tags, 'F' and '/', and not the ones tags() reports. Code that
  // took the separator from tags() would split paths at the wrong character.
  EXPECT_FALSE(tree.data().reversed());
  EXPECT_EQ(tree.data().separator(), '/');
}

}  // namespace
