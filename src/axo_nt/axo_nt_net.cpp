// src/axo_nt/axo_nt_net.cpp — the network enumeration object of "axo.nt.net" and its
// registration.
#include "src/axo_nt/axo_nt_net.h"

#include <string>
#include <vector>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_smb.h"

namespace {
// Lets scripts walk the Windows network level by level, as dictionaries shaped like NETRESOURCE. A
// call without an argument gives one root entry; handing a returned entry back lists what lies
// below it, from the network to workgroups, servers and disk shares. Nothing is kept in the object
// between calls: DisplayType and RemoteName of the given dictionary decide the level, so the
// entries built here must have the form that the next call tests for. The listing itself comes
// from the thread's SMB context, and failures raise RuntimeError.
constexpr const char kAxoNetSource[] = "axo_nt_net";
// NETRESOURCE values.
constexpr uint32_t kAxoNetScopeGlobal = 2;
constexpr uint32_t kAxoNetTypeAny = 0;
constexpr uint32_t kAxoNetTypeDisk = 1;
constexpr uint32_t kAxoNetUsageConnectable = 1;
constexpr uint32_t kAxoNetUsageContainer = 2;
constexpr uint32_t kAxoNetDisplayDomain = 1;
constexpr uint32_t kAxoNetDisplayServer = 2;
constexpr uint32_t kAxoNetDisplayShare = 3;
constexpr uint32_t kAxoNetDisplayNetwork = 6;

struct AxoNetResource {
  uint32_t scope = 0, type = 0, displayType = 0, usage = 0;
  std::string localName, remoteName, comment, provider;
};

// Empty text sets no key, so scripts must expect keys such as "Comment" to be missing. Other text
// is sanitized as Unicode before it reaches the script.
void axoNetSetText(const AXO_Dictionary& d, const char* key, const std::string& text) {
  if (text.empty()) return;
  EPA_Unicode u(kEpaUnicodeFlagSanitize);
  u.setUtf8(text.c_str(), static_cast<int>(text.size()));
  u.sanitize();
  d.setString(key, u.getUtf8());
}

void axoNetAppend(const AXO_Object& list, const AxoNetResource& r) {
  AXO_Object dict;
  AXO_Dict_New(dict);
  AXO_Dictionary d(dict);
  d.setInt("Scope", r.scope);
  d.setInt("Type", r.type);
  d.setInt("DisplayType", r.displayType);
  d.setInt("Usage", r.usage);
  axoNetSetText(d, "LocalName", r.localName);
  axoNetSetText(d, "RemoteName", r.remoteName);
  axoNetSetText(d, "Comment", r.comment);
  axoNetSetText(d, "Provider", r.provider);
  AXO_List_Append(list, dict);
}

// A missing key gives 0, which is none of the display types, so netenum then goes by the form of
// RemoteName.
uint32_t axoNetInt(const AXO_Dictionary& d, const char* key) {
  AXO_Object v = d.get(key);
  return v.isEmpty() ? 0 : static_cast<uint32_t>(v.toInt());
}

// A missing value or one that is not a string reads as empty, matching axoNetSetText, which leaves
// empty text out.
std::string axoNetText(const AXO_Dictionary& d, const char* key) {
  AXO_Object v = d.get(key);
  std::string text;
  if (!v.isEmpty() && v.is(kAxoStringType)) AXO_String_GetText(v, text);
  return text;
}

[[noreturn]] void axoNetNotAccessible(const std::string& resource) {
  AXO_Raise(kAxoNetSource, __LINE__, "RuntimeError", "resource",
            "$resource is not accessible. You might not have permission to use this network resource. Contact the "
            "administrator of this server to find out if you have permissions.",
            nullptr, {AXO_ErrorValue::ofText("resource", resource.c_str())});
}

[[noreturn]] void axoNetFailure(const std::string& resource) {
  AXO_Raise(kAxoNetSource, __LINE__, "RuntimeError", "resource", "Failure enumerating resource $resource", nullptr,
            {AXO_ErrorValue::ofText("resource", resource.c_str())});
}

//! The server of "\\HOST" (true), or of "\\HOST\share" with `share` set.
bool axoNetSplitUnc(const std::string& remote, std::string& host, std::string& share) {
  // "\\SRV\data" has its next backslash at index 5, so the host is the 3 characters from index 2,
  // "SRV", and the share is "data". "\\SRV" and "\\SRV\" both leave the share empty and count as a
  // server.
  if (remote.size() < 3 || remote[0] != '\\' || remote[1] != '\\') return false;
  const size_t slash = remote.find('\\', 2);
  host = remote.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
  share = slash == std::string::npos ? "" : remote.substr(slash + 1);
  return !host.empty();
}

void axoNetEnum(AXO_Object& result, const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "|o", "netenum");
  AXO_List_New(result, 4);
  AXO_Object arg = args.size() > 0 ? args.get(0) : AXO_Object();
  // An argument that is not a dictionary, or an empty one, is treated like none: the script gets
  // the root entry and no error.
  const bool root = arg.isEmpty() || !arg.is(kAxoDictType) || arg->__len__() == 0;
  if (root) {
    AxoNetResource net;
    net.scope = kAxoNetScopeGlobal;
    net.type = kAxoNetTypeAny;
    net.displayType = kAxoNetDisplayNetwork;
    net.usage = kAxoNetUsageContainer;
    // The name is for display; when this entry comes back, its display type alone selects the
    // workgroup level.
    net.remoteName = kAxoNtNetProvider;
    net.provider = kAxoNtNetProvider;
    axoNetAppend(result, net);
    return;
  }
  AXO_Dictionary given(arg);
  const uint32_t display = axoNetInt(given, "DisplayType");
  const std::string remote = axoNetText(given, "RemoteName");
  // What to list: the network's workgroups, a workgroup's servers or a server's shares.
  std::string target, host, share;
  uint32_t childDisplay = 0;
  // The order of the tests matters. The network type wins whatever the name is, a domain needs a
  // name without a leading backslash, and a server is known by its "\\HOST" form alone, so a
  // dictionary with just RemoteName works there. For the network the target stays empty.
  if (display == kAxoNetDisplayNetwork) {
    childDisplay = kAxoNetDisplayDomain;
  } else if (display == kAxoNetDisplayDomain && !remote.empty() && remote[0] != '\\') {
    target = remote;
    childDisplay = kAxoNetDisplayServer;
  } else if (axoNetSplitUnc(remote, host, share) && share.empty()) {
    target = host;
    childDisplay = kAxoNetDisplayShare;
  } else {
    // A share handed back ends here, since its name has a share part: shares are the last level.
    axoNetNotAccessible(remote);
  }
  plat::SysError error;
  plat::SmbContext* context = plat::SmbContext::forThread(error);
  if (context == nullptr) axoNetNotAccessible(remote);
  std::vector<plat::SmbBrowseEntry> entries;
  error = context->browse(target, entries);
  if (error.code != 0) {
    // An error from the enumerating step gets a message of its own; others count as no access. The
    // null test must come first, as a std::string cannot be built from a null pointer.
    if (error.api != nullptr && std::string(error.api) == "WNetEnumResource") axoNetFailure(remote);
    axoNetNotAccessible(remote);
  }
  for (const plat::SmbBrowseEntry& e : entries) {
    AxoNetResource r;
    r.scope = kAxoNetScopeGlobal;
    r.provider = kAxoNtNetProvider;
    r.comment = e.comment;
    if (childDisplay == kAxoNetDisplayShare) {
      // Disk shares only: printers, devices and IPC$ are not asked for.
      if (e.kind != plat::SmbBrowseEntry::kDiskShare || e.name == "IPC$") continue;
      r.type = kAxoNetTypeDisk;
      r.displayType = kAxoNetDisplayShare;
      // Connectable and not a container, which tells the script that there is nothing below to
      // list.
      r.usage = kAxoNetUsageConnectable;
      r.remoteName = "\\\\" + host + "\\" + e.name;
    } else if (childDisplay == kAxoNetDisplayServer) {
      if (e.kind != plat::SmbBrowseEntry::kServer) continue;
      r.type = kAxoNetTypeAny;
      r.displayType = kAxoNetDisplayServer;
      r.usage = kAxoNetUsageContainer;
      // Server "SRV" becomes "\\SRV", the form axoNetSplitUnc takes apart when the entry is handed
      // back.
      r.remoteName = "\\\\" + e.name;
    } else {
      if (e.kind != plat::SmbBrowseEntry::kWorkgroup) continue;
      r.type = kAxoNetTypeAny;
      r.displayType = kAxoNetDisplayDomain;
      r.usage = kAxoNetUsageContainer;
      // Kept without backslashes, because the domain test above refuses a name that starts with
      // one.
      r.remoteName = e.name;
    }
    axoNetAppend(result, r);
  }
}

void axoNetCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "bridge");
  result = new AXO_NT_Net();
}

// Acts on the start call; on the stop call it does nothing.
void axoNetLifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.nt.net", "create", axoNetCreate);
}
}  // namespace

AXO_NT_Net::AXO_NT_Net() : AXO_ModuleType(kAxoNtNetType) { registerMethod("netenum", 0); }

void AXO_NT_Net::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (method == 0) {
    axoNetEnum(result, args);
    return;
  }
  AXO_RaiseNotSupported("AXO_NT_Net method");
}

void AXO_NT_Net_Register() { EPA_LifeCycle_Register(axoNetLifeCycle, nullptr, nullptr); }
