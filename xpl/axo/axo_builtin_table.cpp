// xpl/axo/axo_builtin_table.cpp — the server's builtin names at their fixed indexes.
//
// One line per builtin. A group that implements its builtins includes its header in its block
// below and replaces AXO_Builtin_NotAvailable in its own lines (see axo_builtin.h). Indexes
// without a line (5, 34, 35, 39 to 44, 63, 75 to 79, 81) exist but do nothing.
#include "xpl/axo/axo_builtin.h"

// -- values, conversions and objects
#include "xpl/axo/axo_timeout.h"

// -- process and thread storage
#include "xpl/axo/axo_storagebuiltins.h"

// -- file objects, PYX parser, logging client

// -- text encodings, digests and Unicode

// -- time, locale and host

// -- interpreter introspection

// -- file system

namespace {

// Ties each server builtin's number and script name to the function that runs it, in one constant
// array that a small table object wraps with its length and highest index. AXO_Builtin_ServerTable
// hands that object out, and AXO_Builtin_LaterTable copies the entries with shared indexes from it
// into its own table. A function replaced in a shared line therefore reaches both tables, while a
// new line at an index the other table keeps for itself, such as 5, stays here. The numbers have
// gaps, so an entry's position is not its index: position 5 holds index 6, open.
const AXO_BuiltinEntry kServerEntries[] = {
    {0, "chr", AXO_Builtin_NotAvailable},
    {1, "eval", AXO_Builtin_NotAvailable},
    {2, "len", AXO_Builtin_NotAvailable},
    {3, "long", AXO_Builtin_NotAvailable},
    {4, "bits", AXO_Builtin_NotAvailable},

    {6, "open", AXO_Builtin_NotAvailable},

    {7, "ord", AXO_Builtin_NotAvailable},
    {8, "range", AXO_Builtin_NotAvailable},
    {9, "repr", AXO_Builtin_NotAvailable},
    {10, "system_gc", AXO_Builtin_NotAvailable},
    {11, "str", AXO_Builtin_NotAvailable},
    {12, "type", AXO_Builtin_NotAvailable},
    {13, "rchoice", AXO_Builtin_NotAvailable},
    {14, "lower", AXO_Builtin_NotAvailable},
    {15, "upper", AXO_Builtin_NotAvailable},
    {16, "split", AXO_Builtin_NotAvailable},
    {17, "join", AXO_Builtin_NotAvailable},
    {18, "rtoken8", AXO_Builtin_NotAvailable},

    {19, "threadid", AXO_Builtin_NotAvailable},

    {20, "localtime", AXO_Builtin_NotAvailable},

    {21, "maketime", AXO_Builtin_NotAvailable},

    {22, "objectstrip", AXO_Builtin_NotAvailable},

    {23, "drive_list", AXO_Builtin_NotAvailable},

    {24, "drive_size", AXO_Builtin_NotAvailable},

    {25, "fs", AXO_Builtin_NotAvailable},

    {26, "strftime", AXO_Builtin_NotAvailable},

    {27, "float", AXO_Builtin_NotAvailable},

    {28, "localeinfo", AXO_Builtin_NotAvailable},

    {29, "list", AXO_Builtin_NotAvailable},
    {30, "tuple", AXO_Builtin_NotAvailable},
    {31, "find", AXO_Builtin_NotAvailable},

    {32, "interpreter", AXO_Builtin_NotAvailable},

    {33, "pyxparser", AXO_Builtin_NotAvailable},

    {36, "md5", AXO_Builtin_NotAvailable},

    {37, "uudecode", AXO_Builtin_NotAvailable},

    {38, "hostos", AXO_Builtin_NotAvailable},

    {45, "timeout", AXO_Builtin_timeout},

    {46, "timer", AXO_Builtin_NotAvailable},

    {47, "rsa", AXO_Builtin_NotAvailable},

    {48, "global_set", AXO_Builtin_global_set},
    {49, "global_get", AXO_Builtin_global_get},
    {50, "global_delete", AXO_Builtin_global_delete},
    {51, "global_execute", AXO_Builtin_global_execute},

    {52, "wildmatch", AXO_Builtin_NotAvailable},

    {53, "weekday", AXO_Builtin_NotAvailable},

    {54, "messagebox", AXO_Builtin_NotAvailable},

    {55, "abs", AXO_Builtin_NotAvailable},

    {56, "_system", AXO_Builtin_NotAvailable},

    {57, "byteswap_U32", AXO_Builtin_NotAvailable},
    {58, "sqrt", AXO_Builtin_NotAvailable},
    {59, "clone", AXO_Builtin_NotAvailable},

    {60, "global_qpush", AXO_Builtin_global_qpush},
    {61, "global_qpop", AXO_Builtin_global_qpop},
    {62, "global_qempty", AXO_Builtin_global_qempty},

    {64, "unicode_sanitize", AXO_Builtin_NotAvailable},

    {65, "unicode_utf8", AXO_Builtin_NotAvailable},

    {66, "unicode_utf16", AXO_Builtin_NotAvailable},

    {67, "unicode_utf32", AXO_Builtin_NotAvailable},

    {68, "unicode_native", AXO_Builtin_NotAvailable},

    {69, "uep", AXO_Builtin_NotAvailable},

    {70, "udp", AXO_Builtin_NotAvailable},

    {71, "metaphone", AXO_Builtin_NotAvailable},

    {72, "sys_exit", AXO_Builtin_NotAvailable},

    {73, "xep", AXO_Builtin_NotAvailable},

    {74, "xdp", AXO_Builtin_NotAvailable},

    {80, "unicode_flags", AXO_Builtin_NotAvailable},

    {82, "lang", AXO_Builtin_Nothing},
    {83, "tag", AXO_Builtin_Nothing},

    {84, "sha1", AXO_Builtin_NotAvailable},

    {85, "super", AXO_Builtin_NotAvailable},
    {86, "setattr", AXO_Builtin_NotAvailable},
    {87, "getattr", AXO_Builtin_NotAvailable},
    {88, "delattr", AXO_Builtin_NotAvailable},

    {89, "get_value_from_shared_storage_on_all_passports", AXO_Builtin_get_value_from_shared_storage_on_all_passports},
    {90, "thread_set", AXO_Builtin_thread_set},
    {91, "thread_get", AXO_Builtin_thread_get},
    {92, "thread_delete", AXO_Builtin_thread_delete},
    {93, "thread_execute", AXO_Builtin_thread_execute},
    {94, "set_value_into_shared_storage_where", AXO_Builtin_set_value_into_shared_storage_where},

    {95, "translate", AXO_Builtin_NotAvailable},

    {96, "base64_encode", AXO_Builtin_NotAvailable},

    {97, "base64_decode", AXO_Builtin_NotAvailable},

    {98, "url_encode", AXO_Builtin_NotAvailable},

    {99, "url_decode", AXO_Builtin_NotAvailable},

    {100, "smart_inspect", AXO_Builtin_NotAvailable},
};

// The count follows the array by itself, but the last value is the highest index and is written by
// hand, so a line added at 101 needs it raised too. The two numbers differ because of the gaps:
// indexes 0 to 100 make 101 places, 16 of them have no line, and 85 entries remain. A loop over
// the entries must stop at the count, as the one in AXO_Builtin_LaterTable does; running it up to
// the highest index would read past the array.
const AXO_BuiltinTable kServerTable = {kServerEntries, static_cast<int32_t>(sizeof kServerEntries / sizeof kServerEntries[0]),
                                       100};

}  // namespace

// Gives the same constant object on each call, with static lifetime, so a caller may keep the
// reference or the entry pointer inside it. AXO_Builtin_LaterTable reads it just once, on its
// first call, and works on copies of the entries from then on.
const AXO_BuiltinTable& AXO_Builtin_ServerTable() { return kServerTable; }
