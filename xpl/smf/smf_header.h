// xpl/smf/smf_header.h — header blocks: the scrambled metadata records of the table file.
//
// A header block is a self-delimiting list of coded entries. P is the low 8 bits of the stream
// position of the byte about to be written or read, taken afresh for every entry. All values are
// big-endian.
//
//   ENTRY                         BYTES        CONTENT
//   number                        1 + 4        code ^ P; value ^ key (the key entry: the key itself)
//   string, length < 255          1 + 1 + n    S = code ^ P; length ^ S; n bytes each ^ S
//   string, length >= 255 (Gen B) 1 + 1 + 4 + n  S; ~S; plain 4-byte length; n bytes each ^ S
//   end mark                      1            ~P (unscrambles to 255)
//
// Codes: 200..254 strings, 255 end, kSmfHeaderKeyCode the key, any other code below 200 a number.
// Numbers come first, then strings in slot order, then the end mark. A 64-bit value is a pair of
// numbers: the low 31 bits under c, bits 31..61 under c + 1.
//
// Example (key 0x1234, number code 12 = 5, string code 200 = "ab", block at offset 0):
//   9D 00 00 12 34 | 09 00 00 12 31 | C2 C0 A3 A0 | F1
//   key entry        12^5, 5^key     S=200^10, 2^S, 'a'^S 'b'^S   ~14
//
// The scrambling carries no secret; it ties a block to its position. Writers in the server hold
// 32 numbers and 8 strings, in the agent 16 and 4; readers of every revision hold 16 and 4, so
// no writer of ours stores more than that in one block.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class SMF_OStream;
class SMF_IStream;

//! Reserved number code of the key entry; above every number code in use (136), below 200.
//! Stored in every file: never change it.
inline constexpr int kSmfHeaderKeyCode = 157;
inline constexpr int kSmfHeaderFirstStringCode = 200;
inline constexpr int kSmfHeaderEndCode = 255;
//! Slot exchanges at commit; readers do not depend on the order.
inline constexpr int kSmfHeaderShuffleSwaps = 6;
inline constexpr int kSmfServerHeaderNumbers = 32;
inline constexpr int kSmfServerHeaderStrings = 8;
inline constexpr int kSmfAgentHeaderNumbers = 16;
inline constexpr int kSmfAgentHeaderStrings = 4;
inline constexpr int kSmfReaderHeaderNumbers = 16;
inline constexpr int kSmfReaderHeaderStrings = 4;
//! Number code that links the items of a dictionary chain; -1 ends it.
inline constexpr int kSmfDictChainNextCode = 20;
inline constexpr int kSmfDictChainKeyCode = 200;
inline constexpr int kSmfDictChainValueCode = 201;
//! The reader's window over its stream.
inline constexpr size_t kSmfHeaderWindowBytes = 1024;

//! A dictionary of texts in key order (the native form of a dictionary chain; the object model's
//! dictionaries convert to and from it).
using SMF_TextDict = std::vector<std::pair<std::string, std::string>>;

//! Which writer: Gen B (server: 32 numbers, 8 strings, long-string escape, 64-bit offsets) or
//! Gen A (agent and remote scanner: 16 numbers, 4 strings).
enum class SMF_GenerationKind : unsigned char { genA, genB };

//! The generation this process writes: Gen B in the server, Gen A in the later revision.
SMF_GenerationKind SMF_ProcessGeneration();

class SMF_HeaderWriter {
 public:
  //! Writes through the block stream attached to `stream` at this moment, if any. Adds the key
  //! entry with a random key (0 to 32767).
  explicit SMF_HeaderWriter(SMF_OStream& stream, SMF_GenerationKind generation = SMF_ProcessGeneration());
  SMF_HeaderWriter(const SMF_HeaderWriter&) = delete;
  SMF_HeaderWriter& operator=(const SMF_HeaderWriter&) = delete;

  //! Replaces the value of a used code (allowed after commit); else takes the first free slot.
  //! After commit a new code raises "Cannot add additional numbers"; no free slot "Too many
  //! numbers" (DatabaseError, Development).
  void addNumber(int code, int32_t value);
  //! The low 31 bits under code, bits 31..61 under code + 1.
  void addNumber64(int code, int64_t value);
  //! After commit raises "Cannot update committed strings"; no free slot "Too many strings".
  void addString(int code, std::string_view text);
  //! Stores `dict` as a chain of item blocks written now, at the stream's position; the number
  //! under `code` is the first item's offset (-1 for none). Commit this block afterwards.
  void addDictChain(int code, const SMF_TextDict& dict);
  //! Writes the block at the stream's position.
  void commit();
  //! Rewrites the number entries in place; before commit raises SystemError "update has been
  //! called before append".
  void update();
  bool isCommitted() const { return m_committed; }
  int64_t getOffset() const { return m_offset; }
  SMF_GenerationKind generation() const { return m_generation; }

 private:
  struct NumberSlot {
    bool used;
    uint8_t code;
    int32_t value;
  };
  struct StringSlot {
    bool used;
    uint8_t code;
    std::string text;
  };

  [[noreturn]] void raise(int line, const char* message) const;
  int32_t key() const;
  //! Appends the number entries for a block at `offset` to m_scratch.
  void encodeNumbers(int64_t offset);

  SMF_OStream& m_file;        //!< for the file name
  SMF_OStream* m_out;         //!< the attached block stream, or the file stream
  SMF_GenerationKind m_generation;
  bool m_committed = false;
  int64_t m_offset = -1;      //!< where the block was committed; -1 before
  int m_numberCapacity;       //!< 32 or 16
  int m_stringCapacity;       //!< 8 or 4
  NumberSlot m_numbers[kSmfServerHeaderNumbers] = {};
  StringSlot m_strings[kSmfServerHeaderStrings] = {};
  std::vector<uint8_t> m_scratch;
};

class SMF_HeaderReader {
 public:
  //! Reads through the block stream attached to `stream` at this moment, if any.
  explicit SMF_HeaderReader(SMF_IStream& stream);
  SMF_HeaderReader(const SMF_HeaderReader&) = delete;
  SMF_HeaderReader& operator=(const SMF_HeaderReader&) = delete;

  void clear();
  //! Reads the block at `offset`. More than 16 numbers or 4 strings: "The database has a
  //! corrupt header"; the stream ending inside the block (or an offset outside it): "Header
  //! decoder has detected illegal data" (DatabaseError, Corruption).
  void read(int64_t offset);
  //! The first number with that code; absent raises "The database has a corrupt header".
  int32_t getNumber(int code) const;
  //! getNumber(code) + getNumber(code + 1) * 2^31.
  int64_t getNumber64(int code) const;
  //! The text of that code; absent raises "The database has a corrupt header".
  const std::string& getString(int code) const;
  //! True when a string or a number has that code.
  bool hasCode(int code) const;
  //! Clears `dict`, then reads the chain whose first item offset is the number under `code`.
  void readDict(int code, SMF_TextDict& dict);
  //! The key read from the last block (0 when it had none).
  int32_t key() const { return m_key; }
  //! The position just past the end mark of the last block read.
  int64_t end() const { return m_position; }

 private:
  struct NumberSlot {
    bool used;
    uint8_t code;
    int32_t value;
  };
  struct StringSlot {
    bool used;
    uint8_t code;
    std::string text;
  };

  [[noreturn]] void raise(int line, const char* message) const;
  uint8_t nextByte();
  void nextBytes(uint8_t* out, size_t n);

  SMF_IStream& m_file;
  SMF_IStream* m_in;
  NumberSlot m_numbers[kSmfReaderHeaderNumbers] = {};
  StringSlot m_strings[kSmfReaderHeaderStrings] = {};
  int32_t m_key = 0;
  int64_t m_position = 0;               //!< stream position of the next byte to read
  int64_t m_windowStart = -1;           //!< stream position of m_window[0]; -1: empty
  size_t m_windowLength = 0;
  uint8_t m_window[kSmfHeaderWindowBytes];
};
