// src/ipw/ipw_consoletelnet.cpp — the telnet console: connections, key decoding, writing.
#include "src/ipw/ipw_consoletelnet.h"

#include <atomic>
#include <cstring>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Runs a telnet console on top of the daemon component. Connection events and decoded keys become
// job dictionaries that postJob hands to the script side, and write sends expanded text back to
// the connection bound to the calling thread. FireConnected opens a pending-text entry, FireDataIn
// appends input to it and stores whatever decode returns, and FireDisconnected removes it.
// Terminal tables are shared between threads under m_tablesLock. Consoles live by name in a global
// registry, which lifecycle must create before get can be called.
constexpr const char kIpwConsoleSource[] = "ipw_consoletelnet";
// WILL, WONT, DO and DONT are the consecutive values 251 to 254, so decode tests for all four with
// one range from kWill to kDont.
constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDont = 254;
constexpr char kTokenMarker[] = "\xF4\x8F\xBF\xB9";  // U+10FFF9 in UTF-8
constexpr size_t kMaxFormatted = 127;
// Exclusive limit: an argument of 63 bytes passes, one of 64 is refused.
constexpr size_t kMaxTokenArgument = 64;

IPW_ExitHolder g_consoleRegistry("ipw.consoletelnet registry");

enum ConsoleMethod : int32_t {
  kConfig = 0, kListening = 1, kSetKey = 2, kSetEscape = 3, kSetControl = 4,
  kLocalPort = 5, kListenAddr = 6, kClose = 7, kWrite = 8, kWriteLn = 9,
};

std::atomic<IPW_ConsoleTelnet::JobPoster> g_consoleJobPoster{nullptr};

// A null key leaves the "key" entry out of the job, which is how connects and disconnects are
// posted.
void postJob(int id, const char* event, const std::string* key) {
  AXO_Dictionary job;
  job.setInt("id", id);
  job.setString("event", event);
  if (key != nullptr) job.set("key", AXO_String_New(std::string_view(*key)));
  // Loaded once, so the null test and the call use the same pointer even if another thread swaps
  // the poster in between.
  IPW_ConsoleTelnet::JobPoster poster = g_consoleJobPoster.load();
  if (poster != nullptr) poster(job.getObject());
  else AXO_ThreadQueue::post("console", job.getObject());
}

// Control bytes map to a caret and the letter 64 above: 3 gives "^C" and 13 gives "^M". Byte 127
// shares the name "^H" with byte 8, so scripts see one backspace key whichever the terminal sends.
std::string keyName(unsigned char c) {
  if (c == 127) return "^H";
  if (c < 32) return std::string("^") + static_cast<char>(c + 64);
  return std::string(1, static_cast<char>(c));
}

//! The calling thread's "console_id" from its "tls" dictionary.
bool threadConsoleId(int& id) {
  // Every failed step returns false with id untouched: no passport, an empty script slot, a slot
  // that is no dictionary, or no "console_id" in it.
  auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  if (passport == nullptr) return false;
  AXO_Object tls;
  {
    // Held only while the slot is read into tls; the type test and the lookup run after it is
    // released.
    XPK_Locker guard(passport->lock());
    auto* data = static_cast<AXO_Type*>(passport->scriptData(0));
    if (data == nullptr) return false;
    tls = data;
  }
  if (!tls.is(kAxoDictType)) return false;
  AXO_Object value = AXO_Dictionary(tls).get("console_id");
  if (value.isEmpty()) return false;
  id = value.toInt32();
  return true;
}

std::string textOf(const AXO_Object& value) {
  std::string out;
  AXO_Object_AsString(value, out);  // empty: "Null object passed to AXO_Object_AsString"
  return out;
}

bool onMainThread() {
  XPK_ThreadGlobal* record = XPK_ThreadGlobal::current();
  return record != nullptr && record->isMainThread();
}
}  // namespace

IPW_ConsoleTelnet::IPW_ConsoleTelnet(const netkit::Library& library)
    : AXO_ModuleType(kIpwConsoleTelnetType), IPDaemon(library) {}

IPW_ConsoleTelnet::~IPW_ConsoleTelnet() {
  // The event thread ends with the component, before the tables it uses go.
  destroyComponent();
}

void IPW_ConsoleTelnet::initialize() {
  registerMethod("config", kConfig);
  registerMethod("listening", kListening);
  registerMethod("localport", kLocalPort);
  registerMethod("setkey", kSetKey);
  registerMethod("setescape", kSetEscape);
  registerMethod("setcontrol", kSetControl);
  registerMethod("write", kWrite);
  registerMethod("writeln", kWriteLn);
  registerMethod("close", kClose);
  registerMethod("listenaddr", kListenAddr);
}

// Takes m_tablesLock itself, and std::mutex is not recursive, so a caller must not hold the lock
// already. Lookup and creation share one guard, so two threads asking for a new type cannot each
// install a set.
AXO_Dictionary IPW_ConsoleTelnet::terminalTables(const AXO_Object& type) {
  std::lock_guard<std::mutex> guard(m_tablesLock);
  AXO_Object set = m_terminals.get(type);
  if (!set.isEmpty()) return AXO_Dictionary(set);
  AXO_Dictionary tables;
  tables.set("keys", AXO_Dictionary().getObject());
  tables.set("escapes", AXO_Dictionary().getObject());
  tables.set("controls", AXO_Dictionary().getObject());
  m_terminals.set(type, tables.getObject());
  return tables;
}

void IPW_ConsoleTelnet::raiseLibraryError(const char* api, int code) {
  // A null description is turned into an empty text below, so the error can be built without one.
  const char* decode = library().lastError(handle());
  AXO_Raise(kIpwConsoleSource, __LINE__, "RuntimeError", "errno,api,decode", "$api $decode", "%(api)s %(decode)s",
            {AXO_ErrorValue::ofNumber("errno", code), AXO_ErrorValue::ofText("api", api),
             AXO_ErrorValue::ofText("decode", decode != nullptr ? decode : "")});
}

void IPW_ConsoleTelnet::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  const netkit::Library& lib = library();
  netkit::Handle h = handle();
  switch (method) {
    case kConfig: {
      std::string text = textOf(args.get(0));
      // Slot 0 carries the argument in; slot 1 starts null and is read back as the answer after
      // the call.
      void* values[2] = {text.data(), nullptr};
      int lengths[2] = {0, 0};
      lib.doCall(h, IPDaemon_Ids::kConfig, 1, values, lengths);
      AXO_String_Set(result, static_cast<const char*>(values[1]));
      return;
    }
    case kListening:
    case kLocalPort: {
      int id = method == kListening ? IPDaemon_Ids::kListening : IPDaemon_Ids::kLocalPort;
      // Without an argument the property is read, with one it is set; a nonzero code from the set
      // becomes a script error naming the property.
      if (args.size() == 0) {
        AXO_Int_Set(result, static_cast<int32_t>(lib.get(h, id, 0, nullptr)));
        return;
      }
      int code = lib.set(h, id, 0, static_cast<intptr_t>(args.get(0).toInt32()), 0);
      if (code != 0) raiseLibraryError(method == kListening ? "SetListening" : "SetLocalPort", code);
      return;
    }
    case kSetKey:
    case kSetEscape:
    case kSetControl: {
      std::string key = textOf(args.get(1));
      std::string value = textOf(args.get(2));
      // Must come before the guard below, because terminalTables locks the same mutex and would
      // deadlock under it.
      AXO_Dictionary tables = terminalTables(args.get(0));
      const char* which = method == kSetKey ? "keys" : method == kSetEscape ? "escapes" : "controls";
      std::lock_guard<std::mutex> guard(m_tablesLock);
      AXO_Dictionary(tables.get(which)).set(AXO_String_New(std::string_view(key)), AXO_String_New(std::string_view(value)));
      return;
    }
    case kWrite:
    case kWriteLn:
      write(args, method == kWriteLn);
      return;
    case kClose:
      Disconnect(args.get(0).toInt32());
      return;
    case kListenAddr: {
      AXO_Tuple_CheckArgs(args, "|s", "localhost");
      // The address is read back after the optional set, so both forms of the call answer what the
      // component now holds.
      if (args.size() > 0)
        lib.set(h, IPDaemon_Ids::kLocalHost, 0, reinterpret_cast<intptr_t>(args.get(0).cString()), 0);
      AXO_String_Set(result, reinterpret_cast<const char*>(lib.get(h, IPDaemon_Ids::kLocalHost, 0, nullptr)));
      return;
    }
    default:
      return;
  }
}

// Splits the text at the markers. With a control "color" of ESC "[%sm", the text "ab", marker,
// "color:31}cd" gives the pieces "ab", ESC "[31m" and "cd". The first piece is the text before the
// first marker and may be empty.
void IPW_ConsoleTelnet::expand(const std::string& text, std::vector<std::string>& pieces) {
  AXO_Dictionary controls(terminalTables(AXO_String_New("ansi")).get("controls"));
  size_t at = text.find(kTokenMarker);
  pieces.push_back(text.substr(0, at));
  while (at != std::string::npos) {
    // The marker is four bytes long in UTF-8.
    size_t begin = at + 4;
    size_t next = text.find(kTokenMarker, begin);
    std::string piece = text.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
    at = next;
    // Without a closing brace the whole piece up to the next marker counts as the token, and none
    // of it is passed on as plain text.
    size_t close = piece.find('}');
    std::string token = piece.substr(0, close);
    std::string rest = close == std::string::npos ? std::string() : piece.substr(close + 1);
    size_t colon = token.find(':');
    std::string name = token.substr(0, colon);
    bool hasArgument = colon != std::string::npos;
    std::string argument;
    if (hasArgument) {
      // A second colon ends the argument: "color:31:x" yields "31".
      size_t second = token.find(':', colon + 1);
      argument = token.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
    }
    AXO_Object control;
    {
      // Locked for the lookup alone; the formatting below works on a copy of the control text.
      std::lock_guard<std::mutex> guard(m_tablesLock);
      control = controls.get(AXO_String_New(std::string_view(name)));
    }
    // An unknown name adds no piece, but the text after its brace is still written.
    if (!control.isEmpty()) {
      std::string format = control.cString();
      // A token without a colon sends the control text as it stands: a "%s" in it stays, and the
      // length cut does not apply.
      if (!hasArgument) {
        pieces.push_back(format);
      } else {
        // Thrown before anything of this token is added, so pieces holds just the output of what
        // came before it, which write then sends.
        if (argument.size() >= kMaxTokenArgument) throw XPK_AssertException(kIpwConsoleSource, __LINE__);
        // The script's text is never a printf format: the first "%s" takes the argument.
        size_t slot = format.find("%s");
        std::string out = slot == std::string::npos ? format : format.substr(0, slot) + argument + format.substr(slot + 2);
        if (out.size() > kMaxFormatted) out.resize(kMaxFormatted);
        pieces.push_back(out);
      }
    }
    if (!rest.empty()) pieces.push_back(rest);
  }
}

void IPW_ConsoleTelnet::write(const AXO_Tuple& args, bool line) {
  int id = 0;
  // A thread bound to no connection writes nothing and gets no error.
  if (!threadConsoleId(id)) return;
  std::string text = textOf(args.get(0));
  std::vector<std::string> pieces;
  // Pieces before a refused token are still written.
  try {
    expand(text, pieces);
  } catch (...) {
    for (const std::string& p : pieces)
      if (!p.empty()) SetDataToSend(id, p.data(), static_cast<int>(p.size()));
    throw;
  }
  // The first piece is sent even when empty, so writing an empty text still makes one send call of
  // length 0; later empty pieces are skipped.
  for (const std::string& p : pieces)
    if (!p.empty() || &p == &pieces.front()) SetDataToSend(id, p.data(), static_cast<int>(p.size()));
  if (line) {
    int code = SetDataToSend(id, "\r\n", 2);
    if (code != 0) raiseLibraryError("SetDataToSend", code);
  }
}

// Index p moves past each item once it is complete, and a break leaves p at the start of an
// unfinished one. For "a" followed by a lone ESC, the key "a" is posted and ESC is returned, so
// FireDataIn can put the next input behind it.
std::string IPW_ConsoleTelnet::decode(int id, const std::string& buffer) {
  AXO_Dictionary escapes(terminalTables(AXO_String_New("ansi")).get("escapes"));
  size_t p = 0, n = buffer.size();
  // Bytes are compared as unsigned, since a signed char would never equal 255 or reach 128.
  auto at = [&](size_t k) { return static_cast<unsigned char>(buffer[k]); };
  while (p < n) {
    unsigned char c = at(p);
    if (c == 27) {
      if (p + 1 >= n) break;  // an escape alone may start a sequence
      unsigned char second = at(p + 1);
      if (second == '[' || second == 'O') {
        if (p + 2 >= n) break;
        // After ESC "[" the bracket is not part of the table key, but after ESC "O" the letter is:
        // ESC "[A" looks up "A", while ESC "OP" looks up "OP".
        size_t tail = second == '[' ? p + 2 : p + 1;
        std::string_view rest(buffer.data() + tail, n - tail);
        std::string matchedKey, matchedName;
        bool matched = false;
        {
          std::lock_guard<std::mutex> guard(m_tablesLock);
          AXO_DictType* d = escapes.dict();
          // The first match in slot order wins, so if one key is a prefix of another, table layout
          // decides which is found.
          for (int32_t i = 0; i < d->capacity() && !matched; ++i) {
            AXO_Type* k = d->keyAt(i);
            AXO_Type* v = d->valueAt(i);
            if (k == nullptr || v == nullptr) continue;
            std::string_view key(k->cString());
            // An empty key would match any input, so it is passed over.
            if (!key.empty() && rest.substr(0, key.size()) == key) {
              matched = true;
              // Copied out because the key is posted after the lock is released.
              matchedKey = key;
              matchedName = v->cString();
            }
          }
        }
        if (matched) {
          p = tail + matchedKey.size();
          postKey(id, matchedName);
          return buffer.substr(p);
        }
        // An unmatched sequence waits for more input while it has at most five bytes, ESC
        // included; from six on, everything left in the buffer is discarded.
        if (n - p <= 5) break;
        return std::string();
      }
      // ESC before any other byte is a key of its own; the byte after it is decoded separately, so
      // ESC "x" posts "^[" and then "x".
      ++p;
      postKey(id, "^[");
      continue;
    }
    if (c == kIac) {
      // A telnet command: IAC IAC, IAC option verbs with their option, IAC SB ... IAC SE.
      if (p + 1 >= n) break;
      unsigned char cmd = at(p + 1);
      if (cmd >= kWill && cmd <= kDont) {
        // These verbs take three bytes, as in 255 253 1; with the option byte still to come, the
        // command stays pending.
        if (p + 2 >= n) break;
        p += 3;
      } else if (cmd == kSb) {
        // The search starts behind IAC SB. Until IAC SE arrives the whole subnegotiation stays
        // pending, so its content is never posted as keys.
        size_t end = buffer.find(std::string{static_cast<char>(kIac), static_cast<char>(kSe)}, p + 2);
        if (end == std::string::npos) break;
        p = end + 2;
      } else {
        p += 2;
      }
      continue;
    }
    if (c >= 128) {
      ++p;
      continue;
    }
    // Skipped here, as keyName would otherwise report it as "^@".
    if (c == 0) {
      ++p;
      continue;
    }
    ++p;
    postKey(id, keyName(c));
  }
  return buffer.substr(p);
}

void IPW_ConsoleTelnet::postKey(int id, const std::string& key) { postJob(id, "key", &key); }
void IPW_ConsoleTelnet::setJobPoster(JobPoster poster) { g_consoleJobPoster.store(poster); }

int IPW_ConsoleTelnet::FireConnectionRequest(IPDaemonConnectionRequestEvent& e) {
  e.Accept = 1;
  return 0;
}

int IPW_ConsoleTelnet::FireConnected(IPDaemonConnectedEvent& e) {
  try {
    // Posted first: if this throws, no offers go out and no pending entry is made, so FireDataIn
    // ignores the connection's input.
    postJob(e.ConnectionId, "connected", nullptr);
    static const char kOffers[] = "\xFF\xFB\x01\xFF\xFB\x03";
    SetDataToSend(e.ConnectionId, kOffers, 6);
    AXO_Object id;
    AXO_Int_Set(id, e.ConnectionId);
    // The entry holds an empty text rather than nothing, which marks the connection as known to
    // FireDataIn.
    m_pending.set(id, AXO_String_New(""));
  } catch (...) {
    // Nothing of a failed event reaches the component.
  }
  return 0;
}

int IPW_ConsoleTelnet::FireDisconnected(IPDaemonDisconnectedEvent& e) {
  try {
    AXO_Object id;
    AXO_Int_Set(id, e.ConnectionId);
    postJob(e.ConnectionId, "disconnected", nullptr);
    if (m_pending.hasKey(id)) m_pending.remove(id);
  } catch (...) {
  }
  return 0;
}

int IPW_ConsoleTelnet::FireDataIn(IPDaemonDataInEvent& e) {
  try {
    AXO_Object id;
    AXO_Int_Set(id, e.ConnectionId);
    AXO_Object pending = m_pending.get(id);
    if (pending.isEmpty()) return 0;  // a connection whose connect job was lost
    std::string buffer = pending.cString();
    // The piece is the event's length of bytes (the daemon's receive buffer is not terminated),
    // up to a zero byte within it, and no more than the connection may keep pending.
    size_t length = e.Text != nullptr && e.lenText > 0 ? static_cast<size_t>(e.lenText) : 0;
    const void* zero = length > 0 ? std::memchr(e.Text, 0, length) : nullptr;
    if (zero != nullptr) length = static_cast<size_t>(static_cast<const char*>(zero) - e.Text);
    std::string_view text(e.Text != nullptr ? e.Text : "", length);
    // With 65530 bytes pending there is room for 6 more. The comparison keeps the unsigned
    // subtraction from wrapping.
    size_t room = buffer.size() < kMaxPending ? kMaxPending - buffer.size() : 0;
    buffer.append(text.substr(0, room));
    std::string rest = decode(e.ConnectionId, buffer);
    // Stored only after decode returns; if it throws, the entry keeps its earlier text.
    m_pending.set(id, AXO_String_New(std::string_view(rest)));
  } catch (...) {
  }
  return 0;
}

void IPW_ConsoleTelnet::shutdownAll(void*) {
  AXO_Object registry = g_consoleRegistry.get();
  if (registry.isEmpty() || !registry.is(kAxoDictType)) return;
  AXO_DictType* d = AXO_Dictionary(registry).dict();
  // References are gathered first, so the walk over the registry's slots is finished before any
  // Shutdown runs.
  std::vector<AXO_Object> consoles;
  for (int32_t i = 0; i < d->capacity(); ++i)
    if (d->keyAt(i) != nullptr && d->valueAt(i) != nullptr) consoles.emplace_back(d->valueAt(i));
  for (const AXO_Object& c : consoles) {
    auto* console = dynamic_cast<IPW_ConsoleTelnet*>(c.get());
    if (console != nullptr) console->Shutdown();
  }
}

AXO_Object IPW_ConsoleTelnet::registry() { return g_consoleRegistry.get(); }

// Answers the console registered under the name and creates it on first use, so equal names share
// one console.
void IPW_ConsoleTelnet::get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "get");
  AXO_Object registry = g_consoleRegistry.get();
  if (registry.isEmpty()) throw XPK_AssertException(kIpwConsoleSource, __LINE__);
  AXO_Dictionary consoles(registry);
  AXO_Object name = args.get(0);
  AXO_Object found = consoles.get(name);
  if (!found.isEmpty()) {
    result = found;
    return;
  }
  // Lookups work from any thread, but creating a console is reserved for the main thread.
  if (!onMainThread()) throw XPK_AssertException(kIpwConsoleSource, __LINE__);
  AXO_Object console(new IPW_ConsoleTelnet());
  consoles.set(name, console);
  result = console;
}

void IPW_ConsoleTelnet::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    // The registry must exist before the script function is offered, because get asserts when it
    // is empty.
    g_consoleRegistry.set(AXO_Dictionary().getObject());
    AXO_OfferScriptFunction("ipw.consoletelnet", "get", IPW_ConsoleTelnet::get);
    XPK_AddShutdownFunction(IPW_ConsoleTelnet::shutdownAll, nullptr);
    return;
  }
  // From here on get asserts, and shutdownAll returns without doing anything.
  g_consoleRegistry.release();
}

void IPW_ConsoleTelnet::registerLifecycle() { EPA_LifeCycle_Register(IPW_ConsoleTelnet::lifecycle, "EPA_Pulse", nullptr); }
