// netkit/nk_mock.h — a recording stand-in for any described component.
//
// A mock has the tables of the description it was made for. Every flat call is recorded (the
// operation, the id, the index, and each value with its kind and length as the caller passed
// it); properties keep what was set and answer it; methods answer the code set with
// setAnswer (0 by default) and text methods the text set with setTextAnswer. A property never
// set reads as 0 or null. fireEvent raises an event through the sink like the real component.
#pragma once
#include <string>
#include <vector>
#include <map>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"

namespace netkit {

struct MockValue {
  char kind = 'i';      //!< 't' text, 'i' integer, 'b' bytes, 'l' int64
  std::string bytes;    //!< the text or the bytes read with their length
  int64_t integer = 0;
  int length = 0;       //!< the length entry as passed
};

struct MockCall {
  std::string op;       //!< "create", "get", "set", "do", "destroy"
  int id = 0;
  int index = 0;
  std::vector<MockValue> values;
};

class MockComponent final : public Component {
 public:
  MockComponent(const ComponentDescription& description, EventSink sink, void* owner);
  const char* className() const override { return m_description.name; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

  const std::vector<MockCall>& calls() const { return m_calls; }
  void clearCalls() { m_calls.clear(); }
  void setAnswer(int code) { m_answer = code; }
  void setTextAnswer(const std::string& text) { m_text = text; }
  //! Raises event `kind` with the values; answers the sink's answer. Written-back values land
  //! in `values`.
  int fireEvent(int kind, std::vector<void*>& values, std::vector<int>& lengths);

  intptr_t recordGet(int id, int index, int* length);
  int recordSet(int id, int index, intptr_t value, int length);
  int recordDo(int id, int n, void** values, int* lengths);

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  struct Stored {
    std::string bytes;
    int64_t integer = 0;
  };
  const ComponentDescription& m_description;
  std::vector<MockCall> m_calls;
  std::map<std::pair<int, int>, Stored> m_values;
  ByteValue m_out;
  int m_answer = 0;
  std::string m_text;
};

//! The mock behind a handle made by a mock library (null for other handles).
MockComponent* mockOf(Handle handle);

}  // namespace netkit

//! Flat functions X##Mock_* and the library kX##MockLibrary over MockComponent.
#define NK_DECLARE_MOCK(X) NK_DECLARE_FLAT(X##Mock)
#define NK_DEFINE_MOCK(X)                                                                                  \
  ::netkit::Handle X##Mock_Create(::netkit::EventSink sink, void* owner) {                                 \
    return static_cast<::netkit::Component*>(new (std::nothrow)                                            \
                                                 ::netkit::MockComponent(k##X##Description, sink, owner)); \
  }                                                                                                        \
  void X##Mock_Destroy(::netkit::Handle handle) { delete static_cast<::netkit::Component*>(handle); }      \
  intptr_t X##Mock_Get(::netkit::Handle handle, int id, int index, int* length) {                          \
    return ::netkit::mockOf(handle)->recordGet(id, index, length);                                         \
  }                                                                                                        \
  int X##Mock_Set(::netkit::Handle handle, int id, int index, intptr_t value, int length) {                \
    return ::netkit::mockOf(handle)->recordSet(id, index, value, length);                                  \
  }                                                                                                        \
  int X##Mock_Do(::netkit::Handle handle, int id, int n, void** values, int* lengths) {                    \
    return ::netkit::mockOf(handle)->recordDo(id, n, values, lengths);                                     \
  }                                                                                                        \
  int X##Mock_GetLastErrorCode(::netkit::Handle handle) { return ::netkit::mockOf(handle)->lastErrorCode(); } \
  const char* X##Mock_GetLastError(::netkit::Handle handle) { return ::netkit::mockOf(handle)->lastErrorText(); } \
  const ::netkit::Library k##X##MockLibrary = {&k##X##Description, X##Mock_Create, X##Mock_Destroy,          \
                                               X##Mock_Get,        X##Mock_Set,    X##Mock_Do,               \
                                               X##Mock_GetLastErrorCode, X##Mock_GetLastError};

#include "netkit/nk_ipdaemon.h"
#include "netkit/nk_ipport.h"

NK_DECLARE_MOCK(IPPort)
NK_DECLARE_MOCK(IPPortS)
NK_DECLARE_MOCK(IPDaemon)
