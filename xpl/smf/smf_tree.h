// xpl/smf/smf_tree.h — Tree columns: a path of up to 64 names per row, one of them the root.
//
// Stored form (column tags "R" and "S"): "R" = "T" puts the root last, otherwise first. Once a
// value exists for a column its tags describe the value form ("R" = "T", "S" = "."), while the
// column data keeps the stored form, and so do the tags written to a file header.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "xpl/smf/smf_field.h"
#include "xpl/smf/smf_record.h"

inline constexpr int kSmfMaxTreeComponents = 64;

class SMF_TreeData : public SMF_FieldData {
 public:
  //! Reads "R" and "S", then rewrites them to the value form.
  explicit SMF_TreeData(SMF_FieldMeta& meta);
  //! "R" = "T", "S" = ".".
  void columnOptions(SMF_Tags& tags) const override;
  bool reversed() const { return m_reversed; }
  char separator() const { return m_separator; }

 private:
  bool m_reversed = false;
  char m_separator = '\\';
};

class SMF_TreeField : public SMF_Field {
 public:
  SMF_TreeField(SMF_FieldMeta& meta, SMF_RecordData* row);
  //! A list of the components ending with the root (Fixed transform: the fixed value).
  void asString(const SMF_FieldMeta& meta, SMF_Value& result) override;
  //! Cuts the text at every "."; more than 64 components raise RuntimeError.
  void assignUTF8(const char* text) override;
  void clear() override {
    m_count = 0;
    m_text.clear();
  }
  int typeCode() const override { return kSmfTypeTree; }
  //! A list of strings (TypeError otherwise; none: RuntimeError).
  void assignObject(const SMF_Value& value) override;

  const SMF_TreeData& data() const { return static_cast<const SMF_TreeData&>(*m_meta->data); }
  int count() const { return m_count; }
  std::string_view component(int i) const {
    const uint32_t at = m_offsets[static_cast<size_t>(i)];
    const uint32_t end = i + 1 < m_count ? m_offsets[static_cast<size_t>(i) + 1] - 1 : static_cast<uint32_t>(m_text.size()) - 1;
    return std::string_view(m_text).substr(at, end - at);
  }
  //! Appends a component (codecs and assign); the 65th raises RuntimeError.
  void append(std::string_view name);
  //! The components back to back, each followed by a zero byte.
  const std::string& raw() const { return m_text; }
  bool sameAs(const SMF_TreeField& other) const { return m_count == other.m_count && m_text == other.m_text; }
  void copyFrom(const SMF_TreeField& other) {
    m_text = other.m_text;
    m_count = other.m_count;
    m_offsets = other.m_offsets;
  }

 private:
  std::string m_text;  //!< components, each followed by a zero byte
  uint8_t m_count = 0;
  std::array<uint32_t, kSmfMaxTreeComponents> m_offsets{};
};

class SMF_Tree : public SMF_FieldHandle {
 public:
  SMF_Tree() = default;
  SMF_Tree(SMF_Record& table, const std::string& name) { connect(table, name); }
  int typeCode() const override { return kSmfTypeTree; }
  void setReversed(bool reversed);
  void setSeparator(char separator);

 private:
  void setColumnTag(const char* key, const std::string& text);
};
