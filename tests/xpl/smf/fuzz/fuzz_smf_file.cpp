// tests/xpl/smf/fuzz/fuzz_smf_file.cpp — the whole reader over arbitrary files: open, list the
// tables, read every row of every table (in order and by seeks) and print it. Any bytes must give
// data or a DatabaseError, never a crash, an overlong allocation or an endless loop.
//
// Built twice: as the server's reader, and (QV_FUZZ_LATER_REVISION) as the agent's, which also
// serves virtual tables and adjusts the scan tables' schemas; the seeds name their table and
// columns after those of scan files so that the adjustments run on every mutation.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_dump.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/xpk/xpk_edition.h"
#include "tests/support/qv_fuzz.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Valid files of every column type, so that the mutations below start deep inside the format
// rather than at its first header. Written once per variant (a write sets up compression state and
// zeroed blocks): the variants differ in generation, block size and row contents.
const char* const kFuzzSmfFileTableNames[] = {"T", "File", "Path", "Entity", "Rights"};
const char* const kFuzzSmfFileColumnNames[] = {"Name", "c1", "c2", "CreatedBy", "ModifiedBy", "ArchivedBy", "Size"};

std::vector<uint8_t> validFile(const uint8_t* data, size_t size, const char* tableName) {
  const SMF_GenerationKind generation = (data[0] & 2) ? SMF_GenerationKind::genB : SMF_GenerationKind::genA;
  SMF_OMemoryStream out;
  SMF_Writer writer(generation);
  writer.openStream(out);
  SMF_WriterTable table;
  static const struct {
    int type;
    const char* format;
  } columns[] = {{kSmfTypeString, "D"}, {kSmfTypeString, "F"}, {kSmfTypeString, ""}, {kSmfTypeI32, "R"},
                 {kSmfTypeI32, "M"},    {kSmfTypeI32, "D"},    {kSmfTypeI64, ""},   {kSmfTypeDate, "D"},
                 {kSmfTypeDate, ""},    {kSmfTypeTime, ""},    {kSmfTypeDateTime, "D"}, {kSmfTypeFlag, "D"},
                 {kSmfTypeFlag, ""},    {kSmfTypeTree, ""}};
  for (const auto& c : columns) {
    SMF_Tags tags = {{"Format", SMF_Value::ofText(c.format)}};
    if (c.type == kSmfTypeFlag) tags.emplace_back("SN", SMF_Value::ofText("a;b;c;d;e;f;g;h;i"));
    const size_t index = static_cast<size_t>(table.getFieldCount());
    table.addField(c.type, index < std::size(kFuzzSmfFileColumnNames) ? kFuzzSmfFileColumnNames[index] : "c" + std::to_string(index), tags);
  }
  table.connect(writer, tableName, 0, 1 + (data[0] >> 4));
  const int rows = static_cast<int>(size % 40);
  for (int r = 0; r < rows; ++r) {
    const uint8_t b = data[(static_cast<size_t>(r) * 7) % size];
    SMF_RecordData& row = table.row();
    static_cast<SMF_StringField&>(row.field(0)).setText(std::string(1, static_cast<char>('a' + b % 5)));
    static_cast<SMF_StringField&>(row.field(1)).setText(b % 3 ? "f.txt" : "noext");
    static_cast<SMF_StringField&>(row.field(2)).setText(std::string(b % 9, 'x'));
    static_cast<SMF_I32Field&>(row.field(3)).raw() = b % 4;
    static_cast<SMF_I32Field&>(row.field(4)).raw() = b * 1000 - 7;
    static_cast<SMF_I32Field&>(row.field(5)).raw() = b % 6;
    static_cast<SMF_I64Field&>(row.field(6)).raw() = int64_t{b} << 40;
    static_cast<SMF_DateField&>(row.field(7)).set(1 + b % 28, 1 + b % 12, 2000 + b % 3);
    static_cast<SMF_DateField&>(row.field(8)).set(b % 31, b % 13, 1999);
    static_cast<SMF_TimeField&>(row.field(9)).set(b % 24, b % 60, b % 3);
    static_cast<SMF_DateTimeField&>(row.field(10)).assignUTF8("2006-06-19 11:47:22");
    static_cast<SMF_FlagField&>(row.field(11)).setBit(b % 9, true);
    static_cast<SMF_FlagField&>(row.field(12)).setBit(b % 4, r % 2 == 0);
    row.field(13).assignUTF8(b % 2 ? "C:.dir.a" : "C:.dir.b.c");
    table.append();
  }
  writer.close();
  return out.bytes();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static XPK_ThreadGlobal* record = [] {
#ifdef QV_FUZZ_LATER_REVISION
    XPK_SetEdition(XPK_EditionKind::agent);
#else
    XPK_SetEdition(XPK_EditionKind::server);
#endif
    return new XPK_ThreadGlobal(true, nullptr);
  }();
  (void)record;
  QvFuzzFaultGuard faults;
  // Seeds: bit 1 of the key picks the generation, bits 4-5 the block size; rows come from a fixed
  // byte pattern of 39 rows.
  static std::vector<uint8_t>* seeds = [] {
    auto* all = new std::vector<uint8_t>[8];
    for (int k = 0; k < 8; ++k) {
      uint8_t pattern[39 + 1];
      pattern[0] = static_cast<uint8_t>(((k & 1) << 1) | ((k >> 1) << 4));
      for (int i = 1; i < 40; ++i) pattern[i] = static_cast<uint8_t>(i * 37 + k * 11);
      all[k] = validFile(pattern, sizeof pattern - (k & 4 ? 27 : 1), kFuzzSmfFileTableNames[k % 5]);
    }
    return all;
  }();
  std::vector<uint8_t> file;
  if (size >= 3 && (data[0] & 1)) {
    // Mutate a valid file: every further pair of bytes XORs one byte of it.
    file = seeds[(data[0] >> 1) & 7];
    for (size_t i = 1; i + 1 < size && !file.empty(); i += 2)
      file[(static_cast<size_t>(data[i]) * 131 + i * 977) % file.size()] ^= data[i + 1];
    data = file.data();
    size = file.size();
  }
  SMF_IMemoryStream in(data, size, "fuzz.fsi");
  try {
    SMF_Reader reader;
    reader.openStream(in);
    std::ostringstream out;
    SMF_DumpOptions options;
    options.maxRows = 2000;
    std::vector<std::string> names = reader.getTableNames();
    // Where the content ends: within the file, or a DatabaseError.
    try {
      const int64_t end = reader.getContentEnd();
      if (end < 0 || end > static_cast<int64_t>(size)) __builtin_trap();
    } catch (const XPK_Exception&) {
    }
    if (XPK_IsLaterRevision())
      for (const char* name : {"Entity", "FileSI", "FileDSI", "FileUDP", "entity"}) names.emplace_back(name);
    for (const std::string& name : names) {
      try {
        SMF_ReaderTable table;
        table.connect(reader, name);
        const int64_t rows = table.getRowCount();
        for (table.top(), table.next(); table.more() && table.getCursor() < 64; table.next()) {
        }
        for (int64_t r = rows < 64 ? rows : 64; r >= 1; r -= 7) {
          table.seek(r);
          for (int i = 0; i < table.getFieldCount(); ++i) {
            SMF_Value v;
            table.getValue(v, i);
          }
        }
      } catch (const XPK_Exception&) {
      }
    }
    SMF_DumpFile(reader, out, options);
  } catch (const XPK_Exception&) {
  }
  return 0;
}
