// src/duv/duv_office.cpp — Office document properties: readers, value conversion and the
// FileSI, FileDSI and FileUDP writers (forms in duv_office.h).
#include "src/duv/duv_office.h"

#include <vector>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_cfb.h"
#include "xpl/platform/plat_time.h"
#include "xpl/smf/smf_axovalue.h"

namespace {

constexpr int kDuvOfficeBlockBytes = 16384;
constexpr int kDuvOfficeInterval = 8;
// FILETIME counts 100-nanosecond steps, so ten million of them make one second.
constexpr uint64_t kDuvTicksPerSecond = 10000000;
constexpr int64_t kDuvFiletimeEpochSeconds = 11644473600;  //!< 1601-01-01 to 1970-01-01
constexpr int kDuvFirstYear = 1975;   //!< earlier dates are "unset"
constexpr int kDuvLastYear = 9999;
// Caps the editing time at the largest value a signed 32-bit column holds. duvAssignColumns leaves
// out counts above INT32_MAX, so an uncapped huge duration would show as 0 in the row instead of
// as the maximum.
constexpr int64_t kDuvMaxMinutes = 0x7FFFFFFF;

// Decides which values duvAssignColumns lets through: a count must be an integer that fits 32
// bits, a date may be an integer of any size, and a text column passes on whatever type was read.
enum class DuvColumnKind { kText, kCount, kDate };

// Ties a stored property id to a column. `name` serves both as the dictionary key in duvReadSet
// and as the field name looked up in duvAssignColumns, so it must match the name that createTable
// connects.
struct DuvPropertyColumn {
  const char* name;
  const char* title;
  DuvColumnKind kind;
  uint32_t id;  //!< 0: the set supplies no value
};

// ORDER FILESI: columns of FileSI, in table order.
constexpr DuvPropertyColumn kDuvSummaryColumns[] = {
    {"Title", "Title", DuvColumnKind::kText, 2},
    {"Subject", "Subject", DuvColumnKind::kText, 3},
    {"Author", "Author", DuvColumnKind::kText, 4},
    {"Keywords", "Keywords", DuvColumnKind::kText, 5},
    {"Comments", "Comments", DuvColumnKind::kText, 6},
    {"Template", "Template", DuvColumnKind::kText, 7},
    {"Last_Saved_By", "Last Saved By", DuvColumnKind::kText, 8},
    {"Revision_Number", "Revision Number", DuvColumnKind::kText, 9},
    {"Total_Editing_Time", "Total Editing Time", DuvColumnKind::kCount, 10},
    {"Last_Printed", "Last Printed", DuvColumnKind::kDate, 11},
    {"Date_Created", "Date Created", DuvColumnKind::kDate, 12},
    {"Date_Last_Saved", "Date Last Saved", DuvColumnKind::kDate, 13},
    {"Pages", "Pages", DuvColumnKind::kCount, 14},
    {"Word_Count", "Word Count", DuvColumnKind::kCount, 15},
    {"Character_Count", "Character Count", DuvColumnKind::kCount, 16},
    {"Application_Name", "Application Name", DuvColumnKind::kText, 18},
    {"Document_Security", "Document Security", DuvColumnKind::kText, 19},
};

// ORDER FILEDSI: columns of FileDSI, in table order; "Links_Dirty" is read but has no column.
constexpr DuvPropertyColumn kDuvDocSummaryColumns[] = {
    {"Category", "Category", DuvColumnKind::kText, 2},
    {"Presentation_Format", "Presentation Format", DuvColumnKind::kText, 3},
    {"Byte_Count", "Byte Count", DuvColumnKind::kCount, 4},
    {"Lines", "Lines", DuvColumnKind::kCount, 5},
    {"Paragraphs", "Paragraphs", DuvColumnKind::kCount, 6},
    {"Slides", "Slides", DuvColumnKind::kCount, 7},
    {"Notes", "Notes", DuvColumnKind::kCount, 8},
    {"Hidden_Count", "Hidden Count", DuvColumnKind::kCount, 9},
    {"Multimedia_Clips", "Multimedia Clips", DuvColumnKind::kCount, 10},
    {"Scale", "Scale", DuvColumnKind::kCount, 11},
    {"Manager", "Manager", DuvColumnKind::kText, 14},
    {"Company", "Company", DuvColumnKind::kText, 15},
    {"Pages", "Pages", DuvColumnKind::kCount, 0},
};
// Kept apart from kDuvDocSummaryColumns because duvAssignColumns looks up a table field for the
// entries of that array that have a value, and FileDSI connects no field of this name.
constexpr DuvPropertyColumn kDuvLinksDirty = {"Links_Dirty", "", DuvColumnKind::kCount, 16};

// Property texts and user-defined names both pass through here before they become script strings.
// The byte length is handed over with the data, so loading does not depend on a terminator.
std::string duvOfficeSanitized(const std::string& text) {
  EPA_Unicode u(kEpaUnicodeFlagSanitize);
  u.setUtf8(text.data(), static_cast<int>(text.size()));
  u.sanitize();
  return std::string(u.getUtf8());
}

// Copies one property set into a dictionary stored under `key`. Properties that are absent or
// convert to nothing get no entry, which later leaves their column at its cleared value.
template <size_t N>
void duvReadSet(const AXO_Object& properties, const plat::CompoundFile& storage, const plat::FormatId& format,
                const char* key, const DuvPropertyColumn (&columns)[N], bool withLinksDirty, bool summary) {
  plat::PropertySection section;
  // A set that cannot be opened leaves no key behind; the summary writers take the missing key as
  // the sign to answer with the placeholder's number.
  if (!storage.openSet(format, section)) return;
  AXO_Object set;
  AXO_Dict_New(set);
  // The dictionary is attached before it is filled, so the key exists even when none of the set's
  // properties converts.
  AXO_Dict_SetItem(properties, AXO_String_New(key), set);
  std::vector<const DuvPropertyColumn*> wanted;
  // Id 0 marks a column the set cannot fill, such as Pages of FileDSI, so it is never searched
  // for.
  for (const DuvPropertyColumn& c : columns)
    if (c.id != 0) wanted.push_back(&c);
  if (withLinksDirty) wanted.push_back(&kDuvLinksDirty);
  for (const DuvPropertyColumn* c : wanted) {
    const plat::Property* p = section.find(c->id);
    if (p == nullptr) continue;
    AXO_Object value;
    // Id 10 of the summary set is the editing time, stored as a FILETIME but meaning elapsed time
    // rather than a date. The `summary` flag is needed because id 10 of the document summary set
    // is Multimedia_Clips.
    DUV_StorageScan_NTFS::File::propertyValue(value, p->value, summary && c->id == 10);
    if (!value.isEmpty()) AXO_Dict_SetItem(set, AXO_String_New(c->name), value);
  }
}

//! The set's dictionary under `key`, or empty.
AXO_Object duvSetOf(const AXO_Object& properties, const char* key) {
  AXO_Object set;
  if (properties.is(kAxoDictType)) AXO_Dict_Find(properties, AXO_String_New(key), set);
  // Anything other than a dictionary is dropped, so callers need to test for empty and nothing
  // else.
  if (!set.is(kAxoDictType)) set = AXO_Object();
  return set;
}

//! Assigns the set's values to the columns their type takes; others stay cleared.
template <size_t N>
void duvAssignColumns(SMF_WriterTable& table, const AXO_Object& set, const DuvPropertyColumn (&columns)[N]) {
  // Columns without a usable value are skipped, not reset, so the caller must run clear() first or
  // the row would carry over values of the file before.
  for (const DuvPropertyColumn& c : columns) {
    AXO_Object value;
    AXO_Dict_Find(set, AXO_String_New(c.name), value);
    if (value.isEmpty()) continue;
    const bool isInt = value.is(kAxoIntType);
    if (c.kind != DuvColumnKind::kText && !isInt) continue;  // a count or date takes integers only
    if (c.kind == DuvColumnKind::kCount) {
      const int64_t v = AXO_Object_GetInt64(value);
      // A count of 2147483648 is one too large and is left out. Dates do not take this test, since
      // seconds since 1970 outgrow 32 bits in 2038.
      if (v < INT32_MIN || v > INT32_MAX) continue;
    }
    SMF_Value v;
    SMF_ValueFromObject(value, v);
    // The field is found by name because positions differ: the three key columns come first in the
    // table, so the index in `columns` is not the field index.
    table.assignObject(table.getFieldIndex(c.name), v);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------------------------

void DUV_StorageScan_NTFS::File::readSummaryInformation(const AXO_Object& properties, const plat::CompoundFile& storage) {
  duvReadSet(properties, storage, plat::summaryInformationFormat(), "SummaryInformation", kDuvSummaryColumns, false, true);
}

void DUV_StorageScan_NTFS::File::readDocumentSummaryInformation(const AXO_Object& properties,
                                                                const plat::CompoundFile& storage) {
  duvReadSet(properties, storage, plat::docSummaryInformationFormat(), "DocumentSummaryInformation",
             kDuvDocSummaryColumns, true, false);
}

void DUV_StorageScan_NTFS::File::readUserDefined(const AXO_Object& properties, const plat::CompoundFile& storage) {
  plat::PropertySection section;
  if (!storage.openSet(plat::userDefinedPropertiesFormat(), section)) return;
  AXO_Object list;
  for (const plat::Property& p : section.properties) {
    // The list is made at the first property met, even if that one converts to nothing. A set with
    // no properties at all therefore adds no "UserDefined" key, and the writer then reports 0.
    if (list.isEmpty()) {
      AXO_List_New(list);
      AXO_Dict_SetItem(properties, AXO_String_New("UserDefined"), list);
    }
    AXO_Object value;
    propertyValue(value, p.value, false);
    if (value.isEmpty()) continue;
    AXO_Object pair;
    AXO_Tuple_New(pair);
    // AXO_Tuple_Append takes the item first and the tuple second, the reverse of AXO_List_Append
    // below. The name must go in before the value, as the writer reads them at positions 0 and 1.
    AXO_Tuple_Append(AXO_String_New(duvOfficeSanitized(p.name)), pair);
    AXO_Tuple_Append(value, pair);
    AXO_List_Append(list, pair);
  }
}

void DUV_StorageScan_NTFS::File::propertyValue(AXO_Object& out, const plat::PropertyValue& value, bool duration) {
  // Cleared first, so that each early return below means "converts to nothing" whatever the caller
  // passed in.
  out = AXO_Object();
  // These are modifier bits combined with a base type. A vector of texts carries the text type
  // plus kVtVector and is turned away here.
  if (value.type & (plat::kVtArray | plat::kVtByRef | plat::kVtVector)) return;
  switch (value.type) {
    case plat::kVtI2:
    case plat::kVtI4:
      AXO_Int_Set64(out, value.integer);
      return;
    case plat::kVtR4:
    case plat::kVtR8:
      AXO_Float_Set(out, value.real);
      return;
    case plat::kVtBool:
      // Stored true is commonly -1 (all bits set), so any nonzero value is brought to 1.
      AXO_Int_Set64(out, value.integer != 0 ? 1 : 0);
      return;
    case plat::kVtBstr:
    case plat::kVtLpstr:
    case plat::kVtLpwstr:
      out = AXO_String_New(duvOfficeSanitized(value.text));
      return;
    case plat::kVtFiletime: {
      if (duration) {
        // Both divisions round down: 54,000,000,000 ticks are 5,400 seconds, which give 90
        // minutes, and a started minute is dropped.
        uint64_t minutes = value.filetime / kDuvTicksPerSecond / 60;
        AXO_Int_Set64(out, minutes > static_cast<uint64_t>(kDuvMaxMinutes) ? kDuvMaxMinutes : static_cast<int64_t>(minutes));
        return;
      }
      // Dividing while still unsigned brings even the largest 64-bit tick count into signed range
      // before the cast. 116,444,736,000,000,000 ticks become 11,644,473,600 seconds and thus 0,
      // the start of 1970; a FILETIME of 0 becomes -11,644,473,600.
      const int64_t seconds = static_cast<int64_t>(value.filetime / kDuvTicksPerSecond) - kDuvFiletimeEpochSeconds;
      plat::CalendarTime local;
      // A time that cannot be converted gives no value at all, unlike an out-of-range year, which
      // gives the integer 0 and so keeps its dictionary entry.
      if (!plat::localTimeOf(seconds, local)) return;
      // Dates before 1975 are the "unset" times of the formats (0 and the 1601 epoch).
      if (local.year < kDuvFirstYear || local.year > kDuvLastYear) {
        AXO_Int_Set64(out, 0);
        return;
      }
      int64_t back = 0;
      if (!plat::secondsOfLocalTime(local, back)) return;
      // The result is the local calendar time converted back to seconds, not `seconds` itself, so
      // both conversions must succeed for a date to be given.
      AXO_Int_Set64(out, back);
      return;
    }
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------------------------

void DUV_OfficeTableBase::bindKeys() {
  m_number.connect(m_table, "Number", nullptr, "S");
  m_pathNumber.connect(m_table, "PathNumber", nullptr, "S");
  m_fileNumber.connect(m_table, "FileNumber", nullptr, "M");
}

// Call this last in createTable, once the columns are bound, because it appends a row at once. The
// virtual clear() resets the derived table's columns too, and the placeholder makes rowCount() 1,
// so the first real row gets Number 2.
void DUV_OfficeTableBase::connectAndPlaceholder(SMF_Writer& writer, const char* name) {
  m_table.connect(writer, name, kDuvOfficeBlockBytes, kDuvOfficeInterval);
  clear();
  m_number.set(1);
  m_table.append();
}

void DUV_SummaryInformation::createTable(SMF_Writer& writer) {
  bindKeys();
  // The order must follow the first eight entries of kDuvSummaryColumns, Title to Revision_Number,
  // since the loop pairs column and name by index alone.
  SMF_String* texts[] = {&m_title, &m_subject, &m_author, &m_keywords, &m_comments, &m_template, &m_lastSavedBy, &m_revision};
  for (size_t i = 0; i < 8; ++i) texts[i]->connect(m_table, kDuvSummaryColumns[i].name, kDuvSummaryColumns[i].title, "S");
  m_editingTime.connect(m_table, "Total_Editing_Time", "Total Editing Time", "S");
  m_lastPrinted.connect(m_table, "Last_Printed", "Last Printed", "D");
  m_dateCreated.connect(m_table, "Date_Created", "Date Created", "D");
  m_dateLastSaved.connect(m_table, "Date_Last_Saved", "Date Last Saved", "D");
  m_pages.connect(m_table, "Pages", "Pages", "S");
  m_wordCount.connect(m_table, "Word_Count", "Word Count", "S");
  m_characterCount.connect(m_table, "Character_Count", "Character Count", "S");
  m_applicationName.connect(m_table, "Application_Name", "Application Name", "S");
  m_documentSecurity.connect(m_table, "Document_Security", "Document Security", "S");
  connectAndPlaceholder(writer, "FileSI");
}

// The bound members are reused for each row, so a column added to this table must be reset here as
// well.
void DUV_SummaryInformation::clear() {
  m_number.set(0);
  m_pathNumber.set(0);
  m_fileNumber.set(0);
  for (SMF_String* s : {&m_title, &m_subject, &m_author, &m_keywords, &m_comments, &m_template, &m_lastSavedBy,
                        &m_revision, &m_applicationName, &m_documentSecurity})
    s->set("");
  for (SMF_I32* i : {&m_editingTime, &m_pages, &m_wordCount, &m_characterCount}) i->set(0);
  for (SMF_DateTime* d : {&m_lastPrinted, &m_dateCreated, &m_dateLastSaved}) {
    d->setDate(0, 0, 0);
    d->setTime(0, 0, 0);
  }
}

void DUV_SummaryInformation::write(int32_t& number, int32_t folder, int64_t file, const AXO_Object& properties) {
  // Set before the early return, so a file without the set points at the placeholder row.
  number = 1;
  const AXO_Object set = duvSetOf(properties, "SummaryInformation");
  if (set.isEmpty()) return;
  clear();
  m_pathNumber.set(folder);
  m_fileNumber.set(file);
  duvAssignColumns(m_table, set, kDuvSummaryColumns);
  // Computed before the append, so it is the 1-based position the new row is about to take. With
  // the placeholder alone in the table it is 2.
  number = static_cast<int32_t>(rowCount() + 1);
  m_number.set(number);
  m_table.append();
}

void DUV_DocumentSummaryInformation::createTable(SMF_Writer& writer) {
  bindKeys();
  m_category.connect(m_table, "Category", "Category", "S");
  m_presentationFormat.connect(m_table, "Presentation_Format", "Presentation Format", "S");
  SMF_I32* counts[] = {&m_byteCount, &m_lines, &m_paragraphs, &m_slides, &m_notes, &m_hiddenCount, &m_multimediaClips, &m_scale};
  // The offset of 2 skips Category and Presentation_Format; `counts` must match the order of the
  // entries from Byte_Count to Scale.
  for (size_t i = 0; i < 8; ++i) counts[i]->connect(m_table, kDuvDocSummaryColumns[2 + i].name, kDuvDocSummaryColumns[2 + i].title, "S");
  m_manager.connect(m_table, "Manager", "Manager", "S");
  m_company.connect(m_table, "Company", "Company", "S");
  m_pages.connect(m_table, "Pages", "Pages", "S");
  connectAndPlaceholder(writer, "FileDSI");
}

void DUV_DocumentSummaryInformation::clear() {
  m_number.set(0);
  m_pathNumber.set(0);
  m_fileNumber.set(0);
  for (SMF_String* s : {&m_category, &m_presentationFormat, &m_manager, &m_company}) s->set("");
  for (SMF_I32* i : {&m_byteCount, &m_lines, &m_paragraphs, &m_slides, &m_notes, &m_hiddenCount, &m_multimediaClips,
                     &m_scale, &m_pages})
    i->set(0);
}

void DUV_DocumentSummaryInformation::write(int32_t& number, int32_t folder, int64_t file, const AXO_Object& properties) {
  number = 1;
  const AXO_Object set = duvSetOf(properties, "DocumentSummaryInformation");
  if (set.isEmpty()) return;
  clear();
  m_pathNumber.set(folder);
  m_fileNumber.set(file);
  duvAssignColumns(m_table, set, kDuvDocSummaryColumns);
  m_pages.set(0);  // the set has no page count of its own
  // As in FileSI, the number is taken before the append and names the position of the row being
  // added.
  number = static_cast<int32_t>(rowCount() + 1);
  m_number.set(number);
  m_table.append();
}

// Unlike the other two tables, this one has fixed Name and Value columns and takes one row per
// property, because the property names differ from file to file.
void DUV_UserDefinedProperties::createTable(SMF_Writer& writer) {
  bindKeys();
  m_name.connect(m_table, "Name", "Name", "S");
  m_value.connect(m_table, "Value", "Value", "S");
  connectAndPlaceholder(writer, "FileUDP");
}

void DUV_UserDefinedProperties::clear() {
  m_number.set(0);
  m_pathNumber.set(0);
  m_fileNumber.set(0);
  m_name.set("");
  m_value.set("");
}

void DUV_UserDefinedProperties::write(int32_t& number, int32_t folder, int64_t file, const AXO_Object& properties) {
  number = 0;
  AXO_Object list;
  if (properties.is(kAxoDictType)) AXO_Dict_Find(properties, AXO_String_New("UserDefined"), list);
  if (!list.is(kAxoListType)) return;
  // Taken once before the loop, since rowCount() grows with each append. After the placeholder, a
  // file with three properties writes three rows numbered 2, and the next file's rows are numbered
  // 5.
  number = static_cast<int32_t>(rowCount() + 1);
  const int32_t count = AXO_List_Size(list);
  for (int32_t i = 0; i < count; ++i) {
    AXO_Object pair, name, value;
    AXO_List_GetItem(list, i, pair);
    AXO_Tuple_GetItem(pair, 0, name);
    AXO_Tuple_GetItem(pair, 1, value);
    // The Value column is text, so numbers are written out. Dates and booleans arrive as integers
    // from propertyValue and appear as decimal seconds and as 1 or 0. Any other type leaves the
    // text empty, but the row is still written.
    std::string text;
    if (value.is(kAxoStringType)) text = value.cString();
    else if (value.is(kAxoIntType)) text = std::to_string(AXO_Object_GetInt64(value));
    else if (value.is(kAxoFloatType)) {
      double d = 0;
      AXO_Object_AsDouble(value, d);
      text = AXO_Float_Text(d);
    }
    clear();
    m_name.set(name.cString());
    m_value.set(text.c_str());
    m_pathNumber.set(folder);
    m_fileNumber.set(file);
    m_number.set(number);
    m_table.append();
  }
}

// ---------------------------------------------------------------------------------------------
// Per file
// ---------------------------------------------------------------------------------------------

void DUV_OfficeProperties::createTables(SMF_Writer& writer) {
  m_si.createTable(writer);
  m_dsi.createTable(writer);
  m_udp.createTable(writer);
}

void DUV_OfficeProperties::writeFile(const std::string& path, int32_t folder, int64_t file, int32_t& si, int32_t& dsi,
                                     int32_t& udp, bool* opened, bool* accessKept) {
  si = dsi = udp = 1;
  plat::CompoundFile storage;
  const bool failed = static_cast<bool>(storage.open(path));
  if (opened != nullptr) *opened = !failed;
  // Asked after a failed open too, because the attempt itself may have touched the file's access
  // time.
  if (accessKept != nullptr) *accessKept = storage.accessKept();
  if (failed) return;  // not opened: every set refers to the placeholder rows
  writeStorage(storage, folder, file, si, dsi, udp);
}

void DUV_OfficeProperties::writeStorage(const plat::CompoundFile& storage, int32_t folder, int64_t file, int32_t& si,
                                        int32_t& dsi, int32_t& udp) {
  // Set here as well as in writeFile, since callers with an already open storage enter at this
  // point.
  si = dsi = udp = 1;
  AXO_Object properties;
  AXO_Dict_New(properties);
  DUV_StorageScan_NTFS::File::readSummaryInformation(properties, storage);
  DUV_StorageScan_NTFS::File::readDocumentSummaryInformation(properties, storage);
  DUV_StorageScan_NTFS::File::readUserDefined(properties, storage);
  // A property stream that is there but cannot be read makes the file one that was not read.
  if (storage.isDamaged()) return;
  // Rows start only after all three sets were read and the damage test passed, so a damaged file
  // adds no row to any table and keeps 1, 1, 1.
  m_si.write(si, folder, file, properties);
  m_dsi.write(dsi, folder, file, properties);
  // This can turn `udp` from 1 into 0: a readable file without user-defined properties reports 0,
  // while one that could not be read keeps 1.
  m_udp.write(udp, folder, file, properties);
}

bool DUV_OfficeProperties::isOfficeName(const std::string& name) {
  // Asked once per file of a scan: no copy of the name.
  if (name.size() < 4) return false;
  // Points at the last four bytes, which the size test guarantees to exist. For "report.docx"
  // these are "docx", whose first character is not a dot, so the newer format is refused.
  const char* ext = name.data() + name.size() - 4;
  // Folds ASCII letters alone and ignores the locale: 'D' is 68 and becomes 100, 'd', while other
  // bytes stay as they are.
  auto lower = [&](int i) { return static_cast<char>(ext[i] >= 'A' && ext[i] <= 'Z' ? ext[i] + 32 : ext[i]); };
  if (ext[0] != '.') return false;
  const char a = lower(1), b = lower(2), c = lower(3);
  return (a == 'd' && b == 'o' && c == 'c') || (a == 'x' && b == 'l' && c == 's') || (a == 'p' && b == 'p' && c == 't');
}
