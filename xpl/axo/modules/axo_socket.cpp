// xpl/axo/modules/axo_socket.cpp — Socket and ServerSocket script values and their modules.
#include "xpl/axo/modules/axo_socket.h"

#include <cstring>
#include <string>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/modules/axo_stream.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_socketstream.h"

// ---- Socket -------------------------------------------------------------------------------------

void AXO_Socket::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case kGetIStream:
      AXO_IStream_New(result, std::make_unique<EPA_ISocketStream>(m_socket));
      break;
    case kGetOStream:
      AXO_OStream_New(result, std::make_unique<EPA_OSocketStream>(m_socket));
      break;
    case kGetAddress:
      AXO_String_Set(result, std::string_view(m_socket.getPeerAddress()));
      break;
    case kClose:
      m_socket.close();
      AXO_Object_SetNone(result);
      break;
    // set_deadline(ms): every later read and write of the connection ends by then (0 removes it).
    case kSetDeadline:
      AXO_Tuple_CheckArgs(args, "i", "set_deadline");
      m_socket.setDeadline(args.get(0).toInt());
      AXO_Object_SetNone(result);
      break;
    default:
      break;
  }
}

void AXO_Socket::__copy__(AXO_Object& result) { result = new AXO_Socket(m_socket); }

void AXO_Socket::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  static constexpr struct {
    const char* name;
    int32_t method;
  } kMethods[] = {{"get_istream", kGetIStream}, {"get_ostream", kGetOStream}, {"get_address", kGetAddress}, {"close", kClose},
                  {"set_deadline", kSetDeadline}};
  const char* text = name.cString();
  for (const auto& m : kMethods)
    if (std::strcmp(text, m.name) == 0) return AXO_CallAdapter_NewBound(this, result, m.method, false);
  AXO_Type::__getattr__(result, name, depth);
}

void AXO_Socket::repr(AXO_TextSink& out, AXO_StackList&) {
  out.write("Socket (id=");
  out.writeInt(m_socket.descriptor());
  out.put(')');
}

// ---- ServerSocket -------------------------------------------------------------------------------

void AXO_ServerSocket::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple&, const AXO_Dictionary& keywords) {
  if (method != kAccept) return;
  EPA_AcceptOptions options;
  AXO_Object shutdown = keywords.get("shutdown"), timeout = keywords.get("timeout"), linger = keywords.get("linger");
  if (!shutdown.isEmpty()) options.shutdownMode = shutdown.toInt32();
  if (!timeout.isEmpty()) options.timeoutMs = timeout.toInt32();
  if (!linger.isEmpty()) {
    AXO_Tuple pair(linger);
    AXO_Tuple_CheckArgs(pair, "ii", "linger");
    options.linger = std::make_pair(pair.get(0).toInt() != 0, pair.get(1).toInt32());
  }
  std::unique_ptr<EPA_Socket> accepted = m_server->accept(options);
  if (accepted == nullptr) {
    AXO_Object_SetNone(result);
    return;
  }
  result = new AXO_Socket(*accepted);
}

void AXO_ServerSocket::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (std::strcmp(name.cString(), "accept") == 0) return AXO_CallAdapter_NewBound(this, result, kAccept, false);
  AXO_Type::__getattr__(result, name, depth);
}

// ---- Modules ------------------------------------------------------------------------------------

void AXO_Socket_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "si", "create");
  EPA_Socket connected(args.get(0).cString(), args.get(1).toInt32());
  result = new AXO_Socket(connected);
}

void AXO_ServerSocket_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "ii|o", "create");
  AXO_Object address = args.get(2);
  AXO_Object server(new AXO_ServerSocket());
  static_cast<AXO_ServerSocket*>(server.get())
      ->server()
      .listen(args.get(0).toInt32(), args.get(1).toInt32(), address.is(kAxoStringType) ? address.cString() : nullptr);
  result = server;
}

void AXO_Socket_ScriptModule(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.socket", "create", AXO_Socket_Create);
}

void AXO_ServerSocket_ScriptModule(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.serversocket", "create", AXO_ServerSocket_Create);
}

void AXO_Socket_PublishAddresses(const std::vector<std::string>& list) {
  AXO_List texts;
  for (const std::string& address : list) {
    AXO_Object item;
    AXO_String_Set(item, std::string_view(address));
    texts.append(item);
  }
  AXO_Globals::set("ipaddress_list", texts.getObject());
}

void AXO_Socket_RegisterLifecycle() {
  EPA_LifeCycle_Register(AXO_Socket_ScriptModule, nullptr, nullptr);
  EPA_LifeCycle_Register(AXO_ServerSocket_ScriptModule, nullptr, nullptr);
  EPA_Socket::setAddressPublisher(AXO_Socket_PublishAddresses);
  EPA_LifeCycle_Register(EPA_Socket::lifecycle, "EPA_ThreadManager,AXO_Globals", "EPA_Socket");
}
