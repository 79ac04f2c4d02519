// xpl/smf/smf_field.cpp — column descriptions and the value objects of String, I32 and I64.
#include "xpl/smf/smf_field.h"

#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_record.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char* kSmfFieldSource = "smf_field";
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

void SMF_FieldMeta::setTags(const SMF_Tags& tags) {
  for (const auto& entry : tags) setTag(entry.first, entry.second);
}

void SMF_FieldMeta::setTag(const std::string& key, const SMF_Value& value) {
  SMF_SetTag(m_tags, key, value);
  if (key == "Default") {
    if (!value.isInt()) throw XPK_AssertException(kSmfFieldSource, __LINE__);
    m_default32 = static_cast<int32_t>(value.integer);
    m_default64 = value.integer;
  } else if (key == "API") {
    m_api = value;
  } else if (key == "Fixed") {
    m_fixed = value;
  } else if (key == "Transform") {
    const std::string& text = value.cString();
    if (text == "FileName") m_transform = SMF_TransformKind::fileName;
    else if (text == "PathName") m_transform = SMF_TransformKind::pathName;
    else if (text == "Fixed") m_transform = SMF_TransformKind::fixed;
  }
}

SMF_Tags SMF_FieldMeta::describe() const {
  if (std::string(SMF_TypeName(m_type)) == "??") SMF_RaiseError(kSmfFieldSource, __LINE__, "SystemError", "Invalid database field type");
  SMF_Tags out = m_tags;
  SMF_SetTag(out, "name", SMF_Value::ofText(m_name));
  SMF_SetTag(out, "type", SMF_Value::ofText(SMF_TypeName(m_type)));
  return out;
}

// ==== Value base ================================================================================

SMF_Field::SMF_Field(SMF_FieldMeta& meta, SMF_RecordData* row) : m_meta(&meta), m_row(row) {}

void SMF_Field::asI64(const SMF_FieldMeta&, int64_t& out) { out = 0; }

int32_t SMF_Field::asI32() { return 0; }

void SMF_Field::asYMDHMS(int&, int&, int&, int&, int&, int&) {
  SMF_RaiseError(kSmfFieldSource, __LINE__, "RuntimeError", "Virtual Method SMF_Field::asYMDHMS() Called");
}

void SMF_Field::maskYMDHMS(bool&, bool&, bool&, bool&, bool&, bool&) {
  SMF_RaiseError(kSmfFieldSource, __LINE__, "RuntimeError", "Virtual Method SMF_Field::maskYMDHMS() Called");
}

void SMF_Field::fetch() {
  if (m_meta->decoder == nullptr || m_row == nullptr) return;
  const int64_t row = m_row->rowNumber();
  if (row == m_fetchedRow) return;
  m_meta->decoder->decode(row, *this);
  m_fetchedRow = row;
}

// ==== String ====================================================================================

SMF_StringField::SMF_StringField(SMF_FieldMeta& meta, SMF_RecordData* row) : SMF_Field(meta, row) {
  if (!meta.data) meta.data = std::make_shared<SMF_FieldData>();
  m_text.reserve(16);
  if (const SMF_Value* initial = meta.baseDefault()) assignObject(*initial);
}

void SMF_StringField::asString(const SMF_FieldMeta& meta, SMF_Value& result) {
  fetch();
  // The API hook and the masking transforms need the script frame and the digest service; they
  // are applied by the script side (see smf_value.h). Fixed answers the fixed value.
  if (meta.transform() == SMF_TransformKind::fixed) {
    result = meta.fixedValue();
    return;
  }
  result = SMF_Value::ofText(m_text);
}

void SMF_StringField::clear() {
  m_text.clear();
  if (const SMF_Value* initial = m_meta->baseDefault()) assignObject(*initial);
}

// ==== I32 =======================================================================================

SMF_I32Field::SMF_I32Field(SMF_FieldMeta& meta, SMF_RecordData* row) : SMF_Field(meta, row) {}

void SMF_I32Field::asI64(const SMF_FieldMeta& meta, int64_t& out) {
  fetch();
  if (meta.transform() == SMF_TransformKind::fixed) {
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

void SMF_I32Field::assignUTF8(const char* text) { m_value = static_cast<int32_t>(SMF_ParseInt64(text)); }

void SMF_I32Field::assignObject(const SMF_Value& value) {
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

std::unique_ptr<SMF_Field> SMF_CreateField(SMF_FieldMeta& meta, SMF_RecordData* row) {
  switch (meta.getType()) {
    case kSmfTypeString:
    case kSmfTypeString2: return std::make_unique<SMF_StringField>(meta, row);
    case kSmfTypeI32: return std::make_unique<SMF_I32Field>(meta, row);
    case kSmfTypeI64: return std::make_unique<SMF_I64Field>(meta, row);
    case kSmfTypeDate: return std::make_unique<SMF_DateField>(meta, row);
    case kSmfTypeTime: return std::make_unique<SMF_TimeField>(meta, row);
    case kSmfTypeDateTime: return std::make_unique<SMF_DateTimeField>(meta, row);
    case kSmfTypeFlag: return std::make_unique<SMF_FlagField>(meta, row);
    case kSmfTypeTree: return std::make_unique<SMF_TreeField>(meta, row);
    default:
      SMF_RaiseDatabaseError(kSmfFieldSource, __LINE__, kSmfErrorDevelopment, "", "Invalid database field type");
  }
}
