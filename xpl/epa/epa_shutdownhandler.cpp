// xpl/epa/epa_shutdownhandler.cpp — the process-wide shutdown list.
#include "xpl/epa/epa_shutdownhandler.h"

#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"

namespace {
EPA_ShutdownHandler* g_head = nullptr;
}

EPA_ShutdownHandler::~EPA_ShutdownHandler() { unlink(); }

void EPA_ShutdownHandler::addToProcessList(EPA_ShutdownHandler* handler) {
  if (handler == nullptr)
    throw XPK_Exception("epa_shutdownhandler", __LINE__, "MemoryAllocError", "",
                        XPK_EditionText("Memory Allocation Error $src_file $src_line",
                                        "The call to allocate additional memory failed"));
  XPK_Locker guard;
  handler->unlink();
  handler->m_next = g_head;
  if (g_head != nullptr) g_head->m_prevLink = &handler->m_next;
  g_head = handler;
  handler->m_prevLink = &g_head;
}

EPA_ShutdownHandler* EPA_ShutdownHandler::first() {
  XPK_Locker guard;
  return g_head;
}

EPA_ShutdownHandler* EPA_ShutdownHandler::takeFirst() {
  XPK_Locker guard;
  EPA_ShutdownHandler* h = g_head;
  if (h != nullptr) h->unlink();
  return h;
}

void EPA_ShutdownHandler::unlink() {
  XPK_Locker guard;
  if (m_prevLink == nullptr) return;
  *m_prevLink = m_next;
  if (m_next != nullptr) m_next->m_prevLink = m_prevLink;
  m_next = nullptr;
  m_prevLink = nullptr;
}
