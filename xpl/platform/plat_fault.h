// xpl/platform/plat_fault.h — synchronous faults and the crash-dump file.
//
// Windows mapping: structured exceptions → SIGSEGV, SIGBUS, SIGFPE and SIGILL raised by the
// kernel for the faulting instruction. One process-wide handler runs on a per-thread alternate
// signal stack; it hands the fault to the installed callback, which may throw (the build uses
// -fnon-call-exceptions, so the faulting instruction unwinds like a call). Before the callback
// runs the signal is unblocked again, because a throw never returns through sigreturn.
//
// A throw allocates, so translation is refused where that could hang or fault again: inside the
// allocator (our allocation scopes below, or an instruction of the C library's allocator), a
// second fault while one is being handled, a stack overflow met again while unwinding from one,
// or an alternate stack nearly used up. Then the fatal callback writes the dump and the process
// ends with the fault's signal. Signals sent by kill/raise and faults on threads without an
// alternate stack of ours get the default action.
//
// Crash-dump file (text, one "key: value" per line, sections introduced by a line ending in ":"):
//   QVDUMP 1
//   process: <pid> <executable>
//   time: <seconds since 1970>
//   thread: <tid> <name>
//   signal: <number> <name> code <si_code>
//   exception: 0x<code>            the Windows exception code it stands for
//   pc: 0x<address>                faulting instruction
//   address: 0x<address> <read|write>
//   type: 0x<dump type>
//   registers:      general registers of the faulting context
//   backtrace:      one symbolized frame a line
//   threads:        "<tid> <name>" for every thread of the process
//   stack:          (type & 0x2, full memory) 512 bytes from the stack pointer, 16 a line
//   memory:         (type & 0x3, data segments or full memory) /proc/self/maps
//   handles:        (type & 0x4, handle data) "<fd> <target>" per open descriptor
//   modules:        (type & 0x20, unloaded modules) the mapped files, one a line
//   end
// Writing uses no heap: it may run while the faulting code holds the allocator's lock.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

struct FaultInfo {
  int signal = 0;
  int code = 0;            //!< si_code
  uintptr_t address = 0;   //!< faulting data address (si_addr)
  uintptr_t pc = 0;        //!< faulting instruction
  uintptr_t sp = 0;        //!< stack pointer of the faulting context
  bool write = false;      //!< the access was a write (SIGSEGV)
  bool stackOverflow = false;  //!< the address lies next to the stack pointer
  const void* context = nullptr;  //!< the ucontext_t
};

//! Called on the faulting thread; may throw. Returning gives the default action.
using FaultCallback = void (*)(const FaultInfo& info);

//! Called on the faulting thread when the fault cannot be translated; must not allocate or lock.
//! The process then ends with the fault's signal.
using FatalFaultCallback = void (*)(const FaultInfo& info);

//! Installs the process-wide handler for SIGSEGV, SIGBUS, SIGFPE and SIGILL (once; later calls
//! only replace the callbacks).
void installFaultHandler(FaultCallback callback, FatalFaultCallback fatal = nullptr);

//! Depth of allocator code on the calling thread (a fault there is never translated). Allocators
//! of ours hold an AllocatorScope while they are inside the C library's allocator or a pool lock.
inline thread_local int t_allocatorDepth = 0;
struct AllocatorScope {
  AllocatorScope() { ++t_allocatorDepth; }
  ~AllocatorScope() { --t_allocatorDepth; }
  AllocatorScope(const AllocatorScope&) = delete;
  AllocatorScope& operator=(const AllocatorScope&) = delete;
};

//! Gives the calling thread its alternate signal stack; faults are translated only on such
//! threads. False when the stack cannot be had.
bool enableFaultStack();
//! Removes and frees the calling thread's alternate signal stack.
void disableFaultStack();

//! Calls `fn` for each name in `folder` that begins with `prefix` and ends with `suffix` (names
//! of at most 255 bytes; no heap).
void listMatching(const char* folder, const char* prefix, const char* suffix,
                  void (*fn)(const char* name, void* arg), void* arg);

//! Writes the dump file described above at `path`: created new (an existing file or a symbolic
//! link there makes it fail), mode 0600. False when it cannot be created. `exceptionCode` is the
//! Windows code the fault stands for.
bool writeCrashDump(const char* path, uint32_t dumpType, const FaultInfo& info, uint32_t exceptionCode,
                    const char* threadName);

//! True when `folder`/`name` is a regular file owned by the process's user that neither its group
//! nor others may write (a marker that may ask for raw memory in a dump). No heap.
bool isPrivateFile(const char* folder, const char* name);

//! Removes the oldest regular files of `folder` whose names begin with `prefix` and end with
//! `suffix` until fewer than `keep` are left (by modification time). No heap.
void pruneOldest(const char* folder, const char* prefix, const char* suffix, int keep);

//! Copies the executable's full path into `out` (terminated; "" on failure); no heap.
void executablePathInto(char* out, size_t size);

//! The return addresses of the calling thread's stack, innermost first, as the dump's backtrace
//! lists them; at most `max`. No heap (the unwinder is loaded when the handler is installed).
int captureStackWords(uint64_t* out, int max);

//! The main thread's stack as pthread_getattr_np works it out (its lowest address and size),
//! read from /proc/self/maps without the C library's sscanf of every line; false when it cannot
//! be read. Any thread may ask. A kernel that answers for one mapping (Linux 6.11) is asked for
//! the stack's; `readLines` reads every line all the same (tests compare the two).
bool mainThreadStack(uintptr_t& low, size_t& size, bool readLines = false);

//! The calling thread's stack: its lowest usable address and its size (main thread and threads
//! we did not start alike), read once per thread. False when the system cannot say.
bool currentStackBounds(uintptr_t& low, size_t& size);

}  // namespace plat
