// xpl/smf/smf_field.h — the column model: column descriptions and the value objects of a row.
//
// SMF_FieldMeta describes one column (type, name, tags, defaults, codecs); it is shared by the
// schema, the row values and the handles bound to it. SMF_Field holds one column's value in the
// current row; one subclass per type. A reader's value decodes itself on demand (fetch) the first
// time the current row's value is asked for.
//
// Column type codes are stored in every file: never renumber them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "xpl/smf/smf_value.h"

enum SMF_TypeCode : uint8_t {
  kSmfTypeString = 0,
  kSmfTypeI32 = 3,
  kSmfTypeI64 = 4,
  kSmfTypeDate = 5,
  kSmfTypeTime = 6,
  kSmfTypeFlag = 7,
  kSmfTypeTree = 8,
  kSmfTypeDateTime = 9,
  kSmfTypeString2 = 10,  //!< a second string kind, read as String
  kSmfTypeGeneric = 255, //!< generic handles match any column
};

//! "String" (0 and 10), "I32", "I64", "Date", "Time", "Flag", "Tree", "DateTime"; else "??".
const char* SMF_TypeName(int typeCode);

enum class SMF_TransformKind : uint8_t { none = 0, fileName = 1, pathName = 2, fixed = 3 };

class SMF_FieldEncoder;
class SMF_FieldDecoder;
class SMF_RecordData;

//! Per-column data shared by all value objects of a column (flag names, tree options).
class SMF_FieldData {
 public:
  virtual ~SMF_FieldData() = default;
  //! Writes the column's option tags into `tags` (base: nothing).
  virtual void columnOptions(SMF_Tags& tags) const { (void)tags; }
};

class SMF_FieldMeta {
 public:
  SMF_FieldMeta(int type, std::string name, const SMF_Tags& tags);
  ~SMF_FieldMeta();

  const std::string& getName() const { return m_name; }
  void setName(const std::string& name) { m_name = name; }
  int getType() const { return m_type; }
  int getIndex() const { return m_index; }
  void setIndex(int index) { m_index = index; }
  const std::string& getTitle() const { return m_title.empty() && !m_blankTitle ? m_name : m_title; }
  //! An empty title reads as the name.
  void setTitle(const std::string& title) {
    m_title = title;
    m_blankTitle = false;
  }
  //! The title is the empty text (agent revision: link and number columns are shown untitled).
  void setBlankTitle() {
    m_title.clear();
    m_blankTitle = true;
  }
  SMF_Tags getTags() const { return m_tags; }
  const SMF_Tags& tags() const { return m_tags; }
  //! The tags as stored in the file. Column data may rewrite the tags into the value form (a
  //! Tree column's "R" and "S"); the stored form is kept so that headers describe the bytes.
  const SMF_Tags& storedTags() const { return m_hasStored ? m_stored : m_tags; }
  //! Forgets the stored form (the tags become it again).
  void clearStoredTags() { m_hasStored = false; }
  //! Keeps the current tags as the stored form (once; later calls keep the first).
  void keepStoredTags() {
    if (!m_hasStored) {
      m_stored = m_tags;
      m_hasStored = true;
    }
  }
  void setTags(const SMF_Tags& tags);
  //! Stores the tag; "Default" (an integer), "API", "Fixed" and "Transform" also set members.
  void setTag(const std::string& key, const SMF_Value& value);
  //! The tags plus "name" and "type" (the type name); a type outside the list raises
  //! SystemError "Invalid database field type".
  SMF_Tags describe() const;

  int32_t default32() const { return m_default32; }
  int64_t default64() const { return m_default64; }
  SMF_TransformKind transform() const { return m_transform; }
  const SMF_Value& apiObject() const { return m_api; }
  const SMF_Value& fixedValue() const { return m_fixed; }
  //! The "AXODefault" tag, or null.
  const SMF_Value* baseDefault() const { return SMF_FindTag(m_tags, "AXODefault"); }

  std::shared_ptr<SMF_FieldData> data;        //!< created by the first value object that needs one
  std::shared_ptr<SMF_FieldEncoder> encoder;  //!< writer side
  std::shared_ptr<SMF_FieldDecoder> decoder;  //!< reader side

 private:
  int32_t m_default32 = 0;
  int64_t m_default64 = 0;
  SMF_TransformKind m_transform = SMF_TransformKind::none;
  SMF_Value m_api;    //!< "API" tag value
  SMF_Value m_fixed;  //!< "Fixed" tag value
  uint8_t m_type;
  int m_index = -1;
  std::string m_name;
  std::string m_title;  //!< agent revision; empty: the name (unless m_blankTitle)
  bool m_blankTitle = false;  //!< the title is empty on purpose
  SMF_Tags m_tags;
  SMF_Tags m_stored;
  bool m_hasStored = false;
};

//! One column's value in the current row.
class SMF_Field {
 public:
  SMF_Field(SMF_FieldMeta& meta, SMF_RecordData* row);
  virtual ~SMF_Field() = default;
  SMF_Field(const SMF_Field&) = delete;
  SMF_Field& operator=(const SMF_Field&) = delete;

  // ORDER SLOTS: the virtual operations in slot order.
  virtual void asI64(const SMF_FieldMeta& meta, int64_t& out);
  virtual void asString(const SMF_FieldMeta& meta, SMF_Value& result) = 0;
  virtual int32_t asI32();
  virtual void asYMDHMS(int& year, int& month, int& day, int& hour, int& minute, int& second);
  virtual void assignUTF8(const char* text) = 0;
  virtual void clear() = 0;
  virtual int valueClass() const { return 0; }
  virtual int typeCode() const = 0;
  virtual void maskYMDHMS(bool& year, bool& month, bool& day, bool& hour, bool& minute, bool& second);
  virtual void assignI64(int64_t value) { (void)value; }
  virtual void assignObject(const SMF_Value& value) = 0;
  //! When the column has a decoder and this row was not decoded yet, decodes it.
  virtual void fetch();

  SMF_FieldMeta& meta() const { return *m_meta; }
  //! Forgets the decoded row so that the next getter decodes again.
  void invalidate() { m_fetchedRow = -1; }
  //! Takes the current content as the value of `row` (nothing is decoded for it).
  void setFetched(int64_t row) { m_fetchedRow = row; }

 protected:
  SMF_FieldMeta* m_meta;  //!< borrowed: the schema owns the column for the row's life
  SMF_RecordData* m_row;  //!< the row it belongs to, or null
  int64_t m_fetchedRow = -1;  //!< row number last decoded; -1: none
};

class EPA_StringDigest;

//! The script side's "API" hook of String columns: called with the column's API object and the
//! text; answers false when the calling script context defines no "api" (see smf_scripttypes.h).
using SMF_StringApiHook = bool (*)(const SMF_Value& api, const std::string& text, SMF_Value& result);
void SMF_SetStringApiHook(SMF_StringApiHook hook);

//! The masked form of a name: a stem of three or more characters keeps its first and last one and
//! the rest becomes "_" + hash8 + "_", where hash8 is the first 8 characters of the Base64 SHA-1 of
//! the stem's bytes with "/" as "-". With `fileName` the text after the last "." is an extension:
//! kept up to 16 characters, beyond that its first 16, "__" and hash8 of its bytes from the 17th
//! on. The digest is unkeyed so that reports of different scans compare equal names; it hides a
//! name from a reader, not from anyone who can hash a dictionary of likely names.
void SMF_MaskName(std::string_view text, bool fileName, EPA_StringDigest& digest, std::string& out);

class SMF_StringField : public SMF_Field {
 public:
  SMF_StringField(SMF_FieldMeta& meta, SMF_RecordData* row);
  ~SMF_StringField() override;
  //! In order: the "API" hook (when the column has an API object and the script context an
  //! "api"), the FileName or PathName mask, the Fixed value, else the text.
  void asString(const SMF_FieldMeta& meta, SMF_Value& result) override;
  void assignUTF8(const char* text) override { m_text.assign(text); }
  void clear() override;
  int typeCode() const override { return kSmfTypeString; }
  void assignObject(const SMF_Value& value) override { m_text = value.cString(); }
  //! The text, decoded first when needed.
  const std::string& text() {
    fetch();
    return m_text;
  }
  //! Direct access for codecs.
  std::string& raw() { return m_text; }
  void setText(std::string_view text) { m_text.assign(text); }

 private:
  std::string m_text;
  std::unique_ptr<EPA_StringDigest> m_digest;  //!< made at the first mask
};

class SMF_I32Field : public SMF_Field {
 public:
  SMF_I32Field(SMF_FieldMeta& meta, SMF_RecordData* row);
  void asI64(const SMF_FieldMeta& meta, int64_t& out) override;
  void asString(const SMF_FieldMeta& meta, SMF_Value& result) override;
  void assignUTF8(const char* text) override;
  void clear() override { m_value = m_meta->default32(); }
  int valueClass() const override { return 2; }
  int typeCode() const override { return kSmfTypeI32; }
  void assignI64(int64_t value) override { m_value = static_cast<int32_t>(value); }
  void assignObject(const SMF_Value& value) override;
  int32_t value() {
    fetch();
    return m_value;
  }
  int32_t& raw() { return m_value; }

 private:
  int32_t m_value = 0;
};

class SMF_I64Field : public SMF_Field {
 public:
  SMF_I64Field(SMF_FieldMeta& meta, SMF_RecordData* row);
  void asI64(const SMF_FieldMeta& meta, int64_t& out) override;
  void asString(const SMF_FieldMeta& meta, SMF_Value& result) override;
  void assignUTF8(const char* text) override;
  void clear() override { m_value = 0; }
  int valueClass() const override { return 2; }
  int typeCode() const override { return kSmfTypeI64; }
  void assignI64(int64_t value) override { m_value = value; }
  void assignObject(const SMF_Value& value) override;
  int64_t value() {
    fetch();
    return m_value;
  }
  int64_t& raw() { return m_value; }

 private:
  int64_t m_value = 0;
};

//! Creates the value object of the column's type; a type without one raises DatabaseError
//! (Development) "Invalid database field type".
std::unique_ptr<SMF_Field> SMF_CreateField(SMF_FieldMeta& meta, SMF_RecordData* row);

//! The decimal integer of the leading digits (optional "-"; no digits give 0; no overflow check).
int64_t SMF_ParseInt64(const char* text);
