// netkit/nk_mock.cpp — the recording mock.
#include "netkit/nk_mock.h"

#include <cstring>
#include <new>

namespace netkit {

MockComponent::MockComponent(const ComponentDescription& description, EventSink sink, void* owner)
    : Component(sink, owner), m_description(description) {
  // Creation is logged as a call too, so the first call made on the mock comes after this entry.
  m_calls.push_back({"create", 0, 0, {}});
}

const PropertyInfo* MockComponent::properties(int* count) const {
  *count = m_description.propertyCount;
  return m_description.properties;
}

const MethodInfo* MockComponent::methods(int* count) const {
  *count = m_description.methodCount;
  return m_description.methods;
}

// The handle must be null or have been made from a Component pointer. The dynamic_cast then
// answers null for a component that is not a mock.
MockComponent* mockOf(Handle handle) { return dynamic_cast<MockComponent*>(static_cast<Component*>(handle)); }

int MockComponent::fireEvent(int kind, std::vector<void*>& values, std::vector<int>& lengths) {
  // A spare null entry keeps data() usable for an event without arguments. The count passed to
  // fire leaves it out: two values give arrays of three and a count of 2. It is removed
  // afterwards, so the caller gets its vectors back at their old size.
  values.push_back(nullptr);
  lengths.push_back(0);
  int answer = fire(kind, static_cast<int>(values.size()) - 1, values.data(), lengths.data());
  values.pop_back();
  lengths.pop_back();
  return answer;
}

intptr_t MockComponent::recordGet(int id, int index, int* length) {
  // Logged before the call is passed on, so a get that fails is recorded as well.
  m_calls.push_back({"get", id, index, {}});
  return flatGet(id, index, length);
}

int MockComponent::recordSet(int id, int index, intptr_t value, int length) {
  MockCall call{"set", id, index, {}};
  MockValue v;
  v.length = length;
  int count = 0;
  const PropertyInfo* table = properties(&count);
  // An id that is not in the table keeps this kind, so its raw value is logged as a number.
  ValueKind kind = ValueKind::integer;
  for (int k = 0; k < count; ++k)
    if (table[k].id == id) kind = table[k].kind;
  if (kind == ValueKind::text) {
    v.kind = 't';
    // Text is read up to its NUL and length is only noted, while bytes below are copied by length
    // and may hold NULs.
    if (value != 0) v.bytes = reinterpret_cast<const char*>(value);
  } else if (kind == ValueKind::bytes) {
    v.kind = 'b';
    if (value != 0 && length > 0) v.bytes.assign(reinterpret_cast<const char*>(value), static_cast<size_t>(length));
  } else if (kind == ValueKind::int64) {
    v.kind = 'l';
    // A 64-bit value is passed by address, unlike the smaller integers, which travel in value
    // itself.
    if (value != 0) v.integer = *reinterpret_cast<const int64_t*>(value);
  } else {
    v.integer = value;
  }
  call.values.push_back(v);
  m_calls.push_back(call);
  return flatSet(id, index, value, length);
}

int MockComponent::recordDo(int id, int n, void** values, int* lengths) {
  MockCall call{"do", id, 0, {}};
  int count = 0;
  const MethodInfo* table = methods(&count);
  const char* params = nullptr;
  for (int k = 0; k < count; ++k)
    if (table[k].id == id) params = table[k].params;
  for (int k = 0; k < n; ++k) {
    MockValue v;
    v.length = lengths != nullptr ? lengths[k] : 0;
    // Each letter of params gives the kind of one argument; a method not found in the table has
    // its arguments logged as text.
    char kind = params != nullptr && params[k] != 0 ? params[k] : 't';
    v.kind = kind;
    // An integer argument is carried in the pointer itself and must not be followed as an address.
    if (kind == 'i') v.integer = reinterpret_cast<intptr_t>(values[k]);
    else if (kind == 'b' && values[k] != nullptr && v.length > 0) v.bytes.assign(static_cast<const char*>(values[k]), static_cast<size_t>(v.length));
    else if (kind == 't' && values[k] != nullptr) v.bytes = static_cast<const char*>(values[k]);
    call.values.push_back(v);
  }
  m_calls.push_back(call);
  return flatDo(id, n, values, lengths);
}

int MockComponent::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  // Values are kept per id and index, so each part or header index has its own. The value is
  // stored whatever m_answer says, even when that is an error code.
  Stored& s = m_values[{info.id, index}];
  if (info.kind == ValueKind::integer || info.kind == ValueKind::boolean) s.integer = length;
  else if (info.kind == ValueKind::int64) s.integer = *static_cast<const int64_t*>(value);
  else s.bytes.assign(static_cast<const char*>(value), static_cast<size_t>(length));
  return m_answer;
}

const void* MockComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  auto it = m_values.find({info.id, index});
  if (it == m_values.end()) {
    // A text or bytes property that was never set answers noData, while numbers read as 0.
    if (info.kind == ValueKind::text || info.kind == ValueKind::bytes) {
      *length = result(ResultKind::noData);
      return nullptr;
    }
    *length = 0;
    static const int64_t zero = 0;
    // Serves both number forms: integers are read from length, 64-bit values through the pointer.
    // The zero is static so that it outlives the call.
    return &zero;
  }
  if (info.kind == ValueKind::integer || info.kind == ValueKind::boolean) {
    *length = static_cast<int>(it->second.integer);
    return nullptr;
  }
  if (info.kind == ValueKind::int64) return &it->second.integer;
  // The copy in m_out keeps the returned bytes apart from the stored value; the next text or bytes
  // get replaces it.
  m_out.assign(it->second.bytes.data(), it->second.bytes.size());
  *length = static_cast<int>(m_out.size());
  return m_out.data();
}

int MockComponent::callMethod(const MethodInfo&, int, const char* const*) { return m_answer; }

int MockComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  // Only methods marked as answering text get m_text; the return code is m_answer for all of them.
  if (info.answersText) answerText(values, n, m_text.data(), m_text.size());
  return m_answer;
}

}  // namespace netkit

NK_DEFINE_MOCK(IPPort)
NK_DEFINE_MOCK(IPPortS)
NK_DEFINE_MOCK(IPDaemon)
