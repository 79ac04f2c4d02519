// xpl/axo/builtins/axo_builtin_time.cpp — time, locale, language and host builtins over the platform layer.
#include "xpl/axo/builtins/axo_builtin_time.h"

#include <atomic>
#include <string>

#include "xpl/axo/object/axo_exception.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/builtins/axo_scriptclock.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_lcid.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_time.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Turns script arguments into platform calls, and the answers back into script values, for dates,
// language and host facts. Date values given to maketime and strftime meet in AXO_Object_ToTime,
// which takes packed text and field sequences through plat::CalendarTime to 64-bit seconds, with 0
// standing for a date that cannot be converted. localtime, maketime and weekday read the script
// clock when they get no argument, while timer reads the performance counter. The service flag and
// the message box presenter are shared by the whole process, and messagebox reads both at each
// call; the language belongs to the calling thread.
constexpr const char* kAxoBuiltinTimeSource = "axo_builtin_time";
// 3001-01-01 07:59:59 UTC: the first time the runtime library's 64-bit local time refuses.
constexpr int64_t kLocalTimeLimit = 32535244799;
// Both limits count code points, not bytes, because sanitizedUpTo does the cutting.
constexpr size_t kLocaleInfoChars = 255;
constexpr size_t kComputerNameChars = 255;

// The flag and the presenter are atomic so that one thread can set them while another is inside
// messagebox, without a lock.
std::atomic<bool> g_serviceMode{false};
std::atomic<AXO_MessageBoxPresenter> g_presenter{nullptr};
// Used only while the thread has no XPK_ThreadGlobal; it starts at 0, the user's default locale.
thread_local uint32_t t_language = 0;

int64_t scriptNow(const AXO_Dictionary& keywords) { return EPA_GetScriptTime(nullptr, keywords.getObject()); }

// Gives a wrong length and a stray character the same error. Being noreturn, it lets the callers
// go on without a value for the refused case.
[[noreturn]] void raiseUnknownPackedDate() {
  AXO_Raise(kAxoBuiltinTimeSource, __LINE__, "ValueError", "", "Packed date passed to maketime() is not in a known format", nullptr);
}

//! `count` digits of `text` from `at` as a number; a non-digit is refused (the packed forms
//! carry digits only, and reading character codes as digits gives nonsense dates).
int digitsAt(const std::string& text, size_t at, size_t count) {
  // The caller must have checked that at + count lies within the text; timeOfPackedDate does so by
  // switching on the length first. At most four digits are read, so the value stays at or below
  // 9999 and cannot overflow.
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') raiseUnknownPackedDate();
    value = value * 10 + (c - '0');
  }
  return value;
}

// A failed conversion and the moment 1970-01-01 00:00:00 UTC both come out as 0, so callers cannot
// tell them apart.
int64_t secondsOrZero(const plat::CalendarTime& fields) {
  int64_t seconds = 0;
  return plat::secondsOfLocalTime(fields, seconds) ? seconds : 0;
}

int64_t timeOfPackedDate(const AXO_Object& value) {
  std::string text = value.cString();
  size_t dot = text.find('.');
  // The fraction goes before the length is looked at, so "2024-03-05 10:20:30.123" is measured as
  // 19 characters. A text that starts with the dot becomes empty and answers 0 instead of raising.
  if (dot != std::string::npos) text.resize(dot);
  if (text.empty()) return 0;
  plat::CalendarTime fields;
  // The length alone picks the layout: 8 or 14 for digits without separators, 10 or 19 with them.
  // It also guarantees that each position read below exists, so a new layout needs a length of its
  // own.
  switch (text.size()) {
    case 8:
    case 14:
      // "20240305102030" splits into 2024, 03, 05, 10, 20 and 30; with 8 characters the time of
      // day keeps the defaults of CalendarTime.
      fields.year = digitsAt(text, 0, 4);
      fields.month = digitsAt(text, 4, 2);
      fields.day = digitsAt(text, 6, 2);
      if (text.size() == 14) {
        fields.hour = digitsAt(text, 8, 2);
        fields.minute = digitsAt(text, 10, 2);
        fields.second = digitsAt(text, 12, 2);
      }
      break;
    case 10:
    case 19:
      // The separators at 4, 7, 10, 13 and 16 are not examined.
      fields.year = digitsAt(text, 0, 4);
      fields.month = digitsAt(text, 5, 2);
      fields.day = digitsAt(text, 8, 2);
      if (text.size() == 19) {
        fields.hour = digitsAt(text, 11, 2);
        fields.minute = digitsAt(text, 14, 2);
        fields.second = digitsAt(text, 17, 2);
      }
      break;
    default:
      raiseUnknownPackedDate();
  }
  return secondsOrZero(fields);
}

int64_t timeOfFields(const AXO_Object& value) {
  int32_t count = value->__len__();
  // A position past the end and an empty item both take the fallback, so a short sequence still
  // names a full date: (2024, 3) becomes 2024-03-01 00:00:00. Items after the sixth are not read.
  auto item = [&](int32_t index, int64_t fallback) -> int64_t {
    if (index >= count) return fallback;
    AXO_Object key, v;
    AXO_Int_Set(key, index);
    value->__getitem__(v, key);
    return v.isEmpty() ? fallback : v.toInt();
  };
  // Fields beyond the int range cannot name a date; clamp so that the conversion refuses them.
  auto field = [&](int32_t index, int64_t fallback) {
    int64_t v = item(index, fallback);
    // The clamp comes before the narrowing cast. Without it a large value could wrap round to a
    // plausible year or day and give a wrong date instead of 0.
    return static_cast<int>(v < -1000000000 ? -1000000000 : v > 1000000000 ? 1000000000 : v);
  };
  plat::CalendarTime fields;
  fields.year = field(0, 0);
  fields.month = field(1, 1);
  fields.day = field(2, 1);
  fields.hour = field(3, 0);
  fields.minute = field(4, 0);
  fields.second = field(5, 0);
  return secondsOrZero(fields);
}

//! Gregorian weekday, 0 = Sunday, in integer arithmetic.
int64_t weekdayOf(int64_t year, int64_t month, int64_t day) {
  // January and February count as months 11 and 12 of the year before, which puts the leap day at
  // the end of the counted year. For 2024-02-29, a is 1, y is 2023 and m is 12.
  int64_t a = (14 - month) / 12;
  int64_t y = year - a;
  int64_t m = month + 12 * a - 2;
  // For 2024-02-29 the sum is 29 + 2023 + 505 - 20 + 5 + 31 = 2573, and 2573 % 7 = 4, a Thursday.
  // The month and day are not checked for range here.
  int64_t w = (day + y + y / 4 - y / 100 + y / 400 + (31 * m) / 12) % 7;
  // C++ remainders take the sign of the dividend, so a negative sum needs 7 added to land in 0 to
  // 6.
  return w < 0 ? w + 7 : w;
}

void setIntTuple(AXO_Object& result, std::initializer_list<int64_t> values) {
  AXO_Tuple tuple;
  for (int64_t v : values) tuple.appendInt(v);
  result = tuple.getObject();
}

//! Text as UTF-8 with anything unclean escaped, cut to `maxChars` code points.
std::string sanitizedUpTo(const std::string& text, size_t maxChars) {
  EPA_Unicode u;
  u.setUtf8(text.c_str(), static_cast<int>(text.size()));
  // Sanitizing comes before the cut, so the characters of an escape count towards maxChars as
  // well.
  u.sanitize();
  std::string out = u.getUtf8();
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, and any other byte starts one. The cut
    // falls just before the start of character maxChars + 1, so no character is split: with a
    // limit of 2, "aéb" keeps its first three bytes.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80 && chars++ == maxChars) {
      out.resize(i);
      break;
    }
  }
  return out;
}

// hostos("memory") and drive_size both answer through this helper, so their dictionaries carry the
// same two keys.
void setSizeDictionary(AXO_Object& result, uint64_t capacity, uint64_t available) {
  AXO_Dictionary dict;
  dict.setInt("capacity", static_cast<int64_t>(capacity));
  dict.setInt("available", static_cast<int64_t>(available));
  result = dict.getObject();
}

std::string textOfEntry(const AXO_Object& details, const char* key) {
  AXO_Object k, v;
  AXO_String_Set(k, key);
  AXO_Dict_GetItem(details, k, v);
  return AXO_Object_AsString(v);
}

}  // namespace

// ---- Time ---------------------------------------------------------------------------------------

int64_t AXO_Object_ToTime(const AXO_Object& value) {
  // This test stands before the others, so a missing value and None give 0 and never reach the
  // error at the end.
  if (value.isEmpty() || value.is(kAxoNoneType)) return 0;
  if (value.is(kAxoStringType)) return timeOfPackedDate(value);
  if (value.is(kAxoTupleType) || value.is(kAxoListType)) return timeOfFields(value);
  if (value.is(kAxoIntType)) return value.toInt();
  // The offending value is turned to text so that the message can show it. Types that none of the
  // tests above accept, floats among them, end here.
  std::string text = AXO_Object_AsString(value);
  AXO_Raise(kAxoBuiltinTimeSource, __LINE__, "RuntimeException", "value", "maketime failed to convert $value",
            "maketime failed to convert %(value)s", {AXO_ErrorValue::ofText("value", text.c_str())});
}

void AXO_Builtin_localtime(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "|i", "localtime");
  // The clock is read only when no argument was passed; an explicit 0 is kept and gives the tuple
  // of zeros below.
  int64_t t = args.size() > 0 ? args.get(0).toInt() : scriptNow(keywords);
  if (t >= kLocalTimeLimit)
    AXO_Raise(kAxoBuiltinTimeSource, __LINE__, "RuntimeError", "", "The value passed to localtime exceeds the maximum allowed!", nullptr);
  plat::CalendarTime fields;
  // Zero, negative times and times the platform cannot convert all give six zeros, while a time at
  // or past the limit has already raised.
  if (t <= 0 || !plat::localTimeOf(t, fields)) {
    setIntTuple(result, {0, 0, 0, 0, 0, 0});
    return;
  }
  setIntTuple(result, {fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second});
}

void AXO_Builtin_maketime(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "|o", "maketime");
  // Without an argument this is the script clock's "now"; with one, a date that cannot be
  // converted answers 0 rather than raising.
  AXO_Int_Set64(result, args.size() > 0 ? AXO_Object_ToTime(args.get(0)) : scriptNow(keywords));
}

void AXO_Builtin_strftime(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o|s", "strftime");
  int64_t t = AXO_Object_ToTime(args.get(0));
  // The default layout has 19 characters for a four-digit year, one of the forms timeOfPackedDate
  // reads, so maketime can take the text back.
  std::string format = args.size() > 1 ? args.get(1).cString() : "%Y-%m-%d %H:%M:%S";
  std::string text;
  // A time the library cannot convert is not formatted.
  if (t == 0 || t >= kLocalTimeLimit || !plat::formatLocalTime(t, format, text)) {
    AXO_Object_SetNone(result);
    return;
  }
  AXO_String_Set(result, text);
}

void AXO_Builtin_weekday(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // This first check only bounds the count and lets the first argument be of any type, because the
  // one-argument form takes a tuple and the three-argument form takes numbers.
  AXO_Tuple_CheckArgs(args, "|oii", "weekday");
  if (args.size() == 0) {
    plat::CalendarTime fields;
    if (!plat::localTimeOf(scriptNow(keywords), fields)) {
      AXO_Object_SetNone(result);
      return;
    }
    AXO_Int_Set64(result, weekdayOf(fields.year, fields.month, fields.day));
    return;
  }
  if (args.size() == 1) {
    AXO_Object date = args.get(0);
    // The one-argument form wants a tuple, (year, month, day); the list that maketime also takes
    // is not accepted here.
    AXO_SafeCast(date, kAxoTupleType, "weekday");
    AXO_Object year, month, day;
    AXO_Tuple_GetItem(date, 0, year);
    AXO_Tuple_GetItem(date, 1, month);
    AXO_Tuple_GetItem(date, 2, day);
    AXO_Int_Set64(result, weekdayOf(year.toInt(), month.toInt(), day.toInt()));
    return;
  }
  // The stricter check makes all three numbers mandatory, so a call with two arguments is refused
  // here.
  AXO_Tuple_CheckArgs(args, "iii", "weekday");
  AXO_Int_Set64(result, weekdayOf(args.get(0).toInt(), args.get(1).toInt(), args.get(2).toInt()));
}

void AXO_Builtin_timer(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|i", "timer");
  int64_t now = plat::performanceCounter();
  if (args.size() == 0) {
    AXO_Int_Set64(result, now);
    return;
  }
  // The argument is an earlier answer of timer() without arguments, and the result is the seconds
  // passed since then. Subtracting as integers first keeps the precision that two large counters
  // would lose as doubles. Warping the script clock has no effect on it.
  AXO_Float_Set(result, static_cast<double>(now - args.get(0).toInt()) / static_cast<double>(plat::kPerformanceFrequency));
}

// ---- Locale and language ------------------------------------------------------------------------

uint32_t AXO_ThreadLanguage() {
  // The slot holds the number itself in the space of a pointer, so it must never be dereferenced
  // or freed; an unset, null slot reads as 0.
  if (XPK_ThreadGlobal* t = XPK_ThreadGlobal::current())
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->getSlot(XPK_ThreadSlotKind::language)));
  return t_language;
}

void AXO_SetThreadLanguage(uint32_t lcid) {
  // The test must match the one in AXO_ThreadLanguage, or a language could be stored in one place
  // and looked up in the other.
  if (XPK_ThreadGlobal* t = XPK_ThreadGlobal::current())
    t->setSlot(XPK_ThreadSlotKind::language, reinterpret_cast<void*>(static_cast<uintptr_t>(lcid)));
  else
    t_language = lcid;
}

void AXO_Builtin_localeinfo(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "localeinfo");
  uint32_t lctype = 0;
  std::string text;
  // A name outside the table, or a locale the system does not know, answers None.
  if (!plat::localeInfoConstant(args.get(0).cString(), lctype) ||
      !plat::localeInfo(AXO_ThreadLanguage(), lctype, text)) {
    AXO_Object_SetNone(result);
    return;
  }
  AXO_String_Set(result, sanitizedUpTo(text, kLocaleInfoChars));
}

// One entry point for several commands, chosen by the first argument. Branches with an answer
// return at once; the others, and unknown commands, reach the None at the end.
void AXO_Builtin__system(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  // Read without the parser: an empty first argument raises as any empty value taken as text.
  std::string command = AXO_Object_AsString(args.get(0));
  AXO_Object argument = args.get(1);
  if (command == "setlanguage") {
    AXO_SetThreadLanguage(static_cast<uint32_t>(argument.toInt()));
  } else if (command == "getlanguage") {
    AXO_Int_Set64(result, static_cast<int64_t>(AXO_ThreadLanguage()));
    return;
  } else if (command == "getansicodepage") {
    uint32_t codePage = plat::ansiCodePageOf(static_cast<uint32_t>(argument.toInt()));
    // An unknown locale has no code page to report.
    if (codePage != 0) {
      // The code page is answered as text, unlike the language numbers, which are integers.
      AXO_String_Set(result, std::to_string(codePage));
      return;
    }
  } else if (command == "getsystemlanguage") {
    // The low 16 bits of an LCID are the language identifier; the mask drops the sort order above
    // them, so 0x10407 becomes 0x0407, or 1031.
    AXO_Int_Set64(result, static_cast<int64_t>(plat::systemDefaultLcid() & 0xffff));
    return;
  }
  AXO_Object_SetNone(result);
}

// ---- Host ---------------------------------------------------------------------------------------

void AXO_Builtin_threadid(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  // The cast is unchecked: whoever sets the thread's user data must store an
  // EPA_ThreadPassportImpl there. A thread without one answers 0.
  auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  AXO_Int_Set(result, passport != nullptr ? passport->slot() : 0);
}

void AXO_Builtin_hostos(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|ss", "hostos");
  std::string what = args.size() > 0 ? args.get(0).cString() : "version";
  if (what == "name") {
    std::string name;
    if (!plat::computerName(name)) name = "[Unknown]";
    AXO_String_Set(result, sanitizedUpTo(name, kComputerNameChars));
  } else if (what == "memory") {
    plat::MemoryStatus memory;
    plat::memoryStatus(memory);
    setSizeDictionary(result, memory.totalBytes, memory.availableBytes);
  } else if (what == "domain") {
    std::string group;
    // A failed query and an empty group name are treated alike, so the script gets a non-empty
    // text.
    if (!plat::lanGroup(group) || group.empty()) group = "UNKNOWN";
    AXO_String_Set(result, sanitizedUpTo(group, kComputerNameChars));
  } else {
    AXO_Object_SetNone(result);
  }
}

void AXO_Builtin_drive_list(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "drive_list");
  AXO_List list;
  for (const std::string& root : plat::localDriveRoots()) {
    AXO_Object v;
    AXO_String_Set(v, root);
    list.append(v);
  }
  result = list.getObject();
}

void AXO_Builtin_drive_size(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "drive_size");
  plat::FreeSpace space;
  if (plat::freeSpace(args.get(0).cString(), space)) {
    AXO_Dictionary empty;
    result = empty.getObject();
    return;
  }
  setSizeDictionary(result, space.totalBytes, space.freeBytes);
}

void AXO_SetServiceMode(bool on) { g_serviceMode.store(on); }
bool AXO_ServiceMode() { return g_serviceMode.load(); }
void AXO_SetMessageBoxPresenter(AXO_MessageBoxPresenter presenter) { g_presenter.store(presenter); }
AXO_MessageBoxPresenter AXO_GetMessageBoxPresenter() { return g_presenter.load(); }

void AXO_Builtin_messagebox(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o|ss", "messagebox");
  AXO_Object value = args.get(0);
  std::string text, title;
  bool isError = false;
  // asType answers null for values that are not exceptions, which selects the plain branch. For an
  // exception the text and title come from its details, and a title argument is ignored.
  if (auto* exception = static_cast<AXO_ExceptionType*>(value.asType(kAxoExceptionType))) {
    const AXO_Object& details = exception->details();
    text = textOfEntry(details, "decode") + "\n\n" + textOfEntry(details, "statement") + "\n" +
           textOfEntry(details, "file") + " ( " + textOfEntry(details, "line") + " )\n";
    title = textOfEntry(details, "raised");
    isError = true;
  } else {
    text = AXO_Object_AsString(value);
    title = args.size() > 1 ? args.get(1).cString() : "Information";
  }
  // Loaded once into a local, so the null test and the call below use the same pointer even if
  // another thread replaces the presenter in between.
  AXO_MessageBoxPresenter presenter = g_presenter.load();
  if (AXO_ServiceMode() || presenter == nullptr || !plat::hasDisplay()) {
    // Only the text goes to the debugger output; the title and the error mark are dropped.
    plat::debugOutput(text);
    AXO_Int_Set(result, 0);
    return;
  }
  AXO_Int_Set(result, presenter(text, title, isError));
}

void AXO_Builtin_sys_exit(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  // The shutdown functions run on the calling thread before the result is set.
  XPK_RunShutdownFunctions();
  AXO_Object_SetNone(result);
}
