// tests/support/qv_fuzz.h — what every fuzz program over our layers shares.
//
// The programs keep the fault translation of production (a fault becomes an exception that the
// code under test may catch, as the server would), but a translated fault is still a finding: the
// guard around each input aborts the program when one happened, so libFuzzer reports the input.
#pragma once
#include <cstdio>
#include <cstdlib>

#include "xpl/xpk/xpk_win32.h"

struct QvFuzzFaultGuard {
  uint64_t before = XPK_FaultsTranslated();
  ~QvFuzzFaultGuard() {
    if (XPK_FaultsTranslated() != before) {
      std::fprintf(stderr, "fuzz: a fault was translated into an exception while running this input\n");
      std::abort();
    }
  }
};
