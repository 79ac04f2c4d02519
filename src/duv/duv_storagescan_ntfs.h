// src/duv/duv_storagescan_ntfs.h — the NTFS scanner's class; its parts are nested in it.
#pragma once

class DUV_StorageScan_NTFS {
 public:
  //! The account registry of one scan (duv_ntfs_entity.h).
  class Entity;
};
