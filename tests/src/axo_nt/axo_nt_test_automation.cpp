// tests/src/axo_nt/axo_nt_test_automation.cpp — the members of "QvTest.Automation" (see the
// header). Property gets answer one VARIANT per member name; methods echo or fail on purpose.
#include "tests/src/axo_nt/axo_nt_test_automation.h"

#include <map>
#include <string>
#include <vector>

namespace com = plat::com;

namespace nttest {

const com::Guid kAutomationClsid{0x5A7E0001, 0x1234, 0x4321, {0x80, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
std::atomic<int> g_liveObjects{0};

namespace {

template <class Base>
class Counted : public Base {
 public:
  Counted() { ++g_liveObjects; }
  ~Counted() override { --g_liveObjects; }
};

class TestEnum final : public Counted<com::EnumVariant> {
 public:
  explicit TestEnum(std::vector<com::Variant> items) : m_items(std::move(items)) {}
  com::HRESULT next(uint32_t count, com::Variant* out, uint32_t* fetched) override {
    uint32_t n = 0;
    while (n < count && m_at < m_items.size()) out[n++] = m_items[m_at++];
    if (fetched != nullptr) *fetched = n;
    return n == count ? com::kOk : com::kFalse;
  }
  com::HRESULT skip(uint32_t count) override {
    m_at += count;
    if (m_at > m_items.size()) {
      m_at = m_items.size();
      return com::kFalse;
    }
    return com::kOk;
  }
  com::HRESULT reset() override {
    m_at = 0;
    return com::kOk;
  }

 private:
  std::vector<com::Variant> m_items;
  size_t m_at = 0;
};

class TestLarge final : public Counted<com::LargeInteger> {
 public:
  com::HRESULT getIDsOfNames(const std::u16string&, uint32_t, int32_t&) override { return com::kDispUnknownName; }
  com::HRESULT invoke(int32_t, uint32_t, uint16_t, com::DispParams&, com::Variant*, com::ExcepInfo*) override {
    return com::kDispMemberNotFound;
  }
  com::HRESULT getHighPart(int32_t& out) override {
    out = 1;
    return com::kOk;
  }
  com::HRESULT getLowPart(int32_t& out) override {
    out = -1;  // 0xFFFFFFFF: taken as unsigned
    return com::kOk;
  }
};

class TestProperty final : public Counted<com::PropertyValue> {
 public:
  explicit TestProperty(int32_t type) : m_type(type) {}
  com::HRESULT getIDsOfNames(const std::u16string&, uint32_t, int32_t&) override { return com::kDispUnknownName; }
  com::HRESULT invoke(int32_t, uint32_t, uint16_t, com::DispParams&, com::Variant*, com::ExcepInfo*) override {
    return com::kDispMemberNotFound;
  }
  com::HRESULT getADsType(int32_t& out) override {
    out = m_type;
    return com::kOk;
  }
  com::HRESULT getDNString(std::u16string& out) override {
    out = u"CN=J\u00f6rg,DC=example";
    return com::kOk;
  }
  com::HRESULT getCaseIgnoreString(std::u16string& out) override {
    out = u"MiXeD";
    return com::kOk;
  }
  com::HRESULT getBoolean(int32_t& out) override {
    out = 1;
    return com::kOk;
  }
  com::HRESULT getInteger(int32_t& out) override {
    out = -7;
    return com::kOk;
  }
  com::HRESULT getOctetString(com::Variant& out) override {
    auto bytes = com::SafeArray::vector(com::VT_UI1, 3);
    bytes->bytes = {0, 127, 255};
    out = com::Variant::ofArray(bytes);
    return com::kOk;
  }
  com::HRESULT getUTCTime(double& out) override {
    out = 45293.0 + (15 * 3600 + 4 * 60 + 5) / 86400.0;
    return com::kOk;
  }
  com::HRESULT getLargeInteger(com::Ref<com::Dispatch>& out) override {
    out = new TestLarge();
    return com::kOk;
  }

 private:
  int32_t m_type;
};

class Automation final : public Counted<com::Dispatch> {
 public:
  com::HRESULT getIDsOfNames(const std::u16string& name, uint32_t, int32_t& dispid) override {
    for (size_t i = 0; i < kNames.size(); ++i)
      if (com::toUtf16(kNames[i]) == name) {
        dispid = static_cast<int32_t>(i + 1);
        return com::kOk;
      }
    return com::kDispUnknownName;
  }

  com::HRESULT invoke(int32_t dispid, uint32_t, uint16_t flags, com::DispParams& params, com::Variant* result,
                      com::ExcepInfo* exception) override {
    if (dispid < 1 || static_cast<size_t>(dispid) > kNames.size()) return com::kDispMemberNotFound;
    const std::string name = kNames[static_cast<size_t>(dispid - 1)];
    if (flags == com::kDispatchPropertyPut) {
      if (name != "Stored" || params.argCount != 1 || params.namedCount != 1 || params.namedArgs[0] != com::kDispidPropertyPut)
        return com::kDispBadParamCount;
      m_stored = params.args[0];
      return com::kOk;
    }
    if (flags == com::kDispatchMethod) return method(name, params, result, exception);
    if (result == nullptr) return com::kPointer;
    *result = property(name);
    return com::kOk;
  }

 private:
  com::HRESULT method(const std::string& name, com::DispParams& params, com::Variant* result, com::ExcepInfo* exception) {
    if (name == "Echo") {
      // The array in the order received: the last script argument first.
      auto array = com::SafeArray::vector(com::VT_VARIANT, params.argCount);
      for (uint32_t i = 0; i < params.argCount; ++i) array->elements[i] = params.args[i];
      *result = com::Variant::ofArray(array);
      return com::kOk;
    }
    if (name == "Types") {
      auto array = com::SafeArray::vector(com::VT_VARIANT, params.argCount);
      for (uint32_t i = 0; i < params.argCount; ++i) array->elements[i] = com::Variant::ofInt(com::VT_I4, params.args[i].vt);
      *result = com::Variant::ofArray(array);
      return com::kOk;
    }
    if (name == "FailDescribed") {
      exception->description = u"it broke \u2014 badly";
      exception->scode = com::hr(0x80004005);
      return com::kDispException;
    }
    if (name == "FailCode") {
      exception->scode = com::hr(0x80070005);
      return com::kDispException;
    }
    if (name == "FailBare") return com::kDispException;
    if (name == "FailErrorInfo") {
      com::setErrorInfo(u"described by the error object");
      return com::kFail;
    }
    return com::kDispMemberNotFound;
  }

  com::Variant property(const std::string& name) {
    using V = com::Variant;
    if (name == "Bytes") {
      auto a = com::SafeArray::vector(com::VT_UI1, 16);
      for (uint8_t i = 0; i < 16; ++i) a->bytes[i] = static_cast<uint8_t>(i * 17);
      return V::ofArray(a);
    }
    if (name == "SignedBytes") {
      auto a = com::SafeArray::vector(com::VT_I1, 2, 1);
      a->bytes = {1, 200};
      return V::ofArray(a);
    }
    if (name == "List") {
      auto a = com::SafeArray::vector(com::VT_VARIANT, 3, -1);
      a->elements = {V::ofInt(com::VT_I4, 1), V::ofText(u"a"), V::ofInt(com::VT_BOOL, com::kVariantTrue)};
      return V::ofArray(a);
    }
    if (name == "Matrix") {
      auto a = com::SafeArray::vector(com::VT_VARIANT, 2);
      a->bounds.push_back({2, 0});
      a->elements.resize(4);
      return V::ofArray(a);
    }
    if (name == "Longs") return V::ofArray(com::SafeArray::vector(com::VT_I4, 2));
    if (name == "Object") return V::ofObject(com::VT_DISPATCH, new Automation());
    if (name == "Unknown" || name == "_NewEnum") {
      std::vector<V> items = {V::ofInt(com::VT_I4, 10), V::ofText(u"b"), V::ofInt(com::VT_I2, 30)};
      return V::ofObject(com::VT_UNKNOWN, new TestEnum(std::move(items)));
    }
    if (name == "LeakyEnum") {
      // The second item cannot be converted: the first still holds an object that must go.
      std::vector<V> items = {V::ofObject(com::VT_DISPATCH, new Automation()), V::ofInt(com::VT_CY, 1)};
      return V::ofObject(com::VT_UNKNOWN, new TestEnum(std::move(items)));
    }
    if (name == "Stored") return m_stored;
    static const std::map<std::string, int32_t> kAds = {{"Dn", 1},     {"CaseIgnore", 3}, {"AdsBool", 6}, {"AdsInt", 7},
                                                        {"Octets", 8}, {"UtcTime", 9},    {"Large", 10},  {"Prov", 11},
                                                        {"Sd", 25},    {"BadAds", 99}};
    if (auto it = kAds.find(name); it != kAds.end()) return V::ofObject(com::VT_DISPATCH, new TestProperty(it->second));
    static const std::map<std::string, V> kValues = {
        {"Empty", V{}},
        {"Null", V::ofInt(com::VT_NULL, 0)},
        {"SByte", V::ofInt(com::VT_I1, -1)},
        {"Short", V::ofInt(com::VT_I2, -1)},
        {"Long", V::ofInt(com::VT_I4, -2147483648LL)},
        {"UByte", V::ofInt(com::VT_UI1, 255)},
        {"UShort", V::ofInt(com::VT_UI2, 65535)},
        {"ULong", V::ofInt(com::VT_UI4, 4294967295LL)},
        {"Huge", V::ofInt(com::VT_I8, -1099511627776LL)},
        {"Single", V::ofReal(com::VT_R4, 1.5)},
        {"Double", V::ofReal(com::VT_R8, -2.25)},
        {"Yes", V::ofInt(com::VT_BOOL, com::kVariantTrue)},
        {"No", V::ofInt(com::VT_BOOL, com::kVariantFalse)},
        {"Text", V::ofText(u"h\u00e9llo \u20ac \U0001F600")},
        {"EmptyText", V::ofText(u"")},
        {"NullText", V::ofNullText()},
        {"Date", V::ofReal(com::VT_DATE, 45293.0 + (15 * 3600 + 4 * 60 + 5) / 86400.0)},
        {"Midnight", V::ofReal(com::VT_DATE, 45293.0)},
        {"FarDate", V::ofReal(com::VT_DATE, 1e9)},
        {"Currency", V::ofInt(com::VT_CY, 1)},
        {"Error", V::ofInt(com::VT_ERROR, 1)},
        {"Variant", V::ofInt(com::VT_VARIANT, 1)},
        {"Decimal", V::ofInt(com::VT_DECIMAL, 1)},
        {"UI8", V::ofInt(com::VT_UI8, 1)},
        {"ByRef", V::ofInt(com::VT_BYREF | com::VT_I4, 1)},
    };
    if (auto it = kValues.find(name); it != kValues.end()) return it->second;
    return V{};
  }

  static inline const std::vector<std::string> kNames = {
      "Echo", "Types", "FailDescribed", "FailCode", "FailBare", "FailErrorInfo", "Bytes", "SignedBytes", "List",
      "Matrix", "Longs", "Object", "Unknown", "_NewEnum", "LeakyEnum", "Stored", "Dn", "CaseIgnore", "AdsBool",
      "AdsInt", "Octets", "UtcTime", "Large", "Prov", "Sd", "BadAds", "Empty", "Null", "SByte", "Short", "Long",
      "UByte", "UShort", "ULong", "Huge", "Single", "Double", "Yes", "No", "Text", "EmptyText", "NullText", "Date",
      "Midnight", "FarDate", "Currency", "Error", "Variant", "Decimal", "UI8", "ByRef"};
  com::Variant m_stored;
};

}  // namespace

void RegisterAutomation() {
  com::registerClass("QvTest.Automation", kAutomationClsid, [] { return new Automation(); });
}

}  // namespace nttest
