// src/duv/duv_storagescan.h — "cpp.scanner": the script class `Scanner` that runs a scan, tells a
// drive's file system and reads the head of a scan file with the key it is uploaded under.
#pragma once
#include <cstdint>
#include <string>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kDuvStorageScanType[] = "StorageScan";

class DUV_StorageScanType final : public AXO_ModuleType {
 public:
  DUV_StorageScanType();

  //! "scan" (2), "filesystem" (3), "open" (4).
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;

  //! The script's `Scanner()`.
  static void create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  //! Registers "cpp.scanner" once the module registry is up.
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  static void registerLifecycle();

  //! The summary of a scan file (`open`); "finished" tells whether it holds its end record.
  static void openFile(AXO_Object& result, const std::string& path);
  //! "NTFS" or the volume's file-system name ("NWFS" for "OS2").
  static std::string fileSystem(const std::string& drive);

  //! The name a scan file is written under until it is complete: sweeps and uploads look for
  //! "*.fsi" only, so they never take a file still being written. Memory files keep their name.
  static std::string partialName(const std::string& finalName);
  //! Gives the written file its final name; raises IOError when that fails.
  static void completeFile(const std::string& partial, const std::string& finalName);
  //! The closed file of a scan that failed goes to "bad/" beside `finalName` under the final
  //! name, out of every sweep's reach, and replaces the failed scans kept there for the same
  //! device; answers where it went ("" when it could not be moved and was removed).
  static std::string setAside(const std::string& partial, const std::string& finalName);
  //! True when the scan file holds its end record: "TStop" in Image and no failure rows. Raises
  //! the reader's error for a file that cannot be read.
  static bool isFinished(const std::string& path);
};

class SMF_Writer;
class XPK_Exception;
class DUV_PartialFileGuard;

//! Ends a scan's file. A whole scan (`failure` null) is closed and gets its final name; a close
//! that fails raises, and the guard removes the partial file. After a failure the close is tried
//! (its own error is dropped: the failure is the cause), the closed file is set aside
//! (DUV_StorageScanType::setAside; `buffer` names where it went) and `failure` is raised.
void DUV_EndScanFile(SMF_Writer& writer, DUV_PartialFileGuard& guard, const std::string& partial, std::string& buffer,
                     const XPK_Exception* failure);

//! Removes a scan's partial file when the scan leaves by an exception before it is complete (a
//! full disk fails the writer's close): no half-written file stays for the next run to trip on.
//! Declared before the writer, so the writer has closed its file when the guard acts.
class DUV_PartialFileGuard {
 public:
  explicit DUV_PartialFileGuard(const std::string& partial, const std::string& finalName)
      : m_partial(partial), m_active(partial != finalName) {}
  ~DUV_PartialFileGuard();
  DUV_PartialFileGuard(const DUV_PartialFileGuard&) = delete;
  DUV_PartialFileGuard& operator=(const DUV_PartialFileGuard&) = delete;
  //! The file was closed whole: it stays (and gets its final name).
  void keep() { m_active = false; }

 private:
  std::string m_partial;
  bool m_active;
};

// ---- Scans alive ----------------------------------------------------------------------------------

//! The count of scanner objects alive: every scanner kind raises it when it is made and lowers it
//! when it goes (also after a failed scan); the agent's "active_scans" reads it.
int32_t DUV_ActiveScans();
void DUV_ScanStarted();
void DUV_ScanEnded();

//! The Image value "WinOS" of every scan: the description of the system as reported to the
//! process, with its "Emulated OS: " prefix; "" when it cannot be built.
std::string DUV_EmulatedOsText();
