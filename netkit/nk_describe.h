// netkit/nk_describe.h — what one X-macro description of a component yields.
//
// A component's header lists its methods, properties and events once:
//   #define NK_FOO_METHODS(M)    M(id, Name, "params", answersText, lockFree)
//   #define NK_FOO_PROPERTIES(P) P(id, Name, kind, access, indexed)   access: R, W or RW
//   #define NK_FOO_EVENTS(E)     E(kind, Name)
// and NK_DESCRIPTION(Foo, ...) turns that into the id constants (Foo_Ids::kName), the method and
// property tables, the component description the wrappers build their members from, the flat
// X_* functions (NK_DECLARE_FLAT / NK_DEFINE_FLAT) and a recording mock (NK_DEFINE_MOCK) that
// stands in for the component with the same ids.
#pragma once
#include <cstdint>

#include "netkit/nk_component.h"

namespace netkit {

using Handle = void*;

//! A component as its description tells it: the tables, in the component's order.
struct ComponentDescription {
  const char* name;
  const MethodInfo* methods;
  int methodCount;
  const PropertyInfo* properties;
  int propertyCount;
  int eventCount;
};

//! The flat functions of one component (real or mock), as the wrappers call them.
struct Library {
  const ComponentDescription* description;
  Handle (*create)(EventSink sink, void* owner);
  void (*destroy)(Handle handle);
  intptr_t (*get)(Handle handle, int id, int index, int* length);
  int (*set)(Handle handle, int id, int index, intptr_t value, int length);
  int (*doCall)(Handle handle, int id, int n, void** values, int* lengths);
  int (*lastErrorCode)(Handle handle);
  const char* (*lastError)(Handle handle);
};

namespace describe {
constexpr bool readOnly(const char* access) { return access[0] == 'R' && access[1] == 0; }
constexpr bool writeOnly(const char* access) { return access[0] == 'W'; }
}  // namespace describe

}  // namespace netkit

#define NK_ID_METHOD(id, name, params, text, lockfree) k##name = id,
#define NK_ID_PROPERTY(id, name, kind, access, indexed) k##name = id,
#define NK_ID_EVENT(kind, name) kEvent##name = kind,
#define NK_COUNT_ONE(...) +1
#define NK_METHOD_ROW(id, name, params, text, lockfree) \
  {id, #name, static_cast<int>(sizeof(params) - 1), params, text, lockfree},
#define NK_PROPERTY_ROW(id, name, kind, access, indexed)                                         \
  {id, #name, ::netkit::ValueKind::kind, ::netkit::describe::readOnly(#access), indexed != 0, \
   ::netkit::describe::writeOnly(#access)},

//! Ids, tables and the description of component X; goes into a header (inline variables).
#define NK_DESCRIPTION(X, METHODS, PROPERTIES, EVENTS)                                              \
  struct X##_Ids {                                                                                \
    enum Method : int { METHODS(NK_ID_METHOD) };                                                  \
    enum Property : int { PROPERTIES(NK_ID_PROPERTY) };                                           \
    enum Event : int { EVENTS(NK_ID_EVENT) };                                                     \
  };                                                                                              \
  inline constexpr ::netkit::MethodInfo k##X##Methods[] = {METHODS(NK_METHOD_ROW)};              \
  inline constexpr ::netkit::PropertyInfo k##X##Properties[] = {PROPERTIES(NK_PROPERTY_ROW)};    \
  inline constexpr ::netkit::ComponentDescription k##X##Description = {                          \
      #X, k##X##Methods, 0 METHODS(NK_COUNT_ONE), k##X##Properties, 0 PROPERTIES(NK_COUNT_ONE),   \
      0 EVENTS(NK_COUNT_ONE)};

//! The flat functions X_Create .. X_GetLastError and the library record kX_Library.
#define NK_DECLARE_FLAT(X)                                                                    \
  ::netkit::Handle X##_Create(::netkit::EventSink sink, void* owner);                         \
  void X##_Destroy(::netkit::Handle handle);                                                  \
  intptr_t X##_Get(::netkit::Handle handle, int id, int index, int* length);                  \
  int X##_Set(::netkit::Handle handle, int id, int index, intptr_t value, int length);        \
  int X##_Do(::netkit::Handle handle, int id, int n, void** values, int* lengths);            \
  int X##_GetLastErrorCode(::netkit::Handle handle);                                          \
  const char* X##_GetLastError(::netkit::Handle handle);                                      \
  extern const ::netkit::Library k##X##Library;

//! Defines them over the class C (a netkit::Component made from (sink, owner)). Create answers
//! null when memory cannot be had.
#define NK_DEFINE_FLAT_AS(X, C, DESC)                                                                       \
  ::netkit::Handle X##_Create(::netkit::EventSink sink, void* owner) {                                      \
    return static_cast<::netkit::Component*>(new (std::nothrow) C(sink, owner));                            \
  }                                                                                                         \
  void X##_Destroy(::netkit::Handle handle) { delete static_cast<::netkit::Component*>(handle); }           \
  intptr_t X##_Get(::netkit::Handle handle, int id, int index, int* length) {                               \
    if (handle == nullptr) return 0;                                                                        \
    return static_cast<::netkit::Component*>(handle)->flatGet(id, index, length);                           \
  }                                                                                                         \
  int X##_Set(::netkit::Handle handle, int id, int index, intptr_t value, int length) {                     \
    if (handle == nullptr) return static_cast<int>(::netkit::ResultKind::badValue);                         \
    return static_cast<::netkit::Component*>(handle)->flatSet(id, index, value, length);                    \
  }                                                                                                         \
  int X##_Do(::netkit::Handle handle, int id, int n, void** values, int* lengths) {                         \
    if (handle == nullptr) return static_cast<int>(::netkit::ResultKind::badValue);                         \
    return static_cast<::netkit::Component*>(handle)->flatDo(id, n, values, lengths);                       \
  }                                                                                                         \
  int X##_GetLastErrorCode(::netkit::Handle handle) {                                                       \
    return handle == nullptr ? 0 : static_cast<::netkit::Component*>(handle)->lastErrorCode();              \
  }                                                                                                         \
  const char* X##_GetLastError(::netkit::Handle handle) {                                                   \
    return handle == nullptr ? "" : static_cast<::netkit::Component*>(handle)->lastErrorText();             \
  }                                                                                                         \
  const ::netkit::Library k##X##Library = {&DESC,       X##_Create, X##_Destroy,         X##_Get,           \
                                           X##_Set,     X##_Do,     X##_GetLastErrorCode, X##_GetLastError};
#define NK_DEFINE_FLAT(X, C) NK_DEFINE_FLAT_AS(X, C, k##X##Description)
