// xpl/platform/plat_fault.cpp — fault signals, alternate stacks and the crash-dump writer.
#include "xpl/platform/plat_fault.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

extern "C" void* __libc_stack_end;  // the C library's: where the main thread's stack began

namespace plat {

namespace {
constexpr size_t kAltStackBytes = 256 * 1024;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::atomic<FaultCallback> g_callback{nullptr};
std::atomic<FatalFaultCallback> g_fatal{nullptr};
std::atomic<bool> g_installed{false};
thread_local void* t_altStack = nullptr;
thread_local int t_depth = 0;
thread_local uintptr_t t_overflowSp = 0;  //!< sp of the last stack overflow translated, 0 none
thread_local uintptr_t t_stackLow = 0;    //!< lowest usable address of this thread's stack, 0 unknown
constexpr uintptr_t kStackGuardSpan = 1u << 20;  //!< the guard gap below a stack, at most

// This thread's stack as pthread_getattr_np tells it, read once: both the fault stack and the
// depth checks need it. The main thread's is worked out here the same way (mainThreadStack).
struct ThreadStack {
  int known = 0;  // 0 not read, 1 known, -1 unknown
  uintptr_t addr = 0;
  size_t bytes = 0;
  size_t guard = 0;
};
thread_local ThreadStack t_threadStack;

}  // namespace

namespace {
// PROCMAP_QUERY (Linux 6.11), which the system's kernel headers do not have yet: the mapping that
// holds an address, or the first one above it, without the text of every mapping.
struct ProcMapQuery {
  uint64_t size, queryFlags, queryAddress, start, end, flags, pageSize, offset, inode;
  uint32_t devMajor, devMinor, nameSize, buildIdSize;
  uint64_t nameAddress, buildIdAddress;
};
constexpr unsigned long kProcMapQuery = _IOWR('f', 17, ProcMapQuery);
constexpr uint64_t kCoveringOrNextMapping = 0x10;

bool queryMapping(int fd, uintptr_t address, uintptr_t& start, uintptr_t& end) {
  ProcMapQuery q{};
  q.size = sizeof q;
  q.queryFlags = kCoveringOrNextMapping;
  q.queryAddress = address;
  if (::ioctl(fd, kProcMapQuery, &q) != 0) return false;
  start = static_cast<uintptr_t>(q.start);
  end = static_cast<uintptr_t>(q.end);
  return true;
}

// The stack's bounds from the kernel's answers: the mapping that holds `at`, and the mappings
// that end above the lowest address the limit allows (usually none but the stack's own). False
// when the kernel cannot answer.
bool queryMainThreadStack(int fd, const struct rlimit& rl, uintptr_t page, uintptr_t at, uintptr_t stackEnd,
                          uintptr_t& low, size_t& size) {
  uintptr_t lo = 0, hi = 0;
  if (!queryMapping(fd, at, lo, hi) || lo > at || at >= hi) return false;
  size_t bytes = static_cast<size_t>(rl.rlim_cur - (hi - stackEnd)) & ~static_cast<size_t>(page - 1);
  uintptr_t lastTo = 0;  // the end of the mapping just below the stack's, where it matters
  uintptr_t from = bytes < stackEnd ? stackEnd - bytes : 0;
  for (int steps = 0;; ++steps) {
    uintptr_t start = 0, end = 0;
    if (steps == 256 || !queryMapping(fd, from, start, end)) return false;
    if (start == lo) break;
    lastTo = from = end;
  }
  if (bytes > stackEnd - lastTo) bytes = stackEnd - lastTo;
  low = stackEnd - bytes;
  size = bytes;
  return true;
}
}  // namespace

// What pthread_getattr_np answers for the main thread: the mapping of /proc/self/maps that holds
// __libc_stack_end, from the page above that address down by RLIMIT_STACK (less what lies above
// it in the mapping, whole pages), but not into the mapping below. A kernel that answers for one
// address is asked (the text of every mapping was a twentieth of an empty script's start-up);
// otherwise the lines are read. The C library parses each line with sscanf; here one pass over
// the bytes reads each line's "from-to" and passes over the rest.
bool mainThreadStack(uintptr_t& low, size_t& size, bool readLines) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_STACK, &rl) != 0) return false;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(__libc_stack_end);
  const uintptr_t stackEnd = (at & ~(page - 1)) + page;
  if (!readLines && queryMainThreadStack(fd, rl, page, at, stackEnd, low, size)) {
    ::close(fd);
    return true;
  }
  enum { from, to, rest } field = from;
  uintptr_t lo = 0, hi = 0, lastTo = 0;
  int digits = 0;
  bool found = false;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        field = from;
        lo = hi = 0;
        digits = 0;
        continue;
      }
      if (field == rest) {
        // The rest of the line, to just before its end (memchr reads it a word at a time).
        const void* eol = std::memchr(buf + i, '\n', static_cast<size_t>(n - i));
        if (eol == nullptr) break;
        i = static_cast<const char*>(eol) - buf - 1;
        continue;
      }
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (v >= 0 && digits < 16) {
        (field == from ? lo : hi) = (field == from ? lo : hi) << 4 | static_cast<uintptr_t>(v);
        ++digits;
      } else if (field == from && c == '-' && digits > 0) {
        field = to;
        digits = 0;
      } else {
        // The line's range ends here (or it is not one): the rest of the line is passed over.
        if (field == to && digits > 0) {
          if (lo <= at && at < hi) {
            size_t bytes = static_cast<size_t>(rl.rlim_cur - (hi - stackEnd)) & ~static_cast<size_t>(page - 1);
            if (bytes > stackEnd - lastTo) bytes = stackEnd - lastTo;
            low = stackEnd - bytes;
            size = bytes;
            found = true;
          }
          lastTo = hi;
        }
        field = rest;
      }
    }
    if (found) break;
  }
  ::close(fd);
  return found;
}

namespace {

const ThreadStack& threadStack() {
  ThreadStack& s = t_threadStack;
  if (s.known == 0) {
    s.known = -1;
    uintptr_t low = 0;
    size_t bytes = 0;
    if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)) && mainThreadStack(low, bytes)) {
      s.addr = low;
      s.bytes = bytes;
      s.guard = 0;  // the C library reports none for the main thread either
      s.known = 1;
      return s;
    }
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t bytes = 0;
      if (::pthread_attr_getstack(&attr, &addr, &bytes) == 0 && addr != nullptr && bytes > 0) {
        size_t guard = 0;
        ::pthread_attr_getguardsize(&attr, &guard);
        s.addr = reinterpret_cast<uintptr_t>(addr);
        s.bytes = bytes;
        s.guard = guard;
        s.known = 1;
      }
      ::pthread_attr_destroy(&attr);
    }
  }
  return s;
}

// The C library's allocator: one range of code spanning its exported entry points (its internal
// functions lie between them), read when the handler is installed.
uintptr_t g_allocLow = 0;
uintptr_t g_allocHigh = 0;

// The C library's symbol table, found once through its program headers: dladdr1 answers the same
// entries, but scans every symbol of the library for each address (a million instructions for the
// allocator's names, a fifth of an empty script's start-up).
struct LibcSymbols {
  bool found = false;
  uintptr_t base = 0;
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  const uint32_t* gnuHash = nullptr;
};

int findLibcSymbols(struct dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<LibcSymbols*>(data);
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libc.so") == nullptr) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    // The loader has made these absolute; an offset would lie below the load address.
    auto at = [info](ElfW(Addr) p) { return p < info->dlpi_addr ? p + info->dlpi_addr : p; };
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_SYMTAB) out->symbols = reinterpret_cast<const ElfW(Sym)*>(at(dyn->d_un.d_ptr));
      if (dyn->d_tag == DT_STRTAB) out->strings = reinterpret_cast<const char*>(at(dyn->d_un.d_ptr));
      if (dyn->d_tag == DT_GNU_HASH) out->gnuHash = reinterpret_cast<const uint32_t*>(at(dyn->d_un.d_ptr));
    }
    out->base = info->dlpi_addr;
    out->found = out->symbols != nullptr && out->strings != nullptr && out->gnuHash != nullptr;
    return 1;
  }
  return 1;
}

//! The C library's entry for `name` at `addr` (its GNU hash table), or null.
const ElfW(Sym)* libcSymbol(const LibcSymbols& libc, const char* name, uintptr_t addr) {
  if (!libc.found) return nullptr;
  uint32_t h = 5381;
  for (const char* c = name; *c != 0; ++c) h = h * 33 + static_cast<unsigned char>(*c);
  const uint32_t buckets = libc.gnuHash[0];
  const uint32_t first = libc.gnuHash[1];
  const uint32_t bloomWords = libc.gnuHash[2];
  if (buckets == 0) return nullptr;
  const auto* bucket = reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(libc.gnuHash + 4) + bloomWords);
  const uint32_t* chain = bucket + buckets;
  for (uint32_t index = bucket[h % buckets]; index >= first; ++index) {
    const uint32_t link = chain[index - first];
    const ElfW(Sym)& sym = libc.symbols[index];
    if ((link | 1) == (h | 1) && std::strcmp(libc.strings + sym.st_name, name) == 0 && libc.base + sym.st_value == addr)
      return &sym;
    if ((link & 1) != 0) break;
  }
  return nullptr;
}

void noteAllocatorSymbol(const LibcSymbols& libc, const char* name) {
  void* addr = ::dlsym(RTLD_DEFAULT, name);
  if (addr == nullptr) return;
  // Only the C library's own allocator: a sanitizer's interceptor holds no lock of the C library
  // (and is not found in the C library's table at that address).
  const ElfW(Sym)* sym = libcSymbol(libc, name, reinterpret_cast<uintptr_t>(addr));
  if (sym == nullptr) {
    Dl_info info;
    void* entry = nullptr;
    if (::dladdr1(addr, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return;
    if (info.dli_fname == nullptr || std::strstr(info.dli_fname, "libc.so") == nullptr) return;
    sym = static_cast<const ElfW(Sym)*>(entry);
  }
  const auto lo = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t hi = lo + (sym->st_size > 0 ? sym->st_size : 1);
  if (g_allocLow == 0 || lo < g_allocLow) g_allocLow = lo;
  if (hi > g_allocHigh) g_allocHigh = hi;
}

bool inCAllocator(uintptr_t pc) {
  // A span much larger than an allocator would be a misreading; ignore it then.
  return g_allocLow != 0 && g_allocHigh - g_allocLow < (1u << 20) && pc >= g_allocLow && pc < g_allocHigh;
}

struct DepthGuard {
  DepthGuard() { ++t_depth; }
  ~DepthGuard() { --t_depth; }
};

void defaultAction(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  // The faulting instruction runs again on return and now kills the process; a sent signal
  // needs sending again.
}

[[noreturn]] void dieWith(int sig) {
  defaultAction(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void readContext(FaultInfo& info, int sig, siginfo_t* si, void* uc) {
  info.signal = sig;
  info.code = si->si_code;
  info.address = reinterpret_cast<uintptr_t>(si->si_addr);
  info.context = uc;
#if defined(__x86_64__)
  const auto* ctx = static_cast<const ucontext_t*>(uc);
  info.pc = static_cast<uintptr_t>(ctx->uc_mcontext.gregs[REG_RIP]);
  info.sp = static_cast<uintptr_t>(ctx->uc_mcontext.gregs[REG_RSP]);
  info.write = sig == SIGSEGV && (ctx->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#elif defined(__aarch64__)
  const auto* ctx = static_cast<const ucontext_t*>(uc);
  info.pc = static_cast<uintptr_t>(ctx->uc_mcontext.pc);
  info.sp = static_cast<uintptr_t>(ctx->uc_mcontext.sp);
#endif
  if (sig == SIGSEGV && info.sp != 0) {
    uintptr_t lo = info.sp > 65536 ? info.sp - 65536 : 0;
    info.stackOverflow = info.address >= lo && info.address <= info.sp + 4096;
    // A frame larger than the guard moves sp far below the stack before it touches the guard
    // page: the address, not sp, tells then that the stack ran out.
    if (t_stackLow != 0 && info.address < t_stackLow + 4096 && info.address + kStackGuardSpan >= t_stackLow)
      info.stackOverflow = true;
  }
}

void onFault(int sig, siginfo_t* si, void* uc) {
  if (si == nullptr || si->si_code <= 0) {
    // Sent, not raised by an instruction: the default action, as if no handler were there.
    dieWith(sig);
  }
  FaultCallback cb = g_callback.load();
  FatalFaultCallback fatal = g_fatal.load();
  if (cb == nullptr || t_altStack == nullptr) {
    defaultAction(sig);
    return;
  }
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto altLow = reinterpret_cast<uintptr_t>(t_altStack);
  const bool onAltStack = here >= altLow && here < altLow + kAltStackBytes;
  // A fault inside the dump writer of a fault: nothing more can be done safely.
  if (t_depth > 1 || (onAltStack && here - altLow < 48 * 1024)) dieWith(sig);
  DepthGuard depth;
  FaultInfo info;
  readContext(info, sig, si, uc);
  bool refuse = t_depth > 1 || t_allocatorDepth > 0 || inCAllocator(info.pc);
  if (info.stackOverflow) {
    // Unwinding from an overflow runs destructors on the exhausted stack; meeting the guard again
    // there must not start another throw.
    if (t_overflowSp != 0 && info.sp < t_overflowSp + (1u << 20)) refuse = true;
    t_overflowSp = info.sp;
  } else if (t_overflowSp != 0 && info.sp > t_overflowSp + (1u << 20)) {
    t_overflowSp = 0;
  }
  if (refuse) {
    if (fatal != nullptr) fatal(info);
    dieWith(sig);
  }
  // A throw leaves the handler without sigreturn, which would keep the signal blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  cb(info);
  defaultAction(sig);
}

// ---- Bounded text output to a descriptor, no heap -------------------------------------------
struct FdOut {
  int fd;
  char buf[1024];
  size_t len = 0;
  explicit FdOut(int f) : fd(f) {}
  ~FdOut() { flush(); }
  void flush() {
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::write(fd, buf + off, len - off);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      off += static_cast<size_t>(n);
    }
    len = 0;
  }
  void put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (len == sizeof buf) flush();
      buf[len++] = s[i];
    }
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    put(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  }
};

// Copies the file at `path` into the dump (bounded).
void copyFile(FdOut& out, const char* path, size_t limit) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.put(buf, static_cast<size_t>(n));
    total += static_cast<size_t>(n);
    if (total >= limit) break;
  }
  ::close(fd);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
  }
  return "signal";
}

struct ThreadLister {
  FdOut* out;
};

void listThread(const char* name, void* arg) {
  auto* l = static_cast<ThreadLister*>(arg);
  if (name[0] == '.') return;
  char path[320];
  std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", name);
  l->out->printf("  %s ", name);
  char comm[64] = {};
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, comm, sizeof comm - 1);
    if (n > 0 && comm[n - 1] == '\n') comm[n - 1] = 0;
    ::close(fd);
  }
  l->out->printf("%s\n", comm);
}

void listHandle(const char* name, void* arg) {
  auto* l = static_cast<ThreadLister*>(arg);
  if (name[0] == '.') return;
  char path[320];
  std::snprintf(path, sizeof path, "/proc/self/fd/%s", name);
  char target[512];
  ssize_t n = ::readlink(path, target, sizeof target - 1);
  target[n > 0 ? n : 0] = 0;
  l->out->printf("  %s %s\n", name, target);
}

void writeModules(FdOut& out) {
  // Each mapped file once, in map order (consecutive duplicates dropped).
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  char line[1024];
  size_t ll = 0;
  char last[1024] = {};
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c != '\n') {
        if (ll + 1 < sizeof line) line[ll++] = c;
        continue;
      }
      line[ll] = 0;
      ll = 0;
      const char* slash = std::strchr(line, '/');
      if (slash != nullptr && std::strcmp(slash, last) != 0) {
        std::snprintf(last, sizeof last, "%s", slash);
        out.printf("  %s\n", slash);
      }
    }
  }
  ::close(fd);
}
}  // namespace

void installFaultHandler(FaultCallback callback, FatalFaultCallback fatal) {
  g_callback.store(callback);
  if (fatal != nullptr) g_fatal.store(fatal);
  if (g_installed.exchange(true)) return;
  LibcSymbols libc;
  ::dl_iterate_phdr(findLibcSymbols, &libc);
  for (const char* name : {"malloc", "free", "calloc", "realloc", "memalign", "posix_memalign", "aligned_alloc",
                           "valloc", "pvalloc", "malloc_usable_size", "malloc_trim"})
    noteAllocatorSymbol(libc, name);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  // backtrace() loads its unwinder on first use, which allocates: do it now, not in a fault.
  // With no room for frames it loads the unwinder and walks nothing (walking reads the unwind
  // tables of every frame, pages an empty script's run never touches otherwise).
  void* frames[1];
  ::backtrace(frames, 0);
}

bool enableFaultStack() {
  if (t_altStack != nullptr) return true;
  void* mem = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_sp = mem;
  ss.ss_size = kAltStackBytes;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, kAltStackBytes);
    return false;
  }
  t_altStack = mem;
  // Known here, outside any handler (pthread_getattr_np reads /proc for the main thread).
  const ThreadStack& stack = threadStack();
  if (stack.known == 1) t_stackLow = stack.addr;
  return true;
}

void disableFaultStack() {
  if (t_altStack == nullptr) return;
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_flags = SS_DISABLE;
  ::sigaltstack(&ss, nullptr);
  ::munmap(t_altStack, kAltStackBytes);
  t_altStack = nullptr;
  t_stackLow = 0;
}

void listMatching(const char* folder, const char* prefix, const char* suffix, void (*fn)(const char*, void*),
                  void* arg) {
  int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const size_t pl = std::strlen(prefix);
  const size_t sl = std::strlen(suffix);
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      size_t len = strnlen(name, 256);
      if (len > 255 || len < pl + sl) continue;
      if (std::strncmp(name, prefix, pl) != 0 || std::strcmp(name + len - sl, suffix) != 0) continue;
      fn(name, arg);
    }
  }
  ::close(fd);
}

bool writeCrashDump(const char* path, uint32_t dumpType, const FaultInfo& info, uint32_t exceptionCode,
                    const char* threadName) {
  // Never through a planted link, never over a file that is there.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);  // whatever the umask
  {
    FdOut out(fd);
    char exe[1024];
    executablePathInto(exe, sizeof exe);
    out.put("QVDUMP 1\n");
    out.printf("process: %ld %s\n", static_cast<long>(::getpid()), exe);
    out.printf("time: %lld\n", static_cast<long long>(::time(nullptr)));
    out.printf("thread: %ld %s\n", static_cast<long>(::syscall(SYS_gettid)), threadName != nullptr ? threadName : "");
    out.printf("signal: %d %s code %d\n", info.signal, signalName(info.signal), info.code);
    out.printf("exception: 0x%08X\n", exceptionCode);
    out.printf("pc: 0x%016llX\n", static_cast<unsigned long long>(info.pc));
    out.printf("address: 0x%016llX %s\n", static_cast<unsigned long long>(info.address), info.write ? "write" : "read");
    out.printf("type: 0x%X\n", dumpType);
    out.put("registers:\n");
#if defined(__x86_64__)
    if (info.context != nullptr) {
      const auto* ctx = static_cast<const ucontext_t*>(info.context);
      static const struct {
        const char* name;
        int reg;
      } kRegs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
                   {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
                   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                   {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
      for (const auto& r : kRegs)
        out.printf("  %s 0x%016llX\n", r.name, static_cast<unsigned long long>(ctx->uc_mcontext.gregs[r.reg]));
    }
#endif
    out.put("backtrace:\n");
    out.flush();
    void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    out.put("threads:\n");
    ThreadLister lister{&out};
    listMatching("/proc/self/task", "", "", listThread, &lister);
    if ((dumpType & 0x2) != 0 && info.sp != 0) {
      out.put("stack:\n");
      // The faulting thread's own stack is mapped down to sp; read upwards only.
      const auto* p = reinterpret_cast<const unsigned char*>(info.sp);
      for (int row = 0; row < 32; ++row) {
        out.printf("  %016llX", static_cast<unsigned long long>(info.sp + row * 16));
        for (int i = 0; i < 16; ++i) out.printf(" %02X", p[row * 16 + i]);
        out.put("\n");
      }
    }
    if ((dumpType & 0x3) != 0) {
      out.put("memory:\n");
      copyFile(out, "/proc/self/maps", 1 << 20);
    }
    if ((dumpType & 0x4) != 0) {
      out.put("handles:\n");
      listMatching("/proc/self/fd", "", "", listHandle, &lister);
    }
    if ((dumpType & 0x20) != 0) {
      out.put("modules:\n");
      writeModules(out);
    }
    out.put("end\n");
  }
  ::close(fd);
  return true;
}

int captureStackWords(uint64_t* out, int max) {
  if (out == nullptr || max <= 0) return 0;
  void* frames[64];
  const int count = ::backtrace(frames, max < 64 ? max : 64);
  for (int i = 0; i < count; ++i) out[i] = reinterpret_cast<uintptr_t>(frames[i]);
  return count;
}

bool currentStackBounds(uintptr_t& low, size_t& size) {
  const ThreadStack& stack = threadStack();
  low = stack.known == 1 ? stack.addr + stack.guard : 0;
  size = stack.known == 1 ? (stack.bytes > stack.guard ? stack.bytes - stack.guard : stack.bytes) : 0;
  return stack.known == 1;
}

bool isPrivateFile(const char* folder, const char* name) {
  int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st;
  const bool ok = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                  st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  ::close(dir);
  return ok;
}

namespace {
struct PruneState {
  int dir;
  size_t suffixLength;
  int count;
  char oldest[256];
  struct timespec oldestTime;
  unsigned long long oldestSequence;
};

// The number just before the suffix ("..._<n>.dmp"): a process's dumps count up, so it orders
// dumps whose times the file system's clock tick cannot tell apart.
unsigned long long trailingSequence(const char* name, size_t suffixLength) {
  const size_t n = std::strlen(name);
  if (n <= suffixLength) return 0;
  size_t start = n - suffixLength;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  unsigned long long value = 0;
  for (size_t i = start; i < n - suffixLength; ++i) value = value * 10 + static_cast<unsigned>(name[i] - '0');
  return value;
}

void notePrunable(const char* name, void* arg) {
  auto* p = static_cast<PruneState*>(arg);
  struct stat st;
  if (::fstatat(p->dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  ++p->count;
  const unsigned long long sequence = trailingSequence(name, p->suffixLength);
  const bool older = st.st_mtim.tv_sec != p->oldestTime.tv_sec   ? st.st_mtim.tv_sec < p->oldestTime.tv_sec
                     : st.st_mtim.tv_nsec != p->oldestTime.tv_nsec ? st.st_mtim.tv_nsec < p->oldestTime.tv_nsec
                                                                  : sequence < p->oldestSequence;
  if (p->oldest[0] == 0 || older) {
    std::snprintf(p->oldest, sizeof p->oldest, "%s", name);
    p->oldestTime = st.st_mtim;
    p->oldestSequence = sequence;
  }
}
}  // namespace

void pruneOldest(const char* folder, const char* prefix, const char* suffix, int keep) {
  if (keep < 1) keep = 1;
  int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  for (int round = 0; round < 4096; ++round) {
    PruneState state{dir, std::strlen(suffix), 0, {}, {}, 0};
    listMatching(folder, prefix, suffix, notePrunable, &state);
    if (state.count < keep || state.oldest[0] == 0) break;
    if (::unlinkat(dir, state.oldest, 0) != 0) break;
  }
  ::close(dir);
}

void executablePathInto(char* out, size_t size) {
  if (size == 0) return;
  ssize_t n = ::readlink("/proc/self/exe", out, size - 1);
  out[n > 0 ? n : 0] = 0;
}

}  // namespace plat
