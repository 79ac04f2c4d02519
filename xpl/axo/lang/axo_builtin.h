// xpl/axo/lang/axo_builtin.h — the builtins module: the namespace a name lookup reaches after the
// locals and the globals, one per interpreter.
//
// The module holds one call adapter per builtin name, bound to the builtin's fixed index; calling
// it runs callMethod, which finds the index's entry in the edition's table and runs its function.
// A name that no namespace holds is offered once per interpreter to the script's "__lazy_load__"
// hook (a value a script stores in this module), which may define it.
//
// Reading a builtin. The read answers an adapter that keeps the builtin callable wherever it is
// kept. Each module keeps one such adapter per builtin, made at the first read, and answers it
// again while nothing else holds it (the value of a read a call has dropped); while a script
// still holds it, the read answers a new adapter as it always has. Two values a script holds at
// once are therefore still two objects ("len == len" stays false), and a read per call makes
// nothing. The kept adapters call a dispatcher of the module's table, never the module, so they
// keep no interpreter alive and form no cycle with the module.
//
// Wiring a builtin. Every builtin is a plain function with the builtin signature
//     void AXO_Builtin_<name>(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
// that checks its own arguments (AXO_Tuple_CheckArgs(args, "<format>", "<name>")) and leaves
// `result` empty for None. The server's table is in axo_builtin_table.cpp, one line per index:
//     {36, "md5", AXO_Builtin_NotAvailable},
// A group that implements its builtins declares them in its own header, includes that header in
// its group's block at the top of axo_builtin_table.cpp, and replaces AXO_Builtin_NotAvailable in
// its entries by its functions. Nothing else changes: names, indexes and dispatch stay put.
// Entries still on AXO_Builtin_NotAvailable raise RuntimeError "<name> is not available in this
// build".
//
// Reaching the caller. A builtin runs on the calling script's thread, below the frame of the call
// site: AXO_Frame::current() is that frame (its locals, globals, builtins and interpreter are the
// caller's), and AXO_Builtin_Calling() is the calling interpreter's builtins module. A builtin
// that runs script code again makes a child frame with AXO_Frame(AXO_Frame::current()).
//
// Editions. The server uses its 85-name table. The agent and the remote scanner have a table of
// their own (other names at some indexes, a frame-reading calling form). Both tables are defined
// by the builtin families (xpl/axo/builtins), the one place that knows every builtin; this folder
// only declares them, as an interpreter's table of initial modules is declared by its core and
// filled in by its modules. AXO_Builtin_SetLaterTable replaces the later table (tests).
#pragma once
#include <cstdint>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_tuple.h"

inline constexpr char kAxoModuleBuiltinType[] = "AXO_ModuleBuitin";

using AXO_BuiltinFunction = void (*)(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! A builtin's common calls with the arguments in holders and no keywords: what its function
//! does for them, or false, nothing done, for arguments it leaves to the function.
using AXO_BuiltinDirect = bool (*)(AXO_Object& result, const AXO_Object* args, int32_t count);

struct AXO_BuiltinEntry {
  int32_t index;
  const char* name;  //!< registered under this name; null: the index exists but no script reaches it
  AXO_BuiltinFunction function;
  AXO_BuiltinDirect direct = nullptr;  //!< optional: compiled calls try it first
};

struct AXO_BuiltinTable {
  const AXO_BuiltinEntry* entries;
  int32_t count;
  int32_t maxIndex;  //!< callMethod ignores indexes above this one
};

//! The shared placeholder of builtins whose subsystem this build does not have. The dispatcher
//! raises RuntimeError "<name> is not available in this build" for its entries; called directly
//! it raises the same error without a name.
void AXO_Builtin_NotAvailable(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! Registered names whose calls do nothing (lang, tag).
void AXO_Builtin_Nothing(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! The server's table (builtins/axo_builtin_table.cpp): 85 names, indexes 0 to 100.
const AXO_BuiltinTable& AXO_Builtin_ServerTable();
//! The agent's and remote scanner's table (builtins/axo_builtin_later.cpp): 64 names.
const AXO_BuiltinTable& AXO_Builtin_LaterTable();
//! Replaces the agent / remote-scanner table (the entries must live for the process); null
//! restores AXO_Builtin_LaterTable.
void AXO_Builtin_SetLaterTable(const AXO_BuiltinTable* table);
//! The table of the running edition.
const AXO_BuiltinTable& AXO_Builtin_EditionTable();

class AXO_ModuleBuiltin final : public AXO_ModuleType {
 public:
  static constexpr int32_t kMaxIndex = 100;

  //! Uses the running edition's table; initialize registers it.
  AXO_ModuleBuiltin();
  explicit AXO_ModuleBuiltin(const AXO_BuiltinTable& table);

  //! Seeds the library generator and registers every named entry of the table.
  void initialize() override;
  //! The attribute; a missing name is offered once to "__lazy_load__" (see the file comment).
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  //! Runs the builtin at `method`; unknown indexes and unnamed ones do nothing.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! callMethod through the entry's direct function where it has one and takes the arguments;
  //! false, nothing done, otherwise.
  bool callDirect(AXO_Object& result, int32_t method, const AXO_Object* args, int32_t count) const {
    if (method < 0 || method > kMaxIndex) return false;
    const AXO_BuiltinEntry* e = m_byIndex[method];
    return e != nullptr && e->direct != nullptr && e->name != nullptr && e->function != nullptr &&
           e->function != AXO_Builtin_NotAvailable && e->direct(result, args, count);
  }
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_ModuleBuiltin>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
  void __copy__(AXO_Object& result) override { result = this; }
  //! Empties the attribute dictionary (script values stored here may refer back to it).
  void clear() override;
  //! As the base; a kept adapter (see the file comment) is stored as this module's own entry.
  void __setattr__(const AXO_Object& name, const AXO_Object& value) override;
  ~AXO_ModuleBuiltin() override;

  //! True once the hook has been consulted for the name (tests).
  bool wasTried(const AXO_Object& name) const;
  //! True when a read of the string `name` finds nothing and consults no hook (absent and tried
  //! already); false when only __getattr__ can tell. `hint` is the caller's slot hint.
  bool readsNothing(AXO_Type* name, std::atomic<int32_t>& hint) const;

 private:
  //! The value of a read of the table adapter `value` holds: the kept adapter when free,
  //! else a new one holding this module.
  void handOut(AXO_Object& value);

  const AXO_BuiltinTable* m_table;
  const AXO_BuiltinEntry* m_byIndex[kMaxIndex + 1] = {};
  AXO_Type* m_dispatch = nullptr;             //!< what the kept adapters call (one reference), made with the first
  AXO_Type* m_kept[kMaxIndex + 1] = {};       //!< one reference each, made at the first read
  AXO_Dictionary m_tried;
  AXO_Object m_hookName;  //!< "__lazy_load__"
};

//! The holder refers to a new builtins module of the running edition, initialized.
void AXO_ModuleBuiltin_New(AXO_Object& holder);
//! The builtins module of the calling frame's interpreter (null outside a script call).
AXO_ModuleBuiltin* AXO_Builtin_Calling();
