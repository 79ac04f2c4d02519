// xpl/axo/lang/axo_function.h — script functions: parameters, defaults, type objects, checks.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_tuple.h"

class AXO_Interpreter;
class AXO_Frame;
class AXO_SpareNamespaces;
class AXO_ProgramLine;
class AXO_Program;
struct AXO_PureCode;
struct AXO_PureRun;

class AXO_CodeType final : public AXO_Type {
 public:
  //! A function whose body starts at `line` of `program` (the interpreter's own, or a module's
  //! program shared by interpreters, which the function then keeps alive).
  AXO_CodeType(const AXO_Object& name, AXO_Interpreter* interpreter, const AXO_Program& program,
               const AXO_Object& globals, int32_t line);
  ~AXO_CodeType() override;

  //! Stores "signature", "source" and "raises" in the attribute dictionary.
  void buildInfo();
  //! buildInfo at the first read or write of the attributes, for a function of a module's
  //! shared program (which the function keeps, so its source stays readable): a job defines
  //! many functions and reads the information of few. Others build it now.
  void buildInfoLater();

  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! The call of `n` positional arguments and no keywords where each parameter takes its
  //! argument: what __call__ does for that argument tuple, without one. The server moves the
  //! holders' references into the locals (the holders are the caller's alone). False, nothing
  //! done, when the call needs more: the caller makes the tuple and calls __call__.
  static constexpr int32_t kDirectArguments = 6;
  bool callDirect(AXO_Object& result, AXO_Object* values, int32_t n);
  //! Whether callDirect would bind `n` arguments through a namespace kept on the interpreter's
  //! own thread, the caller being on it: one argument for each parameter, the layout in force
  //! worked out (`server`: XPK_IsServer()).
  bool bindsKept(int32_t n, bool server) const {
    const uint64_t layout = m_layout.load(std::memory_order_relaxed);
    // callDirect's tests, then what it reads only where it holds a kept namespace.
    return n == params()->count() && (layout & kLayoutUsable) != 0 && (!server || (layout & kLayoutPlain) != 0) &&
           m_expectLayout == layout;
  }
  //! For such a call, the parameter whose key a kept namespace holds at `slot` when that key is
  //! `key`, else -1.
  int32_t keptParameterAt(AXO_Type* key, int32_t slot) const {
    if (slot < 0 || slot >= kAxoDictFirstCapacity || key == nullptr || m_expect[slot] != key) return -1;
    const int32_t p = params()->count();
    for (int32_t i = 0; i < p; ++i)
      if (m_expectSlots[i] == slot) return i;
    return -1;  // "__code__"
  }
  const AXO_Program& program() const { return *m_program; }
  AXO_Interpreter* interpreter() const { return m_interpreter; }
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
  void __setattr__(const AXO_Object& name, const AXO_Object& value) override;
  void __copy__(AXO_Object& result) override { result = this; }
  bool stopRequested(void* frame) override;
  void clear() override;
  void getModuleName(AXO_Object& result) override;

  // Filled by the def statement.
  void addParameter(const AXO_Object& name);
  void setDefault(int32_t index, const AXO_Object& value);
  void setTypeObject(int32_t index, const AXO_Object& value);
  void addCheck(int32_t index, const AXO_Object& value);
  void addRaise(const AXO_Object& name);
  void setReturnType(const AXO_Object& value) {
    m_returnType = value;
    m_layout.store(0, std::memory_order_relaxed);
  }
  void setExtraPositional(const AXO_Object& name) {
    m_extraPositional = name;
    m_layout.store(0, std::memory_order_relaxed);
  }
  void setExtraKeywords(const AXO_Object& name) {
    m_extraKeywords = name;
    m_layout.store(0, std::memory_order_relaxed);
  }
  void setDocumentation(const AXO_Object& text) { m_doc = text; }
  void setLine(int32_t line) {
    m_line = line;
    dropPure();
  }
  int32_t line() const { return m_line; }
  int32_t parameterCount() const;
  const AXO_Object& name() const { return m_name; }

  //! The body's register code (axo_purecode.h), worked out at the first ask; null when the body
  //! is not one it covers.
  const AXO_PureCode* pureCode() {
    const AXO_PureCode* code = m_pure.load(std::memory_order_acquire);
    if (code == nullptr) code = compilePure();
    return code != notPure() ? code : nullptr;
  }

 private:
  friend struct AXO_PureRun;
  //! The common call binds every parameter to its argument and needs nothing else.
  bool plainLayout() { return (bindLayout() & (kLayoutUsable | kLayoutPlain)) == (kLayoutUsable | kLayoutPlain); }
  static const AXO_PureCode* notPure() { return reinterpret_cast<const AXO_PureCode*>(uintptr_t{1}); }
  const AXO_PureCode* compilePure();
  [[gnu::noinline]] bool callPure(AXO_Object& result, AXO_Object* values, int32_t n);
  //! Drops the register code (the def statement's changes, before the function is called).
  void dropPure();
  void sourceTuple(AXO_Object& result) const;
  void ensureInfo() {
    if (m_infoPending) {
      m_infoPending = false;
      buildInfo();
    }
  }
  void callConverter(AXO_Object& value, const AXO_Object& converter, const AXO_Dictionary& keywords, bool requireValue);
  void bindPositional(const AXO_Object& locals, const AXO_Tuple& args);
  //! The layout (worked out at the first ask, again after a def statement's setter).
  uint64_t bindLayout() {
    const uint64_t layout = m_layout.load(std::memory_order_relaxed);
    return layout != 0 ? layout : workOutLayout();
  }
  uint64_t workOutLayout();
  //! The layout's bits below its slots.
  static constexpr uint64_t kLayoutKnown = 1, kLayoutUsable = 2, kLayoutPlain = 4;
  //! The parameter names (m_params is always a tuple).
  AXO_TupleType* params() const { return static_cast<AXO_TupleType*>(m_params.get()); }
  struct LocalsLease;
  bool directBindable(const AXO_Tuple& args);
  bool bindDirect(const AXO_Object& locals, const AXO_Tuple& args, bool movable, bool keyed);
  //! The locals' table when it takes the direct binding (bindDirect), else null.
  AXO_DictType* directTable(const AXO_Object& locals, bool keyed) const;
  //! Stores values[i] under parameter i and this function under "__code__" at the layout's
  //! slots; each value brings the reference the table keeps.
  void fillDirect(AXO_DictType* table, AXO_Type** values, bool keyed);
  //! fillDirect for a new table, or a kept one whose slots are not worked out yet.
  void fillDirectFully(AXO_DictType* table, AXO_Type** values, bool keyed, uint64_t layout);
  bool takeKeptLocals(AXO_Object& holder);
  void endLocals(AXO_SpareNamespaces& spares, AXO_Object& holder, bool keyed);
  //! endLocals' common case in line: a namespace this thread kept, the layout still in force;
  //! false, nothing done, for any other (endLocals then).
  bool keepKnownLocals(AXO_SpareNamespaces& spares, AXO_Object& holder);
  void dropKeptLocals();
  //! Runs the body from its line (`atLine`: the cursor is there already).
  void runBody(AXO_Interpreter& interp, AXO_Frame& frame, AXO_ProgramLine& body, AXO_Object& result,
               bool atLine = false);

  AXO_Object m_params;     //!< tuple of names
  AXO_Object m_defaults;   //!< dict: index → default
  AXO_Dictionary m_types;  //!< index → type object
  AXO_Dictionary m_checks; //!< index → list of checks
  AXO_List m_raises;
  AXO_Object m_returnType;
  AXO_Object m_extraPositional;
  AXO_Object m_extraKeywords;
  AXO_Object m_codeName;
  AXO_Object m_name;
  AXO_Object m_doc;
  AXO_Dictionary m_attributes;
  AXO_Object m_stop;
  AXO_Interpreter* m_interpreter;
  const AXO_Program* m_program;  //!< where the body is stored
  std::shared_ptr<const AXO_Program> m_programHold;  //!< a module's shared program (null: the interpreter's)
  AXO_Object m_globals;    //!< counted: a function never outlives the namespace it reads
  int32_t m_line;
  bool m_infoPending = false;  //!< buildInfo is still to run (buildInfoLater)
  //! Where the parameters and "__code__" land in a new locals table, and whether the server's
  //! common call needs nothing but the parameters (bindLayout); 0: not known yet. The def
  //! statement's setters make it be worked out again.
  std::atomic<uint64_t> m_layout{0};
  //! The body's register code, notPure() when it covers none; null: not worked out yet.
  std::atomic<const AXO_PureCode*> m_pure{nullptr};
  //! Code of its own where its parameters differ from those its body's shared code was made for.
  AXO_PureCode* m_pureOwn = nullptr;
  //! Runs of the register code given up on a value or name it does not cover (axo_purecode.cpp).
  std::atomic<uint8_t> m_pureMisses{0};
  //! Locals namespaces of calls that ended, their parameters' keys left in place at the layout's
  //! slots and their values dropped, for the next calls on the interpreter's own thread (counted;
  //! only that thread touches them). A few: a recursive function has several calls in progress.
  static constexpr int32_t kKeptLocals = 8;
  AXO_Type* m_keptLocals[kKeptLocals] = {};
  int32_t m_keptCount = 0;
  //! The keys a kept namespace holds at each slot (borrowed from the parameters and the code
  //! name), for the layout m_expectLayout (0: not worked out); the keeping thread's alone.
  AXO_Type* m_expect[kAxoDictFirstCapacity] = {};
  //! The slot of each parameter and then of "__code__" in those namespaces.
  uint8_t m_expectSlots[kDirectArguments + 1] = {};
  //! Those slots in ascending order (the order their values drop in), and how many.
  uint8_t m_dropOrder[kDirectArguments + 1] = {};
  int32_t m_expectCount = 0;
  uint64_t m_expectLayout = 0;
};
