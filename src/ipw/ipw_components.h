// src/ipw/ipw_components.h — the component classes IPPort, IPPortS and IPDaemon: the event
// records the wrappers see and one virtual Fire operation per event, in the component's event
// order. Defaults answer 0 and change nothing.
#pragma once
#include "netkit/nk_ipdaemon.h"
#include "netkit/nk_ipport.h"
#include "src/ipw/ipw_wrapper.h"

// Describes the events of the plain port, the SSL port and the daemon, and the classes that
// deliver them. The library calls dispatchEvent with a kind number and raw values; the class
// builds the record and passes it by reference to a Fire method, which a subclass overrides to
// react. Text in the records is borrowed from the library's values, so a handler must copy what it
// keeps. Only the two Accept fields carry something back.
struct IPPortConnectedEvent { int StatusCode; const char* Description; int reserved; };
struct IPPortConnectionStatusEvent { const char* ConnectionEvent; int StatusCode; const char* Description; int reserved; };
// lenText is the length of Text as the library gave it, so use it rather than searching for a
// terminating zero.
struct IPPortDataInEvent { const char* Text; int EOL; int lenText; int reserved; };
struct IPPortDisconnectedEvent { int StatusCode; const char* Description; int reserved; };
struct IPPortErrorEvent { int ErrorCode; const char* Description; int reserved; };
struct IPPortReadyToSendEvent { int reserved; };
struct IPPortSSLServerAuthenticationEvent {
  // Accept is in and out: what the handler leaves in it is returned to the library.
  const char* CertEncoded; const char* CertSubject; const char* CertIssuer; const char* Status; int Accept;
  int lenCertEncoded; int reserved;
};
struct IPPortSSLStatusEvent { const char* Message; int reserved; };

class IPPort : public IPW_Component {
 public:
  explicit IPPort(const netkit::Library& library = kIPPortLibrary) : IPW_Component(library) {}
  virtual int FireConnected(IPPortConnectedEvent&) { return 0; }
  virtual int FireConnectionStatus(IPPortConnectionStatusEvent&) { return 0; }
  virtual int FireDataIn(IPPortDataInEvent&) { return 0; }
  virtual int FireDisconnected(IPPortDisconnectedEvent&) { return 0; }
  virtual int FireError(IPPortErrorEvent&) { return 0; }
  virtual int FireReadyToSend(IPPortReadyToSendEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

// Adds kinds 7 and 8 to those of IPPort and passes its own library to the shared base constructor,
// so one set of handlers serves both ports.
class IPPortS : public IPPort {
 public:
  explicit IPPortS(const netkit::Library& library = kIPPortSLibrary) : IPPort(library) {}
  virtual int FireSSLServerAuthentication(IPPortSSLServerAuthenticationEvent&) { return 0; }
  virtual int FireSSLStatus(IPPortSSLStatusEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

struct IPDaemonConnectedEvent { int ConnectionId; int StatusCode; const char* Description; int reserved; };
// Accept is written back after the handler, as for the SSL certificate event.
struct IPDaemonConnectionRequestEvent { const char* Address; int Port; int Accept; int reserved; };
// ConnectionId tells which client sent the data, since one daemon serves several connections.
struct IPDaemonDataInEvent { int ConnectionId; const char* Text; int EOL; int lenText; int reserved; };
struct IPDaemonDisconnectedEvent { int ConnectionId; int StatusCode; const char* Description; int reserved; };
struct IPDaemonErrorEvent { int ErrorCode; const char* Description; int reserved; };
struct IPDaemonReadyToSendEvent { int ConnectionId; int reserved; };

// Its kind numbers are separate from IPPort's: kind 2 is a connection request here, but a
// connection status there.
class IPDaemon : public IPW_Component {
 public:
  explicit IPDaemon(const netkit::Library& library = kIPDaemonLibrary) : IPW_Component(library) {}
  virtual int FireConnected(IPDaemonConnectedEvent&) { return 0; }
  virtual int FireConnectionRequest(IPDaemonConnectionRequestEvent&) { return 0; }
  virtual int FireDataIn(IPDaemonDataInEvent&) { return 0; }
  virtual int FireDisconnected(IPDaemonDisconnectedEvent&) { return 0; }
  virtual int FireError(IPDaemonErrorEvent&) { return 0; }
  virtual int FireReadyToSend(IPDaemonReadyToSendEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;

  // These operations return the library's result code unchanged, so the caller has to check it.
  int Disconnect(int connectionId);
  int Shutdown();
  int DoEvents();
  //! Sends bytes to a connection through DataToSend; answers the result code.
  int SetDataToSend(int connectionId, const char* data, int length);
};
