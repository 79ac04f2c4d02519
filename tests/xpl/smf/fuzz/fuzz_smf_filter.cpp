// tests/xpl/smf/fuzz/fuzz_smf_filter.cpp — the filter statement compiler over arbitrary text.
// Filter statements come from report definitions and scripts: any text must compile or raise,
// never crash, loop without end or recurse without bound; a compiled program then runs on rows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xpl/axo/object/axo_core.h"
#include "xpl/smf/smf_filter.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"
#include "tests/support/qv_fuzz.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Holds a three-row table in memory that every input's filter is compiled against and then run
// over. The table is written once, on the first input, and its reader stays open for the later
// ones, while the reader table, filter and options are made anew each time. An XPK_Exception from
// compiling or matching ends that input normally.
struct Fixture {
  SMF_OMemoryStream out;
  std::unique_ptr<SMF_IMemoryStream> in;
  SMF_Reader reader;

  Fixture() {
    SMF_Writer writer(SMF_GenerationKind::genB);
    writer.openStream(out);
    SMF_WriterTable t;
    t.addField(kSmfTypeString, "Name", {});
    t.addField(kSmfTypeI64, "Size", {});
    t.addField(kSmfTypeI32, "mode", {});
    t.addField(kSmfTypeFlag, "Attr", {{"SN", SMF_Value::ofText("R;H;S")}});
    t.addField(kSmfTypeTree, "Path", {});
    t.addField(kSmfTypeDate, "Made", {});
    t.addField(kSmfTypeDateTime, "When", {{"Format", SMF_Value::ofText("D")}});
    t.addField(kSmfTypeTime, "At", {});
    t.connect(writer, "T", 0, 10);
    const char* names[] = {"a.tmp", "B/c.txt", ""};
    for (int i = 0; i < 3; ++i) {
      t.row().field(0).assignUTF8(names[i]);
      // Gives 1, 1024 and 1048576 for the three rows; the mode below gives 0x1ff, 0xff and 0x7f,
      // so comparisons can tell the rows apart.
      t.assignI64(1, int64_t{1} << (10 * i));
      t.assignI64(2, 0x1ff >> i);
      t.row().field(3).assignUTF8(i == 0 ? "R,H" : "S");
      t.row().field(4).assignUTF8("vol.dir.file");
      t.row().field(5).assignUTF8("2006-06-18");
      t.row().field(6).assignUTF8("2006-06-19 11:47:22");
      t.append();
    }
    // Must come before the bytes are taken, as the reader opens on what the stream holds at that
    // point.
    writer.close();
    in = std::make_unique<SMF_IMemoryStream>(out.bytes().data(), out.bytes().size(), "fuzz.fsi");
    reader.openStream(*in);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static XPK_ThreadGlobal* record = [] {
    XPK_SetEdition(XPK_EditionKind::server);
    auto* r = new XPK_ThreadGlobal(true, nullptr);
    AXO_ObjectModel_Start();
    return r;
  }();
  (void)record;
  QvFuzzFaultGuard faults;
  // Never deleted, so no destructor of it runs at exit.
  static Fixture* fixture = new Fixture();
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  // compile() gets a C string, which would end at the first zero byte; as a space, the text after
  // it still reaches the compiler.
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  try {
    SMF_ReaderTable table;  // fresh per input: "def" adds columns
    table.connect(fixture->reader, "T");
    SMF_RecordFilter filter(table, &fixture->reader);
    AXO_Dictionary options;
    options.setInt("date_epoch", 1150000000);
    filter.setOptions(options);
    AXO_List tokens;
    bool notCacheable = false;
    filter.compile(text.c_str(), notCacheable, &tokens);
    table.top();
    // Ends once the cursor passes the row count; a match that raises skips the remaining rows,
    // since the try encloses the loop.
    for (table.next(); table.getCursor() <= table.getRowCount(); table.next()) {
      bool result = false;
      filter.match(result);
    }
  } catch (const XPK_Exception&) {
  }
  return 0;
}
