// nwsim/nwsim_model.h — the simulated servers as the fixtures describe them (internal).
//
// One NWSimServer per "<SERVER>.json": its directory (schema and objects), its volumes with their
// folder trees, the faults to inject and the reply limits. Loaded once per server name, then read
// only (fault counters aside, which the library's lock guards).
#pragma once
#ifndef NWSIM_INTERNAL
#error "nwsim_model.h is internal to nwsim"
#endif
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nwsim/nwsim.h"

//! One attribute value. DN and class names and strings in `text`; an ACL entry as (text =
//! protected attribute, subject, number = privileges); numbers in `number`.
struct NWSimValue {
  std::string text;
  std::string subject;
  int64_t number = 0;
};

struct NWSimAttr {
  std::string name;
  uint32_t syntax = 0;
  std::vector<NWSimValue> values;
};

struct NWSimAttrDef {
  std::string name;
  uint32_t syntax = 0;
  uint32_t flags = 0;
};

struct NWSimObject {
  uint32_t id = 0;
  std::string name;              //!< full typeless name, leaf first, no leading dot
  std::vector<NWSimAttr> attrs;  //!< in the fixture's order: classes, equivalents, members, ACLs, extras
};

struct NWSimTrustee {
  uint32_t id = 0;
  uint16_t rights = 0;
};

struct NWSimEntry {
  std::string name;      //!< long name
  std::string dosName;   //!< name in the DOS name space
  bool isFolder = false;
  uint32_t attributes = 0;
  uint32_t size = 0;
  uint32_t space = 0;
  uint32_t created = 0, modified = 0, archived = 0;  //!< DOS time low, DOS date high
  uint16_t accessed = 0;                               //!< DOS date
  uint32_t creator = 0, modifier = 0, archiver = 0;
  uint16_t irf = 0xFFFF;
  uint32_t nameSpace = NW_NS_LONG;
  std::vector<NWSimTrustee> trustees;
  std::vector<NW_LIMIT_ENTRY> limits;
  std::vector<NWSimEntry> entries;  //!< folders and files in listing order
  NWSimEntry* parent = nullptr;
};

struct NWSimVolume {
  std::string name;
  uint32_t number = 0;
  std::vector<uint8_t> nameSpaces;
  NWVolExtendedInfo info{};
  NWSimEntry root;
  std::string mapped;  //!< a local folder the client maps to this volume ("" none)
  bool hasNameSpace(uint8_t ns) const {
    for (uint8_t n : nameSpaces) if (n == ns) return true;
    return false;
  }
};

struct NWSimFault {
  std::string call;
  std::string match;     //!< compared ignoring case with the call's subject text
  bool hasMatch = false;
  int32_t result = 0;
  int times = -1;        //!< how often it fires; -1 always
  int fired = 0;
};

//! A loaded module (fixture "nlms").
struct NWSimNlm {
  uint32_t number = 0;
  std::string file, name, text;
  uint32_t major = 0, minor = 0, revision = 0;
};

struct NWSimServer {
  std::string name;
  bool ds = true;
  std::string tree;      //!< as NWIsDSServer answers it, padding included
  std::string dn;        //!< full typeless name of the server object
  int32_t auth = 0;
  std::vector<NWSimAttrDef> schema;
  std::vector<NWSimObject> objects;
  std::unordered_map<std::string, size_t> byName;  //!< lower-cased full name -> object
  std::unordered_map<uint32_t, size_t> byId;
  std::vector<std::unique_ptr<NWSimVolume>> volumes;
  std::vector<NWSimFault> faults;
  int valuesPerReply = 0;  //!< 0: only the buffer size cuts a reply
  int dirHandles = 255;
  // The remote scanner's keys.
  std::vector<std::string> trees;  //!< tree names a scan finds, in order
  std::vector<NWSimNlm> nlms;      //!< loaded modules, in load order
};

//! Loads and checks one fixture file. On failure answers null and the reason in `error`
//! ("<file>: <json path>: <what>").
std::unique_ptr<NWSimServer> NWSim_LoadFixture(const std::string& path, std::string& error);
//! The same over a fixture's text; `file` names it in the errors.
std::unique_ptr<NWSimServer> NWSim_LoadFixtureText(const std::string& body, const std::string& file, std::string& error);

//! ASCII lower case (names compare ignoring case).
std::string NWSim_Lower(const std::string& text);
//! The special names in their own spelling ("[Root]", "[Public]", ...); others unchanged.
std::string NWSim_SpecialSpelling(const std::string& name);
//! Packs "YYYY-MM-DDTHH:MM:SS" (DOS time low, date high) or "YYYY-MM-DD" (date only); false
//! when the text is not such a stamp or lies outside 1980..2107.
bool NWSim_PackStamp(const std::string& text, bool dateOnly, uint32_t& out);
