// xpl/dl/dl_ldap.h — the one table of libldap's and liblber's functions, loaded at the first
// directory connection: the directory client of netkit and the directory provider of
// xpl/platform both call through it.
//
// libldap and liblber bring libsasl2, GnuTLS and its dozen libraries with them: linked, they cost
// every program's start-up; loaded at the first directory connection instead. Until then (or
// without the libraries) the entries fail as a dropped connection would (dl::Missing answers -1,
// LDAP_SERVER_DOWN), never call through null.
#pragma once
#include <lber.h>
#include <ldap.h>
#include <ldap_schema.h>

#include "xpl/dl/dl_library.h"

// Exported by libldap 2.5 but not declared in its public header: an LDAP handle over a socket
// the caller connected (here: through a firewall).
extern "C" int ldap_init_fd(ber_socket_t fd, int proto, const char* url, LDAP** ldp);

namespace dl {

static_assert(LDAP_SERVER_DOWN == -1);

// ORDER LDAP: one name a line, sorted; both users' calls.
#define QV_LDAP_FUNCTIONS(X) \
  X(ldap_abandon_ext) \
  X(ldap_add_ext) \
  X(ldap_attributetype_free) \
  X(ldap_compare_ext) \
  X(ldap_connect) \
  X(ldap_control_find) \
  X(ldap_control_free) \
  X(ldap_controls_free) \
  X(ldap_create_page_control) \
  X(ldap_create_sort_control) \
  X(ldap_create_sort_keylist) \
  X(ldap_delete_ext) \
  X(ldap_dnfree) \
  X(ldap_err2string) \
  X(ldap_extended_operation) \
  X(ldap_first_attribute) \
  X(ldap_first_entry) \
  X(ldap_first_message) \
  X(ldap_free_sort_keylist) \
  X(ldap_get_dn) \
  X(ldap_get_option) \
  X(ldap_get_values_len) \
  X(ldap_init_fd) \
  X(ldap_initialize) \
  X(ldap_install_tls) \
  X(ldap_memfree) \
  X(ldap_modify_ext) \
  X(ldap_modify_ext_s) \
  X(ldap_msgfree) \
  X(ldap_msgtype) \
  X(ldap_next_attribute) \
  X(ldap_next_entry) \
  X(ldap_next_message) \
  X(ldap_parse_extended_result) \
  X(ldap_parse_pageresponse_control) \
  X(ldap_parse_reference) \
  X(ldap_parse_result) \
  X(ldap_rdn2str) \
  X(ldap_rename) \
  X(ldap_result) \
  X(ldap_sasl_bind) \
  X(ldap_sasl_bind_s) \
  X(ldap_sasl_interactive_bind_s) \
  X(ldap_search_ext) \
  X(ldap_search_ext_s) \
  X(ldap_set_option) \
  X(ldap_start_tls_s) \
  X(ldap_str2attributetype) \
  X(ldap_str2dn) \
  X(ldap_unbind_ext_s) \
  X(ldap_value_free_len)
#define QV_LBER_FUNCTIONS(X) \
  X(ber_bvfree) \
  X(ber_free) \
  X(ber_memfree) \
  X(ber_memvfree) \
  X(ber_sockbuf_ctrl)

//! libldap's and liblber's functions; every slot callable (a stand-in until loaded).
struct LdapApi {
#define QV_LDAP_MEMBER(name) decltype(&::name) name = &Missing<decltype(&::name)>::call;
  QV_LDAP_FUNCTIONS(QV_LDAP_MEMBER)
  QV_LBER_FUNCTIONS(QV_LDAP_MEMBER)
#undef QV_LDAP_MEMBER
  bool loaded = false;  //!< both libraries with every function; false: all slots are stand-ins
};

inline char* ldapMissingText(int) { return const_cast<char*>("libldap-2.5.so.0 could not be loaded"); }

//! Both libraries, or (one of them or a function missing) a table of stand-ins whose
//! ldap_err2string says why.
inline LdapApi ldapLoad() {
  LdapApi found;
  Library ldap("libldap-2.5.so.0");
  Library lber("liblber-2.5.so.0");
#define QV_LDAP_BIND_LDAP(name) ldap.bind(found.name, #name);
#define QV_LDAP_BIND_LBER(name) lber.bind(found.name, #name);
  QV_LDAP_FUNCTIONS(QV_LDAP_BIND_LDAP)
  QV_LBER_FUNCTIONS(QV_LDAP_BIND_LBER)
#undef QV_LDAP_BIND_LBER
#undef QV_LDAP_BIND_LDAP
  if (!ldap.isComplete() || !lber.isComplete()) {
    LdapApi missing;
    missing.ldap_err2string = ldapMissingText;
    return missing;
  }
  found.loaded = true;
  return found;
}

#undef QV_LBER_FUNCTIONS
#undef QV_LDAP_FUNCTIONS

//! The process's one table, loaded at the first call (thread-safe).
inline const LdapApi& ldapApi() {
  static const LdapApi api = ldapLoad();
  return api;
}

}  // namespace dl
