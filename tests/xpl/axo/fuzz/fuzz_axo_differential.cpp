// Runs each input script twice, by the token walk and compiled, and aborts when the two records
// differ (output, exception, traceback, the frame stacks the print sink and "diffprobe" see).
// A step limit ends every loop, and output, probes and tracebacks are bounded. What differs from
// one token walk to the next (time, random choices) is masked before the records are compared.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/qv_fuzz.h"
#include "tests/xpl/axo/diff/axo_diff_harness.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static XPK_ThreadGlobal* record = [] {
    XPK_SetEdition(XPK_EditionKind::server);
    QvFuzzUseOwnWorkFolder();  // scripts may write files by relative names
    return new XPK_ThreadGlobal(true, nullptr);
  }();
  (void)record;
  static const std::string work = std::filesystem::current_path().string();
  if (size > 4096) return 0;
  QvFuzzFaultGuard faults;
  const std::string text(reinterpret_cast<const char*>(data), size);
  AxoDiffLimits limits;
  limits.stepLimit = 2000;
  limits.maxOutput = 64 * 1024;
  limits.maxProbes = 64;
  limits.maxProbeText = 4096;
  limits.maxTraceback = 16 * 1024;
  // A few KiB of text needs a few hundred lines and tokens, not the server's first 0.9 MB.
  limits.initialLines = 64;
  limits.initialTokens = 512;
  auto run = [&](AxoDiffRun& out, AXO_Interpreter::ExecMode mode) {
    AxoDiff_EmptyFolder(work);
    AxoDiff_EmptyStores();
    AxoDiff_Run(out, text, "fuzz", mode, limits);
  };
  AxoDiffRun walk, compiled;
  run(walk, AXO_Interpreter::ExecMode::tokenWalk);
  run(compiled, AXO_Interpreter::ExecMode::compiled);
  if (AxoDiff_FirstDifference(walk, compiled).empty()) return 0;
  // Words that differ from one token walk to the next (time, random tokens) are masked on both
  // sides; an input whose walks do not even line up proves nothing.
  AxoDiffRun again;
  run(again, AXO_Interpreter::ExecMode::tokenWalk);
  AxoDiffRun walkMasked = walk;
  if (!AxoDiff_MaskVarying(walk, again, walkMasked) || !AxoDiff_MaskVarying(walk, again, compiled)) return 0;
  const std::string difference = AxoDiff_FirstDifference(walkMasked, compiled);
  if (difference.empty()) return 0;
  std::fprintf(stderr, "fuzz: the token walk and the compiled way differ: %s\n", difference.c_str());
  std::abort();
}
