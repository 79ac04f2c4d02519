// xpl/smf/smf_codecs_calendar.cpp — the Date, Time, DateTime, Flag and Tree codecs.
//
//   KEY   BYTES (examples)
//   FS    day, month, year LE                        2006-06-19: 13 06 D6 07
//   FD    count, slot | 0x80|slot + date; chunks     19,19,20,19 June 2006: 02 80 13 06 D6 07
//                                                    01 81 14 06 D6 07  01 00  (+ padding)
//   GS    32-byte chunks of 8 (count, h, m, s)       10:00:00 x2, 11:30:15: 02 0A 00 00 01 0B 1E 0F
//   JD    a Date (FD) and a Time (GS) part; Gen B gives each part a column header of its own,
//         found through the options {'Dates': offset, 'Times': offset}
//   HS    the value's n bytes
//   HD    count, slot | 0x80|slot + n bytes          05,05,03,05 (n=1): 02 80 05  01 81 03  01 00
//   IS    count, 0 (no components) | root ref, branch ref; refs: slot or 0x80|slot + definition
//         C:/dir/a x2, C:/dir/b: 02 81 02 43 3A 80 02 82 03 64 69 72 83 01 61
//                                01 01 81 02 02 84 01 62
// Run counts are corrected in place (HD, IS) or live in the chunk buffer (FD, GS).
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Turns date, time, date-time, flag and tree field values into column bytes and back, in encoder
// and decoder pairs that keep matching state. The compact forms join equal neighbours into counted
// runs, and the date, flag and tree ones also number earlier values in slots that later records
// refer to. A decoder must therefore read the records in order, even for rows that are skipped,
// since a skipped record may define a slot needed later. Encoders end the open run and forget
// their slots in restart(), and decoders drop the current run in reset(). The date-time codec
// stores nothing of its own kind: it drives a date codec and then a time codec for each value.
constexpr const char kSmfCalendarSource[] = "smf_codecs_calendar";
// A slot number takes seven bits (0 to 127), which leaves the top bit of the byte free to mark
// that a definition follows: 0x81 defines slot 1, 0x01 refers to it.
constexpr int kSlots = 128;
// Counts are stored in one byte, so this must stay below 256. A run of 600 equal values becomes
// records of 250, 250 and 100.
constexpr int kCalendarRunLimit = 250;
constexpr int kShortNameSlots = 119;   //!< 1..119: names shorter than 64 bytes
constexpr size_t kLongNameBytes = 64;  //!< 120..127: names of 64 bytes or more
// Components a branch may have besides the root; readRecord rejects a larger count before it fills
// the component array.
constexpr int kMaxBranch = 63;

//! Chooses a slot among [first, last] by use stamps: the first never-used one, else the least
//! recently used.
template <typename Used, typename Stamps>
int chooseSlot(const Used& used, const Stamps& stamps, int first, int last) {
  for (int i = first; i <= last; ++i)
    if (!used[static_cast<size_t>(i)]) return i;
  // Reached only when the whole range is in use. The comparison is strict, so equal stamps keep
  // the lowest slot: stamps 7, 3, 3 pick the second one.
  int chosen = first;
  for (int i = first + 1; i <= last; ++i)
    if (stamps[static_cast<size_t>(i)] < stamps[static_cast<size_t>(chosen)]) chosen = i;
  return chosen;
}

// ==== Date ======================================================================================

struct DateBytes {
  // Holds a date in its stored byte order, so the same four bytes serve for writing, for comparing
  // and as the index key.
  uint8_t b[4];
  bool operator==(const DateBytes& o) const { return std::memcmp(b, o.b, 4) == 0; }
};

// Normalises the caller's field in place, which is why it takes a non-const reference. The year is
// split low byte first: 2006 is 0x07D6 and gives D6 07.
DateBytes bytesOf(SMF_DateField& date) {
  date.normalise();  // (a year above 9999 the date encoders refuse before this)
  DateBytes out;
  out.b[0] = static_cast<uint8_t>(date.day());
  out.b[1] = static_cast<uint8_t>(date.month());
  out.b[2] = static_cast<uint8_t>(date.year() & 0xFF);
  out.b[3] = static_cast<uint8_t>(date.year() >> 8);
  return out;
}

// Range checks shared by both date decoders. Each part is tested by itself against its upper
// limit, so a day or month of 0 passes.
class DateChecks : public SMF_FieldDecoder {
 protected:
  uint8_t checkDay(uint8_t d) const {
    if (d > 31) corrupt(__LINE__, "Date decoder has detected illegal day data");
    return d;
  }
  uint8_t checkMonth(uint8_t m) const {
    if (m > 12) corrupt(__LINE__, "Date decoder has detected illegal month data");
    return m;
  }
  int checkYear(uint8_t lo, uint8_t hi) const {
    // The shift binds tighter than the or: D6 and 07 give 0xD6 | 0x0700 = 2006.
    const int y = lo | hi << 8;
    if (y > 9999) corrupt(__LINE__, "Date decoder has detected illegal year data");
    return y;
  }
};

// The stored year has room for 65535, but readers accept 0 to 9999 only; a later year would be
// lost (or make the file unreadable), so the write refuses it.
class SMF_DateEncoderBase : public SMF_FieldEncoder {
 protected:
  // The key passed up holds the letters of the decoder class that reads the bytes back, not those
  // of the encoder: SMF_Date_FDAE passes FDAD.
  explicit SMF_DateEncoderBase(const char* key) : SMF_FieldEncoder(key) {}
  // Gate for both date encoders: the year is tested before any byte is written, so a refused value
  // leaves no partial record behind. The file name in the error stays empty when no stream has
  // been set yet.
  DateBytes storable(SMF_Field& field) {
    SMF_DateField& date = static_cast<SMF_DateField&>(field);
    if (date.year() > 9999) {
      XPK_Trace trace;
      trace.addNumber("year", date.year());
      SMF_RaiseDatabaseError(kSmfCalendarSource, __LINE__, kSmfErrorRuntime, m_data != nullptr ? m_data->fileName() : "",
                             XPK_EditionText("The date encoder cannot store the year $year (years 0 to 9999 only)",
                                             "The date encoder cannot store the year %(year)i (years 0 to 9999 only)"));
    }
    return bytesOf(date);
  }
};

// Fixed four bytes per value with no runs or slots, so a value can be read without knowing those
// before it.
class SMF_Date_FSAE : public SMF_DateEncoderBase {
 public:
  SMF_Date_FSAE() : SMF_DateEncoderBase("FSAD") {}
  void encodeValue(SMF_Field& field) override {
    const DateBytes b = storable(field);
    data().write(b.b, 4);
  }
};
class SMF_Date_FSAD : public DateChecks {
 public:
  void decodeValue(SMF_Field& field) override {
    uint8_t b[4];
    data().readExactly(b, 4);
    const int day = checkDay(b[0]);
    const int month = checkMonth(b[1]);
    static_cast<SMF_DateField&>(field).set(day, month, checkYear(b[2], b[3]));
  }
};

class SMF_Date_FDAE : public SMF_DateEncoderBase {
 public:
  // The index array has no initialiser of its own and must start at -1, because a zero would read
  // as an entry for slot 0.
  SMF_Date_FDAE() : SMF_DateEncoderBase("FDAD"), m_chunks(kSmfChunkBytes) { m_index.fill(-1); }
  void restart() override {
    // The buffered chunk has to go out before the state is dropped, as the count of the open run
    // exists only there. Without a stream there is nowhere to flush to.
    if (m_data != nullptr) m_chunks.flush(data());
    m_open = false;
    m_counter = 0;
    m_used.fill(false);
    m_stamps.fill(0);
    m_count = 0;
    m_index.fill(-1);
  }
  // Traced for 19, 19, 20, 19 June: the first date opens a record with count 1 and defines slot 0,
  // the second raises that count to 2, the third defines slot 1, and the fourth finds slot 0
  // through the index and writes just 01 00.
  void encodeValue(SMF_Field& field) override {
    const DateBytes date = storable(field);
    // m_open comes first: after a restart m_countAt and m_slot still hold old values that must not
    // be used. At 250 the test fails, and the same date opens a new record that refers to its
    // slot.
    if (m_open && m_chunks.at(m_countAt) < kCalendarRunLimit && m_dates[static_cast<size_t>(m_slot)] == date) {
      ++m_chunks.at(m_countAt);
      return;
    }
    SMF_EncoderStream& out = data();
    m_chunks.beginRecord(out);
    // Taken after beginRecord and before the put, so that it names the count byte itself, which
    // later repeats raise in the buffer.
    m_countAt = m_chunks.cursor();
    m_chunks.put(out, 1);
    m_open = true;
    ++m_counter;
    // The slots in use are the first m_count (a new date takes the first free one), each date in
    // one of them at most: the index finds it without going through them.
    const uint32_t key = keyOf(date);
    if (const int i = lookup(key); i >= 0) {
      m_stamps[static_cast<size_t>(i)] = m_counter;
      m_slot = i;
      m_chunks.put(out, static_cast<uint8_t>(i));
      return;
    }
    // With all 128 slots taken the least recently used one is overwritten and m_count stays at
    // 128; otherwise the next free slot is taken and m_count grows.
    const bool evicted = m_count == kSlots;
    m_slot = evicted ? chooseSlot(m_used, m_stamps, 0, kSlots - 1) : m_count++;
    m_dates[static_cast<size_t>(m_slot)] = date;
    m_stamps[static_cast<size_t>(m_slot)] = m_counter;
    m_used[static_cast<size_t>(m_slot)] = true;
    m_keys[static_cast<size_t>(m_slot)] = key;
    // A single entry can't just be cleared from a linear-probing table, since a search for a key
    // stored further along would stop at the gap. The index is rebuilt from m_keys instead, which
    // already holds the new key in the reused slot, so the old date drops out.
    if (evicted) {
      m_index.fill(-1);
      for (int i = 0; i < m_count; ++i) insert(m_keys[static_cast<size_t>(i)], i);
    } else {
      insert(key, m_slot);
    }
    m_chunks.put(out, static_cast<uint8_t>(0x80 | m_slot));
    m_chunks.putBytes(out, date.b, 4);
  }

 private:
  static constexpr size_t kIndexSize = 512;  // a power of two, four times the slots
  // The key's value depends on the machine's byte order, which does no harm because it is used
  // only in memory and never written.
  static uint32_t keyOf(const DateBytes& d) {
    uint32_t k;
    std::memcpy(&k, d.b, 4);
    return k;
  }
  // Multiplies modulo 2^32 and keeps the top 9 bits, giving 0 to 511. The 9 must change together
  // with kIndexSize (2^9 = 512).
  static size_t home(uint32_t key) { return (key * 2654435761u) >> (32 - 9); }
  // Returns the slot, or -1 when the probe meets a free entry. The loop has no other end: it
  // relies on at most 128 of the 512 entries being filled.
  int lookup(uint32_t key) const {
    for (size_t h = home(key);; h = (h + 1) & (kIndexSize - 1)) {
      const int s = m_index[h];
      if (s < 0 || m_keys[static_cast<size_t>(s)] == key) return s;
    }
  }
  // The caller must know the key to be absent, as nothing here looks for a duplicate.
  void insert(uint32_t key, int slot) {
    size_t h = home(key);
    while (m_index[h] >= 0) h = (h + 1) & (kIndexSize - 1);
    m_index[h] = static_cast<int16_t>(slot);
  }

  SMF_ChunkWriter m_chunks;
  bool m_open = false;
  size_t m_countAt = 0;
  int m_slot = 0;
  int m_count = 0;  //!< slots in use: the first m_count
  uint64_t m_counter = 0;
  std::array<DateBytes, kSlots> m_dates{};
  std::array<uint32_t, kSlots> m_keys{};
  std::array<uint64_t, kSlots> m_stamps{};
  std::array<bool, kSlots> m_used{};
  std::array<int16_t, kIndexSize> m_index;  //!< slot by date, -1 free (linear probing)
};
class SMF_Date_FDAD final : public DateChecks {
 public:
  SMF_Date_FDAD() : m_chunks(kSmfChunkBytes) {}
  // With no values left in the run, the next call starts by reading a new record.
  void reset() override {
    m_remaining = 0;
    m_slot = 0;
    m_chunks.reset();
  }
  // skipValue does all the reading and leaves m_slot on the current date, so every row of a run is
  // served from the same slot.
  void decodeValue(SMF_Field& field) override {
    skipValue(field);
    const DateBytes& d = m_dates[static_cast<size_t>(m_slot)];
    static_cast<SMF_DateField&>(field).set(d.b[0], d.b[1], d.b[2] | d.b[3] << 8);
  }
  // Skipping still has to read the record and store its date, because later records may refer to
  // the slot by number alone.
  void skipValue(SMF_Field&) override {
    if (m_remaining > 0) {
      --m_remaining;
      return;
    }
    int count;
    uint8_t s;
    // Six bytes is the longest record: count, slot and a four-byte date.
    if (m_chunks.available() >= 6) {
      // The whole record lies in the chunk in hand (a count, a slot, maybe a date): read it in
      // place rather than a byte at a time.
      const uint8_t* p = m_chunks.bytes();
      count = p[0];
      s = p[1];
      // The low seven bits are the slot and the top bit says that a date follows: 0x81 defines
      // slot 1 and uses it at once.
      m_slot = s & 0x7F;
      if (s >= 0x80) {
        DateBytes& d = m_dates[static_cast<size_t>(m_slot)];
        d.b[0] = checkDay(p[2]);
        d.b[1] = checkMonth(p[3]);
        d.b[2] = p[4];
        d.b[3] = p[5];
        checkYear(d.b[2], d.b[3]);
        m_chunks.advance(6);
      } else {
        m_chunks.advance(2);
      }
    } else {
      // Near the end of a chunk the record may be shorter than six bytes, so it is read byte by
      // byte and nothing past its own length is asked for.
      count = next();
      s = next();
      m_slot = s & 0x7F;
      if (s >= 0x80) {
        DateBytes& d = m_dates[static_cast<size_t>(m_slot)];
        d.b[0] = checkDay(next());
        d.b[1] = checkMonth(next());
        d.b[2] = next();
        d.b[3] = next();
        checkYear(d.b[2], d.b[3]);
      }
    }
    // The record's first value is the one being handled now, hence the minus one; a count of 0 is
    // treated like 1.
    m_remaining = count > 0 ? count - 1 : 0;
  }

 private:
  uint8_t next() { return m_chunks.get(data()); }
  SMF_ChunkReader m_chunks;
  int m_remaining = 0;
  int m_slot = 0;
  std::array<DateBytes, kSlots> m_dates{};
};

// ==== Time ======================================================================================

class SMF_Time_GSAE : public SMF_FieldEncoder {
 public:
  SMF_Time_GSAE() : SMF_FieldEncoder("GSAD") {}
  // Completes a partly filled chunk. Before the first value m_chunkAt is -1 and the stream is not
  // touched.
  void restart() override {
    if (m_chunkAt >= 0) {
      // Zeroes the entries after the current one, so that their count of 0 makes the decoder pass
      // over them. With m_entry at 1, bytes 8 to 31 are cleared.
      std::memset(m_chunk + 4 * (m_entry + 1), 0, static_cast<size_t>(4 * (7 - m_entry)));
      writeChunk();
    }
    // Entry 7 with no chunk open makes the next value start a new chunk.
    m_entry = 7;
    m_chunkAt = -1;
  }
  void encodeValue(SMF_Field& field) override {
    auto& time = static_cast<SMF_TimeField&>(field);
    time.normalise();
    uint8_t* e = m_chunk + 4 * m_entry;
    // The test on m_chunkAt keeps a value from being counted into an entry left in the buffer by a
    // chunk already written. A count of 250 ends the entry, and the same time then gets a new one.
    if (m_chunkAt >= 0 && e[0] < kCalendarRunLimit && e[1] == time.hour() && e[2] == time.minute() && e[3] == time.second()) {
      ++e[0];
      return;
    }
    if (m_entry == 7) {
      if (m_chunkAt >= 0) writeChunk();
      m_chunkAt = data().tell();
      // Reserves the chunk's 32 bytes with whatever the buffer holds; writeChunk later puts the
      // real content there. The place must be taken now because a date part may write to the same
      // stream in the meantime.
      data().write(m_chunk, sizeof m_chunk);
      m_entry = 0;
    } else {
      ++m_entry;
    }
    e = m_chunk + 4 * m_entry;
    e[0] = 1;
    e[1] = static_cast<uint8_t>(time.hour());
    e[2] = static_cast<uint8_t>(time.minute());
    e[3] = static_cast<uint8_t>(time.second());
  }

 private:
  // Goes back to the reserved place and then returns to where the stream stood, so that later
  // writes continue at the end.
  void writeChunk() {
    SMF_EncoderStream& out = data();
    const int64_t back = out.tell();
    out.seek(m_chunkAt);
    out.write(m_chunk, sizeof m_chunk);
    out.seek(back);
  }
  uint8_t m_chunk[32] = {};
  int m_entry = 7;
  int64_t m_chunkAt = -1;
};
class SMF_Time_GSAD final : public SMF_FieldDecoder {
 public:
  // Standing on the last entry with nothing left in it makes the next value load a fresh chunk.
  void reset() override {
    m_entry = 7;
    m_counts[7] = 0;
  }
  void decodeValue(SMF_Field& field) override {
    skipValue(field);
    const uint8_t* e = m_chunk + 4 * m_entry;
    static_cast<SMF_TimeField&>(field).set(e[1], e[2], e[3]);
  }
  //! Moves to the row's entry and counts it; the entry stays current (decodeValue reads it).
  void skipValue(SMF_Field&) override {
    // Entries of count 0 (the unused tail of a chunk) are passed over.
    while (m_counts[static_cast<size_t>(m_entry)] == 0) {
      // Only after the eighth entry is used up does a new chunk get read. For counts 2, 1 and six
      // zeros, the fourth value steps over the zeros and then loads the next chunk.
      if (m_entry == 7) {
        data().readExactly(m_chunk, sizeof m_chunk);
        // All eight entries are checked on loading, those with count 0 included, so decodeValue
        // can use them without further tests.
        for (int i = 0; i < 8; ++i) {
          const uint8_t* e = m_chunk + 4 * i;
          if (e[1] > 24 || e[2] > 60 || e[3] > 60) corrupt(__LINE__, "Time decoder has detected illegal data");
          m_counts[static_cast<size_t>(i)] = e[0];
        }
        m_entry = 0;
      } else {
        ++m_entry;
      }
    }
    --m_counts[static_cast<size_t>(m_entry)];
  }

 private:
  uint8_t m_chunk[32] = {};
  std::array<int, 8> m_counts{};
  int m_entry = 7;
};

// ==== DateTime ==================================================================================

class SMF_DateTime_JDAE : public SMF_FieldEncoder {
 public:
  SMF_DateTime_JDAE() : SMF_FieldEncoder("JDAD") {}
  // The parts are finished as well, since the open run and chunk live in them and not in this
  // class.
  void finish() override {
    SMF_FieldEncoder::finish();
    m_date.finish();
    m_time.finish();
  }
  void restart() override {
    shareStream();
    m_date.restart();
    m_time.restart();
  }
  // Date first, then time. When both share one stream, this order fixes how their chunks are
  // interleaved, and the decoder has to follow it.
  void encodeValue(SMF_Field& field) override {
    shareStream();
    auto& value = static_cast<SMF_DateTimeField&>(field);
    m_date.encodeValue(value.datePart());
    m_time.encodeValue(value.timePart());
  }
  // The parts write their headers first because their offsets go into this column's options, and
  // the options must be set before its own header is written. From here on m_genB stops the parts
  // from being given this encoder's stream.
  void writeFieldHeader(SMF_OStream& file, const SMF_RecordMeta& table, const SMF_FieldMeta& meta) override {
    m_date.writeFieldHeader(file, table, meta);
    m_time.writeFieldHeader(file, table, meta);
    m_genB = true;
    SMF_Value options;
    options.kind = SMF_Value::Kind::dict;
    options.keys = {"Dates", "Times"};
    options.items = {SMF_Value::ofInt(m_date.header()->getOffset()), SMF_Value::ofInt(m_time.header()->getOffset())};
    setOptions(options);
    SMF_FieldEncoder::writeFieldHeader(file, table, meta);
  }
  // Each part runs its own encode(), not just encodeValue(), so that each does its own row
  // handling.
  void encode(SMF_Field& field) override {
    shareStream();
    auto& value = static_cast<SMF_DateTimeField&>(field);
    m_date.encode(value.datePart());
    m_time.encode(value.timePart());
  }

 private:
  //! Gen A: both parts write into the table's shared data stream.
  void shareStream() {
    if (!m_genB && m_data != nullptr) {
      m_date.setDataStream(m_data);
      m_time.setDataStream(m_data);
    }
  }
  bool m_genB = false;
  SMF_Date_FDAE m_date;
  SMF_Time_GSAE m_time;
};
class SMF_DateTime_JDAD : public SMF_FieldDecoder {
 public:
  // For a column with separate parts: the options text must parse to a dict, from which each
  // part's header is found and read.
  void readHeader(SMF_IStream& file, const SMF_HeaderReader& header) override {
    SMF_FieldDecoder::readHeader(file, header);
    SMF_Value options;
    if (!SMF_ValueFromText(optionsText(), options) || !options.isDict())
      SMF_RaiseDatabaseError("smf_codecs_calendar", __LINE__, kSmfErrorCorruption, file.fileName(),
                             "The database has a corrupt header");
    readPart(file, options, "Dates", m_date);
    readPart(file, options, "Times", m_time);
  }
  // Both parts read from the one stream given here, which works only because their values are
  // taken in the order the encoder wrote them.
  void setStream(SMF_DecoderStream* stream) override {
    SMF_FieldDecoder::setStream(stream);
    m_date.setStream(stream);
    m_time.setStream(stream);
  }
  void reset() override {
    m_date.reset();
    m_time.reset();
  }
  void decodeValue(SMF_Field& field) override {
    auto& value = static_cast<SMF_DateTimeField&>(field);
    m_date.decodeValue(value.datePart());
    m_time.decodeValue(value.timePart());
  }
  // Both parts have to be skipped together; moving only one would pair dates with the times of
  // other rows.
  void skipValue(SMF_Field& field) override {
    auto& value = static_cast<SMF_DateTimeField&>(field);
    m_date.skipValue(value.datePart());
    m_time.skipValue(value.timePart());
  }
  void decode(int64_t row, SMF_Field& field) override {
    auto& value = static_cast<SMF_DateTimeField&>(field);
    m_date.decode(row, value.datePart());
    m_time.decode(row, value.timePart());
  }

 private:
  // A missing key raises a KeyError that names it, while an offset that isn't an integer is
  // reported as a corrupt header.
  static void readPart(SMF_IStream& file, const SMF_Value& options, const char* key, SMF_FieldDecoder& part) {
    const SMF_Value* offset = options.find(key);
    if (offset == nullptr) {
      XPK_Trace trace;
      XPK_ThreadGlobal::traceString("key", key);
      throw XPK_Exception("smf_codecs_calendar", __LINE__, "KeyError", "key", key);
    }
    if (!offset->isInt())
      SMF_RaiseDatabaseError("smf_codecs_calendar", __LINE__, kSmfErrorCorruption, file.fileName(),
                             "The database has a corrupt header");
    SMF_HeaderReader reader(file);
    reader.read(offset->integer);
    part.readHeader(file, reader);
  }
  SMF_Date_FDAD m_date;
  SMF_Time_GSAD m_time;
};

// ==== Flag ======================================================================================

class SMF_Flag_HSAE : public SMF_FieldEncoder {
 public:
  SMF_Flag_HSAE() : SMF_FieldEncoder("HSAD") {}
  // No length is stored: the byte count comes from the field, so the reading field must have the
  // same one.
  void encodeValue(SMF_Field& field) override {
    auto& flags = static_cast<SMF_FlagField&>(field);
    data().write(flags.bytes(), static_cast<size_t>(flags.data().byteCount()));
  }
};
class SMF_Flag_HSAD : public SMF_FieldDecoder {
 public:
  void decodeValue(SMF_Field& field) override {
    auto& flags = static_cast<SMF_FlagField&>(field);
    flags.clear();
    data().readExactly(flags.bytes(), static_cast<size_t>(flags.data().byteCount()));
  }
};

using FlagBytes = std::array<uint8_t, kSmfFlagBytes>;

class SMF_Flag_HDAE : public SMF_FieldEncoder {
 public:
  SMF_Flag_HDAE() : SMF_FieldEncoder("HDAD") {}
  void restart() override {
    closeRecord();
    m_counter = 0;
    m_used.fill(false);
    m_stamps.fill(0);
  }
  // Traced for 05, 05, 03, 05 with one byte each: 01 80 05 goes out, the second value only raises
  // m_count, the third makes closeRecord turn the 01 into 02 and then writes 01 81 03, and the
  // fourth finds slot 0 and writes 01 00.
  void encodeValue(SMF_Field& field) override {
    auto& flags = static_cast<SMF_FlagField&>(field);
    const size_t n = static_cast<size_t>(flags.data().byteCount());
    ++m_counter;
    if (m_open && m_count < kCalendarRunLimit && std::memcmp(m_value.data(), flags.bytes(), n) == 0) {
      ++m_count;
      return;
    }
    closeRecord();
    SMF_EncoderStream& out = data();
    m_countAt = out.tell();
    m_count = 1;
    m_open = true;
    std::memcpy(m_value.data(), flags.bytes(), n);
    uint8_t record[2 + kSmfFlagBytes];
    // The count goes out as 1, which is already right for a run of one; closeRecord touches only
    // longer runs.
    record[0] = 1;
    // Slots fill from 0 upwards without gaps, so the first unused one ends the search.
    for (int i = 0; i < kSlots && m_used[static_cast<size_t>(i)]; ++i) {
      if (std::memcmp(m_slots[static_cast<size_t>(i)].data(), flags.bytes(), n) == 0) {
        m_stamps[static_cast<size_t>(i)] = m_counter;
        record[1] = static_cast<uint8_t>(i);
        out.write(record, 2);
        return;
      }
    }
    const int slot = chooseSlot(m_used, m_stamps, 0, kSlots - 1);
    m_slots[static_cast<size_t>(slot)] = m_value;
    m_stamps[static_cast<size_t>(slot)] = m_counter;
    m_used[static_cast<size_t>(slot)] = true;
    record[1] = static_cast<uint8_t>(0x80 | slot);
    std::memcpy(record + 2, flags.bytes(), n);
    out.write(record, 2 + n);
  }

 private:
  // Writes the final count over the 1 stored earlier and returns to the end of the stream. Closing
  // twice is harmless, since m_open is cleared the first time.
  void closeRecord() {
    if (m_open && m_count > 1) {
      SMF_EncoderStream& out = data();
      const int64_t back = out.tell();
      const uint8_t count = static_cast<uint8_t>(m_count);
      out.seek(m_countAt);
      out.write(&count, 1);
      out.seek(back);
    }
    m_open = false;
  }
  bool m_open = false;
  int m_count = 0;
  int64_t m_countAt = 0;
  uint64_t m_counter = 0;
  FlagBytes m_value{};
  std::array<FlagBytes, kSlots> m_slots{};
  std::array<uint64_t, kSlots> m_stamps{};
  std::array<bool, kSlots> m_used{};
};
class SMF_Flag_HDAD final : public SMF_FieldDecoder {
 public:
  void reset() override {
    m_remaining = 0;
    m_slot = 0;
    for (auto& slot : m_slots) slot.fill(0);
  }
  void decodeValue(SMF_Field& field) override {
    skipValue(field);
    auto& flags = static_cast<SMF_FlagField&>(field);
    flags.clear();
    std::memcpy(flags.bytes(), m_slots[static_cast<size_t>(m_slot)].data(), static_cast<size_t>(flags.data().byteCount()));
  }
  // The field is needed even when skipping, because its byte count tells how long a definition is.
  // The definition is stored too, for later references.
  void skipValue(SMF_Field& field) override {
    if (m_remaining > 0) {
      --m_remaining;
      return;
    }
    const size_t n = static_cast<size_t>(static_cast<SMF_FlagField&>(field).data().byteCount());
    SMF_DecoderStream& in = data();
    const int count = in.readByte();
    const uint8_t s = in.readByte();
    m_slot = s & 0x7F;
    if (s >= 0x80) {
      // Cleared first so that bytes beyond the n read stay zero and keep nothing of the slot's
      // former value.
      m_slots[static_cast<size_t>(m_slot)].fill(0);
      in.readExactly(m_slots[static_cast<size_t>(m_slot)].data(), n);
    }
    m_remaining = count > 0 ? count - 1 : 0;
  }

 private:
  int m_remaining = 0;
  int m_slot = 0;
  std::array<FlagBytes, kSlots> m_slots{};
};

// ==== Tree ======================================================================================

class SMF_Tree_ISBE : public SMF_FieldEncoder {
 public:
  SMF_Tree_ISBE() : SMF_FieldEncoder("ISBD") {}
  // The open run is closed before anything is forgotten. Names and branches keep their old
  // contents, which the cleared used flags hide.
  void restart() override {
    closeRecord();
    m_counter = 0;
    m_nameUsed.fill(false);
    m_branchUsed.fill(false);
    m_branchStamps.fill(0);
  }
  void encodeValue(SMF_Field& field) override {
    auto& tree = static_cast<SMF_TreeField&>(field);
    ++m_counter;
    SMF_EncoderStream& out = data();
    // A run grows only while its count byte can still be corrected in place.
    if (m_open && m_count < kCalendarRunLimit && tree.count() == m_previousCount && tree.raw() == m_previous &&
        out.canRewrite(m_countAt)) {
      ++m_count;
      return;
    }
    closeRecord();
    m_countAt = out.tell();
    m_count = 1;
    m_open = true;
    m_previous = tree.raw();
    m_previousCount = tree.count();
    const uint8_t one = 1;
    out.write(&one, 1);
    const int k = tree.count();
    if (k == 0) {
      const uint8_t zero = 0;
      out.write(&zero, 1);
      return;
    }
    // The root is the first component, or the last in a reversed tree; the others keep their
    // order. With k = 3, a reversed tree has root 2 and branch 0, 1, a normal one root 0 and
    // branch 1, 2.
    const bool reversed = tree.data().reversed();
    const int root = reversed ? k - 1 : 0;
    const int first = reversed ? 0 : 1;
    const int m = k - 1;
    // Must come before the names are looked up below: it may fill a slot, and the search has to
    // see the slots as the decoder will have them at this point.
    putName(out, tree.component(root));
    // A branch whose names are all known may already be stored as a whole.
    uint8_t list[kSmfMaxTreeComponents];
    // Stays true for a lone root, where m is 0, so an empty branch can be reused like the others.
    bool known = true;
    for (int i = 0; i < m && known; ++i) {
      const int slot = findName(tree.component(first + i));
      if (slot < 0) known = false;
      else list[i] = static_cast<uint8_t>(slot);
    }
    if (known) {
      for (int b = 0; b < kSlots && m_branchUsed[static_cast<size_t>(b)]; ++b) {
        const auto& stored = m_branches[static_cast<size_t>(b)];
        // Comparing slot numbers is enough, because the decoder turns them into names only when it
        // reads the reference. The length is tested first, and m == 0 avoids a memcmp on an empty
        // vector.
        if (static_cast<int>(stored.size()) == m && (m == 0 || std::memcmp(stored.data(), list, static_cast<size_t>(m)) == 0)) {
          m_branchStamps[static_cast<size_t>(b)] = m_counter;
          const uint8_t ref = static_cast<uint8_t>(b);
          out.write(&ref, 1);
          return;
        }
      }
    }
    // For C:/dir/b after C:/dir/a the names are not all known, so branch 1 is defined: 81 02, then
    // 02 for dir and 84 01 62 for the new b.
    const int b = chooseSlot(m_branchUsed, m_branchStamps, 0, kSlots - 1);
    const uint8_t head[2] = {static_cast<uint8_t>(0x80 | b), static_cast<uint8_t>(m)};
    out.write(head, 2);
    auto& stored = m_branches[static_cast<size_t>(b)];
    stored.clear();
    for (int i = 0; i < m; ++i) stored.push_back(static_cast<uint8_t>(putName(out, tree.component(first + i))));
    m_branchUsed[static_cast<size_t>(b)] = true;
    m_branchStamps[static_cast<size_t>(b)] = m_counter;
  }

 private:
  // Searches slot 0 and both name ranges, unlike putName. It writes nothing, so a branch can be
  // tested before a byte of it goes out.
  int findName(std::string_view name) const {
    for (int i = 0; i < kSlots; ++i)
      if (m_nameUsed[static_cast<size_t>(i)] && m_names[static_cast<size_t>(i)] == name) return i;
    return -1;
  }
  //! Writes a name reference and answers its slot.
  int putName(SMF_EncoderStream& out, std::string_view name) {
    // Names are split by length so that long ones can take up only slots 120 to 127, leaving 1 to
    // 119 to the short ones.
    const bool isLong = name.size() >= kLongNameBytes;
    const int first = isLong ? kShortNameSlots + 1 : 1;
    const int last = isLong ? kSlots - 1 : kShortNameSlots;
    // Slot 0 is the fallback once a range is full, and is then overwritten by each further name.
    // The search starts above it, so a name held there is written out again and a bare 0 is never
    // written as a name reference; after the count, 0 can thus mean a tree without components.
    int slot = 0;
    for (int i = first; i <= last; ++i) {
      // Slots in a range are filled in order and freed only by a restart, so the first unused one
      // proves that the name is not further on.
      if (!m_nameUsed[static_cast<size_t>(i)]) {
        slot = i;
        break;
      }
      if (m_names[static_cast<size_t>(i)] == name) {
        const uint8_t ref = static_cast<uint8_t>(i);
        out.write(&ref, 1);
        return i;
      }
    }
    m_names[static_cast<size_t>(slot)].assign(name);
    m_nameUsed[static_cast<size_t>(slot)] = true;
    const uint8_t ref = static_cast<uint8_t>(0x80 | slot);
    out.write(&ref, 1);
    out.writeString(m_names[static_cast<size_t>(slot)]);
    return slot;
  }
  // Works like the flag encoder's: only a run longer than one needs its count byte rewritten.
  void closeRecord() {
    if (m_open && m_count > 1) {
      SMF_EncoderStream& out = data();
      const int64_t back = out.tell();
      const uint8_t count = static_cast<uint8_t>(m_count);
      out.seek(m_countAt);
      out.write(&count, 1);
      out.seek(back);
    }
    m_open = false;
  }

  bool m_open = false;
  int m_count = 0;
  int64_t m_countAt = 0;
  uint64_t m_counter = 0;
  std::string m_previous;
  int m_previousCount = 0;
  std::array<std::string, kSlots> m_names;
  std::array<bool, kSlots> m_nameUsed{};
  std::array<std::vector<uint8_t>, kSlots> m_branches;
  std::array<bool, kSlots> m_branchUsed{};
  std::array<uint64_t, kSlots> m_branchStamps{};
};

//! Ill-formed UTF-8 is rewritten with escapes: U+10FFF0 followed by "2%02X" per bad byte.
void sanitizeUtf8(std::string& text) {
  // Returns the length of the well-formed character at i, or 0. The lead bytes C0, C1 and F5
  // upwards are refused outright, as no valid UTF-8 contains them.
  auto wellFormedAt = [&](size_t i) -> size_t {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    // A character cut off by the end of the text is ill-formed, and this also keeps the loop below
    // within the string.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return 0;
      cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // Refuses what the lead byte alone can't show: overlong forms (E0 80 80 would be 0), values
    // above U+10FFFF and surrogates (ED A0 80 would be U+D800).
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
  };
  // A first pass only looks, so well-formed text is left untouched and nothing is copied.
  bool clean = true;
  for (size_t i = 0; i < text.size();) {
    const size_t n = wellFormedAt(i);
    if (n == 0) {
      clean = false;
      break;
    }
    i += n;
  }
  if (clean) return;
  std::string out;
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size();) {
    const size_t n = wellFormedAt(i);
    if (n > 0) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    // Only one byte is consumed per escape, so the scan resumes at the very next byte and a valid
    // character after a bad one is kept.
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    // A lone E9 becomes F4 8F BF B0 followed by 2E9. The literal is split because the compiler
    // would otherwise take the 2 as part of the last hex escape.
    out += "\xF4\x8F\xBF\xB0" "2";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  text.swap(out);
}

// Reads tree records for both revisions; the parameter only decides whether names are passed
// through sanitizeUtf8 when they are defined.
template <bool Sanitize>
class TreeDecoder : public SMF_FieldDecoder {
 public:
  void reset() override {
    m_remaining = 0;
    m_hasPrevious = false;
    m_nameUsed.fill(false);
    m_branchUsed.fill(false);
  }
  // Rows within a run rebuild the tree from m_components, which holds copies of the names, so
  // neither the stream nor the slots are consulted.
  void decodeValue(SMF_Field& field) override {
    auto& tree = static_cast<SMF_TreeField&>(field);
    if (m_remaining > 0 && m_hasPrevious) {
      --m_remaining;
    } else {
      readRecord();
    }
    // m_components: root first, then the branch in stored order.
    tree.clear();
    if (m_count == 0) return;
    // Puts the root back where the encoder took it from: in front, or at the end of a reversed
    // tree.
    const bool reversed = tree.data().reversed();
    if (!reversed) tree.append(m_components[0]);
    for (int i = 1; i < m_count; ++i) tree.append(m_components[static_cast<size_t>(i)]);
    if (reversed) tree.append(m_components[0]);
  }

 private:
  void readRecord() {
    SMF_DecoderStream& in = data();
    const int count = in.readByte();
    m_remaining = count > 0 ? count - 1 : 0;
    m_hasPrevious = true;
    m_count = 0;
    const uint8_t r = in.readByte();
    // A bare 0 means no components, and m_count stays 0 for the whole run. A definition of slot 0
    // arrives as 0x80 and goes on below.
    if (r == 0) return;
    setComponent(0, m_names[static_cast<size_t>(nameRef(in, r))]);
    const uint8_t b = in.readByte();
    const int branch = b & 0x7F;
    auto& list = m_branches[static_cast<size_t>(branch)];
    if (b >= 0x80) {
      const uint8_t m = in.readByte();
      if (m > kMaxBranch) corrupt(__LINE__, "Field decoder has detected illegal data");
      list.clear();
      // A redefined branch reads its names as they come (a name slot may be refilled within it).
      for (int i = 0; i < m; ++i) {
        const int slot = nameRef(in, in.readByte());
        list.push_back(static_cast<uint8_t>(slot));
        setComponent(1 + i, m_names[static_cast<size_t>(slot)]);
      }
      m_branchUsed[static_cast<size_t>(branch)] = true;
    } else {
      // A reference to a branch not defined since the last reset is corrupt data; its list may
      // still hold numbers from before the reset.
      if (!m_branchUsed[static_cast<size_t>(branch)]) corrupt(__LINE__, "Field decoder has detected illegal data");
      int i = 1;
      for (uint8_t slot : list) {
        if (!m_nameUsed[slot]) corrupt(__LINE__, "Field decoder has detected illegal data");
        setComponent(i++, m_names[slot]);
      }
    }
  }
  // Copies the name, since its slot may be refilled before the tree is built. Components must be
  // set in ascending order, as each call sets m_count to one past its own index.
  void setComponent(int i, const std::string& name) {
    m_components[static_cast<size_t>(i)].assign(name);
    m_count = i + 1;
  }
  // Resolves one reference, reading the text first when the top bit marks a definition: 82 03 64
  // 69 72 stores dir in slot 2 and returns 2. A plain reference to an unfilled slot is corrupt
  // data.
  int nameRef(SMF_DecoderStream& in, uint8_t ref) {
    const int slot = ref & 0x7F;
    if (ref >= 0x80) {
      std::string& name = m_names[static_cast<size_t>(slot)];
      in.readString(name);
      // Done once at definition, so each later reference to the slot gets the cleaned name without
      // another scan.
      if (Sanitize) sanitizeUtf8(name);
      m_nameUsed[static_cast<size_t>(slot)] = true;
    } else if (!m_nameUsed[static_cast<size_t>(slot)]) {
      corrupt(__LINE__, "Field decoder has detected illegal data");
    }
    return slot;
  }

  int m_remaining = 0;
  bool m_hasPrevious = false;
  int m_count = 0;
  std::array<std::string, kSmfMaxTreeComponents> m_components;
  std::array<std::string, kSlots> m_names;
  std::array<bool, kSlots> m_nameUsed{};
  std::array<std::vector<uint8_t>, kSlots> m_branches;
  std::array<bool, kSlots> m_branchUsed{};
};
class SMF_Tree_ISBD : public TreeDecoder<false> {};
class SMF_Tree_ISAD : public TreeDecoder<true> {};
//! Revision A writes the same bytes; it is registered but never chosen while ISBE exists.
class SMF_Tree_ISAE : public SMF_Tree_ISBE {};

// Gives a new object on each call, which the codecs need because they hold the run and slot state
// of what they are coding.
template <typename T>
std::unique_ptr<SMF_FieldEncoder> makeCalendarEncoder() {
  return std::make_unique<T>();
}
template <typename T>
std::unique_ptr<SMF_FieldDecoder> makeCalendarDecoder() {
  return std::make_unique<T>();
}
}  // namespace

// Hands the codecs to the two factories. The classes sit in an unnamed namespace, so other code
// can reach them only by the names given here, which must match exactly what is looked up.
void SMF_RegisterCalendarCodecs() {
  SMF_FieldDecoderFactory::registerClass("SMF_Date_FDAD", makeCalendarDecoder<SMF_Date_FDAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_Date_FSAD", makeCalendarDecoder<SMF_Date_FSAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_DateTime_JDAD", makeCalendarDecoder<SMF_DateTime_JDAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_Flag_HDAD", makeCalendarDecoder<SMF_Flag_HDAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_Flag_HSAD", makeCalendarDecoder<SMF_Flag_HSAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_Time_GSAD", makeCalendarDecoder<SMF_Time_GSAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_Tree_ISAD", makeCalendarDecoder<SMF_Tree_ISAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_Tree_ISBD", makeCalendarDecoder<SMF_Tree_ISBD>);
  SMF_FieldEncoderFactory::registerClass("SMF_Date_FDAE", makeCalendarEncoder<SMF_Date_FDAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_Date_FSAE", makeCalendarEncoder<SMF_Date_FSAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_DateTime_JDAE", makeCalendarEncoder<SMF_DateTime_JDAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_Flag_HDAE", makeCalendarEncoder<SMF_Flag_HDAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_Flag_HSAE", makeCalendarEncoder<SMF_Flag_HSAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_Time_GSAE", makeCalendarEncoder<SMF_Time_GSAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_Tree_ISAE", makeCalendarEncoder<SMF_Tree_ISAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_Tree_ISBE", makeCalendarEncoder<SMF_Tree_ISBE>);
}
