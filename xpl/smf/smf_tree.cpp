// xpl/smf/smf_tree.cpp — tree paths and the Tree handle.
#include "xpl/smf/smf_tree.h"

#include <cstring>

#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Holds each row's path as components packed into one buffer with a list of start offsets, and
// turns it into a list on reading. Both assign methods empty the field and refill it through
// append. Component order and separator belong to the column: the first field built for it creates
// the shared column data, and setColumnTag derives that data again after a change.
constexpr const char* kSmfTreeSource = "smf_tree";

[[noreturn]] void raiseTypeError(const char* need, const SMF_Value& have) {
  SMF_RaiseValueTypeError(kSmfTreeSource, __LINE__, need, have);
}
}  // namespace

// The stored tags are set aside and read before the last two lines overwrite them. Stored R = "F"
// and S = "/" give m_reversed false and m_separator '/', after which the tags read "T" and ".". A
// missing S keeps the default backslash; an empty one gives a zero character.
SMF_TreeData::SMF_TreeData(SMF_FieldMeta& meta) {
  meta.keepStoredTags();
  const SMF_Value* r = SMF_FindTag(meta.tags(), "R");
  m_reversed = r != nullptr && r->cString() == "T";
  if (const SMF_Value* s = SMF_FindTag(meta.tags(), "S")) m_separator = s->cString().empty() ? '\0' : s->cString()[0];
  meta.setTag("R", SMF_Value::ofText("T"));
  meta.setTag("S", SMF_Value::ofText("."));
}

void SMF_TreeData::columnOptions(SMF_Tags& tags) const {
  SMF_SetTag(tags, "R", SMF_Value::ofText("T"));
  SMF_SetTag(tags, "S", SMF_Value::ofText("."));
}

SMF_TreeField::SMF_TreeField(SMF_FieldMeta& meta, SMF_RecordData* row) : SMF_Field(meta, row) {
  // Built once per column: a second build would read the rewritten R = "T" and lose the stored
  // order.
  if (!meta.data) meta.data = std::make_shared<SMF_TreeData>(meta);
  m_text.reserve(64);
}

void SMF_TreeField::append(std::string_view name) {
  if (m_count >= kSmfMaxTreeComponents)
    SMF_RaiseError(kSmfTreeSource, __LINE__, "RuntimeError", "Branch is too deep for SMF_TreeField to store");
  // The offset is taken before the text grows. "a" then "bc" give offsets 0 and 2 in a 5-byte
  // buffer; component() relies on the closing zero bytes to find each end.
  m_offsets[m_count++] = static_cast<uint32_t>(m_text.size());
  m_text.append(name);
  m_text.push_back('\0');
}

void SMF_TreeField::asString(const SMF_FieldMeta& meta, SMF_Value& result) {
  fetch();
  if (meta.transform() == SMF_TransformKind::fixed) {
    result = meta.fixedValue();
    return;
  }
  result = SMF_Value();
  result.kind = SMF_Value::Kind::list;
  result.items.reserve(m_count);
  const bool reversed = data().reversed();
  for (int i = 0; i < m_count; ++i) {
    // A root-first column is walked backwards: root, a, b comes out as b, a, root.
    const int at = reversed ? i : m_count - 1 - i;
    result.items.push_back(SMF_Value::ofText(std::string(component(at))));
  }
}

void SMF_TreeField::assignUTF8(const char* text) {
  clear();
  std::string_view rest(text);
  if (!rest.empty() && rest[0] == '.') {
    append("");
    rest.remove_prefix(1);
  }
  // "a..b" gives three components, the middle one empty, while "a." gives just one because nothing
  // is left after the dot.
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
      append(rest);
      break;
    }
    append(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
}

void SMF_TreeField::assignObject(const SMF_Value& value) {
  if (value.isNone()) SMF_RaiseError(kSmfTreeSource, __LINE__, "RuntimeError", "Null object passed to PyList_SafeCast");
  if (!value.isList()) raiseTypeError("list", value);
  // All checks come before clear, so a refused list leaves the previous path in place.
  for (const auto& item : value.items) {
    if (item.isNone()) SMF_RaiseError(kSmfTreeSource, __LINE__, "RuntimeError", "Null object passed to PyString_SafeCast");
    if (!item.isText()) raiseTypeError("str", item);
  }
  if (value.items.size() > kSmfMaxTreeComponents)
    SMF_RaiseError(kSmfTreeSource, __LINE__, "RuntimeError", "Branch is too deep for SMF_TreeField to store");
  clear();
  for (const auto& item : value.items) append(item.text);
}

void SMF_Tree::setColumnTag(const char* key, const std::string& text) {
  value();  // raises when unbound
  SMF_FieldMeta& meta = m_table->schema().getField(m_index);
  // The change is to the stored form; the column data is derived from it again.
  SMF_Tags tags = meta.storedTags();
  SMF_SetTag(tags, key, SMF_Value::ofText(text));
  meta.clearStoredTags();
  meta.setTags(tags);
  // Without column data there is nothing to refresh; the first field constructed will read the new
  // tags.
  if (meta.data) meta.data = std::make_shared<SMF_TreeData>(meta);
}

void SMF_Tree::setReversed(bool reversed) { setColumnTag("R", reversed ? "T" : "F"); }

void SMF_Tree::setSeparator(char separator) { setColumnTag("S", std::string(1, separator)); }
