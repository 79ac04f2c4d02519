// xpl/axo/axo_builtin_later.cpp — the agent's and remote scanner's builtin names and the few
// builtins only they have that need nothing beyond the object model.
#include "xpl/axo/axo_builtin_later.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "xpl/axo/axo_int.h"
#include "xpl/axo/axo_string.h"
#include "xpl/axo/axo_tuple.h"

namespace {
// Indexes 0 to 67 without 41 to 44; the rest is the server's.
const AXO_BuiltinEntry kOwnEntries[] = {
    {5, "reprsql", AXO_Builtin_reprsql},
    {18, "lock", AXO_Builtin_NotAvailable},
    {25, "listfiles", AXO_Builtin_NotAvailable},
    {26, "listpaths", AXO_Builtin_NotAvailable},
    {28, "filesystem", AXO_Builtin_NotAvailable},
    {32, "prompt_string", AXO_Builtin_prompt_string},
    {33, "prompt_password", AXO_Builtin_Nothing},
    {34, "opensocket", AXO_Builtin_NotAvailable},
    {35, "shutdown", AXO_Builtin_NotAvailable},
    {39, "checkfile", AXO_Builtin_checkfile},
    {40, "checkpath", AXO_Builtin_checkfile},
    {56, "application", AXO_Builtin_NotAvailable},
    {63, "gethostbyname", AXO_Builtin_NotAvailable},
};

// Picks the server indexes that keep their meaning in this table. The gaps are the indexes of
// kOwnEntries, such as 18, which is lock here and rtoken8 on the server, and 41 to 44, which
// neither table uses. An index must not be both here and in kOwnEntries, or the table would hold
// it twice.
bool sharedIndex(int32_t i) {
  return (i >= 0 && i <= 4) || (i >= 6 && i <= 17) || (i >= 19 && i <= 24) || i == 27 || (i >= 29 && i <= 31) ||
         (i >= 36 && i <= 38) || (i >= 45 && i <= 55) || (i >= 57 && i <= 62) || (i >= 64 && i <= 67);
}

std::vector<AXO_BuiltinEntry>& entries() {
  static std::vector<AXO_BuiltinEntry> all;
  return all;
}
}  // namespace

const AXO_BuiltinTable& AXO_Builtin_LaterTable() {
  static std::once_flag once;
  static AXO_BuiltinTable table{nullptr, 0, 67};
  std::call_once(once, [] {
    std::vector<AXO_BuiltinEntry>& all = entries();
    const AXO_BuiltinTable& server = AXO_Builtin_ServerTable();
    // i is a position, not an index: the server's position 5 holds index 6. The 51 shared lines
    // come first, so this table is not sorted by index either, and reprsql, index 5, lands at
    // position 51.
    for (int32_t i = 0; i < server.count; ++i)
      if (sharedIndex(server.entries[i].index) && server.entries[i].name != nullptr) all.push_back(server.entries[i]);
    for (const AXO_BuiltinEntry& e : kOwnEntries) all.push_back(e);
    // The address is taken after the last push_back, because a growing vector moves its entries.
    // The vector must stay unchanged from here on.
    table.entries = all.data();
    table.count = static_cast<int32_t>(all.size());
  });
  return table;
}

void AXO_Builtin_InstallLaterTable() {
  static std::once_flag once;
  std::call_once(once, [] { AXO_Builtin_SetLaterTable(&AXO_Builtin_LaterTable()); });
}

void AXO_Builtin_reprsql(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "reprsql");
  AXO_TextSink text;
  args.get(0)->__reprsql__(text);
  AXO_String_Set(result, std::string_view(text.text()));
}

void AXO_Builtin_prompt_string(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "prompt_string");
  char line[128] = {};
  // A null return leaves nothing usable in the buffer, so end of input gives an empty text.
  if (std::fgets(line, sizeof line, stdin) == nullptr) line[0] = 0;
  std::string text(line);
  if (!text.empty()) text.pop_back();  // the line end
  AXO_String_Set(result, text);
}

void AXO_Builtin_checkfile(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "checkfile");
  std::error_code ec;
  // The error_code form reports a failed lookup in ec instead of throwing, so a path that cannot
  // be examined gives 0 like a missing one. A folder gives 1 as a file does, which lets checkpath
  // share this function.
  bool exists = std::filesystem::exists(AXO_Object_AsString(args.get(0)), ec);
  AXO_Int_Set(result, exists && !ec ? 1 : 0);
}
