// xpl/smf/smf_codecs.cpp — the I32, I64 and String codecs.
//
//   KEY   BYTES PER VALUE (examples from the values 1, 2, 300 or "a", "ab", "a")
//   DS    4 little-endian bytes                       01000000 02000000 2C010000
//   DD    slot (0..127) or 0x80|slot + 4 bytes        80 01000000  81 02000000  82 2C010000
//   DM    signed varint, 32-byte chunks               01 02 AC02 (+ padding)
//   DR    count byte + unsigned varint, chunks        01 01  01 02  01 AC02; 251 x 7: FA 07 01 07
//   ES    signed varint (64-bit), chunks
//   AS    stream string                               01 61  02 61 62  01 61
//   AD    slot, or 0x80|slot + stream string          80 01 61  81 02 61 62  00
//   AF    stem length, stem, extension slot, 1 KiB chunks
//         "a.txt" "b.txt" "c":                        01 61 81 03 74 78 74  01 62 01  01 63 00
// Revision A string decoders read text in the OEM code page (437 here) and convert it to UTF-8.
#include "xpl/smf/smf_codec.h"

#include <array>
#include <cstring>
#include <functional>

#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Turns integer and string field values into bytes and back; each encoder passes its base the key
// of the decoder that reads its output. encodeValue writes either straight to the data stream
// (plain, dictionary) or through a SMF_ChunkWriter (varint, run length, file name), and
// decodeValue takes the mirror path. Dictionary and run state lives in the codec object and
// depends on the rows since the last restart. So restart() and reset() must fall on the same row,
// and the rows between must be decoded or skipped in order. SMF_RegisterCodecs makes the classes
// known to the factories.
constexpr const char* kSmfCodecsSource = "smf_codecs";
// A slot number has to fit in seven bits, because the eighth bit of the same byte says that a new
// value follows.
constexpr int kDictionarySlots = 128;
// The run counter is a single byte in the chunk buffer, so this limit must stay below 256.
constexpr int kRunLimit = 250;
constexpr size_t kMaxExtensionBytes = 14;  //!< the dot and up to 14 bytes: at most 15
// Applies to the stem of revision A file names alone; see stemLength().
constexpr uint32_t kMaxOemStem = 4096;

// ==== OEM code page 437 =========================================================================
constexpr uint16_t kOem437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0
};

// Writes one to three bytes, which covers code points up to FFFF and so every entry of the table
// above. OEM byte 82 maps to 00E9 and becomes C3 A9; OEM byte B0 maps to 2591 and becomes E2 96
// 91.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

//! OEM text to UTF-8 (every byte of code page 437 has a character, so nothing is ill-formed).
void oemToUtf8(std::string& text) {
  // Pure ASCII is the same in both encodings, so such text is left in place without building a
  // second string.
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return;
  std::string out;
  // Only a size hint: a high byte grows to two or three bytes, and the string still extends itself
  // if needed.
  out.reserve(text.size() * 2);
  for (unsigned char c : text) appendUtf8(out, c < 0x80 ? c : kOem437High[c - 0x80]);
  text.swap(out);
}

// The cast keeps the bit pattern, so FF FF FF FF reads as -1.
int32_t readLE32(SMF_DecoderStream& stream) {
  uint8_t bytes[4];
  stream.readExactly(bytes, 4);
  return static_cast<int32_t>(SMF_GetLE32(bytes));
}

// Reads a signed varint through a byte source; more than 10 bytes is corrupt.
template <typename Next, typename Corrupt>
[[gnu::always_inline]] inline int64_t readSignedVarint(Next next, Corrupt corrupt) {
  // Built as an unsigned magnitude, so that shifts and the final negation wrap instead of
  // overflowing; the lowest I64 value has the magnitude 2^63, which no positive int64_t can hold.
  uint64_t value = 0;
  int shift = 0;
  for (int i = 0;; ++i) {
    // Tested before the read, so an eleventh byte is never taken and the shift never passes 63.
    // The callback must not return, or the loop would go on.
    if (i == 10) corrupt();
    const uint8_t b = next();
    if (b >= 0x80) {
      value += static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
    } else {
      // The last byte carries six value bits, with 40 as the sign. AC 42 gives 2C + (2 << 7) =
      // 300, negated to -300. A magnitude of 64 therefore needs a second byte: C0 00.
      value += static_cast<uint64_t>(b & 0x3F) << shift;
      return static_cast<int64_t>((b & 0x40) ? 0 - value : value);
    }
  }
}

// Like the signed form, but the last byte carries seven value bits and no sign: AC 02 gives 2C |
// (2 << 7) = 300. Here too the corrupt callback must not return.
template <typename Next, typename Corrupt>
uint64_t readUnsignedVarint(Next next, Corrupt corrupt) {
  uint64_t value = 0;
  for (int i = 0;; ++i) {
    if (i == 10) corrupt();
    const uint8_t b = next();
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
}

//! Least-recently-used slots shared by the dictionary encoders. A value found refreshes its stamp;
//! a new one takes the first never-used slot, else the one with the smallest stamp.
template <typename T, int Slots, int First = 0>
struct LruSlots {
  // Used slots always form an unbroken row from First upward, because find() offers the first
  // unused one and clear() empties them all. stamps and values mean something only where used is
  // set.
  std::array<T, Slots> values{};
  std::array<uint64_t, Slots> stamps{};
  std::array<bool, Slots> used{};
  uint64_t counter = 0;

  //! The slot holding `value` (stamped), or -1 and in `chosen` the slot to fill.
  int find(const T& value, int& chosen) {
    // Advanced once per lookup, and a lookup stamps at most one slot, so no two used slots share a
    // stamp and the oldest is unambiguous.
    ++counter;
    chosen = -1;
    for (int i = First; i < Slots; ++i) {
      // No used slot can lie beyond the first unused one, so the value is known to be absent and
      // the search ends here.
      if (!used[i]) {
        chosen = i;
        return -1;
      }
      if (values[i] == value) {
        stamps[i] = counter;
        return i;
      }
    }
    // All slots are taken, so the oldest stamp loses. With 128 slots filled by values 1 to 128, a
    // second lookup of value 1 raises slot 0 to stamp 129; a new value then replaces slot 1, whose
    // stamp is 2.
    chosen = First;
    for (int i = First + 1; i < Slots; ++i)
      if (stamps[i] < stamps[chosen]) chosen = i;
    return -1;
  }
  // Must directly follow the find() that chose the slot: it reuses that call's counter as the
  // stamp.
  void store(int slot, const T& value) {
    values[slot] = value;
    stamps[slot] = counter;
    used[slot] = true;
  }
  // Brings back the state of a new object, so that after a restart no slot number refers to a
  // value written before it.
  void clear() {
    values = {};
    stamps = {};
    used = {};
    counter = 0;
  }
};

// ==== I32 plain =================================================================================
class SMF_I32_DSAE : public SMF_FieldEncoder {
 public:
  SMF_I32_DSAE() : SMF_FieldEncoder("DSAD") {}
  void encodeValue(SMF_Field& field) override {
    uint8_t bytes[4];
    SMF_PutLE32(bytes, static_cast<uint32_t>(static_cast<SMF_I32Field&>(field).raw()));
    data().write(bytes, 4);
  }
};
// Keeps no state between rows, so the empty base reset() is enough.
class SMF_I32_DSAD : public SMF_FieldDecoder {
 public:
  void decodeValue(SMF_Field& field) override { static_cast<SMF_I32Field&>(field).raw() = readLE32(data()); }
};

// ==== I32 dictionary ============================================================================
class SMF_I32_DDAE : public SMF_FieldEncoder {
 public:
  SMF_I32_DDAE() : SMF_FieldEncoder("DDAD") {}
  void restart() override { m_slots.clear(); }
  void encodeValue(SMF_Field& field) override {
    const int32_t value = static_cast<SMF_I32Field&>(field).raw();
    int chosen;
    const int hit = m_slots.find(value, chosen);
    // A hit is at most 127, so the high bit is clear and the decoder takes the byte as a reference
    // to a filled slot.
    if (hit >= 0) {
      const uint8_t b = static_cast<uint8_t>(hit);
      data().write(&b, 1);
      return;
    }
    // The chosen slot is sent along with the value, so the decoder need not repeat the replacement
    // rule; it only overwrites the slot it is told to.
    m_slots.store(chosen, value);
    uint8_t bytes[5];
    bytes[0] = static_cast<uint8_t>(0x80 | chosen);
    SMF_PutLE32(bytes + 1, static_cast<uint32_t>(value));
    data().write(bytes, 5);
  }

 private:
  LruSlots<int32_t, kDictionarySlots> m_slots;
};
class SMF_I32_DDAD : public SMF_FieldDecoder {
 public:
  // A slot not filled since the reset reads as 0; unlike the string dictionary, this one keeps no
  // record of which slots are filled.
  void reset() override { m_values.fill(0); }
  void decodeValue(SMF_Field& field) override {
    const uint8_t b = data().readByte();
    // The slot is filled first and then read back through the low seven bits, so new and repeated
    // values share the line below: 82 2C010000 stores 300 in slot 2, and a later 02 gives 300
    // again.
    if (b >= 0x80) m_values[b - 0x80] = readLE32(data());
    static_cast<SMF_I32Field&>(field).raw() = m_values[b & 0x7F];
  }

 private:
  std::array<int32_t, kDictionarySlots> m_values{};
};

// ==== Signed varint (I32 DM, I64 ES) ============================================================
template <typename FieldT>
class SignedVarintEncoder : public SMF_FieldEncoder {
 public:
  explicit SignedVarintEncoder(const char* key) : SMF_FieldEncoder(key), m_chunks(kSmfChunkBytes) {}
  void restart() override {
    // The pending chunk has to be out before the restart position is taken, since the reader
    // begins a fresh chunk there. Flushing needs a stream, so it is left out when none is set.
    if (m_data != nullptr) m_chunks.flush(data());
  }
  void encodeValue(SMF_Field& field) override {
    uint8_t bytes[10];
    const size_t n = SMF_EncodeSignedVarint(static_cast<FieldT&>(field).raw(), bytes);
    // beginRecord has to come before the first put of each value; a varint may then run over into
    // the next chunk.
    m_chunks.beginRecord(data());
    m_chunks.putBytes(data(), bytes, n);
  }

 private:
  SMF_ChunkWriter m_chunks;
};
// FieldT is the field class to fill, ValueT the width the 64-bit varint is cut to before it is
// stored.
template <typename FieldT, typename ValueT>
class SignedVarintDecoder : public SMF_FieldDecoder {
 public:
  SignedVarintDecoder() : m_chunks(kSmfChunkBytes) {}
  // Drops the unread rest of the chunk, padding included, so the next read fetches a whole chunk
  // from the position the stream was moved to.
  void reset() override { m_chunks.reset(); }
  void decodeValue(SMF_Field& field) override { static_cast<FieldT&>(field).raw() = static_cast<ValueT>(next()); }

 protected:
  // Reads the values without going through the field for each row. The cast to ValueT makes out
  // hold what decodeValue would have stored, and the field ends with the last value; a count of 0
  // leaves it untouched.
  void decodeIntegerRun(SMF_Field& field, int64_t count, int64_t* out) override {
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<ValueT>(next());
    if (count > 0) static_cast<FieldT&>(field).raw() = static_cast<ValueT>(out[count - 1]);
  }

 private:
  [[gnu::always_inline]] int64_t next() {
    // Ten is the most bytes readSignedVarint takes, so with that many in hand no refill can be
    // needed. The reader moves on only after the varint has ended, by the n bytes really used.
    if (m_chunks.available() >= 10) {
      // The whole varint lies in the chunk in hand: read it straight from the bytes.
      const uint8_t* p = m_chunks.bytes();
      size_t n = 0;
      const int64_t v = readSignedVarint([&] { return p[n++]; }, [this] { corrupt(__LINE__, "Block decoder has detected illegal data"); });
      m_chunks.advance(n);
      return v;
    }
    // Near the end of a chunk each byte goes through get(), which loads the next chunk when a
    // varint crosses the boundary.
    return readSignedVarint([this] { return m_chunks.get(data()); },
                            [this] { corrupt(__LINE__, "Block decoder has detected illegal data"); });
  }
  SMF_ChunkReader m_chunks;
};
class SMF_I32_DMAE : public SignedVarintEncoder<SMF_I32Field> {
 public:
  SMF_I32_DMAE() : SignedVarintEncoder("DMAD") {}
};
class SMF_I32_DMAD : public SignedVarintDecoder<SMF_I32Field, int32_t> {};
class SMF_I64_ESAE : public SignedVarintEncoder<SMF_I64Field> {
 public:
  SMF_I64_ESAE() : SignedVarintEncoder("ESAD") {}
};
class SMF_I64_ESAD : public SignedVarintDecoder<SMF_I64Field, int64_t> {};

// ==== I32 run length ============================================================================
class SMF_I32_DRAE : public SMF_FieldEncoder {
 public:
  SMF_I32_DRAE() : SMF_FieldEncoder("DRAD"), m_chunks(kSmfChunkBytes) {}
  void restart() override {
    if (m_data != nullptr) m_chunks.flush(data());
    // The flush has written the count byte out and forgotten its chunk. If the run stayed open,
    // the next equal value would only raise a stale byte and its row would be lost.
    m_open = false;
  }
  void encodeValue(SMF_Field& field) override {
    const int32_t value = static_cast<SMF_I32Field&>(field).raw();
    // Refused before any state changes, so a run already open stays as it was.
    if (value < 0) raiseNegative(__LINE__);
    // m_countAt and m_value count only while a run is open, hence the order of the tests. The
    // count lives nowhere but in the buffer: the 250th equal value raises it to 250, and the 251st
    // fails the last test and starts a new record.
    if (m_open && value == m_value && m_chunks.at(m_countAt) < kRunLimit) {
      ++m_chunks.at(m_countAt);
      return;
    }
    m_chunks.beginRecord(data());
    // Taken after beginRecord, which may move the buffer's contents, and before the put that
    // passes over the position.
    m_countAt = m_chunks.cursor();
    m_chunks.put(data(), 1);
    // The count byte stays at m_countAt until the next record starts: a record of at most six
    // bytes never shifts the buffer.
    m_open = true;
    m_value = value;
    uint8_t bytes[10];
    const size_t n = SMF_EncodeUnsignedVarint(static_cast<uint32_t>(value), bytes);
    m_chunks.putBytes(data(), bytes, n);
  }

 private:
  SMF_ChunkWriter m_chunks;
  bool m_open = false;
  int32_t m_value = 0;
  size_t m_countAt = 0;
};
class SMF_I32_DRAD : public SMF_FieldDecoder {
 public:
  SMF_I32_DRAD() : m_chunks(kSmfChunkBytes) {}
  // Without clearing the count, the rows after a seek would still be answered from the run that
  // was in hand before it.
  void reset() override {
    m_remaining = 0;
    m_chunks.reset();
  }
  void decodeValue(SMF_Field& field) override {
    // Bytes are read only at the start of a run. FA 07 answers 250 rows with 7, the last 249 of
    // them without touching the stream; the next row then reads 01 07.
    if (m_remaining == 0) {
      m_remaining = m_chunks.get(data());
      const uint64_t v = readUnsignedVarint([this] { return m_chunks.get(data()); },
                                            [this] { corrupt(__LINE__, "Block decoder has detected illegal data"); });
      m_value = static_cast<int32_t>(v);
      // A record of count 0 answers its value once, as a count of 1 would.
      if (m_remaining == 0) m_remaining = 1;
    }
    static_cast<SMF_I32Field&>(field).raw() = m_value;
    --m_remaining;
  }

 private:
  SMF_ChunkReader m_chunks;
  int m_remaining = 0;
  int32_t m_value = 0;
};

// ==== String plain ==============================================================================
class SMF_String_ASBE : public SMF_FieldEncoder {
 public:
  SMF_String_ASBE() : SMF_FieldEncoder("ASBD") {}
  void encodeValue(SMF_Field& field) override { data().writeString(static_cast<SMF_StringField&>(field).raw()); }
};
// Oem selects the revision A reading, which differs only in the conversion after the string is
// read.
template <bool Oem>
class PlainStringDecoder : public SMF_FieldDecoder {
 public:
  void decodeValue(SMF_Field& field) override {
    std::string& text = static_cast<SMF_StringField&>(field).raw();
    data().readString(text);
    if (Oem) oemToUtf8(text);
  }
  // The string needs no decoding because no later row refers to it; the field keeps its old text.
  void skipValue(SMF_Field&) override { data().skipString(); }
};
class SMF_String_ASBD : public PlainStringDecoder<false> {};
class SMF_String_ASAD : public PlainStringDecoder<true> {};

// ==== String dictionary =========================================================================
class SMF_String_ADBE : public SMF_FieldEncoder {
 public:
  SMF_String_ADBE() : SMF_FieldEncoder("ADBD") {}
  void restart() override { m_slots.clear(); }
  void encodeValue(SMF_Field& field) override {
    const std::string& text = static_cast<SMF_StringField&>(field).raw();
    int chosen;
    const int hit = m_slots.find(text, chosen);
    if (hit >= 0) {
      const uint8_t b = static_cast<uint8_t>(hit);
      data().write(&b, 1);
      return;
    }
    // The same scheme as the I32 dictionary, with a stream string after the slot byte in place of
    // four bytes.
    m_slots.store(chosen, text);
    const uint8_t b = static_cast<uint8_t>(0x80 | chosen);
    data().write(&b, 1);
    data().writeString(text);
  }

 private:
  LruSlots<std::string, kDictionarySlots> m_slots;
};
template <bool Oem>
class DictionaryStringDecoder : public SMF_FieldDecoder {
 public:
  // Clearing the flags is enough: the old strings stay in memory, but slot() refuses to name one
  // until it has been filled again.
  void reset() override { m_used.fill(false); }
  void decodeValue(SMF_Field& field) override {
    std::string& text = static_cast<SMF_StringField&>(field).raw();
    // The slot keeps the text as stored and only the field's copy is converted. Converting the
    // slot itself would convert it once more at each repeat.
    text = m_slots[slot()];
    if (Oem) oemToUtf8(text);
  }
  void skipValue(SMF_Field&) override { (void)slot(); }

 private:
  //! The row's slot; a new string fills it all the same (later rows name it by the slot).
  int slot() {
    const uint8_t b = data().readByte();
    const int slot = b & 0x7F;
    if (b >= 0x80) {
      data().readString(m_slots[slot]);
      // Marks the slot for later rows; a reference to one not filled since the last reset is
      // reported as corrupt below.
      m_used[slot] = true;
    } else if (!m_used[slot]) {
      corrupt(__LINE__, "String decoder has detected illegal data");
    }
    return slot;
  }
  std::array<std::string, kDictionarySlots> m_slots;
  std::array<bool, kDictionarySlots> m_used{};
};
class SMF_String_ADBD : public DictionaryStringDecoder<false> {};
class SMF_String_ADAD : public DictionaryStringDecoder<true> {};

// ==== String file name ==========================================================================
class SMF_String_AFBE : public SMF_FieldEncoder {
 public:
  SMF_String_AFBE() : SMF_FieldEncoder("AFBD"), m_chunks(kSmfFileNameChunkBytes) {}
  void restart() override {
    if (m_data != nullptr) m_chunks.flush(data());
    m_slots.clear();
  }
  void encodeValue(SMF_Field& field) override {
    const std::string& text = static_cast<SMF_StringField&>(field).raw();
    size_t stemLength = text.size();
    const size_t dot = text.rfind('.');
    // An extension is the 1 to 14 bytes after the last dot: "a.tar.gz" splits into "a.tar" and
    // "gz", ".txt" into an empty stem and "txt", while "name." stays whole. Path separators get no
    // special treatment; the decoder just joins the two parts again.
    const bool hasExtension = dot != std::string::npos && text.size() - dot <= kMaxExtensionBytes + 1 && dot + 1 < text.size();
    if (hasExtension) stemLength = dot;
    // The two-byte length field holds at most 32767.
    XPK_ASSERT(kSmfCodecsSource, stemLength <= 0x7FFF);
    SMF_EncoderStream& out = data();
    m_chunks.beginRecord(out);
    // Seven low bits, then up to eight high bits without a continuation flag, hence the limit of
    // 15 bits. A stem of 300 bytes gives AC 02, one of 32767 gives FF FF.
    if (stemLength < 128) {
      m_chunks.put(out, static_cast<uint8_t>(stemLength));
    } else {
      m_chunks.put(out, static_cast<uint8_t>((stemLength & 0x7F) | 0x80));
      m_chunks.put(out, static_cast<uint8_t>(stemLength >> 7));
    }
    m_chunks.putBytes(out, reinterpret_cast<const uint8_t*>(text.data()), stemLength);
    if (!hasExtension) {
      m_chunks.put(out, 0);
      return;
    }
    // Stored without its dot, which the decoder puts back. At most 14 bytes long, so its length
    // fits the single length byte below.
    const std::string extension = text.substr(dot + 1);
    int chosen;
    const int hit = m_slots.find(extension, chosen);
    if (hit >= 0) {
      m_chunks.put(out, static_cast<uint8_t>(hit));
      return;
    }
    m_slots.store(chosen, extension);
    m_chunks.put(out, static_cast<uint8_t>(0x80 | chosen));
    m_chunks.put(out, static_cast<uint8_t>(extension.size()));
    m_chunks.putBytes(out, reinterpret_cast<const uint8_t*>(extension.data()), extension.size());
  }

 private:
  SMF_ChunkWriter m_chunks;
  LruSlots<std::string, kDictionarySlots, 1> m_slots;  // slots 1..127; 0 means no extension
};
// Both revisions share the byte layout; Oem adds the limit on the stem length, the text conversion
// and its own error text.
template <bool Oem>
class FileNameDecoder : public SMF_FieldDecoder {
 public:
  FileNameDecoder() : m_chunks(kSmfFileNameChunkBytes) {}
  // Both parts are needed: extension slots refer to rows since the restart, and the chunk in hand
  // belongs to the old position.
  void reset() override {
    m_used.fill(false);
    m_chunks.reset();
  }
  void decodeValue(SMF_Field& field) override {
    std::string& text = static_cast<SMF_StringField&>(field).raw();
    const uint32_t length = stemLength();
    text.resize(length);
    for (uint32_t i = 0; i < length; ++i) text[i] = static_cast<char>(next());
    // Slot 0 means no extension, so it doubles as the false case; a filled slot already begins
    // with the dot.
    if (const int slot = extension()) text += m_slots[slot];
    if (Oem) oemToUtf8(text);
  }
  void skipValue(SMF_Field&) override {
    // stemLength() is an argument, so its bytes are consumed before skip starts and the reader
    // then stands at the stem's first byte. extension() must still run, since it may fill a slot
    // that later rows use.
    m_chunks.skip(data(), stemLength());
    (void)extension();
  }

 private:
  uint32_t stemLength() {
    const uint8_t a = next();
    uint32_t length = a;
    // The second byte is taken whole as the high part: AC 02 gives (2 << 7) | 2C = 300.
    if (a >= 0x80) length = (static_cast<uint32_t>(next()) << 7) | (a & 0x7F);
    // Checked before the caller sizes the text or skips: 4096 passes and 4097 is corrupt. Other
    // names are bounded by the two-byte field at 32767.
    if (Oem && length > kMaxOemStem) corrupt(__LINE__, "String decoder has detected illegal data");
    return length;
  }
  //! The slot of the extension that follows the stem (a new one fills it: later rows name it by
  //! the slot); 0 for none.
  int extension() {
    const uint8_t c = next();
    if (c == 0) return 0;
    const int slot = c & 0x7F;
    if (c >= 0x80) {
      const uint8_t n = next();
      std::string& extension = m_slots[slot];
      // Replaces whatever the slot held, starting with the dot that the encoder left out: 81 03 74
      // 78 74 puts ".txt" into slot 1.
      extension.assign(1, '.');
      for (uint8_t i = 0; i < n; ++i) extension += static_cast<char>(next());
      m_used[slot] = true;
    }
    // The encoder hands out slots from 1, so byte 80, a new extension for slot 0, is rejected, as
    // is a slot not filled since the last reset.
    if (slot == 0 || !m_used[slot])
      corrupt(__LINE__, Oem ? "String_AFAD decoder has detected illegal data" : "String_AFBD decoder has detected illegal data");
    return slot;
  }
  uint8_t next() { return m_chunks.get(data()); }
  SMF_ChunkReader m_chunks;
  std::array<std::string, kDictionarySlots> m_slots;
  std::array<bool, kDictionarySlots> m_used{};
};
class SMF_String_AFBD : public FileNameDecoder<false> {};
class SMF_String_AFAD : public FileNameDecoder<true> {};

// A plain function per class, matching the factory's function pointer type; each call gives the
// caller a fresh codec with its own state.
template <typename T>
std::unique_ptr<SMF_FieldEncoder> makeEncoder() {
  return std::make_unique<T>();
}
template <typename T>
std::unique_ptr<SMF_FieldDecoder> makeDecoder() {
  return std::make_unique<T>();
}
}  // namespace

// The text after the last underscore becomes the key, so it must match the string the encoder's
// constructor passes on. The string decoders of revision A (ADAD, AFAD, ASAD) have no encoder
// here: the string encoders name revision B decoders, and the older ones serve reading alone.
void SMF_RegisterCodecs() {
  SMF_RegisterCalendarCodecs();
  SMF_FieldDecoderFactory::registerClass("SMF_I32_DDAD", makeDecoder<SMF_I32_DDAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_I32_DMAD", makeDecoder<SMF_I32_DMAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_I32_DRAD", makeDecoder<SMF_I32_DRAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_I32_DSAD", makeDecoder<SMF_I32_DSAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_I64_ESAD", makeDecoder<SMF_I64_ESAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_String_ADAD", makeDecoder<SMF_String_ADAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_String_ADBD", makeDecoder<SMF_String_ADBD>);
  SMF_FieldDecoderFactory::registerClass("SMF_String_AFAD", makeDecoder<SMF_String_AFAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_String_AFBD", makeDecoder<SMF_String_AFBD>);
  SMF_FieldDecoderFactory::registerClass("SMF_String_ASAD", makeDecoder<SMF_String_ASAD>);
  SMF_FieldDecoderFactory::registerClass("SMF_String_ASBD", makeDecoder<SMF_String_ASBD>);
  SMF_FieldEncoderFactory::registerClass("SMF_I32_DDAE", makeEncoder<SMF_I32_DDAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_I32_DMAE", makeEncoder<SMF_I32_DMAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_I32_DRAE", makeEncoder<SMF_I32_DRAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_I32_DSAE", makeEncoder<SMF_I32_DSAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_I64_ESAE", makeEncoder<SMF_I64_ESAE>);
  SMF_FieldEncoderFactory::registerClass("SMF_String_ADBE", makeEncoder<SMF_String_ADBE>);
  SMF_FieldEncoderFactory::registerClass("SMF_String_AFBE", makeEncoder<SMF_String_AFBE>);
  SMF_FieldEncoderFactory::registerClass("SMF_String_ASBE", makeEncoder<SMF_String_ASBE>);
}
