// src/axo_nt/axo_nt_resolver.cpp — the resolver object of "axo.nt.resolver" and its registration.
#include "src/axo_nt/axo_nt_resolver.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_accounts.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_lsa.h"
#include "xpl/platform/plat_netprovider.h"
#include "xpl/platform/plat_pam.h"
#include "xpl/platform/plat_sid.h"
#include "xpl/platform/plat_syserror.h"
#include "xpl/xpk/xpk_win32.h"

namespace {
constexpr const char kAxoResolverSource[] = "axo_nt_resolver";
constexpr uint32_t kAxoResolverInvalidSid = 1337;
constexpr uint32_t kAxoResolverAccessDenied = 5;
constexpr uint32_t kAxoResolverInvalidComputer = 2351;
constexpr uint32_t kAxoResolverGroupNotFound = 2220;
constexpr uint32_t kAxoResolverLocalGroupNotFound = 1376;
// The longest SID text: "S-1-" + 14 digits of authority + 15 sub-authorities of 11 characters.
constexpr size_t kAxoResolverMaxSidText = 192;

const char* axoResolverKind(plat::SidUseKind use) {
  switch (use) {
    case plat::SidUseKind::kUser: return "User";
    case plat::SidUseKind::kGroup:
    case plat::SidUseKind::kWellKnownGroup: return "Group";
    case plat::SidUseKind::kDomain: return "Domain";
    case plat::SidUseKind::kAlias: return "Alias";
    case plat::SidUseKind::kDeletedAccount: return "Deleted";
    case plat::SidUseKind::kInvalid: return "Invalid";
    case plat::SidUseKind::kComputer: return "Computer";
    default: return "Unknown";
  }
}

//! Text from NSS as a script string: bad UTF-8 is escaped, never passed on raw.
void axoResolverSetText(AXO_Object& holder, const std::string& text) {
  EPA_Unicode u(kEpaUnicodeFlagSanitize);
  u.setUtf8(text.c_str(), static_cast<int>(text.size()));
  u.sanitize();
  AXO_String_Set(holder, u.getUtf8());
}

void axoResolverAppendText(const AXO_Object& list, const std::string& text) {
  AXO_Object item;
  axoResolverSetText(item, text);
  AXO_List_Append(list, item);
}

std::string axoResolverUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string axoResolverComputer() {
  std::string name;
  return plat::computerName(name) ? name : std::string();
}

//! Accounts keep the computer name as their domain; scripts see it as Windows spells it.
std::string axoResolverDomain(const std::string& domain) {
  const std::string computer = axoResolverComputer();
  return !computer.empty() && domain == computer ? axoResolverUpper(domain) : domain;
}

bool axoResolverSameName(const std::string& a, const std::string& b) { return axoResolverUpper(a) == axoResolverUpper(b); }

//! Whether a "machine" or "server" keyword names this computer (absent or empty: it does);
//! `remote` receives the other computer's name.
bool axoResolverIsLocal(const AXO_Dictionary& keywords, const char* key, std::string& remote) {
  AXO_Object value = keywords.get(key);
  if (value.isEmpty() || !value.is(kAxoStringType)) return true;
  std::string name;
  AXO_String_GetText(value, name);
  while (name.size() >= 1 && name[0] == '\\') name.erase(0, 1);
  if (name.empty() || name == "." || axoResolverSameName(name, "localhost")) return true;
  const size_t dot = name.find('.');
  if (axoResolverSameName(name.substr(0, dot), axoResolverComputer())) return true;
  remote = name;
  return false;
}

void axoResolverTuple(AXO_Object& result, const std::string& a, const std::string& b, const char* kind) {
  AXO_Tuple_New(result);
  AXO_Object item;
  axoResolverSetText(item, a);
  AXO_Tuple_Append(item, result);
  axoResolverSetText(item, b);
  AXO_Tuple_Append(item, result);
  AXO_String_Set(item, kind);
  AXO_Tuple_Append(item, result);
}

void axoResolverLookupSid(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "s", "lookupsid");
  std::string text;
  AXO_String_GetText(args.get(0), text);
  plat::Sid sid;
  // A malformed SID is the caller's fault: it raises even with no_exception.
  if (text.size() > kAxoResolverMaxSidText || !plat::parseSidText(text, sid))
    XPK_ThrowWin32Error(kAxoResolverInvalidSid, "ConvertStringSidToSid");
  plat::AccountName account;
  uint32_t error = 0;
  std::string remote;
  const bool local = axoResolverIsLocal(keywords, "machine", remote);
  if (!local) error = plat::remoteLookupAccountSid(remote, sid, account);
  else if (!plat::lookupAccountSid(sid, account)) error = plat::kErrorNoneMapped;
  if (error != 0) {
    if (!keywords.get("no_exception").isEmpty()) {
      AXO_Tuple_New(result);
      return;
    }
    XPK_ThrowWin32Error(error, "LookupAccountSid");
  }
  const char* kind = axoResolverKind(account.use);
  if (account.use == plat::SidUseKind::kUser && !keywords.get("detect_disabled_accounts").isEmpty()) {
    if (local && !account.domainAccount) {
      plat::UserDetails details;
      if (plat::userDetails(account.name, details) && details.disabled) kind = "Disabled";
    } else {
      constexpr uint32_t kAccountDisabled = 0x2;  // UF_ACCOUNTDISABLE
      uint32_t flags = 0;
      std::lock_guard<std::mutex> guard(plat::netProviderLock());
      if (plat::netUserFlags(remote, account.name, flags) == 0 && (flags & kAccountDisabled) != 0) kind = "Disabled";
    }
  }
  axoResolverTuple(result, local ? axoResolverDomain(account.domain) : account.domain, account.name, kind);
}

//! "DOMAIN\name" where the domain is this computer, BUILTIN or NT AUTHORITY: the bare name.
bool axoResolverBareName(const std::string& given, std::string& name) {
  const size_t slash = given.find('\\');
  if (slash == std::string::npos) {
    name = given;
    return true;
  }
  const std::string domain = given.substr(0, slash);
  name = given.substr(slash + 1);
  return domain.empty() || domain == "." || axoResolverSameName(domain, axoResolverComputer()) ||
         axoResolverSameName(domain, "BUILTIN") || axoResolverSameName(domain, "NT AUTHORITY");
}

void axoResolverLookupName(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "s", "lookupsid");
  std::string given, name;
  AXO_String_GetText(args.get(0), given);
  plat::Sid sid;
  plat::AccountName account;
  std::string remote;
  if (!axoResolverIsLocal(keywords, "machine", remote)) {
    const uint32_t error = plat::remoteLookupAccountName(remote, given, sid, account);
    if (error == plat::kErrorNoneMapped) {
      AXO_Tuple_New(result);
      return;
    }
    if (error != 0) XPK_ThrowWin32Error(error, "LookupAccountSid");
    axoResolverTuple(result, account.domain, plat::sidToText(sid), axoResolverKind(account.use));
    return;
  }
  const bool bare = axoResolverBareName(given, name);
  // "DOMAIN\name" of another domain: the domain's account, through winbind.
  bool found = plat::lookupAccountName(bare ? name : given, sid, account);
  if (!found && bare) {
    // Well-known accounts by name ("Everyone", "SYSTEM").
    if (const plat::WellKnownSid* w = plat::findWellKnownName(name); w != nullptr && plat::parseSidText(w->sid, sid))
      found = plat::lookupAccountSid(sid, account);
  }
  if (!found) {
    AXO_Tuple_New(result);
    return;
  }
  axoResolverTuple(result, axoResolverDomain(account.domain), plat::sidToText(sid), axoResolverKind(account.use));
}

[[noreturn]] void axoResolverGroupError(uint32_t code, const char* call) {
  switch (code) {
    case kAxoResolverAccessDenied:
      AXO_Raise(kAxoResolverSource, __LINE__, "RuntimeError", "", "The user does not have access to the requested information", nullptr);
    case kAxoResolverInvalidComputer:
      AXO_Raise(kAxoResolverSource, __LINE__, "RuntimeError", "", "The computer name is invalid", nullptr);
    case kAxoResolverGroupNotFound:
      AXO_Raise(kAxoResolverSource, __LINE__, "RuntimeError", "", "The global group name could not be found", nullptr);
    case kAxoResolverLocalGroupNotFound:
      AXO_Raise(kAxoResolverSource, __LINE__, "RuntimeError", "", "The local group name could not be found", nullptr);
    default:
      AXO_Raise(kAxoResolverSource, __LINE__, "RuntimeError", "call", "Unspecified error from call to $call", nullptr,
                {AXO_ErrorValue::ofText("call", call)});
  }
}

void axoResolverGlobalMembers(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "s", "resolveglobalgroupmembers");
  std::string group;
  AXO_String_GetText(args.get(0), group);
  std::vector<std::string> members;
  std::string remote;
  if (!axoResolverIsLocal(keywords, "server", remote)) {
    uint32_t error = 0;
    {
      std::lock_guard<std::mutex> guard(plat::netProviderLock());
      error = plat::netGroupUsers(remote, group, members);
    }
    if (error != 0) axoResolverGroupError(error, "NetGroupGetUsers");
  } else if (!plat::groupMembersOf(group, members)) {
    axoResolverGroupError(kAxoResolverGroupNotFound, "NetGroupGetUsers");
  }
  AXO_List_New(result, static_cast<int32_t>(members.size()));
  for (const std::string& m : members) axoResolverAppendText(result, m);
}

void axoResolverLocalMembers(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "s", "resolvelocalgroupmembers");
  std::string group;
  AXO_String_GetText(args.get(0), group);
  std::vector<std::string> members;
  std::string remote;
  if (!axoResolverIsLocal(keywords, "server", remote)) {
    const uint32_t error = plat::remoteLocalGroupMembers(remote, group, members);
    if (error != 0) axoResolverGroupError(error, "NetLocalGroupGetMembers");
    AXO_List_New(result, static_cast<int32_t>(members.size()));
    for (const std::string& sid : members) {
      AXO_Object item;
      AXO_String_Set(item, sid);
      AXO_List_Append(result, item);
    }
    return;
  }
  plat::Sid builtin;
  if (!plat::groupMembersOf(group, members) && !plat::builtinGroupSid(group, builtin))
    axoResolverGroupError(kAxoResolverLocalGroupNotFound, "NetLocalGroupGetMembers");
  AXO_List_New(result, static_cast<int32_t>(members.size()));
  for (const std::string& m : members) {
    plat::Sid sid;
    plat::AccountName account;
    // Members without an account have no SID: left out.
    if (!plat::lookupAccountName(m, sid, account)) continue;
    AXO_Object item;
    AXO_String_Set(item, plat::sidToText(sid));
    AXO_List_Append(result, item);
  }
}

//! The PAM user of a logon name: "DOMAIN\user" and "user@realm" name this computer's user when
//! the domain or realm is this computer (or "."); any other is passed whole (winbind's form).
std::string axoResolverLogonName(const std::string& given) {
  const std::string computer = axoResolverComputer();
  const size_t slash = given.find('\\');
  if (slash != std::string::npos) {
    const std::string domain = given.substr(0, slash);
    if (domain == "." || axoResolverSameName(domain, computer)) return given.substr(slash + 1);
    return given;
  }
  const size_t at = given.rfind('@');
  if (at != std::string::npos) {
    const std::string realm = given.substr(at + 1);
    if (axoResolverSameName(realm.substr(0, realm.find('.')), computer)) return given.substr(0, at);
    return given;
  }
  return given;
}

void axoResolverLogonUser(AXO_Object& result, const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "ss", "logonuser");
  std::string given, password;
  AXO_String_GetText(args.get(0), given);
  AXO_String_GetText(args.get(1), password);
  const std::string user = axoResolverLogonName(given);
  const uint32_t error = plat::pamLogon(plat::kPamServiceName, user, password);
  if (error != 0) XPK_ThrowWin32Error(error, "LogonUser");
  plat::UserToken token;
  // PAM may know users NSS does not (a module of its own): then the token cannot be described.
  const bool described = plat::userToken(user, token);
  AXO_Object dict, sso;
  AXO_Dict_New(dict);
  AXO_Dict_New(sso);
  AXO_Dictionary d(dict), s(sso);
  if (described) {
    const std::string userSid = plat::sidToText(plat::unixUserSid(token.uid));
    s.setString("owner", userSid.c_str());
    s.setString("user", userSid.c_str());
    s.setString("pgroup", plat::sidToText(plat::unixGroupSid(token.gid)).c_str());
    AXO_Object groups;
    AXO_List_New(groups, static_cast<int32_t>(token.groups.size() + 2));
    for (uint32_t gid : token.groups) AXO_List_AppendString(groups, plat::sidToText(plat::unixGroupSid(gid)).c_str());
    AXO_List_AppendString(groups, "S-1-1-0");
    AXO_List_AppendString(groups, "S-1-5-11");
    s.set("groups", groups);
  }
  d.set("sso", sso);
  std::error_code ec;
  if (described && !token.homeDir.empty() && std::filesystem::is_directory(token.homeDir, ec)) {
    const std::filesystem::path full = std::filesystem::weakly_canonical(token.homeDir, ec);
    AXO_Object profile;
    axoResolverSetText(profile, ec ? token.homeDir : full.string());
    d.set("profile", profile);
  }
  result = std::move(dict);
}

void axoResolverCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "bridge");
  result = new AXO_NT_Resolver();
}

void axoResolverLifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.nt.resolver", "create", axoResolverCreate);
}
}  // namespace

AXO_NT_Resolver::AXO_NT_Resolver() : AXO_ModuleType(kAxoNtResolverType) {
  registerMethod("lookupsid", 0);
  registerMethod("lookupname", 1);
  registerMethod("resolveglobalgroupmembers", 2);
  registerMethod("resolvelocalgroupmembers", 3);
  registerMethod("logonuser", 4);
}

void AXO_NT_Resolver::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  switch (method) {
    case 0: axoResolverLookupSid(result, args, keywords); return;
    case 1: axoResolverLookupName(result, args, keywords); return;
    case 2: axoResolverGlobalMembers(result, args, keywords); return;
    case 3: axoResolverLocalMembers(result, args, keywords); return;
    case 4: axoResolverLogonUser(result, args); return;
    default: AXO_RaiseNotSupported("AXO_NT_Resolver method");
  }
}

void AXO_NT_Resolver_Register() { EPA_LifeCycle_Register(axoResolverLifeCycle, nullptr, nullptr); }
