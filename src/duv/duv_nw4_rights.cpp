// src/duv/duv_nw4_rights.cpp — a NetWare scan's tables "Rights" (trustee assignments, the
// server's supervisors first) and "RightsMask" (inherited rights filters).
#include "src/duv/duv_nw4.h"

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/smf/smf_value.h"

namespace {

constexpr int kDuvNw4RightsBlockBytes = 4096;
constexpr int kDuvNw4RightsRestartRows = 100;

// The mask is the server's bit, while the row's place in the array only sets the order in which
// flags are registered, so AccessControl (0x20) can stand after Modify (0x80).
struct DuvNw4Right {
  const char* shortName;
  const char* longName;
  uint32_t mask;
};

// ORDER RIGHTS: bit 0 is Supervisor in "Rights"; "RightsMask" starts at Read.
constexpr DuvNw4Right kDuvNw4Rights[8] = {
    {"S", "Supervisor", 0x100}, {"R", "Read", 0x1},      {"W", "Write", 0x2},     {"C", "Create", 0x8},
    {"E", "Erase", 0x10},       {"M", "Modify", 0x80},   {"F", "FileScan", 0x40}, {"A", "AccessControl", 0x20},
};

constexpr uint16_t kDuvNw4IrfAll = 0xFFFF;
// 0x1FB is the sum of the eight masks in the table, 0x100 included. 0x1FF adds 0x4, a bit that has
// no row there.
constexpr uint16_t kDuvNw4IrfNoSupervisor = 0x1FB;
constexpr uint16_t kDuvNw4IrfFull = 0x1FF;

void duvNw4EntityTags(SMF_FieldHandle& column) {
  column.setTag("FTable", SMF_Value::ofText("Entity"));
  column.setTag("FKey", SMF_Value::ofText("Number"));
  column.setTag("FShow", SMF_Value::ofText("Name"));
}

}  // namespace

// Entity's tables must be set up before this call, because it already appends rows that refer to
// entity numbers.
void DUV_StorageScan_NW4::Rights::createTable() {
  m_path.connect(m_table, "Path", nullptr, "M");
  m_file.connect(m_table, "File", nullptr, "R");
  m_trustee.connect(m_table, "Trustee", "Trustee", "D");
  duvNw4EntityTags(m_trustee);
  m_rights.connect(m_table, "Rights", "Rights", "D");
  m_rights.setTag("Display", SMF_Value::ofText("1"));
  for (size_t i = 0; i < 8; ++i) {
    // Bit and mask are kept under the same index, so setRights can pair them without going back to
    // the table.
    m_rightsBits[i] = m_rights.addFlagName(kDuvNw4Rights[i].shortName, kDuvNw4Rights[i].longName);
    m_rightsMasks[i] = kDuvNw4Rights[i].mask;
  }
  m_virtual.connect(m_table, "Virtual", nullptr, "R");
  m_table.connect(m_writer, "Rights", kDuvNw4RightsBlockBytes, kDuvNw4RightsRestartRows);

  AXO_Object supervisors, keys;
  AXO_Dict_New(supervisors);
  m_entity.collectServerSupervisors(supervisors);
  AXO_Dict_Keys(supervisors, keys);
  const int64_t count = AXO_List_Size(keys);
  for (int64_t i = 0; i < count; ++i) {
    AXO_Object key;
    AXO_List_GetItem(keys, i, key);
    // Path 1 is the number the walk gives the root, and File 0 means the row is about a directory.
    // Virtual 1 tells these rows from those read off the volume, which carry 0.
    m_path.set(1);
    m_file.set(0);
    m_trustee.set(AXO_Object_GetInt(key));
    m_virtual.set(1);
    for (size_t b = 0; b < 8; ++b) m_rights.set(m_rightsBits[b], b == 0);
    ++rowsWritten;
    m_table.append();
  }
}

// Each flag is written whether set or not, so nothing carries over from the row before. Rights of
// 0x41, for example, set Read (0x1) and FileScan (0x40) and clear the other six.
void DUV_StorageScan_NW4::Rights::setRights(uint32_t rights) {
  for (size_t b = 0; b < 8; ++b) m_rights.set(m_rightsBits[b], (rights & m_rightsMasks[b]) != 0);
}

void DUV_StorageScan_NW4::Rights::writeDirectory(int32_t pathNumber, NWDIR_HANDLE handle) {
  // The scan keeps its position here between calls, so it starts at 0 for each directory and must
  // not be reset inside the loop.
  uint32_t iteration = 0;
  uint16_t entries = 0;
  NWET_INFO record{};
  // Any non-zero answer ends this folder's trustees: the end of the list and an unreadable list alike.
  while (NWIntScanForTrustees(m_connection, handle, nullptr, &iteration, &entries, &record, 0) == 0) {
    // The loop covers the whole list in the record, not just the returned count, and passes over
    // slots with object ID 0.
    for (const TRUSTEE_INFO& slot : record.trusteeList) {
      if (slot.objectID == 0) continue;
      m_path.set(pathNumber);
      m_file.set(0);
      m_trustee.set(m_entity.mapObjectId(slot.objectID));
      m_virtual.set(0);
      setRights(slot.objectRights);
      ++rowsWritten;
      m_table.append();
    }
  }
}

void DUV_StorageScan_NW4::RightsMask::createTable() {
  m_path.connect(m_table, "Path", nullptr, "M");
  m_file.connect(m_table, "File", nullptr, "R");
  m_irf.connect(m_table, "IRF", "IRF", "D");
  // The shift by one leaves out Supervisor: index 0 here is Read, index 6 AccessControl.
  for (size_t i = 0; i < 7; ++i) {
    m_irfBits[i] = m_irf.addFlagName(kDuvNw4Rights[i + 1].shortName, kDuvNw4Rights[i + 1].longName);
    m_irfMasks[i] = kDuvNw4Rights[i + 1].mask;
  }
  m_table.connect(m_writer, "RightsMask", kDuvNw4RightsBlockBytes, kDuvNw4RightsRestartRows);
}

void DUV_StorageScan_NW4::RightsMask::write(const NW_ENTRY_INFO& entry, int32_t pathNumber, int64_t fileNumber) {
  const uint16_t mask = entry.inheritedRightsMask;
  if (mask == kDuvNw4IrfAll || mask == kDuvNw4IrfNoSupervisor) return;
  // A folder with 0x1FF gets no row, but a file with the same mask does, with all seven flags set.
  if (mask == kDuvNw4IrfFull && fileNumber == 0) return;
  ++rowsWritten;
  m_path.set(pathNumber);
  m_file.set(fileNumber);
  for (size_t b = 0; b < 7; ++b) m_irf.set(m_irfBits[b], (mask & m_irfMasks[b]) != 0);
  m_table.append();
}
