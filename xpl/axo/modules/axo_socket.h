// xpl/axo/modules/axo_socket.h — the script types "Socket" and "ServerSocket" over the native sockets, and
// the script modules "axo.socket" and "axo.serversocket" that create them.
//
// A Socket value owns its own copy of a native socket (the connection record is shared by copies
// and by the socket's streams; the closed flag is each value's own). Its methods: get_istream,
// get_ostream (new streams over copies of the socket), get_address (the peer's address), close.
// A ServerSocket has one method, accept, with the keywords "shutdown", "timeout" (milliseconds)
// and "linger" (a tuple of on flag and seconds); a stop during accept answers None.
#pragma once
#include <memory>

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_socket.h"

inline constexpr char kAxoSocketType[] = "Socket";
inline constexpr char kAxoServerSocketType[] = "ServerSocket";

class AXO_Socket final : public AXO_Type {
 public:
  enum Method : int32_t { kGetIStream = 100, kGetOStream = 101, kGetAddress = 102, kClose = 103, kSetDeadline = 104 };

  explicit AXO_Socket(const EPA_Socket& socket) : AXO_Type(kAxoSocketType), m_socket(socket) {}
  EPA_Socket& socket() { return m_socket; }

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! A new Socket sharing the connection.
  void __copy__(AXO_Object& result) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  bool __nonzero__() override { return true; }
  //! "Socket (id=N)" with the descriptor.
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;

 private:
  EPA_Socket m_socket;
};

class AXO_ServerSocket final : public AXO_Type {
 public:
  enum Method : int32_t { kAccept = 100 };

  AXO_ServerSocket() : AXO_Type(kAxoServerSocketType), m_server(std::make_unique<EPA_ServerSocket>()) {}
  EPA_ServerSocket& server() { return *m_server; }

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! The same value: a listening socket is not duplicated, and an empty copy would fail later
  //! wherever the value is stored.
  void __copy__(AXO_Object& result) override { result = this; }
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  bool __nonzero__() override { return true; }

 private:
  std::unique_ptr<EPA_ServerSocket> m_server;
};

//! "create" of "axo.socket": (host, port) a new connected Socket.
void AXO_Socket_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! "create" of "axo.serversocket": (port, backlog[, address]) a new listening ServerSocket.
void AXO_ServerSocket_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! Lifecycle init functions of the two script modules: offer "create"; nothing at stop.
void AXO_Socket_ScriptModule(bool start, const char* text, EPA_LifeCycleFunction function);
void AXO_ServerSocket_ScriptModule(bool start, const char* text, EPA_LifeCycleFunction function);
//! Stores the interface list in the global store as "ipaddress_list" (a list of texts).
void AXO_Socket_PublishAddresses(const std::vector<std::string>& list);
//! Registers the two unnamed script-module records and the module "EPA_Socket" (depending on
//! "EPA_ThreadManager,AXO_Globals"), whose address list goes to the global store.
void AXO_Socket_RegisterLifecycle();
