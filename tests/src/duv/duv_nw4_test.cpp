// tests/src/duv/duv_nw4_test.cpp — the NetWare entity registry and the space-limit writer, over
// small server fixtures written by each test; the expected rows are worked out by hand from them.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nwsim/nwsim.h"
#include "src/duv/duv_nw4.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/platform/plat_env.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

//! One scan's set-up over a fixture "NW.json": connection, context, a Gen A writer.
class DuvNw4Scan {
 public:
  explicit DuvNw4Scan(const std::string& fixture) {
    std::ofstream(m_dir.file("NW.json")) << fixture;
    NWSim_SetFixtureFolder(m_dir.path().c_str());
    EXPECT_EQ(NWCCOpenConnByName(0, "NW", 2, 1, 0x8000, &conn), 0) << NWSim_LastError();
    EXPECT_EQ(NWDSCreateContextHandle(&ctx), 0);
    EXPECT_EQ(NWDSAuthenticateConn(ctx, conn), 0);
    writer = std::make_unique<SMF_Writer>(SMF_GenerationKind::genA);
    writer->open(m_dir.file("scan.fsi"));
  }
  //! Closes the file; the rows of `table` as "a|b|c".
  std::vector<std::string> rows(const std::string& table) {
    if (writer->isOpen()) writer->close();
    SMF_Reader reader;
    reader.open(m_dir.file("scan.fsi"));
    SMF_ReaderTable t;
    t.connect(reader, table);
    std::vector<std::string> out;
    for (int64_t r = 0; r < t.getRowCount(); ++r) {
      t.next();
      std::string row;
      for (int c = 0; c < t.getFieldCount(); ++c) {
        SMF_Value v;
        t.getValue(v, c);
        row += (c > 0 ? "|" : "") + SMF_ValueText(v);
      }
      out.push_back(row);
    }
    return out;
  }
  //! Column names of `table`, and the tags of one of them.
  std::vector<std::string> columns(const std::string& table, const std::string& tagsOf = "", SMF_Tags* tags = nullptr) {
    if (writer->isOpen()) writer->close();
    SMF_Reader reader;
    reader.open(m_dir.file("scan.fsi"));
    SMF_ReaderTable t;
    t.connect(reader, table);
    std::vector<std::string> out;
    for (int c = 0; c < t.getFieldCount(); ++c) {
      out.push_back(t.schema().getFieldName(c));
      if (tags != nullptr && out.back() == tagsOf) *tags = t.schema().getField(c).tags();
    }
    return out;
  }

  NWCONN_HANDLE conn = 0;
  NWDSContextHandle ctx = 0;
  std::unique_ptr<SMF_Writer> writer;

 private:
  qvtest::TempDir m_dir;
};

AXO_Object duvNw4Options(const std::vector<std::string>& extras) {
  AXO_Object options, list;
  AXO_Dict_New(options);
  AXO_List_New(list);
  for (const auto& e : extras) AXO_List_AppendString(list, e.c_str());
  AXO_Dict_SetItem(options, AXO_String_New("ndsextras"), list);
  return options;
}

std::string duvNw4Global(const char* name) {
  AXO_Object value;
  if (!AXO_Globals::getIfExists(name, value)) return "<absent>";
  std::string text;
  AXO_Object_ToString(value, text);
  return text;
}

//! The "ds_failure" events queued so far, as their repr texts.
std::string duvNw4Events() {
  AXO_Object events;
  AXO_Globals::qpopAll(AXO_String_New("imonitor_queue"), events);
  std::string text;
  if (events) AXO_Object_ToString(events, text);
  return text;
}

class DuvNw4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_LATER();
    NWSim_Reset();
    EPA_LifeCycle_Testing_Reset();
    AXO_Globals::registerLifecycle();
    EPA_LifeCycle_Run(true);
  }
  void TearDown() override {
    if (XPK_IsServer()) return;
    EPA_LifeCycle_Run(false);
    EPA_LifeCycle_Testing_Reset();
    // The suites that follow run on the program's global store: start it again.
    AXO_Globals::registerLifecycle();
    EPA_LifeCycle_Run(true);
    NWSim_Reset();
    NWSim_SetFixtureFolder("");
  }
};

// The directory of most cases: a group with three members, an equivalence, [Public], an object
// without classes.
const char kDuvNw4Directory[] = R"({
  "server": {"name": "NW", "tree": "ACME___", "dn": "FS1.SALES.ACME"},
  "objects": [
    {"id": 101, "name": "ADMIN.SALES.ACME", "classes": ["User", "Top"], "Equivalent To Me": ["STAFF.SALES.ACME"]},
    {"id": 102, "name": "STAFF.SALES.ACME", "classes": ["Group"], "Members": ["ADMIN.SALES.ACME", "BOB.ACME", "CAROL.ACME"]},
    {"id": 103, "name": "BOB.ACME", "classes": ["User"]},
    {"id": 104, "name": "CAROL.ACME"},
    {"id": 105, "name": "[Public]"}
  ]})";

// 1. Entity registry.

// 1.1 A scan that meets no object: the single row 1 and empty side tables.
TEST_F(DuvNw4Test, NoObjectsLeaveTheUnknownRowOnly) {
  DuvNw4Scan scan(kDuvNw4Directory);
  {
    DUV_StorageScan_NW4::Entity entity(*scan.writer, scan.conn, scan.ctx);
    entity.createTables(AXO_Object());
  }
  // The agent's reader shows a "FullName" column on every Entity table that lacks one.
  EXPECT_EQ(scan.columns("Entity"), (std::vector<std::string>{"Number", "Name", "Type", "Equlivant", "FullName"}));
  EXPECT_EQ(scan.rows("Entity"), (std::vector<std::string>{"1|['[Unknown]']|[Special]|0|"}));
  EXPECT_TRUE(scan.rows("EntityGroup").empty());
  EXPECT_TRUE(scan.rows("EntityEqual").empty());
}

// 1.2 A group met first: its EntityGroup rows precede its row, its members follow in Number
// order; ADMIN, met as member, as owner and as trustee, keeps one number and one row. CAROL has
// no class; ADMIN's first class wins.
TEST_F(DuvNw4Test, GroupMembersAndOneNumberPerObject) {
  DuvNw4Scan scan(kDuvNw4Directory);
  DUV_StorageScan_NW4::Entity entity(*scan.writer, scan.conn, scan.ctx);
  entity.createTables(AXO_Object());
  EXPECT_EQ(entity.mapObjectId(102), 2);
  const int mapsBefore = NWSim_CallCount("NWDSMapIDToName");
  EXPECT_EQ(entity.mapObjectId(101), 3);  // owner
  EXPECT_EQ(entity.mapObjectId(101), 3);  // trustee
  // First met by name, so the directory maps the identifier each time.
  EXPECT_EQ(NWSim_CallCount("NWDSMapIDToName"), mapsBefore + 2);
  EXPECT_EQ(entity.mapObjectId(102), 2);
  EXPECT_EQ(NWSim_CallCount("NWDSMapIDToName"), mapsBefore + 2);  // a new name fills the identifier cache
  EXPECT_EQ(duvNw4Global("scan_user_counter"), "4");  // one per row read
  EXPECT_EQ(duvNw4Global("scan_user_lookup"), "{102: 'STAFF.SALES.ACME'}");
  EXPECT_EQ(duvNw4Global("scan_user_id"), "102");
  EXPECT_EQ(scan.rows("Entity"), (std::vector<std::string>{"1|['[Unknown]']|[Special]|0|", "2|['ACME', 'SALES', 'STAFF']|Group|0|",
                                                           "3|['ACME', 'SALES', 'ADMIN']|User|1|", "4|['ACME', 'BOB']|User|0|",
                                                           "5|['ACME', 'CAROL']|[Unknown]|0|"}));
  EXPECT_EQ(scan.rows("EntityGroup"), (std::vector<std::string>{"2|3", "2|4", "2|5"}));
  EXPECT_EQ(scan.rows("EntityEqual"), (std::vector<std::string>{"3|2"}));
  EXPECT_EQ(duvNw4Events(), "[]");  // CAROL's -603 is no failure
  EXPECT_EQ(NWSim_OpenBuffers(), 0);
}

// 1.3 An identifier the directory cannot name is 1, and asked again every time; a special name
// gets "[Special]" without a read.
TEST_F(DuvNw4Test, UnmappableAndSpecialNames) {
  DuvNw4Scan scan(kDuvNw4Directory);
  DUV_StorageScan_NW4::Entity entity(*scan.writer, scan.conn, scan.ctx);
  entity.createTables(AXO_Object());
  const int maps = NWSim_CallCount("NWDSMapIDToName");
  EXPECT_EQ(entity.mapObjectId(999), 1);
  EXPECT_EQ(entity.mapObjectId(999), 1);
  EXPECT_EQ(NWSim_CallCount("NWDSMapIDToName"), maps + 2);
  EXPECT_EQ(entity.mapObjectId(105), 2);
  EXPECT_EQ(NWSim_CallCount("NWDSRead"), 0);
  EXPECT_EQ(scan.rows("Entity"), (std::vector<std::string>{"1|['[Unknown]']|[Special]|0|", "2|['[Public]']|[Special]|0|"}));
}

// 1.4 A read that fails with -601: one event, the row still written as "[Unknown]".
TEST_F(DuvNw4Test, ReadFailureReportsAndStillWritesTheRow) {
  std::string fixture = kDuvNw4Directory;
  fixture.insert(fixture.rfind('}'), R"(, "faults": [{"call": "NWDSRead", "match": "BOB.ACME", "result": -601}])");
  DuvNw4Scan scan(fixture);
  DUV_StorageScan_NW4::Entity entity(*scan.writer, scan.conn, scan.ctx);
  entity.createTables(AXO_Object());
  EXPECT_EQ(entity.mapObjectId(103), 2);
  const std::string events = duvNw4Events();
  EXPECT_NE(events.find("'class': 'ds_failure'"), std::string::npos) << events;
  EXPECT_NE(events.find("'function': 'NWDSRead'"), std::string::npos) << events;
  EXPECT_NE(events.find("'object': 'BOB.ACME'"), std::string::npos) << events;
  EXPECT_NE(events.find("'result': -601"), std::string::npos) << events;
  EXPECT_NE(events.find("'time': "), std::string::npos) << events;
  EXPECT_EQ(scan.rows("Entity"), (std::vector<std::string>{"1|['[Unknown]']|[Special]|0|", "2|['ACME', 'BOB']|[Unknown]|0|"}));
}

// 1.5 A checked call that fails raises the API failure, and every buffer is released on the way.
TEST_F(DuvNw4Test, RaisingCallReleasesItsBuffers) {
  std::string fixture = kDuvNw4Directory;
  fixture.insert(fixture.rfind('}'), R"(, "faults": [{"call": "NWDSGetAttrName", "result": -319}])");
  DuvNw4Scan scan(fixture);
  DUV_StorageScan_NW4::Entity entity(*scan.writer, scan.conn, scan.ctx);
  entity.createTables(AXO_Object());
  try {
    entity.mapObjectId(102);
    FAIL() << "no exception";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "APIFailure");
    char message[256];
    e.getMessage(message, sizeof message);
    EXPECT_STREQ(message, "NWDSGetAttrName failed with return code ( -319 )");
  }
  EXPECT_EQ(NWSim_OpenBuffers(), 0);
}

// 2. Extra attribute columns ("ndsextras").
const char kDuvNw4Extras[] = R"({
  "server": {"name": "NW", "dn": "FS1.ACME"},
  "schema": [
    {"name": "Full Name", "syntax": 3, "flags": 1},
    {"name": "Login Grace Limit", "syntax": 8, "flags": 1},
    {"name": "Login Time", "syntax": 24, "flags": 1},
    {"name": "Manager", "syntax": 1, "flags": 1},
    {"name": "Telephone Number", "syntax": 10},
    {"name": "See Also", "syntax": 1},
    {"name": "Counts", "syntax": 8},
    {"name": "Stamps", "syntax": 24},
    {"name": "Picture", "syntax": 9, "flags": 1}
  ],
  "objects": [
    {"id": 7, "name": "ANNA.ACME", "classes": ["User"],
     "extras": {"Full Name": ["Anna <A&B>"], "Login Grace Limit": [-6], "Login Time": [86400], "Manager": ["BOSS.ACME"],
                "Telephone Number": ["a", "b"], "See Also": ["X.ACME", "Y.ACME"], "Counts": [-1, 2],
                "Stamps": [0, 86400], "Picture": ["ignored"]}},
    {"id": 8, "name": "ESC.ACME", "classes": ["User"], "extras": {"Telephone Number": ["a<b", "x&y>z"]}}
  ]})";

// 2.1 Each kind's column and value; an unknown name and an unsupported syntax leave no gap.
TEST_F(DuvNw4Test, ExtraColumnsByKind) {
  // Times become local dates and times: fix the zone for the expected row, and restore it.
  const std::optional<std::string> zone = plat::getEnv("TZ");
  plat::setEnv("TZ", std::string("UTC"));
  struct ZoneBack {
    std::optional<std::string> zone;
    ~ZoneBack() { plat::setEnv("TZ", zone); }
  } zoneBack{zone};
  DuvNw4Scan scan(kDuvNw4Extras);
  DUV_StorageScan_NW4::Entity entity(*scan.writer, scan.conn, scan.ctx);
  entity.createTables(duvNw4Options({"Full Name", "Picture", "No Such", "Login Grace Limit", "Login Time", "Manager",
                                     "Telephone Number", "See Also", "Counts", "Stamps"}));
  EXPECT_EQ(entity.extraCount(), 8u);
  EXPECT_EQ(entity.mapObjectId(7), 2);
  EXPECT_EQ(entity.mapObjectId(8), 3);
  SMF_Tags tags;
  EXPECT_EQ(scan.columns("Entity", "SeeAlso", &tags),
            (std::vector<std::string>{"Number", "Name", "Type", "Equlivant", "FullName", "LoginGraceLimit", "LoginTime",
                                      "Manager", "TelephoneNumber", "SeeAlso", "Counts", "Stamps"}));
  const std::string tagText = SMF_TagsRepr(tags);
  EXPECT_NE(tagText.find("'Encoding': 'MVXML'"), std::string::npos) << tagText;
  EXPECT_NE(tagText.find("'Types': 'Tree'"), std::string::npos) << tagText;
  const std::vector<std::string> rows = scan.rows("Entity");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1],
            "2|['ACME', 'ANNA']|User|0|Anna <A&B>|-6|1970-01-02 00:00:00|['ACME', 'BOSS']|<String>a</String><String>b</String>|"
            "<Tree r=\"0\" s=\".\">X.ACME</Tree><Tree r=\"0\" s=\".\">Y.ACME</Tree>|<I64>-1</I64><I64>2</I64>|"
            "<DateTime>0</DateTime><DateTime>86400</DateTime>");
  // A value holding "<", ">" or "&" would break the text for every reader: it is escaped.
  EXPECT_EQ(rows[2].substr(0, rows[2].find("|<String>")), "3|['ACME', 'ESC']|User|0||0|0000-00-00 00:00:00|[]");
  EXPECT_NE(rows[2].find("|<String>a&lt;b</String><String>x&amp;y&gt;z</String>|"), std::string::npos) << rows[2];
}

// 2.2 More than 64 names: the first 64 make columns.
TEST_F(DuvNw4Test, AtMostSixtyFourExtras) {
  std::string fixture = R"({"server": {"name": "NW"}, "schema": [)";
  std::vector<std::string> names;
  for (int i = 0; i < 65; ++i) {
    names.push_back("Attr " + std::to_string(i));
    fixture += std::string(i > 0 ? "," : "") + R"({"name": ")" + names.back() + R"(", "syntax": 3, "flags": 1})";
  }
  fixture += "]}";
  DuvNw4Scan scan(fixture);
  DUV_StorageScan_NW4::Entity entity(*scan.writer, scan.conn, scan.ctx);
  entity.createTables(duvNw4Options(names));
  EXPECT_EQ(entity.extraCount(), 64u);
  const std::vector<std::string> columns = scan.columns("Entity");
  ASSERT_EQ(columns.size(), 69u);  // and the reader's "FullName"
  EXPECT_EQ(columns[4], "Attr0");
  EXPECT_EQ(columns[67], "Attr63");
}

// 3. The supervisor walk from the server object up.
struct DuvNw4WalkCase {
  const char* title;
  const char* objects;       //!< the fixture's objects above the server FS1.SALES.ACME
  const char* faults;
  std::string supervisors;   //!< the dict filled
  std::vector<std::string> entities;
  std::string eventObject;   //!< "" when no event
};

// The subjects the walks meet.
const char kDuvNw4Users[] = R"(,
  {"name": "ADMIN.ACME", "classes": ["User"]}, {"name": "CAROL.ACME", "classes": ["User"]},
  {"name": "EVE.ACME", "classes": ["User"]})";

TEST_F(DuvNw4Test, SupervisorWalk) {
  const DuvNw4WalkCase cases[] = {
      // 3.1 An "Inherited ACL" on SALES.ACME ends the walk there: ACME's supervisor is not met.
      {"inherited", R"(
        {"name": "FS1.SALES.ACME", "ACL": [{"attribute": "[Entry Rights]", "subject": "ADMIN.ACME", "rights": 16},
                                          {"attribute": "[Entry Rights]", "subject": "BOB.ACME", "rights": 1},
                                          {"attribute": "[All Attributes Rights]", "subject": "DAN.ACME", "rights": 16},
                                          {"attribute": "[Entry Rights]", "subject": "[Inheritance Mask]", "rights": 16}]},
        {"name": "SALES.ACME", "Inherited ACL": [{"attribute": "[entry rights]", "subject": "CAROL.ACME", "rights": 17}]},
        {"name": "ACME", "ACL": [{"attribute": "[Entry Rights]", "subject": "EVE.ACME", "rights": 16}]})",
       "", "{2: 1, 3: 1}", {"1|['[Unknown]']|[Special]|0|", "2|['ACME', 'ADMIN']|User|0|", "3|['ACME', 'CAROL']|User|0|"}, ""},
      // 3.2 Without inherited ACLs or masks the walk reads "[root]" and stops after it.
      {"to root", R"(
        {"name": "FS1.SALES.ACME", "classes": ["NCP Server"]},
        {"name": "SALES.ACME", "classes": ["Organizational Unit"]},
        {"name": "ACME", "ACL": [{"attribute": "[Entry Rights]", "subject": "EVE.ACME", "rights": 16}]},
        {"name": "[Root]", "ACL": [{"attribute": "[Entry Rights]", "subject": "[Public]", "rights": 16}]})",
       "", "{2: 1, 3: 1}", {"1|['[Unknown]']|[Special]|0|", "2|['ACME', 'EVE']|User|0|", "3|['[Public]']|[Special]|0|"}, ""},
      // 3.3 An inheritance mask with bit 0x20 on ACL ends the walk at its level.
      {"masked", R"(
        {"name": "FS1.SALES.ACME", "ACL": [{"attribute": "[Entry Rights]", "subject": "[Inheritance Mask]", "rights": 32}]},
        {"name": "SALES.ACME", "ACL": [{"attribute": "[Entry Rights]", "subject": "EVE.ACME", "rights": 16}]})",
       "", "{}", {"1|['[Unknown]']|[Special]|0|"}, ""},
      // 3.4 A read failure ends the walk with one event naming the level; what was found stays,
      // and the queue waits (no rows yet).
      {"failure", R"(
        {"name": "FS1.SALES.ACME", "ACL": [{"attribute": "[Entry Rights]", "subject": "ADMIN.ACME", "rights": 16}]},
        {"name": "SALES.ACME", "classes": ["Organizational Unit"]},
        {"name": "ACME", "ACL": [{"attribute": "[Entry Rights]", "subject": "EVE.ACME", "rights": 16}]})",
       R"(, "faults": [{"call": "NWDSRead", "match": "SALES.ACME", "result": -601}])", "{2: 1}",
       {"1|['[Unknown]']|[Special]|0|"}, "SALES.ACME"},
      // 3.5 -603 (the level has none of the attributes) is a failure here too.
      {"no attributes", R"(
        {"name": "FS1.SALES.ACME", "classes": ["NCP Server"]},
        {"name": "SALES.ACME"})",
       "", "{}", {"1|['[Unknown]']|[Special]|0|"}, "SALES.ACME"},
  };
  for (const DuvNw4WalkCase& c : cases) {
    SCOPED_TRACE(c.title);
    NWSim_Reset();
    duvNw4Events();
    const std::string fixture = std::string(R"({"server": {"name": "NW", "dn": "FS1.SALES.ACME"}, "objects": [)") +
                                c.objects + kDuvNw4Users + "]" + c.faults + "}";
    DuvNw4Scan scan(fixture);
    DUV_StorageScan_NW4::Entity entity(*scan.writer, scan.conn, scan.ctx);
    entity.createTables(AXO_Object());
    AXO_Object dict;
    AXO_Dict_New(dict);
    entity.collectServerSupervisors(dict);
    std::string text;
    AXO_Object_ToString(dict, text);
    EXPECT_EQ(text, c.supervisors);
    const std::string events = duvNw4Events();
    if (c.eventObject[0] == 0) {
      EXPECT_EQ(events, "[]");
    } else {
      EXPECT_NE(events.find("'object': '" + c.eventObject + "'"), std::string::npos) << events;
      EXPECT_EQ(events.find("}, {"), std::string::npos) << "one event: " << events;
    }
    EXPECT_EQ(scan.rows("Entity"), c.entities);
    EXPECT_EQ(NWSim_OpenBuffers(), 0);
  }
}

// 4. Space limits.
const char kDuvNw4Quotas[] = R"({
  "server": {"name": "NW", "ds": false},
  "volumes": [{"name": "SYS", "root": {"limits": [{"limit": 2147483646, "current": 1}], "entries": [
     {"name": "none", "folder": true},
     {"name": "unlimited", "folder": true, "limits": [{"limit": 2147483647}]},
     {"name": "ten", "folder": true, "limits": [{"limit": 10}, {"level": 1, "limit": 5}]},
     {"name": "broken", "folder": true}]}},
   {"name": "BARE"}],
  "faults": [{"call": "NWGetDirSpaceLimitList2", "match": "broken", "result": 35227}]})";

TEST_F(DuvNw4Test, DirectoryQuotaRows) {
  DuvNw4Scan scan(kDuvNw4Quotas);
  DUV_StorageScan_NW4::DirectoryQuota quota(*scan.writer, scan.conn);
  quota.createTable();
  NWDIR_HANDLE root = 0;
  ASSERT_EQ(NWAllocTempNSDirHandle2(scan.conn, 0, "SYS:", NW_NS_LONG, &root, NW_NS_LONG), 0);
  quota.write(1, root);
  const char* folders[] = {"none", "unlimited", "ten"};
  int32_t path = 2;
  for (const char* folder : folders) {
    NWDIR_HANDLE h = 0;
    ASSERT_EQ(NWAllocTempNSDirHandle2(scan.conn, root, folder, NW_NS_LONG, &h, NW_NS_LONG), 0);
    quota.write(path++, h);
    NWDeallocateDirectoryHandle(scan.conn, h);
  }
  NWDIR_HANDLE broken = 0;
  ASSERT_EQ(NWAllocTempNSDirHandle2(scan.conn, root, "broken", NW_NS_LONG, &broken, NW_NS_LONG), 0);
  try {
    quota.write(path, broken);
    FAIL() << "no exception";
  } catch (const XPK_Exception& e) {
    char message[256];
    e.getMessage(message, sizeof message);
    EXPECT_STREQ(message, "NWGetDirSpaceLimitList2 failed with return code ( 35227 )");
  }
  EXPECT_EQ(scan.columns("DirectoryQuota"), (std::vector<std::string>{"Path", "Size"}));
  // 0x7FFFFFFE blocks of 4096 bytes, without 32-bit overflow; only the first entry counts.
  EXPECT_EQ(scan.rows("DirectoryQuota"), (std::vector<std::string>{"1|8796093014016", "4|40960"}));
}

TEST_F(DuvNw4Test, VolumeWithoutLimitsHasAnEmptyTable) {
  DuvNw4Scan scan(kDuvNw4Quotas);
  DUV_StorageScan_NW4::DirectoryQuota quota(*scan.writer, scan.conn);
  quota.createTable();
  NWDIR_HANDLE root = 0;
  ASSERT_EQ(NWAllocTempNSDirHandle2(scan.conn, 0, "BARE:", NW_NS_LONG, &root, NW_NS_LONG), 0);
  quota.write(1, root);
  EXPECT_TRUE(scan.rows("DirectoryQuota").empty());
}

}  // namespace
