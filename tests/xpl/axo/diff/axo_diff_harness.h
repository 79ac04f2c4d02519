// tests/xpl/axo/diff/axo_diff_harness.h — runs one script in a chosen execution mode and records
// everything a script or a native can see of the run, so that two runs can be compared.
//
// A record holds the print output, the uncaught exception (class, template, message, field
// list, raise site, named values in order), its traceback (the server's script-side dictionary
// with "axostack", the later revision's backframes) and, for every call of the harness's
// natives, the frame stack that native saw: the position and "axostack" capture, the
// interpreter's call stack, and each frame's kind, depth and locals in slot order. The natives
// are the print sink ("__stdout__" in the server, the print target in the later revision) and
// "diffprobe", stored in the builtins module.
//
// Used by the differential test and the differential fuzzer; nothing here depends on GoogleTest.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xpl/axo/lang/axo_interpreter.h"

struct AxoDiffLimits {
  int64_t stepLimit = 0;        //!< blocks per run (setStepLimit); 0: none
  size_t maxOutput = 0;         //!< bytes of output kept; 0: all
  size_t maxProbes = 0;         //!< native calls recorded; 0: all
  size_t maxProbeText = 0;      //!< bytes kept of one frame stack record; 0: all
  size_t maxTraceback = 0;      //!< bytes kept of the traceback; 0: all
  int32_t initialLines = 0;     //!< small program arrays for short inputs (setInitialCapacity)
  int32_t initialTokens = 0;
  bool expressionsFromTokens = false;  //!< every expression read from its tokens (compiledWay off)
  bool noRegisterCode = false;         //!< no function body run as register code (registerCode off)
};

struct AxoDiffRun {
  std::string output;
  bool outputCut = false;
  bool failed = false;
  std::string errorType, errorShow, errorList, errorText;
  std::string raiseFile;
  int32_t raiseLine = 0;
  std::vector<std::string> named;   //!< "name=value" (texts) and "name#value" (numbers), oldest first
  std::string traceback;
  std::vector<std::string> probes;  //!< one frame stack record per native call, in call order
  size_t probeCalls = 0;            //!< native calls, recorded or not
};

//! Runs `script` (source text) as the main program of a new interpreter in `mode`.
void AxoDiff_Run(AxoDiffRun& out, std::string_view script, const char* fileName, AXO_Interpreter::ExecMode mode,
                 const AxoDiffLimits& limits = AxoDiffLimits());

//! The first difference between the two records, with both sides ("" when there is none). The
//! fields are compared in this order: output, exception (class, message, template, field list,
//! raise site, named values), traceback, native frame stacks.
std::string AxoDiff_FirstDifference(const AxoDiffRun& walk, const AxoDiffRun& compiled);

//! Where two runs by the same way differ (a random token, a temporary folder's name), the words
//! that differ are replaced in `target` by "<varies>": `target` is `first` or a run by the other
//! way, and the masked records compare what stays the same from run to run. Only fields whose
//! words line up in both runs are masked; false when some field's words do not (the run is not
//! repeatable, the comparison would show nothing).
bool AxoDiff_MaskVarying(const AxoDiffRun& first, const AxoDiffRun& second, AxoDiffRun& target);

//! Removes everything inside `folder` (the folder stays): runs that write files start alike.
void AxoDiff_EmptyFolder(const std::string& folder);
//! Empties the process store and the calling thread's store (global_set, thread_set, queues):
//! values left by one run must not reach the next.
void AxoDiff_EmptyStores();
