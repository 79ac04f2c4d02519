// src/duv/duv_ntfs_system.cpp — the system tables of an NTFS scan: Error, Image, VolumeInfo,
// Share with its permissions, and Mount.
#include <algorithm>
#include <cstdio>

#include "src/duv/duv_agentglobals.h"
#include "src/duv/duv_ntfs_dacl.h"
#include "src/duv/duv_ntfs_info.h"
#include "src/duv/duv_storagescan.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/platform/plat_filerpipe.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_sddl.h"
#include "xpl/platform/plat_security.h"
#include "xpl/platform/plat_shares.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/platform/plat_volume.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/xpk/xpk_win32.h"

namespace {

// Writes the tables that describe the scan itself: its machine, volume, mounts, shares and errors.
// writeSystemRecords creates them in m_system and must run before writeImage, writeError or
// writeShares. It then records the host and the root's volume, where addMountPoint follows nested
// mounts and adds their sizes to volumeSize and volumeFree, and ends with the shares. Failures on
// a single share become Error rows and the loop goes on.
constexpr const char* kDuvSystemSource = "duv_ntfs_system";
constexpr int kDuvSystemBlock = 4096;
constexpr int kDuvSystemInterval = 100;
constexpr size_t kDuvSystemDecodeMax = 2048;

struct DuvFeatureName {
  const char* name;
  int bit;
};
// The numbers are bit positions in the volume's flags word, not masks: flags of 0x8 set bit 3,
// "Persistent ACLs". They are not consecutive, so the position in the table cannot stand in for
// them.
constexpr DuvFeatureName kDuvFeatures[14] = {
    {"Case Sensitive Search", 0},    {"Case Preserved Names", 1},   {"Unicode on Disk", 2},
    {"Persistent ACLs", 3},          {"File Compression", 4},       {"Volume Quotas", 5},
    {"Supports Sparse Files", 6},    {"Supports Reparse Points", 7}, {"Supports Remote Storage", 8},
    {"Volume is Compressed", 15},    {"Supports Object IDs", 16},   {"Supports Encryption", 17},
    {"Named Streams", 18},           {"Read Only Volume", 19},
};

// Makes a prefix comparison respect whole folder names: "/srv/data/" is no prefix of
// "/srv/data2/", while "/srv/data" would be one. An empty path becomes "/".
std::string duvWithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

// The tables together with the columns that feed them. A row is made by setting a table's columns
// and then appending to it.
struct DUV_StorageScan_NTFS_Info::SystemTables {
  SMF_WriterTable error, image, volumeInfo, share, mount;
  SMF_String errorSystem, errorObject, errorDecode;
  SMF_String imageKey, imageValue;
  SMF_String volumeName;
  SMF_I64 volumeValue;
  SMF_String shareName, shareFolder, shareRemarks;
  SMF_I64 shareMaxUses;
  SMF_String mountName, mountGuid;
  SMF_I64 mountBSize, mountFRSize, mountBlocks, mountBFree, mountBAvail;

  // One VolumeInfo row per call; sizes, memory and single feature flags share this name and value
  // form.
  void volume(const char* name, int64_t value) {
    volumeName.set(name);
    volumeValue.set(value);
    volumeInfo.append();
  }
};

// The dictionaries exist from the start, so addMountPoint can search and fill them without testing
// for empty objects.
DUV_StorageScan_NTFS_Info::DUV_StorageScan_NTFS_Info() {
  AXO_Dict_New(mountPoints);
  AXO_Dict_New(duplicateMounts);
  AXO_Dict_New(volumesSeen);
}

DUV_StorageScan_NTFS_Info::~DUV_StorageScan_NTFS_Info() = default;

// Adds one key and value row. The Image table must exist, which the assertion checks.
void DUV_StorageScan_NTFS_Info::writeImage(const std::string& key, const std::string& value) {
  XPK_ASSERT(kDuvSystemSource, m_system != nullptr);
  m_system->imageKey.set(key.c_str());
  m_system->imageValue.set(value.c_str());
  m_system->image.append();
}

// Records a failure without ending the scan. The decode text is cut to 2048 bytes, while system
// and object go in whole.
void DUV_StorageScan_NTFS_Info::writeError(const std::string& system, const std::string& object,
                                           const std::string& decode) {
  XPK_ASSERT(kDuvSystemSource, m_system != nullptr);
  m_system->errorSystem.set(system.c_str());
  m_system->errorObject.set(object.c_str());
  m_system->errorDecode.set(decode.substr(0, kDuvSystemDecodeMax).c_str());
  m_system->error.append();
}

// Registers the volume at path, adds its size to the totals and calls itself for mounts below. A
// volume already seen goes to duplicateMounts instead and adds no size, no Mount row and no nested
// mounts, which also keeps the recursion from going round.
void DUV_StorageScan_NTFS_Info::addMountPoint(const std::string& path) {
  std::string volume, holder = path;
  // A scan root need not be a mount point itself: the volume holding it stands for it, and the
  // mounts nested on that volume below the root are followed.
  if (plat::volumeNameForMountPoint(path, volume)) {
    plat::VolumeDetails details;
    // The fallback is for the scan root alone; any other path that names no volume is passed over.
    if (path != root || plat::volumeDetails(path, details)) return;
    volume = details.volumeName;
    // Nested mounts are listed from the real mount point, which may lie above path when the root
    // is an ordinary folder.
    holder = duvWithSlash(details.mountPoint);
    if (volume.empty()) return;
  }
  const AXO_Object pathKey = AXO_String_New(path), volumeKey = AXO_String_New(volume);
  bool seen = false;
  AXO_Dict_HasKey(volumesSeen, volumeKey, seen);
  if (seen) {
    AXO_Dict_SetItem(duplicateMounts, pathKey, volumeKey);
    return;
  }
  AXO_Dict_SetItem(mountPoints, pathKey, volumeKey);
  // Entered before the recursion below, so a nested mount of the same volume is found as a
  // duplicate.
  AXO_Dict_SetItem(volumesSeen, volumeKey, pathKey);
  plat::FreeSpace space;
  // When the free space cannot be read, the volume still gets its row, with zeros, and leaves the
  // totals as they are.
  if (plat::freeSpace(path, space)) space = plat::FreeSpace{};
  volumeSize += space.totalBytes;
  volumeFree += space.freeBytes;
  // The dictionaries and totals are kept up in any case; the Mount row and the nested mounts need
  // singlefsi and existing tables.
  if (!singlefsi || m_system == nullptr) return;
  SystemTables& t = *m_system;
  t.mountName.set(path.c_str());
  t.mountGuid.set(volume.c_str());
  // A block size of 1 makes the block counts plain bytes: 1000 bytes in total with 400 free give
  // Blocks 1000, BFree 400 and BAvail 600.
  t.mountBSize.set(1);
  t.mountFRSize.set(1);
  t.mountBlocks.set(static_cast<int64_t>(space.totalBytes));
  t.mountBFree.set(static_cast<int64_t>(space.freeBytes));
  t.mountBAvail.set(static_cast<int64_t>(space.totalBytes - space.freeBytes));  // used bytes, as stored files hold
  t.mount.append();
  std::vector<std::string> nested;
  if (plat::nestedMountPoints(holder, nested)) return;
  for (const std::string& n : nested) {
    // Names are taken relative to the holder. With root "/data/a/" on the volume at "/data/", the
    // mount "a/b" becomes "/data/a/b/" and is followed; "c" becomes "/data/c/" and lies outside
    // the root.
    const std::string below = duvWithSlash(holder + n);
    if (below.size() > path.size() && below.compare(0, path.size(), path) == 0) addMountPoint(below);
  }
}

// Tables first, since the rows below and the error reports need them. The volume must be queried
// before its totals are written, and the shares come last because their permissions use the pipe
// opened here.
void DUV_StorageScan_NTFS_Info::writeSystemRecords(SMF_Writer& writer) {
  m_system = std::make_unique<SystemTables>();
  SystemTables& t = *m_system;
  t.errorSystem.connect(t.error, "System", nullptr, "D");
  t.errorObject.connect(t.error, "Object", nullptr, "S");
  t.errorDecode.connect(t.error, "Decode", nullptr, "D");
  t.error.connect(writer, "Error", kDuvSystemBlock, kDuvSystemInterval);
  t.imageKey.connect(t.image, "Key", nullptr, "S");
  t.imageValue.connect(t.image, "Value", nullptr, "S");
  t.image.connect(writer, "Image", kDuvSystemBlock, kDuvSystemInterval);
  t.volumeName.connect(t.volumeInfo, "Name", nullptr, "S");
  t.volumeValue.connect(t.volumeInfo, "Value", nullptr, "M");
  t.volumeInfo.connect(writer, "VolumeInfo", kDuvSystemBlock, kDuvSystemInterval);
  t.shareName.connect(t.share, "Name", "Name", "S");
  t.shareFolder.connect(t.share, "Folder", "Folder", "S");
  t.shareRemarks.connect(t.share, "Remarks", "Remarks", "S");
  t.shareMaxUses.connect(t.share, "MaximumUses", "Maximum Uses", "M");
  t.share.connect(writer, "Share", kDuvSystemBlock, kDuvSystemInterval);
  createSystemTables(writer);
  // The same condition as in addMountPoint, which writes to this table.
  if (singlefsi) {
    t.mountName.connect(t.mount, "Name", "Name", "S");
    t.mountGuid.connect(t.mount, "GUID", "GUID", "S");
    t.mountBSize.connect(t.mount, "BSize", "BSize", "M");
    t.mountFRSize.connect(t.mount, "FRSize", "FRSize", "M");
    t.mountBlocks.connect(t.mount, "Blocks", "Blocks", "M");
    t.mountBFree.connect(t.mount, "BFree", "BFree", "M");
    t.mountBAvail.connect(t.mount, "BAvail", "BAvail", "M");
    t.mount.connect(writer, "Mount", kDuvSystemBlock, kDuvSystemInterval);
  }

  writeImage("Version", DUV_UiVersion());

  // A filer answers folder security over its pipe; without one the ordinary readers serve.
  if (isSmb && !netAppPipe) {
    std::unique_ptr<plat::FilerPipe> pipe;
    // When the pipe cannot be opened netAppPipe stays null, and the security calls are passed that
    // null.
    if (!plat::FilerPipe::open(DUV_StorageScan_NTFS::netAppPipeName(root), pipe)) netAppPipe = std::move(pipe);
  }

  std::string computer;
  if (!plat::computerName(computer)) {
    EPA_CheckWin32Call(true, "GetComputerName");
  }
  writeImage("WinName", computer);
  // An empty server name stands for a scan of this computer itself.
  writeImage("WinUser", plat::connectionUser(computer == server ? std::string() : server));
  if (const std::string os = DUV_EmulatedOsText(); !os.empty()) writeImage("WinOS", os);
  const plat::TimeZoneInfo zone = plat::timeZoneInfo(startTime);
  writeImage("TZName", zone.standardName);
  writeImage("TZOffset", std::to_string(zone.biasSeconds));
  writeImage("DSTName", zone.daylightName);
  writeImage("DSTEnabled", zone.hasDaylight ? "1" : "0");
  std::string group;
  // The Group row is written even when the lookup fails, with an empty value.
  if (!plat::lanGroup(group, sambaConfig)) group.clear();
  writeImage("Group", group);
  writeImage("Machine", server);
  std::string start;
  plat::formatLocalTime(startTime, "%Y/%m/%d %H:%M:%S", start);
  writeImage("TStart", start);

  // A virtual root has no volume of its own, so both sizes are 0 and the query is skipped.
  if (isVirtual) {
    t.volume("Volume Size", 0);
    t.volume("Free Space", 0);
  } else {
    bool queried = false;
    std::string label, serial;
    uint32_t flags = 0;
    if (isSmb) {
      plat::SysError error;
      plat::SmbContext* smb = plat::SmbContext::forThread(error);
      plat::SmbSpace space;
      if (smb != nullptr && !smb->space(root, space)) {
        queried = true;
        // These flags set bits 1, 2, 3, 6 and 18, so the loop below writes 1 for preserved case,
        // Unicode, ACLs, sparse files and named streams, and 0 for the rest.
        flags = 0x2 | 0x4 | 0x8 | 0x40 | 0x40000;  // what an SMB share of Samba offers
        volumeSize += space.totalBytes;
        volumeFree += space.freeBytes;
      }
    } else {
      plat::VolumeDetails details;
      if (!plat::volumeDetails(root, details)) {
        queried = true;
        flags = details.flags;
        label = details.label;
        serial = plat::formatVolumeSerial(details.serial);
      }
    }
    // Only the remote scanner edition ends the scan here. Other editions go on without feature,
    // Label and Serial rows.
    if (!queried && XPK_Edition() == XPK_EditionKind::remote_scanner) {
      XPK_Trace::addString("unc", root.c_str());
      throw XPK_Exception(kDuvSystemSource, __LINE__, "ScanError", "unc", "Unable to retreive volume information for %(unc)s");
    }
    if (queried) {
      // Shifting the wanted bit down to position 0 gives a row value of 0 or 1.
      for (const DuvFeatureName& f : kDuvFeatures) t.volume(f.name, (flags >> f.bit) & 1);
      writeImage("Label", label);
      writeImage("Serial", isSmb ? plat::formatVolumeSerial(0) : serial);
      // Adds the root volume and its nested mounts to the totals, so it has to come before the
      // sizes are written. For SMB the totals were added with the query.
      if (!isSmb) addMountPoint(root);
    } else {
      // Without volume details, a local root is still counted if mountPoints already lists it.
      bool registered = false;
      AXO_Dict_HasKey(mountPoints, AXO_String_New(root), registered);
      if (registered && !isSmb) addMountPoint(root);
    }
    // Adds the used bytes, 600 for a size of 1000 with 400 free. Skipped when the query failed and
    // no size is known.
    if (queried || volumeSize != 0) AXO_Globals::inc(AXO_String_New("scan_disk_used"), static_cast<int64_t>(volumeSize - volumeFree));
    t.volume("Volume Size", static_cast<int64_t>(volumeSize));
    t.volume("Free Space", static_cast<int64_t>(volumeFree));
  }

  writeImage("Features", linksToAuthor ? "LinksToAuthor" : "");
  writeImage("Root", subPath);
  std::string shown = resource;
  // A drive share loses its dollar sign: "C$" is shown as "C". Longer names such as "data$" stay
  // as they are.
  if (shown.size() == 2 && shown[1] == '$') shown.resize(1);
  writeImage("Resource", shown);
  plat::MemoryStatus memory;
  // Unknown memory is written as 0 rather than left out.
  if (!plat::memoryStatus(memory)) memory = plat::MemoryStatus{};
  t.volume("Physical Memory", static_cast<int64_t>(memory.totalBytes));
  t.volume("Available Memory", static_cast<int64_t>(memory.availableBytes));
  AXO_Object addresses;
  std::string addressText = "None";
  if (AXO_Globals::getIfExists("ipaddress_list", addresses)) AXO_Object_ToString(addresses, addressText);
  writeImage("IP Addresses", addressText);

  if (!isVirtual) writeShares();
}

// Writes a row for each share inside the scan root that no other listed mount covers, then its
// permissions when dacls is set. If the share list cannot be read, there are no rows.
void DUV_StorageScan_NTFS_Info::writeShares() {
  // libsmbclient tells no share's folder: an SMB root has no share rows, as a failed enumeration.
  if (isSmb) return;
  std::vector<plat::ShareEntry> shares;
  if (plat::readSambaShares(sambaConfig, shares)) return;
  SystemTables& t = *m_system;
  const std::string localRoot = root;
  std::vector<std::string> mountTexts;
  // Anything but a list leaves mountTexts empty, and then no share is excluded on account of
  // another mount.
  if (mounts.is(kAxoListType)) {
    for (int32_t i = 0; i < AXO_List_Size(mounts); ++i) {
      std::string m;
      AXO_Object item;
      AXO_List_GetItem(mounts, i, item);
      if (item.is(kAxoStringType)) mountTexts.emplace_back(item.cString());
    }
  }
  for (const plat::ShareEntry& share : shares) {
    const std::string folder = duvWithSlash(share.path);
    // Compares from the first character: with root "/srv/data/" a share of "/srv/data/pub" passes,
    // as does one of "/srv/data" itself, thanks to the added slash.
    if (folder.compare(0, localRoot.size(), localRoot) != 0) continue;
    // Excludes shares under another entry of mounts: with "/srv/data/" as root and "/srv/data/b/"
    // listed, a share at "/srv/data/b/x/" is passed over. Shorter entries and the root itself do
    // not count.
    bool otherScan = false;
    for (const std::string& m : mountTexts)
      if (m.size() >= localRoot.size() && m != localRoot && folder.compare(0, m.size(), m) == 0) otherScan = true;
    if (otherScan) continue;
    t.shareName.set(share.name.c_str());
    t.shareFolder.set(folder.c_str());
    t.shareRemarks.set(share.comment.c_str());
    t.shareMaxUses.set(static_cast<int64_t>(share.maxUses));
    AXO_Object entries;
    // Stays false when the descriptor cannot be read, parsed or decoded; the share then keeps its
    // row but gets no share permissions.
    bool haveEntries = false;
    if (dacls) {
      std::string sddl;
      if (plat::shareAclSddl(sambaConfig, share.name, sddl)) {
        writeError("ShareInfo", share.name, "");
      } else {
        plat::SecurityDescriptor sd;
        if (plat::parseSddl(sddl, sd)) {
          writeError("ShareDACL", share.name, "Unable to decode the share's security descriptor");
        } else {
          try {
            DUV_StorageScan_NTFS::decodeDacl(entries, &sd);
            haveEntries = true;
          } catch (const XPK_Exception& e) {
            writeError("ShareDACL", share.name, e.describe());
          }
        }
      }
    }
    // The share row goes out before its permission rows, whatever became of the descriptor.
    t.share.append();
    if (!dacls) continue;
    if (haveEntries) writeShareDacl(share.name, entries);
    // Reads the permissions of the folder behind the share, apart from those of the share itself,
    // so a failure of one does not stop the other.
    const std::string folderPath = root + folder.substr(localRoot.size());
    try {
      AXO_Object result, wanted;
      AXO_List_New(wanted);
      AXO_List_Append(wanted, AXO_String_New("dacl"));
      DUV_StorageScan_NTFS::readPathSecurity(result, AXO_String_New(folderPath), wanted, netAppPipe.get(), server);
      AXO_Object dacl;
      AXO_Dict_Find(result, AXO_String_New("dacl"), dacl);
      // A folder without a DACL yields neither rows nor an error.
      if (!dacl.isEmpty()) writeSharePathDacl(share.name, dacl);
    } catch (const XPK_Exception& e) {
      writeError("PathDACL", folderPath, e.describe());
    }
  }
}
