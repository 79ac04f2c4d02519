// src/duv/duv_office.h — the document properties of Office files in the compound-file format
// (".doc", ".xls", ".ppt"): the readers that take a file's property sets into a script
// dictionary, and the writers of `FileSI`, `FileDSI` and `FileUDP`.
//
// The property dictionary: "SummaryInformation" and "DocumentSummaryInformation" map the column
// names below to values, "UserDefined" is a list of (name, value) tuples in stored order; an
// entry is there only when its set could be read, a value that converts to nothing is left out.
// Values (propertyValue): VT_I2/VT_I4 integers, VT_R4/VT_R8 reals, VT_BOOL 1 or 0, texts
// (VT_BSTR, VT_LPSTR from the set's code page, VT_LPWSTR) sanitized UTF-8, VT_FILETIME seconds
// since 1970 of dates from 1975 to 9999 (0 outside; the "Total Editing Time" duration in whole
// minutes, at most 0x7FFFFFFF); array, by-reference and other types give nothing.
//
// Tables (block size 16384, restart interval 8): Number, PathNumber (I32 "S") and FileNumber
// (I64 "M") without titles, then the set's columns. The first row of each is a placeholder
// (Number 1, the rest cleared) that files without properties refer to. A FileSI/FileDSI row's
// Number is its position; a file's FileUDP rows share the position of the first of them.
// A value whose type its column cannot take (a text under a count) is left out of the row.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "src/duv/duv_ntfs_info.h"
#include "src/duv/duv_storagescan_ntfs.h"
#include "xpl/platform/plat_findrecord.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_writer.h"

namespace plat {
class CompoundFile;
class SmbFile;
struct PropertyValue;
}  // namespace plat
class EPA_String;

//! What the three writers share: the key columns and the table.
class DUV_OfficeTableBase {
 public:
  virtual ~DUV_OfficeTableBase() = default;
  int64_t rowCount() const { return m_table.getRowCount(); }

 protected:
  void bindKeys();
  void connectAndPlaceholder(SMF_Writer& writer, const char* name);
  virtual void clear() = 0;

  SMF_WriterTable m_table;
  SMF_I32 m_number, m_pathNumber;
  SMF_I64 m_fileNumber;
};

class DUV_SummaryInformation : public DUV_OfficeTableBase {
 public:
  void createTable(SMF_Writer& writer);
  void clear() override;
  //! `number` = the row's Number, or 1 when the dictionary has no summary set.
  void write(int32_t& number, int32_t folder, int64_t file, const AXO_Object& properties);

 private:
  SMF_String m_title, m_subject, m_author, m_keywords, m_comments, m_template, m_lastSavedBy, m_revision,
      m_applicationName, m_documentSecurity;
  SMF_I32 m_editingTime, m_pages, m_wordCount, m_characterCount;
  SMF_DateTime m_lastPrinted, m_dateCreated, m_dateLastSaved;
};

class DUV_DocumentSummaryInformation : public DUV_OfficeTableBase {
 public:
  void createTable(SMF_Writer& writer);
  void clear() override;
  void write(int32_t& number, int32_t folder, int64_t file, const AXO_Object& properties);

 private:
  SMF_String m_category, m_presentationFormat, m_manager, m_company;
  SMF_I32 m_byteCount, m_lines, m_paragraphs, m_slides, m_notes, m_hiddenCount, m_multimediaClips, m_scale, m_pages;
};

class DUV_UserDefinedProperties : public DUV_OfficeTableBase {
 public:
  void createTable(SMF_Writer& writer);
  void clear() override;
  //! `number` = the Number of the file's rows, or 0 without a "UserDefined" list.
  void write(int32_t& number, int32_t folder, int64_t file, const AXO_Object& properties);

 private:
  SMF_String m_name, m_value;
};

//! The three writers of one scan and the per-file sequence of `File::write`: open, read the
//! sets in the order summary, document summary, user-defined, then write the rows.
class DUV_OfficeProperties {
 public:
  void createTables(SMF_Writer& writer);
  //! SI, DSI and UDP of the file at `path`: 1, 1, 1 when it is not a readable compound file.
  //! `opened` (when given) tells whether the file was opened as a compound file, `accessKept`
  //! whether that left its access time unchanged.
  void writeFile(const std::string& path, int32_t folder, int64_t file, int32_t& si, int32_t& dsi, int32_t& udp,
                 bool* opened = nullptr, bool* accessKept = nullptr);
  //! The same for a compound file already open (a file of an SMB share).
  void writeStorage(const plat::CompoundFile& storage, int32_t folder, int64_t file, int32_t& si, int32_t& dsi,
                    int32_t& udp);
  //! True for the names whose properties a msdoc scan reads (".doc", ".xls", ".ppt", any case).
  static bool isOfficeName(const std::string& name);

 private:
  DUV_SummaryInformation m_si;
  DUV_DocumentSummaryInformation m_dsi;
  DUV_UserDefinedProperties m_udp;
};

//! What a File row shows of a record that needs no more than the record: its name as text and
//! its local times. Worked out where the entry is read (the read-ahead's threads), so that the
//! one thread that writes the rows only sets them. Small: the writer takes it from another core.
struct DUV_FileRowValues {
  //! Local times of Modified, Created and Accessed: year | month << 16 | day << 24 | hour << 32 |
  //! minute << 40 | second << 48.
  uint64_t times[3] = {};
  bool ascii = true;  //!< the name's text is its raw bytes
  std::string name;   //!< else the text
};

//! The file records of a scan: `File` (one row per file and, with the streams option, per
//! alternate data stream), the property tables with msdoc, the empty `HardLink` and `KELVO`.
//! A file's number is its 1-based row position in `File`.
//!
//! `File` (block size 65536, restart interval 100, tag "Type" = "NTFS"): PathNumber ("R"), Name
//! ("S"), Size, Space ("M"), Attributes (R S H A C E O Re Sp T Ni), Modified, ModifiedBy (users),
//! Created, Accessed ("D"), LinksTo (links or linkstoauthor, "S"), SI, DSI, UDP (msdoc, "R").
//! Space: allocated bytes for compressed and sparse files (Size when unknown), 0 for offline
//! files (never opened), else Size; "scan_file_total" sums it.
class DUV_StorageScan_NTFS::File {
 public:
  File(DUV_StorageScan_NTFS_Info& options, SMF_Writer& writer, DUV_StorageScan_NTFS::Entity* entity = nullptr);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  //! Enables the backup privilege (CAP_DAC_READ_SEARCH, where permitted) and defines the tables,
  //! in the order FileSI, FileDSI, FileUDP (msdoc), File, HardLink, KELVO (kelvo).
  void createTables();
  //! One `File` row (and its property rows). Every 100th file once shutdown has begun raises
  //! SystemExit before anything is written. `path` is the file's full path.
  //!
  //! "scan_file_counter" and "scan_file_total" are added to in batches (every 64 files, at
  //! flushProgress and at the end): four locked updates of the global store per file cost more
  //! than the file's statx (duv_scan_bench).
  //! `values`, when given, holds what prepare made of this record (the same row follows).
  void write(const plat::FindRecord& record, int32_t folder, const std::string& path,
             const DUV_FileRowValues* values = nullptr);
  //! The name text and local times of `record`'s row, as write works them out; `clock` is the
  //! calling thread's own.
  static void prepare(const plat::FindRecord& record, DUV_FileRowValues& values, plat::LocalTimeCache& clock);
  //! Publishes the counts not yet added to the progress globals.
  void flushProgress();

  //! Fills "SummaryInformation" of `properties` (a dictionary) when the file has the set.
  static void readSummaryInformation(const AXO_Object& properties, const plat::CompoundFile& storage);
  //! Fills "DocumentSummaryInformation".
  static void readDocumentSummaryInformation(const AXO_Object& properties, const plat::CompoundFile& storage);
  //! Fills "UserDefined" (created once the set is open, also when it holds nothing).
  static void readUserDefined(const AXO_Object& properties, const plat::CompoundFile& storage);
  //! The script value of a property; `out` is left empty when it converts to nothing.
  static void propertyValue(AXO_Object& out, const plat::PropertyValue& value, bool duration);

  uint64_t filesWritten = 0;

  // The directory-database queue (kelvo): each folder's ".kelvo" is queued after its file pass
  // and read once it has waited the option delay, into `KELVO` rows.

  //! Queues the database file `path` of the folder `folder`, stamped now.
  void queueKelvo(int32_t folder, const std::string& path);
  //! Reads the queued files that are due, oldest first; stops at the first not yet due. A file
  //! that cannot be opened or read is passed over; one above 64 MiB gives an Error row
  //! ("KELVO", path, ...) in place of its rows.
  void processKelvoQueue();
  //! True while queued files wait.
  bool kelvoPending() const { return !m_kelvoQueue.empty(); }

  //! The KELVO columns, for the walk's rows (bound only with the kelvo option).
  SMF_WriterTable kelvoTable;
  SMF_I32 kelvoPath;
  SMF_String kelvoUnbound;
  SMF_I32 kelvoBytes;
  SMF_String kelvoChunk;

 private:
  void setTime(SMF_DateTime& column, const plat::FindTime& time);
  void readAuthor(const std::string& path, bool& opened, bool& accessKept);
  //! Opens the document `path` as a compound file: locally by path, on an SMB root through the
  //! thread's context (read as far as the property sets need). False when it is none.
  bool openStorage(plat::CompoundFile& storage, const std::string& path, bool& accessKept);
  //! A directory database's bytes as compressed Base64 text; false when it cannot be read or
  //! is too large (an Error row).
  bool readLocalKelvo(const std::string& path, EPA_String& text);
  bool readSmbKelvo(const std::string& path, EPA_String& text);
  bool kelvoFits(const std::string& path, uint64_t size);
  //! The target of the shortcut `path` of an SMB root into m_link; false when it has none.
  bool readSmbShellLink(const std::string& path);

  DUV_StorageScan_NTFS_Info& m_options;
  SMF_Writer& m_writer;
  DUV_StorageScan_NTFS::Entity* m_entity;
  SMF_WriterTable m_table;
  SMF_I32 m_pathNumber;
  SMF_String m_name;
  SMF_I64 m_size, m_space;
  SMF_Flag m_attributes;
  SMF_I32 m_modifiedBy;
  uint8_t m_attributeBits[11] = {};
  uint32_t m_attributeMasks[11] = {};
  SMF_DateTime m_modified, m_created, m_accessed;
  SMF_String m_linksTo;
  SMF_WriterTable m_hardLink;
  SMF_I64 m_hlFile;
  SMF_I32 m_hlPath, m_hlCount;
  SMF_String m_hlHash;
  SMF_I32 m_si, m_dsi, m_udp;
  DUV_OfficeProperties m_office;
  struct KelvoEntry {
    int64_t queued = 0;  //!< seconds since 1970
    int32_t folder = 0;  //!< path number
    std::string path;
  };
  std::deque<KelvoEntry> m_kelvoQueue;  //!< waiting entries, oldest first
  std::string m_text;  //!< reused name buffer
  std::string m_link;  //!< reused shortcut target
  std::string m_bytes;  //!< reused bytes of a file read over SMB
  std::unique_ptr<plat::SmbFile> m_smbFile;  //!< the document open over SMB, while it is read
  plat::LocalTimeCache m_clock;  //!< local times of this scan's records
  int64_t m_pendingFiles = 0;    //!< files not yet in "scan_file_counter"
  int64_t m_pendingSpace = 0;    //!< bytes not yet in "scan_file_total"
  bool m_spacePending = false;   //!< m_pendingSpace holds a counted size (even 0)
  AXO_Object m_counterKey, m_totalKey;  //!< the progress globals' names, made once
};
