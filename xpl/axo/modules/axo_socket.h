// xpl/axo/modules/axo_socket.h — the script types "Socket" and "ServerSocket" over the native sockets, and
// the script modules "axo.socket" and "axo.serversocket" that create them.
//
// A Socket value owns its own copy of a native socket (the connection record is shared by copies
// and by the socket's streams; the closed flag is each value's own). Its methods: get_istream,
// get_ostream (new streams over copies of the socket), get_address (the peer's address), close.
// A ServerSocket has two methods. accept, with the keywords "shutdown", "timeout" (milliseconds)
// and "linger" (a tuple of on flag and seconds); a stop during accept answers None.
// accept_ready, with the same keywords and "wait", "deadline", "maxhead" and "maxwaiting", takes
// connections and keeps them, without a thread of their own, until their request head has come
// (its request line and header lines up to the empty line, LF or CR LF); it answers
// (connections, accepted): the connections now ready for a reader, and how many it took during
// the call. Ready are those whose head has come, whose head has reached "maxhead" bytes (65536;
// at most 1048576) without its end, whose peer ended or failed, and those whose "deadline"
// (milliseconds after the accept; 0, the default, none) has passed: reads and writes of those
// raise WSAETIMEDOUT at once. A head that came in time gets the deadline once more from then, for
// its wait for a reader and its answer. The bytes of the head are only looked at, never taken:
// the reader reads them as if from a new connection. At most "maxwaiting" (1024; at most 65536)
// connections wait; more stay in the listen queue. "wait" bounds the call in milliseconds (none:
// until a connection is ready); a stop answers None. A failed accept raises, in the call itself
// or, when the call has connections to hand on, in the next one. One thread waits at a time.
// A connection of accept_ready hands the rest of its request body back to that listener with
// receive_body(istream, path, length, rate, window_ms, grace_ms, queue, job): the listener reads
// it without a thread of its own into the new file `path` (path "": the bytes are dropped), the
// bytes its stream had read first included, and cuts it when any window of `window_ms` (the first
// after `grace_ms` more) brings less than `rate` bytes a second. Then it queues a copy of the
// dictionary `job` on `queue` with "socket" (the connection), "got" (bytes in the file; -1 when
// the file failed at its close), "received" (bytes read) and "why" ("" for the whole body, else
// the reason: the cut, the peer's early end, more bytes than `length` already read, a failed
// file, whose rest was read and dropped).
// The value it was called on no longer holds the connection.
#pragma once
#include <memory>

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_socket.h"

inline constexpr char kAxoSocketType[] = "Socket";
inline constexpr char kAxoServerSocketType[] = "ServerSocket";

//! Where the connections of one accept_ready listener hand their bodies back (axo_socket.cpp).
struct AXO_BodyIntake;

class AXO_Socket final : public AXO_Type {
 public:
  enum Method : int32_t { kGetIStream = 100, kGetOStream = 101, kGetAddress = 102, kClose = 103, kSetDeadline = 104, kReceiveBody = 105 };

  explicit AXO_Socket(const EPA_Socket& socket, std::shared_ptr<AXO_BodyIntake> intake = nullptr)
      : AXO_Type(kAxoSocketType), m_socket(socket), m_intake(std::move(intake)) {}
  EPA_Socket& socket() { return m_socket; }

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! A new Socket sharing the connection.
  void __copy__(AXO_Object& result) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  bool __nonzero__() override { return true; }
  //! "Socket (id=N)" with the descriptor.
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;

 private:
  void receiveBody(const AXO_Tuple& args);

  EPA_Socket m_socket;
  std::shared_ptr<AXO_BodyIntake> m_intake;
};

//! The connections accept_ready keeps until their heads have come (axo_socket.cpp).
class AXO_HeadPoller;

class AXO_ServerSocket final : public AXO_Type {
 public:
  enum Method : int32_t { kAccept = 100, kAcceptReady = 101 };

  AXO_ServerSocket();
  ~AXO_ServerSocket() override;
  EPA_ServerSocket& server() { return *m_server; }

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! The same value: a listening socket is not duplicated, and an empty copy would fail later
  //! wherever the value is stored.
  void __copy__(AXO_Object& result) override { result = this; }
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  bool __nonzero__() override { return true; }

 private:
  void acceptReady(AXO_Object& result, const AXO_Dictionary& keywords);

  std::unique_ptr<EPA_ServerSocket> m_server;
  std::unique_ptr<AXO_HeadPoller> m_poller;  //!< made at the first accept_ready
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
