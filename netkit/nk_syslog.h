// netkit/nk_syslog.h — SysLog, the syslog client over UDP (RFC 3164).
//
// SendPacket(facility, severity, message) sends "<PRI>Mmm dd hh:mm:ss host message" with
// PRI = facility * 8 + severity (facility 0..23, severity 0..7, else badFacility) to
// RemoteHost:RemotePort (514 unless set). Active = 1 binds LocalHost:LocalPort (LocalPort 514
// unless set; 0 takes a free port, read back from LocalPort) and DoEvents then raises PacketIn
// for each datagram waiting, parsed as far as it follows RFC 3164 (Conforms says whether it
// did). Active = 0 closes the socket. A message longer than a datagram can carry is tooLarge.
#pragma once
#include <string>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mock.h"

#define NK_SYSLOG_METHODS(M)      \
  M(1, Config, "t", true, false)  \
  M(2, DoEvents, "", false, false) \
  M(3, SendPacket, "iit", false, false)

#define NK_SYSLOG_PROPERTIES(P)   \
  P(1, Active, integer, RW, 0)    \
  P(2, LocalHost, text, RW, 0)    \
  P(3, LocalPort, integer, RW, 0) \
  P(4, RemoteHost, text, RW, 0)   \
  P(5, RemotePort, integer, RW, 0)

// PacketIn: FacilityCode, Facility, SeverityCode, Severity, Timestamp, Hostname, Message,
// Conforms, Packet (bytes, its length in the length entry), SourceAddress, SourcePort.
#define NK_SYSLOG_EVENTS(E) \
  E(1, Error)               \
  E(2, PacketIn)

NK_DESCRIPTION(SysLog, NK_SYSLOG_METHODS, NK_SYSLOG_PROPERTIES, NK_SYSLOG_EVENTS)

namespace netkit {

//! What a received syslog datagram holds, as far as it follows RFC 3164.
struct SysLogPacket {
  int facility = 1;  //!< user, when the packet has no PRI
  int severity = 5;  //!< notice, likewise
  std::string timestamp;
  std::string hostname;
  std::string message;
  bool conforms = false;
};
//! Parses a datagram; never reads past `length`.
SysLogPacket parseSysLogPacket(const char* data, size_t length);
//! "<PRI>Mmm dd hh:mm:ss host message" for the local time `when` (seconds since the epoch).
std::string formatSysLogPacket(int facility, int severity, const std::string& host, const std::string& message, long long when);

class SysLogComponent final : public Component {
 public:
  static constexpr size_t kMaxDatagram = 65507;

  SysLogComponent(EventSink sink, void* owner) : Component(sink, owner) {}
  ~SysLogComponent() override;

  const char* className() const override { return "SysLog"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int activate(bool on);
  int send(int facility, int severity, const char* message);
  int receive();
  const void* answer(const std::string& text, int* length);

  int m_socket = -1;
  std::string m_localHost;
  int m_localPort = 514;
  std::string m_remoteHost;
  int m_remotePort = 514;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(SysLog)
NK_DECLARE_MOCK(SysLog)
