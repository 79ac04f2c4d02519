// xpl/axo/modules/axo_lua.cpp — AXO_Lua: state, library sets, chunks, calls, globals, allocator, panic.
#include "xpl/axo/modules/axo_lua.h"

#include <lua5.2/lua.hpp>

#include <atomic>
#include <cstring>
#include <string>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/modules/axo_lua_value.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

// LuaFileSystem (liblua5.2-filesystem.a, built against the C++ Lua) exports this with C linkage.
extern "C" int luaopen_lfs(lua_State* L);

namespace {
// Embeds a Lua 5.2 interpreter as a script object. Each AXO_Lua owns one lua_State, created with
// the accounting allocator and the panic handler and closed by the destructor. Script methods
// arrive through __getattr__ and callMethod: execute and compile load text through loadChunk,
// while call and the global accessors work on the Lua stack directly. Values cross through the
// AXO_Lua_PushObject and AXO_Lua_ToObject functions, and Lua failures leave as exceptions. Methods
// must leave the shared stack as they found it or cleared, since the state lives on between calls.
constexpr const char kAxoLuaSource[] = "axo_lua";

struct LibraryEntry {
  const char* name;
  lua_CFunction open;
};

// Lacks the package, io, os and lfs entries of kFull. The constructor opens either set in array
// order.
constexpr LibraryEntry kRestricted[] = {
    {"_G", AXO_Lua_OpenBase},         {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
    {LUA_DBLIBNAME, luaopen_debug},   {LUA_COLIBNAME, luaopen_coroutine}, {LUA_BITLIBNAME, luaopen_bit32},
    {LUA_MATHLIBNAME, luaopen_math},  {"pack", AXO_Lua_OpenPack},      {"sqlite3", AXO_Lua_OpenSqlite3},
    {"rex", AXO_Lua_OpenRex},
};
constexpr LibraryEntry kFull[] = {
    {"_G", AXO_Lua_OpenBase},          {LUA_LOADLIBNAME, AXO_Lua_OpenPackage}, {LUA_TABLIBNAME, luaopen_table},
    {LUA_IOLIBNAME, luaopen_io},       {LUA_OSLIBNAME, luaopen_os},        {LUA_STRLIBNAME, luaopen_string},
    {LUA_MATHLIBNAME, luaopen_math},   {LUA_DBLIBNAME, luaopen_debug},     {"pack", AXO_Lua_OpenPack},
    {LUA_COLIBNAME, luaopen_coroutine}, {LUA_BITLIBNAME, luaopen_bit32},   {"lfs", luaopen_lfs},
    {"sqlite3", AXO_Lua_OpenSqlite3},  {"rex", AXO_Lua_OpenRex},           {"pack", AXO_Lua_OpenPack},
};

// The position of a name is the number __getattr__ binds, so the order must agree with the
// constants callMethod switches on.
constexpr const char* kLuaMethodNames[] = {"execute", "compile", "version", "call", "getglobal", "setglobal"};

// Puts the stack back on every way out, exceptions included. It must be declared before the first
// push, with the top read at that point.
struct LuaStackRestore {
  lua_State* L;
  int top;
  ~LuaStackRestore() { lua_settop(L, top); }
};

struct ChunkReader {
  const char* text;
  size_t length;
  bool done;
};

// lua_load keeps asking for pieces until it gets null or size 0. The first call hands over the
// whole text without copying it, and the second ends the chunk. The text must therefore stay valid
// until lua_load returns.
const char* readWhole(lua_State*, void* data, size_t* size) {
  ChunkReader* r = static_cast<ChunkReader*>(data);
  if (r->done) {
    *size = 0;
    return nullptr;
  }
  r->done = true;
  *size = r->length;
  return r->text;
}

// The exception text holds only placeholders, so the message is passed to AXO_Lua_TraceErrorTexts
// first, before the exception is built.
[[noreturn]] void raiseWithMessage(const char* message) {
  XPK_Trace t;
  AXO_Lua_TraceErrorTexts(message);
  throw XPK_Exception(kAxoLuaSource, __LINE__, "LuaInterpreterException", "",
                      XPK_EditionText("$message [$lualine: $luacode]", "%(message)s [%(lualine)s: %(luacode)s]"));
}

// Pool cell sizes of the ten classes (xpk_memory.h).
constexpr size_t kCellSizes[] = {8, 16, 24, 32, 64, 128, 256, 512, 1024, 2048};

thread_local AXO_Object t_luaCode;
}  // namespace

// ---- Allocator and panic ----------------------------------------------------------------------

namespace {
std::atomic<size_t> g_luaMemoryLimit{kAxoLuaMemoryLimitDefault};
}  // namespace

// A state copies the limit when it is constructed, so a new value reaches interpreters created
// afterwards and leaves running ones alone. 0 means no cap.
void AXO_Lua_SetMemoryLimit(size_t bytes) { g_luaMemoryLimit.store(bytes); }
size_t AXO_Lua_MemoryLimit() { return g_luaMemoryLimit.load(); }

namespace {
[[gnu::noinline]] void* luaFreshBlock(size_t size) noexcept {
  try {
    // Lua aligns its objects to 8 bytes: its heap blocks need only the header word in front.
    return XPK_Memory_NewAlign8(size);
  } catch (...) {
    // Lua's allocator contract: null, never an exception. Lua raises its memory error itself.
    return nullptr;
  }
}

// Resizes, allocations without accounting and those at the cap: off the allocate-and-free cycle
// that most of a script's objects go through, which stays small below.
[[gnu::noinline]] void* luaAllocOther(AXO_LuaMemory* memory, void* block, size_t oldSize, size_t newSize) {
  // Bytes the block already counts for in memory->used. Each success below replaces them with
  // newSize, so used stays the sum of the sizes Lua asked for, not of the cells behind them.
  const size_t held = block != nullptr ? oldSize : 0;
  if (block != nullptr) {
    // A pool block stays where it is as long as its cell is large enough, which also covers small
    // growth: a 40-byte object in a 64-byte cell can become 60 bytes with no copy.
    int cls = XPK_Memory_BlockClass(block);
    if (cls >= 0 && cls < 10 && kCellSizes[cls] >= newSize) {  // shrinking never moves
      if (memory != nullptr) memory->used = memory->used - held + newSize;
      return block;
    }
  }
  // Only growth is refused, because Lua counts on a shrink never failing. With a limit of 1000,
  // 900 used and a block going from 100 to 250, the sum would be 1050, so null is returned and the
  // old block stays valid.
  if (memory != nullptr && memory->limit != 0 && newSize > held && memory->used - held + newSize > memory->limit)
    return nullptr;  // over the cap: Lua raises its memory error
  if (block != nullptr) {
    // Growing strings and tables: the C library resizes a heap block in place where it can.
    if (void* resized = XPK_Memory_Resize(block, newSize)) {
      if (memory != nullptr) memory->used = memory->used - held + newSize;
      return resized;
    }
  }
  void* fresh = luaFreshBlock(newSize);
  if (fresh == nullptr) {
    // Last resort for a shrink that got no new memory: the old block is large enough, so it is
    // kept and only the count goes down.
    if (block != nullptr && newSize <= oldSize) {
      if (memory != nullptr) memory->used = memory->used - held + newSize;
      return block;
    }
    return nullptr;
  }
  if (block != nullptr) {
    // Copies the smaller of both sizes, so neither block is read or written past its end. The old
    // block is released only after the copy, and on failure it is still Lua's.
    std::memcpy(fresh, block, oldSize < newSize ? oldSize : newSize);
    XPK_Memory_Delete(block);
  }
  if (memory != nullptr) memory->used = memory->used - held + newSize;
  return fresh;
}
}  // namespace

// Follows Lua's allocator protocol: size 0 frees, a null block allocates, anything else resizes.
// New objects under the cap are served right here; resizes, states without accounting and requests
// over the cap go to luaAllocOther.
void* AXO_Lua_Alloc(void* owner, void* block, size_t oldSize, size_t newSize) {
  auto* memory = static_cast<AXO_LuaMemory*>(owner);
  if (newSize == 0) {
    // Without a block, oldSize tells the kind of object, not a size.
    const size_t held = block != nullptr ? oldSize : 0;
    if (block != nullptr) XPK_Memory_Delete(block);  // does nothing once the pools are released
    // The subtraction stops at 0, since an unsigned counter would otherwise wrap to a huge value
    // and every later allocation would look over the cap.
    if (memory != nullptr) memory->used -= held < memory->used ? held : memory->used;
    return nullptr;
  }
  if (block == nullptr && memory != nullptr && (memory->limit == 0 || memory->used + newSize <= memory->limit)) {
    void* fresh = luaFreshBlock(newSize);
    if (fresh != nullptr) memory->used += newSize;
    return fresh;
  }
  return luaAllocOther(memory, block, oldSize, newSize);
}

// Lua calls this for errors raised outside any protected call, for example when memory runs out
// while writeGlobal pushes a value. Returning would make Lua abort the process, so it leaves by
// throwing.
int AXO_Lua_Panic(lua_State* L) {
  const char* text = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER ? lua_tostring(L, -1) : nullptr;
  // The text is copied before the pop, because Lua may collect the string once it is off the
  // stack. Error values that are neither string nor number get the fixed text.
  std::string message = text != nullptr ? text : "Lua panic without a message";
  lua_pop(L, 1);
  raiseWithMessage(message.c_str());
}

namespace {
//! Script dictionary `index` of the calling thread's passport (0 "tls", 1 "tls_luacode"); false
//! for a thread without a passport or whose passport holds no script data.
bool passportData(int index, AXO_Object& result) {
  auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  if (passport == nullptr) return false;
  // The dictionary is looked up and taken into result under the passport's lock, so it cannot be
  // exchanged between the two steps.
  XPK_Locker guard(passport->lock());
  AXO_Type* data = static_cast<AXO_Type*>(passport->scriptData(index));
  if (data == nullptr) return false;
  result = data;
  return true;
}

// The answer of passportData is ignored on purpose of the hook's signature: without a passport,
// result is simply left as it came in.
void threadTls(AXO_Object& result) { passportData(0, result); }

const AXO_FrameThreadHooks kThreadHooks = {threadTls, AXO_Lua_ThreadCode};
}  // namespace

// Yields the dictionary in which loadChunk files its sources. The passport's one is preferred;
// otherwise the thread's own is created on first use and kept for later calls.
void AXO_Lua_ThreadCode(AXO_Object& result) {
  if (passportData(1, result)) return;
  // A thread without a passport (tools, tests) keeps its own.
  if (t_luaCode.isEmpty()) AXO_Dict_New(t_luaCode);
  result = t_luaCode;
}

// ---- Construction -------------------------------------------------------------------------------

AXO_Lua::AXO_Lua(bool full) : AXO_Type(kAxoLuaType) {
  AXO_Dictionary info;
  m_information = info.getObject();
  // Limit and owner must be in place before lua_newstate, which allocates through AXO_Lua_Alloc
  // straight away.
  m_memory.limit = AXO_Lua_MemoryLimit();
  m_memory.owner = this;
  m_state = lua_newstate(AXO_Lua_Alloc, &m_memory);
  if (m_state == nullptr) throw XPK_AssertException(kAxoLuaSource, __LINE__);
  // Set before anything else touches the state, so an unprotected error in the steps below becomes
  // an exception, not an abort.
  lua_atpanic(m_state, AXO_Lua_Panic);
  info.setString("version", "Lua 5.2");
  info.setInt("version_number", LUA_VERSION_NUM);
  info.setString("copyright", LUA_COPYRIGHT);
  info.setString("authors", LUA_AUTHORS);
  AXO_List libraries;
  info.set("libraries", libraries.getObject());
  try {
    lua_State* L = m_state;
    AXO_Lua_InstallMarshalling(L);
    const LibraryEntry* set = full ? kFull : kRestricted;
    size_t count = full ? std::size(kFull) : std::size(kRestricted);
    for (size_t i = 0; i < count; ++i) {
      // Opening a library can raise Lua errors, so it runs inside lua_pcall. The small function
      // receives name and opener as its two arguments, and the final 1 of luaL_requiref also
      // stores the module as a global of that name.
      lua_pushcfunction(L, [](lua_State* S) {
        luaL_requiref(S, lua_tostring(S, 1), reinterpret_cast<lua_CFunction>(lua_touserdata(S, 2)), 1);
        return 0;
      });
      lua_pushstring(L, set[i].name);
      lua_pushlightuserdata(L, reinterpret_cast<void*>(set[i].open));
      if (lua_pcall(L, 2, 0, 0) != LUA_OK) AXO_Lua_RaiseError(L, LUA_ERRRUN, {}, false);
    }
    AXO_Lua_InstallHelpers(L);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the state has to be
    // closed here.
    lua_close(m_state);
    m_state = nullptr;
    throw;
  }
}

AXO_Lua::~AXO_Lua() {
  if (m_state != nullptr) lua_close(m_state);
}

void AXO_Lua::create(AXO_Object& holder, bool full) { holder = new AXO_Lua(full); }

// ---- Chunks ---------------------------------------------------------------------------------------

void AXO_Lua::loadChunk(const char* text, bool) {
  // Each load gets a fresh name that serves both as Lua's chunk name and as the key of the source
  // in the thread's code dictionary. An error that names the chunk can thus be matched with its
  // text. The source is stored before loading, so it is there for syntax errors too.
  std::string name = plat::newGuid();
  AXO_Object code, source;
  AXO_Lua_ThreadCode(code);
  AXO_String_Set(source, text);
  AXO_Dictionary(code).set(name.c_str(), source);
  ChunkReader reader{text, std::strlen(text), false};
  int status = lua_load(m_state, readWhole, &reader, name.c_str(), "t");  // never bytecode
  // Callers go on to lua_pcall without a check of their own, so this must return only with the
  // compiled function on top of the stack.
  if (status != LUA_OK) AXO_Lua_RaiseError(m_state, status, {}, false);
}

void AXO_Lua::execute(AXO_Object& result, const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "s", "execute");
  lua_State* L = m_state;
  // Removes the chunk's result or its error value in the end, whichever way the method is left.
  LuaStackRestore restore{L, lua_gettop(L)};
  AXO_Object text = args.get(0);
  loadChunk(text.cString(), true);
  // Protected, so an error leaves the state as it was; it is reported as the panic path would.
  int status = lua_pcall(L, 0, 1, 0);
  if (status != LUA_OK) {
    if (status == LUA_ERRRUN || status == LUA_ERRMEM || status == LUA_ERRERR || status == LUA_ERRGCMM) {
      std::string copy;
      // The text is copied out of Lua first, because unwinding from the throw resets the stack
      // that holds the error value.
      AXO_Lua_ErrorValueText(L, copy);
      raiseWithMessage(copy.c_str());
    }
    AXO_Lua_RaiseError(L, status, {}, false);
  }
  AXO_Object cycles;
  // One result was requested, so Lua supplies nil for a chunk that returns nothing and there is
  // always a value to convert.
  AXO_Lua_ToObjectTop(L, result, cycles, 0);
}

void AXO_Lua::compile(AXO_Object& result, const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "s", "compile");
  lua_State* L = m_state;
  AXO_Object text = args.get(0);
  try {
    loadChunk(text.cString(), false);
    // The chunk is also run, which is what makes the functions it defines available to a later
    // call. Its own results are discarded, and success is answered with 0.
    int status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) AXO_Lua_RaiseError(L, status, {}, false);
  } catch (...) {
    lua_settop(L, 0);
    throw;
  }
  lua_settop(L, 0);
  AXO_Int_Set(result, 0);
}

// Expects the function name, the number of results wanted, and then the values to pass. A count of
// 1 answers with the bare value; any other count answers with a tuple, which is empty for 0.
void AXO_Lua::call(AXO_Object& result, const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "si|", "call");
  lua_State* L = m_state;
  LuaStackRestore restore{L, lua_gettop(L)};
  AXO_Object nameValue = args.get(0);
  const char* name = nameValue.cString();
  int count = static_cast<int>(args.get(1).toInt());
  // Any negative count means all results, as -1 does.
  if (count < -1) count = -1;
  if (!lua_checkstack(L, 2)) raiseWithMessage("Lua stack overflow");
  // Taken before the function is pushed. lua_pcall removes the function and its arguments, so
  // afterwards the results begin at base + 1.
  int base = lua_gettop(L);
  lua_getglobal(L, name);
  // Catches only a missing global. One that exists but cannot be called fails in lua_pcall and is
  // reported from there.
  if (lua_isnil(L, -1)) {
    XPK_Trace t;
    XPK_ThreadGlobal::traceString("func", name);
    throw XPK_Exception(kAxoLuaSource, __LINE__, "RuntimeError", "",
                        XPK_EditionText("Could not locate a Lua function named '$func'",
                                        "Could not locate a Lua function named '%(func)s'"));
  }
  // Name and count are not passed on: for ("f", 2, "a", "b") there are 2 values, read from
  // positions 2 and 3 of the tuple.
  int values = args.size() - 2;
  // Room for the function's arguments and a fixed number of results is reserved up front, because
  // Lua's push functions do not check the stack themselves.
  if (!lua_checkstack(L, values + 1 + (count > 0 ? count : 0))) raiseWithMessage("Lua stack overflow");
  for (int i = 0; i < values; ++i) AXO_Lua_PushObject(L, AXO_Object(args.tuple()->itemAt(i + 2)));
  int status = lua_pcall(L, values, count < 0 ? LUA_MULTRET : count, 0);
  if (status != LUA_OK) {
    std::string argsText;
    // The text covers the whole tuple, so the name and the result count appear in it beside the
    // passed values.
    AXO_Object_ToString(args.getObject(), argsText);
    AXO_Lua_RaiseError(L, status, {{"function", name}, {"args", argsText.c_str()}}, true);
  }
  if (count == 1) {
    AXO_Object cycles;
    AXO_Lua_ToObjectTop(L, result, cycles, 0);
    return;
  }
  // All results for -1: a caller that asks for every result gets them.
  int results = lua_gettop(L) - base;
  AXO_Tuple tuple;
  AXO_Object cycles;
  // If base is 3 and the function left two results, the top is 5, and positions 4 and 5 are read
  // in the order Lua returned them. With a fixed count, Lua has already padded missing results
  // with nil.
  for (int i = 1; i <= results; ++i) {
    AXO_Object value;
    AXO_Lua_ToObject(L, value, base + i, cycles, 0);
    tuple.append(value);
  }
  result = tuple.getObject();
}

// Shared by "getglobal" and the index operator. A global that does not exist is no error here: Lua
// pushes nil, and that is converted like any other value.
void AXO_Lua::readGlobal(AXO_Object& result, const char* name) {
  lua_State* L = m_state;
  LuaStackRestore restore{L, lua_gettop(L)};
  if (!lua_checkstack(L, 2)) raiseWithMessage("Lua stack overflow");
  lua_getglobal(L, name);
  AXO_Object cycles;
  AXO_Lua_ToObjectTop(L, result, cycles, 0);
}

// Shared by "setglobal" and item assignment. lua_setglobal pops the value; the restore matters
// when the push or the store throws.
void AXO_Lua::writeGlobal(const char* name, const AXO_Object& value) {
  lua_State* L = m_state;
  LuaStackRestore restore{L, lua_gettop(L)};
  AXO_Lua_PushObject(L, value);
  lua_setglobal(L, name);
}

void AXO_Lua::getglobal(AXO_Object& result, const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "s", "getglobal");
  AXO_Object name = args.get(0);
  readGlobal(result, name.cString());
}

void AXO_Lua::setglobal(AXO_Object& result, const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "so", "setglobal");
  AXO_Object name = args.get(0);
  writeGlobal(name.cString(), args.get(1));
  AXO_Object_SetNone(result);
}

void AXO_Lua::callWithArgs(AXO_Lua* bridge, AXO_Object& result, const char* function, const AXO_Object* a,
                           const AXO_Object* b, const AXO_Object* c, const AXO_Object* d) {
  AXO_Tuple args;
  args.appendString(function);
  args.appendInt(1);
  // Empty arguments are skipped, not passed as nil, so later ones move up: with a and c set and b
  // empty, the function receives a and c as its first two parameters.
  for (const AXO_Object* v : {a, b, c, d})
    if (v != nullptr && !v->isEmpty()) args.append(*v);
  bridge->call(result, args);
}

// ---- Script face ----------------------------------------------------------------------------------

void AXO_Lua::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case kExecute: return execute(result, args);
    case kCompile: return compile(result, args);
    case kVersion: result = m_information; return;
    case kCall: return call(result, args);
    case kGetGlobal: return getglobal(result, args);
    case kSetGlobal: return setglobal(result, args);
    default: AXO_RaiseNotSupported("AXO_Lua method");
  }
}

void AXO_Lua::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const char* text = name.cString();
  // Names outside the table go to the base type and are not looked up as Lua globals; those are
  // reached through the index operator or "getglobal".
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kLuaMethodNames)); ++i)
    if (std::strcmp(text, kLuaMethodNames[i]) == 0) return AXO_CallAdapter_NewBound(this, result, i, false);
  AXO_Type::__getattr__(result, name, depth);
}

void AXO_Lua::__getitem__(AXO_Object& result, const AXO_Object& key) {
  std::string name = AXO_Object_AsString(key);
  readGlobal(result, name.c_str());
}

void AXO_Lua::__setitem__(const AXO_Object& key, const AXO_Object& value) {
  std::string name = AXO_Object_AsString(key);
  writeGlobal(name.c_str(), value);
}

// ---- Module -------------------------------------------------------------------------------------

void AXO_Lua_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|i", "ctor");
  // Without an argument, or with 0, the script gets the restricted library set; any other number
  // selects the full one.
  bool full = args.size() > 0 && args.get(0).toInt() != 0;
  AXO_Lua::create(result, full);
}

void AXO_Lua_Register(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  AXO_OfferScriptFunction("axo.lua", "create", AXO_Lua_Create);
  // Scripts see the passport's dictionaries as "tls" and "tls_luacode".
  AXO_Frame_SetThreadHooks(&kThreadHooks);
}

void AXO_Lua_RegisterLifecycle() { EPA_LifeCycle_Register(AXO_Lua_Register, "AXO_Globals", nullptr); }
