// src/duv/duv_nw4_walk.cpp — the NetWare volume walk, its "Path" and "File" writers and the scan
// entry.
//
// The walk is iterative over a fixed array of levels (0 .. 255; the root is level 1). A folder is
// found (its Path row written, its level pushed with a fresh handle), entered (number set,
// trustee and space-limit rows, its files), resumed after each subfolder and finished when its
// folder enumeration ends (handle released, level popped). Each level's search sequence keeps
// the position of its folder enumeration while the walk is below it. Every handle the walk holds
// sits on a level, so the destructor can release them on any exit.
#include <cstdio>
#include <cstring>
#include <memory>

#include "src/duv/duv_storagescan.h"
#include "src/duv/duv_nw4.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_process.h"
#include "xpl/smf/smf_value.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

constexpr char kDuvNw4WalkSource[] = "src/duv/duv_nw4_walk.cpp";
constexpr int kDuvNw4PathBlockBytes = 10240;
constexpr int kDuvNw4FileBlockBytes = 32768;
constexpr int kDuvNw4RecordRestartRows = 100;
// With a delay of 50 ms, 1010 files bring ten pauses, half a second in all. Folders are counted
// apart and pause at every 11th.
constexpr uint64_t kDuvNw4PathsPerDelay = 11;
constexpr uint64_t kDuvNw4FilesPerDelay = 101;
constexpr int64_t kDuvNw4StopSliceMs = 20;
constexpr size_t kDuvNw4DecodeMax = 2048;
constexpr uint16_t kDuvNw4FileSearch = 0x06;    // hidden and system files too
constexpr uint16_t kDuvNw4FolderSearch = 0x16;  // the same, folders
constexpr uint32_t kDuvNw4ReturnAll = 0xFFF;
// Stored in a cleared search sequence to begin an enumeration at its first entry.
constexpr uint32_t kDuvNw4NewSequence = 0xFFFFFFFFu;

struct DuvNw4Flag {
  const char* shortName;
  const char* longName;
  uint32_t mask;
};

// A row's index ties together the flag's name, its registered bit and its mask. The loops in Path
// use a literal 8, so a new row means changing them and the two member arrays as well.
constexpr DuvNw4Flag kDuvNw4FolderFlags[8] = {
    {"H", "Hidden", 0x2},           {"Sy", "System", 0x4},
    {"P", "Purge", 0x10000},        {"Ri", "RenameInhibit", 0x20000},
    {"Di", "DeleteInhibit", 0x40000}, {"Dm", "DontMigrate", 0x800000},
    {"Ic", "ImmediateCompress", 0x2000000}, {"Dc", "DontCompress", 0x8000000},
};

// The same index rule holds here, with a literal 21 in the loops of File. Masks shared with the
// folder table may have another name: 0x10000 is Purge there and ImmediatePurge here.
constexpr DuvNw4Flag kDuvNw4FileFlags[21] = {
    {"Ro", "ReadOnly", 0x1},
    {"H", "Hidden", 0x2},
    {"Sy", "System", 0x4},
    {"X", "ExecuteOnly", 0x8},
    {"A", "Archive", 0x20},
    {"Sh", "Shareable", 0x80},
    {"Ds", "DontSuballocate", 0x800},
    {"T", "Transactional", 0x1000},
    {"I", "Indexed", 0x2000},
    {"Ra", "ReadAudit", 0x4000},
    {"Wa", "WriteAudit", 0x8000},
    {"P", "ImmediatePurge", 0x10000},
    {"Ri", "RenameInhibit", 0x20000},
    {"Di", "DeleteInhibit", 0x40000},
    {"Ci", "CopyInhibit", 0x80000},
    {"M", "Migrated", 0x400000},
    {"Dm", "DontMigrate", 0x800000},
    {"Ic", "ImmediateCompress", 0x2000000},
    {"Co", "Compressed", 0x4000000},
    {"Dc", "DontCompress", 0x8000000},
    {"Cc", "CantCompress", 0x20000000},
};

// Used for the columns that hold a number from mapObjectId; the tags name the table and key that
// number refers to and the column to show in its place.
void duvNw4Tags(SMF_FieldHandle& column) {
  column.setTag("FTable", SMF_Value::ofText("Entity"));
  column.setTag("FKey", SMF_Value::ofText("Number"));
  column.setTag("FShow", SMF_Value::ofText("Name"));
}

//! An entry's name (at most 255 bytes, the process code page) as text; bytes that are not
//! UTF-8 keep their escapes, as the other scanner's names do.
void duvNw4Name(const NW_ENTRY_INFO& entry, std::string& out) {
  const char* src = entry.entryName;
  const char* end = entry.entryName + entry.nameLength;
  // The room allowed is three bytes for each input byte plus four, at most 769 for a 255-byte
  // name. The string is then cut to where the conversion stopped writing.
  out.resize(static_cast<size_t>(entry.nameLength) * 3 + 4);
  char* dst = out.data();
  EPA_FileNameToUtf8(src, end, dst, out.data() + out.size());
  out.resize(static_cast<size_t>(dst - out.data()));
}

//! A packed stamp: time in the low, date in the high half; a time half of 0 means "never".
void duvNw4Stamp(SMF_DateTime& column, uint32_t stamp) {
  // Only the low half is tested, so a stamp such as 0x52210000 is written as zeros although its
  // date half is filled.
  if ((stamp & 0xFFFF) == 0) {
    column.setDate(0, 0, 0);
    column.setTime(0, 0, 0);
    return;
  }
  NW_DATE date{};
  NW_TIME time{};
  NWUnpackDateTime(stamp, &date, &time);
  column.setDate(date.day, date.month, date.year);
  column.setTime(time.hours, time.minutes, time.seconds);
}

// An unknown number still gives a text, so the NameSpace column is never handed a null pointer.
const char* duvNw4NameSpace(uint32_t nameSpace) {
  switch (nameSpace) {
    case 0: return "DOS";
    case 1: return "MAC";
    case 2: return "NFS";
    case 3: return "FTAM";
    case 4: return "LONG";
    default: return "????";
  }
}

//! "scan_delay" when present (AssertionError when it is not an integer), else 0.
int32_t duvNw4Delay() {
  // Path and File each read this once, in createTable, so a change of the global during a scan has
  // no effect on it.
  AXO_Object value;
  if (!AXO_Globals::getIfExists("scan_delay", value)) return 0;
  return AXO_Object_GetInt(value);
}

//! Sleeps `ms`, in slices, so that a stop of the process ends the wait within one slice.
void duvNw4Sleep(int32_t ms) {
  // Nobody else can reach this local semaphore to signal it, so waitFor serves purely as a timed
  // wait. A delay of 50 ms becomes waits of about 20, 20 and 10.
  XPK_Semaphore never;
  const int64_t end = plat::monotonicMs() + ms;
  // A stop only makes the function return early. It does not throw, so callers that must end the
  // scan check XPK_IsRunning themselves.
  while (XPK_IsRunning()) {
    const int64_t left = end - plat::monotonicMs();
    if (left <= 0) return;
    never.waitFor(left < kDuvNw4StopSliceMs ? left : kDuvNw4StopSliceMs);
  }
}

// The exception is caught in scan like any other failure, so a stopped scan still releases its
// handles and goes through the normal closing of the file.
[[noreturn]] void duvNw4SystemExit(int line) { throw XPK_Exception(kDuvNw4WalkSource, line, "SystemExit", "", ""); }

}  // namespace

// ---- Path ---------------------------------------------------------------------------------------

void DUV_StorageScan_NW4::Path::createTable() {
  delay = duvNw4Delay();
  m_counterKey = AXO_String_New("scan_path_counter");
  m_number.connect(m_table, "Number", nullptr, "M");
  m_parent.connect(m_table, "Parent", nullptr, "M");
  m_name.connect(m_table, "Name", "Name", "D");
  m_attributes.connect(m_table, "Attributes", "Attributes", "D");
  for (size_t i = 0; i < 8; ++i) {
    m_attributeBits[i] = m_attributes.addFlagName(kDuvNw4FolderFlags[i].shortName, kDuvNw4FolderFlags[i].longName);
    m_attributeMasks[i] = kDuvNw4FolderFlags[i].mask;
  }
  m_created.connect(m_table, "Created", "Created", "D");
  m_createdBy.connect(m_table, "CreatedBy", "Created By", "R");
  duvNw4Tags(m_createdBy);
  m_modified.connect(m_table, "Modified", "Modified", "D");
  m_archived.connect(m_table, "Archived", "Archived", "D");
  m_archivedBy.connect(m_table, "ArchivedBy", "Archived By", "R");
  duvNw4Tags(m_archivedBy);
  m_table.connect(m_writer, "Path", kDuvNw4PathBlockBytes, kDuvNw4RecordRestartRows);
}

// The walk calls this for subfolders only, before their level is pushed. The parent is therefore
// the number of the level being enumerated, and the root gets no row from here.
void DUV_StorageScan_NW4::Path::write(const NW_ENTRY_INFO& entry, int32_t number, int32_t parent) {
  ++pathsWritten;
  AXO_Globals::inc(m_counterKey, 1);
  // There is no stop check after the pause, since run makes one before it handles the next level.
  if (pathsWritten % kDuvNw4PathsPerDelay == 0 && delay > 0) duvNw4Sleep(delay);
  m_number.set(number);
  m_parent.set(parent);
  duvNw4Name(entry, m_text);
  m_name.set(m_text.c_str());  // folder names are never masked
  for (size_t i = 0; i < 8; ++i) m_attributes.set(m_attributeBits[i], (entry.attributes & m_attributeMasks[i]) != 0);
  duvNw4Stamp(m_modified, entry.modifyDateAndTime);
  duvNw4Stamp(m_created, entry.creationDateAndTime);
  duvNw4Stamp(m_archived, entry.archiveDateAndTime);
  // Entity numbers go out in the order objects are met: creator before archiver.
  m_createdBy.set(m_entity.mapObjectId(entry.creatorID));
  m_archivedBy.set(m_entity.mapObjectId(entry.archiverID));
  m_table.append();
}

// ---- File ---------------------------------------------------------------------------------------

void DUV_StorageScan_NW4::File::createTable(const AXO_Object& options) {
  delay = duvNw4Delay();
  // Names stay plain unless the options are a dictionary whose "maskfilenames" is a non-zero
  // integer. A missing key counts as no.
  maskNames = false;
  if (!options.isEmpty() && options.is(kAxoDictType)) {
    AXO_Object value;
    AXO_Dict_Find(options, AXO_String_New("maskfilenames"), value);
    if (!value.isEmpty()) maskNames = AXO_Object_GetInt(value) != 0;
  }
  m_counterKey = AXO_String_New("scan_file_counter");
  m_totalKey = AXO_String_New("scan_file_total");
  m_masked.reserve(128);
  m_pathNumber.connect(m_table, "PathNumber", nullptr, "R");
  m_name.connect(m_table, "Name", "Name", "S");
  m_size.connect(m_table, "Size", "Size", "M");
  m_size.setTag("Display", SMF_Value::ofText("1"));
  m_space.connect(m_table, "Space", "Space", "M");
  m_space.setTag("Display", SMF_Value::ofText("1"));
  m_attributes.connect(m_table, "Attributes", "Attributes", "D");
  for (size_t i = 0; i < 21; ++i) {
    m_attributeBits[i] = m_attributes.addFlagName(kDuvNw4FileFlags[i].shortName, kDuvNw4FileFlags[i].longName);
    m_attributeMasks[i] = kDuvNw4FileFlags[i].mask;
  }
  m_modified.connect(m_table, "Modified", "Modified", "D");
  m_modifiedBy.connect(m_table, "ModifiedBy", "Modified By", "R");
  duvNw4Tags(m_modifiedBy);
  m_created.connect(m_table, "Created", "Created", "D");
  m_createdBy.connect(m_table, "CreatedBy", "Created By", "R");
  duvNw4Tags(m_createdBy);
  m_accessed.connect(m_table, "Accessed", "Accessed", "D");
  m_archived.connect(m_table, "Archived", "Archived", "D");
  m_archivedBy.connect(m_table, "ArchivedBy", "Archived By", "R");
  duvNw4Tags(m_archivedBy);
  m_nameSpace.connect(m_table, "NameSpace", "Name Space", "D");
  m_table.setOption("Type", "NW4");
  m_table.connect(m_writer, "File", kDuvNw4FileBlockBytes, kDuvNw4RecordRestartRows);
}

void DUV_StorageScan_NW4::File::maskName(const std::string& name, std::string& out) {
  // The last dot divides the name: "a.tar.gz" has the stem "a.tar", and ".gz" is appended at the
  // end unchanged. A name without a dot is all stem.
  const size_t dot = name.rfind('.');
  EPA_Unicode stem;
  const std::string stemText = dot == std::string::npos ? name : name.substr(0, dot);
  stem.setUtf8(stemText.data(), static_cast<int>(stemText.size()));
  // Upper case comes before the digest, so "Report.doc" and "REPORT.doc" yield the same digits.
  stem.toUpper();
  const char* upper = stem.getUtf8();
  const size_t upperBytes = std::strlen(upper);
  unsigned char digest[16];
  EPA_StringDigest md5;
  md5.md5(upper, upperBytes, digest);
  static const char kHex[] = "0123456789ABCDEF";
  out.assign(upper, upperBytes);
  for (unsigned char b : digest) {
    // High half first: byte 0x3F becomes "3F", and the 16 digest bytes become 32 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  if (dot != std::string::npos) out.append(name, dot, std::string::npos);
}

void DUV_StorageScan_NW4::File::write(const NW_ENTRY_INFO& entry, int32_t folderNumber) {
  ++filesWritten;
  AXO_Globals::inc(m_counterKey, 1);
  if (filesWritten % kDuvNw4FilesPerDelay == 0) {
    if (delay > 0) duvNw4Sleep(delay);
    // A folder with very many files keeps the walk inside enter for a long time, so the stop is
    // also checked here, at every 101st file. The throw comes before the row is filled, so that
    // file is counted but not appended.
    if (!XPK_IsRunning()) duvNw4SystemExit(__LINE__);
  }
  m_pathNumber.set(folderNumber);
  duvNw4Name(entry, m_text);
  if (maskNames) {
    maskName(m_text, m_masked);
    m_name.set(m_masked.c_str());
  } else {
    m_name.set(m_text.c_str());
  }
  m_size.set(static_cast<int64_t>(entry.dataStreamSize));
  const int64_t space = static_cast<int64_t>(entry.spaceAlloc);
  m_space.set(space);
  // The running total adds up allocated space, not the data size stored in the Size column.
  AXO_Globals::inc(m_totalKey, space);
  for (size_t i = 0; i < 21; ++i) m_attributes.set(m_attributeBits[i], (entry.attributes & m_attributeMasks[i]) != 0);
  duvNw4Stamp(m_modified, entry.modifyDateAndTime);
  duvNw4Stamp(m_created, entry.creationDateAndTime);
  duvNw4Stamp(m_archived, entry.archiveDateAndTime);
  // The order of these three calls matters for the numbers new entities receive: modifier, then
  // creator, then archiver.
  m_modifiedBy.set(m_entity.mapObjectId(entry.modifierID));
  m_createdBy.set(m_entity.mapObjectId(entry.creatorID));
  m_archivedBy.set(m_entity.mapObjectId(entry.archiverID));
  // The last access comes as a date without a time, so it is unpacked on its own, and 0 becomes an
  // all-zero date.
  if (entry.lastAccessDate == 0) {
    m_accessed.set(0, 0, 0);
  } else {
    NW_DATE date{};
    NWUnpackDate(entry.lastAccessDate, &date);
    m_accessed.set(date.day, date.month, date.year);
  }
  m_nameSpace.set(duvNw4NameSpace(entry.NSCreator));
  m_table.append();
}

// ---- The scanner ----------------------------------------------------------------------------------

DUV_StorageScan_NW4::DUV_StorageScan_NW4() : m_levels(kMaxLevels) {
  DUV_ScanStarted();  // the agent's "active_scans"
  m_pathName.reserve(256);
}

DUV_StorageScan_NW4::~DUV_StorageScan_NW4() {
  releaseLevels();
  // The flag is needed because scan may fail before the context exists, and then there is nothing
  // to free.
  if (m_contextCreated) NWDSFreeContext(m_context);
  DUV_ScanEnded();
}

void DUV_StorageScan_NW4::releaseLevels() {
  // Runs from the deepest level up to level 1; level 0 never holds a handle. It leaves the depth
  // at 0, so the second call, from the destructor after scan, does nothing.
  for (; m_depth > 0; --m_depth) {
    Level& level = m_levels[static_cast<size_t>(m_depth)];
    // Handle 0 means none: the root's level is pushed that way before its directory is opened.
    if (level.handle != 0) NWDeallocateDirectoryHandle(m_connection, level.handle);
    level.handle = 0;
  }
}

void DUV_StorageScan_NW4::pushLevel(NWDIR_HANDLE handle) {
  // With levels 0 to 255, a push from depth 254 still works and one from 255 throws, which ends
  // the whole scan rather than skipping the branch.
  if (m_depth + 1 >= kMaxLevels) {
    // The client's handle would be lost with the level that cannot be pushed.
    if (handle != 0) NWDeallocateDirectoryHandle(m_connection, handle);
    throw XPK_AssertException(kDuvNw4WalkSource, __LINE__);
  }
  ++m_depth;
  Level& level = m_levels[static_cast<size_t>(m_depth)];
  level.name.clear();
  level.handle = handle;
  // Number 0 marks a level that has not been entered yet; run relies on it to call enter exactly
  // once per folder.
  level.number = 0;
  level.sequence = SEARCH_SEQUENCE{};
}

// Does not release the handle. The caller must have done so already, and clearing it here keeps
// releaseLevels from giving it back twice.
void DUV_StorageScan_NW4::popLevel() {
  Level& level = m_levels[static_cast<size_t>(m_depth)];
  level.handle = 0;
  level.name.clear();
  level.number = 0;
  --m_depth;
}

// State of one walk. It is built by aggregate initialization in scan, so the first seven members
// must keep their order and the struct must not gain a constructor.
struct DUV_StorageScan_NW4::Walk {
  DUV_StorageScan_NW4& scanner;
  Path& paths;
  File& files;
  Rights& rights;
  RightsMask& masks;
  DirectoryQuota& quota;
  uint8_t nameSpace;
  // The last number given out. The root is 1, so the first subfolder found becomes 2.
  int32_t pathNumber = 1;
  // Runs on across folders without a restart. File rows carry no number of their own; this one
  // matches the row's position, because it grows by one after each files.write. It starts at 1
  // since 0 stands for a folder in "RightsMask".
  int64_t fileNumber = 1;
  NW_ENTRY_INFO entry{};
  std::string text{};
  AXO_Object fileNameKey = AXO_String_New("scan_file_name");
  AXO_Object skipKey = AXO_String_New("scan_skip");

  // Overwrites the shared entry, so its contents are good only until the next call. Any non-zero
  // answer counts as the end of the enumeration, an error included.
  bool next(Level& level, uint16_t search) {
    return NWScanNSEntryInfo(scanner.m_connection, level.handle, nameSpace, search, &level.sequence, "*",
                             kDuvNw4ReturnAll, &entry) == 0;
  }

  void enter(Level& level) {
    // Still the right number, because run raises pathNumber, pushes the level and comes here
    // before another folder can be found.
    level.number = pathNumber;
    rights.writeDirectory(pathNumber, level.handle);
    quota.write(pathNumber, level.handle);
    std::string& name = scanner.m_pathName;
    name.clear();
    // Each level holds the name of the subfolder being walked below it, and level 0 and the newly
    // pushed level have empty names. In folder B under A the names are "", "A", "B", "", which
    // gives "\A\B\"; the root gives "\".
    for (int i = 0; i <= scanner.m_depth; ++i) {
      if (i > 0) name += '\\';
      name += scanner.m_levels[static_cast<size_t>(i)].name;
    }
    duvNw4NameOf(name, text);
    AXO_Globals::set("scan_path_name", AXO_String_New(text));
    level.sequence = SEARCH_SEQUENCE{};
    level.sequence.sequence = kDuvNw4NewSequence;
    while (next(level, kDuvNw4FileSearch)) {
      duvNw4Name(entry, text);
      AXO_Globals::set(fileNameKey, AXO_String_New(text));
      // Checked for each file, before its row is written. The key is removed first so that one
      // request does not also end the next scan.
      if (AXO_Globals::exists(skipKey)) {
        AXO_Object removed;
        AXO_Globals::require().remove(removed, skipKey);
        throw XPK_Exception(kDuvNw4WalkSource, __LINE__, "ScanSkipError", "", "");
      }
      files.write(entry, pathNumber);
      masks.write(entry, pathNumber, fileNumber);
      ++fileNumber;
    }
    // Files and folders share this one sequence. Without the reset, the folder search would start
    // where the file search ended.
    level.sequence = SEARCH_SEQUENCE{};
    level.sequence.sequence = kDuvNw4NewSequence;
  }

  //! The names on the level stack are raw entry names; the global shows them as text.
  static void duvNw4NameOf(const std::string& raw, std::string& out) {
    const char* src = raw.data();
    out.resize(raw.size() * 3 + 4);
    char* dst = out.data();
    EPA_FileNameToUtf8(src, raw.data() + raw.size(), dst, out.data() + out.size());
    out.resize(static_cast<size_t>(dst - out.data()));
  }

  void run() {
    // Each turn works on the deepest level and either goes one level down or releases and pops
    // that level, so the loop ends once the root itself is popped.
    while (scanner.m_depth > 0) {
      if (!XPK_IsRunning()) duvNw4SystemExit(__LINE__);
      Level& level = scanner.m_levels[static_cast<size_t>(scanner.m_depth)];
      // A level resumed after a subfolder already has its number, so its files are not listed
      // again and its folder search goes on from the stored sequence.
      if (level.number == 0) enter(level);
      bool found = false;
      while (next(level, kDuvNw4FolderSearch)) {
        // The open call below takes a C string, so the name is terminated at its length first.
        entry.entryName[entry.nameLength] = 0;
        NWDIR_HANDLE handle = 0;
        // A folder that cannot be opened is left out with all below it, without a number.
        if (NWAllocTempNSDirHandle2(scanner.m_connection, level.handle, entry.entryName, nameSpace, &handle,
                                    nameSpace) != 0)
          continue;
        // Raised only after the folder has been opened, which keeps the numbers in "Path" without
        // gaps.
        ++pathNumber;
        // The name goes on the parent's level, where enter picks it up when it builds the path of
        // the new folder.
        level.name.assign(entry.entryName, entry.nameLength);
        paths.write(entry, pathNumber, level.number);
        masks.write(entry, pathNumber, 0);
        scanner.pushLevel(handle);
        found = true;
        break;
      }
      if (found) continue;
      // Must come before popLevel, which clears the handle and lowers the depth.
      NWDeallocateDirectoryHandle(scanner.m_connection, level.handle);
      scanner.popLevel();
    }
  }
};

void DUV_StorageScan_NW4::scan(std::string& buffer, const std::string& target, const AXO_Object& options) {
  AXO_Globals::set("scan_disk_name", AXO_String_New(target));
  DUV_Nw4Checked(kDuvNw4WalkSource, __LINE__, "NWDSCreateContextHandle",
                 [&] { return NWDSCreateContextHandle(&m_context); });
  // Set right after creation, so the destructor frees the context even when the next call fails.
  m_contextCreated = true;
  DUV_Nw4Checked(kDuvNw4WalkSource, __LINE__, "NWDSSetContext",
                 [&] { return NWDSSetContext(m_context, DCK_NAME_CONTEXT, "[Root]"); });
  Info info(m_context);
  // Still outside the try block: a failure to open leaves scan before the partial file is created.
  info.open(buffer, target, m_connection);

  const std::string partial = DUV_StorageScanType::partialName(buffer);
  DUV_PartialFileGuard guard(partial, buffer);
  SMF_Writer writer(SMF_GenerationKind::genA);  // the scanners write the agent's generation
  writer.open(partial);
  // The exception is copied so that handles can be released and the failure recorded after the try
  // block has ended. Only XPK_Exception is held back this way; other exceptions leave scan at
  // once.
  std::unique_ptr<XPK_Exception> failure;
  try {
    info.writeTables(writer);

    // The root: VOLUME:\folder, long names unless the volume has not loaded them.
    const std::string rootPath = info.volume + ":" + info.root;
    m_levels[0].number = 1;
    pushLevel(0);
    uint8_t nameSpace = NW_NS_LONG;
    NWDIR_HANDLE rootHandle = 0;
    XPK_SetApiCall(kDuvNw4WalkSource, __LINE__, "NWAllocTempNSDirHandle2");
    int32_t rc = NWAllocTempNSDirHandle2(m_connection, 0, rootPath.c_str(), nameSpace, &rootHandle, nameSpace);
    // Only this answer leads to a second try with DOS names. The name space that worked is passed
    // to the walk, which uses it for all its searches and subfolder handles.
    if (rc == INVALID_NAME_SPACE) {
      nameSpace = NW_NS_DOS;
      rc = NWAllocTempNSDirHandle2(m_connection, 0, rootPath.c_str(), nameSpace, &rootHandle, nameSpace);
    }
    if (rc != 0) {
      XPK_SetApiResult(rc);
      XPK_RaiseApiFailure();
    }
    XPK_ClearApiCall();
    // From here the root's handle belongs to level 1, so releaseLevels covers it if creating the
    // tables fails.
    m_levels[1].handle = rootHandle;

    // Entity comes first because the other writers map object IDs through it, and Rights adds its
    // supervisor rows as early as createTable.
    Entity entity(writer, m_connection, m_context);
    entity.createTables(options);
    Path paths(writer, entity);
    paths.createTable();
    File files(writer, entity);
    files.createTable(options);
    Rights rights(writer, entity, m_connection);
    rights.createTable();
    RightsMask masks(writer);
    masks.createTable();
    DirectoryQuota quota(writer, m_connection);
    quota.createTable();

    Walk walk{*this, paths, files, rights, masks, quota, nameSpace};
    walk.run();
    // Reached only when the walk has run to its end; after a failure or a stop it is skipped.
    info.writeStop();
  } catch (const XPK_Exception& e) {
    failure = std::make_unique<XPK_Exception>(e);
  }
  // The handles still held go back while their connection is open.
  releaseLevels();
  if (failure && info.hasImage()) {
    // The failure is kept in the file itself, next to what was written before it.
    try {
      const XPK_Exception& e = *failure;
      info.putText("xFile", e.getFile());
      info.putText("xLine", std::to_string(e.getLine()));
      info.putText("xType", e.getType());
      // The description is cut to its first 2048 bytes.
      info.putText("xDecode", e.describe().substr(0, kDuvNw4DecodeMax));
      info.putUnicode("xResource", AXO_String_New(target));
      std::string text;
      AXO_Object_ToString(options.isEmpty() ? AXO_Object(AXO_None()) : options, text);
      info.putText("xOptions", text);
      // Holds the raw path of the folder entered last, and is empty when the failure came before
      // the root was entered.
      Walk::duvNw4NameOf(m_pathName, text);
      info.putText("xCWD", text);
      char key[32];
      int frame = 0;
      for (int i = e.firstBackframe(); e.hasBackframe(i); i = e.nextBackframe(i), ++frame) {
        // Frames are numbered from 0 with two digits: "xFrame 00", "xFrame 01".
        std::snprintf(key, sizeof key, "xFrame %02i", frame);
        info.putText(key, e.getBackframe(i));
      }
      for (int i = e.firstString(); e.hasString(i); i = e.nextString(i)) {
        const char* name = nullptr;
        const char* value = nullptr;
        e.getString(i, &name, &value);
        // A null name or value is replaced by an empty text, since a std::string must not be built
        // from a null pointer.
        info.putText(std::string("xString ") + (name ? name : ""), value ? value : "");
      }
    } catch (const XPK_Exception&) {
      // A row that cannot be added leaves the rows before it; the file still closes.
    }
  }
  // Called after success and failure alike; the last argument is null when the scan succeeded.
  DUV_EndScanFile(writer, guard, partial, buffer, failure.get());
}
