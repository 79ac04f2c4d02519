// xpl/smf/smf_reader.h — reading a table file of either generation (layout: smf_writer.h).
//
// SMF_Reader opens the file and builds the table directory; SMF_ReaderTable binds to one table
// and serves its rows in order (top, next) or by number (seek, from 1; 0 is before the first).
// Gen A decodes whole rows from the table's shared stream and jumps through its restart stream;
// Gen B decodes each column on demand from its own streams. Everything read is checked against
// the file before it drives an allocation, a loop or a seek.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "xpl/axo/object/axo_type.h"
#include "xpl/smf/smf_blockstream.h"
#include "xpl/smf/smf_header.h"
#include "xpl/smf/smf_io.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_writer.h"

class AXO_Lua;

class SMF_Reader {
 public:
  SMF_Reader();
  virtual ~SMF_Reader();
  SMF_Reader(const SMF_Reader&) = delete;
  SMF_Reader& operator=(const SMF_Reader&) = delete;

  //! Opens the file and reads its directory. A Gen A file without tables raises "The database
  //! file is empty".
  void open(const std::string& fileName);
  //! Reads from a caller's stream (borrowed for the reader's life).
  void openStream(SMF_IStream& stream);
  //! The table header offset of `name` (exact), or -1.
  int64_t findTable(const std::string& name) const;
  //! The directory holds `name` (exact). Agent revision: also true for the tables every scan file
  //! is served with ("Entity", "FileSI", "FileDSI", "FileUDP", any case; see SMF_ReaderTable).
  bool hasTable(const std::string& name) const;
  //! Names in directory order.
  std::vector<std::string> getTableNames() const;
  const std::string& getFileName() const { return m_fileName; }
  int64_t getFileSize() const { return m_in != nullptr ? m_in->size() : 0; }
  bool isGenB() const { return m_genB; }
  bool isCompressed() const { return m_compressed; }
  SMF_IStream& stream() { return *m_in; }
  //! The Lua state that "@" functions of String conditions call; a plain reader has none.
  virtual AXO_Lua* getLua() { return nullptr; }
  //! The position just past the last byte that the file's structures take (headers, blocks and
  //! block tables; smf_extent.cpp): bytes from there to the file's size belong to no table.
  //! Gen B: the header stream's block table, which the writer puts last.
  int64_t getContentEnd();
  //! Forgets the directory and closes the file.
  void close();
  //! True once a file or stream was opened (also after close).
  bool isOpen() const { return m_in != nullptr; }

 private:
  void readDirectory();
  [[noreturn]] void corrupt(int line, const char* message) const;

  std::string m_fileName;
  std::unique_ptr<SMF_IFileStream> m_file;
  std::vector<std::unique_ptr<SMF_IFileStream>> m_retired;  //!< closed files of earlier opens
  SMF_IStream* m_in = nullptr;
  std::unique_ptr<SMF_DecoderStream> m_headers;  //!< Gen B header stream
  bool m_genB = false;
  bool m_compressed = false;
  std::vector<std::pair<std::string, int64_t>> m_directory;
};

class SMF_ReaderTable : public SMF_Record {
 public:
  SMF_ReaderTable();
  ~SMF_ReaderTable() override;
  bool isWriter() const override { return false; }
  [[noreturn]] void raiseError(const char* type, const char* message) const override;

  //! Reads the schema of `tableName` and builds the row (values cleared). Agent revision: may be
  //! called again (everything held before is released first); a missing "Entity", "FileSI",
  //! "FileDSI" or "FileUDP" (exact name) is served as a virtual table of one built-in row; stored
  //! "Path", "Entity", "Rights" and "File" tables are adjusted to the current layout (renamed,
  //! added and shadow columns, see smf_reader_later.cpp). A failed connect leaves the table
  //! unbound.
  void connect(SMF_Reader& reader, const std::string& tableName);
  //! The same with the name as a string value (empty holder: the empty name).
  void connect(SMF_Reader& reader, const AXO_Object& tableName);
  //! Binds to `reader` without a stored table: an empty schema named `tableName` whose columns
  //! the caller adds and whose values it assigns; moving the cursor keeps the values.
  void connectLogical(SMF_Reader& reader, const std::string& tableName);
  //! A logical table's row count (stored tables keep the file's).
  void setLogicalRowCount(int64_t rows);
  //! Before the first row.
  void top();
  //! The next row; past the last one the values read as cleared.
  void next();
  //! Row `row` (1 to the row count; 0: before the first); beyond: "Seek past end of table".
  void seek(int64_t row);
  //! Exposes column `source` (found ignoring case) a second time as `name`; `tags` null: the
  //! source's tags.
  void addShadowField(const std::string& name, const std::string& source, const SMF_Tags* tags = nullptr);
  //! Answers the index and writes the column's option tags into `options`.
  int getProperty(SMF_Tags& options, int index);
  // ORDER SLOTS: after the destructor, the writer test and raiseError, the two operations that
  // record filters call on any table; a report table (FSI_ReaderTable) answers its own accessors.
  //! `accessor` becomes the integer `index`, `properties` a new dictionary of the column's
  //! description ("name", "type" and its tags). Index out of range: "Field index out of range".
  virtual void getProperty(AXO_Object& accessor, AXO_Object& properties, int index);
  //! The current row's value of the column whose index the integer accessor holds.
  virtual void resolveForeignKey(AXO_Object& result, const AXO_Object& accessor);
  //! The value of column `index` as a script value.
  void getValue(SMF_Value& result, int index);

  int64_t getRowCount() const { return m_rows; }
  int64_t getCursor() const { return m_cursor; }
  //! While the cursor is not beyond the last row: a reading loop calls next, then asks more.
  bool more() const { return m_cursor <= m_rows; }
  //! A virtual table: a built-in schema with one row, no stored data (agent revision).
  bool isVirtual() const { return m_virtual; }
  //! Stored Gen A rows: they decode in order, so a seek decodes on from a restart point.
  bool seeksDecodeRows() const { return !m_genB && !m_virtual && !m_logical; }
  //! Hands over the current row object with the values and row number read into it, and goes on
  //! with `spare` (a row object of this schema that nothing else holds) or, when it is empty, a
  //! new one: the rows read next fill that object, and a seek to the row handed over reads it
  //! again. exchangeRow shows a kept object for reading.
  std::shared_ptr<SMF_RecordData> keepRow(std::shared_ptr<SMF_RecordData> spare);
  // Agent revision's storage accessors; without a schema each raises "Not connected".
  //! The table option "BlockSize" as an integer, 4096 when absent.
  int64_t getBlockSize() const;
  //! The table option "ZeroCount" (the restart interval) as an integer, 0 when absent.
  int64_t getZeroCount() const;
  //! Blocks and bytes of the table's data stream; 0 for a virtual table or one without data.
  int64_t getBlockCount() const;
  int64_t getLength() const;
  int64_t getRowNumber() { return hasRow() ? row().rowNumber() : 0; }
  bool isConnected() const { return m_reader != nullptr; }
  //! Reading few columns: from here on rows decode only the columns of these fields (a shadow
  //! field's source column), the others are passed over and keep no value of the row. Gen B
  //! decodes each column on demand and needs no choice. An empty list: every column again (the
  //! row the cursor stands on is decoded whole at once).
  void decodeOnly(const std::vector<int>& fields);
  //! The integers of column `index` (I32 or I64, no transform) on rows first .. first + count - 1
  //! appended to `out`, decoded in row order straight from the column; false when the column
  //! cannot be read that way (Gen A, another type, a transformed column, rows out of range).
  //! The row's value of that column is decoded again on its next read.
  bool readIntegers(int index, int64_t first, int64_t count, std::vector<int64_t>& out);

 private:
  void readSchema(const std::string& tableName);
  void readSchemaGenB(SMF_HeaderReader& header);
  void readSchemaGenA(SMF_HeaderReader& header);
  void requireConnected() const;
  //! Gen A: decodes the row at the cursor into the values and advances the cursor; `skip`:
  //! passes over the whole row (on the way to a later one).
  void decodeRowGenA(bool skip = false);
  void checkRunning() const;
  void clearPastEnd();
  void leavePastEnd();
  // Agent revision (smf_reader_later.cpp).
  void connectLater(SMF_Reader& reader, const std::string& tableName);
  void release();
  void buildVirtual(const std::string& tableName);
  void adjustLaterSchema();
  void addSchemaFileShadows();
  int64_t tableOption(const char* key, int64_t fallback) const;

  SMF_Reader* m_reader = nullptr;
  bool m_genB = false;
  int64_t m_rows = 0;
  int64_t m_cursor = 0;
  int m_interval = 0;                                        //!< Gen A
  std::vector<std::shared_ptr<SMF_FieldDecoder>> m_decoders; //!< Gen A, by column index
  std::unique_ptr<SMF_DecoderStream> m_data;                 //!< Gen A
  std::unique_ptr<SMF_DecoderStream> m_restarts;             //!< Gen A
  //! Gen A: the restart points read so far, a stretch at a time (seeks come back to them).
  std::vector<uint32_t> m_restartPoints;
  std::vector<uint8_t> m_restartStretchRead;
  //! Gen A: the stream stands after row m_cursor (no row failed part way since the last
  //! repositioning), so a seek ahead may decode on from it.
  bool m_inStep = false;
  bool m_rowGiven = false;  //!< keepRow took the current row's values: the object in hand has none
  uint32_t restartPoint(int64_t block);
  int m_storedColumns = 0;                                   //!< columns read from the file
  std::vector<uint8_t> m_decoded;                            //!< Gen A, by stored column; empty: all
  bool m_logical = false;                                    //!< no stored table behind it
  bool m_virtual = false;                                    //!< agent revision's built-in table
};
