// xpl/axo/object/axo_none.h — the shared None, True and False values.
//
// Three process-wide objects of three classes; native code never makes further instances, it
// points holders at these. They are immortal (a permanent reference), so a holder set before the
// object model starts or after it stops still refers to a live value. The later revision has no
// truth types: there True and False are the integers 1 and 0.
#pragma once
#include "xpl/axo/object/axo_type.h"

class AXO_NoneType final : public AXO_Type {
 public:
  AXO_NoneType() : AXO_Type(kAxoNoneType) { makeImmortal(); }
  int32_t __cmp__(const AXO_Object& other) override;
  void __copy__(AXO_Object& result) override;
  uint32_t __hash__() override { return 0; }
  bool __nonzero__() override { return false; }
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  void save(std::string& out) override;
  void __reprsql__(AXO_TextSink& out) override { out.write("Null"); }
};

class AXO_TrueType final : public AXO_Type {
 public:
  AXO_TrueType() : AXO_Type(kAxoTrueType) { makeImmortal(); }
  int32_t __cmp__(const AXO_Object& other) override;
  void __copy__(AXO_Object& result) override;
  uint32_t __hash__() override { return 0; }
  int64_t __int__() override { return 1; }
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  void save(std::string& out) override;
};

class AXO_FalseType final : public AXO_Type {
 public:
  AXO_FalseType() : AXO_Type(kAxoFalseType) { makeImmortal(); }
  int32_t __cmp__(const AXO_Object& other) override;
  void __copy__(AXO_Object& result) override;
  uint32_t __hash__() override { return 0; }
  int64_t __int__() override { return 0; }
  bool __nonzero__() override { return false; }
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  void save(std::string& out) override;
};

//! The shared values (borrowed; never freed). True and False exist in the server only.
AXO_Type* AXO_None();
AXO_Type* AXO_True();
AXO_Type* AXO_False();

//! The holder refers to the shared None.
void AXO_Object_SetNone(AXO_Object& holder);
//! The shared True (the integer 1 in the later revision).
void AXO_Object_SetTrue(AXO_Object& holder);
//! The shared False (the integer 0 in the later revision).
void AXO_Object_SetFalse(AXO_Object& holder);
//! True for a nonzero flag, else False.
void AXO_Object_SetBool(AXO_Object& holder, bool value);
