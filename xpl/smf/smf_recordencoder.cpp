// xpl/smf/smf_recordencoder.cpp — the Gen A record encoder and the field factory.
#include "xpl/smf/smf_recordencoder.h"

#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Writes one table in the Gen A layout, and creates the value object that suits a column's type.
// The encoder is used in a fixed order: open() writes the table header, links it to the preceding
// header, opens the streams and writes the column headers; append() encodes one row at a time;
// finish() ends the encoders, closes the streams and completes the header. The column encoders
// share a single data stream, and an optional second stream records positions in it at which
// encoding starts afresh. The writer's file and the schema are borrowed and must stay alive while
// rows are appended.
constexpr const char* kSmfRecordEncoderSource = "smf_recordencoder";

[[noreturn]] void recordEncoderTypeError(const char* need, const SMF_Value& have) {
  SMF_RaiseValueTypeError(kSmfRecordEncoderSource, __LINE__, need, have);
}

//! An integer option, `fallback` when absent; another kind of value is the type error.
int32_t recordEncoderIntOption(const SMF_Tags& options, const char* key, int32_t fallback) {
  const SMF_Value* value = SMF_FindTag(options, key);
  // An option present but set to none counts as absent.
  if (value == nullptr || value->isNone()) return fallback;
  if (!value->isInt()) recordEncoderTypeError("int", *value);
  return static_cast<int32_t>(value->integer);
}

// Turns tag values into plain text for the header dictionaries, keeping the order of the tags.
SMF_TextDict recordEncoderTexts(const SMF_Tags& tags) {
  SMF_TextDict out;
  out.reserve(tags.size());
  for (const auto& entry : tags) out.emplace_back(entry.first, SMF_ValuePlainText(entry.second));
  return out;
}
}  // namespace

SMF_RecordEncoder::SMF_RecordEncoder() = default;

SMF_RecordEncoder::~SMF_RecordEncoder() {
  // Column encoders borrow the data stream: they go first.
  m_encoders.clear();
  m_restarts.reset();
  m_data.reset();
  m_header.reset();
}

void SMF_RecordEncoder::open(SMF_Writer& writer, SMF_RecordMeta& schema) {
  SMF_OStream& file = writer.stream();
  m_file = &file;
  m_schema = &schema;
  // The column count is fixed here: it goes into the header and sets the number of encoders, so a
  // column added to the schema later would not be encoded.
  m_columnCount = schema.getFieldCount();
  const SMF_Tags& options = schema.getTags();
  // Level is only checked to be text here; its value goes into the file with the other options.
  if (const SMF_Value* level = SMF_FindTag(options, "Level"); level != nullptr && !level->isText())
    recordEncoderTypeError("str", *level);
  const int32_t blockSize = recordEncoderIntOption(options, "BlockSize", kSmfGenADefaultBlockBytes);
  const int32_t interval = recordEncoderIntOption(options, "ZeroCount", 0);

  m_header = std::make_unique<SMF_HeaderWriter>(file, SMF_GenerationKind::genA);
  m_header->addString(kSmfTableNameCode, schema.getName());
  m_header->addDictChain(kSmfTableOptionsChainCode, recordEncoderTexts(options));
  // Stream positions and the row count are not known yet, so -1 or 0 stands in. The same codes get
  // their values further down and in finish().
  m_header->addNumber(kSmfTableDataStreamCode, -1);
  m_header->addNumber(kSmfTableRestartStreamCode, -1);
  m_header->addNumber(kSmfTableRestartIntervalCode, 0);
  m_header->addNumber64(kSmfTableRowsACode, 0);
  m_header->addNumber(kSmfTableColumnCountCode, m_columnCount);
  m_header->addNumber(kSmfColumnNext32Code, -1);
  m_header->addNumber(kSmfFileFirstTableCode, -1);
  m_header->commit();
  // Checked before the offset is narrowed to 32 bits for the link below.
  SMF_CheckGenAOffset(file, m_header->getOffset());

  // The previous table (or the file header) links here; the link reaches the file with that
  // header's next update.
  writer.getLastHeader()->addNumber(kSmfFileFirstTableCode, static_cast<int32_t>(m_header->getOffset()));
  writer.setLastHeader(m_header.get());

  m_encoders.reserve(static_cast<size_t>(m_columnCount));
  m_data = std::make_unique<SMF_EncoderStream>();
  m_data->openGenA(blockSize, 0, file);
  m_header->addNumber(kSmfTableDataStreamCode, static_cast<int32_t>(m_data->getHeaderOffset()));
  // A negative ZeroCount counts as 0, which means no restart stream and no restart entries.
  m_interval = interval < 0 ? 0 : interval;
  if (m_interval != 0) {
    m_restarts = std::make_unique<SMF_EncoderStream>();
    m_restarts->openGenA(kSmfGenARestartBlockBytes, 0, file);
    m_header->addNumber(kSmfTableRestartStreamCode, static_cast<int32_t>(m_restarts->getHeaderOffset()));
    m_header->addNumber(kSmfTableRestartIntervalCode, m_interval);
  }
  // The headers form a chain: the first column's is handed the table header as its predecessor,
  // each later one the header of the column before it.
  SMF_HeaderWriter* previous = m_header.get();
  for (int i = 0; i < m_columnCount; ++i) {
    SMF_FieldMeta& column = schema.getField(i);
    std::shared_ptr<SMF_FieldEncoder> encoder = SMF_FieldEncoderFactory::create(column);
    m_encoders.push_back(encoder);
    encoder->writeFieldHeaderGenA(file, *m_data, column, recordEncoderTexts(column.storedTags()), *previous);
    previous = encoder->header();
  }
  m_data->markStart();
  if (m_restarts) m_restarts->markStart();
}

void SMF_RecordEncoder::append(SMF_RecordData& row) {
  if (m_schema == nullptr || m_data == nullptr) SMF_RaisePlainDatabaseError(kSmfRecordEncoderSource, __LINE__, "Field is not connected to a table");
  // With a ZeroCount of 1000, entries are made ahead of the 1st, 1001st and 2001st row. The first
  // needs no restart() because the encoders have not encoded anything yet.
  if (m_interval != 0 && m_rows % m_interval == 0) {
    if (m_rows > 0)
      for (auto& encoder : m_encoders) encoder->restart();
    // Before the entry: a row refused at shutdown must leave no restart point behind.
    if (!XPK_IsRunning()) throw XPK_Exception(kSmfRecordEncoderSource, __LINE__, "SystemExit", "", "");
    // Taken after the restarts, so the entry points to where the data of the coming row begins. It
    // is stored as four bytes, lowest first: 0x1234 becomes 34 12 00 00.
    const int64_t at = m_data->tell();
    SMF_CheckGenAOffset(*m_file, at);
    uint8_t entry[4];
    SMF_PutLE32(entry, static_cast<uint32_t>(at));
    m_restarts->write(entry, sizeof entry);
  }
  // The smaller count keeps both the row's slots and the encoder list within bounds.
  const int count = row.getFieldCount() < m_columnCount ? row.getFieldCount() : m_columnCount;
  // Shadow columns are encoded too, unlike in SMF_RecordMeta::appendRow, so a shared value is
  // written once for each column that reaches it.
  for (int i = 0; i < count; ++i) m_encoders[static_cast<size_t>(i)]->encodeValue(row.field(i));
  ++m_rows;
  // The values are already encoded, so the schema only counts the row and numbers it; appendRow
  // would run the columns' own encoders as well.
  m_schema->countRow(row);
}

void SMF_RecordEncoder::finish() {
  // The encoders finish while the data stream is still open, since they write to it. The row count
  // goes in last, and update() has to follow it for the header in the file to show it.
  for (auto& encoder : m_encoders) encoder->finish();
  m_data->close();
  if (m_restarts) m_restarts->close();
  m_header->addNumber64(kSmfTableRowsACode, m_rows);
  m_header->update();
}

// ==== Field factory =============================================================================

std::unique_ptr<SMF_Field> SMF_FieldFactory::create(SMF_FieldMeta& meta, SMF_RecordData* row) {
  // Both string types share one field class, which is why a string handle may bind to either.
  // Types not listed, the generic one among them, cannot be stored in a row and raise.
  switch (meta.getType()) {
    case kSmfTypeString:
    case kSmfTypeString2: return std::make_unique<SMF_StringField>(meta, row);
    case kSmfTypeI32: return std::make_unique<SMF_I32Field>(meta, row);
    case kSmfTypeI64: return std::make_unique<SMF_I64Field>(meta, row);
    case kSmfTypeDate: return std::make_unique<SMF_DateField>(meta, row);
    case kSmfTypeTime: return std::make_unique<SMF_TimeField>(meta, row);
    case kSmfTypeDateTime: return std::make_unique<SMF_DateTimeField>(meta, row);
    case kSmfTypeFlag: return std::make_unique<SMF_FlagField>(meta, row);
    case kSmfTypeTree: return std::make_unique<SMF_TreeField>(meta, row);
    default:
      SMF_RaiseDatabaseError(kSmfRecordEncoderSource, __LINE__, kSmfErrorDevelopment, "", "Invalid database field type");
  }
}
