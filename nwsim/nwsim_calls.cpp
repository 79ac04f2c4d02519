// nwsim/nwsim_calls.cpp — the client's calls over the loaded fixtures.
//
// Names. The fixtures hold full typeless names, leaf first ("ADMIN.SALES.ACME"). A context with
// DCV_CANONICALIZE_NAMES (the default) takes names relative to its name context (a leading "."
// makes a name full; each trailing "." drops one component of the context) and gives names out
// abbreviated against it; without that flag names pass as full names. Without
// DCV_TYPELESS_NAMES names come out typed: "CN=" on the leaf, "O=" on the last component, "OU="
// between. Names compare ignoring case; bracketed names ("[Root]", "[Public]") keep their own
// spelling.
//
// Replies. NWDSRead collects the requested attributes of the object, in request order, and cuts
// them into replies of at most the buffer's size (and at most "valuesPerReply" values when the
// fixture sets it); the rest waits under an iteration handle for the next call.
#define NWSIM_INTERNAL
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "nwsim/nwsim_model.h"

// Answers client calls from simulated servers that are loaded from fixtures on first use and kept
// in one process-wide state under one lock. A typical call takes that lock, is counted, lets an
// injected result or fixture fault answer in its place, and then checks its handles and arguments.
// Connections, contexts, directory handles, read iterations and reply buffers hold bare pointers
// into the loaded fixtures, so those must outlive them; NWSim_Reset drops them together. An object
// read runs through buffer set-up, attribute names, the read, and then for each attribute its name
// followed by its values, with cursors in the reply marking the place. Drive maps, injected
// results and listing remainders sit in a second state whose lock is taken after the first.
struct NWSimReplyAttr {
  // Copied from the fixture, so the attribute's own spelling goes out, not the spelling of the
  // request.
  std::string name;
  uint32_t syntax = 0;
  // Borrowed pointers to the fixture's values. An attribute cut over several replies has just a
  // part of its values here.
  std::vector<const NWSimValue*> values;
};

// The contents live in the vectors below; no block of `size` bytes exists. One struct serves
// requests, attribute replies, definition replies and listings, and `operation` with `isReply`
// tells which of the members count at the moment.
struct NWSim_Buffer {
  // The size asked for in NWDSAllocBuf. It limits requests and replies by computed byte counts,
  // and the calls that wipe the buffer for a new use save and restore it.
  uint32_t size = 0;
  uint32_t operation = 0;          //!< 0 until NWDSInitBuf or a reply fills it
  bool isReply = false;
  // A listing reply keeps its object names here too, already in the form they are given out.
  std::vector<std::string> names;  //!< request: attribute names
  // Computed size of the request so far: NWDSInitBuf starts it at 8 and NWDSPutAttrName adds to it
  // until `size` would be passed.
  size_t requestBytes = 0;
  // Reply of NWDSRead.
  std::vector<NWSimReplyAttr> attrs;
  // Also the position in `defs` for NWDSGetAttrDef and in `names` for NWDSGetObjectName, since a
  // buffer holds one kind of reply at a time.
  size_t attrCursor = 0;           //!< the next attribute NWDSGetAttrName answers
  // Goes back to 0 whenever NWDSGetAttrName moves on, so values left unread are skipped.
  size_t valueCursor = 0;          //!< the next value of the attribute before attrCursor
  // Reply of NWDSReadAttrDef.
  std::vector<const NWSimAttrDef*> defs;
  // The context's name form at the time of the read.
  uint32_t flags = 0;
  // Kept with `flags` as a copy, so changing the context after the read does not alter how names
  // in this reply come out.
  std::string nameContext;
};

namespace {

// What a context handle stands for: how names are read and written, and which server answers
// directory calls.
struct NWSimContext {
  uint32_t flags = kNWDefaultContextFlags;
  std::string nameContext = "[Root]";
  std::string tree;
  // Null until the context is attached at creation, by its tree name or by authentication. Reads
  // and listings answer ERR_TRANSPORT_FAILURE while it is null.
  NWSimServer* server = nullptr;
};

// The unread remainder of one NWDSRead. The server is kept so that a context attached elsewhere
// cannot continue it.
struct NWSimIteration {
  NWSimServer* server = nullptr;
  std::vector<NWSimReplyAttr> rest;
};

// One slot of the directory handle table. The pointers lead into the fixture's folder tree, and
// `nameSpace` is the one in which later paths below this handle are matched where the call brings
// none of its own.
struct NWSimDirHandle {
  bool used = false;
  NWCONN_HANDLE conn = 0;
  NWSimServer* server = nullptr;
  NWSimVolume* volume = nullptr;
  NWSimEntry* folder = nullptr;
  uint8_t nameSpace = 0;
};

// Everything the library's lock guards. NWSim_Reset empties the maps and slots but leaves the
// three handle counters running, so a connection, context or iteration handle from before a reset
// stays unknown instead of meeting a new object.
struct NWSimState {
  std::mutex lock;
  std::string folder;
  // True while a folder set by NWSim_SetFixtureFolder overrides the environment setting.
  bool folderSet = false;
  // Owns the fixtures. The unique_ptr keeps a server at one address however the map grows, which
  // the bare pointers in the other members rely on.
  std::map<std::string, std::unique_ptr<NWSimServer>> servers;  //!< upper-case name
  std::map<NWCONN_HANDLE, NWSimServer*> connections;
  NWCONN_HANDLE nextConnection = 1;
  std::map<NWDSContextHandle, NWSimContext> contexts;
  NWDSContextHandle nextContext = 1;
  // Owns the buffers handed to callers, and doubles as the list against which a buffer pointer is
  // checked before it is used.
  std::set<NWSim_Buffer*> buffers;
  std::map<int32_t, NWSimIteration> iterations;
  int32_t nextIteration = 1;
  // Indexed directly by the 8-bit handle. Slot 0 is not given out, because 0 tells
  // NWAllocTempNSDirHandle2 that the path starts with a volume name.
  NWSimDirHandle handles[256];
  std::map<std::string, int> faultHits;
  // Calls are counted even when they end in an error; a test reads them through NWSim_CallCount.
  std::map<std::string, int> calls;
  std::string lastError;
};

NWSimState& nwsimState() {
  static NWSimState* state = new NWSimState();  // lives to the end of the process
  return *state;
}

using NWSimGuard = std::lock_guard<std::mutex>;

// Changes only the letters a to z, so the bytes of UTF-8 characters outside ASCII pass unchanged.
// The result is the key of the server map, which makes "fs1" and "FS1" one server.
std::string nwsimUpper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool nwsimEqualNoCase(const std::string& a, const std::string& b) { return NWSim_Lower(a) == NWSim_Lower(b); }

//! Counts the call; answers the fixture fault's code for it (0: none fires).
int32_t nwsimEnter(NWSimState& s, NWSimServer* server, const char* call, const std::string& subject) {
  // Counted before anything can refuse the call, so an unknown handle still shows in
  // NWSim_CallCount.
  ++s.calls[call];
  // Faults are stored in a server's fixture; without a server there is none to ask.
  if (server == nullptr) return 0;
  for (NWSimFault& f : server->faults) {
    if (f.call != call) continue;
    // What a fault is matched against depends on the call: an object name, a volume number as
    // text, a context key, a folder's own name.
    if (f.hasMatch && !nwsimEqualNoCase(f.match, subject)) continue;
    // A negative `times` fires without end. With `times` 2 the first two matching calls get the
    // result; from the third on the search goes on to later faults in the list, so two faults for
    // one call can follow each other.
    if (f.times >= 0 && f.fired >= f.times) continue;
    ++f.fired;
    ++s.faultHits[call];
    return f.result;
  }
  return 0;
}

//! Copies text with its zero into a buffer of `capacity` bytes; ERR_INSUFFICIENT_BUFFER when it
//! does not fit (nothing written).
int32_t nwsimCopyOut(const std::string& text, char* out, size_t capacity) {
  if (out == nullptr) return INVALID_PARAMETER;
  // The terminating zero counts: with a capacity of 256 a text of 255 bytes fits and one of 256
  // does not.
  if (text.size() + 1 > capacity) return ERR_INSUFFICIENT_BUFFER;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

// Empty components are kept: "A..B" gives "A", "", "B", and ".A" gives "", "A". Joining the parts
// from 0 therefore restores the dots exactly, and nwsimFullName needs this because it reads
// leading and trailing dots after the types were stripped.
std::vector<std::string> nwsimSplit(const std::string& name) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : name) {
    if (c == '.') {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(current);
  return parts;
}

// Joins the components from index `from` on; nothing is left, and the result is empty, when `from`
// reaches the end.
std::string nwsimJoin(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out.push_back('.');
    out += parts[i];
  }
  return out;
}

//! "CN=ADMIN.OU=SALES.O=ACME" -> "ADMIN.SALES.ACME".
std::string nwsimStripTypes(const std::string& name) {
  std::vector<std::string> parts = nwsimSplit(name);
  for (std::string& p : parts) {
    const size_t eq = p.find('=');
    // A type is a prefix of at most two characters before the first "=", as in "CN=", "OU=" or
    // "O=". An "=" further in belongs to the name and stays.
    if (eq != std::string::npos && eq <= 2) p.erase(0, eq + 1);
  }
  return nwsimJoin(parts, 0);
}

// An empty context and "[Root]" mean the same: nothing to add to a name and nothing to cut off.
bool nwsimIsRootContext(const std::string& context) { return context.empty() || nwsimEqualNoCase(context, "[Root]"); }

//! The full typeless name of `name` given to a context.
std::string nwsimFullName(const NWSimContext& ctx, const std::string& name) {
  // Bracketed names stand outside the tree's naming, so the name context is not added to them.
  if (!name.empty() && name[0] == '[') return NWSim_SpecialSpelling(name);
  std::string n = nwsimStripTypes(name);
  // Without canonicalizing, the name is taken as full already; a leading dot is still accepted and
  // removed.
  if ((ctx.flags & DCV_CANONICALIZE_NAMES) == 0) return !n.empty() && n[0] == '.' ? n.substr(1) : n;
  if (!n.empty() && n[0] == '.') return n.substr(1);
  size_t drop = 0;
  // Each trailing dot moves one level up. In the context "SALES.ACME", "ADMIN" becomes
  // "ADMIN.SALES.ACME", "ADMIN." becomes "ADMIN.ACME", and "ADMIN.." drops both levels and stays
  // "ADMIN".
  while (!n.empty() && n.back() == '.') {
    n.pop_back();
    ++drop;
  }
  if (nwsimIsRootContext(ctx.nameContext)) return n;
  std::vector<std::string> context = nwsimSplit(nwsimStripTypes(ctx.nameContext));
  // More dots than the context has components count as reaching the root, not as an error.
  const std::string rest = drop >= context.size() ? std::string() : nwsimJoin(context, drop);
  if (rest.empty()) return n;
  // An empty name stands for the context itself.
  return n.empty() ? rest : n + "." + rest;
}

//! A full typeless name in the form a context gives names out.
std::string nwsimOutName(uint32_t flags, const std::string& nameContext, const std::string& full) {
  if (!full.empty() && full[0] == '[') return NWSim_SpecialSpelling(full);
  std::string n = full;
  if ((flags & DCV_CANONICALIZE_NAMES) != 0 && !nwsimIsRootContext(nameContext)) {
    // The leading dot makes the match end at a component border: in the context "SALES.ACME" the
    // name "X.PRESALES.ACME" is not shortened.
    const std::string suffix = "." + NWSim_Lower(nwsimStripTypes(nameContext));
    const std::string lower = NWSim_Lower(n);
    // The name must be longer than the suffix, so the context's own object keeps its full name and
    // does not shrink to an empty text. Comparison runs on lower-case copies, while the cut below
    // works on the original and keeps its spelling.
    if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      n.resize(n.size() - suffix.size());
    }
  }
  if ((flags & DCV_TYPELESS_NAMES) != 0) return n;
  std::vector<std::string> parts = nwsimSplit(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    // Types come from the position alone. "ADMIN.SALES.ACME" gives "CN=ADMIN.OU=SALES.O=ACME"; the
    // size test keeps a name of a single component from being taken as the last one, so it gets
    // "CN=".
    const char* type = i + 1 == parts.size() && parts.size() > 1 ? "O=" : (i == 0 ? "CN=" : "OU=");
    parts[i] = type + parts[i];
  }
  return nwsimJoin(parts, 0);
}

// `byName` maps the lower-case full name to an index in `objects`. The name must be full and
// typeless, as nwsimFullName makes it; null means there is no such object.
const NWSimObject* nwsimFindObject(const NWSimServer& server, const std::string& full) {
  auto it = server.byName.find(NWSim_Lower(full));
  return it == server.byName.end() ? nullptr : &server.objects[it->second];
}

// A linear search ignoring case; the first definition of that name wins, and null means the schema
// does not know it.
const NWSimAttrDef* nwsimFindDef(const NWSimServer& server, const std::string& name) {
  for (const auto& d : server.schema) {
    if (nwsimEqualNoCase(d.name, name)) return &d;
  }
  return nullptr;
}

// Null for an unknown handle. The pointer leads into a map node, so adding other contexts does not
// move it, but it is to be used under the library's lock.
NWSimContext* nwsimContext(NWSimState& s, NWDSContextHandle ctx) {
  auto it = s.contexts.find(ctx);
  return it == s.contexts.end() ? nullptr : &it->second;
}

// Null for a handle that was never given out or is closed. Callers pass that null on to the entry
// helper so the call is still counted, and answer INVALID_CONNECTION afterwards.
NWSimServer* nwsimConnection(NWSimState& s, NWCONN_HANDLE conn) {
  auto it = s.connections.find(conn);
  return it == s.connections.end() ? nullptr : it->second;
}

// Compares the pointer with the buffers handed out and does not look behind it, so a freed or
// foreign pointer can be asked about.
bool nwsimBuffer(NWSimState& s, NWSim_Buffer* b) { return b != nullptr && s.buffers.count(b) != 0; }

// The environment is read at each use, so a changed setting counts for servers that are not loaded
// yet. The result is empty when neither source names a folder.
std::string nwsimFixtureFolder(NWSimState& s) {
  if (s.folderSet) return s.folder;
  const char* env = std::getenv("NWSIM_FIXTURES");
  return env != nullptr ? env : "";
}

//! The server of that name, loading its fixture on first use; null when it has none.
NWSimServer* nwsimServer(NWSimState& s, const std::string& name) {
  const std::string key = nwsimUpper(name);
  auto it = s.servers.find(key);
  // A loaded server answers from memory: a fixture file changed later is not read again before
  // NWSim_Reset.
  if (it != s.servers.end()) return it->second.get();
  // The name becomes part of a file path, so an empty name, one with a slash and the two dot names
  // are refused before a path is built.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
  const std::string folder = nwsimFixtureFolder(s);
  // The file is looked up in the caller's spelling, not the upper-case key. On a file system that
  // tells case apart, the first use must match the file's name; later uses may differ in case.
  // Without a folder the current directory is used.
  const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + name + ".json";
  std::string error;
  std::unique_ptr<NWSimServer> server = NWSim_LoadFixture(path, error);
  // A failure is not remembered as a server: the reason goes to NWSim_LastError and the next use
  // of the name tries the file again.
  if (!server) {
    s.lastError = error;
    return nullptr;
  }
  NWSimServer* raw = server.get();
  s.servers[key] = std::move(server);
  return raw;
}

// Fixtures and callers may pad a tree name with "_"; both sides go through here before they are
// compared.
std::string nwsimTrimTree(const std::string& tree) {
  std::string t = tree;
  while (!t.empty() && t.back() == '_') t.pop_back();
  return t;
}

//! Bytes a reply item takes in the buffer (a stand-in for the client's encoding).
size_t nwsimValueBytes(const NWSimValue& v) { return 8 + v.text.size() + 1 + v.subject.size() + 1; }

//! The entry of a call on a context: the state locked, the call counted and its fixture fault
//! asked (through the context's server), the context found and, where the call takes one, the
//! buffer checked; then `body(state, context)` answers under the lock.
template <typename Body>
int32_t nwsimOnContext(NWDSContextHandle ctx, const char* call, const std::string& subject, NWSim_Buffer* const* buffer,
                       Body body) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimContext* c = nwsimContext(s, ctx);
  // Faults come before the handle and argument checks, so a fixture can make a call fail whatever
  // its arguments are. An unknown context has no server and thus no faults, but is still counted.
  if (int32_t rc = nwsimEnter(s, c != nullptr ? c->server : nullptr, call, subject)) return rc;
  if (c == nullptr) return ERR_BAD_CONTEXT;
  // The extra pointer level separates a call that takes no buffer (`buffer` null) from one whose
  // caller passed a null buffer, which is refused here.
  if (buffer != nullptr && !nwsimBuffer(s, *buffer)) return ERR_INVALID_HANDLE;
  return body(s, c);
}

using NWSimEnter = int32_t (*)(NWSimState&, NWSimServer*, const char*, const std::string&);

//! The entry of a call on a connection: the state locked, the call counted and its faults asked
//! by `enter`, the connection's server found; then `body(state, server)` answers under the lock.
template <typename Body>
int32_t nwsimOnConnection(NWCONN_HANDLE conn, NWSimEnter enter, const char* call, const std::string& subject, Body body) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* server = nwsimConnection(s, conn);
  // `enter` is nwsimEnter for calls that look at fixture faults alone, or nwsimWsEnter for those
  // that ask for injected results first.
  if (int32_t rc = enter(s, server, call, subject)) return rc;
  if (server == nullptr) return INVALID_CONNECTION;
  return body(s, server);
}

NWSimDirHandle* nwsimDirHandle(NWSimState& s, NWCONN_HANDLE conn, NWDIR_HANDLE h) {
  NWSimDirHandle& d = s.handles[h];
  // A handle works just with the connection it was made on. The index needs no range check, as an
  // 8-bit handle cannot pass the 256 slots.
  if (h == 0 || !d.used || d.conn != conn) return nullptr;
  return &d;
}

// Every name space other than DOS uses the entry's long name.
const std::string& nwsimEntryName(const NWSimEntry& e, uint8_t nameSpace) {
  return nameSpace == NW_NS_DOS ? e.dosName : e.name;
}

//! The folder that `path` names below `from`; null when it names none.
NWSimEntry* nwsimWalk(NWSimEntry* from, const std::string& path, uint8_t nameSpace) {
  NWSimEntry* at = from;
  std::string part;
  auto step = [&](const std::string& name) -> bool {
    // Empty parts and "." stay where they are, so an empty path returns `from` itself, and
    // leading, doubled or trailing separators do no harm. ".." has no special meaning; it would
    // have to be the name of a folder.
    if (name.empty() || name == ".") return true;
    for (NWSimEntry& e : at->entries) {
      // Files are passed over, so a path that ends in a file names no folder and the walk answers
      // null.
      if (e.isFolder && nwsimEqualNoCase(nwsimEntryName(e, nameSpace), name)) {
        at = &e;
        return true;
      }
    }
    return false;
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!step(part)) return nullptr;
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  // The last part has no separator after it and is resolved here.
  return step(part) ? at : nullptr;
}

//! Fills a reply from `items`, leaving in `items` what does not fit. Every reply takes at least
//! one value, so an iteration always ends; a value larger than the whole buffer goes out alone and
//! reading it meets the caller's buffer check.
void nwsimFillReply(NWSim_Buffer& reply, std::vector<NWSimReplyAttr>& items, int valuesPerReply) {
  reply.attrs.clear();
  reply.attrCursor = 0;
  reply.valueCursor = 0;
  // The reply starts with 4 bytes in use; the limits below work on this computed size.
  size_t bytes = 4;
  int values = 0;
  size_t done = 0;
  while (done < items.size()) {
    NWSimReplyAttr& item = items[done];
    NWSimReplyAttr part{item.name, item.syntax, {}};
    size_t v = 0;
    while (v < item.values.size()) {
      // The first value of an attribute in this reply also pays for the attribute's header and
      // name. Take a size of 64, the name "CN" and values of 10 characters without a subject: each
      // value needs 8+11+1 = 20 and the header 15, so the total runs 39, 59, 79, and the third
      // value waits for the next reply.
      const size_t need = (part.values.empty() ? 12 + item.name.size() + 1 : 0) + nwsimValueBytes(*item.values[v]);
      // The very first value of a reply goes in whatever the limits say; otherwise a value that
      // does not fit would come back under new iteration handles without end.
      const bool first = reply.attrs.empty() && part.values.empty();
      // `valuesPerReply` counts values over all attributes of the reply, and 0 or less means no
      // such limit.
      if (!first && ((valuesPerReply > 0 && values >= valuesPerReply) || bytes + need > reply.size)) break;
      bytes += need;
      ++values;
      part.values.push_back(item.values[v]);
      ++v;
    }
    // An attribute without values, or one whose first value no longer fits, leaves no empty entry
    // in the reply.
    if (!part.values.empty()) reply.attrs.push_back(std::move(part));
    if (v < item.values.size()) {
      // Values handed out are removed while the name and syntax stay, so the next reply repeats
      // the attribute with its remaining values.
      item.values.erase(item.values.begin(), item.values.begin() + static_cast<std::ptrdiff_t>(v));
      break;
    }
    ++done;
  }
  // Finished attributes go in one step at the end; an empty `items` tells NWDSRead that this was
  // the last reply.
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(done));
}

//! The value the next NWDSGetAttrVal reads (of the attribute NWDSGetAttrName answered last).
const NWSimValue* nwsimNextValue(NWSim_Buffer& b, uint32_t syntax, int32_t& rc) {
  if (!b.isReply || b.operation != DSV_READ) {
    rc = ERR_BAD_VERB;
    return nullptr;
  }
  // No attribute name has been read yet, so there is no current attribute; the index below would
  // fall before the first element.
  if (b.attrCursor == 0) {
    rc = ERR_BUFFER_EMPTY;
    return nullptr;
  }
  // NWDSGetAttrName has already moved the cursor on, so the current attribute is the one before
  // it.
  const NWSimReplyAttr& attr = b.attrs[b.attrCursor - 1];
  if (b.valueCursor >= attr.values.size()) {
    rc = ERR_BUFFER_EMPTY;
    return nullptr;
  }
  // The caller's syntax decides how NWDSGetAttrVal lays out the value in memory, so it must be the
  // one the attribute really has. The end of the values is tested first and answers
  // ERR_BUFFER_EMPTY for whatever syntax is passed.
  if (syntax != attr.syntax) {
    rc = ERR_BAD_VERB;
    return nullptr;
  }
  rc = 0;
  return attr.values[b.valueCursor];
}

//! The server the workstation is logged in to ("" when nobody is); defined with the workstation.
std::string nwsimPrimaryName();

//! The entry of the calls that read the current attribute's next value from a reply buffer:
//! `out` must be given; `body(value)` answers.
template <typename Body>
int32_t nwsimOnValue(NWDSContextHandle ctx, const char* call, pBuf_T& buffer, uint32_t syntaxID, const void* out, Body body) {
  // The value found here is not consumed; whether the cursor moves is up to `body`, which is how
  // the size of a value can be asked before it is read.
  return nwsimOnContext(ctx, call, {}, &buffer, [&](NWSimState&, NWSimContext*) -> int32_t {
    if (out == nullptr) return INVALID_PARAMETER;
    int32_t rc = 0;
    const NWSimValue* v = nwsimNextValue(*buffer, syntaxID, rc);
    if (v == nullptr) return rc;
    return body(v);
  });
}

//! The syntaxes whose values are four-byte numbers.
bool nwsimFixedSyntax(uint32_t syntaxID) {
  // These values are taken from the number of the fixture value, the other syntaxes from its
  // texts.
  return syntaxID == SYN_BOOLEAN || syntaxID == SYN_INTEGER || syntaxID == SYN_COUNTER || syntaxID == SYN_TIME;
}

}  // namespace

// ---- Result names -------------------------------------------------------------------------------

const char* NWSim_ResultName(int32_t code) {
  // The table and its texts are static, so the returned pointer stays valid and must not be freed.
  static const struct {
    int32_t code;
    const char* name;
  } kNames[] = {{0, "SUCCESS"},
                {ERR_NOT_ENOUGH_MEMORY, "ERR_NOT_ENOUGH_MEMORY"},
                {ERR_BAD_KEY, "ERR_BAD_KEY"},
                {ERR_BAD_CONTEXT, "ERR_BAD_CONTEXT"},
                {ERR_BUFFER_FULL, "ERR_BUFFER_FULL"},
                {ERR_BUFFER_EMPTY, "ERR_BUFFER_EMPTY"},
                {ERR_BAD_VERB, "ERR_BAD_VERB"},
                {ERR_INVALID_HANDLE, "ERR_INVALID_HANDLE"},
                {ERR_NO_SUCH_ENTRY, "ERR_NO_SUCH_ENTRY"},
                {ERR_NO_SUCH_ATTRIBUTE, "ERR_NO_SUCH_ATTRIBUTE"},
                {ERR_TRANSPORT_FAILURE, "ERR_TRANSPORT_FAILURE"},
                {ERR_INSUFFICIENT_BUFFER, "ERR_INSUFFICIENT_BUFFER"},
                {ERR_FAILED_AUTHENTICATION, "ERR_FAILED_AUTHENTICATION"},
                {INVALID_CONNECTION, "INVALID_CONNECTION"},
                {INVALID_PARAMETER, "INVALID_PARAMETER"},
                {SERVER_UNKNOWN, "SERVER_UNKNOWN"},
                {VOLUME_DOES_NOT_EXIST, "VOLUME_DOES_NOT_EXIST"},
                {BAD_DIRECTORY_HANDLE, "BAD_DIRECTORY_HANDLE"},
                {INVALID_PATH, "INVALID_PATH"},
                {NO_MORE_DIRECTORY_HANDLES, "NO_MORE_DIRECTORY_HANDLES"},
                {INVALID_NAME_SPACE, "INVALID_NAME_SPACE"},
                {NO_FILES_FOUND, "NO_FILES_FOUND"}};
  for (const auto& n : kNames) {
    if (n.code == code) return n.name;
  }
  return "UNKNOWN";
}

// ---- Connections --------------------------------------------------------------------------------

NWCCODE NWCCOpenConnByName(NWCONN_HANDLE, const char* name, uint32_t nameFormat, uint32_t, uint32_t,
                           NWCONN_HANDLE* conn) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  if (name == nullptr || conn == nullptr) return INVALID_PARAMETER;
  // The server is found, and its fixture loaded if needed, before the call is entered, because the
  // faults that may answer this call are in that fixture.
  NWSimServer* server = nwsimServer(s, name);
  if (int32_t rc = nwsimEnter(s, server, "NWCCOpenConnByName", name)) return rc;
  // Tested after the faults, so a fixture fault wins over a wrong name format.
  if (nameFormat != 2) return INVALID_PARAMETER;
  if (server == nullptr) return SERVER_UNKNOWN;
  // Handles count up from 1 and a closed one is not given out again. Several connections to one
  // server share the same loaded fixture.
  const NWCONN_HANDLE handle = s.nextConnection++;
  s.connections[handle] = server;
  *conn = handle;
  return 0;
}

NWCCODE NWCCCloseConn(NWCONN_HANDLE conn) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  // Closing is counted but asks no faults, so a fixture cannot make the release fail.
  ++s.calls["NWCCCloseConn"];
  // Contexts attached through this connection keep their server: they point at the fixture, not at
  // the connection.
  if (s.connections.erase(conn) == 0) return INVALID_CONNECTION;
  // Directory handles belong to their connection and end with it.
  for (NWSimDirHandle& d : s.handles) {
    if (d.used && d.conn == conn) d = NWSimDirHandle{};
  }
  return 0;
}

// ---- Contexts -----------------------------------------------------------------------------------

NWDSCCODE NWDSCreateContextHandle(NWDSContextHandle* ctx) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  ++s.calls["NWDSCreateContextHandle"];
  if (ctx == nullptr) return INVALID_PARAMETER;
  const NWDSContextHandle handle = s.nextContext++;
  NWSimContext context;
  // A new context starts in the tree of the server the workstation is logged in to, as the
  // client's preferred tree.
  const std::string primary = nwsimPrimaryName();
  // This may load the primary server's fixture. If it cannot be loaded or is no directory server,
  // the context is still created, with an empty tree name and attached to nothing.
  NWSimServer* home = primary.empty() ? nullptr : nwsimServer(s, primary);
  if (home != nullptr && home->ds) {
    context.tree = nwsimTrimTree(home->tree);
    context.server = home;
  }
  s.contexts[handle] = context;
  *ctx = handle;
  return 0;
}

NWDSCCODE NWDSFreeContext(NWDSContextHandle ctx) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  ++s.calls["NWDSFreeContext"];
  // Iterations that were begun with the context are not released with it; they stay counted in
  // NWSim_OpenIterations.
  return s.contexts.erase(ctx) != 0 ? 0 : ERR_BAD_CONTEXT;
}

NWDSCCODE NWDSGetContext(NWDSContextHandle ctx, int key, void* value) {
  return nwsimOnContext(ctx, "NWDSGetContext", std::to_string(key), nullptr, [&](NWSimState&, NWSimContext* c) -> int32_t {
    if (value == nullptr) return INVALID_PARAMETER;
    switch (key) {
      case DCK_FLAGS:
        // Copied as bytes because the caller's pointer has no type here; it must have room for a
        // 32-bit value.
        std::memcpy(value, &c->flags, sizeof c->flags);
        return 0;
      case DCK_NAME_CONTEXT:
        return nwsimCopyOut(c->nameContext, static_cast<char*>(value), kNWMaxDNBytes);
      case DCK_TREE_NAME:
        // The name as it was set or taken from the primary server; trailing "_" appear only if the
        // caller set them.
        return nwsimCopyOut(c->tree, static_cast<char*>(value), kNWMaxTreeNameBytes);
      default:
        return ERR_BAD_KEY;
    }
  });
}

NWDSCCODE NWDSSetContext(NWDSContextHandle ctx, int key, const void* value) {
  return nwsimOnContext(ctx, "NWDSSetContext", std::to_string(key), nullptr, [&](NWSimState& s, NWSimContext* c) -> int32_t {
    if (value == nullptr) return INVALID_PARAMETER;
    switch (key) {
      case DCK_FLAGS:
        std::memcpy(&c->flags, value, sizeof c->flags);
        return 0;
      case DCK_NAME_CONTEXT: {
        const char* text = static_cast<const char*>(value);
        // Checked before anything is stored, so a refused name leaves the old context in place and
        // a stored one fits when NWDSGetContext reads it back.
        if (std::strlen(text) >= static_cast<size_t>(kNWMaxDNBytes)) return ERR_INSUFFICIENT_BUFFER;
        c->nameContext = text;
        // A leading dot marks a full name, which a name context is anyway, so one dot is dropped.
        // What is then empty becomes "[Root]".
        if (!c->nameContext.empty() && c->nameContext[0] == '.') c->nameContext.erase(0, 1);
        if (c->nameContext.empty()) c->nameContext = "[Root]";
        return 0;
      }
      case DCK_TREE_NAME: {
        const char* text = static_cast<const char*>(value);
        if (std::strlen(text) >= static_cast<size_t>(kNWMaxTreeNameBytes)) return ERR_INSUFFICIENT_BUFFER;
        c->tree = text;
        // Only servers already loaded are looked at; setting a tree name does not load a fixture.
        // When several belong to the tree, the last in order of their upper-case names wins, and
        // without a match the context keeps the server it had.
        for (const auto& entry : s.servers) {
          if (entry.second->ds && nwsimEqualNoCase(nwsimTrimTree(entry.second->tree), nwsimTrimTree(c->tree))) {
            c->server = entry.second.get();
          }
        }
        return 0;
      }
      default:
        return ERR_BAD_KEY;
    }
  });
}

uint16_t NWIsDSServer(NWCONN_HANDLE conn, char* treeName) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* server = nwsimConnection(s, conn);
  // The return value is a yes or no, so a fault's code cannot be passed on and shows as "no
  // directory server".
  if (nwsimEnter(s, server, "NWIsDSServer", "") != 0) return 0;
  if (server == nullptr || !server->ds) return 0;
  // A null `treeName` is allowed for a caller that wants just the answer. A tree name too long for
  // the buffer turns the answer into 0.
  if (treeName != nullptr && nwsimCopyOut(server->tree, treeName, kNWMaxTreeNameBytes) != 0) return 0;
  return 1;
}

NWDSCCODE NWDSAuthenticateConn(NWDSContextHandle ctx, NWCONN_HANDLE conn) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* server = nwsimConnection(s, conn);
  // Faults are asked of the connection's server, not the context's, because the context may not be
  // attached yet. That is why this call does not go through nwsimOnContext.
  if (int32_t rc = nwsimEnter(s, server, "NWDSAuthenticateConn", "")) return rc;
  NWSimContext* c = nwsimContext(s, ctx);
  if (c == nullptr) return ERR_BAD_CONTEXT;
  if (server == nullptr) return INVALID_CONNECTION;
  // A refused login returns the fixture's code and leaves the context attached to whatever it had
  // before.
  if (server->auth != 0) return server->auth;
  c->server = server;
  return 0;
}

NWDSCCODE NWDSGetServerDN(NWDSContextHandle ctx, NWCONN_HANDLE conn, char* serverDN) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* server = nwsimConnection(s, conn);
  if (int32_t rc = nwsimEnter(s, server, "NWDSGetServerDN", "")) return rc;
  NWSimContext* c = nwsimContext(s, ctx);
  if (c == nullptr) return ERR_BAD_CONTEXT;
  if (server == nullptr) return INVALID_CONNECTION;
  if (!server->ds) return ERR_TRANSPORT_FAILURE;
  // The server's stored name is full and typeless; it goes out in the form the context asks for. A
  // null `serverDN` is answered by the copy with INVALID_PARAMETER.
  return nwsimCopyOut(nwsimOutName(c->flags, c->nameContext, server->dn), serverDN, kNWMaxDNBytes);
}

NWDSCCODE NWDSCanonicalizeName(NWDSContextHandle ctx, const char* name, char* out) {
  return nwsimOnContext(ctx, "NWDSCanonicalizeName", name != nullptr ? name : "", nullptr, [&](NWSimState&, NWSimContext* c) -> int32_t {
    if (name == nullptr) return INVALID_PARAMETER;
    // The result is built in a string of its own before the output is written, which is what lets
    // `out` be the same buffer as `name`.
    std::string full = nwsimFullName(*c, name);
    // Typed output is made with the canonicalize flag cleared and no name context, so types are
    // added without shortening the name again. With default flags and the context "SALES.ACME",
    // "ADMIN" comes out as "CN=ADMIN.OU=SALES.O=ACME".
    if ((c->flags & DCV_TYPELESS_NAMES) == 0) full = nwsimOutName(c->flags & ~DCV_CANONICALIZE_NAMES, "", full);
    return nwsimCopyOut(full, out, kNWMaxDNBytes);
  });
}

NWDSCCODE NWDSAbbreviateName(NWDSContextHandle ctx, const char* name, char* out) {
  return nwsimOnContext(ctx, "NWDSAbbreviateName", name != nullptr ? name : "", nullptr, [&](NWSimState&, NWSimContext* c) -> int32_t {
    if (name == nullptr) return INVALID_PARAMETER;
    // The input is taken as a full name, typed or not, and the context is not added to it.
    std::string full = nwsimStripTypes(name);
    if (!full.empty() && full[0] == '.') full.erase(0, 1);
    // The flag is switched on for this one conversion, so the name is shortened even in a context
    // that does not canonicalize. In the typeless context "SALES.ACME", "CN=ADMIN.OU=SALES.O=ACME"
    // becomes "ADMIN".
    return nwsimCopyOut(nwsimOutName(c->flags | DCV_CANONICALIZE_NAMES, c->nameContext, full), out, kNWMaxDNBytes);
  });
}

// ---- Buffers ------------------------------------------------------------------------------------

NWDSCCODE NWDSAllocBuf(uint32_t size, pBuf_T* buffer) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  ++s.calls["NWDSAllocBuf"];
  if (buffer == nullptr) return INVALID_PARAMETER;
  // Sizes from 1 to 65536 are taken.
  if (size == 0 || size > static_cast<uint32_t>(kNWMaxBufferBytes)) return ERR_NOT_ENOUGH_MEMORY;
  auto* b = new NWSim_Buffer();
  b->size = size;
  // From here the state owns the buffer; NWDSFreeBuf or NWSim_Reset deletes it, after which the
  // caller's pointer must not be used.
  s.buffers.insert(b);
  *buffer = b;
  return 0;
}

NWDSCCODE NWDSFreeBuf(pBuf_T buffer) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  ++s.calls["NWDSFreeBuf"];
  // Tested before the delete, so freeing a buffer a second time finds it gone from the set and
  // answers ERR_INVALID_HANDLE.
  if (!nwsimBuffer(s, buffer)) return ERR_INVALID_HANDLE;
  s.buffers.erase(buffer);
  delete buffer;
  return 0;
}

NWDSCCODE NWDSInitBuf(NWDSContextHandle ctx, uint32_t operation, pBuf_T buffer) {
  return nwsimOnContext(ctx, "NWDSInitBuf", std::to_string(operation), &buffer, [&](NWSimState&, NWSimContext*) -> int32_t {
    // Only the two request kinds are set up here; a listing call turns its reply buffer into a
    // listing by itself.
    if (operation != DSV_READ && operation != DSV_READ_ATTR_DEF) return ERR_BAD_VERB;
    // Saved because the assignment below wipes the whole struct, the size included. Setting up a
    // buffer again thus discards earlier names, replies and cursors.
    const uint32_t size = buffer->size;
    *buffer = NWSim_Buffer{};
    buffer->size = size;
    buffer->operation = operation;
    buffer->requestBytes = 8;
    return 0;
  });
}

NWDSCCODE NWDSPutAttrName(NWDSContextHandle ctx, pBuf_T buffer, const char* attrName) {
  return nwsimOnContext(ctx, "NWDSPutAttrName", attrName != nullptr ? attrName : "", &buffer, [&](NWSimState&, NWSimContext*) -> int32_t {
    if (attrName == nullptr) return INVALID_PARAMETER;
    // Names go only into a buffer that NWDSInitBuf has prepared; one that has since received a
    // reply must be set up again.
    if (buffer->operation == 0 || buffer->isReply) return ERR_BAD_VERB;
    const size_t need = 4 + std::strlen(attrName) + 1;
    // In a buffer of 20 bytes, which starts at 8, "CN" needs 4+2+1 = 7 and brings it to 15; a
    // second name of that length would reach 22 and is refused, leaving the request as it was.
    // Names are not looked up here, so an unknown one shows first in the read.
    if (buffer->requestBytes + need > buffer->size) return ERR_BUFFER_FULL;
    buffer->requestBytes += need;
    buffer->names.emplace_back(attrName);
    return 0;
  });
}

// ---- Reading objects ----------------------------------------------------------------------------

NWDSCCODE NWDSRead(NWDSContextHandle ctx, const char* object, uint32_t infoType, uint8_t allAttrs, pBuf_T attrNames,
                   int32_t* iterationHandle, pBuf_T objectInfo) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimContext* c = nwsimContext(s, ctx);
  // Worked out before the call is entered, so that a fixture fault is matched against the full
  // typeless name and not the short form the caller may have used.
  const std::string full = c != nullptr && object != nullptr ? nwsimFullName(*c, object) : std::string();
  if (int32_t rc = nwsimEnter(s, c != nullptr ? c->server : nullptr, "NWDSRead", full)) return rc;
  if (c == nullptr) return ERR_BAD_CONTEXT;
  if (object == nullptr || iterationHandle == nullptr) return INVALID_PARAMETER;
  // Both buffers are checked before either is looked into. A null `attrNames` is valid and asks
  // for all attributes.
  if (!nwsimBuffer(s, objectInfo) || (attrNames != nullptr && !nwsimBuffer(s, attrNames))) return ERR_INVALID_HANDLE;
  if (c->server == nullptr) return ERR_TRANSPORT_FAILURE;
  if (infoType != DS_ATTRIBUTE_VALUES) return ERR_BAD_VERB;
  if (attrNames != nullptr && attrNames->operation != DSV_READ) return ERR_BAD_VERB;
  std::vector<NWSimReplyAttr> items;
  if (*iterationHandle != NO_MORE_ITERATIONS) {
    auto it = s.iterations.find(*iterationHandle);
    // A refused handle leaves the iteration where it is, so the right context can still continue
    // it.
    if (it == s.iterations.end() || it->second.server != c->server) return ERR_INVALID_HANDLE;
    items = std::move(it->second.rest);
    // A handle works once: the remainder is taken out here, and if some is still left after this
    // reply it goes under a new handle. The object name and the attribute list have no influence
    // on what a continued read returns.
    s.iterations.erase(it);
  } else {
    const NWSimObject* o = nwsimFindObject(*c->server, full);
    if (o == nullptr) return ERR_NO_SUCH_ENTRY;
    if (allAttrs != 0 || attrNames == nullptr) {
      for (const NWSimAttr& a : o->attrs) {
        NWSimReplyAttr item{a.name, a.syntax, {}};
        // Pointers to the fixture's values are collected, not copies.
        for (const NWSimValue& v : a.values) item.values.push_back(&v);
        items.push_back(std::move(item));
      }
    } else {
      // The outer loop runs over the request, so the reply follows its order, and an attribute
      // requested twice comes back twice. Requested attributes the object lacks are left out
      // silently.
      for (const std::string& name : attrNames->names) {
        for (const NWSimAttr& a : o->attrs) {
          if (!nwsimEqualNoCase(a.name, name)) continue;
          NWSimReplyAttr item{a.name, a.syntax, {}};
          for (const NWSimValue& v : a.values) item.values.push_back(&v);
          items.push_back(std::move(item));
        }
      }
    }
    // An error only if nothing at all was found; one hit among several requested attributes is
    // enough for success.
    if (items.empty()) return ERR_NO_SUCH_ATTRIBUTE;
  }
  // The caller's reply buffer is untouched up to here, so an earlier error leaves its old content.
  // The size is saved over the wipe that follows.
  const uint32_t size = objectInfo->size;
  *objectInfo = NWSim_Buffer{};
  objectInfo->size = size;
  objectInfo->operation = DSV_READ;
  objectInfo->isReply = true;
  // The flags and the name context are taken at the time of this reply, so a continued read uses
  // what the context holds then.
  objectInfo->flags = c->flags;
  objectInfo->nameContext = c->nameContext;
  // Moves what fits into the reply and leaves the remainder in `items`.
  nwsimFillReply(*objectInfo, items, c->server->valuesPerReply);
  if (items.empty()) {
    *iterationHandle = NO_MORE_ITERATIONS;
  } else {
    // Handles count up from 1 and so do not meet -1, the mark for a first call. A caller that
    // stops early leaves the iteration held until NWSim_Reset.
    const int32_t handle = s.nextIteration++;
    s.iterations[handle] = NWSimIteration{c->server, std::move(items)};
    *iterationHandle = handle;
  }
  return 0;
}

NWDSCCODE NWDSGetAttrCount(NWDSContextHandle ctx, pBuf_T buffer, uint32_t* count) {
  return nwsimOnContext(ctx, "NWDSGetAttrCount", {}, &buffer, [&](NWSimState&, NWSimContext*) -> int32_t {
    if (count == nullptr) return INVALID_PARAMETER;
    // The count is for this reply alone: an attribute cut over two replies is counted in both.
    if (!buffer->isReply) return ERR_BAD_VERB;
    *count = static_cast<uint32_t>(buffer->operation == DSV_READ ? buffer->attrs.size() : buffer->defs.size());
    return 0;
  });
}

NWDSCCODE NWDSGetAttrName(NWDSContextHandle ctx, pBuf_T buffer, char* attrName, uint32_t* valueCount, uint32_t* syntaxID) {
  return nwsimOnContext(ctx, "NWDSGetAttrName", {}, &buffer, [&](NWSimState&, NWSimContext*) -> int32_t {
    if (valueCount == nullptr || syntaxID == nullptr) return INVALID_PARAMETER;
    if (!buffer->isReply || buffer->operation != DSV_READ) return ERR_BAD_VERB;
    // The normal end of a loop over the attributes, and also the answer for a reply without any.
    if (buffer->attrCursor >= buffer->attrs.size()) return ERR_BUFFER_EMPTY;
    const NWSimReplyAttr& attr = buffer->attrs[buffer->attrCursor];
    // Copied before the cursor moves, so after an error the next call answers the same attribute.
    if (int32_t rc = nwsimCopyOut(attr.name, attrName, kNWMaxDNBytes)) return rc;
    *valueCount = static_cast<uint32_t>(attr.values.size());
    *syntaxID = attr.syntax;
    // Makes this the current attribute for the value calls. `valueCount` says how many values this
    // reply holds, which may be fewer than the object has.
    ++buffer->attrCursor;
    buffer->valueCursor = 0;
    return 0;
  });
}

NWDSCCODE NWDSComputeAttrValSize(NWDSContextHandle ctx, pBuf_T buffer, uint32_t syntaxID, uint32_t* size) {
  // Does not move on to the next value, so it can be called before NWDSGetAttrVal, which then
  // reads the value just measured.
  return nwsimOnValue(ctx, "NWDSComputeAttrValSize", buffer, syntaxID, size, [&](const NWSimValue* v) -> int32_t {
    // Number syntaxes need four bytes and other texts their length with the zero. A distinguished
    // name is measured in the form it will be given out: "ADMIN.SALES.ACME" shortened to "ADMIN"
    // needs 6.
    if (nwsimFixedSyntax(syntaxID)) *size = 4;
    else if (syntaxID == SYN_OBJECT_ACL) *size = static_cast<uint32_t>(sizeof(Object_ACL_T) + v->text.size() + 1 + v->subject.size() + 1);
    else if (syntaxID == SYN_DIST_NAME) *size = static_cast<uint32_t>(nwsimOutName(buffer->flags, buffer->nameContext, v->text).size() + 1);
    else *size = static_cast<uint32_t>(v->text.size() + 1);
    return 0;
  });
}

NWDSCCODE NWDSGetAttrVal(NWDSContextHandle ctx, pBuf_T buffer, uint32_t syntaxID, void* value) {
  return nwsimOnValue(ctx, "NWDSGetAttrVal", buffer, syntaxID, value, [&](const NWSimValue* v) -> int32_t {
    if (nwsimFixedSyntax(syntaxID)) {
      // The callers read a 32-bit integer, so just the low 32 bits of the fixture's number go out.
      const uint32_t raw = static_cast<uint32_t>(v->number);
      std::memcpy(value, &raw, sizeof raw);
      ++buffer->valueCursor;
      return 0;
    }
    switch (syntaxID) {
      case SYN_OBJECT_ACL: {
        // The record, then both names behind it, all within the caller's name-sized buffer.
        const std::string subject = v->subject.empty() || v->subject[0] == '['
                                        ? NWSim_SpecialSpelling(v->subject)
                                        : nwsimOutName(buffer->flags, buffer->nameContext, v->subject);
        const std::string attr = NWSim_SpecialSpelling(v->text);
        const size_t need = sizeof(Object_ACL_T) + attr.size() + 1 + subject.size() + 1;
        // On a 64-bit build the record takes 24 bytes, which leaves 232 for the two names and
        // their zeros. A larger entry is refused before anything is written, and the cursor stays
        // on it.
        if (need > static_cast<size_t>(kNWMaxDNBytes)) return ERR_INSUFFICIENT_BUFFER;
        auto* acl = static_cast<Object_ACL_T*>(value);
        char* names = static_cast<char*>(value) + sizeof(Object_ACL_T);
        std::memcpy(names, attr.c_str(), attr.size() + 1);
        std::memcpy(names + attr.size() + 1, subject.c_str(), subject.size() + 1);
        // The record points into the caller's own buffer. Copying the record elsewhere leaves the
        // pointers aimed at the first buffer, which must live as long as the names are used.
        acl->protectedAttrName = names;
        acl->subjectName = names + attr.size() + 1;
        acl->privileges = static_cast<uint32_t>(v->number);
        break;
      }
      case SYN_DIST_NAME:
        // The name is written in the form recorded with the reply; if it does not fit, the cursor
        // stays on the value.
        if (int32_t copy = nwsimCopyOut(nwsimOutName(buffer->flags, buffer->nameContext, v->text), static_cast<char*>(value), kNWMaxDNBytes)) return copy;
        break;
      default:
        // A string goes into the buffer the caller sized by NWDSComputeAttrValSize.
        std::memcpy(value, v->text.c_str(), v->text.size() + 1);
        break;
    }
    // Reached after a successful write only.
    ++buffer->valueCursor;
    return 0;
  });
}

NWDSCCODE NWDSReadAttrDef(NWDSContextHandle ctx, uint32_t infoType, uint8_t allAttrs, pBuf_T attrNames,
                          int32_t* iterationHandle, pBuf_T attrDefs) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimContext* c = nwsimContext(s, ctx);
  // Faults are matched against the first requested name alone. The buffer is checked here too,
  // because this runs before the regular handle check.
  const std::string subject = attrNames != nullptr && nwsimBuffer(s, attrNames) && !attrNames->names.empty() ? attrNames->names[0] : "";
  if (int32_t rc = nwsimEnter(s, c != nullptr ? c->server : nullptr, "NWDSReadAttrDef", subject)) return rc;
  if (c == nullptr) return ERR_BAD_CONTEXT;
  if (iterationHandle == nullptr) return INVALID_PARAMETER;
  if (!nwsimBuffer(s, attrDefs) || (attrNames != nullptr && !nwsimBuffer(s, attrNames))) return ERR_INVALID_HANDLE;
  if (c->server == nullptr) return ERR_TRANSPORT_FAILURE;
  if (infoType != DS_ATTR_DEFS) return ERR_BAD_VERB;
  if (attrNames != nullptr && attrNames->operation != DSV_READ_ATTR_DEF) return ERR_BAD_VERB;
  std::vector<const NWSimAttrDef*> defs;
  if (allAttrs != 0 || attrNames == nullptr) {
    for (const auto& d : c->server->schema) defs.push_back(&d);
  } else {
    for (const std::string& name : attrNames->names) {
      const NWSimAttrDef* d = nwsimFindDef(*c->server, name);
      // One unknown name fails the whole call, unlike NWDSRead, which skips missing attributes.
      // The reply buffer has not been touched at this point.
      if (d == nullptr) return ERR_NO_SUCH_ATTRIBUTE;
      defs.push_back(d);
    }
  }
  const uint32_t size = attrDefs->size;
  *attrDefs = NWSim_Buffer{};
  attrDefs->size = size;
  attrDefs->operation = DSV_READ_ATTR_DEF;
  attrDefs->isReply = true;
  // The definitions go out in one reply whatever the buffer's size, so the iteration handle comes
  // back as finished and its value on entry is not looked at.
  attrDefs->defs = std::move(defs);
  *iterationHandle = NO_MORE_ITERATIONS;
  return 0;
}

NWDSCCODE NWDSGetAttrDef(NWDSContextHandle ctx, pBuf_T buffer, char* attrName, Attr_Info_T* attrInfo) {
  return nwsimOnContext(ctx, "NWDSGetAttrDef", {}, &buffer, [&](NWSimState&, NWSimContext*) -> int32_t {
    if (attrInfo == nullptr) return INVALID_PARAMETER;
    if (!buffer->isReply || buffer->operation != DSV_READ_ATTR_DEF) return ERR_BAD_VERB;
    // Uses the same cursor as attribute replies, counted over `defs`.
    if (buffer->attrCursor >= buffer->defs.size()) return ERR_BUFFER_EMPTY;
    const NWSimAttrDef& d = *buffer->defs[buffer->attrCursor];
    // A schema name has a smaller limit than an object name: 35 bytes and the zero. The cursor
    // stays where it is if it does not fit.
    if (int32_t rc = nwsimCopyOut(d.name, attrName, kNWMaxSchemaNameBytes)) return rc;
    *attrInfo = Attr_Info_T{d.flags, d.syntax, 0, 0};
    ++buffer->attrCursor;
    return 0;
  });
}

NWDSCCODE NWDSMapIDToName(NWDSContextHandle ctx, NWCONN_HANDLE conn, uint32_t objectID, char* object) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* server = nwsimConnection(s, conn);
  if (int32_t rc = nwsimEnter(s, server, "NWDSMapIDToName", std::to_string(objectID))) return rc;
  NWSimContext* c = nwsimContext(s, ctx);
  if (c == nullptr) return ERR_BAD_CONTEXT;
  if (server == nullptr) return INVALID_CONNECTION;
  auto it = server->byId.find(objectID);
  // Identifier 0 is refused outright, since it marks an empty slot and not an object.
  if (objectID == 0 || it == server->byId.end()) return ERR_NO_SUCH_ENTRY;
  // The object comes from the connection's server while the context supplies only the name form,
  // so the context need not be attached to a server.
  return nwsimCopyOut(nwsimOutName(c->flags, c->nameContext, server->objects[it->second].name), object, kNWMaxDNBytes);
}

// ---- Volumes ------------------------------------------------------------------------------------

NWCCODE NWGetVolumeNumber(NWCONN_HANDLE conn, const char* volName, uint16_t* volNum) {
  return nwsimOnConnection(conn, nwsimEnter, "NWGetVolumeNumber", volName != nullptr ? volName : "", [&](NWSimState&, NWSimServer* server) -> int32_t {
    if (volName == nullptr || volNum == nullptr) return INVALID_PARAMETER;
    for (const auto& v : server->volumes) {
      // Volume names are compared ignoring case, and the number answered is the fixture's own, not
      // the place in the list.
      if (nwsimEqualNoCase(v->name, volName)) {
        *volNum = static_cast<uint16_t>(v->number);
        return 0;
      }
    }
    return VOLUME_DOES_NOT_EXIST;
  });
}

namespace {
// Searches by the volume's own number, as numbers need not match positions; null when it is free.
NWSimVolume* nwsimVolume(NWSimServer& server, uint32_t number) {
  for (const auto& v : server.volumes) {
    if (v->number == number) return v.get();
  }
  return nullptr;
}
}  // namespace

NWCCODE NWGetExtendedVolumeInfo(NWCONN_HANDLE conn, uint16_t volNum, NWVolExtendedInfo* info) {
  return nwsimOnConnection(conn, nwsimEnter, "NWGetExtendedVolumeInfo", std::to_string(volNum), [&](NWSimState&, NWSimServer* server) -> int32_t {
    if (info == nullptr) return INVALID_PARAMETER;
    NWSimVolume* v = nwsimVolume(*server, volNum);
    if (v == nullptr) return VOLUME_DOES_NOT_EXIST;
    *info = v->info;
    return 0;
  });
}

NWCCODE NWGetNSLoadedList(NWCONN_HANDLE conn, uint8_t volNum, uint8_t maxListLen, uint8_t* list, uint8_t* actualListLen) {
  return nwsimOnConnection(conn, nwsimEnter, "NWGetNSLoadedList", std::to_string(volNum), [&](NWSimState&, NWSimServer* server) -> int32_t {
    if (list == nullptr || actualListLen == nullptr) return INVALID_PARAMETER;
    NWSimVolume* v = nwsimVolume(*server, volNum);
    if (v == nullptr) return VOLUME_DOES_NOT_EXIST;
    // A list too short for the volume is refused whole: three name spaces against a `maxListLen`
    // of 2 write nothing. As `maxListLen` has 8 bits, the count that passes fits the 8-bit output.
    if (v->nameSpaces.size() > maxListLen) return INVALID_PARAMETER;
    std::copy(v->nameSpaces.begin(), v->nameSpaces.end(), list);
    *actualListLen = static_cast<uint8_t>(v->nameSpaces.size());
    return 0;
  });
}

NWCCODE NWAllocTempNSDirHandle2(NWCONN_HANDLE conn, NWDIR_HANDLE dirHandle, const char* path, uint8_t nameSpace,
                                NWDIR_HANDLE* newDirHandle, uint8_t newNameSpace) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* server = nwsimConnection(s, conn);
  if (int32_t rc = nwsimEnter(s, server, "NWAllocTempNSDirHandle2", path != nullptr ? path : "")) return rc;
  if (server == nullptr) return INVALID_CONNECTION;
  if (path == nullptr || newDirHandle == nullptr) return INVALID_PARAMETER;
  // Paths of 256 bytes or more are refused before they are taken apart.
  if (std::strlen(path) >= static_cast<size_t>(kNWMaxDNBytes)) return INVALID_PATH;
  NWSimVolume* volume = nullptr;
  NWSimEntry* folder = nullptr;
  std::string rest = path;
  if (dirHandle == 0) {
    // Without a base handle the path must carry a volume. "SYS:PUBLIC/WIN" splits into the volume
    // "SYS" and the rest "PUBLIC/WIN"; "SYS:" alone leaves an empty rest and gives the volume's
    // root.
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return INVALID_PATH;
    const std::string volName = rest.substr(0, colon);
    for (const auto& v : server->volumes) {
      if (nwsimEqualNoCase(v->name, volName)) volume = v.get();
    }
    if (volume == nullptr) return VOLUME_DOES_NOT_EXIST;
    folder = &volume->root;
    rest.erase(0, colon + 1);
  } else {
    // With a base handle the path is relative to that folder, and an empty path gives a second
    // handle on the same folder.
    NWSimDirHandle* base = nwsimDirHandle(s, conn, dirHandle);
    if (base == nullptr) return BAD_DIRECTORY_HANDLE;
    volume = base->volume;
    folder = base->folder;
  }
  // Two name spaces play a part: `nameSpace` matches the parts of this path, and `newNameSpace` is
  // stored with the handle for later use. The volume must have loaded both.
  if (!volume->hasNameSpace(nameSpace) || !volume->hasNameSpace(newNameSpace)) return INVALID_NAME_SPACE;
  folder = nwsimWalk(folder, rest, nameSpace);
  if (folder == nullptr) return INVALID_PATH;
  // The limit is per server and counts the handles of all connections to it.
  int inUse = 0;
  for (const NWSimDirHandle& d : s.handles) {
    if (d.used && d.server == server) ++inUse;
  }
  if (inUse >= server->dirHandles) return NO_MORE_DIRECTORY_HANDLES;
  // Takes the lowest free slot, so a released number is soon used again. The table is shared by
  // all servers: at most 255 handles are open at once even when each server's own limit would
  // allow more.
  for (int h = 1; h < 256; ++h) {
    if (!s.handles[h].used) {
      s.handles[h] = NWSimDirHandle{true, conn, server, volume, folder, newNameSpace};
      *newDirHandle = static_cast<NWDIR_HANDLE>(h);
      return 0;
    }
  }
  return NO_MORE_DIRECTORY_HANDLES;
}

NWCCODE NWScanNSEntryInfo(NWCONN_HANDLE conn, NWDIR_HANDLE dirHandle, uint8_t nameSpace, uint16_t searchAttr,
                          SEARCH_SEQUENCE* sequence, const char* pattern, uint32_t, NW_ENTRY_INFO* entryInfo) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* server = nwsimConnection(s, conn);
  NWSimDirHandle* d = nwsimDirHandle(s, conn, dirHandle);
  // The handle is resolved before the call is entered because faults of this call are matched
  // against the folder's own name. A bad handle gives an empty subject and is reported further
  // down.
  const std::string subject = d != nullptr ? nwsimEntryName(*d->folder, d->nameSpace) : std::string();
  if (int32_t rc = nwsimEnter(s, server, "NWScanNSEntryInfo", subject)) return rc;
  if (server == nullptr) return INVALID_CONNECTION;
  if (sequence == nullptr || pattern == nullptr || entryInfo == nullptr) return INVALID_PARAMETER;
  if (d == nullptr) return BAD_DIRECTORY_HANDLE;
  if (std::strcmp(pattern, "*") != 0) return INVALID_PARAMETER;
  if (!d->volume->hasNameSpace(nameSpace)) return INVALID_NAME_SPACE;
  // One scan returns either files or folders. A caller that wants both runs two scans, each with a
  // fresh sequence.
  const bool folders = (searchAttr & FA_DIRECTORY) != 0;
  // The sequence is an index into the folder's entry list, and the start mark 0xFFFFFFFF is turned
  // into index 0.
  size_t at = sequence->sequence == 0xFFFFFFFFu ? 0 : static_cast<size_t>(sequence->sequence);
  const std::vector<NWSimEntry>& list = d->folder->entries;
  for (; at < list.size(); ++at) {
    const NWSimEntry& e = list[at];
    // Skipped entries still take up positions. With the entries file A, folder B, file C, a file
    // scan answers A and sets the sequence to 1, then passes B, answers C and sets it to 3, and
    // the third call finds the end.
    if (e.isFolder != folders) continue;
    if ((e.attributes & A_HIDDEN) != 0 && (searchAttr & FA_HIDDEN) == 0) continue;
    if ((e.attributes & A_SYSTEM) != 0 && (searchAttr & FA_SYSTEM) == 0) continue;
    const std::string& name = nwsimEntryName(e, nameSpace);
    // Limits a name to 255 bytes, which is also the most the 8-bit `nameLength` can hold. The
    // sequence is not moved, so repeating the call meets the same entry.
    if (name.size() >= static_cast<size_t>(kNWMaxNameBytes)) return ERR_INSUFFICIENT_BUFFER;
    // Clears the fields that are not set below and the space behind the name.
    std::memset(entryInfo, 0, sizeof *entryInfo);
    entryInfo->spaceAlloc = e.space;
    entryInfo->attributes = e.attributes;
    entryInfo->dataStreamSize = e.size;
    entryInfo->totalStreamSize = e.size;
    entryInfo->numberOfStreams = 1;
    entryInfo->creationDateAndTime = e.created;
    entryInfo->creatorID = e.creator;
    entryInfo->modifyDateAndTime = e.modified;
    entryInfo->modifierID = e.modifier;
    entryInfo->lastAccessDate = e.accessed;
    entryInfo->archiveDateAndTime = e.archived;
    entryInfo->archiverID = e.archiver;
    entryInfo->inheritedRightsMask = e.irf;
    entryInfo->dirEntNum = static_cast<uint32_t>(at);
    entryInfo->DosDirNum = static_cast<uint32_t>(at);
    entryInfo->volNumber = d->volume->number;
    entryInfo->NSCreator = e.nameSpace;
    entryInfo->nameLength = static_cast<uint8_t>(name.size());
    std::memcpy(entryInfo->entryName, name.data(), name.size());
    sequence->volume = d->volume->number;
    // Points behind the entry just answered, so the next call resumes there.
    sequence->sequence = static_cast<uint32_t>(at + 1);
    return 0;
  }
  // Parks the sequence at the end, so further calls answer NO_FILES_FOUND again.
  sequence->sequence = static_cast<uint32_t>(list.size());
  return NO_FILES_FOUND;
}

NWCCODE NWDeallocateDirectoryHandle(NWCONN_HANDLE conn, NWDIR_HANDLE dirHandle) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  ++s.calls["NWDeallocateDirectoryHandle"];
  // A handle is released through the connection that made it. As with closing a connection, no
  // faults are asked.
  NWSimDirHandle* d = nwsimDirHandle(s, conn, dirHandle);
  if (d == nullptr) return BAD_DIRECTORY_HANDLE;
  *d = NWSimDirHandle{};
  return 0;
}

NWCCODE NWIntScanForTrustees(NWCONN_HANDLE conn, NWDIR_HANDLE dirHandle, const char* path, uint32_t* iterHandle,
                             uint16_t* numOfEntries, NWET_INFO* entryTrusteeInfo, uint32_t) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* server = nwsimConnection(s, conn);
  NWSimDirHandle* d = nwsimDirHandle(s, conn, dirHandle);
  const std::string subject = d != nullptr ? nwsimEntryName(*d->folder, d->nameSpace) : std::string();
  if (int32_t rc = nwsimEnter(s, server, "NWIntScanForTrustees", subject)) return rc;
  if (server == nullptr) return INVALID_CONNECTION;
  if (iterHandle == nullptr || numOfEntries == nullptr || entryTrusteeInfo == nullptr) return INVALID_PARAMETER;
  if (d == nullptr) return BAD_DIRECTORY_HANDLE;
  NWSimEntry* folder = d->folder;
  // A path is optional and is matched in the name space stored with the handle; without one the
  // handle's own folder is used.
  if (path != nullptr && path[0] != 0) {
    folder = nwsimWalk(folder, path, d->nameSpace);
    if (folder == nullptr) return INVALID_PATH;
  }
  // The iteration value counts replies, not trustees. A folder with 45 trustees answers 20, 20 and
  // 5 for the values 0, 1 and 2, and at 3 the start of 60 lies past the end.
  const size_t first = static_cast<size_t>(*iterHandle) * kNWTrusteesPerRecord;
  // A folder without trustees answers this on the first call already, so callers must read it as
  // the end and not as a failure.
  if (first >= folder->trustees.size()) return INVALID_PATH;
  // Leaves the unused slots of a short last reply with the identifier 0, the mark of an empty
  // slot.
  std::memset(entryTrusteeInfo, 0, sizeof *entryTrusteeInfo);
  const size_t n = std::min<size_t>(kNWTrusteesPerRecord, folder->trustees.size() - first);
  for (size_t i = 0; i < n; ++i) {
    entryTrusteeInfo->trusteeList[i].objectID = folder->trustees[first + i].id;
    entryTrusteeInfo->trusteeList[i].objectRights = folder->trustees[first + i].rights;
  }
  *numOfEntries = static_cast<uint16_t>(n);
  // Moved on only after a filled reply, so a call that failed can be repeated with the same value.
  ++*iterHandle;
  return 0;
}

NWCCODE NWGetDirSpaceLimitList2(NWCONN_HANDLE conn, NWDIR_HANDLE dirHandle, NW_LIMIT_LIST* limits) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* server = nwsimConnection(s, conn);
  NWSimDirHandle* d = nwsimDirHandle(s, conn, dirHandle);
  // As in the entry scan, the folder's own name is what a fault is matched against.
  const std::string subject = d != nullptr ? nwsimEntryName(*d->folder, d->nameSpace) : std::string();
  if (int32_t rc = nwsimEnter(s, server, "NWGetDirSpaceLimitList2", subject)) return rc;
  if (server == nullptr) return INVALID_CONNECTION;
  if (limits == nullptr) return INVALID_PARAMETER;
  if (d == nullptr) return BAD_DIRECTORY_HANDLE;
  // Levels beyond `numEntries` stay zero. A folder without limits is a success with a count of 0.
  std::memset(limits, 0, sizeof *limits);
  limits->numEntries = static_cast<uint8_t>(d->folder->limits.size());
  std::copy(d->folder->limits.begin(), d->folder->limits.end(), limits->list);
  return 0;
}

void NWUnpackDateTime(uint32_t dateTime, NW_DATE* date, NW_TIME* time) {
  if (date != nullptr) NWUnpackDate(static_cast<uint16_t>(dateTime >> 16), date);
  if (time != nullptr) {
    // The time is in the low half. 0x6B4F holds 13 in the upper five bits, 26 in the middle six
    // and 15 in the lower five, which is 13:26:30. Seconds are stored halved, so the result is an
    // even number.
    const uint16_t t = static_cast<uint16_t>(dateTime & 0xFFFF);
    time->hours = static_cast<uint8_t>(t >> 11);
    time->minutes = static_cast<uint8_t>((t >> 5) & 0x3F);
    time->seconds = static_cast<uint8_t>((t & 0x1F) * 2);
  }
}

void NWUnpackDate(uint16_t date, NW_DATE* out) {
  if (out == nullptr) return;
  // 0x2EB1 holds 23, 5 and 17, which is 17 May 2003. The value 0, used for "never", comes out as
  // year 1980 with month 0 and day 0, so callers test for 0 before unpacking.
  out->year = static_cast<uint16_t>((date >> 9) + 1980);
  out->month = static_cast<uint8_t>((date >> 5) & 0x0F);
  out->day = static_cast<uint8_t>(date & 0x1F);
}

// ---- Controls -----------------------------------------------------------------------------------

void NWSim_SetFixtureFolder(const char* folder) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  s.folder = folder != nullptr ? folder : "";
  // Null and the empty text both hand the choice back to the environment. Servers already loaded
  // stay as they are until NWSim_Reset, even if they came from another folder.
  s.folderSet = !s.folder.empty();
}

void NWSim_Reset() {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  // Buffers the caller has not freed are deleted too, so buffer pointers from before the reset
  // must not be used again.
  for (NWSim_Buffer* b : s.buffers) delete b;
  s.buffers.clear();
  s.connections.clear();
  s.contexts.clear();
  s.iterations.clear();
  for (NWSimDirHandle& d : s.handles) d = NWSimDirHandle{};
  // Comes after the connections, contexts, iterations, handles and buffers are gone, as those
  // point into the servers destroyed here.
  s.servers.clear();
  s.faultHits.clear();
  s.calls.clear();
  s.lastError.clear();
  // Called with the library's lock held; it takes the workstation's lock, which is the order used
  // throughout. The fixture folder is left as it was set.
  NWSim_ResetWorkstation();
}

int32_t NWSim_CheckFixture(const char* path) {
  NWSimState& s = nwsimState();
  std::string error;
  // Loaded before the lock is taken, so other calls are not held up by the parsing. The result is
  // thrown away at the end and does not join the loaded servers.
  std::unique_ptr<NWSimServer> server = NWSim_LoadFixture(path != nullptr ? path : "", error);
  NWSimGuard guard(s.lock);
  // Overwritten after success as well, so the text then describes this check and not an older
  // failure.
  s.lastError = error;
  return server ? 0 : SERVER_UNKNOWN;
}

int32_t NWSim_CheckFixtureText(const char* text, size_t size) {
  NWSimState& s = nwsimState();
  std::string error;
  // For a null text the size is ignored and an empty text is checked.
  std::unique_ptr<NWSimServer> server = NWSim_LoadFixtureText(std::string(text != nullptr ? text : "", text != nullptr ? size : 0), "<text>", error);
  NWSimGuard guard(s.lock);
  s.lastError = error;
  return server ? 0 : SERVER_UNKNOWN;
}

const char* NWSim_LastError() {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  // The text lives in the state until the next load: callers copy it before the next call.
  return s.lastError.c_str();
}

int NWSim_OpenConnections() {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  return static_cast<int>(s.connections.size());
}

int NWSim_OpenContexts() {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  return static_cast<int>(s.contexts.size());
}

int NWSim_OpenBuffers() {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  return static_cast<int>(s.buffers.size());
}

int NWSim_OpenDirHandles() {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  int n = 0;
  // Counts over all connections and servers.
  for (const NWSimDirHandle& d : s.handles) n += d.used ? 1 : 0;
  return n;
}

int NWSim_OpenIterations() {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  // Counts the remainders of NWDSRead; those of the listing calls are kept in the workstation
  // state and do not show here.
  return static_cast<int>(s.iterations.size());
}

int NWSim_FaultHits(const char* call) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  // Looked up with find, so asking about a call that never happened adds no entry.
  auto it = s.faultHits.find(call != nullptr ? call : "");
  return it == s.faultHits.end() ? 0 : it->second;
}

int NWSim_CallCount(const char* call) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  auto it = s.calls.find(call != nullptr ? call : "");
  return it == s.calls.end() ? 0 : it->second;
}

// ---- Volumes the client declares ------------------------------------------------------------------

namespace {

bool nwsimDeclaredUnc(NWSimState& s, const std::string& path, std::string& server, std::string& volume) {
  if (path.size() < 3 || (path[0] != '\\' && path[0] != '/') || (path[1] != '\\' && path[1] != '/')) return false;
  const size_t serverEnd = path.find_first_of("\\/", 2);
  // "\\FS1\SYS\PUBLIC" has its server end at 5 and its volume end at 9, giving "FS1" and "SYS". A
  // path with a server alone, or with an empty server part, is refused here.
  if (serverEnd == std::string::npos || serverEnd == 2) return false;
  const size_t volumeEnd = path.find_first_of("\\/", serverEnd + 1);
  const std::string serverName = path.substr(2, serverEnd - 2);
  const std::string volumeName = path.substr(serverEnd + 1, volumeEnd == std::string::npos ? std::string::npos
                                                                                         : volumeEnd - serverEnd - 1);
  if (volumeName.empty()) return false;
  NWSimServer* found = nwsimServer(s, serverName);
  if (found == nullptr) return false;
  for (const auto& v : found->volumes) {
    if (nwsimEqualNoCase(v->name, volumeName)) {
      // Both names come out in the fixture's spelling, whatever case the path used.
      server = found->name;
      volume = v->name;
      return true;
    }
  }
  return false;
}

bool nwsimUnderFolder(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  // The match must end at a folder border: "/mnt/sys" covers "/mnt/sys" and "/mnt/sys/a" but not
  // "/mnt/system". The root folder is a case of its own, since its slash is already part of the
  // match. Unlike volume names, these paths are compared with case.
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

bool nwsimDeclaredLocal(NWSimState& s, const std::string& path, std::string& server, std::string& volume) {
  if (path.empty() || path[0] != '/') return false;
  const std::string folder = nwsimFixtureFolder(s);
  std::error_code error;
  // With the error_code form, a missing or unreadable folder ends the loop without an exception.
  std::filesystem::directory_iterator it(folder, error);
  int looked = 0;
  for (; !error && it != std::filesystem::directory_iterator() && looked < kNWSimMaxFixtureFiles; it.increment(error)) {
    const std::filesystem::path& file = it->path();
    if (file.extension() != ".json") continue;
    // A fixture that fails to load counts towards the limit as well.
    ++looked;
    // Loads the fixtures one after another until a volume matches, and keeps them loaded.
    // Directory order is not defined, so when two volumes map the same folder either may be
    // answered.
    NWSimServer* found = nwsimServer(s, file.stem().string());
    if (found == nullptr) continue;
    for (const auto& v : found->volumes) {
      if (nwsimUnderFolder(path, v->mapped)) {
        server = found->name;
        volume = v->name;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int NWSim_DeclaredVolume(const char* path, char* server, char* volume) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  ++s.calls["NWSim_DeclaredVolume"];
  // Without a fixture folder named the client declares nothing (no stray files are read).
  if (path == nullptr || nwsimFixtureFolder(s).empty()) return 0;
  const std::string text = path;
  std::string serverName, volumeName;
  // The network form is tried first. A path such as "//FS1/SYS" also begins with a slash, so if no
  // server matches it goes on to the local test.
  if (!nwsimDeclaredUnc(s, text, serverName, volumeName) && !nwsimDeclaredLocal(s, text, serverName, volumeName))
    return 0;
  if (server != nullptr && nwsimCopyOut(serverName, server, kNWMaxDNBytes) != 0) return 0;
  if (volume != nullptr && nwsimCopyOut(volumeName, volume, kNWMaxDNBytes) != 0) return 0;
  return 1;
}

// ---- The workstation, listings and loaded modules (the remote scanner's calls) -----------------
// Kept apart from the scanner's state under a lock of its own, taken after the library's lock.

namespace {

struct NWSimInjected {
  int32_t result = 0;
  // Calls left to answer; -1 answers without end.
  int times = -1;
};

// State that belongs to the workstation and not to a server. Code that holds the library's lock
// may take this one, but not the other way round, or two threads could wait for each other.
struct NWSimWorkstation {
  std::mutex lock;
  std::string primary;
  bool primarySet = false;  //!< NWSim_SetPrimaryServer was called: NWSIM_PRIMARY is not read
  // Used from 1 to 26, the drive numbers callers pass; slot 0 stays unused. An empty text is an
  // unmapped drive.
  std::string drives[27];
  std::map<std::string, NWSimInjected> injected;
  // Grows only until a reset, so a reference keeps meaning the same server.
  std::vector<std::string> refs;                          //!< connection reference - 1 -> server
  std::map<int32_t, std::vector<std::string>> listRest;  //!< listing iterations
  // Separate from the read iterations: a listing handle and a read handle may have the same
  // number, as each is looked up in its own map.
  int32_t nextList = 1;
};

NWSimWorkstation& nwsimWs() {
  static NWSimWorkstation* ws = new NWSimWorkstation();  // lives to the end of the process
  return *ws;
}

// Takes the workstation's lock itself, so it must not be called with that lock held; the mutex is
// not recursive.
std::string nwsimPrimaryName() {
  NWSimWorkstation& ws = nwsimWs();
  NWSimGuard guard(ws.lock);
  // The user's setting names the server the workstation is logged in to; none is logged in
  // without it.
  if (ws.primarySet) return ws.primary;
  const char* env = std::getenv("NWSIM_PRIMARY");
  return env != nullptr ? env : "";
}

//! The injected result of `call` (0: none), counting the call.
int32_t nwsimWsInjected(NWSimState& s, const char* call) {
  ++s.calls[call];
  NWSimWorkstation& ws = nwsimWs();
  NWSimGuard guard(ws.lock);
  auto it = ws.injected.find(call);
  if (it == ws.injected.end()) return 0;
  const int32_t rc = it->second.result;
  // Positive counts run down and the entry goes when they reach 0; -1 is left alone. The result
  // was copied before, because the erase destroys it.
  if (it->second.times > 0 && --it->second.times == 0) ws.injected.erase(it);
  return rc;
}

//! Injected first, then the server's fixture faults (counted once).
int32_t nwsimWsEnter(NWSimState& s, NWSimServer* server, const char* call, const std::string& subject) {
  if (int32_t rc = nwsimWsInjected(s, call)) return rc;
  // nwsimWsInjected has counted the call and nwsimEnter will count it again; taking one off here
  // keeps the total at one.
  --s.calls[call];
  return nwsimEnter(s, server, call, subject);
}

// An object counts as a container if one of its "Object Class" values is in the list. The
// attribute's name is compared exactly, its values ignoring case.
bool nwsimIsContainer(const NWSimObject& o) {
  static const char* const kContainers[] = {"Organization", "Organizational Unit", "Country", "Locality", "Tree Root", "domain"};
  for (const NWSimAttr& a : o.attrs) {
    if (a.name != "Object Class") continue;
    for (const NWSimValue& v : a.values)
      for (const char* c : kContainers)
        if (nwsimEqualNoCase(v.text, c)) return true;
  }
  return false;
}

// Every class value of the object is looked at, so an object whose fixture also lists a base class
// is found under that class too.
bool nwsimHasClass(const NWSimObject& o, const std::string& cls) {
  for (const NWSimAttr& a : o.attrs) {
    if (a.name != "Object Class") continue;
    for (const NWSimValue& v : a.values)
      if (nwsimEqualNoCase(v.text, cls)) return true;
  }
  return false;
}

//! The full names of the objects directly below `base` ("[Root]": the top) that `want` accepts.
template <class Want>
std::vector<std::string> nwsimChildren(const NWSimServer& server, const std::string& base, Want want) {
  std::vector<std::string> out;
  const bool top = nwsimIsRootContext(base);
  const std::string suffix = "." + NWSim_Lower(base);
  for (const NWSimObject& o : server.objects) {
    const std::string lower = NWSim_Lower(o.name);
    std::string leaf;
    if (top) {
      // At the top, a direct child is a name without a dot. Bracketed names are not part of the
      // tree and are left out.
      if (lower.find('.') != std::string::npos || lower.empty() || lower[0] == '[') continue;
      leaf = o.name;
    } else {
      if (lower.size() <= suffix.size() || lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      leaf = o.name.substr(0, o.name.size() - suffix.size());
      // A leaf with a dot lies deeper. Below "ACME", "SALES.ACME" has the leaf "SALES" and is
      // taken, while "ADMIN.SALES.ACME" leaves "ADMIN.SALES" and is passed over.
      if (leaf.find('.') != std::string::npos) continue;
    }
    // `want` sees the leaf so it can test a name pattern, but the full name is what is collected.
    if (want(o, leaf)) out.push_back(o.name);
  }
  return out;
}

//! Fills a listing reply from `names` (given-out form), the rest under a new iteration.
NWDSCCODE nwsimFillListing(NWSimState& s, const NWSimServer& server, std::vector<std::string> names, int32_t* iterationHandle,
                           NWSim_Buffer* b) {
  // Clears what an earlier use left, so no old attributes or definitions stay beside the listing.
  // The buffer's size is kept as the limit.
  b->names.clear();
  b->attrs.clear();
  b->defs.clear();
  b->isReply = true;
  b->operation = DSV_LIST;
  b->attrCursor = 0;
  size_t used = 0, taken = 0;
  while (taken < names.size()) {
    const size_t bytes = names[taken].size() + 1 + 4;
    // The first name goes in even if it is too large, so a listing comes to an end. With a size of
    // 20 and names of 5 characters, each takes 5+1+4 = 10 and two fit.
    if (used + bytes > b->size && taken > 0) break;
    if (server.valuesPerReply > 0 && taken >= static_cast<size_t>(server.valuesPerReply)) break;
    used += bytes;
    ++taken;
  }
  b->names.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(taken));
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(taken));
  (void)s;
  if (names.empty()) {
    *iterationHandle = NO_MORE_ITERATIONS;
    return 0;
  }
  NWSimWorkstation& ws = nwsimWs();
  NWSimGuard guard(ws.lock);
  const int32_t handle = ws.nextList++;
  // The names are stored in their finished form, so later replies keep the name form of the first
  // call even if the context changes in between.
  ws.listRest[handle] = std::move(names);
  *iterationHandle = handle;
  return 0;
}

//! A later call of a listing: the rest kept under the handle.
NWDSCCODE nwsimContinueListing(NWSimState& s, const NWSimServer& server, int32_t* iterationHandle, NWSim_Buffer* b) {
  std::vector<std::string> rest;
  {
    // The inner block releases the workstation's lock before nwsimFillListing, which takes the
    // same lock when names are still left over.
    NWSimWorkstation& ws = nwsimWs();
    NWSimGuard guard(ws.lock);
    auto it = ws.listRest.find(*iterationHandle);
    if (it == ws.listRest.end()) return ERR_INVALID_HANDLE;
    rest = std::move(it->second);
    // The handle is used up; a further remainder gets a new one.
    ws.listRest.erase(it);
  }
  return nwsimFillListing(s, server, std::move(rest), iterationHandle, b);
}

NWDSCCODE nwsimListing(const char* call, NWDSContextHandle ctx, const char* object, const char* className,
                       const char* subordinate, int32_t* iterationHandle, pBuf_T buffer) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimContext* c = nwsimContext(s, ctx);
  // Unlike in NWDSRead, faults are matched against the object name as the caller wrote it, not its
  // full form.
  const std::string subject = object != nullptr ? object : "";
  if (int32_t rc = nwsimWsEnter(s, c != nullptr ? c->server : nullptr, call, subject)) return rc;
  if (c == nullptr) return ERR_BAD_CONTEXT;
  if (object == nullptr || iterationHandle == nullptr) return INVALID_PARAMETER;
  if (!nwsimBuffer(s, buffer)) return ERR_INVALID_HANDLE;
  if (c->server == nullptr) return ERR_TRANSPORT_FAILURE;
  // A continued listing uses the stored remainder alone; the object, class and name filter passed
  // with it have no effect.
  if (*iterationHandle != NO_MORE_ITERATIONS) return nwsimContinueListing(s, *c->server, iterationHandle, buffer);
  // An empty object stands for the name context itself. The dot put before it marks it as full;
  // without it nwsimFullName would add the context a second time.
  const std::string base = subject.empty() ? nwsimFullName(*c, c->nameContext.empty() ? "[Root]" : "." + c->nameContext)
                                           : nwsimFullName(*c, subject);
  const bool top = nwsimIsRootContext(base);
  // The root has no object of its own to look up; any other base must exist in the fixture.
  if (!top && c->server->byName.count(NWSim_Lower(base)) == 0) return ERR_NO_SUCH_ENTRY;
  std::vector<std::string> full;
  if (className == nullptr) {
    full = nwsimChildren(*c->server, top ? "[Root]" : base, [](const NWSimObject& o, const std::string&) { return nwsimIsContainer(o); });
    // Having no containers below is an error for this listing, whereas a listing by class that
    // finds nothing succeeds with an empty reply.
    if (full.empty()) return ERR_NO_SUCH_ENTRY;
  } else {
    const std::string cls = className, sub = subordinate != nullptr ? subordinate : "*";
    full = nwsimChildren(*c->server, top ? "[Root]" : base, [&](const NWSimObject& o, const std::string& leaf) {
      return nwsimHasClass(o, cls) && (sub == "*" || nwsimEqualNoCase(sub, leaf));
    });
  }
  // Searching used full names; here they are turned into the form the context asks for, before
  // sizes are counted.
  for (std::string& n : full) n = nwsimOutName(c->flags, c->nameContext, n);
  return nwsimFillListing(s, *c->server, std::move(full), iterationHandle, buffer);
}

const NWSimNlm* nwsimNlm(const NWSimServer& server, uint32_t number) {
  for (const NWSimNlm& n : server.nlms)
    if (n.number == number) return &n;
  return nullptr;
}

}  // namespace

NWCCODE NWCCGetPrimConnRef(uint32_t* connRef) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  if (int32_t rc = nwsimWsInjected(s, "NWCCGetPrimConnRef")) return rc;
  if (connRef == nullptr) return INVALID_PARAMETER;
  // Read before the workstation's lock is taken below, because nwsimPrimaryName takes that lock
  // itself.
  const std::string primary = nwsimPrimaryName();
  if (primary.empty()) return INVALID_CONNECTION;
  NWSimWorkstation& ws = nwsimWs();
  NWSimGuard wsGuard(ws.lock);
  // The same server gets the same reference again. A reference is the position plus one, so 0 does
  // not stand for a server.
  for (size_t i = 0; i < ws.refs.size(); ++i) {
    if (nwsimEqualNoCase(ws.refs[i], primary)) {
      *connRef = static_cast<uint32_t>(i + 1);
      return 0;
    }
  }
  // The name is stored without checking that it has a fixture; that shows when NWCCOpenConnByRef
  // opens it.
  ws.refs.push_back(primary);
  *connRef = static_cast<uint32_t>(ws.refs.size());
  return 0;
}

NWCCODE NWCCOpenConnByRef(uint32_t connRef, uint32_t, uint32_t, NWCONN_HANDLE* conn) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  std::string name;
  {
    // The name is copied out and the lock released here, since nwsimWsEnter below takes the
    // workstation's lock again.
    NWSimWorkstation& ws = nwsimWs();
    NWSimGuard wsGuard(ws.lock);
    if (connRef >= 1 && connRef <= ws.refs.size()) name = ws.refs[connRef - 1];
  }
  NWSimServer* server = name.empty() ? nullptr : nwsimServer(s, name);
  if (int32_t rc = nwsimWsEnter(s, server, "NWCCOpenConnByRef", name)) return rc;
  if (conn == nullptr) return INVALID_PARAMETER;
  // A reference that was not given out differs from a known server without a fixture, which
  // answers SERVER_UNKNOWN below.
  if (name.empty()) return INVALID_CONNECTION;
  if (server == nullptr) return SERVER_UNKNOWN;
  // Numbers come from the same counter as connections opened by name, so both kinds work with the
  // same calls and are closed the same way.
  const NWCONN_HANDLE handle = s.nextConnection++;
  s.connections[handle] = server;
  *conn = handle;
  return 0;
}

NWDSCCODE NWDSListContainers(NWDSContextHandle ctx, const char* object, int32_t* iterationHandle, pBuf_T subordinates) {
  // The null class name is what selects containers in nwsimListing.
  return nwsimListing("NWDSListContainers", ctx, object, nullptr, nullptr, iterationHandle, subordinates);
}

NWDSCCODE NWDSListByClassAndName(NWDSContextHandle ctx, const char* object, const char* className,
                                 const char* subordinateName, int32_t* iterationHandle, pBuf_T subordinates) {
  // Must be refused here: passed on, a null class would turn this into a container listing. The
  // call is not counted in that case.
  if (className == nullptr) return INVALID_PARAMETER;
  return nwsimListing("NWDSListByClassAndName", ctx, object, className, subordinateName, iterationHandle, subordinates);
}

NWDSCCODE NWDSGetObjectCount(NWDSContextHandle ctx, pBuf_T buffer, uint32_t* count) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimContext* c = nwsimContext(s, ctx);
  if (int32_t rc = nwsimWsEnter(s, c != nullptr ? c->server : nullptr, "NWDSGetObjectCount", "")) return rc;
  if (c == nullptr) return ERR_BAD_CONTEXT;
  if (!nwsimBuffer(s, buffer)) return ERR_INVALID_HANDLE;
  if (count == nullptr) return INVALID_PARAMETER;
  // Attribute and definition replies are refused; the count answered is the number of names in
  // this reply, not in the whole listing.
  if (!buffer->isReply || buffer->operation != DSV_LIST) return ERR_BAD_VERB;
  *count = static_cast<uint32_t>(buffer->names.size());
  return 0;
}

NWDSCCODE NWDSGetObjectName(NWDSContextHandle ctx, pBuf_T buffer, char* objectName, uint32_t* attrCount, void*) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimContext* c = nwsimContext(s, ctx);
  if (int32_t rc = nwsimWsEnter(s, c != nullptr ? c->server : nullptr, "NWDSGetObjectName", "")) return rc;
  if (c == nullptr) return ERR_BAD_CONTEXT;
  if (!nwsimBuffer(s, buffer)) return ERR_INVALID_HANDLE;
  if (!buffer->isReply || buffer->operation != DSV_LIST) return ERR_BAD_VERB;
  if (buffer->attrCursor >= buffer->names.size()) return ERR_BUFFER_EMPTY;
  // The cursor moves only after a successful copy, so a name that did not fit is answered again.
  if (int32_t rc = nwsimCopyOut(buffer->names[buffer->attrCursor], objectName, kNWMaxDNBytes)) return rc;
  ++buffer->attrCursor;
  if (attrCount != nullptr) *attrCount = 0;
  return 0;
}

NWDSCCODE NWDSScanForAvailableTrees(NWDSContextHandle ctx, NWCONN_HANDLE conn, const char* scanFilter, int32_t* scanIndex,
                                    char* treeName) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* server = nwsimConnection(s, conn);
  if (int32_t rc = nwsimWsEnter(s, server, "NWDSScanForAvailableTrees", scanFilter != nullptr ? scanFilter : "")) return rc;
  if (nwsimContext(s, ctx) == nullptr) return ERR_BAD_CONTEXT;
  if (server == nullptr) return INVALID_CONNECTION;
  if (scanFilter == nullptr || scanIndex == nullptr || treeName == nullptr) return INVALID_PARAMETER;
  const std::string filter = scanFilter;
  // The trees the connection learns of: the fixture's list, and a directory server's own tree
  // when the list does not name it.
  std::vector<std::string> trees = server->trees;
  if (server->ds) {
    const std::string own = nwsimTrimTree(server->tree);
    // A directory server without a tree name counts as listed, so no empty entry is added.
    bool listed = own.empty();
    for (const std::string& t : trees) listed = listed || nwsimEqualNoCase(nwsimTrimTree(t), own);
    // The server's own tree goes to the front and takes index 0, moving the fixture's list up by
    // one.
    if (!listed) trees.insert(trees.begin(), own);
  }
  // The index counts trees in the unfiltered list, so it stays valid if the filter changes between
  // calls. Counting in 64 bits keeps adding 1 to the largest index from overflowing.
  for (int64_t i = static_cast<int64_t>(*scanIndex) + 1; i < static_cast<int64_t>(trees.size()); ++i) {
    if (filter != "*" && !nwsimEqualNoCase(filter, trees[static_cast<size_t>(i)])) continue;
    // On a failed copy the index is not updated, so the scan stays before this tree.
    if (int32_t rc = nwsimCopyOut(trees[static_cast<size_t>(i)], treeName, kNWMaxTreeNameBytes)) return rc;
    *scanIndex = static_cast<int32_t>(i);
    return 0;
  }
  return NO_MORE_TREES;
}

NWCCODE NWCallsInit(void*, void*) {
  {
    // The block ends the lock before NWSim_ClientPresent, which takes it again for itself.
    NWSimState& s = nwsimState();
    NWSimGuard guard(s.lock);
    if (int32_t rc = nwsimWsInjected(s, "NWCallsInit")) return rc;
  }
  return NWSim_ClientPresent() != 0 ? 0 : SERVER_UNKNOWN;
}

NWCCODE NWGetVolumeName(NWCONN_HANDLE conn, uint16_t volNum, char* volName) {
  return nwsimOnConnection(conn, nwsimWsEnter, "NWGetVolumeName", std::to_string(volNum), [&](NWSimState&, NWSimServer* server) -> int32_t {
    if (volName == nullptr) return INVALID_PARAMETER;
    NWSimVolume* v = nwsimVolume(*server, volNum);
    if (v == nullptr) return VOLUME_DOES_NOT_EXIST;
    // A volume name of more than 16 bytes answers ERR_INSUFFICIENT_BUFFER.
    return nwsimCopyOut(v->name, volName, kNWMaxVolumeNameBytes);
  });
}

NWCCODE NWGetDriveStatus(uint16_t driveNum, uint16_t pathFormat, uint16_t* status, NWCONN_HANDLE* conn, char* rootPath,
                         char* relPath, char* fullPath) {
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  if (int32_t rc = nwsimWsInjected(s, "NWGetDriveStatus")) return rc;
  // The range check also guards the index into the drive table. `pathFormat` must be 0 to 3 but
  // does not change the form of the path.
  if (driveNum < 1 || driveNum > 26 || pathFormat > 3) return INVALID_PARAMETER;
  std::string root;
  {
    NWSimWorkstation& ws = nwsimWs();
    NWSimGuard wsGuard(ws.lock);
    root = ws.drives[driveNum];
  }
  if (root.empty()) return INVALID_PATH;
  if (status != nullptr) *status = 0x0004;  // a network drive
  // No connection is opened for the caller here, so there is none to close.
  if (conn != nullptr) *conn = 0;
  if (relPath != nullptr) relPath[0] = '\0';
  // The full path equals the root path and the relative part is empty. Status and the other
  // outputs are already written if a copy fails here.
  if (fullPath != nullptr && nwsimCopyOut(root, fullPath, kNWMaxDrivePathBytes) != 0) return ERR_INSUFFICIENT_BUFFER;
  return rootPath != nullptr ? nwsimCopyOut(root, rootPath, kNWMaxDrivePathBytes) : 0;
}

NWCCODE NWSMLoadNLM(NWCONN_HANDLE conn, const char* loadCommand) {
  return nwsimOnConnection(conn, nwsimWsEnter, "NWSMLoadNLM", loadCommand != nullptr ? loadCommand : "", [&](NWSimState&, NWSimServer*) -> int32_t {
    // Checks just that there is a command. The server's module list stays as the fixture gives it,
    // so a loaded module does not show up in NWGetNLMLoadedList.
    return loadCommand == nullptr || *loadCommand == '\0' ? INVALID_PARAMETER : 0;
  });
}

NWCCODE NWSMUnloadNLM(NWCONN_HANDLE conn, const char* nlmName) {
  return nwsimOnConnection(conn, nwsimWsEnter, "NWSMUnloadNLM", nlmName != nullptr ? nlmName : "", [&](NWSimState&, NWSimServer* server) -> int32_t {
    if (nlmName == nullptr) return INVALID_PARAMETER;
    // A module can be named by its file or by its own name. It is not removed from the list, so
    // unloading it twice succeeds both times.
    for (const NWSimNlm& n : server->nlms)
      if (nwsimEqualNoCase(n.file, nlmName) || nwsimEqualNoCase(n.name, nlmName)) return 0;
    return NO_FILES_FOUND;
  });
}

NWCCODE NWGetNLMLoadedList(NWCONN_HANDLE conn, uint32_t startNum, NWFSE_NLM_LOADED_LIST* list) {
  return nwsimOnConnection(conn, nwsimWsEnter, "NWGetNLMLoadedList", std::to_string(startNum), [&](NWSimState&, NWSimServer* server) -> int32_t {
    if (list == nullptr) return INVALID_PARAMETER;
    std::memset(list, 0, sizeof *list);
    const size_t total = server->nlms.size();
    list->numberNLMsLoaded = static_cast<uint32_t>(total);
    // `startNum` is a position in the list, not a module number. With 300 modules the starts 0,
    // 128 and 256 answer 128, 128 and 44 numbers; a start past the end succeeds with none, and the
    // total is filled in regardless.
    for (size_t i = startNum; i < total && list->NLMsInList < static_cast<uint32_t>(kNWMaxNLMBatch); ++i)
      list->NLMNums[list->NLMsInList++] = server->nlms[i].number;
    return 0;
  });
}

NWCCODE NWGetNLMInfo(NWCONN_HANDLE conn, uint32_t nlmNum, char* fileName, char* nlmName, char* text, NWFSE_NLM_INFO* info) {
  return nwsimOnConnection(conn, nwsimWsEnter, "NWGetNLMInfo", std::to_string(nlmNum), [&](NWSimState&, NWSimServer* server) -> int32_t {
    const NWSimNlm* n = nwsimNlm(*server, nlmNum);
    if (n == nullptr) return NO_FILES_FOUND;
    // The outputs are filled one after another, so texts written before one that does not fit stay
    // in the caller's buffers.
    if (fileName != nullptr) {
      if (int32_t rc = nwsimCopyOut(n->file, fileName, kNWMaxNLMNameBytes)) return rc;
    }
    if (nlmName != nullptr) {
      if (int32_t rc = nwsimCopyOut(n->name, nlmName, kNWMaxNLMNameBytes)) return rc;
    }
    if (text != nullptr) {
      if (int32_t rc = nwsimCopyOut(n->text, text, kNWMaxNLMNameBytes)) return rc;
    }
    if (info != nullptr) *info = NWFSE_NLM_INFO{n->number, n->major, n->minor, n->revision};
    return 0;
  });
}

void NWSim_SetPrimaryServer(const char* server) {
  NWSimWorkstation& ws = nwsimWs();
  NWSimGuard guard(ws.lock);
  ws.primary = server != nullptr ? server : "";
  // Set for an empty name as well: this means that nobody is logged in, and the environment is not
  // asked. Contexts created earlier keep their server.
  ws.primarySet = true;
}

void NWSim_MapDrive(int drive, const char* rootPath) {
  // Other drive numbers are ignored without an error.
  if (drive < 1 || drive > 26) return;
  NWSimWorkstation& ws = nwsimWs();
  NWSimGuard guard(ws.lock);
  ws.drives[drive] = rootPath != nullptr ? rootPath : "";
}

void NWSim_InjectResult(const char* call, int32_t result, int times) {
  if (call == nullptr) return;
  NWSimWorkstation& ws = nwsimWs();
  NWSimGuard guard(ws.lock);
  // 0 means "nothing injected" where the calls are entered, so a result of 0 takes an injection
  // back, as does a count of 0.
  if (result == 0 || times == 0) {
    ws.injected.erase(call);
    return;
  }
  // Replaces an earlier injection for the same call. The name is not checked, and it takes effect
  // just for calls that ask nwsimWsInjected, directly or through nwsimWsEnter.
  ws.injected[call] = NWSimInjected{result, times};
}

int NWSim_ClientPresent() {
  std::string folder;
  {
    // Locked only while the folder name is read; the file system is asked afterwards without
    // holding up other calls.
    NWSimState& s = nwsimState();
    NWSimGuard guard(s.lock);
    folder = nwsimFixtureFolder(s);
  }
  std::error_code ec;
  return !folder.empty() && std::filesystem::is_directory(folder, ec) ? 1 : 0;
}

int NWSim_IsVolumeRoot(const char* root) {
  if (root == nullptr) return 0;
  const std::string text = root;
  const size_t sep = text.find_first_of("/\\");
  const size_t colon = text.find(':');
  // In "FS1/SYS:PUBLIC" the separator is at 3 and the colon at 7, giving "FS1" and "SYS". An empty
  // server, an empty volume and a colon before the separator fail here; what follows the colon is
  // not looked at.
  if (sep == std::string::npos || sep == 0 || colon == std::string::npos || colon <= sep + 1) return 0;
  const std::string server = text.substr(0, sep), volume = text.substr(sep + 1, colon - sep - 1);
  // Rejects a second separator before the colon, as in "FS1/A/SYS:".
  if (volume.find_first_of("/\\") != std::string::npos) return 0;
  NWSimState& s = nwsimState();
  NWSimGuard guard(s.lock);
  NWSimServer* found = nwsimServer(s, server);
  if (found == nullptr) return 0;
  for (const auto& v : found->volumes)
    if (nwsimEqualNoCase(v->name, volume)) return 1;
  return 0;
}

void NWSim_ResetWorkstation() {
  NWSimWorkstation& ws = nwsimWs();
  NWSimGuard guard(ws.lock);
  ws.primary.clear();
  // From here on the environment names the primary server again.
  ws.primarySet = false;
  for (std::string& d : ws.drives) d.clear();
  ws.injected.clear();
  // References start again at 1, so one kept from before the reset may later name a different
  // server. Listing handles differ: their counter runs on, and an old one stays unknown.
  ws.refs.clear();
  ws.listRest.clear();
}
