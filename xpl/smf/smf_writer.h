// xpl/smf/smf_writer.h — writing a table file of either generation.
//
// Gen B (server): file header at 0 (1 = 3, 2 = flags, 106 = 0, 60/61 = the header stream's
// stream header), then the header stream's stream header; every other header lies in the header
// stream: the directory at position 0 (66/67 = first table), and per table the column headers
// with their streams' headers, then the table header (210 name, 211 options, 109 compression,
// 110 block size, 107 restart interval, 68/69 rows, 70/71 first column, 66/67 next table).
// Because the directory is updated at close, all headers of a file must stay inside the header
// stream's two open blocks (2 MiB); a table that would not fit is refused when it is connected.
// The blocks are compressed off the writing thread (SMF_ThreadCompressors threads, through a
// block pipeline between the writer and its file) and reach the file in the order they were
// flushed, so the file is the same as with no threads.
//
// Gen A (agent, remote scanner): file header (1 = 1, 2 = 0, 106 = first table); per table its
// options chain, the table header (210, 100 options chain, 104 data stream, 105 restart stream,
// 107 interval, 101/102 rows, 103 columns, 130 first column, 106 next table), the stream headers
// and the column headers; one raw data stream per table holds every column's values row by row,
// and a restart stream holds the 4-byte data position of every restart point.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "xpl/smf/smf_blockpipeline.h"
#include "xpl/smf/smf_blockstream.h"
#include "xpl/smf/smf_header.h"
#include "xpl/smf/smf_io.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_recordencoder.h"

inline constexpr int kSmfMaxTables = 1024;
inline constexpr int kSmfHeaderStreamBlockBytes = 1048576;
//! Gen B headers must fit the first two blocks of the header stream.
inline constexpr int64_t kSmfHeaderStreamLimit = 2 * int64_t{kSmfHeaderStreamBlockBytes};
inline constexpr int kSmfGenARestartBlockBytes = 1024;
inline constexpr int kSmfGenADefaultBlockBytes = 64;
//! Rows between two looks at the running flag.
inline constexpr int64_t kSmfShutdownCheckRows = 32003;

// Header codes of the file layout.
inline constexpr int kSmfFileFormatCode = 1;
inline constexpr int kSmfFileFlagsCode = 2;
inline constexpr int kSmfFileFirstTableCode = 106;  //!< Gen A; also "next table" in Gen A tables
inline constexpr int kSmfFileHeaderStreamCode = 60; //!< Gen B pair
inline constexpr int kSmfNextTable64Code = 66;      //!< Gen B pair (directory and tables)
inline constexpr int kSmfTableNameCode = 210;
inline constexpr int kSmfTableOptionsTextCode = 211;
inline constexpr int kSmfTableOptionsChainCode = 100;
inline constexpr int kSmfTableRows64Code = 68;
inline constexpr int kSmfTableFirstColumn64Code = 70;
inline constexpr int kSmfTableCompressionCode = 109;
inline constexpr int kSmfTableBlockSizeCode = 110;
inline constexpr int kSmfTableRestartIntervalCode = 107;
inline constexpr int kSmfTableRowsACode = 101;
inline constexpr int kSmfTableColumnCountCode = 103;
inline constexpr int kSmfTableDataStreamCode = 104;
inline constexpr int kSmfTableRestartStreamCode = 105;
inline constexpr int kSmfFileFlagCompressed = 2;

class SMF_WriterTable;

//! Gen A header texts (names, titles, option and tag texts) are shorter than this.
inline constexpr size_t kSmfGenAMaxHeaderText = 255;

class SMF_Writer {
 public:
  explicit SMF_Writer(SMF_GenerationKind generation = SMF_ProcessGeneration());
  ~SMF_Writer();
  SMF_Writer(const SMF_Writer&) = delete;
  SMF_Writer& operator=(const SMF_Writer&) = delete;

  //! Creates the file ("Database writer is already open" when open).
  void open(const std::string& fileName);
  //! Writes into a caller's stream (borrowed until close).
  void openStream(SMF_OStream& stream);
  //! Gen B: column streams use zlib instead of LZ4 and the file flags say so. Set before tables.
  void setCompressed(bool compressed) { m_compressed = compressed; }
  bool isCompressed() const { return m_compressed; }
  //! Finishes every table and closes the file. Nothing can be added afterwards. After a write
  //! to the file failed, nothing more is written: the file is closed as it stands (incomplete)
  //! and that first failure is raised.
  void close();
  bool isOpen() const { return m_out != nullptr; }
  SMF_GenerationKind generation() const { return m_generation; }
  const std::string& getFileName() const { return m_fileName; }

  //! Gen A: creates a record encoder for `schema`, opens it, links it at the head of the open
  //! tables (the writer owns it until close) and stores it in `holder`. Without an open file
  //! "Database writer has not been opened"; past 1024 tables "writer.MaxTables exceded". When the
  //! open fails the table stays out of the file's chain and the holder unchanged.
  void addTable(SMF_RecordEncoder*& holder, SMF_RecordMeta& schema);
  //! The header whose next-table link the next table sets (the file header before the first).
  SMF_HeaderWriter* getLastHeader() const { return m_lastHeader; }
  void setLastHeader(SMF_HeaderWriter* header) { m_lastHeader = header; }
  //! The open file's stream (only while open).
  SMF_OStream& stream() const { return *m_out; }
  //! Raises the first failure of a write to the file, once there was one: rows added after it
  //! would not reach the file whole.
  void raiseIfFailed() const {
    if (std::exception_ptr failure = m_latch.failure()) std::rethrow_exception(failure);
  }

 private:
  friend class SMF_WriterTable;
  void begin();
  void beginHeaders();
  //! Gen B: links the table header behind the last one; "writer.MaxTables exceded" past 1024.
  void addTable(SMF_WriterTable& table);
  //! The table goes before the writer closes. Gen B: it is finished now and the writer keeps
  //! its header, so its rows and the link to the tables after it reach the file at the close.
  void forgetTable(SMF_WriterTable& table);
  void destroyEncoders();
  //! Lets the tables go and closes the file without writing more; the writer is not open.
  void abandon();
  [[noreturn]] void raise(int line, const char* message) const;
  //! Raises unless the writer is open.
  void requireOpen() const;

  SMF_GenerationKind m_generation;
  bool m_compressed = false;
  std::string m_fileName;
  std::unique_ptr<SMF_OFileStream> m_file;
  SMF_OFailureLatch m_latch;                       //!< in front of the file or the caller's stream
  SMF_OStream* m_out = nullptr;                    //!< the latch, or the pipeline in front of it
  std::shared_ptr<SMF_BlockPipeline> m_pipeline;   //!< Gen B with compressor threads
  std::unique_ptr<SMF_HeaderWriter> m_fileHeader;
  std::unique_ptr<SMF_HeaderWriter> m_directory;   //!< Gen B
  std::unique_ptr<SMF_EncoderStream> m_headers;    //!< Gen B header stream
  SMF_HeaderWriter* m_lastHeader = nullptr;        //!< whose next-table link is set next
  std::vector<SMF_WriterTable*> m_tables;          //!< borrowed; a table leaving unlists itself
  std::vector<std::unique_ptr<SMF_HeaderWriter>> m_droppedHeaders;  //!< Gen B, tables gone before the close
  std::exception_ptr m_dropFailure;                //!< a dropped table's finish failed: the close raises it
  SMF_RecordEncoder* m_encoders = nullptr;         //!< Gen A, newest first, owned
  int m_encoderCount = 0;
};

class SMF_WriterTable : public SMF_Record {
 public:
  SMF_WriterTable();
  ~SMF_WriterTable() override;
  bool isWriter() const override { return true; }
  [[noreturn]] void raiseError(const char* type, const char* message) const override;

  //! Fixes the schema, writes the headers and creates the column encoders. Gen A stores the block
  //! size (<= 0 means 64) and the restart interval (0 none) as the integer options "BlockSize" and
  //! "ZeroCount" and hands the table to a record encoder; Gen B raises small values to 4096 and 10.
  void connect(SMF_Writer& writer, const std::string& tableName, int blockSize, int restartInterval);
  // Columns are added (addField, or handles bound with a format) before connect; afterwards
  // DatabaseError (Runtime) "Cannot add a field to a connected table".
  //! Writes the current row. Gen A checks the running flag at every restart point (SystemExit).
  void append();
  int64_t getRowCount() const;
  bool isConnected() const { return m_writer != nullptr; }
  void setOption(const std::string& key, const std::string& value) { schema().setOption(key, value); }
  //! Gen A: the table's record encoder while its writer is open, else null.
  SMF_RecordEncoder* recordEncoder() const { return m_encoder; }

 private:
  friend class SMF_Writer;
  void connectGenB(int blockSize, int restartInterval);
  //! Gen A: DatabaseError (Runtime) when a header text would be 255 bytes or longer, before
  //! anything is written.
  void checkGenATexts();
  //! Upper bound of the header stream bytes this table's headers take.
  int64_t headerBytesBound();
  void finish();

  SMF_Writer* m_writer = nullptr;
  std::unique_ptr<SMF_HeaderWriter> m_header;
  SMF_RecordEncoder* m_encoder = nullptr;         //!< Gen A; owned by the writer
  int64_t m_closedRows = -1;                      //!< Gen A: the count at the writer's close
  std::vector<std::shared_ptr<SMF_FieldEncoder>> m_encoders;
};
