// src/axo_nt/axo_nt_ads.h — the directory helpers of "axo.nt.ads_listtosid" and
// "axo.nt.ads_listtooctetstring": binary attribute values, given as lists of byte values, as
// text.
//
//   import axo.nt.ads_listtosid
//   axo.nt.ads_listtosid.get([1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0])   # "S-1-5-32-544"
//   import axo.nt.ads_listtooctetstring
//   axo.nt.ads_listtooctetstring.get([1, 171, 255])                               # "01ABFF"
#pragma once
#include <string>

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_lifecycle.h"

//! The longest binary SID (15 sub-authorities).
inline constexpr size_t kAxoAdsMaxSidBytes = 68;

//! The SID text of the bytes of `list`; RuntimeError "Failed to convert SID to StringSID" for more
//! than 68 bytes, a byte value outside 0..255, a revision other than 1, a sub-authority count
//! above 15 or bytes that do not match the count.
void AXO_ADS_ListToSid(AXO_Object& result, const AXO_Object& list);

//! Two upper-case hexadecimal digits per item (its value's low byte), no separators.
void AXO_ADS_ListToOctetString(AXO_Object& result, const AXO_Object& list);

//! Registrar: "get" under "axo.nt.ads_listtosid" and "axo.nt.ads_listtooctetstring".
void AXO_NT_ADS_Register();
