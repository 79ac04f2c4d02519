// agent/duv_agent_application.cpp — the agent's application commands and share listing.
#include <atomic>
#include <fstream>
#include <mutex>

#include "agent/duv_agent.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_lcid.h"
#include "xpl/platform/plat_localeformat.h"
#include "xpl/platform/plat_netprovider.h"
#include "xpl/xpk/xpk_win32.h"

namespace {
// Answers the scripts' application commands: the first argument picks the command and the others
// are its operands. For a share listing, a replaceable lister fetches a server's shares, the
// filter drops the unwanted ones, and the script gets names or pairs of name and path. The lister
// comes from the network provider or a share list file unless another is installed. Apart from
// that lister, the state touched here is the process-wide memory mode of the file layer.
constexpr size_t kAgentMaxShareLines = 65536;
constexpr size_t kAgentMaxShareLine = 4096;

//! The platform's network provider (libnetapi, or the fixture QV_NET_FIXTURE names); a share
//! list file named by QV_AGENT_SHARE_LIST stands in for it. Paths stay in the server's own form
//! ("C:\\vol\\vol1"): the drive configuration's patterns are written in it.
uint32_t defaultShareLister(const std::string& server, int level, std::vector<AgentShare>& out) {
  const std::optional<std::string> file = plat::getEnv("QV_AGENT_SHARE_LIST");
  // A variable that is set but empty counts as not set, and the network provider is asked.
  if (file && !file->empty()) return Agent_ReadShareList(*file, out);
  std::vector<plat::NetShare> shares;
  uint32_t code = 0;
  {
    // The lock covers both getting the provider and the call on it. The copying below needs no
    // lock, since shares is local.
    std::lock_guard<std::mutex> guard(plat::netProviderLock());
    std::string error;
    plat::NetProvider* provider = plat::netProvider(error);
    // Level 502 asks the provider for level 2, anything else for level 1; a missing provider is
    // reported as an error code, like a failed call.
    code = provider == nullptr ? plat::kNetErrorNoNetwork : provider->shareEnum(server, level == 502 ? 2 : 1, shares);
  }
  if (code != 0) return code;
  out.reserve(shares.size());
  for (plat::NetShare& share : shares) out.push_back({std::move(share.name), share.type, std::move(share.serverPath)});
  return 0;
}

std::atomic<AgentShareLister> g_shareLister{defaultShareLister};

std::string agentArgText(const AXO_Tuple& args, int32_t index) {
  AXO_Object item;
  AXO_Tuple_GetItem(args.getObject(), index, item);
  return AXO_Object_AsString(item);
}
}  // namespace

// Null puts the default back, so the stored pointer is never null and agentNetShareEnum can call
// it unchecked.
void Agent_SetShareLister(AgentShareLister lister) { g_shareLister.store(lister != nullptr ? lister : defaultShareLister); }

uint32_t Agent_ReadShareList(const std::string& file, std::vector<AgentShare>& out) {
  std::ifstream in(file);
  if (!in) return 2;  // ERROR_FILE_NOT_FOUND
  std::string line;
  size_t lines = 0;
  while (lines++ < kAgentMaxShareLines && std::getline(in, line)) {
    if (line.size() > kAgentMaxShareLine || line.empty() || line[0] == '#') continue;
    const size_t a = line.find('\t');
    if (a == std::string::npos) continue;
    const size_t b = line.find('\t', a + 1);
    AgentShare share;
    share.name = line.substr(0, a);
    // Without a second tab the type runs to the end of the line and the path stays empty.
    const std::string type = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    try {
      size_t used = 0;
      // Base 0 takes decimal and hexadecimal alike: "2147483648" and "0x80000000" give the same
      // type. The check on used then rejects a number with text behind it, such as "3abc".
      share.type = static_cast<uint32_t>(std::stoul(type, &used, 0));
      if (used != type.size()) continue;
    } catch (const std::exception&) {
      continue;
    }
    if (b != std::string::npos) share.path = line.substr(b + 1);
    out.push_back(std::move(share));
  }
  return 0;
}

bool Agent_KeepShare(const AgentShare& share) {
  if (share.type == kAgentShareDiskTree) return true;
  // The type must match exactly, so further bits beside the special one exclude a share. "C$"
  // passes and "ADMIN$" does not, because of its length.
  return share.type == kAgentShareSpecial && share.name.size() == 2 && share.name[1] == '$';
}

void agentNetShareEnum(AXO_Object& result, const AXO_Tuple& args) {
  const std::string server = agentArgText(args, 1);
  int64_t level = 1;
  if (args.size() > 2) AXO_Object_AsInt64(args.get(2), level);
  AXO_List list;
  // The result refers to the list that is filled below, so a level other than 1 or 502 returns an
  // empty list and not an error.
  result = list.getObject();
  if (level != 1 && level != 502) return;
  std::vector<AgentShare> shares;
  // A non-zero code from the lister reaches the script as an exception, never as a short list.
  if (uint32_t error = g_shareLister.load()(server, static_cast<int>(level), shares))
    XPK_ThrowWin32Error(error, "NetShareEnum");
  for (const AgentShare& share : shares) {
    if (!Agent_KeepShare(share)) continue;
    if (level == 1) {
      list.append(AXO_String_New(share.name));
    } else {
      AXO_Tuple pair;
      pair.append(AXO_String_New(share.name));
      pair.append(AXO_String_New(share.path));
      list.append(pair.getObject());
    }
  }
}

void agentApplicationCommand(AXO_Object& result, const AXO_Tuple& args) {
  // Set first, so an unknown command or an unknown operand returns None.
  AXO_Object_SetNone(result);
  const std::string command = agentArgText(args, 0);
  if (command == "locale") {
    // The low 16 bits of the locale number are the language identifier: 0x0409 gives 1033.
    if (args.size() > 1 && agentArgText(args, 1) == "getsystemlanguage")
      AXO_Int_Set64(result, static_cast<int64_t>(plat::systemDefaultLcid() & 0xFFFFu));
    // An integer with the system locale's grouping and no decimals ("1,234,567").
    if (args.size() > 2 && agentArgText(args, 1) == "integer") {
      const std::string digits = std::to_string(args.get(2)->__int__());
      std::string text;
      // The formatter may add decimals, so 1234567 can come back as "1,234,567.00" and is cut at
      // the decimal separator to "1,234,567". If formatting fails, the plain digits are used.
      if (!plat::formatNumber(plat::systemDefaultLcid(), digits, text)) text = digits;
      const std::string sep = plat::decimalSeparator(plat::systemDefaultLcid());
      const size_t cut = sep.empty() ? std::string::npos : text.find(sep.substr(0, 1));
      if (cut != std::string::npos) text.resize(cut);
      AXO_String_Set(result, text.c_str());
    }
    return;
  }
  if (command == "NetShareEnum") return agentNetShareEnum(result, args);
  if (command == "replace_file") {
    // The agent's own: a file written beside its target takes the target's place in one step,
    // so a crash mid-write never leaves the target empty.
    const bool done = !plat::replaceFile(agentArgText(args, 1), agentArgText(args, 2));
    // Failure is returned as 0 and not thrown, so the script has to look at the result.
    AXO_Int_Set(result, done ? 1 : 0);
    return;
  }
  if (command == "filesystem_mode") {
    // Without an operand the command reports the mode; with "memory" or "disk" it switches the
    // mode for the whole process and returns None. Another word changes nothing.
    if (args.size() < 2) {
      AXO_String_Set(result, EPA_InMemoryFile::isMemoryMode() ? "memory" : "disk");
      return;
    }
    const std::string word = agentArgText(args, 1);
    if (word == "memory") EPA_InMemoryFile::setMemoryMode(true);
    else if (word == "disk") EPA_InMemoryFile::setMemoryMode(false);
  }
}
