// src/duv/duv_nw4_quota.cpp — the NetWare scan's table "DirectoryQuota": one row per directory
// with a space limit, the limit in bytes (4096-byte blocks, multiplied in 64 bits).
#include "src/duv/duv_nw4.h"

#include "xpl/xpk/xpk_win32.h"

namespace {
constexpr char kDuvNw4QuotaSource[] = "src/duv/duv_nw4_quota.cpp";
constexpr int kDuvNw4QuotaBlockBytes = 4096;
constexpr int kDuvNw4QuotaRestartRows = 100;
constexpr int64_t kDuvNw4LimitBlockBytes = 4096;
//! Limits from here up mean "no limit".
constexpr uint32_t kDuvNw4NoLimit = 0x7FFFFFFF;
}  // namespace

void DUV_StorageScan_NW4::DirectoryQuota::createTable() {
  m_path.connect(m_table, "Path", nullptr, "M");
  m_size.connect(m_table, "Size", nullptr, "R");
  m_table.connect(m_writer, "DirectoryQuota", kDuvNw4QuotaBlockBytes, kDuvNw4QuotaRestartRows);
}

void DUV_StorageScan_NW4::DirectoryQuota::write(int32_t pathNumber, NWDIR_HANDLE directoryHandle) {
  NW_LIMIT_LIST limits{};
  XPK_SetApiCall(kDuvNw4QuotaSource, __LINE__, "NWGetDirSpaceLimitList2");
  const int32_t rc = NWGetDirSpaceLimitList2(m_connection, directoryHandle, &limits);
  XPK_SetApiResult(rc);
  if (rc != 0) XPK_RaiseApiFailure();
  XPK_ClearApiCall();
  if (limits.numEntries == 0 || limits.list[0].max >= kDuvNw4NoLimit) return;
  m_path.set(pathNumber);
  m_size.set(static_cast<int64_t>(limits.list[0].max) * kDuvNw4LimitBlockBytes);
  m_table.append();
}
