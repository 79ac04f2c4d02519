// tests/nwsim/fuzz/fuzz_nwsim_fixture.cpp — the fixture loader over arbitrary text: any bytes load
// or are refused with a reason, never a crash, an overlong allocation or an endless loop.
#include <cstddef>
#include <cstdint>

#include "nwsim/nwsim.h"
#include "tests/support/qv_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QvFuzzFaultGuard guard;
  if (NWSim_CheckFixtureText(reinterpret_cast<const char*>(data), size) != 0 && NWSim_LastError()[0] == 0) std::abort();
  return 0;
}
