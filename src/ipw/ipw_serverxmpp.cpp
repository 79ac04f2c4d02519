// src/ipw/ipw_serverxmpp.cpp — the XMPP server: records, handshake, framing, routing, methods.
#include "src/ipw/ipw_serverxmpp.h"

#include <atomic>
#include <cstring>

#include "src/ipw/ipw_dom.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/axo/modules/axo_xmlblock.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Runs an XMPP server on top of a socket daemon. The daemon's events keep one record per
// connection, cut the incoming text into stanzas and post them as jobs, while simple chat messages
// may go straight to the recipient's connections. Script code comes back in through numbered
// methods and finds its connection by the logical id in its thread data. Each connection has the
// daemon's physical id and a logical id counted up here, and a send checks both maps to catch a
// stale pair. Records, maps and user lists are shared between threads under one recursive lock.
constexpr const char kXmppServerSource[] = "ipw_serverxmpp";
constexpr size_t kLogLimit = 2048;

// Holds the single server object from the lifecycle start until its stop; outside that span it
// yields an empty object, so each reader checks for that.
IPW_ExitHolder g_xmppServer("ipw.serverxmpp server");
// One poster serves every core in the process. It is atomic because it is read without the server
// lock, which belongs to a single core.
std::atomic<IPW_XMPPServerCore::JobPoster> g_xmppJobPoster{nullptr};

// These numbers tie a registered script name to its case in callMethod, so a change must keep both
// sides in step. The number 11 is not used.
enum XmppServerMethod : int32_t {
  kListening = 0, kLocalPort = 1, kClose = 2, kSend = 3, kConnectionIds = 4, kConnectionInfo = 5,
  kDeleteConnection = 6, kAddUserConnection = 7, kGetUserConnections = 8, kSendNotImplemented = 9,
  kDomain = 10, kLogConnection = 12, kLogJobs = 13, kListenAddr = 14, kChunkSize = 15, kConfig = 16,
  kRouteMessage = 17,
};

AXO_Object intValue(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

//! An integer field of a record; 0 when absent or not a number.
int64_t intField(const AXO_Dictionary& record, const char* key) {
  AXO_Object v = record.get(key);
  if (v.isEmpty() || !v.is(kAxoIntType)) return 0;
  return v.toInt();
}

// Same rule as intField: an absent field or one of another type reads as an empty string, so
// callers can test for empty without checking the type first.
std::string textField(const AXO_Dictionary& record, const char* key) {
  AXO_Object v = record.get(key);
  if (v.isEmpty() || !v.is(kAxoStringType)) return std::string();
  return v.cString();
}

std::string limited(const XPK_Exception& x) {
  char buffer[2048];
  // Ended up front, so a getMessage that writes nothing gives an empty text and not stray stack
  // bytes.
  buffer[0] = 0;
  x.getMessage(buffer, sizeof buffer);
  return buffer;
}

// The line comes from the caller's __LINE__, so the error points at the place that failed and not
// at this helper.
[[noreturn]] void raiseRuntime(int line, const char* text) {
  AXO_Raise(kXmppServerSource, line, "RuntimeError", "", text, nullptr);
}

// The library returns text properties as a pointer packed in an integer; null becomes an empty
// string. The index is a connection id for properties of one connection and 0 for those of the
// daemon itself.
std::string componentText(IPDaemon& c, int id, int index) {
  const char* t = reinterpret_cast<const char*>(c.library().get(c.handle(), id, index, nullptr));
  return t != nullptr ? t : "";
}
int componentInt(IPDaemon& c, int id, int index) {
  return static_cast<int>(c.library().get(c.handle(), id, index, nullptr));
}

//! The stanza's first tag name, for telling SASL elements apart.
bool startsWithTag(std::string_view text, std::string_view name) {
  // The name includes the opening bracket. The character after it must end a tag name, so "<auth"
  // matches "<auth a='1'>" and "<auth/>" but not "<authority>".
  if (text.substr(0, name.size()) != name) return false;
  if (text.size() == name.size()) return true;
  char c = text[name.size()];
  return c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

// ---- Shared helpers ----

std::vector<std::string> IPW_SplitJid(std::string_view jid) {
  // Cuts at every '@' and '/', so "a@b/c" gives a, b, c. A lone "b" stays one part, which lets
  // callers tell that the user is missing.
  std::vector<std::string> parts;
  std::string current;
  for (char c : jid) {
    // A zero byte ends the name, as it would in a C string.
    if (c == 0) break;
    if (c == '@' || c == '/') {
      parts.push_back(current);
      current.clear();
      continue;
    }
    // A part may hold 127 characters, which is 128 bytes with a terminator; the next character
    // raises an error. Callers that must not fail on foreign input need to catch it, as mayRoute
    // does.
    if (current.size() >= 127) raiseRuntime(__LINE__, "JID Component exceeds 128 bytes!");
    current += c;
  }
  parts.push_back(current);
  // "a@b" becomes a, b and an empty resource, so a name with a separator has at least three parts.
  if (parts.size() == 2) parts.emplace_back();
  return parts;
}

// Lower-cases by Unicode rules, so "Bob" and "bob" share one entry. Each lookup in m_users must go
// through this key, and domains and resources are compared with it too.
std::string IPW_XMPPServerCore::userKey(const std::string& name) {
  EPA_Unicode text;
  text.setUtf8(name.c_str());
  text.toLower();
  const char* out = text.getUtf8();
  return out != nullptr ? out : "";
}

// Single quotes pass unchanged, so the result fits only inside a double-quoted attribute, which is
// how the stanzas here are built.
std::string IPW_XMPPServerCore::escapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Quotes stay as they are because they have no special meaning in element content; use
// escapeAttribute for values inside a tag.
std::string IPW_XMPPServerCore::escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Copies the text but replaces the content of the listed elements: "<auth a='1'>XYZ</auth>"
// becomes "<auth a='1'>[redacted]</auth>". The tag itself and its attributes stay readable.
std::string IPW_XMPPServerCore::logForm(std::string_view text) {
  // SASL carries credentials: the element's content never reaches a log.
  std::string out;
  size_t at = 0;
  static const char* const kSecret[] = {"<auth", "<response", "<success", "<challenge"};
  while (at < text.size()) {
    size_t open = text.find('<', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    std::string_view rest = text.substr(open);
    const char* hit = nullptr;
    for (const char* s : kSecret)
      if (startsWithTag(rest, s)) hit = s;
    // An ordinary tag: only the bracket is copied, and the search goes on behind it, so the rest
    // of the tag is taken as plain text in the next round.
    if (hit == nullptr) {
      out += '<';
      at = open + 1;
      continue;
    }
    size_t tagEnd = rest.find('>');
    // The opening tag is cut off at the end of this text, so nothing after its name can be told
    // apart and all of it is left out.
    if (tagEnd == std::string_view::npos) {
      out.append(hit);
      out.append(" [redacted]");
      break;
    }
    out.append(rest.substr(0, tagEnd + 1));
    // A self-closing tag has no content and no closing tag; looking for one would swallow the
    // stanzas that follow.
    if (rest[tagEnd - 1] == '/') {
      at = open + tagEnd + 1;
      continue;
    }
    // Skips the bracket of the matched name, so "<auth" gives "</auth".
    std::string closing = std::string("</") + (hit + 1);
    size_t close = rest.find(closing, tagEnd + 1);
    out.append("[redacted]");
    // Without a closing tag the rest may still be content, so the output ends here.
    if (close == std::string_view::npos) break;
    // Continues at the closing tag itself, which the next round copies as an ordinary tag.
    at = open + close;
  }
  // 2044 characters and three dots make 2047, one below the limit.
  if (out.size() >= kLogLimit) {
    out.resize(2044);
    out += "...";
  }
  return out;
}

// Takes effect for the next job of every core. A null poster brings back the shared thread queue.
void IPW_XMPPServerCore::setJobPoster(JobPoster poster) { g_xmppJobPoster.store(poster); }

// ---- The core ----

IPW_XMPPServerCore::IPW_XMPPServerCore(IPDaemon& component, const char* moduleName, bool quiet)
    : m_component(component), m_moduleName(moduleName), m_quiet(quiet) {}

// Does nothing for a quiet core, which is why error writes its own record in that case. The
// arguments are already built when this returns early, so costly ones such as logForm are guarded
// by the caller.
void IPW_XMPPServerCore::logDev(int level, const char* format, std::initializer_list<std::string> args) {
  if (m_quiet) return;
  try {
    if (AXO_Logger::beginRecord("dev", level, kXmppServerSource, __LINE__)) {
      AXO_Tuple values = AXO_Logger::openMessage(format);
      for (const std::string& a : args) values.appendString(a.c_str());
      AXO_Logger::emit(values);
    }
  } catch (...) {
    // A log record that cannot be made loses nothing else.
  }
}

// Stamps the job with the module name, so a reader of the queue can tell which server it came
// from. It needs no connection, which suits errors of the daemon as a whole.
void IPW_XMPPServerCore::postRaw(AXO_Dictionary job) {
  job.setString("server", m_moduleName);
  JobPoster poster = g_xmppJobPoster.load();
  if (poster != nullptr) poster(job.getObject());
  else AXO_ThreadQueue::post("xmppserver", job.getObject());
}

// The record must already be in m_connections, or the job goes out uncounted. Callers hold the
// server lock, since the count is read and written in two steps.
void IPW_XMPPServerCore::postEvent(int logical, AXO_Dictionary job) {
  job.setInt("logical_id", logical);
  AXO_Object record = recordOf(logical);
  if (!record.isEmpty()) {
    AXO_Dictionary r(record);
    // Counted before the job is posted, so the number includes a job by the time another thread
    // can see it. The frame method compares it with jobsserviced to learn whether work is still
    // pending.
    r.setInt("jobsqueued", intField(r, "jobsqueued") + 1);
  }
  postRaw(job);
}

// Gives the live record, not a copy: a change made through it is seen by every other user, so hold
// the lock while using it.
AXO_Object IPW_XMPPServerCore::recordOf(int logical) { return m_connections.get(intValue(logical)); }

// Returns -1 for a connection the daemon no longer has or that was never entered.
int IPW_XMPPServerCore::physicalToLogical(int physical) {
  AXO_Object v = m_physicalMap.get(intValue(physical));
  return v.isEmpty() ? -1 : v.toInt32();
}

int IPW_XMPPServerCore::logicalToPhysical(int logical) {
  AXO_Object record = recordOf(logical);
  if (record.isEmpty()) return -1;
  AXO_Object physical = AXO_Dictionary(record).get("physical_id");
  if (physical.isEmpty() || !physical.is(kAxoIntType)) return -1;
  int id = physical.toInt32();
  // The daemon may give a physical id to a later connection, so the record alone is not enough. If
  // logical 5 held physical 3 and logical 6 has it now, the map leads from 3 to 6, and asking for
  // 5 gives -1 and not another client's socket.
  return physicalToLogical(id) == logical ? id : -1;
}

// Reads the logical id from the script dictionary attached to the running thread. On false the
// argument is left as it was, so a caller that ignores the result keeps its preset value.
bool IPW_XMPPServerCore::currentLogical(int& logical) {
  auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  if (passport == nullptr) return false;
  AXO_Object tls;
  {
    // The passport lock covers only the moment in which the dictionary is picked up; the lookup
    // itself runs after it is released.
    XPK_Locker guard(passport->lock());
    auto* data = static_cast<AXO_Type*>(passport->scriptData(0));
    if (data == nullptr) return false;
    tls = data;
  }
  if (!tls.is(kAxoDictType)) return false;
  AXO_Object value = AXO_Dictionary(tls).get("logical_id");
  if (value.isEmpty() || !value.is(kAxoIntType)) return false;
  logical = value.toInt32();
  return true;
}

// Callers hold the server lock, so the mapping cannot change between the check and the send. A
// connection that has gone is logged and dropped without an error, because a job may well outlive
// its connection.
void IPW_XMPPServerCore::sendToConnection(int logical, const char* text, size_t n) {
  int physical = logicalToPhysical(logical);
  if (physical == -1) {
    logDev(10, "Not sending on %s [%s] - Invalid connection mapping (Old connection?)", {std::to_string(logical), "-1"});
    return;
  }
  // The set is keyed by logical id, and the test comes first so that logForm runs only for
  // connections being watched.
  if (m_logSet.hasKey(intValue(logical)))
    logDev(10, "SEND (Con %s [%s]): %s", {std::to_string(logical), std::to_string(physical), logForm(std::string_view(text, n))});
  m_component.SetDataToSend(physical, text, static_cast<int>(n));
}

// Returns the stored list itself when the user is known, otherwise a new empty list that is not
// entered in m_users. Code that passes it to a script must copy it first.
AXO_Object IPW_XMPPServerCore::userConnections(const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  AXO_Object list = m_users.get(AXO_String_New(std::string_view(userKey(user))));
  if (list.isEmpty()) return AXO_List().getObject();
  return list;
}

// Decides whether frame may deliver a message at once. False does not reject the stanza; it is
// then posted as a job like any other.
bool IPW_XMPPServerCore::mayRoute(const AXO_Dictionary& sender, const std::string& stanza) {
  // Only an authenticated sender, and only to a user of this server's domain.
  if (textField(sender, "jabberid").empty()) return false;
  // The value starts five characters on: the space, "to=" and the opening quote. This is a plain
  // text search, made before the stanza is parsed.
  size_t to = stanza.find(" to=");
  if (to == std::string::npos) return true;  // routeStanza logs and drops a message without "to"
  char quote = to + 4 < stanza.size() ? stanza[to + 4] : 0;
  // Without a quote in this place the attribute is not in the simple form read here, so the stanza
  // takes the job path.
  if (quote != '"' && quote != '\'') return false;
  size_t end = stanza.find(quote, to + 5);
  if (end == std::string::npos) return false;
  std::vector<std::string> parts;
  try {
    parts = IPW_SplitJid(std::string_view(stanza).substr(to + 5, end - to - 5));
  } catch (...) {
    // An overlong part raises in IPW_SplitJid; here that only means the fast path is not taken.
    return false;
  }
  // A bare domain gives one part and "@b" gives an empty user; neither names a mailbox that
  // m_users could hold.
  if (parts.size() < 2 || parts[0].empty()) return false;
  return userKey(parts[1]) == userKey(m_domain);
}

// Builds a new message from the recipient, type and body, so other elements of the stanza are not
// passed on. The "from" is taken from the sender's record, whatever the stanza itself states.
void IPW_XMPPServerCore::routeStanza(const AXO_Dictionary& sender, const std::string& stanza) {
  // One reader per server, used under the server lock: making a parser per message costs more
  // than the routing itself.
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // Created on the first message and reused afterwards; input replaces the text it works on.
  if (m_dom.isEmpty()) m_dom = AXO_Object(new IPW_DOM());
  auto* dom = static_cast<IPW_DOM*>(m_dom.get());
  dom->call_input(stanza);
  try {
    dom->call_xpath("/");
  } catch (...) {
  }
  AXO_Dictionary attributes = dom->getAttributes();
  AXO_Object toValue = attributes.get("to");
  if (toValue.isEmpty()) {
    logDev(10, "Discarding message from connection %s [%s] because it has no 'to' attribute (possibly due to invalid xml?)!",
           {std::to_string(intField(sender, "physical_id")), std::to_string(intField(sender, "logical_id"))});
    return;
  }
  std::string to = AXO_Object_AsString(toValue);
  std::string body;
  try {
    dom->call_xpath("/message/body");
    AXO_Object text;
    dom->queryText(text, "/message/body");
    if (!text.isEmpty()) body = text.cString();
  } catch (...) {
    body.clear();  // a message without a body routes with an empty one
  }
  std::vector<std::string> parts = IPW_SplitJid(to);
  std::string user = parts.size() > 0 ? parts[0] : "";
  // Missing resource gives an empty key, which below means every available connection of the user.
  std::string resource = userKey(parts.size() > 2 ? parts[2] : "");
  std::vector<int> targets;
  {
    // The lock is already held by this thread; taking it again works only because the mutex is
    // recursive. The same holds for the call to userConnections.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    AXO_List ids(userConnections(user));
    for (int32_t i = 0; i < ids.size(); ++i) {
      AXO_Object id = ids.get(i);
      // An id may remain in the list after its record is gone, so entries without a record are
      // passed over.
      if (id.isEmpty() || !id.is(kAxoIntType)) continue;
      AXO_Object record = recordOf(id.toInt32());
      if (record.isEmpty()) continue;
      AXO_Dictionary r(record);
      // A new connection starts at 0, so it receives nothing until its availability has been
      // raised.
      if (intField(r, "availability") < 1) continue;
      if (!resource.empty() && userKey(textField(r, "resource")) != resource) continue;
      targets.push_back(id.toInt32());
    }
  }
  if (targets.empty()) {
    logDev(10, "Discarding message for '%s' because their status is not 'available' at the specified resource", {to});
    return;
  }
  AXO_Object typeValue = attributes.get("type");
  std::string type = typeValue.isEmpty() ? std::string() : AXO_Object_AsString(typeValue);
  std::string message = "<message to=\"" + escapeAttribute(to) + "\" from=\"" + escapeAttribute(textField(sender, "jabberid")) +
                        "\" type=\"" + escapeAttribute(type) + "\"><body>" + escapeText(body) + "</body></message>";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // A 2500 byte message with a chunk size of 1000 goes out as 1000, 1000 and 500 bytes. The step
  // must be above 0 or the loop would not advance, hence the fallback.
  size_t chunk = static_cast<size_t>(m_chunkSize > 0 ? m_chunkSize : kDefaultChunk);
  // The lock stays held over all pieces, so no other send from this core can slip in between two
  // parts of one message.
  for (int target : targets)
    for (size_t at = 0; at < message.size(); at += chunk)
      sendToConnection(target, message.data() + at, std::min(chunk, message.size() - at));
}

// ---- Events ----

int IPW_XMPPServerCore::connected(IPDaemonConnectedEvent& e) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  try {
    // Counted up for each connection and not taken from the daemon, so jobs still waiting for an
    // old connection do not land on a new one.
    int logical = m_nextLogicalId++;
    AXO_Dictionary record;
    record.setInt("physical_id", e.ConnectionId);
    record.setInt("logical_id", logical);
    AXO_Object block(new AXO_XMLBlock(0));  // bounded here, not by the block (kMaxBuffered)
    block.initialize();
    record.set("xmlbuffer", block);
    record.setString("remotehost", componentText(m_component, IPDaemon_Ids::kRemoteHost, e.ConnectionId).c_str());
    record.setInt("remoteport", componentInt(m_component, IPDaemon_Ids::kRemotePort, e.ConnectionId));
    record.setString("localaddress", componentText(m_component, IPDaemon_Ids::kLocalAddress, e.ConnectionId).c_str());
    // Index 0 asks for the daemon's own listening port, unlike the properties around it, which
    // belong to this connection.
    record.setInt("localport", componentInt(m_component, IPDaemon_Ids::kLocalPort, 0));
    record.setInt("availability", 0);
    record.setInt("streammode", 0);
    record.setString("guid", "");
    record.setString("username", "");
    record.setString("resource", "");
    record.setString("jabberid", "");
    record.setInt("jobsqueued", 0);
    record.setInt("jobsserviced", 0);
    // Both maps are filled before the job is posted: postEvent looks the record up to count the
    // job, and a worker may need the mapping to answer.
    m_connections.set(intValue(logical), record.getObject());
    m_physicalMap.set(intValue(e.ConnectionId), intValue(logical));
    AXO_Dictionary job;
    job.setString("event", "connected");
    job.setString("description", e.Description != nullptr ? e.Description : "");
    job.setInt("status", e.StatusCode);
    job.setString("remotehost", componentText(m_component, IPDaemon_Ids::kRemoteHost, e.ConnectionId).c_str());
    postEvent(logical, job);
  } catch (const XPK_Exception& x) {
    // Exceptions end here and the handler still returns 0, so they do not travel back into the
    // component that raised the event.
    logDev(10, "Exception during FireConnected: %s", {limited(x)});
  } catch (...) {
  }
  return 0;
}

// Handles data while streammode is 0. It skips an XML declaration, requires the stream header,
// posts the streamstart job and then passes anything behind the header to frame.
void IPW_XMPPServerCore::handshake(int logical, int physical, const AXO_Dictionary& record, std::string_view text) {
  size_t lt = text.find('<');
  std::string_view rest = lt == std::string_view::npos ? std::string_view() : text.substr(lt);
  // For "<?xml version='1.0'?><stream:stream ..." the first '>' ends the declaration, and the rest
  // begins at the header.
  if (rest.substr(0, 2) == "<?") {
    size_t gt = rest.find('>');
    rest = gt == std::string_view::npos ? std::string_view() : rest.substr(gt + 1);
  }
  // Only a declaration or blank text has come so far. The mode stays 0, so the next packet is
  // tried as a handshake again.
  if (rest.empty()) return;
  size_t header = rest.find("<stream:stream ");
  if (header == std::string_view::npos) {
    AXO_Dictionary job;
    job.setString("event", "error");
    job.setString("description", "Received data on new connection that was not stream handshake");
    job.set("data", AXO_String_New(text));
    // Posted before the disconnect, while the record is still mapped, so the job precedes the one
    // for the disconnect.
    postEvent(logical, job);
    m_component.Disconnect(physical);
    m_component.DoEvents();
    // Leaves the handshake; dataIn catches the exception and writes it to the log.
    raiseRuntime(__LINE__, "Received data on new connection that was not stream handshake");
  }
  AXO_Dictionary job;
  job.setString("event", "streamstart");
  job.set("data", AXO_String_New(rest));
  postEvent(logical, job);
  // From now on dataIn sends this connection's text to frame.
  record.setInt("streammode", 1);
  // A client that pipelines its first stanza behind the header must not lose it.
  size_t at = header + 15;
  char quote = 0;
  for (; at < rest.size(); ++at) {
    char c = rest[at];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  // When no '>' was found, or it is the last character, nothing follows and this is skipped.
  if (at + 1 < rest.size()) frame(logical, physical, record, rest.substr(at + 1));
}

// Adds the text to the connection's buffer and takes out each complete stanza. An incomplete tail
// stays in the block until the next packet completes it.
void IPW_XMPPServerCore::frame(int logical, int physical, const AXO_Dictionary& record, std::string_view text) {
  AXO_Object holder = record.get("xmlbuffer");
  if (holder.isEmpty() || !holder.is(kAxoXmlBlockType)) return;
  auto* block = static_cast<AXO_XMLBlock*>(holder.get());
  // Checked before appending, so the block does not grow past the limit even for one large packet.
  // A sum equal to the limit is still accepted.
  if (block->buffered().size() + text.size() > kMaxBuffered) {
    AXO_Dictionary job;
    job.setString("event", "error");
    job.setString("description", "XML buffer maximum size exceeded");
    // Read before the reset, which empties the block.
    job.setInt("size", static_cast<int64_t>(block->buffered().size() + text.size()));
    block->reset();
    postEvent(logical, job);
    m_component.Disconnect(physical);
    return;
  }
  block->append(text.data(), text.size());
  for (;;) {
    AXO_Object stanza;
    block->getStanza(stanza);
    if (stanza.isEmpty() || !stanza.is(kAxoStringType)) break;
    std::string s = stanza.cString();
    // Direct routing is allowed only when no earlier job of this connection is pending, or a
    // message could overtake it. With a presence and a message in one packet and both counts at 2,
    // the presence raises jobsqueued to 3, so the message is queued behind it.
    if (s.compare(0, 9, "<message ") == 0 && intField(record, "jobsqueued") == intField(record, "jobsserviced") &&
        mayRoute(record, s)) {
      routeStanza(record, s);
      continue;
    }
    AXO_Dictionary job;
    job.setString("event", "stanza");
    // This is the whole received text, so two stanzas from one packet give two jobs with the same
    // data but different stanza fields.
    job.set("data", AXO_String_New(text));
    job.set("stanza", stanza);
    postEvent(logical, job);
  }
}

// Entry point for all received text; it picks the handler by the record's streammode and holds the
// lock throughout, so packets of this core are handled one at a time.
int IPW_XMPPServerCore::dataIn(IPDaemonDataInEvent& e) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  int logical = physicalToLogical(e.ConnectionId);
  // A null pointer or a length of zero or less gives an empty view.
  size_t n = e.Text != nullptr && e.lenText > 0 ? static_cast<size_t>(e.lenText) : 0;
  std::string_view text(e.Text != nullptr ? e.Text : "", n);
  if (text.size() == 1 && text[0] == ' ') return 0;  // keep-alive
  // Only logged here; the lookup of the record for -1 then fails and ends the handling below.
  if (logical == -1)
    logDev(10, "could not locate logical connection for physical connection %s", {std::to_string(e.ConnectionId)});
  try {
    if (m_logSet.hasKey(intValue(logical)))
      logDev(10, "<<< (Con %s [%s]): %s", {std::to_string(logical), std::to_string(e.ConnectionId), logForm(text)});
    AXO_Object holder = recordOf(logical);
    if (holder.isEmpty()) raiseRuntime(__LINE__, "No connection record");
    AXO_Dictionary record(holder);
    // A record without a usable streammode reads as 0 and is therefore treated as one that still
    // needs its handshake.
    switch (intField(record, "streammode")) {
      case 0: handshake(logical, e.ConnectionId, record, text); break;
      case 1: frame(logical, e.ConnectionId, record, text); break;
      case 2: raiseRuntime(__LINE__, "Data received after </stream> tag!");
      default: break;
    }
  } catch (const XPK_Exception& x) {
    logDev(10, "<<< (Con %s [%s]): XPK_Exception: %s", {std::to_string(logical), std::to_string(e.ConnectionId), limited(x)});
  } catch (...) {
    logDev(10, "<<< (Con %s [%s]): Unknown Exception!", {std::to_string(logical), std::to_string(e.ConnectionId)});
  }
  return 0;
}

// Cuts the link to the physical id but leaves the logical record in place, so jobs still waiting
// can read it. The record goes when deleteConnection is called.
int IPW_XMPPServerCore::disconnected(IPDaemonDisconnectedEvent& e) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  try {
    int logical = physicalToLogical(e.ConnectionId);
    if (logical == -1)
      logDev(10, "could not locate logical connection for physical connection %s", {std::to_string(e.ConnectionId)});
    AXO_Object physical = intValue(e.ConnectionId);
    // The logical id was looked up above, since it cannot be found from the physical id after
    // this. Once the entry is gone, late sends to the logical id find -1 and are dropped.
    if (m_physicalMap.hasKey(physical)) m_physicalMap.remove(physical);
    AXO_Object record = recordOf(logical);
    if (!record.isEmpty()) {
      AXO_Dictionary job;
      job.setString("event", "disconnected");
      job.setString("description", e.Description != nullptr ? e.Description : "");
      job.setInt("status", e.StatusCode);
      // The details are a snapshot taken before postEvent counts this job, so their jobsqueued
      // does not include it.
      AXO_Object copy;
      AXO_Object_Strip(record, copy);
      job.set("details", copy);
      postEvent(logical, job);
    }
  } catch (const XPK_Exception& x) {
    logDev(10, "Exception during FireDisconnected: %s", {limited(x)});
  } catch (...) {
    logDev(10, "Exception during FireDisconnected!", {});
  }
  return 0;
}

// Concerns the daemon as a whole, so the job carries no logical id and no connection's count
// changes.
int IPW_XMPPServerCore::error(IPDaemonErrorEvent& e) {
  try {
    // A quiet core logs to the "ssl" channel and returns without posting a job.
    if (m_quiet) {
      if (AXO_Logger::beginRecord("ssl", 40, kXmppServerSource, __LINE__)) {
        AXO_Tuple values = AXO_Logger::openMessage("XMPPS Server Error %s: %s");
        values.appendString(std::to_string(e.ErrorCode).c_str());
        values.appendString(e.Description != nullptr ? e.Description : "");
        AXO_Logger::emit(values);
      }
      return 0;
    }
    logDev(40, "XMPP Server Error: Code=%s Description: %s", {std::to_string(e.ErrorCode), e.Description != nullptr ? e.Description : ""});
    AXO_Dictionary job;
    job.setString("event", "error");
    job.setString("description", e.Description != nullptr ? e.Description : "");
    job.setInt("errorcode", e.ErrorCode);
    postRaw(job);
  } catch (...) {
  }
  return 0;
}

// ---- Methods ----

void IPW_XMPPServerCore::requireDomain() {
  // Checked before listening is read or changed, since mayRoute compares each recipient with this
  // domain.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_domain.empty()) raiseRuntime(__LINE__, "No domain configured for this XMPP server!");
}

void IPW_XMPPServerCore::setDomain(const std::string& domain) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_domain = domain;
}

void IPW_XMPPServerCore::setListening(const AXO_Tuple& args) {
  int flag = args.get(0).toInt32();
  // Set before the daemon starts to listen, so the first client already meets the new domain.
  if (args.size() > 1) setDomain(AXO_Object_AsString(args.get(1)));
  const netkit::Library& lib = m_component.library();
  int code = lib.set(m_component.handle(), IPDaemon_Ids::kListening, 0, flag, 0);
  if (code != 0) {
    const char* decode = lib.lastError(m_component.handle());
    IPW_Wrapper::RaiseLibraryError("IPW_ServerXMPP::SetListening", code, decode != nullptr ? decode : "");
  }
  std::string domain;
  {
    // Only the copy is made under the lock; the log record and the library queries run without it.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    domain = m_domain;
  }
  logDev(10, "Listening(%s): Domain=\"%s\" Localhost=\"%s\" Port=%s",
         {std::to_string(flag), domain, componentText(m_component, IPDaemon_Ids::kLocalHost, 0),
          std::to_string(componentInt(m_component, IPDaemon_Ids::kLocalPort, 0))});
}

// Removes the connection from its user's list, closes it if it is still open and then drops the
// record. An unknown id does nothing, so a repeated call is harmless.
void IPW_XMPPServerCore::deleteConnection(int logical) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  AXO_Object holder = recordOf(logical);
  if (!holder.isEmpty()) {
    // The list is found through the username in the record, so that name must match the one given
    // to addUserConnection, apart from case.
    AXO_Object key = AXO_String_New(std::string_view(userKey(textField(AXO_Dictionary(holder), "username"))));
    AXO_Object list = m_users.get(key);
    if (!list.isEmpty() && list.is(kAxoListType)) {
      int32_t at = AXO_Object_IndexOf(list, intValue(logical));
      // Deletes by position in the list, not by id: for the list 4, 7, 9 and id 7 the position is
      // 1.
      if (at >= 0) list->__delitem__(intValue(at));
      // A user without connections is taken out, so the table does not keep growing with names
      // seen once.
      if (AXO_List(list).size() == 0) m_users.remove(key);
    }
  }
  // Must come before the record is removed, because the physical id is read from it.
  int physical = logicalToPhysical(logical);
  if (physical != -1 && componentInt(m_component, IPDaemon_Ids::kConnected, physical) != 0) m_component.Disconnect(physical);
  if (!holder.isEmpty()) m_connections.remove(intValue(logical));
}

// Adds the id to the user's list, which is created on first use. It does not check that the
// connection exists and leaves the username in the record alone.
void IPW_XMPPServerCore::addUserConnection(const std::string& user, int logical) {
  std::string key = userKey(user);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  AXO_Object name = AXO_String_New(std::string_view(key));
  AXO_Object list = m_users.get(name);
  if (list.isEmpty()) {
    list = AXO_List().getObject();
    m_users.set(name, list);
  }
  // An id may stand in the list only once; routing would otherwise send each message to that
  // connection twice.
  if (AXO_Object_Contains(list, intValue(logical)))
    AXO_Raise(kXmppServerSource, __LINE__, "RuntimeError", "username,connectionid",
              "User '$username is already associated with connection id $connectionid",
              "User '%(username)s is already associated with connection id %(connectionid)s",
              {AXO_ErrorValue::ofText("username", key.c_str()), AXO_ErrorValue::ofNumber("connectionid", logical)});
  AXO_List(list).append(intValue(logical));
}

// Reads a field from the record of the connection this thread is working for. An empty, None or
// blank key raises an assertion.
void IPW_XMPPServerCore::getItem(AXO_Object& result, const AXO_Object& key) {
  if (key.isEmpty() || key.is(kAxoNoneType) || (key.is(kAxoStringType) && key.cString()[0] == 0))
    throw XPK_AssertException(kXmppServerSource, __LINE__);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  int logical = 0;
  // Set before the early returns, so a missing connection, record or field gives None and not an
  // old value.
  AXO_Object_SetNone(result);
  if (!currentLogical(logical)) return;
  AXO_Object record = recordOf(logical);
  if (record.isEmpty()) return;
  AXO_Object value = AXO_Dictionary(record).get(key);
  if (!value.isEmpty()) result = value;
}

// Writes straight into the live record, so fields such as jabberid and availability set here steer
// later routing. On a thread without a connection the value is dropped silently.
void IPW_XMPPServerCore::setItem(const AXO_Object& key, const AXO_Object& value) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  int logical = 0;
  if (!currentLogical(logical)) return;
  AXO_Object record = recordOf(logical);
  if (record.isEmpty()) return;
  AXO_Dictionary(record).set(key, value);
}

// Runs one script method by number. Methods that touch the shared tables take the lock themselves,
// and those that only set something leave the result untouched.
void IPW_XMPPServerCore::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args) {
  const netkit::Library& lib = m_component.library();
  netkit::Handle h = m_component.handle();
  switch (method) {
    case kListening:
      AXO_Tuple_CheckArgs(args, "|is", "listening");
      requireDomain();
      if (args.size() == 0) {
        AXO_Int_Set(result, componentInt(m_component, IPDaemon_Ids::kListening, 0));
        return;
      }
      setListening(args);
      return;
    case kLocalPort: {
      if (args.size() == 0) {
        AXO_Int_Set(result, componentInt(m_component, IPDaemon_Ids::kLocalPort, 0));
        return;
      }
      int code = lib.set(h, IPDaemon_Ids::kLocalPort, 0, args.get(0).toInt32(), 0);
      if (code != 0) {
        const char* decode = lib.lastError(h);
        IPW_Wrapper::RaiseLibraryError("IPW_ServerXMPP::call_localport", code, decode != nullptr ? decode : "");
      }
      return;
    }
    case kClose: {
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      // Takes a logical id, 0 when none is given. A closed or unknown one gives -1 and is ignored.
      int physical = logicalToPhysical(args.size() > 0 ? args.get(0).toInt32() : 0);
      if (physical != -1) m_component.Disconnect(physical);
      return;
    }
    case kSend: {
      AXO_Tuple_CheckArgs(args, "o|i", "send");
      int logical = 0;
      // An explicit id wins; without one the text goes to the connection of the running job, or to
      // id 0 if the thread has none.
      if (args.size() > 1) logical = args.get(1).toInt32();
      else currentLogical(logical);
      AXO_Object text = args.get(0);
      // A value that is not a string is sent as empty text. The length comes from strlen, so text
      // ends at its first zero byte.
      const char* s = text.is(kAxoStringType) ? text.cString() : "";
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      try {
        sendToConnection(logical, s, std::strlen(s));
      } catch (...) {
        if (!m_quiet) logDev(40, "Exception sending data: connection %s", {std::to_string(logical)});
        // The original exception is replaced by one library error, so scripts see the same kind of
        // failure whatever went wrong.
        IPW_Wrapper::RaiseLibraryError("call_send", 0, m_quiet ? "Exception occurred sending data!" : "Exception occured sending data!");
      }
      return;
    }
    case kConnectionIds: {
      AXO_Tuple_CheckArgs(args, "", "connectionids");
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      AXO_List ids;
      AXO_DictType* d = m_connections.dict();
      // Walks the raw slots of the hash table, where unused ones have a null key or value. The
      // order is that of the slots, not of the ids.
      for (int32_t i = 0; i < d->capacity(); ++i) {
        AXO_Type* v = d->valueAt(i);
        if (d->keyAt(i) == nullptr || v == nullptr) continue;
        AXO_Object id = AXO_Dictionary(AXO_Object(v)).get("logical_id");
        if (!id.isEmpty()) ids.append(id);
      }
      result = ids.getObject();
      return;
    }
    case kConnectionInfo: {
      AXO_Tuple_CheckArgs(args, "i", "connectioninfo");
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      AXO_Object record = recordOf(args.get(0).toInt32());
      // A copy: the event thread changes the record while the script reads it.
      if (record.isEmpty()) AXO_Object_SetNone(result);
      else AXO_Object_Strip(record, result);
      return;
    }
    case kDeleteConnection:
      AXO_Tuple_CheckArgs(args, "i", "deleteconnection");
      deleteConnection(args.get(0).toInt32());
      return;
    case kAddUserConnection:
      AXO_Tuple_CheckArgs(args, "si", "adduserconnection");
      addUserConnection(args.get(0).cString(), args.get(1).toInt32());
      return;
    case kGetUserConnections: {
      AXO_Tuple_CheckArgs(args, "s", "getuserconnections");
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      // The list in m_users is live, so the script gets a copy it can walk while connections come
      // and go.
      AXO_Object_Strip(userConnections(args.get(0).cString()), result);
      return;
    }
    case kSendNotImplemented: {
      AXO_Tuple_CheckArgs(args, "s", "senderror");
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      int logical = 0;
      currentLogical(logical);
      AXO_Object record = recordOf(logical);
      // Without a record the reply has an empty "to", and the send that follows is then dropped by
      // the mapping check.
      std::string jid = record.isEmpty() ? std::string() : textField(AXO_Dictionary(record), "jabberid");
      std::string reply = "<iq type=\"error\" id=\"" + escapeAttribute(args.get(0).cString()) + "\" from=\"" +
                          escapeAttribute(m_domain) + "\" to=\"" + escapeAttribute(jid) +
                          "\"><query xmlns=\"jabber:iq:browse\"/><error code=\"501\" type=\"cancel\">"
                          "<feature-not-implemented xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>";
      try {
        sendToConnection(logical, reply.data(), reply.size());
      } catch (...) {
        if (!m_quiet) logDev(40, "Exception sending not implemented error: connection %s", {std::to_string(logical)});
        IPW_Wrapper::RaiseLibraryError("call_sendnotimplemented", 0,
                                       m_quiet ? "Exception occurred sending error data!" : "Exception occured sending error data!");
      }
      return;
    }
    case kDomain: {
      AXO_Tuple_CheckArgs(args, "|s", "domain");
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      // Sets first and reads afterwards, so the call returns the domain now in force.
      if (args.size() > 0) m_domain = args.get(0).cString();
      AXO_String_Set(result, std::string_view(m_domain));
      return;
    }
    case kLogConnection: {
      AXO_Tuple_CheckArgs(args, "i|i", "logconnection");
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      AXO_Object id = intValue(args.get(0).toInt32());
      if (args.size() > 1) {
        bool on = args.get(1).toInt() != 0;
        // Works on the id alone, so a connection can be marked before it exists. With one argument
        // the call only reports the state.
        if (on && !m_logSet.hasKey(id)) m_logSet.set(id, intValue(1));
        if (!on && m_logSet.hasKey(id)) m_logSet.remove(id);
      }
      AXO_Int_Set(result, m_logSet.hasKey(id) ? 1 : 0);
      return;
    }
    case kLogJobs:
      AXO_Tuple_CheckArgs(args, "|i", "logjobs");
      if (args.size() == 1) m_logJobs = args.get(0).toInt() != 0;
      AXO_Int_Set(result, m_logJobs ? 1 : 0);
      return;
    case kListenAddr: {
      AXO_Tuple_CheckArgs(args, "|s", "listenaddr");
      // "*" leaves the daemon's current host as it is; the call then just returns it.
      if (args.size() > 0 && std::strcmp(args.get(0).cString(), "*") != 0)
        lib.set(h, IPDaemon_Ids::kLocalHost, 0, reinterpret_cast<intptr_t>(args.get(0).cString()), 0);
      const char* host = reinterpret_cast<const char*>(lib.get(h, IPDaemon_Ids::kLocalHost, 0, nullptr));
      if (host == nullptr) throw XPK_AssertException(kXmppServerSource, __LINE__);
      AXO_String_Set(result, host);
      return;
    }
    case kChunkSize: {
      AXO_Tuple_CheckArgs(args, "|i", "chunksize");
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      if (args.size() > 0) {
        int64_t size = args.get(0).toInt();
        // A size below 1 would never finish a routed message: refused.
        if (size < 1 || size > (int64_t{1} << 30))
          AXO_Raise(kXmppServerSource, __LINE__, "ValueError", "size", "chunk size $size is not between 1 and 1073741824",
                    "chunk size %(size)s is not between 1 and 1073741824", {AXO_ErrorValue::ofNumber("size", size)});
        // The upper bound of 1073741824 fits an int, so the cast loses nothing.
        m_chunkSize = static_cast<int>(size);
      }
      AXO_Int_Set(result, m_chunkSize);
      return;
    }
    case kConfig: {
      AXO_Tuple_CheckArgs(args, "s", "config");
      std::string setting = args.get(0).cString();
      // The library call takes writable pointers, so the setting is passed from a local copy. Slot
      // 0 carries it in, and slot 1 receives the answer.
      void* values[2] = {setting.data(), nullptr};
      int lengths[2] = {0, 0};
      lib.doCall(h, IPDaemon_Ids::kConfig, 1, values, lengths);
      // The answer must be there before it is read as text; a null raises an assertion.
      if (values[1] == nullptr) throw XPK_AssertException(kXmppServerSource, __LINE__);
      AXO_String_Set(result, static_cast<const char*>(values[1]));
      return;
    }
    case kRouteMessage: {
      AXO_Tuple_CheckArgs(args, "s", "routemessage");
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      int logical = 0;
      // The sender is the connection whose job this thread runs, so a thread without one routes
      // nothing.
      if (!currentLogical(logical)) return;
      AXO_Object record = recordOf(logical);
      if (record.isEmpty()) return;
      routeStanza(AXO_Dictionary(record), args.get(0).cString());
      return;
    }
    default:
      return;
  }
}

// Each name must be paired with the number whose case handles it; callMethod ignores a number it
// does not know.
void IPW_XMPPServer_RegisterMethods(AXO_ModuleType& type) {
  type.registerMethod("listening", kListening);
  type.registerMethod("localport", kLocalPort);
  type.registerMethod("send", kSend);
  type.registerMethod("close", kClose);
  type.registerMethod("connectionids", kConnectionIds);
  type.registerMethod("connectioninfo", kConnectionInfo);
  type.registerMethod("deleteconnection", kDeleteConnection);
  type.registerMethod("adduserconnection", kAddUserConnection);
  type.registerMethod("getuserconnections", kGetUserConnections);
  type.registerMethod("sendnotimplemented", kSendNotImplemented);
  type.registerMethod("domain", kDomain);
  type.registerMethod("logconnection", kLogConnection);
  type.registerMethod("logjobs", kLogJobs);
  type.registerMethod("listenaddr", kListenAddr);
  type.registerMethod("chunksize", kChunkSize);
  type.registerMethod("config", kConfig);
  type.registerMethod("routemessage", kRouteMessage);
}

// ---- The plain server object ----

IPW_ServerXMPP::IPW_ServerXMPP(const netkit::Library& library)
    : AXO_ModuleType(kIpwServerXMPPType), IPDaemon(library), m_core(*this, "ipw.serverxmpp", false) {
  // The core was given *this before this body ran, which works because its constructor only stores
  // the reference.
  const netkit::Library& lib = this->library();
  // Raises the buffers to 4 MiB each and the line length before any client can connect. Each
  // literal is copied to a string because the call wants a writable pointer.
  for (const char* setting : {"InBufferSize=4194304", "OutBufferSize=4194304", "MaxLineLength=1048000"}) {
    std::string text = setting;
    void* values[2] = {text.data(), nullptr};
    int lengths[2] = {0, 0};
    lib.doCall(handle(), IPDaemon_Ids::kConfig, 1, values, lengths);
  }
  lib.set(handle(), IPDaemon_Ids::kKeepAlive, 0, 1, 0);
}

// C++ destroys members before base classes, so leaving this to the base would let an event reach
// m_core after it is gone.
IPW_ServerXMPP::~IPW_ServerXMPP() {
  // The event thread ends with the component, before the tables it uses go.
  destroyComponent();
}

// Kept apart from the constructor; lifecycle calls it once the object is held.
void IPW_ServerXMPP::initialize() { IPW_XMPPServer_RegisterMethods(*this); }

void IPW_ServerXMPP::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  m_core.callMethod(result, method, args);
}

// Accepts every request; what a client may do is decided later by the handshake and its record.
int IPW_ServerXMPP::FireConnectionRequest(IPDaemonConnectionRequestEvent& e) {
  e.Accept = 1;
  return 0;
}

AXO_Object IPW_ServerXMPP::instance() { return g_xmppServer.get(); }

// A script gets None before start and after stop, so it can test for a running server.
void IPW_ServerXMPP::get(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  AXO_Object server = g_xmppServer.get();
  if (server.isEmpty()) AXO_Object_SetNone(result);
  else result = server;
}

// Stops the daemon and lets it handle its outstanding events. The local reference keeps the server
// in place meanwhile, and exceptions are swallowed so that the rest of the shutdown can go on.
void IPW_ServerXMPP::shutdownListener(void*) {
  try {
    AXO_Object server = g_xmppServer.get();
    if (server.isEmpty()) return;
    auto* s = static_cast<IPW_ServerXMPP*>(server.get());
    s->Shutdown();
    s->DoEvents();
  } catch (...) {
  }
}

void IPW_ServerXMPP::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    AXO_Object server(new IPW_ServerXMPP());
    // Stored and initialized before the get function is offered, so a script cannot fetch a server
    // without its methods.
    g_xmppServer.set(server);
    server.initialize();
    AXO_OfferScriptFunction("ipw.serverxmpp", "get", IPW_ServerXMPP::get);
    XPK_AddShutdownFunction(IPW_ServerXMPP::shutdownListener, nullptr);
    return;
  }
  // Drops the holder's reference; the server is destroyed once no script holds it either.
  g_xmppServer.release();
}

void IPW_ServerXMPP::registerLifecycle() { EPA_LifeCycle_Register(IPW_ServerXMPP::lifecycle, nullptr, nullptr); }
