// xpl/axo/builtins/axo_builtin_table.cpp — the server's builtin names at their fixed indexes.
//
// One line per builtin. A group that implements its builtins includes its header in its block
// below and replaces AXO_Builtin_NotAvailable in its own lines (see axo_builtin.h). Indexes
// without a line (5, 34, 35, 39 to 44, 63, 75 to 79, 81) exist but do nothing.
#include "xpl/axo/lang/axo_builtin.h"

// -- values, conversions and objects
#include "xpl/axo/builtins/axo_builtin_values.h"

// -- process and thread storage
#include "xpl/axo/builtins/axo_storagebuiltins.h"
#include "xpl/axo/builtins/axo_timeout.h"

// -- file objects, PYX parser, logging client
#include "xpl/axo/builtins/axo_file.h"
#include "xpl/axo/builtins/axo_pyxparser.h"
#include "xpl/axo/builtins/axo_smartinspect.h"

// -- text encodings, digests and Unicode
#include "xpl/axo/builtins/axo_builtin_text.h"

// -- time, locale and host
#include "xpl/axo/builtins/axo_builtin_time.h"

// -- interpreter introspection
#include "xpl/axo/builtins/axo_builtin_interpreter.h"

// -- file system
#include "xpl/axo/builtins/axo_builtin_fs.h"

namespace {

// Ties each builtin name to its fixed index and the function that runs it. The index is the first
// field, not the place in the array: the gaps leave 85 entries for indexes 0 to 100, so "open" is
// the sixth entry yet has index 6, and "smart_inspect" is the 85th with index 100. Entries stay in
// rising index order with no index used twice. Only "len" and "str" give a fourth field, a second
// function for the direct form; "lang" and "tag" keep their names and indexes but share
// AXO_Builtin_Nothing.
const AXO_BuiltinEntry kServerEntries[] = {
    {0, "chr", AXO_Builtin_chr},
    {1, "eval", AXO_Builtin_eval},
    {2, "len", AXO_Builtin_len, AXO_Builtin_lenDirect},
    {3, "long", AXO_Builtin_long},
    {4, "bits", AXO_Builtin_bits},

    {6, "open", AXO_Builtin_open},

    {7, "ord", AXO_Builtin_ord},
    {8, "range", AXO_Builtin_range},
    {9, "repr", AXO_Builtin_repr},
    {10, "system_gc", AXO_Builtin_system_gc},
    {11, "str", AXO_Builtin_str, AXO_Builtin_strDirect},
    {12, "type", AXO_Builtin_type},
    {13, "rchoice", AXO_Builtin_rchoice},
    {14, "lower", AXO_Builtin_lower},
    {15, "upper", AXO_Builtin_upper},
    {16, "split", AXO_Builtin_split},
    {17, "join", AXO_Builtin_join},
    {18, "rtoken8", AXO_Builtin_rtoken8},

    {19, "threadid", AXO_Builtin_threadid},

    {20, "localtime", AXO_Builtin_localtime},

    {21, "maketime", AXO_Builtin_maketime},

    {22, "objectstrip", AXO_Builtin_objectstrip},

    {23, "drive_list", AXO_Builtin_drive_list},

    {24, "drive_size", AXO_Builtin_drive_size},

    {25, "fs", AXO_Builtin_fs},

    {26, "strftime", AXO_Builtin_strftime},

    {27, "float", AXO_Builtin_float},

    {28, "localeinfo", AXO_Builtin_localeinfo},

    {29, "list", AXO_Builtin_list},
    {30, "tuple", AXO_Builtin_tuple},
    {31, "find", AXO_Builtin_find},

    {32, "interpreter", AXO_Builtin_interpreter},

    {33, "pyxparser", AXO_Builtin_pyxparser},

    {36, "md5", AXO_Builtin_md5},

    {37, "uudecode", AXO_Builtin_uudecode},

    {38, "hostos", AXO_Builtin_hostos},

    {45, "timeout", AXO_Builtin_timeout},

    {46, "timer", AXO_Builtin_timer},

    {47, "rsa", AXO_Builtin_rsa},

    {48, "global_set", AXO_Builtin_global_set},
    {49, "global_get", AXO_Builtin_global_get},
    {50, "global_delete", AXO_Builtin_global_delete},
    {51, "global_execute", AXO_Builtin_global_execute},

    {52, "wildmatch", AXO_Builtin_wildmatch},

    {53, "weekday", AXO_Builtin_weekday},

    {54, "messagebox", AXO_Builtin_messagebox},

    {55, "abs", AXO_Builtin_abs},

    {56, "_system", AXO_Builtin__system},

    {57, "byteswap_U32", AXO_Builtin_byteswap_U32},
    {58, "sqrt", AXO_Builtin_sqrt},
    {59, "clone", AXO_Builtin_clone},

    {60, "global_qpush", AXO_Builtin_global_qpush},
    {61, "global_qpop", AXO_Builtin_global_qpop},
    {62, "global_qempty", AXO_Builtin_global_qempty},

    {64, "unicode_sanitize", AXO_Builtin_unicode_sanitize},

    {65, "unicode_utf8", AXO_Builtin_unicode_utf8},

    {66, "unicode_utf16", AXO_Builtin_unicode_utf16},

    {67, "unicode_utf32", AXO_Builtin_unicode_utf32},

    {68, "unicode_native", AXO_Builtin_unicode_native},

    {69, "uep", AXO_Builtin_uep},

    {70, "udp", AXO_Builtin_udp},

    {71, "metaphone", AXO_Builtin_metaphone},

    {72, "sys_exit", AXO_Builtin_sys_exit},

    {73, "xep", AXO_Builtin_xep},

    {74, "xdp", AXO_Builtin_xdp},

    {80, "unicode_flags", AXO_Builtin_unicode_flags},

    {82, "lang", AXO_Builtin_Nothing},
    {83, "tag", AXO_Builtin_Nothing},

    {84, "sha1", AXO_Builtin_sha1},

    {85, "super", AXO_Builtin_super},
    {86, "setattr", AXO_Builtin_setattr},
    {87, "getattr", AXO_Builtin_getattr},
    {88, "delattr", AXO_Builtin_delattr},

    {89, "get_value_from_shared_storage_on_all_passports", AXO_Builtin_get_value_from_shared_storage_on_all_passports},
    {90, "thread_set", AXO_Builtin_thread_set},
    {91, "thread_get", AXO_Builtin_thread_get},
    {92, "thread_delete", AXO_Builtin_thread_delete},
    {93, "thread_execute", AXO_Builtin_thread_execute},
    {94, "set_value_into_shared_storage_where", AXO_Builtin_set_value_into_shared_storage_where},

    {95, "translate", AXO_Builtin_translate},

    {96, "base64_encode", AXO_Builtin_base64_encode},

    {97, "base64_decode", AXO_Builtin_base64_decode},

    {98, "url_encode", AXO_Builtin_url_encode},

    {99, "url_decode", AXO_Builtin_url_decode},

    {100, "smart_inspect", AXO_Builtin_smart_inspect},
};

// The entry count comes from the array's size, 85 at present, so a line added or removed above is
// counted without a change here. The last field is written by hand: 100 equals the index of the
// final entry, "smart_inspect", and is neither the entry count nor the 101 positions from 0 to
// 100. An entry with a higher index needs this number raised with it. The array has to stay above
// this line, because sizeof needs its complete type.
const AXO_BuiltinTable kServerTable = {kServerEntries, static_cast<int32_t>(sizeof kServerEntries / sizeof kServerEntries[0]),
                                       100};

}  // namespace

// The table and its entries sit in the unnamed namespace, so other source files reach them through
// this function. It returns a reference to one constant object with static storage: nothing is
// built or copied per call, and callers neither free nor change it. The agent's and remote
// scanner's table takes its shared names from here, so a changed index or function reaches those
// programs too, except where they run a *_later variant.
const AXO_BuiltinTable& AXO_Builtin_ServerTable() { return kServerTable; }
