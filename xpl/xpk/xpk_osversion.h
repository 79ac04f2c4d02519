// xpl/xpk/xpk_osversion.h — the texts that describe the operating system.
// A version kit reports a version record; the composer turns it into one text. The default kit
// reports the running Linux system (distribution, kernel, processor) in the same text shape.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class XPK_OSPlatform { dos, windows3x, windows9x, windowsNT, windowsCE, linux, unknown };
enum class XPK_OSProductType { workstation = 1, domainController = 2, server = 3 };

//! The product edition that picks among the NT-family names.
enum class XPK_OSEdition {
  none, starter, personal, professional, homeBasic, homePremium, business, enterprise, ultimate,
  thinPC, rt, proWorkstations, s, tenX, nanoServer, arm64Server
};

//! The Windows 10 generation's releases.
enum class XPK_OSRelease { none, rtm, v1511, v1607, v1703, v1709, v1803, v1809, v1903, v1909, v2004, activeBranch };

struct XPK_OSVersionInfo {
  XPK_OSPlatform platform = XPK_OSPlatform::unknown;
  uint32_t major = 0, minor = 0, build = 0;
  uint32_t spMajor = 0, spMinor = 0;
  bool sp1a = false;                   //!< the kit marks service pack 1.1 as "1a"
  uint32_t processor = 0;              //!< 1..15, see the processor words
  XPK_OSProductType productType = XPK_OSProductType::workstation;
  XPK_OSEdition edition = XPK_OSEdition::none;
  bool r2 = false;                     //!< Server 2003 R2
  // Suite words: datacenter, enterprise, advanced server, datacenter/enterprise/standard/web edition.
  bool datacenter = false, enterpriseSuite = false, advancedServer = false;
  bool datacenterEdition = false, enterpriseEdition = false, standardEdition = false, webEdition = false;
  bool withBing = false, update = false;  //!< Windows 8.1 and later
  XPK_OSRelease release = XPK_OSRelease::none;
  // Underlying only.
  uint32_t ubr = 0;                         //!< update build revision
  std::vector<int> editionWords;            //!< indexes into XPK_OSEditionWords()
  int deviceForm = -1;                      //!< index into XPK_OSDeviceForms(), -1 none
  bool deviceFormAsNumber = false;
  uint32_t deviceFormValue = 0;
  std::string productName;                  //!< Linux: the distribution's name
  std::string kernelRelease;                //!< Linux: the kernel's full release text
};

class XPK_OSVersionKit {
 public:
  virtual ~XPK_OSVersionKit() = default;
  //! Fills the record for the version reported to the process or the one running; false on failure.
  virtual bool getVersion(XPK_OSVersionInfo& out, bool underlying) = 0;
};

//! The words the underlying description may add, in order (", (Andromeda)" .. ", Windows Core Headless").
const std::vector<const char*>& XPK_OSEditionWords();
//! The device-form words (", All In One" .. ", Xbox SRA").
const std::vector<const char*>& XPK_OSDeviceForms();

//! The description composed from `kit`.
std::string OSVersion_Describe(XPK_OSVersionKit& kit, bool underlying);
std::string OSVersion_DescribeEmulated();
std::string OSVersion_DescribeUnderlying();

//! The kit the descriptions use (null restores the running system's kit).
void OSVersion_SetKit(XPK_OSVersionKit* kit);
