// netkit/nk_dns.h — DNS, the resolver client: one query over UDP to DNSServer:DNSPort (again
// over TCP when the reply is truncated), answered from the section RecordSource picks.
//
// Query(name) sends a query of QueryType (the type's number; 1 A by default) with the
// recursion flag of Recursive and the id RequestId (a random one when 0; RequestId then reads
// the id used). Replies from another address or with another id are ignored; none within
// Timeout seconds is timedOut. The reply is parsed with libresolv (ns_initparse), which refuses
// compression loops and counts beyond the message: malformedReply. A reply's rcode is
// StatusCode with its name in Status ("NOERROR", "NXDOMAIN", ...); Query answers 0 for any
// rcode. RecordSource: 0 answer, 1 authority, 2 additional section.
//
// Each record has its domain (without the final dot), type, type name, TTL, data in dig's text
// form (what "dig +short" prints, so no zero byte cuts it) and named fields (A, AAAA
// "address"; NS "nsdname"; CNAME "cname"; PTR "ptrdname"; MX "preference", "exchange"; TXT
// "txt"; SOA "mname", "rname", "serial", "refresh", "retry", "expire", "minimum"; SRV
// "priority", "weight", "port", "target"; others "rdata" in hex). RecordFieldIndex(i) picks the
// field RecordFieldName(i) and RecordFieldValue(i) read; GetFieldValue(i, name) reads one by name.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mock.h"

#define NK_DNS_METHODS(M)               \
  M(1, Config, "t", true, false)        \
  M(2, DoEvents, "", false, false)      \
  M(3, GetFieldValue, "it", true, false) \
  M(4, Interrupt, "", false, true)      \
  M(5, Query, "t", false, false)

#define NK_DNS_PROPERTIES(P)              \
  P(1, DNSPort, integer, RW, 0)           \
  P(2, DNSServer, text, RW, 0)            \
  P(3, Idle, integer, R, 0)               \
  P(4, LocalHost, text, RW, 0)            \
  P(5, QueryType, integer, RW, 0)         \
  P(6, RecordCount, integer, R, 0)        \
  P(7, RecordDomain, text, R, 1)          \
  P(8, RecordFieldCount, integer, R, 1)   \
  P(9, RecordFieldIndex, integer, RW, 1)  \
  P(10, RecordFieldName, text, R, 1)      \
  P(11, RecordFieldValue, bytes, R, 1)    \
  P(12, RecordData, bytes, R, 1)          \
  P(13, RecordType, integer, R, 1)        \
  P(14, RecordTypeName, text, R, 1)       \
  P(15, RecordTTL, integer, R, 1)         \
  P(16, RecordSource, integer, RW, 0)     \
  P(17, Recursive, integer, RW, 0)        \
  P(18, RequestId, integer, RW, 0)        \
  P(19, Status, text, R, 0)               \
  P(20, StatusCode, integer, R, 0)        \
  P(21, Timeout, integer, RW, 0)

// Response: RequestId, Domain, StatusCode, Description, Authoritative.
#define NK_DNS_EVENTS(E) \
  E(1, Error)            \
  E(2, Response)

NK_DESCRIPTION(DNS, NK_DNS_METHODS, NK_DNS_PROPERTIES, NK_DNS_EVENTS)

namespace netkit {

struct DnsField {
  std::string name;
  std::string value;
};
struct DnsRecord {
  std::string domain;
  int type = 0;
  int ttl = 0;
  std::string data;  //!< dig's text form
  std::vector<DnsField> fields;
  int fieldIndex = 0;
};
//! A parsed reply: rcode, flags and the records of the three sections.
struct DnsReply {
  int id = 0;
  int rcode = 0;
  bool truncated = false;
  bool authoritative = false;
  std::vector<DnsRecord> sections[3];
};
//! Parses a reply message; false when it is malformed (loops, counts, short data).
bool parseDnsReply(const unsigned char* data, size_t length, DnsReply& out);
//! The query message for name and type with the id and recursion flag; empty for a bad name.
std::string buildDnsQuery(const std::string& name, int type, int id, bool recursive);
//! "A", "MX", ... or "TYPE<n>".
std::string dnsTypeName(int type);

class DNSComponent final : public Component {
 public:
  DNSComponent(EventSink sink, void* owner);
  const char* className() const override { return "DNS"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int query(const std::string& name);
  int exchangeUdp(const std::string& message, const void* server, unsigned serverLength, std::string& reply);
  int exchangeTcp(const std::string& message, const void* server, unsigned serverLength, std::string& reply);
  const DnsRecord* record(int index) const;
  const void* answer(const std::string& text, int* length);

  std::string m_server;
  int m_port = 53;
  std::string m_localHost;
  int m_queryType = 1;
  int m_source = 0;
  int m_recursive = 1;
  int m_requestId = 0;         //!< the id of the last query
  int m_requestIdSetting = 0;  //!< 0: random per query
  int m_timeout = 10;
  bool m_idle = true;
  DnsReply m_reply;
  std::string m_status;
  std::atomic<bool> m_interrupt{false};
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(DNS)
NK_DECLARE_MOCK(DNS)
