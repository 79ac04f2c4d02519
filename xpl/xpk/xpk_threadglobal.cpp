// xpl/xpk/xpk_threadglobal.cpp — thread record, trace stack, shutdown functions, start-up steps.
#include "xpl/xpk/xpk_threadglobal.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_fault.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_running.h"
#include "xpl/xpk/xpk_win32.h"

// Keeps a record per managed thread, whose trace stack says what the thread is doing, and a
// process-wide table of shutdown functions with a running flag. The record's constructor stores it
// in this thread-local pointer, where the static trace methods find it; without a record they add
// nothing. Opening a frame copies the parent's counts and text cursor, so closing it is one step
// back. XPK_RunShutdownFunctions clears the flag and empties the table; the signal callback and an
// exhausted trace stack both call it.
thread_local constinit XPK_ThreadGlobal* xpk_thread::record = nullptr;

namespace {
using xpk_thread::record;
constexpr const char kXpkThreadglobalSource[] = "xpk_threading";
constexpr const char kNullValue[] = "[value==NULL!]";
constexpr const char kTooManyActive[] = "The trace system does not support > 128 active strings";
constexpr size_t kMaxWorkingPath = 512;

std::atomic<XPK_Lock*> g_defaultLock{nullptr};

struct ShutdownSlot {
  XPK_ShutdownFunction fn;
  void* argument;
};
ShutdownSlot g_shutdown[kXpkShutdownSlots] = {};

[[noreturn]] void raiseSystemError(const char* show, int line) {
  throw XPK_Exception(kXpkThreadglobalSource, line, "SystemError", "", show);
}

int traceFrameLimit() { return XPK_IsServer() ? kXpkTraceFrames : kXpkLaterTraceFrames; }

void onSignal(int) { XPK_RunShutdownFunctions(); }
}  // namespace

std::atomic<bool> xpk_running::flag{true};

// ---- Native stack -------------------------------------------------------------------------------

namespace {
struct XpkStackLimit {
  uintptr_t low = 0;       //!< lowest usable address, 0 when unknown
  uintptr_t refuse = 0;    //!< frames below this address are refused
};

// The read flag is set before the query, so a failed one is not repeated. It leaves both fields 0,
// and no address lies below 0.
const XpkStackLimit& xpkStackLimit() {
  thread_local XpkStackLimit limit;
  thread_local bool read = false;
  if (!read) {
    read = true;
    uintptr_t low = 0;
    size_t size = 0;
    if (plat::currentStackBounds(low, size)) {
      // An 8 MiB stack gives a 1 MiB margin. The cap at half the size comes last because it must
      // win on small stacks: 128 KiB gives 64 KiB, where the minimum alone would refuse the whole
      // stack.
      size_t margin = size / 8;
      if (margin < 128 * 1024) margin = 128 * 1024;
      if (margin > 1024 * 1024) margin = 1024 * 1024;
      if (margin > size / 2) margin = size / 2;
      limit.low = low;
      limit.refuse = low + margin;
    }
  }
  return limit;
}
}  // namespace

size_t XPK_StackLeft() {
  const XpkStackLimit& limit = xpkStackLimit();
  if (limit.low == 0) return SIZE_MAX;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > limit.low ? here - limit.low : 0;
}

// Starts at the highest address so that a thread's first check takes the slow way, which stores
// the real value here.
thread_local constinit uintptr_t xpk_stack::refuse = xpk_stack::kNotRead;

bool xpk_stack::nearlyExhaustedFirst(uintptr_t here) {
  const XpkStackLimit& limit = xpkStackLimit();
  refuse = limit.refuse;
  return here < limit.refuse;
}

// ---- Record -------------------------------------------------------------------------------------

XPK_ThreadGlobal::XPK_ThreadGlobal(bool isMainThread, void* userData)
    : m_userData(userData), m_isMain(isMainThread ? 1 : 0) {
  // Frame 0 is the base: it is open from the start and popTraceFrame never goes below it, so
  // entries can be added before any push.
  m_frames[0] = XPK_TraceFrame{0, 0, 0, 0, 0};
  if (isMainThread) {
    plat::raiseOpenFileLimit(2048, 256);
    // The later revision's main record chooses the working folder itself (a named one first).
    if (XPK_IsLaterRevision()) XPK_SetWorkingDirectoryFor(plat::executablePath().c_str());
  }
  // COM needs no per-thread initialisation here.
  XPK_InstallTranslator();
  // The slot is the calling thread's, so a record must be built on the thread it describes.
  record = this;
}

XPK_ThreadGlobal::~XPK_ThreadGlobal() {
  // Cached cells go back to their pools whatever the thread forgot; a lost list is lost memory.
  XPK_Memory_ReturnCaches(this);
  // Other records also return their caches to the pools, so the main record must be the last one
  // destroyed.
  if (m_isMain) {
    XPK_Memory_DestroyPools();
    plat::stopSignalThread();
    XPK_Lock* lock = g_defaultLock.exchange(nullptr);
    XPK_Lock_Delete(lock);
  }
  XPK_Lock_Delete(m_lock);
  m_lock = nullptr;
  if (record == this) {
    record = nullptr;
    XPK_RemoveTranslator();
  }
}

void* XPK_ThreadGlobal::getUserData() { return record != nullptr ? record->m_userData : nullptr; }

void XPK_ThreadGlobal::setName(const char* name) {
  if (name == nullptr) name = "";
  // Passing getName() back in would make strncpy copy a buffer onto itself. A name of 63
  // characters or more gets no terminator from strncpy, hence the explicit zero.
  if (name != m_name) {
    std::strncpy(m_name, name, kXpkThreadNameChars);
    m_name[kXpkThreadNameChars] = 0;
  }
  // The platform call names the calling thread, so it is made just for that thread's own record.
  if (record == this) plat::setCurrentThreadName(m_name);
  ensureLock();
}

void XPK_ThreadGlobal::ensureLock() {
  if (m_lock == nullptr) m_lock = new XPK_Lock;
}

bool XPK_ThreadGlobal::addReleaseCallback(XPK_ReleaseCallback fn, void* argument) {
  for (auto& r : m_release) {
    if (r.fn == nullptr) {
      r.fn = fn;
      r.argument = argument;
      return true;
    }
  }
  return false;
}

void XPK_ThreadGlobal::runReleaseCallbacks() {
  for (auto& r : m_release) {
    XPK_ReleaseCallback fn = r.fn;
    void* arg = r.argument;
    // Cleared before the call, so a callback may register again: the first entry it adds lands in
    // this slot or an earlier one and waits for the next run.
    r.fn = nullptr;
    r.argument = nullptr;
    if (fn != nullptr) fn(arg);
  }
}

// ---- Trace stack --------------------------------------------------------------------------------

XPK_ThreadGlobal* XPK_ThreadGlobal::requireCurrent() { return record; }

void XPK_ThreadGlobal::pushTraceFrame() {
  XPK_ThreadGlobal* t = record;
  if (t == nullptr) return;
  if (t->m_traceDepth >= traceFrameLimit() - 1) {
    // Every frame is open: the thread is out of control and the process stops.
    ++t->m_refusedOpens;
    if (XPK_IsLaterRevision()) t->m_traceOverflow = 1;
    XPK_RunShutdownFunctions();
    return;
  }
  // Copies counts and cursor, not entries. With 2 texts and cursor 30 in the parent, a text added
  // here becomes entry 2 and is written from byte 30.
  t->m_frames[t->m_traceDepth + 1] = t->m_frames[t->m_traceDepth];
  ++t->m_traceDepth;
}

void XPK_ThreadGlobal::popTraceFrame() {
  XPK_ThreadGlobal* t = record;
  if (t == nullptr) return;
  // Refused opens are the innermost ones, so their closes are used up first. Without the count,
  // those closes would drop real frames.
  if (t->m_refusedOpens > 0) {
    --t->m_refusedOpens;
    return;
  }
  if (t->m_traceDepth > 0) --t->m_traceDepth;
}

// Answers for a frame not pushed yet, which would start at the current counts. The bytes must
// include terminators: a text costs name plus value plus 2, a number its name plus 1.
bool XPK_ThreadGlobal::traceFits(int numbers, int texts, size_t bytes) {
  const XPK_ThreadGlobal* t = record;
  if (t == nullptr) return true;
  if (t->m_traceDepth >= traceFrameLimit() - 1) return false;
  const XPK_TraceFrame& f = t->m_frames[t->m_traceDepth];
  return f.numberCount + numbers <= kXpkTraceSlots && f.textCount + texts <= kXpkTraceSlots &&
         bytes <= kXpkTraceTextBytes - f.cursor;
}

// Checks the room but does not move the cursor. Callers do that after writing, so a raise at the
// slot limit in between leaves the frame unchanged.
char* XPK_ThreadGlobal::reserveText(size_t bytes) {
  XPK_TraceFrame& f = m_frames[m_traceDepth];
  if (bytes > kXpkTraceTextBytes - f.cursor) raiseSystemError(kXpkTraceFullMessage, __LINE__);
  return m_textArea + f.cursor;
}

void XPK_ThreadGlobal::traceString(const char* name, const char* value) {
  XPK_ThreadGlobal* t = record;
  if (t == nullptr || name == nullptr) return;
  if (value == nullptr) value = kNullValue;
  // The server keeps 255 characters of a long value, the later revision 511.
  const size_t keep = XPK_IsServer() ? 255 : 511;
  const size_t nameLen = std::strlen(name);
  size_t valueLen = std::strlen(value);
  size_t need;
  // Space covers name, value and two terminators: "file" with "a.txt" takes 4 + 5 + 2 = 11 bytes.
  // On the server a 300-character value is cut to 255. Names are not cut.
  if (XPK_IsServer() ? valueLen > 254 : valueLen >= 511) {
    valueLen = keep;
    need = nameLen + 1 + keep + 1;
  } else {
    need = nameLen + valueLen + 2;
  }
  char* at = t->reserveText(need);
  XPK_TraceFrame& f = t->m_frames[t->m_traceDepth];
  if (f.textCount >= kXpkTraceSlots) raiseSystemError(kTooManyActive, __LINE__);
  std::memcpy(at, name, nameLen);
  at[nameLen] = 0;
  char* v = at + nameLen + 1;
  std::memcpy(v, value, valueLen);
  v[valueLen] = 0;
  t->m_texts[f.textCount] = XPK_TraceText{at, v};
  ++f.textCount;
  f.cursor += static_cast<uint32_t>(need);
}

void XPK_ThreadGlobal::traceNumber(int64_t value, const char* name) {
  XPK_ThreadGlobal* t = record;
  if (t == nullptr || name == nullptr) return;
  const size_t nameLen = std::strlen(name);
  char* at = t->reserveText(nameLen + 1);
  XPK_TraceFrame& f = t->m_frames[t->m_traceDepth];
  if (f.numberCount >= kXpkTraceSlots) raiseSystemError(kTooManyActive, __LINE__);
  std::memcpy(at, name, nameLen + 1);
  t->m_numbers[f.numberCount] = XPK_TraceNumber{at, value};
  ++f.numberCount;
  f.cursor += static_cast<uint32_t>(nameLen + 1);
}

void XPK_ThreadGlobal::traceBacktrace(XPK_BacktraceFunction fn, void* first, void* second) {
  XPK_ThreadGlobal* t = record;
  if (t == nullptr || fn == nullptr) return;
  XPK_TraceFrame& f = t->m_frames[t->m_traceDepth];
  // Backtraces and backframes share m_back but are limited to 128 each, which is why the array has
  // 256 places.
  if (f.backtraceCount >= kXpkTraceBackEntries)
    raiseSystemError("The trace system does not support > 128 active backtraces", __LINE__);
  t->m_back[f.backCount] = XPK_TraceBackEntry{nullptr, fn, first, second};
  ++f.backCount;
  ++f.backtraceCount;
}

void XPK_ThreadGlobal::traceBackframe(const char* text) {
  XPK_ThreadGlobal* t = record;
  if (t == nullptr) return;
  if (text == nullptr) text = kNullValue;
  XPK_TraceFrame& f = t->m_frames[t->m_traceDepth];
  if (f.backCount - f.backtraceCount >= kXpkTraceBackEntries)
    raiseSystemError("The trace system does not support > 128 active backframes", __LINE__);
  size_t len = std::strlen(text);
  if (len > 511) len = 511;
  char* at = t->reserveText(len + 1);
  std::memcpy(at, text, len);
  at[len] = 0;
  t->m_back[f.backCount] = XPK_TraceBackEntry{at, nullptr, nullptr, nullptr};
  ++f.backCount;
  f.cursor += static_cast<uint32_t>(len + 1);
}

bool XPK_Trace::hasString(int index) {
  XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
  return t != nullptr && index >= 0 && index < t->traceTextCount();
}

// Call this after hasString has accepted the index, as neither record nor index is checked here.
// The pointers lead into the text area, which is reused once the frame closes.
void XPK_Trace::getString(int index, const char** name, const char** value) {
  const XPK_TraceText& e = XPK_ThreadGlobal::current()->traceTextAt(index);
  *name = e.name;
  *value = e.value;
}

bool XPK_Trace::hasNumber(int index) {
  XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
  return t != nullptr && index >= 0 && index < t->traceNumberCount();
}

void XPK_Trace::getNumber(int index, const char** name, int64_t* value) {
  const XPK_TraceNumber& e = XPK_ThreadGlobal::current()->traceNumberAt(index);
  *name = e.name;
  *value = e.value;
}

// ---- Shutdown functions -------------------------------------------------------------------------

XPK_Lock* XPK_DefaultLock() { return g_defaultLock.load(std::memory_order_acquire); }

int XPK_AddShutdownFunction(XPK_ShutdownFunction fn, void* argument) {
  XPK_Locker guard;
  for (int i = 0; i < kXpkShutdownSlots; ++i) {
    if (g_shutdown[i].fn == nullptr) {
      g_shutdown[i] = ShutdownSlot{fn, argument};
      return i;
    }
  }
  raiseSystemError("Too many shutdown functions", __LINE__);
}

void XPK_RunShutdownFunctions() {
  // The exchange makes the run once-only even when a signal and a stop request race.
  if (!xpk_running::flag.exchange(false)) return;
  for (int i = 0; i < kXpkShutdownSlots; ++i) {
    // Each slot is taken and cleared under the guard but called outside it, so a shutdown function
    // can take the guard itself. Slots run in index order.
    ShutdownSlot slot;
    {
      XPK_Locker guard;
      slot = g_shutdown[i];
      g_shutdown[i] = ShutdownSlot{nullptr, nullptr};
    }
    if (slot.fn != nullptr) slot.fn(slot.argument);
  }
}

bool XPK_IsRunning() { return xpk_running::flag.load(std::memory_order_acquire); }

// Drops functions registered earlier, so it has to run before the first XPK_AddShutdownFunction.
bool XPK_InitGlobals() {
  {
    XPK_Locker guard;
    for (auto& s : g_shutdown) s = ShutdownSlot{nullptr, nullptr};
  }
  if (XPK_IsLaterRevision()) return XPK_ExceptionBlock::createPool();
  return true;
}

// A second call keeps the existing default lock. The signal thread starts last, as a signal may
// run the shutdown functions from then on.
void XPK_InitProcess() {
  XPK_Memory_CreatePools();
  if (g_defaultLock.load() == nullptr) g_defaultLock.store(new XPK_Lock);
  if (XPK_IsLaterRevision()) {
    XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
    if (t != nullptr && t->isMainThread()) t->ensureLock();
  }
  plat::startSignalThread(onSignal);
}

bool XPK_SetWorkingDirectory() {
  std::string exe = plat::executablePath();
  return XPK_SetWorkingDirectoryFor(exe.c_str());
}

// An empty environment setting counts as unset, while one that names no folder fails without
// trying the other choices.
bool XPK_SetWorkingDirectoryFor(const char* exePath) {
  if (exePath == nullptr || *exePath == 0) return false;
  std::string exe(exePath);
  if (exe.size() >= kMaxWorkingPath) return false;
  // A named working folder comes first: several runs of one installed program (tests, sites
  // with more than one data folder) each keep their own.
  if (std::optional<std::string> named = plat::getEnv(kXpkWorkingFolderVariable); named && !named->empty())
    return plat::isDirectory(*named) && plat::changeDirectory(*named);
  // A Linux program has no extension to replace: the shortcut is the file name plus ".lnk".
  std::string shortcut = exe + ".lnk";
  if (plat::isSymlink(shortcut) && plat::isDirectory(shortcut)) return plat::changeDirectory(shortcut);
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return false;
  // "/opt/app/tool" gives "/opt/app". For "/tool" the substring would be empty, so the root is
  // named outright.
  return plat::changeDirectory(slash == 0 ? std::string("/") : exe.substr(0, slash));
}

// Leaves the default lock, the pools and the signal thread as they are.
void XPK_Testing_ResetProcessState() {
  XPK_Locker guard;
  for (auto& s : g_shutdown) s = ShutdownSlot{nullptr, nullptr};
  xpk_running::flag.store(true);
}
