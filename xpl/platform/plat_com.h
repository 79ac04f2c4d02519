// xpl/platform/plat_com.h — COM automation in process: counted interfaces, IDispatch, VARIANT,
// SAFEARRAY, a class registry and HRESULT texts.
//
// Windows mapping (no COM runtime exists here; automation servers are classes of this process):
//   IUnknown            Unknown: an intrusive atomic count, queryInterface by IID
//   IDispatch           Dispatch: getIDsOfNames, invoke with DISPPARAMS and EXCEPINFO
//   IEnumVARIANT        EnumVariant: next, skip, reset
//   IADsPropertyValue,  PropertyValue and LargeInteger: the directory value interfaces the
//   IADsLargeInteger    directory provider hands out
//   VARIANT             Variant: the numeric VT codes; a BSTR is UTF-16 with a null flag (a null
//                       BSTR and an empty one differ, as on Windows)
//   SAFEARRAY           SafeArray: element type, bounds per dimension, elements row-major with
//                       the first dimension varying fastest (as Windows stores them)
//   CoCreateInstance    createInstance through the registry (ProgID/CLSID → factory)
//   CLSIDFromString     guidFromString (braced form); CLSIDFromProgID through the registry
//   GetErrorInfo,       a per-thread error object holding a description; getting it clears it
//   SetErrorInfo
//   VariantChangeType   changeTypeToBstr: VT_DATE becomes its text in the system locale's short
//                       date and time pictures (en-US "1/2/2024 3:04:05 PM"; midnight: the date
//                       alone), as the Windows conversion writes it
//   CoInitialize, OleRun  no-ops answering S_OK
// Text crosses the layer as UTF-8 on one side and UTF-16 on the other, converted directly: no
// ANSI code page step, which would lose what the code page cannot hold.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::com {

using HRESULT = int32_t;

inline constexpr HRESULT hr(uint32_t code) { return static_cast<HRESULT>(code); }
inline constexpr bool succeeded(HRESULT code) { return code >= 0; }
inline constexpr bool failed(HRESULT code) { return code < 0; }

inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFalse = 1;
inline constexpr HRESULT kNotImpl = hr(0x80004001);
inline constexpr HRESULT kNoInterface = hr(0x80004002);
inline constexpr HRESULT kPointer = hr(0x80004003);
inline constexpr HRESULT kFail = hr(0x80004005);
inline constexpr HRESULT kUnexpected = hr(0x8000FFFF);
inline constexpr HRESULT kOutOfMemory = hr(0x8007000E);
inline constexpr HRESULT kInvalidArg = hr(0x80070057);
inline constexpr HRESULT kDispUnknownInterface = hr(0x80020001);
inline constexpr HRESULT kDispMemberNotFound = hr(0x80020003);
inline constexpr HRESULT kDispParamNotFound = hr(0x80020004);
inline constexpr HRESULT kDispTypeMismatch = hr(0x80020005);
inline constexpr HRESULT kDispUnknownName = hr(0x80020006);
inline constexpr HRESULT kDispNoNamedArgs = hr(0x80020007);
inline constexpr HRESULT kDispBadVarType = hr(0x80020008);
inline constexpr HRESULT kDispException = hr(0x80020009);
inline constexpr HRESULT kDispOverflow = hr(0x8002000A);
inline constexpr HRESULT kDispBadIndex = hr(0x8002000B);
inline constexpr HRESULT kDispArrayIsLocked = hr(0x8002000D);
inline constexpr HRESULT kDispBadParamCount = hr(0x8002000E);
inline constexpr HRESULT kCoNotInitialized = hr(0x800401F0);
inline constexpr HRESULT kCoClassString = hr(0x800401F3);
inline constexpr HRESULT kClassNotRegistered = hr(0x80040154);

//! HRESULT_FROM_WIN32.
inline constexpr HRESULT hresultFromWin32(uint32_t code) {
  return code == 0 ? kOk : hr((code & 0xFFFF) | 0x80070000u);
}

//! The text the COM support library gives for `code`: the system message (Win32 codes through
//! the error table), "IDispatch error #n" for 0x80040200..0x8004FFFF (n = low word - 0x200), else
//! "Unknown error 0x%0lX".
std::string hresultMessage(HRESULT code);

// ---- GUIDs --------------------------------------------------------------------------------------

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid& other) const;
};

//! "{00020400-0000-0000-C000-000000000046}" (upper-case hex, as StringFromIID writes).
std::string guidToString(const Guid& guid);
//! The braced form only (CLSIDFromString); kCoClassString for anything else.
HRESULT guidFromString(std::string_view text, Guid& out);

extern const Guid kIidUnknown;
extern const Guid kIidDispatch;
extern const Guid kIidEnumVariant;
extern const Guid kIidPropertyValue;
extern const Guid kIidLargeInteger;

// ---- Interfaces ---------------------------------------------------------------------------------

//! IUnknown. A new object starts at count 0; Ref takes the first reference.
class Unknown {
 public:
  virtual ~Unknown() = default;
  Unknown() = default;
  Unknown(const Unknown&) = delete;
  Unknown& operator=(const Unknown&) = delete;

  void addRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t refCount() const noexcept { return m_refs.load(std::memory_order_relaxed); }

  //! On success `*out` holds a new reference (addRef'ed); kNoInterface otherwise (`*out` null).
  //! The base answers kIidUnknown with itself.
  virtual HRESULT queryInterface(const Guid& iid, void** out);

 private:
  std::atomic<int32_t> m_refs{0};
};

//! A counted interface pointer (the support library's smart pointer).
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(T* p) noexcept : m_p(p) {  // NOLINT: implicit, as a raw interface pointer converts
    if (m_p != nullptr) m_p->addRef();
  }
  Ref(const Ref& other) noexcept : Ref(other.m_p) {}
  Ref(Ref&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~Ref() { reset(); }
  Ref& operator=(const Ref& other) noexcept {
    Ref copy(other);
    std::swap(m_p, copy.m_p);
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }
  //! Takes over a reference that queryInterface handed out.
  static Ref adopt(T* p) noexcept {
    Ref r;
    r.m_p = p;
    return r;
  }
  void reset() noexcept {
    T* p = m_p;
    m_p = nullptr;
    if (p != nullptr) p->release();
  }
  T* get() const noexcept { return m_p; }
  T* operator->() const noexcept { return m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

//! queryInterface into a Ref of the interface's class.
template <class T>
HRESULT query(Unknown* from, const Guid& iid, Ref<T>& out) {
  out.reset();
  if (from == nullptr) return kPointer;
  void* raw = nullptr;
  HRESULT code = from->queryInterface(iid, &raw);
  if (succeeded(code)) out = Ref<T>::adopt(static_cast<T*>(raw));
  return code;
}

// ---- VARIANT and SAFEARRAY ----------------------------------------------------------------------

enum VarType : uint16_t {
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6, VT_DATE = 7,
  VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13,
  VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21,
  VT_INT = 22, VT_UINT = 23, VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_TYPEMASK = 0x0FFF,
};
inline constexpr int16_t kVariantTrue = -1;
inline constexpr int16_t kVariantFalse = 0;

struct SafeArray;
class Dispatch;

//! One VARIANT. The payload that `vt` names is the one that counts; the rest stay empty.
struct Variant {
  uint16_t vt = VT_EMPTY;
  int64_t integer = 0;                //!< VT_I1..VT_I8, VT_UI1..VT_UI8, VT_BOOL, VT_ERROR, VT_CY
  double real = 0;                    //!< VT_R4, VT_R8, VT_DATE (days since 1899-12-30)
  std::u16string text;                //!< VT_BSTR
  bool textNull = false;              //!< VT_BSTR: a null BSTR
  Ref<Unknown> object;                //!< VT_UNKNOWN, VT_DISPATCH
  std::shared_ptr<SafeArray> array;   //!< VT_ARRAY | element type

  static Variant ofInt(uint16_t type, int64_t value);
  static Variant ofReal(uint16_t type, double value);
  static Variant ofText(std::u16string value);
  static Variant ofNullText();
  static Variant ofObject(uint16_t type, Unknown* value);
  static Variant ofArray(std::shared_ptr<SafeArray> value);
};

//! VariantClear: the value becomes VT_EMPTY and drops what it held.
HRESULT variantClear(Variant& value);

struct SafeArrayBound {
  uint32_t count = 0;   //!< elements in this dimension
  int32_t lower = 0;    //!< index of the first element
};

//! A SAFEARRAY of VT_UI1/VT_I1 (bytes) or of another type (variants, one per element).
struct SafeArray {
  uint16_t elementType = VT_VARIANT;
  std::vector<SafeArrayBound> bounds;   //!< dimension 1 first
  std::vector<uint8_t> bytes;           //!< VT_UI1 / VT_I1 elements
  std::vector<Variant> elements;        //!< other element types
  int32_t locks = 0;

  //! A one-dimensional array of `count` elements from `lower`.
  static std::shared_ptr<SafeArray> vector(uint16_t elementType, uint32_t count, int32_t lower = 0);
  uint32_t dimensions() const { return static_cast<uint32_t>(bounds.size()); }
};

//! SafeArrayGetLBound / GetUBound (dimension from 1): kDispBadIndex for a dimension outside.
HRESULT safeArrayGetLBound(const SafeArray& array, uint32_t dimension, int32_t& out);
HRESULT safeArrayGetUBound(const SafeArray& array, uint32_t dimension, int32_t& out);
//! SafeArrayGetElement of a one-dimensional array of variants: a copy of the element.
HRESULT safeArrayGetElement(const SafeArray& array, int32_t index, Variant& out);
//! SafeArrayAccessData / UnaccessData of a byte array: `data` points at the first byte.
HRESULT safeArrayAccessData(SafeArray& array, const uint8_t*& data);
HRESULT safeArrayUnaccessData(SafeArray& array);

//! VariantChangeType to VT_BSTR in place for VT_DATE (system LCID pictures); other types answer
//! kDispTypeMismatch and keep their value.
HRESULT changeTypeToBstr(Variant& value);
//! The VT_DATE text with the pictures of `lcid`; kDispOverflow outside 100-01-01..9999-12-31.
HRESULT dateText(double date, uint32_t lcid, std::string& out);

// ---- IDispatch ----------------------------------------------------------------------------------

inline constexpr uint16_t kDispatchMethod = 1;
inline constexpr uint16_t kDispatchPropertyGet = 2;
inline constexpr uint16_t kDispatchPropertyPut = 4;
inline constexpr int32_t kDispidPropertyPut = -3;
inline constexpr int32_t kDispidNewEnum = -4;
inline constexpr uint32_t kLocaleSystemDefault = 0x800;

struct DispParams {
  Variant* args = nullptr;         //!< in reverse order: the last argument first
  uint32_t argCount = 0;
  const int32_t* namedArgs = nullptr;
  uint32_t namedCount = 0;
};

struct ExcepInfo {
  uint16_t code = 0;
  std::u16string source;
  std::optional<std::u16string> description;  //!< empty: no description given
  HRESULT scode = 0;
};

class Dispatch : public Unknown {
 public:
  //! Answers kIidUnknown and kIidDispatch.
  HRESULT queryInterface(const Guid& iid, void** out) override;
  virtual HRESULT getIDsOfNames(const std::u16string& name, uint32_t lcid, int32_t& dispid) = 0;
  //! `result` may be null; `exception` receives the details of kDispException.
  virtual HRESULT invoke(int32_t dispid, uint32_t lcid, uint16_t flags, DispParams& params, Variant* result,
                         ExcepInfo* exception) = 0;
};

class EnumVariant : public Unknown {
 public:
  HRESULT queryInterface(const Guid& iid, void** out) override;
  //! Fills up to `count` variants; kOk when all were delivered, kFalse when fewer were.
  virtual HRESULT next(uint32_t count, Variant* out, uint32_t* fetched) = 0;
  virtual HRESULT skip(uint32_t count) = 0;
  virtual HRESULT reset() = 0;
};

//! IADsPropertyValue's getters (the directory value types of the ADSTYPE numbers).
class PropertyValue : public Dispatch {
 public:
  HRESULT queryInterface(const Guid& iid, void** out) override;
  virtual HRESULT getADsType(int32_t& out) = 0;
  virtual HRESULT getDNString(std::u16string& out) = 0;
  virtual HRESULT getCaseIgnoreString(std::u16string& out) = 0;
  virtual HRESULT getBoolean(int32_t& out) = 0;
  virtual HRESULT getInteger(int32_t& out) = 0;
  virtual HRESULT getOctetString(Variant& out) = 0;
  virtual HRESULT getUTCTime(double& out) = 0;
  virtual HRESULT getLargeInteger(Ref<Dispatch>& out) = 0;
};

class LargeInteger : public Dispatch {
 public:
  HRESULT queryInterface(const Guid& iid, void** out) override;
  virtual HRESULT getHighPart(int32_t& out) = 0;
  virtual HRESULT getLowPart(int32_t& out) = 0;
};

// ---- Class registry, initialization, error object ----------------------------------------------

using ClassFactory = std::function<Unknown*()>;

//! Registers a class under its CLSID and (when not empty) a ProgID; a later registration of the
//! same CLSID or ProgID replaces the earlier one.
void registerClass(const std::string& progId, const Guid& clsid, ClassFactory factory);
void unregisterClass(const Guid& clsid);
//! CLSIDFromProgID: kCoClassString for an unknown ProgID.
HRESULT clsidFromProgId(const std::string& progId, Guid& out);
//! CoCreateInstance: a new object (count 1 in `out`); kClassNotRegistered for an unknown CLSID,
//! kOutOfMemory when the factory made none.
HRESULT createInstance(const Guid& clsid, Ref<Unknown>& out);

HRESULT coInitialize();
HRESULT oleRun(Unknown* object);

//! SetErrorInfo for the calling thread (an empty description clears it).
void setErrorInfo(std::optional<std::u16string> description);
//! GetErrorInfo: the thread's description, which is cleared; false when there is none.
bool takeErrorInfo(std::u16string& out);

// ---- Text ---------------------------------------------------------------------------------------

//! UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string toUtf16(std::string_view text);
//! UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view text);

}  // namespace plat::com
