// xpl/axo/builtins/axo_builtin_later.cpp — the agent's and remote scanner's builtin names, the builtins
// only they have, and their variants of the shared names.
#include "xpl/axo/builtins/axo_builtin_later.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "xpl/axo/builtins/axo_builtin_fs.h"
#include "xpl/axo/builtins/axo_filesystemtype.h"
#include "xpl/axo/builtins/axo_sockettype.h"
#include "xpl/axo/builtins/axo_builtin_text.h"
#include "xpl/axo/object/axo_dirtyutf16.h"
#include "xpl/axo/builtins/axo_builtin_time.h"
#include "xpl/axo/builtins/axo_file.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/builtins/axo_scriptclock.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_text_internal.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_socket.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_socket.h"
#include "xpl/platform/plat_time.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_osversion.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Builds the builtin table of the agent and the remote scanner, and implements the functions that
// differ from the server's. The table is merged once from the server's shared rows, with some
// functions swapped for variants, and the rows found only here. A script call reaches a function
// through that table; the function checks its arguments, then works on them itself or hands over
// to a shared builtin. The program's base folder, kept under a lock, is what open() resolves
// relative names against, and the application command is a hook that the host program installs
// before scripts can use it.
const char kAxoBuiltinLaterSource[] = "axo_builtin_later.cpp";

// Indexes 0 to 67 without 41 to 44; the rest is the server's.
const AXO_BuiltinEntry kOwnEntries[] = {
    {5, "reprsql", AXO_Builtin_reprsql},
    {18, "lock", AXO_Builtin_lock},
    {25, "listfiles", AXO_Builtin_listfiles},
    {26, "listpaths", AXO_Builtin_listpaths},
    {28, "filesystem", AXO_Builtin_filesystem},
    {32, "prompt_string", AXO_Builtin_prompt_string},
    {33, "prompt_password", AXO_Builtin_Nothing},
    {34, "opensocket", AXO_Builtin_opensocket},
    {35, "shutdown", AXO_Builtin_shutdown},
    {39, "checkfile", AXO_Builtin_checkfile},
    {40, "checkpath", AXO_Builtin_checkfile},
    {56, "application", AXO_Builtin_application},
    {63, "gethostbyname", AXO_Builtin_gethostbyname},
};

// Shared names whose behaviour differs here.
const AXO_BuiltinEntry kLaterVariants[] = {
    {0, "chr", AXO_Builtin_chr_later},
    {1, "eval", AXO_Builtin_eval_later},
    {6, "open", AXO_Builtin_open_later},
    {9, "repr", AXO_Builtin_repr_later},
    {14, "lower", AXO_Builtin_lower_later},
    {15, "upper", AXO_Builtin_upper_later},
    {16, "split", AXO_Builtin_split_later},
    {17, "join", AXO_Builtin_join_later},
    {20, "localtime", AXO_Builtin_localtime_later},
    {21, "maketime", AXO_Builtin_maketime_later},
    {23, "drive_list", AXO_Builtin_drive_list_later},
    {29, "list", AXO_Builtin_list_later},
    {30, "tuple", AXO_Builtin_tuple_later},
    {31, "find", AXO_Builtin_find_later},
    {37, "uudecode", AXO_Builtin_uudecode_later},
    {38, "hostos", AXO_Builtin_hostos_later},
    {54, "messagebox", AXO_Builtin_messagebox_later},
};

// The indexes left out here are those of kOwnEntries plus 41 to 44. The two lists must stay
// disjoint, or an index would get two rows in the merged table; an index in kLaterVariants must be
// accepted here, or its variant is never applied.
bool sharedIndex(int32_t i) {
  return (i >= 0 && i <= 4) || (i >= 6 && i <= 17) || (i >= 19 && i <= 24) || i == 27 || (i >= 29 && i <= 31) ||
         (i >= 36 && i <= 38) || (i >= 45 && i <= 55) || (i >= 57 && i <= 62) || (i >= 64 && i <= 67);
}

// Holds the rows that the table points into, so nothing may be added to it once the table has been
// built.
std::vector<AXO_BuiltinEntry>& entries() {
  static std::vector<AXO_BuiltinEntry> all;
  return all;
}
}  // namespace

const AXO_BuiltinTable& AXO_Builtin_LaterTable() {
  static std::once_flag once;
  static AXO_BuiltinTable table{nullptr, 0, 67};
  // The first caller builds the table and callers arriving meanwhile wait, so no thread sees it
  // half filled.
  std::call_once(once, [] {
    std::vector<AXO_BuiltinEntry>& all = entries();
    const AXO_BuiltinTable& server = AXO_Builtin_ServerTable();
    for (int32_t i = 0; i < server.count; ++i) {
      AXO_BuiltinEntry e = server.entries[i];
      if (!sharedIndex(e.index) || e.name == nullptr) continue;
      // A variant replaces just the function; the index and the name stay those of the server's
      // row.
      for (const AXO_BuiltinEntry& v : kLaterVariants)
        if (v.index == e.index) e.function = v.function;
      all.push_back(e);
    }
    // The own rows follow the shared ones, so index 5 comes after the shared rows with higher
    // indexes. A row's position is not its index.
    for (const AXO_BuiltinEntry& e : kOwnEntries) all.push_back(e);
    // The pointer is taken after the last push_back, since growing the vector moves its storage.
    table.entries = all.data();
    table.count = static_cast<int32_t>(all.size());
  });
  return table;
}

namespace {
std::atomic<AXO_ApplicationCommand> g_applicationCommand{nullptr};
}  // namespace

void AXO_Builtin_SetApplicationCommand(AXO_ApplicationCommand command) { g_applicationCommand.store(command); }

void AXO_Builtin_application(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // Loaded once into a local, so the null test and the call see the same pointer even if another
  // thread replaces the command in between.
  AXO_ApplicationCommand command = g_applicationCommand.load();
  if (command == nullptr) return AXO_Builtin_NotAvailable(result, args, keywords);
  command(result, args);
}

void AXO_Builtin_reprsql(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "reprsql");
  AXO_TextSink text;
  args.get(0)->__reprsql__(text);
  AXO_String_Set(result, std::string_view(text.text()));
}

void AXO_Builtin_prompt_string(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "prompt_string");
  char line[128] = {};
  // At the end of input or on a read error the buffer is emptied, so the script gets "" and no
  // error.
  if (std::fgets(line, sizeof line, stdin) == nullptr) line[0] = 0;
  std::string text(line);
  if (!text.empty()) text.pop_back();  // the line end
  AXO_String_Set(result, text);
}

// Serves both "checkfile" and "checkpath", so an argument error names "checkfile" in either case.
// The disk check counts a folder as existing too.
void AXO_Builtin_checkfile(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "checkfile");
  const std::string path = AXO_Object_AsString(args.get(0));
  // Through the file-system service where the program carries it (the agent and the remote
  // scanner always do); a host without it asks the disk directly.
  bool exists = false;
  if (EPA_FileSystem::isStarted()) {
    exists = EPA_FileSystem::exists(path);
  } else {
    std::error_code ec;
    // The form with an error code doesn't throw; a path that can't be examined counts as missing.
    exists = std::filesystem::exists(path, ec) && !ec;
  }
  AXO_Int_Set(result, exists ? 1 : 0);
}

// ---- Program base folder ------------------------------------------------------------------------

namespace {
std::mutex g_baseLock;
std::string g_baseFolder;
bool g_baseSet = false;

// Accepts Windows forms beside the Unix one: a colon anywhere in the name or two leading
// backslashes also keep it from being placed below the base folder.
bool isAbsolute(const std::string& name) {
  return (!name.empty() && name[0] == '/') || name.find(':') != std::string::npos ||
         (name.size() >= 2 && name[0] == '\\' && name[1] == '\\');
}

// Puts exactly one '/' at the seam by dropping the leading ones of the name: "/opt/x/" and "//a"
// give "/opt/x/a". With an empty folder the name comes back untouched, leading slashes included.
std::string joined(std::string folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() != '/') folder.push_back('/');
  size_t skip = 0;
  while (skip < name.size() && name[skip] == '/') ++skip;
  return folder + name.substr(skip);
}
}  // namespace

void AXO_Builtin_SetBaseFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(g_baseLock);
  g_baseFolder = folder;
  // Marks the folder as chosen even when it is empty; an empty base then leaves relative names as
  // they are instead of falling back to the executable's folder.
  g_baseSet = true;
}

std::string AXO_Builtin_BaseFolder() {
  std::lock_guard<std::mutex> hold(g_baseLock);
  // Unless a folder was set before, the first call takes the executable's folder and keeps it:
  // "/opt/x/run" gives "/opt/x". The result is a copy, so the caller can use it after the lock is
  // released.
  if (!g_baseSet) {
    std::string exe = plat::executablePath();
    size_t slash = exe.rfind('/');
    g_baseFolder = slash == std::string::npos ? std::string() : exe.substr(0, slash);
    g_baseSet = true;
  }
  return g_baseFolder;
}

// An absolute name skips the base folder. The sub name is appended in either case, even if it
// begins with '/': with base "/opt/x", name "logs" and sub name "/a.txt" the path is
// "/opt/x/logs/a.txt".
std::string AXO_Builtin_MakePath(const std::string& name, const std::string* subName) {
  std::string path = isAbsolute(name) ? name : joined(AXO_Builtin_BaseFolder(), name);
  if (subName != nullptr) path = joined(path, *subName);
  return path;
}

// ---- Builtins only these programs have --------------------------------------------------------------

void AXO_Builtin_gethostbyname(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "gethostbyname");
  const std::string host = AXO_Object_AsString(args.get(0));
  uint32_t parts[4] = {0, 0, 0, 0};
  // A host made up of digits and dots is taken as an address and doesn't go to the resolver, so it
  // can't raise a lookup error.
  const bool numeric = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  if (numeric) {
    // Each part read as a decimal number cut to 8 bits; parts after the fourth are ignored.
    int part = 0;
    for (char c : host) {
      if (c == '.') {
        if (++part == 4) break;
        continue;
      }
      // The cut happens after every digit: "300.1" runs through 3 and 30 to 300, which becomes 44,
      // and gives (44, 1, 0, 0). Parts that are missing stay 0.
      parts[part] = (parts[part] * 10 + static_cast<uint32_t>(c - '0')) & 0xffu;
    }
  } else {
    plat::SocketAddress address;
    int code = plat::resolveHost(host, address);
    if (code == 0 && address.ipv6) code = plat::kWsaNoData;  // the answer is an IPv4 address
    // An IPv6 answer has been turned into an error code by now, so the copy below reads the four
    // bytes of an IPv4 address.
    if (code != 0) EPA_Socket_RaiseError(code, "gethostbyname");
    for (int i = 0; i < 4; ++i) parts[i] = address.bytes[i];
  }
  AXO_Tuple tuple;
  for (uint32_t p : parts) tuple.appendInt(static_cast<int64_t>(p));
  result = tuple.getObject();
}

void AXO_Builtin_shutdown(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "shutdown");
  XPK_RunShutdownFunctions();
  // Leaves an empty holder as the result rather than the None object.
  result.reset();
}

// ---- Shared names, later behaviour ------------------------------------------------------------------

namespace {
bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
// Valid just for characters that isUpperHex accepted; a lowercase 'a' would come out as 42.
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

std::string textOfString(const AXO_Object& value) { return std::string(PyString_SafeCast(value)->view()); }

void setText(AXO_Object& result, std::string_view text) { AXO_String_Set(result, text); }
}  // namespace

// Makes a string of one byte, either from an integer or from the first two characters of a text
// read as uppercase hex. "4A" gives 4 * 16 + 10 = 74, the letter J. Lowercase digits are refused,
// and characters after the second are ignored.
void AXO_Builtin_chr_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "chr");
  const AXO_Object value = args.get(0);
  char byte[1];
  if (value.is(kAxoIntType)) {
    const int64_t n = value->__int__();
    if (n < 0 || n > 255) AXO_Raise(kAxoBuiltinLaterSource, __LINE__, "ValueError", "", "chr() arg not in range 0 .. 255", nullptr);
    byte[0] = static_cast<char>(n);
  } else {
    const std::string text = AXO_Object_AsString(value);
    if (text.size() < 2 || !isUpperHex(text[0]) || !isUpperHex(text[1]))
      AXO_Raise(kAxoBuiltinLaterSource, __LINE__, "ValueError", "", "chr() arg not a two digit hex code", nullptr);
    byte[0] = static_cast<char>(hexValue(text[0]) * 16 + hexValue(text[1]));
  }
  // The length is passed explicitly because byte 0 is a valid result.
  AXO_String_SetN(result, byte, 1);
}

void AXO_Builtin_eval_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "eval");
  AXO_Object_FromText(PyString_SafeCast(args.get(0))->view(), result, false, false);
}

void AXO_Builtin_repr_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "repr");
  AXO_TextSink sink(false);
  args.get(0)->writeRepr(sink);
  AXO_String_Set(result, sink.text());
}

// Turns the path argument into one file name and opens it. A string or dirty value is a single
// name; a list holds a folder and, optionally, one name below it. Relative names land under the
// base folder through AXO_Builtin_MakePath. The mode is "r" when none is given.
void AXO_Builtin_open_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o|s", "open");
  const AXO_Object path = args.get(0);
  std::string name;
  // The names go through the fs builtins' converter: dirty values and escapes give their bytes.
  if (path.is(kAxoListType)) {
    const int32_t n = path->__len__();
    if (n != 1 && n != 2)
      AXO_Raise(kAxoBuiltinLaterSource, __LINE__, "RuntimeError", "", "Only one subdirectory level is supported", nullptr);
    AXO_Object index, first, second;
    AXO_Int_Set(index, 0);
    path->__getitem__(first, index);
    // An item that isn't a dirty value is made into a string first, because the converter answers
    // "" for other types. Passing the new string through the converter then turns escapes back
    // into their bytes.
    const std::string folder = first.is(kAxoDirtyUTF16Type) ? AXO_PathItemToFileName(first)
                                                            : AXO_PathItemToFileName(AXO_String_New(AXO_Object_AsString(first)));
    if (n == 1) {
      name = AXO_Builtin_MakePath(folder, nullptr);
    } else {
      AXO_Int_Set(index, 1);
      path->__getitem__(second, index);
      const std::string sub = second.is(kAxoDirtyUTF16Type) ? AXO_PathItemToFileName(second)
                                                            : AXO_PathItemToFileName(AXO_String_New(AXO_Object_AsString(second)));
      // The sub name goes separately, so that a leading '/' in it can't make it absolute.
      name = AXO_Builtin_MakePath(folder, &sub);
    }
  } else if (path.is(kAxoDirtyUTF16Type)) {
    name = AXO_Builtin_MakePath(AXO_PathItemToFileName(path), nullptr);
  } else {
    name = AXO_Builtin_MakePath(AXO_PathItemToFileName(AXO_String_New(textOfString(path))), nullptr);
  }
  const std::string mode = args.size() > 1 ? textOfString(args.get(1)) : std::string("r");
  AXO_File_New(result, name.c_str(), mode.c_str(), AXO_FileType::kUtf8);
}

void AXO_Builtin_join_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "oo", "join");
  const std::string separator = AXO_Object_AsString(args.get(1));
  std::string out;
  AXO_Iterator walk(args.get(0), false);
  // A flag rather than a test for empty output, so that empty first items still get their
  // separator: "" and "a" joined with "," give ",a".
  bool first = true;
  while (walk.position() < walk.end()) {
    walk.next();
    if (!first) out += separator;
    first = false;
    std::string item;
    AXO_Object__str__(walk.item(), item);
    out += item;
  }
  AXO_String_Set(result, out);
}

namespace {
//! The items list() and tuple() make: the iterator's walk in slot order, a dictionary entry as a
//! (key, value) pair.
template <typename Add>
void walkedItems(const AXO_Object& value, Add add) {
  // An empty holder yields no items, so list() and tuple() answer an empty sequence for it.
  if (value.isEmpty()) return;
  AXO_Iterator walk(value, false);
  while (walk.position() < walk.end()) {
    walk.next();
    if (walk.kind() == AXO_Iterator::Kind::dict) {
      AXO_Object key;
      walk.getKey(key);
      AXO_Tuple pair;
      pair.append(key);
      // A dictionary entry without a value is paired with None so that its key is still reported;
      // in other containers an empty slot is skipped.
      pair.append(walk.item() ? walk.item() : AXO_Object(AXO_None()));
      add(pair.getObject());
    } else if (walk.item()) {
      add(walk.item());
    }
  }
}
}  // namespace

// Builds a new list even when the argument is one already. For a dictionary the items are (key,
// value) tuples, not bare keys.
void AXO_Builtin_list_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "list");
  AXO_List out;
  walkedItems(args.get(0), [&](const AXO_Object& item) { out.append(item); });
  result = out.getObject();
}

void AXO_Builtin_tuple_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "tuple");
  AXO_Tuple out;
  walkedItems(args.get(0), [&](const AXO_Object& item) { out.append(item); });
  result = out.getObject();
}

namespace {
// Maps one code point to one code point, so the number of characters stays the same although the
// byte length may change. The reserved size fits ASCII text, and the string grows for the rest.
std::string caseOf(const AXO_Object& value, bool upper) {
  std::u32string_view points = AXO_String_GetUnicode(value);
  std::string out;
  out.reserve(points.size());
  for (char32_t c : points) AXO_AppendUtf8(out, upper ? AXO_ToUpperCodePoint(c) : AXO_ToLowerCodePoint(c));
  return out;
}
}  // namespace

void AXO_Builtin_lower_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "lower");
  setText(result, caseOf(args.get(0), false));
}

void AXO_Builtin_upper_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "upper");
  setText(result, caseOf(args.get(0), true));
}

// Splits at any single character found in the separator text, which is a set and not a word:
// "a,b;c" with ",;" gives "a", "b" and "c". Neighbouring separators give empty pieces between
// them. Empty text gives an empty list, not a list with one empty string.
void AXO_Builtin_split_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|so", "split");
  AXO_List list;
  // The result already refers to the list, so the early returns below need nothing more and the
  // pieces appended later show up in it.
  result = list.getObject();
  const AXO_Object self = args.get(0);
  std::u32string_view points = AXO_String_GetUnicode(self);
  if (points.empty()) return;
  std::u32string separators = U" ";
  if (args.size() > 1) separators = std::u32string(AXO_String_GetUnicode(args.get(1)));
  auto append = [&](std::u32string_view piece) {
    AXO_Object v;
    setText(v, AXO_Utf32ToUtf8(piece));
    list.append(v);
  };
  // An empty separator text splits into single characters; the maximum isn't looked at in this
  // case.
  if (separators.empty()) {
    for (size_t i = 0; i < points.size(); ++i) append(points.substr(i, 1));
    return;
  }
  int32_t maximum = -1;
  if (args.size() > 2) AXO_Object_AsInt(args.get(2), maximum);
  // Needs its own branch, because the loop below treats a maximum of 0 like a negative one, as no
  // limit.
  if (maximum == 0) {
    list.append(self);
    return;
  }
  size_t start = 0;
  int32_t pieces = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (separators.find(points[i]) == std::u32string::npos) continue;
    append(points.substr(start, i - start));
    start = i + 1;
    // The rest is the last piece, also when it is empty.
    if (maximum > 0 && ++pieces == maximum) break;
  }
  // After a separator at the very end, start equals the length, which substr() accepts and answers
  // with an empty piece: "a " gives "a" and "".
  append(points.substr(start));
}

// The position counts code points, not bytes, so a letter that takes two bytes in UTF-8 moves
// later positions by one.
void AXO_Builtin_find_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "ss", "find");
  std::u32string_view hay = AXO_String_GetUnicode(args.get(0));
  std::u32string_view what = AXO_String_GetUnicode(args.get(1));
  int64_t at = -1;
  // Without this test an empty search text would be found at 0; here it gives -1.
  if (!hay.empty() && !what.empty()) {
    size_t found = hay.find(what);
    if (found != std::u32string_view::npos) at = static_cast<int64_t>(found);
  }
  AXO_Int_Set64(result, at);
}

namespace {
void appendText(AXO_List& list, const std::string& text) {
  AXO_Object v;
  AXO_String_Set(v, text);
  list.append(v);
}

// True when the path lies strictly below the root, so a path isn't below itself. The character
// after the prefix must be a separator: "/mnt2" is not below "/mnt". A root ending in '/', such as
// "/", has its separator already. The root must not be empty, since back() reads its last
// character.
bool isBelow(const std::string& path, const std::string& root) {
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  return root.back() == '/' || path[root.size()] == '/';
}

std::string volumeName(const std::string& root) {
  plat::VolumeInfo info;
  if (plat::volumeInfo(root, info)) return root;  // no name to tell it by: the path stands for it
  // The line break keeps source and serial apart, so the end of one can't run into the start of
  // the other and make two volumes look alike.
  return info.source + "\n" + std::to_string(info.serial);
}

//! `root`, then the volumes mounted in folders below it, depth first, each volume once.
void appendMounted(AXO_List& list, const std::string& root, const std::vector<std::string>& mounts,
                   std::set<std::string>& seen) {
  // The caller has put the volume of this root into `seen` before the call; both call sites do so
  // as part of their test.
  appendText(list, root);
  for (const std::string& m : mounts) {
    if (!isBelow(m, root)) continue;
    // Only the mounts directly below this one; deeper ones come through their parent.
    bool direct = true;
    // With "/", "/a" and "/a/b", the mount "/a/b" is not direct for "/" because "/a" lies between
    // them. It is added when the recursion reaches "/a".
    for (const std::string& other : mounts)
      if (other != m && isBelow(other, root) && isBelow(m, other)) direct = false;
    // The order of the two tests matters: a mount that isn't direct must not enter `seen` here, or
    // the recursion through its parent would drop it as already listed.
    if (!direct || !seen.insert(volumeName(m)).second) continue;
    appendMounted(list, m, mounts, seen);
  }
}
}  // namespace

void AXO_Builtin_drive_list_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|i", "drive_list");
  AXO_Object stored;
  // A non-empty list stored under the global "drives" replaces the search and is returned whatever
  // the detail argument says. An empty list or a value of another type is ignored.
  if (AXO_Globals::instance() != nullptr && AXO_Globals::getIfExists("drives", stored) && stored.is(kAxoListType) &&
      stored->__len__() > 0) {
    result = stored;
    return;
  }
  const std::vector<std::string> roots = plat::localDriveRoots();
  // The drives are the mounts that lie in no other listed mount, then the mounts below them;
  // a volume mounted again (a bind mount, a namespace's own copy) keeps its first place only.
  AXO_List tree;
  std::set<std::string> seen;
  for (const std::string& r : roots) {
    bool top = true;
    for (const std::string& other : roots)
      if (other != r && isBelow(r, other)) top = false;
    // A volume is marked as seen only if its path is a top one, so a nested mount is left for
    // appendMounted to place.
    if (top && seen.insert(volumeName(r)).second) appendMounted(tree, r, roots, seen);
  }
  // A non-zero argument asks for the tree order. If the system lists "/", "/a", "/b" and "/a/x",
  // all different volumes, the tree order is "/", "/a", "/a/x", "/b", while the default keeps the
  // system's order.
  const bool detail = args.size() > 0 && args.get(0)->__int__() != 0;
  if (detail) {
    result = tree.getObject();
    return;
  }
  // Without mount points: the same volumes, in the order the system lists them.
  std::set<std::string> chosen;
  for (int32_t i = 0; i < tree.size(); ++i) chosen.insert(tree.get(i).cString());
  AXO_List list;
  // Erasing while testing lets a path through once, even if the system lists it twice.
  for (const std::string& r : roots)
    if (chosen.erase(r) != 0) appendText(list, r);
  result = list.getObject();
}

// Handles just the "version" question, which is also the default; any other goes to the shared
// builtin with its arguments unchanged.
void AXO_Builtin_hostos_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "|ss", "hostos");
  const std::string what = args.size() > 0 ? textOfString(args.get(0)) : std::string("version");
  if (what != "version") {
    AXO_Builtin_hostos(result, args, keywords);
    return;
  }
  std::string text = OSVersion_DescribeEmulated();
  static constexpr char kEmulated[] = "Emulated OS: ";
  // Searching backwards from position 0 tests the start of the text alone, so a description that
  // has the prefix already doesn't get it twice.
  if (XPK_Edition() == XPK_EditionKind::agent && text.rfind(kEmulated, 0) != 0) text = kEmulated + text;
  AXO_String_Set(result, text);
}

namespace {
void setSixInts(AXO_Object& result, std::initializer_list<int64_t> values) {
  AXO_Tuple tuple;
  for (int64_t v : values) tuple.appendInt(v);
  result = tuple.getObject();
}

//! A local calendar time as a 32-bit time; 0 when it has none (before 1970 or after 2038).
int64_t time32Of(const plat::CalendarTime& fields) {
  int64_t seconds = 0;
  if (!plat::secondsOfLocalTime(fields, seconds) || seconds < 0 || seconds > INT32_MAX) return 0;
  return seconds;
}

// Reads a fixed-width number and raises on the first character that isn't a digit. It doesn't
// check the length, so the caller must make sure that at + count lies within the text.
int digits(const std::string& text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      AXO_Raise(kAxoBuiltinLaterSource, __LINE__, "ValueError", "", "Packed date passed to maketime() is not in a known format", nullptr);
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A missing or empty item takes the fallback. The limits come before the cast to int because a
// plain cast would wrap: 4294968296 would turn into a believable 1000, but here it becomes
// 1000000000.
int clampedField(const AXO_Object& seq, int32_t count, int32_t index, int64_t fallback) {
  int64_t v = fallback;
  if (index < count) {
    AXO_Object key, item;
    AXO_Int_Set(key, index);
    seq->__getitem__(item, key);
    if (!item.isEmpty()) v = item.toInt();
  }
  return static_cast<int>(v < -1000000000 ? -1000000000 : v > 1000000000 ? 1000000000 : v);
}
}  // namespace

void AXO_Builtin_localtime_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|i", "localtime");
  const int64_t full = args.size() > 0 ? args.get(0).toInt() : EPA_GetScriptTime(nullptr, AXO_Object());
  // The low 32 bits, as the 32-bit time they are.
  const int64_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(full)));
  plat::CalendarTime fields;
  if (t <= 0 || !plat::localTimeOf(t, fields)) {
    setSixInts(result, {0, 0, 0, 0, 0, 0});
    return;
  }
  setSixInts(result, {fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second});
}

// Turns a calendar time into seconds. Without an argument it gives the script clock's time; it
// takes a packed string, a list or tuple of fields, or an integer that is already a time.
void AXO_Builtin_maketime_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|o", "maketime");
  if (args.size() == 0) {
    AXO_Int_Set64(result, static_cast<int32_t>(EPA_GetScriptTime(nullptr, AXO_Object())));
    return;
  }
  const AXO_Object value = args.get(0);
  plat::CalendarTime fields;
  if (value.is(kAxoStringType)) {
    const std::string text = textOfString(value);
    // The length is settled before the digits are read, since digits() relies on it. "20240305"
    // gives year 2024, month 3 and day 5; the 14-character form adds two digits each for hour,
    // minute and second.
    if (text.size() != 8 && text.size() != 14)
      AXO_Raise(kAxoBuiltinLaterSource, __LINE__, "ValueError", "", "Packed date passed to maketime() is not 8 or 14 characters", nullptr);
    fields.year = digits(text, 0, 4);
    fields.month = digits(text, 4, 2);
    fields.day = digits(text, 6, 2);
    if (text.size() == 14) {
      fields.hour = digits(text, 8, 2);
      fields.minute = digits(text, 10, 2);
      fields.second = digits(text, 12, 2);
    }
  } else if (value.is(kAxoTupleType) || value.is(kAxoListType)) {
    const int32_t n = value->__len__();
    // Short sequences are filled up with the start of the period: [2024] means 1 January 2024,
    // 00:00:00. Items after the sixth are not read.
    fields.year = clampedField(value, n, 0, 0);
    fields.month = clampedField(value, n, 1, 1);
    fields.day = clampedField(value, n, 2, 1);
    fields.hour = clampedField(value, n, 3, 0);
    fields.minute = clampedField(value, n, 4, 0);
    fields.second = clampedField(value, n, 5, 0);
  } else if (value.is(kAxoIntType)) {
    // An integer is cut to its low 32 bits and returned directly, without the range check of
    // time32Of, so 4294967295 gives -1.
    AXO_Int_Set64(result, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.toInt()))));
    return;
  } else {
    AXO_Raise(kAxoBuiltinLaterSource, __LINE__, "ValueError", "", "Unsupported data types passed to maketime()", nullptr);
  }
  // A date that doesn't fit answers 0 instead of raising: [2040] lies past the 32-bit limit and
  // gives 0.
  AXO_Int_Set64(result, time32Of(fields));
}

void AXO_Builtin_messagebox_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|ss", "messagebox");
  const std::string text = textOfString(args.get(0));
  const std::string title = args.size() > 1 ? textOfString(args.get(1)) : std::string("Information");
  AXO_MessageBoxPresenter presenter = AXO_GetMessageBoxPresenter();
  // In service mode, without a presenter or without a display there is nobody to answer, so the
  // text goes to the debug output, the title is dropped and the script gets 0 without waiting.
  if (AXO_ServiceMode() || presenter == nullptr || !plat::hasDisplay()) {
    plat::debugOutput(text);
    AXO_Int_Set(result, 0);
    return;
  }
  AXO_Int_Set(result, presenter(text, title, false));
}

void AXO_Builtin_uudecode_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // Checks for a string argument under this table's rule before the shared decoder does the work.
  AXO_Tuple_CheckArgs(args, "s", "uudecode");
  AXO_Builtin_uudecode(result, args, keywords);
}
