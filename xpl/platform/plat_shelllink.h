// xpl/platform/plat_shelllink.h — the target of a Windows shell shortcut (".lnk"), read from the
// file's bytes as IShellLinkW::GetPath gives it with SLGP_UNCPRIORITY | SLGP_RAWPATH: the
// network share name joined to the common path suffix when the link has one, else the local base
// path followed by the suffix; no environment expansion. The Unicode forms are used where the
// link carries them, the ANSI forms are read as code page 1252. Links without link information
// (only an item list) have no path here.
//
// The file is opened with O_NOATIME where the caller may (owner or CAP_FOWNER), so reading it
// leaves its access time as it was; elsewhere the caller puts the access time back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "xpl/platform/plat_syserror.h"

namespace plat {

//! The largest shortcut read; the format has no reason to come near it.
inline constexpr size_t kShellLinkMaxBytes = 1 << 20;

//! The target path (UTF-8) of the shortcut in `data`; false for anything malformed, a link
//! without a path, or a path of 260 characters or more (GetPath's buffer).
bool shellLinkTarget(const uint8_t* data, size_t size, std::string& target);

//! Reads the shortcut file `path` ("IPersistFile::Load"): `target` as above, "" without one.
//! `accessKept` is true when the file was opened without updating its access time.
SysError readShellLink(const std::string& path, std::string& target, bool& accessKept);

//! True for a name whose last "." is followed by exactly "lnk" in any case.
bool isShellLinkName(const std::string& name);

}  // namespace plat
