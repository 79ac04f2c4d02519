// xpl/platform/plat_shares.h — the local computer's shares, as NetShareEnum and NetShareGetInfo
// answer them: the disk shares of the Samba configuration and their share ACLs.
//
// The configuration is read by our own reader: sections "[name]", "key = value" lines (keys
// case-blind, spaces inside them ignored, "#" and ";" lines are comments, a "\" at a line's end
// continues it), "include = file" read in place (a missing file is skipped; at most 16 levels).
// A share is a section other than [global] and [homes] that has a path and is not printable;
// "comment" is its remark, "max connections" its maximum uses (0, the default, is unlimited:
// 4294967295). A value that is not a number leaves the default.
//
// A share's ACL is what `sharesec -s CONF NAME --view` prints (run by argument vector, no
// shell): "ACL:SID:ALLOWED|DENIED/flags/mask" lines, the mask "FULL", "CHANGE", "READ" or a hex
// number. A share without a stored ACL is Everyone full control, as Samba grants it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "xpl/platform/plat_syserror.h"

namespace plat {

struct ShareEntry {
  std::string name;
  std::string path;
  std::string comment;
  uint32_t maxUses = 0xFFFFFFFFu;
};

//! The shares of the configuration `confPath` in file order ("NetShareEnum"; the errno's code
//! when the file cannot be read).
SysError readSambaShares(const std::string& confPath, std::vector<ShareEntry>& out);

//! The same over configuration text; `baseFolder` resolves relative includes.
void parseSambaShares(const std::string& text, const std::string& baseFolder, std::vector<ShareEntry>& out);

//! The ACL of share `name` as SDDL text ("D:(A;;0x1f01ff;;;S-1-1-0)..."), from sharesec
//! ("NetShareGetInfo"; ERROR_INVALID_DATA (13) for output it cannot read).
SysError shareAclSddl(const std::string& confPath, const std::string& name, std::string& sddl);

//! The SDDL of sharesec's output; false when a line cannot be read.
bool sharesecToSddl(const std::string& output, std::string& sddl);

}  // namespace plat
