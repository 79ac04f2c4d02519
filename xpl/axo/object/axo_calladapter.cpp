// xpl/axo/object/axo_calladapter.cpp — call adapters.
#include "xpl/axo/object/axo_calladapter.h"

#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Turns a target and a method number into a callable value that forwards to the target's
// callMethod. An adapter either borrows its target or holds a reference, and this is fixed at
// construction, so changing it means putting a new adapter in the old one's place. HoldAdapter and
// Release make that exchange in opposite directions for a given owner.
constexpr const char kAxoCalladapterSource[] = "axo_calladapter";
}

AXO_CallAdapter::AXO_CallAdapter(AXO_Type* target, int32_t method, bool refuseUntrusted, bool ownsTarget)
    : AXO_Type(kAxoCallAdapterType),
      m_target(target),
      m_method(method),
      m_refuse(refuseUntrusted ? 1 : 0),
      m_owns(ownsTarget ? 1 : 0) {
  if (m_owns) m_target->incRef();
}

AXO_CallAdapter::~AXO_CallAdapter() {
  if (m_owns) m_target->decRef();
}

void* AXO_CallAdapter::operator new(size_t size) {
  // Cached blocks have exactly this class's size, so another size goes to the heap; delete makes
  // the same test.
  void* block = size == sizeof(AXO_CallAdapter) ? AXO_IntCells::takeBlock(AXO_IntCells::kCallAdapterBlock) : nullptr;
  return block != nullptr ? block : ::operator new(size);
}

void AXO_CallAdapter::operator delete(void* block, size_t size) noexcept {
  if (size == sizeof(AXO_CallAdapter) && AXO_IntCells::keepBlock(AXO_IntCells::kCallAdapterBlock, block)) return;
  ::operator delete(block);
}

void AXO_CallAdapter::__call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  m_target->callMethod(result, m_method, args, keywords);
}

void AXO_CallAdapter::callUntrusted(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // Only this entry looks at the flag; a direct __call__ runs whatever its value.
  if (m_refuse) AXO_Raise(kAxoCalladapterSource, __LINE__, "TypeError", "", "__call__ not available to untrusted code", nullptr);
  __call__(result, args, keywords);
}

void AXO_CallAdapter::__copy__(AXO_Object& result) {
  if (m_owns) {
    result = this;
  } else {
    // A borrowed target could be freed while the copy is still in use, so the copy takes its own
    // reference.
    result = new AXO_CallAdapter(m_target, m_method, m_refuse != 0, true);
  }
}

void AXO_CallAdapter::repr(AXO_TextSink& out, AXO_StackList& stack) {
  AXO_Tuple t;
  t.appendInt(m_method);
  t.tuple()->repr(out, stack);
}

void AXO_CallAdapter_New(AXO_Type* target, AXO_Object& holder, int32_t method, bool refuseUntrusted) {
  XPK_ASSERT(kAxoCalladapterSource, target != nullptr);
  holder.holdNew(new AXO_CallAdapter(target, method, refuseUntrusted, false));
}

void AXO_CallAdapter_NewBound(AXO_Type* target, AXO_Object& holder, int32_t method, bool refuseUntrusted) {
  XPK_ASSERT(kAxoCalladapterSource, target != nullptr);
  holder.holdNew(new AXO_CallAdapter(target, method, refuseUntrusted, true));
}

void AXO_CallAdapter_HoldAdapter(AXO_Type* owner, AXO_Object& value) {
  auto* adapter = static_cast<AXO_CallAdapter*>(value.get());
  // The cast above relies on the caller having checked the type. Adapters that already hold their
  // target, or point at another one, stay as they are.
  if (adapter->ownsTarget() || adapter->target() != owner) return;
  value.holdNew(new AXO_CallAdapter(owner, adapter->method(), adapter->refusesUntrusted(), true));
}

void AXO_CallAdapter_Release(AXO_Type* owner, AXO_Object& value) {
  if (!value.is(kAxoCallAdapterType)) return;
  auto* adapter = static_cast<AXO_CallAdapter*>(value.get());
  if (!adapter->ownsTarget() || adapter->target() != owner) return;
  // Replacing the value may drop the last adapter holding owner, so the caller must keep owner
  // alive by another reference.
  value = new AXO_CallAdapter(owner, adapter->method(), adapter->refusesUntrusted(), false);
}
