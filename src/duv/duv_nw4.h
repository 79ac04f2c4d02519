// src/duv/duv_nw4.h — the NetWare scan's directory-object registry and its space-limit writer.
//
// DUV_StorageScan_NW4 gathers the pieces of one NetWare scan. Entity gives every directory object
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
#include "xpl/axo/object/axo_type.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_writer.h"

class DUV_StorageScan_NW4 {
 public:
  class Entity;
  class DirectoryQuota;

  //! Appends {"time", "class": "ds_failure", "function", "object", "result"} to the global queue
  //! "imonitor_queue".
  static void reportDsFailure(const char* function, const char* objectName, int32_t result);
  //! Releases a directory buffer (null: nothing). Every buffer of the scan is released through
  //! it by an armed clean-up, on return and on exception alike.
  static void freeDsBuffer(pBuf_T buffer);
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
