// fsi/fsi_reader.cpp — the scan-file reader of the report engine.
#include "fsi/fsi_reader.h"

#include "fsi/fsi_entity.h"
#include "fsi/fsi_pathname.h"

#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_string.h"

namespace {
FSI_IndexMaker g_fsiUserIndexMaker = &FSI_EntityHelper_Make;
FSI_IndexMaker g_fsiPathNameIndexMaker = &FSI_PathNameHelper_Make;
}  // namespace

void FSI_Reader_SetIndexMakers(FSI_IndexMaker userIndex, FSI_IndexMaker pathNameIndex) {
  g_fsiUserIndexMaker = userIndex;
  g_fsiPathNameIndexMaker = pathNameIndex;
}

FSI_Reader::FSI_Reader(const AXO_Object& parameters, const AXO_Object& lua)
    : m_parameters(parameters), m_lua(lua) {
  AXO_Object name = m_parameters.get("fsi");
  open(name.isEmpty() ? std::string() : AXO_Object_AsString(name));
}

FSI_Reader::~FSI_Reader() {
  // The path-name index first, then the user index, then the held values; the base closes the file.
  m_pathNameIndex.reset();
  m_userIndex.reset();
  m_lua.reset();
}

AXO_Lua* FSI_Reader::getLua() { return static_cast<AXO_Lua*>(m_lua.asType(kAxoLuaType)); }

FSI_IndexHelper* FSI_Reader::getUserIndex() {
  if (!m_userIndexTried) {
    // A failed open or build propagates and is tried again on the next call.
    if (g_fsiUserIndexMaker != nullptr) m_userIndex = g_fsiUserIndexMaker(*this);
    m_userIndexTried = true;
  }
  return m_userIndex.get();
}

FSI_IndexHelper* FSI_Reader::getPathNameIndex() {
  if (!m_pathNameIndexTried) {
    // A failed open or build propagates and is tried again on the next call.
    if (g_fsiPathNameIndexMaker != nullptr) m_pathNameIndex = g_fsiPathNameIndexMaker(*this);
    m_pathNameIndexTried = true;
  }
  return m_pathNameIndex.get();
}
