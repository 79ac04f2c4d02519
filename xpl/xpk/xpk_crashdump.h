// xpl/xpk/xpk_crashdump.h — the crash-dump writer (server).
// The dump is our own small text file (format in xpl/platform/plat_fault.h), named after the
// executable: "<executable path without extension>_<seconds since 1970>.dmp". Marker files
// "dbghelp_dump=<kind>.txt" in the working folder choose how much it holds: the kinds of all
// markers are OR-ed; "all" (any case) adds 0x26, anything else its decimal value.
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

class XPK_CrashDump {
 public:
  //! Takes the executable's path and the dump file name for the current time.
  XPK_CrashDump();
  //! Writes the dump; false when the file could not be created (nothing else happens then).
  bool write(const XPK_ExceptionPointers* pointers);
  //! The dump file's path.
  const char* path() const { return m_path; }

  //! The dump kind chosen by the marker files of `folder`.
  static uint32_t dumpTypeIn(const char* folder);

 private:
  char m_path[1100];
};
