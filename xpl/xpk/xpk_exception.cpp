// xpl/xpk/xpk_exception.cpp — exception blocks, their pool and message expansion.
#include "xpl/xpk/xpk_exception.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "xpl/platform/plat_fault.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char kNullType[] = "DevlopmentErroreListIs0";
constexpr const char kNullShow[] = "Development Errror (eShow == 0)";
constexpr size_t kBackframeChars = 511;

// Each use loads the pointer afresh; while it is null, new exceptions get no script object.
std::atomic<const XPK_ExceptionScriptHooks*> g_hooks{nullptr};
std::atomic<XPK_ScriptBacktrace> g_scriptBacktrace{nullptr};

// The later revision's pool. Blocks are never freed; a block whose count is 0 is free.
std::mutex g_poolLock;
// Slots are filled by createPool under g_poolLock and keep their blocks from then on.
XPK_ExceptionBlock* g_pool[kXpkExceptionPoolBlocks] = {};
// Guarded by g_poolLock. True only once every slot holds a block, which lets takeBlock follow the
// pointers without null checks.
bool g_poolReady = false;

// `to` must have room for maxChars + 1 bytes. A template of 600 characters with a limit of 511
// keeps its first 511, and the terminator goes to to[511].
void copyCut(char* to, const char* from, size_t maxChars) {
  size_t n = std::strlen(from);
  if (n > maxChars) n = maxChars;
  std::memcpy(to, from, n);
  to[n] = 0;
}

// A block from the pool when more than half of it is free; otherwise a heap block. The original
// design waited here for blocks to come back, which deadlocks when the holders wait on us.
// Each thread that translates faults keeps one block in reserve: the fault path takes it instead of
// the heap or the shared pool (either may be what the faulting code was in the middle of).
thread_local XPK_ExceptionBlock* t_faultBlock = nullptr;
// Set and cleared by XPK_FaultBlockScope; takeBlock looks at the reserve block only while it is
// true.
thread_local bool t_takeFaultBlock = false;

// One freed block kept per thread: a thread that raises often (a parser on bad input) reuses it
// instead of allocating and freeing 130 KiB for every exception.
struct XpkSpareBlock {
  XPK_ExceptionBlock* block = nullptr;
  // Runs when the thread ends, so the kept block does not outlive its thread.
  ~XpkSpareBlock() { delete block; }
};
thread_local XpkSpareBlock t_spareBlock;

// Empties the slot as it hands the block over, so the block has a single owner. The old contents
// are still in it; fill resets them.
XPK_ExceptionBlock* takeSpareBlock() {
  XPK_ExceptionBlock* b = t_spareBlock.block;
  t_spareBlock.block = nullptr;
  return b;
}

// The block lands with the thread that dropped the last reference, which need not be the one that
// raised.
void keepOrDeleteBlock(XPK_ExceptionBlock* b) {
  if (t_spareBlock.block == nullptr) {
    t_spareBlock.block = b;
    return;
  }
  delete b;
}

// Tries the fault reserve, then the shared pool, then the thread's spare, then the heap. The block
// comes back with a count of 1, owned by the caller; null means the heap failed too.
XPK_ExceptionBlock* takeBlock() {
  // An earlier fault's exception may still hold the reserve block. Its count is then above 0 and
  // the other sources are used.
  if (t_takeFaultBlock && t_faultBlock != nullptr && t_faultBlock->refs.load(std::memory_order_acquire) == 0) {
    t_faultBlock->refs.store(1, std::memory_order_release);
    return t_faultBlock;
  }
  if (XPK_IsLaterRevision() && XPK_IsRunning()) {
    // Held from the scan to the store of 1, so two threads cannot claim the same block. Releases
    // do not take this lock, so a block may become free during the scan, but none can be taken.
    std::lock_guard<std::mutex> guard(g_poolLock);
    if (g_poolReady) {
      int freeCount = 0;
      XPK_ExceptionBlock* first = nullptr;
      for (XPK_ExceptionBlock* b : g_pool) {
        if (b->refs.load(std::memory_order_acquire) == 0) {
          ++freeCount;
          if (first == nullptr) first = b;
        }
      }
      // With 9 of 16 blocks free the first free one is taken; with 8 the code goes on to the spare
      // or the heap. Passing this test also means `first` is not null.
      if (freeCount > kXpkExceptionPoolMinFree) {
        first->refs.store(1, std::memory_order_release);
        return first;
      }
    }
  }
  XPK_ExceptionBlock* b = takeSpareBlock();
  // The nothrow form turns a failed allocation into null, which build accepts, instead of a second
  // exception while one is being built.
  if (b == nullptr) b = new (std::nothrow) XPK_ExceptionBlock;
  if (b == nullptr) return nullptr;
  // Relaxed order is enough: no other thread can see the block yet.
  b->refs.store(1, std::memory_order_relaxed);
  return b;
}

// The caller must already hold a reference or be copying from an exception that does, so the count
// cannot be 0 here.
void retainBlock(XPK_ExceptionBlock* b) {
  if (b != nullptr) b->refs.fetch_add(1, std::memory_order_relaxed);
}

void releaseBlock(XPK_ExceptionBlock* b) {
  if (b == nullptr) return;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // Pooled blocks, the fault reserve among them, simply stay at 0 and are found free by takeBlock.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 && !b->pooled) keepOrDeleteBlock(b);
}

// ASCII only and independent of the locale. It decides where a "$name" placeholder ends:
// "$src_file." stops before the dot.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Bounded output into a caller's buffer.
struct Out {
  char* buf;
  size_t size;
  size_t len = 0;
  // Keeps one byte back for the terminator and silently drops what does not fit: with size 8,
  // seven characters are stored. With size 0 nothing is written.
  void put(char c) {
    if (len + 1 < size) buf[len++] = c;
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
  void put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) put(s[i]);
  }
  // Must be called once output is complete, since put never writes a terminator.
  void finish() {
    if (size > 0) buf[len < size ? len : size - 1] = 0;
  }
};

// Expands the later revision's template: %(name)s, %(name)i and backslash escapes.
void expandLater(const XPK_Exception& e, const char* t, Out& out) {
  // Each pass handles one escape, one placeholder or one plain character. Inserted values go
  // straight to the output, so a "%(" inside a value is not expanded again.
  for (const char* p = t; *p;) {
    if (*p == '\\') {
      char n = p[1];
      if (n == '\\') { out.put('\\'); p += 2; continue; }
      if (n == 'n') { out.put('\n'); p += 2; continue; }
      if (n == 't') { out.put('\t'); p += 2; continue; }
      if (n == '%') { out.put('%'); p += 2; continue; }
      // An unknown escape keeps its backslash, and the next character is then read as usual: "\q"
      // stays "\q". A backslash at the very end also comes here and is copied.
      out.put('\\');
      ++p;
      continue;
    }
    if (*p == '%' && p[1] == '(') {
      const char* close = std::strchr(p + 2, ')');
      // Without a closing bracket, or with another letter after it, the '%' is copied as plain
      // text and scanning goes on behind it.
      if (close != nullptr && (close[1] == 's' || close[1] == 'i')) {
        std::string name(p + 2, static_cast<size_t>(close - (p + 2)));
        if (close[1] == 's') {
          const char* v = e.findString(name.c_str());
          if (v != nullptr) {
            out.put(v);
          } else {
            out.put("?? "); out.put(name.c_str()); out.put(" ??");
          }
        } else {
          int64_t v = 0;
          if (e.findNumber(name.c_str(), &v)) {
            char num[32];
            std::snprintf(num, sizeof num, "%lld", static_cast<long long>(v));
            out.put(num);
          } else {
            out.put("?? "); out.put(name.c_str()); out.put(" ??");
          }
        }
        // Steps over the bracket and the type letter.
        p = close + 2;
        continue;
      }
    }
    out.put(*p++);
  }
}

// Expands the server's "$name" placeholders from the named values (diagnostics only; the script
// exception type does the expansion scripts see).
void expandServer(const XPK_Exception& e, const char* t, Out& out) {
  for (const char* p = t; *p;) {
    // A '$' with no name character behind it is copied as it is.
    if (*p == '$' && isNameChar(p[1])) {
      const char* q = p + 1;
      while (isNameChar(*q)) ++q;
      std::string name(p + 1, static_cast<size_t>(q - p - 1));
      int64_t num = 0;
      // Texts are searched before numbers, so a text hides a number of the same name.
      if (const char* v = e.findString(name.c_str())) {
        out.put(v);
      } else if (e.findNumber(name.c_str(), &num)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(num));
        out.put(buf);
      } else {
        // An unknown name stays in the output with its '$'.
        out.put(p, static_cast<size_t>(q - p));
      }
      p = q;
      continue;
    }
    out.put(*p++);
  }
}
}  // namespace

// ---- Block --------------------------------------------------------------------------------------

const char* XPK_ExceptionBlock::copyText(const char* text, size_t length) {
  // `used` never passes the size of the area, so the subtraction cannot wrap. With 100 bytes left,
  // a text of 99 characters fits and one of 100 does not. A refusal changes nothing.
  if (length + 1 > kXpkExceptionTextBytes - used) return nullptr;
  char* at = area + used;
  std::memcpy(at, text, length);
  at[length] = 0;
  used += static_cast<uint32_t>(length + 1);
  return at;
}

// Stores the pair or nothing. Texts beyond the 128th, or beyond the area, are dropped silently,
// because building an exception must not raise another.
void XPK_ExceptionBlock::addText(const char* name, const char* value) {
  if (textCount >= kXpkExceptionMaxNamed) return;
  uint32_t mark = used;
  const char* n = copyText(name, std::strlen(name));
  const char* v = n != nullptr ? copyText(value, std::strlen(value)) : nullptr;
  if (v == nullptr) {
    // Gives back the room of a name whose value did not fit.
    used = mark;
    return;
  }
  texts[textCount++] = Text{n, v};
}

void XPK_ExceptionBlock::addNumber(const char* name, int64_t value) {
  if (numberCount >= kXpkExceptionMaxNamed) return;
  const char* n = copyText(name, std::strlen(name));
  // Only one text is copied here, so a failure leaves nothing to undo.
  if (n == nullptr) return;
  numbers[numberCount++] = Number{n, value};
}

// Blocks are reused, so every counter is reset before anything is added; the entries behind the
// counters may be stale and must not be read. The arguments must not be null: copyCut and strstr
// read them.
void XPK_ExceptionBlock::fill(const char* fileText, int lineNumber, const char* typeName, const char* fields,
                              const char* templ) {
  copyCut(type, typeName, kXpkExceptionTypeChars);
  copyCut(list, fields, kXpkExceptionListChars);
  copyCut(show, templ, kXpkExceptionShowChars);
  line = lineNumber;
  file = fileText;
  used = 0;
  numberCount = 0;
  textCount = 0;
  backCount = 0;
  stackCount = 0;

  XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
  if (fileText != nullptr && *fileText != 0) {
    // Added ahead of the trace values. findString searches from the end, so a trace text with the
    // same name wins over this one.
    addText("cpp_file", fileText);
    // The assertion and memory templates name the source as "$src_file": give it a value.
    if (std::strstr(show, "$src_file") != nullptr) addText("src_file", fileText);
  }
  if (t != nullptr)
    for (int i = 0; i < t->traceTextCount(); ++i) addText(t->traceTextAt(i).name, t->traceTextAt(i).value);
  if (lineNumber != 0) addNumber("src_line", lineNumber);
  if (t != nullptr)
    for (int i = 0; i < t->traceNumberCount(); ++i) addNumber(t->traceNumberAt(i).name, t->traceNumberAt(i).value);

  if (t != nullptr && XPK_IsLaterRevision()) {
    // Room for 256 entries: twice the limit of 128 named values.
    for (int i = 0; i < t->traceBackCount() && backCount < 2 * kXpkExceptionMaxNamed; ++i) {
      const XPK_TraceBackEntry& e = t->traceBackAt(i);
      char described[kBackframeChars + 1];
      const char* text = e.text;
      if (text == nullptr) {
        // An entry without text is described by its callback. The buffer starts out empty in case
        // the callback writes nothing, and its last byte is forced to 0 afterwards in case the
        // text fills it.
        described[0] = 0;
        e.fn(e.first, e.second, described, sizeof described);
        described[kBackframeChars] = 0;
        text = described;
      }
      const char* copied = copyText(text, std::strlen(text));
      // Stops at the first text that does not fit, so the stored frames are an unbroken run from
      // the start.
      if (copied == nullptr) break;
      backIsTrace[backCount] = e.text == nullptr;
      backframes[backCount++] = copied;
    }
    // Runs after the loop, so script frames follow the trace entries and share their limits.
    if (XPK_ScriptBacktrace describe = g_scriptBacktrace.load()) describe(*this);
    // Where native code raised it: the return addresses of the raising calls (a fault's handler
    // puts the faulting thread's own in their place). Not for a failed allocation, which must
    // stay lean.
    if (std::strncmp(type, "Memory", 6) != 0) stackCount = plat::captureStackWords(stackWords, kXpkExceptionStackWords);
  }
}

void XPK_ExceptionBlock::addBack(const char* text, bool isTrace) {
  if (text == nullptr || backCount >= 2 * kXpkExceptionMaxNamed) return;
  size_t n = std::strlen(text);
  if (n > kBackframeChars) n = kBackframeChars;
  // copyText adds the terminator itself, so passing the cut length is enough to shorten the text.
  const char* copied = copyText(text, n);
  if (copied == nullptr) return;
  backIsTrace[backCount] = isTrace;
  backframes[backCount++] = copied;
}

void XPK_SetScriptBacktrace(XPK_ScriptBacktrace describe) { g_scriptBacktrace.store(describe); }

void XPK_ExceptionBlock::getMessage(char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = 0;
  size_t n = std::strlen(show);
  // A template of 10 characters is copied into a buffer of 12 bytes; with 11 the result is the
  // empty string.
  if (n + 1 < size) std::memcpy(buffer, show, n + 1);
}

bool XPK_ExceptionBlock::createPool() {
  std::lock_guard<std::mutex> guard(g_poolLock);
  if (g_poolReady) return true;
  for (auto& slot : g_pool) {
    // Slots filled before a failed allocation are kept, so a later call carries on where the last
    // one stopped.
    if (slot != nullptr) continue;
    slot = new (std::nothrow) XPK_ExceptionBlock;
    if (slot == nullptr) return false;
    // Keeps releaseBlock from moving the block to a thread's spare slot or deleting it.
    slot->pooled = true;
  }
  g_poolReady = true;
  return true;
}

void XPK_SetExceptionScriptHooks(const XPK_ExceptionScriptHooks* hooks) { g_hooks.store(hooks); }

// Must run on the thread that will use the block, since the pointer is per thread. If the
// allocation fails the pointer stays null and takeBlock uses its other sources.
void XPK_Exception_ReserveFaultBlock() {
  if (t_faultBlock != nullptr) return;
  t_faultBlock = new (std::nothrow) XPK_ExceptionBlock;
  // Marked as pooled so that the last release leaves it in place for the next fault.
  if (t_faultBlock != nullptr) t_faultBlock->pooled = true;
}

void XPK_Exception_DropFaultBlock() {
  XPK_ExceptionBlock* b = t_faultBlock;
  // Cleared first, so takeBlock can no longer hand the block out.
  t_faultBlock = nullptr;
  if (b == nullptr) return;
  // A translated fault still travelling keeps the block; its last release frees it then.
  b->pooled = false;
  if (b->refs.load(std::memory_order_acquire) == 0) delete b;
}

XPK_FaultBlockScope::XPK_FaultBlockScope() { t_takeFaultBlock = true; }
XPK_FaultBlockScope::~XPK_FaultBlockScope() { t_takeFaultBlock = false; }

// ---- Exception ----------------------------------------------------------------------------------

XPK_Exception::XPK_Exception(const char* file, int line, const char* type, const char* list, const char* show) {
  build(file, line, type, list, show);
  // Comes after build because the hook is given this exception and needs its block filled.
  buildScriptObject();
}

XPK_Exception::XPK_Exception(XPK_DeferScriptObject, const char* file, int line, const char* type, const char* list,
                             const char* show) {
  build(file, line, type, list, show);
}

void XPK_Exception::buildScriptObject() {
  // A second call keeps the dictionary that is already there.
  if (m_script != nullptr) return;
  const XPK_ExceptionScriptHooks* hooks = g_hooks.load();
  if (hooks != nullptr && m_block != nullptr && XPK_IsServer()) {
    try {
      m_script = hooks->build(*this);
    } catch (const XPK_Exception&) {
      m_script = nullptr;  // the exception stands without its dictionary
    }
  }
}

XPK_Exception::XPK_Exception(const char* file, int line, const char* type, const char* list, const char* show,
                             void* scriptObject) {
  build(file, line, type, list, show);
  const XPK_ExceptionScriptHooks* hooks = g_hooks.load();
  // The edition is not asked here: the object is kept whenever hooks are installed. Without them
  // it could not be counted, so it is not stored.
  if (scriptObject != nullptr && hooks != nullptr) {
    hooks->retain(scriptObject);
    m_script = scriptObject;
  }
}

// Nulls are replaced before fill, which measures the texts.
void XPK_Exception::build(const char* file, int line, const char* type, const char* list, const char* show) {
  if (type == nullptr) type = kNullType;
  if (list == nullptr) list = "";
  if (show == nullptr) show = kNullShow;
  m_block = takeBlock();
  // The exception can still be thrown without a block; its getters then return "", 0 or null.
  if (m_block == nullptr) return;
  m_block->fill(file, line, type, list, show);
}

XPK_Exception::XPK_Exception(const XPK_Exception& other) : m_script(other.m_script), m_block(other.m_block) {
  retainBlock(m_block);
  // A script object is only ever stored while hooks are installed, and copying relies on their
  // still being there.
  if (m_script != nullptr) g_hooks.load()->retain(m_script);
}

XPK_Exception& XPK_Exception::operator=(const XPK_Exception& other) {
  // Without this test releaseAll would clear the very members that are copied next, and the
  // exception would lose its contents.
  if (this == &other) return *this;
  // The new references are taken before the old ones are given up, so they hold whatever the
  // release hook does.
  retainBlock(other.m_block);
  if (other.m_script != nullptr) g_hooks.load()->retain(other.m_script);
  releaseAll();
  m_block = other.m_block;
  m_script = other.m_script;
  return *this;
}

XPK_Exception::~XPK_Exception() { releaseAll(); }

// Clears both pointers, so a repeated call does nothing.
void XPK_Exception::releaseAll() {
  if (m_script != nullptr) {
    if (const XPK_ExceptionScriptHooks* hooks = g_hooks.load()) hooks->release(m_script);
    m_script = nullptr;
  }
  releaseBlock(m_block);
  m_block = nullptr;
}

const char* XPK_Exception::getType() const { return m_block != nullptr ? m_block->type : ""; }
int XPK_Exception::getLine() const { return m_block != nullptr ? m_block->line : 0; }
const char* XPK_Exception::getFile() const { return m_block != nullptr ? m_block->file : nullptr; }
const char* XPK_Exception::getList() const { return m_block != nullptr ? m_block->list : ""; }
const char* XPK_Exception::getShow() const { return m_block != nullptr ? m_block->show : ""; }

void XPK_Exception::getMessage(char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = 0;
  if (m_block == nullptr) return;
  if (XPK_IsServer()) {
    m_block->getMessage(buffer, size);
    return;
  }
  // Unlike the server's form, a message that is too long is cut: a buffer of 16 bytes gets the
  // first 15 characters.
  Out out{buffer, size};
  expandLater(*this, m_block->show, out);
  out.finish();
}

std::string XPK_Exception::describe() const {
  if (m_block == nullptr) return {};
  // Limits the result to 4095 characters; the rest is dropped.
  char buf[4096];
  Out out{buf, sizeof buf};
  if (XPK_IsServer())
    expandServer(*this, m_block->show, out);
  else
    expandLater(*this, m_block->show, out);
  out.finish();
  return buf;
}

int XPK_Exception::stringCount() const { return m_block != nullptr ? m_block->textCount : 0; }
// Does no checks: the index must be below stringCount(), which is 0 without a block. The same
// holds for the value and number getters.
const char* XPK_Exception::stringName(int i) const { return m_block->texts[i].name; }
const char* XPK_Exception::stringValue(int i) const { return m_block->texts[i].value; }
int XPK_Exception::numberCount() const { return m_block != nullptr ? m_block->numberCount : 0; }
const char* XPK_Exception::numberName(int i) const { return m_block->numbers[i].name; }
int64_t XPK_Exception::numberValue(int i) const { return m_block->numbers[i].value; }

const char* XPK_Exception::findString(const char* name) const {
  // Searches from the newest entry back, so the last of several equal names wins. Without a block
  // the count is 0 and the loop does not run.
  for (int i = stringCount() - 1; i >= 0; --i)
    if (std::strcmp(m_block->texts[i].name, name) == 0) return m_block->texts[i].value;
  return nullptr;
}

// `value` is left untouched when the name is absent.
bool XPK_Exception::findNumber(const char* name, int64_t* value) const {
  for (int i = numberCount() - 1; i >= 0; --i) {
    if (std::strcmp(m_block->numbers[i].name, name) == 0) {
      *value = m_block->numbers[i].value;
      return true;
    }
  }
  return false;
}

void XPK_Exception::getString(int index, const char** name, const char** value) const {
  *name = m_block->texts[index].name;
  *value = m_block->texts[index].value;
}

void XPK_Exception::getNumber(int index, const char** name, int64_t* value) const {
  *name = m_block->numbers[index].name;
  *value = m_block->numbers[index].value;
}

bool XPK_Exception::hasBackframe(int index) const {
  return m_block != nullptr && index >= 0 && index < m_block->backCount;
}

// Call hasBackframe first; neither the index nor the block is checked here.
const char* XPK_Exception::getBackframe(int index) const { return m_block->backframes[index]; }

bool XPK_Exception::isBacktrace(int index) const { return hasBackframe(index) && m_block->backIsTrace[index]; }

int XPK_Exception::stackWordCount() const { return m_block != nullptr ? m_block->stackCount : 0; }

uint64_t XPK_Exception::stackWord(int index) const {
  // An index out of range gives 0, which a saved word may also be, so use stackWordCount to tell
  // them apart.
  return index >= 0 && index < stackWordCount() ? m_block->stackWords[index] : 0;
}

// Replaces what fill captured. The block is shared, so every copy of the exception sees the new
// words.
void XPK_Exception::setStackWords(const uint64_t* words, int count) {
  if (m_block == nullptr || words == nullptr) return;
  // Clamps the count: -3 becomes 0 and 40 becomes 32.
  const int n = count < 0 ? 0 : (count > kXpkExceptionStackWords ? kXpkExceptionStackWords : count);
  for (int i = 0; i < n; ++i) m_block->stackWords[i] = words[i];
  m_block->stackCount = n;
}

// ---- Derived ------------------------------------------------------------------------------------

XPK_AssertException::XPK_AssertException(const char* file, int line)
    : XPK_Exception(file, line, "AssertionError", "",
                    XPK_EditionText("Assertion Error $src_file $src_line", "The assertion has failed")) {}

// The type begins with "Memory", which makes fill skip the stack capture.
XPK_MemoryException::XPK_MemoryException(const char* file, int line)
    : XPK_Exception(file, line, "MemoryAllocError", "",
                    XPK_EditionText("Memory Allocation Error $src_file $src_line",
                                    "The call to allocate additional memory failed")) {}
