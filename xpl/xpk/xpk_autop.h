// xpl/xpk/xpk_autop.h — an owning holder for one object with a virtual destructor.
// Keeps a new object while it is being set up, so that an object whose setting up raises is
// deleted; on success the holder is emptied (release) and nothing is deleted.
#pragma once

template <typename T>
class XPK_AutoP {
 public:
  explicit XPK_AutoP(T* object = nullptr) : m_object(object) {}
  ~XPK_AutoP() { delete m_object; }
  XPK_AutoP(const XPK_AutoP&) = delete;
  XPK_AutoP& operator=(const XPK_AutoP&) = delete;

  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  //! Empties the holder and hands the object over.
  T* release() {
    T* o = m_object;
    m_object = nullptr;
    return o;
  }

 private:
  T* m_object;
};
