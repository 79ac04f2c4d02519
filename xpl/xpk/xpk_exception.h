// xpl/xpk/xpk_exception.h — the one exception type of native code.
//
// An XPK_Exception is two counted references: the block (type name, source, template, field
// list and the named texts and numbers copied from the raising thread's trace stack) and, in the
// server, the script-side dictionary built at construction. Copies share both, so an exception
// may be stored and rethrown on another thread.
//
// Raising: open an XPK_Trace, add the named values, then throw XPK_Exception(source, line, type,
// list, template) by value; the template and list are constants of the raising site.
//
// Templates use "$name" placeholders in the server and "%(name)s" / "%(name)i" in the agent and the
// remote scanner; XPK_EditionText picks the form. The server's getMessage copies the raw template
// (the script exception type expands it); the later revision's getMessage expands it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t kXpkExceptionTypeChars = 127;
inline constexpr size_t kXpkExceptionListChars = 511;
inline constexpr size_t kXpkExceptionShowChars = 511;
inline constexpr size_t kXpkExceptionTextBytes = 128 * 1024;
inline constexpr int kXpkExceptionMaxNamed = 128;
inline constexpr int kXpkExceptionPoolBlocks = 16;     //!< later revision's block pool
inline constexpr int kXpkExceptionPoolMinFree = 8;     //!< a pooled block is taken only above this
inline constexpr int kXpkExceptionStackWords = 32;     //!< processor stack words kept of a fault

class XPK_Exception;

//! The shared record behind an exception. One fixed-size allocation holds every text, so building
//! an exception costs one allocation and copies.
struct XPK_ExceptionBlock {
  struct Number {
    const char* name;  //!< in area
    int64_t value;
  };
  struct Text {
    const char* name;   //!< in area
    const char* value;  //!< in area
  };

  std::atomic<int32_t> refs{0};
  char type[kXpkExceptionTypeChars + 1];
  char list[kXpkExceptionListChars + 1];
  char show[kXpkExceptionShowChars + 1];
  int32_t line = 0;
  const char* file = nullptr;  //!< a constant of the raiser; not copied
  bool pooled = false;         //!< from the later revision's pool: never freed
  uint32_t used = 0;           //!< bytes of area in use
  int numberCount = 0;
  Number numbers[kXpkExceptionMaxNamed];
  int textCount = 0;
  Text texts[kXpkExceptionMaxNamed];
  int backCount = 0;                              //!< later revision: backframe texts
  const char* backframes[2 * kXpkExceptionMaxNamed];
  bool backIsTrace[2 * kXpkExceptionMaxNamed];    //!< the entry is a backtrace description
  int stackCount = 0;                             //!< later revision: words of a fault's stack
  uint64_t stackWords[kXpkExceptionStackWords];
  char area[kXpkExceptionTextBytes];

  //! Copies the texts and the calling thread's current trace frame into the block.
  void fill(const char* file, int line, const char* type, const char* list, const char* show);
  //! Server: copies the raw template when it fits with its terminator (size - 1 does not).
  void getMessage(char* buffer, size_t size) const;

  //! Creates the later revision's pool of 16 blocks (idempotent); false when memory fails.
  static bool createPool();
  //! Later revision: appends a backtrace (`isTrace`) or backframe text, cut to 511 characters;
  //! nothing once the entries or the text area are full.
  void addBack(const char* text, bool isTrace);

 private:
  const char* copyText(const char* text, size_t length);
  void addText(const char* name, const char* value);
  void addNumber(const char* name, int64_t value);
};

//! Hooks through which the object model builds and counts the server's script-side dictionary.
struct XPK_ExceptionScriptHooks {
  void* (*build)(const XPK_Exception& exception);  //!< new reference, or null
  void (*retain)(void* object);
  void (*release)(void* object);
};

//! Installs the hooks (null removes them); set by the object model when it starts.
void XPK_SetExceptionScriptHooks(const XPK_ExceptionScriptHooks* hooks);

//! Later revision: describes the script frames of the calling thread into a new block (with
//! XPK_ExceptionBlock::addBack), after the trace stack's entries. Must not raise.
using XPK_ScriptBacktrace = void (*)(XPK_ExceptionBlock& block);
//! Installs the describer (null removes it); set by the interpreter when it starts.
void XPK_SetScriptBacktrace(XPK_ScriptBacktrace describe);

//! Gives the calling thread its reserve block for translated faults (idempotent), and drops it.
void XPK_Exception_ReserveFaultBlock();
void XPK_Exception_DropFaultBlock();
//! While one lives on a thread, exceptions built there take the thread's reserve block when free.
struct XPK_FaultBlockScope {
  XPK_FaultBlockScope();
  ~XPK_FaultBlockScope();
  XPK_FaultBlockScope(const XPK_FaultBlockScope&) = delete;
  XPK_FaultBlockScope& operator=(const XPK_FaultBlockScope&) = delete;
};

//! Tag of the constructor that leaves the server's script-side dictionary to buildScriptObject.
struct XPK_DeferScriptObject {};

class XPK_Exception {
 public:
  //! Builds the block from the calling thread's trace frame and, in the server, the script-side
  //! dictionary. Never raises for a full trace; a null type becomes "DevlopmentErroreListIs0", a
  //! null list "", a null template "Development Errror (eShow == 0)".
  XPK_Exception(const char* file, int line, const char* type, const char* list, const char* show);
  //! As above, but keeps `scriptObject` (a counted reference is taken) as the script object
  //! instead of building one: the reverse conversion from a script exception value.
  XPK_Exception(const char* file, int line, const char* type, const char* list, const char* show,
                void* scriptObject);
  //! The block only: a raise the script catches in the same function may never need the
  //! dictionary. buildScriptObject builds it later, from the same script state.
  XPK_Exception(XPK_DeferScriptObject, const char* file, int line, const char* type, const char* list, const char* show);
  XPK_Exception(const XPK_Exception& other);
  XPK_Exception& operator=(const XPK_Exception& other);
  ~XPK_Exception();

  //! The block's type name; "" without a block.
  const char* getType() const;
  //! The block's line; 0 without a block.
  int getLine() const;
  //! The block's source file; null without a block.
  const char* getFile() const;
  //! The field-name list and the raw template ("" without a block).
  const char* getList() const;
  const char* getShow() const;

  //! Fills `buffer` (at most size - 1 characters and a terminator). Server: the raw template, only
  //! when it fits whole. Later revision: the template with "%(name)s" / "%(name)i" expanded.
  void getMessage(char* buffer, size_t size) const;
  //! The message with placeholders of either syntax expanded (for logs and diagnostics).
  std::string describe() const;

  // Named values, oldest first.
  int stringCount() const;
  const char* stringName(int index) const;
  const char* stringValue(int index) const;
  int numberCount() const;
  const char* numberName(int index) const;
  int64_t numberValue(int index) const;
  //! The value of the last named text `name`, or null.
  const char* findString(const char* name) const;
  //! The value of the last named number `name`; false when absent.
  bool findNumber(const char* name, int64_t* value) const;

  // Later revision's iterators: first/has/next/get over texts, numbers and backframes.
  int firstString() const { return 0; }
  bool hasString(int index) const { return index >= 0 && index < stringCount(); }
  int nextString(int index) const { return index + 1; }
  void getString(int index, const char** name, const char** value) const;
  int firstNumber() const { return 0; }
  bool hasNumber(int index) const { return index >= 0 && index < numberCount(); }
  int nextNumber(int index) const { return index + 1; }
  void getNumber(int index, const char** name, int64_t* value) const;
  int firstBackframe() const { return 0; }
  bool hasBackframe(int index) const;
  int nextBackframe(int index) const { return index + 1; }
  const char* getBackframe(int index) const;
  //! True when entry `index` of the backframe iteration came from a backtrace callback rather
  //! than a recorded text.
  bool isBacktrace(int index) const;
  //! The processor stack words saved when a fault raised the exception (none otherwise).
  int stackWordCount() const;
  uint64_t stackWord(int index) const;
  //! Saves up to kXpkExceptionStackWords words into the block (nothing without a block).
  void setStackWords(const uint64_t* words, int count);

  //! Shows `exception` to the user unless it is "SystemExit": a message box where the program has
  //! a display, else a line on stderr and syslog; with the report-to-file flag the report file
  //! (xpk_win32.h). Never raises.
  static void report(const XPK_Exception& exception);

  //! Throws a copy of this exception.
  [[noreturn]] void raise() const { throw XPK_Exception(*this); }

  //! Server: builds the script-side dictionary as the plain constructor does, when there is none
  //! yet. Copies made before do not see it.
  void buildScriptObject();

  //! The server's script-side dictionary (borrowed), or null.
  void* scriptObject() const { return m_script; }
  //! The block (borrowed), or null.
  const XPK_ExceptionBlock* block() const { return m_block; }

 private:
  void build(const char* file, int line, const char* type, const char* list, const char* show);
  void releaseAll();

  void* m_script = nullptr;
  XPK_ExceptionBlock* m_block = nullptr;
};

//! A failed internal assertion: type "AssertionError".
class XPK_AssertException : public XPK_Exception {
 public:
  XPK_AssertException(const char* file, int line);
};

//! Memory could not be had: type "MemoryAllocError".
class XPK_MemoryException : public XPK_Exception {
 public:
  XPK_MemoryException(const char* file, int line);
};

//! Raises XPK_AssertException from the given source when `condition` is false.
#define XPK_ASSERT(source, condition)                                    \
  do {                                                                   \
    if (!(condition)) throw XPK_AssertException((source), __LINE__);     \
  } while (0)
