// xpl/platform/plat_locale.h — a character-type locale for the calling thread only.
//
// Table builders that read the C library's character classes (isalpha, toupper, ...) need a
// named locale. setlocale changes the whole process under every other thread's feet; here the
// locale is installed with newlocale + uselocale, which glibc's classification functions honour
// per thread, and the previous thread locale comes back when the scope ends.
#pragma once

namespace plat {

class ThreadCtypeLocale {
 public:
  //! Installs LC_CTYPE `name` (other categories from "C") on the calling thread; isActive()
  //! tells whether the name was known.
  explicit ThreadCtypeLocale(const char* name);
  ~ThreadCtypeLocale();
  ThreadCtypeLocale(const ThreadCtypeLocale&) = delete;
  ThreadCtypeLocale& operator=(const ThreadCtypeLocale&) = delete;

  bool isActive() const { return m_locale != nullptr; }

 private:
  void* m_locale = nullptr;    //!< locale_t we created
  void* m_previous = nullptr;  //!< locale_t in force before
};

}  // namespace plat
