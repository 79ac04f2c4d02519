// src/duv/duv_ntfs_dacl.cpp — permission entries from descriptors and from a filer's UNIX
// answer, and their rows (the forms are in duv_ntfs_dacl.h).
#include "src/duv/duv_ntfs_dacl.h"

#include <cstring>
#include <vector>

#include "xpl/axo/builtins/axo_builtin_fs.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/platform/plat_filerpipe.h"
#include "xpl/platform/plat_security.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_win32.h"

namespace {

constexpr const char* kDuvDaclSource = "duv_ntfs_dacl";
constexpr int kDuvDaclBlockBytes = 4096;
constexpr int kDuvDaclInterval = 100;

// Generic rights and the file mapping (MapGenericMask).
constexpr uint32_t kDuvGenericRead = 0x80000000, kDuvGenericWrite = 0x40000000, kDuvGenericExecute = 0x20000000,
                   kDuvGenericAll = 0x10000000;
constexpr uint32_t kDuvFileGenericRead = 0x120089, kDuvFileGenericWrite = 0x120116,
                   kDuvFileGenericExecute = 0x1200A0, kDuvFileAllAccess = 0x1F01FF;

// UNIX mode bits as access masks.
constexpr uint32_t kDuvUnixRead = 0x20089, kDuvUnixWrite = 0xD0156, kDuvUnixExecute = 0x20;

// The filer exchange.
constexpr uint16_t kDuvFilerRequestCode = 107;
constexpr size_t kDuvFilerRequestBytes = 522;
constexpr size_t kDuvFilerTextUnits = 260;  //!< UTF-16 units of the request text, NUL included
constexpr size_t kDuvFilerReplyBytes = 16000;
constexpr size_t kDuvFilerOwnerAt = 400, kDuvFilerGroupAt = 404, kDuvFilerFlagsAt = 411, kDuvFilerModeAt = 412;
constexpr size_t kDuvFilerMinReplyBytes = 416;  //!< up to the end of the mode
constexpr uint8_t kDuvFilerNoUnixAnswer = 0x08;
constexpr size_t kDuvFilerMaxPathChars = 260;
constexpr size_t kDuvPipeNameChars = 511;

struct DuvMaskName {
  const char* shortName;
  const char* longName;
  uint32_t bit;
};
// ORDER ACEMASK: the AceMask column's names, in bit order of the column.
constexpr DuvMaskName kDuvMaskNames[] = {
    {"Ex", "Execute File", 0x20},
    {"Rd", "Read Data", 0x1},
    {"Ra", "Read Attributes", 0x80},
    {"Rx", "Read Extended Attributes", 0x8},
    {"Wd", "Write Data", 0x2},
    {"Ad", "Append Data", 0x4},
    {"Wa", "Write Attributes", 0x100},
    {"Wx", "Write Extended Attributes", 0x10},
    {"Ds", "Delete Subfolders and Files", 0x40},
    {"De", "Delete", 0x10000},
    {"Rp", "Read Permissions", 0x20000},
    {"Wp", "Change Permissions", 0x40000},
    {"To", "Take Ownership", 0x80000},
};

bool duvDaclRemote() { return XPK_Edition() == XPK_EditionKind::remote_scanner; }

AXO_Object duvDaclInt(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

void duvDaclSet(const AXO_Object& dict, const char* key, int64_t value) {
  AXO_Dict_SetItem(dict, AXO_String_New(key), duvDaclInt(value));
}

uint32_t duvMapGeneric(uint32_t mask) {
  if (mask & kDuvGenericRead) mask |= kDuvFileGenericRead;
  if (mask & kDuvGenericWrite) mask |= kDuvFileGenericWrite;
  if (mask & kDuvGenericExecute) mask |= kDuvFileGenericExecute;
  if (mask & kDuvGenericAll) mask |= kDuvFileAllAccess;
  return mask & ~(kDuvGenericRead | kDuvGenericWrite | kDuvGenericExecute | kDuvGenericAll);
}

AXO_Object duvFlagsOf(uint8_t flags) {
  AXO_Object dict;
  AXO_Dict_New(dict);
  if (flags & plat::kAceContainerInherit) duvDaclSet(dict, "CI", 2);
  if (flags & plat::kAceObjectInherit) duvDaclSet(dict, "OI", 1);
  if (flags & plat::kAceNoPropagate) duvDaclSet(dict, "NP", 4);
  if (flags & plat::kAceInheritOnly) duvDaclSet(dict, "IO", 8);
  if (duvDaclRemote()) {
    // Without the sixth item the remote scanner keeps inheritance in the flags.
    if (flags & plat::kAceInherited) duvDaclSet(dict, "ID", 16);
    if (flags & plat::kAceSuccessfulAccess) duvDaclSet(dict, "SA", 64);
    if (flags & plat::kAceFailedAccess) duvDaclSet(dict, "FA", 128);
  }
  return dict;
}

void duvAppendEntry(const AXO_Object& list, const char* type, const AXO_Object& flags, uint32_t mask,
                    const std::string& sid, const AXO_Object& control, bool inherited) {
  AXO_Object entry;
  AXO_Tuple_New(entry);
  AXO_Tuple_Append(AXO_String_New(type), entry);
  AXO_Tuple_Append(flags, entry);
  AXO_Tuple_Append(duvDaclInt(mask), entry);
  AXO_Tuple_Append(AXO_String_New(sid), entry);
  AXO_Tuple_Append(control, entry);
  if (!duvDaclRemote()) AXO_Tuple_Append(AXO_String_New(inherited ? "Y" : "N"), entry);
  AXO_List_Append(list, entry);
}

[[noreturn]] void duvDaclRaise(int line, const char* type, const char* message) {
  throw XPK_Exception(kDuvDaclSource, line, type, "", message);
}

//! UTF-16 units of file-name bytes; a byte that is not part of valid UTF-8 is U+DC00 + byte.
void duvUtf16Of(const std::string& bytes, std::u16string& out) {
  out.clear();
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (b < 0x80) cp = b, n = 1;
    else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, n = 2;
    else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, n = 3;
    else if ((b & 0xF8) == 0xF0) cp = b & 0x07, n = 4;
    bool ok = n > 0 && i + n <= bytes.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      else cp = cp << 6 | (c & 0x3F);
    }
    if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out.push_back(static_cast<char16_t>(0xDC00 + b));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
}

//! Characters of UTF-16 text: a surrogate pair is one, every other unit (escapes too) one.
size_t duvCharCount(const std::u16string& units) {
  size_t count = units.size();
  for (size_t i = 0; i + 1 < units.size(); ++i)
    if (units[i] >= 0xD800 && units[i] < 0xDC00 && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      --count;
      ++i;
    }
  return count;
}

std::string duvPrincipal(char prefix, const uint32_t* id, const std::string& server) {
  std::string text(1, prefix);
  text += "-1";
  if (id != nullptr) text += "-" + std::to_string(*id);
  if (!server.empty()) text += "+" + server;
  return text;
}

uint32_t duvUnixMask(uint32_t bits3) {
  uint32_t mask = 0;
  if (bits3 & 4) mask |= kDuvUnixRead;
  if (bits3 & 2) mask |= kDuvUnixWrite;
  if (bits3 & 1) mask |= kDuvUnixExecute;
  return mask;
}

uint32_t duvLe32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

//! Asks the filer; true with `entries` set when it answered UNIX security for the path.
bool duvAskFiler(plat::FilerPipe& pipe, const std::u16string& units, const std::string& server, AXO_Object& entries) {
  // "\\?\UNC\filer\share\dir" is sent as "\\filer\share\dir\"; the scan's "//filer/share/dir"
  // form gives the same text.
  std::u16string text;
  const std::u16string longPrefix = u"\\\\?\\UNC\\";
  if (units.compare(0, longPrefix.size(), longPrefix) == 0) {
    text = u"\\" + units.substr(7);
  } else {
    text = units;
    for (char16_t& u : text)
      if (u == u'/') u = u'\\';
  }
  if (text.empty() || text.back() != u'\\') text += u'\\';
  if (text.size() + 1 > kDuvFilerTextUnits)
    duvDaclRaise(__LINE__, "RuntimeError", "Path too deep for NetApp APIs...");
  uint8_t request[kDuvFilerRequestBytes] = {};
  request[0] = kDuvFilerRequestCode & 0xFF;
  request[1] = kDuvFilerRequestCode >> 8;
  for (size_t i = 0; i < text.size(); ++i) {
    request[2 + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    request[3 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
  }
  std::vector<uint8_t> reply(kDuvFilerReplyBytes);
  size_t received = 0;
  if (pipe.transact(request, sizeof request, reply.data(), reply.size(), received)) return false;
  // A short reply has no UNIX fields: reading them would take stale bytes.
  if (received < kDuvFilerMinReplyBytes) return false;
  if (reply[kDuvFilerFlagsAt] & kDuvFilerNoUnixAnswer) return false;
  const uint32_t owner = duvLe32(&reply[kDuvFilerOwnerAt]);
  const uint32_t group = duvLe32(&reply[kDuvFilerGroupAt]);
  const uint32_t mode = duvLe32(&reply[kDuvFilerModeAt]);
  AXO_List_New(entries);
  AXO_Object control;
  AXO_Dict_New(control);
  duvDaclSet(control, "S", 0);
  auto flags = [] {
    AXO_Object dict;
    AXO_Dict_New(dict);
    duvDaclSet(dict, "OI", 1);
    duvDaclSet(dict, "IO", 8);
    return dict;
  };
  if (mode & 0700) duvAppendEntry(entries, "A", flags(), duvUnixMask(mode >> 6 & 7), duvPrincipal('U', &owner, server), control, false);
  if (mode & 070) duvAppendEntry(entries, "A", flags(), duvUnixMask(mode >> 3 & 7), duvPrincipal('G', &group, server), control, false);
  if (mode & 07) duvAppendEntry(entries, "A", flags(), duvUnixMask(mode & 7), duvPrincipal('O', nullptr, server), control, false);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------------------------

bool DUV_StorageScan_NTFS::decodeDacl(AXO_Object& result, const plat::SecurityDescriptor* descriptor) {
  AXO_List_New(result);
  AXO_Object control;
  AXO_Dict_New(control);
  if (descriptor != nullptr) {
    if (descriptor->control & plat::kSeDaclProtected) duvDaclSet(control, "P", 0x1000);
    if (descriptor->control & plat::kSeDaclAutoInherited) duvDaclSet(control, "I", 0x400);
  }
  auto both = [] {
    AXO_Object dict;
    AXO_Dict_New(dict);
    duvDaclSet(dict, "CI", 2);
    duvDaclSet(dict, "OI", 1);
    return dict;
  };
  if (descriptor == nullptr || !descriptor->daclPresent || !descriptor->dacl) {
    duvDaclSet(control, "N", 0);
    duvAppendEntry(result, "A", both(), kDuvFileAllAccess, "S-1-1-0", control, false);
    return true;
  }
  const plat::Acl& dacl = *descriptor->dacl;
  if (dacl.aces.empty()) {
    duvDaclSet(control, "E", 0);
    duvAppendEntry(result, "A", both(), 0, "S-1-0-0", control, false);
    return true;
  }
  // An entry of another kind (an object or an audit entry) makes the whole list untrue: the
  // descriptor gives no entries and the caller records the failure.
  for (const plat::Ace& ace : dacl.aces)
    if (ace.type != plat::kAceAccessAllowed && ace.type != plat::kAceAccessDenied)
      duvDaclRaise(__LINE__, "RuntimeError", "Unexpected AceType");
  for (const plat::Ace& ace : dacl.aces) {
    duvAppendEntry(result, ace.type == plat::kAceAccessAllowed ? "A" : "D", duvFlagsOf(ace.flags),
                   duvMapGeneric(ace.mask), plat::sidToText(ace.trustee), control,
                   (ace.flags & plat::kAceInherited) != 0);
  }
  return true;
}

bool DUV_StorageScan_NTFS::decodeDacl(AXO_Object& result, const uint8_t* data, size_t size) {
  if (data == nullptr) return decodeDacl(result, static_cast<const plat::SecurityDescriptor*>(nullptr));
  plat::SecurityDescriptor sd;
  if (plat::SysError e = plat::parseSecurityDescriptor(data, size, sd, "GetSecurityDescriptorControl"))
    XPK_ThrowWin32Error(e.code, e.api);
  return decodeDacl(result, &sd);
}

void DUV_StorageScan_NTFS::readPathSecurity(AXO_Object& result, const AXO_Object& path, const AXO_Object& wanted,
                                            plat::FilerPipe* pipe, const std::string& serverName) {
  std::string name;
  AXO_PathToUnicode(name, path);
  if (pipe != nullptr) {
    std::u16string units;
    duvUtf16Of(name, units);
    if (duvCharCount(units) >= kDuvFilerMaxPathChars)
      duvDaclRaise(__LINE__, "RuntimeError", "Path too deep for NetApp APIs...");
    AXO_Object entries;
    if (duvAskFiler(*pipe, units, serverName, entries)) {
      AXO_Dict_New(result);
      AXO_Dict_SetItem(result, AXO_String_New("dacl"), entries);
      return;
    }
  }
  uint32_t parts = 0;
  bool wantsDacl = false;
  if (!wanted.isEmpty()) {
    AXO_Iterator it(wanted, false);
    while (it.position() < it.end()) {
      it.next();
      if (!it.item().is(kAxoStringType)) continue;
      // "sacl" would enable SeSecurityPrivilege first; Linux keeps no SACL to read.
      const uint32_t bit = plat::securityPartBit(it.item().cString());
      parts |= bit;
      if (bit == plat::kSecurityDacl) wantsDacl = true;
    }
  }
  plat::SecurityDescriptor sd;
  plat::SysError error;
  if (plat::isSmbPath(name)) {
    plat::SmbContext* context = plat::SmbContext::forThread(error);
    if (context != nullptr) error = context->security(name, sd);
  } else {
    error = plat::getPathSecurity(name, parts, sd);
  }
  if (error) XPK_ThrowWin32Error(error.code, "GetFileSecurity");
  AXO_Dict_New(result);
  if (wantsDacl) {
    AXO_Object entries;
    decodeDacl(entries, &sd);
    AXO_Dict_SetItem(result, AXO_String_New("dacl"), entries);
  }
}

size_t DUV_StorageScan_NTFS::pathCharacters(const std::string& path) {
  std::u16string units;
  duvUtf16Of(path, units);
  return duvCharCount(units);
}

std::string DUV_StorageScan_NTFS::netAppPipeName(const std::string& uncPath) {
  std::string name = uncPath.substr(0, kDuvPipeNameChars);
  const size_t end = name.find_first_of("\\/", 2);
  if (end != std::string::npos) name.resize(end);
  for (size_t i = 0; i < name.size() && i < 2; ++i)
    if (name[i] == '/') name[i] = '\\';
  return name + "\\PIPE\\NETAPPSVC";
}

// ---------------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------------

DUV_StorageScan_NTFS::DaclTable::DaclTable(Kind kind) : m_kind(kind) {}
DUV_StorageScan_NTFS::DaclTable::~DaclTable() = default;

void DUV_StorageScan_NTFS::DaclTable::create(SMF_Writer& writer) {
  const bool remote = duvDaclRemote();
  m_inheritedColumn = m_kind != Kind::kShare && !remote;
  const char* name = m_kind == Kind::kPath ? "PathDACL" : m_kind == Kind::kShare ? "ShareDACL" : "SharePathDACL";
  if (m_kind == Kind::kPath) m_path.connect(m_table, "Path", nullptr, "S");
  else m_share.connect(m_table, "Share", "Share", "S");
  m_control.connect(m_table, "AceControl", "AceControl", "S");
  m_control.defineFlag("P", "Protected");
  m_control.defineFlag("I", "Inherited");
  m_control.defineFlag("E", "Empty");
  m_control.defineFlag("N", "Null");
  m_control.defineFlag("S", "Synthetic");
  m_count.connect(m_table, "AceCount", "AceCount", "M");
  m_order.connect(m_table, "AceOrder", "AceOrder", "M");
  m_type.connect(m_table, "AceType", "AceType", "D");
  if (m_inheritedColumn) m_inherited.connect(m_table, "AceInherited", "AceInherited", "D");
  if (m_kind != Kind::kShare) {
    m_flags.connect(m_table, "AceFlags", "AceFlags", "D");
    m_flags.defineFlag("CI", "CONTAINER_INHERIT");
    m_flags.defineFlag("OI", "OBJECT_INHERIT");
    m_flags.defineFlag("NP", "NO_PROPAGATE");
    m_flags.defineFlag("IO", "INHERIT_ONLY");
    if (remote) {
      m_flags.defineFlag("ID", "INHERITED");
      m_flags.defineFlag("SA", "AUDIT_SUCCESS");
      m_flags.defineFlag("FA", "AUDIT_FAILURE");
    }
  }
  m_mask.connect(m_table, "AceMask", "AceMask", "S");
  for (const DuvMaskName& n : kDuvMaskNames) m_mask.defineFlag(n.shortName, n.longName);
  m_sid.connect(m_table, "AceSID", "AceSID", "D");
  m_table.connect(writer, name, kDuvDaclBlockBytes, kDuvDaclInterval);
}

namespace {

//! The keys of a dictionary item of an entry, as flag names.
std::vector<std::string> duvNamesOf(const AXO_Object& dict) {
  std::vector<std::string> names;
  if (!dict.is(kAxoDictType)) duvDaclRaise(__LINE__, "TypeError", "A permission entry's flags must be a dictionary");
  AXO_Iterator it(dict, false);
  while (it.position() < it.end()) {
    it.next();
    AXO_Object key;
    it.getKey(key);
    names.emplace_back(key.cString());
  }
  return names;
}

}  // namespace

void DUV_StorageScan_NTFS::DaclTable::write(int32_t folderNumber, const std::string& share, const AXO_Object& entries,
                                            const std::string& server) {
  if (!entries.is(kAxoListType)) duvDaclRaise(__LINE__, "TypeError", "Permission entries must be a list");
  const int32_t count = AXO_List_Size(entries);
  const int32_t items = duvDaclRemote() ? 5 : 6;
  for (int32_t k = 0; k < count; ++k) {
    AXO_Object entry;
    AXO_List_GetItem(entries, k, entry);
    int32_t size = 0;
    if (entry.is(kAxoTupleType)) AXO_Tuple_Size(entry, size);
    if (size < items) duvDaclRaise(__LINE__, "TypeError", "A permission entry must be a tuple of its items");
    AXO_Object flags, control;
    std::string type, sid, inherited;
    int64_t mask = 0;
    AXO_Tuple_GetString(entry, 0, type);
    AXO_Tuple_GetItem(entry, 1, flags);
    AXO_Tuple_GetInt64(mask, entry, 2);
    AXO_Tuple_GetString(entry, 3, sid);
    AXO_Tuple_GetItem(entry, 4, control);
    if (m_kind == Kind::kPath) m_path.set(folderNumber);
    else m_share.set(share.c_str());
    m_count.set(count);
    m_order.set(k + 1);
    m_type.set(type.c_str());
    if (m_inheritedColumn) {
      AXO_Tuple_GetString(entry, 5, inherited);
      m_inherited.set(inherited.c_str());
    }
    if (m_kind != Kind::kShare) m_flags.setNames(duvNamesOf(flags));
    m_control.setNames(duvNamesOf(control));
    m_mask.clearAll();
    for (const DuvMaskName& n : kDuvMaskNames)
      if (static_cast<uint32_t>(mask) & n.bit) m_mask.setByName(n.shortName);
    if (sid.compare(0, 8, "S-1-5-32") == 0) sid += "+" + server;
    m_sid.set(sid.c_str());
    m_table.append();
  }
}

void DUV_StorageScan_NTFS::Path::writeDacl(int32_t folderNumber, const AXO_Object& entries) {
  XPK_ASSERT(kDuvDaclSource, m_dacl != nullptr);  // createTables comes first
  m_dacl->write(folderNumber, "", entries, m_options.server);
}

void DUV_StorageScan_NTFS_Info::createSystemTables(SMF_Writer& writer) {
  m_shareDacl = std::make_unique<DUV_StorageScan_NTFS::DaclTable>(DUV_StorageScan_NTFS::DaclTable::Kind::kShare);
  m_shareDacl->create(writer);
  m_sharePathDacl =
      std::make_unique<DUV_StorageScan_NTFS::DaclTable>(DUV_StorageScan_NTFS::DaclTable::Kind::kSharePath);
  m_sharePathDacl->create(writer);
}

void DUV_StorageScan_NTFS_Info::writeShareDacl(const std::string& share, const AXO_Object& entries) {
  XPK_ASSERT(kDuvDaclSource, m_shareDacl != nullptr);  // createSystemTables comes first
  m_shareDacl->write(0, share, entries, server);
}

void DUV_StorageScan_NTFS_Info::writeSharePathDacl(const std::string& share, const AXO_Object& entries) {
  XPK_ASSERT(kDuvDaclSource, m_sharePathDacl != nullptr);
  m_sharePathDacl->write(0, share, entries, server);
}
