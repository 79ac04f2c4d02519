// xpl/axo/builtins/axo_builtin_fs.h — the builtin fs(command, ...): listings, folders, copies, erases,
// shortcuts, file times, security descriptors, privileges, volumes, GUIDs and the environment.
//
// fs checks the command and then each command's own arguments (named "fs(<command>)"), converts
// the path values to file-name bytes and calls the file-system and security layers
// (xpl/platform/plat_fs.h, plat_security.h, plat_sddl.h, plat_privilege.h). Their failures are
// raised as the Windows error of the operation they stand for: "$api ($errno) $decode".
// A command outside the table does nothing and answers None.
#pragma once
#include <string>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_tuple.h"

void AXO_Builtin_fs(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! The file-name bytes of a path value: a string's text, or the items of a list or tuple joined
//! with '/' (one leading '/' of every item after the first and one trailing '/' of every item
//! dropped, so no separator doubles; items that are neither strings nor dirty values add nothing), using the first
//! `count` items (all when -1). An empty holder gives "". Any other value raises TypeError.
//! Text escapes of undecodable bytes (U+DC80..U+DCFF) come back as the bytes.
void AXO_PathToUnicode(std::string& out, const AXO_Object& path, int32_t count = -1);

//! The narrow form of a path value, for the interpreter's "parse" and "load": on Linux the
//! process's code page is UTF-8, so the same bytes as AXO_PathToUnicode.
void AXO_PathToText(std::string& out, const AXO_Object& path, int32_t count = -1);

//! The file-name bytes of one path item: a string's text (escapes back to their bytes), a dirty
//! value's bytes; anything else "".
std::string AXO_PathItemToFileName(const AXO_Object& item);

//! The script text of file-name bytes: clean UTF-8 as is, other bytes as U+DC80..U+DCFF.
void AXO_FileNameToText(std::string& out, std::string_view bytes);
