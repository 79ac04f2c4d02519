// xpl/epa/epa_vstack.h — value stacks: one value per nesting level of a tree walk, moved together
// by a gang so that every member always has the gang's depth.
//
// Levels 0..511 in the server, 0..255 in the agent and the remote scanner. A push that fails
// changes nothing (the gang checks its bound before any member moves).
#pragma once
#include <cstdint>
#include <memory>

#include "xpl/epa/epa_unicode.h"

class EPA_StringBuffer;
class EPA_VStackGang;

inline constexpr int kEpaVStackLevels = 512;  //!< storage per stack; the later revision uses 256 of them

//! Highest usable level of the process edition (511 or 255).
int EPA_VStackMaxDepth();

class EPA_VStackBase {
 public:
  EPA_VStackBase() = default;
  //! Leaves the gang first.
  virtual ~EPA_VStackBase();
  EPA_VStackBase(const EPA_VStackBase&) = delete;
  EPA_VStackBase& operator=(const EPA_VStackBase&) = delete;

  virtual void pop() = 0;
  virtual void push() = 0;
  EPA_VStackGang* gang() const { return m_gang; }

 private:
  friend class EPA_VStackGang;
  EPA_VStackGang* m_gang = nullptr;  //!< the gang this stack belongs to, or null
};

class EPA_VStackGang {
 public:
  static constexpr int kMaxMembers = 64;

  EPA_VStackGang() = default;
  //! Releases every member from the gang.
  ~EPA_VStackGang();
  EPA_VStackGang(const EPA_VStackGang&) = delete;
  EPA_VStackGang& operator=(const EPA_VStackGang&) = delete;

  //! Makes `stack` a member. A stack of any gang, a 65th member or a member again: AssertionError.
  void add(EPA_VStackBase* stack);
  //! Removes `stack`, closing the gap (no-op when it is no member).
  void remove(EPA_VStackBase* stack);
  //! Depth + 1, then push on every member in member order; beyond the last level AssertionError.
  void push();
  //! pop on every member, then depth - 1; at depth 0 AssertionError.
  void pop();
  int getDepth() const { return m_depth; }
  int memberCount() const { return m_count; }

 private:
  int32_t m_depth = 0;
  int32_t m_count = 0;
  EPA_VStackBase* m_members[kMaxMembers] = {};
};

//! Modes of the number stacks.
enum class EPA_VStackMode : int32_t { set = 0, sum = 1, maximum = 2 };

//! A stack of signed numbers: update() sets, adds or keeps the larger; pop() with folding carries
//! the level into the one below (sum or maximum).
template <typename T>
class EPA_VStackNumber : public EPA_VStackBase {
 public:
  EPA_VStackNumber() { m_levels[0] = 0; }
  void update(T value);
  void push() override;
  void pop() override;
  T get() const { return m_levels[m_depth]; }
  T& current() { return m_levels[m_depth]; }
  T levelAt(int level) const { return m_levels[level]; }
  int getDepth() const { return m_depth; }

  int32_t mode = 0;   //!< an EPA_VStackMode value; others raise at update and pop
  bool fold = false;  //!< pop carries the level into the one below

 private:
  int32_t m_depth = 0;
  T m_levels[kEpaVStackLevels];
};

using EPA_VStackI32 = EPA_VStackNumber<int32_t>;
using EPA_VStackI64 = EPA_VStackNumber<int64_t>;

//! A stack of texts; level 0 holds the empty text, later levels are created at their first push
//! and reused.
class EPA_VStackString : public EPA_VStackBase {
 public:
  EPA_VStackString();
  ~EPA_VStackString() override;
  void push() override;
  void pop() override;
  //! Sets `out` to the current level's text (UTF-8).
  void get(EPA_Unicode& out);
  //! The current level's text, set directly by the user.
  EPA_Unicode& current() { return *m_levels[m_depth]; }
  void set(const EPA_Unicode& text) { *m_levels[m_depth] = text; }
  void setText(const char* text) { m_levels[m_depth]->setUtf8(text); }
  //! Copies a level's text; outside 0..depth AssertionError.
  void getAt(int level, EPA_Unicode& out);
  //! "/" then every level from 1 to the depth followed by "/".
  void join(EPA_StringBuffer& out);
  //! The levels from `first` to the depth with `separator` between them ("" when first > depth).
  void join(int first, const char* separator, EPA_StringBuffer& out);
  int getDepth() const { return m_depth; }

 private:
  int32_t m_depth = 0;
  EPA_Unicode* m_levels[kEpaVStackLevels] = {};
};

//! The levels of the pointer and wide-text stacks (the walks of the agent and remote scanner).
inline constexpr int kEpaVStackWalkLevels = 256;

//! One pointer per level, not owned. A pushed level starts empty; a popped level keeps its pointer
//! until it is pushed again.
class EPA_VStackVoid : public EPA_VStackBase {
 public:
  EPA_VStackVoid() = default;
  void set(void* pointer) { m_levels[m_depth] = pointer; }
  void* get() const { return m_levels[m_depth]; }
  //! At level 255 AssertionError.
  void push() override;
  //! At level 0 AssertionError.
  void pop() override;
  int getDepth() const { return m_depth; }

 private:
  int32_t m_depth = 0;
  void* m_levels[kEpaVStackWalkLevels] = {};
};

//! One owned UTF-16 text per level. A pushed level starts empty; a popped level's text stays until
//! the level is pushed again or the stack goes.
class EPA_VStackWChar : public EPA_VStackBase {
 public:
  EPA_VStackWChar() = default;
  ~EPA_VStackWChar() override;
  //! Replaces the current level's text with a copy of `text` (null: empty).
  void set(const char16_t* text);
  //! The text of `level`; outside 0..255 or never set: the empty text.
  const char16_t* get(int level) const;
  //! At level 255 AssertionError.
  void push() override;
  //! At level 0 AssertionError.
  void pop() override;
  int getDepth() const { return m_depth; }

 private:
  int32_t m_depth = 0;
  std::unique_ptr<char16_t[]> m_levels[kEpaVStackWalkLevels];
};
