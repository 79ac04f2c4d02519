// xpl/axo/builtins/axo_storagebuiltins.h — the native functions behind the storage builtins. Each takes
// the result holder, the argument tuple and the keyword dictionary of a builtin call, checks the
// arguments under its builtin's name and answers None where the builtin has no value to give.
//
// Process store: global_set, global_get, global_delete, global_execute, global_qpush,
// global_qpop, global_qempty. Calling thread's store (its passport's shared storage, the
// passport's lock held for the whole call): thread_set, thread_get, thread_delete,
// thread_execute. Across the live threads: get_value_from_shared_storage_on_all_passports and
// set_value_into_shared_storage_where. The agent and the remote scanner bind only the
// process-store functions.
#pragma once
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_tuple.h"

void AXO_Builtin_global_set(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_global_get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_global_delete(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_global_execute(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_global_qpush(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_global_qpop(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_global_qempty(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

void AXO_Builtin_thread_set(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_thread_get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_thread_delete(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_thread_execute(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

void AXO_Builtin_get_value_from_shared_storage_on_all_passports(AXO_Object& result, const AXO_Tuple& args,
                                                                const AXO_Dictionary& keywords);
void AXO_Builtin_set_value_into_shared_storage_where(AXO_Object& result, const AXO_Tuple& args,
                                                     const AXO_Dictionary& keywords);
