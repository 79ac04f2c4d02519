// xpl/axo/builtins/axo_builtin_later.h — the agent's and remote scanner's builtin table (64 names).
//
// Names shared with the server sit at the server's indexes and run the same functions, except
// where these two programs behave differently: those indexes run the *_later variants below,
// which read no keywords. The names only these two programs have take the free indexes.
// The named locks, file-system and socket objects live in axo_filesystemtype.h and
// axo_sockettype.h; application() runs the program's command hook, when one is installed.
#pragma once
#include <string>

#include "xpl/axo/lang/axo_builtin.h"

// AXO_Builtin_LaterTable (declared with the builtins module) is built once from the server's
// table for the shared names.

//! The folder relative paths of open() are completed against (the program's base folder).
//! Default: the folder of the running executable. Process-wide.
void AXO_Builtin_SetBaseFolder(const std::string& folder);
std::string AXO_Builtin_BaseFolder();
//! The full path of name (and sub-name) as open() uses it: left alone when absolute ("/...",
//! "\\\\...") or holding ":", else completed against the base folder.
std::string AXO_Builtin_MakePath(const std::string& name, const std::string* subName);

//! The body of the builtin application(command, ...): the program's own commands (the agent's).
//! Without one installed the builtin is not available.
using AXO_ApplicationCommand = void (*)(AXO_Object& result, const AXO_Tuple& args);
void AXO_Builtin_SetApplicationCommand(AXO_ApplicationCommand command);
void AXO_Builtin_application(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

// Builtins only these two programs have.
void AXO_Builtin_reprsql(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_prompt_string(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_checkfile(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_gethostbyname(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_shutdown(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

// Shared names with the later behaviour.
#define AXO_BUILTIN_LATER_DECLARE(name) \
  void AXO_Builtin_##name##_later(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords)
AXO_BUILTIN_LATER_DECLARE(chr);
AXO_BUILTIN_LATER_DECLARE(eval);
AXO_BUILTIN_LATER_DECLARE(repr);
AXO_BUILTIN_LATER_DECLARE(open);
AXO_BUILTIN_LATER_DECLARE(join);
AXO_BUILTIN_LATER_DECLARE(list);
AXO_BUILTIN_LATER_DECLARE(tuple);
AXO_BUILTIN_LATER_DECLARE(lower);
AXO_BUILTIN_LATER_DECLARE(upper);
AXO_BUILTIN_LATER_DECLARE(split);
AXO_BUILTIN_LATER_DECLARE(find);
AXO_BUILTIN_LATER_DECLARE(drive_list);
AXO_BUILTIN_LATER_DECLARE(hostos);
AXO_BUILTIN_LATER_DECLARE(localtime);
AXO_BUILTIN_LATER_DECLARE(maketime);
AXO_BUILTIN_LATER_DECLARE(messagebox);
AXO_BUILTIN_LATER_DECLARE(uudecode);
#undef AXO_BUILTIN_LATER_DECLARE
