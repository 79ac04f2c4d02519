// xpl/axo/modules/axo_lua_value.h — values, callables and errors between script values and Lua 5.2.
//
// Every bridge state carries six registry metatables, each with a field "axotype": "axotype_none",
// "axotype_dict", "axotype_list", "axotype_tuple" (tables made from script containers, so they
// come back as the same kind), "axotype_function" (the userdata behind a script callable pushed
// as a Lua closure) and "axotype_class" (the full userdata wrapping any other script value; every
// metamethod checks that its argument really is such a userdata before using the cell). The Lua
// global `none` stands for None.
//
// Errors. Lua here is the C++ build: a Lua error is a C++ exception. Every function we register
// with Lua runs its body under AXO_Lua_Protect, which turns the system's exceptions into Lua
// errors; a script exception crosses Lua as the text form of its script value (it begins with
// '{') and is rebuilt when the error leaves Lua, so it arrives as the same type with its fields.
#pragma once
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>

#include "xpl/axo/object/axo_type.h"
#include "xpl/xpk/xpk_exception.h"

struct lua_State;

inline constexpr char kAxoLuaFunctionType[] = "LuaFunction";
//! Nesting levels a Lua value may have when it becomes a script value (outermost is level 0).
inline constexpr int kAxoLuaMaxDepth = 501;

// ---- Installing -------------------------------------------------------------------------------

//! The six metatables and the global `none`, in a new state.
void AXO_Lua_InstallMarshalling(lua_State* L);
//! The globals `kwargs` and `axosplit` (after the libraries are open).
void AXO_Lua_InstallHelpers(lua_State* L);

// ---- Script value → Lua ------------------------------------------------------------------------

//! Pushes one Lua value. Cyclic or overly deep containers raise RuntimeError (nothing pushed).
void AXO_Lua_PushObject(lua_State* L, const AXO_Object& value);

// ---- Lua → script value ------------------------------------------------------------------------

//! The script value for the Lua value at `index`. `cycles` is the cycle dictionary shared by one
//! conversion: pass an empty holder and it is made on the first table met.
void AXO_Lua_ToObject(lua_State* L, AXO_Object& result, int index, AXO_Object& cycles, int depth);
void AXO_Lua_ToObjectTop(lua_State* L, AXO_Object& result, AXO_Object& cycles, int depth);

// ---- Errors ------------------------------------------------------------------------------------

struct AXO_LuaNamedText {
  const char* name;
  const char* text;
};

//! Raises the script exception for the error value on top of the stack (popped): with
//! `tableRule` a table describes the exception; a text beginning with '{' is a script exception
//! that crossed Lua; anything else is LuaInterpreterException with the named texts and
//! "message". `status` is the failed call's status (a value outside Lua's codes means a native
//! exception was stopped by the protected call).
[[noreturn]] void AXO_Lua_RaiseError(lua_State* L, int status, std::initializer_list<AXO_LuaNamedText> named,
                                     bool tableRule);
//! The text of the error value on top of the stack (left there): a string or number as it is;
//! another value through its __tostring, run protected; failing that, what kind of value it is.
bool AXO_Lua_ErrorValueText(lua_State* L, std::string& out);
//! Traces "message", "lualine" and "luacode" for a Lua error text (the line and source line of the
//! chunk the text names, when it names one), so no placeholder of the message stays unfilled.
void AXO_Lua_TraceErrorTexts(const char* message);
//! The text form of an exception's script value ("{...}").
void AXO_Lua_ExceptionText(const XPK_Exception& exception, std::string& out);
//! Raises the exception a script value describes ("__type", "__file", "__line", "__list",
//! "__show", "__strings", "__numbers"); a value that describes none is raised as
//! LuaInterpreterException with its text as "message".
[[noreturn]] void AXO_Lua_RaiseFromValue(const AXO_Object& value);
//! Reads the repr form of a value (dictionaries, lists, tuples, strings, numbers, None, True,
//! False) back; false when the text is not such a form.
bool AXO_Lua_ValueFromText(const char* text, AXO_Object& result);

//! How AXO_Lua_Protect reports an exception to Lua.
enum class AXO_LuaErrorKind : uint8_t {
  scriptValue,  //!< the text form of the exception's script value
  message,      //!< the exception's message, at most 1023 characters
};

//! Pushes the Lua error text for the exception being handled (call only inside a catch block).
void AXO_Lua_PushCurrentException(lua_State* L, AXO_LuaErrorKind kind);
//! Raises the value on top of the stack as a Lua error.
[[noreturn]] void AXO_Lua_Throw(lua_State* L);

//! Runs `body` (answering the number of Lua results) and turns the system's exceptions into a
//! Lua error. Lua's own errors pass through untouched; destructors of the body's frames run
//! either way.
template <typename Body>
int AXO_Lua_Protect(lua_State* L, AXO_LuaErrorKind kind, Body&& body) {
  try {
    return body();
  } catch (const XPK_Exception&) {
    AXO_Lua_PushCurrentException(L, kind);
  } catch (const std::exception&) {
    AXO_Lua_PushCurrentException(L, kind);
  }
  AXO_Lua_Throw(L);
}

// ---- Lua functions as script callables ------------------------------------------------------------

using AXO_LuaNative = int (*)(lua_State*);

//! A Lua function a script can call: positional arguments go to Lua, keywords are ignored, the
//! answer is the first result. It keeps the bridge that owns its state alive, so a call never
//! reaches a closed state; its registry reference is released when it goes.
class AXO_LuaFunction final : public AXO_Type {
 public:
  AXO_LuaFunction(lua_State* L, int32_t reference, AXO_LuaNative native);
  ~AXO_LuaFunction() override;

  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! The function is on top, followed by `count` arguments: runs it protected for one result.
  void callLua(AXO_Object& result, int count);

  lua_State* state() const { return m_state; }

 private:
  lua_State* m_state;
  int32_t m_reference;  //!< 0 for a native function
  AXO_LuaNative m_native;
  AXO_Object m_owner;   //!< the bridge whose state this is (may be empty)
};

//! A bridge state's owner is recorded as its allocator's user data; other states have none.
AXO_Type* AXO_Lua_StateOwner(lua_State* L);
