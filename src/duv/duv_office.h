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
#include <string>

#include "src/duv/duv_storagescan_ntfs.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_writer.h"

namespace plat {
class CompoundFile;
struct PropertyValue;
}  // namespace plat

class DUV_StorageScan_NTFS::File {
 public:
  //! Fills "SummaryInformation" of `properties` (a dictionary) when the file has the set.
  static void readSummaryInformation(const AXO_Object& properties, const plat::CompoundFile& storage);
  //! Fills "DocumentSummaryInformation".
  static void readDocumentSummaryInformation(const AXO_Object& properties, const plat::CompoundFile& storage);
  //! Fills "UserDefined" (created once the set is open, also when it holds nothing).
  static void readUserDefined(const AXO_Object& properties, const plat::CompoundFile& storage);
  //! The script value of a property; `out` is left empty when it converts to nothing.
  static void propertyValue(AXO_Object& out, const plat::PropertyValue& value, bool duration);
};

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
  void writeFile(const std::string& path, int32_t folder, int64_t file, int32_t& si, int32_t& dsi, int32_t& udp);
  //! True for the names whose properties a msdoc scan reads (".doc", ".xls", ".ppt", any case).
  static bool isOfficeName(const std::string& name);

 private:
  DUV_SummaryInformation m_si;
  DUV_DocumentSummaryInformation m_dsi;
  DUV_UserDefinedProperties m_udp;
};
