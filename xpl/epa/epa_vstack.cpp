// xpl/epa/epa_vstack.cpp — gangs, number stacks and text stacks.
#include "xpl/epa/epa_vstack.h"

#include <type_traits>

#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Keeps values per nesting level: numbers, texts, pointers and wide strings, each in a stack whose
// push opens a fresh level and whose pop returns to the one below. A gang pushes and pops its
// member stacks together so that they move in step. Gang and member point at each other, and
// whichever is destroyed first clears the link. Number stacks can fold a level into the one below
// on pop, while text stacks keep popped levels' objects for reuse.
template <typename T>
struct NumberTraits;
template <>
struct NumberTraits<int32_t> {
  static constexpr const char* source = "epa_vstacki32";
  static constexpr const char* modeError = "Illegal vStackI32 mode";
  static constexpr int pushLine = 131;
};
template <>
struct NumberTraits<int64_t> {
  static constexpr const char* source = "epa_vstacki64";
  static constexpr const char* modeError = "Illegal vStackI64 mode";
  static constexpr int pushLine = 122;
};
}  // namespace

// The highest level index, not a count: level 0 exists without a push. Anything but a server gets
// half the levels.
int EPA_VStackMaxDepth() { return XPK_IsServer() ? kEpaVStackLevels - 1 : kEpaVStackLevels / 2 - 1; }

EPA_VStackBase::~EPA_VStackBase() {
  if (m_gang != nullptr) m_gang->remove(this);
}

// ---- Gang ------------------------------------------------------------------------------------

EPA_VStackGang::~EPA_VStackGang() {
  // Members may outlive the gang; without this their destructors would call remove on a destroyed
  // object.
  for (int i = 0; i < m_count; ++i) m_members[i]->m_gang = nullptr;
}

void EPA_VStackGang::add(EPA_VStackBase* stack) {
  // A stack belongs to one gang at a time. Neither depth is looked at, so a stack joins at
  // whatever level it is on.
  if (stack == nullptr || stack->m_gang != nullptr) throw XPK_AssertException("epa_vstackgang", 49);
  if (m_count >= kMaxMembers) throw XPK_AssertException("epa_vstackgang", 50);
  for (int i = 0; i < m_count; ++i)
    if (m_members[i] == stack) throw XPK_AssertException("epa_vstackgang", 53);
  m_members[m_count++] = stack;
  stack->m_gang = this;
}

void EPA_VStackGang::remove(EPA_VStackBase* stack) {
  for (int i = 0; i < m_count; ++i) {
    if (m_members[i] != stack) continue;
    // Closes the gap and keeps the others in joining order, the order in which push and pop visit
    // them. A stack that is not a member is left untouched.
    for (int j = i + 1; j < m_count; ++j) m_members[j - 1] = m_members[j];
    m_members[--m_count] = nullptr;
    stack->m_gang = nullptr;
    return;
  }
}

void EPA_VStackGang::push() {
  if (m_depth >= EPA_VStackMaxDepth()) throw XPK_AssertException("epa_vstackgang", 42);
  ++m_depth;
  for (int i = 0; i < m_count; ++i) m_members[i]->push();
}

void EPA_VStackGang::pop() {
  if (m_depth <= 0) throw XPK_AssertException("epa_vstackgang", 25);
  for (int i = 0; i < m_count; ++i) m_members[i]->pop();
  --m_depth;
}

// ---- Number stacks ---------------------------------------------------------------------------

template <typename T>
void EPA_VStackNumber<T>::update(T value) {
  T& level = m_levels[m_depth];
  switch (static_cast<EPA_VStackMode>(mode)) {
    case EPA_VStackMode::set: level = value; return;
    case EPA_VStackMode::sum:
      // Sums wrap as the counters always have; no undefined overflow.
      level = static_cast<T>(static_cast<std::make_unsigned_t<T>>(level) + static_cast<std::make_unsigned_t<T>>(value));
      return;
    case EPA_VStackMode::maximum:
      // push starts a level at 0, so a pushed level that is given only negative values stays at 0.
      if (value > level) level = value;
      return;
  }
  throw XPK_Exception(NumberTraits<T>::source, 41, "SystemError", "", NumberTraits<T>::modeError);
}

template <typename T>
void EPA_VStackNumber<T>::push() {
  if (m_depth >= EPA_VStackMaxDepth()) throw XPK_AssertException(NumberTraits<T>::source, NumberTraits<T>::pushLine);
  m_levels[++m_depth] = 0;
}

template <typename T>
void EPA_VStackNumber<T>::pop() {
  // The mode is checked even when fold is off, and before anything changes.
  if (mode < 0 || mode > 2) throw XPK_Exception(NumberTraits<T>::source, 109, "SystemError", "", NumberTraits<T>::modeError);
  if (m_depth <= 0) throw XPK_AssertException(NumberTraits<T>::source, 84);
  // With 5 below and 7 on top, mode 1 leaves 12 below, mode 2 leaves 7 and mode 0 leaves 5.
  if (fold) {
    T value = m_levels[m_depth];
    T& below = m_levels[m_depth - 1];
    if (mode == 1)
      below = static_cast<T>(static_cast<std::make_unsigned_t<T>>(below) + static_cast<std::make_unsigned_t<T>>(value));
    else if (mode == 2 && value > below)
      below = value;
  }
  --m_depth;
}

// The member definitions are in this source file, so other files can link only against the types
// instantiated here. A further type also needs its own NumberTraits.
template class EPA_VStackNumber<int32_t>;
template class EPA_VStackNumber<int64_t>;

// ---- Text stack ------------------------------------------------------------------------------

EPA_VStackString::EPA_VStackString() {
  m_levels[0] = new EPA_Unicode;
  m_levels[0]->setUtf8("");
}

EPA_VStackString::~EPA_VStackString() {
  for (EPA_Unicode* level : m_levels) delete level;
}

void EPA_VStackString::push() {
  if (m_depth >= EPA_VStackMaxDepth()) throw XPK_AssertException("epa_vstackstring", 84);
  EPA_Unicode*& level = m_levels[m_depth + 1];
  // Objects are created on first use and survive pop, so a later push to the same depth reuses
  // their storage. The depth rises last, so a failed allocation leaves the stack as it was.
  if (level == nullptr) level = new EPA_Unicode;
  level->setUtf8("");
  ++m_depth;
}

void EPA_VStackString::pop() {
  if (m_depth <= 0) throw XPK_AssertException("epa_vstackstring", 39);
  --m_depth;
}

void EPA_VStackString::get(EPA_Unicode& out) { out.setUtf8(m_levels[m_depth]->getUtf8()); }

void EPA_VStackString::getAt(int level, EPA_Unicode& out) {
  // Levels above the current depth may be null or still hold text from before a pop.
  if (level < 0 || level > m_depth) throw XPK_AssertException("epa_vstackstring", 117);
  out.setUtf8(m_levels[level]->getUtf8());
}

void EPA_VStackString::join(EPA_StringBuffer& out) {
  char* cursor = out.beginWrite();
  // Level 0 is left out: with "a" and "b" pushed the result is "/a/b/", and with nothing pushed it
  // is "/".
  out.putChar(cursor, '/');
  for (int level = 1; level <= m_depth; ++level) {
    EPA_Unicode& text = *m_levels[level];
    // Must run before length(), which counts units of the current form: "é" is one unit in UTF-16
    // but two bytes in UTF-8.
    const char* utf8 = text.getUtf8();
    out.write(cursor, utf8, text.length());
    out.putChar(cursor, '/');
  }
  out.endWrite(cursor);
}

void EPA_VStackString::join(int first, const char* separator, EPA_StringBuffer& out) {
  char* cursor = out.beginWrite();
  if (first < 0) first = 0;
  for (int level = first; level <= m_depth; ++level) {
    // The separator goes between levels only: "a" and "b" from level 1 with "." give "a.b". If
    // first lies above the current depth, nothing is written.
    if (level > first) out.write(cursor, separator);
    EPA_Unicode& text = *m_levels[level];
    const char* utf8 = text.getUtf8();
    out.write(cursor, utf8, text.length());
  }
  out.endWrite(cursor);
}

// ---- Pointer stack ---------------------------------------------------------------------------

void EPA_VStackVoid::push() {
  if (m_depth >= kEpaVStackWalkLevels - 1) throw XPK_AssertException("epa_vstackvoid", __LINE__);
  // Clears what an earlier visit to this depth may have left, since pop does not.
  m_levels[++m_depth] = nullptr;
}

void EPA_VStackVoid::pop() {
  if (m_depth <= 0) throw XPK_AssertException("epa_vstackvoid", __LINE__);
  --m_depth;
}

// ---- Wide-text stack -------------------------------------------------------------------------

EPA_VStackWChar::~EPA_VStackWChar() = default;

void EPA_VStackWChar::set(const char16_t* text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  // The copy is complete before the old text is released, so `text` may point into the current
  // level. Null is stored as an empty string.
  auto copy = std::make_unique<char16_t[]>(n + 1);
  for (size_t i = 0; i < n; ++i) copy[i] = text[i];
  copy[n] = 0;
  m_levels[m_depth] = std::move(copy);
}

const char16_t* EPA_VStackWChar::get(int level) const {
  // Checked against the array and not the depth, so a popped level still answers its text until
  // push clears it. The pointer holds until that level is set or pushed again.
  if (level < 0 || level >= kEpaVStackWalkLevels || !m_levels[level]) return u"";
  return m_levels[level].get();
}

void EPA_VStackWChar::push() {
  if (m_depth >= kEpaVStackWalkLevels - 1) throw XPK_AssertException("epa_vstackwchar", __LINE__);
  m_levels[++m_depth].reset();
}

void EPA_VStackWChar::pop() {
  if (m_depth <= 0) throw XPK_AssertException("epa_vstackwchar", __LINE__);
  --m_depth;
}
