// src/duv/duv_ntfs_records.cpp — the Path and File rows of an NTFS scan.
#include <cstring>

#include "src/duv/duv_ntfs_dacl.h"
#include "src/duv/duv_ntfs_entity.h"
#include "src/duv/duv_office.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_cfb.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_privilege.h"
#include "xpl/platform/plat_shelllink.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/smf/smf_value.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Turns the find records of a scan into rows of the Path and File tables. createTables comes first
// on both classes: it joins the columns the options ask for, and write tests the same options
// before it sets them. A row is built column by column and goes out with the append at the end of
// write. File::prepare can work out a file's name and times beforehand, on another thread, and
// File::write then takes those values instead of converting them itself. File counts and sizes
// gather in members and reach the global counters in batches through flushProgress.
constexpr const char* kDuvRecordsSource = "duv_ntfs_records";
constexpr int32_t kDuvRecordsUnknownOwner = 1;
constexpr int64_t kDuvRecordsPublishEvery = 64;  // files between updates of the progress globals

struct DuvAttributeName {
  const char* shortName;
  const char* longName;
  uint32_t mask;
};

constexpr DuvAttributeName kDuvFolderAttributes[6] = {
    {"R", "ReadOnly", 0x1},  {"S", "System", 0x4},         {"H", "Hidden", 0x2},
    {"A", "Archive", 0x20},  {"Re", "ReparsePoint", 0x400}, {"Ni", "NotIndexed", 0x2000},
};

constexpr DuvAttributeName kDuvFileAttributes[11] = {
    {"R", "ReadOnly", 0x1},      {"S", "System", 0x4},         {"H", "Hidden", 0x2},
    {"A", "Archive", 0x20},      {"C", "Compressed", 0x800},   {"E", "Encrypted", 0x4000},
    {"O", "Offline", 0x1000},    {"Re", "ReparsePoint", 0x400}, {"Sp", "SparseFile", 0x200},
    {"T", "Temporary", 0x100},   {"Ni", "NotIndexed", 0x2000},
};

constexpr uint32_t kDuvAttrCompressed = 0x800;
constexpr uint32_t kDuvAttrSparse = 0x200;
constexpr uint32_t kDuvAttrOffline = 0x1000;

//! A raw file name as text: bytes that are not UTF-8 keep their escapes, as everywhere else.
void duvNameText(const std::string& raw, std::string& out) {
  // Most names are ASCII, their own text: only others go through the conversion.
  unsigned char high = 0;
  // ORs all bytes together: the result stays below 0x80 exactly when no byte has its top bit set,
  // so one test after the loop settles the whole name.
  for (const char c : raw) high |= static_cast<unsigned char>(c);
  if (high < 0x80) {
    out.assign(raw);
    return;
  }
  // Room for three bytes of output per byte of input and four more: a 10-byte name gets 34. The
  // conversion moves dst to the end of what it wrote, and the second resize cuts the text there.
  out.resize(raw.size() * 3 + 4);
  const char* src = raw.data();
  char* dst = out.data();
  EPA_FileNameToUtf8(src, raw.data() + raw.size(), dst, out.data() + out.size());
  out.resize(static_cast<size_t>(dst - out.data()));
}

//! Local calendar time of a find-record time (year at most 9999); all zero when it cannot be
//! converted.
void duvSetTuple(SMF_DateTime& column, const int t[6]) { column.set(t[2], t[1], t[0], t[3], t[4], t[5]); }

//! A tuple packed by File::prepare.
void duvSetPacked(SMF_DateTime& column, uint64_t p) {
  // Undoes the packing of File::prepare: year in bits 0-15, then month, day, hour, minute and
  // second in eight bits each. 2024-03-15 14:30:05 is 0x051E0E0F0307E8. The column takes day,
  // month, year, in that order. A change of layout must be made in both places.
  column.set(static_cast<int>(p >> 24 & 0xFF), static_cast<int>(p >> 16 & 0xFF), static_cast<int>(p & 0xFFFF),
             static_cast<int>(p >> 32 & 0xFF), static_cast<int>(p >> 40 & 0xFF), static_cast<int>(p >> 48 & 0xFF));
}

// Works from whole seconds; the nanoseconds of the find time do not reach the column. The tuple
// runs from year to second, as duvSetTuple expects.
void duvSetTime(SMF_DateTime& column, const plat::FindTime& time, plat::LocalTimeCache& clock) {
  int t[6];
  clock.tuple(time.seconds, t);
  duvSetTuple(column, t);
}

// Marks an owner column as a key: its number is looked up in Number of the Entity table and shown
// as that row's Name.
void duvOwnerTags(SMF_I32& column) {
  column.setTag("FTable", SMF_Value::ofText("Entity"));
  column.setTag("FKey", SMF_Value::ofText("Number"));
  column.setTag("FShow", SMF_Value::ofText("Name"));
}

//! Puts back an access time that reading the file changed.
void duvRestoreAccess(const std::string& path, const plat::FindTime& accessed) {
  // Seconds and nanoseconds joined into one count: 10 s and 500 ns give 10000000500.
  const int64_t ns = accessed.seconds * 1000000000LL + accessed.nanos;
  (void)plat::setFileTimes(path, ns, std::nullopt);
}

//! The calling thread's SMB context (the walk's own), or null when libsmbclient cannot start.
plat::SmbContext* duvSmb() {
  // The reason for a failure is dropped here; callers see just the null and treat the file as one
  // that cannot be opened.
  plat::SysError error;
  return plat::SmbContext::forThread(error);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Path
// ---------------------------------------------------------------------------------------------

DUV_StorageScan_NTFS::Path::Path(DUV_StorageScan_NTFS_Info& options, SMF_Writer& writer,
                                 DUV_StorageScan_NTFS::Entity* entity)
    : m_options(options), m_writer(writer), m_entity(entity), m_counterKey(AXO_String_New("scan_path_counter")) {}
DUV_StorageScan_NTFS::Path::~Path() = default;

// Columns are connected to the table before the table is connected to the writer, and the DACL
// table follows. The Owner column exists only with the users option, which write tests again
// before it sets the column.
void DUV_StorageScan_NTFS::Path::createTables() {
  m_number.connect(m_table, "Number", nullptr, "M");
  m_parent.connect(m_table, "Parent", nullptr, "M");
  m_name.connect(m_table, "Name", "Name", "D");
  m_attributes.connect(m_table, "Attributes", "Attributes", "D");
  for (int i = 0; i < 6; ++i) {
    // The bit number comes from the column, not from the loop index, and is kept beside the
    // attribute's mask so that write can translate one into the other.
    m_attributeBits[i] = static_cast<uint8_t>(
        m_attributes.addFlagName(kDuvFolderAttributes[i].shortName, kDuvFolderAttributes[i].longName));
    m_attributeMasks[i] = kDuvFolderAttributes[i].mask;
  }
  // The rows set the flags as one word of the first 6 bits.
  for (int i = 0; i < 6; ++i) XPK_ASSERT(kDuvRecordsSource, m_attributeBits[i] < 6);
  m_created.connect(m_table, "Created", "Created", "D");
  if (m_options.users) {
    m_owner.connect(m_table, "Owner", "Owner", "D");
    duvOwnerTags(m_owner);
  }
  m_table.setOption("Type", "NTFS");
  m_table.connect(m_writer, "Path", 10240, 100);
  m_dacl = std::make_unique<DaclTable>(DaclTable::Kind::kPath);
  m_dacl->create(m_writer);
}

// Writes one folder row. The caller gives the numbers, so parent must be the number under which
// the enclosing folder was recorded.
void DUV_StorageScan_NTFS::Path::write(const plat::FindRecord& record, int32_t number, int32_t parent,
                                       const std::string& path) {
  XPK_ASSERT(kDuvRecordsSource, m_table.isConnected());  // createTables comes first
  ++pathsWritten;
  AXO_Globals::inc(m_counterKey, 1);
  m_number.set(number);
  m_parent.set(parent);
  duvNameText(record.name, m_text);
  m_name.set(m_text.c_str());
  // Translates file system attribute bits into the column's own bit numbers. If the names were
  // numbered in table order, 0x13 (folder, hidden, read-only) gives bits 0 and 2, so 5; the folder
  // bit 0x10 has no entry in the table and drops out.
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i)
    if (record.attributes & m_attributeMasks[i]) bits |= uint64_t{1} << m_attributeBits[i];
  m_attributes.setLow(bits, 6);
  duvSetTime(m_created, record.created, m_clock);
  if (m_options.users) {
    // Set before the lookup, so the row still has an owner number when there is no entity table or
    // ownerOf leaves the value alone.
    int32_t owner = kDuvRecordsUnknownOwner;
    if (m_entity != nullptr) m_entity->ownerOf(owner, path, &record);
    m_owner.set(owner);
  }
  m_table.append();
}

// ---------------------------------------------------------------------------------------------
// File
// ---------------------------------------------------------------------------------------------

DUV_StorageScan_NTFS::File::File(DUV_StorageScan_NTFS_Info& options, SMF_Writer& writer,
                                 DUV_StorageScan_NTFS::Entity* entity)
    : m_options(options),
      m_writer(writer),
      m_entity(entity),
      m_counterKey(AXO_String_New("scan_file_counter")),
      m_totalKey(AXO_String_New("scan_file_total")) {}
// Counts what is left since the last flush. The exception is caught because one that left a
// destructor would end the process.
DUV_StorageScan_NTFS::File::~File() {
  try {
    flushProgress();
  } catch (const XPK_Exception&) {
    // The global store is gone (a stop): the counts no longer matter to anyone.
  }
}

// Adds the gathered counts to the global counters and starts again from zero. The separate space
// flag lets a batch of empty files, whose sum is 0, still reach the total. The pending values are
// cleared after the calls, so an exception leaves them in place.
void DUV_StorageScan_NTFS::File::flushProgress() {
  if (m_pendingFiles != 0) AXO_Globals::inc(m_counterKey, m_pendingFiles);
  if (m_spacePending) AXO_Globals::inc(m_totalKey, m_pendingSpace);
  m_pendingFiles = 0;
  m_pendingSpace = 0;
  m_spacePending = false;
}

// Builds the File table and its companions in the same order as Path: columns, options, then the
// writer. Columns that depend on an option are joined under the condition that write uses to set
// them.
void DUV_StorageScan_NTFS::File::createTables() {
  // The shortcut reader is our own and cannot fail to come up: the links option stays as set.
  // SeBackupPrivilege is CAP_DAC_READ_SEARCH here; not holding it is no error.
  (void)plat::enablePrivilege("SeBackupPrivilege");
  m_pathNumber.connect(m_table, "PathNumber", nullptr, "R");
  m_name.connect(m_table, "Name", "Name", "S");
  m_size.connect(m_table, "Size", "Size", "M");
  m_space.connect(m_table, "Space", "Space", "M");
  m_attributes.connect(m_table, "Attributes", "Attributes", "D");
  for (int i = 0; i < 11; ++i) {
    m_attributeBits[i] = static_cast<uint8_t>(
        m_attributes.addFlagName(kDuvFileAttributes[i].shortName, kDuvFileAttributes[i].longName));
    m_attributeMasks[i] = kDuvFileAttributes[i].mask;
  }
  // The rows set the flags as one word of the first 11 bits.
  for (int i = 0; i < 11; ++i) XPK_ASSERT(kDuvRecordsSource, m_attributeBits[i] < 11);
  m_modified.connect(m_table, "Modified", "Modified", "D");
  if (m_options.users) {
    m_modifiedBy.connect(m_table, "ModifiedBy", "ModifiedBy", "D");
    duvOwnerTags(m_modifiedBy);
  }
  m_created.connect(m_table, "Created", "Created", "D");
  m_accessed.connect(m_table, "Accessed", "Accessed", "D");
  m_table.setOption("Type", "NTFS");
  // One column serves two options: shortcut targets for links, document authors for linksToAuthor.
  if (m_options.links || m_options.linksToAuthor) m_linksTo.connect(m_table, "LinksTo", "Links To", "S");
  if (m_options.msdoc) {
    m_si.connect(m_table, "SI", nullptr, "R");
    m_dsi.connect(m_table, "DSI", nullptr, "R");
    m_udp.connect(m_table, "UDP", nullptr, "R");
    m_office.createTables(m_writer);
  }
  m_table.connect(m_writer, "File", 65536, 100);
  m_hlFile.connect(m_hardLink, "FileNumber", nullptr, "M");
  m_hlPath.connect(m_hardLink, "PathNumber", nullptr, "M");
  m_hlCount.connect(m_hardLink, "Count", nullptr, "M");
  m_hlHash.connect(m_hardLink, "Hash", nullptr, "S");
  m_hardLink.connect(m_writer, "HardLink", 1024, 100);
  if (m_options.kelvo) {
    kelvoPath.connect(kelvoTable, "Path", nullptr, "S");
    kelvoBytes.connect(kelvoTable, "Bytes", nullptr, "D");
    kelvoChunk.connect(kelvoTable, "Chunk", nullptr, "S");
    kelvoTable.connect(m_writer, "KELVO", 66560, 1);
  }
}

// Answers true when storage is open, whereas the open calls used inside answer true for a failure.
// accessKept is only ever lowered, so one flag can gather the result of several reads of the same
// file.
bool DUV_StorageScan_NTFS::File::openStorage(plat::CompoundFile& storage, const std::string& path, bool& accessKept) {
  if (!m_options.isSmb) {
    const bool failed = static_cast<bool>(storage.open(path));
    // Looked at after a failed open too: the file may have been read before it turned out not to
    // be a compound file.
    if (!storage.accessKept()) accessKept = false;
    return !failed;
  }
  plat::SmbContext* smb = duvSmb();
  if (smb == nullptr) return false;
  // A member rather than a local: the storage goes on reading through it after this method
  // returns. On success it is left open, and write closes it when the storage has been read.
  if (!m_smbFile) m_smbFile = std::make_unique<plat::SmbFile>();
  if (smb->open(path, *m_smbFile)) return false;
  if (storage.openReader(*m_smbFile, m_smbFile->size())) {
    m_smbFile->close();
    return false;
  }
  return true;
}

// Reads the shortcut, up to kShellLinkMaxBytes, into m_bytes and leaves its target in m_link,
// which is of use only when the answer is true. It has its own SmbFile, apart from the one
// openStorage keeps.
bool DUV_StorageScan_NTFS::File::readSmbShellLink(const std::string& path) {
  plat::SmbContext* smb = duvSmb();
  if (smb == nullptr) return false;
  plat::SmbFile file;
  if (smb->open(path, file) || file.readAll(m_bytes, plat::kShellLinkMaxBytes)) return false;
  return plat::shellLinkTarget(reinterpret_cast<const uint8_t*>(m_bytes.data()), m_bytes.size(), m_link);
}

// Finds Author inside the SummaryInformation set and puts it in the LinksTo column. When the file
// cannot be opened, or the set or the author is absent, the column keeps what write put there.
void DUV_StorageScan_NTFS::File::readAuthor(const std::string& path, bool& opened, bool& accessKept) {
  plat::CompoundFile storage;
  const bool ok = openStorage(storage, path, accessKept);
  if (!ok) return;
  opened = true;
  AXO_Object properties;
  AXO_Dict_New(properties);
  readSummaryInformation(properties, storage);
  AXO_Object set, author;
  AXO_Dict_Find(properties, AXO_String_New("SummaryInformation"), set);
  if (set.isEmpty()) return;
  AXO_Dict_Find(set, AXO_String_New("Author"), author);
  if (author.isEmpty()) return;
  if (author.is(kAxoStringType)) {
    m_linksTo.set(author.cString());
  } else {
    std::string text;
    AXO_Object_ToString(author, text);
    m_linksTo.set(text.c_str());
  }
}

// Works on its arguments alone, touching no member, so read-ahead threads can call it while the
// walk writes rows. Each caller passes a clock of its own.
void DUV_StorageScan_NTFS::File::prepare(const plat::FindRecord& record, DUV_FileRowValues& values,
                                         plat::LocalTimeCache& clock) {
  unsigned char high = 0;
  for (const char c : record.name) high |= static_cast<unsigned char>(c);
  values.ascii = high < 0x80;
  // For an ASCII name values.name is not touched and may hold an older name when the object is
  // reused; readers must look at ascii first.
  if (!values.ascii) duvNameText(record.name, values.name);
  // write takes the packed times by index: 0 modified, 1 created, 2 accessed. The order here must
  // stay the same.
  const plat::FindTime* times[3] = {&record.modified, &record.created, &record.accessed};
  for (int k = 0; k < 3; ++k) {
    int t[6];
    clock.tuple(times[k]->seconds, t);
    values.times[k] = static_cast<uint64_t>(t[0]) | static_cast<uint64_t>(t[1]) << 16 | static_cast<uint64_t>(t[2]) << 24 |
                      static_cast<uint64_t>(t[3]) << 32 | static_cast<uint64_t>(t[4]) << 40 | static_cast<uint64_t>(t[5]) << 48;
  }
}

// Writes one file row. Passing values saves the name and time conversions; with null they are done
// here from the record. Contents are opened just for shortcuts and office documents, and a changed
// access time is put back before the row is appended.
void DUV_StorageScan_NTFS::File::write(const plat::FindRecord& record, int32_t folder, const std::string& path,
                                       const DUV_FileRowValues* values) {
  XPK_ASSERT(kDuvRecordsSource, m_table.isConnected());  // createTables comes first
  ++m_pendingFiles;
  ++filesWritten;
  // Every 100th file looks for a stop. The counts are flushed before the throw, so the globals
  // include the files met so far.
  if (filesWritten % 100 == 0 && !XPK_IsRunning()) {
    flushProgress();
    throw XPK_Exception(kDuvRecordsSource, __LINE__, "SystemExit", "", "");
  }
  if (m_pendingFiles >= kDuvRecordsPublishEvery) flushProgress();

  m_pathNumber.set(folder);
  if (values == nullptr) duvNameText(record.name, m_text);
  // Three sources: the text converted just above, the record's own name when prepare found it
  // ASCII, or the name prepare converted. A reference avoids a copy in each case.
  const std::string& text = values == nullptr ? m_text : values->ascii ? record.name : values->name;
  m_name.set(std::string_view(text));
  const bool linksColumn = m_options.links || m_options.linksToAuthor;
  // Starts the column empty; a shortcut target or an author found further down replaces it.
  if (linksColumn) m_linksTo.set("");

  // Offline files keep their attributes, size and times in the row, but neither the shortcut nor
  // the office code below opens them.
  const bool offline = (record.attributes & kDuvAttrOffline) != 0;
  // On an SMB root ("//srv/x") the bytes come through libsmbclient: the file calls would take
  // the path for the local "/srv/x".
  const bool readable = !offline;
  bool accessKept = true;
  if (m_options.links && readable && plat::isShellLinkName(record.name)) {
    if (m_options.isSmb) {
      if (readSmbShellLink(path)) m_linksTo.set(m_link.c_str());
    } else {
      bool kept = true;
      // readShellLink answers true for a failure, the opposite of readSmbShellLink above.
      if (!plat::readShellLink(path, m_link, kept)) m_linksTo.set(m_link.c_str());
      if (!kept) accessKept = false;
    }
  }

  uint64_t bits = 0;
  for (int i = 0; i < 11; ++i)
    if (record.attributes & m_attributeMasks[i]) bits |= uint64_t{1} << m_attributeBits[i];
  m_attributes.setLow(bits, 11);
  const int64_t size = static_cast<int64_t>(record.size);
  m_size.set(size);
  // Space on disk, by case, for a size of 10000: compressed or sparse with 4096 bytes allocated
  // gives 4096; the same with the allocation unknown (negative) gives 10000 in the row but adds
  // nothing to the running total; offline gives 0; any other file gives 10000. The compressed and
  // sparse test comes first, so it also decides for offline files with those attributes.
  int64_t space = size;
  if (record.attributes & (kDuvAttrCompressed | kDuvAttrSparse)) {
    if (record.allocatedBytes >= 0) {
      space = record.allocatedBytes;
      m_pendingSpace += space;
      m_spacePending = true;
    }
  } else if (offline) {
    space = 0;
  } else {
    m_pendingSpace += size;
    m_spacePending = true;
  }
  m_space.set(space);

  if (values != nullptr) {
    duvSetPacked(m_modified, values->times[0]);
    duvSetPacked(m_created, values->times[1]);
    duvSetPacked(m_accessed, values->times[2]);
  } else {
    duvSetTime(m_modified, record.modified, m_clock);
    duvSetTime(m_created, record.created, m_clock);
    duvSetTime(m_accessed, record.accessed, m_clock);
  }

  if (m_options.users) {
    int32_t owner = kDuvRecordsUnknownOwner;
    if (m_entity != nullptr) m_entity->ownerOf(owner, path, &record);
    m_modifiedBy.set(owner);
  }

  // Tests the converted name, not the raw one, and is shared by the two blocks below.
  const bool office =
      (m_options.msdoc || m_options.linksToAuthor) && readable && DUV_OfficeProperties::isOfficeName(text);
  if (m_options.msdoc) {
    // Files that are no office documents, or cannot be opened, keep 1 in all three columns.
    int32_t si = 1, dsi = 1, udp = 1;
    if (office) {
      plat::CompoundFile storage;
      // This file's row is not appended yet, so its number is the present row count plus one.
      if (openStorage(storage, path, accessKept))
        m_office.writeStorage(storage, folder, m_table.getRowCount() + 1, si, dsi, udp);
      if (m_smbFile) m_smbFile->close();
    }
    m_si.set(si);
    m_dsi.set(dsi);
    m_udp.set(udp);
  }
  // Opens the document afresh, after the msdoc block has closed its own use of the SMB file.
  if (m_options.linksToAuthor && office) {
    bool opened = false;
    readAuthor(path, opened, accessKept);
    if (m_smbFile) m_smbFile->close();
  }
  // Only where O_NOATIME was refused did a read move the access time: put it back. Not over
  // SMB: setting a time there has smbd store the file's DOS attributes anew, and the creation
  // time it reports then moves (found by comparing scans); the server's own file system decides.
  if (!accessKept && !m_options.isSmb) duvRestoreAccess(path, record.accessed);
  // Comes last: the columns set above make up this row, and getRowCount() + 1 holds as its number
  // only until here.
  m_table.append();
}
