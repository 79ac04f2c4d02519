// xpl/axo/lang/axo_purecode.h — whole bodies of small integer functions as register code.
// Internal to the library.
//
// A function whose body is made of ifs on two integers, assignments, and returns of + - * chains
// over its locals, integer literals and calls of such functions runs as register code with its
// locals in slots: no namespace, frame, cursor or value is made for its calls. Nothing outside can
// see such a call while it runs (it calls no native and writes nothing but its own locals), so the
// code checks only what the general way would refuse at the same steps: the step limit, a stop
// request, the frame depth, the thread's frame places and the native stack. Where any of them
// would refuse, or a value is not one the code covers (an overflow, a name that is no such
// function, an unset local), the code gives up having changed nothing a script sees, and the
// general way runs the whole call again from its start: the same steps, the same errors.
#pragma once
#include <cstdint>

class AXO_CodeType;
class AXO_Object;
class AXO_Program;
class AXO_TupleType;
class AXO_Type;

struct AXO_PureCode;

//! The register code of the body that starts at `line`, for the parameters `params` and the
//! function's own local name `codeName`; null when the body is not one the code covers. Worked out
//! once per body and kept with its compiled block, for every function made from the same def;
//! a function whose parameters differ from those gets code of its own in `own` (the caller frees
//! it with AXO_PureCode_Free).
const AXO_PureCode* AXO_PureCode_For(const AXO_Program& program, int32_t line, const AXO_TupleType* params,
                                     const AXO_Type* codeName, AXO_PureCode*& own);
void AXO_PureCode_Free(AXO_PureCode* code);

//! How a call through the register code went.
enum class AXO_PureOutcome : uint8_t {
  done,      //!< the result is in
  declined,  //!< nothing run: the general way takes the call
  gaveUp,    //!< run and given up: the general way takes the call again, and no register code runs
             //!< inside that run (AXO_Interpreter::pureReplayDepth)
};
//! The call of `fn` with the `n` values (the caller's holders, left as they are) through its
//! register code `code`, as AXO_CodeType::callDirect would make it.
AXO_PureOutcome AXO_PureCode_Call(AXO_Object& result, AXO_CodeType& fn, const AXO_PureCode& code,
                                  const AXO_Object* values, int32_t n);
