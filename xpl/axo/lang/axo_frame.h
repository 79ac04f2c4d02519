// xpl/axo/lang/axo_frame.h — the execution context of one block, and the per-thread frame stack.
//
// Frames live on the native stack; each is also pushed on the thread's frame stack, so native
// code can find the calling script context, and the stack's bound stops runaway recursion.
#pragma once
#include <atomic>
#include <cstdint>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

class AXO_Interpreter;
class AXO_TokenSource;
class XPK_ThreadGlobal;
struct AXO_PendingRaise;

//! A namespace of a frame. A child frame borrows its parent's namespaces without counting:
//! frames live on the native stack, so the parent outlives the child and keeps its own
//! reference. A namespace given to the frame itself (a call's locals, a module's namespace) is
//! held with a reference of its own.
class AXO_FrameNamespace {
 public:
  AXO_FrameNamespace() = default;
  //! Borrows the namespace `from` holds from the start (see borrow).
  struct Borrowing {};
  AXO_FrameNamespace(const AXO_FrameNamespace& from, Borrowing)
      : m_value(AXO_Object::adopt(from.get())), m_borrowed(true) {}
  //! Borrows `value` (borrowed) or holds a reference of its own to it; null: empty.
  [[gnu::always_inline]] AXO_FrameNamespace(AXO_Type* value, bool borrowed)
      : m_value(borrowed ? AXO_Object::adopt(value) : AXO_Object(value)), m_borrowed(borrowed && value != nullptr) {}
  [[gnu::always_inline]] ~AXO_FrameNamespace() { drop(); }
  AXO_FrameNamespace(const AXO_FrameNamespace&) = delete;
  AXO_FrameNamespace& operator=(const AXO_FrameNamespace& other) { return *this = other.object(); }
  AXO_FrameNamespace& operator=(const AXO_Object& value) {
    AXO_Object taken = value;  // before the drop: value may be this very holder
    drop();
    m_value = std::move(taken);
    return *this;
  }
  //! Refers to the namespace `from` holds, which must outlive this holder.
  void borrow(const AXO_FrameNamespace& from) { borrow(from.object()); }
  void borrow(const AXO_Object& from) {
    drop();
    m_value = AXO_Object::adopt(from.get());
    m_borrowed = true;
  }

  const AXO_Object& object() const { return m_value; }
  operator const AXO_Object&() const { return m_value; }
  AXO_Type* operator->() const { return m_value.get(); }
  AXO_Type* get() const { return m_value.get(); }
  bool isEmpty() const { return m_value.isEmpty(); }
  explicit operator bool() const { return !m_value.isEmpty(); }
  bool is(const char* name) const { return m_value.is(name); }
  const char* typeName() const { return m_value.typeName(); }

 private:
  [[gnu::always_inline]] void drop() {
    if (m_borrowed) {
      m_value.release();
      m_borrowed = false;
    } else {
      m_value.reset();
    }
  }
  AXO_Object m_value;
  bool m_borrowed = false;
};

class AXO_Frame;

//! A block (an if, elif or else body, a while's else body, a loop pass) or a call site that runs
//! in the frame it belongs to instead of in a frame of its own. It takes a place of the thread's
//! frame stack as its frame would, and keeps apart what that frame kept: its unwinding and loop
//! state and its pending decorators. Lives on the native stack; the frame links the innermost.
//! With `ownFrame` (for the tests that compare the two ways) it is a child frame instead, as
//! every block and call site once had.
struct AXO_FrameBlock {
  //! Refuses as a frame would when the thread's frame stack is full.
  AXO_FrameBlock(AXO_Frame& host, int32_t kind, bool ownFrame, int32_t line = 0);
  ~AXO_FrameBlock();
  AXO_FrameBlock(const AXO_FrameBlock&) = delete;
  AXO_FrameBlock& operator=(const AXO_FrameBlock&) = delete;

  //! The frame the block's statements run in.
  AXO_Frame& frame() const { return m_child != nullptr ? *m_child : host; }
  bool stopped() const;
  //! Break ended the loop, or it stops.
  bool endsLoop() const;

  AXO_Frame& host;
  AXO_FrameBlock* outer = nullptr;
  XPK_ThreadGlobal* thread = nullptr;  //!< where the place was taken (null: none taken)
  int32_t kind;
  int32_t control = 0;
  int32_t line;  //!< a call site's stored line
  bool unwinding = false;
  AXO_Object decorators;

 private:
  void makeChild();
  void dropChild();
  AXO_Frame* m_child = nullptr;
};

class AXO_Frame {
 public:
  enum Kind : int32_t { root = 0, function = 2, conditional = 3, loop = 4, tryBody = 6, scriptCall = 10,
                        callSite = 11, module = 12 };
  enum Control : int32_t { none = 0, breakLoop_ = 7, continueLoop_ = 8 };
  static constexpr int32_t kMaxDepth = 100;
  static constexpr int32_t kLaterMaxDepth = 20;

  //! A root frame: depth 0, the namespace as globals and locals.
  AXO_Frame(const AXO_Object& builtins, const AXO_Object& ns, AXO_Interpreter* interpreter);
  //! A child of `parent` (depth, interpreter and namespaces copied).
  explicit AXO_Frame(AXO_Frame* parent);
  //! A child of the calling thread's current frame (native code calling back into scripts).
  //! Without a current frame the frame is a root over `interpreter`'s namespaces.
  explicit AXO_Frame(AXO_Interpreter* interpreter);
  //! That child made a function frame at once, as enterFunctionBorrowed(ownLocals, lineIndex)
  //! and then globals = ownGlobals would (borrowed where they are the parent's).
  AXO_Frame(AXO_Interpreter* interpreter, const AXO_Object& ownLocals, const AXO_Object& ownGlobals, int32_t lineIndex);
  //! That constructor in line, for the interpreter's own calls (an interpreter is always named);
  //! `server` is XPK_IsServer(), which the caller has at hand.
  struct ScriptCall {};
  AXO_Frame(ScriptCall, AXO_Interpreter& interpreter, const AXO_Object& ownLocals, const AXO_Object& ownGlobals,
            int32_t lineIndex, bool server);
  ~AXO_Frame();
  AXO_Frame(const AXO_Frame&) = delete;
  AXO_Frame& operator=(const AXO_Frame&) = delete;

  //! The calling thread's current frame, or null.
  static AXO_Frame* current();

  //! Becomes a function frame; above the depth limit: SandboxError.
  void enterFunction(const AXO_Object& locals, int32_t lineIndex);
  //! Becomes a module frame over `ns`; same depth check.
  void enterModule(const AXO_Object& ns);
  //! Marks the nearest loop; none before a function frame: SyntaxError.
  void breakLoop();
  void continueLoop();
  //! Marks every frame up to the nearest function or module frame unwinding and stores the
  //! result there (or in the interpreter when there is none).
  void setReturnValue(const AXO_Object& value);
  //! The same, moving the holder's reference there.
  inline void setReturnValue(AXO_Object&& value);
  //! Becomes a function frame over locals that `owner` holds for longer than this frame lives
  //! (borrowed, no count traffic); otherwise as enterFunction.
  void enterFunctionBorrowed(const AXO_Object& owner, int32_t lineIndex);
  //! Locals (unless skipped), globals, builtins, then the special names; empty when absent.
  void lookupName(AXO_Object& result, const AXO_Object& name, bool skipLocals = false);
  //! lookupName with the name token's slot hint (null: none), which it keeps up to date. A
  //! plain value of the locals' table is read in line; the locals are probed once either way.
  void lookupNameHinted(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint) {
    lookupHinted(result, name, hint, nullptr);
  }
  //! lookupNameHinted for a name that is called at once. Where the lookup would answer the
  //! builtins module's own table adapter for a builtin, it answers the module instead
  //! (borrowed: the frame holds it) with the builtin's number in `method`, and `result` stays
  //! empty; otherwise null, with `result` as lookupNameHinted leaves it.
  AXO_Type* lookupCalleeHinted(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint, int32_t& method) {
    return lookupHinted(result, name, hint, &method);
  }
  void lookupNameHintedFully(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint);
  //! The value the locals' table holds under the name, borrowed, when the hinted probe finds it
  //! there and reading it is a plain table read (null otherwise: take the full lookup). Valid
  //! until script code runs or the name is stored to.
  AXO_Type* peekLocalHinted(const AXO_Object& name, std::atomic<int32_t>* hint) {
    AXO_DictType* table = hint != nullptr ? plainLocalsTable() : nullptr;
    return table != nullptr ? peekTable(table, name.get(), hint) : nullptr;
  }
  //! The locals' table when they are a plain namespace, whose attribute read and write are
  //! exactly a find and a store in that table; else null.
  AXO_DictType* plainLocalsTable() const {
    return locals.is(kAxoModuleSharedType) ? static_cast<AXO_ModuleType*>(locals.get())->attributes().dict() : nullptr;
  }
  //! peekLocalHinted in the table plainLocalsTable answered.
  static AXO_Type* peekTable(AXO_DictType* table, AXO_Type* name, std::atomic<int32_t>* hint) {
    const int32_t given = hint->load(std::memory_order_relaxed);
    const int32_t slot = table->slotOf(name, given);
    if (slot < 0) return nullptr;
    if (slot != given) hint->store(slot, std::memory_order_relaxed);
    AXO_Type* v = table->valueAt(slot);
    // A method's adapter is rebound by the read (AXO_CallAdapter_Hold): not a plain read.
    return v != nullptr && v->typeName() != kAxoCallAdapterType ? v : nullptr;
  }
  //! Stores the value under the name in the locals (their __setattr__), through the hint. The
  //! holder's reference moves into the namespace; the holder is left empty or as it was.
  void storeNameHinted(const AXO_Object& name, AXO_Object&& value, std::atomic<int32_t>* hint);
  //! storeNameHinted's store where the hint names the name's own slot of plain locals, in line;
  //! false (nothing done) for any other store.
  [[gnu::always_inline]] bool storeAtHint(AXO_Type* name, AXO_Object& value, std::atomic<int32_t>* hint) {
    AXO_DictType* const table = plainLocalsTable();
    if (table == nullptr || value.is(kAxoCallAdapterType)) return false;
    const int32_t given = hint->load(std::memory_order_relaxed);
    return table->holdsAt(given, name) && table->replaceAt(given, std::move(value));
  }

  //! Whether the statements running in this frame stop: the innermost block's unwinding, or
  //! the frame's own outside any block.
  bool levelUnwinding() const { return blocks != nullptr ? blocks->unwinding : unwinding; }
  //! The pending decorators of the statements running in this frame (the innermost block's).
  AXO_Object& pendingDecorators() { return blocks != nullptr ? blocks->decorators : decorators; }
  //! The thread record this frame is pushed on (null: not pushed).
  XPK_ThreadGlobal* thread() const { return m_thread; }
  //! Whether a call site's block in this frame and then a function frame made now would both
  //! take their places on the calling thread's frame stack and pass the depth limit.
  bool takesCallNow(bool server) const {
    XPK_ThreadGlobal* const t = XPK_ThreadGlobal::current();
    if (t == nullptr || m_thread != t || t->framesInUse() + 2 > kXpkFrameStackSize) return false;
    const AXO_Frame* const p = innermost(t);
    return p != nullptr && p->depth <= (server ? kMaxDepth : kLaterMaxDepth);
  }
  //! "AXO Call Stack Too Deep" where the thread's frame stack refuses a frame (the later
  //! revision refuses nothing: a frame beyond the table is just not on it).
  static void refusePlace();
  //! The depth of the thread's innermost frame (0: none), which a new function frame follows.
  static int32_t innermostDepth(XPK_ThreadGlobal* t) {
    const AXO_Frame* p = innermost(t);
    return p != nullptr ? p->depth : 0;
  }

  AXO_Object result;
  bool pushed = false;
  int32_t depth = 0;
  int32_t control = none;
  int32_t kind = root;
  bool unwinding = false;
  AXO_Interpreter* interpreter = nullptr;
  AXO_FrameNamespace builtins, globals, locals;
  AXO_Object decorators;
  AXO_Frame* parent = nullptr;
  AXO_TokenSource* body = nullptr;
  //! The innermost block running in this frame (null: none); each links the next outer one.
  AXO_FrameBlock* blocks = nullptr;
  //! Where a raise statement of this frame leaves its exception instead of throwing it: set by
  //! a try statement for its body and handed on only by the statements that check it (null:
  //! throw). Never inherited by a function, module or callback frame.
  AXO_PendingRaise* catchSlot = nullptr;
  int32_t line = -1;

 private:
  [[gnu::always_inline]] AXO_Type* lookupHinted(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint,
                                                int32_t* method) {
    AXO_DictType* table = hint != nullptr ? plainLocalsTable() : nullptr;
    if (table == nullptr) {
      lookupName(result, name);
      return nullptr;
    }
    const int32_t given = hint->load(std::memory_order_relaxed);
    if (table->holdsAt(given, name.get())) {
      AXO_Type* v = table->valueAt(given);
      // A method's adapter is rebound by the read (AXO_CallAdapter_Hold): not a plain read.
      if (v != nullptr && v->typeName() != kAxoCallAdapterType) {
        result = v;
        return nullptr;
      }
    }
    return lookupPastHint(result, name, hint, table, given, method);
  }
  //! lookupHinted where the hinted slot of the locals' table does not answer at once: a plain
  //! value found on in the locals, or in a plain globals table, is still read in place.
  AXO_Type* lookupPastHint(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint, AXO_DictType* table,
                           int32_t given, int32_t* method);
  //! lookupPastHint past its globals hint: the locals probed, then the rest of the order.
  [[gnu::noinline]] AXO_Type* lookupPastLocals(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint,
                                               AXO_DictType* table, int32_t given, int32_t* method);
  //! The globals' table when they are a plain namespace other than the locals, else null.
  AXO_DictType* plainGlobalsTable() const {
    return globals.get() != locals.get() && globals.is(kAxoModuleSharedType)
               ? static_cast<AXO_ModuleType*>(globals.get())->attributes().dict()
               : nullptr;
  }
  //! The hinted lookup on from the locals table's answer `slot` for the name (slotOf).
  AXO_Type* lookupFromSlot(AXO_Object& result, const AXO_Object& name, std::atomic<int32_t>* hint, AXO_DictType* table,
                           int32_t slot, int32_t* method);
  //! The builtins module when its attribute read of `name` would answer its own table adapter
  //! (the number in `method`), else null; reads its table only.
  AXO_Type* builtinMethod(const AXO_Object& name, std::atomic<int32_t>* hint, int32_t& method) const;
  //! The innermost frame `p` as this frame's parent: its depth, its interpreter where this
  //! frame names none, and its builtins borrowed.
  void followParent(AXO_Frame* p);
  //! The lookup order after the locals missed (or were skipped).
  void lookupBeyondLocals(AXO_Object& result, const AXO_Object& name, bool skipLocals);
  //! The order's builtins and special names (the globals missed).
  void lookupBuiltinsOnward(AXO_Object& result, const AXO_Object& name);
  //! setReturnValue's walk out from a frame that is no function frame.
  void returnThroughParents(AXO_Object&& value);
  void push(XPK_ThreadGlobal* thread);
  void checkDepth();
  //! The depth refusal of a frame already pushed: SandboxError, the frame popped on the way.
  [[noreturn, gnu::noinline, gnu::cold]] void refuseDepth();
  //! The thread's innermost frame, null when there is none.
  static AXO_Frame* innermost(XPK_ThreadGlobal* t) {
    return t != nullptr && t->frameCount() > 0 ? static_cast<AXO_Frame*>(t->frameAt(t->frameCount() - 1)) : nullptr;
  }
  void startFunction(int32_t lineIndex);
  //! The function frame's constructor with the thread record found, then its innermost frame:
  //! the namespaces are set as they are made, not borrowed into empty holders afterwards.
  //! The interpreter's builtins (the header cannot read the interpreter).
  static const AXO_Object& interpreterBuiltins(AXO_Interpreter& interp);
  AXO_Frame(ScriptCall, AXO_Interpreter& interpreter, const AXO_Object& ownLocals, const AXO_Object& ownGlobals,
            int32_t lineIndex, bool server, XPK_ThreadGlobal* t);
  AXO_Frame(ScriptCall, AXO_Interpreter& interpreter, const AXO_Object& ownLocals, const AXO_Object& ownGlobals,
            int32_t lineIndex, bool server, XPK_ThreadGlobal* t, AXO_Frame* p);
  AXO_Frame(AXO_Interpreter* interpreter, const AXO_Object& ownLocals, const AXO_Object& ownGlobals, int32_t lineIndex,
            XPK_ThreadGlobal* t);
  AXO_Frame(AXO_Interpreter* interpreter, const AXO_Object& ownLocals, const AXO_Object& ownGlobals, int32_t lineIndex,
            XPK_ThreadGlobal* t, AXO_Frame* p);
  XPK_ThreadGlobal* m_thread = nullptr;  //!< the record this frame is pushed on (frames stay on their thread)
};

// The steps of the general function frame's constructor, with its interpreter known.
[[gnu::always_inline]] inline AXO_Frame::AXO_Frame(ScriptCall, AXO_Interpreter& interp, const AXO_Object& ownLocals,
                                                   const AXO_Object& ownGlobals, int32_t lineIndex, bool server)
    : AXO_Frame(ScriptCall{}, interp, ownLocals, ownGlobals, lineIndex, server, XPK_ThreadGlobal::current()) {}

[[gnu::always_inline]] inline AXO_Frame::AXO_Frame(ScriptCall, AXO_Interpreter& interp, const AXO_Object& ownLocals,
                                                   const AXO_Object& ownGlobals, int32_t lineIndex, bool server,
                                                   XPK_ThreadGlobal* t)
    : AXO_Frame(ScriptCall{}, interp, ownLocals, ownGlobals, lineIndex, server, t, innermost(t)) {}

[[gnu::always_inline]] inline AXO_Frame::AXO_Frame(ScriptCall, AXO_Interpreter& interp, const AXO_Object& ownLocals,
                                                   const AXO_Object& ownGlobals, int32_t lineIndex, bool server,
                                                   XPK_ThreadGlobal* t, AXO_Frame* p)
    : depth(p != nullptr ? p->depth : 0),
      interpreter(&interp),
      builtins(p != nullptr ? p->builtins.get() : interpreterBuiltins(interp).get(), p != nullptr),
      globals(ownGlobals.get(), p != nullptr && p->globals.get() == ownGlobals.get()),
      locals(ownLocals.get(), true),
      parent(p) {
  if (t != nullptr) {
    if (t->pushFrame(this)) [[likely]] {
      pushed = true;
      m_thread = t;
    } else {
      refusePlace();
    }
  }
  // The depth is checked with the frame in place, as enterFunction does: a refusal unwinds it.
  if (depth > (server ? kMaxDepth : kLaterMaxDepth)) [[unlikely]]
    refuseDepth();
  kind = function;
  ++depth;
  line = lineIndex;
}

// In line: every call ends one.
[[gnu::always_inline]] inline AXO_Frame::~AXO_Frame() {
  if (m_thread != nullptr) m_thread->popFrame();
}

// In line for a function frame's own return statement, the common one: the walk's first step.
inline void AXO_Frame::setReturnValue(AXO_Object&& value) {
  if (kind != function) {
    returnThroughParents(std::move(value));
    return;
  }
  for (AXO_FrameBlock* b = blocks; b != nullptr; b = b->outer) b->unwinding = true;
  unwinding = true;
  result = std::move(value);
}

[[gnu::always_inline]] inline AXO_FrameBlock::AXO_FrameBlock(AXO_Frame& h, int32_t k, bool ownFrame, int32_t l)
    : host(h), kind(k), line(l) {
  if (ownFrame) [[unlikely]] {
    makeChild();
    return;
  }
  if (XPK_ThreadGlobal* const t = h.thread(); t != nullptr) {
    if (t->reserveFrame()) thread = t;
    else AXO_Frame::refusePlace();
  }
  outer = h.blocks;
  h.blocks = this;
}

[[gnu::always_inline]] inline AXO_FrameBlock::~AXO_FrameBlock() {
  if (m_child != nullptr) [[unlikely]] {
    dropChild();
    return;
  }
  host.blocks = outer;
  if (thread != nullptr) thread->releaseFrame();
}

inline bool AXO_FrameBlock::stopped() const { return m_child != nullptr ? m_child->unwinding : unwinding; }
inline bool AXO_FrameBlock::endsLoop() const {
  return stopped() || (m_child != nullptr ? m_child->control : control) == AXO_Frame::breakLoop_;
}

//! Seams to the thread's script data (passport "tls" dictionary and Lua code value); the thread
//! layer installs them. Without them both names are absent.
struct AXO_FrameThreadHooks {
  void (*tls)(AXO_Object& result);
  void (*luaCode)(AXO_Object& result);
};
void AXO_Frame_SetThreadHooks(const AXO_FrameThreadHooks* hooks);
//! The thread's "tls" as the lookup's last step finds it (empty without the hook).
void AXO_Frame_ThreadTls(AXO_Object& result);
