// xpl/axo/builtins/axo_builtin_fs.cpp — fs: argument checks, path and name conversion, and the result
// values of each command over the file-system and security layers.
#include "xpl/axo/builtins/axo_builtin_fs.h"

#include "xpl/axo/object/axo_dirtyutf16.h"
#include "xpl/xpk/xpk_edition.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_error.h"
#include "xpl/platform/plat_findrecord.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_shelllink.h"
#include "xpl/platform/plat_volume.h"
#include "xpl/platform/plat_privilege.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_sddl.h"
#include "xpl/platform/plat_accounts.h"
#include "xpl/platform/plat_security.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/xpk/xpk_win32.h"

namespace {

// Carries out the script builtin fs, whose first argument names a command and whose other
// arguments belong to that command. AXO_Builtin_fs picks the handler, which checks its arguments,
// turns script paths into file-name bytes through AXO_PathToUnicode, calls the platform layer and
// builds the script result. Names going back to the script pass through nameOf, whose results
// AXO_PathItemToFileName can read again. Platform errors mostly become exceptions in raiseIf,
// while the listing commands do not report a failed listing as an error. The handlers keep no
// state of their own between calls.
constexpr const char* kAxoBuiltinFsSource = "axo_builtin_fs";

//! Windows keeps environment values below this many UTF-16 units.
constexpr size_t kEnvValueLimit = 32767;

// Does nothing for an error value that tests false, so a handler can wrap a platform call directly
// and go on to its result. Otherwise the code and the name of the failing call go into the
// exception.
void raiseIf(const plat::SysError& error) {
  if (error) XPK_ThrowWin32Error(error.code, error.api);
}

//! The shortcut's failures use their own message form.
void raiseShortcutError(const plat::SysError& error) {
  std::string decode;
  XPK_FormatSystemMessage(decode, error.code);
  std::string number = std::to_string(error.code);
  AXO_Raise(kAxoBuiltinFsSource, __LINE__, "RuntimeError", "errno,decode", "$api [Errno $errno] $decode",
            "%(api)s [Errno %(errno)s] %(decode)s",
            {AXO_ErrorValue::ofText("api", error.api), AXO_ErrorValue::ofText("errno", number.c_str()),
             AXO_ErrorValue::ofText("decode", decode.c_str())});
}

std::string textToFileName(std::string_view text) {
  // The buffer starts at the length of the text, on the rule that a file name never needs more
  // bytes than its UTF-8 text. The loop converts as far as it can, copies one byte that would not
  // convert, and resumes behind it; the final resize cuts the buffer to what was written.
  std::string out(text.size(), '\0');
  const char* src = text.data();
  const char* end = text.data() + text.size();
  char* dst = out.data();
  // Text that is not clean UTF-8 keeps its bytes: stopping there would name another file.
  while (EPA_Utf8ToFileName(src, end, dst, out.data() + out.size()) != kEpaConvOk && src < end) *dst++ = *src++;
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}


// Turns file-name bytes into the value a script sees, and is the counterpart of
// AXO_PathItemToFileName. Outside the later revision an unclean name also becomes plain text, so
// there the original bytes may not come back from it.
AXO_Object nameOf(std::string_view bytes) {
  // The agent's names that are no clean text travel as dirty values, which give the bytes back.
  if (XPK_IsLaterRevision() && !AXO_FileName_IsClean(bytes)) {
    AXO_Object dirty;
    AXO_DirtyUTF16_FromFileName(dirty, bytes);
    return dirty;
  }
  std::string text;
  AXO_FileNameToText(text, bytes);
  return AXO_String_New(text);
}

AXO_Object intOf(int64_t value) {
  AXO_Object o;
  AXO_Int_Set64(o, value);
  return o;
}

// Gives local time as six integers, the same length and item type that timeOfTuple asks for, so a
// time read from a listing can be handed to set_times.
AXO_Object timeTuple(int64_t ns) {
  int parts[6];
  plat::localTimeTuple(ns, parts);
  AXO_Tuple t;
  for (int p : parts) t.appendInt(p);
  return t.getObject();
}

bool isSequence(const AXO_Object& v) { return v.is(kAxoListType) || v.is(kAxoTupleType); }

//! The path items of a list or tuple as file-name bytes (non-strings as empty parts).
std::vector<std::string> pathParts(const AXO_Object& path) {
  std::vector<std::string> parts;
  // Whatever is not a list is cast to a tuple without a further test, so callers must have passed
  // the value through isSequence first.
  int32_t n = path.is(kAxoListType) ? static_cast<AXO_ListType*>(path.get())->count()
                                    : static_cast<AXO_TupleType*>(path.get())->count();
  parts.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    AXO_Type* item = path.is(kAxoListType) ? static_cast<AXO_ListType*>(path.get())->itemAt(i)
                                           : static_cast<AXO_TupleType*>(path.get())->itemAt(i);
    // A missing item or one of another type still takes its place as an empty part, so the later
    // parts keep their positions.
    parts.push_back(item != nullptr ? AXO_PathItemToFileName(AXO_Object(item)) : std::string());
  }
  return parts;
}

std::string pathArg(const AXO_Tuple& args, int32_t index) {
  std::string out;
  AXO_PathToUnicode(out, args.get(index));
  return out;
}

//! The label of a command's argument errors: "fs(<command>)".
std::string label(const char* command) { return std::string("fs(") + command + ")"; }

// The format covers the whole argument tuple, including the command name. That is why each one
// starts with s and why a command's own first argument has index 1.
void check(const AXO_Tuple& args, const char* format, const char* command) {
  AXO_Tuple_CheckArgs(args, format, label(command).c_str());
}

// ---- Listings ---------------------------------------------------------------------------------

void lsFiles(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so", "ls_files");
  AXO_List list;
  for (const plat::ListedFile& f : plat::listFiles(pathArg(args, 1))) {
    // One entry is (name, size, modification time), with the time itself a tuple of six integers.
    AXO_Tuple entry;
    entry.append(nameOf(f.name));
    entry.appendInt(static_cast<int64_t>(f.size));
    entry.append(timeTuple(f.modifiedNs));
    list.append(entry.getObject());
  }
  result = list.getObject();
}

void lsPaths(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so", "ls_paths");
  AXO_List list;
  for (const std::string& name : plat::listFolders(pathArg(args, 1))) list.append(nameOf(name));
  result = list.getObject();
}

bool endsWithLnk(std::string_view name) {
  // Without this test, size minus 4 would wrap around for a short name and substr would throw.
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  // Setting bit 0x20 folds ASCII capitals: L is 0x4c and becomes 0x6c, l. So ".LNK" matches as
  // well, without a call that depends on the locale.
  return tail[0] == '.' && (tail[1] | 0x20) == 'l' && (tail[2] | 0x20) == 'n' && (tail[3] | 0x20) == 'k';
}

void lsDetails(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so|o", "ls_details");
  AXO_Object path = args.get(1);
  // This command takes only a list or tuple, although pathArg would accept a single text for the
  // others. An empty value has no type name, hence the "NULL" for the message.
  if (!isSequence(path)) AXO_RaiseWrongType(kAxoListType, path.typeName() != nullptr ? path.typeName() : "NULL");
  int64_t resolveLinks = 0;
  AXO_Object options = args.get(2);
  if (options.is(kAxoDictType)) AXO_Dict_GetInt64Default(options, AXO_String_New("resolve_links"), resolveLinks, 0);

  std::string joined = plat::joinPath(pathParts(path));
  // The joined path still carries the search pattern, so it has to be split before the folder can
  // be read. The folder part is used again below to build the full path of single entries.
  std::string folder, pattern;
  plat::splitPattern(joined, folder, pattern);

  // Each entry lands in exactly one group: paths for ordinary folders, hard for folders that are
  // reparse points, soft for shortcuts whose target was read, and files for the rest. Only entries
  // in files get a size, and only those in soft get a target. All four groups are returned even
  // when empty, so a script can read them without testing for the key.
  AXO_Dictionary files, paths, hard, soft;
  // One key string per detail, made once per call rather than per entry.
  const AXO_Object kCreated = AXO_String_New("created"), kModified = AXO_String_New("modified"),
                   kAccessed = AXO_String_New("accessed"), kSize = AXO_String_New("size"), kOffline = AXO_String_New("is_offline"),
                   kTarget = AXO_String_New("target");
  std::string linkPath;
  // A folder that cannot be read lists nothing, as a search that cannot start.
  (void)plat::listFolder(folder, pattern, [&](const plat::DirEntry& e) {
    AXO_Dictionary details;
    details.set(kCreated, timeTuple(e.times.createdNs));
    details.set(kModified, timeTuple(e.times.modifiedNs));
    details.set(kAccessed, timeTuple(e.times.accessedNs));
    AXO_Object name = nameOf(e.name);
    // A shortcut is a symbolic link named "*.lnk": a file, whatever it points to.
    bool shortcut = e.isSymlink && endsWithLnk(e.name);
    // A link named "*.lnk" that points to a folder may count as a folder itself, so it is held
    // back here to reach the shortcut handling below.
    if (e.isFolder() && !shortcut) {
      (e.isReparsePoint() ? hard : paths).set(name, details.getObject());
      return true;
    }
    if (resolveLinks != 0 && shortcut) {
      linkPath.assign(folder).append("/").append(e.name);
      // A link whose target cannot be read is not dropped: it falls through and is listed among
      // the files. The same happens when links are not to be resolved.
      if (std::optional<std::string> target = plat::readLinkTarget(linkPath)) {
        details.set(kTarget, nameOf(*target));
        soft.set(name, details.getObject());
        return true;
      }
    }
    // A real shortcut file (copied from Windows): its target from the link's own data.
    if (resolveLinks != 0 && !e.isSymlink && !e.isFolder() && endsWithLnk(e.name)) {
      linkPath.assign(folder).append("/").append(e.name);
      std::string target;
      bool accessKept = true;
      // An error value tests false on success, so the negation means that the link was read. An
      // empty target is as good as none and leaves the entry among the files.
      if (!plat::readShellLink(linkPath, target, accessKept) && !target.empty()) {
        details.set(kTarget, nameOf(target));
        soft.set(name, details.getObject());
        return true;
      }
    }
    details.set(kSize, intOf(static_cast<int64_t>(e.size)));
    // Linux keeps no offline state; Samba stores the attribute (user.DOSATTRIB).
    bool offline = (e.attributes & plat::kAttrOffline) != 0;
    // The stored attribute costs an extra read for each file, so it is looked up only when the
    // directory entry does not already say offline.
    if (!offline) {
      linkPath.assign(folder).append("/").append(e.name);
      plat::DosAttrib stored;
      offline = plat::readDosAttrib(linkPath, stored) && stored.hasAttributes && (stored.attributes & plat::kAttrOffline) != 0;
    }
    // The key is present only for offline files; a script tests for the key and will not find a 0.
    if (offline) details.set(kOffline, intOf(1));
    files.set(name, details.getObject());
    return true;
  });
  AXO_Dictionary out;
  out.set("file", files.getObject());
  out.set("path", paths.getObject());
  out.set("hard", hard.getObject());
  out.set("soft", soft.getObject());
  result = out.getObject();
}

void lsStreams(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so", "ls_streams");
  AXO_List list;
  for (const std::string& name : plat::listStreams(pathArg(args, 1))) list.append(nameOf(name));
  result = list.getObject();
}

void pathToString(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so", "path_to_string");
  result = nameOf(pathArg(args, 1));
}

void pwd(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "s", "pwd");
  result = nameOf(plat::currentDirectory());
}

// ---- Changes ----------------------------------------------------------------------------------

void mkdir(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  check(args, "so", "mkdir");
  AXO_Object path = args.get(1);
  AXO_Object onCreate = keywords.get("on_create");
  // An explicit None means the same as leaving the keyword out. Without the reset, the test below
  // would take None for a callback and try to call it.
  if (onCreate.is(kAxoNoneType)) onCreate.reset();
  std::vector<std::string> parts;
  if (isSequence(path)) {
    parts = pathParts(path);
  } else {
    // A text path gives its levels too, so the missing folders above it are made as well.
    std::string whole;
    AXO_PathToUnicode(whole, path);
    // Splits at each slash and keeps empty pieces. "/srv/a/b" gives "", "srv", "a" and "b", so the
    // leading empty part is what marks an absolute path.
    size_t start = 0;
    for (size_t slash; (slash = whole.find('/', start)) != std::string::npos; start = slash + 1)
      parts.push_back(whole.substr(start, slash - start));
    parts.push_back(whole.substr(start));
  }
  std::string failed;
  // Stays an empty function when the script gave no callback. It captures onCreate by reference,
  // which holds because makeFolders is called while this frame is still alive.
  std::function<void(const std::string&)> created;
  if (!onCreate.isEmpty())
    created = [&](const std::string& level) {
      AXO_Tuple callArgs;
      callArgs.append(nameOf(level));
      AXO_Object ignored;
      // The callback gets the level as its one argument, converted like the names in listings, and
      // its return value is ignored.
      onCreate->__call__(ignored, callArgs, AXO_Dictionary());
    };
  plat::SysError e = plat::makeFolders(parts, created, &failed);
  if (e) {
    // The level that failed can be a parent of the path asked for, so it is recorded in the trace.
    // That has to happen before raiseIf, which leaves the function by an exception.
    std::string text;
    AXO_FileNameToText(text, failed);
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("path", text.c_str());
    raiseIf(e);
  }
  AXO_Object_SetNone(result);
}

void rmdir(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so", "rmdir");
  raiseIf(plat::removeFolder(pathArg(args, 1)));
  AXO_Object_SetNone(result);
}

void renamePath(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "soo", "rename");
  raiseIf(plat::renamePath(pathArg(args, 1), pathArg(args, 2)));
  AXO_Object_SetNone(result);
}

//! ("replace", from, to): renames over an existing file in one step, so a reader (or a crash) sees
//! the old file or the new one, never neither.
void replacePath(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "soo", "replace");
  raiseIf(plat::replaceFile(pathArg(args, 1), pathArg(args, 2)));
  AXO_Object_SetNone(result);
}

void copy(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "soo", "copy");
  raiseIf(plat::copyFile(pathArg(args, 1), pathArg(args, 2)));
  AXO_Object_SetNone(result);
}

void erase(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so|i", "erase");
  // The size is tested before the third argument is read, so leaving it out means strict and only
  // an explicit 0 turns that off.
  bool strict = args.size() < 3 || args.get(2).toInt() != 0;
  bool deleted = false;
  raiseIf(plat::eraseFile(pathArg(args, 1), strict, deleted));
  // Tells the script whether a file was really deleted, which the absence of an exception alone
  // does not show.
  AXO_Int_Set(result, deleted ? 1 : 0);
}

void lnSoft(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "soo", "ln_soft");
  plat::SysError e = plat::makeShortcut(pathArg(args, 1), pathArg(args, 2));
  // Uses its own message form instead of raiseIf, so scripts see a RuntimeError with api, errno
  // and decode here.
  if (e) raiseShortcutError(e);
  AXO_Object_SetNone(result);
}

//! A time item (year, month, day, hour, minute, second, local time) as UTC nanoseconds.
int64_t timeOfTuple(const AXO_Object& value) {
  int fields[6] = {};
  bool ok = isSequence(value);
  if (ok) {
    AXO_Iterator it(value, false);
    // The item count is checked before the loop, so a tuple of five or seven items is refused as a
    // whole and fields is never written past its end.
    ok = it.end() == 6;
    for (int i = 0; ok && i < 6; ++i) {
      it.next();
      const AXO_Object& item = it.item();
      if (!item.is(kAxoIntType)) {
        ok = false;
        break;
      }
      int64_t v = item.toInt();
      // The bound comes before the cast to int, which would otherwise cut large values: 4294967297
      // would become 1 and pass for a valid month. Clearing ok also ends the loop, and a wrong
      // shape, a wrong type and an impossible date all raise the same error below.
      if (v < -100000 || v > 100000) ok = false;
      fields[i] = static_cast<int>(v);
    }
  }
  int64_t ns = 0;
  if (!ok || !plat::timeFromLocalTuple(fields, ns))
    XPK_ThrowWin32Error(plat::kErrorInvalidParameter, "SystemTimeToFileTime");
  return ns;
}

void setTimes(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "soo", "set_times");
  std::string path = pathArg(args, 1);
  // A time that the script does not name stays unset, which keeps it distinct from a time of 0
  // nanoseconds.
  std::optional<int64_t> accessed, modified;
  AXO_Object times = args.get(2);
  if (times.is(kAxoDictType)) {
    AXO_Iterator it(times, false);
    AXO_Object key;
    while (it.position() < it.end()) {
      it.next();
      it.getKey(key);
      // Keys that are not text are skipped, and unknown names fall through the comparisons below
      // without an error.
      if (!key.is(kAxoStringType)) continue;
      std::string_view name = key.cString();
      // Linux keeps no settable creation time: "created" is checked and then dropped.
      if (name == "created")
        (void)timeOfTuple(it.item());
      else if (name == "accessed")
        accessed = timeOfTuple(it.item());
      else if (name == "modified")
        modified = timeOfTuple(it.item());
    }
  }
  raiseIf(plat::setFileTimes(path, accessed, modified));
  AXO_Object_SetNone(result);
}

// ---- Security ---------------------------------------------------------------------------------

//! The security part bit of a name value; "sacl" first enables SeSecurityPrivilege.
uint32_t partBit(const AXO_Object& name) {
  // A result of 0 means that the value names no security part, and both callers skip such items.
  // The privilege is enabled while the names are being collected, so it is in place before the
  // descriptor is read or written.
  if (!name.is(kAxoStringType)) return 0;
  uint32_t bit = plat::securityPartBit(name.cString());
  if (bit == plat::kSecuritySacl) raiseIf(plat::enablePrivilege("SeSecurityPrivilege"));
  return bit;
}

void getSecurity(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "soo", "get_security");
  std::string path = pathArg(args, 1);
  // Keeps the script's own name values next to their bits, so the result has the same keys as the
  // request. The bits are also joined into one mask, which lets a single read of the path serve
  // all parts.
  std::vector<std::pair<AXO_Object, uint32_t>> asked;
  uint32_t bits = 0;
  {
    AXO_Iterator it(args.get(2), false);
    while (it.position() < it.end()) {
      it.next();
      uint32_t bit = partBit(it.item());
      if (bit == 0) continue;
      bits |= bit;
      asked.emplace_back(it.item(), bit);
    }
  }
  plat::SecurityDescriptor sd;
  // With no known part the path is not read at all, and the script gets an empty dictionary.
  if (bits != 0) raiseIf(plat::getPathSecurity(path, bits, sd));
  AXO_Dictionary out;
  // Passing a single bit prints just that part of the descriptor, so each key gets its own text.
  for (const auto& [name, bit] : asked) out.set(name, AXO_String_New(plat::printSddl(sd, bit)));
  result = out.getObject();
}

void setSecurity(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "soo", "set_security");
  std::string path = pathArg(args, 1);
  AXO_Object parts = args.get(2);
  std::string sddl;
  uint32_t bits = 0;
  if (parts.is(kAxoDictType)) {
    AXO_Iterator it(parts, false);
    AXO_Object key;
    while (it.position() < it.end()) {
      it.next();
      it.getKey(key);
      uint32_t bit = partBit(key);
      if (bit == 0) continue;
      bits |= bit;
      // The texts of the parts are joined into one descriptor string, for example "O:BA" and
      // "D:(A;;FA;;;SY)". Each text must therefore bring its own prefix, while the key only
      // decides which bit is set. Items with an unknown key add neither text nor bit.
      sddl += AXO_Object_AsString(it.item());
    }
  }
  plat::SecurityDescriptor sd;
  // The whole text is parsed before the path is changed, so a mistake in one part raises an error
  // with the old security still in place.
  raiseIf(plat::parseSddl(sddl, sd));
  // Built-in groups and LocalSystem map to Linux accounts through the account resolver.
  if (bits != 0) raiseIf(plat::setPathSecurity(path, bits, sd, plat::resolveAccountSid));
  AXO_Object_SetNone(result);
}

AXO_Object textList(const std::vector<std::string>& items) {
  AXO_List list;
  for (const std::string& s : items) list.append(AXO_String_New(s));
  return list.getObject();
}

void decodeSddl(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so", "decode_sddl");
  std::string text = AXO_Object_AsString(args.get(1));
  std::vector<plat::DecodedAce> aces;
  plat::SysError error;
  switch (plat::decodeSddl(text, aces, error)) {
    case plat::SddlDecodeKind::kOk:
      break;
    // Both of these malformed shapes raise an assertion exception instead of a system error, so a
    // script that handles only the latter will not catch them.
    case plat::SddlDecodeKind::kNoColon:
    case plat::SddlDecodeKind::kControlsTooLong:
      throw XPK_AssertException(kAxoBuiltinFsSource, __LINE__);
    case plat::SddlDecodeKind::kFailed:
      raiseIf(error);
      break;
  }
  AXO_List list;
  for (const plat::DecodedAce& ace : aces) {
    AXO_Dictionary d;
    d.set("controls", AXO_String_New(ace.controls));
    d.set("type", AXO_String_New(ace.type));
    d.set("flags", textList(ace.flags));
    d.set("rights", textList(ace.rights));
    d.set("trustee", AXO_String_New(ace.trustee));
    list.append(d.getObject());
  }
  result = list.getObject();
}

void setPrivilege(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "soo", "set_privilege");
  // Callers pass (privilege, system) or (system or path, privilege): the privilege is the
  // argument that names one. The system part only ever means the local one here.
  std::string first = AXO_Object_AsString(args.get(1));
  std::string second = args.get(2).is(kAxoStringType) ? std::string(args.get(2).cString()) : std::string();
  // The first argument wins if it names a privilege, and also if neither does, so the error then
  // concerns the first. The second is used only when it alone is known. A second argument that is
  // not text counts as empty, which lets a path list stand there.
  const std::string& name = plat::isKnownPrivilege(first) || !plat::isKnownPrivilege(second) ? first : second;
  bool allAssigned = true;
  raiseIf(plat::enablePrivilege(name, &allAssigned));
  AXO_Object_SetNone(result);
}

// ---- Volumes, identifiers, environment --------------------------------------------------------

void fsinfo(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so", "fsinfo");
  plat::VolumeDetails info;
  raiseIf(plat::volumeDetails(pathArg(args, 1), info));
  AXO_Dictionary out;
  out.set("type", AXO_String_New(info.fsType == "OS2" ? std::string("NWFS") : info.fsType));
  out.set("label", AXO_String_New(info.label));
  out.set("serial", intOf(static_cast<int64_t>(info.serial)));
  out.set("flags", intOf(static_cast<int64_t>(info.flags)));
  out.set("maxname", intOf(static_cast<int64_t>(info.maxNameLength)));
  result = out.getObject();
}

void fsstat(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so", "fsstat");
  plat::FreeSpace space;
  raiseIf(plat::freeSpace(pathArg(args, 1), space));
  AXO_Dictionary out;
  out.set("FreeBytesToCaller", intOf(static_cast<int64_t>(space.freeBytesToCaller)));
  out.set("TotalBytes", intOf(static_cast<int64_t>(space.totalBytes)));
  out.set("FreeBytes", intOf(static_cast<int64_t>(space.freeBytes)));
  result = out.getObject();
}

void guid(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "s", "guid");
  result = AXO_String_New(plat::newGuid());
}

//! UTF-16 units of UTF-8 text (four-byte sequences are two units).
size_t utf16Units(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    // Continuation bytes add nothing, a lead byte adds one unit, and a lead byte from 0xf0 adds a
    // second for the surrogate pair. The bytes 61, E2 82 AC and F0 9F 98 80 give 1 + 1 + 2 = 4
    // units.
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

void getEnv(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so|o", "get_env");
  std::string name = AXO_Object_AsString(args.get(1));
  std::optional<std::string> value;
  // A name Windows cannot hold (empty, or with '=' after its first character) is never set.
  if (!name.empty() && name.find('=', 1) == std::string::npos && name.find('\0') == std::string::npos)
    value = plat::getEnv(name);
  if (!value) {
    AXO_Object fallback = args.get(2);
    // The fallback is returned as it is, whatever its type, and is not held to the length limit.
    // Only without one does a missing variable raise an error.
    if (!fallback.isEmpty()) {
      result = fallback;
      return;
    }
    AXO_Raise(kAxoBuiltinFsSource, __LINE__, "ERROR_ENVVAR_NOT_FOUND", "", "GetEnvironmentVariable", nullptr);
  }
  // The limit itself is already too long: a value of 32766 units is returned, one of 32767 raises.
  if (utf16Units(*value) >= kEnvValueLimit)
    AXO_Raise(kAxoBuiltinFsSource, __LINE__, "ERROR_ENVVAR_TOO_LARGE", "", "GetEnvironmentVariable", nullptr);
  result = AXO_String_New(*value);
}

void setEnv(AXO_Object& result, const AXO_Tuple& args) {
  check(args, "so|o", "set_env");
  std::string name = AXO_Object_AsString(args.get(1));
  AXO_Object valueArg = args.get(2);
  std::optional<std::string> value;
  // Without a third argument the value stays unset, which is a different request to the platform
  // than setting an empty text.
  if (!valueArg.isEmpty()) value = AXO_Object_AsString(valueArg);
  if (name.empty() || name.find('=', 1) != std::string::npos)
    XPK_ThrowWin32Error(plat::kErrorInvalidParameter, "SetEnvironmentVariable");
  if (value && utf16Units(*value) >= kEnvValueLimit)
    XPK_ThrowWin32Error(plat::kErrorInvalidParameter, "SetEnvironmentVariable");
  // Cleared so that a value left over from an earlier call cannot be reported as the reason for
  // this one.
  errno = 0;
  if (!plat::setEnv(name, value)) {
    uint32_t code = plat::lastWinError();
    // A failure that left no code still has to raise an error, so it is reported as an invalid
    // parameter.
    XPK_ThrowWin32Error(code != 0 ? code : plat::kErrorInvalidParameter, "SetEnvironmentVariable");
  }
  AXO_Object_SetNone(result);
}

}  // namespace

// Gives the file-name bytes of one path item. A dirty value returns the bytes it was made from, so
// a name from a listing can be used to open the same file; other types give an empty name and no
// error.
std::string AXO_PathItemToFileName(const AXO_Object& item) {
  if (item.is(kAxoStringType)) return textToFileName(item.cString());
  if (item.is(kAxoDirtyUTF16Type)) return static_cast<AXO_DirtyUTF16*>(item.get())->fileName();
  return std::string();
}

void AXO_PathToUnicode(std::string& out, const AXO_Object& path, int32_t count) {
  out.clear();
  // An empty value gives an empty path. It also has to leave here because the error below reads
  // the type name of the value.
  if (path.isEmpty()) return;
  if (path.is(kAxoStringType) || path.is(kAxoDirtyUTF16Type)) {
    // A single name is used whole, so count matters only for lists and tuples, where it goes to
    // joinPath.
    out = AXO_PathItemToFileName(path);
    return;
  }
  if (!isSequence(path)) AXO_RaiseWrongType(kAxoListType, path.typeName());
  out = plat::joinPath(pathParts(path), count);
}

void AXO_PathToText(std::string& out, const AXO_Object& path, int32_t count) { AXO_PathToUnicode(out, path, count); }

void AXO_FileNameToText(std::string& out, std::string_view bytes) {
  // Leaves room for three output bytes per input byte, and the last line cuts the text to the end
  // that the conversion reached.
  out.resize(bytes.size() * 3);
  const char* src = bytes.data();
  char* dst = out.data();
  EPA_FileNameToUtf8(src, bytes.data() + bytes.size(), dst, out.data() + out.size());
  out.resize(static_cast<size_t>(dst - out.data()));
}

void AXO_Builtin_fs(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "s|", "fs");
  // This is a view into the first argument, which args keeps alive while the comparisons run.
  std::string_view command = args.get(0).cString();
  if (command == "ls_details") return lsDetails(result, args);
  if (command == "ls_files") return lsFiles(result, args);
  if (command == "ls_paths") return lsPaths(result, args);
  if (command == "ls_streams") return lsStreams(result, args);
  if (command == "ln_soft") return lnSoft(result, args);
  if (command == "path_to_string") return pathToString(result, args);
  if (command == "pwd") return pwd(result, args);
  // mkdir is the one command that gets the keywords, for its on_create callback; the others ignore
  // them.
  if (command == "mkdir") return mkdir(result, args, keywords);
  if (command == "rmdir") return rmdir(result, args);
  if (command == "rename") return renamePath(result, args);
  if (command == "replace") return replacePath(result, args);
  if (command == "copy") return copy(result, args);
  if (command == "erase") return erase(result, args);
  if (command == "get_security") return getSecurity(result, args);
  if (command == "decode_sddl") return decodeSddl(result, args);
  if (command == "set_privilege") return setPrivilege(result, args);
  if (command == "set_security") return setSecurity(result, args);
  if (command == "set_times") return setTimes(result, args);
  if (command == "fsinfo") return fsinfo(result, args);
  if (command == "fsstat") return fsstat(result, args);
  if (command == "guid") return guid(result, args);
  if (command == "get_env") return getEnv(result, args);
  if (command == "set_env") return setEnv(result, args);
  // An unknown command is not an error: the script gets None. A new command therefore needs its
  // line above, or calls to it will appear to succeed.
  AXO_Object_SetNone(result);
}
