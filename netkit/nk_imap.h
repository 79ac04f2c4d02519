// netkit/nk_imap.h — IMAPS, the IMAP4rev1 client (RFC 3501, ACL of RFC 4314, MOVE of RFC 6851).
//
// Connect logs in (AuthMechanism 0 LOGIN, 1 AUTHENTICATE PLAIN). SSLStartMode: 0 automatic
// (implicit TLS on port 993, else STARTTLS when CAPABILITY offers it), 1 implicit, 2 explicit
// (STARTTLS required: tlsNotOffered), 3 none. Mailbox names the mailbox the mailbox methods work
// on, in UTF-8 (sent in modified UTF-7; ListMailboxes takes it as the pattern, "*" when empty); MessageSet the messages the message
// methods work on (UIDs when UIDMode is 1). Results: ListMailboxes and ListSubscribedMailboxes
// fill MailboxList*; Select and Examine MessageCount, RecentMessageCount, MailboxFlags and
// UIDValidity; FetchMessageInfo one MessageInfo* entry per message and, for the last one, the
// Message* fields (envelope, flags, size) and the MessagePart* list of its structure;
// FetchMessageHeaders the MessageHeader* list; FetchMessageText and FetchMessagePart(id) the
// MessageText (decoded when AutoDecodeParts is 1), or LocalFile (a temporary file renamed into
// place); SearchMailbox(criteria) leaves the numbers found in MessageSet, in the order of
// SortCriteria ("REVERSE DATE", ...) when it is set and the server sorts. LastReply holds every
// line of the last command's answer (the ACL lines of GetMailboxACL among them).
//
// Literals are read to their count and no further; a literal above kMaxLiteral, a line over
// 64 KiB, a response nested too deep or cut short, or a structure that does not parse gives a
// code (tooLarge, lineTooLong, badReply), never a crash. Values sent in commands are quoted, or
// sent as literals when they hold CR, LF or 8-bit bytes; NUL is refused; Command takes one line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mail.h"
#include "netkit/nk_mock.h"

#define NK_IMAPS_METHODS(M)                     \
  M(1, AddMessageFlags, "t", false, false)      \
  M(2, AppendToMailbox, "", false, false)       \
  M(3, CheckMailbox, "", false, false)          \
  M(4, CloseMailbox, "", false, false)          \
  M(5, Config, "t", true, false)                \
  M(6, Connect, "", false, false)               \
  M(7, CopyToMailbox, "", false, false)         \
  M(8, CreateMailbox, "", false, false)         \
  M(9, DeleteFromMailbox, "", false, false)     \
  M(10, DeleteMailbox, "", false, false)        \
  M(11, DeleteMailboxACL, "t", false, false)    \
  M(12, Disconnect, "", false, false)           \
  M(13, DoEvents, "", false, false)             \
  M(14, ExamineMailbox, "", false, false)       \
  M(15, ExpungeMailbox, "", false, false)       \
  M(16, FetchMessageHeaders, "", false, false)  \
  M(17, FetchMessageInfo, "", false, false)     \
  M(18, FetchMessagePart, "t", false, false)    \
  M(19, FetchMessageText, "", false, false)     \
  M(20, GetMailboxACL, "", false, false)        \
  M(21, Interrupt, "", false, true)             \
  M(22, ListMailboxes, "", false, false)        \
  M(23, ListSubscribedMailboxes, "", false, false) \
  M(24, LocalizeDate, "t", true, false)         \
  M(25, MoveToMailbox, "", false, false)        \
  M(26, Noop, "", false, false)                 \
  M(27, RenameMailbox, "t", false, false)       \
  M(28, ResetMessageFlags, "", false, false)    \
  M(29, SearchMailbox, "t", false, false)       \
  M(30, SelectMailbox, "", false, false)        \
  M(31, SetMailboxACL, "tt", false, false)      \
  M(32, SubscribeMailbox, "", false, false)     \
  M(33, UnsetMessageFlags, "", false, false)    \
  M(34, UnsubscribeMailbox, "", false, false)

#define NK_IMAPS_PROPERTIES(P)                    \
  P(1, AuthMechanism, integer, RW, 0)             \
  P(2, AutoDecodeParts, integer, RW, 0)           \
  P(3, Command, text, W, 0)                       \
  P(4, Connected, integer, RW, 0)                 \
  P(5, EndByte, integer, RW, 0)                   \
  P(6, FirewallAutoDetect, integer, RW, 0)        \
  P(7, FirewallType, integer, RW, 0)              \
  P(8, FirewallHost, text, RW, 0)                 \
  P(9, FirewallPassword, text, RW, 0)             \
  P(10, FirewallPort, integer, RW, 0)             \
  P(11, FirewallUser, text, RW, 0)                \
  P(12, Idle, integer, R, 0)                      \
  P(13, LastReply, text, R, 0)                    \
  P(14, LocalFile, text, RW, 0)                   \
  P(15, LocalHost, text, RW, 0)                   \
  P(16, Mailbox, text, RW, 0)                     \
  P(17, MailboxFlags, text, R, 0)                 \
  P(18, MailboxListCount, integer, R, 0)          \
  P(19, MailboxListFlags, text, R, 1)             \
  P(20, MailboxListName, text, R, 1)              \
  P(21, MailboxListSeparator, text, R, 1)         \
  P(22, MailPort, integer, RW, 0)                 \
  P(23, MailServer, text, RW, 0)                  \
  P(24, MessageContentEncoding, text, R, 0)       \
  P(25, MessageContentType, text, R, 0)           \
  P(26, MessageCount, integer, R, 0)              \
  P(27, MessageDate, text, R, 0)                  \
  P(28, MessageDeliveryTime, text, R, 0)          \
  P(29, MessageFlags, text, RW, 0)                \
  P(30, MessageFrom, text, R, 0)                  \
  P(31, MessageHeaderCount, integer, RW, 0)       \
  P(32, MessageHeaderField, text, RW, 1)          \
  P(33, MessageHeaderValue, text, RW, 1)          \
  P(34, MessageHeadersString, text, RW, 0)        \
  P(35, MessageId, text, R, 0)                    \
  P(36, MessageInfoCount, integer, R, 0)          \
  P(37, MessageInfoDate, text, R, 1)              \
  P(38, MessageInfoFlags, text, R, 1)             \
  P(39, MessageInfoFrom, text, R, 1)              \
  P(40, MessageInfoMessageId, text, R, 1)         \
  P(41, MessageInfoSize, integer, R, 1)           \
  P(42, MessageInfoSubject, text, R, 1)           \
  P(43, MessageInReplyTo, text, R, 0)             \
  P(44, MessageNetId, text, R, 0)                 \
  P(45, MessagePartCount, integer, R, 0)          \
  P(46, MessagePartContentEncoding, text, R, 1)   \
  P(47, MessagePartContentType, text, R, 1)       \
  P(48, MessagePartFileName, text, R, 1)          \
  P(49, MessagePartId, text, R, 1)                \
  P(50, MessagePartMultipartMode, text, R, 1)     \
  P(51, MessagePartParameters, text, R, 1)        \
  P(52, MessagePartSize, integer, R, 1)           \
  P(53, MessageRecipientCount, integer, R, 0)     \
  P(54, MessageRecipientAddress, text, R, 1)      \
  P(55, MessageRecipientName, text, R, 1)         \
  P(56, MessageRecipientOptions, text, R, 1)      \
  P(57, MessageRecipientType, integer, R, 1)      \
  P(58, MessageReplyTo, text, R, 0)               \
  P(59, MessageSender, text, R, 0)                \
  P(60, MessageSet, text, RW, 0)                  \
  P(61, MessageSize, integer, R, 0)               \
  P(62, MessageSubject, text, R, 0)               \
  P(63, MessageText, text, RW, 0)                 \
  P(64, Password, text, RW, 0)                    \
  P(65, PeekMode, integer, RW, 0)                 \
  P(66, RecentMessageCount, integer, R, 0)        \
  P(67, SortCriteria, text, RW, 0)                \
  P(68, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(69, SSLCertEncoded, bytes, RW, 0)             \
  P(70, SSLCertStore, bytes, RW, 0)               \
  P(71, SSLCertStorePassword, text, RW, 0)        \
  P(72, SSLCertStoreType, integer, RW, 0)         \
  P(73, SSLCertSubject, text, RW, 0)              \
  P(74, SSLServerCertEncoded, bytes, R, 0)        \
  P(75, SSLStartMode, integer, RW, 0)             \
  P(76, StartByte, integer, RW, 0)                \
  P(77, Timeout, integer, RW, 0)                  \
  P(78, UIDMode, integer, RW, 0)                  \
  P(79, UIDValidity, text, R, 0)                  \
  P(80, User, text, RW, 0)

#define NK_IMAPS_EVENTS(E)      \
  E(1, ConnectionStatus)        \
  E(2, EndTransfer)             \
  E(3, Error)                   \
  E(4, Header)                  \
  E(5, MailboxACL)              \
  E(6, MailboxList)             \
  E(7, MessageInfo)             \
  E(8, MessagePart)             \
  E(9, PITrail)                 \
  E(10, SSLServerAuthentication) \
  E(11, SSLStatus)              \
  E(12, StartTransfer)          \
  E(13, Transfer)

NK_DESCRIPTION(IMAPS, NK_IMAPS_METHODS, NK_IMAPS_PROPERTIES, NK_IMAPS_EVENTS)

namespace netkit {

namespace imap {
//! One parsed value of a response: an atom, a string (quoted or literal), NIL or a list.
struct Value {
  enum Kind : unsigned char { atom, string, nil, list } kind = atom;
  std::string text;
  std::vector<Value> items;
  bool isList() const { return kind == list; }
  const Value* at(size_t k) const { return kind == list && k < items.size() ? &items[k] : nullptr; }
  std::string str() const { return kind == nil ? std::string() : text; }
};
//! Parses the values of one response (its literals inline as "{n}" CR LF and the bytes); false
//! on a broken structure, depth past 64 or more than 100000 values.
bool parseValues(std::string_view response, std::vector<Value>& out);

struct Part {
  std::string id, type, encoding, fileName, multipartMode, parameters;
  int64_t size = 0;
};
//! Mailbox names travel in modified UTF-7 (RFC 3501 5.1.3): UTF-8 to it and back.
std::string encodeMailboxName(std::string_view utf8);
std::string decodeMailboxName(std::string_view name);

//! The leaf parts of a BODYSTRUCTURE, with their section ids.
void bodyParts(const Value& structure, std::vector<Part>& out);
}  // namespace imap

class IMAPSComponent final : public Component {
 public:
  static constexpr size_t kMaxLiteral = size_t{1} << 30;
  static constexpr size_t kMaxResponse = size_t{1} << 30;

  IMAPSComponent(EventSink sink, void* owner) : Component(sink, owner) { m_options.timeoutSec = 60; }
  ~IMAPSComponent() override { m_conn.close(); }
  const char* className() const override { return "IMAPS"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  struct Untagged {
    std::string raw;  //!< the response with its literals
    std::vector<imap::Value> values;
  };
  int fail(int code, const std::string& detail);
  int connect();
  int disconnect();
  //! Sends "tag command" (with literals, waiting for "+" before each) and reads to the tagged
  //! answer; untagged responses are collected. OK answers 0, NO and BAD serverError.
  int run(const std::string& command, std::vector<Untagged>* untagged = nullptr, const std::vector<std::string>& literals = {});
  int readResponse(std::string& out);
  std::string quote(const std::string& v, std::vector<std::string>& literals, bool* bad) const;
  int mailboxCommand(const char* verb, const std::string& extra = "");
  int select(bool readOnly);
  int list(bool subscribed);
  int fetchInfo();
  int fetchHeaders();
  int fetchBody(const std::string& section, bool decode);
  int store(const std::string& how, const std::string& flags);
  int search(const std::string& criteria);
  int copyOrMove(bool move);
  int append();
  std::string uid() const { return m_uidMode != 0 ? "UID " : ""; }
  bool checkSet(int* rc);
  const void* answer(const std::string& text, int* length);

  mail::LineConnection m_conn;
  ConnectOptions m_options;
  TlsOptions m_tlsOptions;
  unsigned m_tag = 0;
  std::string m_capabilities;
  std::string m_server, m_user, m_password, m_localFile, m_lastReply, m_mailbox, m_messageSet, m_flags, m_text,
      m_sortCriteria, m_certClient;
  int m_port = 0, m_auth = 0, m_startMode = 0, m_autoDecode = 0, m_peek = 0, m_uidMode = 0, m_startByte = 0, m_endByte = 0;
  // Results.
  std::string m_mailboxFlags, m_uidValidity;
  int m_count = 0, m_recent = 0;
  struct ListEntry {
    std::string flags, name, separator;
  };
  std::vector<ListEntry> m_list;
  struct Info {
    std::string date, flags, from, messageId, subject;
    int64_t size = 0;
  };
  std::vector<Info> m_infos;
  struct Envelope {
    std::string date, subject, from, sender, replyTo, inReplyTo, messageId, deliveryTime, flags, contentType, encoding;
    int64_t size = 0;
    struct Recipient {
      std::string address, name;
      int type;
    };
    std::vector<Recipient> recipients;
  } m_envelope;
  std::vector<imap::Part> m_parts;
  std::vector<mail::Header> m_headers;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(IMAPS)
NK_DECLARE_MOCK(IMAPS)
