// xpl/xpk/xpk_threadglobal.h — the thread record, the trace stack, the process shutdown
// functions and the running flag.
//
// Every thread that runs native code of the system owns one XPK_ThreadGlobal, normally placed on
// its own stack for its whole life and reached through one thread-local pointer. The trace stack
// inside it holds named texts and numbers describing what the thread is doing; every exception
// raised meanwhile copies them (xpk_exception.h).
//
// Trace stack layout. Frames share the slot arrays and the text area: a frame owns the entries
// from its parent's counts up to its own. Opening a frame starts it at its parent's counts and
// cursor; closing it drops everything added inside it. Nothing here allocates.
#pragma once
#include <cstddef>
#include <cstdint>

class XPK_Lock;
class XPK_ThreadGlobal;

namespace xpk_thread {
//! The calling thread's record (XPK_ThreadGlobal::current).
extern thread_local constinit XPK_ThreadGlobal* record;
}  // namespace xpk_thread

inline constexpr int kXpkTraceFrames = 512;            //!< open frames, server
inline constexpr int kXpkLaterTraceFrames = 128;       //!< open frames, agent and remote scanner
inline constexpr int kXpkTraceSlots = 128;             //!< named texts, and named numbers, per stack
inline constexpr int kXpkTraceBackEntries = 128;       //!< backtraces, and backframes, per stack
inline constexpr size_t kXpkTraceTextBytes = 8192;     //!< shared text area of the trace stack
inline constexpr size_t kXpkThreadNameChars = 63;
inline constexpr int kXpkFrameStackSize = 512;          //!< interpreter frames per thread
inline constexpr int kXpkPoolClasses = 10;              //!< size classes of the memory pools
inline constexpr int kXpkShutdownSlots = 10;

//! Per-thread slots that higher layers keep in the record (all start null).
enum class XPK_ThreadSlotKind : int {
  interpreterState,  //!< the interpreter's current evaluation state
  loggerPending,     //!< the logger's pending record
  luaCode,           //!< the Lua bridge's code slot
  language,          //!< the thread's language setting
  reserved4,
  reserved5,
  reserved6,
  reserved7,
  count
};

//! Describes a trace frame lazily: called with the two recorded arguments, writes text into out.
using XPK_BacktraceFunction = void (*)(void* first, void* second, char* out, size_t outSize);

//! A function run once by the process shutdown functions.
using XPK_ShutdownFunction = void (*)(void* argument);

//! A per-thread release callback (agent): called by runReleaseCallbacks.
using XPK_ReleaseCallback = void (*)(void* argument);

struct XPK_TraceNumber {
  const char* name;  //!< in the record's text area
  int64_t value;
};

struct XPK_TraceText {
  const char* name;   //!< in the record's text area
  const char* value;  //!< in the record's text area
};

//! One entry of the later revision's back list: a recorded text, or a callback that describes
//! the frame when an exception is built.
struct XPK_TraceBackEntry {
  const char* text;           //!< backframe text (text area), or null for a backtrace
  XPK_BacktraceFunction fn;   //!< backtrace callback, or null for a backframe
  void* first;
  void* second;
};

struct XPK_TraceFrame {
  uint16_t numberCount;     //!< named numbers visible in this frame (its parents' included)
  uint16_t textCount;       //!< named texts visible in this frame
  uint16_t backCount;       //!< back entries visible in this frame
  uint16_t backtraceCount;  //!< of which backtraces
  uint32_t cursor;          //!< offset in the text area where this frame's next text goes
};

//! The Windows call about to be made (agent), for XPK_RaiseApiFailure.
struct XPK_ApiCallRecord {
  const char* file;  //!< source file constant, null when no call is recorded
  int line;
  const char* api;
  int64_t result;
};

class XPK_ThreadGlobal {
 public:
  //! Builds the record and stores it in the thread-local slot. The main thread's record is built
  //! first of all (before any other runtime call): it also raises the open-file limit, and in
  //! the agent and the remote scanner makes the executable's folder the working folder.
  XPK_ThreadGlobal(bool isMainThread, void* userData = nullptr);
  ~XPK_ThreadGlobal();
  XPK_ThreadGlobal(const XPK_ThreadGlobal&) = delete;
  XPK_ThreadGlobal& operator=(const XPK_ThreadGlobal&) = delete;

  //! The calling thread's record, or null for a thread the system does not manage. In line:
  //! every script call asks.
  static XPK_ThreadGlobal* current() { return xpk_thread::record; }
  //! The calling thread's user data (its passport for managed threads), null without a record.
  static void* getUserData();

  bool isMainThread() const { return m_isMain != 0; }
  void* userData() const { return m_userData; }
  void setUserData(void* data) { m_userData = data; }

  //! The thread's name ("" until named).
  const char* getName() const { return m_name; }
  //! Names the thread (cut to 63 characters) and creates its per-thread lock.
  void setName(const char* name);
  //! Creates the per-thread lock when it does not exist yet.
  void ensureLock();
  //! The per-thread lock, null until the thread names itself.
  XPK_Lock* getLock() const { return m_lock; }

  void* getSlot(XPK_ThreadSlotKind kind) const { return m_slots[static_cast<int>(kind)]; }
  void setSlot(XPK_ThreadSlotKind kind, void* value) { m_slots[static_cast<int>(kind)] = value; }

  // ---- Trace stack (all static: they act on the calling thread's record, none without one) ----

  //! Opens a trace frame. With every frame open it runs the process shutdown functions and opens
  //! nothing (the later revision also sets the overflow flag first).
  static void pushTraceFrame();
  //! Closes the innermost frame, dropping what was added in it.
  static void popTraceFrame();
  //! Adds a named text to the current frame. A null name adds nothing; a null value is stored
  //! as "[value==NULL!]"; long values are cut. Raises "SystemError" when the text area or the
  //! 128 slots are full.
  static void traceString(const char* name, const char* value);
  //! Adds a named number to the current frame; raises like traceString.
  static void traceNumber(int64_t value, const char* name);
  //! True when a frame pushed now takes `numbers` named numbers, `texts` named texts and `bytes`
  //! of their text without a refusal or a raise (always, without a record).
  static bool traceFits(int numbers, int texts, size_t bytes);
  //! Records a backtrace callback (later revision); at most 128 active.
  static void traceBacktrace(XPK_BacktraceFunction fn, void* first, void* second);
  //! Records a backframe text (later revision); at most 128 active.
  static void traceBackframe(const char* text);

  //! The current frame's visible entries (oldest first).
  int traceNumberCount() const { return m_frames[m_traceDepth].numberCount; }
  int traceTextCount() const { return m_frames[m_traceDepth].textCount; }
  int traceBackCount() const { return m_frames[m_traceDepth].backCount; }
  const XPK_TraceNumber& traceNumberAt(int i) const { return m_numbers[i]; }
  const XPK_TraceText& traceTextAt(int i) const { return m_texts[i]; }
  const XPK_TraceBackEntry& traceBackAt(int i) const { return m_back[i]; }
  int traceDepth() const { return m_traceDepth; }
  //! Set when a trace frame was refused because every frame was open (later revision).
  bool traceOverflowed() const { return m_traceOverflow != 0; }

  // ---- Interpreter frame stack ----
  int frameCount() const { return m_frameCount; }
  void* frameAt(int i) const { return m_frameStack[i]; }
  //! Pushes an interpreter frame; false when the stack is full.
  bool pushFrame(void* frame) {
    if (m_frameCount + m_frameReserved >= kXpkFrameStackSize) return false;
    m_frameStack[m_frameCount++] = frame;
    return true;
  }
  void popFrame() {
    if (m_frameCount > 0) m_frameStack[--m_frameCount] = nullptr;
  }
  //! Takes one place of the frame stack without a frame in it (a block or call the interpreter
  //! runs inside the frame on top); false when the stack is full.
  bool reserveFrame() {
    if (m_frameCount + m_frameReserved >= kXpkFrameStackSize) return false;
    ++m_frameReserved;
    return true;
  }
  void releaseFrame() {
    if (m_frameReserved > 0) --m_frameReserved;
  }
  //! Frames plus reserved places.
  int framesInUse() const { return m_frameCount + m_frameReserved; }

  // ---- Memory pool caches (owned by the pools, xpk_memory) ----
  void* poolHead[kXpkPoolClasses] = {};     //!< first cached free cell of each class
  uint32_t poolRefill[kXpkPoolClasses] = {};  //!< next refill count of each class (0: first refill)
  int64_t poolCachedBytes = 0;              //!< bytes held in this thread's free lists

  // ---- Later revision: API call record and release callbacks ----
  XPK_ApiCallRecord apiCall = {};
  //! Set while the agent's thread-pool worker runs a job of a "below" queue.
  bool background = false;
  //! Registers a release callback; false when all three are taken.
  bool addReleaseCallback(XPK_ReleaseCallback fn, void* argument);
  //! Calls the registered release callbacks with their arguments and clears them.
  void runReleaseCallbacks();

 private:
  static XPK_ThreadGlobal* requireCurrent();
  char* reserveText(size_t bytes);

  char m_name[kXpkThreadNameChars + 1] = {};
  void* m_userData = nullptr;
  unsigned char m_isMain = 0;
  unsigned char m_traceOverflow = 0;
  void* m_slots[static_cast<int>(XPK_ThreadSlotKind::count)] = {};
  XPK_Lock* m_lock = nullptr;
  struct {
    XPK_ReleaseCallback fn;
    void* argument;
  } m_release[3] = {};

  int m_traceDepth = 0;        //!< index of the current frame
  int m_refusedOpens = 0;      //!< opens refused at the limit; their closes pop nothing
  XPK_TraceFrame m_frames[kXpkTraceFrames] = {};
  XPK_TraceNumber m_numbers[kXpkTraceSlots] = {};
  XPK_TraceText m_texts[kXpkTraceSlots] = {};
  XPK_TraceBackEntry m_back[2 * kXpkTraceBackEntries] = {};
  char m_textArea[kXpkTraceTextBytes];

  int m_frameCount = 0;
  int m_frameReserved = 0;
  void* m_frameStack[kXpkFrameStackSize] = {};
};

//! A scope that opens a trace frame on the calling thread and closes it at destruction.
class XPK_Trace {
 public:
  XPK_Trace() { XPK_ThreadGlobal::pushTraceFrame(); }
  ~XPK_Trace() { XPK_ThreadGlobal::popTraceFrame(); }
  XPK_Trace(const XPK_Trace&) = delete;
  XPK_Trace& operator=(const XPK_Trace&) = delete;

  // The later revision's forwarders and iterators over the current frame.
  static void addString(const char* name, const char* value) { XPK_ThreadGlobal::traceString(name, value); }
  static void addNumber(const char* name, int64_t value) { XPK_ThreadGlobal::traceNumber(value, name); }
  static void addBacktrace(XPK_BacktraceFunction fn, void* first, void* second) {
    XPK_ThreadGlobal::traceBacktrace(fn, first, second);
  }
  static void addBackframe(const char* text) { XPK_ThreadGlobal::traceBackframe(text); }

  static int firstString() { return 0; }
  static bool hasString(int index);
  static int nextString(int index) { return index + 1; }
  static void getString(int index, const char** name, const char** value);
  static int firstNumber() { return 0; }
  static bool hasNumber(int index);
  static int nextNumber(int index) { return index + 1; }
  static void getNumber(int index, const char** name, int64_t* value);
};

//! An armed clean-up: calls fn(first, second) at destruction unless disarmed.
class XPK_Destructor {
 public:
  using Function = void (*)(void* first, void* second);
  XPK_Destructor(Function fn, void* first, void* second) : m_fn(fn), m_first(first), m_second(second) {}
  ~XPK_Destructor() {
    if (m_fn != nullptr) m_fn(m_first, m_second);
  }
  void disarm() { m_fn = nullptr; }
  XPK_Destructor(const XPK_Destructor&) = delete;
  XPK_Destructor& operator=(const XPK_Destructor&) = delete;

 private:
  Function m_fn;
  void* m_first;
  void* m_second;
};

// ---- Process shutdown functions and the running flag ------------------------------------------

//! Stores (fn, argument) in the first free slot; returns its index. All 10 taken raises
//! "SystemError" "Too many shutdown functions". Functions added after the run are never called.
int XPK_AddShutdownFunction(XPK_ShutdownFunction fn, void* argument);

//! Runs every stored shutdown function exactly once per process, the first caller only; clears
//! the running flag first (an atomic exchange), so racing callers return at once.
void XPK_RunShutdownFunctions();

//! True from load until the first run of the shutdown functions.
bool XPK_IsRunning();

//! True when the calling thread's native stack has less left than the margin a raise and its
//! unwinding need (an eighth of the stack, between 128 KiB and 1 MiB). Recursive evaluators check
//! it at every level, so deep input gets an exception instead of a stack overflow.
inline bool XPK_StackNearlyExhausted();
namespace xpk_stack {
//! The calling thread's refusal address: kNotRead until the bounds are read, 0 when they are
//! unknown (nothing is refused), so that the common check is one compare.
inline constexpr uintptr_t kNotRead = ~uintptr_t{0};
extern thread_local constinit uintptr_t refuse;
//! The check for a thread whose refusal address is not known yet (or for an address below it).
bool nearlyExhaustedFirst(uintptr_t here);
}  // namespace xpk_stack
// In line: evaluators ask at every operand and block. An address below the refusal address
// (always so before the bounds are read) takes the out-of-line way.
[[gnu::always_inline]] inline bool XPK_StackNearlyExhausted() {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here >= xpk_stack::refuse) [[likely]] return false;
  return xpk_stack::nearlyExhaustedFirst(here);
}
//! Bytes left on the calling thread's stack below the caller's frame (SIZE_MAX when unknown).
size_t XPK_StackLeft();

//! Empties the shutdown-function table; in the later revision also creates the exception block
//! pool. Returns false when that fails.
bool XPK_InitGlobals();

//! Creates the process-wide default lock and routes SIGINT and SIGTERM to the shutdown
//! functions (on a signal thread, never in an asynchronous handler).
void XPK_InitProcess();

//! Chooses the working folder from the running executable (see the overload).
bool XPK_SetWorkingDirectory();

//! The environment setting that names the working folder (see XPK_SetWorkingDirectoryFor).
inline constexpr char kXpkWorkingFolderVariable[] = "QV_WORKING_FOLDER";

//! Chooses the working folder for the executable at `exePath`: the folder named by
//! QV_WORKING_FOLDER when set (failure when it is not a folder); else, when "<exePath>.lnk" is a
//! symbolic link to a folder, that folder; otherwise the executable's folder. A path of 512
//! characters or more, or none, reports failure.
bool XPK_SetWorkingDirectoryFor(const char* exePath);

//! Signals that a trace frame could not be opened (exposed for the fault tests).
inline constexpr const char* kXpkTraceFullMessage = "The trace system does not support > 8192 bytes of trace data";

// ---- Test support (used only by tests/) --------------------------------------------------------
//! Restores the running flag and empties the shutdown table, so one test process can exercise
//! the once-only stop more than once.
void XPK_Testing_ResetProcessState();
