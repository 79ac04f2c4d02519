// xpl/xpk/xpk_osversion.cpp — composing the operating-system description.
#include "xpl/xpk/xpk_osversion.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "xpl/platform/plat_osinfo.h"

namespace {
// Composes one text describing an operating system from a version record that a kit fills in.
// OSVersion_Describe asks the kit for the record, then appends in fixed order the product name,
// suite and release words, processor and version numbers, and for the underlying description also
// edition words and device form. The public entry points use the kit set with OSVersion_SetKit, or
// the built-in Linux kit when none is set. Fragments carry their own leading comma or space, so
// they are joined without separators.
constexpr size_t kMaxChars = 2048;

// Indexed by the record's processor number minus one, so the order is fixed: 6 picks the x64 text
// and 13 the ARM64 text.
const char* const kProcessors[] = {
    ", (x86 Processor)", ", (MIPS Processor)", ", (Alpha Processor)", ", (PPC Processor)",
    ", (IA64 Itanium[2] Processor)", ", (x64 Processor)", ", (Alpha64 Processor)", ", (MSIL Processor)",
    ", (ARM Processor)", ", (SHX Processor)", ", (IA32 on Win64 Processor)", ", (Neutral Processor)",
    ", (ARM64 Processor)", ", (ARM32 on Win64 Processor)", ", (IA32 on ARM64 Processor)"};

// Indexed by the value of XPK_OSRelease, so both lists must keep the same order and length: v1809
// is 7 and picks ", (version 1809)".
const char* const kReleases[] = {"", ", (RTM)", ", (version 1511)", ", (version 1607)", ", (version 1703)",
                                 ", (version 1709)", ", (version 1803)", ", (version 1809)", ", (version 1903)",
                                 ", (version 1909)", ", (version 2004)", ", (Active Development Branch)"};

// A format with one conversion leaves b unused, which printf permits. The longest result here, a
// two-part service pack, needs at most 35 characters.
std::string fmt(const char* format, uint32_t a, uint32_t b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

using E = XPK_OSEdition;

std::string name9x(const XPK_OSVersionInfo& v) {
  if (v.major == 4 && v.minor == 0) {
    if (v.build <= 950) return "Windows 95";
    if (v.build <= 1080) return "Windows 95 SP1";
    if (v.build <= 1213) return "Windows 95 B [aka OSR2]";
    return "Windows 95 C [aka OSR2.5]";
  }
  if (v.major == 4 && v.minor == 10) {
    if (v.build <= 1998) return "Windows 98";
    if (v.build <= 2182) return "Windows 98 SP1";
    return "Windows 98 Second Edition";
  }
  if (v.major == 4 && v.minor == 90) return "Windows Millenium Edition";
  return "Windows ??";
}

std::string nameNT(const XPK_OSVersionInfo& v) {
  const bool server = v.productType != XPK_OSProductType::workstation;
  const bool dc = v.productType == XPK_OSProductType::domainController;
  // Folds both numbers into one for comparing: 6.1 becomes 601 and 10.0 becomes 1000.
  const uint32_t ver = v.major * 100 + v.minor;
  if (v.major <= 4) {
    switch (v.productType) {
      case XPK_OSProductType::workstation: return "Windows NT (Workstation)";
      case XPK_OSProductType::server: return "Windows NT (Server)";
      case XPK_OSProductType::domainController:
        // On these versions the business edition value marks a backup domain controller; other
        // values give the primary.
        return v.edition == E::business ? "Windows NT (Backup Domain Controller)" : "Windows NT (Primary Domain Controller)";
    }
    return "Windows NT";
  }
  // Appends the suffix of the first entry matching the record's edition. An edition not listed
  // yields the bare base, so homeBasic on 5.1 gives "Windows XP".
  auto pick = [&](const char* base, std::initializer_list<std::pair<E, const char*>> editions) {
    for (const auto& e : editions)
      if (e.first == v.edition) return std::string(base) + e.second;
    return std::string(base);
  };
  if (ver == 500) {
    if (dc) return "Windows 2000 (Domain Controller)";
    if (server) return "Windows 2000 Server";
    return v.edition == E::professional ? "Windows 2000 (Professional)" : "Windows 2000";
  }
  // Version 5.2 is shared: a workstation gets the XP names, while a server falls through to the
  // 2003 branch, which therefore sees no workstations.
  if (ver == 501 || (ver == 502 && !server)) {
    return pick("Windows XP", {{E::starter, " (Starter Edition)"}, {E::personal, " (Personal)"}, {E::professional, " (Professional)"}});
  }
  if (ver == 502) {
    std::string n = v.r2 ? "Windows Server 2003 R2" : "Windows Server 2003";
    return dc ? n + " (Domain Controller)" : n;
  }
  struct Gen {
    uint32_t ver;
    const char* client;
    const char* serverName;
  };
  static const Gen kGens[] = {{600, "Windows Vista", "Windows Server 2008"},
                              {601, "Windows 7", "Windows Server 2008 R2"},
                              {602, "Windows 8", "Windows Server 2012"},
                              {603, "Windows 8.1", "Windows Server 2012 R2"}};
  // Servers return before the edition is looked at. Thin PC and RT are tested before pick because
  // its lists do not contain them.
  for (const Gen& g : kGens) {
    if (g.ver != ver) continue;
    if (server) return dc ? std::string(g.serverName) + " (Domain Controller)" : g.serverName;
    std::string base = g.client;
    if (v.edition == E::thinPC && ver >= 601) return base + " Thin PC";
    if (v.edition == E::rt && ver == 602) return base + " RT";
    if (ver == 600)
      return pick(g.client, {{E::starter, " (Starter Edition)"}, {E::homeBasic, " (Home Basic)"},
                             {E::homePremium, " (Home Premium)"}, {E::business, " (Business)"},
                             {E::enterprise, " (Enterprise)"}, {E::ultimate, " (Ultimate)"}});
    if (ver == 601)
      return pick(g.client, {{E::starter, " (Starter Edition)"}, {E::homeBasic, " (Home Basic)"},
                             {E::homePremium, " (Home Premium)"}, {E::professional, " (Professional)"},
                             {E::enterprise, " (Enterprise)"}, {E::ultimate, " (Ultimate)"}});
    return pick(g.client, {{E::starter, " (Starter Edition)"}, {E::professional, " (Pro)"}, {E::enterprise, " (Enterprise)"}});
  }
  if (v.major == 10) {
    if (server) {
      // Both server generations report 10.0, so the build separates them: 14393 gives 2016 and
      // 17763 gives 2019. The 17600 in words() must agree with this one.
      const char* year = v.build < 17600 ? "Windows Server 2016" : "Windows Server 2019";
      // These two editions are chosen before dc is tested, so a domain controller of either kind
      // is described without the domain controller suffix.
      if (v.edition == E::nanoServer) return std::string(year) + " Nano Server";
      if (v.edition == E::arm64Server) return std::string(year) + " ARM64 Server";
      return dc ? std::string(year) + " (Domain Controller)" : year;
    }
    switch (v.edition) {
      case E::thinPC: return "Windows 10 Thin PC";
      case E::rt: return "Windows 10 RT";
      case E::starter: return "Windows 10 (Starter Edition)";
      case E::personal: return "Windows 10 (Home)";
      case E::professional: return "Windows 10 (Pro)";
      case E::proWorkstations: return "Windows 10 (Pro for Workstations)";
      case E::enterprise: return "Windows 10 (Enterprise)";
      case E::s: return "Windows 10 S";
      case E::tenX: return "Windows 10X";
      default: return "Windows 10";
    }
  }
  return "Windows NT";
}

// There is no default case, so the unknown platform ends at the last return. CE is tested from the
// newest down: major 5 misses 7, passes 4 and becomes "Windows CE .NET".
std::string productName(const XPK_OSVersionInfo& v) {
  switch (v.platform) {
    case XPK_OSPlatform::dos: return "DOS";
    case XPK_OSPlatform::windows3x: return "Windows";
    case XPK_OSPlatform::windows9x: return name9x(v);
    case XPK_OSPlatform::windowsCE:
      if (v.major >= 7) return "Windows Embedded Compact";
      if (v.major >= 4) return "Windows CE .NET";
      return "Windows CE";
    case XPK_OSPlatform::windowsNT: return nameNT(v);
    case XPK_OSPlatform::linux: return v.productName.empty() ? "Linux" : v.productName;
    case XPK_OSPlatform::unknown: break;
  }
  return "Unknown OS";
}

std::string words(const XPK_OSVersionInfo& v) {
  std::string s;
  if (v.platform == XPK_OSPlatform::windowsNT) {
    if (v.datacenter) s += ", (Datacenter)";
    if (v.enterpriseSuite) s += ", (Enterprise)";
    if (v.advancedServer) s += ", (Advanced Server)";
    if (v.datacenterEdition) s += ", (Datacenter Edition)";
    if (v.enterpriseEdition) s += ", (Enterprise Edition)";
    if (v.standardEdition) s += ", (Standard Edition)";
    if (v.webEdition) s += ", (Web Edition)";
    if (v.major * 100 + v.minor >= 603) {
      if (v.withBing) s += ", (with Bing / CoreConnected)";
      if (v.update) s += ", (Update)";
    }
    if (v.major == 10 && v.release != XPK_OSRelease::none) {
      const bool server2019 = v.productType != XPK_OSProductType::workstation && v.build >= 17600;
      if (server2019 && v.release == XPK_OSRelease::activeBranch)
        s += ", (vNext aka Active Development Branch)";
      else
        s += kReleases[static_cast<int>(v.release)];
    }
  }
  if (v.platform == XPK_OSPlatform::linux && !v.kernelRelease.empty()) s += ", (Linux " + v.kernelRelease + ")";
  return s;
}

// Outside Linux the minor number reads as a decimal fraction, so a multiple of ten loses its zero:
// 4.10 prints as 4.1 and 4.90 as 4.9, while 6.1 and 3.51 stay as they are. A build of 0 is left
// out.
std::string version(const XPK_OSVersionInfo& v, bool underlying) {
  std::string s = fmt(" v%u.", v.major);
  if (v.platform == XPK_OSPlatform::linux) {
    s += fmt("%u", v.minor);  // kernel 5.10 is not 5.1
  } else if (v.minor % 10 != 0) {
    s += fmt(v.minor < 10 ? "%01u" : "%02u", v.minor);
  } else {
    s += fmt("%u", v.minor / 10);
  }
  if (v.build != 0) {
    // The revision appears for underlying versions above 6.3: build 19041 with ubr 388 gives "
    // Build:19041.388".
    if (underlying && v.platform == XPK_OSPlatform::windowsNT && v.major * 100 + v.minor >= 604)
      s += fmt(" Build:%u.%u", v.build, v.ubr);
    else
      s += fmt(" Build:%u", v.build);
  }
  // A minor part of 0 is not printed. Two pairs have letter names: 6.1 on NT 4 is "6a", and 1.1 is
  // "1a" when the kit set sp1a, otherwise it prints as 1.1.
  if (v.spMajor != 0) {
    if (v.spMinor == 0)
      s += fmt(" Service Pack:%u", v.spMajor);
    else if (v.platform == XPK_OSPlatform::windowsNT && v.major == 4 && v.spMajor == 6 && v.spMinor == 1)
      s += " Service Pack: 6a";
    else if (v.spMajor == 1 && v.spMinor == 1 && v.sp1a)
      s += " Service Pack: 1a";
    else
      s += fmt(" Service Pack:%u.%u", v.spMajor, v.spMinor);
  } else if (v.spMinor != 0) {
    s += fmt(" Service Pack:0.%u", v.spMinor);
  }
  return s;
}

// Holds no state: each call asks plat::osInfo again. It ignores the underlying flag, so both
// descriptions report the same version numbers.
class LinuxKit : public XPK_OSVersionKit {
 public:
  bool getVersion(XPK_OSVersionInfo& out, bool) override {
    plat::OsInfo info;
    if (!plat::osInfo(info)) return false;
    // Reset after the query has succeeded, so a failure leaves the caller's record untouched and a
    // success carries no leftovers.
    out = XPK_OSVersionInfo{};
    out.platform = XPK_OSPlatform::linux;
    out.productName = info.prettyName;
    out.kernelRelease = info.kernelRelease;
    const char* p = info.kernelRelease.c_str();
    char* end = nullptr;
    // Each strtoul leaves end at the first character it did not take, and the next part is read if
    // that is a dot. "5.10.46-generic" gives 5, 10 and 46; "6.1-rc3" leaves build at 0.
    out.major = static_cast<uint32_t>(std::strtoul(p, &end, 10));
    if (end != nullptr && *end == '.') out.minor = static_cast<uint32_t>(std::strtoul(end + 1, &end, 10));
    if (end != nullptr && *end == '.') out.build = static_cast<uint32_t>(std::strtoul(end + 1, &end, 10));
    const std::string& m = info.machine;
    // The numbers are positions in kProcessors plus one. "arm64" must be tested before the "arm"
    // prefix, which would also match it. Unmatched names get 0 and are described as an unknown
    // processor.
    if (m == "x86_64") out.processor = 6;
    else if (m == "aarch64" || m == "arm64") out.processor = 13;
    else if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") out.processor = 1;
    else if (m.rfind("arm", 0) == 0) out.processor = 9;
    else if (m.rfind("mips", 0) == 0) out.processor = 2;
    else if (m.rfind("ppc", 0) == 0) out.processor = 4;
    else out.processor = 0;
    return true;
  }
};

LinuxKit g_linuxKit;
// Null selects g_linuxKit. The pointer is borrowed and not deleted here, so the kit must outlive
// the descriptions that may still use it.
std::atomic<XPK_OSVersionKit*> g_kit{nullptr};
}  // namespace

// Kits refer to these words by position through editionWords, so inserting or reordering entries
// changes what an existing index means. The vector is built once, on the first call.
const std::vector<const char*>& XPK_OSEditionWords() {
  static const std::vector<const char*> kWords = {
      ", (Andromeda)", ", (Automotive)", ", (Azure Stack HCI Server Core)", ", (Azure)", ", (BackOffice)",
      ", (Business)", ", (China)", ", (Cloud Host Infrastructure Server)", ", (Cloud Storage Server)",
      ", (Cluster Server)", ", (Communications Server)", ", (Compute Cluster Edition)", ", (Connected Car)",
      ", (E Edition)", ", (Education)", ", (Embedded)", ", (Enterprise G)", ", (Evaluation)",
      ", (Foundation Edition)", ", (Handheld)", ", (Holographic)", ", (Home Server Edition)",
      ", (Home Server Premium Edition)", ", (HubOS)", ", (Hyper-V Server)", ", (Hyper-V Tools)", ", (Industry)",
      ", (IoT Commercial)", ", (IoT Core)", ", (IoT EdgeOS)", ", (IoT Enterprise)", ", (IoT OS)", ", (LTSB)",
      ", (Media Center Edition)", ", (Mobile)", ", (MultiPoint Edition)", ", (MultiPoint Premium Edition)",
      ", (Multiprocessor Checked)", ", (Multiprocessor Free)", ", (N Edition)", ", (One Core Update OS)",
      ", (PPI Pro)", ", (Prerelease)", ", (Restricted)", ", (Security Appliance)", ", (Server Core)",
      ", (ServerRRDSH)", ", (Single Language)", ", (Small Business Server Premium)", ", (Small Business)",
      ", (Storage Server Enterprise)", ", (Storage Server Essentials)", ", (Storage Server Express)",
      ", (Storage Server Standard)", ", (Storage Server Workgroup)", ", (Storage Server)", ", (Student)",
      ", (Subscription)", ", (Tablet PC Edition)", ", (Uniprocessor Checked)", ", (Uniprocessor Free)",
      ", (Utility VM)", ", (Win32s)", ", (Windows Essential Business Server Manangement Server)",
      ", (Windows Essential Business Server Messaging Server)", ", (Windows Essential Business Server Security Server)",
      ", (XBox DurangoHostOS)", ", (XBox EraOS)", ", (XBox GameOS)", ", (XBox NativeOS)", ", (XBox ScarlettHostOS)",
      ", (XBox SystemOS)", ", Windows 8x", ", Windows Phone 8x", ", Windows Core", ", Windows Core Headless"};
  return kWords;
}

// Position matters here too: deviceForm 4 is ", Desktop", and the default -1 selects nothing.
const std::vector<const char*>& XPK_OSDeviceForms() {
  static const std::vector<const char*> kForms = {
      ", All In One", ", Automation", ", Banking", ", Convertible", ", Desktop", ", Detachable",
      ", Digital Signage", ", Gaming", ", Handheld", ", Head Mounted Display", ", Holographic",
      ", Home Automation", ", Industrial Automation", ", Industry Tablet", ", IoT", ", IoT Headless", ", Kiosk",
      ", Large Screen", ", Maker Board", ", Medical", ", Mobile", ", Networking", ", Notebook",
      ", Other Industry", ", Phone", ", Point Of Service", ", Printing", ", Puck", ", Server", ", Server Nano",
      ", Stick PC", ", Tablet", ", Team", ", Thin Client", ", Toy", ", Vending", ", XBox One", ", XBox One S",
      ", XBox One X", ", XBox One X Devkit", ", XBox Series X", ", XBox Series X Devkit", ", XBox Reserved 00",
      ", XBox Reserved 01", ", XBox Reserved 02", ", XBox Reserved 03", ", XBox Reserved 04",
      ", XBox Reserved 05", ", XBox Reserved 06", ", XBox Reserved 07", ", XBox Reserved 08",
      ", XBox Reserved 09", ", Xbox", ", Xbox ERA", ", Xbox SRA"};
  return kForms;
}

// A Linux record with no distribution name, kernel 5.10.46 and processor 6 gives "Linux, (Linux
// 5.10.46), (x64 Processor) v5.10 Build:46". When the kit fails, the message is returned in place
// of a description.
std::string OSVersion_Describe(XPK_OSVersionKit& kit, bool underlying) {
  XPK_OSVersionInfo v;
  if (!kit.getVersion(v, underlying)) return "Failed in call to GetOSVersion\n";
  std::string s = productName(v) + words(v);
  s += (v.processor >= 1 && v.processor <= 15) ? kProcessors[v.processor - 1] : ", (Unknown Processor)";
  s += version(v, underlying);
  if (underlying) {
    const auto& ew = XPK_OSEditionWords();
    // Words follow the kit's order and repeat if an index does; negative or too large indexes are
    // skipped.
    for (int i : v.editionWords)
      if (i >= 0 && static_cast<size_t>(i) < ew.size()) s += ew[static_cast<size_t>(i)];
    if (v.deviceFormAsNumber) {
      s += fmt(" Device Form:0x%08X", v.deviceFormValue);
    } else {
      const auto& df = XPK_OSDeviceForms();
      if (v.deviceForm >= 0 && static_cast<size_t>(v.deviceForm) < df.size()) s += df[static_cast<size_t>(v.deviceForm)];
    }
  }
  if (s.size() > kMaxChars) s.resize(kMaxChars);
  return s;
}

void OSVersion_SetKit(XPK_OSVersionKit* kit) { g_kit.store(kit); }

static XPK_OSVersionKit& currentKit() {
  // One load serves both the null test and the dereference, so a kit change in between cannot turn
  // a tested pointer into null.
  XPK_OSVersionKit* k = g_kit.load();
  return k != nullptr ? *k : g_linuxKit;
}

// Passing false also leaves out the build revision, the edition words and the device form.
std::string OSVersion_DescribeEmulated() { return OSVersion_Describe(currentKit(), false); }
std::string OSVersion_DescribeUnderlying() { return OSVersion_Describe(currentKit(), true); }
