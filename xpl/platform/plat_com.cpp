// xpl/platform/plat_com.cpp — COM automation in process (see plat_com.h).
#include "xpl/platform/plat_com.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "xpl/platform/plat_error.h"
#include "xpl/platform/plat_lcid.h"

namespace plat::com {

// ---- HRESULT texts ------------------------------------------------------------------------------

namespace {
// The code is held unsigned because literals such as 0x80004001 do not fit a signed 32-bit value
// without narrowing; hresultMessage casts its argument to match.
struct PlatComMessage {
  uint32_t code;
  const char* text;
};
// The codes this system raises or meets; Win32 codes (0x8007xxxx) go through the error table.
constexpr PlatComMessage kPlatComMessages[] = {
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004005, "Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80020001, "Unknown interface."},
    {0x80020003, "Member not found."},
    {0x80020004, "Parameter not found."},
    {0x80020005, "Type mismatch."},
    {0x80020006, "Unknown name."},
    {0x80020007, "No named arguments."},
    {0x80020008, "Bad variable type."},
    {0x80020009, "Exception occurred."},
    {0x8002000A, "Out of present range."},
    {0x8002000B, "Invalid index."},
    {0x8002000D, "Memory is locked."},
    {0x8002000E, "Invalid number of parameters."},
    {0x800401F0, "CoInitialize has not been called."},
    {0x800401F3, "Invalid class string"},
    {0x80040154, "Class not registered"},
};
}  // namespace

// The sources are tried from most to least specific: the fixed table, the Win32 error texts, the
// IDispatch range, then a plain hexadecimal fallback. Some text therefore comes back for every
// code.
std::string hresultMessage(HRESULT code) {
  const uint32_t value = static_cast<uint32_t>(code);
  for (const PlatComMessage& m : kPlatComMessages)
    if (m.code == value) return m.text;
  // The low word is the Win32 code, so 0x80070005 looks up error 5. When the lookup answers with
  // its own failure text, the code goes on to the hexadecimal form below instead of showing that
  // text.
  if ((value & 0xFFFF0000u) == 0x80070000u) {
    std::string text = decodeWinError(value & 0xFFFF);
    if (text != "FormatMessage Failed") return text;
  }
  char buffer[48];
  // Numbers count from 0x200 above 0x80040000: 0x80040201 gives "IDispatch error #1". Lower codes
  // such as 0x80040154 stay outside this range and are answered by the table.
  if (value >= 0x80040200u && value <= 0x8004FFFFu) {
    std::snprintf(buffer, sizeof buffer, "IDispatch error #%d", static_cast<int>((value & 0xFFFF) - 0x200));
    return buffer;
  }
  std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX", static_cast<unsigned long>(value));
  return buffer;
}

// ---- GUIDs --------------------------------------------------------------------------------------

bool Guid::operator==(const Guid& other) const {
  return data1 == other.data1 && data2 == other.data2 && data3 == other.data3 &&
         std::memcmp(data4, other.data4, sizeof data4) == 0;
}

const Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kIidDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kIidEnumVariant{0x00020404, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kIidPropertyValue{0x79FA9AD0, 0xA97C, 0x11D0, {0x85, 0x34, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0x03}};
const Guid kIidLargeInteger{0x9068270B, 0x0939, 0x11D1, {0x8B, 0xE1, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0x03}};

std::string guidToString(const Guid& g) {
  // The text is 38 characters plus the terminator, so 40 bytes hold it. It has the layout that
  // guidFromString accepts, so the two round-trip.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buffer;
}

namespace {
// Reads exactly `digits` hex digits of either case. It does not check the length, so the caller
// must make sure that at + digits lies within the text. On failure `out` holds the digits read so
// far and must not be used.
bool platComHex(std::string_view text, size_t at, size_t digits, uint64_t& out) {
  out = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    out = out * 16 + static_cast<uint64_t>(v);
  }
  return true;
}
}  // namespace

HRESULT guidFromString(std::string_view t, Guid& out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' || t[24] != '-')
    return kCoClassString;
  // The size and punctuation test above makes every fixed offset below valid for platComHex. The
  // parts are collected in a local Guid so that `out` stays untouched when a later digit is bad.
  uint64_t v;
  Guid g;
  if (!platComHex(t, 1, 8, v)) return kCoClassString;
  g.data1 = static_cast<uint32_t>(v);
  if (!platComHex(t, 10, 4, v)) return kCoClassString;
  g.data2 = static_cast<uint16_t>(v);
  if (!platComHex(t, 15, 4, v)) return kCoClassString;
  g.data3 = static_cast<uint16_t>(v);
  // Offsets of the last eight bytes, two digits each. 20 and 22 are the fourth group; the step
  // from 22 to 25 skips the dash at 24, and 35 is the last pair before the closing brace at 37.
  const size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!platComHex(t, at[i], 2, v)) return kCoClassString;
    g.data4[i] = static_cast<uint8_t>(v);
  }
  out = g;
  return kOk;
}

// ---- Interfaces ---------------------------------------------------------------------------------

namespace {
// The reference is added before the pointer is handed out, so a successful query leaves the caller
// with a reference of its own to release. What is stored is the Unknown address, whichever
// interface was asked for.
HRESULT platComAnswer(Unknown* self, void** out) {
  self->addRef();
  *out = self;
  return kOk;
}
}  // namespace

HRESULT Unknown::queryInterface(const Guid& iid, void** out) {
  // The result is nulled before the test, so a refused query never leaves a stale pointer with the
  // caller.
  if (out == nullptr) return kPointer;
  *out = nullptr;
  if (iid == kIidUnknown) return platComAnswer(this, out);
  return kNoInterface;
}

HRESULT Dispatch::queryInterface(const Guid& iid, void** out) {
  if (out == nullptr) return kPointer;
  *out = nullptr;
  if (iid == kIidUnknown || iid == kIidDispatch) return platComAnswer(this, out);
  return kNoInterface;
}

HRESULT EnumVariant::queryInterface(const Guid& iid, void** out) {
  if (out == nullptr) return kPointer;
  *out = nullptr;
  if (iid == kIidUnknown || iid == kIidEnumVariant) return platComAnswer(this, out);
  return kNoInterface;
}

HRESULT PropertyValue::queryInterface(const Guid& iid, void** out) {
  // Only the extra interface is answered here. A null `out` is passed on as well, and the Dispatch
  // version turns it into kPointer.
  if (out != nullptr && iid == kIidPropertyValue) return platComAnswer(this, out);
  return Dispatch::queryInterface(iid, out);
}

HRESULT LargeInteger::queryInterface(const Guid& iid, void** out) {
  if (out != nullptr && iid == kIidLargeInteger) return platComAnswer(this, out);
  return Dispatch::queryInterface(iid, out);
}

// ---- VARIANT and SAFEARRAY ----------------------------------------------------------------------

Variant Variant::ofInt(uint16_t type, int64_t value) {
  Variant v;
  v.vt = type;
  v.integer = value;
  return v;
}

Variant Variant::ofReal(uint16_t type, double value) {
  Variant v;
  v.vt = type;
  v.real = value;
  return v;
}

Variant Variant::ofText(std::u16string value) {
  Variant v;
  v.vt = VT_BSTR;
  v.text = std::move(value);
  return v;
}

Variant Variant::ofNullText() {
  Variant v;
  v.vt = VT_BSTR;
  v.textNull = true;
  return v;
}

Variant Variant::ofObject(uint16_t type, Unknown* value) {
  Variant v;
  v.vt = type;
  v.object = value;
  return v;
}

Variant Variant::ofArray(std::shared_ptr<SafeArray> value) {
  Variant v;
  // The type is read from the array before the pointer is moved away on the next line; `value`
  // must not be null.
  v.vt = static_cast<uint16_t>(VT_ARRAY | value->elementType);
  v.array = std::move(value);
  return v;
}

HRESULT variantClear(Variant& value) {
  // An array between safeArrayAccessData and safeArrayUnaccessData still has its bytes in use, so
  // the variant is refused and left as it was. Otherwise it becomes an empty variant and gives up
  // its share of the array.
  if (value.array && value.array->locks > 0) return kDispArrayIsLocked;
  value = Variant{};
  return kOk;
}

std::shared_ptr<SafeArray> SafeArray::vector(uint16_t elementType, uint32_t count, int32_t lower) {
  auto a = std::make_shared<SafeArray>();
  a->elementType = elementType;
  a->bounds.push_back({count, lower});
  // Byte types are stored packed in `bytes`, everything else as one Variant per element. Only one
  // of the two containers is filled, which decides whether safeArrayAccessData or
  // safeArrayGetElement can read the array.
  if (elementType == VT_UI1 || elementType == VT_I1) a->bytes.resize(count);
  else a->elements.resize(count);
  return a;
}

HRESULT safeArrayGetLBound(const SafeArray& array, uint32_t dimension, int32_t& out) {
  // Dimensions count from 1, as in the Windows API, hence the minus one on the index.
  if (dimension < 1 || dimension > array.dimensions()) return kDispBadIndex;
  out = array.bounds[dimension - 1].lower;
  return kOk;
}

HRESULT safeArrayGetUBound(const SafeArray& array, uint32_t dimension, int32_t& out) {
  if (dimension < 1 || dimension > array.dimensions()) return kDispBadIndex;
  const SafeArrayBound& b = array.bounds[dimension - 1];
  // The sum is made in 64 bits because adding the unsigned count to a signed 32-bit bound would
  // turn negative bounds into large positive values. Lower 1 with count 3 gives 3; an empty array
  // from 0 gives -1, so a loop from lower to upper runs zero times.
  out = static_cast<int32_t>(static_cast<int64_t>(b.lower) + b.count - 1);
  return kOk;
}

HRESULT safeArrayGetElement(const SafeArray& array, int32_t index, Variant& out) {
  if (array.dimensions() != 1) return kInvalidArg;
  // The index is relative to the lower bound: with lower 1, index 3 is position 2. Subtracting in
  // 64 bits cannot overflow.
  const int64_t at = static_cast<int64_t>(index) - array.bounds[0].lower;
  // The position is checked against the stored elements as well as the declared count. An array of
  // bytes made by SafeArray::vector has no elements, so each index into it ends here.
  if (at < 0 || at >= static_cast<int64_t>(array.bounds[0].count) || at >= static_cast<int64_t>(array.elements.size()))
    return kDispBadIndex;
  out = array.elements[static_cast<size_t>(at)];
  return kOk;
}

HRESULT safeArrayAccessData(SafeArray& array, const uint8_t*& data) {
  if (array.elementType != VT_UI1 && array.elementType != VT_I1) return kInvalidArg;
  // Each successful call needs one safeArrayUnaccessData. Until the count is back to zero
  // variantClear refuses the array, which keeps `data` valid for the reader. For an empty array
  // `data` may be null.
  ++array.locks;
  data = array.bytes.data();
  return kOk;
}

HRESULT safeArrayUnaccessData(SafeArray& array) {
  if (array.locks <= 0) return kUnexpected;
  --array.locks;
  return kOk;
}

// ---- Dates --------------------------------------------------------------------------------------

namespace {
constexpr double kPlatComMinDate = -657434.0;   // 100-01-01
constexpr double kPlatComMaxDate = 2958465.0;   // 9999-12-31
constexpr int64_t kPlatComSecondsPerDay = 86400;
// Days from 1970-01-01 to 1899-12-30.
constexpr int64_t kPlatComDateEpochDays = -25569;

void platComCivil(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Days since 1970-01-01 to the proleptic Gregorian calendar (Howard Hinnant's algorithm).
  days += 719468;
  // An era is 400 years, or 146097 days. Integer division rounds toward zero, so negative days are
  // first moved down by 146096 to get the floor; the day within the era is then never negative.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Years here start on 1 March, which puts the leap day last. The corrections take out the leap
  // days before dividing by 365. For 1899-12-30 the shifted day is 693899: era 4, day of era
  // 109511, year of era 299, day of year 304.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Maps the day of the year to a month counted from March, using the 153 days in each run of five
  // months. Day 304 gives month 9, which starts at day 275, so the day is 30 and the month is 12.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

struct PlatComFields {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

//! Renders a Windows date or time picture: d dd M MM yy yyyy h hh H HH m mm s ss t tt, quoted
//! text in apostrophes; longer runs of a field letter print as their longest known form.
void platComPicture(const std::string& picture, const PlatComFields& f, const std::string& am, const std::string& pm,
                    std::string& out) {
  char buffer[32];
  for (size_t i = 0; i < picture.size();) {
    const char c = picture[i];
    // Quoted text is copied without its apostrophes. An unclosed quote runs to the end of the
    // picture; `i` then passes the size, which the loop condition accepts.
    if (c == '\'') {
      size_t end = picture.find('\'', i + 1);
      if (end == std::string::npos) end = picture.size();
      out.append(picture, i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    // Hours 0 and 12 both show as 12 on the twelve-hour clock, and 13 shows as 1.
    const unsigned hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
    auto number = [&](unsigned value, bool two) {
      std::snprintf(buffer, sizeof buffer, two ? "%02u" : "%u", value);
      out += buffer;
    };
    switch (c) {
      case 'd': number(f.day, run >= 2); break;
      case 'M': number(f.month, run >= 2); break;
      case 'y':
        // For 2005, "y" prints 5, "yy" prints 05 and three or more letters print 2005.
        if (run <= 2) number(static_cast<unsigned>(f.year % 100), run == 2);
        else {
          std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(f.year));
          out += buffer;
        }
        break;
      case 'h': number(hour12, run >= 2); break;
      case 'H': number(f.hour, run >= 2); break;
      case 'm': number(f.minute, run >= 2); break;
      case 's': number(f.second, run >= 2); break;
      case 't': {
        const std::string& mark = f.hour < 12 ? am : pm;
        out += run >= 2 ? mark : mark.substr(0, 1);
        break;
      }
      // Separators and unknown letters are copied as they stand, the whole run at once.
      default: out.append(run, c); break;
    }
    i += run;
  }
}
}  // namespace

HRESULT dateText(double date, uint32_t lcid, std::string& out) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The upper limit is one day past the last date, which lets in the times of 9999-12-31.
  if (!(date >= kPlatComMinDate && date < kPlatComMaxDate + 1.0)) return kDispOverflow;
  // A negative date counts its whole days back from 1899-12-30 and its fraction forward within
  // the day (-1.25 is 1899-12-29 06:00), as the Windows conversion reads it.
  double whole = std::trunc(date);
  double fraction = std::fabs(date - whole);
  // Rounds to the nearest second, since most times of day have no exact binary fraction;
  // truncating could show a time one second early. A fraction of 0.25 gives 21600, or 06:00:00.
  int64_t seconds = static_cast<int64_t>(std::llround(fraction * kPlatComSecondsPerDay));
  int64_t days = static_cast<int64_t>(whole);
  if (seconds >= kPlatComSecondsPerDay) {
    seconds -= kPlatComSecondsPerDay;
    days += date < 0 ? -1 : 1;
  }
  PlatComFields f{};
  platComCivil(days + kPlatComDateEpochDays, f.year, f.month, f.day);
  f.hour = static_cast<unsigned>(seconds / 3600);
  f.minute = static_cast<unsigned>(seconds / 60 % 60);
  f.second = static_cast<unsigned>(seconds % 60);

  std::string datePicture, timePicture, am = "AM", pm = "PM";
  // Both pictures must be found for the locale's form to be used. If either lookup fails both are
  // overwritten, so a date never mixes the two styles.
  if (lcid == 0 || lcid == kLcidEnglishUs || !localeInfo(lcid, 0x1F, datePicture) || !localeInfo(lcid, 0x1003, timePicture)) {
    // The Windows pictures of en-US (glibc's en_US writes leading zeros, Windows does not).
    datePicture = "M/d/yyyy";
    timePicture = "h:mm:ss tt";
  } else {
    // A locale without a morning or afternoon mark keeps the AM or PM default.
    std::string mark;
    if (localeInfo(lcid, 0x28, mark) && !mark.empty()) am = mark;
    if (localeInfo(lcid, 0x29, mark) && !mark.empty()) pm = mark;
  }
  out.clear();
  platComPicture(datePicture, f, am, pm, out);
  // Midnight is shown as a date alone: in the en-US form 2.0 gives "1/1/1900" and 2.5 gives
  // "1/1/1900 12:00:00 PM".
  if (seconds != 0) {
    out += ' ';
    platComPicture(timePicture, f, am, pm, out);
  }
  return kOk;
}

HRESULT changeTypeToBstr(Variant& value) {
  // Only dates are converted; a variant of another type, even one that is text already, is
  // refused. On each failure the value keeps its old content.
  if (value.vt != VT_DATE) return kDispTypeMismatch;
  std::string text;
  HRESULT code = dateText(value.real, systemDefaultLcid(), text);
  if (failed(code)) return code;
  value = Variant::ofText(toUtf16(text));
  return kOk;
}

// ---- Class registry, initialization, error object ----------------------------------------------

namespace {
struct PlatComClass {
  Guid clsid;
  ClassFactory factory;
};

// The one mutex guards both containers. Several program ids may lead to the same class, and
// `classes` holds each clsid at most once because registerClass replaces instead of adding.
struct PlatComRegistry {
  std::mutex lock;
  std::vector<PlatComClass> classes;
  std::map<std::string, Guid> progIds;
};

// A function-local static is built on first use, thread-safely, so classes can be registered even
// while other globals are still being constructed.
PlatComRegistry& platComRegistry() {
  static PlatComRegistry registry;
  return registry;
}

// Each thread has its own pending description, so one thread's error never reaches another. The
// optional tells "no error set" apart from an empty text.
thread_local std::optional<std::u16string> t_platComErrorInfo;
}  // namespace

void registerClass(const std::string& progId, const Guid& clsid, ClassFactory factory) {
  PlatComRegistry& r = platComRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  bool replaced = false;
  for (PlatComClass& c : r.classes)
    if (c.clsid == clsid) {
      c.factory = factory;
      replaced = true;
    }
  if (!replaced) r.classes.push_back({clsid, std::move(factory)});
  // A class without a program id can be created by clsid only. An existing program id is pointed
  // at the new class, while earlier names of this class stay valid.
  if (!progId.empty()) r.progIds[progId] = clsid;
}

void unregisterClass(const Guid& clsid) {
  PlatComRegistry& r = platComRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (size_t i = 0; i < r.classes.size(); ++i)
    if (r.classes[i].clsid == clsid) {
      r.classes.erase(r.classes.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  // Every program id that leads to the class goes too; otherwise clsidFromProgId would return a
  // class that createInstance cannot find.
  for (auto it = r.progIds.begin(); it != r.progIds.end();)
    it = it->second == clsid ? r.progIds.erase(it) : std::next(it);
}

HRESULT clsidFromProgId(const std::string& progId, Guid& out) {
  PlatComRegistry& r = platComRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.progIds.find(progId);
  if (it == r.progIds.end()) return kCoClassString;
  out = it->second;
  return kOk;
}

HRESULT createInstance(const Guid& clsid, Ref<Unknown>& out) {
  // Cleared first, so a failed call leaves no earlier object in `out`.
  out.reset();
  ClassFactory factory;
  {
    PlatComRegistry& r = platComRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The factory is copied while the lock is held, so the copy stays usable even if another
    // thread replaces or unregisters the class before it runs.
    for (const PlatComClass& c : r.classes)
      if (c.clsid == clsid) factory = c.factory;
  }
  if (!factory) return kClassNotRegistered;
  // The factory runs outside the lock: it may itself create objects.
  Unknown* made = factory();
  if (made == nullptr) return kOutOfMemory;
  out = made;
  return kOk;
}

// Succeeds without doing anything, as the registry needs no setup call; the same goes for oleRun,
// which ignores its object.
HRESULT coInitialize() { return kOk; }
HRESULT oleRun(Unknown*) { return kOk; }

void setErrorInfo(std::optional<std::u16string> description) { t_platComErrorInfo = std::move(description); }

bool takeErrorInfo(std::u16string& out) {
  if (!t_platComErrorInfo) return false;
  out = std::move(*t_platComErrorInfo);
  // Moving the text out leaves the optional set, so it has to be reset. A description can thus be
  // taken once, and a second call returns false.
  t_platComErrorInfo.reset();
  return true;
}

// ---- Text ---------------------------------------------------------------------------------------

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  // The byte count is an upper bound: no UTF-8 sequence yields more UTF-16 units than it has
  // bytes.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    uint32_t cp;
    size_t n;
    const unsigned char c = *p;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else { out.push_back(0xFFFD); ++p; continue; }
    // A sequence cut off by the end of the text is caught before its missing bytes are read.
    if (static_cast<size_t>(end - p) < n) { out.push_back(0xFFFD); ++p; continue; }
    bool ok = true;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // A bad sequence skips only its first byte, so decoding picks up at the next valid character.
    // The overlong pair C0 80 decodes to 0, below the two-byte minimum 0x80, and ends as two
    // U+FFFD, one per byte.
    if (!ok || cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { out.push_back(0xFFFD); ++p; continue; }
    // Values above 0xFFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper and
    // lower ten bits give D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    p += n;
  }
  return out;
}

std::string toUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // Joins a high surrogate with the low one after it, so D83D DE00 becomes U+1F600 again; the
    // extra increment skips the low half. The bounds test comes before s[i + 1] is read.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form and is replaced, so the output stays
      // valid UTF-8.
      cp = 0xFFFD;
    }
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace plat::com
