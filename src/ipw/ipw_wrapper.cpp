// src/ipw/ipw_wrapper.cpp — the wrapper base, the member tables and their dispatch.
#include "src/ipw/ipw_wrapper.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "netkit/nk_host.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Builds script members for a netkit component from its description and runs them against the
// library. A table is built once per description; registration gives each member its table index
// as method number, and callMethod brings that index back to IPW_RunMember, which checks the
// arguments, converts them and calls the library. Property access takes the same path through the
// getter and setter bindings. Component events enter through one static sink and go on to virtual
// handlers. The rest supplies per-thread records for library threads and references that are
// dropped at process exit.
constexpr const char kIpwWrapperSource[] = "ipw_wrapper";

// Changes ASCII capitals only, by adding 32 ('A' 65 becomes 'a' 97), so the locale has no
// influence on the names in argument errors.
std::string lowerCase(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The order in which members are added fixes their indexes, and these are the method numbers
// callMethod receives. Inserting a member in the middle shifts the later ones, so the bindings
// take the index that add returns instead of counting for themselves.
IPW_MemberTable buildTable(const netkit::ComponentDescription& d) {
  IPW_MemberTable t;
  auto add = [&t](IPW_Member m) {
    m.checker = lowerCase(m.name);
    t.members.push_back(std::move(m));
    return static_cast<int>(t.members.size()) - 1;
  };
  // This must stay the first add, since seteventhandler is member 0. Its format here is
  // descriptive: IPW_RunMember hands the call over before its own argument check.
  add({"seteventhandler", "", "so", IPW_MemberKind::setEventHandler});
  for (int i = 0; i < d.methodCount; ++i) {
    const netkit::MethodInfo& m = d.methods[i];
    std::string format;
    bool data = false;
    // Each library parameter becomes one or two script arguments. The kinds 't', 'i' and a bytes
    // kind give "s" + "i" + "si" = "sisi": four script arguments for three library values. A null
    // params string means no arguments.
    for (const char* p = m.params; p != nullptr && *p != 0; ++p) {
      if (*p == 't') format += 's';
      else if (*p == 'i') format += 'i';
      else {
        format += "si";
        data = true;
      }
    }
    // A text answer takes precedence over a bytes parameter. Nothing is lost by that, because
    // IPW_RunMember converts arguments by params and not by this kind.
    IPW_MemberKind kind = m.answersText ? IPW_MemberKind::methodText : data ? IPW_MemberKind::methodData : IPW_MemberKind::methodCode;
    // Only the pointer to params is kept, so the description's strings must live as long as the
    // table, which is to the end of the process.
    add({m.name, "", format, kind, netkit::ValueKind::integer, m.id, m.params != nullptr ? m.params : ""});
  }
  t.lastErrorIndex = add({"GetLastErrorCode", "", "", IPW_MemberKind::lastErrorCode});
  // Binds the error code as a readable property too, though it is not among the description's
  // properties. It gets no setter.
  t.getters.emplace_back("LastErrorCode", t.lastErrorIndex);
  for (int i = 0; i < d.propertyCount; ++i) {
    const netkit::PropertyInfo& p = d.properties[i];
    // An indexed property takes its index as the leading argument, so "i" goes in front of both
    // formats: an indexed text setter ends up with "is".
    std::string prefix = p.indexed ? "i" : "";
    // A write-only property gets neither a Get member nor a getter binding, which is what makes
    // __getitem__ raise for it. Read-only properties lack the setter side in the same way.
    if (!p.writeOnly) {
      IPW_MemberKind kind = p.indexed ? IPW_MemberKind::getIndexed
                            : p.kind == netkit::ValueKind::text  ? IPW_MemberKind::getText
                            : p.kind == netkit::ValueKind::bytes ? IPW_MemberKind::getBinary
                            : p.kind == netkit::ValueKind::int64 ? IPW_MemberKind::getInt64
                                                                 : IPW_MemberKind::getInt;
      int at = add({std::string("Get") + p.name, "", prefix, kind, p.kind, p.id});
      t.getters.emplace_back(p.name, at);
    }
    if (!p.readOnly) {
      IPW_MemberKind kind;
      std::string format = prefix;
      if (p.kind == netkit::ValueKind::text) {
        kind = p.indexed ? IPW_MemberKind::setIndexedText : IPW_MemberKind::setText;
        format += "s";
      } else if (p.kind == netkit::ValueKind::bytes) {
        kind = p.indexed ? IPW_MemberKind::setIndexedBinary : IPW_MemberKind::setBinary;
        format += "si";
      } else if (p.kind == netkit::ValueKind::int64) {
        kind = IPW_MemberKind::setInt64;
        format += "i";
      } else {
        kind = p.indexed ? IPW_MemberKind::setIndexedInt : IPW_MemberKind::setInt;
        format += "i";
      }
      int at = add({std::string("Set") + p.name, "", format, kind, p.kind, p.id});
      t.setters.emplace_back(p.name, at);
    }
  }
  return t;
}

//! The bytes of a text argument and the length the script gave with them; ValueError when the
//! length is negative or beyond the text.
const char* bytesArgument(const AXO_Object& text, const AXO_Object& length, int* count) {
  // For a string object the limit is its stored byte length, which may include zero bytes; other
  // objects are measured up to the first zero. The negative test comes before the unsigned
  // compare, where -1 would turn into a huge number. A length of 0 passes, as does one equal to
  // the size.
  int64_t n = length.toInt();
  size_t have = text.is(kAxoStringType) ? static_cast<AXO_StringType*>(text.get())->byteLength()
                                        : std::char_traits<char>::length(text.cString());
  if (n < 0 || static_cast<uint64_t>(n) > have)
    AXO_Raise(kIpwWrapperSource, __LINE__, "ValueError", "length,size",
              "Length $length does not fit the $size bytes given", "Length %(length)s does not fit the %(size)s bytes given",
              {AXO_ErrorValue::ofNumber("length", n), AXO_ErrorValue::ofNumber("size", static_cast<int64_t>(have))});
  *count = static_cast<int>(n);
  // The pointer borrows the argument's own bytes, so the caller must keep that argument until the
  // library call is over.
  return text.cString();
}

void setText(AXO_Object& result, const char* text) {
  // A null text is the object model's AssertionError.
  AXO_String_Set(result, text);
}

// Shared by plain and indexed getters; the plain ones pass index 0. What the library's intptr_t
// means depends on kind: the number itself, or the address of a text, a byte block or an int64.
void answerGet(AXO_Object& result, const netkit::Library& lib, netkit::Handle h, netkit::ValueKind kind, int id, int index) {
  switch (kind) {
    case netkit::ValueKind::integer:
    case netkit::ValueKind::boolean:
      AXO_Int_Set(result, static_cast<int32_t>(lib.get(h, id, index, nullptr)));
      return;
    case netkit::ValueKind::int64: {
      intptr_t at = lib.get(h, id, index, nullptr);
      // A 64-bit value comes back by address, since intptr_t may be narrower than it. A null
      // address reads as 0.
      AXO_Int_Set64(result, at != 0 ? *reinterpret_cast<const int64_t*>(at) : 0);
      return;
    }
    case netkit::ValueKind::text:
      setText(result, reinterpret_cast<const char*>(lib.get(h, id, index, nullptr)));
      return;
    // Scripts get a list of three: 0, the data, and the length the library reported. Five bytes
    // answer [0, data, 5].
    case netkit::ValueKind::bytes: {
      int length = 0;
      const char* data = reinterpret_cast<const char*>(lib.get(h, id, index, &length));
      AXO_Object text;
      setText(text, data);
      AXO_List list;
      AXO_Object zero, len;
      AXO_Int_Set(zero, 0);
      AXO_Int_Set(len, length);
      list.append(zero);
      list.append(text);
      list.append(len);
      result = list.getObject();
      return;
    }
  }
}

void raiseProperty(const char* templ, const char* later, const AXO_Object& name) {
  std::string text;
  AXO_Object_AsString(name, text);
  AXO_Raise(kIpwWrapperSource, __LINE__, "RuntimeError", "propname", templ, later,
            {AXO_ErrorValue::ofText("propname", text.c_str())});
}
}  // namespace

// Tables are keyed by the description's address, so wrappers of one component class share a table.
// References handed out stay valid while other tables are added, because std::map does not move
// its nodes. The lock covers the build as well, so two threads cannot build the same table twice.
const IPW_MemberTable& IPW_MembersOf(const netkit::ComponentDescription& description) {
  static std::mutex lock;
  // Kept for the process's life: objects released at exit may still hold their table.
  static auto& tables = *new std::map<const netkit::ComponentDescription*, IPW_MemberTable>();
  std::lock_guard<std::mutex> guard(lock);
  auto it = tables.find(&description);
  if (it == tables.end()) it = tables.emplace(&description, buildTable(description)).first;
  return it->second;
}

// ---- IPW_Wrapper ------------------------------------------------------------------------------

IPW_Wrapper::IPW_Wrapper(const char* typeName) : AXO_ModuleType(typeName) {}

// The members go in reverse order: setters, getters, handlers (which refer into the Lua state),
// then the state.
IPW_Wrapper::~IPW_Wrapper() = default;

// The number stored is a member table index, later passed unchanged to callMethod.
void IPW_Wrapper::addGetter(const char* name, int32_t index) { m_getters.setInt(name, index); }
void IPW_Wrapper::addSetter(const char* name, int32_t index) { m_setters.setInt(name, index); }

// Attributes are looked at first and properties second. A name found in neither ends in the
// RuntimeError of __getitem__, so unknown attributes are reported as missing properties.
void IPW_Wrapper::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (m_attributes.hasKey(name)) {
    AXO_ModuleType::__getattr__(result, name, depth);
    return;
  }
  __getitem__(result, name);
}

void IPW_Wrapper::__getitem__(AXO_Object& result, const AXO_Object& key) {
  AXO_Object index = m_getters.get(key);
  if (index.isEmpty())
    raiseProperty("Property '$propname' not found, or is write only.", "Property '%(propname)s' not found, or is write only.", key);
  // The getter runs with no arguments. An indexed getter asks for "i" and so fails its argument
  // check here; scripts must call its Get method with an index.
  AXO_Tuple none;
  callMethod(result, index.toInt32(), none, AXO_Dictionary());
}

// Names with a setter go to the component and leave the attribute table alone. Other names become
// ordinary attributes, possibly over a method, and the flag makes the next IPW_RegisterMembers run
// put the methods back.
void IPW_Wrapper::__setattr__(const AXO_Object& name, const AXO_Object& value) {
  if (m_setters.hasKey(name)) {
    __setitem__(name, value);
    return;
  }
  // Set before the base call, so the next registration is repeated even if that call raises
  // halfway.
  m_attributesChanged = true;
  AXO_ModuleType::__setattr__(name, value);
}

void IPW_Wrapper::__delattr__(const AXO_Object& name) {
  m_attributesChanged = true;
  AXO_ModuleType::__delattr__(name);
}

void IPW_Wrapper::__delitem__(const AXO_Object& key) {
  m_attributesChanged = true;
  AXO_ModuleType::__delitem__(key);
}

void IPW_Wrapper::__setitem__(const AXO_Object& key, const AXO_Object& value) {
  AXO_Object index = m_setters.get(key);
  if (index.isEmpty())
    raiseProperty("Property '$propname' not found, or is read only.", "Property '%(propname)s' not found, or is read only.", key);
  AXO_Tuple one;
  // The setter gets exactly one argument. That suits plain text and number properties; a bytes
  // setter wants "si" and an indexed one an index, so both need their Set method.
  one.append(value);
  // The setter's result code is dropped here. A script that assigns a property learns of a library
  // failure through LastErrorCode.
  AXO_Object dropped;
  callMethod(dropped, index.toInt32(), one, AXO_Dictionary());
}

// Source has to be compiled under the empty event name before a handler in it can be named. The
// Lua state is made on the first call and kept, so later sources add to the same state.
void IPW_Wrapper::seteventhandler(const AXO_Tuple& args, AXO_Object& result) {
  AXO_Tuple_CheckArgs(args, "so", "seteventhandler");
  if (m_lua.isEmpty()) AXO_Lua::create(m_lua, true);
  auto* lua = static_cast<AXO_Lua*>(m_lua.get());
  AXO_Object event = args.get(0);
  AXO_Object value = args.get(1);
  if (event->equalsCString("")) {
    AXO_Tuple source;
    source.append(value);
    lua->compile(result, source);
    return;
  }
  AXO_Object found;
  // The handler is looked up now, so a misspelled name raises at this call and not when the event
  // arrives. Only a name that was found enters m_handlers.
  lua->__getitem__(found, value);
  if (found.isEmpty() || found.is(kAxoNoneType))
    AXO_Raise(kIpwWrapperSource, __LINE__, "IPW_MISSING_HANDLER", "", "Unable to locate the handler in the Lua code", nullptr);
  m_handlers.set(event, found);
}

// With api "Connect", code 301 and decode "timeout" the message reads "Connect [ErrorCode 301]
// timeout". A null decode is shown as empty text.
void IPW_Wrapper::RaiseLibraryError(const char* api, int code, const char* decode) {
  AXO_Raise(kIpwWrapperSource, __LINE__, "RuntimeError", "api,errcode,decode", "$api [ErrorCode $errcode] $decode",
            "%(api)s [ErrorCode %(errcode)s] %(decode)s",
            {AXO_ErrorValue::ofText("api", api), AXO_ErrorValue::ofNumber("errcode", code),
             AXO_ErrorValue::ofText("decode", decode != nullptr ? decode : "")});
}

// ---- IPW_Component ----------------------------------------------------------------------------

IPW_Component::IPW_Component(const netkit::Library& library) : m_library(&library) {
  // The sink is given this as an IPW_Component pointer, the exact type eventSink casts back to.
  // Derived parts do not exist yet, so an event raised during creation would reach the base
  // handlers that answer 0.
  m_handle = library.create(&IPW_Component::eventSink, this);
  // Throwing here skips this class's destructor, which is fine because there is no handle to
  // destroy.
  if (m_handle == nullptr) throw XPK_MemoryException(kIpwWrapperSource, __LINE__);
}

// A last resort only: by now derived overrides are gone. Classes whose events use their own
// members call destroyComponent in their own destructor.
IPW_Component::~IPW_Component() { destroyComponent(); }

void IPW_Component::destroyComponent() {
  netkit::Handle h = m_handle;
  // Cleared before the library call, so a nested or repeated call finds null and does nothing.
  // Events raised while the component is being destroyed see a null handle().
  m_handle = nullptr;
  if (h != nullptr) m_library->destroy(h);
}

int IPW_Component::genericEvent(int, int, void**, int*) { return 0; }
int IPW_Component::dispatchEvent(int, int, void**, int*) { return 0; }

int IPW_Component::eventSink(void* owner, int kind, int count, void** values, int* lengths) {
  auto* self = static_cast<IPW_Component*>(owner);
  // Kind 10001 arrives as generic event 1, while 10000 itself still goes to dispatchEvent.
  if (kind > 10000) return self->genericEvent(kind - 10000, count, values, lengths);
  return self->dispatchEvent(kind, count, values, lengths);
}

// ---- Plain members ----------------------------------------------------------------------------

void IPW_RegisterMembers(IPW_Wrapper& wrapper, const IPW_MemberTable& table) {
  // The interpreter registers on every assignment, and every run leaves the members as the first
  // made them: a method a script stored over or deleted is the method again. Until a script
  // changes the attribute table it already is so, and the run costs nothing. Scripts cannot
  // change the property bindings.
  if (wrapper.membersRegistered() && !wrapper.attributesChanged()) return;
  // Must be read before setMembersRegistered, which sets the very flag it tests.
  const bool first = !wrapper.membersRegistered();
  wrapper.setMembersRegistered();
  // The position in the table becomes the method number; IPW_RunMember depends on the two being
  // equal.
  for (size_t i = 0; i < table.members.size(); ++i) wrapper.registerMethod(table.members[i].name.c_str(), static_cast<int32_t>(i));
  if (!first) return;
  for (const auto& [name, index] : table.getters) wrapper.addGetter(name.c_str(), index);
  for (const auto& [name, index] : table.setters) wrapper.addSetter(name.c_str(), index);
}

void IPW_RunMember(IPW_Wrapper& wrapper, IPW_Component& component, const IPW_MemberTable& table, AXO_Object& result,
                   int32_t index, const AXO_Tuple& args) {
  // The cast folds both range checks into one: -1 becomes 4294967295 and fails the compare. An
  // index outside the table leaves result untouched.
  if (static_cast<uint32_t>(index) >= table.members.size()) return;
  const IPW_Member& m = table.members[static_cast<size_t>(index)];
  // Handled before the common check, since seteventhandler checks its own arguments and needs
  // neither library nor handle.
  if (m.kind == IPW_MemberKind::setEventHandler) {
    wrapper.seteventhandler(args, result);
    return;
  }
  // After this check the args.get calls below stay within the tuple, because the format was built
  // from the same description that drives them.
  AXO_Tuple_CheckArgs(args, m.format.c_str(), m.checker.c_str());
  const netkit::Library& lib = component.library();
  netkit::Handle h = component.handle();
  switch (m.kind) {
    case IPW_MemberKind::methodCode:
    case IPW_MemberKind::methodData:
    case IPW_MemberKind::methodText: {
      constexpr int kMax = 8;
      // One slot more than the largest argument count. The library leaves a text answer in the
      // slot behind the arguments, values[n], which is index 8 when all eight are used. Zeroing
      // makes that slot null until the library fills it.
      void* values[kMax + 1] = {};
      int lengths[kMax + 1] = {};
      int n = 0, arg = 0;
      // n counts library values and arg counts script arguments. They part at a bytes parameter,
      // which uses two arguments for one value plus its length. The pointers borrow from args, so
      // they hold only for this call.
      for (const char* p = m.params; *p != 0 && n < kMax; ++p, ++n) {
        AXO_Object a = args.get(arg++);
        if (*p == 't') values[n] = const_cast<char*>(a.cString());
        else if (*p == 'i') values[n] = reinterpret_cast<void*>(static_cast<intptr_t>(a.toInt32()));
        else values[n] = const_cast<char*>(bytesArgument(a, args.get(arg++), &lengths[n]));
      }
      int code = lib.doCall(h, m.libraryId, n, values, lengths);
      // A text method gives up its result code; the script has to ask GetLastErrorCode for it.
      if (m.kind == IPW_MemberKind::methodText) setText(result, static_cast<const char*>(values[n]));
      else AXO_Int_Set(result, code);
      return;
    }
    case IPW_MemberKind::lastErrorCode:
      AXO_Int_Set(result, lib.lastErrorCode(h));
      return;
    case IPW_MemberKind::getInt:
    case IPW_MemberKind::getText:
    case IPW_MemberKind::getInt64:
    case IPW_MemberKind::getBinary:
      answerGet(result, lib, h, m.value, m.libraryId, 0);
      return;
    case IPW_MemberKind::getIndexed:
      answerGet(result, lib, h, m.value, m.libraryId, args.get(0).toInt32());
      return;
    case IPW_MemberKind::setInt:
      AXO_Int_Set(result, lib.set(h, m.libraryId, 0, static_cast<intptr_t>(args.get(0).toInt32()), 0));
      return;
    case IPW_MemberKind::setInt64: {
      int64_t v = args.get(0).toInt();
      // The library gets the address of a local, so it has to read the number before set returns.
      AXO_Int_Set(result, lib.set(h, m.libraryId, 0, reinterpret_cast<intptr_t>(&v), 0));
      return;
    }
    case IPW_MemberKind::setText:
      AXO_Int_Set(result, lib.set(h, m.libraryId, 0, reinterpret_cast<intptr_t>(args.get(0).cString()), 0));
      return;
    case IPW_MemberKind::setBinary: {
      int n = 0;
      // The length is checked before the library is called, so a bad one raises ValueError and
      // leaves the property as it was.
      const char* data = bytesArgument(args.get(0), args.get(1), &n);
      AXO_Int_Set(result, lib.set(h, m.libraryId, 0, reinterpret_cast<intptr_t>(data), n));
      return;
    }
    case IPW_MemberKind::setIndexedText:
      AXO_Int_Set(result, lib.set(h, m.libraryId, args.get(0).toInt32(), reinterpret_cast<intptr_t>(args.get(1).cString()), 0));
      return;
    case IPW_MemberKind::setIndexedInt:
      AXO_Int_Set(result, lib.set(h, m.libraryId, args.get(0).toInt32(), static_cast<intptr_t>(args.get(1).toInt32()), 0));
      return;
    case IPW_MemberKind::setIndexedBinary: {
      int n = 0;
      const char* data = bytesArgument(args.get(1), args.get(2), &n);
      AXO_Int_Set(result, lib.set(h, m.libraryId, args.get(0).toInt32(), reinterpret_cast<intptr_t>(data), n));
      return;
    }
    case IPW_MemberKind::setEventHandler:
      return;
  }
}

// ---- Thread host ------------------------------------------------------------------------------

namespace {
// Carries what ipwThreadEnter made over to ipwThreadLeave, through netkit's untyped pointer.
struct IpwThreadToken {
  EPA_ThreadPassportImpl* passport;
  XPK_ThreadGlobal* record;
};

void* ipwThreadEnter(const char*) {
  auto* token = new IpwThreadToken{nullptr, nullptr};
  try {
    token->passport = new EPA_ThreadPassportImpl(nullptr, -1);
    // Gives the new thread a fresh script state before code on it can run a script.
    token->passport->resetScriptState();
  } catch (...) {
    // Without a passport the thread still gets its record.
    token->passport = nullptr;
  }
  // Made last because the record takes the passport, which may be null here.
  token->record = new XPK_ThreadGlobal(false, token->passport);
  return token;
}

// Takes the token ipwThreadEnter returned. A null passport needs no test, since deleting null does
// nothing.
void ipwThreadLeave(void* t) {
  auto* token = static_cast<IpwThreadToken*>(t);
  // As a managed thread ends: its script data, then its cached memory cells, then its record.
  delete token->passport;
  XPK_Memory_ReleaseThreadCache(true);
  delete token->record;
  delete token;
}

// The host is handed over by address, so it is a constant that lives as long as the process.
const netkit::ThreadHost kIpwThreadHost = {ipwThreadEnter, ipwThreadLeave};
}  // namespace

void IPW_InstallThreadHost() { netkit::setThreadHost(&kIpwThreadHost); }

// ---- Exit holders -----------------------------------------------------------------------------

namespace {
std::mutex g_exitLock;
// The vector is never deleted, so the exit handler can read it whatever the order in which static
// objects are destroyed.
std::vector<IPW_ExitHolder*>* g_exitHolders = nullptr;

void ipwReleaseAtExit() {
  std::vector<IPW_ExitHolder*> holders;
  {
    // The list is copied and the lock given up before the release calls, because release takes the
    // same non-recursive lock and would otherwise hang.
    std::lock_guard<std::mutex> guard(g_exitLock);
    if (g_exitHolders != nullptr) holders = *g_exitHolders;
  }
  for (IPW_ExitHolder* h : holders) h->release();
}
}  // namespace

IPW_ExitHolder::IPW_ExitHolder(const char* what) : m_what(what) {}

// The list keeps a plain pointer to this holder, so a holder must live until process exit, as a
// static object does. Later calls only replace the value.
void IPW_ExitHolder::set(const AXO_Object& value) {
  std::lock_guard<std::mutex> guard(g_exitLock);
  if (!m_registered) {
    if (g_exitHolders == nullptr) {
      g_exitHolders = new std::vector<IPW_ExitHolder*>();
      // Registered once, with the first holder. Since that holder was constructed earlier, C++
      // runs this handler before the holder's destructor.
      std::atexit(ipwReleaseAtExit);
    }
    g_exitHolders->push_back(this);
    m_registered = true;
  }
  m_value = value;
}

// Answers a reference of its own, so the object stays alive for the caller even if release runs
// right after.
AXO_Object IPW_ExitHolder::get() {
  std::lock_guard<std::mutex> guard(g_exitLock);
  return m_value;
}

void IPW_ExitHolder::release() {
  AXO_Object old;
  {
    std::lock_guard<std::mutex> guard(g_exitLock);
    old = std::move(m_value);
  }
  // The reference is dropped outside the lock: an object's destructor may use a holder itself, and
  // would hang if g_exitLock were still held.
  old.reset();
}
