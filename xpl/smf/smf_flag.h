// xpl/smf/smf_flag.h — Flag columns: named on/off bits per row.
//
// The names live in the column tags: "SN" short names and "LN" long names separated by ";"
// (older files: "C" = count and "S%i." / "L%i." built-in name codes). Bit i is bit i mod 8 of
// byte i / 8; a row stores (n + 1) / 8 + 1 bytes for n names, so a column holds at most 126.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "xpl/smf/smf_field.h"
#include "xpl/smf/smf_record.h"

inline constexpr int kSmfFlagBytes = 16;
inline constexpr int kSmfMaxFlagNames = 126;

class SMF_FlagData : public SMF_FieldData {
 public:
  //! Loads the names from the column's tags. More than 126 names raise DatabaseError (Runtime)
  //! "A Flag column cannot hold more than 126 names"; a missing older-file tag raises KeyError.
  explicit SMF_FlagData(const SMF_FieldMeta& meta);
  //! "shortdecode" = the list of short names.
  void columnOptions(SMF_Tags& tags) const override;
  int byteCount() const { return m_byteCount; }
  const std::vector<std::string>& shortNames() const { return m_short; }
  const std::vector<std::string>& longNames() const { return m_long; }

 private:
  int m_byteCount = 1;
  std::vector<std::string> m_short;
  std::vector<std::string> m_long;
};

//! The built-in name of an older file's name code text ("" when unknown).
std::string SMF_FlagBuiltInName(const std::string& codeText);
//! The built-in name of a code (group * 65536 + low part); "" when unknown.
std::string SMF_FlagBuiltInNameOfCode(uint32_t code);

class SMF_FlagField : public SMF_Field {
 public:
  SMF_FlagField(SMF_FieldMeta& meta, SMF_RecordData* row);
  void asString(const SMF_FieldMeta& meta, SMF_Value& result) override;
  void assignUTF8(const char* text) override;
  void clear() override { std::fill(m_bits, m_bits + kSmfFlagBytes, 0); }
  int valueClass() const override { return 1; }
  int typeCode() const override { return kSmfTypeFlag; }
  void assignObject(const SMF_Value& value) override;

  const SMF_FlagData& data() const { return static_cast<const SMF_FlagData&>(*m_meta->data); }
  uint8_t* bytes() { return m_bits; }
  bool bit(int i) const { return i >= 0 && i < 8 * kSmfFlagBytes && (m_bits[i / 8] >> (i % 8) & 1) != 0; }
  void setBit(int i, bool on) {
    if (i < 0 || i >= 8 * kSmfFlagBytes) return;
    if (on) m_bits[i / 8] = static_cast<uint8_t>(m_bits[i / 8] | (1u << (i % 8)));
    else m_bits[i / 8] = static_cast<uint8_t>(m_bits[i / 8] & ~(1u << (i % 8)));
  }

 private:
  uint8_t m_bits[kSmfFlagBytes] = {};
};

class SMF_Flag : public SMF_FieldHandle {
 public:
  SMF_Flag() = default;
  SMF_Flag(SMF_Record& table, const std::string& name) { connect(table, name); }
  int typeCode() const override { return kSmfTypeFlag; }

  //! Appends a name pair to the column's "SN" and "LN" tags; answers its bit index.
  int addFlagName(const std::string& shortName, const std::string& longName);
  //! addFlagName, then remembers short name -> bit for setByName and setNames.
  void defineFlag(const std::string& shortName, const std::string& longName);
  //! An unknown name raises KeyError.
  void setByName(const std::string& shortName);
  void set(int bit, bool on);
  //! Bits 0 to count-1 at once, bit i from bit i of `bits` (count at most 64).
  void setLow(uint64_t bits, int count);
  void clearAll();
  //! clearAll, then every listed name (KeyError for an unknown one).
  void setNames(const std::vector<std::string>& names);
  int getFlagCount();
  bool get(int bit);

 private:
  SMF_FlagField& flagValue() { return static_cast<SMF_FlagField&>(value()); }
  SMF_FieldMeta& boundMeta();
  std::unordered_map<std::string, int> m_bits;
};
