// xpl/axo/builtins/axo_builtin_time.h — the server's builtins of time, locale, language and host:
// localtime, maketime, strftime, weekday, timer, localeinfo, _system (the language commands),
// threadid, hostos, drive_list, drive_size, messagebox and sys_exit.
//
// Times are 64-bit seconds since 1970 UTC, converted to and from the process's local time;
// "now" is the script clock (axo_scriptclock.h), which scripts can warp.
#pragma once
#include <cstdint>
#include <string>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_tuple.h"

//! The 64-bit time of a script value: None → 0; a packed date text ("YYYYMMDD",
//! "YYYYMMDDhhmmss", "YYYY-MM-DD", "YYYY-MM-DD hh:mm:ss", anything after a "." ignored) or a
//! tuple/list (year[, month[, day[, hour[, minute[, second]]]]]) → that local time (0 when it
//! cannot be converted); an integer → itself. A text of another length, or with a non-digit
//! where a digit belongs, raises ValueError; any other type raises RuntimeException.
int64_t AXO_Object_ToTime(const AXO_Object& value);

void AXO_Builtin_localtime(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_maketime(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_strftime(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_weekday(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_timer(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_localeinfo(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin__system(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_threadid(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_hostos(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_drive_list(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_drive_size(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_messagebox(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_sys_exit(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! The calling thread's language (an LCID; 0 means the user's default locale), kept in the
//! thread record; threads without a record keep it in thread-local storage.
uint32_t AXO_ThreadLanguage();
void AXO_SetThreadLanguage(uint32_t lcid);

//! Whether the process runs as a service: then messagebox never shows a box. Set by the
//! service layer at start.
void AXO_SetServiceMode(bool on);
bool AXO_ServiceMode();

//! Shows a message box and answers its result; installed by programs that have a windowing
//! layer. Without one (or without a display, or in a service) messagebox writes the text as
//! debugger output and answers 0.
using AXO_MessageBoxPresenter = int (*)(const std::string& text, const std::string& title, bool isError);
void AXO_SetMessageBoxPresenter(AXO_MessageBoxPresenter presenter);
AXO_MessageBoxPresenter AXO_GetMessageBoxPresenter();
