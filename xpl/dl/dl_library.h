// xpl/dl/dl_library.h — shared libraries loaded at their first use, and their functions bound by
// name: the one loader of the two bottom layers (xpl/platform and netkit), header only.
//
// Some libraries bring dozens of others with them (libldap: libsasl2 and GnuTLS; libsmbclient and
// libnetapi: Samba's client libraries; libxml2: ICU; libpam: libaudit): linked, every program
// pays for them at start-up, so their users load them at the first call instead. A user keeps a
// table of the functions it calls, filled once (a function-local static): each bind puts the
// library's function in its slot, or leaves the slot as it was (null, or a stand-in from
// dl::Missing that fails as the call would without the service) and marks the library
// incomplete. A user with an incomplete library keeps no function of it.
//
// netkit depends on nothing of the system and sits beside xpl/platform, so neither may include
// the other: the loader lives below both, and needs nothing but dlopen.
#pragma once
#include <dlfcn.h>

#include <type_traits>

namespace dl {

//! A stand-in for a function a library lacks: it returns nothing, null, or -1 (the failure code
//! of libldap's and libxml2's calls alike).
template <typename F>
struct Missing;
template <typename R, typename... A>
struct Missing<R (*)(A...)> {
  static R call(A...) {
    if constexpr (std::is_void_v<R>)
      return;
    else if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else
      return static_cast<R>(-1);
  }
};

//! One shared library, opened by its soname (dlopen with RTLD_NOW | RTLD_LOCAL) and never closed:
//! the functions bound from it are kept for the process's life.
class Library {
 public:
  explicit Library(const char* soname) noexcept : m_handle(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

  bool isLoaded() const noexcept { return m_handle != nullptr; }
  //! Loaded, and every bind so far found its function.
  bool isComplete() const noexcept { return m_handle != nullptr && m_complete; }

  //! Puts the library's function `name` in `slot`; when the library or the function is missing,
  //! `slot` keeps its value and the library counts as incomplete.
  template <typename F>
  void bind(F& slot, const char* name) noexcept {
    bindFound(slot, m_handle != nullptr ? ::dlsym(m_handle, name) : nullptr);
  }

  //! The same, but a definition loaded ahead of the library (a preloaded wrapper) wins, as it
  //! would over a linked library.
  template <typename F>
  void bindPreferringLoaded(F& slot, const char* name) noexcept {
    void* preloaded = m_handle != nullptr ? ::dlsym(RTLD_DEFAULT, name) : nullptr;
    bindFound(slot, preloaded != nullptr ? preloaded : m_handle != nullptr ? ::dlsym(m_handle, name) : nullptr);
  }

  //! The address of the library's variable `name`; null (and incomplete) when missing.
  void* variable(const char* name) noexcept {
    void* found = m_handle != nullptr ? ::dlsym(m_handle, name) : nullptr;
    if (found == nullptr) m_complete = false;
    return found;
  }

 private:
  template <typename F>
  void bindFound(F& slot, void* found) noexcept {
    static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>, "a slot holds a function");
    if (found == nullptr) {
      m_complete = false;
      return;
    }
    slot = reinterpret_cast<F>(found);
  }

  void* m_handle;
  bool m_complete = true;
};

}  // namespace dl
