// netkit/nk_smtp.h — the mail senders: FileMailer, HTMLMailer, HTMLMailerS, SMTP and SMTPS, one
// SMTP engine under five descriptions.
//
// Send builds the message from the properties (From, SendTo, Cc, Subject, MessageText,
// OtherHeaders, MessageRecipient*, attachments, the HTML text and its images) and delivers it:
// EHLO (HELO when refused, or when AllowExtensions is 0), TLS, AUTH, MAIL FROM, one RCPT per
// recipient (BCc only there, never in a header), dot-stuffed DATA. Send connects when no
// connection is open and closes what it opened; after Connect the connection stays for further
// sends until Disconnect. Date and Message-ID are made when empty.
//
// SSLStartMode (the TLS twins): 0 automatic (implicit TLS on port 465, else STARTTLS when
// offered), 1 implicit, 2 explicit (STARTTLS required: tlsNotOffered when the server lacks it),
// 3 none. Config("SSLCAFile=<file>") adds trusted CAs; SSLAcceptServerCertEncoded pins one.
// AuthMechanism: 0 the best the server offers (CRAM-MD5, PLAIN, LOGIN) when User is set,
// 1 CRAM-MD5, 2 PLAIN, 3 LOGIN. MessageRecipientOptions[i] go behind that recipient's RCPT
// (DSN "NOTIFY=SUCCESS,FAILURE") when the server offers DSN.
//
// One-line values (addresses, Subject, Command, ...) holding CR, LF or NUL are refused with
// badCharacter and nothing is sent; OtherHeaders is checked line by line. Queue(folder) writes
// the message with its envelope ("X-Sender:" and "X-Receiver:" lines first) to a new file
// (O_EXCL, 0600) and answers its path; ProcessQueue(folder) sends every ".eml" there and deletes
// what was sent, and refuses a folder that others may write to (unsafeFolder). The trail
// (PITrail) masks passwords and AUTH exchanges.
#pragma once
#include <string>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mail.h"
#include "netkit/nk_mock.h"

// ORDER FILEMAILER: member order; the ids are ours and stable.
#define NK_FILEMAILER_METHODS(M)      \
  M(1, AddAttachment, "t", false, false) \
  M(2, Config, "t", true, false)      \
  M(3, Connect, "", false, false)     \
  M(4, Disconnect, "", false, false)  \
  M(5, DoEvents, "", false, false)    \
  M(6, Interrupt, "", false, true)    \
  M(7, ProcessQueue, "t", false, false) \
  M(8, Queue, "t", true, false)       \
  M(9, ResetHeaders, "", false, false) \
  M(10, Send, "", false, false)

#define NK_FILEMAILER_PROPS_A(P)                 \
  P(1, AttachmentCount, integer, RW, 0)          \
  P(2, AttachmentFile, text, RW, 1)              \
  P(3, AttachmentName, text, RW, 1)              \
  P(4, AuthMechanism, integer, RW, 0)            \
  P(5, BCc, text, RW, 0)                         \
  P(6, Cc, text, RW, 0)                          \
  P(7, Command, text, W, 0)                      \
  P(8, Connected, integer, RW, 0)                \
  P(9, DeliveryNotificationTo, text, RW, 0)      \
  P(10, FirewallAutoDetect, integer, RW, 0)      \
  P(11, FirewallType, integer, RW, 0)            \
  P(12, FirewallHost, text, RW, 0)               \
  P(13, FirewallPassword, text, RW, 0)           \
  P(14, FirewallPort, integer, RW, 0)            \
  P(15, FirewallUser, text, RW, 0)               \
  P(16, From, text, RW, 0)
#define NK_FILEMAILER_PROPS_B(P)                 \
  P(18, Idle, integer, R, 0)
#define NK_FILEMAILER_PROPS_C(P)                 \
  P(23, Importance, integer, RW, 0)              \
  P(24, LastReply, text, R, 0)                   \
  P(25, LocalHost, text, RW, 0)                  \
  P(26, MailPort, integer, RW, 0)                \
  P(27, MailServer, text, RW, 0)                 \
  P(28, MessageDate, text, RW, 0)
#define NK_FILEMAILER_PROPS_D(P)                 \
  P(30, MessageId, text, RW, 0)                  \
  P(31, MessageRecipientCount, integer, RW, 0)   \
  P(32, MessageRecipientAddress, text, RW, 1)    \
  P(33, MessageRecipientName, text, RW, 1)       \
  P(34, MessageRecipientOptions, text, RW, 1)    \
  P(35, MessageRecipientType, integer, RW, 1)    \
  P(36, MessageText, text, RW, 0)                \
  P(37, OtherHeaders, text, RW, 0)
#define NK_FILEMAILER_PROPS_E(P)                 \
  P(39, Password, text, RW, 0)                   \
  P(40, Priority, integer, RW, 0)                \
  P(41, ReadReceiptTo, text, RW, 0)              \
  P(42, ReplyTo, text, RW, 0)                    \
  P(43, SendTo, text, RW, 0)                     \
  P(44, Sensitivity, integer, RW, 0)
#define NK_FILEMAILER_PROPS_F(P)                 \
  P(53, Subject, text, RW, 0)                    \
  P(54, Timeout, integer, RW, 0)                 \
  P(55, User, text, RW, 0)
// The HTML mailers' additions, in their places.
#define NK_HTMLMAILER_PROPS_HTMLFILE(P) P(17, HTMLFile, text, RW, 0)
#define NK_HTMLMAILER_PROPS_IMAGES(P)  \
  P(19, ImageCount, integer, RW, 0)    \
  P(20, ImageFile, text, RW, 1)        \
  P(21, ImageId, text, RW, 1)          \
  P(22, ImageType, text, RW, 1)
#define NK_HTMLMAILER_PROPS_HTML(P) P(29, MessageHTML, text, RW, 0)
#define NK_HTMLMAILER_PROPS_PARSE(P) P(38, ParseHTML, integer, RW, 0)
#define NK_HTMLMAILER_PROPS_TLS(P)                \
  P(45, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(46, SSLCertEncoded, bytes, RW, 0)             \
  P(47, SSLCertStore, bytes, RW, 0)               \
  P(48, SSLCertStorePassword, text, RW, 0)        \
  P(49, SSLCertStoreType, integer, RW, 0)         \
  P(50, SSLCertSubject, text, RW, 0)              \
  P(51, SSLServerCertEncoded, bytes, R, 0)        \
  P(52, SSLStartMode, integer, RW, 0)

#define NK_FILEMAILER_PROPERTIES(P)                                                                   \
  NK_FILEMAILER_PROPS_A(P) NK_FILEMAILER_PROPS_B(P) NK_FILEMAILER_PROPS_C(P) NK_FILEMAILER_PROPS_D(P) \
  NK_FILEMAILER_PROPS_E(P) NK_FILEMAILER_PROPS_F(P)
#define NK_HTMLMAILER_PROPERTIES(P)                                                                    \
  NK_FILEMAILER_PROPS_A(P) NK_HTMLMAILER_PROPS_HTMLFILE(P) NK_FILEMAILER_PROPS_B(P)                    \
  NK_HTMLMAILER_PROPS_IMAGES(P) NK_FILEMAILER_PROPS_C(P) NK_HTMLMAILER_PROPS_HTML(P)                   \
  NK_FILEMAILER_PROPS_D(P) NK_HTMLMAILER_PROPS_PARSE(P) NK_FILEMAILER_PROPS_E(P) NK_FILEMAILER_PROPS_F(P)
#define NK_HTMLMAILERS_PROPERTIES(P)                                                                   \
  NK_FILEMAILER_PROPS_A(P) NK_HTMLMAILER_PROPS_HTMLFILE(P) NK_FILEMAILER_PROPS_B(P)                    \
  NK_HTMLMAILER_PROPS_IMAGES(P) NK_FILEMAILER_PROPS_C(P) NK_HTMLMAILER_PROPS_HTML(P)                   \
  NK_FILEMAILER_PROPS_D(P) NK_HTMLMAILER_PROPS_PARSE(P) NK_FILEMAILER_PROPS_E(P)                       \
  NK_HTMLMAILER_PROPS_TLS(P) NK_FILEMAILER_PROPS_F(P)

#define NK_FILEMAILER_EVENTS(E) \
  E(1, ConnectionStatus)        \
  E(2, EndTransfer)             \
  E(3, Error)                   \
  E(4, PITrail)                 \
  E(5, StartTransfer)           \
  E(6, Transfer)
#define NK_HTMLMAILERS_EVENTS(E) \
  E(1, ConnectionStatus)         \
  E(2, EndTransfer)              \
  E(3, Error)                    \
  E(4, PITrail)                  \
  E(5, SSLServerAuthentication)  \
  E(6, SSLStatus)                \
  E(7, StartTransfer)            \
  E(8, Transfer)

#define NK_SMTP_METHODS(M)                      \
  M(2, Config, "t", true, false)                \
  M(3, Connect, "", false, false)               \
  M(4, Disconnect, "", false, false)            \
  M(5, DoEvents, "", false, false)              \
  M(6, Expand, "t", false, false)               \
  M(7, Interrupt, "", false, true)              \
  M(8, ProcessQueue, "t", false, false)         \
  M(9, Queue, "t", true, false)                 \
  M(10, ResetHeaders, "", false, false)         \
  M(11, Send, "", false, false)                 \
  M(12, SendToTerminalAndEmail, "", false, false) \
  M(13, SendToTerminalOnly, "", false, false)   \
  M(14, SendToTerminalOrEmail, "", false, false) \
  M(16, Verify, "t", false, false)

#define NK_SMTP_PROPS_A(P)                     \
  P(1, AllowExtensions, integer, RW, 0)        \
  P(2, AuthMechanism, integer, RW, 0)          \
  P(3, BCc, text, RW, 0)                       \
  P(4, Cc, text, RW, 0)                        \
  P(5, Command, text, W, 0)                    \
  P(6, Connected, integer, RW, 0)              \
  P(7, DeliveryNotificationTo, text, RW, 0)    \
  P(8, FirewallAutoDetect, integer, RW, 0)     \
  P(9, FirewallType, integer, RW, 0)           \
  P(10, FirewallHost, text, RW, 0)             \
  P(11, FirewallPassword, text, RW, 0)         \
  P(12, FirewallPort, integer, RW, 0)          \
  P(13, FirewallUser, text, RW, 0)             \
  P(14, From, text, RW, 0)                     \
  P(15, Idle, integer, R, 0)                   \
  P(16, Importance, integer, RW, 0)            \
  P(17, LastReply, text, R, 0)                 \
  P(18, LocalHost, text, RW, 0)                \
  P(19, MailPort, integer, RW, 0)              \
  P(20, MailServer, text, RW, 0)               \
  P(21, MessageDate, text, RW, 0)              \
  P(22, MessageHeaderCount, integer, R, 0)     \
  P(23, MessageHeaderField, text, R, 1)        \
  P(24, MessageHeaderValue, text, R, 1)        \
  P(25, MessageHeadersString, text, R, 0)      \
  P(26, MessageId, text, RW, 0)                \
  P(27, MessageRecipientCount, integer, RW, 0) \
  P(28, MessageRecipientAddress, text, RW, 1)  \
  P(29, MessageRecipientName, text, RW, 1)     \
  P(30, MessageRecipientOptions, text, RW, 1)  \
  P(31, MessageRecipientType, integer, RW, 1)  \
  P(32, MessageText, text, RW, 0)              \
  P(33, OtherHeaders, text, RW, 0)             \
  P(34, Password, text, RW, 0)                 \
  P(35, Priority, integer, RW, 0)              \
  P(36, ReadReceiptTo, text, RW, 0)            \
  P(37, ReplyTo, text, RW, 0)                  \
  P(38, ReturnPath, text, RW, 0)               \
  P(39, SendTo, text, RW, 0)                   \
  P(40, Sensitivity, integer, RW, 0)
#define NK_SMTP_PROPERTIES(P) \
  NK_SMTP_PROPS_A(P) P(41, Subject, text, RW, 0) P(42, Timeout, integer, RW, 0) P(43, User, text, RW, 0)
#define NK_SMTPS_PROPERTIES(P)                    \
  NK_SMTP_PROPS_A(P)                              \
  P(41, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(42, SSLCertEncoded, bytes, RW, 0)             \
  P(43, SSLCertStore, bytes, RW, 0)               \
  P(44, SSLCertStorePassword, text, RW, 0)        \
  P(45, SSLCertStoreType, integer, RW, 0)         \
  P(46, SSLCertSubject, text, RW, 0)              \
  P(47, SSLServerCertEncoded, bytes, R, 0)        \
  P(48, SSLStartMode, integer, RW, 0)             \
  P(49, Subject, text, RW, 0)                     \
  P(50, Timeout, integer, RW, 0)                  \
  P(51, User, text, RW, 0)

#define NK_SMTP_EVENTS(E) \
  E(1, ConnectionStatus)  \
  E(2, EndTransfer)       \
  E(3, Error)             \
  E(4, Expand)            \
  E(5, PITrail)           \
  E(6, StartTransfer)     \
  E(7, Transfer)
#define NK_SMTPS_EVENTS(E)      \
  E(1, ConnectionStatus)        \
  E(2, EndTransfer)             \
  E(3, Error)                   \
  E(4, Expand)                  \
  E(5, PITrail)                 \
  E(6, SSLServerAuthentication) \
  E(7, SSLStatus)               \
  E(8, StartTransfer)           \
  E(9, Transfer)

NK_DESCRIPTION(FileMailer, NK_FILEMAILER_METHODS, NK_FILEMAILER_PROPERTIES, NK_FILEMAILER_EVENTS)
NK_DESCRIPTION(HTMLMailer, NK_FILEMAILER_METHODS, NK_HTMLMAILER_PROPERTIES, NK_FILEMAILER_EVENTS)
NK_DESCRIPTION(HTMLMailerS, NK_FILEMAILER_METHODS, NK_HTMLMAILERS_PROPERTIES, NK_HTMLMAILERS_EVENTS)
NK_DESCRIPTION(SMTP, NK_SMTP_METHODS, NK_SMTP_PROPERTIES, NK_SMTP_EVENTS)
NK_DESCRIPTION(SMTPS, NK_SMTP_METHODS, NK_SMTPS_PROPERTIES, NK_SMTPS_EVENTS)

namespace netkit {

//! Event numbers of one sender description (0: the description has no such event).
struct MailerEvents {
  int connectionStatus, endTransfer, error, expand, piTrail, sslStatus, startTransfer, transfer;
};

//! What one message to send holds, for building and for tests.
struct OutgoingMessage {
  std::string from, sendTo, cc, bcc, replyTo, subject, date, messageId, otherHeaders;
  std::string text, html;
  std::string deliveryNotificationTo, readReceiptTo, returnPath;
  int importance = 0, priority = 0, sensitivity = 0;
  struct Recipient {
    std::string address, name, options;
    int type = 0;  //!< 0 To, 1 Cc, 2 BCc
  };
  std::vector<Recipient> recipients;
  struct File {
    std::string path, name, id, type;
  };
  std::vector<File> attachments;
  std::vector<File> images;  //!< related to the HTML text (Content-ID = id)
  bool parseHtml = false;
};

//! The headers (folded, CR LF) and body of the message, and the envelope's recipients. Answers
//! 0 or a code (badCharacter, fileFailed) with `detail`.
int buildMessage(const OutgoingMessage& m, std::string& headers, std::string& body, std::vector<std::string>& envelope,
                 std::string& detail);
//! Finds <img src="..."> of local files in HTML, gives each a Content-ID, rewrites the src to
//! "cid:..." and adds the file to `images` (each file once).
std::string relateImages(const std::string& html, std::vector<OutgoingMessage::File>& images);

class MailerComponent : public Component {
 public:
  MailerComponent(EventSink sink, void* owner, const ComponentDescription& d, const MailerEvents& events, bool tls);
  ~MailerComponent() override;

  const char* className() const override { return m_description.name; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int fail(int code, const std::string& detail);
  int connectSession();
  int quit();
  //! Sends one line (trail masked as needed) and reads the reply into LastReply.
  int command(const std::string& line, int* replyCode, bool secret = false);
  int readReply(int* replyCode);
  int expectReply(const std::string& line, int lowest, int highest, bool secret = false);
  int authenticate();
  int transaction(const std::string& verb, const std::string& from, const std::vector<std::string>& rcpts,
                  const std::vector<std::string>& options, const std::string& data);
  int send(const std::string& verb);
  int verifyOrExpand(const std::string& verb, const char* arg);
  int queue(const char* folder, std::string& path);
  int processQueue(const char* folder);
  int userCommand(const std::string& line);
  OutgoingMessage message() const;
  void trail(int direction, const std::string& text);
  void status(const std::string& text);
  const void* answer(const std::string& text, int* length);
  void buildHeaderList();

  const ComponentDescription& m_description;
  MailerEvents m_events;
  bool m_tls;
  mail::LineConnection m_conn;
  ConnectOptions m_options;
  TlsOptions m_tlsOptions;
  bool m_keep = false;  //!< Connect opened the session: Send leaves it open
  std::vector<std::string> m_extensions;  //!< EHLO lines, upper case
  std::string m_lastReply;
  std::string m_replyLines;  //!< the reply's lines for EXPN

  std::string m_mailServer, m_user, m_password, m_from, m_sendTo, m_cc, m_bcc, m_replyTo, m_subject, m_date, m_messageId,
      m_otherHeaders, m_text, m_html, m_htmlFile, m_deliveryTo, m_readReceiptTo, m_returnPath;
  int m_port = 0;  //!< 0: 25, or 465 for implicit TLS
  int m_auth = 0, m_allowExtensions = 1, m_importance = 0, m_priority = 0, m_sensitivity = 0, m_parseHtml = 1;
  int m_startMode = 0;
  std::vector<OutgoingMessage::Recipient> m_recipients;
  std::vector<OutgoingMessage::File> m_attachments, m_images;
  std::vector<mail::Header> m_headerList;  //!< what MessageHeader* show
  std::string m_certPinned, m_certStore;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(FileMailer)
NK_DECLARE_FLAT(HTMLMailer)
NK_DECLARE_FLAT(HTMLMailerS)
NK_DECLARE_FLAT(SMTP)
NK_DECLARE_FLAT(SMTPS)
NK_DECLARE_MOCK(SMTPS)
