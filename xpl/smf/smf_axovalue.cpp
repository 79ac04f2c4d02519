// xpl/smf/smf_axovalue.cpp — script values to and from SMF_Value.
#include "xpl/smf/smf_axovalue.h"

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"

namespace {
//! Nesting beyond this is cut off (values built by scripts can be cyclic).
constexpr int kMaxDepth = 64;

// Recurses once per nesting level and writes each child straight into its place in the parent's
// items, so no subtree is copied.
void fromObject(const AXO_Object& object, SMF_Value& out, int depth) {
  // Resetting first lets the early return below mean none, and keeps a reused value from carrying
  // over old keys or items.
  out = SMF_Value();
  // The outermost object has depth 0, so depths 0 to 64 are converted and anything deeper becomes
  // none: a list that contains itself ends as 65 nested lists, the innermost holding none.
  if (object.isEmpty() || object.is(kAxoNoneType) || depth > kMaxDepth) return;
  if (object.is(kAxoTrueType) || object.is(kAxoFalseType)) {
    out = SMF_Value::ofBool(object.is(kAxoTrueType));
  } else if (object.is(kAxoIntType) || object.is(kAxoQuad64Type)) {
    out = SMF_Value::ofInt(object.toInt());
  } else if (object.is(kAxoFloatType)) {
    out.kind = SMF_Value::Kind::real;
    AXO_Object_AsDouble(object, out.real);
  } else if (object.is(kAxoListType) || object.is(kAxoTupleType)) {
    out.kind = SMF_Value::Kind::list;
    if (object.is(kAxoTupleType)) out.form = SMF_Value::Form::tuple;
    const int32_t n = object->__len__();
    out.items.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object item, key;
      AXO_Int_Set(key, i);
      object->__getitem__(item, key);
      fromObject(item, out.items[static_cast<size_t>(i)], depth + 1);
    }
  } else if (object.is(kAxoDictType)) {
    out.kind = SMF_Value::Kind::dict;
    AXO_DictType* d = PyDict_SafeCast(object);
    // Walks the slots rather than the entries, so free slots have to be skipped; the pairs come
    // out in slot order.
    for (int32_t slot = 0; slot < d->capacity(); ++slot) {
      AXO_Type* k = d->keyAt(slot);
      if (k == nullptr) continue;
      // Keys and items grow together, one each per entry, because readers pair them by index. Keys
      // with equal text are not merged here.
      out.keys.push_back(AXO_Object_AsString(AXO_Object(k)));
      out.items.emplace_back();
      fromObject(AXO_Object(d->valueAt(slot)), out.items.back(), depth + 1);
    }
  } else {
    // Any other type is kept only as its text and therefore comes back as a string.
    out = SMF_Value::ofText(AXO_Object_AsString(object));
  }
}
}  // namespace

void SMF_ValueFromObject(const AXO_Object& object, SMF_Value& out) { fromObject(object, out, 0); }

// Needs no depth limit: a value holds its items itself, so unlike a script object it cannot
// contain itself.
void SMF_ValueToObject(const SMF_Value& value, AXO_Object& out) {
  switch (value.kind) {
    case SMF_Value::Kind::none: AXO_Object_SetNone(out); return;
    case SMF_Value::Kind::integer:
      // The form decides before the number does: 1 marked as truth gives True, while an unmarked 1
      // stays an integer.
      if (value.form != SMF_Value::Form::truth) AXO_Int_Set64(out, value.integer);
      else if (value.integer != 0) AXO_Object_SetTrue(out);
      else AXO_Object_SetFalse(out);
      return;
    case SMF_Value::Kind::real: AXO_Float_Set(out, value.real); return;
    case SMF_Value::Kind::text: AXO_String_Set(out, std::string_view(value.text)); return;
    case SMF_Value::Kind::list: {
      if (value.form == SMF_Value::Form::tuple) {
        AXO_Object tuple;
        AXO_Tuple_New(tuple);
        for (const SMF_Value& item : value.items) {
          AXO_Object o;
          SMF_ValueToObject(item, o);
          AXO_Tuple_Append(o, tuple);
        }
        out = tuple;
        return;
      }
      AXO_List list;
      for (const SMF_Value& item : value.items) {
        AXO_Object o;
        SMF_ValueToObject(item, o);
        list.append(o);
      }
      out = list.getObject();
      return;
    }
    case SMF_Value::Kind::dict: {
      AXO_Dictionary dict;
      // Stops at the shorter of the two lists, so a key without an item, or an item without a key,
      // is left out.
      for (size_t i = 0; i < value.keys.size() && i < value.items.size(); ++i) {
        AXO_Object o;
        SMF_ValueToObject(value.items[i], o);
        dict.set(value.keys[i].c_str(), o);
      }
      out = dict.getObject();
      return;
    }
  }
}

void SMF_TagsToObject(const SMF_Tags& tags, AXO_Object& out) {
  AXO_Dictionary dict;
  for (const auto& [key, value] : tags) {
    AXO_Object o;
    SMF_ValueToObject(value, o);
    dict.set(key.c_str(), o);
  }
  out = dict.getObject();
}

void SMF_TagsFromObject(const AXO_Object& object, SMF_Tags& out) {
  out.clear();
  SMF_Value v;
  SMF_ValueFromObject(object, v);
  // Only a dictionary yields keys: a list of three has three items but no keys, so the tags stay
  // empty.
  for (size_t i = 0; i < v.keys.size() && i < v.items.size(); ++i) out.emplace_back(v.keys[i], v.items[i]);
}
