// netkit/nk_component.h — the component model of our networking library.
//
// A component is an object with numbered properties and methods, a result code and text of its
// last operation, and an event sink the owner gives at creation. Properties and methods are known
// both by number and by name (the script wrappers address them by name); each component
// describes itself with a static table. Values cross the interface as (pointer, length) pairs:
// texts and byte strings alike, so binary data passes unharmed. A value handed out by get()
// belongs to the component and stays valid until the component's next call.
//
// netkit depends on nothing else of the system: no exceptions of ours, no trace stack. Failures
// are result codes, as the callers of such components expect. netkit is linked statically, so
// no call can fail for want of a loaded library.
//
// The flat interface (flatGet / flatSet / flatDo, and the X_* functions that nk_describe.h makes
// from a component's description) is what the script wrappers drive: pointer-sized answers,
// typed method parameters with a length array, and texts that stay valid until the next call on
// the same handle. Each component has its own mutex, taken by every flat call; methods marked
// lock-free (Interrupt) skip it so another thread can cut a blocking call short.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace netkit {

//! Result codes of every component. 0 is success; the texts are in resultText().
enum class ResultKind : int {
  ok = 0,
  unknownProperty = 101,    //!< no property of that number or name
  unknownMethod = 102,      //!< no method of that number or name
  readOnlyProperty = 103,   //!< the property cannot be set
  badIndex = 104,           //!< the property is not an array, or the index is outside it
  badValue = 105,           //!< the value does not suit the property (range, form)
  badArgumentCount = 106,   //!< a method was given the wrong number of arguments
  noData = 107,             //!< the property holds nothing to answer
  unsupportedFormat = 201,  //!< the encoder does not know the format asked for
  malformedInput = 202,     //!< the encoded data cannot be decoded
  tooLarge = 203,           //!< the data exceeds the component's limit
  writeOnlyProperty = 108,  //!< the property can be set but not read
  lengthBeyondData = 109,   //!< a length larger than the bytes given, or negative
  // The transport's codes (connections, lines, TLS, proxies).
  notConnected = 301,       //!< no connection (or no such connection id)
  connectFailed = 302,      //!< the peer could not be reached
  timedOut = 303,           //!< the operation did not finish within Timeout
  connectionClosed = 304,   //!< the peer closed the connection
  lineTooLong = 305,        //!< a line exceeded MaxLineLength; the part read is answered
  tlsFailed = 306,          //!< the TLS handshake or a TLS read or write failed
  certificateRejected = 307,//!< the server's certificate is not trusted or names another host
  proxyFailed = 308,        //!< the firewall or proxy refused or answered nonsense
  alreadyConnected = 309,   //!< connect while connected
  resolveFailed = 310,      //!< the host name does not resolve
  sendFailed = 311,         //!< the connection broke while sending
  listenFailed = 312,       //!< the local address cannot be bound or listened on
  interrupted = 313,        //!< Interrupt cut the operation short
  certificateLoad = 314,    //!< the client certificate or its store cannot be read
  fileFailed = 315,         //!< the file to send cannot be read
  badConfig = 316,          //!< Config names a setting the component does not have
  // The XML parser's codes.
  malformedXml = 401,       //!< the document is not well-formed (or breaks the parser's limits)
  noSuchElement = 402,      //!< the XPath names no element of the document
  noDocument = 403,         //!< nothing has been parsed yet
  // The syslog client's codes.
  badFacility = 501,        //!< facility outside 0..23 or severity outside 0..7
  // The protocol clients' codes (mail, paging, directory).
  serverError = 801,        //!< the server refused a command (LastReply, or LDAP's ResultCode, holds its answer)
  badReply = 802,           //!< the server's answer is not of the protocol, or was cut short
  badCharacter = 803,       //!< CR, LF or NUL in a one-line value, or a malformed header line
  noRecipients = 804,       //!< a message without a recipient (or a page without a pager id)
  tlsNotOffered = 805,      //!< explicit TLS asked for, but the server does not offer it
  authFailed = 806,         //!< the server refused the credentials or offers no known mechanism
  unsafeFolder = 807,       //!< a queue folder or file others may write to
  malformedMail = 808,      //!< a message or MIME structure past its limits or without what it needs
  noMailbox = 809,          //!< no mailbox selected
  badMessageNumber = 810,   //!< no message of that number
  ldapFailed = 811,         //!< libldap refused the request (a bad filter, DN or control)
  // The certificate manager's codes.
  badCertificate = 601,     //!< a certificate, request, key or PKCS#12 store cannot be decoded
  noCertificate = 602,      //!< no current certificate, or none in the store matches
  noPrivateKey = 603,       //!< the operation needs a private key the certificate lacks
  storeFailed = 604,        //!< the store or file cannot be read or written
  cryptoFailed = 605,       //!< OpenSSL refused to make the key, certificate or signature
  // The adapter information's codes.
  notSupported = 701,       //!< the operation does not exist on this system (no tool for the client that holds a lease)
  noSuchHost = 702,         //!< a name, address, service or MAC address cannot be found
  dhcpNotEnabled = 703,     //!< DHCP release or renew on an adapter no DHCP client holds a lease for
  // The web and file transfer clients share the protocol clients' codes where they mean the same.
  httpStatus = serverError,      //!< the server answered a status of 400 or more (the body is kept)
  protocolError = badReply,      //!< the peer's reply breaks the protocol (status line, chunks, packets)
  serverRefused = serverError,   //!< the server answered with an error (TFTP ERROR, FTP 4xx/5xx)
  tooManyRedirects = 812,   //!< more redirects than allowed, or one to another scheme
  fileExists = 813,         //!< the local file exists and Overwrite is off
};

//! The text of a result code ("" for 0, "Unknown error" for codes no component uses).
const char* resultText(int code);

//! What a property holds.
enum class ValueKind : unsigned char { bytes, text, integer, boolean, int64 };

struct PropertyInfo {
  int id;            //!< the property's number, stable across versions
  const char* name;  //!< the property's name as scripts use it
  ValueKind kind;
  bool readOnly;
  bool indexed = false;    //!< takes an element index (a connection id for the daemon)
  bool writeOnly = false;  //!< can be set, never read
};

struct MethodInfo {
  int id;            //!< the method's number
  const char* name;  //!< the method's name as scripts use it
  int argCount;      //!< arguments the method takes
  //! Kinds of the parameters for flatDo, one letter each: 't' text, 'i' integer, 'b' bytes
  //! (pointer and length); null: all texts.
  const char* params = nullptr;
  bool answersText = false;  //!< leaves a text in value entry argCount
  bool lockFree = false;     //!< runs without the component's mutex
};

//! Receives the component's events: (the owner's pointer, event number, value count, values,
//! lengths). Integers travel in the pointer-sized value entries, texts and bytes as pointers
//! with their byte count in the length entry. The sink may write values back (an accept flag);
//! the component reads them after the call. The answer goes back to the component.
using EventSink = int (*)(void* owner, int event, int count, void** values, int* lengths);

class Component {
 public:
  Component(EventSink sink, void* owner) : m_sink(sink), m_owner(owner) {}
  virtual ~Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  //! The component's class name ("TextEncoder", ...).
  virtual const char* className() const = 0;
  //! The property and method tables, ending at the count given.
  virtual const PropertyInfo* properties(int* count) const = 0;
  virtual const MethodInfo* methods(int* count) const = 0;

  //! Sets property `id` (element `index` of an array property; 0 otherwise) from `length` bytes
  //! at `value`; for integer and boolean properties the value is `length` itself and the pointer
  //! is ignored. Answers a result code, also kept as the last result.
  int set(int id, int index, const void* value, int length);
  //! Answers property `id`: the value's pointer and its length in `*length` (integers and
  //! booleans in `*length`, pointer null). Text and byte values are followed by a zero byte
  //! that the length does not count. With no data, answers null and leaves the result code in
  //! `*length`.
  const void* get(int id, int index, int* length);
  //! Calls method `id` with `argCount` text arguments; answers the result code.
  int invoke(int id, int argCount, const char* const* args);

  // ---- Flat interface ---------------------------------------------------------------------
  //! Pointer-sized answer: an integer or flag itself, the address of a zero-terminated text or
  //! of bytes (their count in *length), the address of a 64-bit integer (never null). A failure
  //! answers 0 and, when `length` is given, leaves the code there.
  intptr_t flatGet(int id, int index, int* length);
  //! `value` is the integer itself, the address of a text (length 0), of a 64-bit integer, or of
  //! `length` bytes.
  int flatSet(int id, int index, intptr_t value, int length);
  //! `values` and `lengths` hold n + 1 entries; a text answer is left in values[n].
  int flatDo(int id, int n, void** values, int* lengths);
  //! The code and text of the last failure (kept across later successes).
  int lastErrorCode() const { return m_lastError.load(std::memory_order_relaxed); }
  const char* lastErrorText();

  //! Finds a property or method by name, ignoring case; -1 when there is none.
  int propertyId(const char* name) const;
  int methodId(const char* name) const;
  //! The name of a property or method number, or null.
  const char* propertyName(int id) const;
  const char* methodName(int id) const;

  //! The code and text of the last operation (the text may be more precise than resultText).
  int lastResult() const { return m_lastResult; }
  const char* lastResultText() const { return m_lastText.c_str(); }

 protected:
  //! Component-specific parts; the base has checked the number against the tables.
  virtual int setProperty(const PropertyInfo& info, int index, const void* value, int length) = 0;
  virtual const void* getProperty(const PropertyInfo& info, int index, int* length) = 0;
  virtual int callMethod(const MethodInfo& info, int argCount, const char* const* args) = 0;
  //! Typed call of flatDo; the default hands text parameters to callMethod.
  virtual int callTyped(const MethodInfo& info, int n, void** values, int* lengths);
  //! The answer of a text method for values[n]; kept until the next call.
  void answerText(void** values, int n, const char* text, size_t length);

  //! Records a result and answers it; `detail` replaces the standard text when given.
  int result(int code, const char* detail = nullptr);
  int result(ResultKind kind, const char* detail = nullptr) { return result(static_cast<int>(kind), detail); }
  //! Sends an event to the owner; 0 without a sink.
  int fire(int event, int count, void** values, int* lengths);
  std::recursive_mutex& mutex() { return m_mutex; }

 private:
  const PropertyInfo* findProperty(int id) const;
  const MethodInfo* findMethod(int id) const;

  EventSink m_sink;
  void* m_owner;
  int m_lastResult = 0;
  std::string m_lastText;
  std::atomic<int> m_lastError{0};
  std::string m_lastErrorText;
  std::string m_errorAnswer;  //!< lastErrorText's copy, valid to the next call
  std::string m_textAnswer;   //!< a text method's answer
  int64_t m_int64Answer = 0;  //!< where int64 gets point
  std::recursive_mutex m_mutex;
};

//! A byte value of a component: owned bytes plus a terminating zero kept after them, so texts
//! can be handed out as C strings. Reuses its storage.
class ByteValue {
 public:
  void assign(const void* data, size_t length);
  void clear() { assign(nullptr, 0); }
  const char* data() const { return m_bytes.empty() ? "" : m_bytes.data(); }
  size_t size() const { return m_bytes.empty() ? 0 : m_bytes.size() - 1; }
  bool empty() const { return size() == 0; }
  //! Room for building a value in place: resize to `length`, then fill data()..; terminated.
  char* resize(size_t length);

 private:
  std::vector<char> m_bytes;  //!< the bytes and one zero byte; empty when never set
};

}  // namespace netkit
