// netkit/nk_dns.cpp — the resolver client: our own query and exchange, libresolv's parser.
#include "netkit/nk_dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <random>

namespace netkit {

namespace {
using DN = DNS_Ids;
int dnsCode(ResultKind kind) { return static_cast<int>(kind); }
constexpr int kMalformedReply = static_cast<int>(ResultKind::malformedInput);

struct DnsTypeRow {
  int type;
  const char* name;
};
constexpr DnsTypeRow kDnsTypes[] = {{1, "A"},     {2, "NS"},   {5, "CNAME"}, {6, "SOA"},  {12, "PTR"}, {13, "HINFO"},
                                    {15, "MX"},   {16, "TXT"}, {28, "AAAA"}, {33, "SRV"}, {35, "NAPTR"}, {39, "DNAME"},
                                    {41, "OPT"},  {43, "DS"},  {46, "RRSIG"}, {47, "NSEC"}, {48, "DNSKEY"}, {99, "SPF"},
                                    {252, "AXFR"}, {255, "ANY"}, {257, "CAA"}};

const char* kDnsRcodes[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                            "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};

uint32_t dnsGet32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t dnsGet16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

//! The name at p as dig shows it (with the final dot); false when it is malformed.
bool dnsName(const ns_msg& msg, const unsigned char* p, const unsigned char* end, std::string& out, const unsigned char** next) {
  char name[NS_MAXDNAME];
  int used = ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), p, name, sizeof name);
  if (used < 0 || p + used > end) return false;
  out = name;
  if (out.empty() || out.back() != '.') out += '.';
  if (out == "..") out = ".";
  if (next != nullptr) *next = p + used;
  return true;
}

void dnsQuoted(const unsigned char* p, size_t n, std::string& out) {
  out += '"';
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03u", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

//! Data and fields of one record; false when its data is malformed.
bool dnsDescribe(const ns_msg& msg, const ns_rr& rr, DnsRecord& r) {
  const unsigned char* p = ns_rr_rdata(rr);
  size_t n = ns_rr_rdlen(rr);
  const unsigned char* end = p + n;
  auto field = [&](const char* name, const std::string& value) { r.fields.push_back({name, value}); };
  char text[INET6_ADDRSTRLEN];
  switch (r.type) {
    case 1:
      if (n != 4 || inet_ntop(AF_INET, p, text, sizeof text) == nullptr) return false;
      r.data = text;
      field("address", r.data);
      return true;
    case 28:
      if (n != 16 || inet_ntop(AF_INET6, p, text, sizeof text) == nullptr) return false;
      r.data = text;
      field("address", r.data);
      return true;
    case 2:
    case 5:
    case 12:
    case 39: {
      if (!dnsName(msg, p, end, r.data, nullptr)) return false;
      field(r.type == 2 ? "nsdname" : r.type == 5 ? "cname" : r.type == 12 ? "ptrdname" : "target", r.data);
      return true;
    }
    case 15: {
      std::string exchange;
      if (n < 3 || !dnsName(msg, p + 2, end, exchange, nullptr)) return false;
      std::string preference = std::to_string(dnsGet16(p));
      r.data = preference + " " + exchange;
      field("preference", preference);
      field("exchange", exchange);
      return true;
    }
    case 16:
    case 99: {
      std::string joined;
      for (const unsigned char* q = p; q < end;) {
        size_t len = *q++;
        if (q + len > end) return false;
        if (!r.data.empty()) r.data += ' ';
        dnsQuoted(q, len, r.data);
        joined.append(reinterpret_cast<const char*>(q), len);
        q += len;
      }
      field("txt", joined);
      return true;
    }
    case 6: {
      std::string mname, rname;
      const unsigned char* q = p;
      if (!dnsName(msg, q, end, mname, &q) || !dnsName(msg, q, end, rname, &q) || end - q != 20) return false;
      r.data = mname + " " + rname;
      field("mname", mname);
      field("rname", rname);
      static const char* const names[] = {"serial", "refresh", "retry", "expire", "minimum"};
      for (int k = 0; k < 5; ++k) {
        std::string v = std::to_string(dnsGet32(q + 4 * k));
        r.data += " " + v;
        field(names[k], v);
      }
      return true;
    }
    case 33: {
      std::string target;
      if (n < 7 || !dnsName(msg, p + 6, end, target, nullptr)) return false;
      std::string priority = std::to_string(dnsGet16(p)), weight = std::to_string(dnsGet16(p + 2)),
                  port = std::to_string(dnsGet16(p + 4));
      r.data = priority + " " + weight + " " + port + " " + target;
      field("priority", priority);
      field("weight", weight);
      field("port", port);
      field("target", target);
      return true;
    }
    default: {
      // RFC 3597's unknown form, as dig prints it.
      static const char hex[] = "0123456789ABCDEF";
      std::string h;
      for (size_t i = 0; i < n; ++i) {
        h += hex[p[i] >> 4];
        h += hex[p[i] & 15];
      }
      r.data = "\\# " + std::to_string(n) + (n > 0 ? " " + h : std::string());
      field("rdata", h);
      return true;
    }
  }
}

std::string dnsDefaultServer() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("nameserver", 0) != 0) continue;
    size_t b = line.find_first_not_of(" \t", 10);
    if (b == std::string::npos) continue;
    size_t e = line.find_first_of(" \t\r", b);
    return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
  }
  return "127.0.0.1";
}

long long dnsNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::string dnsTypeName(int type) {
  for (const DnsTypeRow& row : kDnsTypes)
    if (row.type == type) return row.name;
  return "TYPE" + std::to_string(type);
}

bool parseDnsReply(const unsigned char* data, size_t length, DnsReply& out) {
  out = DnsReply();
  if (length < NS_HFIXEDSZ || length > 65535) return false;
  ns_msg msg;
  if (ns_initparse(data, static_cast<int>(length), &msg) != 0) return false;
  out.id = ns_msg_id(msg);
  out.rcode = ns_msg_getflag(msg, ns_f_rcode);
  out.truncated = ns_msg_getflag(msg, ns_f_tc) != 0;
  out.authoritative = ns_msg_getflag(msg, ns_f_aa) != 0;
  static const ns_sect sections[3] = {ns_s_an, ns_s_ns, ns_s_ar};
  for (int s = 0; s < 3; ++s) {
    int count = ns_msg_count(msg, sections[s]);
    for (int i = 0; i < count; ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, sections[s], i, &rr) != 0) return false;
      DnsRecord r;
      r.domain = ns_rr_name(rr);
      r.type = ns_rr_type(rr);
      r.ttl = static_cast<int>(ns_rr_ttl(rr));
      if (!dnsDescribe(msg, rr, r)) return false;
      out.sections[s].push_back(std::move(r));
    }
  }
  return true;
}

std::string buildDnsQuery(const std::string& name, int type, int id, bool recursive) {
  unsigned char packet[NS_PACKETSZ];
  std::memset(packet, 0, NS_HFIXEDSZ);
  packet[0] = static_cast<unsigned char>(id >> 8);
  packet[1] = static_cast<unsigned char>(id);
  packet[2] = recursive ? 0x01 : 0x00;
  packet[5] = 1;  // one question
  int used = ns_name_compress(name.empty() ? "." : name.c_str(), packet + NS_HFIXEDSZ, NS_PACKETSZ - NS_HFIXEDSZ - 4, nullptr, nullptr);
  if (used < 0) return std::string();
  unsigned char* q = packet + NS_HFIXEDSZ + used;
  q[0] = static_cast<unsigned char>(type >> 8);
  q[1] = static_cast<unsigned char>(type);
  q[2] = 0;
  q[3] = 1;  // IN
  return std::string(reinterpret_cast<char*>(packet), static_cast<size_t>(NS_HFIXEDSZ + used + 4));
}

DNSComponent::DNSComponent(EventSink sink, void* owner) : Component(sink, owner), m_server(dnsDefaultServer()) {}

const PropertyInfo* DNSComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kDNSProperties / sizeof kDNSProperties[0]);
  return kDNSProperties;
}

const MethodInfo* DNSComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kDNSMethods / sizeof kDNSMethods[0]);
  return kDNSMethods;
}

int DNSComponent::exchangeUdp(const std::string& message, const void* server, unsigned serverLength, std::string& reply) {
  const auto* to = static_cast<const sockaddr*>(server);
  int fd = ::socket(to->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result(ResultKind::connectFailed, std::strerror(errno));
  if (!m_localHost.empty()) {
    addrinfo hints{}, *local = nullptr;
    hints.ai_family = to->sa_family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    if (getaddrinfo(m_localHost.c_str(), "0", &hints, &local) != 0 || ::bind(fd, local->ai_addr, local->ai_addrlen) != 0) {
      if (local != nullptr) freeaddrinfo(local);
      ::close(fd);
      return result(ResultKind::listenFailed, ("Cannot bind " + m_localHost).c_str());
    }
    freeaddrinfo(local);
  }
  // Connected: the kernel drops datagrams from any other address.
  if (::connect(fd, to, serverLength) != 0 || ::send(fd, message.data(), message.size(), 0) != static_cast<ssize_t>(message.size())) {
    int e = errno;
    ::close(fd);
    return result(ResultKind::sendFailed, std::strerror(e));
  }
  long long deadline = dnsNowMs() + static_cast<long long>(m_timeout) * 1000;
  unsigned char buffer[65536];
  for (;;) {
    if (m_interrupt.exchange(false)) {
      ::close(fd);
      return result(ResultKind::interrupted);
    }
    long long left = deadline - dnsNowMs();
    if (left <= 0) {
      ::close(fd);
      return result(ResultKind::timedOut, "No reply within Timeout");
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left < 100 ? left : 100)) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < NS_HFIXEDSZ) continue;
    // Another id is not our answer: keep waiting for ours.
    if (dnsGet16(buffer) != static_cast<uint16_t>(m_requestId) || (buffer[2] & 0x80) == 0) continue;
    reply.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    ::close(fd);
    return 0;
  }
}

int DNSComponent::exchangeTcp(const std::string& message, const void* server, unsigned serverLength, std::string& reply) {
  const auto* to = static_cast<const sockaddr*>(server);
  int fd = ::socket(to->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result(ResultKind::connectFailed, std::strerror(errno));
  timeval tv{m_timeout, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string framed;
  framed += static_cast<char>(message.size() >> 8);
  framed += static_cast<char>(message.size() & 0xff);
  framed += message;
  if (::connect(fd, to, serverLength) != 0) {
    int e = errno;
    ::close(fd);
    return result(ResultKind::connectFailed, std::strerror(e));
  }
  if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
    ::close(fd);
    return result(ResultKind::sendFailed);
  }
  auto readExact = [&](unsigned char* to, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, to + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  unsigned char head[2];
  unsigned char buffer[65536];
  for (;;) {
    if (!readExact(head, 2)) {
      ::close(fd);
      return result(ResultKind::timedOut, "No reply over TCP");
    }
    size_t n = dnsGet16(head);
    if (!readExact(buffer, n)) {
      ::close(fd);
      return result(ResultKind::timedOut, "Short reply over TCP");
    }
    if (n >= NS_HFIXEDSZ && dnsGet16(buffer) == static_cast<uint16_t>(m_requestId)) {
      reply.assign(reinterpret_cast<char*>(buffer), n);
      ::close(fd);
      return 0;
    }
  }
}

int DNSComponent::query(const std::string& name) {
  m_reply = DnsReply();
  m_status.clear();
  m_interrupt.store(false);
  m_requestId = m_requestIdSetting;
  if (m_requestId == 0) {
    // A fresh random id per query unless the caller fixed one.
    std::random_device rd;
    m_requestId = static_cast<int>(1 + rd() % 65535);
  }
  std::string message = buildDnsQuery(name, m_queryType, m_requestId, m_recursive != 0);
  if (message.empty()) return result(ResultKind::badValue, ("Bad domain name " + name).c_str());
  addrinfo hints{}, *servers = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  std::string port = std::to_string(m_port);
  if (getaddrinfo(m_server.c_str(), port.c_str(), &hints, &servers) != 0 || servers == nullptr)
    return result(ResultKind::resolveFailed, ("Cannot resolve " + m_server).c_str());
  sockaddr_storage server{};
  unsigned serverLength = static_cast<unsigned>(servers->ai_addrlen);
  std::memcpy(&server, servers->ai_addr, serverLength);
  freeaddrinfo(servers);
  m_idle = false;
  std::string reply;
  int rc = exchangeUdp(message, &server, serverLength, reply);
  DnsReply parsed;
  bool good = rc == 0 && parseDnsReply(reinterpret_cast<const unsigned char*>(reply.data()), reply.size(), parsed);
  if (rc == 0 && good && parsed.truncated) {
    rc = exchangeTcp(message, &server, serverLength, reply);
    good = rc == 0 && parseDnsReply(reinterpret_cast<const unsigned char*>(reply.data()), reply.size(), parsed);
  }
  m_idle = true;
  if (rc != 0) return rc;
  if (!good) return result(kMalformedReply, "Malformed reply");
  m_reply = std::move(parsed);
  m_status = m_reply.rcode < static_cast<int>(sizeof kDnsRcodes / sizeof kDnsRcodes[0]) ? kDnsRcodes[m_reply.rcode]
                                                                                         : "RCODE" + std::to_string(m_reply.rcode);
  std::string domain = name;
  void* values[6] = {reinterpret_cast<void*>(static_cast<intptr_t>(m_requestId)), domain.data(),
                     reinterpret_cast<void*>(static_cast<intptr_t>(m_reply.rcode)), m_status.data(),
                     reinterpret_cast<void*>(static_cast<intptr_t>(m_reply.authoritative ? 1 : 0)), nullptr};
  int lengths[6] = {0, static_cast<int>(domain.size()), 0, static_cast<int>(m_status.size()), 0, 0};
  fire(DN::kEventResponse, 5, values, lengths);
  return result(ResultKind::ok);
}

const DnsRecord* DNSComponent::record(int index) const {
  const auto& list = m_reply.sections[m_source];
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
  return &list[static_cast<size_t>(index)];
}

const void* DNSComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

int DNSComponent::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  std::string text = value != nullptr ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  switch (info.id) {
    case DN::kDNSPort:
      if (length < 1 || length > 65535) return dnsCode(ResultKind::badValue);
      m_port = length;
      return 0;
    case DN::kDNSServer: m_server = text; return 0;
    case DN::kLocalHost: m_localHost = text; return 0;
    case DN::kQueryType:
      if (length < 1 || length > 65535) return dnsCode(ResultKind::badValue);
      m_queryType = length;
      return 0;
    case DN::kRecordFieldIndex: {
      const DnsRecord* r = record(index);
      if (r == nullptr) return dnsCode(ResultKind::badIndex);
      if (length < 0 || static_cast<size_t>(length) >= r->fields.size()) return dnsCode(ResultKind::badValue);
      const_cast<DnsRecord*>(r)->fieldIndex = length;
      return 0;
    }
    case DN::kRecordSource:
      if (length < 0 || length > 2) return dnsCode(ResultKind::badValue);
      m_source = length;
      return 0;
    case DN::kRecursive: m_recursive = length != 0; return 0;
    case DN::kRequestId:
      if (length < 0 || length > 65535) return dnsCode(ResultKind::badValue);
      m_requestIdSetting = length;
      m_requestId = length;
      return 0;
    case DN::kTimeout:
      if (length < 0) return dnsCode(ResultKind::badValue);
      m_timeout = length;
      return 0;
    default: return dnsCode(ResultKind::readOnlyProperty);
  }
}

const void* DNSComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  if (info.indexed) {
    const DnsRecord* r = record(index);
    if (r == nullptr) {
      *length = dnsCode(ResultKind::badIndex);
      return nullptr;
    }
    const DnsField* f = r->fields.empty() ? nullptr : &r->fields[static_cast<size_t>(r->fieldIndex)];
    switch (info.id) {
      case DN::kRecordDomain: return answer(r->domain, length);
      case DN::kRecordFieldCount: *length = static_cast<int>(r->fields.size()); return nullptr;
      case DN::kRecordFieldIndex: *length = r->fieldIndex; return nullptr;
      case DN::kRecordFieldName: return answer(f != nullptr ? f->name : std::string(), length);
      case DN::kRecordFieldValue: return answer(f != nullptr ? f->value : std::string(), length);
      case DN::kRecordData: return answer(r->data, length);
      case DN::kRecordType: *length = r->type; return nullptr;
      case DN::kRecordTypeName: return answer(dnsTypeName(r->type), length);
      case DN::kRecordTTL: *length = r->ttl; return nullptr;
      default: break;
    }
  }
  switch (info.id) {
    case DN::kDNSPort: *length = m_port; return nullptr;
    case DN::kDNSServer: return answer(m_server, length);
    case DN::kIdle: *length = m_idle ? 1 : 0; return nullptr;
    case DN::kLocalHost: return answer(m_localHost, length);
    case DN::kQueryType: *length = m_queryType; return nullptr;
    case DN::kRecordCount: *length = static_cast<int>(m_reply.sections[m_source].size()); return nullptr;
    case DN::kRecordSource: *length = m_source; return nullptr;
    case DN::kRecursive: *length = m_recursive; return nullptr;
    case DN::kRequestId: *length = m_requestId; return nullptr;
    case DN::kStatus: return answer(m_status, length);
    case DN::kStatusCode: *length = m_reply.rcode; return nullptr;
    case DN::kTimeout: *length = m_timeout; return nullptr;
    default: *length = dnsCode(ResultKind::unknownProperty); return nullptr;
  }
}

int DNSComponent::callMethod(const MethodInfo&, int, const char* const*) { return dnsCode(ResultKind::unknownMethod); }

int DNSComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  switch (info.id) {
    case DN::kConfig: {
      std::string setting = values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      answerText(values, n, "", 0);
      return result(ResultKind::badConfig, ("Unknown setting " + setting.substr(0, setting.find('='))).c_str());
    }
    case DN::kDoEvents: return 0;
    case DN::kGetFieldValue: {
      const DnsRecord* r = record(static_cast<int>(reinterpret_cast<intptr_t>(values[0])));
      std::string name = values[1] != nullptr ? static_cast<const char*>(values[1]) : "";
      if (r == nullptr) {
        answerText(values, n, "", 0);
        return result(ResultKind::badIndex);
      }
      for (const DnsField& f : r->fields)
        if (f.name == name) {
          answerText(values, n, f.value.data(), f.value.size());
          return 0;
        }
      answerText(values, n, "", 0);
      return result(ResultKind::noData, ("No field " + name).c_str());
    }
    case DN::kInterrupt: m_interrupt.store(true); return 0;
    case DN::kQuery: return query(values[0] != nullptr ? static_cast<const char*>(values[0]) : "");
    default: return dnsCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(DNS, netkit::DNSComponent)
NK_DEFINE_MOCK(DNS)
