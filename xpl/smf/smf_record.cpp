// xpl/smf/smf_record.cpp — schemas, rows, records and handles.
#include "xpl/smf/smf_record.h"

#include "xpl/epa/epa_unicode.h"
#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_error.h"
#include "xpl/platform/plat_text.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Keeps a table's column descriptions, its current row of values, and the handles that reach one
// column by name. A record owns a schema and shares its row object; the schema builds column
// descriptions, looks names up and pools rows that callers still hold. A handle stores only the
// table and a column position, and asks the table for its row at each access, so it follows the
// record from one row object to the next. Columns are added or re-indexed first, then the row is
// built from them; changing the schema afterwards calls for a new row.
constexpr const char* kSmfRecordSource = "smf_record";

// Decodes one code point of UTF-8 at `at` (advancing it); a byte that starts no valid sequence
// stands for itself, so undecodable names still compare byte for byte.
uint32_t smfRecordNextCodePoint(const std::string& text, size_t& at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = bytes[at];
  int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
  // Takes three cases at once: plain ASCII (extra 0), a byte that cannot lead (extra -1), and a
  // sequence cut off by the end of the text. The bound check also keeps the loop below from
  // reading past the text.
  if (extra <= 0 || at + static_cast<size_t>(extra) >= text.size()) {
    ++at;
    return lead;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // following bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  uint32_t code = lead & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    const unsigned char next = bytes[at + static_cast<size_t>(i)];
    if ((next & 0xC0) != 0x80) {
      ++at;
      return lead;
    }
    code = (code << 6) | (next & 0x3F);
  }
  at += static_cast<size_t>(extra) + 1;
  return code;
}

bool smfRecordSameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  // Folding ASCII letters never changes the length, so texts of different size cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Field names compare without regard to case, code point by code point in the user's locale
// (Owner and OWNER, but also Größe and GRÖßE); pure ASCII pairs take the quick path.
bool smfRecordSameIgnoringCase(const std::string& a, const std::string& b) {
  // Each text has its own position, because the two cases of a letter may take a different number
  // of bytes in UTF-8. For the same reason the sizes are not compared up front.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      const unsigned char lx = (x >= 'A' && x <= 'Z') ? static_cast<unsigned char>(x + 32) : x;
      const unsigned char ly = (y >= 'A' && y <= 'Z') ? static_cast<unsigned char>(y + 32) : y;
      if (lx != ly) return false;
      ++i;
      ++j;
      continue;
    }
    // Reached when at least one side is not ASCII; an ASCII byte on the other side decodes to
    // itself. Both positions move on by whatever their own sequence took.
    const uint32_t cx = smfRecordNextCodePoint(a, i);
    const uint32_t cy = smfRecordNextCodePoint(b, j);
    if (cx != cy && plat::lowerCase(cx) != plat::lowerCase(cy)) return false;
  }
  // Both texts must be used up, otherwise "Own" would equal "Owner".
  return i == a.size() && j == b.size();
}
}  // namespace

bool SMF_SameTextIgnoringAsciiCase(const std::string& a, const std::string& b) { return smfRecordSameIgnoringAsciiCase(a, b); }

// ==== Schema ====================================================================================

SMF_RecordMeta::SMF_RecordMeta(std::string name, SMF_Tags options) : m_name(std::move(name)), m_options(std::move(options)) {}

void SMF_RecordMeta::raiseError(const char* type, const char* message) const {
  SMF_RaiseDatabaseError(kSmfRecordSource, __LINE__, type, m_fileName.c_str(), message);
}

// The index is taken before the push, so a new column's index equals its position until
// setFieldIndex changes it. The returned reference stays good when the vector grows, since the
// vector holds pointers. The name cache needs no clearing: existing positions do not move, and
// misses are never cached.
SMF_FieldMeta& SMF_RecordMeta::addField(int type, const std::string& name, const SMF_Tags& tags, const std::string& title) {
  if (XPK_IsServer()) {
    if (getFieldCount() >= kSmfServerMaxColumns) raiseError(kSmfErrorRuntime, "Too many fields");
  } else if (getFieldCount() >= kSmfAgentMaxColumns) {
    raiseError(kSmfErrorRuntime, "A table cannot have more than 256 fields");
  }
  auto meta = std::make_shared<SMF_FieldMeta>(type, name, tags);
  meta->setIndex(getFieldCount());
  meta->setTitle(title);
  m_fields.push_back(meta);
  return *meta;
}

// Answers the column's position, which for a shadow column differs from its getIndex(). With
// duplicate names the first column wins. Only the server uses the cache and full case folding.
int SMF_RecordMeta::getFieldIndex(const std::string& name, bool raise) const {
  const bool cached = XPK_IsServer();
  if (cached) {
    auto hit = m_cache.find(name);
    if (hit != m_cache.end()) return hit->second;
  }
  for (int i = 0; i < getFieldCount(); ++i) {
    const std::string& candidate = m_fields[static_cast<size_t>(i)]->getName();
    // The agent's revision takes only ASCII letters without regard to case.
    if (cached ? smfRecordSameIgnoringCase(candidate, name) : smfRecordSameIgnoringAsciiCase(candidate, name)) {
      // The key is the spelling asked for, so "owner" and "OWNER" each get an entry with the same
      // position after their first scan.
      if (cached) m_cache.emplace(name, i);
      return i;
    }
  }
  if (!raise) return -1;
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("field", name.c_str());
  XPK_ThreadGlobal::traceString("table", m_name.c_str());
  std::string help;
  // Only the agent edition adds a help text listing the columns; PathNumber appears there as Path.
  if (!XPK_IsServer()) {
    help = "<p><b>" + name + "</b> is not a field in the <b>" + m_name + "</b> table.</p><p>Supported fields include ";
    for (int i = 0; i < getFieldCount(); ++i) {
      if (i > 0) help += ", ";
      const std::string& column = m_fields[static_cast<size_t>(i)]->getName();
      help += column == "PathNumber" ? std::string("Path") : column;
    }
    help += ".</p>";
    XPK_ThreadGlobal::traceString("html_help", help.c_str());
  }
  XPK_ThreadGlobal::traceString("type", kSmfErrorRuntime);
  XPK_ThreadGlobal::traceString("filename", m_fileName.c_str());
  throw XPK_Exception(kSmfRecordSource, __LINE__, "DatabaseError", "field,table,type,filename",
                      XPK_EditionText("$field is not a property on $table objects.",
                                      "%(field)s is not a property on %(table)s objects."));
}

// Folds case fully in both editions and bypasses the cache. In the agent edition it can therefore
// find a non-ASCII name in another case that getFieldIndex misses.
SMF_FieldMeta* SMF_RecordMeta::findField(const std::string& name) const {
  for (const auto& field : m_fields)
    if (smfRecordSameIgnoringCase(field->getName(), name)) return field.get();
  return nullptr;
}

SMF_FieldMeta& SMF_RecordMeta::getField(int index) const {
  if (index < 0 || index >= getFieldCount()) raiseError(kSmfErrorRuntime, "Field index out of range");
  return *m_fields[static_cast<size_t>(index)];
}

void SMF_RecordMeta::renameField(int index, const std::string& name) {
  getField(index).setName(name);
  // Cached positions were matched against the old name. The new name may also match a spelling
  // that so far led to a later column, so the whole cache goes.
  m_cache.clear();
}

void SMF_RecordMeta::setName(const std::string& name) {
  m_name = name;
  m_cache.clear();
}

void SMF_RecordMeta::appendRow(SMF_RecordData& row) {
  for (int i = 0; i < getFieldCount() && i < row.getFieldCount(); ++i) {
    SMF_FieldMeta& meta = *m_fields[static_cast<size_t>(i)];
    // A shadow column has no value object of its own; row.field(i) would hand over the source
    // column's value, which is encoded at the source's position.
    if (meta.getIndex() != i) continue;
    if (meta.encoder) meta.encoder->encode(row.field(i));
  }
  countRow(row);
}

void SMF_RecordMeta::countRow(SMF_RecordData& row) {
  // Counts up before numbering, so the first row appended becomes row 1.
  ++m_rows;
  row.setRow(m_rows);
}

namespace {
// Rows given back stay pooled while callers hold them; past this many the held ones leave the
// pool (their holders keep them), so finding a free row stays a short scan.
constexpr size_t kSmfRecordRowPoolLimit = 8;
}  // namespace

std::shared_ptr<SMF_RecordData> SMF_RecordMeta::takeFreeRow() {
  for (auto it = m_rowPool.begin(); it != m_rowPool.end(); ++it) {
    // A count of one means that the pool is the sole holder. A row still shared with a caller is
    // passed over, because reusing it would change values under that caller.
    if (it->use_count() != 1) continue;
    std::shared_ptr<SMF_RecordData> row = std::move(*it);
    m_rowPool.erase(it);
    return row;
  }
  return std::make_shared<SMF_RecordData>(*this);
}

void SMF_RecordMeta::poolRow(std::shared_ptr<SMF_RecordData> row) {
  if (!row) return;
  // The limit triggers a sweep and is no hard cap: with eight free rows in the pool nothing is
  // dropped and the ninth is still added. Rows dropped here live on with their other holders.
  if (m_rowPool.size() >= kSmfRecordRowPoolLimit)
    std::erase_if(m_rowPool, [](const std::shared_ptr<SMF_RecordData>& held) { return held.use_count() != 1; });
  m_rowPool.push_back(std::move(row));
}

// ==== Row =======================================================================================

SMF_RecordData::SMF_RecordData(SMF_RecordMeta& schema) {
  const int count = schema.getFieldCount();
  m_fields.reserve(static_cast<size_t>(count));
  m_metas.reserve(static_cast<size_t>(count));
  m_slots.assign(static_cast<size_t>(count), nullptr);
  for (int i = 0; i < count; ++i) m_metas.push_back(schema.shareField(i));
  // First pass: columns that are their own source get a value object. With three columns and the
  // third one's index set to 0, m_fields ends up with two objects.
  for (int i = 0; i < count; ++i) {
    SMF_FieldMeta& meta = schema.getField(i);
    if (meta.getIndex() != i) continue;
    m_fields.push_back(SMF_CreateField(meta, this));
    m_slots[static_cast<size_t>(i)] = m_fields.back().get();
  }
  // Second pass: shadow columns borrow the slot of their source, so in that example slots 0 and 2
  // point to one object. It must run after the first pass because a source may stand later in the
  // table. A shadow of another shadow works only if that one was resolved earlier in this loop.
  for (int i = 0; i < count; ++i) {
    if (m_slots[static_cast<size_t>(i)] != nullptr) continue;
    const int index = schema.getField(i).getIndex();
    XPK_ASSERT(kSmfRecordSource, index >= 0 && index < count && m_slots[static_cast<size_t>(index)] != nullptr);
    m_slots[static_cast<size_t>(i)] = m_slots[static_cast<size_t>(index)];
  }
}

void SMF_RecordData::clear() {
  // Walks the value objects, not the slots, so a shared one is cleared once. The row number stays.
  for (auto& field : m_fields) field->clear();
}

// ==== Record ====================================================================================

SMF_Record::SMF_Record(std::string name, SMF_Tags options)
    : m_meta(std::make_unique<SMF_RecordMeta>(std::move(name), std::move(options))) {}

SMF_Record::~SMF_Record() = default;

void SMF_Record::raiseError(const char* type, const char* message) const { m_meta->raiseError(type, message); }

SMF_FieldMeta& SMF_Record::addField(int type, const std::string& name, const SMF_Tags& tags, const std::string& title) {
  // A connected writer has written its column headers: its schema is final.
  if (isWriter() && m_meta->isCommitted()) raiseError(kSmfErrorRuntime, "Cannot add a field to a connected table");
  const bool hadRow = m_row != nullptr;
  const int64_t number = hadRow ? m_row->rowNumber() : 0;
  // A row has a fixed set of slots, so the old one cannot serve the longer schema. Its values are
  // not carried over; whoever shares the old object keeps it with the old columns.
  m_row.reset();
  SMF_FieldMeta& meta = m_meta->addField(type, name, tags, title);
  if (hadRow) {
    // The rebuilt row stays on the row the cursor is on.
    m_row = std::make_shared<SMF_RecordData>(*m_meta);
    m_row->setRow(number);
  }
  return meta;
}

SMF_RecordData& SMF_Record::row() {
  if (!m_row) m_row = std::make_shared<SMF_RecordData>(*m_meta);
  return *m_row;
}

std::shared_ptr<SMF_RecordData> SMF_Record::shareRow() {
  // Called for its effect: it builds the row if there is none, so the pointer returned is not
  // null.
  row();
  return m_row;
}

void SMF_Record::exchangeRow(std::shared_ptr<SMF_RecordData>& kept) {
  if (kept) m_row.swap(kept);
}

void SMF_Record::rebuildRow() {
  // Without a row this still builds one, numbered 0.
  const int64_t number = m_row ? m_row->rowNumber() : 0;
  m_row = std::make_shared<SMF_RecordData>(*m_meta);
  m_row->setRow(number);
}

void SMF_Record::resetSchema() {
  m_row.reset();
  m_meta = std::make_unique<SMF_RecordMeta>();
}

void SMF_Record::recycleRow() {
  // A row nobody else holds is simply used again in place, without touching the pool.
  if (!m_row || m_row.use_count() == 1) return;
  const int64_t number = m_row->rowNumber();
  std::shared_ptr<SMF_RecordData> next = m_meta->takeFreeRow();
  m_meta->poolRow(std::move(m_row));
  m_row = std::move(next);
  // The object taken is new or carries the number of its last use, so the current number is put on
  // it.
  m_row->setRow(number);
}

// Unlike row(), this does not create a missing row but raises. All the indexed getters and setters
// of the record pass through here.
SMF_Field& SMF_Record::checkedField(int index) {
  if (!m_row) raiseError(kSmfErrorRuntime, "Not connected");
  if (index < 0 || index >= m_row->getFieldCount()) raiseError(kSmfErrorRuntime, "Field index not in valid range");
  return m_row->field(index);
}

void SMF_Record::getString(int index, SMF_Value& result) {
  SMF_Field& field = checkedField(index);
  // For a shadow column the value comes from the source, while the description handed along is
  // that of the column asked for.
  field.asString(m_meta->getField(index), result);
}

int64_t SMF_Record::getI64(int index) {
  SMF_Field& field = checkedField(index);
  int64_t out = 0;
  field.asI64(m_meta->getField(index), out);
  return out;
}

// Writing through a shadow column changes the source's value object, so both columns show the new
// value.
void SMF_Record::assignObject(int index, const SMF_Value& value) { checkedField(index).assignObject(value); }

void SMF_Record::assignI64(int index, int64_t value) { checkedField(index).assignI64(value); }

void SMF_Record::clearValues() {
  if (!m_row) raiseError(kSmfErrorRuntime, "Not connected");
  m_row->clear();
}

// ==== Handles ===================================================================================

SMF_FieldHandle::SMF_FieldHandle() = default;

// Defined here because the header only declares EPA_Unicode, and destroying m_convert needs the
// full type.
SMF_FieldHandle::~SMF_FieldHandle() = default;

void SMF_FieldHandle::connect(SMF_Record& table, const std::string& name, const char* format) { connect(table, name, nullptr, format); }

void SMF_FieldHandle::connect(SMF_Record& table, const std::string& name, const char* title, const char* format) {
  if (table.isWriter() && format != nullptr) {
    if (typeCode() == kSmfTypeGeneric) table.raiseError(kSmfErrorRuntime, "Cannot use generic fields to create a table");
    SMF_FieldMeta& meta = table.addField(typeCode(), name, {{"Format", SMF_Value::ofText(format)}}, title != nullptr ? title : "");
    m_index = meta.getIndex();
  } else {
    const int index = table.schema().getFieldIndex(name, false);
    if (index < 0) return;  // no such column: stays unbound
    m_index = index;
  }
  if (m_index < 0 || m_index >= table.getFieldCount()) table.raiseError(kSmfErrorRuntime, "Field index out of range");
  SMF_FieldMeta& meta = table.schema().getField(m_index);
  // The typed handles static_cast the value object to their field class without a further check,
  // so the column type has to match here. A generic handle accepts any type, and a String2 column
  // counts as a string.
  if (typeCode() != kSmfTypeGeneric) {
    const int actual = meta.getType() == kSmfTypeString2 ? kSmfTypeString : meta.getType();
    if (actual != typeCode()) {
      XPK_Trace trace;
      XPK_ThreadGlobal::traceString("expecting", SMF_TypeName(typeCode()));
      XPK_ThreadGlobal::traceString("actual", SMF_TypeName(meta.getType()));
      table.raiseError(kSmfErrorRuntime, XPK_EditionText("Incorrect field type, expecting $expecting, actual $actual",
                                                         "Incorrect field type, expecting %(expecting)s, actual %(actual)s"));
    }
  }
  // Set last, because isBound() and value() take a non-null table to mean that the checks above
  // have passed.
  m_table = &table;
}

SMF_Field& SMF_FieldHandle::value() {
  if (m_table == nullptr) SMF_RaisePlainDatabaseError(kSmfRecordSource, __LINE__, "Field is not connected to a table");
  SMF_RecordData& row = m_table->row();
  // The table may have been given a new schema since connect(), for instance by resetSchema(),
  // leaving fewer columns than the stored position needs.
  if (m_index >= row.getFieldCount()) SMF_RaisePlainDatabaseError(kSmfRecordSource, __LINE__, "Field is not connected to a table");
  return row.field(m_index);
}

void SMF_FieldHandle::asString(SMF_Value& result) {
  SMF_Field& field = value();
  field.asString(m_table->schema().getField(m_index), result);
}

void SMF_FieldHandle::asObject(const SMF_Value& v) { value().assignObject(v); }

void SMF_FieldHandle::assignUTF8(const char* text) { value().assignUTF8(text != nullptr ? text : ""); }

EPA_Unicode& SMF_FieldHandle::converter() {
  if (!m_convert) m_convert = std::make_unique<EPA_Unicode>();
  return *m_convert;
}

void SMF_FieldHandle::assignAnsi(const char* text) {
  // Fetched first, so an unbound handle raises before a converter is made.
  SMF_Field& field = value();
  EPA_Unicode& convert = converter();
  convert.setMultiByte(text != nullptr ? text : "");
  field.assignUTF8(convert.getUtf8());
}

void SMF_FieldHandle::assignUnicode(const char16_t* text) {
  SMF_Field& field = value();
  EPA_Unicode& convert = converter();
  convert.setUtf16(text != nullptr ? text : u"");
  field.assignUTF8(convert.getUtf8());
}

void SMF_FieldHandle::setTag(const std::string& key, const SMF_Value& v) {
  // Called only for its check: it raises when the handle is unbound, before m_table is used.
  value();
  m_table->schema().getField(m_index).setTag(key, v);
}
