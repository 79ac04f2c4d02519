// xpl/xpk/xpk_crashdump.h — the crash-dump writer (server).
// The dump is our own small text file (format in xpl/platform/plat_fault.h), named after the
// executable and unique per process, thread and event:
// "<dump folder>/<executable name without extension>_<seconds since 1970>_<pid>_<tid>_<n>.dmp".
// The dump folder is a setting (default: the executable's folder); at most a set number of dumps
// are kept there, the oldest going first. A dump is created new with mode 0600 and never through
// a link or over an existing file.
//
// Marker files "dbghelp_dump=<kind>.txt" in the working folder choose how much it holds: the
// kinds of all markers are OR-ed; "all" (any case) adds 0x26, anything else its decimal value.
// Raw stack bytes (0x2) and the descriptor list (0x4) come only from markers owned by the
// process's user that neither group nor others may write.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {
struct FaultInfo;
}

//! What the translator knows of a fault (the exception record and context of Windows).
struct XPK_ExceptionPointers {
  uint32_t code = 0;              //!< Windows exception code
  uintptr_t address = 0;          //!< faulting instruction
  uint32_t parameterCount = 0;
  uintptr_t parameters[2] = {};   //!< access violation: 0 read / 1 write, data address
  const plat::FaultInfo* fault = nullptr;  //!< the signal's details, null when synthesized
};

inline constexpr uint32_t kXpkDumpAll = 0x26;
//! Kinds that copy raw process memory or name open files: only from a private marker.
inline constexpr uint32_t kXpkDumpSensitive = 0x6;
inline constexpr int kXpkDumpsKeptDefault = 10;

class XPK_CrashDump {
 public:
  //! Chooses the dump file's name in the dump folder for this thread and event. No heap.
  XPK_CrashDump();
  //! Makes room (at most the kept number stay) and writes the dump; false when the file could not
  //! be created (nothing else happens then). No heap.
  bool write(const XPK_ExceptionPointers* pointers);
  //! The dump file's path.
  const char* path() const { return m_path; }

  //! The dump kind chosen by the marker files of `folder`.
  static uint32_t dumpTypeIn(const char* folder);

  //! The dump folder ("" or null: the executable's folder). Set before faults can happen.
  static void setFolder(const char* folder);
  //! How many dumps the folder keeps at most (at least 1).
  static void setMaxKept(int count);
  static int maxKept();

 private:
  char m_path[1100];
  char m_folder[1024];
  char m_prefix[256];
};
