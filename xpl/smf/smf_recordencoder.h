// xpl/smf/smf_recordencoder.h — writing one Gen A table: the record encoder and the field factory.
//
// The writer owns one SMF_RecordEncoder per connected Gen A table, newest first; the table
// (SMF_WriterTable) forwards connect and append to it. The encoder writes the table header, owns
// the table's data stream (every column writes into it, row by row) and its restart stream, and
// drives the column encoders. The header is committed at open with placeholders (104/105/130/106
// = -1, 107 = 0, rows 0); the real values reach the file with the update at finish.
//
// Table options read at open: "BlockSize" (integer, 64 when absent), "ZeroCount" (the restart
// interval, integer, 0 when absent: no restart stream), "Level" (kept with the options; it must be
// a string; Gen A blocks are never compressed, so it changes nothing).
//
// Restart points: before row k * interval (rows from 0) every column encoder restarts (not before
// row 0), then the data stream's position goes to the restart stream as 4 little-endian bytes.
// Once shutdown has begun, an append that falls on a restart point raises "SystemExit" before
// anything of it is written, so the restart entries always match the rows.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "xpl/smf/smf_blockstream.h"
#include "xpl/smf/smf_field.h"
#include "xpl/smf/smf_header.h"

class SMF_FieldEncoder;
class SMF_RecordData;
class SMF_RecordMeta;
class SMF_Writer;

class SMF_RecordEncoder {
 public:
  SMF_RecordEncoder();
  ~SMF_RecordEncoder();
  SMF_RecordEncoder(const SMF_RecordEncoder&) = delete;
  SMF_RecordEncoder& operator=(const SMF_RecordEncoder&) = delete;

  //! Writes the table's options chain, header, stream headers and column headers, and chains the
  //! header behind the writer's last one. `schema` is borrowed for the appends.
  void open(SMF_Writer& writer, SMF_RecordMeta& schema);
  //! Encodes the row's current values as the next row (the values stay as they are).
  void append(SMF_RecordData& row);
  //! Finishes the columns, closes the streams and updates the header (rows, streams, links).
  void finish();
  int64_t getRowCount() const { return m_rows; }
  int32_t restartInterval() const { return m_interval; }
  //! Takes `rows` as already written: lets a test reach counts it cannot append in its time.
  void presetRowCountForTesting(int64_t rows) { m_rows = rows; }
  //! The table no longer exists: later appends are refused, finish still completes the file.
  void forgetSchema() { m_schema = nullptr; }

  SMF_RecordEncoder* next = nullptr;      //!< the table connected before this one
  SMF_RecordEncoder* previous = nullptr;  //!< the table connected after this one
  SMF_HeaderWriter* header() const { return m_header.get(); }

 private:
  std::unique_ptr<SMF_HeaderWriter> m_header;
  int m_columnCount = 0;
  std::vector<std::shared_ptr<SMF_FieldEncoder>> m_encoders;
  std::unique_ptr<SMF_EncoderStream> m_data;
  std::unique_ptr<SMF_EncoderStream> m_restarts;
  int64_t m_rows = 0;
  int32_t m_interval = 0;
  SMF_RecordMeta* m_schema = nullptr;
  SMF_OStream* m_file = nullptr;
};

//! Makes the value object of a column's type for a row: String (0 and 10), I32, I64, Date, Time,
//! Flag, Tree, DateTime. The row owns what it gets.
class SMF_FieldFactory {
 public:
  //! A type code without a value class raises DatabaseError (Development) "Invalid database
  //! field type".
  static std::unique_ptr<SMF_Field> create(SMF_FieldMeta& meta, SMF_RecordData* row);
};
