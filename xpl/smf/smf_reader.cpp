// xpl/smf/smf_reader.cpp — the table-file reader of both generations.
#include "xpl/smf/smf_reader.h"

#include <algorithm>

#include "xpl/axo/object/axo_int.h"
#include "xpl/smf/smf_axovalue.h"
#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Opens table files of both generations and walks their rows. SMF_Reader reads the file header,
// decides the generation from it and builds a directory of table names and header offsets;
// SMF_ReaderTable looks a name up there, turns the headers into a schema with decoders, and then
// moves a 1-based cursor in which 0 means before the first row. Gen A columns share one sequential
// data stream, so rows are decoded as the cursor passes and a seek goes through restart points.
// Gen B moves just the cursor and the row number, and values are decoded on demand. Tables borrow
// the reader's stream, so a reader must be open before a table connects to it.
constexpr const char* kSmfReaderSource = "smf_reader";
constexpr const char* kReaderIllegalData = "Record reader has detected illegal data";
constexpr int kMaxTypeCode = 128;
}  // namespace

// ==== Reader ====================================================================================

SMF_Reader::SMF_Reader() = default;

SMF_Reader::~SMF_Reader() {
  // The attached stream is m_headers, which dies with this reader, while m_in may be a borrowed
  // stream that lives on; the link is cut here. A stream given to openStream must therefore
  // outlive the reader.
  if (m_in != nullptr) m_in->setAttachedBlockStream(nullptr);
}

void SMF_Reader::close() {
  // The stream object stays: tables bound to this reader keep pointing at it, and reading a
  // closed stream raises instead of touching freed memory.
  m_directory.clear();
  // A stream passed to openStream is borrowed and stays open; with the directory empty, findTable
  // answers -1 from here on.
  if (m_file != nullptr) m_file->close();
}

void SMF_Reader::corrupt(int line, const char* message) const {
  SMF_RaiseDatabaseError(kSmfReaderSource, line, kSmfErrorCorruption, m_fileName.c_str(), message);
}

void SMF_Reader::open(const std::string& fileName) {
  // Tables bound to the previous file still point at its stream: it is closed and kept, so they
  // raise on their next read instead of touching freed memory.
  if (m_file != nullptr) {
    m_file->close();
    m_retired.push_back(std::move(m_file));
  }
  // m_in moves to the new stream after its open succeeded, and readDirectory then works on
  // whatever m_in points to.
  m_file = std::make_unique<SMF_IFileStream>();
  m_file->open(fileName);
  m_fileName = fileName;
  m_in = m_file.get();
  readDirectory();
}

void SMF_Reader::openStream(SMF_IStream& stream) {
  m_fileName = stream.fileName();
  m_in = &stream;
  readDirectory();
}

void SMF_Reader::readDirectory() {
  m_directory.clear();
  // The file header lies in the stream itself, so a block stream left from an earlier read must be
  // detached before the header reader is created.
  m_in->setAttachedBlockStream(nullptr);
  SMF_HeaderReader file(*m_in);
  file.read(0);
  const int32_t flags = file.getNumber(kSmfFileFlagsCode);
  m_compressed = (flags & kSmfFileFlagCompressed) != 0;
  // The presence of this code, not its value, marks the file as Gen B.
  m_genB = file.hasCode(kSmfFileHeaderStreamCode);
  // A repeated name keeps its first place in the list but takes the later offset, so the last
  // table written under a name is the one found.
  auto add = [this](const std::string& name, int64_t at) {
    for (auto& entry : m_directory) {
      if (entry.first == name) {
        entry.second = at;
        return;
      }
    }
    m_directory.emplace_back(name, at);
  };
  if (m_genB) {
    m_headers = std::make_unique<SMF_DecoderStream>(*m_in);
    m_headers->open(file.getNumber64(kSmfFileHeaderStreamCode));
    // From here on header readers created on m_in read through the header stream, and offsets
    // count within that stream. The attachment stays after this method, since connecting tables
    // read their headers the same way.
    m_in->setAttachedBlockStream(m_headers.get());
    SMF_HeaderReader header(*m_in);
    header.read(0);
    // In Gen B a link of 0 ends the chain, so a file without tables gives an empty directory and
    // no error.
    int64_t at = header.getNumber64(kSmfNextTable64Code);
    int64_t previous = 0;
    while (at != 0) {
      // Table headers follow one another: a link that does not move forward is corrupt.
      if (at <= previous) corrupt(__LINE__, kReaderIllegalData);
      header.read(at);
      add(header.getString(kSmfTableNameCode), at);
      previous = at;
      at = header.getNumber64(kSmfNextTable64Code);
    }
    return;
  }
  int64_t at = file.getNumber(kSmfFileFirstTableCode);
  // Gen A ends its chain with -1 instead; a first link of 0 means that no table was recorded and
  // is reported as a runtime error, not as corruption.
  if (at == 0) SMF_RaiseDatabaseError(kSmfReaderSource, __LINE__, kSmfErrorRuntime, m_fileName.c_str(), "The database file is empty");
  SMF_HeaderReader header(*m_in);
  int64_t previous = 0;
  while (at != -1) {
    // Offsets must grow strictly, which rules out loops in the chain as well as 0 and negative
    // links other than -1.
    if (at <= previous) corrupt(__LINE__, kReaderIllegalData);
    header.read(at);
    add(header.getString(kSmfTableNameCode), at);
    previous = at;
    at = header.getNumber(kSmfFileFirstTableCode);
  }
}

// In the agent revision the four built-in names count as present in any letter case, although
// findTable still answers -1 for those the directory lacks. A true answer is thus no promise of a
// stored location.
bool SMF_Reader::hasTable(const std::string& name) const {
  if (findTable(name) != -1) return true;
  if (!XPK_IsLaterRevision()) return false;
  for (const char* builtIn : {"Entity", "FileSI", "FileDSI", "FileUDP"})
    if (SMF_SameTextIgnoringAsciiCase(name, builtIn)) return true;
  return false;
}

// Compares names exactly, including case. The value is a header offset within the stream the
// headers are read from: the file for Gen A, the header stream for Gen B.
int64_t SMF_Reader::findTable(const std::string& name) const {
  for (const auto& entry : m_directory)
    if (entry.first == name) return entry.second;
  return -1;
}

std::vector<std::string> SMF_Reader::getTableNames() const {
  std::vector<std::string> out;
  out.reserve(m_directory.size());
  for (const auto& entry : m_directory) out.push_back(entry.first);
  return out;
}

// ==== Reader table ==============================================================================

SMF_ReaderTable::SMF_ReaderTable() = default;

SMF_ReaderTable::~SMF_ReaderTable() {
  // Gen B decoders hang on the schema's fields and Gen A decoders sit in m_decoders. Both sets are
  // released before member destruction begins, because Gen A decoders hold a plain pointer to
  // m_data.
  for (int i = 0; i < schema().getFieldCount(); ++i) schema().getField(i).decoder.reset();
  m_decoders.clear();
}

void SMF_ReaderTable::raiseError(const char* type, const char* message) const {
  // The line reported is the one in this function, whichever check failed, so the message is what
  // tells errors apart. Without a reader the file name is empty.
  SMF_RaiseDatabaseError(kSmfReaderSource, __LINE__, type, m_reader != nullptr ? m_reader->getFileName().c_str() : "", message);
}

void SMF_ReaderTable::requireConnected() const {
  if (m_reader == nullptr) raiseError(kSmfErrorRuntime, "Not connected");
}

void SMF_ReaderTable::connect(SMF_Reader& reader, const std::string& tableName) {
  if (XPK_IsLaterRevision()) {
    connectLater(reader, tableName);
    return;
  }
  if (m_reader != nullptr) raiseError(kSmfErrorRuntime, "Table is already connected");
  m_reader = &reader;
  m_genB = reader.isGenB();
  try {
    readSchema(tableName);
  } catch (...) {
    // A table that failed to connect must not count as connected, or the next attempt would be
    // refused as a second connection.
    m_reader = nullptr;
    throw;
  }
  schema().commit();
  row().clear();
  m_cursor = 0;
}

// Sets up a table that has a name and a row count but no stored columns. Nothing is looked up in
// the directory, so the name need not exist in the file.
void SMF_ReaderTable::connectLogical(SMF_Reader& reader, const std::string& tableName) {
  if (m_reader != nullptr) raiseError(kSmfErrorRuntime, "Table is already connected");
  m_reader = &reader;
  // Without decoders the on-demand path reads nothing: values stay as assigned.
  m_genB = true;
  m_logical = true;
  m_rows = 0;
  m_storedColumns = 0;
  schema().setName(tableName);
  schema().setFileName(reader.getFileName());
  row().clear();
  m_cursor = 0;
}

void SMF_ReaderTable::setLogicalRowCount(int64_t rows) {
  if (!m_logical) raiseError(kSmfErrorRuntime, "Only a logical table takes a row count");
  // A negative count is taken as 0.
  m_rows = rows < 0 ? 0 : rows;
}

void SMF_ReaderTable::readSchema(const std::string& tableName) {
  const int64_t at = m_reader->findTable(tableName);
  if (at == -1) {
    XPK_Trace trace;
    // The traced value fills the placeholder of the same name in the message.
    XPK_ThreadGlobal::traceString("table", tableName.c_str());
    raiseError(kSmfErrorRuntime, XPK_EditionText("Unable to determine internal table location $table",
                                                 "Unable to determine internal table location %(table)s"));
  }
  SMF_HeaderReader header(m_reader->stream());
  header.read(at);
  schema().setName(header.getString(kSmfTableNameCode));
  schema().setFileName(m_reader->getFileName());
  if (m_genB) readSchemaGenB(header);
  else readSchemaGenA(header);
  // Taken before shadow fields can be added: the Gen A row loops run over exactly these columns,
  // and fields added later refer back to one of them.
  m_storedColumns = schema().getFieldCount();
  m_decoded.clear();
}

void SMF_ReaderTable::readSchemaGenB(SMF_HeaderReader& header) {
  SMF_IStream& in = m_reader->stream();
  SMF_Tags options;
  if (!SMF_TagsFromText(header.getString(kSmfTableOptionsTextCode), options)) raiseError(kSmfErrorCorruption, kReaderIllegalData);
  schema().setTags(std::move(options));
  m_rows = header.getNumber64(kSmfTableRows64Code);
  // Just the lowest bit of the stored compression number is used.
  schema().setStorage(header.getNumber(kSmfTableCompressionCode) & 1, header.getNumber(kSmfTableBlockSizeCode),
                      header.getNumber(kSmfTableRestartIntervalCode));
  int64_t at = header.getNumber64(kSmfTableFirstColumn64Code);
  SMF_HeaderReader column(in);
  int64_t previous = 0;
  while (at != 0) {
    // Checked before the column is read, so a chain that is too long stops at the limit instead of
    // growing the schema.
    if (schema().getFieldCount() >= kSmfServerMaxColumns)
      raiseError(kSmfErrorCorruption, "Record reader has detected > 128 fields");
    if (at <= previous) raiseError(kSmfErrorCorruption, kReaderIllegalData);
    column.read(at);
    const int32_t type = column.getNumber(kSmfColumnTypeCode);
    if (type < 0 || type > kMaxTypeCode) raiseError(kSmfErrorCorruption, kReaderIllegalData);
    SMF_Tags tags;
    // In Gen B this code carries the column's tags as text; in Gen A the same code holds a plain
    // title.
    if (!SMF_TagsFromText(column.getString(kSmfColumnTitleCode), tags)) raiseError(kSmfErrorCorruption, kReaderIllegalData);
    const std::string decoderKey = column.getString(kSmfColumnDecoderCode);
    // The decoder name comes from the file, so it is matched against the column type before a
    // decoder is created from it.
    if (!SMF_DecoderFitsType(decoderKey, type)) raiseError(kSmfErrorCorruption, kReaderIllegalData);
    SMF_FieldMeta& meta = addField(type, column.getString(kSmfColumnNameCode), tags);
    std::shared_ptr<SMF_FieldDecoder> decoder = SMF_FieldDecoderFactory::create(decoderKey);
    decoder->readHeader(in, column);
    meta.decoder = decoder;
    previous = at;
    // The code that gives the table's first column also gives each column's successor; 0 ends the
    // list.
    at = column.getNumber64(kSmfTableFirstColumn64Code);
  }
}

void SMF_ReaderTable::readSchemaGenA(SMF_HeaderReader& header) {
  SMF_IStream& in = m_reader->stream();
  SMF_TextDict options;
  header.readDict(kSmfTableOptionsChainCode, options);
  SMF_Tags tags;
  for (auto& entry : options) tags.emplace_back(entry.first, SMF_Value::ofText(entry.second));
  schema().setTags(std::move(tags));
  m_rows = header.getNumber64(kSmfTableRowsACode);
  const int32_t count = header.getNumber(kSmfTableColumnCountCode);
  if (count < 0 || count > kSmfAgentMaxColumns) raiseError(kSmfErrorCorruption, kReaderIllegalData);
  const int32_t dataAt = header.getNumber(kSmfTableDataStreamCode);
  const int32_t restartAt = header.getNumber(kSmfTableRestartStreamCode);
  const int32_t interval = header.getNumber(kSmfTableRestartIntervalCode);
  // An offset of -1 means that the stream is absent, and an interval of 0 means that codecs are
  // not restarted between rows. Anything lower is corrupt.
  if (dataAt < -1 || restartAt < -1 || interval < 0) raiseError(kSmfErrorCorruption, kReaderIllegalData);
  if (dataAt != -1) {
    m_data = std::make_unique<SMF_DecoderStream>(in);
    m_data->open(dataAt);
  }
  if (restartAt != -1) {
    m_restarts = std::make_unique<SMF_DecoderStream>(in);
    m_restarts->open(restartAt);
    m_restartPoints.clear();
    m_restartStretchRead.clear();
  }
  // The writer restarts every codec at each interval whether or not it kept a restart stream,
  // so decoding resets there too; only seeking needs the stream (without it a seek decodes from
  // the start).
  m_interval = interval;
  schema().setStorage(0, m_data ? static_cast<int>(m_data->getBlockSize()) : 0, m_interval);
  // Columns need a data stream to decode from; a table without columns may do without one.
  if (count > 0 && !m_data) raiseError(kSmfErrorCorruption, kReaderIllegalData);
  SMF_HeaderReader column(in);
  int64_t at = header.getNumber(kSmfColumnNext32Code);
  int64_t previous = 0;
  // The stored count, not a closing link, ends this chain, so the link in the last column's header
  // is not checked.
  for (int32_t i = 0; i < count; ++i) {
    if (at <= previous) raiseError(kSmfErrorCorruption, kReaderIllegalData);
    column.read(at);
    const int32_t type = column.getNumber(kSmfColumnTypeCode);
    if (type < 0 || type > kMaxTypeCode) raiseError(kSmfErrorCorruption, kReaderIllegalData);
    SMF_TextDict texts;
    column.readDict(kSmfColumnTagsChainCode, texts);
    SMF_Tags columnTags;
    for (auto& entry : texts) {
      // Gen A keeps every tag as text; the integer default is an integer to the column.
      if (entry.first == "Default") columnTags.emplace_back(entry.first, SMF_Value::ofInt(SMF_ParseInt64(entry.second.c_str())));
      else columnTags.emplace_back(entry.first, SMF_Value::ofText(entry.second));
    }
    const std::string decoderKey = column.getString(kSmfColumnDecoderCode);
    if (!SMF_DecoderFitsType(decoderKey, type)) raiseError(kSmfErrorCorruption, kReaderIllegalData);
    SMF_FieldMeta& meta = addField(type, column.getString(kSmfColumnNameCode), columnTags);
    if (XPK_IsLaterRevision()) {
      // Titles: a built-in name code first, then the stored title, else the name.
      if (column.hasCode(kSmfColumnTitleNameCode)) {
        const std::string title = SMF_FlagBuiltInNameOfCode(static_cast<uint32_t>(column.getNumber(kSmfColumnTitleNameCode)));
        if (title.empty()) meta.setBlankTitle();
        else meta.setTitle(title);
      } else if (column.hasCode(kSmfColumnTitleCode)) {
        const std::string& title = column.getString(kSmfColumnTitleCode);
        if (title.empty()) meta.setBlankTitle();
        else meta.setTitle(title);
      }
    }
    std::shared_ptr<SMF_FieldDecoder> decoder = SMF_FieldDecoderFactory::create(decoderKey);
    // All columns draw on the same m_data, their values lying one after another row by row. The
    // order of m_decoders must therefore stay the stored column order.
    decoder->setStream(m_data.get());
    m_decoders.push_back(decoder);
    previous = at;
    at = column.getNumber(kSmfColumnNext32Code);
  }
}

// Ends a long read with a SystemExit exception once the process is no longer running; next and
// seek ask every kSmfShutdownCheckRows rows.
void SMF_ReaderTable::checkRunning() const {
  if (!XPK_IsRunning()) throw XPK_Exception(kSmfReaderSource, __LINE__, "SystemExit", "", "");
}

// Empties the values and marks them as fetched for the present row number, so that reading one
// past the end does not start a decode.
void SMF_ReaderTable::clearPastEnd() {
  SMF_RecordData& values = row();
  for (int i = 0; i < values.getValueCount(); ++i) {
    values.valueAt(i).clear();
    values.valueAt(i).setFetched(values.rowNumber());
  }
}

void SMF_ReaderTable::leavePastEnd() {
  // Past the end the values hold cleared contents marked as the last row's; a row reached
  // again must decode, so it reads the same however it is reached.
  if (!m_genB || m_cursor <= m_rows) return;
  SMF_RecordData& values = row();
  for (int i = 0; i < values.getValueCount(); ++i) values.valueAt(i).invalidate();
}

void SMF_ReaderTable::top() {
  requireConnected();
  if (m_virtual) {
    m_cursor = 0;
    return;
  }
  if (XPK_IsLaterRevision()) recycleRow();
  SMF_RecordData& values = row();
  // Must come before the cursor is reset, because it looks at m_cursor to tell whether the table
  // stood past its end.
  leavePastEnd();
  m_cursor = 0;
  values.setRow(0);
  if (!m_genB) {
    // Gen A decoders carry state from row to row, so they restart together with the data stream;
    // resetting one without the other would decode wrong values.
    for (auto& decoder : m_decoders) decoder->reset();
    values.clear();
    if (m_data && m_data->getLength() > 0) m_data->seek(0);
    m_inStep = true;
  }
  m_rowGiven = false;
}

void SMF_ReaderTable::decodeRowGenA(bool skip) {
  // A row that fails part way leaves the stream between rows: seeks then start again from a
  // restart point.
  m_inStep = false;
  // With an interval of 100, a cursor of 200 means that row 201 comes next and starts a new
  // interval, so the codecs begin afresh.
  if (m_interval != 0 && m_cursor % m_interval == 0)
    for (auto& decoder : m_decoders) decoder->reset();
  SMF_RecordData& values = row();
  const std::shared_ptr<SMF_FieldDecoder>* decoders = m_decoders.data();
  if (skip) {
    // A skipped value still has to be taken from the shared stream, or the next column would start
    // at the wrong byte.
    for (int i = 0; i < m_storedColumns; ++i) decoders[i]->skipValue(values.field(i));
  } else if (m_decoded.empty()) {
    for (int i = 0; i < m_storedColumns; ++i) decoders[i]->decodeValue(values.field(i));
  } else {
    const uint8_t* decoded = m_decoded.data();
    for (int i = 0; i < m_storedColumns; ++i) {
      if (decoded[i] != 0) decoders[i]->decodeValue(values.field(i));
      else decoders[i]->skipValue(values.field(i));
    }
  }
  // Moves on after all columns succeeded, so a failed row is not counted and m_inStep stays false.
  ++m_cursor;
  m_inStep = true;
  if (!skip) m_rowGiven = false;
}

// Hands the filled row to the caller and puts the spare in its place under the same row number. A
// caller can pass an earlier row back as the spare and save an allocation. m_rowGiven records that
// the row now in hand lacks the decoded values, so a Gen A seek to the same row decodes it again.
std::shared_ptr<SMF_RecordData> SMF_ReaderTable::keepRow(std::shared_ptr<SMF_RecordData> spare) {
  requireConnected();
  if (!spare) spare = std::make_shared<SMF_RecordData>(schema());
  spare->setRow(row().rowNumber());
  exchangeRow(spare);
  m_rowGiven = true;
  return spare;
}

// Limits Gen A decoding to the given fields; an empty list brings all columns back. Gen B decodes
// on demand and has nothing to limit. A new selection takes effect from the next decoded row and
// does not touch the row in hand.
void SMF_ReaderTable::decodeOnly(const std::vector<int>& fields) {
  requireConnected();
  if (m_genB || m_virtual || m_logical) return;
  const bool wasPartial = !m_decoded.empty();
  m_decoded.clear();
  if (!fields.empty()) {
    m_decoded.assign(static_cast<size_t>(m_storedColumns), 0);
    for (int index : fields) {
      const int stored = schema().getField(index).getIndex();  // out of range: the schema's error
      // A shadow field selects the stored column behind it. With four stored columns, the stored
      // indexes 0 and 2 give the marks 1, 0, 1, 0.
      if (stored >= 0 && stored < m_storedColumns) m_decoded[static_cast<size_t>(stored)] = 1;
    }
    return;
  }
  // The row in hand was decoded in part: it is decoded again, whole.
  const int64_t current = m_cursor;
  if (wasPartial && current > 0 && current <= m_rows) {
    // seek would return at once for the row the cursor already stands on, so the cursor goes back
    // to the start first.
    top();
    seek(current);
  }
}

// Appends a run of raw integers from one Gen B column to out. False means that the shortcut does
// not apply and out is unchanged, so the caller has to read the rows another way.
bool SMF_ReaderTable::readIntegers(int index, int64_t first, int64_t count, std::vector<int64_t>& out) {
  requireConnected();
  // Written as a subtraction so that a huge count cannot overflow a sum: with 10 rows and first 8,
  // a count up to 3 passes.
  if (!m_genB || m_virtual || m_logical || count < 0 || first < 1 || count > m_rows - first + 1) return false;
  if (index < 0 || index >= schema().getFieldCount()) return false;
  SMF_FieldMeta& meta = schema().getField(index);
  // A transformed column would need its values converted, which this bulk path does not do.
  if (meta.transform() != SMF_TransformKind::none || !meta.decoder) return false;
  SMF_Field& field = row().field(meta.getIndex());
  SMF_FieldDecoder& decoder = *meta.decoder;
  if (field.typeCode() != kSmfTypeI64 && field.typeCode() != kSmfTypeI32) return false;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(count));
  try {
    decoder.decodeIntegers(first, count, field, out.data() + at);
  } catch (...) {
    // A failed decode takes back the added space, so out holds what it held before the call.
    out.resize(at);
    field.invalidate();
    throw;
  }
  // The row's own field was lent to the decoder, so its content no longer belongs to the current
  // row and must be fetched again.
  field.invalidate();
  return true;
}

void SMF_ReaderTable::next() {
  requireConnected();
  if (m_virtual) {
    // The one row keeps its values; only the cursor moves.
    ++m_cursor;
    return;
  }
  // Agent revision: a row object a caller still holds keeps its values; filling goes on in another.
  if (XPK_IsLaterRevision() && !m_logical) recycleRow();
  // Taken after recycleRow, which may have put a different row object in place.
  SMF_RecordData& values = row();
  if (m_cursor >= m_rows) {
    // The cursor goes on counting past the end, and that is how leavePastEnd recognises the state.
    ++m_cursor;
    if (XPK_IsLaterRevision() && !m_logical) values.setRow(0);
    if (!m_logical) clearPastEnd();
    return;
  }
  // The cursor counts the rows passed, so the row being entered is one higher.
  values.setRow(m_cursor + 1);
  if (m_cursor % kSmfShutdownCheckRows == 0) checkRunning();
  if (m_genB) ++m_cursor;
  else decodeRowGenA();
}

namespace {
// Restart points read at a time: one read serves the seeks into 256 intervals.
constexpr int64_t kSmfRestartStretch = 256;
// Points kept at most (16 MB); a table with more reads each point when it seeks.
constexpr int64_t kSmfRestartPointsKept = int64_t{1} << 22;
}  // namespace

// Gives the data stream offset at which an interval begins, stored as four little-endian bytes per
// interval. Points are loaded in stretches on first use and kept.
uint32_t SMF_ReaderTable::restartPoint(int64_t block) {
  // The table's intervals and the stream's length both bound the points worth keeping.
  const int64_t count = std::min(m_restarts->getLength() / 4, m_rows / m_interval + (m_rows % m_interval != 0));
  // A point beyond the table's intervals can be asked for when the stream holds extra entries,
  // since seek also looks up the following block; it is read directly, as are the points of a very
  // large table.
  if (block >= count || count > kSmfRestartPointsKept) {
    uint8_t entry[4];
    m_restarts->seek(block * 4);
    m_restarts->readExactly(entry, 4);
    return SMF_GetLE32(entry);
  }
  if (m_restartPoints.empty()) {
    m_restartPoints.assign(static_cast<size_t>(count), 0);
    m_restartStretchRead.assign(static_cast<size_t>((count + kSmfRestartStretch - 1) / kSmfRestartStretch), 0);
  }
  const int64_t stretch = block / kSmfRestartStretch;
  if (m_restartStretchRead[static_cast<size_t>(stretch)] == 0) {
    const int64_t first = stretch * kSmfRestartStretch;
    // For block 600 of 700 the stretch is 2 and starts at point 512, and the last stretch is
    // short: 188 points instead of 256.
    const int64_t n = std::min(kSmfRestartStretch, count - first);
    uint8_t bytes[4 * kSmfRestartStretch];
    m_restarts->seek(first * 4);
    m_restarts->readExactly(bytes, static_cast<size_t>(4 * n));
    for (int64_t i = 0; i < n; ++i) m_restartPoints[static_cast<size_t>(first + i)] = SMF_GetLE32(bytes + 4 * i);
    // Marked after the read succeeded, so a stretch that failed is read again next time.
    m_restartStretchRead[static_cast<size_t>(stretch)] = 1;
  }
  return m_restartPoints[static_cast<size_t>(block)];
}

// Puts the cursor on a 1-based row; 0 means before the first. Gen B only records the position. Gen
// A picks the cheapest way to the row before the target, by going on, using a restart point or
// starting over, and then lets next decode the target itself.
void SMF_ReaderTable::seek(int64_t target) {
  requireConnected();
  if (m_virtual) {
    // A virtual table takes the position as given, without a range check.
    m_cursor = target;
    return;
  }
  const bool later = XPK_IsLaterRevision() && !m_logical;
  // The agent revision accepts the row after the last: the cursor then stands past the end.
  if (target > m_rows + (later ? 1 : 0) || target < 0) raiseError(kSmfErrorRuntime, "Seek past end of table");
  if (later && target == m_rows + 1) {
    if (m_cursor > m_rows) return;
    leavePastEnd();
    recycleRow();
    m_cursor = m_rows + 1;
    row().setRow(0);
    clearPastEnd();
    return;
  }
  // Staying on the same row keeps the row object, so a caller holding it still sees the current
  // one.
  if (later && target != m_cursor) recycleRow();
  SMF_RecordData& values = row();
  if (m_genB) {
    leavePastEnd();
    values.setRow(target);
    m_cursor = target;
    return;
  }
  if (target == 0) {
    top();
    return;
  }
  if (target == 1) {
    top();
    next();
    return;
  }
  // The values in hand already belong to this row, unless keepRow gave them away.
  if (target == m_cursor && !m_rowGiven) {
    values.setRow(target);
    return;
  }
  // The number of rows that must be behind the cursor before next can deliver the target.
  const int64_t t = target - 1;
  if (t == m_cursor && m_inStep) {
    next();
    return;
  }
  if (m_interval == 0 || !m_restarts) {
    // Without restart points the way back leads through the first row; going forward simply
    // continues from the cursor.
    if (t < m_cursor || !m_inStep) top();
  } else if (const int64_t block = t / m_interval; !(m_inStep && m_cursor < t && m_cursor >= block * m_interval)) {
    // Ahead in the interval in hand the rows decode on from the cursor; elsewhere from the
    // interval's restart point.
    if (block * 4 + 4 > m_restarts->getLength()) raiseError(kSmfErrorCorruption, kReaderIllegalData);
    // Take interval 100 and target 350: t is 349 and the block is 3. A cursor at 320 goes on from
    // there, while one at 250 or 360 jumps to the point of block 3, continues as cursor 300, skips
    // 49 rows and decodes row 350.
    const int64_t at = restartPoint(block);
    if (at >= m_data->getLength()) raiseError(kSmfErrorCorruption, kReaderIllegalData);
    // The rows read from here mostly lie inside the interval: read its bytes, not a full window.
    const int64_t end = block * 4 + 8 <= m_restarts->getLength() ? restartPoint(block + 1) : m_data->getLength();
    m_data->seekExpecting(at, end);
    for (auto& decoder : m_decoders) decoder->reset();
    m_cursor = block * m_interval;
    m_inStep = true;
  }
  // The rows before the target are passed over: only the target's values are kept.
  while (m_cursor < t) {
    // A seek may pass over a great many rows, so it asks about shutdown as next does.
    if (m_cursor % kSmfShutdownCheckRows == 0) checkRunning();
    decodeRowGenA(true);
  }
  next();
}

// Adds a second column over the stored data of an existing one, with its own name and, if given,
// its own tags. A name already in the schema is left as it is, without an error.
void SMF_ReaderTable::addShadowField(const std::string& name, const std::string& source, const SMF_Tags* tags) {
  requireConnected();
  if (schema().findField(name) != nullptr) return;
  SMF_FieldMeta* from = schema().findField(source);
  if (from == nullptr) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("field", name.c_str());
    raiseError(kSmfErrorRuntime, XPK_EditionText("The shadow field $field does not exist", "The shadow field %(field)s does not exist"));
  }
  const int type = from->getType();
  // If the source is itself a shadow, this is already the stored column's index, so shadows of
  // shadows point straight at the data. Type, index and tags are copied before addField changes
  // the schema.
  const int index = from->getIndex();
  const SMF_Tags shadowTags = tags != nullptr ? *tags : from->getTags();
  addField(type, name, shadowTags);
  const int position = schema().getFieldIndex(name, false);
  if (position < 0) raiseError(kSmfErrorRuntime, "Unable to add the shadow field");
  // Ties the new field to the source's stored column in place of a column of its own.
  schema().setFieldIndex(position, index);
  rebuildRow();
  // The new value objects hold nothing yet. Gen B decodes on demand; Gen A decodes the current
  // row again at once, so that the row the cursor stands on reads the same through every column.
  if (!m_genB) {
    const int64_t current = m_cursor;
    row().clear();
    if (current > 0 && current <= m_rows) {
      // The trip through top is needed because seek does nothing for the row it already stands on.
      top();
      seek(current);
    }
  }
}

int SMF_ReaderTable::getProperty(SMF_Tags& options, int index) {
  SMF_FieldMeta& meta = schema().getField(index);
  // A shadow field has its options looked up on the stored column it refers to.
  const SMF_FieldMeta& stored = schema().getField(meta.getIndex());
  if (stored.data) stored.data->columnOptions(options);
  return index;
}

void SMF_ReaderTable::getProperty(AXO_Object& accessor, AXO_Object& properties, int index) {
  SMF_FieldMeta& meta = schema().getField(index);
  SMF_TagsToObject(meta.describe(), properties);
  // The accessor is simply the field index as an integer; resolveForeignKey turns it back into an
  // index to fetch the value.
  AXO_Int_Set(accessor, index);
}

void SMF_ReaderTable::resolveForeignKey(AXO_Object& result, const AXO_Object& accessor) {
  SMF_Value value;
  getValue(value, static_cast<int>(accessor.toInt()));
  SMF_ValueToObject(value, result);
}

void SMF_ReaderTable::getValue(SMF_Value& result, int index) {
  // Besides an unconnected table, this also catches a table that has no row to read from.
  if (!hasRow()) raiseError(kSmfErrorRuntime, "Not connected");
  getString(index, result);
}
