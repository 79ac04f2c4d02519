// xpl/smf/smf_record.h — schemas, rows and records, and the typed handles bound to a column.
//
// SMF_RecordMeta is a table's schema and storage settings; SMF_RecordData its current row (one
// value object per column, in column order, and the row number: 0 before the first row, rows
// count from 1). Reader and writer tables derive from SMF_Record.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xpl/smf/smf_field.h"
#include "xpl/smf/smf_value.h"

inline constexpr int kSmfServerMaxColumns = 128;
inline constexpr int kSmfAgentMaxColumns = 256;

//! Equal texts, ASCII letters taken without regard to case (the agent revision's name rule).
bool SMF_SameTextIgnoringAsciiCase(const std::string& a, const std::string& b);

class SMF_RecordMeta {
 public:
  SMF_RecordMeta(std::string name = "", SMF_Tags options = {});

  //! Appends a column; a full schema raises "Too many fields" (server, 128) or "A table cannot
  //! have more than 256 fields" (agent revision), DatabaseError Runtime.
  SMF_FieldMeta& addField(int type, const std::string& name, const SMF_Tags& tags, const std::string& title = "");
  //! Case-blind lookup, code point by code point (answers from the cache first); a miss raises "$field is not a property on
  //! $table objects." when `raise`, else answers -1.
  int getFieldIndex(const std::string& name, bool raise) const;
  bool hasField(const std::string& name) const { return getFieldIndex(name, false) != -1; }
  //! The first column whose name equals `name` ignoring case (code point by code point), or null.
  SMF_FieldMeta* findField(const std::string& name) const;
  //! "Field index out of range" outside [0, count).
  SMF_FieldMeta& getField(int index) const;
  //! The column description as a counted reference (index as getField).
  std::shared_ptr<SMF_FieldMeta> shareField(int index) const {
    getField(index);
    return m_fields[static_cast<size_t>(index)];
  }
  const std::string& getFieldName(int index) const { return getField(index).getName(); }
  int getFieldCount() const { return static_cast<int>(m_fields.size()); }
  const std::string& getName() const { return m_name; }
  void setName(const std::string& name);
  //! Renames column `index` and forgets the cached lookups (they may name the old spelling).
  void renameField(int index, const std::string& name);
  const SMF_Tags& getTags() const { return m_options; }
  void setTags(SMF_Tags options) { m_options = std::move(options); }
  void setOption(const std::string& key, const std::string& value) { SMF_SetTag(m_options, key, SMF_Value::ofText(value)); }
  //! Agent revision: afterwards columns cannot be renamed.
  void commit() { m_committed = true; }
  bool isCommitted() const { return m_committed; }
  //! Encodes the row's values through each column's encoder; the row number becomes the count.
  void appendRow(class SMF_RecordData& row);
  //! Counts a row encoded elsewhere (a Gen A table's record encoder); the row number becomes the count.
  void countRow(class SMF_RecordData& row);
  //! Makes the column at `position` read the value object of column `index` (shadow columns).
  void setFieldIndex(int position, int index) { m_fields[static_cast<size_t>(position)]->setIndex(index); }
  int64_t rowsAppended() const { return m_rows; }
  //! Agent revision's row recycling: a row object of this schema that nothing else holds, from
  //! the pool or newly built (row number 0, values as the last user left them).
  std::shared_ptr<class SMF_RecordData> takeFreeRow();
  //! Gives a row object back to the pool; it is reused once nothing else holds it.
  void poolRow(std::shared_ptr<class SMF_RecordData> row);

  int compressionMode() const { return m_compression; }
  int blockSize() const { return m_blockSize; }
  int restartInterval() const { return m_restartInterval; }
  void setStorage(int compressionMode, int blockSize, int restartInterval) {
    m_compression = compressionMode;
    m_blockSize = blockSize;
    m_restartInterval = restartInterval;
  }
  //! DatabaseError with the type value and the file name.
  [[noreturn]] void raiseError(const char* type, const char* message) const;
  void setFileName(const std::string& name) { m_fileName = name; }

 private:
  std::string m_name;
  SMF_Tags m_options;
  std::vector<std::shared_ptr<SMF_FieldMeta>> m_fields;
  bool m_committed = false;
  int m_compression = 1;        //!< nonzero zlib, zero LZ4
  int m_blockSize = 4096;
  int m_restartInterval = 1000;
  int64_t m_rows = 0;
  std::string m_fileName;
  mutable std::unordered_map<std::string, int> m_cache;  //!< name as asked -> index
  std::vector<std::shared_ptr<class SMF_RecordData>> m_rowPool;  //!< rows given back; free once unique
};

class SMF_RecordData {
 public:
  //! One value object per column of `schema`, row number 0. A column whose index is not its
  //! position (a shadow column) reaches the value object of the column at its index.
  explicit SMF_RecordData(SMF_RecordMeta& schema);
  int getFieldCount() const { return static_cast<int>(m_slots.size()); }
  SMF_Field& field(int index) { return *m_slots[static_cast<size_t>(index)]; }
  //! The value objects themselves (shadow columns excluded), in column order.
  int getValueCount() const { return static_cast<int>(m_fields.size()); }
  SMF_Field& valueAt(int i) { return *m_fields[static_cast<size_t>(i)]; }
  int64_t rowNumber() const { return m_row; }
  void setRow(int64_t row) { m_row = row; }
  void clear();

 private:
  std::vector<std::unique_ptr<SMF_Field>> m_fields;
  std::vector<SMF_Field*> m_slots;
  // The value objects borrow their column descriptions: a row a caller still holds keeps them.
  std::vector<std::shared_ptr<SMF_FieldMeta>> m_metas;
  int64_t m_row = 0;
};

class SMF_Record {
 public:
  SMF_Record(std::string name = "", SMF_Tags options = {});
  virtual ~SMF_Record();
  virtual bool isWriter() const { return false; }
  [[noreturn]] virtual void raiseError(const char* type, const char* message) const;

  //! Adds a column, rebuilding the row when there is one. An empty title reads as the name.
  SMF_FieldMeta& addField(int type, const std::string& name, const SMF_Tags& tags, const std::string& title = "");
  int getFieldIndex(const std::string& name) const { return m_meta->getFieldIndex(name, true); }
  bool hasField(const std::string& name) const { return m_meta->hasField(name); }
  int getFieldCount() const { return m_meta->getFieldCount(); }
  const std::string& getName() const { return m_meta->getName(); }
  SMF_RecordMeta& schema() { return *m_meta; }
  //! The current row, created on demand.
  SMF_RecordData& row();
  bool hasRow() const { return m_row != nullptr; }
  //! Builds the row again (after column indexes changed), keeping its row number.
  void rebuildRow();
  //! The current row object, shared: it keeps its values when the table moves on to another
  //! row object (agent revision's reader tables recycle them).
  std::shared_ptr<SMF_RecordData> shareRow();
  //! Shows `kept` (a row object of this schema a reader table handed over) in place of the
  //! current one, which goes into `kept`; the same call again puts it back. In between only
  //! reading may happen: the table's position stays that of the object it gave away.
  void exchangeRow(std::shared_ptr<SMF_RecordData>& kept);

  //! Without a row: "Not connected"; index outside [0, count): "Field index not in valid range".
  void getString(int index, SMF_Value& result);
  int64_t getI64(int index);
  void assignObject(int index, const SMF_Value& value);
  void assignI64(int index, int64_t value);
  void clearValues();

 protected:
  //! The value object read through column `index` (the source's for a shadow column).
  SMF_Field& checkedField(int index);
  //! Forgets the schema and the row: an empty schema without a name.
  void resetSchema();
  //! When something besides this record holds the current row object, continues on a free one
  //! of the schema's pool (same row number, values as that object last held them).
  void recycleRow();

 private:
  std::unique_ptr<SMF_RecordMeta> m_meta;
  std::shared_ptr<SMF_RecordData> m_row;
};

class EPA_Unicode;

//! An accessor bound to a column of a table by name.
class SMF_FieldHandle {
 public:
  SMF_FieldHandle();
  virtual ~SMF_FieldHandle();
  virtual int typeCode() const { return kSmfTypeGeneric; }

  //! On a writer table with a format: adds the column (tags {"Format": format}); otherwise binds to
  //! the column of that name (ignoring case), or stays unbound when there is none. A type mismatch
  //! raises "Incorrect field type, expecting %(expecting)s, actual %(actual)s".
  void connect(SMF_Record& table, const std::string& name, const char* format = nullptr);
  //! The same; a column created on a writer table gets `title` (null or empty: the name).
  void connect(SMF_Record& table, const std::string& name, const char* title, const char* format);
  void connectByName(SMF_Record& table, const std::string& name) { connect(table, name, nullptr); }
  bool isBound() const { return m_table != nullptr; }
  //! The bound value as a script value; unbound: "Field is not connected to a table".
  void asString(SMF_Value& result);
  // Setters of the bound row value; each raises "Field is not connected to a table" when unbound.
  //! The value takes a script value (the value class's assignObject).
  void asObject(const SMF_Value& value);
  //! The value parses UTF-8 text (null: ""); the others convert to UTF-8 first.
  void assignUTF8(const char* text);
  void assignAnsi(const char* text);
  void assignUnicode(const char16_t* text);
  //! Sets a tag on the bound column's description.
  void setTag(const std::string& key, const SMF_Value& value);

 protected:
  SMF_Field& value();
  EPA_Unicode& converter();

  int m_index = -1;
  std::shared_ptr<SMF_FieldMeta> m_meta;
  SMF_Record* m_table = nullptr;  //!< borrowed: the table outlives its handles
  std::unique_ptr<EPA_Unicode> m_convert;  //!< made at the first conversion, then reused
};

class SMF_I32 : public SMF_FieldHandle {
 public:
  SMF_I32() = default;
  SMF_I32(SMF_Record& table, const std::string& name) { connect(table, name); }
  SMF_I32(SMF_Record& table, const std::string& name, const char* title, const char* format) { connect(table, name, title, format); }
  int typeCode() const override { return kSmfTypeI32; }
  int32_t get() { return static_cast<SMF_I32Field&>(value()).value(); }
  void set(int32_t v) { static_cast<SMF_I32Field&>(value()).raw() = v; }
};

class SMF_I64 : public SMF_FieldHandle {
 public:
  SMF_I64() = default;
  SMF_I64(SMF_Record& table, const std::string& name) { connect(table, name); }
  SMF_I64(SMF_Record& table, const std::string& name, const char* title, const char* format) { connect(table, name, title, format); }
  int typeCode() const override { return kSmfTypeI64; }
  void set(int64_t v) { static_cast<SMF_I64Field&>(value()).raw() = v; }
};

class SMF_String : public SMF_FieldHandle {
 public:
  SMF_String() = default;
  SMF_String(SMF_Record& table, const std::string& name) { connect(table, name); }
  SMF_String(SMF_Record& table, const std::string& name, const char* title, const char* format) { connect(table, name, title, format); }
  int typeCode() const override { return kSmfTypeString; }
  //! The text (UTF-8).
  const std::string& get() { return static_cast<SMF_StringField&>(value()).text(); }
  void set(const char* text) { static_cast<SMF_StringField&>(value()).setText(text != nullptr ? text : ""); }
  void set(std::string_view text) { static_cast<SMF_StringField&>(value()).setText(text); }
};
