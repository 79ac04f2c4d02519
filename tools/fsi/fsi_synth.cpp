// tools/fsi/fsi_synth.cpp — writing synthesised scans in the scanner's tables and tags.
#include "tools/fsi/fsi_synth.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Loads a described file-system scan from CSV and writes such a scan out as linked tables. The
// reader takes records one by one, checks their width, converts the fields and appends to the
// caller's scan; bad input raises an IOError naming the file and record. The writer handles one
// table after another in a fixed pattern: connect the columns, add flags and tags, connect the
// table to the writer, then set values and append row by row. Tables refer to each other by
// number, so the entity, folder and file numbers within a scan must agree.
constexpr const char* kFsiSynthSource = "fsi_synth";

// The scanner's tables: block sizes and restart intervals.
constexpr int kSynthPathBlock = 10240, kSynthPathInterval = 100;
constexpr int kSynthFileBlock = 65536, kSynthFileInterval = 100;
constexpr int kSynthAceBlock = 4096, kSynthAceInterval = 100;
constexpr int kSynthEntityBlock = 5120, kSynthEntityInterval = 20;
constexpr int kSynthHardLinkBlock = 1024, kSynthHardLinkInterval = 100;

// Pairs a flag's short and long name for defineFlag. A short name has meaning only within its own
// list: "S" is System for files but Synthetic in the ACE control list, and "E" is Encrypted in one
// and Empty in the other.
struct SynthFlagName {
  const char* shortName;
  const char* longName;
};
constexpr SynthFlagName kSynthPathFlags[] = {{"R", "ReadOnly"}, {"S", "System"},       {"H", "Hidden"},
                                             {"A", "Archive"},  {"Re", "ReparsePoint"}, {"Ni", "NotIndexed"}};
constexpr SynthFlagName kSynthFileFlags[] = {{"R", "ReadOnly"},    {"S", "System"},     {"H", "Hidden"},
                                             {"A", "Archive"},     {"C", "Compressed"}, {"E", "Encrypted"},
                                             {"O", "Offline"},     {"Re", "ReparsePoint"}, {"Sp", "SparseFile"},
                                             {"T", "Temporary"},   {"Ni", "NotIndexed"}};
constexpr SynthFlagName kSynthAceControl[] = {
    {"P", "Protected"}, {"I", "Inherited"}, {"E", "Empty"}, {"N", "Null"}, {"S", "Synthetic"}};
constexpr SynthFlagName kSynthAceFlags[] = {
    {"CI", "CONTAINER_INHERIT"}, {"OI", "OBJECT_INHERIT"}, {"NP", "NO_PROPAGATE"}, {"IO", "INHERIT_ONLY"}};
constexpr SynthFlagName kSynthAceMask[] = {
    {"Ex", "Execute File"}, {"Rd", "Read Data"}, {"Ra", "Read Attributes"}, {"Rx", "Read Extended Attributes"},
    {"Wd", "Write Data"}, {"Ad", "Append Data"}, {"Wa", "Write Attributes"}, {"Wx", "Write Extended Attributes"},
    {"Ds", "Delete Subfolders and Files"}, {"De", "Delete"}, {"Rp", "Read Permissions"},
    {"Wp", "Change Permissions"}, {"To", "Take Ownership"}};

template <size_t N>
void synthDefineFlags(SMF_Flag& flag, const SynthFlagName (&names)[N]) {
  for (const auto& n : names) flag.defineFlag(n.shortName, n.longName);
}

// Mind the order: the handle takes day, month, year, while the text form parsed below runs year,
// month, day.
void synthSetTime(SMF_DateTime& handle, const FSI_SynthTime& t) {
  handle.setDate(t.day, t.month, t.year);
  handle.setTime(t.hour, t.minute, t.second);
}

// Tags an owner column as a reference to the Entity table, with Number as the key and Name as the
// text to show. The lookup result is used directly, so the column has to be connected to the table
// first.
void synthOwnerTags(SMF_WriterTable& table, const char* column) {
  SMF_FieldMeta* meta = table.schema().findField(column);
  meta->setTag("FTable", SMF_Value::ofText("Entity"));
  meta->setTag("FKey", SMF_Value::ofText("Number"));
  meta->setTag("FShow", SMF_Value::ofText("Name"));
}

// `line` is the reader's record number, or 0 when the file could not be opened. The function never
// returns, so callers need no fallback value after it.
[[noreturn]] void synthRaise(const std::string& file, int64_t line, const char* what) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("filename", file.c_str());
  XPK_ThreadGlobal::traceNumber(line, "line");
  XPK_ThreadGlobal::traceString("what", what);
  // The later revision's "%(line)s" reads a named text: the number goes as text too.
  if (XPK_IsLaterRevision()) XPK_ThreadGlobal::traceString("line", std::to_string(line).c_str());
  throw XPK_Exception(kFsiSynthSource, __LINE__, "IOError", "filename,line,what",
                      XPK_EditionText("$filename line $line: $what", "%(filename)s line %(line)s: %(what)s"));
}

//! RFC 4180 records: quoted fields may hold commas, quotes ("") and line breaks.
bool synthReadRecord(std::istream& in, std::vector<std::string>& fields) {
  fields.clear();
  // Looking ahead tells the end of the file from an empty record: a final line break adds no extra
  // record, and a last record without one is still returned.
  if (in.peek() == EOF) return false;
  std::string field;
  bool quoted = false;
  int c;
  while ((c = in.get()) != EOF) {
    if (quoted) {
      if (c == '"') {
        // Inside quotes, a quote is either the first of a doubled pair, which stands for one
        // literal quote, or the closing one; the next character decides. The text "a""b",c gives
        // the two fields a"b and c.
        if (in.peek() == '"') {
          field.push_back('"');
          in.get();
        } else {
          quoted = false;
        }
      } else {
        field.push_back(static_cast<char>(c));
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      // A moved-from string has no promised content, so it is cleared before the next field.
      field.clear();
    } else if (c == '\n') {
      break;
    } else if (c != '\r') {
      // Carriage returns outside quotes are dropped before this point, so CRLF and LF files read
      // alike; inside quotes they are kept.
      field.push_back(static_cast<char>(c));
    }
  }
  // The last field has no comma after it and is added here. An empty line therefore yields one
  // empty field, by which the file reader recognises and skips it.
  fields.push_back(std::move(field));
  return true;
}

// Empty parts are dropped: "R;;H" gives R and H, and an empty text gives an empty list, not one
// empty name.
std::vector<std::string> synthSplit(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator))
    if (!part.empty()) out.push_back(part);
  return out;
}

int64_t synthInt(const std::string& text, const std::string& file, int64_t line) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll stops at the first character it cannot use, so "12x" leaves `end` on the x and is
  // refused. An empty text needs its own test because it would otherwise pass as 0.
  if (text.empty() || end == nullptr || *end != 0) synthRaise(file, line, "not an integer");
  return v;
}

//! Reads `name` of `folder`; each record after the header must have `columns` fields.
template <typename Row>
void synthReadFile(const std::string& folder, const char* name, size_t columns, Row&& row) {
  const std::string path = folder + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) synthRaise(path, 0, "cannot be opened");
  std::vector<std::string> fields;
  int64_t line = 0;
  // The header's names are not compared with anything: fields are taken by position, so the column
  // order must match the callbacks below.
  synthReadRecord(in, fields);  // header
  while (synthReadRecord(in, fields)) {
    // Counts records, not physical lines: the one after the header is 1, blank ones count, and a
    // line break inside quotes does not.
    ++line;
    if (fields.size() == 1 && fields[0].empty()) continue;
    // The exact width lets the row callbacks index their fields without checks of their own.
    if (fields.size() != columns) synthRaise(path, line, "wrong number of fields");
    row(fields, path, line);
  }
}
}  // namespace

// An empty text is accepted and leaves the default time. Otherwise all six numbers are required:
// "2024-03-01 10:20:30" converts six, while "2024-03-01" converts three and is refused, with `out`
// already partly filled.
bool FSI_SynthParseTime(const std::string& text, FSI_SynthTime& out) {
  out = FSI_SynthTime{};
  if (text.empty()) return true;
  return std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &out.year, &out.month, &out.day, &out.hour, &out.minute,
                     &out.second) == 6;
}

// Appends to what the scan already holds and fills only its folders, files, entities and aces;
// rootPath, image, properties, withDacl and withRoot are left to the caller. An error leaves the
// rows read before it in the scan.
void FSI_SynthReadCsv(const std::string& folder, FSI_SynthScan& scan) {
  auto time = [](const std::string& text, const std::string& path, int64_t line) {
    FSI_SynthTime t;
    if (!FSI_SynthParseTime(text, t)) synthRaise(path, line, "not a time");
    return t;
  };
  synthReadFile(folder, "folders.csv", 6, [&](const std::vector<std::string>& f, const std::string& p, int64_t l) {
    FSI_SynthFolder d;
    d.number = static_cast<int32_t>(synthInt(f[0], p, l));
    d.parent = static_cast<int32_t>(synthInt(f[1], p, l));
    d.name = f[2];
    d.path = f[3];
    d.owner = static_cast<int32_t>(synthInt(f[4], p, l));
    d.created = time(f[5], p, l);
    scan.folders.push_back(std::move(d));
  });
  synthReadFile(folder, "files.csv", 9, [&](const std::vector<std::string>& f, const std::string& p, int64_t l) {
    FSI_SynthFile d;
    d.pathNumber = static_cast<int32_t>(synthInt(f[0], p, l));
    d.name = f[1];
    d.size = synthInt(f[2], p, l);
    d.space = synthInt(f[3], p, l);
    d.modified = time(f[4], p, l);
    d.created = time(f[5], p, l);
    d.accessed = time(f[6], p, l);
    d.owner = static_cast<int32_t>(synthInt(f[7], p, l));
    d.attributes = synthSplit(f[8], ';');
    scan.files.push_back(std::move(d));
  });
  synthReadFile(folder, "entities.csv", 5, [&](const std::vector<std::string>& f, const std::string& p, int64_t l) {
    FSI_SynthEntity d;
    d.number = static_cast<int32_t>(synthInt(f[0], p, l));
    // The account name is kept as its parts: DOMAIN\ann becomes DOMAIN and ann.
    d.name = synthSplit(f[1], '\\');
    d.type = f[2];
    d.sid = f[3];
    d.fullName = f[4];
    scan.entities.push_back(std::move(d));
  });
  synthReadFile(folder, "aces.csv", 9, [&](const std::vector<std::string>& f, const std::string& p, int64_t l) {
    FSI_SynthAce d;
    d.path = static_cast<int32_t>(synthInt(f[0], p, l));
    d.count = static_cast<int32_t>(synthInt(f[1], p, l));
    d.order = static_cast<int32_t>(synthInt(f[2], p, l));
    d.type = f[3];
    d.inherited = f[4];
    d.control = synthSplit(f[5], ';');
    d.flags = synthSplit(f[6], ';');
    d.mask = synthSplit(f[7], ';');
    d.sid = f[8];
    scan.aces.push_back(std::move(d));
  });
}

void FSI_SynthWrite(const FSI_SynthScan& scan, const std::string& path, SMF_GenerationKind generation) {
  SMF_Writer writer(generation);
  writer.open(path);

  // Image: the scan's header values.
  SMF_WriterTable image;
  SMF_String imageKey, imageValue;
  imageKey.connect(image, "Key", "S");
  imageValue.connect(image, "Value", "S");
  image.connect(writer, "Image", 4096, 100);
  const std::pair<const char*, std::string> imageRows[] = {
      {"Version", "fsi_synth"}, {"Machine", "SYNTH"}, {"Resource", "D"}, {"Root", scan.rootPath}};
  for (const auto& entry : imageRows) {
    imageKey.set(entry.first);
    imageValue.set(entry.second.c_str());
    image.append();
  }
  // These follow the four fixed rows; a key that repeats one of them adds a second row and does
  // not replace the first.
  for (const auto& entry : scan.image) {
    imageKey.set(entry.first.c_str());
    imageValue.set(entry.second.c_str());
    image.append();
  }

  // Entity: "[Unknown]" first, then the owners met.
  SMF_WriterTable entity;
  SMF_I32 eNumber;
  SMF_Tree eName;
  SMF_String eType, eSid, eFullName, eComment, eUserComment, eScript, eHome, eStations, eServer;
  SMF_DateTime eLoginTime;
  SMF_I32 eDisabled;
  SMF_I64 eMaxStorage;
  eNumber.connect(entity, "Number", "M");
  eName.connect(entity, "Name", "S");
  eName.setReversed(true);
  eName.setSeparator('\\');
  eType.connect(entity, "Type", "D");
  eSid.connect(entity, "SID", "S");
  eFullName.connect(entity, "FullName", "S");
  eComment.connect(entity, "Comment", "S");
  eUserComment.connect(entity, "UserComment", "S");
  eScript.connect(entity, "ScriptPath", "S");
  eHome.connect(entity, "HomePath", "S");
  eStations.connect(entity, "Workstations", "S");
  eServer.connect(entity, "LoginServer", "S");
  eLoginTime.connect(entity, "LoginTime", "D");
  eDisabled.connect(entity, "LoginDisabled", "M");
  eMaxStorage.connect(entity, "MaxStorage", "M");
  entity.connect(writer, "Entity", kSynthEntityBlock, kSynthEntityInterval);
  const int nameIndex = entity.getFieldIndex("Name");
  auto writeEntity = [&](int32_t number, const std::vector<std::string>& name, const std::string& type,
                         const std::string& sid, const std::string& fullName) {
    // Several columns, such as Comment and HomePath, are never set, so each row starts from
    // cleared values.
    entity.clearValues();
    eNumber.set(number);
    std::vector<SMF_Value> parts;
    for (const auto& p : name) parts.push_back(SMF_Value::ofText(p));
    // The name is a list of parts, so it is assigned through the column index and not through its
    // handle.
    entity.assignObject(nameIndex, SMF_Value::ofList(std::move(parts)));
    eType.set(type.c_str());
    eSid.set(sid.c_str());
    eFullName.set(fullName.c_str());
    entity.append();
  };
  // Number 1 belongs to the unknown owner, so the scan's own entities need other numbers. An owner
  // of 1 in a folder or file row refers to this entry.
  writeEntity(1, {"[Unknown]"}, "[Unknown]", "", "");
  for (const auto& e : scan.entities) writeEntity(e.number, e.name, e.type, e.sid, e.fullName);

  // Path, then PathDACL.
  SMF_WriterTable folders;
  SMF_I32 pNumber, pParent, pOwner;
  SMF_String pName, pPath;
  SMF_Flag pAttributes;
  SMF_DateTime pCreated;
  pNumber.connect(folders, "Number", "M");
  pParent.connect(folders, "Parent", "M");
  pName.connect(folders, "Name", "D");
  pPath.connect(folders, "Path", "S");
  pAttributes.connect(folders, "Attributes", "D");
  synthDefineFlags(pAttributes, kSynthPathFlags);
  pCreated.connect(folders, "Created", "D");
  pOwner.connect(folders, "Owner", "D");
  synthOwnerTags(folders, "Owner");
  folders.setOption("Type", "NTFS");
  folders.connect(writer, "Path", kSynthPathBlock, kSynthPathInterval);
  for (const auto& d : scan.folders) {
    pNumber.set(d.number);
    pParent.set(d.parent);
    pName.set(d.name.c_str());
    pPath.set(d.path.c_str());
    // The column and its flags are defined, but folder rows are written with none set.
    pAttributes.clearAll();
    synthSetTime(pCreated, d.created);
    pOwner.set(d.owner);
    folders.append();
  }

  SMF_WriterTable dacl;
  SMF_I32 aPath, aCount, aOrder;
  SMF_Flag aControl, aFlags, aMask;
  SMF_String aType, aInherited, aSid;
  aPath.connect(dacl, "Path", "S");
  aControl.connect(dacl, "AceControl", "S");
  synthDefineFlags(aControl, kSynthAceControl);
  aCount.connect(dacl, "AceCount", "M");
  aOrder.connect(dacl, "AceOrder", "M");
  aType.connect(dacl, "AceType", "D");
  aInherited.connect(dacl, "AceInherited", "D");
  aFlags.connect(dacl, "AceFlags", "D");
  synthDefineFlags(aFlags, kSynthAceFlags);
  aMask.connect(dacl, "AceMask", "S");
  synthDefineFlags(aMask, kSynthAceMask);
  aSid.connect(dacl, "AceSID", "D");
  // Without permissions the table is not written at all (its columns stay unconnected).
  if (scan.withDacl) dacl.connect(writer, "PathDACL", kSynthAceBlock, kSynthAceInterval);
  // Without permissions the loop runs over an empty vector, so nothing is appended to the
  // unconnected table. The conditional yields a temporary in both cases, a copy of the aces in the
  // first, which lives as long as the loop.
  for (const auto& a : scan.withDacl ? scan.aces : std::vector<FSI_SynthAce>{}) {
    aPath.set(a.path);
    aControl.setNames(a.control);
    aCount.set(a.count);
    aOrder.set(a.order);
    aType.set(a.type.c_str());
    aInherited.set(a.inherited.c_str());
    aFlags.setNames(a.flags);
    aMask.setNames(a.mask);
    aSid.set(a.sid.c_str());
    dacl.append();
  }

  // FileUDP (with properties): Number, PathNumber, FileNumber, Name, Value.
  SMF_WriterTable udp;
  // For each file, the FileUDP row where its properties start; it is filled here and read when
  // File is written, so this section must come first. The initial 1 stands for files without
  // properties.
  std::vector<int32_t> udpOf(scan.files.size(), 1);
  if (!scan.properties.empty()) {
    SMF_I32 uNumber, uPath, uFile;
    SMF_String uName, uValue;
    uNumber.connect(udp, "Number", "M");
    uPath.connect(udp, "PathNumber", "M");
    uFile.connect(udp, "FileNumber", "M");
    uName.connect(udp, "Name", "S");
    uValue.connect(udp, "Value", "S");
    udp.connect(writer, "FileUDP", 16384, 8);
    // Takes up row 1 as the shared target for files without properties, so real properties start
    // at row 2.
    uNumber.set(1);
    udp.append();
    int64_t lastFile = 0;
    int32_t first = 0;
    for (const auto& p : scan.properties) {
      const int32_t row = static_cast<int32_t>(udp.getRowCount() + 1);
      // A change of file opens a group, and each row of a group carries the number of its first
      // row, so properties have to arrive grouped by file. With three files and properties for
      // files 1, 1 and 3, the rows are 2, 3, 4, their Number values 2, 2, 4, and udpOf ends as 2,
      // 1, 4.
      if (p.file != lastFile) first = row;
      lastFile = p.file;
      // File numbers count from 1. A property whose number lies outside the list still gets its
      // row, but no file points at it.
      if (p.file >= 1 && p.file <= static_cast<int64_t>(scan.files.size())) {
        udpOf[static_cast<size_t>(p.file - 1)] = first;
        uPath.set(scan.files[static_cast<size_t>(p.file - 1)].pathNumber);
      }
      uNumber.set(first);
      uFile.set(static_cast<int32_t>(p.file));
      uName.set(p.name.c_str());
      uValue.set(p.value.c_str());
      udp.append();
    }
  }

  // File, then HardLink (created, never filled).
  SMF_WriterTable files;
  SMF_I32 fPathNumber, fOwner;
  SMF_String fName;
  SMF_I64 fSize, fSpace;
  SMF_Flag fAttributes;
  SMF_DateTime fModified, fCreated, fAccessed;
  fPathNumber.connect(files, "PathNumber", "R");
  fName.connect(files, "Name", "S");
  fSize.connect(files, "Size", "M");
  fSpace.connect(files, "Space", "M");
  fAttributes.connect(files, "Attributes", "D");
  synthDefineFlags(fAttributes, kSynthFileFlags);
  fModified.connect(files, "Modified", "D");
  fOwner.connect(files, "ModifiedBy", "D");
  synthOwnerTags(files, "ModifiedBy");
  fCreated.connect(files, "Created", "D");
  fAccessed.connect(files, "Accessed", "D");
  SMF_I32 fUdp;
  // The column exists only when the scan has properties; the isBound test in the row loop follows
  // from this.
  if (!scan.properties.empty()) fUdp.connect(files, "UDP", "M");
  files.setOption("Type", "NTFS");
  files.connect(writer, "File", kSynthFileBlock, kSynthFileInterval);
  for (const auto& f : scan.files) {
    fPathNumber.set(f.pathNumber);
    fName.set(f.name.c_str());
    fSize.set(f.size);
    fSpace.set(f.space);
    fAttributes.setNames(f.attributes);
    synthSetTime(fModified, f.modified);
    fOwner.set(f.owner);
    synthSetTime(fCreated, f.created);
    synthSetTime(fAccessed, f.accessed);
    // The index is worked out from the element's address, so `f` has to stay a reference into
    // scan.files; a copy would break it.
    if (fUdp.isBound()) fUdp.set(udpOf[static_cast<size_t>(&f - scan.files.data())]);
    files.append();
  }

  SMF_WriterTable hardLinks;
  SMF_I64 hFile;
  SMF_I32 hPath, hCount;
  SMF_String hHash;
  hFile.connect(hardLinks, "FileNumber", "M");
  hPath.connect(hardLinks, "PathNumber", "M");
  hCount.connect(hardLinks, "Count", "M");
  hHash.connect(hardLinks, "Hash", "S");
  hardLinks.connect(writer, "HardLink", kSynthHardLinkBlock, kSynthHardLinkInterval);

  // Root: one row describing the base folder (scans that carry one).
  SMF_WriterTable root;
  SMF_String rName, rPath;
  if (scan.withRoot) {
    rName.connect(root, "Name", "S");
    rPath.connect(root, "Path", "S");
    root.connect(writer, "Root", 4096, 100);
    // The base folder's row has an empty name; its location stands in Path alone.
    rName.set("");
    rPath.set(scan.rootPath.c_str());
    root.append();
  }
  writer.close();
}
