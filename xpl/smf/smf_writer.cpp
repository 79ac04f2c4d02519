// xpl/smf/smf_writer.cpp — the table-file writer of both generations.
#include "xpl/smf/smf_writer.h"

#include <algorithm>
#include <utility>

#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char* kSmfWriterSource = "smf_writer";

//! Bytes of one header string entry (the long form, to stay an upper bound).
int64_t stringBytes(size_t n) { return 6 + static_cast<int64_t>(n); }
constexpr int64_t kNumberBytes = 5;
//! A Gen B stream header: key, 10, 62, 63, 12, 13, 64, 65 and the end mark.
constexpr int64_t kStreamHeaderBytes = 8 * kNumberBytes + 1;
//! A Gen B column header without its strings: key, 70, 71, 131, 76, 77, 72..75, 136, end mark.
constexpr int64_t kColumnNumbersBytes = 11 * kNumberBytes + 1;
//! The options text of a DateTime column: {'Dates': n, 'Times': n} with n below 2^62.
constexpr size_t kDateTimeOptionsBytes = 64;
}  // namespace

// ==== Writer ====================================================================================

SMF_Writer::SMF_Writer(SMF_GenerationKind generation) : m_generation(generation) {}

SMF_Writer::~SMF_Writer() {
  // An unclosed writer leaves its file incomplete; the stream closes with the object. Blocks
  // still waiting are dropped and the threads end before the file goes.
  if (m_pipeline) m_pipeline->stop();
  for (SMF_WriterTable* table : m_tables) {
    table->m_writer = nullptr;
    table->m_encoder = nullptr;
  }
  destroyEncoders();
}

void SMF_Writer::destroyEncoders() {
  while (m_encoders != nullptr) {
    SMF_RecordEncoder* next = m_encoders->next;
    delete m_encoders;
    m_encoders = next;
  }
  m_encoderCount = 0;
}

void SMF_Writer::addTable(SMF_RecordEncoder*& holder, SMF_RecordMeta& schema) {
  requireOpen();
  if (m_encoderCount >= kSmfMaxTables) raise(__LINE__, "writer.MaxTables exceded");
  auto encoder = std::make_unique<SMF_RecordEncoder>();
  SMF_HeaderWriter* before = m_lastHeader;
  try {
    encoder->open(*this, schema);
  } catch (...) {
    // The table is not part of the file: the chain ends where it did, so the file still closes.
    m_lastHeader = before;
    m_lastHeader->addNumber(kSmfFileFirstTableCode, m_lastHeader == m_fileHeader.get() ? 0 : -1);
    throw;
  }
  encoder->next = m_encoders;
  if (m_encoders != nullptr) m_encoders->previous = encoder.get();
  m_encoders = encoder.release();
  ++m_encoderCount;
  holder = m_encoders;
}

void SMF_Writer::forgetTable(SMF_WriterTable& table) {
  for (auto it = m_tables.begin(); it != m_tables.end(); ++it) {
    if (*it != &table) continue;
    m_tables.erase(it);
    if (m_generation == SMF_GenerationKind::genB && m_out != nullptr && table.m_header != nullptr) {
      // Its header holds the link to the next table (or gets it, when it is the last): it stays
      // with the writer. Called from the table's destructor, so a failure waits for the close.
      try {
        table.finish();
      } catch (...) {
        if (!m_dropFailure) m_dropFailure = std::current_exception();
      }
      m_droppedHeaders.push_back(std::move(table.m_header));
    }
    return;
  }
}

void SMF_Writer::raise(int line, const char* message) const {
  SMF_RaiseDatabaseError(kSmfWriterSource, line, kSmfErrorRuntime, m_fileName.c_str(), message);
}

void SMF_Writer::requireOpen() const {
  if (m_out == nullptr) raise(__LINE__, "Database writer has not been opened");
}

void SMF_Writer::open(const std::string& fileName) {
  if (m_out != nullptr) raise(__LINE__, "Database writer is already open");
  m_fileName = fileName;
  m_file = std::make_unique<SMF_OFileStream>();
  m_file->open(fileName);
  m_latch.attach(m_file.get());
  m_out = &m_latch;
  begin();
}

void SMF_Writer::openStream(SMF_OStream& stream) {
  if (m_out != nullptr) raise(__LINE__, "Database writer is already open");
  m_fileName = stream.fileName();
  m_latch.attach(&stream);
  m_out = &m_latch;
  begin();
}

void SMF_Writer::begin() {
  try {
    beginHeaders();
  } catch (...) {
    // Headers half written (a full disk): the writer is not open, so a close raises that
    // instead of finishing headers that do not exist.
    if (m_pipeline) m_pipeline->stop();
    m_out = nullptr;
    throw;
  }
}

void SMF_Writer::beginHeaders() {
  m_tables.clear();
  m_droppedHeaders.clear();
  m_dropFailure = nullptr;
  destroyEncoders();
  if (m_pipeline) m_pipeline->stop();
  m_pipeline.reset();
  if (m_generation == SMF_GenerationKind::genB && SMF_ThreadCompressors() > 0) {
    m_pipeline = std::make_shared<SMF_BlockPipeline>(*m_out, SMF_ThreadCompressors());
    m_out = m_pipeline.get();
  }
  m_out->seek(0);
  m_fileHeader = std::make_unique<SMF_HeaderWriter>(*m_out, m_generation);
  if (m_generation == SMF_GenerationKind::genB) {
    m_fileHeader->addNumber(kSmfFileFormatCode, 3);
    m_fileHeader->addNumber(kSmfFileFlagsCode, 0);
    m_fileHeader->addNumber(kSmfFileFirstTableCode, 0);
    m_fileHeader->addNumber64(kSmfFileHeaderStreamCode, 0);
    m_fileHeader->commit();
    m_headers = std::make_unique<SMF_EncoderStream>();
    m_headers->open(true, kSmfHeaderStreamBlockBytes, *m_out);
    m_fileHeader->addNumber64(kSmfFileHeaderStreamCode, m_headers->getHeaderOffset());
    m_out->setAttachedBlockStream(m_headers.get());
    m_directory = std::make_unique<SMF_HeaderWriter>(*m_out, m_generation);
    m_directory->addNumber64(kSmfNextTable64Code, 0);
    m_directory->commit();
    m_lastHeader = m_directory.get();
  } else {
    m_fileHeader->addNumber(kSmfFileFormatCode, 1);
    m_fileHeader->addNumber(kSmfFileFlagsCode, 0);
    m_fileHeader->addNumber(kSmfFileFirstTableCode, 0);
    m_fileHeader->commit();
    m_lastHeader = m_fileHeader.get();
  }
}

void SMF_Writer::addTable(SMF_WriterTable& table) {
  if (m_tables.size() + m_droppedHeaders.size() >= static_cast<size_t>(kSmfMaxTables)) raise(__LINE__, "writer.MaxTables exceded");
  m_lastHeader->addNumber64(kSmfNextTable64Code, table.m_header->getOffset());
  m_lastHeader = table.m_header.get();
  m_tables.push_back(&table);
}

void SMF_Writer::abandon() {
  if (m_pipeline) m_pipeline->stop();
  for (SMF_WriterTable* table : m_tables) {
    table->m_writer = nullptr;
    table->m_encoder = nullptr;
  }
  destroyEncoders();
  m_tables.clear();
  m_droppedHeaders.clear();
  m_dropFailure = nullptr;
  m_lastHeader = nullptr;
  m_file.reset();  // closed as it stands
  m_out = nullptr;
}

void SMF_Writer::close() {
  requireOpen();
  if (std::exception_ptr failure = m_latch.failure()) {
    abandon();
    std::rethrow_exception(failure);
  }
  if (m_generation == SMF_GenerationKind::genB) {
    for (SMF_WriterTable* table : m_tables) table->finish();
    for (auto& header : m_droppedHeaders) header->update();
    m_directory->update();
    m_out->setAttachedBlockStream(nullptr);
    m_headers->close();
    m_fileHeader->addNumber(kSmfFileFlagsCode, m_compressed ? kSmfFileFlagCompressed : 0);
    m_fileHeader->update();
    if (m_pipeline) {
      // The update waited for the last blocks: nothing is left for the threads.
      m_pipeline->drain();
      m_pipeline->stop();
    }
  } else {
    for (SMF_RecordEncoder* encoder = m_encoders; encoder != nullptr; encoder = encoder->next) encoder->finish();
    m_fileHeader->update();
  }
  for (SMF_WriterTable* table : m_tables) {
    // Gen A tables keep their count past the close; their encoders go now.
    if (table->m_encoder != nullptr) table->m_closedRows = table->m_encoder->getRowCount();
    table->m_writer = nullptr;
    table->m_encoder = nullptr;
  }
  destroyEncoders();
  m_tables.clear();
  m_droppedHeaders.clear();
  m_lastHeader = nullptr;
  m_out = nullptr;  // a failing last flush leaves the writer closed all the same
  if (m_file) m_file->close();
  // The rest of the file is complete; the table that failed is reported.
  if (m_dropFailure) std::rethrow_exception(std::exchange(m_dropFailure, nullptr));
}

// ==== Writer table ==============================================================================

SMF_WriterTable::SMF_WriterTable() = default;

SMF_WriterTable::~SMF_WriterTable() {
  if (m_writer != nullptr) m_writer->forgetTable(*this);
  if (m_encoder != nullptr) m_encoder->forgetSchema();
  // Encoders borrow this table's streams; drop them first.
  for (int i = 0; i < schema().getFieldCount(); ++i) schema().getField(i).encoder.reset();
  m_encoders.clear();
}

void SMF_WriterTable::raiseError(const char* type, const char* message) const {
  SMF_RaiseDatabaseError(kSmfWriterSource, __LINE__, type, m_writer != nullptr ? m_writer->getFileName().c_str() : "", message);
}

void SMF_WriterTable::connect(SMF_Writer& writer, const std::string& tableName, int blockSize, int restartInterval) {
  writer.requireOpen();
  if (m_writer != nullptr || schema().isCommitted()) raiseError(kSmfErrorRuntime, "Table is already connected");
  SMF_RecordMeta& meta = schema();
  meta.setName(tableName);
  meta.setFileName(writer.getFileName());
  if (writer.generation() == SMF_GenerationKind::genB) {
    // Refused before anything is written, so the file stays closable.
    const int64_t bound = headerBytesBound();
    if (writer.m_headers->getLength() + bound > kSmfHeaderStreamLimit)
      raiseError(kSmfErrorRuntime, "The table headers do not fit in the header stream");
    m_writer = &writer;
    meta.commit();
    connectGenB(blockSize, restartInterval);
    writer.addTable(*this);
    return;
  }
  if (blockSize <= 0) blockSize = kSmfGenADefaultBlockBytes;
  if (restartInterval < 0) restartInterval = 0;
  meta.setStorage(0, blockSize, restartInterval);
  SMF_Tags options = meta.getTags();
  SMF_SetTag(options, "BlockSize", SMF_Value::ofInt(blockSize));
  SMF_SetTag(options, "ZeroCount", SMF_Value::ofInt(restartInterval));
  meta.setTags(std::move(options));
  row();
  checkGenATexts();
  meta.commit();
  writer.addTable(m_encoder, meta);
  m_writer = &writer;
  writer.m_tables.push_back(this);
}

void SMF_WriterTable::checkGenATexts() {
  SMF_RecordMeta& meta = schema();
  auto check = [this](const std::string& text, const char* what) {
    if (text.size() < kSmfGenAMaxHeaderText) return;
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("what", what);
    XPK_ThreadGlobal::traceString("length", std::to_string(text.size()).c_str());
    raiseError(kSmfErrorRuntime, XPK_EditionText("The $what is $length bytes long; a header text holds at most 254",
                                                 "The %(what)s is %(length)s bytes long; a header text holds at most 254"));
  };
  check(meta.getName(), "table name");
  for (const auto& [key, value] : meta.getTags()) {
    check(key, "option name");
    check(SMF_ValuePlainText(value), "option value");
  }
  for (int i = 0; i < meta.getFieldCount(); ++i) {
    const SMF_FieldMeta& column = meta.getField(i);
    check(column.getName(), "column name");
    check(column.getTitle(), "column title");
    for (const auto& [key, value] : column.storedTags()) {
      check(key, "tag name");
      check(SMF_ValuePlainText(value), "tag value");
    }
  }
}

int64_t SMF_WriterTable::headerBytesBound() {
  SMF_RecordMeta& meta = schema();
  // Tree columns rewrite their tags when their value exists; the stored form is what is written.
  row();
  int64_t bytes = 10 * kNumberBytes + 1 + stringBytes(meta.getName().size()) + stringBytes(SMF_TagsRepr(meta.getTags()).size());
  for (int i = 0; i < meta.getFieldCount(); ++i) {
    const SMF_FieldMeta& column = meta.getField(i);
    int64_t one = kColumnNumbersBytes + 2 * kStreamHeaderBytes + stringBytes(column.getName().size()) +
                  stringBytes(SMF_TagsRepr(column.storedTags()).size()) + stringBytes(4);
    if (column.getType() == kSmfTypeDateTime) one = 3 * one + stringBytes(kDateTimeOptionsBytes);
    bytes += one;
  }
  return bytes;
}

void SMF_WriterTable::connectGenB(int blockSize, int restartInterval) {
  SMF_RecordMeta& meta = schema();
  SMF_OStream& file = *m_writer->m_out;
  const int mode = m_writer->isCompressed() ? 1 : 0;
  meta.setStorage(mode, std::max(blockSize, kSmfServerMinBlockBytes), restartInterval);
  row();
  m_header = std::make_unique<SMF_HeaderWriter>(file, SMF_GenerationKind::genB);
  m_header->addString(kSmfTableNameCode, meta.getName());
  m_header->addNumber(kSmfTableCompressionCode, mode);
  m_header->addString(kSmfTableOptionsTextCode, SMF_TagsRepr(meta.getTags()));
  m_header->addNumber64(kSmfTableRows64Code, 0);
  m_header->addNumber64(kSmfTableFirstColumn64Code, 0);
  m_header->addNumber64(kSmfNextTable64Code, 0);
  m_header->addNumber(kSmfTableRestartIntervalCode, restartInterval);
  m_header->addNumber(kSmfTableBlockSizeCode, meta.blockSize());
  SMF_HeaderWriter* previous = nullptr;
  for (int i = 0; i < meta.getFieldCount(); ++i) {
    SMF_FieldMeta& column = meta.getField(i);
    std::shared_ptr<SMF_FieldEncoder> encoder = SMF_FieldEncoderFactory::create(column);
    column.encoder = encoder;
    m_encoders.push_back(encoder);
    encoder->writeFieldHeader(file, meta, column);
    const int64_t at = encoder->header()->getOffset();
    if (previous == nullptr) {
      m_header->addNumber64(kSmfTableFirstColumn64Code, at);
    } else {
      previous->addNumber64(kSmfTableFirstColumn64Code, at);
      previous->update();
    }
    previous = encoder->header();
  }
  m_header->commit();
}

void SMF_WriterTable::append() {
  if (m_writer == nullptr) raiseError(kSmfErrorRuntime, "Append called before table has been connected to a database");
  m_writer->raiseIfFailed();
  if (m_encoder != nullptr) {
    m_encoder->append(row());
    return;
  }
  schema().appendRow(row());
}

int64_t SMF_WriterTable::getRowCount() const {
  if (m_encoder != nullptr) return m_encoder->getRowCount();
  if (m_writer == nullptr && !const_cast<SMF_WriterTable*>(this)->schema().isCommitted())
    raiseError(kSmfErrorRuntime, "Append called before table has been connected to a database");
  if (m_closedRows >= 0) return m_closedRows;
  return const_cast<SMF_WriterTable*>(this)->schema().rowsAppended();
}

void SMF_WriterTable::finish() {
  SMF_RecordMeta& meta = schema();
  for (auto& encoder : m_encoders) encoder->finish();
  m_header->addNumber64(kSmfTableRows64Code, meta.rowsAppended());
  m_header->update();
}
