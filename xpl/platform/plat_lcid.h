// xpl/platform/plat_lcid.h — Windows locale identifiers (LCIDs) on glibc locales.
//
// Windows mapping: GetLocaleInfo(lcid, LCTYPE) → a table LCID ↔ glibc locale name ↔ ANSI, OEM,
// Mac and EBCDIC code pages, plus nl_langinfo_l of the loaded locale; date and time texts are
// converted from strftime forms to the Windows picture forms ("%d.%m.%Y" → "dd.MM.yyyy",
// "%I:%M:%S %p" → "hh:mm:ss tt"). GetSystemDefaultLCID → LC_ALL / LC_MESSAGES / LANG (C and
// POSIX are 1033). LCID 0 stands for the user's default locale (the same environment).
// Entries glibc has no data for take the Windows value of the locale (calendar 1, digits 2,
// "Default" sort); FONTSIGNATURE, which is binary on Windows, answers "".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

inline constexpr uint32_t kLcidEnglishUs = 0x0409;

//! The LCTYPE constant of a locale-information key without its "LOCALE_" prefix ("SDECIMAL"),
//! or false for a name outside the table.
bool localeInfoConstant(std::string_view name, uint32_t& out);
//! The number of keys localeInfoConstant knows.
int localeInfoKeyCount();

//! The locale information `lctype` of `lcid` (0: the user's default) as UTF-8. False for an
//! unknown LCID or constant.
bool localeInfo(uint32_t lcid, uint32_t lctype, std::string& out);

//! The ANSI code page of `lcid` (0: the user's default), 0 when the LCID is unknown.
uint32_t ansiCodePageOf(uint32_t lcid);

//! The system's default LCID from the environment; 1033 for C, POSIX or an unknown locale.
uint32_t systemDefaultLcid();

//! The LCID of a glibc locale name ("de_DE.UTF-8", "de_DE", "de_DE.utf8@euro"), 0 when unknown.
uint32_t lcidOfLocaleName(std::string_view name);

//! A strftime form in Windows picture form (letters that are not fields are quoted).
std::string windowsPictureOf(const std::string& strftimeForm, const std::string& ampmForm = "");

}  // namespace plat
