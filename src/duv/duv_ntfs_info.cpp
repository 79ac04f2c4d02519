// src/duv/duv_ntfs_info.cpp — NTFS scan options, target resolution and the scan file name.
#include "src/duv/duv_ntfs_info.h"

#include "src/duv/duv_ntfs_dacl.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "src/duv/duv_agentglobals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_error.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_host.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/xpk/xpk_win32.h"

namespace {

// Turns a scan target and an options dictionary into the fields the rest of a scan works from.
// `prepare` drives it: `resolveTarget` splits the target into server, root, resource and subPath,
// `scanFileName` builds the name from server, resource and the start time, and `readOptions`
// overwrites defaults with the options present. Root keeps the target's own spelling because it is
// used to reach the files, while server and resource are cleaned for use in a file name.
constexpr const char* kDuvNtfsInfoSource = "duv_ntfs_info";

// `line` is the caller's `__LINE__`, which tells the refusals apart; the message text is the same
// for all of them and relies on the "command" trace string that `resolveTarget` sets first.
[[noreturn]] void duvInfoUnsupported(int line) {
  throw XPK_Exception(kDuvNtfsInfoSource, line, "ScanError", "command", "Unsupported scan target %(command)s");
}

bool duvInfoIsSeparator(char c) { return c == '/' || c == '\\'; }

//! Splits at the given separators, skipping empty pieces.
std::vector<std::string> duvInfoPieces(const std::string& text, size_t from, bool backslashToo) {
  std::vector<std::string> pieces;
  std::string piece;
  // Running one step past the last character lets the end act as a separator, so a final piece
  // without a trailing slash is kept: "/a//b" gives "a" and "b".
  for (size_t i = from; i <= text.size(); ++i) {
    const bool end = i == text.size();
    if (end || text[i] == '/' || (backslashToo && text[i] == '\\')) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
      if (end) break;
    } else {
      piece.push_back(text[i]);
    }
  }
  return pieces;
}

//! What a file-name part may not hold: "/", "\", ":" (a stream sibling), NUL, C0 and C1
//! controls and DEL; each becomes "_".
std::string duvInfoNamePart(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // In UTF-8 the C1 controls are the two bytes C2 80 to C2 9F, so both are consumed for one "_";
    // testing single bytes would damage other multi-byte characters.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('_');
      ++i;
    } else if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') {
      out.push_back('_');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string duvInfoUpper(const std::string& text) {
  EPA_Unicode u;
  u.setUtf8(text.data(), static_cast<int>(text.size()));
  u.toUpper();
  return std::string(u.getUtf8());
}

// Returns whether the key is present; an absent key leaves `field` at its previous value, and any
// non-zero integer counts as true.
bool duvInfoFlag(const AXO_Object& options, const char* key, bool& field) {
  AXO_Object value;
  AXO_Dict_Find(options, AXO_String_New(key), value);
  if (value.isEmpty()) return false;
  field = AXO_Object_GetInt(value) != 0;
  return true;
}

std::string duvInfoComputerName() {
  std::string name;
  if (!plat::computerName(name)) {
    // Falls back to 50 when no error was recorded, since 0 means success in Win32.
    uint32_t code = plat::lastWinError();
    XPK_ThrowWin32Error(code != 0 ? code : 50, "GetComputerName");
  }
  return name;
}

}  // namespace





// The name is appended with no separator, so `buffer` must already end with one if it holds a
// folder. `scanFileName` needs the target and start time set before it.
void DUV_StorageScan_NTFS_Info::prepare(std::string& buffer, const AXO_Object& options, const std::string& target) {
  resolveTarget(target);
  startTime = static_cast<int64_t>(std::time(nullptr));
  buffer += scanFileName();
  readOptions(options);
}

void DUV_StorageScan_NTFS_Info::resolveTarget(const std::string& target) {
  XPK_Trace::addString("command", target.c_str());
  // Cleared because the code below appends to these fields; a second call would otherwise extend
  // the previous target.
  server.clear();
  root.clear();
  resource.clear();
  subPath = "/";
  isSmb = false;
  isVirtual = false;
  virtualEntry.reset();
  // A NUL would cut the root short where it reaches the system and scan another folder.
  if (target.find('\0') != std::string::npos) duvInfoUnsupported(__LINE__);

  // Needs a third character, so "//" alone falls through to the POSIX branch and means the root
  // folder.
  if (target.size() >= 3 && duvInfoIsSeparator(target[0]) && duvInfoIsSeparator(target[1])) {
    // UNC: the server runs to the next separator; an empty one ("\\\x") names none.
    if (duvInfoIsSeparator(target[2])) duvInfoUnsupported(__LINE__);
    std::vector<std::string> pieces = duvInfoPieces(target, 2, true);
    for (const std::string& p : pieces)
      if (p == "..") duvInfoUnsupported(__LINE__);
    if (pieces.size() < 2) duvInfoUnsupported(__LINE__);  // "\\srv" or "\\srv\": no share
    server = pieces[0];
    resource = pieces[1];
    root = "//" + server + "/" + pieces[1] + "/";
    for (size_t i = 2; i < pieces.size(); ++i) {
      const std::string& p = pieces[i];
      root += p + "/";
      // Can match only on the first pass, while resource is still the bare share: "C$" with "dir"
      // becomes "C~dir", whereas "C$" alone or "ADMIN$" with a folder keeps its "$".
      if (resource.size() == 2 && resource[1] == '$') resource.pop_back();
      resource += "~" + p;
      subPath += p + "/";
    }
    // Cleaned only after root was built from the raw pieces, so the share is still opened under
    // its real name.
    server = duvInfoNamePart(server);
    resource = duvInfoUpper(duvInfoNamePart(resource));
    isSmb = true;
    isVirtual = DUV_VirtualDrive(root, virtualEntry);
    return;
  }

  if (!target.empty() && target[0] == '/') {
    // A backslash is an ordinary character in a POSIX name, so "/a\b" is one folder: root "/a\b/",
    // resource "A_B".
    std::vector<std::string> pieces = duvInfoPieces(target, 0, false);
    for (const std::string& p : pieces)
      if (p == "..") duvInfoUnsupported(__LINE__);
    server = duvInfoNamePart(duvInfoComputerName());
    root = "/";
    for (size_t i = 0; i < pieces.size(); ++i) {
      root += pieces[i] + "/";
      if (i > 0) resource += "~";
      resource += pieces[i];
    }
    if (pieces.empty()) resource = "ROOT";
    resource = duvInfoUpper(duvInfoNamePart(resource));
    subPath = root;
    return;
  }
  duvInfoUnsupported(__LINE__);
}

std::string DUV_StorageScan_NTFS_Info::scanFileName() const {
  // Without the time, the same target gives the same name on every scan.
  if (EPA_InMemoryFile::isMemoryMode()) return server + "_" + resource + ".fsi";
  int t[6];
  plat::localTimeTupleFromSeconds(startTime, t);
  XPK_ASSERT(kDuvNtfsInfoSource, t[0] != 0);  // the local time could not be formed
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04i%02i%02i%02i%02i%02i.fsi", t[0], t[1], t[2], t[3], t[4], t[5]);
  return server + "_" + resource + "_" + stamp;
}

void DUV_StorageScan_NTFS_Info::readOptions(const AXO_Object& options) {
  if (options.isEmpty() || options.is(kAxoNoneType)) return;
  PyDict_SafeCast(options);
  duvInfoFlag(options, "junctions", junctions);
  duvInfoFlag(options, "msdoc", msdoc);
  duvInfoFlag(options, "users", users);
  duvInfoFlag(options, "links", links);
  duvInfoFlag(options, "streams", streams);
  // The option is the inverse of the field, so it goes through a local; when the key is absent,
  // `dacls` stays as it was.
  bool nodacls = false;
  if (duvInfoFlag(options, "nodacls", nodacls)) dacls = !nodacls;
  duvInfoFlag(options, "kelvo", kelvo);
  AXO_Object value;
  AXO_Dict_Find(options, AXO_String_New("delay"), value);
  if (!value.isEmpty()) delay = AXO_Object_GetInt(value);
  duvInfoFlag(options, "snapshot", snapshot);
  // Emptied before the look-up, as an empty value afterwards is what marks the key as absent.
  value.reset();
  AXO_Dict_Find(options, AXO_String_New("dontscan"), value);
  if (!value.isEmpty()) {
    // Presence alone switches this on, whatever the value.
    dontscan = true;
    dontscanName = AXO_Object_AsString(value);
  }
  duvInfoFlag(options, "singlefsi", singlefsi);
  duvInfoFlag(options, "linkstoauthor", linksToAuthor);
  value.reset();
  AXO_Dict_Find(options, AXO_String_New("mounts"), value);
  // A list or tuple is copied item by item and any other value becomes a list of one, so `mounts`
  // has one form for later readers.
  if (!value.isEmpty() && !value.is(kAxoNoneType)) {
    if (value.is(kAxoListType) || value.is(kAxoTupleType)) {
      const bool isList = value.is(kAxoListType);
      int32_t count = 0;
      if (isList) count = AXO_List_Size(value);
      else AXO_Tuple_Size(value, count);
      AXO_List_New(mounts, count > 0 ? count : 1);
      for (int32_t i = 0; i < count; ++i) {
        AXO_Object item;
        if (isList) AXO_List_GetItem(value, i, item);
        else AXO_Tuple_GetItem(value, i, item);
        AXO_List_Append(mounts, item);
      }
    } else {
      AXO_List_New(mounts, 1);
      AXO_List_Append(mounts, value);
    }
    // UNC mounts are devices of their own: entered as given, in the scan's "/" form.
    for (int32_t i = 0, n = AXO_List_Size(mounts); i < n; ++i) {
      AXO_Object item;
      AXO_List_GetItem(mounts, i, item);
      std::string text = AXO_Object_AsString(item);
      // The length test comes first so that `text[1]` exists. A local mount such as "/mnt/x" is
      // skipped here but stays in `mounts`.
      if (text.size() < 2 || !duvInfoIsSeparator(text[0]) || !duvInfoIsSeparator(text[1])) continue;
      for (char& c : text)
        if (c == '\\') c = '/';
      // "\\srv\a" is entered as "//srv/a", both key and value; the item in `mounts` keeps its
      // original spelling, and no trailing "/" is added.
      AXO_Object key = AXO_String_New(text);
      AXO_Dict_SetItem(mountPoints, key, key);
    }
  }
}
