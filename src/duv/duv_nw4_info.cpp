// src/duv/duv_nw4_info.cpp — a NetWare scan's target, connection, scan file name and the tables
// "Image" and "VolumeInfo".
//
// Target: "\\SERVER\VOLUME" or "\\SERVER\VOLUME\folder\...": the server up to the next "\", the
// volume up to the next "\" or the end, the root from that "\" on ("\" when there is none).
// Names keep their case. Every VolumeInfo product is taken in 64 bits from the client's unsigned
// 32-bit fields, so large volumes do not wrap.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "src/duv/duv_nw4.h"
#include "src/duv/duv_storagescan.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_volume.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

constexpr char kDuvNw4InfoSource[] = "src/duv/duv_nw4_info.cpp";
constexpr int kDuvNw4InfoBlockBytes = 4096;
constexpr int kDuvNw4InfoRestartRows = 100;
constexpr size_t kDuvNw4TreeBytes = 128;  //!< the tree-name buffers the client fills
constexpr char kDuvNw4ImageVersion[] = "3.3.1";
constexpr uint32_t kDuvNw4OpenByName = 2;
constexpr uint32_t kDuvNw4OpenState = 1;
constexpr uint32_t kDuvNw4TranType = 0x8000;
constexpr uint8_t kDuvNw4MaxNameSpaces = 32;

// The message refers to "command", the key under which connect adds the target to the trace before
// it checks it.
[[noreturn]] void duvNw4Unsupported(int line) {
  throw XPK_Exception(kDuvNw4InfoSource, line, "ScanError", "command", "Unsupported scan target %(command)s");
}

//! A name part of the scan file: characters that would leave the folder, name a stream sibling or
//! hide in a listing become "_" (as the NTFS scanner does with its parts).
std::string duvNw4FileNamePart(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The bytes C2 80 to C2 9F are the UTF-8 form of the control characters U+0080 to U+009F. Such
    // a pair becomes one "_", and the extra step of i skips its second byte. Other characters that
    // start with C2 are copied unchanged.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('_');
      // ASCII controls and separators are single bytes and are replaced one for one: "VOL:1"
      // becomes "VOL_1".
      ++i;
    } else if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') {
      out.push_back('_');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Folds ASCII letters alone, so a tree name with other letters must match in those bytes exactly.
// A name that is a mere prefix of the other does not match.
bool duvNw4SameNoCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

std::string duvNw4LocalStamp(int64_t seconds) {
  std::string text;
  plat::formatLocalTime(seconds, "%Y/%m/%d %H:%M:%S", text);
  return text;
}

}  // namespace

DUV_StorageScan_NW4::Info::~Info() {
  // connected is set right after the connection opens, so it is closed here even when a later step
  // of connect raised.
  if (connected) NWCCCloseConn(connection);
}

void DUV_StorageScan_NW4::Info::connect(const std::string& target) {
  // Splits the target, opens the connection, points the directory context at the server's tree and
  // then authenticates. The server, volume, root and tree it stores are what open and writeTables
  // use.
  XPK_Trace frame;
  XPK_Trace::addString("command", target.c_str());
  // "\" is one byte in UTF-8 and never part of another character, so bytes split as code points.
  if (target.size() < 3 || target[0] != '\\' || target[1] != '\\' || target.find('\0') != std::string::npos)
    duvNw4Unsupported(__LINE__);
  // The search starts behind the two leading backslashes. For "\\FS1\SYS\HOME" serverEnd is 5 and
  // volumeEnd is 9, which gives server "FS1", volume "SYS" and root "\HOME".
  const size_t serverEnd = target.find('\\', 2);
  if (serverEnd == std::string::npos)
    throw XPK_Exception(kDuvNw4InfoSource, __LINE__, "ScanError", "", "Expecting \\ after server name");
  server = target.substr(2, serverEnd - 2);
  const size_t volumeEnd = target.find('\\', serverEnd + 1);
  if (volumeEnd == std::string::npos) {
    volume = target.substr(serverEnd + 1);
    root = "\\";
  } else {
    volume = target.substr(serverEnd + 1, volumeEnd - serverEnd - 1);
    root = target.substr(volumeEnd);
  }

  DUV_Nw4Checked(kDuvNw4InfoSource, __LINE__, "NWCCOpenConnByName", [&] {
    return NWCCOpenConnByName(0, server.c_str(), kDuvNw4OpenByName, kDuvNw4OpenState, kDuvNw4TranType, &connection);
  });
  connected = true;

  char treeName[kDuvNw4TreeBytes] = {};
  // A result of 1 means that the server takes part in a directory tree, and treeName then holds
  // that tree's name. Any other result ends the scan, as the later steps need a directory.
  if (NWIsDSServer(connection, treeName) != 1) {
    XPK_Trace named;
    XPK_Trace::addString("name", server.c_str());
    throw XPK_Exception(kDuvNw4InfoSource, __LINE__, "RuntimeError", "name", "Server %(name)s does not support NDS");
  }
  treeName[kDuvNw4TreeBytes - 1] = 0;
  // The client pads the tree name with underscores. Those at the end alone are cut, so
  // "ACME_TREE____" becomes "ACME_TREE"; with the padding the comparison below would fail.
  for (size_t n = std::strlen(treeName); n > 0 && treeName[n - 1] == '_'; --n) treeName[n - 1] = 0;

  char contextTree[kDuvNw4TreeBytes] = {};
  DUV_Nw4Checked(kDuvNw4InfoSource, __LINE__, "NWDSGetContext",
                 [&] { return NWDSGetContext(m_context, DCK_TREE_NAME, contextTree); });
  contextTree[kDuvNw4TreeBytes - 1] = 0;
  // The context is changed when it stands in another tree. Its name context is then reset to
  // "[ROOT]", since the old one belonged to the tree it has just left. In the same tree the
  // current name context stays.
  if (!duvNw4SameNoCase(contextTree, treeName)) {
    DUV_Nw4Checked(kDuvNw4InfoSource, __LINE__, "NWDSSetContext",
                   [&] { return NWDSSetContext(m_context, DCK_TREE_NAME, treeName); });
    DUV_Nw4Checked(kDuvNw4InfoSource, __LINE__, "NWDSSetContext",
                   [&] { return NWDSSetContext(m_context, DCK_NAME_CONTEXT, "[ROOT]"); });
  }
  tree = treeName;
  // Comes last because the authentication uses the context, which must already refer to the
  // server's tree.
  DUV_Nw4Checked(kDuvNw4InfoSource, __LINE__, "NWDSAuthenticateConn",
                 [&] { return NWDSAuthenticateConn(m_context, connection); });
}

void DUV_StorageScan_NW4::Info::open(std::string& buffer, const std::string& target, NWCONN_HANDLE& connectionOut) {
  // Appends the scan file name to whatever buffer already holds, so a folder put there by the
  // caller is kept. If connect raises, buffer is left as it was.
  connect(target);
  // The caller gets a copy of the handle, while this object stays its owner and closes it in the
  // destructor. The handle must not be used after that.
  connectionOut = connection;
  // writeStop measures TElapsed from this moment, so open has to come before it.
  startTime = static_cast<int64_t>(std::time(nullptr));
  buffer += duvNw4FileNamePart(server);
  buffer += "_";
  buffer += duvNw4FileNamePart(volume);
  // In memory mode the name has no time stamp: server "FS1" and volume "SYS" give "FS1_SYS.fsi".
  if (EPA_InMemoryFile::isMemoryMode()) {
    buffer += ".fsi";
    return;
  }
  int t[6];
  plat::localTimeTupleFromSeconds(startTime, t);
  XPK_ASSERT(kDuvNw4InfoSource, t[0] != 0);  // the local time could not be formed
  // With a four-digit year the text has 1 + 14 + 4 = 19 characters, well within the array.
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "_%04i%02i%02i%02i%02i%02i.fsi", t[0], t[1], t[2], t[3], t[4], t[5]);
  buffer += stamp;
}

void DUV_StorageScan_NW4::Info::putText(const std::string& key, const std::string& text) {
  m_imageKey.set(key.c_str());
  m_imageValue.set(text.c_str());
  m_image.append();
}

void DUV_StorageScan_NW4::Info::putUnicode(const std::string& key, const AXO_Object& text) {
  // An empty object gives an empty value, a string gives its text, and any other object is
  // converted by AXO_Object_ToString. The row is written in each case, so the key is present.
  std::string value;
  if (!text.isEmpty() && text.is(kAxoStringType)) AXO_String_GetText(text, value);
  else if (!text.isEmpty()) AXO_Object_ToString(text, value);
  putText(key, value);
}

void DUV_StorageScan_NW4::Info::putNumber(const std::string& key, int64_t number) { putText(key, std::to_string(number)); }

void DUV_StorageScan_NW4::Info::putVolume(const char* name, int64_t value) {
  m_volumeName.set(name);
  m_volumeValue.set(value);
  m_volumeInfo.append();
}

void DUV_StorageScan_NW4::Info::writeTables(SMF_Writer& writer) {
  // Needs the data that connect has stored and an open connection. The columns are attached before
  // their table is connected to the writer, and the rows come after that.
  m_imageKey.connect(m_image, "Key", nullptr, "S");
  m_imageValue.connect(m_image, "Value", nullptr, "S");
  m_image.connect(writer, "Image", kDuvNw4InfoBlockBytes, kDuvNw4InfoRestartRows);
  m_volumeName.connect(m_volumeInfo, "Name", nullptr, "S");
  m_volumeValue.connect(m_volumeInfo, "Value", nullptr, "M");
  m_volumeInfo.connect(writer, "VolumeInfo", kDuvNw4InfoBlockBytes, kDuvNw4InfoRestartRows);

  putText("Version", kDuvNw4ImageVersion);
  putText("WinUser", plat::connectionUser(std::string()));
  // The rows "WinOS" and "WinName" are left out when there is no text for them, so a reader cannot
  // count on a fixed number of Image rows.
  if (const std::string os = DUV_EmulatedOsText(); !os.empty()) putText("WinOS", os);
  std::string computer;
  if (plat::computerName(computer)) putText("WinName", computer);
  putText("Group", tree);
  // One reading of the clock serves both the time zone and "TStart", so they agree even around a
  // clock change. It is taken here, later than the startTime used for the elapsed time.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const plat::TimeZoneInfo zone = plat::timeZoneInfo(now);
  putText("TZName", zone.standardName);
  putNumber("TZOffset", zone.biasSeconds);
  putText("DSTName", zone.daylightName);
  putText("DSTEnabled", zone.hasDaylight ? "1" : "0");
  putText("TStart", duvNw4LocalStamp(now));
  putText("Machine", server);
  putText("Resource", volume);
  putText("Root", root);
  putText("Label", volume);

  uint16_t number = 0;
  // The volume calls below take the number and not the name, so this lookup comes first; an
  // unknown volume ends the scan here.
  DUV_Nw4Checked(kDuvNw4InfoSource, __LINE__, "NWGetVolumeNumber",
                 [&] { return NWGetVolumeNumber(connection, volume.c_str(), &number); });
  NWVolExtendedInfo v{};
  DUV_Nw4Checked(kDuvNw4InfoSource, __LINE__, "NWGetExtendedVolumeInfo",
                 [&] { return NWGetExtendedVolumeInfo(connection, number, &v); });
  // Widening each field before it is multiplied is what prevents the wrap: 512 bytes * 128 sectors
  // * 65536 clusters is 4294967296, which would be 0 in 32 bits.
  auto u = [](uint32_t field) { return static_cast<int64_t>(field); };
  const int64_t size = u(v.sectorSize) * u(v.sectorsPerCluster) * u(v.volSizeInClusters);
  // Clusters are turned into sectors, the limbo sectors are added, and the sum is turned into
  // bytes. With 8 sectors of 512 bytes per cluster, 100 freed and 20 freeable clusters and 40
  // limbo sectors, this is (120 * 8 + 40) * 512 = 512000.
  const int64_t free =
      ((u(v.freedClusters) + u(v.subAllocFreeableClusters)) * u(v.sectorsPerCluster) + u(v.freeableLimboSectors)) *
      u(v.sectorSize);
  putVolume("Volume Size", size);
  putVolume("Free Space", free);
  // The used bytes are added to the global counter, not stored over it, so the volumes of several
  // scans sum up.
  AXO_Globals::inc(AXO_String_New("scan_disk_used"), size - free);

  uint8_t spaces[kDuvNw4MaxNameSpaces] = {};
  uint8_t spaceCount = 0;
  DUV_Nw4Checked(kDuvNw4InfoSource, __LINE__, "NWGetNSLoadedList", [&] {
    return NWGetNSLoadedList(connection, static_cast<uint8_t>(number), kDuvNw4MaxNameSpaces, spaces, &spaceCount);
  });

  // ORDER VOLUMEINFO: the rows after "Free Space", spellings as stored files carry them.
  const int64_t spc = u(v.sectorsPerCluster);
  // The loop below writes the rows in this order. The "Enabled" rows take one bit each from
  // statusFlag, lowest first: a flag value of 0x5 gives 1 for SubAlloc, 0 for Compression and 1
  // for Migration. Counts kept in clusters are multiplied by spc where the row is named in
  // sectors.
  const struct {
    const char* name;
    int64_t value;
  } rows[] = {
      {"Volume Type", u(v.volType)},
      {"SubAlloc Enabled", u(v.statusFlag & 0x1)},
      {"Compression Enabled", u((v.statusFlag >> 1) & 0x1)},
      {"Migration Enabled", u((v.statusFlag >> 2) & 0x1)},
      {"Auditing Enabled", u((v.statusFlag >> 3) & 0x1)},
      {"ReadOnly Enabled", u((v.statusFlag >> 4) & 0x1)},
      {"Total Sectors", spc * u(v.volSizeInClusters)},
      {"Total Clusters", u(v.volSizeInClusters)},
      {"Free Clusters", u(v.freedClusters)},
      {"Bytes per Sector", u(v.sectorSize)},
      {"Bytes per Cluster", u(v.sectorSize) * spc},
      {"UsedBy SubAlloc Sectors", u(v.subAllocClusters) * spc},
      {"Freeable SubAlloc Sectors", u(v.subAllocFreeableClusters) * spc},
      {"Available SubAlloc Sectors", u(v.nonFreeableAvailableSubAllocSectors)},
      {"NonUseable SubAlloc Sectors", u(v.notUsableSubAllocSectors)},
      {"Freeable Limbo Sectors", u(v.freeableLimboSectors)},
      {"NonFreeable Limbo Sectors", u(v.nonFreeableLimboSectors)},
      {"Number Data Streams", u(v.dataStreamsCount)},
      {"Number Compressed Data Streams", u(v.compressedDataStreamsCount)},
      {"Number Limbo Streams", u(v.limboDataStreamsCount)},
      {"Number Compressed Limbo Streams", u(v.compressedLimboDataStreamsCount)},
      {"Number Migrated Data Streams", u(v.migratedFiles)},
      {"Oldest File Age In Ticks", u(v.oldestDeletedFileAgeInTicks)},
      {"Oldest Deleted File Age In Ticks", u(v.oldestDeletedFileAgeInTicks)},
      {"Precompressed Sectors", u(v.preCompressedSectors)},
      {"Compressed Sectors", u(v.compressedSectors)},
      {"Migrated Sectors", u(v.migratedSectors)},
      {"FAT Table Sectors", u(v.clustersUsedByFAT) * spc},
      {"Directory Table Sectors", u(v.clustersUsedByDirectories) * spc},
      {"Attribute Table Sectors", u(v.clustersUsedByExtendedDirectories) * spc},
      {"Total Directory Entries", u(v.totalDirectoryEntries)},
      {"Unused Directory Entries", u(v.unUsedDirectoryEntries)},
      {"Total Extened Directory Extants", u(v.totalExtendedDirectoryExtants)},
      {"Unused Extended Directory Extants", u(v.unUsedExtendedDirectoryExtants)},
      {"Extended Attributes Defined", u(v.extendedAttributesDefined)},
      {"Extended Attributes Extants Used", u(v.extendedAttributeExtantsUsed)},
  };
  for (const auto& row : rows) putVolume(row.name, row.value);
}

void DUV_StorageScan_NW4::Info::writeStop() {
  // Adds the last rows to the Image table, so it must be called after writeTables and while the
  // writer still accepts rows. The elapsed time is in whole seconds of the wall clock.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  putText("TStop", duvNw4LocalStamp(now));
  putNumber("TElapsed", now - startTime);
}

bool DUV_StorageScan_NW4::declaredVolume(const std::string& path, plat::VolumeDetails& out) {
  char server[kNWMaxDNBytes] = {};
  char volume[kNWMaxDNBytes] = {};
  // When the path is not a declared volume, out is left untouched.
  if (NWSim_DeclaredVolume(path.c_str(), server, volume) != 1) return false;
  // Starts from default values so that nothing from an earlier use of out remains in the fields
  // not set here.
  out = plat::VolumeDetails();
  out.fsType = "OS2";
  out.label = volume;
  // The result has the form "\\SERVER\VOLUME", which connect accepts as a target.
  out.source = std::string("\\\\") + server + "\\" + volume;
  out.mountPoint = out.source;
  out.flags = plat::kFsCasePreservedNames;
  // One less than the buffer size, because that size includes the terminating zero.
  out.maxNameLength = kNWMaxNameBytes - 1;
  return true;
}
