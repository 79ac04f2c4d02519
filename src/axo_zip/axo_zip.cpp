// src/axo_zip/axo_zip.cpp — the zip script modules.
#include "src/axo_zip/axo_zip.h"

#include <cstring>
#include <new>
#include <string>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_netcode.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/platform/plat_zip.h"

namespace {
// Gives scripts three zip objects: one reads an archive, one builds an archive, and one changes an
// archive named by path without holding it open. A script's method name is turned into its
// position in a name table, and that number selects the case in callMethod, which unpacks the
// arguments and calls the plat zip kit. The reader and the builder each hold one kit handle, so
// openzip or createzip has to succeed before the calls that work on the archive. Those two answer
// true or false, while failure codes elsewhere generally become a script RuntimeError.
constexpr char kAxoZipSource[] = "axo_zip";
// The position in each table is the method number that the matching callMethod switches on, so
// "getcontent" must stay at 7 and "getcontentbase64" at 8. Inserting or reordering a name means
// renumbering the cases too.
constexpr const char* kUnzipMethods[] = {"openzip", "close", "numentries", "getentry", "unzip",
                                         "find", "setbasedir", "getcontent", "getcontentbase64"};
constexpr const char* kZipMethods[] = {"createzip", "addfile", "addfolder", "close"};
constexpr const char* kZipUtilsMethods[] = {"addfiletozip", "deletefilefromzip"};

// Looks `name` up with a case-sensitive linear scan and binds `self` to the matching position.
// False means no match and an untouched result, which lets each __getattr__ fall back to the base
// class.
template <size_t N>
bool zipModuleBind(AXO_Type* self, const char* const (&names)[N], AXO_Object& result, const AXO_Object& name) {
  const char* text = name.cString();
  for (int32_t i = 0; i < static_cast<int32_t>(N); ++i)
    if (std::strcmp(text, names[i]) == 0) {
      AXO_CallAdapter_NewBound(self, result, i, false);
      return true;
    }
  return false;
}

// Registers the names under the same numbers that zipModuleBind hands out, so both routes reach
// the same case.
template <size_t N>
void zipModuleRegister(AXO_ModuleType* self, const char* const (&names)[N]) {
  for (int32_t i = 0; i < static_cast<int32_t>(N); ++i) self->registerMethod(names[i], i);
}

// Callers run AXO_Tuple_CheckArgs first, so the item at `index` is known to be there when it is
// read.
std::string zipArgText(const AXO_Tuple& args, int32_t index) {
  std::string out;
  AXO_String_GetText(args.get(index), out);
  return out;
}

// The keyword "password" as text; false when absent or None.
bool zipPassword(const AXO_Dictionary& keywords, std::string& out) {
  // A call without keywords can arrive with no dictionary object behind it, so this is tested
  // before the lookup. On false the callers pass the kit a null pointer instead of a text.
  if (keywords.getObject().isEmpty()) return false;
  AXO_Object value = keywords.get("password");
  if (value.isEmpty() || value.is(kAxoNoneType)) return false;
  AXO_Object_AsString(value, out);
  return true;
}

AXO_Object zipTimeTuple(const int t[6]) {
  AXO_Tuple tuple;
  for (int k = 0; k < 6; ++k) tuple.appendInt(t[k]);
  return tuple.getObject();
}

// Builds a fresh dictionary and assigns it last, so `result` keeps its earlier value if a step
// before that raises. The three times are six-item tuples in the kit's order.
void zipEntryDict(AXO_Object& result, const plat::ZipEntryInfo& e) {
  AXO_Dictionary d;
  d.setInt("index", e.index);
  AXO_Object name;
  AXO_String_SetN(name, e.name.data(), e.name.size());
  d.set("name", name);
  d.setInt("attributes", e.attributes);
  d.setInt("size_compressed", static_cast<int64_t>(e.compressedSize));
  d.setInt("size_uncompressed", static_cast<int64_t>(e.uncompressedSize));
  d.set("accessed", zipTimeTuple(e.accessed));
  d.set("modified", zipTimeTuple(e.modified));
  d.set("created", zipTimeTuple(e.created));
  result = d.getObject();
}

// Code placed after a zipCheck runs only when the kit reported success.
void zipCheck(uint32_t code) {
  if (code != plat::kZipOk) AXO_Zip_RaiseKit(code);
}
}  // namespace

// The kit's text for `code` goes in under "ziperror", the name the message template refers to.
// __LINE__ is taken here, so every kit failure reports this same line, whichever method caused it.
void AXO_Zip_RaiseKit(uint32_t code) {
  AXO_Raise(kAxoZipSource, __LINE__, "RuntimeError", "ziperror", "Zip Error: $ziperror", nullptr,
            {AXO_ErrorValue::ofText("ziperror", plat::zipResultText(code))});
}

// ---- axo.unzip ---------------------------------------------------------------------------------

AXO_Unzip::AXO_Unzip() : AXO_ModuleType(kAxoUnzipType) {}
AXO_Unzip::~AXO_Unzip() { plat::zipClose(m_handle); }
void AXO_Unzip::initialize() { zipModuleRegister(this, kUnzipMethods); }
void AXO_Unzip::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (!zipModuleBind(this, kUnzipMethods, result, name)) AXO_ModuleType::__getattr__(result, name, depth);
}

// Relies on AXO_Raise not returning, so callers can use the handle without a null test of their
// own.
plat::ZipHandle* AXO_Unzip::requireOpen() const {
  if (m_handle == nullptr)
    AXO_Raise(kAxoZipSource, __LINE__, "RuntimeError", "", "Unzip uninitialized. You must first make a call to OpenZip.", nullptr);
  return m_handle;
}

// Reads the entry's record for its declared size, unpacks into a buffer of that size, then returns
// either plain text or base64. The index is checked by the kit through zipGetEntry, whose failure
// raises before any buffer exists.
void AXO_Unzip::content(AXO_Object& result, int32_t index, bool base64) {
  plat::ZipHandle* h = requireOpen();
  plat::ZipEntryInfo info;
  zipCheck(plat::zipGetEntry(h, index, info));
  // The declared size drives the allocation: bounded by the kit's cap before anything is made.
  if (info.uncompressedSize > plat::zipMaxEntryBytes()) {
    // With no buffer and a size of 0, this call is made for its result code, so an entry over the
    // cap is reported with the kit's own error text.
    size_t none = 0;
    zipCheck(plat::zipUnzipToMemory(h, index, nullptr, 0, none));
  }
  std::string bytes;
  try {
    // One byte more than the declared size, filled with zeros: for a 5-byte entry the buffer has 6
    // bytes and the kit is told 5, so the last one stays zero and ends the text.
    bytes.assign(static_cast<size_t>(info.uncompressedSize) + 1, '\0');
  } catch (const std::bad_alloc&) {
    AXO_Raise(kAxoZipSource, __LINE__, "RuntimeError", "", "Failed to allocated buffer for zip entry content!", nullptr);
  }
  size_t produced = 0;
  zipCheck(plat::zipUnzipToMemory(h, index, bytes.data(), static_cast<size_t>(info.uncompressedSize), produced));
  if (!base64) {
    // The plain form ends at the first zero byte, while the base64 form below encodes by the
    // `produced` count and so carries zero bytes as well.
    AXO_String_SetN(result, bytes.data(), std::strlen(bytes.c_str()));
    return;
  }
  NetCode coder;
  EPA_StringBuffer text;
  // A false answer for an entry that produced 0 bytes is accepted and gives whatever text the
  // buffer holds; it counts as a failure only when there were bytes to encode.
  if (!coder.encodeInto(NetCode::kFormatBase64, bytes.data(), static_cast<int>(produced), text) && produced > 0)
    AXO_Raise(kAxoZipSource, __LINE__, "RuntimeError", "", "Failed to allocated buffer for zip entry content!", nullptr);
  AXO_String_SetN(result, text.cString(), static_cast<size_t>(text.textLength()));
}

// The result starts as None, so close, unzip, setbasedir and an unsuccessful find need not set it.
// Argument checks come before requireOpen, so a wrong argument is reported even when no archive is
// open.
void AXO_Unzip::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Object_SetNone(result);
  switch (method) {
    case 0: {
      AXO_Tuple_CheckArgs(args, "s", "openzip");
      std::string password;
      // Read before the old archive is closed, so an error while converting the password leaves
      // that archive open and usable.
      const bool hasPassword = zipPassword(keywords, password);
      plat::zipClose(m_handle);  // the archive held before is not leaked
      m_handle = nullptr;
      plat::ZipHandle* h = nullptr;
      const uint32_t code = plat::zipOpen(zipArgText(args, 0), hasPassword ? password.c_str() : nullptr, h);
      // A failed open is answered with false and leaves no archive held, not even the earlier one;
      // later calls such as numentries then raise the "uninitialized" error.
      m_handle = code == plat::kZipOk ? h : nullptr;
      AXO_Object_SetBool(result, code == plat::kZipOk);
      return;
    }
    case 1:
      if (m_handle != nullptr) {
        // The member is cleared before the close is checked. If zipCheck raises, the destructor
        // does not close the same handle again, and a second close from the script does nothing.
        plat::ZipHandle* h = m_handle;
        m_handle = nullptr;
        zipCheck(plat::zipClose(h));
      }
      return;
    case 2: {
      plat::ZipHandle* h = requireOpen();
      int count = 0;
      zipCheck(plat::zipEntryCount(h, count));
      AXO_Int_Set(result, count);
      return;
    }
    case 3: {
      AXO_Tuple_CheckArgs(args, "i", "getentry");
      plat::ZipHandle* h = requireOpen();
      plat::ZipEntryInfo info;
      zipCheck(plat::zipGetEntry(h, args.get(0).toInt32(), info));
      zipEntryDict(result, info);
      return;
    }
    case 4: {
      AXO_Tuple_CheckArgs(args, "is", "unzip");
      plat::ZipHandle* h = requireOpen();
      zipCheck(plat::zipUnzipToFile(h, args.get(0).toInt32(), zipArgText(args, 1)));
      return;
    }
    case 5: {
      AXO_Tuple_CheckArgs(args, "s", "find");
      plat::ZipHandle* h = requireOpen();
      // Matching ignores case unless the script passes an "ignorecase" keyword whose integer value
      // is 0.
      bool ignoreCase = true;
      if (!keywords.getObject().isEmpty()) {
        AXO_Object flag = keywords.get("ignorecase");
        if (!flag.isEmpty()) ignoreCase = AXO_Object_GetInt64(flag) != 0;
      }
      int index = -1;
      plat::ZipEntryInfo info;
      const uint32_t code = plat::zipFindEntry(h, zipArgText(args, 0), ignoreCase, index, info);
      // No match is an ordinary answer, None, and must be tested before zipCheck, which would
      // raise for it.
      if (code == plat::kZipNotFound) return;
      zipCheck(code);
      zipEntryDict(result, info);
      return;
    }
    case 6: {
      AXO_Tuple_CheckArgs(args, "s", "setbasedir");
      // The base directory is set on the open handle, so openzip has to come first.
      zipCheck(plat::zipSetBaseDir(requireOpen(), zipArgText(args, 0)));
      return;
    }
    // Both forms share one path, and content makes the open check itself.
    case 7:
    case 8:
      AXO_Tuple_CheckArgs(args, "i", method == 7 ? "getcontent" : "getcontentbase64");
      content(result, args.get(0).toInt32(), method == 8);
      return;
    default:
      AXO_RaiseNotSupported("AXO_Unzip method");
  }
}

// ---- axo.zip -----------------------------------------------------------------------------------

AXO_Zip::AXO_Zip() : AXO_ModuleType(kAxoZipType) {}
AXO_Zip::~AXO_Zip() { plat::zipClose(m_handle); }
void AXO_Zip::initialize() { zipModuleRegister(this, kZipMethods); }
void AXO_Zip::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (!zipModuleBind(this, kZipMethods, result, name)) AXO_ModuleType::__getattr__(result, name, depth);
}

// Same pattern as the reader: the result defaults to None, and adding files or folders needs a
// successful createzip first.
void AXO_Zip::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Object_SetNone(result);
  auto require = [this]() {
    if (m_handle == nullptr)
      AXO_Raise(kAxoZipSource, __LINE__, "RuntimeError", "", "Zip File uninitialized. You must first make a call to CreateZip.", nullptr);
    return m_handle;
  };
  switch (method) {
    case 0: {
      AXO_Tuple_CheckArgs(args, "s", "createzip");
      std::string password;
      const bool hasPassword = zipPassword(keywords, password);
      plat::ZipHandle* held = m_handle;
      m_handle = nullptr;
      // The result of closing the earlier archive is dropped here. A script that needs to learn of
      // a failure while finishing that archive has to call close itself before the next createzip.
      plat::zipClose(held);
      plat::ZipHandle* h = nullptr;
      const uint32_t code = plat::zipCreate(zipArgText(args, 0), hasPassword ? password.c_str() : nullptr, h);
      m_handle = code == plat::kZipOk ? h : nullptr;
      AXO_Object_SetBool(result, code == plat::kZipOk);
      return;
    }
    case 1:
      AXO_Tuple_CheckArgs(args, "ss", "addfile");
      // The kit takes these two texts in the opposite order from the script: the script's second
      // argument is passed first.
      zipCheck(plat::zipAddFile(require(), zipArgText(args, 1), zipArgText(args, 0)));
      return;
    case 2:
      AXO_Tuple_CheckArgs(args, "s", "addfolder");
      zipCheck(plat::zipAddFolder(require(), zipArgText(args, 0)));
      return;
    case 3:
      if (m_handle != nullptr) {
        plat::ZipHandle* h = m_handle;
        // Cleared first for the same reason as in the reader: a raise from zipCheck must not leave
        // a closed handle for the destructor.
        m_handle = nullptr;
        zipCheck(plat::zipClose(h));
      }
      return;
    default:
      AXO_RaiseNotSupported("AXO_ZIP method");
  }
}

// ---- axo.ziputils ------------------------------------------------------------------------------

AXO_ZipUtils::AXO_ZipUtils() : AXO_ModuleType(kAxoZipUtilsType) {}
void AXO_ZipUtils::initialize() { zipModuleRegister(this, kZipUtilsMethods); }
void AXO_ZipUtils::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (!zipModuleBind(this, kZipUtilsMethods, result, name)) AXO_ModuleType::__getattr__(result, name, depth);
}

// No handle is kept between calls; each one names its archive in the first argument and hands the
// whole change to zipRewrite.
void AXO_ZipUtils::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Object_SetNone(result);
  switch (method) {
    case 0: {
      AXO_Tuple_CheckArgs(args, "sss", "addfiletozip");
      // Held in a local because zipRewrite takes a pointer to it, which has to stay valid for the
      // whole call.
      const std::string file = zipArgText(args, 2);
      zipCheck(plat::zipRewrite(zipArgText(args, 0), zipArgText(args, 1), &file));
      return;
    }
    case 1:
      AXO_Tuple_CheckArgs(args, "ss", "deletefilefromzip");
      // The null third argument is what makes this a deletion; addfiletozip uses the same kit call
      // with a file.
      zipCheck(plat::zipRewrite(zipArgText(args, 0), zipArgText(args, 1), nullptr));
      return;
    default:
      AXO_RaiseNotSupported("AXO_ZipUtils method");
  }
}

// ---- Module functions --------------------------------------------------------------------------

void AXO_Unzip_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  // The local holds the new object while it is initialized, and `result` is assigned only
  // afterwards, so a raise on the way never hands the script a half-prepared object. The other two
  // create functions follow the same order.
  AXO_Object o(new AXO_Unzip);
  o.initialize();
  result = o;
}

void AXO_Zip_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  AXO_Object o(new AXO_Zip);
  o.initialize();
  result = o;
}

void AXO_ZipUtils_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  AXO_Object o(new AXO_ZipUtils);
  o.initialize();
  result = o;
}

// Acts only on the start call and does nothing when `start` is false. Scripts can reach the three
// create functions through these offers.
void AXO_Zip_Register(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  AXO_OfferScriptFunction("axo.unzip", "create", AXO_Unzip_Create);
  AXO_OfferScriptFunction("axo.zip", "create", AXO_Zip_Create);
  AXO_OfferScriptFunction("axo.ziputils", "create", AXO_ZipUtils_Create);
}

// Only hands the callback to the life cycle; the script functions are offered when that callback
// runs with `start` true.
void AXO_Zip_RegisterLifecycle() { EPA_LifeCycle_Register(AXO_Zip_Register, nullptr, nullptr); }
