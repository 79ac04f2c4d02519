// xpl/xpk/xpk_win32.cpp — fault translation, system-call failures and the exception report.
#include "xpl/xpk/xpk_win32.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "xpl/platform/plat_error.h"
#include "xpl/platform/plat_fault.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char kXpkWin32Source[] = "xpk_exceptions_win32";

struct SehName {
  uint32_t code;
  const char* name;
};
// Searched from the top by XPK_SEHName. Each nonzero code that codeForFault returns must have a
// row here, or the fault would be raised as "UnknownSEH" with no address in its message.
constexpr SehName kSehNames[] = {
    {0x80000001u, "GUARD_PAGE"},          {0x80000002u, "DATATYPE_MISALIGNMENT"},
    {0x80000003u, "BREAKPOINT"},          {0x80000004u, "SINGLE_STEP"},
    {0xC0000005u, "ACCESS_VIOLATION"},    {0xC0000006u, "IN_PAGE_ERROR"},
    {0xC0000008u, "INVALID_HANDLE"},      {0xC000001Du, "ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "NONCONTINUABLE_EXCEPTION"}, {0xC0000026u, "INVALID_DISPOSITION"},
    {0xC000008Cu, "ARRAY_BOUNDS_EXCEEDED"}, {0xC000008Du, "FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "FLT_DIVIDE_BY_ZERO"},  {0xC000008Fu, "FLT_INEXACT_RESULT"},
    {0xC0000090u, "FLT_INVALID_OPERATION"}, {0xC0000091u, "FLT_OVERFLOW"},
    {0xC0000092u, "FLT_STACK_CHECK"},     {0xC0000093u, "FLT_UNDERFLOW"},
    {0xC0000094u, "INT_DIVIDE_BY_ZERO"},  {0xC0000095u, "INT_OVERFLOW"},
    {0xC0000096u, "PRIV_INSTRUCTION"},    {0xC00000FDu, "STACK_OVERFLOW"},
};

// si_code values of <signal.h>, repeated here so that this layer includes no system header.
enum : int { kFpeIntDiv = 1, kFpeIntOvf, kFpeFltDiv, kFpeFltOvf, kFpeFltUnd, kFpeFltRes, kFpeFltInv, kFpeFltSub };
enum : int { kIllPrvOpc = 5, kIllPrvReg = 6 };
enum : int { kBusAdrAln = 1 };
// These are the Linux numbers for x86 and ARM. Other systems differ (SIGBUS is 10 on macOS), so
// they must match the target's own <signal.h>.
enum : int { kSigIll = 4, kSigBus = 7, kSigFpe = 8, kSigSegv = 11 };

// Chooses by signal first, then by si_code where one signal covers several Windows codes. For
// example, SIGFPE with si_code 1 gives 0xC0000094, which XPK_SEHName turns into
// "INT_DIVIDE_BY_ZERO".
uint32_t codeForFault(const plat::FaultInfo& f) {
  switch (f.signal) {
    case kSigSegv: return f.stackOverflow ? 0xC00000FDu : 0xC0000005u;
    case kSigBus: return f.code == kBusAdrAln ? 0x80000002u : 0xC0000006u;
    case kSigIll: return (f.code == kIllPrvOpc || f.code == kIllPrvReg) ? 0xC0000096u : 0xC000001Du;
    case kSigFpe:
      switch (f.code) {
        case kFpeIntDiv: return 0xC0000094u;
        case kFpeIntOvf: return 0xC0000095u;
        case kFpeFltDiv: return 0xC000008Eu;
        case kFpeFltOvf: return 0xC0000091u;
        case kFpeFltUnd: return 0xC0000093u;
        case kFpeFltRes: return 0xC000008Fu;
        case kFpeFltSub: return 0xC000008Cu;
        // Takes kFpeFltInv as well as si_code values not listed above.
        default: return 0xC0000090u;
      }
  }
  // Zero has no row in kSehNames, so an unexpected signal ends up as "UnknownSEH" with the text
  // "Unknown exception."
  return 0;
}

void fillPointers(XPK_ExceptionPointers& p, const plat::FaultInfo& f);

// Never returns normally, because XPK_TranslateSEH throws. The pointers record is a local, so it
// is valid only until that throw unwinds this frame.
void onFault(const plat::FaultInfo& f) {
  XPK_ExceptionPointers p;
  fillPointers(p, f);
  XPK_TranslateSEH(p.code, &p);
}

void fillPointers(XPK_ExceptionPointers& p, const plat::FaultInfo& f) {
  p.code = codeForFault(f);
  p.address = f.pc;
  // Borrowed, not owned. A non-null value also marks a real signal: XPK_TranslateSEH counts the
  // fault and captures stack words only when it is set.
  p.fault = &f;
  // Only an access violation carries parameters: 0 for a read or 1 for a write, then the address
  // touched. A stack overflow also arrives as SIGSEGV but has its own code, so it gets none.
  if (p.code == 0xC0000005u) {
    p.parameterCount = 2;
    p.parameters[0] = f.write ? 1 : 0;
    p.parameters[1] = f.address;
  }
}

// The fault cannot become an exception here: leave the dump; the process then ends.
void onFatalFault(const plat::FaultInfo& f) {
  // Bypasses XPK_TranslateSEH, so nothing is thrown and g_faultsTranslated does not change.
  XPK_ExceptionPointers p;
  fillPointers(p, f);
  XPK_CrashDump dump;
  dump.write(&p);
}

std::atomic<bool> g_reportToFile{false};
// Guards g_reportPath, since a string cannot be read while another thread assigns it. The flag and
// the hook are atomics and need no lock.
std::mutex g_reportLock;
std::string g_reportPath = "error.log";
std::atomic<XPK_MessageBoxHook> g_messageBox{nullptr};

std::string decimal(int64_t v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters plus the terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  return buf;
}
}  // namespace

namespace {
std::atomic<uint64_t> g_faultsTranslated{0};
}  // namespace

uint64_t XPK_FaultsTranslated() { return g_faultsTranslated.load(); }

const char* XPK_SEHName(uint32_t code) {
  for (const auto& e : kSehNames)
    if (e.code == code) return e.name;
  // XPK_TranslateSEH compares against this exact text to pick its message, so change both
  // together.
  return "UnknownSEH";
}

void XPK_TranslateSEH(uint32_t code, const XPK_ExceptionPointers* pointers) {
  const char* name = XPK_SEHName(code);
  const uintptr_t at = pointers != nullptr ? pointers->address : 0;
  char message[256];
  // A read of 0x10 by code at 0x401000 gives "Exception (0xC0000005) at address 0x00401000. Unable
  // to read location: 0x00000010". Eight digits is a minimum, so larger addresses print in full.
  if (code == 0xC0000005u && pointers != nullptr && pointers->parameterCount >= 2) {
    std::snprintf(message, sizeof message, "Exception (0x%.8X) at address 0x%.8llX. %s 0x%.8llX", code,
                  static_cast<unsigned long long>(at),
                  pointers->parameters[0] == 0 ? "Unable to read location:" : "Unable to write location:",
                  static_cast<unsigned long long>(pointers->parameters[1]));
  } else if (std::strcmp(name, "UnknownSEH") != 0) {
    std::snprintf(message, sizeof message, "Exception (0x%.8X) at address 0x%.8llX.", code,
                  static_cast<unsigned long long>(at));
  } else {
    std::snprintf(message, sizeof message, "Unknown exception.");
  }
  // Calls made without a fault record still raise the exception but are not counted.
  if (pointers != nullptr && pointers->fault != nullptr) g_faultsTranslated.fetch_add(1);
  XPK_CrashDump dump;
  // The dump is written before the throw, while the faulting frames are still on the stack. Its
  // path is traced only when the write succeeded.
  const bool written = dump.write(pointers);
  XPK_Trace trace;
  if (written) XPK_ThreadGlobal::traceString("dmp_file", dump.path());
  // Declared before the exception so that it is in force while that is built and copied by the
  // throw. Unwinding then destroys it.
  XPK_FaultBlockScope reserve;
  XPK_Exception raised("", 0, name, "", message);
  // The later revision's exception value lists the fault's stack as "cpustack".
  if (pointers != nullptr && pointers->fault != nullptr && XPK_IsLaterRevision()) {
    uint64_t words[kXpkExceptionStackWords];
    raised.setStackWords(words, plat::captureStackWords(words, kXpkExceptionStackWords));
  }
  throw raised;
}

void XPK_InstallTranslator() {
  plat::installFaultHandler(onFault, onFatalFault);
  plat::enableFaultStack();
  XPK_Exception_ReserveFaultBlock();
}

// Undoes the alternate stack and the reserved block only; the handler set by
// plat::installFaultHandler is not removed here.
void XPK_RemoveTranslator() {
  plat::disableFaultStack();
  XPK_Exception_DropFaultBlock();
}

void XPK_FormatSystemMessage(std::string& out, uint32_t code) { out = plat::decodeWinError(code); }

void XPK_ThrowWin32Error(uint32_t code, const char* api) { XPK_ThrowWin32Error(code, api, std::string()); }

void XPK_ThrowWin32Error(uint32_t code, const char* api, const std::string& details) {
  // Code 0 means no error, so this function can return and callers must be ready to continue.
  if (code == 0) return;
  std::string decode;
  XPK_FormatSystemMessage(decode, code);
  XPK_Trace trace;
  if (!details.empty()) XPK_ThreadGlobal::traceString("details", details.c_str());
  XPK_ThreadGlobal::traceNumber(static_cast<int64_t>(code), "errno");
  XPK_ThreadGlobal::traceString("api", api != nullptr ? api : "");
  XPK_ThreadGlobal::traceString("decode", decode.c_str());
  // "%(errno)s" reads a named text: give the number as text too, so the message shows it.
  if (XPK_IsLaterRevision()) XPK_ThreadGlobal::traceString("errno", decimal(code).c_str());
  // The template refers to the names traced above, so renaming a key means changing both.
  throw XPK_Exception(kXpkWin32Source, __LINE__, "RuntimeError", "errno,decode",
                      XPK_EditionText("$api ($errno) $decode", "%(api)s [Errno %(errno)s] %(decode)s"));
}

void XPK_ThrowLastErrorIf(bool failed, const char* api) {
  // The last error is read only on failure. Call this straight after the failing call, since
  // another system call in between may replace the value.
  if (failed) XPK_ThrowWin32Error(plat::lastWinError(), api);
}

void XPK_SetApiCall(const char* file, int line, const char* api) {
  // Does nothing on a thread without a record. The result starts at 0, so XPK_SetApiResult has to
  // come after this call.
  if (XPK_ThreadGlobal* t = XPK_ThreadGlobal::current()) t->apiCall = XPK_ApiCallRecord{file, line, api, 0};
}

void XPK_SetApiResult(int64_t result) {
  if (XPK_ThreadGlobal* t = XPK_ThreadGlobal::current()) t->apiCall.result = result;
}

void XPK_ClearApiCall() {
  if (XPK_ThreadGlobal* t = XPK_ThreadGlobal::current()) t->apiCall = XPK_ApiCallRecord{};
}

void XPK_RaiseApiFailure() {
  XPK_ApiCallRecord call{};
  if (XPK_ThreadGlobal* t = XPK_ThreadGlobal::current()) call = t->apiCall;
  // The record is copied first and cleared before the throw, so a later failure cannot report this
  // call again. Without a thread record the name is empty and the result is 0.
  XPK_ClearApiCall();
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("api_name", call.api != nullptr ? call.api : "");
  XPK_ThreadGlobal::traceString("api_result", decimal(call.result).c_str());
  throw XPK_Exception(call.file, call.line, "APIFailure", "api_name,api_result",
                      "%(api_name)s failed with return code ( %(api_result)s )");
}

void EPA_CheckWin32Call(bool failed, const char* function) {
  if (!failed) return;
  // Read before anything else here can change the last error.
  const uint32_t code = plat::lastWinError();
  std::string details = plat::decodeWinError(code);
  XPK_Trace trace;
  XPK_ThreadGlobal::traceNumber(static_cast<int64_t>(code), "errno");
  XPK_ThreadGlobal::traceString("function", function != nullptr ? function : "");
  XPK_ThreadGlobal::traceString("details", details.c_str());
  XPK_ThreadGlobal::traceString("errno", decimal(code).c_str());
  throw XPK_Exception("epa_threadmanager", __LINE__, "RuntimeError", "",
                      XPK_EditionText("$function failed with error number $errno\n$details",
                                      "%(function)s failed with error number %(errno)s\n%(details)s"));
}

// ---- Report ---------------------------------------------------------------------------------------

void XPK_SetReportToFile(bool on) { g_reportToFile.store(on); }
bool XPK_ReportToFile() { return g_reportToFile.load(); }

void XPK_SetReportFilePath(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_reportLock);
  g_reportPath = path;
}

std::string XPK_ReportFilePath() {
  std::lock_guard<std::mutex> guard(g_reportLock);
  // Returns a copy made under the lock, so the caller can use it while another thread sets a new
  // path.
  return g_reportPath;
}

void XPK_SetMessageBoxHook(XPK_MessageBoxHook hook) { g_messageBox.store(hook); }

void XPK_ReportTexts(const XPK_Exception& e, std::string& text, std::string& caption) {
  text = e.describe();
  // The limit covers the message alone. The backframe is added afterwards: 5000 bytes of message
  // and a 100-byte backframe give 4095 + 1 + 100 = 4196.
  if (text.size() > 4095) text.resize(4095);
  if (e.hasBackframe(e.firstBackframe())) {
    text += "\n";
    const char* b = e.getBackframe(e.firstBackframe());
    text += b != nullptr ? b : "";
  }
  caption = e.getType();
  if (caption.size() > 255) caption.resize(255);
  const char* file = e.getFile();
  if (file != nullptr && *file != 0 && e.getLine() != 0) {
    const char* base = file;
    for (const char* p = file; *p; ++p)
      if (*p == '/' || *p == '\\') base = p + 1;
    caption += ", ";
    caption += base;
    caption += ", ";
    caption += decimal(e.getLine());
  }
}

void XPK_Exception::report(const XPK_Exception& exception) {
  try {
    // A "SystemExit" is a request to end, not an error to show.
    if (std::strcmp(exception.getType(), "SystemExit") == 0) return;
    std::string text;
    std::string caption;
    XPK_ReportTexts(exception, text, caption);
    if (XPK_ReportToFile()) {
      // Appends, so earlier reports are kept. File mode is final: if the file cannot be opened,
      // neither the message box nor the system log is tried.
      std::ofstream out(XPK_ReportFilePath(), std::ios::app);
      if (out) out << caption << "\n" << text << "\n\n";
      return;
    }
    // Loaded once, so the pointer tested is the one called even if another thread replaces the
    // hook meanwhile.
    XPK_MessageBoxHook hook = g_messageBox.load();
    if (hook != nullptr && plat::hasDisplay()) {
      hook(text.c_str(), caption.c_str());
      return;
    }
    // Reached when no hook is set or there is no display.
    plat::systemLog(4, caption + ": " + text);
  } catch (...) {
    // Showing an exception must never raise.
  }
}
