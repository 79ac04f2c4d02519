// xpl/axo/object/axo_calladapter.h — call adapters (a value's method by number) and bridge functions.
//
// Reading a method name from a native value answers an adapter; calling the adapter runs the
// target's callMethod with the adapter's number. Adapters a module keeps in its own attribute
// table hold no reference (no cycle with the module); every adapter that leaves the table (read
// by __getattr__ or __getitem__, imported, copied) holds one, so a method kept past its module's
// or value's life never reaches a freed target. Stored back into its own target's table, an
// adapter drops its reference again.
#pragma once
#include "xpl/axo/object/axo_type.h"

class AXO_CallAdapter final : public AXO_Type {
 public:
  AXO_CallAdapter(AXO_Type* target, int32_t method, bool refuseUntrusted, bool ownsTarget);
  ~AXO_CallAdapter() override;
  //! A method read per call makes one adapter per call: blocks come from and go back to the
  //! running interpreter's cache (AXO_IntCells) when one is installed, else the heap.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! Refuses with TypeError "__call__ not available to untrusted code" when the flag is set.
  void callUntrusted(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! The repr of the one-item tuple (method number).
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  bool stopRequested(void*) override { return m_stop != 0; }

  //! A table adapter copies into one that holds its target; a holding one is shared.
  void __copy__(AXO_Object& result) override;

  AXO_Type* target() const { return m_target; }
  int32_t method() const { return m_method; }
  bool ownsTarget() const { return m_owns != 0; }
  bool refusesUntrusted() const { return m_refuse != 0; }

 private:
  AXO_Type* m_target;          //!< borrowed unless m_owns
  int32_t m_method;
  unsigned char m_stop = 0;    //!< never set by the adapter
  unsigned char m_refuse;      //!< refuse calls on behalf of untrusted code
  unsigned char m_owns;        //!< holds a reference to the target
};

//! The native function of a bridge value.
using AXO_BridgeFunction = void (*)(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

class AXO_BridgeType final : public AXO_Type {
 public:
  explicit AXO_BridgeType(AXO_BridgeFunction function) : AXO_Type(kAxoBridgeType), m_function(function) {}
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override {
    m_function(result, args, keywords);
  }
  void __copy__(AXO_Object& result) override { result = this; }

 private:
  AXO_BridgeFunction m_function;
};

//! The holder refers to a new adapter that does not own its target (module tables); a null
//! target raises AssertionError.
void AXO_CallAdapter_New(AXO_Type* target, AXO_Object& holder, int32_t method, bool refuseUntrusted);
//! As above, but the adapter keeps its target alive (methods handed to scripts).
void AXO_CallAdapter_NewBound(AXO_Type* target, AXO_Object& holder, int32_t method, bool refuseUntrusted);
//! A value read out of `owner`'s table: a table adapter of `owner` becomes one holding it.
inline void AXO_CallAdapter_Hold(AXO_Type* owner, AXO_Object& value);
//! AXO_CallAdapter_Hold for a value that is an adapter.
void AXO_CallAdapter_HoldAdapter(AXO_Type* owner, AXO_Object& value);
// In line: most values read are not adapters.
inline void AXO_CallAdapter_Hold(AXO_Type* owner, AXO_Object& value) {
  if (value.is(kAxoCallAdapterType)) AXO_CallAdapter_HoldAdapter(owner, value);
}
//! A value about to be stored in `owner`'s table: an adapter holding `owner` is replaced by one
//! that does not (the table would otherwise keep its owner alive forever).
void AXO_CallAdapter_Release(AXO_Type* owner, AXO_Object& value);
