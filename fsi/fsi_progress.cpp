// fsi/fsi_progress.cpp — progress entries in the global store.
#include "fsi/fsi_progress.h"

#include <cstdio>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr uint32_t kFsiTokenMark = 0x10FFFA;

//! The calling thread's passport, or null for a thread without one.
EPA_ThreadPassportImpl* fsiCurrentPassport() {
  XPK_ThreadGlobal* thread = XPK_ThreadGlobal::current();
  if (thread == nullptr || thread->userData() == nullptr) return nullptr;
  EPA_ThreadPassport passport;
  return passport.get();
}

AXO_Object fsiProgressIndex(int64_t value) {
  AXO_Object o;
  AXO_Int_Set64(o, value);
  return o;
}
}  // namespace

AXO_GlobalsImpl& FSI_CallerStore() {
  EPA_ThreadPassportImpl* passport = fsiCurrentPassport();
  if (passport != nullptr) {
    AXO_GlobalsImpl* store = AXO_Globals::fromShared(passport->sharedStorage());
    if (store != nullptr) return *store;
  }
  return AXO_Globals::require();
}

FSI_Progress::FSI_Progress(const char* channel) : m_channel(channel) {
  AXO_List_New(m_arguments, 2);
  AXO_List_Append(m_arguments, AXO_String_New(""));
  AXO_Object zero;
  AXO_Int_Set(zero, 0);
  AXO_List_Append(m_arguments, zero);
}

FSI_Progress::~FSI_Progress() {
  try {
    publish(AXO_Object(AXO_None()));
  } catch (const XPK_Exception&) {
    // A store that is gone (the program stopping) has no readers left to tell.
  }
}

void FSI_Progress::setMessage(const char* id, const char* text) {
  char mark[8] = {};
  EPA_EncodeUtf8Char(mark, kFsiTokenMark);
  std::string token = mark;
  token += id;
  token += ',';
  token += text;
  token += ']';
  m_arguments->__setitem__(fsiProgressIndex(0), AXO_String_New(token));
}

void FSI_Progress::report() {
  double percent = 0.0;
  if (current != 0 && total != 0) percent = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  char text[64];
  std::snprintf(text, sizeof text, "%0.0f", percent);
  m_arguments->__setitem__(fsiProgressIndex(1), AXO_String_New(text));
  publish(m_arguments);
}

void FSI_Progress::publish(const AXO_Object& value) {
  EPA_ThreadPassportImpl* passport = fsiCurrentPassport();
  XPK_Locker guard(passport != nullptr ? passport->lock() : nullptr);
  FSI_CallerStore().dictSet(AXO_String_New("progress"), AXO_String_New(m_channel.c_str()), value);
  // The end publishes no record: the lock goes with its builder, and a record set after the
  // unlock would take the lock again.
  if (!m_lockName.empty() && !value.is(kAxoNoneType)) {
    AXO_Object record;
    AXO_Dict_New(record);
    AXO_Dict_SetItem(record, AXO_String_New("message"), value);
    AXO_Globals::setLock(AXO_String_New(m_lockName.c_str()), record);
  }
}
