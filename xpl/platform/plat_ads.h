// xpl/platform/plat_ads.h — the directory (ADSI) layer: an "LDAP://" provider over libldap whose
// directory objects are COM objects of plat_com.h, and the name translator.
//
// Windows mapping:
//   ADsOpenObject, ADsGetObject   openObject: "LDAP://host[:port]/DN" (a DN alone: libldap's
//                                 default server); any other form is 0x80005000
//   IADs                          the object's IDispatch: Name, Class, GUID, ADsPath, Parent,
//                                 Schema; Get, GetEx, GetInfo, GetInfoEx, Put, PutEx, SetInfo;
//                                 any other name reads that attribute
//   IADsPropertyValue             the values Get answers, typed by the attribute's syntax in the
//                                 server's schema (1 DN, 3 string, 6 boolean, 7 integer, 8 octet
//                                 string, 9 time, 10 large integer, 25 security descriptor); an
//                                 attribute of several values answers an array of them
//   IADsContainer, IADsMembers    tear-off interfaces whose _NewEnum walks a paged one-level
//                                 search, or the objects the "member" values name
//   IADsNameTranslate             NameTranslate (CLSID_NameTranslate through the COM registry)
// Credentials: with ADS_SECURE_AUTHENTICATION a user and password make a Kerberos logon where the
// server offers GSSAPI: initial credentials from the realm's KDC (libkrb5, the password goes to
// the KDC only) into a memory credential cache of that connection's alone, then the SASL/GSSAPI
// bind with them; a password the KDC refuses is ERROR_LOGON_FAILURE. Where Kerberos cannot be had
// (a DN as the user, no realm or KDC, an account the KDC does not know) and without that flag,
// a user and password bind by a simple bind, and only over TLS: ldaps with
// ADS_USE_SSL, StartTLS otherwise; where TLS cannot be had the bind fails with
// HRESULT_FROM_WIN32(ERROR_DS_CONFIDENTIALITY_REQUIRED) and the password never leaves. Without
// credentials (ADsGetObject: the thread's own) the bind is SASL/GSSAPI with the thread's Kerberos
// ticket (the credential cache of the identity the thread runs as; the service principal
// "ldap/<host as the path names it>") where the server's root entry offers GSSAPI; without a
// ticket that reaches the server the object is read anonymously, a ticket the server refuses is
// the failure. Trust anchors: libldap's (ldap.conf), or the PEM
// file of the environment setting LDAPTLS_CACERT read at each connection. A user that is no DN
// ("NAME", "DOMAIN\NAME", "NAME@REALM") is looked up anonymously by sAMAccountName or
// userPrincipalName over the TLS connection before the bind.
// LDAP results become HRESULT_FROM_WIN32 of the ERROR_DS_* code with the server's text in the
// thread's error object. Server text is bounded and made valid UTF-8; one message is at most
// 64 MiB.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "xpl/platform/plat_com.h"

namespace plat::ads {

extern const com::Guid kIidADs;
extern const com::Guid kIidADsContainer;
extern const com::Guid kIidADsMembers;
extern const com::Guid kIidADsNameTranslate;
extern const com::Guid kClsidNameTranslate;

inline constexpr com::HRESULT kBadPathname = com::hr(0x80005000);
inline constexpr com::HRESULT kPropertyNotFound = com::hr(0x8000500D);
inline constexpr com::HRESULT kCantConvertDatatype = com::hr(0x8000500C);
inline constexpr com::HRESULT kObjectUnbound = com::hr(0x80005002);

inline constexpr uint32_t kSecureAuthentication = 0x1;
inline constexpr uint32_t kUseSsl = 0x2;
inline constexpr uint32_t kFastBind = 0x20;

inline constexpr uint32_t kErrorLogonFailure = 1326;
inline constexpr uint32_t kErrorDsConfidentialityRequired = 8237;
inline constexpr uint32_t kErrorDsNoSuchObject = 8240;
inline constexpr uint32_t kErrorDsServerDown = 8250;
inline constexpr uint32_t kErrorDsNameNotFound = 8470;
inline constexpr uint32_t kErrorDsNameNotUnique = 8471;
inline constexpr uint32_t kErrorDsNameNoMapping = 8472;

//! The Win32 code ADSI gives an LDAP result code (ERROR_DS_*, ERROR_LOGON_FAILURE, ...).
uint32_t win32OfLdapResult(int ldapResult);

//! ADsOpenObject (`user` and `password` both given) or ADsGetObject (both null): the object's
//! IADs, an IDispatch, in `out`.
com::HRESULT openObject(std::string_view path, const std::u16string* user, const std::u16string* password,
                        uint32_t flags, com::Ref<com::Unknown>& out);

//! IADsContainer and IADsMembers: their enumerator (an IEnumVARIANT of the objects).
class Enumerable : public com::Dispatch {
 public:
  virtual com::HRESULT getNewEnum(com::Ref<com::Unknown>& out) = 0;
};

//! IADsNameTranslate.
class NameTranslate : public com::Dispatch {
 public:
  com::HRESULT queryInterface(const com::Guid& iid, void** out) override;
  virtual com::HRESULT init(int32_t type, const std::u16string& path) = 0;
  virtual com::HRESULT initEx(int32_t type, const std::u16string& path, const std::u16string& user,
                              const std::u16string& domain, const std::u16string& password) = 0;
  virtual com::HRESULT set(int32_t type, const std::u16string& name) = 0;
  //! `isNull`: the translator has no text of that form.
  virtual com::HRESULT get(int32_t type, std::u16string& out, bool& isNull) = 0;
};

//! Registers NameTranslate with the COM registry (once; later calls do nothing).
void registerClasses();

// ---- Decoders of what servers send (also for the tests and fuzz targets) ----------------------

struct AdsPath {
  std::string host;  //!< empty: libldap's default server
  int port = 0;      //!< 0: the scheme's port
  std::string dn;
};
//! Parses "LDAP://host[:port]/DN", "LDAP://host[:port]" and "LDAP://DN"; false for anything else
//! (another provider, a bad port, a DN that does not parse, more than 64 KiB).
bool parseAdsPath(std::string_view path, AdsPath& out);

//! Server text as UTF-16: invalid UTF-8 and control characters other than tab, CR and LF become
//! U+FFFD.
std::u16string sanitizedText(std::string_view bytes);

//! GeneralizedTime or UTCTime ("20240102030405Z", fractions and offsets) as a VT_DATE (days since
//! 1899-12-30, UTC); false when it does not parse.
bool parseDirectoryTime(std::string_view text, double& out);

//! The ADSTYPE of an attribute by its schema syntax OID and name.
int32_t adsTypeOf(std::string_view syntaxOid, std::string_view attribute);

//! The canonical name ("example.test/people/Ann One") of a DN; empty when it does not parse.
std::string canonicalName(std::string_view dn);

}  // namespace plat::ads
