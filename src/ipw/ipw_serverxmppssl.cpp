// src/ipw/ipw_serverxmppssl.cpp — the XMPP server over TLS: listening, TLS settings, TLS events.
#include "src/ipw/ipw_serverxmppssl.h"

#include <cstring>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Runs the shared XMPP core on a TLS daemon component and opens that component's TLS settings to
// scripts. Script calls enter through callMethod, which keeps index 0 for listening, passes the
// other indexes below 18 to m_core and looks the rest up in kTlsSettings. The single server object
// sits in g_xmppSslServer between lifecycle's start and stop, where get and shutdownListener find
// it. The domain check and the global "__xmpp_server_ssl" come before listening touches the
// component.
constexpr const char kXmppSslSource[] = "ipw_serverxmppssl";
IPW_ExitHolder g_xmppSslServer("ipw.serverxmppssl server");

// Numbering goes on from the core's 0 .. 17, so callMethod can split on the first value; getters
// are even and setters odd, ending with kSetStartMode at 31.
enum XmppSslMethod : int32_t {
  kGetAuthenticateClients = 18, kSetAuthenticateClients, kGetCertEncoded, kSetCertEncoded, kGetCertStore,
  kSetCertStore, kGetCertStorePassword, kSetCertStorePassword, kGetCertStoreType, kSetCertStoreType,
  kGetCertSubject, kSetCertSubject, kGetStartMode, kSetStartMode,
};

// A row serves both registration and dispatch: `kind` picks the argument check and the result's
// form, `set` the direction.
struct TlsSetting {
  const char* name;
  int32_t index;
  int property;
  char kind;  //!< 'i' integer, 't' text, 'b' bytes
  bool set;
};

// The 'b' rows carry a length beside the pointer because such data may hold zero bytes. An index
// below 18 would never be looked up here, since callMethod hands those to the core first.
const TlsSetting kTlsSettings[] = {
    {"getsslauthenticateclients", kGetAuthenticateClients, IPDaemonS_Ids::kSSLAuthenticateClients, 'i', false},
    {"setsslauthenticateclients", kSetAuthenticateClients, IPDaemonS_Ids::kSSLAuthenticateClients, 'i', true},
    {"getsslcertencoded", kGetCertEncoded, IPDaemonS_Ids::kSSLCertEncoded, 'b', false},
    {"setsslcertencoded", kSetCertEncoded, IPDaemonS_Ids::kSSLCertEncoded, 'b', true},
    {"getsslcertstore", kGetCertStore, IPDaemonS_Ids::kSSLCertStore, 'b', false},
    {"setsslcertstore", kSetCertStore, IPDaemonS_Ids::kSSLCertStore, 'b', true},
    {"getsslcertstorepassword", kGetCertStorePassword, IPDaemonS_Ids::kSSLCertStorePassword, 't', false},
    {"setsslcertstorepassword", kSetCertStorePassword, IPDaemonS_Ids::kSSLCertStorePassword, 't', true},
    {"getsslcertstoretype", kGetCertStoreType, IPDaemonS_Ids::kSSLCertStoreType, 'i', false},
    {"setsslcertstoretype", kSetCertStoreType, IPDaemonS_Ids::kSSLCertStoreType, 'i', true},
    {"getsslcertsubject", kGetCertSubject, IPDaemonS_Ids::kSSLCertSubject, 't', false},
    {"setsslcertsubject", kSetCertSubject, IPDaemonS_Ids::kSSLCertSubject, 't', true},
    {"getsslstartmode", kGetStartMode, IPDaemonS_Ids::kSSLStartMode, 'i', false},
    {"setsslstartmode", kSetStartMode, IPDaemonS_Ids::kSSLStartMode, 'i', true},
};

// Exceptions end here so that a logging failure can't travel back into the component's event call.
// The format has to take exactly two text values.
void logSsl(int level, const char* format, const std::string& a, const std::string& b) {
  try {
    if (AXO_Logger::beginRecord("ssl", level, kXmppSslSource, __LINE__)) {
      AXO_Tuple values = AXO_Logger::openMessage(format);
      values.appendString(a.c_str());
      values.appendString(b.c_str());
      AXO_Logger::emit(values);
    }
  } catch (...) {
  }
}
}  // namespace

// The IPDaemonS base is built before m_core, so the core can be given *this as its component;
// `true` selects the core's quiet form.
IPW_ServerXMPPSSL::IPW_ServerXMPPSSL(const netkit::Library& library)
    : AXO_ModuleType(kIpwServerXMPPSSLType), IPDaemonS(library), m_core(*this, "ipw.serverxmppssl", true) {
  const netkit::Library& lib = this->library();
  // Each setting is copied into a std::string because doCall takes writable pointers. The buffer
  // size 4194304 equals the core's kMaxBuffered (4 << 20).
  for (const char* setting : {"InBufferSize=4194304", "OutBufferSize=4194304", "MaxLineLength=1048000"}) {
    std::string text = setting;
    void* values[2] = {text.data(), nullptr};
    int lengths[2] = {0, 0};
    lib.doCall(handle(), IPDaemonS_Ids::kConfig, 1, values, lengths);
  }
  lib.set(handle(), IPDaemonS_Ids::kSSLStartMode, 0, 1, 0);
  lib.set(handle(), IPDaemonS_Ids::kKeepAlive, 0, 1, 0);
}

// Destroying the component in this body, while m_core and the overrides still exist, means an
// event raised during teardown still finds a whole object.
IPW_ServerXMPPSSL::~IPW_ServerXMPPSSL() { destroyComponent(); }

void IPW_ServerXMPPSSL::initialize() {
  IPW_XMPPServer_RegisterMethods(*this);
  for (const TlsSetting& s : kTlsSettings) registerMethod(s.name, s.index);
}

int IPW_ServerXMPPSSL::FireConnectionRequest(IPDaemonConnectionRequestEvent& e) {
  e.Accept = 1;
  return 0;
}

int IPW_ServerXMPPSSL::FireSSLClientAuthentication(IPDaemonSSSLClientAuthenticationEvent&) {
  return 0;  // the component's verdict stands: an untrusted certificate stays refused
}

// A null Message is logged as "", since a std::string can't be built from null.
int IPW_ServerXMPPSSL::FireSSLStatus(IPDaemonSSSLStatusEvent& e) {
  logSsl(10, "XMPPS Server Connection %s: %s", std::to_string(e.ConnectionId), e.Message != nullptr ? e.Message : "");
  return 0;
}

// The domain check and the Config call also run for a plain query. A domain passed as the second
// argument is stored after requireDomain, so it comes too late for that check.
void IPW_ServerXMPPSSL::listening(AXO_Object& result, const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "|is", "listening");
  m_core.requireDomain();
  AXO_Object settings;
  AXO_Globals::get("__xmpp_server_ssl", settings);  // KeyError when the scripts set none
  const netkit::Library& lib = library();
  // An empty settings object turns into an empty text, and Config is still called with it.
  std::string text = settings.isEmpty() ? std::string() : AXO_Object_AsString(settings);
  {
    void* values[2] = {text.data(), nullptr};
    int lengths[2] = {0, 0};
    lib.doCall(handle(), IPDaemonS_Ids::kConfig, 1, values, lengths);
  }
  // Without arguments this is a query for the current state; listening(1, "example.org") instead
  // stores the domain and then switches listening on.
  if (args.size() == 0) {
    AXO_Int_Set(result, static_cast<int32_t>(lib.get(handle(), IPDaemonS_Ids::kListening, 0, nullptr)));
    return;
  }
  int flag = args.get(0).toInt32();
  // Stored before the component starts listening, so the first connection already meets the new
  // domain.
  if (args.size() > 1) m_core.setDomain(AXO_Object_AsString(args.get(1)));
  // Listening loads the certificate; the read is the scripts' old habit and answers nothing new.
  if (flag != 0 && lib.get(handle(), IPDaemonS_Ids::kSSLStartMode, 0, nullptr) != 3) {
    int length = 0;
    lib.get(handle(), IPDaemonS_Ids::kSSLCertEncoded, 0, &length);
  }
  int code = lib.set(handle(), IPDaemonS_Ids::kListening, 0, flag, 0);
  if (code != 0) {
    // Read straight after the failed set, before another library call could replace the error
    // text.
    const char* decode = lib.lastError(handle());
    IPW_Wrapper::RaiseLibraryError("IPW_ServerXMPP::SetListening", code, decode != nullptr ? decode : "");
  }
}

void IPW_ServerXMPPSSL::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (method == 0) {
    listening(result, args);
    return;
  }
  if (method < kGetAuthenticateClients) {
    m_core.callMethod(result, method, args);
    return;
  }
  // Index 21, for example, finds the "setsslcertencoded" row with kind 'b'. An index without a row
  // leaves the result untouched.
  const TlsSetting* s = nullptr;
  for (const TlsSetting& t : kTlsSettings)
    if (t.index == method) s = &t;
  if (s == nullptr) return;
  const netkit::Library& lib = library();
  netkit::Handle h = handle();
  if (!s->set) {
    AXO_Tuple_CheckArgs(args, "", s->name);
    int length = 0;
    // The same return value is a number for kind 'i' and a pointer for 't' and 'b'.
    intptr_t v = lib.get(h, s->property, 0, &length);
    if (s->kind == 'i') {
      AXO_Int_Set(result, static_cast<int32_t>(v));
      return;
    }
    // Text and bytes are built from this pointer, so null raises here and is not read as an empty
    // value.
    if (v == 0) throw XPK_AssertException(kXmppSslSource, __LINE__);
    if (s->kind == 't') {
      AXO_String_Set(result, reinterpret_cast<const char*>(v));
      return;
    }
    // Bytes read as (0, the text up to its first zero byte, the length).
    AXO_List list;
    AXO_Object zero, size;
    AXO_Int_Set(zero, 0);
    AXO_Int_Set(size, length);
    list.append(zero);
    list.append(AXO_String_New(reinterpret_cast<const char*>(v)));
    list.append(size);
    result = list.getObject();
    return;
  }
  int code = 0;
  if (s->kind == 'i') {
    AXO_Tuple_CheckArgs(args, "i", s->name);
    code = lib.set(h, s->property, 0, args.get(0).toInt32(), 0);
  } else if (s->kind == 't') {
    AXO_Tuple_CheckArgs(args, "s", s->name);
    code = lib.set(h, s->property, 0, reinterpret_cast<intptr_t>(args.get(0).cString()), 0);
  } else {
    AXO_Tuple_CheckArgs(args, "si", s->name);
    const char* bytes = args.get(0).cString();
    int64_t length = args.get(1).toInt();
    // The bound is the size of the string really given: "abc" with length 3 passes, with 4 it
    // raises ValueError. Testing before the cast to int also keeps the library from reading past
    // the string's end.
    size_t have = static_cast<size_t>(AXO_Object_AsString(args.get(0)).size());
    if (length < 0 || static_cast<uint64_t>(length) > have)
      AXO_Raise(kXmppSslSource, __LINE__, "ValueError", "length", "length $length exceeds the bytes given",
                "length %(length)s exceeds the bytes given", {AXO_ErrorValue::ofNumber("length", length)});
    code = lib.set(h, s->property, 0, reinterpret_cast<intptr_t>(bytes), static_cast<int>(length));
  }
  // Setters hand the library's code back as their result and don't raise on failure, unlike
  // listening, so a script has to look at it.
  AXO_Int_Set(result, code);
}

void IPW_ServerXMPPSSL::get(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  AXO_Object server = g_xmppSslServer.get();
  if (server.isEmpty()) AXO_Object_SetNone(result);
  else result = server;
}

// The empty check covers a call made after lifecycle has released the server. DoEvents follows
// Shutdown so that events the shutdown brings up can still be handled, and exceptions stay inside.
void IPW_ServerXMPPSSL::shutdownListener(void*) {
  try {
    AXO_Object server = g_xmppSslServer.get();
    if (server.isEmpty()) return;
    auto* s = static_cast<IPW_ServerXMPPSSL*>(server.get());
    s->Shutdown();
    s->DoEvents();
  } catch (...) {
  }
}

// The order matters at start: the server is stored and its methods registered before `get` is
// offered, so a script can't receive a server without methods.
void IPW_ServerXMPPSSL::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    AXO_Object server(new IPW_ServerXMPPSSL());
    g_xmppSslServer.set(server);
    server.initialize();
    AXO_OfferScriptFunction("ipw.serverxmppssl", "get", IPW_ServerXMPPSSL::get);
    XPK_AddShutdownFunction(IPW_ServerXMPPSSL::shutdownListener, nullptr);
    return;
  }
  g_xmppSslServer.release();
}

void IPW_ServerXMPPSSL::registerLifecycle() { EPA_LifeCycle_Register(IPW_ServerXMPPSSL::lifecycle, nullptr, nullptr); }
