// xpl/platform/plat_ads.cpp — the "LDAP://" provider and the name translator over libldap.
#include "xpl/platform/plat_ads.h"

#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <lber.h>
#include <ldap.h>
#include <ldap_schema.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "xpl/dl/dl_ldap.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_sid.h"

namespace plat::ads {

// These identifiers are matched byte for byte: the interface ids in the queryInterface methods
// below, the class id when registerClasses hands it to com::registerClass. A changed byte makes a
// caller's request for that interface or class miss.
const com::Guid kIidADs{0xFD8256D0, 0xFD15, 0x11CE, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};
const com::Guid kIidADsContainer{0x001677D0, 0xFD16, 0x11CE, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};
const com::Guid kIidADsMembers{0x451A0030, 0x72EC, 0x11CF, {0xB0, 0x3B, 0x00, 0xAA, 0x00, 0x6E, 0x09, 0x75}};
const com::Guid kIidADsNameTranslate{0xB1B272A3, 0x3625, 0x11D1, {0xA3, 0xA4, 0x00, 0xC0, 0x4F, 0xB9, 0x50, 0xDC}};
const com::Guid kClsidNameTranslate{0x274FAE1F, 0x3626, 0x11D1, {0xA3, 0xA4, 0x00, 0xC0, 0x4F, 0xB9, 0x50, 0xDC}};

namespace {

using dl::ldapApi;
using dl::ldapMissingText;

// Upper bound, in bytes, for one incoming LDAP message: 64 << 20 is 67108864. adsConnect sets it
// on the socket buffer, so a server cannot make the client buffer a reply of unlimited length.
constexpr ber_len_t kAdsMaxIncoming = 64u << 20;
constexpr size_t kAdsMaxPath = 64u << 10;
constexpr size_t kAdsMaxServerText = 4096;
// Used three times over: as the network timeout, as the library's timeout for operations, and as
// the time limit handed to each search.
constexpr int kAdsTimeoutSeconds = 30;
constexpr int kAdsPageSize = 500;

// Cuts the text to kAdsMaxServerText bytes before converting it, since it may come straight from a
// server, stores it as the thread's error text and hands the code back, so a caller can fail with
// one return statement.
com::HRESULT adsFail(com::HRESULT code, const std::string& text) {
  com::setErrorInfo(sanitizedText(text.substr(0, kAdsMaxServerText)));
  return code;
}

// Prefers the server's own diagnostic over the library's generic text for `rc`; a null or empty
// diagnostic falls back to ldap_err2string. The text is copied, so the caller frees `serverText`
// afterwards.
com::HRESULT adsLdapFail(int rc, const char* serverText) {
  std::string text = serverText != nullptr && *serverText != 0 ? serverText : ldapApi().ldap_err2string(rc);
  return adsFail(com::hresultFromWin32(win32OfLdapResult(rc)), text);
}

// Folds ASCII letters without consulting the locale; bytes from 0x80 up pass unchanged, so UTF-8
// sequences stay intact. The keys of the schema maps and the DN suffix comparison in netbiosOf
// depend on both sides going through this same folding.
std::string adsLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

//! A filter's assertion value with the RFC 4515 escapes.
std::string adsFilterValue(std::string_view value) {
  // Besides the characters with a meaning in a filter, bytes from 0x80 up are escaped too. "a*(b)"
  // becomes "a\2a\28b\29", so a name typed by a user is matched literally and cannot add wildcards
  // or terms to the filter. The loop variable is unsigned, which keeps c >> 4 within the 16
  // digits.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0 || c >= 0x80) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A copy of one directory entry, independent of the LDAP message it came from. Attributes keep the
// order in which they were received, and a name may be present with an empty value list, which is
// not the same as being absent: find returns a pointer for the first case and null for the second.
struct AdsEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
  const std::vector<std::string>* find(std::string_view name) const {
    // Linear search ignoring ASCII case, as LDAP attribute names do; the first match wins. The
    // returned pointer reaches into `attrs`, so it goes stale once attributes are appended or the
    // entry is replaced.
    for (const auto& [n, v] : attrs)
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return &v;
    return nullptr;
  }
};

// Frees a search result on every way out of the scope. libldap may hand back a result even when
// the search reports an error, so the error returns need the release as well.
struct AdsMessage {
  LDAPMessage* m = nullptr;
  ~AdsMessage() {
    if (m != nullptr) ldapApi().ldap_msgfree(m);
  }
};

// Copies the DN and the attributes out of a message, so the entry may outlive it. The strings and
// value arrays that libldap allocates for the walk are released here, one by one.
void adsTakeEntry(LDAP* ld, LDAPMessage* msg, AdsEntry& out) {
  char* dn = ldapApi().ldap_get_dn(ld, msg);
  out.dn = dn != nullptr ? dn : "";
  if (dn != nullptr) ldapApi().ldap_memfree(dn);
  BerElement* ber = nullptr;
  for (char* a = ldapApi().ldap_first_attribute(ld, msg, &ber); a != nullptr; a = ldapApi().ldap_next_attribute(ld, msg, ber)) {
    std::vector<std::string> values;
    if (berval** vals = ldapApi().ldap_get_values_len(ld, msg, a)) {
      // Built from pointer and length, not as a C string: values such as objectGUID and objectSid
      // are binary and may contain zero bytes.
      for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
      ldapApi().ldap_value_free_len(vals);
    }
    out.attrs.emplace_back(a, std::move(values));
    ldapApi().ldap_memfree(a);
  }
  // The 0 tells the library to free the BerElement but not its buffer, which still belongs to the
  // message.
  if (ber != nullptr) ldapApi().ber_free(ber, 0);
}

//! One server connection, shared by the objects read through it.
struct AdsConnection {
  // Serializes the use of `ld` and of the schema maps between the objects sharing this connection.
  // The mutex is not recursive and the methods here do not take it themselves: the caller locks
  // once, then may call search, read and typeOf under that one lock.
  std::mutex lock;
  LDAP* ld = nullptr;
  std::string host;  //!< as the path gave it ("" for the default server)
  int port = 0;
  bool tls = false;
  bool ticket = false;  //!< bound with the thread's Kerberos ticket
  bool schemaLoaded = false;
  std::map<std::string, std::string> syntaxOf;  //!< lower-case attribute name → syntax OID
  ~AdsConnection() {
    // Unbinding also frees the handle. The connection is held by shared_ptr, so this runs when the
    // last object, enumerator or translator using it is gone.
    if (ld != nullptr) ldapApi().ldap_unbind_ext_s(ld, nullptr, nullptr);
  }

  std::string pathOf(const std::string& dn) const {
    std::string out = "LDAP://";
    if (!host.empty()) {
      out += host;
      if (port != 0) out += ":" + std::to_string(port);
      if (!dn.empty()) out += "/";
    }
    for (char c : dn) {
      if (c == '/') out += '\\';
      out += c;
    }
    return out;
  }

  //! A search; the caller holds the lock. Entries go to `out` (at most `limit` when not 0).
  com::HRESULT search(const std::string& base, int scope, const std::string& filter, std::vector<AdsEntry>& out,
                      char** attrs = nullptr, int limit = 0) {
    // `out` is appended to, not cleared, so callers pass an empty vector. With null `attrs` the
    // server returns the user attributes; operational ones have to be named.
    timeval tv{kAdsTimeoutSeconds, 0};
    AdsMessage res;
    int rc = ldapApi().ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), attrs, 0, nullptr, nullptr, &tv, limit, &res.m);
    // Reaching the size limit counts as success: callers pass a limit of 2 to tell one match from
    // several, and the entries that arrived before the limit are what they need.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
      char* text = nullptr;
      ldapApi().ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
      com::HRESULT code = adsLdapFail(rc, text);
      if (text != nullptr) ldapApi().ldap_memfree(text);
      return code;
    }
    for (LDAPMessage* m = ldapApi().ldap_first_entry(ld, res.m); m != nullptr; m = ldapApi().ldap_next_entry(ld, m)) {
      out.emplace_back();
      adsTakeEntry(ld, m, out.back());
    }
    return com::kOk;
  }

  // A base-scope search, so at most the named object itself is returned. An empty DN addresses the
  // server's root entry. A successful search without an entry is turned into the "no such object"
  // failure; on failure `out` is left as it was.
  com::HRESULT read(const std::string& dn, AdsEntry& out) {
    std::vector<AdsEntry> found;
    com::HRESULT code = search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", found);
    if (com::failed(code)) return code;
    if (found.empty()) return adsFail(com::hresultFromWin32(kErrorDsNoSuchObject), "There is no such object on the server.");
    out = std::move(found[0]);
    return com::kOk;
  }

  void loadSchema() {
    if (schemaLoaded) return;
    // Set before the first request, so the schema is tried once per connection. If the server
    // hides its schema, the map stays empty and typeOf decides by attribute name alone, instead of
    // repeating the searches for each value read.
    schemaLoaded = true;
    std::vector<AdsEntry> root;
    // A writable array, because libldap takes the attribute list as char** without const. The
    // subschema entry is operational, so it is asked for by name.
    char subschema[] = "subschemaSubentry";
    char* rootAttrs[] = {subschema, nullptr};
    if (com::failed(search("", LDAP_SCOPE_BASE, "(objectClass=*)", root, rootAttrs)) || root.empty()) return;
    const auto* at = root[0].find("subschemaSubentry");
    if (at == nullptr || at->empty()) return;
    std::vector<AdsEntry> schema;
    char types[] = "attributeTypes";
    char* schemaAttrs[] = {types, nullptr};
    if (com::failed(search((*at)[0], LDAP_SCOPE_BASE, "(objectClass=subschema)", schema, schemaAttrs)) || schema.empty())
      return;
    // Attributes that name a supertype but no syntax of their own. They are resolved after the
    // loop, because the supertype's definition may come later in the list than the attribute that
    // refers to it.
    std::map<std::string, std::string> superOf;
    if (const auto* defs = schema[0].find("attributeTypes")) {
      for (const std::string& def : *defs) {
        int code = 0;
        const char* err = nullptr;
        // Parsed with the lenient flag, since servers publish definitions that depart from the
        // strict grammar; one that still cannot be parsed is skipped without losing the rest.
        LDAPAttributeType* t = ldapApi().ldap_str2attributetype(def.c_str(), &code, &err, LDAP_SCHEMA_ALLOW_ALL);
        if (t == nullptr) continue;
        // A definition may carry several names for one attribute; each becomes a key, so a script
        // may use whichever it knows.
        for (char** n = t->at_names; n != nullptr && *n != nullptr; ++n) {
          if (t->at_syntax_oid != nullptr) syntaxOf[adsLower(*n)] = t->at_syntax_oid;
          else if (t->at_sup_oid != nullptr) superOf[adsLower(*n)] = adsLower(t->at_sup_oid);
        }
        ldapApi().ldap_attributetype_free(t);
      }
    }
    // Syntaxes inherited from the supertype (bounded: a loop in a broken schema ends).
    for (const auto& [name, super] : superOf) {
      // Climbs the chain until a type with a syntax is found. If "a" derives from "b" and "b" from
      // "c", and "c" alone has a syntax, both "a" and "b" receive it. A chain that leads to an
      // unknown type ends with an empty name and leaves the attribute without an entry.
      std::string s = super;
      for (int depth = 0; depth < 16 && !s.empty(); ++depth) {
        auto found = syntaxOf.find(s);
        if (found != syntaxOf.end()) {
          syntaxOf[name] = found->second;
          break;
        }
        auto next = superOf.find(s);
        s = next != superOf.end() ? next->second : std::string();
      }
    }
  }

  // The caller must hold the connection's lock, as the first call may search for the schema. An
  // attribute missing from the map is passed on with an empty syntax, for which adsTypeOf falls
  // back to its name table and then to type 3.
  int32_t typeOf(const std::string& attribute) {
    loadSchema();
    auto found = syntaxOf.find(adsLower(attribute));
    return adsTypeOf(found != syntaxOf.end() ? found->second : std::string_view(), attribute);
  }
};

bool adsValidUtf8(std::string_view s) {
  // Decides by the replacement character that the conversion puts where bytes do not decode. The
  // second test covers text that really contains U+FFFD, which is EF BF BD in UTF-8 and would
  // otherwise be taken for a failed conversion.
  const std::u16string wide = com::toUtf16(s);
  return std::find(wide.begin(), wide.end(), u'\uFFFD') == wide.end() || s.find("\xEF\xBF\xBD") != std::string::npos;
}

// Cyrus SASL's interaction record (sasl/sasl.h), as libldap hands it to the callback.
struct AdsSaslInteract {
  // The order and types of the fields must match the library's record exactly: the callback
  // receives a bare pointer to an array of these and steps through it by sizeof.
  unsigned long id;
  const char* challenge;
  const char* prompt;
  const char* defresult;
  const void* result;
  unsigned len;
};
constexpr unsigned long kAdsSaslListEnd = 0;

//! GSSAPI asks at most for an authorization identity: none, the ticket's own.
int adsSaslInteract(LDAP*, unsigned, void*, void* in) {
  // The array ends at the record whose id is kAdsSaslListEnd. Each prompt is answered with its
  // default or an empty string, so the bind completes without asking a user. Both outlive the
  // callback: the default belongs to the library, the empty string is a literal.
  for (auto* i = static_cast<AdsSaslInteract*>(in); i != nullptr && i->id != kAdsSaslListEnd; ++i) {
    i->result = i->defresult != nullptr ? i->defresult : "";
    i->len = static_cast<unsigned>(std::strlen(static_cast<const char*>(i->result)));
  }
  return LDAP_SUCCESS;
}

//! Whether the server's root entry lists GSSAPI among its SASL mechanisms.
bool adsOffersGssapi(AdsConnection& conn) {
  // Asks before trying, so a server without GSSAPI is not sent a bind it must refuse. A failed
  // search or a missing attribute counts as not offered, and callers then go on without Kerberos.
  std::vector<AdsEntry> roots;
  char mechanisms[] = "supportedSASLMechanisms";
  char* attrs[] = {mechanisms, nullptr};
  if (com::failed(conn.search("", LDAP_SCOPE_BASE, "(objectClass=*)", roots, attrs)) || roots.empty()) return false;
  const auto* offered = roots[0].find("supportedSASLMechanisms");
  for (size_t i = 0; offered != nullptr && i < offered->size(); ++i)
    if (strcasecmp((*offered)[i].c_str(), "GSSAPI") == 0) return true;
  return false;
}

//! The thread's own credentials: its Kerberos ticket (the credential cache of the identity the
//! thread runs as) by SASL/GSSAPI, where the server offers it. Without a ticket that reaches the
//! server (no cache, no service key) the connection stays anonymous; a ticket the server refuses
//! is the failure.
com::HRESULT adsBindWithTicket(AdsConnection& conn) {
  // Returns success without a bind, leaving the connection anonymous; `ticket` stays false in that
  // case.
  if (!adsOffersGssapi(conn)) return com::kOk;
  // The service principal comes from the host as the path names it, never a reverse lookup.
  // (A boolean option is on for any pointer but null: LDAP_OPT_ON would need liblber linked.)
  static int on = 1;
  // Must be set before the bind, which is when the service principal is formed.
  ldapApi().ldap_set_option(conn.ld, LDAP_OPT_X_SASL_NOCANON, &on);
  const int rc =
      ldapApi().ldap_sasl_interactive_bind_s(conn.ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET, adsSaslInteract, nullptr);
  if (rc == LDAP_SUCCESS) {
    conn.ticket = true;
    return com::kOk;
  }
  // These four results mean the bind could not be carried out with a ticket on this side, so the
  // anonymous connection is kept and reported as success. The other errors, such as invalid
  // credentials, are returned with the server's text.
  if (rc == LDAP_LOCAL_ERROR || rc == LDAP_AUTH_UNKNOWN || rc == LDAP_NOT_SUPPORTED || rc == LDAP_PARAM_ERROR) return com::kOk;
  char* text = nullptr;
  ldapApi().ldap_get_option(conn.ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
  com::HRESULT code = adsLdapFail(rc, text);
  if (text != nullptr) ldapApi().ldap_memfree(text);
  return code;
}

// libkrb5 and the GSSAPI library come with libldap's SASL already; loaded at the first logon
// with a password, as libldap is at the first connection.
#define QV_KRB5_FUNCTIONS(X) \
  X(krb5_cc_destroy) \
  X(krb5_cc_get_name) \
  X(krb5_cc_get_type) \
  X(krb5_cc_initialize) \
  X(krb5_cc_new_unique) \
  X(krb5_cc_store_cred) \
  X(krb5_free_context) \
  X(krb5_free_cred_contents) \
  X(krb5_free_principal) \
  X(krb5_get_init_creds_opt_alloc) \
  X(krb5_get_init_creds_opt_free) \
  X(krb5_get_init_creds_password) \
  X(krb5_init_context) \
  X(krb5_parse_name)
// Kept apart from the krb5 list because this function lives in another library and is bound
// through a second handle.
#define QV_GSS_FUNCTIONS(X) X(gss_krb5_ccache_name)

// One typed pointer per listed function, its type taken from the header's declaration. The
// pointers may be null, so `loaded` must be checked before calling through them.
struct Krb5Api {
#define QV_KRB5_MEMBER(name) decltype(&::name) name = nullptr;
  QV_KRB5_FUNCTIONS(QV_KRB5_MEMBER)
  QV_GSS_FUNCTIONS(QV_KRB5_MEMBER)
#undef QV_KRB5_MEMBER
  bool loaded = false;
};

// The static's initializer runs once, even when several threads log on together. `loaded` becomes
// true when both libraries supplied their functions; with one of them incomplete, Kerberos as a
// whole counts as unavailable.
const Krb5Api& krb5Api() {
  static const Krb5Api api = [] {
    Krb5Api found;
    dl::Library krb5("libkrb5.so.3");
    dl::Library gss("libgssapi_krb5.so.2");
#define QV_KRB5_BIND(name) krb5.bind(found.name, #name);
#define QV_GSS_BIND(name) gss.bind(found.name, #name);
    QV_KRB5_FUNCTIONS(QV_KRB5_BIND)
    QV_GSS_FUNCTIONS(QV_GSS_BIND)
#undef QV_GSS_BIND
#undef QV_KRB5_BIND
    found.loaded = krb5.isComplete() && gss.isComplete();
    return found;
  }();
  return api;
}

//! The Kerberos principal of a user name: "NAME@DOMAIN.DNS" (a UPN) and "DOMAIN.DNS\NAME" as
//! "NAME@DOMAIN.DNS" with the realm in upper case (as a domain's realm is named), a flat
//! "DOMAIN\NAME" or a bare "NAME" in the default realm; "" for a DN (no principal: the simple
//! bind).
std::string adsPrincipalOf(const std::string& user) {
  // An equals sign marks a DN. The empty result makes adsKerberosLogon answer kUnavailable, and
  // adsConnect goes on to the simple bind.
  if (user.empty() || user.find('=') != std::string::npos) return std::string();
  auto upper = [](std::string text) {
    for (char& c : text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
  };
  const size_t at = user.rfind('@');
  if (at != std::string::npos) return user.substr(0, at + 1) + upper(user.substr(at + 1));
  const size_t slash = user.find('\\');
  if (slash == std::string::npos) return user;
  const std::string domain = user.substr(0, slash), name = user.substr(slash + 1);
  return domain.find('.') == std::string::npos ? name : name + "@" + upper(domain);
}

// kRefused is final and comes with a failure code; kUnavailable allows adsConnect to try the
// simple bind over TLS. Keeping the two apart stops a rejected password from being offered a
// second time in another way.
enum class AdsKerberos { kBound, kUnavailable, kRefused };

//! A Kerberos logon with the password: initial credentials from the realm's KDC into a memory
//! credential cache of this call alone, then the SASL/GSSAPI bind with them (the thread's GSSAPI
//! cache name points there for the bind only). The password goes to the KDC, never to the
//! directory server. kUnavailable where Kerberos cannot be had (no library, realm or KDC, an
//! account the KDC does not know, a server without GSSAPI): the caller binds otherwise.
AdsKerberos adsKerberosLogon(AdsConnection& conn, const std::string& user, const std::string& password,
                             com::HRESULT& failure) {
  const Krb5Api& k = krb5Api();
  const std::string principalName = adsPrincipalOf(user);
  if (!k.loaded || principalName.empty() || !adsOffersGssapi(conn)) return AdsKerberos::kUnavailable;
  krb5_context ctx = nullptr;
  if (k.krb5_init_context(&ctx) != 0) return AdsKerberos::kUnavailable;
  // The outcome until something better is known: each break below that sets nothing else leaves
  // the caller free to bind otherwise.
  AdsKerberos outcome = AdsKerberos::kUnavailable;
  krb5_principal principal = nullptr;
  krb5_get_init_creds_opt* options = nullptr;
  krb5_ccache cache = nullptr;
  krb5_creds creds;
  // Zeroed so that the record holds null pointers until the KDC fills it; `haveCreds` records
  // whether there are contents to free.
  std::memset(&creds, 0, sizeof creds);
  bool haveCreds = false;
  // Runs once. It serves as a block that break can leave from any depth, so that the cleanup after
  // it is shared by success, refusal and failure.
  do {
    if (k.krb5_parse_name(ctx, principalName.c_str(), &principal) != 0) break;
    if (k.krb5_get_init_creds_opt_alloc(ctx, &options) != 0) break;
    const krb5_error_code got = k.krb5_get_init_creds_password(ctx, &creds, principal, password.c_str(), nullptr,
                                                               nullptr, 0, nullptr, options);
    // In these cases the KDC has judged the account or the password, so the logon is refused here.
    // The remaining errors, such as an unreachable KDC or an unknown client, leave the outcome at
    // kUnavailable.
    if (got == KRB5KDC_ERR_PREAUTH_FAILED || got == KRB5KRB_AP_ERR_BAD_INTEGRITY || got == KRB5KDC_ERR_CLIENT_REVOKED ||
        got == KRB5KDC_ERR_KEY_EXP) {
      failure = adsFail(com::hresultFromWin32(kErrorLogonFailure), "The user name or password is incorrect.");
      outcome = AdsKerberos::kRefused;
      break;
    }
    if (got != 0) break;
    haveCreds = true;
    // A unique cache in memory: the ticket is not written to disk and does not mix with the
    // process's other caches, even when several logons run at once.
    if (k.krb5_cc_new_unique(ctx, "MEMORY", nullptr, &cache) != 0) break;
    if (k.krb5_cc_initialize(ctx, cache, principal) != 0 || k.krb5_cc_store_cred(ctx, cache, &creds) != 0) break;
    // GSSAPI selects a cache by its full name, type and residual joined with a colon, as in
    // "MEMORY:abc".
    const std::string cacheName = std::string(k.krb5_cc_get_type(ctx, cache)) + ":" + k.krb5_cc_get_name(ctx, cache);
    OM_uint32 minor = 0;
    const char* previous = nullptr;
    if (k.gss_krb5_ccache_name(&minor, cacheName.c_str(), &previous) != GSS_S_COMPLETE) break;
    // Copied at once, since the library owns the returned string and may release it when the name
    // is set again below.
    const std::string before = previous != nullptr ? previous : "";
    static int on = 1;
    ldapApi().ldap_set_option(conn.ld, LDAP_OPT_X_SASL_NOCANON, &on);
    const int rc = ldapApi().ldap_sasl_interactive_bind_s(conn.ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                                          adsSaslInteract, nullptr);
    // The thread's own cache again (null: the default one).
    k.gss_krb5_ccache_name(&minor, before.empty() ? nullptr : before.c_str(), nullptr);
    if (rc == LDAP_SUCCESS) {
      // Reached after the thread's former cache name has been put back; that happens before `rc`
      // is examined, so a failed bind restores it too.
      conn.ticket = true;
      outcome = AdsKerberos::kBound;
      break;
    }
    // The ticket was had: the server's refusal is the answer.
    char* text = nullptr;
    ldapApi().ldap_get_option(conn.ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
    failure = adsLdapFail(rc, text);
    if (text != nullptr) ldapApi().ldap_memfree(text);
    outcome = AdsKerberos::kRefused;
  } while (false);
  // Frees what was obtained, whichever step ended the block. The context goes last because the
  // other release functions need it. Destroying the cache drops the ticket from memory; the bind
  // is finished by then and does not need it any more.
  if (cache != nullptr) k.krb5_cc_destroy(ctx, cache);
  if (haveCreds) k.krb5_free_cred_contents(ctx, &creds);
  if (options != nullptr) k.krb5_get_init_creds_opt_free(ctx, options);
  if (principal != nullptr) k.krb5_free_principal(ctx, principal);
  k.krb5_free_context(ctx);
  return outcome;
}

com::HRESULT adsConnect(const AdsPath& path, const std::u16string* user, const std::u16string* password, uint32_t flags,
                        std::shared_ptr<AdsConnection>& out) {
  auto conn = std::make_shared<AdsConnection>();
  conn->host = path.host;
  conn->port = path.port;
  // Both parts are needed; a user without a password, or the reverse, is treated as no credentials
  // and goes the ticket way.
  const bool credentials = user != nullptr && password != nullptr;
  // TLS from the first byte, chosen by the flag but only along with credentials; without them the
  // flag has no effect on the URL. A password without the flag is protected by StartTLS further
  // down instead.
  const bool implicit = credentials && (flags & kUseSsl) != 0;
  std::string url;
  if (!path.host.empty()) {
    std::string host = path.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    url = std::string(implicit ? "ldaps://" : "ldap://") + host + (path.port != 0 ? ":" + std::to_string(path.port) : "");
  }
  if (!ldapApi().loaded) return adsFail(com::hresultFromWin32(kErrorDsServerDown), ldapMissingText(0));
  LDAP* ld = nullptr;
  // An empty URL is passed as null, which makes libldap use the default server of its own
  // configuration. No network traffic takes place yet.
  if (ldapApi().ldap_initialize(&ld, url.empty() ? nullptr : url.c_str()) != LDAP_SUCCESS || ld == nullptr)
    return adsFail(kBadPathname, "The server name cannot be used.");
  // Ownership passes to the connection right away, so each early return below closes the handle
  // through its destructor.
  conn->ld = ld;
  int version = LDAP_VERSION3;
  ldapApi().ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // The library would otherwise follow referrals to other servers by itself, over connections that
  // have not gone through the bind made here.
  ldapApi().ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval tv{kAdsTimeoutSeconds, 0};
  ldapApi().ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldapApi().ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  // Lets the environment name the file of trusted certificate authorities; when the variable is
  // unset or empty, the library's own setting stays in force.
  if (auto ca = plat::getEnv("LDAPTLS_CACERT"); ca && !ca->empty()) ldapApi().ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca->c_str());
  // The server must present a certificate that verifies, otherwise the TLS handshake fails.
  int require = LDAP_OPT_X_TLS_DEMAND;
  ldapApi().ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  // Must come after the two TLS options above: it builds a new TLS context for this handle, and
  // the context takes the options as they stand at that moment. The 0 asks for a client context,
  // not a server one.
  int server = 0;
  ldapApi().ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server);
  // The limit belongs to the socket buffer of this handle, so it is set through liblber. If the
  // buffer cannot be had, the connection goes on with the library's default limit.
  Sockbuf* sb = nullptr;
  if (ldapApi().ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb != nullptr) {
    ber_len_t max = kAdsMaxIncoming;
    ldapApi().ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max);
  }
  // Opens the connection now, so an unreachable server is reported here as such and not later as a
  // failed search or bind.
  int rc = ldapApi().ldap_connect(ld);
  if (rc != LDAP_SUCCESS) return adsLdapFail(rc, nullptr);
  if (!credentials) {
    com::HRESULT code = adsBindWithTicket(*conn);
    if (com::failed(code)) return code;
  } else {
    // Kerberos goes first because the password then does not travel to the directory server. An
    // empty password skips it and is turned down below.
    if ((flags & kSecureAuthentication) != 0 && !password->empty()) {
      com::HRESULT failure = com::kOk;
      const AdsKerberos kerberos = adsKerberosLogon(*conn, com::toUtf8(*user), com::toUtf8(*password), failure);
      if (kerberos == AdsKerberos::kRefused) return failure;
      if (kerberos == AdsKerberos::kBound) {
        out = std::move(conn);
        return com::kOk;
      }
    }
    if (!implicit) {
      // A password goes over TLS only.
      rc = ldapApi().ldap_start_tls_s(ld, nullptr, nullptr);
      if (rc != LDAP_SUCCESS)
        return adsFail(com::hresultFromWin32(kErrorDsConfidentialityRequired),
                       "The session cannot be protected by TLS, so the password is not sent.");
    }
    // Reached with TLS active in both cases: by the ldaps URL or by the StartTLS call that has
    // just succeeded.
    conn->tls = true;
    const std::string name = com::toUtf8(*user);
    const std::string secret = com::toUtf8(*password);
    // LDAP defines a simple bind with a name and an empty password as unauthenticated, and a
    // server may answer it with success. Without this test such a logon would look as if the
    // password had been verified.
    if (secret.empty())
      return adsFail(com::hresultFromWin32(kErrorLogonFailure), "An empty password is no credential.");
    // A name that contains an equals sign is taken as the DN itself and is not looked up.
    std::string dn = name;
    if (name.find('=') == std::string::npos) {
      // DOMAIN\NAME, NAME@REALM or NAME: the entry that holds it.
      std::string account = name;
      const size_t slash = account.find('\\');
      if (slash != std::string::npos) account = account.substr(slash + 1);
      // The simple bind needs a DN, so the entry is looked up first on the connection that is not
      // yet bound. The root entry names the naming contexts that the loop below goes through.
      std::vector<AdsEntry> roots;
      char contexts[] = "namingContexts";
      char* rootAttrs[] = {contexts, nullptr};
      com::HRESULT code = conn->search("", LDAP_SCOPE_BASE, "(objectClass=*)", roots, rootAttrs);
      if (com::failed(code)) return code;
      dn.clear();
      const auto* ncs = roots.empty() ? nullptr : roots[0].find("namingContexts");
      const std::string filter = "(|(sAMAccountName=" + adsFilterValue(account) + ")(userPrincipalName=" +
                                 adsFilterValue(name) + "))";
      for (size_t i = 0; ncs != nullptr && i < ncs->size() && dn.empty(); ++i) {
        std::vector<AdsEntry> found;
        // The attribute name "1.1" asks for no attributes at all; the DN is the one thing needed
        // from the entry.
        char noAttrs[] = "1.1";
        char* attrs[] = {noAttrs, nullptr};
        // The limit of 2 suffices to see that a name is not unique. A context whose search fails,
        // or finds none or several, is passed over, and the loop stops at the first one with a
        // single match.
        if (com::succeeded(conn->search((*ncs)[i], LDAP_SCOPE_SUBTREE, filter, found, attrs, 2)) && found.size() == 1)
          dn = found[0].dn;
      }
      // Worded like a wrong password, so the answer does not tell whether the account exists.
      if (dn.empty()) return adsFail(com::hresultFromWin32(kErrorLogonFailure), "The user name or password is incorrect.");
    }
    // The structure wants a non-const pointer although the bind only reads from it. It points into
    // `secret`, which must stay alive until the call returns.
    berval cred{static_cast<ber_len_t>(secret.size()), const_cast<char*>(secret.data())};
    berval* serverCred = nullptr;
    rc = ldapApi().ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &serverCred);
    if (serverCred != nullptr) ldapApi().ber_bvfree(serverCred);
    if (rc != LDAP_SUCCESS) {
      char* text = nullptr;
      ldapApi().ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
      com::HRESULT code = adsLdapFail(rc, text);
      if (text != nullptr) ldapApi().ldap_memfree(text);
      return code;
    }
  }
  // `out` is assigned on success alone, so a caller does not receive a connection whose bind has
  // failed.
  out = std::move(conn);
  return com::kOk;
}

// ---- Values -------------------------------------------------------------------------------------

class AdsLargeInteger final : public com::LargeInteger {
 public:
  explicit AdsLargeInteger(int64_t value) : m_value(value) {}
  com::HRESULT getIDsOfNames(const std::u16string& name, uint32_t, int32_t& dispid) override {
    if (name == u"HighPart") dispid = 1;
    else if (name == u"LowPart") dispid = 2;
    else return com::kDispUnknownName;
    return com::kOk;
  }
  com::HRESULT invoke(int32_t dispid, uint32_t, uint16_t, com::DispParams&, com::Variant* result, com::ExcepInfo*) override {
    if (dispid != 1 && dispid != 2) return com::kDispMemberNotFound;
    int32_t v = 0;
    if (dispid == 1) getHighPart(v);
    else getLowPart(v);
    if (result != nullptr) *result = com::Variant::ofInt(com::VT_I4, v);
    return com::kOk;
  }
  com::HRESULT getHighPart(int32_t& out) override {
    // The shifts are done on the unsigned value, where they are defined for negative numbers too.
    // The value 0x00000001FFFFFFFF gives 1 here and -1 from getLowPart, so a caller who joins the
    // halves must treat the low one as unsigned.
    out = static_cast<int32_t>(static_cast<uint64_t>(m_value) >> 32);
    return com::kOk;
  }
  com::HRESULT getLowPart(int32_t& out) override {
    out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(m_value)));
    return com::kOk;
  }

 private:
  int64_t m_value;
};

bool adsParseInteger(std::string_view text, int64_t& out) {
  // Twenty characters are the longest valid input: a minus sign and 19 digits. A plus sign, blanks
  // and an empty string are refused.
  if (text.empty() || text.size() > 20) return false;
  size_t i = 0;
  bool negative = text[0] == '-';
  if (negative) i = 1;
  if (i >= text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t next = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // The first test notices that the multiplication wrapped: dividing by ten no longer gives back
    // the old value. It has to accompany the second, as a wrapped result may be small enough to
    // pass the limit. The negative limit is one higher, so "-9223372036854775808" is accepted and
    // the same digits without the sign are not.
    if (next / 10 != v || next > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return false;
    v = next;
  }
  // Negated while unsigned, because the magnitude of the smallest value does not fit into int64_t.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// One attribute value: the raw bytes from the server and the type number found by adsTypeOf. A
// getter answers for its matching number and returns kCantConvertDatatype for the others, so a
// caller asks getADsType first and then picks the getter.
class AdsValue final : public com::PropertyValue {
 public:
  AdsValue(int32_t type, std::string bytes) : m_type(type), m_bytes(std::move(bytes)) {}
  com::HRESULT getIDsOfNames(const std::u16string&, uint32_t, int32_t&) override { return com::kDispUnknownName; }
  com::HRESULT invoke(int32_t, uint32_t, uint16_t, com::DispParams&, com::Variant*, com::ExcepInfo*) override {
    return com::kDispMemberNotFound;
  }
  com::HRESULT getADsType(int32_t& out) override {
    out = m_type;
    return com::kOk;
  }
  com::HRESULT getDNString(std::u16string& out) override { return text(1, out); }
  com::HRESULT getCaseIgnoreString(std::u16string& out) override { return text(3, out); }
  com::HRESULT getBoolean(int32_t& out) override {
    if (m_type != 6) return kCantConvertDatatype;
    out = strcasecmp(m_bytes.c_str(), "TRUE") == 0 ? 1 : 0;
    return com::kOk;
  }
  com::HRESULT getInteger(int32_t& out) override {
    int64_t v = 0;
    // The type alone is not enough: the text must parse completely and fit into 32 bits.
    // AdsObject::get gives larger numbers type 10, so they are served by getLargeInteger.
    if (m_type != 7 || !adsParseInteger(m_bytes, v) || v < INT32_MIN || v > INT32_MAX) return kCantConvertDatatype;
    out = static_cast<int32_t>(v);
    return com::kOk;
  }
  com::HRESULT getOctetString(com::Variant& out) override {
    // Both of these types are handed out as plain bytes; telling them apart is left to the caller
    // through getADsType.
    if (m_type != 8 && m_type != 25) return kCantConvertDatatype;
    auto array = com::SafeArray::vector(com::VT_UI1, static_cast<uint32_t>(m_bytes.size()));
    array->bytes.assign(m_bytes.begin(), m_bytes.end());
    out = com::Variant::ofArray(std::move(array));
    // The array is marked as one of bytes, so that a script sees binary data and not a list of
    // variants.
    out.vt = com::VT_ARRAY | com::VT_UI1;
    return com::kOk;
  }
  com::HRESULT getUTCTime(double& out) override {
    if (m_type != 9 || !parseDirectoryTime(m_bytes, out)) return kCantConvertDatatype;
    return com::kOk;
  }
  com::HRESULT getLargeInteger(com::Ref<com::Dispatch>& out) override {
    int64_t v = 0;
    if (m_type != 10 || !adsParseInteger(m_bytes, v)) return kCantConvertDatatype;
    out = com::Ref<com::Dispatch>(new AdsLargeInteger(v));
    return com::kOk;
  }

 private:
  com::HRESULT text(int32_t type, std::u16string& out) {
    if (m_type != type) return kCantConvertDatatype;
    out = sanitizedText(m_bytes);
    return com::kOk;
  }
  int32_t m_type;
  std::string m_bytes;
};

// ---- Variants in and out --------------------------------------------------------------------------

bool adsVariantText(const com::Variant& v, std::string& out) {
  switch (v.vt) {
    // Gives the textual form in which LDAP transmits values: text as UTF-8, integers in decimal,
    // Booleans as the words TRUE and FALSE. The remaining variant types are refused, which the
    // callers report as a type mismatch.
    case com::VT_BSTR: out = com::toUtf8(v.text); return true;
    case com::VT_I1: case com::VT_I2: case com::VT_I4: case com::VT_I8: case com::VT_INT:
    case com::VT_UI1: case com::VT_UI2: case com::VT_UI4: case com::VT_UI8: case com::VT_UINT:
      out = std::to_string(v.integer);
      return true;
    case com::VT_BOOL: out = v.integer != 0 ? "TRUE" : "FALSE"; return true;
    default: return false;
  }
}

//! The values of a VARIANT given to Put: one value, an array of them, or a byte array.
bool adsVariantValues(const com::Variant& v, std::vector<std::string>& out) {
  if ((v.vt & com::VT_ARRAY) != 0 && v.array) {
    // A byte array is a single binary value, not a list of numbers, so its bytes are taken over
    // whole.
    if (v.array->elementType == com::VT_UI1 || v.array->elementType == com::VT_I1) {
      out.emplace_back(v.array->bytes.begin(), v.array->bytes.end());
      return true;
    }
    for (const com::Variant& e : v.array->elements) {
      std::string text;
      // One element that cannot be converted rejects the whole array. `out` may hold the earlier
      // elements by then, so the caller has to discard it.
      if (!adsVariantText(e, text)) return false;
      out.push_back(std::move(text));
    }
    return true;
  }
  // An empty variant succeeds with no values. In a replace or delete operation that stands for
  // removing the whole attribute.
  if (v.vt == com::VT_EMPTY) return true;
  std::string text;
  if (!adsVariantText(v, text)) return false;
  out.push_back(std::move(text));
  return true;
}

// ---- Directory objects ------------------------------------------------------------------------

class AdsObject;
com::Ref<com::Dispatch> adsMakeObject(std::shared_ptr<AdsConnection> conn, AdsEntry entry);

//! The objects of a one-level paged search, or of a list of DNs, as IEnumVARIANT.
class AdsEnum final : public com::EnumVariant {
 public:
  // The two constructors choose the mode: with a base DN the children are fetched page by page,
  // with a list of DNs each object is read when its turn comes. Neither contacts the server before
  // the first next or skip.
  AdsEnum(std::shared_ptr<AdsConnection> conn, std::string base) : m_conn(std::move(conn)), m_base(std::move(base)) {}
  AdsEnum(std::shared_ptr<AdsConnection> conn, std::vector<std::string> dns)
      : m_conn(std::move(conn)), m_dns(std::move(dns)), m_list(true) {}

  com::HRESULT next(uint32_t count, com::Variant* out, uint32_t* fetched) override {
    com::setErrorInfo(std::nullopt);
    uint32_t n = 0;
    while (n < count) {
      AdsEntry entry;
      bool have = false;
      // take releases the connection's lock before the object is made, so a long enumeration lets
      // other users of the connection in between two elements.
      com::HRESULT code = take(entry, have);
      if (com::failed(code)) {
        // Elements already written to `out` before the failure remain there, and `fetched` tells
        // the caller how many to release.
        if (fetched != nullptr) *fetched = n;
        return code;
      }
      if (!have) break;
      com::Ref<com::Dispatch> object = adsMakeObject(m_conn, std::move(entry));
      out[n++] = com::Variant::ofObject(com::VT_DISPATCH, object.get());
    }
    if (fetched != nullptr) *fetched = n;
    // kFalse reports fewer elements than requested, which is how the end is recognized; asking for
    // 0 gives kOk.
    return n == count ? com::kOk : com::kFalse;
  }
  // Skipped elements are fetched like the others; in list mode each one costs a read from the
  // server.
  com::HRESULT skip(uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) {
      AdsEntry entry;
      bool have = false;
      com::HRESULT code = take(entry, have);
      if (com::failed(code)) return code;
      if (!have) return com::kFalse;
    }
    return com::kOk;
  }
  com::HRESULT reset() override {
    // Returns to the start without touching the server. In paged mode the next take runs a new
    // search and so sees the children as they are then; in list mode the same DNs are read again.
    m_at = 0;
    m_page.clear();
    m_cookie.clear();
    m_started = false;
    m_done = false;
    return com::kOk;
  }

 private:
  com::HRESULT take(AdsEntry& entry, bool& have) {
    std::lock_guard<std::mutex> guard(m_conn->lock);
    if (m_list) {
      if (m_at >= m_dns.size()) return com::kOk;
      // The position moves on before the result is known. If an object cannot be read, that call
      // fails and the following one continues with the next DN instead of failing on the same one
      // for good.
      com::HRESULT code = m_conn->read(m_dns[m_at++], entry);
      have = com::succeeded(code);
      return code;
    }
    // A loop, not a single test, because a server may send an empty page along with a cookie for
    // more. It ends when a page has entries, a request fails or no cookie is left.
    while (m_at >= m_page.size()) {
      if (m_done) return com::kOk;
      com::HRESULT code = fetchPage();
      if (com::failed(code)) return code;
    }
    entry = std::move(m_page[m_at++]);
    have = true;
    return com::kOk;
  }

  com::HRESULT fetchPage() {
    // Invalidates the former page and puts the position at its start, so that m_at and m_page
    // agree even when the request below fails.
    m_page.clear();
    m_at = 0;
    LDAP* ld = m_conn->ld;
    berval cookie{static_cast<ber_len_t>(m_cookie.size()), const_cast<char*>(m_cookie.data())};
    LDAPControl* page = nullptr;
    // The first request goes without a cookie; the later ones return the one from the previous
    // page, by which the server knows where to continue.
    int rc = ldapApi().ldap_create_page_control(ld, kAdsPageSize, m_started ? &cookie : nullptr, 0, &page);
    if (rc != LDAP_SUCCESS) return adsLdapFail(rc, nullptr);
    m_started = true;
    LDAPControl* controls[] = {page, nullptr};
    timeval tv{kAdsTimeoutSeconds, 0};
    AdsMessage res;
    rc = ldapApi().ldap_search_ext_s(ld, m_base.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, controls, nullptr, &tv, 0,
                           &res.m);
    ldapApi().ldap_control_free(page);
    if (rc != LDAP_SUCCESS) {
      // Ends the enumeration: after the error has been reported once, further calls find no more
      // elements instead of repeating a search whose cookie may be void.
      m_done = true;
      char* text = nullptr;
      ldapApi().ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
      com::HRESULT code = adsLdapFail(rc, text);
      if (text != nullptr) ldapApi().ldap_memfree(text);
      return code;
    }
    for (LDAPMessage* m = ldapApi().ldap_first_entry(ld, res.m); m != nullptr; m = ldapApi().ldap_next_entry(ld, m)) {
      m_page.emplace_back();
      adsTakeEntry(ld, m, m_page.back());
    }
    m_cookie.clear();
    LDAPMessage* final = nullptr;
    // The cookie comes with the message that closes the search, not with the entries, so the whole
    // chain is walked to find it.
    for (LDAPMessage* m = ldapApi().ldap_first_message(ld, res.m); m != nullptr; m = ldapApi().ldap_next_message(ld, m))
      if (ldapApi().ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) final = m;
    LDAPControl** serverControls = nullptr;
    int err = 0;
    if (final != nullptr && ldapApi().ldap_parse_result(ld, final, &err, nullptr, nullptr, nullptr, &serverControls, 0) == LDAP_SUCCESS &&
        serverControls != nullptr) {
      if (LDAPControl* pc = ldapApi().ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, serverControls, nullptr)) {
        berval next{0, nullptr};
        ber_int_t estimate = 0;
        if (ldapApi().ldap_parse_pageresponse_control(ld, pc, &estimate, &next) == LDAP_SUCCESS && next.bv_val != nullptr) {
          // Copied into a string by length, since a cookie is opaque binary data, and then the
          // library's own copy is freed.
          m_cookie.assign(next.bv_val, next.bv_len);
          ldapApi().ber_memfree(next.bv_val);
        }
      }
      ldapApi().ldap_controls_free(serverControls);
    }
    // An empty cookie is the protocol's mark for the last page. A server that does not send the
    // control at all leaves the cookie empty too, so its single answer is treated as complete.
    m_done = m_cookie.empty();
    return com::kOk;
  }

  std::shared_ptr<AdsConnection> m_conn;
  std::string m_base;
  std::vector<std::string> m_dns;
  bool m_list = false;
  std::vector<AdsEntry> m_page;
  size_t m_at = 0;
  std::string m_cookie;
  bool m_started = false;
  bool m_done = false;
};

enum AdsDispid : int32_t {
  kDispName = 1, kDispClass, kDispGuid, kDispPath, kDispParent, kDispSchema,
  kDispGet, kDispGetEx, kDispGetInfo, kDispGetInfoEx, kDispPut, kDispPutEx, kDispSetInfo,
  // The attributes of an object are numbered from here on, in the order in which they were first
  // asked for. The fixed members above must stay below this value, as invoke tells the two groups
  // apart by it.
  kDispFirstAttribute = 1000,
};

struct AdsDispName {
  const char16_t* name;
  int32_t dispid;
};
constexpr AdsDispName kAdsDispNames[] = {
    {u"Name", kDispName},     {u"Class", kDispClass},       {u"GUID", kDispGuid},         {u"ADsPath", kDispPath},
    {u"Parent", kDispParent}, {u"Schema", kDispSchema},     {u"Get", kDispGet},           {u"GetEx", kDispGetEx},
    {u"GetInfo", kDispGetInfo}, {u"GetInfoEx", kDispGetInfoEx}, {u"Put", kDispPut},     {u"PutEx", kDispPutEx},
    {u"SetInfo", kDispSetInfo},
};

// Compares without regard to ASCII case, as scripts may spell member names in either. Both strings
// have to end at the same place, so "Get" does not match "GetEx".
bool adsSameName(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return i == a.size() && b[i] == 0;
}

// One directory object as scripts see it: a cached entry, a queue of changes and the shared
// connection. Reads are served from the cache where possible, changes wait in the queue until
// SetInfo. `m_lock` guards the object's own state and is taken before the connection's lock; the
// reverse order could deadlock with another thread.
class AdsObject final : public com::Dispatch {
 public:
  AdsObject(std::shared_ptr<AdsConnection> conn, AdsEntry entry) : m_conn(std::move(conn)), m_entry(std::move(entry)) {}

  com::HRESULT queryInterface(const com::Guid& iid, void** out) override;

  com::HRESULT getIDsOfNames(const std::u16string& name, uint32_t, int32_t& dispid) override {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const AdsDispName& n : kAdsDispNames)
      if (adsSameName(name, n.name)) {
        dispid = n.dispid;
        return com::kOk;
      }
    // Any other name is an attribute of the object.
    const std::string attribute = com::toUtf8(name);
    // A bound on the name's length, like the one on their number further down: a script that
    // invents names cannot make the table grow without limit.
    if (attribute.empty() || attribute.size() > 256) return com::kDispUnknownName;
    for (size_t i = 0; i < m_names.size(); ++i)
      if (strcasecmp(m_names[i].c_str(), attribute.c_str()) == 0) {
        // An attribute asked for before keeps its number. Names are not removed from the table, so
        // a dispid stays valid for the object's lifetime. The third new name, for example, gets
        // 1002.
        dispid = kDispFirstAttribute + static_cast<int32_t>(i);
        return com::kOk;
      }
    if (m_names.size() >= 4096) return com::kDispUnknownName;
    // The name is accepted without checking that the object has such an attribute; reading it is
    // what reports a missing one.
    m_names.push_back(attribute);
    dispid = kDispFirstAttribute + static_cast<int32_t>(m_names.size() - 1);
    return com::kOk;
  }

  com::HRESULT invoke(int32_t dispid, uint32_t, uint16_t flags, com::DispParams& params, com::Variant* result,
                      com::ExcepInfo*) override {
    com::setErrorInfo(std::nullopt);  // only this call's failure may leave a text
    // One object may be reached from several script threads; the connection's lock comes after.
    std::lock_guard<std::mutex> guard(m_lock);
    com::Variant scratch;
    // Gives the branches below a place to write to when the caller passed no result.
    com::Variant& out = result != nullptr ? *result : scratch;
    auto arg = [&](uint32_t k) -> const com::Variant* {  // k-th argument from the left
      // COM passes arguments in reverse. With two of them, arg(0) is args[1] and arg(1) is
      // args[0]; an index beyond the count gives null, so the count is checked before
      // dereferencing.
      return k < params.argCount ? &params.args[params.argCount - 1 - k] : nullptr;
    };
    if (dispid >= kDispFirstAttribute) {
      const size_t i = static_cast<size_t>(dispid - kDispFirstAttribute);
      if (i >= m_names.size()) return com::kDispMemberNotFound;
      if ((flags & com::kDispatchPropertyPut) != 0) {
        if (params.argCount != 1) return com::kDispBadParamCount;
        // Assigning to an attribute replaces its values, and like Put it takes effect on the
        // server at SetInfo.
        return put(m_names[i], *arg(0), LDAP_MOD_REPLACE);
      }
      return get(m_names[i], false, out);
    }
    switch (dispid) {
      case kDispName: out = com::Variant::ofText(sanitizedText(rdn())); return com::kOk;
      case kDispClass: out = com::Variant::ofText(sanitizedText(objectClass())); return com::kOk;
      case kDispGuid: out = com::Variant::ofText(sanitizedText(guid())); return com::kOk;
      case kDispPath: out = com::Variant::ofText(sanitizedText(m_conn->pathOf(m_entry.dn))); return com::kOk;
      case kDispParent: out = com::Variant::ofText(sanitizedText(m_conn->pathOf(parentDn()))); return com::kOk;
      case kDispSchema:
        out = com::Variant::ofText(sanitizedText(m_conn->pathOf("") + (m_conn->host.empty() ? "" : "/") + "schema/" + objectClass()));
        return com::kOk;
      case kDispGet:
      case kDispGetEx: {
        std::string name;
        if (params.argCount != 1 || !adsVariantText(*arg(0), name)) return com::kDispTypeMismatch;
        return get(name, dispid == kDispGetEx, out);
      }
      case kDispGetInfo:
      case kDispGetInfoEx: {
        std::lock_guard<std::mutex> guard(m_conn->lock);
        AdsEntry fresh;
        com::HRESULT code = m_conn->read(m_entry.dn, fresh);
        // The cache is replaced after a successful read only, so a failing refresh keeps the old
        // values. Queued changes are not touched, and they do not show in the cache either.
        if (com::succeeded(code)) m_entry = std::move(fresh);
        return code;
      }
      case kDispPut: {
        std::string name;
        if (params.argCount != 2 || !adsVariantText(*arg(0), name)) return com::kDispTypeMismatch;
        return put(name, *arg(1), LDAP_MOD_REPLACE);
      }
      case kDispPutEx: {
        // ADS_PROPERTY_CLEAR 1, UPDATE 2, APPEND 3, DELETE 4.
        std::string name;
        if (params.argCount != 3 || !adsVariantText(*arg(1), name)) return com::kDispTypeMismatch;
        const int64_t control = arg(0)->integer;
        const int op = control == 1 ? LDAP_MOD_DELETE : control == 2 ? LDAP_MOD_REPLACE : control == 3 ? LDAP_MOD_ADD
                       : control == 4 ? LDAP_MOD_DELETE : -1;
        if (op < 0) return com::kInvalidArg;
        com::Variant none;
        // For control 1 the script's value is ignored and an empty variant is used: a delete
        // without values removes the whole attribute, while control 4 deletes just the values
        // given.
        return put(name, control == 1 ? none : *arg(2), op);
      }
      case kDispSetInfo: return setInfo();
      default: return com::kDispMemberNotFound;
    }
  }

  std::string dn() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entry.dn;
  }
  // Returns a copy taken under the lock, so an enumerator working through it is not disturbed when
  // the object is refreshed meanwhile. An object without the attribute gives an empty list.
  std::vector<std::string> members() {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto* values = m_entry.find("member");
    return values != nullptr ? *values : std::vector<std::string>();
  }
  const std::shared_ptr<AdsConnection>& connection() const { return m_conn; }
  bool isGroup() {
    std::lock_guard<std::mutex> guard(m_lock);
    // The attribute itself is the quick sign; the class is looked at as well because a group
    // without members has no member attribute.
    if (m_entry.find("member") != nullptr) return true;
    if (const auto* classes = m_entry.find("objectClass"))
      for (const std::string& c : *classes)
        if (strcasecmp(c.c_str(), "group") == 0 || strcasecmp(c.c_str(), "groupOfNames") == 0) return true;
    return false;
  }

 private:
  std::string rdn() const {
    LDAPDN parsed = nullptr;
    std::string out;
    // Left to the library because the first component may contain escaped commas. An empty or
    // unparsable DN gives an empty name.
    if (ldapApi().ldap_str2dn(m_entry.dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && parsed != nullptr && parsed[0] != nullptr) {
      char* text = nullptr;
      if (ldapApi().ldap_rdn2str(parsed[0], &text, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && text != nullptr) {
        out = text;
        ldapApi().ldap_memfree(text);
      }
    }
    if (parsed != nullptr) ldapApi().ldap_dnfree(parsed);
    return out;
  }
  std::string parentDn() const {
    const std::string& dn = m_entry.dn;
    // Finds the first comma that is not escaped: the parent of "CN=a\,b,OU=Staff" is "OU=Staff". A
    // DN of one component has no such comma and gives an empty parent.
    for (size_t i = 0; i < dn.size(); ++i) {
      if (dn[i] == '\\') {
        ++i;
        continue;
      }
      if (dn[i] == ',') return dn.substr(i + 1);
    }
    return {};
  }
  std::string objectClass() const {
    const auto* classes = m_entry.find("objectClass");
    if (classes == nullptr || classes->empty()) return {};
    // The narrowest class comes last, as servers keep the order they were given.
    for (auto it = classes->rbegin(); it != classes->rend(); ++it)
      if (strcasecmp(it->c_str(), "top") != 0 && strcasecmp(it->c_str(), "extensibleObject") != 0) return *it;
    return classes->back();
  }
  std::string guid() const {
    const auto* g = m_entry.find("objectGUID");
    if (g == nullptr) g = m_entry.find("entryUUID");
    if (g == nullptr || g->empty()) return {};
    const std::string& v = (*g)[0];
    // Sixteen bytes are the binary form and are written as 32 hex digits in stored order, without
    // the field swapping that adsGuidText does. Other lengths, such as the textual entryUUID, pass
    // unchanged.
    if (v.size() != 16) return v;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : v) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  }

  com::HRESULT get(const std::string& name, bool always, com::Variant& out) {
    // The cache comes first, so repeated reads cost no round trip and show the state of the last
    // load.
    const std::vector<std::string>* values = m_entry.find(name);
    if (values == nullptr || values->empty()) {
      // Operational attributes come only when asked for.
      if (m_entry.find(name) == nullptr) {
        std::lock_guard<std::mutex> guard(m_conn->lock);
        std::vector<AdsEntry> found;
        std::string asked = name;
        char* attrs[] = {asked.data(), nullptr};
        if (com::succeeded(m_conn->search(m_entry.dn, LDAP_SCOPE_BASE, "(objectClass=*)", found, attrs)) && !found.empty())
          for (auto& a : found[0].attrs) m_entry.attrs.push_back(std::move(a));
      }
      // Looked up anew: the push_back above may have moved the list, which would leave an older
      // pointer dangling.
      values = m_entry.find(name);
      if (values == nullptr || values->empty())
        return adsFail(kPropertyNotFound, "The directory property cannot be found in the cache.");
    }
    int32_t type;
    {
      // typeOf reads the shared syntax map and may search for the schema at its first use; both
      // need the connection's lock.
      std::lock_guard<std::mutex> guard(m_conn->lock);
      type = m_conn->typeOf(name);
    }
    auto valueOf = [&](const std::string& bytes) {
      int32_t t = type;
      int64_t number = 0;
      // The schema's integer syntax has no upper bound, yet type 7 is read as 32 bits. 5000000000
      // is therefore passed on as type 10, which getLargeInteger can return.
      if (t == 7 && adsParseInteger(bytes, number) && (number < INT32_MIN || number > INT32_MAX)) t = 10;
      if (t == 3 && !adsValidUtf8(bytes)) t = 8;  // bytes a string syntax cannot hold
      com::Ref<com::Dispatch> v(new AdsValue(t, bytes));
      return com::Variant::ofObject(com::VT_DISPATCH, v.get());
    };
    // A single value is returned bare, several as an array. GetEx passes `always`, so its caller
    // gets an array even for one value and needs no case distinction.
    if (values->size() == 1 && !always) {
      out = valueOf((*values)[0]);
      return com::kOk;
    }
    auto array = com::SafeArray::vector(com::VT_VARIANT, static_cast<uint32_t>(values->size()));
    for (size_t i = 0; i < values->size(); ++i) array->elements[i] = valueOf((*values)[i]);
    out = com::Variant::ofArray(std::move(array));
    out.vt = com::VT_ARRAY | com::VT_VARIANT;
    return com::kOk;
  }

  // Converts the values now, so a wrong type is reported at the assignment, and queues them
  // without contacting the server. Several changes to one attribute are kept apart and are sent in
  // the order they were made.
  com::HRESULT put(const std::string& name, const com::Variant& value, int op) {
    std::vector<std::string> values;
    if (!adsVariantValues(value, values)) return com::kDispTypeMismatch;
    m_pending.push_back({name, op, std::move(values)});
    return com::kOk;
  }

  com::HRESULT setInfo() {
    if (m_pending.empty()) return com::kOk;
    // The outer vectors get their full size at the start, because the structures passed to libldap
    // point into them and must not move while the list is being built.
    std::vector<LDAPMod> mods(m_pending.size());
    std::vector<std::vector<berval>> storage(m_pending.size());
    std::vector<std::vector<berval*>> pointers(m_pending.size());
    std::vector<LDAPMod*> list;
    for (size_t i = 0; i < m_pending.size(); ++i) {
      for (const std::string& v : m_pending[i].values)
        storage[i].push_back({static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
      // A second pass, after `storage[i]` is complete: taking addresses while it still grew would
      // leave pointers to freed memory.
      for (berval& b : storage[i]) pointers[i].push_back(&b);
      // libldap finds the end of the values by this null; a change without values consists of it
      // alone.
      pointers[i].push_back(nullptr);
      // The flag makes the library read mod_bvalues, with explicit lengths, and not the C strings
      // of the same union. Binary values depend on it.
      mods[i].mod_op = m_pending[i].op | LDAP_MOD_BVALUES;
      mods[i].mod_type = const_cast<char*>(m_pending[i].name.c_str());
      mods[i].mod_bvalues = pointers[i].data();
      list.push_back(&mods[i]);
    }
    list.push_back(nullptr);
    std::lock_guard<std::mutex> guard(m_conn->lock);
    // All queued changes go out in a single request, which LDAP applies as a whole or not at all.
    // On failure the queue is kept, so a later SetInfo sends it again.
    int rc = ldapApi().ldap_modify_ext_s(m_conn->ld, m_entry.dn.c_str(), list.data(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      char* text = nullptr;
      ldapApi().ldap_get_option(m_conn->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
      com::HRESULT code = adsLdapFail(rc, text);
      if (text != nullptr) ldapApi().ldap_memfree(text);
      return code;
    }
    m_pending.clear();
    AdsEntry fresh;
    // Reads the entry back, because the server may have normalized or added values. If the reading
    // fails the old cache stays, but the result is still success, as the change itself was made.
    if (com::succeeded(m_conn->read(m_entry.dn, fresh))) m_entry = std::move(fresh);
    return com::kOk;
  }

  struct Pending {
    std::string name;
    int op;
    std::vector<std::string> values;
  };
  std::mutex m_lock;
  std::shared_ptr<AdsConnection> m_conn;
  AdsEntry m_entry;
  std::vector<std::string> m_names;  //!< attribute names bound to dispids
  std::vector<Pending> m_pending;
};

//! IADsContainer or IADsMembers of one object.
class AdsTearOff final : public Enumerable {
 public:
  AdsTearOff(AdsObject* owner, bool members) : m_owner(owner), m_members(members) {}
  com::HRESULT queryInterface(const com::Guid& iid, void** out) override {
    if (iid == (m_members ? kIidADsMembers : kIidADsContainer)) {
      addRef();
      *out = this;
      return com::kOk;
    }
    return m_owner->queryInterface(iid, out);
  }
  com::HRESULT getIDsOfNames(const std::u16string& name, uint32_t, int32_t& dispid) override {
    // One member name is known here, the one that a For Each loop of a script asks for.
    if (!adsSameName(name, u"_NewEnum")) return com::kDispUnknownName;
    dispid = com::kDispidNewEnum;
    return com::kOk;
  }
  com::HRESULT invoke(int32_t dispid, uint32_t, uint16_t, com::DispParams&, com::Variant* result, com::ExcepInfo*) override {
    if (dispid != com::kDispidNewEnum) return com::kDispMemberNotFound;
    com::Ref<com::Unknown> e;
    com::HRESULT code = getNewEnum(e);
    if (com::succeeded(code) && result != nullptr) *result = com::Variant::ofObject(com::VT_UNKNOWN, e.get());
    return code;
  }
  com::HRESULT getNewEnum(com::Ref<com::Unknown>& out) override {
    if (!m_members) {
      // The children are found by a search that starts with the enumerator's first element; the
      // members come from the list copied at this moment.
      out = com::Ref<com::Unknown>(new AdsEnum(m_owner->connection(), m_owner->dn()));
      return com::kOk;
    }
    out = com::Ref<com::Unknown>(new AdsEnum(m_owner->connection(), m_owner->members()));
    return com::kOk;
  }

 private:
  com::Ref<AdsObject> m_owner;
  bool m_members;
};

com::HRESULT AdsObject::queryInterface(const com::Guid& iid, void** out) {
  *out = nullptr;
  if (iid == kIidADs) return com::Dispatch::queryInterface(com::kIidDispatch, out);
  // Container support is offered for every object without asking the server; one without children
  // simply enumerates nothing. The members interface is restricted to groups, so a failing query
  // tells a script that the object is none.
  if (iid == kIidADsContainer || (iid == kIidADsMembers && isGroup())) {
    auto* tearOff = new AdsTearOff(this, iid == kIidADsMembers);
    // This is the reference the caller receives and has to release.
    tearOff->addRef();
    *out = static_cast<Enumerable*>(tearOff);
    return com::kOk;
  }
  return com::Dispatch::queryInterface(iid, out);
}

com::Ref<com::Dispatch> adsMakeObject(std::shared_ptr<AdsConnection> conn, AdsEntry entry) {
  return com::Ref<com::Dispatch>(new AdsObject(std::move(conn), std::move(entry)));
}

// ---- Name translation ---------------------------------------------------------------------------

std::string adsGuidText(const std::string& bytes) {
  if (bytes.size() != 16) return {};
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  char out[40];
  // The first three fields are stored with the low byte first, so they are printed in reverse, the
  // other eight bytes in order. Bytes 33 22 11 00 55 44 77 66 88 99 and so on start the text
  // "{00112233-4455-6677-8899-". The result has 38 characters and fits the buffer with its
  // terminator.
  std::snprintf(out, sizeof out, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[3], b[2], b[1], b[0],
                b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

bool adsGuidBytes(std::string_view text, std::string& out) {
  // The form adsGuidText produces: braces around 32 hex digits and four hyphens, 38 characters
  // together. The digits are counted after the hyphens are dropped.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  std::string hex;
  for (size_t i = 1; i + 1 < text.size(); ++i)
    if (text[i] != '-') hex += text[i];
  if (hex.size() != 32) return false;
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[2 * static_cast<size_t>(i)]), lo = nibble(hex[2 * static_cast<size_t>(i) + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // The same rearrangement as in adsGuidText. It swaps bytes within fields, so applying it twice
  // gives back the original order and one table serves both directions.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  out.clear();
  for (int i = 0; i < 16; ++i) out += static_cast<char>(b[order[i]]);
  return true;
}

std::string adsBinaryFilter(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Escapes each byte, printable ones included, so binary values can stand in a filter: the bytes
  // 01 41 become "\01\41".
  for (unsigned char c : bytes) {
    out += '\\';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string adsDomainDn(std::string_view domain) {
  std::string out;
  size_t start = 0;
  // Turns "example.com" into "DC=example,DC=com". The comparison allows start to equal the length,
  // so the last label is handled like the others; empty labels, as after a trailing dot, are left
  // out.
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    if (dot > start) {
      if (!out.empty()) out += ",";
      out += "DC=" + std::string(domain.substr(start, dot - start));
    }
    start = dot + 1;
  }
  return out;
}

// Translates names in two steps: init or initEx connects and finds the search base, set looks up
// one entry, and get renders that entry in the wanted form, as often as needed. `m_lock` is held
// through each public call; the connection's lock is taken inside it, for the stretches that use
// the server.
class AdsTranslator final : public NameTranslate {
 public:
  com::HRESULT getIDsOfNames(const std::u16string&, uint32_t, int32_t&) override { return com::kDispUnknownName; }
  com::HRESULT invoke(int32_t, uint32_t, uint16_t, com::DispParams&, com::Variant*, com::ExcepInfo*) override {
    return com::kDispMemberNotFound;
  }

  com::HRESULT init(int32_t type, const std::u16string& path) override {
    std::lock_guard<std::mutex> own(m_lock);
    return start(type, path, nullptr, nullptr, nullptr);
  }
  com::HRESULT initEx(int32_t type, const std::u16string& path, const std::u16string& user, const std::u16string& domain,
                      const std::u16string& password) override {
    std::lock_guard<std::mutex> own(m_lock);
    return start(type, path, &user, &domain, &password);
  }

  com::HRESULT set(int32_t type, const std::u16string& name) override {
    com::setErrorInfo(std::nullopt);
    std::lock_guard<std::mutex> own(m_lock);
    if (!m_conn) return adsFail(kObjectUnbound, "The name translator has not been initialized.");
    // The checks from here to the search do not alter the stored entry. A set that fails leaves
    // the result of the previous successful one available to get.
    const std::string text = com::toUtf8(name);
    if (text.empty() || text.size() > 4096) return adsFail(com::hresultFromWin32(kErrorDsNameNotFound), "Name translation: Could not find the name or insufficient right to see name.");
    // Type 8 leaves the form open, so it is replaced by a guess before the switch, which has no
    // case for it.
    if (type == 8) type = guessType(text);
    std::string filter, base = m_context;
    int scope = LDAP_SCOPE_SUBTREE;
    switch (type) {
      case 1: base = text; scope = LDAP_SCOPE_BASE; filter = "(objectClass=*)"; break;
      case 2:
      case 10: {
        std::string dn;
        // Takes and releases the connection's lock on its own, as contextOfNetbios does. That is
        // why this method locks after the switch: the mutex is not recursive, and locking earlier
        // would block the thread on itself.
        com::HRESULT code = canonicalToDn(text, type == 10, dn);
        if (com::failed(code)) return code;
        base = dn;
        scope = LDAP_SCOPE_BASE;
        filter = "(objectClass=*)";
        break;
      }
      case 3: {
        const size_t slash = text.find('\\');
        if (slash == std::string::npos) return notFound();
        std::string nc;
        com::HRESULT code = contextOfNetbios(text.substr(0, slash), nc);
        if (com::failed(code)) return code;
        // Narrows the search to the domain that was named, since the same account name may exist
        // in another domain.
        base = nc;
        filter = "(sAMAccountName=" + adsFilterValue(text.substr(slash + 1)) + ")";
        break;
      }
      case 4: filter = "(displayName=" + adsFilterValue(text) + ")"; break;
      case 7: {
        std::string bytes;
        if (!adsGuidBytes(text, bytes)) return notFound();
        filter = "(objectGUID=" + adsBinaryFilter(bytes) + ")";
        break;
      }
      case 9: filter = "(userPrincipalName=" + adsFilterValue(text) + ")"; break;
      case 12: {
        plat::Sid sid;
        // The text is parsed and put into binary form first, because the attribute is stored and
        // compared as bytes.
        if (!plat::parseSidText(text, sid)) return notFound();
        std::string bytes;
        plat::appendSidBinary(sid, bytes);
        filter = "(objectSid=" + adsBinaryFilter(bytes) + ")";
        break;
      }
      default: return com::kNotImpl;
    }
    std::lock_guard<std::mutex> guard(m_conn->lock);
    std::vector<AdsEntry> found;
    // Fetches the complete entry, as get may later need several of its attributes. Two results are
    // enough to tell that the name is ambiguous.
    com::HRESULT code = m_conn->search(base, scope, filter, found, nullptr, 2);
    // A missing base object is not an error of the connection but means that the name does not
    // exist, so it falls through to the not-found answer.
    if (com::failed(code) && code != com::hresultFromWin32(kErrorDsNoSuchObject)) return code;
    if (found.empty()) return notFound();
    if (found.size() > 1) return adsFail(com::hresultFromWin32(kErrorDsNameNotUnique), "Name translation: Input name mapped to more than one output name.");
    m_entry = std::move(found[0]);
    m_set = true;
    return com::kOk;
  }

  com::HRESULT get(int32_t type, std::u16string& out, bool& isNull) override {
    com::setErrorInfo(std::nullopt);
    std::lock_guard<std::mutex> own(m_lock);
    isNull = false;
    // `m_set` implies a connection: start clears both together, and set requires the connection
    // before it stores an entry. The netbiosOf call below relies on that.
    if (!m_set) return adsFail(kObjectUnbound, "No name has been set on the name translator.");
    auto first = [&](const char* attribute) -> const std::string* {
      const auto* v = m_entry.find(attribute);
      return v != nullptr && !v->empty() ? &(*v)[0] : nullptr;
    };
    std::string text;
    switch (type) {
      case 1: text = m_entry.dn; break;
      case 2: text = canonicalName(m_entry.dn); break;
      case 10: {
        text = canonicalName(m_entry.dn);
        const size_t slash = text.rfind('/');
        // The extended form has a newline in front of the last step: "example.com/Staff/Printer"
        // becomes "example.com/Staff" and "Printer" on the next line.
        if (slash != std::string::npos) text[slash] = '\n';
        break;
      }
      case 3: {
        const std::string* sam = first("sAMAccountName");
        std::string netbios;
        // netbiosOf succeeds with an empty name when no domain fits, so the result is tested for
        // that as well as for failure.
        if (sam == nullptr || com::failed(netbiosOf(m_entry.dn, netbios)) || netbios.empty()) return noMapping();
        text = netbios + "\\" + *sam;
        break;
      }
      case 4: {
        const std::string* v = first("displayName");
        if (v == nullptr) return noMapping();
        text = *v;
        break;
      }
      case 7: {
        const std::string* v = first("objectGUID");
        if (v == nullptr || v->size() != 16) return noMapping();
        text = adsGuidText(*v);
        break;
      }
      case 9: {
        const std::string* v = first("userPrincipalName");
        if (v == nullptr) return noMapping();
        text = *v;
        break;
      }
      case 12: {
        const std::string* v = first("objectSid");
        plat::Sid sid;
        size_t used = 0;
        // The stored value must be one SID and nothing more; bytes left over after parsing count
        // as no mapping.
        if (v == nullptr || !plat::parseSidBinary(reinterpret_cast<const uint8_t*>(v->data()), v->size(), sid, used) ||
            used != v->size())
          return noMapping();
        text = plat::sidToText(sid);
        break;
      }
      default: return com::kNotImpl;
    }
    out = sanitizedText(text);
    return com::kOk;
  }

 private:
  com::HRESULT notFound() {
    return adsFail(com::hresultFromWin32(kErrorDsNameNotFound), "Name translation: Could not find the name or insufficient right to see name.");
  }
  com::HRESULT noMapping() {
    return adsFail(com::hresultFromWin32(kErrorDsNameNoMapping), "Name translation: Input name found, but not the associated output format.");
  }

  static int32_t guessType(const std::string& text) {
    if (text.rfind("S-1-", 0) == 0) return 12;
    if (text.find('\n') != std::string::npos) return 10;
    if (text.size() == 38 && text.front() == '{') return 7;
    if (text.find('=') != std::string::npos) return 1;
    if (text.find('\\') != std::string::npos) return 3;
    if (text.find('/') != std::string::npos) return 2;
    if (text.find('@') != std::string::npos) return 9;
    return 4;
  }

  com::HRESULT start(int32_t type, const std::u16string& path, const std::u16string* user, const std::u16string* domain,
                     const std::u16string* password) {
    com::setErrorInfo(std::nullopt);
    // The former state is dropped before anything can fail, so a failed init leaves the translator
    // uninitialized and not bound to the old server.
    m_conn.reset();
    m_set = false;
    const std::string where = com::toUtf8(path);
    AdsPath target;
    if (where.empty() || where.size() > 1024 || where.find('/') != std::string::npos) return kBadPathname;
    const size_t colon = where.rfind(':');
    target.host = where;
    // A port is recognized when there is exactly one colon; an IPv6 address has more and stays
    // whole as the host.
    if (type == 2 && colon != std::string::npos && where.find(':') == colon) {
      target.host = where.substr(0, colon);
      int port = 0;
      for (size_t i = colon + 1; i < where.size(); ++i) {
        // The bound is tested before each multiplication, so the number stays below 655360 and
        // cannot overflow however many digits follow. The exact range is checked after the loop.
        if (where[i] < '0' || where[i] > '9' || port > 65535) return kBadPathname;
        port = port * 10 + (where[i] - '0');
      }
      if (port < 1 || port > 65535) return kBadPathname;
      target.port = port;
    } else if (type == 3) {
      target.port = 3268;
    } else if (type != 1 && type != 2) {
      return com::kInvalidArg;
    }
    std::u16string account;
    // Joined to the "DOMAIN\NAME" form, which adsConnect knows how to resolve to an entry.
    if (user != nullptr) account = domain != nullptr && !domain->empty() ? *domain + u"\\" + *user : *user;
    std::shared_ptr<AdsConnection> conn;
    com::HRESULT code = adsConnect(target, user != nullptr ? &account : nullptr, password, 0, conn);
    if (com::failed(code)) return code;
    // Declared after `conn`, so on the early returns below the lock is released before the
    // connection is destroyed.
    std::lock_guard<std::mutex> guard(conn->lock);
    if (type == 1) {
      // For type 1 the path is a domain name, so the search base follows from it without a
      // request: "example.com" gives "DC=example,DC=com".
      m_context = adsDomainDn(where);
    } else {
      std::vector<AdsEntry> root;
      code = conn->search("", LDAP_SCOPE_BASE, "(objectClass=*)", root);
      if (com::failed(code)) return code;
      // The default context is preferred, then the first of the listed ones. If the plain read
      // showed neither, the list is requested by name, because a server may treat it as
      // operational.
      const auto* def = root.empty() ? nullptr : root[0].find("defaultNamingContext");
      if (def == nullptr) def = root.empty() ? nullptr : root[0].find("namingContexts");
      char contexts[] = "namingContexts";
      char* attrs[] = {contexts, nullptr};
      if (def == nullptr) {
        // `def` is null here, so no pointer into the old entries is left when they are cleared;
        // search appends and would otherwise put the new entry behind them.
        root.clear();
        code = conn->search("", LDAP_SCOPE_BASE, "(objectClass=*)", root, attrs);
        if (com::failed(code)) return code;
        def = root.empty() ? nullptr : root[0].find("namingContexts");
      }
      if (def == nullptr || def->empty()) return adsFail(com::hresultFromWin32(kErrorDsNoSuchObject), "The server names no naming context.");
      m_context = (*def)[0];
    }
    // Stored last, after the context is known: a set connection therefore means that the
    // translator is ready for use.
    m_conn = std::move(conn);
    return com::kOk;
  }

  //! The naming context (nCName) of a NetBIOS domain name, from the crossRef entries.
  com::HRESULT contextOfNetbios(const std::string& netbios, std::string& out) {
    std::lock_guard<std::mutex> guard(m_conn->lock);
    std::vector<AdsEntry> found;
    com::HRESULT code = m_conn->search(m_context, LDAP_SCOPE_SUBTREE,
                                       "(&(objectClass=crossRef)(nETBIOSName=" + adsFilterValue(netbios) + "))", found, nullptr, 2);
    if (com::failed(code)) return code;
    // Requires a single match; with two domains of that name there would be no telling which one
    // is meant.
    if (found.size() != 1) return notFound();
    const auto* nc = found[0].find("nCName");
    if (nc == nullptr || nc->empty()) return notFound();
    out = (*nc)[0];
    return com::kOk;
  }

  //! The NetBIOS name of the domain that holds `dn`: the crossRef whose nCName ends it.
  com::HRESULT netbiosOf(const std::string& dn, std::string& out) {
    std::lock_guard<std::mutex> guard(m_conn->lock);
    std::vector<AdsEntry> found;
    com::HRESULT code = m_conn->search(m_context, LDAP_SCOPE_SUBTREE, "(&(objectClass=crossRef)(nETBIOSName=*))", found, nullptr, 64);
    if (com::failed(code)) return code;
    size_t best = 0;
    const std::string lowerDn = adsLower(dn);
    for (const AdsEntry& e : found) {
      const auto* nc = e.find("nCName");
      const auto* name = e.find("nETBIOSName");
      if (nc == nullptr || name == nullptr || nc->empty() || name->empty()) continue;
      const std::string suffix = adsLower((*nc)[0]);
      // The suffix must begin at a component boundary, so the character before it has to be a
      // comma unless it covers the whole DN.
      const bool ends = lowerDn.size() >= suffix.size() && lowerDn.compare(lowerDn.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                        (lowerDn.size() == suffix.size() || lowerDn[lowerDn.size() - suffix.size() - 1] == ',');
      // The longest match wins. An object in "DC=sub,DC=example,DC=com" also ends with the
      // parent's "DC=example,DC=com", but belongs to the nearer domain. Without a match `out`
      // keeps its value and the result is still kOk.
      if (ends && suffix.size() > best) {
        best = suffix.size();
        out = (*name)[0];
      }
    }
    return com::kOk;
  }

  //! The DN of a canonical name: the domain's DC components, then each step one level down.
  com::HRESULT canonicalToDn(const std::string& text, bool extended, std::string& out) {
    std::string canonical = text;
    // After this both forms are alike: the newline of the extended form is just another separator.
    if (extended) std::replace(canonical.begin(), canonical.end(), '\n', '/');
    std::vector<std::string> steps;
    size_t start = 0;
    for (size_t i = 0; i <= canonical.size(); ++i) {
      // An escaped character does not separate steps, so "example.com/Staff/a\/b" has the three
      // steps "example.com", "Staff" and "a/b". The escapes are removed after the split, when a
      // slash can no longer be mistaken.
      if (i < canonical.size() && canonical[i] == '\\' && i + 1 < canonical.size()) {
        ++i;
        continue;
      }
      if (i == canonical.size() || canonical[i] == '/') {
        std::string step = canonical.substr(start, i - start);
        std::string plain;
        for (size_t k = 0; k < step.size(); ++k) {
          if (step[k] == '\\' && k + 1 < step.size()) ++k;
          plain += step[k];
        }
        steps.push_back(plain);
        start = i + 1;
      }
    }
    // The bound also limits the work: each step after the first costs one search.
    if (steps.empty() || steps[0].empty() || steps.size() > 64) return notFound();
    std::string dn = adsDomainDn(steps[0]);
    std::lock_guard<std::mutex> guard(m_conn->lock);
    for (size_t s = 1; s < steps.size(); ++s) {
      if (steps[s].empty()) return notFound();
      const std::string v = adsFilterValue(steps[s]);
      std::vector<AdsEntry> found;
      char noAttrs[] = "1.1";
      char* attrs[] = {noAttrs, nullptr};
      // A canonical name does not say which attribute names a step, so the usual ones are tried
      // together. The scope of one level keeps the match directly below the DN found so far.
      com::HRESULT code = m_conn->search(dn, LDAP_SCOPE_ONELEVEL, "(|(cn=" + v + ")(ou=" + v + ")(o=" + v + ")(uid=" + v + ")(dc=" + v + "))",
                                         found, attrs, 2);
      // Each step must lead to exactly one child; several candidates end the walk as not found,
      // since a wrong branch would yield a wrong object.
      if (com::failed(code) || found.size() != 1) return notFound();
      dn = found[0].dn;
    }
    out = dn;
    return com::kOk;
  }

  std::mutex m_lock;  //!< the translator's state; the connection's lock comes after
  std::shared_ptr<AdsConnection> m_conn;
  std::string m_context;
  AdsEntry m_entry;
  bool m_set = false;
};

}  // namespace

com::HRESULT NameTranslate::queryInterface(const com::Guid& iid, void** out) {
  if (iid == kIidADsNameTranslate) {
    addRef();
    *out = this;
    return com::kOk;
  }
  return com::Dispatch::queryInterface(iid, out);
}

// Translates LDAP result codes into Win32 error codes, which adsLdapFail wraps into an HRESULT.
// Both the codes sent by a server and those libldap raises locally are covered. Unlisted codes
// share the value of an operations error, so an unknown failure does not turn into success.
uint32_t win32OfLdapResult(int rc) {
  switch (rc) {
    case LDAP_SUCCESS: return 0;
    case LDAP_OPERATIONS_ERROR: return 8224;
    case LDAP_PROTOCOL_ERROR: return 8225;
    case LDAP_TIMELIMIT_EXCEEDED: return 8226;
    case LDAP_SIZELIMIT_EXCEEDED: return 8227;
    case LDAP_COMPARE_FALSE: return 8229;
    case LDAP_COMPARE_TRUE: return 8230;
    case LDAP_AUTH_METHOD_NOT_SUPPORTED: return 8231;
    case LDAP_STRONG_AUTH_REQUIRED: return 8232;
    case LDAP_REFERRAL: return 8235;
    case LDAP_ADMINLIMIT_EXCEEDED: return 8228;
    case LDAP_UNAVAILABLE_CRITICAL_EXTENSION: return 8236;
    case LDAP_CONFIDENTIALITY_REQUIRED: return kErrorDsConfidentialityRequired;
    case LDAP_NO_SUCH_ATTRIBUTE: return 8202;
    case LDAP_UNDEFINED_TYPE: return 8204;
    case LDAP_INAPPROPRIATE_MATCHING: return 8238;
    case LDAP_CONSTRAINT_VIOLATION: return 8239;
    case LDAP_TYPE_OR_VALUE_EXISTS: return 8205;
    case LDAP_INVALID_SYNTAX: return 8203;
    case LDAP_NO_SUCH_OBJECT: return kErrorDsNoSuchObject;
    case LDAP_ALIAS_PROBLEM: return 8241;
    case LDAP_INVALID_DN_SYNTAX: return 8242;
    case LDAP_ALIAS_DEREF_PROBLEM: return 8244;
    case LDAP_INAPPROPRIATE_AUTH: return 8233;
    case LDAP_INVALID_CREDENTIALS: return kErrorLogonFailure;
    case LDAP_INSUFFICIENT_ACCESS: return 8344;
    case LDAP_BUSY: return 8206;
    case LDAP_UNAVAILABLE: return 8207;
    case LDAP_UNWILLING_TO_PERFORM: return 8245;
    case LDAP_LOOP_DETECT: return 8246;
    case LDAP_NAMING_VIOLATION: return 8247;
    case LDAP_OBJECT_CLASS_VIOLATION: return 8212;
    case LDAP_NOT_ALLOWED_ON_NONLEAF: return 8213;
    case LDAP_NOT_ALLOWED_ON_RDN: return 8214;
    case LDAP_ALREADY_EXISTS: return 8305;
    case LDAP_NO_OBJECT_CLASS_MODS: return 8215;
    case LDAP_AFFECTS_MULTIPLE_DSAS: return 8249;
    case LDAP_SERVER_DOWN: return kErrorDsServerDown;
    case LDAP_LOCAL_ERROR: return 8251;
    case LDAP_ENCODING_ERROR: return 8252;
    case LDAP_DECODING_ERROR: return 8253;
    case LDAP_TIMEOUT: return 1460;
    case LDAP_AUTH_UNKNOWN: return 8234;
    case LDAP_FILTER_ERROR: return 8254;
    case LDAP_PARAM_ERROR: return 8255;
    case LDAP_NO_MEMORY: return 8;
    case LDAP_CONNECT_ERROR: return kErrorDsServerDown;
    case LDAP_NOT_SUPPORTED: return 8256;
    case LDAP_NO_RESULTS_RETURNED: return 8257;
    case LDAP_CONTROL_NOT_FOUND: return 8258;
    case LDAP_CLIENT_LOOP: return 8259;
    case LDAP_REFERRAL_LIMIT_EXCEEDED: return 8260;
    default: return 8224;
  }
}

bool parseAdsPath(std::string_view path, AdsPath& out) {
  // Reset first, so nothing of an earlier path remains. A later failure may leave host or port
  // filled in, so `out` counts only when the result is true.
  out = AdsPath{};
  if (path.size() > kAdsMaxPath || path.substr(0, 7) != "LDAP://") return false;
  std::string_view rest = path.substr(7);
  // "host[:port]/DN" unless the first part is a DN itself.
  size_t slash = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Skips the character after a backslash, so a "\/" inside a DN is not taken for the end of the
    // host.
    if (rest[i] == '\\') {
      ++i;
      continue;
    }
    if (rest[i] == '/') {
      slash = i;
      break;
    }
  }
  std::string_view head = rest.substr(0, slash);
  std::string_view dnPart;
  if (head.find('=') != std::string_view::npos) {
    dnPart = rest;
  } else {
    if (head.empty()) return false;
    dnPart = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::string_view host = head;
    const size_t colon = head.rfind(':');
    // With several colons the head is an IPv6 address without a port and is kept whole.
    if (colon != std::string_view::npos && head.find(':') == colon) {
      host = head.substr(0, colon);
      std::string_view digits = head.substr(colon + 1);
      // Five digits at most, so the conversion cannot overflow; 99999 still passes here and is
      // caught by the range check.
      if (digits.empty() || digits.size() > 5) return false;
      int port = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
      }
      if (port < 1 || port > 65535) return false;
      out.port = port;
    }
    if (host.empty()) return false;
    // adsConnect pastes the host into a URL, so characters that could begin another part of one,
    // such as '/', '?' or '@', are refused here.
    for (char c : host)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':'))
        return false;
    out.host = std::string(host);
  }
  std::string dn;
  for (size_t i = 0; i < dnPart.size(); ++i) {
    if (dnPart[i] == '\\' && i + 1 < dnPart.size() && dnPart[i + 1] == '/') continue;  // "\/" is "/"
    dn += dnPart[i];
  }
  if (!dn.empty()) {
    // Parsed just to check the syntax; the result is freed at once and the text itself is kept.
    LDAPDN parsed = nullptr;
    const int rc = ldapApi().ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3);
    if (parsed != nullptr) ldapApi().ldap_dnfree(parsed);
    // The parser stops at a zero byte and would approve the text before it, so a DN containing one
    // is refused separately.
    if (rc != LDAP_SUCCESS || dn.find('\0') != std::string::npos) return false;
  }
  out.dn = std::move(dn);
  return true;
}

std::u16string sanitizedText(std::string_view bytes) {
  // Control characters, zero included, become U+FFFD; tab and line breaks stay. The length in
  // UTF-16 units does not change, and text from a server cannot end a string early or send control
  // codes to a console.
  std::u16string out = com::toUtf16(bytes);
  for (char16_t& c : out)
    if (c < 0x20 && c != u'\t' && c != u'\r' && c != u'\n') c = u'\uFFFD';
  return out;
}

bool parseDirectoryTime(std::string_view text, double& out) {
  // YYYYMMDDHH[MM[SS]][.fff][Z|+hhmm|-hhmm] (GeneralizedTime) or YYMMDDHHMM[SS](Z|±hhmm).
  if (text.size() < 10 || text.size() > 40) return false;
  size_t i = 0;
  // Reads exactly `n` digits and moves on; if there are fewer, the position stays where it was and
  // the whole parse fails.
  auto digits = [&](size_t n, int& value) {
    value = 0;
    if (i + n > text.size()) return false;
    for (size_t k = 0; k < n; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Tells the two-digit year by where the zone mark stands. In "240131120000Z" it is at index 12,
  // in "20240131120000Z" at 14, so the first is read as year 24 and the second as 2024.
  const bool utcTime = text.size() >= 11 && (text.size() <= 17) && text[10] != '.' && text.find_first_of("Z+-") != std::string_view::npos &&
                       text.find_first_of("Z+-") <= 12;
  if (utcTime) {
    if (!digits(2, year)) return false;
    // Two-digit years cover 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
  } else if (!digits(4, year)) {
    return false;
  }
  if (!digits(2, month) || !digits(2, day) || !digits(2, hour)) return false;
  // Optional, but once a digit follows, two of them are required.
  if (i < text.size() && text[i] >= '0' && text[i] <= '9' && !digits(2, minute)) return false;
  if (i < text.size() && text[i] >= '0' && text[i] <= '9' && !digits(2, second)) return false;
  double fraction = 0;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    double scale = 0.1;
    size_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Adds each digit at its decimal place: ".25" gives 2 * 0.1 + 5 * 0.01. A separator without
      // a digit after it is refused.
      fraction += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
      ++n;
    }
    if (n == 0) return false;
  }
  int offset = 0;
  if (i < text.size() && text[i] == 'Z') {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!digits(2, oh)) return false;
    if (i < text.size() && !digits(2, om)) return false;
    if (oh > 23 || om > 59) return false;
    // In minutes east of UTC: "+0230" gives 150 and "-0230" gives -150. The minutes of the offset
    // may be left out.
    offset = sign * (oh * 60 + om);
  }
  if (i != text.size()) return false;
  // Second 60 is allowed for leap seconds and runs into the next minute in the sum below.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 100) return false;
  // Days from 1899-12-30 by the civil-from-days algorithm.
  auto daysFromCivil = [](int y, unsigned m, unsigned d) {
    // Lets the year begin in March, so a leap day is its last day and does not shift the months
    // after it. 400 such years have 146097 days, and 719468 moves the origin to 1970-01-01, for
    // which the function returns 0.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int>(doe) - 719468;
  };
  // Subtracting the day number of 1899-12-30, which is -25569, makes that date the zero of the
  // scale: 1970-01-01 becomes 25569 and its noon 25569.5.
  const int days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - daysFromCivil(1899, 12, 30);
  double seconds = hour * 3600.0 + minute * 60.0 + second + fraction * (minute == 0 && second == 0 && text.size() > 10 ? 1 : 1);
  // Local time minus its offset is UTC: 12:00 at "+0200" becomes 10:00. The result may be negative
  // or exceed a day, which the sum below carries over to the neighbouring date.
  seconds -= offset * 60.0;
  out = days + seconds / 86400.0;
  return true;
}

int32_t adsTypeOf(std::string_view syntaxOid, std::string_view attribute) {
  // These names decide before the syntax does, so their values are typed as large integers even
  // when the schema could not be read or gives another syntax.
  static const char* const kLargeIntegers[] = {"pwdLastSet", "accountExpires", "lastLogon", "lastLogonTimestamp",
                                               "badPasswordTime", "lockoutTime", "lastLogoff", "uSNChanged", "uSNCreated",
                                               "maxPwdAge", "minPwdAge", "lockoutDuration", "lockOutObservationWindow",
                                               "forceLogoff", "creationTime", "modifiedCount"};
  const std::string name(attribute);
  if (strcasecmp(name.c_str(), "nTSecurityDescriptor") == 0) return 25;
  for (const char* n : kLargeIntegers)
    if (strcasecmp(name.c_str(), n) == 0) return 10;
  const std::string_view prefix = "1.3.6.1.4.1.1466.115.121.1.";
  if (syntaxOid == "1.2.840.113556.1.4.906") return 10;
  if (syntaxOid == "1.2.840.113556.1.4.907") return 25;
  // A syntax outside the standard branch, or an empty one, is treated as text.
  if (syntaxOid.substr(0, prefix.size()) != prefix) return 3;
  const std::string_view number = syntaxOid.substr(prefix.size());
  // Compares the complete remainder, so "7" is not confused with "27". The numbers returned are
  // those AdsValue checks in its getters; a new one needs a getter there too.
  if (number == "12" || number == "34") return 1;
  if (number == "7") return 6;
  if (number == "27") return 7;
  if (number == "5" || number == "8" || number == "9" || number == "10" || number == "28" || number == "40" || number == "49")
    return 8;
  if (number == "24" || number == "53") return 9;
  return 3;
}

std::string canonicalName(std::string_view dn) {
  LDAPDN parsed = nullptr;
  if (dn.empty() || ldapApi().ldap_str2dn(std::string(dn).c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr) {
    if (parsed != nullptr) ldapApi().ldap_dnfree(parsed);
    return {};
  }
  std::vector<std::string> domain, path;
  for (LDAPRDN* rdn = parsed; *rdn != nullptr; ++rdn) {
    // Uses the first pair of a component; a component with several values contributes just that
    // one.
    LDAPAVA* ava = (*rdn)[0];
    std::string type(ava->la_attr.bv_val, ava->la_attr.bv_len);
    std::string value(ava->la_value.bv_val, ava->la_value.bv_len);
    if (strcasecmp(type.c_str(), "dc") == 0 && path.empty()) domain.push_back(value);
    else if (strcasecmp(type.c_str(), "dc") == 0) domain.push_back(value);
    else {
      std::string escaped;
      for (char c : value) {
        // Escaped because a slash separates the steps of a canonical name; canonicalToDn takes the
        // backslash off again.
        if (c == '/' || c == '\\') escaped += '\\';
        escaped += c;
      }
      path.push_back(escaped);
    }
  }
  ldapApi().ldap_dnfree(parsed);
  std::string out;
  for (size_t i = 0; i < domain.size(); ++i) out += (i ? "." : "") + domain[i];
  out += "/";
  // A DN runs from the leaf upwards and a canonical name downwards, so the steps are put out in
  // reverse: "CN=a/b,OU=Staff,DC=example,DC=com" becomes "example.com/Staff/a\/b". The domain
  // alone gives "example.com/".
  for (auto it = path.rbegin(); it != path.rend(); ++it) out += *it + (std::next(it) != path.rend() ? "/" : "");
  return out;
}

com::HRESULT openObject(std::string_view path, const std::u16string* user, const std::u16string* password, uint32_t flags,
                        com::Ref<com::Unknown>& out) {
  // Cleared before anything can fail, so the caller does not find an old object beside an error
  // code.
  out.reset();
  com::setErrorInfo(std::nullopt);
  AdsPath parsed;
  if (!parseAdsPath(path, parsed)) return adsFail(kBadPathname, "An invalid directory pathname was passed.");
  std::shared_ptr<AdsConnection> conn;
  const bool credentials = user != nullptr && password != nullptr;
  // Half a pair of credentials is passed on as none, so the object is then opened with the
  // thread's ticket or anonymously.
  com::HRESULT code = adsConnect(parsed, credentials ? user : nullptr, credentials ? password : nullptr, flags, conn);
  if (com::failed(code)) return code;
  AdsEntry entry;
  {
    std::lock_guard<std::mutex> guard(conn->lock);
    // Reads the object at once, so a path that names nothing fails here and not at the first
    // property access. With an empty DN the server's root entry is opened.
    code = conn->read(parsed.dn, entry);
  }
  if (com::failed(code)) return code;
  com::Ref<com::Dispatch> object = adsMakeObject(std::move(conn), std::move(entry));
  // `out` takes its own reference while `object` still holds one, so the object survives the end
  // of this function.
  out = com::Ref<com::Unknown>(object.get());
  return com::kOk;
}

void registerClasses() {
  // Makes repeated and concurrent calls harmless: the class is registered once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    com::registerClass("NameTranslate", kClsidNameTranslate, []() -> com::Unknown* { return static_cast<NameTranslate*>(new AdsTranslator()); });
  });
}

}  // namespace plat::ads
