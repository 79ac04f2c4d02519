// xpl/platform/plat_sid.h — security identifiers: text and binary forms, the Unix-account SIDs
// and the table of well-known SIDs with their SDDL aliases.
//
// Binary layout (as Windows stores it): revision (1 byte, always 1), sub-authority count
// (1 byte, at most 15), identifier authority (6 bytes, big-endian), then the sub-authorities
// (4 bytes each, little-endian). Text: "S-1-<authority>-<sub>-<sub>...", the authority in decimal
// below 2^32 and as "0x" + 12 upper-case hex digits above.
// Linux accounts: uid u is S-1-22-1-u and gid g is S-1-22-2-g (the Unix user and group scheme
// Samba uses), so owners and ACL entries round-trip without an identity map.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace plat {

struct Sid {
  static constexpr int kMaxSubAuthorities = 15;
  uint8_t subCount = 0;            //!< number of valid entries in sub
  uint64_t authority = 0;          //!< 48-bit identifier authority
  uint32_t sub[kMaxSubAuthorities] = {};  //!< sub-authorities, sub[0..subCount)

  bool operator==(const Sid& other) const;
  //! Bytes of the binary form.
  size_t binarySize() const { return 8 + 4 * static_cast<size_t>(subCount); }
};

//! Parses "S-1-..." (case-blind "S"); false on anything else (wrong revision, more than 15
//! sub-authorities, values out of range, empty parts).
bool parseSidText(std::string_view text, Sid& out);

//! The text form.
std::string sidToText(const Sid& sid);

//! Appends the binary form to `out`.
void appendSidBinary(const Sid& sid, std::string& out);

//! Reads a binary SID from at most `size` bytes; `used` receives its length. False when the
//! bytes are short, the revision is not 1 or the count exceeds 15.
bool parseSidBinary(const uint8_t* data, size_t size, Sid& out, size_t& used);

//! S-1-22-1-uid and S-1-22-2-gid.
Sid unixUserSid(uint32_t uid);
Sid unixGroupSid(uint32_t gid);

//! The uid or gid behind a Unix-account SID; false for any other SID.
bool unixIdOfSid(const Sid& sid, bool& isGroup, uint32_t& id);

//! Builds a SID from its authority and sub-authorities.
Sid makeSid(uint64_t authority, std::initializer_list<uint32_t> subs);

//! A well-known SID: its text, SDDL alias (null when it has none), account domain and name.
struct WellKnownSid {
  const char* sid;
  const char* alias;
  const char* domain;
  const char* name;
};

//! The whole table, in a stable order.
std::span<const WellKnownSid> wellKnownSids();

//! The entry of `sid`, or null.
const WellKnownSid* findWellKnownSid(const Sid& sid);

//! The entry whose SDDL alias is `alias` (two upper-case letters), or null.
const WellKnownSid* findSidAlias(std::string_view alias);

//! The entry whose account name is `name` (case-blind), or null.
const WellKnownSid* findWellKnownName(std::string_view name);

// Frequently used SIDs.
Sid everyoneSid();       //!< S-1-1-0 (WD)
Sid creatorOwnerSid();   //!< S-1-3-0 (CO)
Sid creatorGroupSid();   //!< S-1-3-1 (CG)

}  // namespace plat
