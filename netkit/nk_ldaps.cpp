// netkit/nk_ldaps.cpp — the directory client over libldap (asynchronous calls, so Timeout and
// Interrupt can end a wait).
#include "netkit/nk_ldaps.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lber.h>
#include <ldap.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "xpl/dl/dl_ldap.h"

#include "netkit/nk_transport.h"

namespace netkit {
namespace {

constexpr int kLdapProtoTcp = 1;  // LDAP_PROTO_TCP

using dl::ldapApi;
using dl::ldapMissingText;

using LD = LDAPS_Ids;

// Gives the number behind a ResultKind for the places that pass a bare int: setProperty's return
// value, the length slot of getProperty, and m_openCode.
int ldapsCode(ResultKind kind) { return static_cast<int>(kind); }
LDAP* ldapsHandle(void* ld) { return static_cast<LDAP*>(ld); }

// Declared ahead of its body because ldapsWriteCertificate calls it to clean up after a failed
// write.
void ldapsRemoveCertificate(const std::string& folder);

//! liblber writes with write(2): a server that closes first (a refused TLS handshake) must not
//! end the process with SIGPIPE. A handler the program installed is kept.
void ldapsIgnoreSigpipe() {
  // The signal's disposition is examined once per process, at the first open(). If the program
  // later puts SIGPIPE back to its default, this function does not change it again.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // With SA_SIGINFO set, the handler sits in the other member of the union, so sa_handler alone
    // cannot prove that the default action is in force. Both are tested before anything is
    // replaced.
    if (::sigaction(SIGPIPE, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

//! The PEM files "cert.pem" and "key.pem" in a new folder of mode 0700 under the temporary
//! folder; false when they cannot be written.
bool ldapsWriteCertificate(const std::string& certificate, const std::string& key, std::string& folder) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used just when it is an absolute path. mkdtemp replaces the six X characters in
  // place, which is why the pattern is copied into a writable, null-terminated buffer.
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/qv-ldap-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return false;
  folder = name.data();
  bool ok = true;
  // After a first failure the loop still opens the second file but writes nothing to it, and
  // whatever was opened is closed. Mode "x" makes fopen fail rather than reuse a file that already
  // exists.
  for (const auto& [file, text] : {std::pair<const char*, const std::string*>{"cert.pem", &certificate}, {"key.pem", &key}}) {
    const std::string path = folder + "/" + file;
    FILE* f = std::fopen(path.c_str(), "wx");
    ok = ok && f != nullptr && std::fwrite(text->data(), 1, text->size(), f) == text->size();
    // Buffered bytes may reach the disk only at fclose, so its result counts as part of the write.
    // It is called before "&& ok" so that the file is closed even when ok is already false.
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  }
  // On failure the folder is removed, but the name stays in the out parameter; the return value,
  // not an empty name, tells the caller whether the files exist.
  if (!ok) ldapsRemoveCertificate(folder);
  return ok;
}

// Results are ignored on purpose of cleanup after partial writes: either file may be absent. The
// files go first because rmdir removes only an empty folder.
void ldapsRemoveCertificate(const std::string& folder) {
  ::unlink((folder + "/cert.pem").c_str());
  ::unlink((folder + "/key.pem").c_str());
  ::rmdir(folder.c_str());
}

//! DER bytes of a certificate given as PEM or DER; empty when neither decodes.
std::string ldapsDer(const std::string& cert) {
  if (cert.empty()) return {};
  X509* x = nullptr;
  if (cert.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
    if (bio != nullptr) x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  } else {
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.data());
    x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  }
  if (x == nullptr) return {};
  // Starting from null makes i2d_X509 allocate the buffer itself, which is why it must be released
  // with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// PEM text of a DER certificate, empty when it does not decode. It fills m_peerPem, the form in
// which the server's certificate is shown to the caller.
std::string ldapsPem(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio != nullptr && PEM_write_bio_X509(bio, x) == 1) {
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own memory, so the text must be copied before
    // BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  X509_free(x);
  return out;
}

// One-line text of a certificate name, empty for null. A name that does not fit is cut to the 511
// characters the buffer holds beside its terminator, so the result is for display and not for
// comparison.
std::string ldapsName(X509_NAME* name) {
  char buffer[512];
  if (name == nullptr || X509_NAME_oneline(name, buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

//! Where the first RDN of a DN ends: its first comma not escaped by a backslash (npos: none).
size_t ldapsRdnEnd(const std::string& dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    // The character after a backslash is skipped whatever it is. In "cn=a\,b,dc=x" the comma at
    // index 5 is passed over and the one at index 7 is returned.
    if (dn[i] == '\\') {
      ++i;
      continue;
    }
    if (dn[i] == ',') return i;
  }
  return std::string::npos;
}

//! Owns an LDAPMessage chain.
struct LdapsMessage {
  // Freeing the head of a chain frees the messages linked to it, so only the head belongs here.
  // Code that walks the chain must use another pointer, as takeResult does with res.
  LDAPMessage* m = nullptr;
  ~LdapsMessage() {
    if (m != nullptr) ldapApi().ldap_msgfree(m);
  }
};

//! A berval array of the given values (pointers into them), null-terminated.
struct LdapsValues {
  std::vector<berval> storage;
  std::vector<berval*> pointers;
  // The text is not copied: the string must stay alive and unchanged until the request has been
  // sent. The length is carried along, so values with zero bytes pass whole.
  void add(const std::string& v) { storage.push_back({static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())}); }
  // Call this after the last add(): a growing storage vector moves its elements, and pointers
  // taken earlier would dangle. With no values added the array is just the terminating null.
  berval** finish() {
    pointers.clear();
    for (auto& b : storage) pointers.push_back(&b);
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

//! LDAPMod records over attribute runs: neighbours of one type (and operation) make one mod.
struct LdapsMods {
  std::vector<LDAPMod> mods;
  std::vector<LdapsValues> values;
  std::vector<std::string> types;
  std::vector<LDAPMod*> pointers;
  // Builds the null-terminated mod list that the add and modify requests take. Only neighbours are
  // merged: cn, cn, mail gives two mods, the first with two values, while cn, mail, cn gives
  // three. With withOps false, modOp is ignored and the mods are additions. Types and values point
  // into this object and into attrs, so both must outlive the request call.
  void build(const std::vector<LdapAttr>& attrs, bool withOps) {
    for (size_t i = 0; i < attrs.size();) {
      size_t j = i;
      values.emplace_back();
      types.push_back(attrs[i].type);
      // With operations in play, a change of modOp also ends the run, so deleting one cn value and
      // adding another become two mods, in the order given.
      while (j < attrs.size() && attrs[j].type == attrs[i].type && (!withOps || attrs[j].modOp == attrs[i].modOp)) {
        // A delete or replace without values is one element with an empty value.
        if (!(withOps && attrs[j].modOp != 0 && attrs[j].value.empty())) values.back().add(attrs[j].value);
        ++j;
      }
      LDAPMod mod{};
      // modOp 1 deletes, 2 replaces and anything else adds; setProperty admits only 0 to 2.
      int op = withOps ? (attrs[i].modOp == 1 ? LDAP_MOD_DELETE : attrs[i].modOp == 2 ? LDAP_MOD_REPLACE : LDAP_MOD_ADD)
                       : LDAP_MOD_ADD;
      // LDAP_MOD_BVALUES tells libldap to read the counted values rather than C strings, which
      // binary attributes need.
      mod.mod_op = op | LDAP_MOD_BVALUES;
      mods.push_back(mod);
      i = j;
    }
    // Pointers are taken in a second pass, once the vectors have stopped growing. Taken in the
    // first loop, they would be invalidated by the next push_back; short strings keep their text
    // inside the object, so even c_str() would change.
    for (size_t k = 0; k < mods.size(); ++k) {
      mods[k].mod_type = const_cast<char*>(types[k].c_str());
      mods[k].mod_bvalues = values[k].finish();
      pointers.push_back(&mods[k]);
    }
    pointers.push_back(nullptr);
  }
};

}  // namespace

LDAPSComponent::LDAPSComponent(EventSink sink, void* owner) : Component(sink, owner) {}

// If a session is still open, this also fires the Disconnected event, so the sink has to be able
// to take an event while the component is being destroyed.
LDAPSComponent::~LDAPSComponent() { disconnect(); }

const PropertyInfo* LDAPSComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kLDAPSProperties / sizeof kLDAPSProperties[0]);
  return kLDAPSProperties;
}

const MethodInfo* LDAPSComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kLDAPSMethods / sizeof kLDAPSMethods[0]);
  return kLDAPSMethods;
}

// Hands out string properties through one shared buffer. The pointer is good until the next call
// of answer() on this component, so a caller who reads two text properties must copy the first.
const void* LDAPSComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Common end for failures reported by libldap itself rather than by a server's result message. The
// code and its text are kept for ResultCode and ResultDescription. A lost server also drops the
// session, so the next operation's connect() opens a new one; other failures leave the session in
// place.
int LDAPSComponent::libraryFailure(int code) {
  m_resultCode = code;
  m_resultDescription = ldapApi().ldap_err2string(code);
  if (code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR) {
    disconnect();
    return result(ResultKind::connectFailed, m_resultDescription.c_str());
  }
  if (code == LDAP_TIMEOUT) return result(ResultKind::timedOut);
  return result(ResultKind::ldapFailed, m_resultDescription.c_str());
}

// Does nothing without a session, so callers need not check. The handle is cleared before the
// event fires, so a handler that asks for Connected sees 0, and a nested disconnect() returns at
// once.
void LDAPSComponent::disconnect() {
  if (m_ld == nullptr) return;
  ldapApi().ldap_unbind_ext_s(ldapsHandle(m_ld), nullptr, nullptr);
  m_ld = nullptr;
  m_tls = false;
  void* values[3] = {nullptr, const_cast<char*>(""), nullptr};
  int lengths[3] = {0, 0, 0};
  fire(LD::kEventDisconnected, 2, values, lengths);
}

// Opens a handle ready for requests without touching m_ld, so connect() can also use it for a
// trial connection. Returns an LDAP code; on success the caller owns *out and must unbind it, on
// failure it is null. Text about a failure is left in m_openDiagnostic.
int LDAPSComponent::open(const std::string& url, bool verify, void** out) {
  *out = nullptr;
  ldapsIgnoreSigpipe();
  m_openDiagnostic.clear();
  if (!ldapApi().loaded) {
    m_openDiagnostic = ldapMissingText(0);
    return LDAP_SERVER_DOWN;
  }
  // From here on, a nonzero m_openCode marks a failure of the tunnel or the client certificate.
  // connect() then reports that code as it is instead of translating the LDAP one.
  m_openCode = 0;
  LDAP* ld = nullptr;
  if (m_firewallType != kFirewallNone) {
    // The tunnel is the transport's, as for every component; libldap talks over its socket.
    ConnectOptions options;
    options.timeoutSec = m_timeout;
    options.localHost = m_localHost;
    options.firewallType = m_firewallType;
    options.firewallAutoDetect = m_firewallAutoDetect != 0;
    options.firewallHost = m_firewallHost;
    options.firewallPort = m_firewallPort;
    options.firewallUser = m_firewallUser;
    options.firewallPassword = m_firewallPassword;
    Transport tunnel;
    m_openCode = tunnel.connect(m_server, m_port, options, m_openDiagnostic);
    if (m_openCode != 0) return LDAP_CONNECT_ERROR;
    // The descriptor is this function's from here until ldap_init_fd succeeds, so the failure
    // branch has to close it. Afterwards it belongs to the handle.
    const int fd = tunnel.release();
    if (ldapApi().ldap_init_fd(fd, kLdapProtoTcp, url.c_str(), &ld) != LDAP_SUCCESS || ld == nullptr) {
      ::close(fd);
      return LDAP_PARAM_ERROR;
    }
  } else if (ldapApi().ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS || ld == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  int version = m_version;
  ldapApi().ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // libldap is kept from following referrals by itself. They are collected in m_references
  // instead, where the caller reads them through ReferenceCount and ReferenceURL.
  ldapApi().ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // A Timeout of 0 stands for 60 seconds here, as it does in await().
  timeval tv{m_timeout > 0 ? m_timeout : 60, 0};
  ldapApi().ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  if (!m_localHost.empty()) ldapApi().ldap_set_option(ld, LDAP_OPT_SOCKET_BIND_ADDRESSES, m_localHost.c_str());
  // With verify, a certificate that fails the check ends the handshake. Without it the handshake
  // goes on, and the decision is left to checkServerCertificate() or, in the trial connection, to
  // nobody because the handle is dropped at once.
  int require = verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_ALLOW;
  ldapApi().ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  if (!m_caFile.empty()) ldapApi().ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, m_caFile.c_str());
  // The client certificate: libldap's TLS library reads it from files when the context is made,
  // so it goes through a private folder that is gone again right after.
  std::string certFolder;
  if (wantsClientCertificate()) {
    std::string certificate, key;
    m_openCode = clientCertificatePem(clientTlsOptions(), certificate, key, m_openDiagnostic);
    if (m_openCode == 0 && !ldapsWriteCertificate(certificate, key, certFolder)) {
      m_openCode = ldapsCode(ResultKind::certificateLoad);
      m_openDiagnostic = "Cannot write the client certificate for the TLS library";
    }
    // Covers both a certificate that could not be loaded and files that could not be written. No
    // folder is left behind in either case, so only the handle needs releasing.
    if (m_openCode != 0) {
      ldapApi().ldap_unbind_ext_s(ld, nullptr, nullptr);
      return LDAP_LOCAL_ERROR;
    }
    ldapApi().ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, (certFolder + "/cert.pem").c_str());
    ldapApi().ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, (certFolder + "/key.pem").c_str());
  }
  // Zero asks for a client context. The call builds the context from the TLS options set so far,
  // so it must follow the require, CA and certificate options; an option set later would not be in
  // it.
  int server = 0;
  const int made = ldapApi().ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server);
  if (!certFolder.empty()) {
    ldapsRemoveCertificate(certFolder);
    // The result is examined only when a client certificate was supplied. The files are deleted
    // first, so both outcomes leave the disk without the key.
    if (made != LDAP_OPT_SUCCESS) {
      m_openCode = ldapsCode(ResultKind::certificateLoad);
      m_openDiagnostic = "The TLS library refused the client certificate";
      ldapApi().ldap_unbind_ext_s(ld, nullptr, nullptr);
      return LDAP_LOCAL_ERROR;
    }
  }
  // Bounds every message before libldap allocates for it.
  Sockbuf* sb = nullptr;
  if (ldapApi().ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb != nullptr) {
    ber_len_t max = kLdapMaxIncoming;
    ldapApi().ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max);
  }
  int rc = LDAP_SUCCESS;
  if (m_firewallType == kFirewallNone) rc = ldapApi().ldap_connect(ld);
  else if (url.rfind("ldaps://", 0) == 0) rc = ldapApi().ldap_install_tls(ld);  // TLS inside the tunnel
  // Start mode 2 begins in plain text and switches to TLS by the StartTLS request, before any
  // credentials are sent.
  if (rc == LDAP_SUCCESS && m_startMode == 2) rc = ldapApi().ldap_start_tls_s(ld, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    // The diagnostic is stored in the handle, so it must be fetched before the unbind. libldap
    // returns a copy, which is freed here.
    char* diagnostic = nullptr;
    ldapApi().ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
    if (diagnostic != nullptr) {
      m_openDiagnostic = diagnostic;
      ldapApi().ldap_memfree(diagnostic);
    }
    ldapApi().ldap_unbind_ext_s(ld, nullptr, nullptr);
    return rc;
  }
  *out = ld;
  return LDAP_SUCCESS;
}

// One of the three settings is enough; open() writes certificate files only when this holds.
bool LDAPSComponent::wantsClientCertificate() const {
  return !m_certSubject.empty() || !m_clientCert.empty() || !m_certStore.empty();
}

TlsOptions LDAPSComponent::clientTlsOptions() const {
  // As the web clients read the settings: the store, else the encoded certificate (PEM with its
  // key); no subject means the store's first.
  TlsOptions options;
  // The store's own type is a starting value. When no store is set, the encoded certificate takes
  // its place and the type is replaced by kStorePemBlob, so a type left over from earlier settings
  // has no effect then.
  options.certStoreType = m_certStoreType;
  options.certStorePassword = m_certStorePassword;
  options.certSubject = m_certSubject;
  if (!m_certStore.empty()) {
    options.certStore = m_certStore;
  } else {
    options.certStore = m_clientCert;
    options.certStoreType = kStorePemBlob;
  }
  if (options.certSubject.empty()) options.certSubject = "*";
  return options;
}

// Opens the session if there is none; the operations call it first, so it must be cheap and
// harmless when already connected. It does not bind: an operation that reopens a dropped session
// runs unbound until bind() is called. Connected fires only after the certificate check has
// passed.
int LDAPSComponent::connect() {
  if (m_ld != nullptr) return 0;
  if (m_server.empty()) return result(ResultKind::badValue, "ServerName is empty");
  const bool implicit = m_startMode == 1 || (m_startMode == 0 && m_port == 636);
  std::string host = m_server;
  // A name with a colon is taken for an IPv6 literal. The brackets keep its colons apart from the
  // one that introduces the port in the URL; a name already in brackets is left as it is.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string url = std::string(implicit ? "ldaps://" : "ldap://") + host + ":" + std::to_string(m_port);
  const bool tlsAsked = implicit || m_startMode == 2;
  LDAP* ld = nullptr;
  // When an accepted certificate is set, the library's own check is relaxed, because a self-signed
  // certificate would fail it. checkServerCertificate() then compares the certificate itself.
  int rc = open(url, m_acceptCert.empty(), reinterpret_cast<void**>(&ld));
  if (rc != LDAP_SUCCESS && m_openCode != 0) {
    // The firewall or the client certificate, before any word with the server.
    m_resultCode = rc;
    m_resultDescription = m_openDiagnostic;
    return result(m_openCode, m_openDiagnostic.c_str());
  }
  if (rc != LDAP_SUCCESS) {
    m_resultCode = rc;
    // Copied now because the trial open() below clears m_openDiagnostic; the first failure's text
    // is the one to report.
    m_resultDescription = m_openDiagnostic.empty() ? ldapApi().ldap_err2string(rc) : m_openDiagnostic;
    if (rc == LDAP_PARAM_ERROR) return result(ResultKind::badValue, "ServerName is not a host name");
    if (tlsAsked) {
      // Whether the certificate was the trouble: the same connection without checking it.
      LDAP* probe = nullptr;
      // Success here means that the server answers and speaks TLS, so the first failure is put
      // down to the certificate. The trial handle is closed without being stored, and no event
      // tells of it.
      if (open(url, false, reinterpret_cast<void**>(&probe)) == LDAP_SUCCESS) {
        ldapApi().ldap_unbind_ext_s(probe, nullptr, nullptr);
        return result(ResultKind::certificateRejected, "The server's certificate is not trusted or names another host");
      }
      // With StartTLS, a failure other than a lost server means that the switch to TLS went wrong,
      // which gets its own code. Otherwise it is reported below as a timeout or a failed
      // connection.
      if (m_startMode == 2 && rc != LDAP_SERVER_DOWN) return result(ResultKind::tlsFailed, m_resultDescription.c_str());
    }
    return result(rc == LDAP_TIMEOUT ? ResultKind::timedOut : ResultKind::connectFailed, m_resultDescription.c_str());
  }
  // m_ld and m_tls are set before the check because checkServerCertificate() reads the handle from
  // m_ld. When it refuses, it has already released the handle and cleared both.
  m_ld = ld;
  m_tls = implicit || m_startMode == 2;
  if (m_tls) {
    int code = checkServerCertificate();
    if (code != 0) return code;
  }
  void* values[3] = {nullptr, const_cast<char*>(""), nullptr};
  int lengths[3] = {0, 0, 0};
  fire(LD::kEventConnected, 2, values, lengths);
  return 0;
}

// Returns 0 to keep the session. Without an accepted certificate it only records the server's PEM;
// with one, the two must match byte for byte as DER, and the event's handler may overrule either
// verdict. If no peer certificate can be read, the session is refused.
int LDAPSComponent::checkServerCertificate() {
  m_peerPem.clear();
  berval peer{0, nullptr};
  if (ldapApi().ldap_get_option(ldapsHandle(m_ld), LDAP_OPT_X_TLS_PEERCERT, &peer) == LDAP_OPT_SUCCESS && peer.bv_val != nullptr) {
    std::string der(peer.bv_val, peer.bv_len);
    ldapApi().ber_memfree(peer.bv_val);
    m_peerPem = ldapsPem(der);
    if (m_acceptCert.empty()) return 0;  // libldap checked the chain and the name
    // An accepted certificate that does not decode gives an empty string, which does not equal the
    // server's DER, so the default verdict is refusal.
    int accept = ldapsDer(m_acceptCert) == der ? 1 : 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    std::string subject = x != nullptr ? ldapsName(X509_get_subject_name(x)) : "";
    std::string issuer = x != nullptr ? ldapsName(X509_get_issuer_name(x)) : "";
    X509_free(x);
    const char* status = accept != 0 ? "accepted" : "not the accepted certificate";
    // The verdict is slot 4, passed as a number inside the pointer. A handler may write that slot,
    // which is why it is read back after fire().
    void* values[6] = {const_cast<char*>(m_peerPem.c_str()), const_cast<char*>(subject.c_str()),
                       const_cast<char*>(issuer.c_str()), const_cast<char*>(status),
                       reinterpret_cast<void*>(static_cast<intptr_t>(accept)), nullptr};
    int lengths[6] = {static_cast<int>(m_peerPem.size()), static_cast<int>(subject.size()),
                      static_cast<int>(issuer.size()), static_cast<int>(std::strlen(status)), 0, 0};
    fire(LD::kEventSSLServerAuthentication, 5, values, lengths);
    accept = static_cast<int>(reinterpret_cast<intptr_t>(values[4]));
    if (accept != 0) return 0;
  }
  // Released directly and not through disconnect(), which would fire Disconnected for a session
  // whose Connected event was not fired.
  ldapApi().ldap_unbind_ext_s(ldapsHandle(m_ld), nullptr, nullptr);
  m_ld = nullptr;
  m_tls = false;
  return result(ResultKind::certificateRejected, "The server's certificate is not the accepted one");
}

// Waits for a reply to one request: the whole chain with all, else the next message. On 0 the
// caller owns *out. The time limit runs per call, so a search that waits message by message starts
// it anew for each one. After a timeout or interrupt the request is abandoned but the session
// stays open.
int LDAPSComponent::await(int msgid, bool all, void** out) {
  LDAPMessage* chain = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeout > 0 ? m_timeout : 60);
  // Drops a request left from before this wait, so that an old Interrupt does not end a new
  // operation.
  m_interrupt.store(false);
  for (;;) {
    if (m_interrupt.exchange(false)) {
      ldapApi().ldap_abandon_ext(ldapsHandle(m_ld), msgid, nullptr, nullptr);
      return result(ResultKind::interrupted);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ldapApi().ldap_abandon_ext(ldapsHandle(m_ld), msgid, nullptr, nullptr);
      return result(ResultKind::timedOut);
    }
    // Waits in steps of 100,000 microseconds. An Interrupt or the deadline is therefore noticed
    // within about a tenth of a second, even when the server is silent.
    timeval step{0, 100000};
    int rc = ldapApi().ldap_result(ldapsHandle(m_ld), msgid, all ? LDAP_MSG_ALL : LDAP_MSG_ONE, &step, &chain);
    if (rc == 0) continue;
    if (rc < 0) {
      // Lost connection is assumed when the handle offers no code of its own. libraryFailure()
      // then drops the session if the code calls for it.
      int code = LDAP_SERVER_DOWN;
      ldapApi().ldap_get_option(ldapsHandle(m_ld), LDAP_OPT_RESULT_CODE, &code);
      return libraryFailure(code);
    }
    *out = chain;
    return 0;
  }
}

// Reads the outcome of an operation into m_resultCode, m_resultDn and m_resultDescription. It
// takes ownership of the message, which is gone when it returns. Referrals are appended to
// m_references, so operations clear that list before they begin. A caller who passes responseName
// must pass responseValue too.
int LDAPSComponent::takeResult(void* message, bool compare, std::string* responseName, std::string* responseValue) {
  LdapsMessage owned{static_cast<LDAPMessage*>(message)};
  LDAPMessage* res = owned.m;
  // Walks past messages that are not a final result. A chain without one counts as a decoding
  // failure.
  while (res != nullptr && ldapApi().ldap_msgtype(res) != LDAP_RES_SEARCH_RESULT && ldapApi().ldap_msgtype(res) != LDAP_RES_BIND &&
         ldapApi().ldap_msgtype(res) != LDAP_RES_ADD && ldapApi().ldap_msgtype(res) != LDAP_RES_MODIFY && ldapApi().ldap_msgtype(res) != LDAP_RES_DELETE &&
         ldapApi().ldap_msgtype(res) != LDAP_RES_MODDN && ldapApi().ldap_msgtype(res) != LDAP_RES_COMPARE && ldapApi().ldap_msgtype(res) != LDAP_RES_EXTENDED)
    res = ldapApi().ldap_next_message(ldapsHandle(m_ld), res);
  if (res == nullptr) return libraryFailure(LDAP_DECODING_ERROR);
  int code = 0;
  char* matched = nullptr;
  char* text = nullptr;
  char** referrals = nullptr;
  // The final 0 tells libldap not to free the message, since owned does that at the end of the
  // scope and res is used again below.
  int rc = ldapApi().ldap_parse_result(ldapsHandle(m_ld), res, &code, &matched, &text, &referrals, nullptr, 0);
  if (rc != LDAP_SUCCESS) return libraryFailure(rc);
  m_resultCode = code;
  m_resultDn = matched != nullptr ? matched : "";
  m_resultDescription = text != nullptr && *text != 0 ? text : ldapApi().ldap_err2string(code);
  for (char** r = referrals; r != nullptr && *r != nullptr; ++r) m_references.emplace_back(*r);
  if (matched != nullptr) ldapApi().ldap_memfree(matched);
  if (text != nullptr) ldapApi().ldap_memfree(text);
  if (referrals != nullptr) ldapApi().ber_memvfree(reinterpret_cast<void**>(referrals));
  if (responseName != nullptr && ldapApi().ldap_msgtype(res) == LDAP_RES_EXTENDED) {
    char* oid = nullptr;
    berval* data = nullptr;
    if (ldapApi().ldap_parse_extended_result(ldapsHandle(m_ld), res, &oid, &data, 0) == LDAP_SUCCESS) {
      *responseName = oid != nullptr ? oid : "";
      if (data != nullptr) responseValue->assign(data->bv_val, data->bv_len);
    }
    if (oid != nullptr) ldapApi().ldap_memfree(oid);
    if (data != nullptr) ldapApi().ber_bvfree(data);
  }
  // A comparison answers through its code: true is 6 and false is 5, and neither is LDAP_SUCCESS.
  // Both count as success here, and the caller reads the answer from ResultCode.
  if (code == LDAP_SUCCESS || (compare && (code == LDAP_COMPARE_TRUE || code == LDAP_COMPARE_FALSE))) return result(0);
  return result(ResultKind::serverError, m_resultDescription.c_str());
}

// Reports the stored result to the sink. Numbers travel inside the pointer with length 0, strings
// as pointer and length. It must run after takeResult(), which sets the code and text it sends.
int LDAPSComponent::fireResult(int event, const char* dn) {
  void* values[5] = {reinterpret_cast<void*>(static_cast<intptr_t>(m_messageId)), const_cast<char*>(dn),
                     reinterpret_cast<void*>(static_cast<intptr_t>(m_resultCode)),
                     const_cast<char*>(m_resultDescription.c_str()), nullptr};
  int lengths[5] = {0, static_cast<int>(std::strlen(dn)), 0, static_cast<int>(m_resultDescription.size()), 0};
  return fire(event, 4, values, lengths);
}

// Starts from a fresh connection even when one is open, so settings changed since then take effect
// and an earlier identity does not linger. The request is a simple bind with m_dn and m_password.
int LDAPSComponent::bind() {
  disconnect();
  m_references.clear();
  int code = connect();
  if (code != 0) return code;
  berval credentials{static_cast<ber_len_t>(m_password.size()), const_cast<char*>(m_password.data())};
  int msgid = 0;
  int rc = ldapApi().ldap_sasl_bind(ldapsHandle(m_ld), m_dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &msgid);
  return finishRequest(rc, msgid, m_dn);
}

// Uses m_dn as the base and the types in m_attrs as the attributes to fetch. Afterwards show(0)
// overwrites both with the first entry, so a caller must set DN, and the attribute list if it
// matters, again before searching from the same base.
int LDAPSComponent::search(const std::string& filter) {
  int code = connect();
  if (code != 0) return code;
  m_references.clear();
  m_entries.clear();
  m_current = 0;
  std::vector<std::string> names;
  std::vector<char*> attrs;
  for (const LdapAttr& a : m_attrs)
    if (!a.type.empty()) names.push_back(a.type);
  // Pointers are taken only after names is complete, because a growing vector would move the
  // strings.
  for (auto& n : names) attrs.push_back(n.data());
  attrs.push_back(nullptr);
  int deref = m_deref;
  ldapApi().ldap_set_option(ldapsHandle(m_ld), LDAP_OPT_DEREF, &deref);
  std::vector<LDAPControl*> controls;
  LDAPControl* sort = nullptr;
  LDAPControl* page = nullptr;
  if (!m_sortAttributes.empty()) {
    LDAPSortKey** keys = nullptr;
    if (ldapApi().ldap_create_sort_keylist(&keys, const_cast<char*>(m_sortAttributes.c_str())) != LDAP_SUCCESS)
      return result(ResultKind::badValue, "SortAttributes cannot be parsed");
    // The 1 marks sorting as critical: a server that cannot sort must refuse the search instead of
    // returning unsorted entries. Paging below is passed 0, so a server may ignore it.
    int rc = ldapApi().ldap_create_sort_control(ldapsHandle(m_ld), keys, 1, &sort);
    ldapApi().ldap_free_sort_keylist(keys);
    if (rc != LDAP_SUCCESS) return libraryFailure(rc);
    controls.push_back(sort);
  }
  // Ties the page cookie to the base, scope and filter it was issued for. When one of them differs
  // from the last search, the cookie is dropped and the search begins at its first page.
  const std::string key = m_dn + '\n' + std::to_string(m_scope) + '\n' + filter;
  if (key != m_pageKey) m_pageCookie.clear();
  if (m_pageSize > 0) {
    berval cookie{static_cast<ber_len_t>(m_pageCookie.size()), const_cast<char*>(m_pageCookie.data())};
    int rc = ldapApi().ldap_create_page_control(ldapsHandle(m_ld), static_cast<ber_int_t>(m_pageSize), &cookie, 0, &page);
    if (rc != LDAP_SUCCESS) {
      if (sort != nullptr) ldapApi().ldap_control_free(sort);
      return libraryFailure(rc);
    }
    controls.push_back(page);
  }
  controls.push_back(nullptr);
  timeval limit{m_timeLimit, 0};
  int msgid = 0;
  // An empty filter becomes one that matches every entry, and an empty name list is sent as null
  // to ask for the attributes the server returns by default. With SearchReturnValues 0, only
  // attribute names are requested.
  int rc = ldapApi().ldap_search_ext(ldapsHandle(m_ld), m_dn.c_str(), m_scope, filter.empty() ? "(objectClass=*)" : filter.c_str(),
                           names.empty() ? nullptr : attrs.data(), m_returnValues == 0 ? 1 : 0, controls.data(), nullptr,
                           m_timeLimit > 0 ? &limit : nullptr, m_sizeLimit, &msgid);
  if (sort != nullptr) ldapApi().ldap_control_free(sort);
  if (page != nullptr) ldapApi().ldap_control_free(page);
  if (rc != LDAP_SUCCESS) return libraryFailure(rc);
  m_messageId = msgid;
  // Entries are taken one message at a time, so the bound holds before more is read.
  size_t kept = 0;
  LDAP* ld = ldapsHandle(m_ld);
  for (;;) {
    void* raw = nullptr;
    code = await(msgid, false, &raw);
    // Entries already received are thrown away when the wait fails, and the method leaves without
    // SearchPage or SearchComplete.
    if (code != 0) {
      m_entries.clear();
      return code;
    }
    LDAPMessage* msg = static_cast<LDAPMessage*>(raw);
    int type = ldapApi().ldap_msgtype(msg);
    if (type == LDAP_RES_SEARCH_ENTRY) {
      LdapsMessage owned{msg};
      LdapEntry entry;
      char* dn = ldapApi().ldap_get_dn(ld, msg);
      entry.dn = dn != nullptr ? dn : "";
      if (dn != nullptr) ldapApi().ldap_memfree(dn);
      BerElement* ber = nullptr;
      for (char* a = ldapApi().ldap_first_attribute(ld, msg, &ber); a != nullptr; a = ldapApi().ldap_next_attribute(ld, msg, ber)) {
        berval** vals = ldapApi().ldap_get_values_len(ld, msg, a);
        if (vals == nullptr) {
          // An attribute returned without a value list still appears by name, with an empty value.
          entry.attrs.push_back({a, "", 0});
        } else {
          for (berval** v = vals; *v != nullptr; ++v) {
            // The name is counted again for each value, because each value is stored with its own
            // copy. An attribute "mail" with values of 10 and 20 bytes adds 14 and 24, so 38.
            kept += (*v)->bv_len + std::strlen(a);
            entry.attrs.push_back({a, std::string((*v)->bv_val, (*v)->bv_len), 0});
          }
          ldapApi().ldap_value_free_len(vals);
        }
        ldapApi().ldap_memfree(a);
      }
      // The 0 keeps the buffer, which belongs to the message and is freed with it.
      if (ber != nullptr) ldapApi().ber_free(ber, 0);
      // Checked after an entry is decoded but before it is stored. One entry cannot be much too
      // large, as the socket limit set in open() bounds a message.
      if (kept > kLdapMaxIncoming) {
        ldapApi().ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        m_entries.clear();
        return result(ResultKind::tooLarge, "The search's entries exceed 64 MiB");
      }
      m_entries.push_back(std::move(entry));
      void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(msgid)),
                         const_cast<char*>(m_entries.back().dn.c_str()), nullptr};
      int lengths[3] = {0, static_cast<int>(m_entries.back().dn.size()), 0};
      fire(LD::kEventSearchResult, 2, values, lengths);
      continue;
    }
    if (type == LDAP_RES_SEARCH_REFERENCE) {
      LdapsMessage owned{msg};
      char** refs = nullptr;
      if (ldapApi().ldap_parse_reference(ld, msg, &refs, nullptr, 0) == LDAP_SUCCESS) {
        for (char** r = refs; r != nullptr && *r != nullptr; ++r) {
          m_references.emplace_back(*r);
          void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(msgid)), *r, nullptr};
          int lengths[3] = {0, static_cast<int>(std::strlen(*r)), 0};
          fire(LD::kEventSearchResultReference, 2, values, lengths);
        }
        if (refs != nullptr) ldapApi().ber_memvfree(reinterpret_cast<void**>(refs));
      }
      continue;
    }
    // The final result: its page cookie, then the code.
    LDAPControl** serverControls = nullptr;
    int err = 0;
    // Parsed here for the server's controls and again in takeResult() for the outcome. The cookie
    // must be taken first, since takeResult() frees the message.
    if (ldapApi().ldap_parse_result(ld, msg, &err, nullptr, nullptr, nullptr, &serverControls, 0) == LDAP_SUCCESS) {
      m_pageCookie.clear();
      if (m_pageSize > 0 && serverControls != nullptr) {
        LDAPControl* pc = ldapApi().ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, serverControls, nullptr);
        berval next{0, nullptr};
        ber_int_t estimate = 0;
        if (pc != nullptr && ldapApi().ldap_parse_pageresponse_control(ld, pc, &estimate, &next) == LDAP_SUCCESS) {
          // An empty cookie from the server means that there are no more pages; the key is then
          // cleared as well, and the same search starts over.
          if (next.bv_val != nullptr) m_pageCookie.assign(next.bv_val, next.bv_len);
          ldapApi().ber_memfree(next.bv_val);
        }
      }
      m_pageKey = m_pageCookie.empty() ? std::string() : key;
      if (serverControls != nullptr) ldapApi().ldap_controls_free(serverControls);
    }
    code = takeResult(msg);
    break;
  }
  if (m_pageSize > 0) {
    void* values[6] = {reinterpret_cast<void*>(static_cast<intptr_t>(msgid)), const_cast<char*>(m_dn.c_str()),
                       reinterpret_cast<void*>(static_cast<intptr_t>(m_resultCode)),
                       const_cast<char*>(m_resultDescription.c_str()), nullptr, nullptr};
    int lengths[6] = {0, static_cast<int>(m_dn.size()), 0, static_cast<int>(m_resultDescription.size()), 0, 0};
    fire(LD::kEventSearchPage, 5, values, lengths);
    // A handler that sets slot 4 gives up the remaining pages, so the next search of this kind
    // starts at the first one.
    if (values[4] != nullptr) m_pageCookie.clear(), m_pageKey.clear();  // CancelSearch
  }
  // Must come before show(0), which replaces m_dn: the event is to carry the search base and not
  // the first entry's DN.
  fireResult(LD::kEventSearchComplete, m_dn.c_str());
  const int searchCode = code;
  // Entries are shown even when the final code is a failure. A search stopped by a size limit thus
  // returns the error and still leaves what had arrived.
  if (!m_entries.empty()) show(0);
  else m_attrs.clear();
  return searchCode;
}

// Turns a failed send into libraryFailure(), otherwise publishes the message id and waits for the
// complete reply. On 0 the caller owns the message and passes it to takeResult().
int LDAPSComponent::awaitReply(int rc, int msgid, void** message) {
  if (rc != LDAP_SUCCESS) return libraryFailure(rc);
  m_messageId = msgid;
  *message = nullptr;
  return await(msgid, true, message);
}

// The shared ending of bind, add, modify and delete. The Result event fires whenever the server
// has replied, for refusals too, but not when sending or waiting failed.
int LDAPSComponent::finishRequest(int rc, int msgid, const std::string& subject) {
  void* message = nullptr;
  int code = awaitReply(rc, msgid, &message);
  if (code != 0) return code;
  code = takeResult(message);
  fireResult(LD::kEventResult, subject.c_str());
  return code;
}

// Makes an entry current by copying its DN and attributes into the properties. The index must be
// below the size of m_entries; edits to the properties do not change the stored entry.
void LDAPSComponent::show(size_t index) {
  m_current = index;
  m_dn = m_entries[index].dn;
  m_attrs = m_entries[index].attrs;
}

// Takes the name and attributes as parameters because copyTo() adds an entry other than the
// current one. modOp is ignored.
int LDAPSComponent::add(const std::string& dn, const std::vector<LdapAttr>& attrs) {
  int code = connect();
  if (code != 0) return code;
  m_references.clear();
  LdapsMods mods;
  mods.build(attrs, false);
  int msgid = 0;
  int rc = ldapApi().ldap_add_ext(ldapsHandle(m_ld), dn.c_str(), mods.pointers.data(), nullptr, nullptr, &msgid);
  return finishRequest(rc, msgid, dn);
}

int LDAPSComponent::modify() {
  int code = connect();
  if (code != 0) return code;
  m_references.clear();
  LdapsMods mods;
  mods.build(m_attrs, true);
  int msgid = 0;
  int rc = ldapApi().ldap_modify_ext(ldapsHandle(m_ld), m_dn.c_str(), mods.pointers.data(), nullptr, nullptr, &msgid);
  return finishRequest(rc, msgid, m_dn);
}

// Serves both ModifyRDN, with a null newSuperior that keeps the parent, and MoveToDN. It does not
// use finishRequest(), because m_dn has to change between reading the result and firing the event.
int LDAPSComponent::rename(const std::string& newRdn, const std::string* newSuperior) {
  int code = connect();
  if (code != 0) return code;
  m_references.clear();
  int msgid = 0;
  int rc = ldapApi().ldap_rename(ldapsHandle(m_ld), m_dn.c_str(), newRdn.c_str(), newSuperior != nullptr ? newSuperior->c_str() : nullptr,
                       m_deleteOldRdn != 0 ? 1 : 0, nullptr, nullptr, &msgid);
  void* message = nullptr;
  code = awaitReply(rc, msgid, &message);
  if (code != 0) return code;
  code = takeResult(message);
  // Renaming "cn=a,ou=p,dc=x" to "cn=b" gives "cn=b,ou=p,dc=x"; with the superior "ou=q,dc=x" it
  // gives "cn=b,ou=q,dc=x". If the server refuses, m_dn keeps its old name and the event carries
  // that.
  if (code == 0) m_dn = newRdn + "," + (newSuperior != nullptr ? *newSuperior : [&] {
    const size_t comma = ldapsRdnEnd(m_dn);
    return comma == std::string::npos ? std::string() : m_dn.substr(comma + 1);
  }());
  // A name without a parent leaves a comma at the end: "cn=a" renamed to "cn=b" is first "cn=b,".
  if (!m_dn.empty() && m_dn.back() == ',') m_dn.pop_back();
  fireResult(LD::kEventResult, m_dn.c_str());
  return code;
}

int LDAPSComponent::copyTo(const std::string& newDn) {
  // Read the entry whole (base search), then add it under the new name.
  const std::string source = m_dn;
  // The search settings are borrowed for one base read and put back straight after it, before the
  // code is examined, so a failed read leaves them as the caller had them.
  const int scope = m_scope, pageSize = m_pageSize, sizeLimit = m_sizeLimit, returnValues = m_returnValues;
  const std::string sortAttributes = m_sortAttributes;
  m_scope = 0;
  m_pageSize = 0;
  m_sizeLimit = 0;
  m_returnValues = 1;
  m_sortAttributes.clear();
  // Emptied so that the search asks for no particular attributes; names left from earlier use
  // would narrow the copy.
  m_attrs.clear();
  int code = search("(objectClass=*)");
  m_scope = scope, m_pageSize = pageSize, m_sizeLimit = sizeLimit, m_returnValues = returnValues;
  m_sortAttributes = sortAttributes;
  if (code != 0) return code;
  if (m_entries.empty()) return result(ResultKind::noData, "The entry to copy cannot be read");
  std::vector<LdapAttr> attrs = m_entries[0].attrs;
  m_entries.clear();
  // The naming attribute takes the new name's value.
  LDAPDN parsed = nullptr;
  if (ldapApi().ldap_str2dn(newDn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr || parsed[0] == nullptr) {
    if (parsed != nullptr) ldapApi().ldap_dnfree(parsed);
    return result(ResultKind::badValue, "The new DN cannot be parsed");
  }
  // Only the first RDN is looked at, but it may have several parts, as in "cn=a+uid=b", and each
  // must be present in the new entry.
  for (LDAPAVA** ava = parsed[0]; *ava != nullptr; ++ava) {
    std::string type((*ava)->la_attr.bv_val, (*ava)->la_attr.bv_len);
    std::string value((*ava)->la_value.bv_val, (*ava)->la_value.bv_len);
    bool present = false;
    for (const LdapAttr& a : attrs) present = present || (strcasecmp(a.type.c_str(), type.c_str()) == 0 && a.value == value);
    // If the value is missing, the values of that type are replaced by the new one. Copying "cn=a"
    // to "cn=b" drops cn: a and adds cn: b; an entry that already lists b keeps both.
    if (!present) {
      std::vector<LdapAttr> kept;
      for (LdapAttr& a : attrs)
        if (strcasecmp(a.type.c_str(), type.c_str()) != 0) kept.push_back(std::move(a));
      kept.push_back({type, value, 0});
      attrs = std::move(kept);
    }
  }
  ldapApi().ldap_dnfree(parsed);
  // Keep same-type values together for one mod each.
  std::vector<LdapAttr> grouped;
  for (size_t i = 0; i < attrs.size(); ++i) {
    bool seen = false;
    for (const LdapAttr& g : grouped) seen = seen || g.type == attrs[i].type;
    if (seen) continue;
    for (size_t j = i; j < attrs.size(); ++j)
      if (attrs[j].type == attrs[i].type) grouped.push_back(attrs[j]);
  }
  code = add(newDn, grouped);
  // The search moved m_dn to the entry as the server spells it; the caller gets back the DN it had
  // set, whether or not the add succeeded.
  m_dn = source;
  return code;
}

// Tests the first attribute's type and value against the entry m_dn. A return of 0 means that the
// server answered, not that the values match: ResultCode tells 6 for true from 5 for false.
int LDAPSComponent::compare() {
  int code = connect();
  if (code != 0) return code;
  if (m_attrs.empty() || m_attrs[0].type.empty()) return result(ResultKind::badValue, "AttrType(0) names nothing to compare");
  m_references.clear();
  berval value{static_cast<ber_len_t>(m_attrs[0].value.size()), const_cast<char*>(m_attrs[0].value.data())};
  int msgid = 0;
  int rc = ldapApi().ldap_compare_ext(ldapsHandle(m_ld), m_dn.c_str(), m_attrs[0].type.c_str(), &value, nullptr, nullptr, &msgid);
  void* message = nullptr;
  code = awaitReply(rc, msgid, &message);
  if (code != 0) return code;
  code = takeResult(message, true);
  fireResult(LD::kEventResult, m_dn.c_str());
  return code;
}

// The reply's name and value replace the whole attribute list as its single element, so
// AttrType(0) and AttrValue(0) hold them. An empty request value is sent as no value at all.
int LDAPSComponent::extended(const std::string& oid, const std::string& value) {
  int code = connect();
  if (code != 0) return code;
  if (oid.empty()) return result(ResultKind::badValue, "The request needs an OID");
  m_references.clear();
  berval data{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
  int msgid = 0;
  int rc = ldapApi().ldap_extended_operation(ldapsHandle(m_ld), oid.c_str(), value.empty() ? nullptr : &data, nullptr, nullptr, &msgid);
  void* message = nullptr;
  code = awaitReply(rc, msgid, &message);
  if (code != 0) return code;
  std::string name, response;
  code = takeResult(message, false, &name, &response);
  m_attrs.clear();
  m_attrs.push_back({name, response, 0});
  void* values[7] = {reinterpret_cast<void*>(static_cast<intptr_t>(msgid)), const_cast<char*>(m_dn.c_str()),
                     reinterpret_cast<void*>(static_cast<intptr_t>(m_resultCode)),
                     const_cast<char*>(m_resultDescription.c_str()), const_cast<char*>(name.c_str()),
                     const_cast<char*>(response.data()), nullptr};
  int lengths[7] = {0, static_cast<int>(m_dn.size()), 0, static_cast<int>(m_resultDescription.size()),
                    static_cast<int>(name.size()), static_cast<int>(response.size()), 0};
  fire(LD::kEventExtendedResponse, 6, values, lengths);
  return code;
}

// Does not open a session, since a message id has meaning only in the session that issued it.
int LDAPSComponent::abandon(int msgid) {
  if (m_ld == nullptr) return result(ResultKind::notConnected);
  int rc = ldapApi().ldap_abandon_ext(ldapsHandle(m_ld), msgid, nullptr, nullptr);
  return rc == LDAP_SUCCESS ? result(0) : libraryFailure(rc);
}

// "SSLCAFile" alone reads the setting, "SSLCAFile=path" changes it: the equals sign is at index 9
// and the rest is the path. A change closes the session, because the CA file is read only when a
// handle is opened.
int LDAPSComponent::config(const std::string& setting, std::string& out) {
  const size_t eq = setting.find('=');
  const std::string name = setting.substr(0, eq);
  if (strcasecmp(name.c_str(), "SSLCAFile") == 0) {
    if (eq != std::string::npos) {
      m_caFile = setting.substr(eq + 1);
      disconnect();
    }
    out = m_caFile;
    return 0;
  }
  return result(ResultKind::badConfig, ("Unknown setting " + name).c_str());
}

// For text properties value and length describe the bytes; for numbers the value itself arrives in
// length. Range checks come before the assignment, so a refused value leaves the old one in place.
int LDAPSComponent::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  std::string text = value != nullptr && length > 0 ? std::string(static_cast<const char*>(value), static_cast<size_t>(length))
                                                    : std::string();
  auto attr = [&]() -> LdapAttr* {
    return index >= 0 && static_cast<size_t>(index) < m_attrs.size() ? &m_attrs[static_cast<size_t>(index)] : nullptr;
  };
  switch (info.id) {
    case LD::kAcceptData: m_acceptData = length != 0; return 0;
    case LD::kAttrCount:
      if (length < 0 || length > 65536) return ldapsCode(ResultKind::badValue);
      // Keeps existing elements and fills new ones with defaults; a smaller count discards the
      // tail.
      m_attrs.resize(static_cast<size_t>(length));
      return 0;
    case LD::kAttrType:
      if (attr() == nullptr) return ldapsCode(ResultKind::badIndex);
      attr()->type = text;
      return 0;
    case LD::kAttrModOp:
      if (attr() == nullptr) return ldapsCode(ResultKind::badIndex);
      if (length < 0 || length > 2) return ldapsCode(ResultKind::badValue);
      attr()->modOp = length;
      return 0;
    case LD::kAttrValue:
      if (attr() == nullptr) return ldapsCode(ResultKind::badIndex);
      attr()->value = text;
      return 0;
    // Setting this property acts at once: 0 closes the session and anything else opens one,
    // returning connect()'s code.
    case LD::kConnected:
      if (length == 0) {
        disconnect();
        return 0;
      }
      return connect();
    case LD::kDeleteOldRDN: m_deleteOldRdn = length != 0; return 0;
    case LD::kDN: m_dn = text; return 0;
    case LD::kFirewallAutoDetect: m_firewallAutoDetect = length != 0; return 0;
    case LD::kFirewallType:
      if (length < 0 || length > 10) return ldapsCode(ResultKind::badValue);
      m_firewallType = length;
      return 0;
    case LD::kFirewallHost: m_firewallHost = text; return 0;
    case LD::kFirewallPassword: m_firewallPassword = text; return 0;
    case LD::kFirewallPort:
      if (length < 0 || length > 65535) return ldapsCode(ResultKind::badValue);
      m_firewallPort = length;
      return 0;
    case LD::kFirewallUser: m_firewallUser = text; return 0;
    case LD::kLDAPVersion:
      if (length != 2 && length != 3) return ldapsCode(ResultKind::badValue);
      m_version = length;
      return 0;
    case LD::kLocalHost: m_localHost = text; return 0;
    case LD::kMessageId: m_messageId = length; return 0;
    case LD::kPageSize:
      if (length < 0) return ldapsCode(ResultKind::badValue);
      m_pageSize = length;
      return 0;
    case LD::kPassword: m_password = text; return 0;
    case LD::kSearchDerefAliases:
      if (length < 0 || length > 3) return ldapsCode(ResultKind::badValue);
      m_deref = length;
      return 0;
    case LD::kSearchReturnValues: m_returnValues = length != 0; return 0;
    case LD::kSearchScope:
      if (length < 0 || length > 2) return ldapsCode(ResultKind::badValue);
      m_scope = length;
      return 0;
    case LD::kSearchSizeLimit:
      if (length < 0) return ldapsCode(ResultKind::badValue);
      m_sizeLimit = length;
      return 0;
    case LD::kSearchTimeLimit:
      if (length < 0) return ldapsCode(ResultKind::badValue);
      m_timeLimit = length;
      return 0;
    case LD::kServerName:
      // A session belongs to one server and port, so a real change closes it. Setting the same
      // value again leaves it open.
      if (text != m_server) disconnect();
      m_server = text;
      return 0;
    case LD::kServerPort:
      if (length < 1 || length > 65535) return ldapsCode(ResultKind::badValue);
      if (length != m_port) disconnect();
      m_port = length;
      return 0;
    case LD::kSortAttributes: m_sortAttributes = text; return 0;
    case LD::kSSLAcceptServerCertEncoded: m_acceptCert = text; return 0;
    case LD::kSSLCertEncoded: m_clientCert = text; return 0;
    case LD::kSSLCertStore: m_certStore = text; return 0;
    case LD::kSSLCertStorePassword: m_certStorePassword = text; return 0;
    case LD::kSSLCertStoreType: m_certStoreType = length; return 0;
    case LD::kSSLCertSubject: m_certSubject = text; return 0;
    case LD::kSSLStartMode:
      if (length < 0 || length > 3) return ldapsCode(ResultKind::badValue);
      m_startMode = length;
      return 0;
    case LD::kTimeout:
      if (length < 0) return ldapsCode(ResultKind::badValue);
      m_timeout = length;
      return 0;
    default: return ldapsCode(ResultKind::readOnlyProperty);
  }
}

// Mirrors setProperty: numbers come back in *length with a null pointer, text as a pointer from
// answer(). A bad index also returns null, with the error code in *length.
const void* LDAPSComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  const LdapAttr* a = index >= 0 && static_cast<size_t>(index) < m_attrs.size() ? &m_attrs[static_cast<size_t>(index)] : nullptr;
  switch (info.id) {
    case LD::kAcceptData: *length = m_acceptData; return nullptr;
    case LD::kAttrCount: *length = static_cast<int>(m_attrs.size()); return nullptr;
    case LD::kAttrType:
    case LD::kAttrModOp:
    case LD::kAttrValue:
      if (a == nullptr) {
        *length = ldapsCode(ResultKind::badIndex);
        return nullptr;
      }
      if (info.id == LD::kAttrModOp) {
        *length = a->modOp;
        return nullptr;
      }
      return answer(info.id == LD::kAttrType ? a->type : a->value, length);
    case LD::kConnected: *length = m_ld != nullptr ? 1 : 0; return nullptr;
    case LD::kDeleteOldRDN: *length = m_deleteOldRdn; return nullptr;
    case LD::kDN: return answer(m_dn, length);
    case LD::kFirewallAutoDetect: *length = m_firewallAutoDetect; return nullptr;
    case LD::kFirewallType: *length = m_firewallType; return nullptr;
    case LD::kFirewallHost: return answer(m_firewallHost, length);
    case LD::kFirewallPassword: return answer(m_firewallPassword, length);
    case LD::kFirewallPort: *length = m_firewallPort; return nullptr;
    case LD::kFirewallUser: return answer(m_firewallUser, length);
    // Idle is 1 when DoEvents has nothing to advance to. With three entries it turns 1 at
    // m_current 2; with none it is 1 from the start.
    case LD::kIdle: *length = m_current + 1 >= m_entries.size() ? 1 : 0; return nullptr;
    case LD::kLDAPVersion: *length = m_version; return nullptr;
    case LD::kLocalHost: return answer(m_localHost, length);
    case LD::kMessageId: *length = m_messageId; return nullptr;
    case LD::kPageSize: *length = m_pageSize; return nullptr;
    case LD::kPassword: return answer(m_password, length);
    case LD::kReferenceCount: *length = static_cast<int>(m_references.size()); return nullptr;
    case LD::kReferenceURL:
      if (index < 0 || static_cast<size_t>(index) >= m_references.size()) {
        *length = ldapsCode(ResultKind::badIndex);
        return nullptr;
      }
      return answer(m_references[static_cast<size_t>(index)], length);
    case LD::kResultCode: *length = m_resultCode; return nullptr;
    case LD::kResultDescription: return answer(m_resultDescription, length);
    case LD::kResultDN: return answer(m_resultDn, length);
    case LD::kSearchDerefAliases: *length = m_deref; return nullptr;
    case LD::kSearchReturnValues: *length = m_returnValues; return nullptr;
    case LD::kSearchScope: *length = m_scope; return nullptr;
    case LD::kSearchSizeLimit: *length = m_sizeLimit; return nullptr;
    case LD::kSearchTimeLimit: *length = m_timeLimit; return nullptr;
    case LD::kServerName: return answer(m_server, length);
    case LD::kServerPort: *length = m_port; return nullptr;
    case LD::kSortAttributes: return answer(m_sortAttributes, length);
    case LD::kSSLAcceptServerCertEncoded: return answer(m_acceptCert, length);
    case LD::kSSLCertEncoded: return answer(m_clientCert, length);
    case LD::kSSLCertStore: return answer(m_certStore, length);
    case LD::kSSLCertStorePassword: return answer(m_certStorePassword, length);
    case LD::kSSLCertStoreType: *length = m_certStoreType; return nullptr;
    case LD::kSSLCertSubject: return answer(m_certSubject, length);
    case LD::kSSLServerCertEncoded: return answer(m_peerPem, length);
    case LD::kSSLStartMode: *length = m_startMode; return nullptr;
    case LD::kTimeout: *length = m_timeout; return nullptr;
    default: *length = ldapsCode(ResultKind::unknownProperty); return nullptr;
  }
}

// Methods are served through callTyped(); this text-argument form refuses them all.
int LDAPSComponent::callMethod(const MethodInfo&, int, const char* const*) { return ldapsCode(ResultKind::unknownMethod); }

int LDAPSComponent::callTyped(const MethodInfo& info, int n, void** values, int* lengths) {
  // Reads an argument up to its zero byte and takes null as empty. The ExtendedRequest value may
  // hold binary data, so that case uses its length instead.
  auto text = [&](int k) { return values[k] != nullptr ? std::string(static_cast<const char*>(values[k])) : std::string(); };
  switch (info.id) {
    case LD::kAbandon: return abandon(static_cast<int>(reinterpret_cast<intptr_t>(values[0])));
    case LD::kAdd: return add(m_dn, m_attrs);
    case LD::kAttr: {
      // The values of the named attribute, one per line.
      const std::string name = text(0);
      std::string out;
      bool found = false;
      for (const LdapAttr& a : m_attrs)
        if (strcasecmp(a.type.c_str(), name.c_str()) == 0) {
          // The flag, and not whether out is empty, decides on the separator: values "" and "b"
          // give a line break followed by b, so an empty first value keeps its line.
          if (found) out += '\n';
          out += a.value;
          found = true;
        }
      // A missing attribute gives no text at all, which callers tell from an empty value.
      if (!found) return result(ResultKind::noData, ("No attribute " + name).c_str());
      answerText(values, n, out.data(), out.size());
      return 0;
    }
    case LD::kBind: return bind();
    case LD::kCompare: return compare();
    case LD::kConfig: {
      std::string out;
      int code = config(text(0), out);
      // The answer is written even when config() fails, so the caller gets the error code together
      // with an empty text.
      answerText(values, n, out.data(), out.size());
      return code;
    }
    case LD::kCopyToDN: return copyTo(text(0));
    case LD::kDelete: {
      int code = connect();
      if (code != 0) return code;
      m_references.clear();
      int msgid = 0;
      int rc = ldapApi().ldap_delete_ext(ldapsHandle(m_ld), m_dn.c_str(), nullptr, nullptr, &msgid);
      return finishRequest(rc, msgid, m_dn);
    }
    case LD::kDoEvents:
      // Moves to the next entry of the last search without contacting the server. At the last
      // entry nothing changes and noData is returned.
      if (m_current + 1 >= m_entries.size()) return result(ResultKind::noData, "No further entry");
      show(m_current + 1);
      return 0;
    case LD::kExtendedRequest: {
      std::string value;
      if (values[1] != nullptr && lengths[1] > 0) value.assign(static_cast<const char*>(values[1]), static_cast<size_t>(lengths[1]));
      return extended(text(0), value);
    }
    // Only sets the flag; the await() in progress sees it at its next step and abandons the
    // request. This lets another thread call it while an operation is waiting.
    case LD::kInterrupt: m_interrupt.store(true); return 0;
    case LD::kModify: return modify();
    case LD::kModifyRDN: return rename(text(0), nullptr);
    case LD::kMoveToDN: {
      const std::string superior = text(0);
      const size_t comma = ldapsRdnEnd(m_dn);
      // Keeps the entry's own first part and changes the parent: for "cn=a,ou=p,dc=x" the name
      // passed on is "cn=a". The superior goes as a pointer so that rename() can tell it from the
      // null of ModifyRDN.
      return rename(comma == std::string::npos ? m_dn : m_dn.substr(0, comma), &superior);
    }
    case LD::kSearch: return search(text(0));
    case LD::kUnbind:
      disconnect();
      return result(0);
    default: return ldapsCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT_AS(LDAPS, ::netkit::LDAPSComponent, kLDAPSDescription)
NK_DEFINE_MOCK(LDAPS)
