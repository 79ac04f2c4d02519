// tests/xpl/platform/plat_com_test.cpp — the COM layer's own parts: HRESULT texts, GUID text,
// VT_DATE text, SAFEARRAY bounds, the class registry, the thread's error object and UTF-16.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "xpl/platform/plat_com.h"
#include "xpl/platform/plat_lcid.h"

namespace com = plat::com;

namespace {

// Pins down results of the COM layer that callers can observe: exact texts, result codes, bounds,
// reference counts and what a failed call leaves behind. Most tests are tables or short sequences
// on local objects. Two touch state outside themselves: the class registry, where the test removes
// its own entry again, and the error object, which is set and then taken. PlatComCounted exists so
// the registry test can see when an object is destroyed.
TEST(PlatCom, HresultTextsFollowTheSupportLibrary) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0x800401F3, "Invalid class string"},
      {0x80020006, "Unknown name."},
      {0x80020009, "Exception occurred."},
      {0x80004003, "Invalid pointer"},
      {0x80070005, "Permission denied"},        // Win32 5 through the error table
      {0x80070002, "No such file or directory"},
      {0x80040200, "IDispatch error #0"},
      {0x80041234, "IDispatch error #4148"},
      {0x8004FFFF, "IDispatch error #65023"},
      {0x8012ABCD, "Unknown error 0x8012ABCD"},
      {0x80070999, "Unknown error 0x80070999"},  // a Win32 code without a text
  };
  // The number in the IDispatch texts is the code minus 0x80040200: 0x80041234 leaves 0x1034,
  // which is 4148, and 0x8004FFFF leaves 65023. Codes outside that range and without a text of
  // their own are printed in hexadecimal.
  for (const Case& c : cases) EXPECT_EQ(com::hresultMessage(com::hr(c.code)), c.text) << std::hex << c.code;
}

TEST(PlatCom, GuidsRoundTripInTheBracedFormOnly) {
  EXPECT_EQ(com::guidToString(com::kIidDispatch), "{00020400-0000-0000-C000-000000000046}");
  com::Guid g;
  // Hex digits are accepted in either case, as the lower-case "79fa9ad0" shows. The bad forms
  // below lack the braces or a digit, hold a "G", or have "+" in place of a hyphen.
  ASSERT_EQ(com::guidFromString("{79fa9ad0-A97C-11D0-8534-00C04FD8D503}", g), com::kOk);
  EXPECT_TRUE(g == com::kIidPropertyValue);
  for (const char* bad : {"", "{}", "79FA9AD0-A97C-11D0-8534-00C04FD8D503", "{79FA9AD0-A97C-11D0-8534-00C04FD8D50}",
                          "{79FA9AD0-A97C-11D0-8534-00C04FD8D5G3}", "{79FA9AD0+A97C-11D0-8534-00C04FD8D503}"})
    EXPECT_EQ(com::guidFromString(bad, g), com::kCoClassString) << bad;
}

TEST(PlatCom, DatesAreWrittenInTheEnUsPictures) {
  struct Case {
    double date;
    const char* text;
  } cases[] = {
      {45293.0 + (15 * 3600 + 4 * 60 + 5) / 86400.0, "1/2/2024 3:04:05 PM"},
      {45293.0, "1/2/2024"},                         // midnight: the date alone
      {45293.5, "1/2/2024 12:00:00 PM"},
      {45293.0 + 1 / 86400.0, "1/2/2024 12:00:01 AM"},
      {0.0, "12/30/1899"},
      {-1.25, "12/29/1899 6:00:00 AM"},              // days back, the fraction forward
      {2958465.0, "12/31/9999"},
      {-657434.0, "1/1/0100"},
      {36526.0, "1/1/2000"},
      {36585.0, "2/29/2000"},
  };
  for (const Case& c : cases) {
    std::string text;
    ASSERT_EQ(com::dateText(c.date, plat::kLcidEnglishUs, text), com::kOk) << c.date;
    EXPECT_EQ(text, c.text) << c.date;
  }
  std::string text;
  // 2958465 and -657434 in the table are the last days accepted at either end. One day further
  // overflows, and so does a value that is not a number.
  EXPECT_EQ(com::dateText(2958466.0, plat::kLcidEnglishUs, text), com::kDispOverflow);
  EXPECT_EQ(com::dateText(-657435.0, plat::kLcidEnglishUs, text), com::kDispOverflow);
  EXPECT_EQ(com::dateText(std::nan(""), plat::kLcidEnglishUs, text), com::kDispOverflow);
}

TEST(PlatCom, ChangeTypeTurnsOnlyDatesIntoText) {
  com::Variant date = com::Variant::ofReal(com::VT_DATE, 45293.0);
  ASSERT_EQ(com::changeTypeToBstr(date), com::kOk);
  EXPECT_EQ(date.vt, com::VT_BSTR);
  EXPECT_FALSE(date.textNull);
  com::Variant number = com::Variant::ofInt(com::VT_I4, 7);
  // A refused conversion must leave the variant as it was, so its type is checked again
  // afterwards.
  EXPECT_EQ(com::changeTypeToBstr(number), com::kDispTypeMismatch);
  EXPECT_EQ(number.vt, com::VT_I4);
}

TEST(PlatCom, SafeArrayBoundsAndElements) {
  // Three elements from lower bound 5 make 5, 6 and 7 the valid indices, so elements[1] is read
  // back as index 6, while 4 and 8 are refused. Dimensions count from 1, and this array has only
  // one.
  auto array = com::SafeArray::vector(com::VT_VARIANT, 3, 5);
  array->elements[1] = com::Variant::ofInt(com::VT_I4, 42);
  int32_t lower = 0, upper = 0;
  EXPECT_EQ(com::safeArrayGetLBound(*array, 1, lower), com::kOk);
  EXPECT_EQ(com::safeArrayGetUBound(*array, 1, upper), com::kOk);
  EXPECT_EQ(lower, 5);
  EXPECT_EQ(upper, 7);
  EXPECT_EQ(com::safeArrayGetUBound(*array, 2, upper), com::kDispBadIndex);
  com::Variant item;
  ASSERT_EQ(com::safeArrayGetElement(*array, 6, item), com::kOk);
  EXPECT_EQ(item.integer, 42);
  EXPECT_EQ(com::safeArrayGetElement(*array, 4, item), com::kDispBadIndex);
  EXPECT_EQ(com::safeArrayGetElement(*array, 8, item), com::kDispBadIndex);
  // A locked array is not cleared away under its reader.
  auto bytes = com::SafeArray::vector(com::VT_UI1, 2);
  // The holder refers to the same array as bytes, so the lock taken through bytes blocks clearing
  // the holder. Each access needs one matching unaccess; a second one with no lock left reports
  // kUnexpected, and the clear then succeeds.
  com::Variant holder = com::Variant::ofArray(bytes);
  const uint8_t* data = nullptr;
  ASSERT_EQ(com::safeArrayAccessData(*bytes, data), com::kOk);
  EXPECT_EQ(com::variantClear(holder), com::kDispArrayIsLocked);
  EXPECT_EQ(com::safeArrayUnaccessData(*bytes), com::kOk);
  EXPECT_EQ(com::safeArrayUnaccessData(*bytes), com::kUnexpected);
  EXPECT_EQ(com::variantClear(holder), com::kOk);
  EXPECT_EQ(holder.vt, com::VT_EMPTY);
}

// A dispatch object that knows no names or members and adds one to the caller's counter when it is
// destroyed. It keeps only a pointer, so the counter must outlive every instance.
class PlatComCounted : public com::Dispatch {
 public:
  explicit PlatComCounted(int* deaths) : m_deaths(deaths) {}
  ~PlatComCounted() override { ++*m_deaths; }
  com::HRESULT getIDsOfNames(const std::u16string&, uint32_t, int32_t&) override { return com::kDispUnknownName; }
  com::HRESULT invoke(int32_t, uint32_t, uint16_t, com::DispParams&, com::Variant*, com::ExcepInfo*) override {
    return com::kDispMemberNotFound;
  }

 private:
  int* m_deaths;
};

TEST(PlatCom, RegistryCreatesCountedObjectsByProgIdOrClsid) {
  const com::Guid clsid{0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  int deaths = 0;
  // The factory captures deaths by reference, so the registration must not be used once this test
  // has returned; unregisterClass below removes it.
  com::registerClass("Plat.Counted", clsid, [&deaths] { return new PlatComCounted(&deaths); });
  com::Guid found;
  ASSERT_EQ(com::clsidFromProgId("Plat.Counted", found), com::kOk);
  EXPECT_TRUE(found == clsid);
  EXPECT_EQ(com::clsidFromProgId("plat.counted", found), com::kCoClassString);
  {
    com::Ref<com::Unknown> object;
    ASSERT_EQ(com::createInstance(clsid, object), com::kOk);
    // A count of 1 shows that the new object's first reference passes to the Ref without another
    // being added. A successful query then adds one for its own Ref, and a failed one leaves its
    // Ref empty.
    EXPECT_EQ(object->refCount(), 1);
    com::Ref<com::Dispatch> dispatch;
    ASSERT_EQ(com::query(object.get(), com::kIidDispatch, dispatch), com::kOk);
    EXPECT_EQ(object->refCount(), 2);
    com::Ref<com::EnumVariant> none;
    EXPECT_EQ(com::query(object.get(), com::kIidEnumVariant, none), com::kNoInterface);
    EXPECT_FALSE(none);
  }
  // Both Refs end with the block above, and the object must be destroyed exactly once, by the last
  // release.
  EXPECT_EQ(deaths, 1);
  com::unregisterClass(clsid);
  com::Ref<com::Unknown> object;
  EXPECT_EQ(com::createInstance(clsid, object), com::kClassNotRegistered);
  EXPECT_EQ(com::clsidFromProgId("Plat.Counted", found), com::kCoClassString);
}

TEST(PlatCom, TheErrorObjectBelongsToItsThreadAndIsTakenOnce) {
  com::setErrorInfo(u"from this thread");
  std::u16string other;
  bool seenElsewhere = true;
  // The flag starts as true, so only the call in the other thread can make it false. The join ends
  // that thread before the flag is read.
  std::thread([&] { seenElsewhere = com::takeErrorInfo(other); }).join();
  EXPECT_FALSE(seenElsewhere);
  std::u16string text;
  ASSERT_TRUE(com::takeErrorInfo(text));
  EXPECT_EQ(text, u"from this thread");
  EXPECT_FALSE(com::takeErrorInfo(text));
}

TEST(PlatCom, Utf16KeepsEveryCharacterAndMarksBadBytes) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  const std::u16string wide = com::toUtf16(text);
  // The last character before "z" lies above U+FFFF and takes two UTF-16 units, which toUtf8 must
  // join again into four bytes.
  EXPECT_EQ(wide, std::u16string(u"a\u00e9\u20ac\U0001F600z"));
  EXPECT_EQ(com::toUtf8(wide), text);
  EXPECT_EQ(com::toUtf16("\xC3"), u"\uFFFD");                 // truncated
  EXPECT_EQ(com::toUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");        // overlong
  EXPECT_EQ(com::toUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // a surrogate
  // A surrogate without its partner has no UTF-8 form, so it is written as the three bytes of
  // U+FFFD.
  EXPECT_EQ(com::toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
