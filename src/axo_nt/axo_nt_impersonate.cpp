// src/axo_nt/axo_nt_impersonate.cpp — the impersonation object of "axo.nt.impersonate" and its
// registration.
#include "src/axo_nt/axo_nt_impersonate.h"

#include <cerrno>
#include <string>
#include <vector>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/platform/plat_accounts.h"
#include "xpl/platform/plat_pam.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/xpk/xpk_win32.h"

namespace {
// Logs accounts on through PAM, lets the calling thread act as one of them, and starts programs
// for scripts. Logon stores an identity in the object, impersonate puts it on the thread, and
// revert or logoff takes it off again. The object remembers whether and on which thread it
// switched, while a release callback on that thread undoes the switch at the end of the job even
// if the script does not. Starting programs uses none of the object's state; shellexecute reports
// failures as message texts, createprocess as Win32 errors.
constexpr const char kAxoImpSource[] = "axo_nt_impersonate";
// Lies above 32, since ShellExecute results of 32 or less stand for errors.
constexpr int64_t kAxoImpShellSuccess = 42;
constexpr uint32_t kAxoImpErrorFileNotFound = 2;

struct AxoImpMessage {
  int64_t code;
  const char* text;
};
// Searched from the top by code; the codes have gaps, and one without a row gets the general text
// of AXO_NT_ShellExecuteMessage.
constexpr AxoImpMessage kAxoImpShellMessages[] = {
    {0, "The operating system is out of memory or resources. "},
    {2, "The specified file was not found."},
    {3, "The specified path was not found."},
    {5, "The operating system denied access to the specified file."},
    {8, "There was not enough memory to complete the operation."},
    {11, "The .exe file is invalid (non-Microsoft Win32 .exe or error in .exe image)."},
    {26, "A sharing violation occurred."},
    {27, "The file name association is incomplete or invalid."},
    {28, "The DDE transaction could not be completed because the request timed out."},
    {29, "The DDE transaction failed."},
    {30, "The Dynamic Data Exchange (DDE) transaction could not be completed because other DDE transactions were being processed."},
    {31, "There is no application associated with the given file name extension. This error will also be returned if you attempt to print a file that is not printable."},
    {32, "The specified dynamic-link library (DLL) was not found."},
};

// The thread's own account comes back when its job or request ends, whatever the script did.
thread_local bool t_axoImpCallbackSet = false;
// Clearing the flag makes the next impersonate on this thread register the callback again; left
// set, axoImpWatchThread would return early and ask for nothing.
void axoImpRelease(void*) {
  t_axoImpCallbackSet = false;
  plat::revertThread();
}

//! False when the thread's job end could not be asked to revert (its callbacks are all taken).
bool axoImpWatchThread() {
  // One registration serves all impersonations of the thread until the callback runs, so repeated
  // calls do not use up further callback places.
  if (t_axoImpCallbackSet) return true;
  XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
  if (t == nullptr) return true;  // no job runs on a thread without a record
  if (!t->addReleaseCallback(axoImpRelease, nullptr)) return false;
  t_axoImpCallbackSet = true;
  return true;
}

[[noreturn]] void axoImpShellRaise(int64_t code) {
  AXO_Raise(kAxoImpSource, __LINE__, "RuntimeError", "", AXO_NT_ShellExecuteMessage(code), nullptr);
}

// A missing keyword and one that is not a string both give empty text, so the caller sees them as
// not given.
std::string axoImpKeywordText(const AXO_Dictionary& keywords, const char* key) {
  AXO_Object value = keywords.get(key);
  std::string text;
  if (!value.isEmpty() && value.is(kAxoStringType)) AXO_String_GetText(value, text);
  return text;
}

// Turns the file into an argument list, starts it and returns without waiting, so 42 means that
// the program was started and says nothing of how it ended. An executable runs with the
// parameters; another file goes to xdg-open, and the parameters are then not used.
void axoImpShellExecute(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "ss|s", "shellexecute");
  std::string file, directory, parameters;
  AXO_String_GetText(args.get(0), file);
  AXO_String_GetText(args.get(1), directory);
  if (args.size() > 2) AXO_String_GetText(args.get(2), parameters);
  const std::string verb = axoImpKeywordText(keywords, "verb");
  // An empty directory skips this check and leaves the file name as given.
  if (!directory.empty() && !plat::isDirectory(directory)) axoImpShellRaise(3);
  // A relative file is the directory's; a bare name that is not there may be a program in PATH.
  std::string path = file;
  // "report.txt" with "/srv/out" becomes "/srv/out/report.txt"; a name that starts with a slash is
  // kept.
  if (!file.empty() && file[0] != '/' && !directory.empty()) path = directory + "/" + file;
  std::vector<std::string> argv;
  if (!file.empty() && plat::pathPresent(path)) {
    // A directory is tested for by itself because it can carry execute permission and still cannot
    // be run. For things to be opened, a verb other than "open", such as "print", raises 31; for
    // an executable the verb is not looked at.
    if (plat::isDirectory(path) || !plat::isExecutableFile(path)) {
      if (!verb.empty() && verb != "open") axoImpShellRaise(31);
      argv = {"xdg-open", path};
    } else {
      argv = {path};
    }
  } else if (!file.empty() && file.find('/') == std::string::npos) {
    argv = {file};
  } else {
    // Reached by an empty file name and by a missing file whose name holds a slash, such as
    // "bin/tool".
    axoImpShellRaise(2);
  }
  // The "x" takes the place of the program name while the text is split. Parameters "-9 a.txt"
  // give x, -9, a.txt, so the list is path, x, -9, a.txt until the erase below removes the entry
  // at index 1.
  if (argv[0] != "xdg-open")
    for (std::string& a : plat::splitCommandLine("x " + parameters)) argv.push_back(std::move(a));
  if (argv.size() > 1 && argv[0] != "xdg-open") argv.erase(argv.begin() + 1);  // the "x" stand-in
  int64_t pid = 0;
  const int error = plat::spawnProgram(argv, directory, pid);
  if (error != 0) axoImpShellRaise(AXO_NT_ShellExecuteCode(error));
  // Nobody here waits for the child, and an ended child that is not waited for stays behind as a
  // zombie.
  plat::reapInBackground(pid);
  AXO_Int_Set(result, kAxoImpShellSuccess);
}

// Gives Win32 error codes, unlike AXO_NT_ShellExecuteCode with its ShellExecute results: ENOEXEC
// is 193 here and 11 there, and ETXTBSY falls to the default here but is 26 there.
uint32_t axoImpSpawnError(int error) {
  switch (error) {
    case ENOENT: return kAxoImpErrorFileNotFound;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case ENOMEM:
    case E2BIG: return 8;
    case ENOEXEC: return 193;  // ERROR_BAD_EXE_FORMAT
    default: return 1359;      // ERROR_INTERNAL_ERROR
  }
}

// Splits the line into arguments itself, starts the program and blocks the calling script until it
// ends or the server stops.
void axoImpCreateProcess(AXO_Object& result, const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "s", "createprocess");
  std::string line;
  AXO_String_GetText(args.get(0), line);
  const std::vector<std::string> argv = plat::splitCommandLine(line);
  int64_t pid = 0;
  // A line without words is reported like a missing program: ENOENT becomes error 2.
  const int error = argv.empty() ? ENOENT : plat::spawnProgram(argv, "", pid);
  if (error != 0) XPK_ThrowWin32Error(axoImpSpawnError(error), "CreateProcess");
  // A stopping server does not wait for the program: it is ended and reaped.
  plat::waitProgram(pid, [] { return !XPK_IsRunning(); });
  // The exit status is not passed on, and a program ended by the server's stop gives None as well.
  AXO_Object_SetNone(result);
}

void axoImpCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "bridge");
  result = new AXO_NT_IMPERSONATE();
}

void axoImpLifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.nt.impersonate", "create", axoImpCreate);
}
}  // namespace

const char* AXO_NT_ShellExecuteMessage(int64_t code) {
  for (const AxoImpMessage& m : kAxoImpShellMessages)
    if (m.code == code) return m.text;
  return "An unspecified error as occurred during ShellExecute";
}

// The results have rows in the message table except the fallback 1, which gets the general text.
int64_t AXO_NT_ShellExecuteCode(int error) {
  switch (error) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case ENOMEM:
    case E2BIG: return 8;
    case ENOEXEC: return 11;
    case ETXTBSY: return 26;
    default: return 1;
  }
}

AXO_NT_IMPERSONATE::AXO_NT_IMPERSONATE() : AXO_ModuleType(kAxoNtImpersonateType) {
  registerMethod("logon", 0);
  registerMethod("impersonate", 1);
  registerMethod("revert", 2);
  registerMethod("logoff", 3);
  registerMethod("shellexecute", 4);
  registerMethod("createprocess", 5);
}

// Calls revertThread directly because revertHere can raise, and an exception leaving a destructor
// ends the process. The thread test matters since revertThread acts on the calling thread, which
// may not be the one that impersonates.
AXO_NT_IMPERSONATE::~AXO_NT_IMPERSONATE() {
  // Elsewhere the thread's release callback returns it to its account.
  if (m_impersonating && m_thread == plat::currentThreadId()) plat::revertThread();
}

// Callers clear m_impersonating after this returns. When it raises, the flag stays set and the
// call can be repeated on the right thread.
void AXO_NT_IMPERSONATE::revertHere(const char* api) {
  if (m_thread != plat::currentThreadId())
    AXO_Raise(kAxoImpSource, __LINE__, "RuntimeError", "", "Impersonation belongs to another thread: revert there", nullptr);
  XPK_ThrowWin32Error(plat::revertThread(), api);
}

void AXO_NT_IMPERSONATE::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  switch (method) {
    case 0: {  // logon
      AXO_Tuple_CheckArgs(args, "ss", "logon");
      // Comes before the PAM check, so that the check does not run under the account this object
      // put on the thread earlier.
      if (m_impersonating) revertHere("RevertToSelf");
      m_impersonating = false;
      // The old identity goes before the new one is checked: after a failed logon the object is
      // logged off, not still on the earlier account.
      m_token.reset();
      std::string user, password;
      AXO_String_GetText(args.get(0), user);
      AXO_String_GetText(args.get(1), password);
      XPK_ThrowWin32Error(plat::pamLogon(plat::kPamServiceName, user, password), "LogonUser");
      plat::UserToken token;
      // An account that passes PAM but has no user and group numbers to act with is refused as a
      // failed logon.
      if (!plat::userToken(user, token)) XPK_ThrowWin32Error(plat::kErrorLogonFailure, "LogonUser");
      m_token = plat::ThreadIdentity{token.uid, token.gid, token.groups};
      AXO_Int_Set(result, 1);
      return;
    }
    case 1: {  // impersonate
      AXO_Tuple_CheckArgs(args, "", "impersonate");
      if (!m_token) AXO_Raise(kAxoImpSource, __LINE__, "RuntimeError", "", "Must be logged on before you can impersonate!", nullptr);
      if (m_impersonating) revertHere("RevertToSelf");
      m_impersonating = false;
      // An identity the job's end would not take back is not taken.
      if (!axoImpWatchThread())
        AXO_Raise(kAxoImpSource, __LINE__, "RuntimeError", "", "ImpersonateLoggedOnUser: the thread's release callbacks are all taken", nullptr);
      // The callback is in place before the switch, and the flag and thread are recorded after it
      // succeeded, so a failed switch leaves nothing to revert.
      XPK_ThrowWin32Error(plat::impersonateThread(*m_token), "ImpersonateLoggedOnUser");
      m_impersonating = true;
      m_thread = plat::currentThreadId();
      AXO_Int_Set(result, 1);
      return;
    }
    case 2:  // revert
      AXO_Tuple_CheckArgs(args, "", "revert");
      // Being logged off is no error here and gives 0; a logged-on object gives 1 even if it was
      // not impersonating.
      if (!m_token) {
        m_impersonating = false;
        AXO_Int_Set(result, 0);
        return;
      }
      if (m_impersonating) revertHere("RevertToSelf");
      m_impersonating = false;
      AXO_Int_Set(result, 1);
      return;
    case 3:  // logoff
      AXO_Tuple_CheckArgs(args, "", "logoff");
      if (!m_token) {
        AXO_Int_Set(result, 0);
        return;
      }
      // Reverting comes before the identity is dropped: if it raises on a wrong thread, the object
      // stays logged on and logoff can be called again.
      if (m_impersonating) revertHere("RevertToSelf");
      m_impersonating = false;
      m_token.reset();
      AXO_Int_Set(result, 1);
      return;
    case 4: axoImpShellExecute(result, args, keywords); return;
    case 5: axoImpCreateProcess(result, args); return;
    default: AXO_RaiseNotSupported("AXO_NT_IMPERSONATE method");
  }
}

void AXO_NT_IMPERSONATE_Register() { EPA_LifeCycle_Register(axoImpLifeCycle, nullptr, nullptr); }
