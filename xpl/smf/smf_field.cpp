// xpl/smf/smf_field.cpp — column descriptions and the value objects of String, I32 and I64.
#include "xpl/smf/smf_field.h"

#include <atomic>
#include <vector>

#include "xpl/epa/epa_stringdigest.h"
#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_recordencoder.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Turns column tags into typed settings and gives text, 32-bit and 64-bit columns their value
// objects. Setting a tag on a column description also fills the default, API, fixed and transform
// members, which the getters consult later. The getters of these value objects call fetch first,
// so the column's decoder fills the stored value once per row number. A mask, a fixed value or the
// API hook then shapes what is returned, while the stored value stays as decoded. The assign
// methods and clear write the value directly, without decoding.
constexpr const char* kSmfFieldSource = "smf_field";

// One hook serves the whole process. It is atomic because it can be installed while other threads
// read columns: the release store pairs with the acquire load in SMF_StringField::asString. Null
// means that no API call is made.
std::atomic<SMF_StringApiHook> smfStringApiHook{nullptr};

//! Bytes of the UTF-8 sequence at `p` (an undecodable byte counts as one character).
size_t smfUtf8Step(const unsigned char* p, size_t left) {
  // Reads p[0] unconditionally, so the caller must pass at least one remaining byte.
  const unsigned char c = p[0];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as a single byte, which also keeps the loop
  // below inside the buffer.
  if (n > left) return 1;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 1;
  return n;
}

//! Byte offsets of the characters of `text`, and its end.
void smfCharStarts(std::string_view text, std::vector<size_t>& starts) {
  starts.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t at = 0; at < text.size(); at += smfUtf8Step(p + at, text.size() - at)) starts.push_back(at);
  // The closing entry makes the character count starts.size() - 1, and lets starts[i + 1] serve as
  // the end of character i. A two-byte character after "a" gives 0, 1, 3; empty text gives just 0.
  starts.push_back(text.size());
}

// Appends to `out` without clearing it, so the caller can build a name around the hash.
void smfHash8(std::string_view bytes, EPA_StringDigest& digest, std::string& out) {
  // The first 8 Base64 characters are exactly those of the digest's first 6 bytes.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
  unsigned char sha[20];
  digest.sha1(bytes.data(), bytes.size(), sha);
  for (int group = 0; group < 2; ++group) {
    const unsigned char* p = sha + 3 * group;
    // Three bytes form 24 bits, read out as four 6-bit indexes from the top. The bytes 4D 61 6E
    // give 19, 22, 5, 46, which is "TWFu".
    const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
}
}  // namespace

void SMF_SetStringApiHook(SMF_StringApiHook hook) { smfStringApiHook.store(hook, std::memory_order_release); }

// `text` must not point into `out`, which is cleared before the text is read. One- and
// two-character stems come out unchanged: "ab" stays "ab", while "report.pdf" becomes "r_", the
// hash and "_t.pdf".
void SMF_MaskName(std::string_view text, bool fileName, EPA_StringDigest& digest, std::string& out) {
  out.clear();
  std::string_view stem = text;
  std::string_view ext;
  bool hasExt = false;
  if (fileName) {
    // The last dot decides: "archive.tar.gz" has the stem "archive.tar". In ".bashrc" the stem is
    // empty, so nothing is masked and the name comes out as it was.
    const size_t dot = text.rfind('.');
    if (dot != std::string_view::npos) {
      stem = text.substr(0, dot);
      ext = text.substr(dot + 1);
      hasExt = true;
    }
  }
  std::vector<size_t> starts;
  smfCharStarts(stem, starts);
  const size_t n = starts.size() - 1;
  if (n > 0) out.append(stem.substr(0, starts[1]));
  if (n > 2) {
    out.push_back('_');
    smfHash8(stem, digest, out);
    out.push_back('_');
  }
  // A one-character stem was already written as its first character; the test keeps it from
  // appearing twice.
  if (n > 1) out.append(stem.substr(starts[n - 1]));
  if (!hasExt) return;
  out.push_back('.');
  // Reuses the vector, so the stem's offsets are gone from here on.
  smfCharStarts(ext, starts);
  const size_t m = starts.size() - 1;
  if (m <= 16) {
    out.append(ext);
    return;
  }
  out.append(ext.substr(0, starts[16]));
  out.append("__");
  smfHash8(ext.substr(16), digest, out);
}

const char* SMF_TypeName(int typeCode) {
  switch (typeCode) {
    case kSmfTypeString:
    case kSmfTypeString2: return "String";
    case kSmfTypeI32: return "I32";
    case kSmfTypeI64: return "I64";
    case kSmfTypeDate: return "Date";
    case kSmfTypeTime: return "Time";
    case kSmfTypeFlag: return "Flag";
    case kSmfTypeTree: return "Tree";
    case kSmfTypeDateTime: return "DateTime";
    default: return "??";
  }
}

// Stops at the first character that is not a digit: "-42abc" gives -42, while "+5" and "" give 0.
// The text must be null-terminated and must not be null.
int64_t SMF_ParseInt64(const char* text) {
  bool negative = false;
  if (*text == '-') {
    negative = true;
    ++text;
  }
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint64_t>(*text - '0');
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// ==== Column description ========================================================================

SMF_FieldMeta::SMF_FieldMeta(int type, std::string name, const SMF_Tags& tags)
    : m_type(static_cast<uint8_t>(type)), m_name(std::move(name)) {
  setTags(tags);
}

SMF_FieldMeta::~SMF_FieldMeta() = default;

// Merges into the existing tags: keys missing from `tags` keep their present value. Going through
// setTag keeps the derived members in step.
void SMF_FieldMeta::setTags(const SMF_Tags& tags) {
  for (const auto& entry : tags) setTag(entry.first, entry.second);
}

void SMF_FieldMeta::setTag(const std::string& key, const SMF_Value& value) {
  SMF_SetTag(m_tags, key, value);
  if (key == "Default") {
    // Scripts set tags: a wrong kind is their error, not a broken invariant.
    if (!value.isInt()) {
      XPK_Trace trace;
      XPK_ThreadGlobal::traceString("need", "int");
      XPK_ThreadGlobal::traceString("have", value.isText() ? "str" : value.isNone() ? "NoneType" : value.isList() ? "list" : value.isDict() ? "dict" : "float");
      throw XPK_Exception(kSmfFieldSource, __LINE__, "TypeError", "need,have",
                          XPK_EditionText("Require a '$need' but given a '$have'", "Require a '%(need)s' but given a '%(have)s'"));
    }
    // The 32-bit default keeps just the low half of a larger number; the 64-bit one holds it in
    // full.
    m_default32 = static_cast<int32_t>(value.integer);
    m_default64 = value.integer;
  } else if (key == "API") {
    m_api = value;
  } else if (key == "Fixed") {
    m_fixed = value;
  } else if (key == "Transform") {
    // An unknown transform name leaves the previous transform in force.
    const std::string& text = value.cString();
    if (text == "FileName") m_transform = SMF_TransformKind::fileName;
    else if (text == "PathName") m_transform = SMF_TransformKind::pathName;
    else if (text == "Fixed") m_transform = SMF_TransformKind::fixed;
  }
}

SMF_Tags SMF_FieldMeta::describe() const {
  // The conversion to std::string makes this a comparison of text; two plain char pointers would
  // be compared by address.
  if (std::string(SMF_TypeName(m_type)) == "??") SMF_RaiseError(kSmfFieldSource, __LINE__, "SystemError", "Invalid database field type");
  // Works on a copy, so "name" and "type" do not end up among the column's own tags.
  SMF_Tags out = m_tags;
  SMF_SetTag(out, "name", SMF_Value::ofText(m_name));
  SMF_SetTag(out, "type", SMF_Value::ofText(SMF_TypeName(m_type)));
  return out;
}

// ==== Value base ================================================================================

SMF_Field::SMF_Field(SMF_FieldMeta& meta, SMF_RecordData* row) : m_meta(&meta), m_row(row) {}

// Types without an integer form inherit this and read as 0 instead of raising.
void SMF_Field::asI64(const SMF_FieldMeta&, int64_t& out) { out = 0; }

int32_t SMF_Field::asI32() { return 0; }

void SMF_Field::asYMDHMS(int&, int&, int&, int&, int&, int&) {
  SMF_RaiseError(kSmfFieldSource, __LINE__, "RuntimeError", "Virtual Method SMF_Field::asYMDHMS() Called");
}

void SMF_Field::maskYMDHMS(bool&, bool&, bool&, bool&, bool&, bool&) {
  SMF_RaiseError(kSmfFieldSource, __LINE__, "RuntimeError", "Virtual Method SMF_Field::maskYMDHMS() Called");
}

// Without a decoder or a row, the value is whatever was last assigned. The row number is recorded
// after decoding, so a decoder that throws is asked again at the next read. For the same reason a
// decoder must write through direct access such as raw(): a getter that fetches would call it
// again without end.
void SMF_Field::fetch() {
  if (m_meta->decoder == nullptr || m_row == nullptr) return;
  const int64_t row = m_row->rowNumber();
  if (row == m_fetchedRow) return;
  m_meta->decoder->decode(row, *this);
  m_fetchedRow = row;
}

// ==== String ====================================================================================

SMF_StringField::SMF_StringField(SMF_FieldMeta& meta, SMF_RecordData* row) : SMF_Field(meta, row) {
  // The first value object of the column creates the shared data; later ones find it in place.
  if (!meta.data) meta.data = std::make_shared<SMF_FieldData>();
  m_text.reserve(16);
  if (const SMF_Value* initial = meta.baseDefault()) assignObject(*initial);
}

SMF_StringField::~SMF_StringField() = default;

// Decoding uses the description this object was built with, while the API object and the transform
// come from the `meta` passed in. Two descriptions can therefore show the same stored text
// differently.
void SMF_StringField::asString(const SMF_FieldMeta& meta, SMF_Value& result) {
  fetch();
  // Without an "api" in the script context the column reads as if it had no API object, so a
  // masked column stays masked.
  SMF_StringApiHook hook = smfStringApiHook.load(std::memory_order_acquire);
  if (!meta.apiObject().isNone() && hook != nullptr && hook(meta.apiObject(), m_text, result)) return;
  switch (meta.transform()) {
    case SMF_TransformKind::fileName:
    case SMF_TransformKind::pathName: {
      // The digest is kept for later rows, so unmasked columns never pay for it.
      if (!m_digest) m_digest = std::make_unique<EPA_StringDigest>();
      std::string masked;
      SMF_MaskName(m_text, meta.transform() == SMF_TransformKind::fileName, *m_digest, masked);
      result = SMF_Value::ofText(std::move(masked));
      return;
    }
    case SMF_TransformKind::fixed: result = meta.fixedValue(); return;
    case SMF_TransformKind::none: break;
  }
  result = SMF_Value::ofText(m_text);
}

// Goes back to the "AXODefault" text when the column has one, otherwise to empty text, which
// matches the state after construction.
void SMF_StringField::clear() {
  m_text.clear();
  if (const SMF_Value* initial = m_meta->baseDefault()) assignObject(*initial);
}

// ==== I32 =======================================================================================

SMF_I32Field::SMF_I32Field(SMF_FieldMeta& meta, SMF_RecordData* row) : SMF_Field(meta, row) {}

void SMF_I32Field::asI64(const SMF_FieldMeta& meta, int64_t& out) {
  fetch();
  if (meta.transform() == SMF_TransformKind::fixed) {
    // The output can hold just an integer, so a fixed value of another kind reads as 0 here;
    // asString returns it as it is.
    out = meta.fixedValue().isInt() ? meta.fixedValue().integer : 0;
    return;
  }
  out = m_value;
}

void SMF_I32Field::asString(const SMF_FieldMeta& meta, SMF_Value& result) {
  fetch();
  if (meta.transform() == SMF_TransformKind::fixed) {
    result = meta.fixedValue();
    return;
  }
  result = SMF_Value::ofInt(m_value);
}

// Keeps the low 32 bits of a number that does not fit.
void SMF_I32Field::assignUTF8(const char* text) { m_value = static_cast<int32_t>(SMF_ParseInt64(text)); }

void SMF_I32Field::assignObject(const SMF_Value& value) {
  // Unlike assignUTF8, which reads bad text as 0, a value of the wrong kind is refused here and
  // the old number stays.
  if (!value.isInt()) throw XPK_AssertException(kSmfFieldSource, __LINE__);
  m_value = static_cast<int32_t>(value.integer);
}

// ==== I64 =======================================================================================

SMF_I64Field::SMF_I64Field(SMF_FieldMeta& meta, SMF_RecordData* row) : SMF_Field(meta, row) {
  if (!meta.data) meta.data = std::make_shared<SMF_FieldData>();
}

void SMF_I64Field::asI64(const SMF_FieldMeta&, int64_t& out) {
  fetch();
  out = m_value;
}

void SMF_I64Field::asString(const SMF_FieldMeta&, SMF_Value& result) {
  fetch();
  result = SMF_Value::ofInt(m_value);
}

void SMF_I64Field::assignUTF8(const char* text) { m_value = SMF_ParseInt64(text); }

void SMF_I64Field::assignObject(const SMF_Value& value) {
  if (!value.isInt()) throw XPK_AssertException(kSmfFieldSource, __LINE__);
  m_value = value.integer;
}

// ==== Factory ===================================================================================

std::unique_ptr<SMF_Field> SMF_CreateField(SMF_FieldMeta& meta, SMF_RecordData* row) { return SMF_FieldFactory::create(meta, row); }
