// tests/src/duv/duv_office_test.cpp — Office document properties: LibreOffice-made documents
// and compound files built here against python3-olefile, the FileSI/FileDSI/FileUDP rows read
// back from the scan file, and crafted files that must come out "not read".
#include "src/duv/duv_office.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <tuple>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/object/axo_format.h"
#include "xpl/platform/plat_cfb.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_time.h"
#include "xpl/smf/smf_reader.h"

namespace {

using duvtest::TableRows;
using duvtest::Row;

// Built from the source tree's path, so the documents are read from the checked-in folder and not
// from each test's temporary one.
const std::string kOfficeFixtures = std::string(QV_SOURCE_DIR) + "/tests/src/duv/fixtures/office";

std::string officeShell(const std::string& command) { return duvtest::Shell(command); }

// ---- a small compound-file builder (version 3, every stream in regular sectors) ------------

std::string le16(uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
// Low half first: 0x00020006 becomes the bytes 06 00 02 00. Every multi-byte number of the built
// files passes through these helpers, so the result does not depend on the host's byte order.
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }
// Copies the 16 bytes in the order they are held, without swapping the leading fields, so a
// FormatId has to be in file order already.
std::string fmt(const plat::FormatId& f) { return std::string(reinterpret_cast<const char*>(f.data()), 16); }

// One property as section() lays it out. The value must be a multiple of 4 bytes long, because the
// offsets are summed from the value lengths and nothing is padded later.
struct Prop {
  uint32_t id;
  std::string value;  //!< type, padding and value bytes
};
Prop i4(uint32_t id, int32_t v) { return {id, le16(3) + le16(0) + le32(static_cast<uint32_t>(v))}; }
// A true VT_BOOL is 0xFFFF, which is -1 as a 16-bit number, not 1. The last le16(0) fills the
// value up to 4 bytes.
Prop boolean(uint32_t id, bool v) { return {id, le16(11) + le16(0) + le16(v ? 0xFFFF : 0) + le16(0)}; }
// The stored length counts the terminating zero but not the padding. "ACME" gives length 5; type,
// length and text take 13 bytes, and 3 zeros bring them to 16.
Prop lpstr(uint32_t id, const std::string& bytes) {
  std::string s = bytes + '\0';
  std::string out = le16(30) + le16(0) + le32(static_cast<uint32_t>(s.size())) + s;
  out.append((4 - out.size() % 4) % 4, '\0');
  return {id, out};
}
// The value counts units of 100 nanoseconds. It serves for a date, counted from 1601, and for a
// duration such as the editing time.
Prop filetime(uint32_t id, uint64_t v) { return {id, le16(64) + le16(0) + le64(v)}; }

// Lays out size, count, an index of (id, offset) pairs, then the values in the order given.
// countOverride changes only the count that is written: the index and the values still hold the
// real properties, which lets a test claim entries that do not exist.
std::string section(const std::vector<Prop>& props, uint16_t codePage, std::optional<uint32_t> countOverride = {}) {
  std::vector<Prop> all = props;
  // Property 1 is the code page that the section's texts are to be decoded with. It is added here
  // so that each section has one, and callers must not pass their own.
  all.insert(all.begin(), Prop{1, le16(2) + le16(0) + le16(codePage) + le16(0)});
  std::string index, values;
  // Offsets count from the start of the section: 4 bytes of size, 4 of count and 8 per index
  // entry. With the code page and one other property the values begin at 24, and the second value
  // lies at 32.
  size_t at = 8 + 8 * all.size();
  for (const Prop& p : all) {
    index += le32(p.id) + le32(static_cast<uint32_t>(at + values.size()));
    values += p.value;
  }
  std::string body = le32(countOverride ? *countOverride : static_cast<uint32_t>(all.size())) + index + values;
  // The size field includes its own 4 bytes.
  return le32(static_cast<uint32_t>(4 + body.size())) + body;
}

// The header takes 28 bytes and each section adds a 20-byte entry of format and offset. Offsets
// count from the start of the stream, so the first body lies at 48 with one section and at 68 with
// two.
std::string propertyStream(const std::vector<std::pair<plat::FormatId, std::string>>& sections) {
  std::string out = le16(0xFFFE) + le16(0) + le32(0x00020006) + std::string(16, '\0') + le32(static_cast<uint32_t>(sections.size()));
  size_t at = out.size() + 20 * sections.size();
  std::string bodies;
  for (const auto& [f, body] : sections) {
    out += fmt(f) + le32(static_cast<uint32_t>(at + bodies.size()));
    bodies += body;
  }
  out += bodies;
  // compoundFile() makes no mini stream and writes 4096 as the cutoff in the header. A shorter
  // stream would be looked up in the missing mini stream; one of exactly 4096 bytes already lies
  // in regular sectors.
  if (out.size() < 4096) out.append(4096 - out.size(), '\0');  // above the mini-stream cutoff
  return out;
}

// Damage that compoundFile() can build in. The defaults give a well-formed file.
struct CfbFaults {
  bool fatLoop = false;
  bool sectorPastEnd = false;
  // The count written in the header only; the file holds one FAT sector whatever this says.
  uint32_t fatSectors = 1;
};

// Builds one entry of exactly 128 bytes, so four fill a sector. left, right and child are entry
// indexes, with 0xFFFFFFFF for none. Names are widened byte by byte to UTF-16, which is right for
// ASCII only, and may have at most 31 characters.
std::string dirEntry(const std::string& name, uint8_t type, uint32_t left, uint32_t right, uint32_t child,
                     uint32_t start, uint32_t size) {
  std::string e;
  for (char c : name) e += le16(static_cast<unsigned char>(c));
  e += le16(0);
  e.resize(64, '\0');
  // The length is in bytes and includes the terminator: "Root Entry" has 10 characters and gives
  // 22.
  e += le16(static_cast<uint32_t>(2 * (name.size() + 1)));
  e += static_cast<char>(type);
  e += static_cast<char>(1);
  e += le32(left) + le32(right) + le32(child);
  e += std::string(16 + 4 + 16, '\0');
  e += le32(start) + le32(size) + le32(0);
  return e;
}

// Sector 0 is the FAT, sector 1 the directory, then come the two streams. With 4096 bytes each
// they take sectors 2 to 9 and 10 to 17. The single FAT sector has 128 entries, so both streams
// together must fit in 126 sectors.
std::string compoundFile(const std::string& si, const std::string& dsi, const CfbFaults& faults = {}) {
  const uint32_t siSectors = static_cast<uint32_t>((si.size() + 511) / 512);
  const uint32_t dsiSectors = static_cast<uint32_t>((dsi.size() + 511) / 512);
  std::vector<uint32_t> fat(128, 0xFFFFFFFF);
  // Marks sector 0 as belonging to the FAT itself; the next entry ends the directory's chain after
  // its one sector.
  fat[0] = 0xFFFFFFFD;
  fat[1] = 0xFFFFFFFE;
  const uint32_t siStart = 2, dsiStart = 2 + siSectors;
  // Each sector's entry names the next one, and the last holds the end-of-chain mark 0xFFFFFFFE.
  for (uint32_t i = 0; i < siSectors; ++i) fat[siStart + i] = i + 1 < siSectors ? siStart + i + 1 : 0xFFFFFFFE;
  for (uint32_t i = 0; i < dsiSectors; ++i) fat[dsiStart + i] = i + 1 < dsiSectors ? dsiStart + i + 1 : 0xFFFFFFFE;
  // With 8 sectors, entry 6 points back to 2, so the chain runs 2, 3, 4, 5, 6, 2 and never meets
  // an end mark.
  if (faults.fatLoop) fat[siStart + siSectors / 2] = siStart;  // loops before the stream's end
  std::string header(8, '\0');
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(&header[0], sig, 8);
  // The 9 and the 6 are powers of two: sectors of 512 bytes and mini sectors of 64. Readers find
  // these fields by position, so the order and width of each one matters.
  header += std::string(16, '\0') + le16(0x3E) + le16(3) + le16(0xFFFE) + le16(9) + le16(6) + std::string(6, '\0');
  header += le32(0) + le32(faults.fatSectors) + le32(1) + le32(0) + le32(4096) + le32(0xFFFFFFFE) + le32(0) +
            le32(0xFFFFFFFE) + le32(0);
  // The first of 109 header slots that list the FAT's sectors: it is sector 0. The others are
  // marked unused, and the header ends at exactly 512 bytes.
  header += le32(0);
  for (int i = 1; i < 109; ++i) header += le32(0xFFFFFFFF);
  std::string fatSector;
  for (uint32_t v : fat) fatSector += le32(v);
  // The root's child is entry 1, whose right sibling is entry 2. Directory names sort by length
  // first, so the longer name belongs on the right. Its literal is split after "\x05" because the
  // D that follows is a hex digit and would be taken into the escape.
  std::string dir = dirEntry("Root Entry", 5, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFE, 0) +
                    dirEntry("\x05SummaryInformation", 2, 0xFFFFFFFF, 2, 0xFFFFFFFF,
                             faults.sectorPastEnd ? 9999 : siStart, static_cast<uint32_t>(si.size())) +
                    dirEntry("\x05" "DocumentSummaryInformation", 2, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, dsiStart,
                             static_cast<uint32_t>(dsi.size()));
  dir.resize(512, '\0');
  std::string out = header + fatSector + dir;
  auto pad = [](std::string s) {
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
  };
  // Both streams are padded to whole sectors, so sector n lies at byte (n + 1) * 512, as the FAT
  // assumes.
  return out + pad(si) + pad(dsi);
}

//! A user-defined section: Client = ACME (text), Budget = 1200 (integer), names in its dictionary.
std::string userSection() {
  // The dictionary is property 0 and has no type field: a count, then id, length and name for each
  // entry.
  std::string dict = le32(2);
  for (const auto& [id, name] : std::vector<std::pair<uint32_t, std::string>>{{2, "Client"}, {3, "Budget"}}) {
    dict += le32(id) + le32(static_cast<uint32_t>(name.size() + 1)) + name + '\0';
  }
  // Names follow each other without padding, and only the whole is aligned: 4 + 15 + 15 = 34
  // bytes, filled to 36.
  dict.append((4 - dict.size() % 4) % 4, '\0');
  return section({{0, dict}, lpstr(2, "ACME"), i4(3, 1200)}, 1252);
}

// 11644473600 is the number of seconds from 1601 to 1970, and a second has 10000000 units.
uint64_t filetimeOf(int64_t unixSeconds) { return static_cast<uint64_t>(unixSeconds + 11644473600LL) * 10000000ULL; }

class DuvOffice : public ::testing::Test {
 protected:
  // Dates are written as local time, so the zone is fixed before any file is read. The tables are
  // created here because writeFile() is not handed the writer.
  void SetUp() override {
    zone = plat::getEnv("TZ");
    plat::setEnv("TZ", std::string("UTC"));
    writer.open(dir.file("scan.fsi"));
    tables.createTables(writer);
  }
  void TearDown() override { plat::setEnv("TZ", zone); }
  // Ends the writing: call it once, after the last writeFile() and before TableRows() opens the
  // file.
  std::string close() {
    writer.close();
    return dir.file("scan.fsi");
  }
  std::string put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    return dir.file(name);
  }
  std::optional<std::string> zone;
  // Declared before the writer, so the folder is destroyed after it.
  qvtest::TempDir dir;
  SMF_Writer writer;
  DUV_OfficeProperties tables;
};

// Prints the fields in the same order as ourLine(); change both together. The editing time arrives
// in seconds and is cut to minutes, and dates before 1975 become the zero date, to match the rows.
const char kOlefileMeta[] = R"(
import sys, olefile, calendar
m = olefile.OleFileIO(sys.argv[1]).get_metadata()
def t(v): return (v or b'').decode('utf-8', 'replace') if isinstance(v, bytes) else ('' if v is None else str(v))
def d(v): return '0000-00-00 00:00:00' if v is None or v.year < 1975 else v.strftime('%Y-%m-%d %H:%M:%S')
print('|'.join([t(m.title), t(m.subject), t(m.author), t(m.last_saved_by), t(m.revision_number),
                str((m.total_edit_time or 0) // 60), d(m.create_time), d(m.last_saved_time),
                str(m.num_words or 0), str(int(bool(m.scale_crop))), t(m.company)]))
)";

std::string olefileLine(const qvtest::TempDir& dir, const std::string& file) {
  std::ofstream(dir.file("meta.py")) << kOlefileMeta;
  return officeShell("/usr/bin/python3 " + dir.file("meta.py") + " '" + file + "'");
}

std::string ourLine(const Row& si, const Row* dsi) {
  return si.at("Title") + "|" + si.at("Subject") + "|" + si.at("Author") + "|" + si.at("Last_Saved_By") + "|" +
         si.at("Revision_Number") + "|" + si.at("Total_Editing_Time") + "|" + si.at("Date_Created") + "|" +
         si.at("Date_Last_Saved") + "|" + si.at("Word_Count") + "|" + (dsi ? dsi->at("Scale") : "0") + "|" +
         (dsi ? dsi->at("Company") : "");
}

// Without the module the error text is discarded and the output is empty, so the comparison fails
// and the tests skip.
bool haveOlefile() { return officeShell("/usr/bin/python3 -c 'import olefile; print(1)' 2>/dev/null") == "1"; }

// 1.x: documents LibreOffice made from the flat ODF sources (make_fixtures.sh).
TEST_F(DuvOffice, LibreOfficeDocumentsMatchOlefileAndTheirSources) {
  if (!haveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
  struct DocCase {
    const char* file;
    int32_t si, dsi, udp;
  };
  // Number 1 belongs to the placeholder row, so the first document gets 2. plain.doc expects 1, 1,
  // 1 and adds no row, while 0 stands for a document that was read but has no user-defined
  // properties. The two user rows of props.doc come second and third, so props.xls starts at 4.
  const DocCase docs[] = {{"props.doc", 2, 2, 2}, {"props.xls", 3, 3, 4}, {"nouser.doc", 4, 4, 0},
                          {"old1970.doc", 5, 5, 0}, {"plain.doc", 1, 1, 1}};
  int64_t fileNumber = 0;
  for (const DocCase& d : docs) {
    int32_t si = -1, dsi = -1, udp = -1;
    tables.writeFile(kOfficeFixtures + "/" + d.file, 7, ++fileNumber, si, dsi, udp);
    EXPECT_EQ(si, d.si) << d.file;
    EXPECT_EQ(dsi, d.dsi) << d.file;
    EXPECT_EQ(udp, d.udp) << d.file;
  }
  const std::string file = close();
  const std::vector<Row> si = TableRows(file, "FileSI");
  const std::vector<Row> dsi = TableRows(file, "FileDSI");
  const std::vector<Row> udp = TableRows(file, "FileUDP");
  ASSERT_EQ(si.size(), 5u);
  ASSERT_EQ(dsi.size(), 5u);
  // Placeholders first.
  EXPECT_EQ(si[0].at("Number"), "1");
  EXPECT_EQ(si[0].at("Title"), "");
  EXPECT_EQ(udp[0].at("Number"), "1");
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(ourLine(si[i], &dsi[i]), olefileLine(dir, kOfficeFixtures + "/" + docs[i - 1].file)) << docs[i - 1].file;
    EXPECT_EQ(dsi[i].at("Pages"), "0");
    EXPECT_EQ(si[i].at("PathNumber"), "7");
  }
  // The sources: title, author, 125 minutes, saved 2010-03-04 10:20:30 (UTC here), 1970 unset.
  EXPECT_EQ(si[1].at("Title"), "Quarterly storage plan");
  EXPECT_EQ(si[1].at("Author"), "Ada Lovelace");
  EXPECT_EQ(si[1].at("Total_Editing_Time"), "125");
  EXPECT_EQ(si[1].at("Date_Last_Saved"), "2010-03-04 10:20:30");
  EXPECT_EQ(si[1].at("FileNumber"), "1");
  EXPECT_EQ(si[4].at("Date_Last_Saved"), "0000-00-00 00:00:00");
  EXPECT_EQ(si[4].at("Date_Created"), "0000-00-00 00:00:00");
  // User-defined rows: one Number per file, in stored order. ODF has reals only: Budget is a
  // VT_R8, written as the system's text of a real.
  std::vector<std::string> got;
  for (size_t i = 1; i < udp.size(); ++i) got.push_back(udp[i].at("Number") + " " + udp[i].at("Name") + "=" + udp[i].at("Value"));
  const std::vector<std::string> want = {"2 Budget=1200.000000", "2 Client=ACME", "4 Budget=1200.000000", "4 Client=ACME"};
  EXPECT_EQ(got, want);
}

// 2.x: properties LibreOffice does not write, in a compound file built here: counts, Scale,
// a text whose bytes are not valid in its code page, texts under count properties.
TEST_F(DuvOffice, BuiltDocumentMatchesOlefile) {
  if (!haveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
  // The ull suffix matters: 125 * 60 * 10000000 is 75000000000, beyond 32 bits.
  const std::string si = propertyStream({{plat::summaryInformationFormat(),
                                          section({lpstr(2, "Budget plan"), lpstr(4, "Ada"), i4(15, 40000),
                                                   filetime(10, 125ull * 60 * 10000000), filetime(13, filetimeOf(1267698030)),
                                                   filetime(12, filetimeOf(4102444800 + 86400 * 366)),  // 2101
                                                   lpstr(16, "not a count")},
                                                  1252)}});
  // Code page 65001 is UTF-8, where 0x81 and 0x8D cannot start a character. The user-defined
  // section shares the stream but has its own code page, 1252.
  const std::string dsi = propertyStream({{plat::docSummaryInformationFormat(),
                                           section({boolean(11, true), lpstr(15, "ACME \x81\x8D Corp"), i4(7, 12)}, 65001)},
                                          {plat::userDefinedPropertiesFormat(), userSection()}});
  const std::string path = put("built.doc", compoundFile(si, dsi));
  int32_t s = 0, d = 0, u = 0;
  tables.writeFile(path, 3, 9, s, d, u);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(u, 2);
  const std::string file = close();
  const std::vector<Row> siRows = TableRows(file, "FileSI");
  const std::vector<Row> dsiRows = TableRows(file, "FileDSI");
  ASSERT_EQ(siRows.size(), 2u);
  EXPECT_EQ(siRows[1].at("Word_Count"), "40000");
  EXPECT_EQ(siRows[1].at("Total_Editing_Time"), "125");
  EXPECT_EQ(siRows[1].at("Date_Last_Saved"), "2010-03-04 10:20:30");
  EXPECT_EQ(siRows[1].at("Date_Created").substr(0, 4), "2101");  // dates after 2030 are kept
  EXPECT_EQ(siRows[1].at("Character_Count"), "0");  // a text under a count is left out
  EXPECT_EQ(dsiRows[1].at("Scale"), "1");
  EXPECT_EQ(dsiRows[1].at("Slides"), "12");
  EXPECT_EQ(dsiRows[1].at("Pages"), "0");
  // Invalid UTF-8 comes out as valid text, never raises.
  const std::string company = dsiRows[1].at("Company");
  // Only the undamaged ends are compared, which leaves open what replaces the two bad bytes.
  EXPECT_EQ(company.substr(0, 5), "ACME ");
  EXPECT_EQ(company.substr(company.size() - 5), " Corp");
  std::vector<std::string> udp;
  for (const Row& r : TableRows(file, "FileUDP")) udp.push_back(r.at("Number") + " " + r.at("Name") + "=" + r.at("Value"));
  EXPECT_EQ(udp, (std::vector<std::string>{"1 =", "2 Client=ACME", "2 Budget=1200"}));
  // olefile reads the same file alike (its text of the damaged company differs: left out).
  const std::string oracle = olefileLine(dir, path);
  const std::string ours = ourLine(siRows[1], &dsiRows[1]);
  // Cutting at the last bar drops the company, the final field of both lines.
  EXPECT_EQ(ours.substr(0, ours.rfind('|')), oracle.substr(0, oracle.rfind('|')));
}

// 3.x: crafted files: every one is "not read" (1, 1, 1), without a crash.
TEST_F(DuvOffice, CraftedFilesAreNotRead) {
  const std::string si = propertyStream({{plat::summaryInformationFormat(), section({lpstr(2, "x")}, 1252)}});
  const std::string dsi = propertyStream({{plat::docSummaryInformationFormat(), section({i4(7, 1)}, 1252)}});
  struct Crafted {
    const char* what;
    std::string bytes;
  };
  std::string truncated = compoundFile(si, dsi);
  // Keeps the header, the FAT, the directory and 188 bytes of the first stream, so the directory
  // still promises 4096 bytes.
  truncated.resize(1024 + 700);
  std::string badDifat = compoundFile(si, dsi);
  // Byte 72 of the header holds the number of additional DIFAT sectors, which the builder writes
  // as 0.
  std::memcpy(&badDifat[72], le32(0x7FFFFFFF).data(), 4);
  // Several cases damage only the first stream and leave the second intact, yet all three numbers
  // must be 1: a document is taken as a whole or not at all.
  const Crafted cases[] = {
      {"FAT loop", compoundFile(si, dsi, CfbFaults{true, false, 1})},
      {"sector past the end", compoundFile(si, dsi, CfbFaults{false, true, 1})},
      {"huge FAT count", compoundFile(si, dsi, CfbFaults{false, false, 0x40000000})},
      {"huge DIFAT count", badDifat},
      {"huge property count",
       compoundFile(propertyStream({{plat::summaryInformationFormat(), section({lpstr(2, "x")}, 1252, 0x7FFFFFFF)}}), dsi)},
      {"text longer than its section",
       compoundFile(propertyStream({{plat::summaryInformationFormat(),
                                     section({{2, le16(30) + le16(0) + le32(0x10000000) + "abcd"}}, 1252)}}),
                    dsi)},
      {"truncated file", truncated},
      {"empty file", ""},
  };
  for (const Crafted& c : cases) {
    // Starting from 0 shows that writeFile() sets all three results itself.
    int32_t s = 0, d = 0, u = 0;
    tables.writeFile(put("crafted.doc", c.bytes), 1, 1, s, d, u);
    EXPECT_EQ(std::make_tuple(s, d, u), std::make_tuple(1, 1, 1)) << c.what;
  }
  // The undamaged original reads.
  int32_t s = 0, d = 0, u = 0;
  // Guards the cases above: if the builder's plain output were unreadable, they would all pass for
  // the wrong reason.
  tables.writeFile(put("good.doc", compoundFile(si, dsi)), 1, 1, s, d, u);
  EXPECT_GT(s, 1);
  EXPECT_GT(d, 1);
}

// 4.x: value conversion.
TEST(DuvOfficeValues, PropertyValue) {
  const std::optional<std::string> zone = plat::getEnv("TZ");
  plat::setEnv("TZ", std::string("UTC"));
  struct ValueCase {
    plat::PropertyValue value;
    bool duration;
    const char* repr;  //!< "" for nothing
  };
  // Only the member that fits the type carries a value; the others stay at zero or empty.
  auto v = [](uint16_t type, int64_t i = 0, double r = 0, std::string t = "", uint64_t ft = 0) {
    plat::PropertyValue p;
    p.type = type;
    p.integer = i;
    p.real = r;
    p.text = std::move(t);
    p.filetime = ft;
    return p;
  };
  // The largest FILETIME as a duration is about 30.7 billion minutes and is held at 2147483647. As
  // dates, 1970-06-01, 1601 and the year 10000 give 0, while 2033 is kept.
  const ValueCase cases[] = {
      {v(plat::kVtI2, -5), false, "-5"},
      {v(plat::kVtI4, 40000), false, "40000"},
      {v(plat::kVtBool, -1), false, "1"},
      {v(plat::kVtBool, 0), false, "0"},
      {v(plat::kVtR8, 0, 2.5), false, "2.500000"},
      {v(plat::kVtLpstr, 0, 0, "ACME"), false, "'ACME'"},
      {v(plat::kVtI4 | plat::kVtVector, 1), false, ""},
      {v(plat::kVtI4 | plat::kVtArray, 1), false, ""},
      {v(20, 1), false, ""},
      {v(plat::kVtFiletime, 0, 0, "", 125ull * 60 * 10000000), true, "125"},
      {v(plat::kVtFiletime, 0, 0, "", ~0ull), true, "2147483647"},
      {v(plat::kVtFiletime, 0, 0, "", filetimeOf(1267698030)), false, "1267698030"},
      {v(plat::kVtFiletime, 0, 0, "", filetimeOf(13046400)), false, "0"},          // 1970-06-01
      {v(plat::kVtFiletime, 0, 0, "", 0), false, "0"},                             // 1601
      {v(plat::kVtFiletime, 0, 0, "", filetimeOf(2000000000)), false, "2000000000"},  // 2033
      {v(plat::kVtFiletime, 0, 0, "", filetimeOf(253402300800LL)), false, "0"},    // year 10000
  };
  for (const ValueCase& c : cases) {
    AXO_Object out;
    DUV_StorageScan_NTFS::File::propertyValue(out, c.value, c.duration);
    std::string text;
    // An empty result leaves the text "", which differs from an empty string value, whose repr
    // would have quotes.
    if (!out.isEmpty()) AXO_Object_ToString(out, text);
    EXPECT_EQ(text, c.repr) << c.value.type;
  }
  plat::setEnv("TZ", zone);
}

TEST(DuvOfficeValues, OfficeNames) {
  // The match ignores case and needs the dot and the exact three letters: "doc" has no dot and
  // "a.docx" runs on.
  for (const char* yes : {"a.doc", "B.XLS", "deck.Ppt"}) EXPECT_TRUE(DUV_OfficeProperties::isOfficeName(yes)) << yes;
  for (const char* no : {"a.docx", "doc", "x.txt", ".do"}) EXPECT_FALSE(DUV_OfficeProperties::isOfficeName(no)) << no;
}

}  // namespace
