// tests/fsi/fsi_registry_test.cpp — the eighteen natives, their registration and the call frame.
#include <cstring>

#include "fsi/fsi_reports.h"
#include "tests/fsi/fsi_test_support.h"
#include "xpl/axo/lang/axo_scriptrun.h"

using namespace fsitest;

namespace {

// 1. Every native answers its own version from a script, through the module registry, and
//    touches nothing: the database callable is never called (the scan name does not even exist).
TEST(FsiRegistry, EveryNativeAnswersItsVersionAndSendsNothing) {
  size_t count = 0;
  const FSI_NativeEntry* specs = FSI_NativeEntrys(count);
  ASSERT_EQ(count, 18u);
  const struct {
    const char* name;
    int version;
  } kExpected[] = {
      {"fsi_report.storage.dacl_search", 2},      {"fsi_report.storage.file_ages", 3},
      {"fsi_report.storage.file_duplicated", 9},  {"fsi_report.storage.file_largest", 9},
      {"fsi_report.storage.file_search", 9},      {"fsi_report.storage.group_by_pcre", 11},
      {"fsi_report.storage.group_by_pcre_date", 8}, {"fsi_report.storage.iterate", 3},
      {"fsi_report.storage.path_index", 1},       {"fsi_report.storage.path_largest", 4},
      {"fsi_report.storage.path_names", 4},       {"fsi_report.storage.path_search", 5},
      {"fsi_report.storage.path_summary", 13},    {"fsi_report.storage.spacemap", 63},
      {"fsi_report.storage.tree_summary", 19},    {"fsi_helper.entity", 1},
      {"fsi_helper.path_levels", 1},              {"fsi_helper.path_names", 1},
  };
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_STREQ(specs[i].dottedName, kExpected[i].name);
    auto* db = new RecordingDb;
    AXO_Object dbHolder(db);
    AXO_Interpreter interpreter;
    interpreter.setGlobal("db", dbHolder);
    AXO_ScriptOutcome out;
    const std::string script = std::string("import ") + kExpected[i].name + "\nprint " + kExpected[i].name +
                               ".call('version', db, {'fsi': '/nonexistent.fsi'}, 7)\n";
    AXO_RunScript(interpreter, script, "version.axo", out);
    ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
    EXPECT_EQ(out.output, std::to_string(kExpected[i].version) + "\r\n");
    EXPECT_TRUE(db->calls.empty());
  }
}

// 2. The argument check and the checks before any work, for every native: a case of each.
TEST(FsiRegistry, EveryNativeRefusesBadCallsBeforeSendingAnything) {
  size_t count = 0;
  const FSI_NativeEntry* specs = FSI_NativeEntrys(count);
  qvtest::TempDir dir;
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  for (size_t i = 0; i < count; ++i) {
    const FSI_NativeEntry& entry = specs[i];
    SCOPED_TRACE(entry.dottedName);
    auto* db = new RecordingDb;
    AXO_Object dbHolder(db);
    AXO_Dictionary withLua;
    withLua.set("lua", ReferenceLua());
    AXO_Object result;
    auto call = [&](std::initializer_list<AXO_Object> items, const AXO_Dictionary& keywords) {
      AXO_Tuple args;
      for (const auto& item : items) args.append(item);
      FSI_RunNative(entry, result, args, keywords);
    };
    struct Case {
      const char* what;
      std::function<void()> body;
      const char* type;
      const char* message;  // a part of the message
    };
    const Case cases[] = {
        {"no arguments", [&] { call({}, withLua); }, "TypeError", entry.messageName},
        {"command not text", [&] { call({Int(1), dbHolder}, withLua); }, "TypeError", "Index 0 requires StringType"},
        {"source not a dictionary", [&] { call({Str("run"), dbHolder, Str("scan.fsi"), NewDict()}, withLua); },
         "TypeError", "DictType"},
        {"no lua", [&] { call({Str("run"), dbHolder, SourceFor(scan), NewDict()}, AXO_Dictionary()); }, "TypeError",
         "Lua state"},
        {"lua not a Lua state", [&] {
           AXO_Dictionary k;
           k.set("lua", Str("lua"));
           call({Str("run"), dbHolder, SourceFor(scan), NewDict()}, k);
         }, "TypeError", "Lua state"},
        {"no fsi", [&] { call({Str("run"), dbHolder, NewDict(), NewDict()}, withLua); }, "IOError", ""},
        // "Version" is not "version": the report runs (and this build has no body yet).
        {"Version runs", [&] { call({Str("Version"), dbHolder, SourceFor(scan), NewDict()}, withLua); },
         "RuntimeError", "is not available in this build"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (entry.body == FSI_Iterate_Body && std::string(c.what) == "Version runs") {
        // iterate runs its options' script first: none given is the dictionary's KeyError.
        XPK_Exception e = Raised(c.body);
        EXPECT_STREQ(e.getType(), "KeyError");
        EXPECT_TRUE(db->calls.empty()) << db->calls.front();
        continue;
      }
      if (entry.body != nullptr && std::string(c.what) == "Version runs") {
        // The refused calls sent nothing; a native with a body then runs it: a helper opens or
        // builds its index and sends nothing, a report sends its statements (no "paths": no rows).
        EXPECT_TRUE(db->calls.empty()) << db->calls.front();
        EXPECT_NO_THROW(c.body());
        if (entry.kind == FSI_NativeKind::helper || entry.creates == nullptr) {  // helpers, dcursor writers
          EXPECT_TRUE(db->calls.empty()) << db->calls.front();
        } else {
          ASSERT_FALSE(db->calls.empty());
          EXPECT_NE(db->calls.front().find("create table"), std::string::npos) << db->calls.front();
          db->calls.clear();
        }
        continue;
      }
      XPK_Exception e = Raised(c.body);
      EXPECT_STREQ(e.getType(), c.type) << MessageOf(e);
      EXPECT_NE(MessageOf(e).find(c.message), std::string::npos) << MessageOf(e);
    }
    EXPECT_TRUE(db->calls.empty()) << db->calls.front();
    EXPECT_TRUE(result.isEmpty());
  }
}

TEST(FsiRegistry, FsiReaderModuleIsRegisteredAndNotYetAvailable) {
  AXO_Interpreter interpreter;
  AXO_ScriptOutcome out;
  AXO_RunScript(interpreter, "import fsi.reader\nr = fsi.reader.create()\n", "reader.axo", out);
  ASSERT_TRUE(out.failed);
  EXPECT_EQ(out.errorClass, "RuntimeError");
  EXPECT_NE(out.errorText.find("fsi.reader is not available"), std::string::npos) << out.errorText;
}

// 3. The frame around a body: checks first, then CREATE, the body's batch, the about row.
const char* const kFsiFrameCreates[] = {"create table $table (cache, name, size)", nullptr};
void fsiFrameBody(FSI_ReportCall& call) {
  AXO_Object rows = NewList();
  int n = 0;
  for (call.table->top(), call.table->next(); call.table->getCursor() <= call.table->getRowCount() && n < 2;
       call.table->next(), ++n) {
    AXO_Tuple row;
    AXO_Object record = NewList();
    call.table->get_record(record);
    row.append(AXO_List(record).get(0));
    row.append(AXO_List(record).get(2));
    AXO_List_Append(rows, row.getObject());
  }
  call.sendBatch("insert into $table (cache, name, size) values ($cache, ?, ?)", rows);
  SetItem(call.about, "count", Int(n));
}
const FSI_NativeEntry kFsiFrameSpec = {"fsi_test.frame", "frame", 1, FSI_NativeKind::tableReport, "File",
                                      kFsiFrameCreates, true, fsiFrameBody};

TEST(FsiRegistry, FrameSendsCreateThenRowsThenAboutAndNothingWhenRefused) {
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  auto* db = new RecordingDb;
  AXO_Object dbHolder(db);
  AXO_Dictionary keywords;
  keywords.set("lua", ReferenceLua());
  AXO_Object result;
  AXO_Tuple args;
  args.appendString("run");
  args.append(dbHolder);
  args.append(SourceFor(scan));
  args.append(NewDict());
  FSI_RunNative(kFsiFrameSpec, result, args, keywords);
  ASSERT_EQ(db->calls.size(), 3u);
  EXPECT_EQ(db->calls[0], "('create table $table (cache, name, size)')");
  EXPECT_EQ(db->calls[1], "('insert into $table (cache, name, size) values ($cache, ?, ?)', "
                          "[('readme.txt', 120), ('Makefile', 2048)])");
  EXPECT_EQ(db->calls[2], "('insert into about (cache, object) values ($cache, ?)', \"{'count': 2}\")");

  // A scan that is not there: the open fails before the CREATE is sent.
  db->calls.clear();
  AXO_Tuple missing;
  missing.appendString("run");
  missing.append(dbHolder);
  missing.append(SourceFor(scan + ".missing"));
  missing.append(NewDict());
  XPK_Exception e = Raised([&] { FSI_RunNative(kFsiFrameSpec, result, missing, keywords); });
  EXPECT_STREQ(e.getType(), "IOError") << MessageOf(e);
  EXPECT_TRUE(db->calls.empty());
  // No Lua state, or options that are not a dictionary: refused before the CREATE too (it used
  // to be sent first, leaving an empty result table behind a failed call).
  AXO_Tuple good;
  good.appendString("run");
  good.append(dbHolder);
  good.append(SourceFor(scan));
  good.append(NewDict());
  e = Raised([&] { FSI_RunNative(kFsiFrameSpec, result, good, AXO_Dictionary()); });
  EXPECT_STREQ(e.getType(), "TypeError");
  AXO_Tuple badOptions;
  badOptions.appendString("run");
  badOptions.append(dbHolder);
  badOptions.append(SourceFor(scan));
  badOptions.append(Str("filter"));
  e = Raised([&] { FSI_RunNative(kFsiFrameSpec, result, badOptions, keywords); });
  EXPECT_STREQ(e.getType(), "TypeError");
  EXPECT_TRUE(db->calls.empty());
}

// 4. Files that are not scans, cut short or damaged: a clear error, never a crash.
TEST(FsiRegistry, BadScanFilesRaiseDatabaseOrIOErrors) {
  qvtest::TempDir dir;
  const std::string good = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  const std::string bytes = qvtest::runOracle("cat '" + good + "'");
  auto write = [&](const std::string& name, const std::string& content) {
    const std::string path = dir.file(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
  };
  auto readAll = [&](const std::string& path) {
    FSI_Reader reader(SourceFor(path), ReferenceLua());
    FSI_ReaderTable table(reader);
    table.open("File", true);
    AXO_Object header = NewList();
    table.get_header(header);
    for (table.top(), table.next(); table.getCursor() <= table.getRowCount(); table.next()) {
      AXO_Object record = NewDict();
      table.get_record(record);
    }
  };
  std::vector<std::string> damaged = {write("text.fsi", "this is not a scan file\n"), write("empty.fsi", ""),
                                      write("half.fsi", bytes.substr(0, bytes.size() / 2)),
                                      write("head.fsi", bytes.substr(0, 100))};
  for (size_t at = 7; at < bytes.size(); at += bytes.size() / 23) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    damaged.push_back(write("flip" + std::to_string(at) + ".fsi", flipped));
  }
  for (const std::string& path : damaged) {
    SCOPED_TRACE(path);
    try {
      readAll(path);
    } catch (const XPK_Exception& e) {
      const std::string type = e.getType();
      // A flipped byte inside a value may read back as another value; a failure is a named one.
      EXPECT_TRUE(type == "DatabaseError" || type == "IOError" || type == "SystemError") << type << ": " << MessageOf(e);
    }
  }
  // The unchanged file reads.
  EXPECT_NO_THROW(readAll(good));
}

}  // namespace
