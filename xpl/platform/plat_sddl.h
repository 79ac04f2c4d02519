// xpl/platform/plat_sddl.h — the security descriptor definition language (SDDL).
//
// Grammar (revision 1): sections "O:" sid, "G:" sid, "D:" flags ace*, "S:" flags ace*, in any
// order when read and in that order when written; flags are "P", "AI", "AR" and
// "NO_ACCESS_CONTROL" (a NULL ACL); an ACE is "(" type ";" flags ";" rights ";" object-guid ";"
// inherited-object-guid ";" trustee ")". A trustee or section SID is a SID text or a two-letter
// alias of the well-known table (plat_sid.h). Rights are two-letter codes or a number ("0x" hex
// or decimal). Printing uses the aliases, the file and key composites (FA, FR, FW, FX, KA, KR,
// KW) for an exact match, the letters when every bit has one, else lower-case hex.
// Domain-relative aliases (DA, DU, LA, ...) have no domain to stand in: they are
// ERROR_NONE_MAPPED. Conditional and resource-attribute ACEs are not understood.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xpl/platform/plat_security.h"
#include "xpl/platform/plat_syserror.h"

namespace plat {

//! The api name of SDDL parse failures.
inline constexpr const char* kSddlParseApi = "ConvertStringSecurityDescriptorToSecurityDescriptor";
//! The api name of SDDL print failures.
inline constexpr const char* kSddlPrintApi = "ConvertSecurityDescriptorToStringSecurityDescriptor";

//! Parses SDDL text into `out`. Syntax errors are ERROR_INVALID_PARAMETER (87), a bad SID text
//! ERROR_INVALID_SID (1337), an unknown alias ERROR_NONE_MAPPED (1332), all under kSddlParseApi.
SysError parseSddl(std::string_view text, SecurityDescriptor& out);

//! The SDDL text of the parts of `sd` selected by `parts` (kSecurity* bits) that it has.
std::string printSddl(const SecurityDescriptor& sd, uint32_t parts = kSecurityAllParts);

//! A SID as SDDL writes it: its alias when it has one, else its text.
std::string sddlSidText(const Sid& sid);

//! One ACE of a DACL text, as the script's decoder returns it.
struct DecodedAce {
  std::string controls;              //!< the control flags text between ':' and the first '('
  std::string type;                  //!< first field ("A", "D", ...)
  std::vector<std::string> flags;    //!< two-letter codes of the flags field, in order
  std::vector<std::string> rights;   //!< two-letter codes, or the whole "0x..." text as one item
  std::string trustee;               //!< the trustee field as a SID text (aliases resolved)
};

enum class SddlDecodeKind : uint8_t {
  kOk,
  kNoColon,          //!< the text has no ':'
  kControlsTooLong,  //!< 64 or more characters of control flags
  kFailed,           //!< `error` says what failed
};

//! Splits a DACL text ("D:" flags ACEs) into its ACEs without building a descriptor. An empty
//! text gives no ACE. An ACE with fewer than six fields, or a trustee that is no SID or alias,
//! fails with kSddlParseApi.
SddlDecodeKind decodeSddl(std::string_view text, std::vector<DecodedAce>& out, SysError& error);

}  // namespace plat
