// netkit/nk_pop.h — POPS, the POP3 client (RFC 1939, STLS of RFC 2595, SASL PLAIN).
//
// Connect logs in (AuthMechanism 0 USER/PASS, 1 APOP, 2 AUTH PLAIN) and reads STAT into
// MessageCount and TotalSize (64-bit). SSLStartMode: 0 automatic (implicit TLS on port 995, else
// STLS when CAPA offers it), 1 implicit, 2 explicit (STLS required: tlsNotOffered), 3 none.
// Retrieve reads message MessageNumber (RETR, or TOP with MaxLines > 0) into MessageText, or into
// LocalFile (a temporary file renamed into place, so a failed download leaves no truncated file),
// and parses its header fields; RetrieveHeaders reads the headers alone. ListMessageSizes and
// ListMessageUIDs keep the LIST and UIDL answers; MessageSize and MessageUID show the entries of
// the current MessageNumber. Delete marks the current message; only Disconnect (QUIT) commits
// the deletions: destroying the component drops the connection without QUIT, so nothing marked
// is removed. Every line read is bounded (64 KiB) and a message by kMaxMessage.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mail.h"
#include "netkit/nk_mock.h"

#define NK_POPS_METHODS(M)                   \
  M(2, Config, "t", true, false)             \
  M(3, Connect, "", false, false)            \
  M(4, Delete, "", false, false)             \
  M(5, Disconnect, "", false, false)         \
  M(6, DoEvents, "", false, false)           \
  M(7, Interrupt, "", false, true)           \
  M(8, ListMessageSizes, "", false, false)   \
  M(9, ListMessageUIDs, "", false, false)    \
  M(10, LocalizeDate, "t", true, false)      \
  M(11, Reset, "", false, false)             \
  M(12, Retrieve, "", false, false)          \
  M(13, RetrieveHeaders, "", false, false)

#define NK_POPS_PROPERTIES(P)                     \
  P(1, AuthMechanism, integer, RW, 0)             \
  P(2, Command, text, W, 0)                       \
  P(3, Connected, integer, RW, 0)                 \
  P(4, FirewallAutoDetect, integer, RW, 0)        \
  P(5, FirewallType, integer, RW, 0)              \
  P(6, FirewallHost, text, RW, 0)                 \
  P(7, FirewallPassword, text, RW, 0)             \
  P(8, FirewallPort, integer, RW, 0)              \
  P(9, FirewallUser, text, RW, 0)                 \
  P(10, Idle, integer, R, 0)                      \
  P(11, IncludeHeaders, integer, RW, 0)           \
  P(12, LastReply, text, R, 0)                    \
  P(13, LocalFile, text, RW, 0)                   \
  P(14, LocalHost, text, RW, 0)                   \
  P(15, MailPort, integer, RW, 0)                 \
  P(16, MailServer, text, RW, 0)                  \
  P(17, MaxLines, integer, RW, 0)                 \
  P(18, MessageCc, text, R, 0)                    \
  P(19, MessageCount, integer, R, 0)              \
  P(20, MessageDate, text, R, 0)                  \
  P(21, MessageFrom, text, R, 0)                  \
  P(22, MessageHeaderCount, integer, R, 0)        \
  P(23, MessageHeaderField, text, R, 1)           \
  P(24, MessageHeaderValue, text, R, 1)           \
  P(25, MessageHeadersString, text, R, 0)         \
  P(26, MessageNumber, integer, RW, 0)            \
  P(27, MessageRecipientCount, integer, R, 0)     \
  P(28, MessageRecipientAddress, text, R, 1)      \
  P(29, MessageRecipientName, text, R, 1)         \
  P(30, MessageRecipientOptions, text, R, 1)      \
  P(31, MessageRecipientType, integer, R, 1)      \
  P(32, MessageReplyTo, text, R, 0)               \
  P(33, MessageSize, integer, R, 0)               \
  P(34, MessageSubject, text, R, 0)               \
  P(35, MessageText, text, R, 0)                  \
  P(36, MessageTo, text, R, 0)                    \
  P(37, MessageUID, text, R, 0)                   \
  P(38, Password, text, RW, 0)                    \
  P(39, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(40, SSLCertEncoded, bytes, RW, 0)             \
  P(41, SSLCertStore, bytes, RW, 0)               \
  P(42, SSLCertStorePassword, text, RW, 0)        \
  P(43, SSLCertStoreType, integer, RW, 0)         \
  P(44, SSLCertSubject, text, RW, 0)              \
  P(45, SSLServerCertEncoded, bytes, R, 0)        \
  P(46, SSLStartMode, integer, RW, 0)             \
  P(47, Timeout, integer, RW, 0)                  \
  P(48, TotalSize, int64, R, 0)                   \
  P(49, User, text, RW, 0)

#define NK_POPS_EVENTS(E)       \
  E(1, ConnectionStatus)        \
  E(2, EndTransfer)             \
  E(3, Error)                   \
  E(4, Header)                  \
  E(5, MessageList)             \
  E(6, PITrail)                 \
  E(7, SSLServerAuthentication) \
  E(8, SSLStatus)               \
  E(9, StartTransfer)           \
  E(10, Transfer)

NK_DESCRIPTION(POPS, NK_POPS_METHODS, NK_POPS_PROPERTIES, NK_POPS_EVENTS)

namespace netkit {

//! The fields of a message's headers as the mail readers show them.
struct MessageFields {
  std::vector<mail::Header> headers;
  std::string from, to, cc, date, subject, replyTo;
  struct Recipient {
    std::string address, name;
    int type;  //!< 0 To, 1 Cc, 2 BCc
  };
  std::vector<Recipient> recipients;
};
//! Fills the fields from a message's header block (encoded words decoded).
void readMessageFields(std::string_view message, MessageFields& out);
//! A date in the local time zone ("Tue, 15 Dec 2026 22:30:33 +0100"); "" when it is none.
std::string localizeDate(std::string_view date);

class POPSComponent final : public Component {
 public:
  static constexpr size_t kMaxMessage = size_t{1} << 30;

  POPSComponent(EventSink sink, void* owner) : Component(sink, owner) { m_options.timeoutSec = 60; }
  ~POPSComponent() override;  // drops the connection without QUIT
  const char* className() const override { return "POPS"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int fail(int code, const std::string& detail);
  int connect();
  int disconnect(bool commit);
  int command(const std::string& line, bool secret = false);
  int readStatus();
  int readMultiline(std::string& out, size_t limit);
  int retrieve(bool headersOnly);
  int stat();
  int list(bool uids);
  void trail(int direction, const std::string& text);
  const void* answer(const std::string& text, int* length);

  mail::LineConnection m_conn;
  ConnectOptions m_options;
  TlsOptions m_tlsOptions;
  std::string m_server, m_user, m_password, m_localFile, m_lastReply, m_text, m_certClient;
  int m_port = 0, m_auth = 0, m_startMode = 0, m_maxLines = 0, m_includeHeaders = 0, m_number = 1;
  int m_count = 0;
  int64_t m_totalSize = 0;
  std::vector<std::pair<int, int64_t>> m_sizes;
  std::vector<std::pair<int, std::string>> m_uids;
  std::string m_uidAnswer;
  int64_t m_sizeAnswer = -1;
  MessageFields m_fields;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(POPS)
NK_DECLARE_MOCK(POPS)
