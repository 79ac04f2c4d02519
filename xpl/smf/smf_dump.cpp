// xpl/smf/smf_dump.cpp — printing a table file as text.
#include "xpl/smf/smf_dump.h"

#include "xpl/smf/smf_reader.h"

void SMF_DumpFile(SMF_Reader& reader, std::ostream& out, const SMF_DumpOptions& options) {
  out << "file " << SMF_ValueRepr(SMF_Value::ofText(reader.getFileName())) << " generation "
      << (reader.isGenB() ? "B" : "A") << (reader.isCompressed() ? " compressed" : "") << "\n";
  for (const std::string& name : reader.getTableNames()) {
    SMF_ReaderTable table;
    table.connect(reader, name);
    SMF_RecordMeta& schema = table.schema();
    out << "table " << SMF_ValueRepr(SMF_Value::ofText(name)) << " rows=" << table.getRowCount()
        << " options=" << SMF_TagsRepr(schema.getTags()) << "\n";
    for (int i = 0; i < schema.getFieldCount(); ++i) {
      const SMF_FieldMeta& column = schema.getField(i);
      out << "  column " << i << " " << SMF_ValueRepr(SMF_Value::ofText(column.getName())) << " "
          << SMF_TypeName(column.getType()) << " tags=" << SMF_TagsRepr(column.storedTags()) << "\n";
    }
    if (!options.rows) continue;
    int64_t shown = 0;
    for (int64_t r = 1; r <= table.getRowCount(); ++r) {
      if (options.maxRows >= 0 && shown >= options.maxRows) break;
      table.next();
      out << "  row " << r << ":";
      for (int i = 0; i < schema.getFieldCount(); ++i) {
        SMF_Value value;
        table.getValue(value, i);
        out << (i == 0 ? " " : " | ") << SMF_ValueRepr(value);
      }
      out << "\n";
      ++shown;
    }
  }
}
