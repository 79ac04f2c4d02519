// src/duv/duv_storagescan.cpp — the Scanner script type.
#include "src/duv/duv_storagescan.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "src/duv/duv_nw4.h"
#include "src/duv/duv_storagescan_ntfs.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/platform/plat_volume.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_value.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_numtext.h"
#include "xpl/xpk/xpk_osversion.h"

namespace {

// Lets a script run a scan, ask for a drive's file system, or read the head of a scan file. A name
// resolves to an index in __getattr__, and callMethod switches on that index. A scan file is
// written under a partial name, and DUV_EndScanFile either renames it to its final name or moves
// it to "bad/". openFile and setAside use the same test on the Image rows to tell a whole scan
// from a failed one. lifecycle must have run with start set before scripts can get the module.
constexpr const char* kDuvScanTypeSource = "duv_storagescan";
// Registration order: the index each method is called by.
constexpr struct {
  const char* name;
  // These numbers must match the case labels in callMethod, because both __getattr__ and
  // initialize pass them on unchanged.
  int32_t index;
} kDuvScanMethods[] = {{"scan", 2}, {"filesystem", 3}, {"open", 4}};

// Goes through EPA_Unicode so that UTF-8 text is raised by character, not by byte. openFile uses
// it so that the upload key doesn't depend on the letter case of machine or resource.
std::string duvScanUpper(const std::string& text) {
  EPA_Unicode u;
  u.setUtf8(text.data(), static_cast<int>(text.size()));
  u.toUpper();
  return std::string(u.getUtf8());
}

// The reference points into `image`, so the map must outlive it. AXO_Raise has to leave the
// function here, since the iterator is dereferenced right after it.
const std::string& duvScanRequire(const std::map<std::string, std::string>& image, const char* key) {
  auto it = image.find(key);
  if (it == image.end()) AXO_Raise(kDuvScanTypeSource, __LINE__, "KeyError", "", key, nullptr);
  return it->second;
}

//! "PC" for a desktop Windows the machine itself reported, else "NT".
std::string duvScanWindowsPlatform(const std::string& winOs) {
  // Works on a copy in which parentheses become blanks: "Windows XP (Professional)" splits into
  // "Windows", "XP" and "Professional", and the third token makes it "PC".
  std::string text = winOs;
  for (char& c : text)
    if (c == '(' || c == ')') c = ' ';
  std::vector<std::string> tokens;
  size_t at = 0;
  // Runs of blanks are skipped first, and the length test drops an empty tail, so no empty token
  // shifts the positions used below.
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) tokens.push_back(text.substr(at, end - at));
    at = end;
  }
  // Only the exact first word "Windows" goes on. A text that starts with "Emulated OS:" has
  // "Emulated" as its first token and gives "NT".
  if (tokens.empty() || tokens[0] != "Windows") return "NT";
  auto token = [&](size_t i) -> const std::string& {
    if (i >= tokens.size())
      AXO_Raise(kDuvScanTypeSource, __LINE__, "RuntimeError", "", "No more tokens in the text", nullptr);
    return tokens[i];
  };
  const std::string& second = token(1);
  // Decided before the third token is asked for, so "Windows 98" alone is enough, while "Windows
  // 2000" with nothing after it raises RuntimeError.
  if (second == "95" || second == "98" || second == "Millenium") return "PC";
  const std::string& third = token(2);
  if (third == "Workstation" || third == "Professional" || third == "Personal") return "PC";
  return "NT";
}

// The line is a parameter so that the exception names the caller's check and not this helper.
void duvScanAssert(bool ok, int line) {
  if (!ok) throw XPK_AssertException(kDuvScanTypeSource, line);
}

}  // namespace

DUV_StorageScanType::DUV_StorageScanType() : AXO_ModuleType(kDuvStorageScanType) {}

void DUV_StorageScanType::initialize() {
  for (const auto& m : kDuvScanMethods) registerMethod(m.name, m.index);
}

void DUV_StorageScanType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const char* text = name.cString();
  // The own names are tried before the base type, which then handles any other attribute. The
  // adapter carries only the index, which comes back to callMethod.
  for (const auto& m : kDuvScanMethods)
    if (std::strcmp(text, m.name) == 0) return AXO_CallAdapter_NewBound(this, result, m.index, false);
  AXO_ModuleType::__getattr__(result, name, depth);
}

void DUV_StorageScanType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args,
                                     const AXO_Dictionary& keywords) {
  switch (method) {
    case 2: {
      AXO_Tuple_CheckArgs(args, "ssso", "scan");
      std::string folder, type, target;
      AXO_String_GetText(args.get(0), folder);
      AXO_String_GetText(args.get(1), type);
      AXO_String_GetText(args.get(2), target);
      const AXO_Object options = args.get(3);
      std::string buffer;
      buffer.reserve(128);
      // In and out parameter: it enters as the working folder and comes back as the name of the
      // scan file, which is the script's result.
      buffer = folder;
      // Any type other than exactly "NWFS" gets the NTFS scanner, which fits the two answers
      // fileSystem gives.
      if (type == "NWFS") {
        auto scanner = std::make_unique<DUV_StorageScan_NW4>();
        scanner->scan(buffer, target, options);
      } else {
        auto scanner = std::make_unique<DUV_StorageScan_NTFS>();
        scanner->scan(buffer, target, options);
      }
      result = AXO_String_New(buffer);
      return;
    }
    case 3: {
      AXO_Tuple_CheckArgs(args, "s", "filesystem");
      std::string drive;
      AXO_String_GetText(args.get(0), drive);
      result = AXO_String_New(fileSystem(drive));
      return;
    }
    case 4: {
      AXO_Tuple_CheckArgs(args, "s", "open");
      std::string path;
      AXO_String_GetText(args.get(0), path);
      openFile(result, path);
      return;
    }
    default:
      AXO_ModuleType::callMethod(result, method, args, keywords);
  }
}

std::string DUV_StorageScanType::partialName(const std::string& finalName) {
  return EPA_InMemoryFile::isMemoryMode() ? finalName : finalName + ".part";
}

void DUV_StorageScanType::completeFile(const std::string& partial, const std::string& finalName) {
  // Equal names mean a memory file, which partialName left unchanged, so there is nothing to
  // rename.
  if (partial == finalName) return;
  // replaceFile answers true on failure.
  if (plat::replaceFile(partial, finalName))
    throw XPK_Exception(kDuvScanTypeSource, __LINE__, "IOError", "", ("The scan file could not be renamed to " + finalName).c_str());
}

namespace {
//! The Image rows of a scan file by key.
std::map<std::string, std::string> duvScanImage(SMF_Reader& reader) {
  std::map<std::string, std::string> image;
  SMF_ReaderTable t;
  t.connect(reader, "Image");
  // The columns are found by name, so their order in the table doesn't matter; a missing one
  // raises KeyError.
  int keyAt = -1, valueAt = -1;
  for (int c = 0; c < t.getFieldCount(); ++c) {
    if (t.schema().getFieldName(c) == "Key") keyAt = c;
    if (t.schema().getFieldName(c) == "Value") valueAt = c;
  }
  if (keyAt < 0 || valueAt < 0) AXO_Raise(kDuvScanTypeSource, __LINE__, "KeyError", "", "Key", nullptr);
  SMF_Value k, v;
  for (int64_t i = 0; i < t.getRowCount(); ++i) {
    // The reader has to step onto a row before its fields can be read, the first row included.
    t.next();
    t.getString(keyAt, k);
    t.getString(valueAt, v);
    // If a key occurs twice, the later row wins.
    image[SMF_ValueText(k)] = SMF_ValueText(v);
  }
  return image;
}

bool duvScanFinished(const std::map<std::string, std::string>& image) {
  // Both tests are needed: an "xType" row marks a failure even when "TStop" was written.
  return image.count("TStop") != 0 && image.count("xType") == 0;
}
}  // namespace

bool DUV_StorageScanType::isFinished(const std::string& path) {
  SMF_Reader reader;
  reader.open(path);
  return duvScanFinished(duvScanImage(reader));
}

std::string DUV_StorageScanType::setAside(const std::string& partial, const std::string& finalName) {
  // "/scans/SRV_DATA_20240305090700.fsi" gives folder "/scans/", bad "/scans/bad/" and device
  // "SRV_DATA_". A name without a slash leaves the folder empty, so "bad/" is relative.
  const size_t slash = finalName.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : finalName.substr(0, slash + 1);
  const std::string name = finalName.substr(folder.size());
  const std::string bad = folder + "bad/";
  bool deleted = false;
  plat::makeFolder(bad);  // there already, or the move below fails
  // One failed scan per device is kept for a look ("SERVER_RESOURCE_" and the time): a failure
  // that repeats at every scheduled run must not fill the disk. Files set aside for another
  // reason (one an upload could not read) stay.
  const size_t stamp = name.rfind('_');
  if (stamp != std::string::npos) {
    const std::string device = name.substr(0, stamp + 1);
    for (const plat::ListedFile& f : plat::listFiles(bad + "*")) {
      // A file with the very same name is left alone here, because the move below replaces it.
      if (f.name.compare(0, device.size(), device) != 0 || f.name == name) continue;
      // "SRV_DATA_OLD_20240305090700.fsi" also begins with "SRV_DATA_", but the further underscore
      // shows that it belongs to another device.
      if (f.name.find('_', device.size()) != std::string::npos) continue;  // a longer device name
      try {
        // Only files that can be read and prove unfinished are erased. A finished scan stays, and
        // so does one whose reading raises.
        if (isFinished(bad + f.name)) continue;
      } catch (const XPK_Exception&) {
        continue;
      }
      plat::eraseFile(bad + f.name, false, deleted);
    }
  }
  if (!plat::replaceFile(partial, bad + name)) return bad + name;
  // The move failed, so the partial file is removed rather than left behind, and the empty answer
  // tells the caller to keep its old name.
  plat::eraseFile(partial, false, deleted);
  return "";
}

void DUV_EndScanFile(SMF_Writer& writer, DUV_PartialFileGuard& guard, const std::string& partial, std::string& buffer,
                     const XPK_Exception* failure) {
  if (failure == nullptr) {
    writer.close();
    // The guard is released before the rename: if completeFile raises, the whole scan stays on
    // disk under its partial name.
    guard.keep();
    DUV_StorageScanType::completeFile(partial, buffer);
    return;
  }
  bool closed = false;
  try {
    writer.close();
    closed = true;
  } catch (const XPK_Exception&) {
    // A file whose close failed is incomplete: the guard removes it.
  }
  // A memory file has equal names and is not moved to "bad/".
  if (closed && partial != buffer) {
    // Must come before setAside, which takes over the partial file and either moves or erases it
    // itself.
    guard.keep();
    const std::string aside = DUV_StorageScanType::setAside(partial, buffer);
    if (!aside.empty()) buffer = aside;
  }
  // `buffer` has to be updated before this point, since the caller learns the file's place from it
  // while the exception passes.
  throw XPK_Exception(*failure);
}

DUV_PartialFileGuard::~DUV_PartialFileGuard() {
  // Inactive after keep(), and from the start for memory files, whose partial and final names are
  // equal.
  if (!m_active) return;
  bool deleted = false;
  plat::eraseFile(m_partial, false, deleted);
}

std::string DUV_StorageScanType::fileSystem(const std::string& drive) {
  AXO_Object vdrives;
  // Drives listed in the script global "vdrives" are answered first, without touching any volume.
  if (AXO_Globals::getIfExists("vdrives", vdrives) && vdrives.is(kAxoDictType)) {
    bool has = false;
    AXO_Dict_HasKey(vdrives, AXO_String_New(drive), has);
    if (has) return "NTFS";
  }
  // Linux volumes are walked as NTFS ones; the NetWare client's volumes call themselves "OS2".
  plat::VolumeDetails details;
  if (plat::foreignVolumeDetails(drive, details)) return details.fsType == "OS2" ? "NWFS" : "NTFS";
  // A share is asked over SMB: the local calls would take "//srv/share" for the local "/srv/share".
  if (plat::isSmbPath(drive)) {
    plat::SysError error;
    plat::SmbContext* smb = plat::SmbContext::forThread(error);
    plat::SmbSpace space;
    // space() answers false on success. The figures are not used; the call only shows whether the
    // share responds.
    if (smb != nullptr && !smb->space(drive, space)) return "NTFS";
    // The remote scanner reports a share that doesn't answer, while the other editions go on and
    // take it for NTFS.
    if (XPK_Edition() == XPK_EditionKind::remote_scanner)
      AXO_Raise(kDuvScanTypeSource, __LINE__, "ApplicationError", "", "Unable to determine filesystem for drive $name",
                "Unable to determine filesystem for drive %(name)s", {AXO_ErrorValue::ofText("name", drive.c_str())});
    return "NTFS";
  }
  // True means failure here as well, with the same split by edition as for shares.
  if (plat::volumeDetails(drive, details)) {
    if (XPK_Edition() == XPK_EditionKind::remote_scanner)
      AXO_Raise(kDuvScanTypeSource, __LINE__, "ApplicationError", "", "Unable to determine filesystem for drive $name",
                "Unable to determine filesystem for drive %(name)s", {AXO_ErrorValue::ofText("name", drive.c_str())});
    return "NTFS";
  }
  return details.fsType == "OS2" ? "NWFS" : "NTFS";
}

void DUV_StorageScanType::openFile(AXO_Object& result, const std::string& path) {
  SMF_Reader reader;
  reader.open(path);
  // Tested before the Image table is read, so such a file gets its own error instead of a missing
  // key.
  if (reader.hasTable("Flow"))
    AXO_Raise(kDuvScanTypeSource, __LINE__, "V1ImageError", "", "V1 Format Images are not supported", nullptr);
  AXO_Dictionary out;
  out.setInt("imageSize", reader.getFileSize());
  AXO_List urls, url;
  AXO_Object one;
  AXO_Int_Set64(one, 1);
  // "urls" is a list of lists, here with the single entry [1, "file", path].
  url.append(one);
  url.append(AXO_String_New("file"));
  url.append(AXO_String_New(path));
  urls.append(url.getObject());
  out.set("urls", urls.getObject());

  const std::map<std::string, std::string> image = duvScanImage(reader);
  // A scan that failed or was cut short is no whole scan: the uploads leave it out.
  out.setInt("finished", duvScanFinished(image) ? 1 : 0);

  std::string platform = "NT";
  // The tables present decide first. Only without "RightsMask" and "Root" is the Windows text
  // consulted, and only if the scanned machine is the one that ran the scan (Machine equals
  // WinName, compared before upper-casing).
  if (reader.hasTable("RightsMask")) {
    platform = "NW";
  } else if (reader.hasTable("Root")) {
    platform = "UX";
  } else {
    auto os = image.find("WinOS"), machine = image.find("Machine"), name = image.find("WinName");
    if (os != image.end() && machine != image.end() && name != image.end() && machine->second == name->second)
      platform = duvScanWindowsPlatform(os->second);
  }
  out.setString("platform", platform.c_str());
  std::string key = "PMRC:" + platform;
  auto group = image.find("Group");
  // The domain is left out when the group is missing or empty, and it is not part of the key.
  if (group != image.end() && !group->second.empty()) out.setString("domain", group->second.c_str());
  const std::string machine = duvScanUpper(duvScanRequire(image, "Machine"));
  out.setString("machine", machine.c_str());
  // The finished key looks like "PMRC:NT:SRV1:DATA:20240305090700": platform, machine, resource
  // and start time.
  key += ":" + machine;
  const std::string resource = duvScanUpper(duvScanRequire(image, "Resource"));
  out.setString("resource", resource.c_str());
  key += ":" + resource;

  int parts[6];
  std::string start;
  if (auto it = image.find("TStart"); it != image.end()) {
    EPA_Unicode u;
    u.setUtf8(it->second.data(), static_cast<int>(it->second.size()));
    u.decodePrivateUse();
    start = u.getUtf8();
  }
  if (!start.empty()) {
    const std::string s = start.substr(0, 32);
    // Positions past the end read as '\0', so a text that is too short fails a check instead of
    // being read out of bounds.
    auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
    // For "2024/03/05 09:07:30" the separators stand at 4, 7, 10, 13 and 16, and the fields start
    // at 0, 5, 8, 11, 14 and 17.
    duvScanAssert(at(4) == '/', __LINE__);
    duvScanAssert(at(7) == '/', __LINE__);
    duvScanAssert(at(10) == ' ', __LINE__);
    duvScanAssert(at(13) == ':', __LINE__);
    parts[0] = XPK_ParseInt32(s.c_str());
    parts[1] = XPK_ParseInt32(s.c_str() + 5);
    parts[2] = XPK_ParseInt32(s.c_str() + 8);
    parts[3] = XPK_ParseInt32(s.c_str() + 11);
    // A time without seconds, such as "2024/03/05 09:07", ends here and counts as second 0.
    if (at(16) == '\0') {
      parts[4] = XPK_ParseInt32(s.c_str() + 14);
      parts[5] = 0;
    } else {
      duvScanAssert(at(16) == ':', __LINE__);
      parts[4] = XPK_ParseInt32(s.substr(14, 2).c_str());
      parts[5] = XPK_ParseInt32(s.c_str() + 17);
    }
  } else {
    // Without a "TStart" text all six rows are needed, and the first one missing raises KeyError.
    const char* names[] = {"StartYear", "StartMonth", "StartDay", "StartHour", "StartMin", "StartSec"};
    for (int i = 0; i < 6; ++i) parts[i] = XPK_ParseInt32(duvScanRequire(image, names[i]).c_str());
  }
  char captured[64];
  // Zero padding gives fixed places: 2024, 3, 5, 9, 7, 0 becomes "20240305090700".
  std::snprintf(captured, sizeof captured, "%04i%02i%02i%02i%02i%02i", parts[0], parts[1], parts[2], parts[3], parts[4],
                parts[5]);
  out.setString("captured", captured);
  key += ":";
  key += captured;
  out.setString("key", key.c_str());
  result = out.getObject();
}

void DUV_StorageScanType::create(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  AXO_Object scanner(new DUV_StorageScanType());
  scanner.initialize();
  result = scanner;
}

void DUV_StorageScanType::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  // Set before the module is registered, so the probe is in place by the time a script can call
  // fileSystem.
  plat::setForeignVolumeProbe(&DUV_StorageScan_NW4::declaredVolume);
  AXO_Module::registerModule("cpp.scanner", AXO_Object(new AXO_ModuleBridge("Scanner", &DUV_StorageScanType::create)));
}

void DUV_StorageScanType::registerLifecycle() {
  EPA_LifeCycle_Register(&DUV_StorageScanType::lifecycle, "AXO_Module", "DUV_StorageScanType");
}

namespace {
// Atomic, so scans on different threads can be counted without a lock. Each DUV_ScanStarted needs
// exactly one DUV_ScanEnded, or the count stays off.
std::atomic<int32_t> duvScansAlive{0};
}  // namespace

int32_t DUV_ActiveScans() { return duvScansAlive.load(); }
void DUV_ScanStarted() { duvScansAlive.fetch_add(1); }
void DUV_ScanEnded() { duvScansAlive.fetch_sub(1); }

std::string DUV_EmulatedOsText() {
  static constexpr char kEmulated[] = "Emulated OS: ";
  const std::string os = OSVersion_DescribeEmulated();
  // An existing prefix is kept as it is, so it is not doubled, and an empty description stays
  // empty.
  if (os.empty() || os.rfind(kEmulated, 0) == 0) return os;
  return kEmulated + os;
}
