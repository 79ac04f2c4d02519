// src/duv/duv_nw4.h — the NetWare scanner: set-up and image records, the volume walk with its
// folder, file and rights records, the directory-object registry and the space-limit writer.
//
// DUV_StorageScan_NW4 holds what one NetWare scan needs. Info parses the target, connects
// and writes "Image" and "VolumeInfo"; the walk (duv_nw4_walk.cpp) numbers folders 1 (the root),
// 2, 3, ... in depth-first pre-order and writes "Path" and "File"; Rights and RightsMask write
// the trustee and inherited-rights tables. Entity gives every directory object
// the scan meets (creators, modifiers, archivers, trustees, supervisors, group members,
// equivalents) an entity number and writes the tables "Entity", "EntityGroup" and "EntityEqual";
// DirectoryQuota writes "DirectoryQuota". Both talk to the server through the NetWare client
// (nwsim here); every client call whose failure ends the scan is a checked call: its name is
// recorded before it is made and a non-zero result raises "APIFailure"
// "%(api_name)s failed with return code ( %(api_result)s )".
//
// Entity numbers: 1 is the "[Unknown]" row written at set-up; 2, 3, ... go out in the order
// objects are first met. Objects are read lazily through a first-in first-out queue, so reading a
// group's members or an object's equivalents never recurses, and the rows of "Entity" appear in
// Number order. Names keep the bytes the directory gave (the process code page, UTF-8 here).
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nwsim/nwsim.h"
#include "xpl/platform/plat_volume.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_writer.h"

#include "xpl/xpk/xpk_win32.h"

//! A checked client call: its name is recorded first, a non-zero result raises "APIFailure"
//! "%(api_name)s failed with return code ( %(api_result)s )".
template <typename Call>
void DUV_Nw4Checked(const char* source, int line, const char* api, Call&& call) {
  XPK_SetApiCall(source, line, api);
  const int32_t result = call();
  if (result != 0) {
    XPK_SetApiResult(result);
    XPK_RaiseApiFailure();
  }
  XPK_ClearApiCall();
}

class DUV_StorageScan_NW4 {
 public:
  class Entity;
  class DirectoryQuota;
  class Info;
  class Path;
  class File;
  class Rights;
  class RightsMask;

  //! Levels the walk keeps: 0 (empty) and the root at 1, up to 255.
  static constexpr int kMaxLevels = 256;

  //! Counts itself in the process's active scans (shared with the NTFS scanner) while it lives.
  DUV_StorageScan_NW4();
  //! Releases every directory handle still held on the level stack and the context.
  ~DUV_StorageScan_NW4();
  DUV_StorageScan_NW4(const DUV_StorageScan_NW4&) = delete;
  DUV_StorageScan_NW4& operator=(const DUV_StorageScan_NW4&) = delete;

  //! One scan of "\\SERVER\VOLUME[\folder]" into one new scan file: `buffer` holds the working
  //! folder and gets the file's name appended. A bad target or a failed connection raises before
  //! any file exists; a failure after the file was created is recorded in its Image table
  //! ("xFile" ...), the file is closed and the failure raised again.
  void scan(std::string& buffer, const std::string& target, const AXO_Object& options);
  //! The volume layer's probe (plat::setForeignVolumeProbe): a path on a volume the NetWare client
  //! serves ("\\SRV\VOL", or a folder the client maps) reports the file system "OS2", as the
  //! client's volumes call themselves; false for every other path.
  static bool declaredVolume(const std::string& path, plat::VolumeDetails& out);
  //! The path of the folder the walk was in last ("\" at the root, "\A\B\" inside B).
  const std::string& lastPath() const { return m_pathName; }

  //! Appends {"time", "class": "ds_failure", "function", "object", "result"} to the global queue
  //! "imonitor_queue".
  static void reportDsFailure(const char* function, const char* objectName, int32_t result);
  //! Releases a directory buffer (null: nothing). Every buffer of the scan is released through
  //! it by an armed clean-up, on return and on exception alike.
  static void freeDsBuffer(pBuf_T buffer);

 private:
  //! One level of the walk; level i holds the folder at depth i.
  struct Level {
    std::string name;            //!< the subfolder being entered from here ("" until one is found)
    NWDIR_HANDLE handle = 0;     //!< this folder's directory handle (0: none held)
    int32_t number = 0;          //!< this folder's number; 0 until its first visit
    SEARCH_SEQUENCE sequence{};  //!< where this folder's enumeration stands
  };
  struct Walk;
  //! Pushes a level holding `handle`; AssertionError (after releasing it) past kMaxLevels - 1.
  void pushLevel(NWDIR_HANDLE handle);
  void popLevel();
  //! Releases the handle of every level still pushed, deepest first.
  void releaseLevels();

  std::vector<Level> m_levels;   //!< sized kMaxLevels once; m_depth of them in use
  int m_depth = 0;               //!< the walk's depth: levels 0 .. m_depth - 1 hold folders
  NWCONN_HANDLE m_connection = 0;
  NWDSContextHandle m_context = 0;
  bool m_contextCreated = false;
  std::string m_pathName;        //!< "scan_path_name" of the folder entered last
};

//! The target, connection and image records of one NetWare scan.
class DUV_StorageScan_NW4::Info {
 public:
  //! `context` stays the scanner's.
  explicit Info(NWDSContextHandle context) : m_context(context) {}
  //! Closes the connection when one was opened.
  ~Info();
  Info(const Info&) = delete;
  Info& operator=(const Info&) = delete;

  //! Parses the target (ScanError "Unsupported scan target %(command)s" / "Expecting \ after
  //! server name"), opens the connection, checks the directory service (RuntimeError "Server
  //! %(name)s does not support NDS"), points the context at the server's tree and authenticates.
  void connect(const std::string& target);
  //! connect, then takes the start time and appends the scan file's name to `buffer`:
  //! SERVER_VOLUME_<14 digits>.fsi (SERVER_VOLUME.fsi in the in-memory file mode). The two name
  //! parts come from the target, so "/", "\", ":" and control characters in them become "_".
  void open(std::string& buffer, const std::string& target, NWCONN_HANDLE& connection);
  //! Connects Image and VolumeInfo and writes their rows up to "Label"; adds the volume's used
  //! bytes to "scan_disk_used".
  void writeTables(SMF_Writer& writer);
  //! "TStop" and "TElapsed".
  void writeStop();
  void putText(const std::string& key, const std::string& text);
  void putNumber(const std::string& key, int64_t number);
  //! One Image row whose value is a script text (its UTF-8); any other value is stored as its repr.
  void putUnicode(const std::string& key, const AXO_Object& text);
  //! True once the Image table is connected (rows can be added).
  bool hasImage() const { return m_image.isConnected(); }

  std::string server;          //!< as written in the target (UTF-8)
  std::string volume;
  std::string root;            //!< begins with "\"
  std::string tree;            //!< trailing "_" removed
  NWCONN_HANDLE connection = 0;
  bool connected = false;
  int64_t startTime = 0;       //!< seconds since 1970

 private:
  NWDSContextHandle m_context;
  SMF_WriterTable m_image;
  SMF_String m_imageKey, m_imageValue;
  SMF_WriterTable m_volumeInfo;
  SMF_String m_volumeName;
  SMF_I64 m_volumeValue;
  void putVolume(const char* name, int64_t value);
};

//! The table "Path": one row per folder below the scan's root.
class DUV_StorageScan_NW4::Path {
 public:
  Path(SMF_Writer& writer, Entity& entity) : m_writer(writer), m_entity(entity) {}
  //! Reads "scan_delay" (AssertionError when it is not an integer), connects "Path" (10240, 100).
  void createTable();
  void write(const NW_ENTRY_INFO& entry, int32_t number, int32_t parent);

  int32_t delay = 0;           //!< milliseconds, every 11 folders
  uint64_t pathsWritten = 0;

 private:
  SMF_Writer& m_writer;
  Entity& m_entity;
  SMF_WriterTable m_table;
  SMF_I32 m_number, m_parent, m_createdBy, m_archivedBy;
  SMF_String m_name;
  SMF_Flag m_attributes;
  SMF_DateTime m_created, m_modified, m_archived;
  std::array<int, 8> m_attributeBits{};
  std::array<uint32_t, 8> m_attributeMasks{};
  std::string m_text;
  AXO_Object m_counterKey;
};

//! The table "File": one row per file, numbered by its row position from 1.
class DUV_StorageScan_NW4::File {
 public:
  File(SMF_Writer& writer, Entity& entity) : m_writer(writer), m_entity(entity) {}
  //! Reads "scan_delay" and options["maskfilenames"] (AssertionError when not integers),
  //! connects "File" (32768, 100) with the table tag "Type" = "NW4".
  void createTable(const AXO_Object& options);
  //! One row; every 101st file first sleeps the delay and raises SystemExit once the process stops.
  void write(const NW_ENTRY_INFO& entry, int32_t folderNumber);
  //! The masked form of a name: the upper-cased stem, the MD5 of its UTF-8 bytes in upper-case
  //! hex, then "." and the extension when there is one. An unkeyed digest: it keeps names out of
  //! sight on a report, it does not keep them secret (a guessed name gives the same text).
  static void maskName(const std::string& name, std::string& out);

  int32_t delay = 0;           //!< milliseconds, every 101 files
  bool maskNames = false;
  uint64_t filesWritten = 0;

 private:
  SMF_Writer& m_writer;
  Entity& m_entity;
  SMF_WriterTable m_table;
  SMF_I32 m_pathNumber, m_modifiedBy, m_createdBy, m_archivedBy;
  SMF_String m_name, m_nameSpace;
  SMF_I64 m_size, m_space;
  SMF_Flag m_attributes;
  SMF_DateTime m_modified, m_created, m_archived;
  SMF_Date m_accessed;
  std::array<int, 21> m_attributeBits{};
  std::array<uint32_t, 21> m_attributeMasks{};
  std::string m_text, m_masked;
  AXO_Object m_counterKey, m_totalKey;
};

//! The table "Rights": the server's supervisors (Virtual 1), then each folder's trustees.
class DUV_StorageScan_NW4::Rights {
 public:
  Rights(SMF_Writer& writer, Entity& entity, NWCONN_HANDLE connection)
      : m_writer(writer), m_entity(entity), m_connection(connection) {}
  //! Connects "Rights" (4096, 100) and writes the supervisor rows.
  void createTable();
  //! The trustee rows of one folder; the first non-zero answer of the trustee scan ends them.
  void writeDirectory(int32_t pathNumber, NWDIR_HANDLE handle);

  uint64_t rowsWritten = 0;

 private:
  void setRights(uint32_t rights);
  SMF_Writer& m_writer;
  Entity& m_entity;
  NWCONN_HANDLE m_connection;
  SMF_WriterTable m_table;
  SMF_I32 m_path, m_trustee, m_virtual;
  SMF_I64 m_file;
  SMF_Flag m_rights;
  std::array<int, 8> m_rightsBits{};
  std::array<uint32_t, 8> m_rightsMasks{};
};

//! The table "RightsMask": the inherited rights filters that narrow anything.
class DUV_StorageScan_NW4::RightsMask {
 public:
  explicit RightsMask(SMF_Writer& writer) : m_writer(writer) {}
  //! Connects "RightsMask" (4096, 100).
  void createTable();
  //! At most one row: none for the filters 0xFFFF and 0x1FB, nor for 0x1FF on a folder (file 0).
  void write(const NW_ENTRY_INFO& entry, int32_t pathNumber, int64_t fileNumber);

  uint64_t rowsWritten = 0;

 private:
  SMF_Writer& m_writer;
  SMF_WriterTable m_table;
  SMF_I32 m_path;
  SMF_I64 m_file;
  SMF_Flag m_irf;
  std::array<int, 7> m_irfBits{};
  std::array<uint32_t, 7> m_irfMasks{};
};

class DUV_StorageScan_NW4::Entity {
 public:
  //! Most extra attribute columns ("ndsextras") a scan adds to "Entity".
  static constexpr int kMaxExtras = 64;

  //! The writer, connection and context stay the scan's; the registry never closes them.
  Entity(SMF_Writer& writer, NWCONN_HANDLE connection, NWDSContextHandle context);
  ~Entity();
  Entity(const Entity&) = delete;
  Entity& operator=(const Entity&) = delete;

  //! Asks the context for typeless names, defines and connects "Entity" (with the extra columns
  //! that options["ndsextras"] names), "EntityGroup" and "EntityEqual", writes row 1. Called once,
  //! first. `options` is the scan's options dictionary (may be empty).
  void createTables(const AXO_Object& options);
  //! The entity number of a directory object identifier (1 when the directory cannot name it,
  //! asked again next time); writes the rows of every queued object before it returns.
  int32_t mapObjectId(uint32_t objectId);
  //! Stores number -> 1 in `dict` for every object with the supervisor entry right over the
  //! server, directly or through its containers. A failed read ends the walk with a
  //! "ds_failure" report; what was found stays.
  void collectServerSupervisors(const AXO_Object& dict);
  //! Writes the Entity row of every queued object, including those the writes queue.
  void drainQueue();
  void enqueue(int32_t number, const std::string& name);
  //! Reads one object and writes its Entity row (after its EntityEqual and EntityGroup rows).
  void writeEntity(int32_t number, const std::string& name);
  //! Writes the EntityGroup rows of a group's "Members".
  void readMembers(int32_t number, const std::string& name);

  int32_t nextNumber() const { return m_nextNumber; }
  size_t extraCount() const { return m_extras.size(); }

 private:
  struct Extra {
    std::string schemaName;  //!< as the schema gives it
    int kind = 0;            //!< 1..4 single-valued, 101..104 multi-valued
    std::string collected;   //!< MVXML text of the values read for the current object
    bool hasValues = false;
  };
  //! The number of a name: cached, or the next one, queued for writing.
  int32_t numberOfName(const std::string& name);
  void addExtra(const char* attributeName);
  //! Reads `object` through all its replies, calling `onAttribute` (name, value count, syntax,
  //! reply) per attribute; answers the first non-zero read result (0 when all went well).
  template <typename OnAttribute>
  int32_t readObject(const char* object, pBuf_T request, pBuf_T reply, const std::string* userName, OnAttribute&& onAttribute);
  void readExtraValue(Extra& extra, size_t slot, uint32_t syntax, pBuf_T reply);

  SMF_Writer& m_writer;
  NWCONN_HANDLE m_connection;
  NWDSContextHandle m_context;
  int32_t m_nextNumber = 2;
  std::unordered_map<uint32_t, int32_t> m_idCache;      //!< identifier -> number (only for new names)
  std::unordered_map<std::string, int32_t> m_nameCache; //!< name as the directory gave it -> number
  std::deque<std::pair<int32_t, std::string>> m_pending;  //!< head first; written in this order
  SMF_WriterTable m_entity;
  SMF_WriterTable m_group;
  SMF_WriterTable m_equal;
  SMF_I32 m_number, m_equivalents;
  SMF_Tree m_name;
  SMF_String m_type;
  SMF_I32 m_groupEntity, m_groupMember, m_equalEntity, m_equalOther;
  std::vector<Extra> m_extras;  //!< in column order; slot i is m_extraColumns[i]
  std::array<std::unique_ptr<SMF_FieldHandle>, kMaxExtras> m_extraColumns;
  std::string m_valueBuffer;    //!< string values, reused across reads
};

class DUV_StorageScan_NW4::DirectoryQuota {
 public:
  DirectoryQuota(SMF_Writer& writer, NWCONN_HANDLE connection) : m_writer(writer), m_connection(connection) {}
  //! Binds Path and Size and connects "DirectoryQuota" (4096, 100).
  void createTable();
  //! One row for a directory with a space limit below 0x7FFFFFFF blocks; a failing limit query
  //! raises the API failure.
  void write(int32_t pathNumber, NWDIR_HANDLE directoryHandle);

 private:
  SMF_Writer& m_writer;
  NWCONN_HANDLE m_connection;
  SMF_WriterTable m_table;
  SMF_I32 m_path;
  SMF_I64 m_size;
};
