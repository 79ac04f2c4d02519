// xpl/axo/object/axo_string.h — the immutable UTF-8 string, its script methods and native accessors.
//
// The text lives in the same allocation as the object. Indexing, slicing and length count code
// points through a UTF-32 copy built on first use; concatenation, hashing and comparison work on
// bytes and never build it. Both caches (the UTF-32 copy and the hash) are published atomically:
// two threads filling them at once compute the same content and one copy wins.
#pragma once
#include <atomic>
#include <new>
#include <string>
#include <string_view>

#include "xpl/axo/object/axo_type.h"

class AXO_StringType final : public AXO_Type {
 public:
  //! A new string holding a copy of `length` bytes (0-terminated).
  static AXO_StringType* create(const char* text, size_t length);
  static AXO_StringType* create(std::string_view text) { return create(text.data(), text.size()); }
  //! create for a piece of a text: with `plain` the new string is marked as a scan would find
  //! it, ASCII without zero bytes (the caller knows it of the whole text).
  static AXO_StringType* createPiece(std::string_view text, bool plain);
  //! A new string of `length` bytes (0-terminated) whose text the caller fills through `text`
  //! before the value is used or shared: builds a result in place, without a copy.
  static AXO_StringType* createUninitialized(size_t length, char*& text);
  //! A new string of the integer's decimal text (as std::to_chars writes it), written in place.
  static AXO_StringType* createDecimal(int64_t value);
  ~AXO_StringType() override;

  //! The text follows the value in its block.
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  size_t byteLength() const { return m_length; }
  std::string_view view() const { return {text(), m_length}; }
  //! The UTF-32 copy (built once); invalid UTF-8 raises UnicodeError "Conversion Failue".
  std::u32string_view codePoints();
  //! Builds the UTF-32 copy now.
  void makeUnicode() { codePoints(); }
  //! Whether every byte is ASCII (so bytes are code points); worked out once.
  bool isAsciiText() { return (scanned() & kScanAscii) != 0; }
  //! The text up to its first zero byte, as equalsCString and AXO_Object_AsString read it.
  std::string_view cView() {
    return (scanned() & kScanZeroByte) == 0 ? view() : std::string_view(text());
  }
  //! cView().size(), without a scan of its own: the length itself once a scan found no zero
  //! byte, else the text's length up to its first zero.
  size_t cLength() const {
    const uint8_t s = m_scan.load(std::memory_order_relaxed);
    return (s & (kScanDone | kScanZeroByte)) == kScanDone ? m_length : std::string_view(text()).size();
  }
  //! For a new string, before it is used or shared: what a scan of its text would find, when
  //! its maker knows it. `ascii`: every byte is ASCII; `zeroByte`: a zero byte is among them.
  void setScanned(bool ascii, bool zeroByte) {
    m_scan.store(static_cast<uint8_t>(kScanDone | (ascii ? kScanAscii : 0) | (zeroByte ? kScanZeroByte : 0)),
                 std::memory_order_relaxed);
  }
  bool isTriquote() const { return (m_triquote & 1) != 0; }
  //! Set by the tokenizer for a triple-quoted literal.
  void setTriquote(bool on) { m_triquote = on ? 1 : 0; }

  void __add__(AXO_Object& result, const AXO_Object& other) override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! callMethod for the common calls of find, replace and split with their arguments in
  //! holders (no keywords): false, nothing done, for any other method or arguments.
  bool callDirect(AXO_Object& result, int32_t method, const AXO_Object* args, int32_t count);
  int32_t __cmp__(const AXO_Object& other) override;
  void __copy__(AXO_Object& result) override { result = this; }
  void __float__(AXO_Object& result) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  //! The number of the method __getattr__ answers an adapter for under `name`, or -1 (no
  //! method: the read goes on to the base). `guess` (any number) is tried first.
  static int32_t methodNumber(const AXO_Object& name, int32_t guess);
  void __getitem__(AXO_Object& result, const AXO_Object& key) override;
  void __getslice__(AXO_Object& result, const AXO_Object& begin, const AXO_Object& end) override;
  uint32_t __hash__() override { return hashValue(); }
  //! The hash, computed once (every thread computes the same value).
  [[gnu::always_inline]] inline uint32_t hashValue();
  int64_t __int__() override;
  int32_t __len__() override;
  void translate(AXO_Object& result, AXO_StackList& stack) override;
  void __format__(AXO_Object& result, const AXO_Object& other) override;
  //! Repeats the text; a result beyond kAxoMaxStringBytes raises RuntimeError before allocating.
  void __mul__(AXO_Object& result, const AXO_Object& other) override;
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  int32_t collate(const AXO_Object& other) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  const char* cString() override { return text(); }
  bool equalsCString(const char* text) override;
  void save(std::string& out) override;
  //! The later revision: a double-quoted text with quotes and control bytes escaped.
  void __reprsql__(AXO_TextSink& out) override;
  //! "(s\n-", the text with "-" after every line feed, "\n)s\n".
  void dump(AXO_TextSink& out, int depth) override;
  void setFlag(uint8_t flag) override { m_flag.store(flag, std::memory_order_relaxed); }
  uint8_t getFlag() override { return m_flag.load(std::memory_order_relaxed); }

  struct TextTag {};
  static void* operator new(size_t size, TextTag, size_t textBytes) { return ::operator new(size + textBytes); }
  static void operator delete(void* p, TextTag, size_t) { ::operator delete(p); }
  //! Reads the length before the teardown: a short string's block goes back to the running
  //! interpreter's cache (AXO_IntCells) when one is installed, else it is a value block
  //! (AXO_ValueBlocks); any other goes to the heap.
  static void operator delete(AXO_StringType* p, std::destroying_delete_t);

 private:
  struct CodePointBlock {
    int32_t count;
    char32_t points[1];  //!< count + 1 entries, 0-terminated
  };
  explicit AXO_StringType(size_t length);
  //! createUninitialized's memory where the installed cache has no block of the length's class.
  static void* textMemory(size_t length, int sizeClass);
  [[gnu::always_inline]] static inline AXO_StringType* makeText(size_t length, char*& text);
  static constexpr uint8_t kScanDone = 1, kScanAscii = 2, kScanZeroByte = 4;
  uint8_t scanned() {
    const uint8_t s = m_scan.load(std::memory_order_relaxed);
    return s != 0 ? s : scanText();
  }
  //! Scans the text and keeps what it found (every thread finds the same).
  uint8_t scanText();

  // Packed to 48 bytes, so that a text of up to 7 bytes makes a block of 56.
  uint32_t m_length;                               //!< bytes without the terminator (at most kAxoMaxStringBytes)
  std::atomic<uint32_t> m_hash{0};                 //!< 0: not computed yet
  std::atomic<CodePointBlock*> m_unicode{nullptr}; //!< null until first needed
  unsigned char m_triquote = 0;                    //!< bit 0: from a triple-quoted literal
  std::atomic<uint8_t> m_flag{0};                  //!< the later revision's key age
  std::atomic<uint8_t> m_scan{0};                  //!< kScan* bits; 0: not scanned yet
};

//! Longest text a string operation builds (repetition checks against it).
inline constexpr size_t kAxoMaxStringBytes = 0x3fffffff;

//! Typed pointer; empty: RuntimeError "Null object passed to PyString_SafeCast"; other: TypeError.
AXO_StringType* PyString_SafeCast(const AXO_Object& holder);
//! The text of a value that must be a string.
void AXO_String_GetText(const AXO_Object& holder, std::string& out);
//! The code points of a value that must be a string (built on first use; borrowed).
std::u32string_view AXO_String_GetUnicode(const AXO_Object& holder);
//! New strings; a null text is an AssertionError.
void AXO_String_Set(AXO_Object& holder, const char* text);
void AXO_String_SetN(AXO_Object& holder, const char* text, size_t length);
void AXO_String_Set(AXO_Object& holder, std::string_view text);
void AXO_String_SetPortKey(AXO_Object& holder);
//! New string from text in the process code page (converted to UTF-8; null: AssertionError).
void AXO_String_SetFromAnsi(AXO_Object& holder, const char* text);
//! New string holding a new GUID, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X".
void AXO_String_SetNewGuid(AXO_Object& holder);
//! The same, answered as a new holder.
AXO_Object AXO_String_New(const char* text);
AXO_Object AXO_String_New(std::string_view text);
//! The djb2 hash of UTF-8 bytes: 5381, then hash × 33 + byte.
uint32_t AXO_String_Hash(std::string_view text);

inline uint32_t AXO_StringType::hashValue() {
  uint32_t h = m_hash.load(std::memory_order_relaxed);
  if (h == 0) {
    h = AXO_String_Hash(view());
    m_hash.store(h, std::memory_order_relaxed);
  }
  return h;
}

//! The "%" and "$" template engines live with string formatting; until they are installed the
//! "%" operator and "substitute" raise RuntimeError "String expansion is not available".
using AXO_StringExpandFunction = void (*)(AXO_Object& result, const AXO_Object& templ, const AXO_Object& values);
using AXO_StringSubstituteFunction = void (*)(AXO_Object& result, const AXO_Object& templ, const AXO_Object& values,
                                              bool exact);
void AXO_String_SetExpanders(AXO_StringExpandFunction expand, AXO_StringSubstituteFunction substitute);

//! Where translation finds its texts: the thread's "language" dictionary and the
//! "language_missing" record of the global store. Without hooks every id is missing.
struct AXO_TranslationHooks {
  //! The translation of `id` (empty or None when absent).
  void (*lookup)(const char* id, AXO_Object& result);
  //! Records id → default when "language_missing" exists.
  void (*recordMissing)(const char* id, const char* defaultText);
};
void AXO_String_SetTranslationHooks(const AXO_TranslationHooks* hooks);

//! The marker that opens a translatable marked message ("id,default]") inside a text.
inline constexpr char32_t kAxoMessageMarker = 0x10FFFA;
