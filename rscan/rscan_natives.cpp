// rscan/rscan_natives.cpp — application()'s Windows network methods and the "Win32" utilities,
// over the platform's network provider and desktop layers.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstring>

#include "rscan/rscan.h"
#include "src/qtui/qtui.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/platform/plat_desktop.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_error.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_impersonate.h"
#include "xpl/platform/plat_netprovider.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_numtext.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Answers the application() calls for network resources and the "Win32" utilities by calling the
// platform layer. RScan_NativeCall picks the handler by method name, and the handler reads its
// operands from the script's argument tuple and fills the result object. Calls into the network
// provider run under plat::netProviderLock(), and status codes are raised or dropped after the
// lock is released. RaiseWin32Error turns a non-zero code into the script's RuntimeError, while
// several shell and file utilities discard their status, so a script sees no failure from them.
constexpr char kRScanNativesSource[] = "rscan_natives";
constexpr char kRScanNativeFileType[] = "Win32_NativeFile";
constexpr size_t kRScanEraseUnits = 8000;
constexpr size_t kRScanUniversalNameBytes = 2047;

// The index counts the whole tuple. For application() calls item 0 is left alone here, operands
// start at 1, and for "Win32" item 1 is the utility name and operands start at 2. Bound methods
// such as open_sentinel start at 0.
std::string natText(const AXO_Tuple& args, int32_t index) {
  AXO_Object value;
  AXO_Tuple_GetItem(args.getObject(), index, value);
  return AXO_Object_AsString(value);
}

AXO_Object natItem(const AXO_Tuple& args, int32_t index) {
  AXO_Object value;
  AXO_Tuple_GetItem(args.getObject(), index, value);
  return value;
}

// Widened to 64 bits before it becomes a script integer, so 0x80000000 arrives as 2147483648 and
// not as a negative number.
AXO_Object natUnsigned(uint32_t value) {
  AXO_Object out;
  AXO_Int_Set64(out, static_cast<int64_t>(value));
  return out;
}

//! UTF-16 units of a UTF-8 text (4-byte sequences are two units).
size_t natUtf16Units(const std::string& text) {
  size_t units = 0;
  for (unsigned char c : text) {
    // Continuation bytes add nothing, because the lead byte has already counted the whole
    // character: "é" is two bytes but one unit.
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The text travels as the value of "reason" and not as the message template, so a percent or
// dollar sign inside it is not part of the template.
[[noreturn]] void natRaiseText(const char* type, const std::string& text) {
  AXO_Raise(kRScanNativesSource, __LINE__, type, "reason", "$reason", "%(reason)s",
            {AXO_ErrorValue::ofText("reason", text.c_str())});
}

//! The provider under the network lock; a fixture that does not read is the script's error.
plat::NetProvider& natProvider() {
  // Takes no lock itself: the caller must already hold plat::netProviderLock(). If this raises,
  // the caller's lock_guard releases the lock during unwinding.
  std::string error;
  plat::NetProvider* p = plat::netProvider(error);
  // natRaiseText does not return, so the dereference below is reached only with a provider.
  if (p == nullptr) natRaiseText("RuntimeError", error);
  return *p;
}

// ---- Win32_NativeFile ---------------------------------------------------------------------------

class RScan_NativeFile final : public AXO_Type {
 public:
  RScan_NativeFile() : AXO_Type(kRScanNativeFileType) {}
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override {
    // The 0 given to the adapter is the method number that callMethod tests for; the two must stay
    // in step.
    if (std::strcmp(name.cString(), "open_sentinel") == 0) return AXO_CallAdapter_NewBound(this, result, 0, false);
    // Other names are not found.
    (void)depth;
    result = AXO_Object();
  }
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override {
    if (method != 0) return AXO_Type::callMethod(result, method, args, keywords);
    const std::string path = natText(args, 0);
    if (!m_file.open(path))
      AXO_Raise(kRScanNativesSource, __LINE__, "LockError", "", "Unable to lock sentinel file", nullptr);
    AXO_Object_SetNone(result);
  }

 private:
  // Lives exactly as long as the script object, so a script that wants to keep the sentinel has to
  // keep the object returned by "NativeFile".
  plat::SentinelFile m_file;
};

// ---- The network --------------------------------------------------------------------------------

void natReadResource(const AXO_Object& value, plat::NetResource& r) {
  AXO_Dictionary d(value);
  // A missing key leaves the field at its default, so a script may pass a dictionary with only the
  // keys it cares about.
  auto number = [&](const char* key, uint32_t& out) {
    const AXO_Object v = d.get(key);
    if (!v.isEmpty()) out = static_cast<uint32_t>(PyInt_SafeCast(v)->value());
  };
  auto text = [&](const char* key, std::string& out) {
    const AXO_Object v = d.get(key);
    if (!v.isEmpty()) {
      // Called for the type check alone; the text itself is fetched by the next call.
      PyString_SafeCast(v);
      AXO_String_GetText(v, out);
    }
  };
  r = plat::NetResource();
  r.scope = 0;
  number("Scope", r.scope);
  number("Type", r.type);
  number("DisplayType", r.displayType);
  number("Usage", r.usage);
  text("LocalName", r.localName);
  text("RemoteName", r.remoteName);
  text("Comment", r.comment);
  text("Provider", r.provider);
}

// RemoteName is set even when empty, while the other texts are left out when empty.
// natReadResource accepts missing keys, so an entry from one enumeration can be passed back as the
// parent of the next.
AXO_Object natResourceDict(const plat::NetResource& r) {
  AXO_Dictionary d;
  d.set("Scope", natUnsigned(r.scope));
  d.set("Type", natUnsigned(r.type));
  d.set("DisplayType", natUnsigned(r.displayType));
  d.set("Usage", natUnsigned(r.usage));
  if (!r.localName.empty()) d.set("LocalName", AXO_String_New(r.localName));
  d.set("RemoteName", AXO_String_New(r.remoteName));
  if (!r.comment.empty()) d.set("Comment", AXO_String_New(r.comment));
  if (!r.provider.empty()) d.set("Provider", AXO_String_New(r.provider));
  return d.getObject();
}

// Operand 1 is an optional parent resource and operand 2 an optional module name. Without a parent
// the provider gets a null pointer. The entries are collected first and turned into dictionaries
// afterwards.
void natWNetEnum(AXO_Object& result, const AXO_Tuple& args) {
  AXO_List_New(result);
  XPK_Trace trace;
  plat::NetResource parent;
  const bool hasParent = args.size() > 1;
  if (hasParent) {
    natReadResource(natItem(args, 1), parent);
    XPK_ThreadGlobal::traceString("resource", parent.remoteName.c_str());
  }
  const std::string module = args.size() > 2 ? natText(args, 2) : std::string();
  std::vector<plat::NetResource> entries;
  uint32_t code = 0;
  {
    // The per-entry modules run without the lock: they may enumerate themselves.
    std::lock_guard<std::mutex> guard(plat::netProviderLock());
    code = natProvider().enumerate(hasParent ? &parent : nullptr, entries);
  }
  RaiseWin32Error(code);
  for (const plat::NetResource& e : entries) {
    // An entry without a remote name is neither listed nor given to the module.
    if (e.remoteName.empty()) continue;
    const AXO_Object entry = natResourceDict(e);
    AXO_List_Append(result, entry);
    if (module.empty()) continue;
    AXO_Interpreter interpreter;
    interpreter.setGlobal("entry", entry);
    interpreter.runModule(module.c_str());
    // A non-zero module result stops the walk. The entry that caused it is already in the list, so
    // a stop on the third named entry returns three.
    if (PyInt_SafeCast(interpreter.getResult())->value() != 0) break;
  }
}

bool natListedShare(const plat::NetShare& s) {
  if (s.type == 0) return true;
  // Of the shares with this type value only two-unit names ending in a dollar sign are kept: "C$"
  // is listed, "ADMIN$" is not. The unit count is tested first, so the name cannot be empty when
  // its last character is read.
  return s.type == 0x80000000u && natUtf16Units(s.name) == 2 && s.name[s.name.size() - 1] == '$';
}

void natNetShareEnum(AXO_Object& result, const AXO_Tuple& args) {
  const std::string server = natText(args, 1);
  // The level defaults to 1, which gives a list of names. 502 gives (name, path) pairs and is
  // passed to the provider as 2. Another level returns the empty list without asking the provider.
  const int32_t level = args.size() > 2 ? XPK_ParseInt32(natText(args, 2).c_str()) : 1;
  AXO_List_New(result);
  if (level != 1 && level != 502) return;
  std::vector<plat::NetShare> shares;
  {
    std::lock_guard<std::mutex> guard(plat::netProviderLock());
    // The status is not examined: a failure leaves the list empty.
    (void)natProvider().shareEnum(server, level == 1 ? 1 : 2, shares);
  }
  for (const plat::NetShare& s : shares) {
    if (!natListedShare(s)) continue;
    if (level == 1) {
      AXO_List_Append(result, AXO_String_New(s.name));
    } else {
      AXO_Tuple pair;
      pair.append(AXO_String_New(s.name));
      pair.append(AXO_String_New(s.path));
      AXO_List_Append(result, pair.getObject());
    }
  }
}

void natNetAddConnection(const AXO_Tuple& args) {
  const std::string remote = natText(args, 1);
  uint32_t code = 0;
  {
    std::lock_guard<std::mutex> guard(plat::netProviderLock());
    code = natProvider().addConnection(remote);
  }
  // Raised outside the block above, so the lock is already free when the exception starts.
  RaiseWin32Error(code);
}

void natNetGetResourceInformation(AXO_Object& result, const AXO_Tuple& args) {
  const std::string remote = natText(args, 1);
  AXO_Dictionary d;
  // The result gets its dictionary before the query, so the early return on a failure hands the
  // script an empty dictionary and not an exception.
  result = d.getObject();
  plat::NetResource r;
  uint32_t code = 0;
  {
    std::lock_guard<std::mutex> guard(plat::netProviderLock());
    std::string error;
    // Asks for the provider directly and not through natProvider, which would raise; here a
    // missing provider becomes an ordinary failure code.
    plat::NetProvider* p = plat::netProvider(error);
    code = p == nullptr ? plat::kNetErrorNoNetwork : p->resourceInformation(remote, r);
  }
  if (code != 0) return;
  d.set("provider", AXO_String_New(r.provider));
  if (!r.localName.empty()) d.set("local", AXO_String_New(r.localName));
  if (!r.remoteName.empty()) d.set("remote", AXO_String_New(r.remoteName));
}

// ---- Win32 ------------------------------------------------------------------------------------------

bool natConfirmErase(size_t count) {
  const std::string text = count == 1 ? "Are you sure you want to move this item to the Trash?"
                                      : "Are you sure you want to move these " + std::to_string(count) + " items to the Trash?";
  const std::string caption = "Confirm Delete";
  std::string answer;
  // A prepared answer takes the place of the dialog, and only the exact text "Yes" confirms.
  if (qtui::provideAnswer("messagebox", text, caption, "Yes", answer)) return answer == "Yes";
  bool yes = false;
  qtui::callOnGuiThread([&] {
    // Without a Qt application no dialog can be shown; yes stays false and nothing is moved to the
    // trash.
    if (QCoreApplication::instance() == nullptr) return;
    yes = QMessageBox::question(nullptr, QString::fromStdString(caption), QString::fromStdString(text)) == QMessageBox::Yes;
  });
  return yes;
}

// Works in two passes: the whole list is read and measured first, then confirmed and moved. A list
// that is too long therefore raises before a single item has been touched.
void natShellErase(const AXO_Tuple& args, bool confirm) {
  const AXO_Object list = natItem(args, 2);
  const int32_t n = list->__len__();
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(std::max(0, n)));
  size_t units = 1;  // the list's closing NUL
  AXO_Object item, index;
  for (int32_t i = 0; i < n; ++i) {
    AXO_Int_Set(index, i);
    list->__getitem__(item, index);
    std::string path = AXO_Object_AsString(item);
    // Each path costs its UTF-16 length plus a closing NUL. With 99-unit paths, 79 of them bring
    // the total to 1 + 79 * 100 = 7901; the 80th makes 8001, which is over 8000 and raises.
    units += natUtf16Units(path) + 1;
    if (units > kRScanEraseUnits)
      AXO_Raise(kRScanNativesSource, __LINE__, "RuntimeError", "", "Buffer too small", nullptr);
    paths.push_back(std::move(path));
  }
  if (paths.empty()) return;
  if (confirm && !natConfirmErase(paths.size())) return;
  // The status of each move is dropped, so one failure does not keep the remaining paths from
  // being tried.
  for (const std::string& p : paths) (void)plat::moveToTrash(p);
}

void natDebugLine(const std::string& line) { std::fprintf(stderr, "tfrscan: %s\n", line.c_str()); }

// A program that cannot be started is reported on stderr only; the script gets no exception. An
// empty argument vector starts nothing.
void natStart(const char* what, const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  if (int err = plat::startDetached(argv)) natDebugLine(std::string(what) + ": cannot start \"" + argv[0] + "\": " + std::strerror(err));
}

// The environment variable, when set, replaces the system's mount table for both GetUniversalName
// and FileSystem.
std::string natMountInfo() { return plat::getEnv(kRScanMountInfoVariable).value_or("/proc/self/mountinfo"); }

// Tests the utility name in operand 1 against each known one. A name that matches none, or a
// utility with nothing to return, leaves result as the caller passed it in.
void natWin32(AXO_Object& result, const AXO_Tuple& args) {
  const std::string sub = natText(args, 1);
  if (sub == "NativeFile") {
    result = AXO_Object(new RScan_NativeFile());
  } else if (sub == "NetShareGetPath") {
    const std::string server = natText(args, 2), share = natText(args, 3);
    plat::NetShare info;
    uint32_t code = 0;
    {
      std::lock_guard<std::mutex> guard(plat::netProviderLock());
      code = natProvider().shareInfo(server, share, info);
    }
    RaiseWin32Error(code);
    result = AXO_String_New(info.path);
  } else if (sub == "GetUniversalName") {
    const std::string path = natText(args, 2);
    std::string unc;
    const uint32_t code = plat::universalName(path, unc, kRScanUniversalNameBytes, natMountInfo());
    // A path that is not on a network connection is a normal answer: the script gets its own path
    // back unchanged.
    if (code == plat::kNetErrorNotConnected) {
      result = AXO_String_New(path);
      return;
    }
    RaiseWin32Error(code);
    result = AXO_String_New(unc);
  } else if (sub == "ShellExecute") {
    natStart("ShellExecute", {"xdg-open", natText(args, 2)});
  } else if (sub == "WinExec") {
    natStart("WinExec", plat::splitCommandLine(natText(args, 2)));
  } else if (sub == "CreateDirectory") {
    (void)plat::makeFolder(natText(args, 2));
  } else if (sub == "RemoveDirectory") {
    (void)plat::removeFolder(natText(args, 2));
  } else if (sub == "ShellErase" || sub == "ShellEraseNoConfirm") {
    natShellErase(args, sub == "ShellErase");
  } else if (sub == "CopyFile") {
    const std::string from = natText(args, 2), to = natText(args, 3);
    (void)plat::copyFile(from, to);
  } else if (sub == "DeleteFile") {
    bool deleted = false;
    (void)plat::eraseFile(natText(args, 2), false, deleted);
  } else if (sub == "CanCreateMutex") {
    const int rc = plat::probeMutex(natText(args, 2));
    // Only a negative result is an error, and errno then tells which one. Zero or a positive value
    // goes to the script as it is.
    if (rc < 0) RaiseWin32Error(errno == ENAMETOOLONG ? 206 : plat::winErrorFromErrno(errno));
    AXO_Int_Set(result, rc);
  } else if (sub == "FileSystem") {
    const std::string root = natText(args, 2);
    std::string fs;
    // Asked before the mount table, so a NetWare volume root never reaches fileSystemType, whose
    // failure would raise.
    if (RScan_IsNetWareRoot(root)) {
      fs = "NWFS";
    } else if (!plat::fileSystemType(root, fs, natMountInfo())) {
      AXO_Raise(kRScanNativesSource, __LINE__, "ApplicationError", "", "Unable to determine filesystem for drive $name",
                "Unable to determine filesystem for drive %(name)s", {AXO_ErrorValue::ofText("name", root.c_str())});
    }
    if (fs == "OS2") fs = "NWFS";
    result = AXO_String_New(fs);
  } else if (sub == "FreeSpace") {
    // -1, not 0, on failure: 0 would read as a full volume.
    AXO_Int_Set64(result, plat::freeBytes(natText(args, 2)));
  }
}

}  // namespace

// Does nothing for 0, so callers can pass on a status without testing it. For code 5 the message
// begins "[Errno 5]" and continues with the decoded text.
void RaiseWin32Error(uint32_t code) {
  if (code == 0) return;
  const std::string decode = plat::decodeWinError(code);
  XPK_Trace trace;
  XPK_ThreadGlobal::traceNumber(static_cast<int64_t>(code), "errno");
  // "%(errno)s" reads a named text: the number as text too.
  XPK_ThreadGlobal::traceString("errno", std::to_string(code).c_str());
  XPK_ThreadGlobal::traceString("decode", decode.c_str());
  throw XPK_Exception(kRScanNativesSource, __LINE__, "RuntimeError", "errno,decode", "[Errno %(errno)s] %(decode)s");
}

// Returns true when the method name is known, not when the call succeeded; failures that are
// reported come as exceptions. False leaves result untouched, so the caller can tell an unknown
// name.
bool RScan_NativeCall(AXO_Object& result, const std::string& method, const AXO_Tuple& args) {
  if (method == "WNetEnum") return natWNetEnum(result, args), true;
  if (method == "NetShareEnum") return natNetShareEnum(result, args), true;
  if (method == "NetAddConnection") return natNetAddConnection(args), true;
  if (method == "NetGetResourceInformation") return natNetGetResourceInformation(result, args), true;
  if (method == "Win32") return natWin32(result, args), true;
  if (method == "NetWare") return RScan_NetWareCall(result, args), true;
  return false;
}
