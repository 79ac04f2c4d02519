// fsi/fsi_fileduplicated.cpp — the duplicate files report: one row per matching file with a SHA-1
// of the text of its chosen fields' values; equal digests mark duplicates (the grouping is the
// caller's, in SQL). Rows go to "dcursor" in batches of 10001, so memory stays bounded.
#include <cstdint>
#include <string>
#include <vector>

#include "fsi/fsi_filerows.h"
#include "fsi/fsi_recordfilter.h"
#include "fsi/fsi_reports.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/smf/smf_axovalue.h"

namespace {
// Writes one row per matching file, with a digest that lets equal field values be grouped. The
// body walks the files under each requested path entry, filters them, hashes the chosen values and
// queues tuples that a single prepared statement text inserts. Values bind by position, so the
// column order in fsiDuplicatedStatement and the append order in the body must change together.
constexpr int32_t kFsiDuplicatedBatch = 10000;  // sent when more than this many are pending

// Takes a list of names or one text split at semicolons, where empty pieces are dropped:
// "Name;;Size" gives Name and Size. Any other type, or a result with no names, falls back to the
// three defaults.
std::vector<std::string> fsiDuplicatedFields(const AXO_Object& options) {
  std::vector<std::string> fields;
  AXO_Object value = AXO_Dictionary(options).get("fields");
  if (!value.isEmpty() && value.is(kAxoListType)) {
    for (int32_t i = 0; i < AXO_List_Size(value); ++i) {
      std::string name;
      AXO_List_GetString(value, i, name);
      fields.push_back(name);
    }
  } else if (!value.isEmpty() && value.is(kAxoStringType)) {
    const std::string text = AXO_Object_AsString(value);
    size_t at = 0;
    // After a trailing semicolon `at` equals the size; substr still accepts that position and
    // yields an empty piece, which ends the loop.
    while (at <= text.size()) {
      const size_t end = text.find(';', at);
      const std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!piece.empty()) fields.push_back(piece);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  if (fields.empty()) fields = {"Name", "Size", "Modified"};
  return fields;
}

// Seven fixed columns, then field1 to fieldN: two chosen fields give nine placeholders. The chosen
// names do not enter the SQL, only their number does.
std::string fsiDuplicatedStatement(size_t n) {
  std::string sql = "insert into details (name, size, date, owner, path, hash, ipath";
  for (size_t i = 1; i <= n; ++i) sql += ", field" + std::to_string(i);
  sql += ") values (?,?,?,?,?,?,?";
  for (size_t i = 0; i < n; ++i) sql += ",?";
  sql += ")";
  return sql;
}

AXO_Object fsiStoredObject(FSI_StoredColumn& column) {
  SMF_Value value;
  column.object(value);
  AXO_Object out;
  SMF_ValueToObject(value, out);
  return out;
}
}  // namespace

void FSI_FileDuplicated_Body(FSI_ReportCall& call) {
  FSI_ReaderTable& files = *call.table;
  // An empty filter does not mean every file here: it selects those of at least 5MB.
  const std::string filterText = call.filter.empty() ? std::string("Size >= 5MB") : call.filter;
  FSI_FieldValue pathField(files, "Path"), ownerField(files, "Owner");
  FSI_StoredColumn nameColumn(files, "Name"), sizeColumn(files, "Size"), modifiedColumn(files, "Modified");
  FSI_RecordFilter filter(*call.reader, files);
  filter.prepare(filterText, call.options);
  const bool runFilter = filter.count() > 0;
  FSI_PathLevelHelper levels(*call.reader);
  levels.open(call.options);

  const std::vector<std::string> names = fsiDuplicatedFields(call.options);
  const AXO_Object statement = AXO_String_New(fsiDuplicatedStatement(names.size()));
  std::vector<FSI_FieldValue> chosen;
  chosen.reserve(names.size());
  for (const std::string& name : names) chosen.emplace_back(files, name);

  AXO_Object pending;
  AXO_List_New(pending, kFsiDuplicatedBatch + 1);
  // Passes the pending rows on and starts a fresh list, so it can be called again from the loop
  // and once after it.
  auto send = [&] {
    AXO_Object ignored;
    AXO_Object_Call(call.dcursor, ignored, statement, pending);
    AXO_List_New(pending, kFsiDuplicatedBatch + 1);
  };
  EPA_StringDigest digest;
  std::string text;
  static const char kHex[] = "0123456789abcdef";
  const int32_t entries = FSI_PathEntries(call.paths);
  for (int32_t i = 0; i < entries; ++i) {
    // Entries are numbered from 1, and the number goes into each row found under the entry. A file
    // lying under two entries gets a row for each.
    const AXO_Object ipath = FSI_Int64Object(i + 1);
    FSI_LocatePathEntry(levels, call.paths, i);
    const auto range = levels.treeFileRange();
    if (range.second <= 0) continue;
    files.seek(range.first);
    for (int64_t r = 0; r < range.second; ++r) {
      // seek already stands on the first row, so next is called only from the second one on.
      if (r > 0) files.next();
      bool match = true;
      if (runFilter) filter.match(match);
      if (!match) continue;
      AXO_Tuple row;
      AXO_Object owner;
      ownerField.get(owner);
      row.append(fsiStoredObject(nameColumn));
      row.append(fsiStoredObject(sizeColumn));
      row.append(fsiStoredObject(modifiedColumn));
      row.append(owner);
      // Collected once and used twice: as the hashed text and as the row's trailing field columns.
      AXO_Tuple values;
      for (FSI_FieldValue& field : chosen) {
        AXO_Object v;
        field.get(v);
        values.append(v);
      }
      text.clear();
      // The whole tuple is hashed as one text, so the order of the fields counts; digests compare
      // only between rows made with the same field list.
      AXO_Object_ToString(values.getObject(), text);
      unsigned char sha[20];
      digest.sha1(text.data(), text.size(), sha);
      char hex[41];
      // High half first, in lowercase: the byte 0xaf becomes "af", and 20 bytes fill 40 characters
      // before the terminator.
      for (int k = 0; k < 20; ++k) hex[2 * k] = kHex[sha[k] >> 4], hex[2 * k + 1] = kHex[sha[k] & 15];
      hex[40] = 0;
      AXO_Object path;
      pathField.get(path);
      row.append(path);
      row.append(AXO_String_New(hex));
      row.append(ipath);
      for (int32_t k = 0; k < static_cast<int32_t>(chosen.size()); ++k) row.append(values.get(k));
      AXO_List_Append(pending, row.getObject());
      if (AXO_List_Size(pending) > kFsiDuplicatedBatch) send();
    }
  }
  // Sends the remainder: 25000 matching files go out as 10001, 10001 and finally 4998 rows. With
  // no match, nothing is sent.
  if (AXO_List_Size(pending) > 0) send();
}
