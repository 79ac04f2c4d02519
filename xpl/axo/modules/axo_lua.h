// xpl/axo/modules/axo_lua.h — the Lua bridge: one AXO_Lua owns one Lua 5.2 state.
//
// Scripts reach bridges through the module "axo.lua" (function create); native code constructs
// them directly and uses the same operations. Values cross by the rules of axo_lua_value.h.
//
// Library sets, opened in order with luaL_requiref:
//   restricted: _G table string debug coroutine bit32 math pack sqlite3 rex
//   full:       _G package table io os string math debug pack coroutine bit32 lfs sqlite3 rex pack
// "_G" is Lua's base library with print replaced (output goes to the script value "__stdout__"),
// "pack" sets the globals bpack and bunpack (no global "pack"), "rex" is PCRE, "sqlite3" our own
// binding over SQLite (axo_lua_sqlite3.cpp), "lfs" LuaFileSystem.
//
// Memory comes from the pooled allocator; AXO_Lua_Alloc answers null when memory cannot be had
// or when the state would grow beyond its cap (a setting, AXO_Lua_SetMemoryLimit, default
// 256 MiB), and never raises, so Lua reports its own "not enough memory" error, which Lua's pcall
// and the script's try both catch. Every chunk runs under a
// protected call: an error leaves the state usable, and the error reaches the caller as an
// exception (LuaInterpreterException, or the script exception that crossed Lua).
//
// Concurrency: no lock; one thread at a time uses a bridge, its state and its Lua functions.
#pragma once
#include <cstddef>

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_lifecycle.h"

struct lua_State;

inline constexpr size_t kAxoLuaMemoryLimitDefault = size_t{256} << 20;

//! What one state holds and may hold (the allocator's owner argument).
struct AXO_LuaMemory {
  size_t used = 0;
  size_t limit = 0;             //!< 0: no cap
  AXO_Type* owner = nullptr;    //!< the AXO_Lua whose state this is (functions handed out hold it)
};

//! The cap of states made from now on (0: none).
void AXO_Lua_SetMemoryLimit(size_t bytes);
size_t AXO_Lua_MemoryLimit();

inline constexpr char kAxoLuaType[] = "AXO_Lua";

class AXO_Lua final : public AXO_Type {
 public:
  enum Method : int32_t { kExecute = 0, kCompile = 1, kVersion = 2, kCall = 3, kGetGlobal = 4, kSetGlobal = 5 };

  //! A new state with the full library set when `full`, else the restricted one.
  explicit AXO_Lua(bool full);
  ~AXO_Lua() override;

  //! The holder receives a new bridge.
  static void create(AXO_Object& holder, bool full);

  // Native interface: arguments laid out as for the script methods (checked the same way).
  void execute(AXO_Object& result, const AXO_Tuple& args);
  void compile(AXO_Object& result, const AXO_Tuple& args);
  void call(AXO_Object& result, const AXO_Tuple& args);
  void getglobal(AXO_Object& result, const AXO_Tuple& args);
  void setglobal(AXO_Object& result, const AXO_Tuple& args);
  //! call with (name, 1, the present values): one value.
  static void callWithArgs(AXO_Lua* bridge, AXO_Object& result, const char* function, const AXO_Object* a = nullptr,
                           const AXO_Object* b = nullptr, const AXO_Object* c = nullptr, const AXO_Object* d = nullptr);

  lua_State* state() const { return m_state; }
  //! The information dictionary ("version", "version_number", "copyright", "authors", "libraries").
  const AXO_Object& information() const { return m_information; }

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! Method names answer bound call adapters.
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  //! The global named by the key's str form.
  void __getitem__(AXO_Object& result, const AXO_Object& key) override;
  void __setitem__(const AXO_Object& key, const AXO_Object& value) override;

 private:
  void loadChunk(const char* text, bool forExecute);
  void readGlobal(AXO_Object& result, const char* name);
  void writeGlobal(const char* name, const AXO_Object& value);

  AXO_LuaMemory m_memory;
  lua_State* m_state = nullptr;
  AXO_Object m_information;
};

//! The state's memory function (Lua's allocator contract; never raises). `owner` is the state's
//! AXO_LuaMemory, or null for no accounting.
void* AXO_Lua_Alloc(void* owner, void* block, size_t oldSize, size_t newSize);
//! An error outside any protected call: LuaInterpreterException with "message".
int AXO_Lua_Panic(lua_State* L);

//! The script function create (format "|i" under "ctor").
void AXO_Lua_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! Lifecycle init function: offers "create" under "axo.lua"; nothing for stop.
void AXO_Lua_Register(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers AXO_Lua_Register with the lifecycle registry (depends on "AXO_Globals").
void AXO_Lua_RegisterLifecycle();

//! The calling thread's chunk sources (GUID name → source text): its passport's second script
//! dictionary, or for a thread without a passport a dictionary of its own made on first use.
void AXO_Lua_ThreadCode(AXO_Object& result);

//! Where print finds "__stdout__" on the calling thread: fills the holder, or leaves it empty when
//! there is none. Without a lookup print writes nothing.
using AXO_LuaStdoutLookup = void (*)(AXO_Object& result);
void AXO_Lua_SetStdoutLookup(AXO_LuaStdoutLookup lookup);

// Library open functions (lua_CFunction).
int AXO_Lua_OpenBase(lua_State* L);      // load, loadstring, loadfile, dofile take text chunks only
int AXO_Lua_OpenPackage(lua_State* L);   // require's file searcher takes text chunks only
int AXO_Lua_OpenPack(lua_State* L);
int AXO_Lua_OpenRex(lua_State* L);
int AXO_Lua_OpenSqlite3(lua_State* L);
