// tests/xpl/axo/diff/axo_diff_harness.cpp — one script run recorded for the differential test and
// fuzzer; the comparison of two records.
#include "tests/xpl/axo/diff/axo_diff_harness.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "xpl/axo/lang/axo_builtin.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/lang/axo_stackcapture.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_stream.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

// Runs a script in a fresh interpreter and records what can be observed of it: printed output, the
// frame stack at each print or diffprobe call, and the exception that ended it. AxoDiff_Run points
// t_recording at the caller's record, and the print sinks and diffprobe find it there through
// keepOutput and probe. AxoDiff_FirstDifference then compares two such records and describes the
// first mismatch. AxoDiff_MaskVarying can first blank out words that differ between two runs, and
// the last two functions clear a folder and the variable stores.
struct Recording {
  AxoDiffRun* run = nullptr;
  const AxoDiffLimits* limits = nullptr;
  bool inProbe = false;  // a repr the probe makes may print: that print is not probed again
};
// Null unless AxoDiff_Run is active on this thread, in which case it points at a local of that
// call. Being per thread, it keeps runs on different threads out of each other's records.
thread_local Recording* t_recording = nullptr;

// A limit of 0 means unbounded. The mark comes on top of the limit: "abcdefgh" cut at 5 becomes
// "abcde...<cut>".
void cut(std::string& text, size_t limit) {
  if (limit != 0 && text.size() > limit) {
    text.resize(limit);
    text += "...<cut>";
  }
}

// A repr may raise; the exception is turned into text so that recording a value does not change
// how the script under test proceeds.
std::string reprOf(const AXO_Object& value) {
  if (value.isEmpty()) return "<empty>";
  std::string text;
  try {
    AXO_Object_ToString(value, text);
  } catch (const XPK_Exception& e) {
    text = std::string("<repr raised ") + e.getType() + ">";
  }
  return text;
}

// What the stack capture shows of a local: plain values by their repr, anything else by its
// type, so that a probe runs no script code of its own beyond those reprs.
std::string shownValue(const AXO_Object& value) {
  if (value.isEmpty()) return "<empty>";
  const char* type = value.typeName();
  if (type == kAxoIntType || type == kAxoFloatType || type == kAxoStringType || type == kAxoTupleType ||
      type == kAxoListType || type == kAxoDictType || type == kAxoNoneType)
    return reprOf(value);
  return std::string("<") + (type != nullptr ? type : "?") + ">";
}

std::string localsOf(const AXO_FrameNamespace& ns) {
  if (ns.isEmpty()) return "none";
  // The cast below is valid only for these two module types; any other namespace is shown by its
  // type name alone.
  if (!ns.is(kAxoModuleSharedType) && !ns.is(kAxoModuleBuiltinType)) return std::string("<") + ns.object().typeName() + ">";
  AXO_DictType* table = static_cast<AXO_ModuleType*>(ns.get())->attributes().dict();
  std::string text = "{";
  // Slots may be unused, so the walk covers the whole capacity and skips null entries. Entries
  // appear in slot order, unsorted, so a different table layout also shows up as a difference.
  for (int32_t i = 0; i < table->capacity(); ++i) {
    AXO_Type* key = table->keyAt(i);
    AXO_Type* value = table->valueAt(i);
    if (key == nullptr || value == nullptr) continue;
    // The text is just "{" before the first entry, so the first one gets no comma.
    if (text.size() > 1) text += ", ";
    text += reprOf(AXO_Object(key));
    text += ": ";
    text += shownValue(AXO_Object(value));
  }
  return text + "}";
}

// The interpreter builtin's call stack, read through the builtins module's own table (no
// attribute read: that could consult a script's lazy-load hook).
std::string callStackOf(AXO_Frame* frame) {
  if (frame == nullptr || !frame->builtins.is(kAxoModuleBuiltinType)) return "none";
  auto* module = static_cast<AXO_ModuleType*>(frame->builtins.get());
  AXO_Object adapter = module->attributes().get("interpreter");
  if (!adapter.is(kAxoCallAdapterType)) return "none";
  auto* a = static_cast<AXO_CallAdapter*>(adapter.get());
  // A script can store another adapter under this name, so the adapter is used only when it is
  // bound to this very module.
  if (a->target() != module) return "none";
  AXO_Tuple args;
  args.appendString("callstack");
  AXO_Dictionary keywords;
  AXO_Object result;
  try {
    module->callMethod(result, a->method(), args, keywords);
  } catch (const XPK_Exception& e) {
    return std::string("<raised ") + e.getType() + ">";
  }
  return reprOf(result);
}

const char* kindName(int32_t kind) {
  switch (kind) {
    case AXO_Frame::root: return "root";
    case AXO_Frame::function: return "function";
    case AXO_Frame::conditional: return "conditional";
    case AXO_Frame::loop: return "loop";
    case AXO_Frame::tryBody: return "try";
    case AXO_Frame::scriptCall: return "scriptCall";
    case AXO_Frame::callSite: return "callSite";
    case AXO_Frame::module: return "module";
    default: return "other";
  }
}

// Writes the captured script position and stack, the interpreter's call stack, then one line per
// native frame from the innermost outwards.
std::string describeFrames() {
  std::string text;
  AXO_Dictionary details;
  AXO_List stack;
  AXO_CaptureScriptStack(details, stack);
  text += "at " + reprOf(details.getObject()) + "\n";
  text += "axostack " + reprOf(stack.getObject()) + "\n";
  AXO_Frame* current = AXO_Frame::current();
  text += "callstack " + callStackOf(current) + "\n";
  for (AXO_Frame* f = current; f != nullptr; f = f->parent) {
    text += std::string("frame ") + kindName(f->kind) + " depth " + std::to_string(f->depth) + " line " +
            std::to_string(f->line) + (f->unwinding ? " unwinding" : "") + " locals ";
    // Compares identity, not content, so a frame that shares its parent's namespace reads
    // differently from one holding an equal copy.
    if (f->parent != nullptr && f->locals.get() == f->parent->locals.get())
      text += "the parent's";
    else
      text += localsOf(f->locals);
    text += "\n";
  }
  return text;
}

void probe() {
  Recording* r = t_recording;
  if (r == nullptr || r->inProbe) return;
  // Counted before the limit is checked: with maxProbes 2 and five prints, probeCalls is 5 while
  // probes holds 2 texts.
  ++r->run->probeCalls;
  if (r->limits->maxProbes != 0 && r->run->probes.size() >= r->limits->maxProbes) return;
  // Building the text can call reprs that print, which leads back into probe; without the flag
  // that would recurse. Such prints still reach keepOutput.
  r->inProbe = true;
  std::string text = describeFrames();
  r->inProbe = false;
  cut(text, r->limits->maxProbeText);
  r->run->probes.push_back(std::move(text));
}

void keepOutput(std::string_view s) {
  Recording* r = t_recording;
  if (r == nullptr) return;
  std::string& out = r->run->output;
  const size_t limit = r->limits->maxOutput;
  // Only what still fits is kept: with a limit of 10 and 8 bytes stored, a 5-byte write adds 2 and
  // sets outputCut. Filling the limit exactly does not set it. The inner size test keeps the
  // unsigned subtraction from wrapping.
  if (limit != 0 && out.size() + s.size() > limit) {
    out.append(s.substr(0, limit > out.size() ? limit - out.size() : 0));
    r->run->outputCut = true;
    return;
  }
  out.append(s);
}

// The server's print sink.
void writeOut(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  // The text is recorded before the probe, so anything printed by a repr inside the probe lands
  // after it. RecordingStream::write keeps the same order.
  AXO_Object text = args.get(0);
  if (!text.isEmpty()) keepOutput(AXO_Object_AsString(text));
  probe();
  result.reset();
}

// "diffprobe(...)": records the frame stack and answers its first argument.
void diffProbe(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  // Since the argument is handed back, a script can wrap part of an expression in diffprobe
  // without changing its value.
  probe();
  result = args.get(0);
}

// The later revision's print target.
class RecordingStream final : public EPA_OStream {
 public:
  void seek(int64_t) override {}
  // Counts all bytes written, including those keepOutput discards once the output limit is
  // reached.
  int64_t tell() override { return m_written; }
  void write(const void* bytes, size_t count) override {
    m_written += static_cast<int64_t>(count);
    keepOutput(std::string_view(static_cast<const char*>(bytes), count));
    probe();
  }

 private:
  int64_t m_written = 0;
};

// Copies the exception into plain strings, as the record outlives it. It runs while the
// interpreter and the recording are still in place, because the repr of the script object may run
// script code and even print.
void recordException(AxoDiffRun& out, const XPK_Exception& e, const AxoDiffLimits& limits) {
  out.failed = true;
  out.errorType = e.getType();
  out.errorShow = e.getShow();
  out.errorList = e.getList();
  out.errorText = e.describe();
  out.raiseFile = e.getFile() != nullptr ? e.getFile() : "";
  out.raiseLine = e.getLine();
  // Strings are joined with '=' and numbers with '#', so a string "5" and a number 5 under the
  // same name stay distinguishable.
  for (int i = 0; i < e.stringCount(); ++i)
    out.named.push_back(std::string(e.stringName(i)) + "=" + (e.stringValue(i) != nullptr ? e.stringValue(i) : ""));
  for (int i = 0; i < e.numberCount(); ++i)
    out.named.push_back(std::string(e.numberName(i)) + "#" + std::to_string(e.numberValue(i)));
  if (e.scriptObject() != nullptr) out.traceback = reprOf(AXO_Object(static_cast<AXO_Type*>(e.scriptObject())));
  // Backframes are appended after the script object's repr, each on its own line, so the cut at
  // the end bounds both together.
  for (int i = e.firstBackframe(); e.hasBackframe(i); i = e.nextBackframe(i)) {
    out.traceback += e.isBacktrace(i) ? "\ntrace " : "\nframe ";
    const char* text = e.getBackframe(i);
    out.traceback += text != nullptr ? text : "";
  }
  cut(out.traceback, limits.maxTraceback);
}

void installNative(AXO_Interpreter& interpreter, const char* name, AXO_BridgeFunction function) {
  AXO_Object key, value(new AXO_BridgeType(function));
  AXO_String_Set(key, name);
  interpreter.builtins()->__setattr__(key, value);
}

// Renders up to count source bytes on one line, with control characters escaped, such as byte 0x1b
// as \x1b. The dots appear only when text follows the window.
std::string shown(std::string_view text, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < text.size() && i < from + count; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    else out += static_cast<char>(c);
  }
  if (from + count < text.size()) out += "...";
  return out;
}

// "<what> differs at line L, column C" and both sides from a little before the first difference.
std::string textDifference(const char* what, std::string_view walk, std::string_view compiled) {
  if (walk == compiled) return "";
  // If one text is a prefix of the other, the scan stops at the shorter one's end, and that is the
  // reported offset.
  size_t at = 0;
  while (at < walk.size() && at < compiled.size() && walk[at] == compiled[at]) ++at;
  const size_t line = static_cast<size_t>(std::count(walk.begin(), walk.begin() + static_cast<ptrdiff_t>(at), '\n')) + 1;
  const size_t lineStart = walk.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t column = at - (lineStart == std::string_view::npos || at == 0 ? 0 : lineStart + 1) + 1;
  // Up to 40 bytes of common text lead in, so at least 120 of the 160 shown start at the
  // difference.
  const size_t from = at > 40 ? at - 40 : 0;
  return std::string(what) + " differs at line " + std::to_string(line) + ", column " + std::to_string(column) +
         " (offset " + std::to_string(at) + "; " + std::to_string(walk.size()) + " and " +
         std::to_string(compiled.size()) + " bytes)\n  token walk: " + shown(walk, from, 160) +
         "\n  compiled:   " + shown(compiled, from, 160);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += s + "\n";
  return out;
}

}  // namespace

void AxoDiff_Run(AxoDiffRun& out, std::string_view script, const char* fileName, AXO_Interpreter::ExecMode mode,
                 const AxoDiffLimits& limits) {
  // Clears a reused record, so nothing from an earlier run remains in it.
  out = AxoDiffRun();
  // A script may change the process-wide defaults new interpreters copy (the interpreter builtin).
  const bool trace = AXO_Interpreter::defaultTrace.load();
  const bool profile = AXO_Interpreter::defaultProfile.load();
  Recording recording{&out, &limits};
  // Kept so that a run started inside another one hands the recording back when it ends.
  Recording* saved = t_recording;
  t_recording = &recording;
  {
    // The block ends the interpreter's life before t_recording is restored and before the
    // process-wide defaults are put back.
    AXO_Interpreter interpreter;
    interpreter.setExecMode(mode);
    // The token walk is the reference: its expressions are read from their tokens too.
    interpreter.compiledWay = mode == AXO_Interpreter::ExecMode::compiled && !limits.expressionsFromTokens;
    interpreter.registerCode = !limits.noRegisterCode;
    // Limits of 0 or less leave the interpreter's own settings in force.
    if (limits.initialLines > 0) interpreter.setInitialCapacity(limits.initialLines, limits.initialTokens);
    if (limits.stepLimit > 0) interpreter.setStepLimit(limits.stepLimit);
    RecordingStream target;
    interpreter.setPrintTarget(&target);
    try {
      // Both print routes are set up, the builtin here and the stream above, so output is recorded
      // whichever one the interpreter uses. Being inside the try, a failure to install is recorded
      // like a script error.
      installNative(interpreter, "__stdout__", writeOut);
      installNative(interpreter, "diffprobe", diffProbe);
      interpreter.runSource(script, fileName);
    } catch (const XPK_Exception& e) {
      recordException(out, e, limits);
    }
    // The stream is declared after the interpreter and so destroyed first; detaching it keeps the
    // interpreter from holding a dangling target.
    interpreter.setPrintTarget(nullptr);
  }
  t_recording = saved;
  AXO_Interpreter::defaultTrace.store(trace);
  AXO_Interpreter::defaultProfile.store(profile);
}

// Returns an empty string when no compared field differs. Frame stacks come last, so a mismatch in
// output or exception is reported in preference to them. probeCalls is not compared.
std::string AxoDiff_FirstDifference(const AxoDiffRun& walk, const AxoDiffRun& compiled) {
  std::string d = textDifference("output", walk.output, compiled.output);
  if (!d.empty()) return d;
  // Equal kept text can hide a difference at the bound: with a limit of 10, runs printing 10 and
  // 12 bytes may store the same text, but only the second sets outputCut.
  if (walk.outputCut != compiled.outputCut)
    return std::string("output bound: token walk ") + (walk.outputCut ? "reached it" : "stayed below it") +
           ", compiled " + (compiled.outputCut ? "reached it" : "stayed below it");
  if (walk.failed != compiled.failed) {
    const AxoDiffRun& raised = walk.failed ? walk : compiled;
    return std::string("exception: ") + (walk.failed ? "only the token walk raised " : "only the compiled way raised ") +
           raised.errorType + " \"" + raised.errorText + "\"";
  }
  if (!walk.failed) return textDifference("native frame stacks", joined(walk.probes), joined(compiled.probes));
  if (!(d = textDifference("exception class", walk.errorType, compiled.errorType)).empty()) return d;
  if (!(d = textDifference("exception text", walk.errorText, compiled.errorText)).empty()) return d;
  if (!(d = textDifference("exception template", walk.errorShow, compiled.errorShow)).empty()) return d;
  if (!(d = textDifference("exception field list", walk.errorList, compiled.errorList)).empty()) return d;
  const std::string walkSite = walk.raiseFile + ":" + std::to_string(walk.raiseLine);
  const std::string compiledSite = compiled.raiseFile + ":" + std::to_string(compiled.raiseLine);
  if (!(d = textDifference("exception raise site", walkSite, compiledSite)).empty()) return d;
  if (!(d = textDifference("exception named values", joined(walk.named), joined(compiled.named))).empty()) return d;
  if (!(d = textDifference("traceback", walk.traceback, compiled.traceback)).empty()) return d;
  return textDifference("native frame stacks", joined(walk.probes), joined(compiled.probes));
}

namespace {
// Words (runs of letters and digits) and the single characters between them.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
    // A character that is no letter or digit forms a word by itself, which also guarantees
    // progress. "id 42" gives "id", " " and "42", and joining the words restores the text.
    if (j == i) ++j;
    words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// Replaces in target the words at positions where first and second disagree. From "id 17 ok" and
// "id 23 ok", a target "id 99 bad" becomes "id <varies> bad", so the real difference stays
// visible. False means the two texts have different word counts; target is then unchanged.
bool maskField(const std::string& first, const std::string& second, std::string& target) {
  if (first == second) return true;
  const std::vector<std::string> a = wordsOf(first), b = wordsOf(second);
  std::vector<std::string> t = wordsOf(target);
  if (a.size() != b.size()) return false;
  if (t.size() != a.size()) return true;  // another shape: a difference the comparison shows
  std::string masked;
  for (size_t i = 0; i < t.size(); ++i) masked += a[i] == b[i] ? t[i] : "<varies>";
  target = std::move(masked);
  return true;
}

bool maskList(const std::vector<std::string>& first, const std::vector<std::string>& second,
              std::vector<std::string>& target) {
  if (first.size() != second.size()) return false;
  bool lined = true;
  // maskField stands left of && so that it runs for each item even after an earlier one failed to
  // line up. Items target has beyond the length of first stay unmasked.
  for (size_t i = 0; i < first.size() && i < target.size(); ++i) lined = maskField(first[i], second[i], target[i]) && lined;
  return lined;
}
}  // namespace

// Here first and second show what varies between runs, and target is edited in place. Both records
// of a later comparison need the same masking, or the marks themselves count as differences. Error
// type, field list and raise site are not masked. A false result still leaves the fields that
// lined up masked.
bool AxoDiff_MaskVarying(const AxoDiffRun& first, const AxoDiffRun& second, AxoDiffRun& target) {
  bool lined = maskField(first.output, second.output, target.output);
  lined = maskField(first.errorText, second.errorText, target.errorText) && lined;
  lined = maskField(first.errorShow, second.errorShow, target.errorShow) && lined;
  lined = maskList(first.named, second.named, target.named) && lined;
  lined = maskField(first.traceback, second.traceback, target.traceback) && lined;
  lined = maskList(first.probes, second.probes, target.probes) && lined;
  return lined;
}

void AxoDiff_EmptyFolder(const std::string& folder) {
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened yields no entries instead of an
  // exception. The folder itself is kept.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    // A separate code per entry lets the loop go on after one that cannot be removed.
    std::error_code each;
    std::filesystem::remove_all(entry.path(), each);
  }
}

void AxoDiff_EmptyStores() {
  auto empty = [](AXO_GlobalsImpl& store) {
    AXO_Object names;
    // The names are gathered before the first removal, so the loop walks a list and not the store
    // it is emptying.
    store.keys(names);
    if (!names.is(kAxoListType)) return;
    AXO_List list(names);
    for (int32_t i = 0; i < list.size(); ++i) {
      AXO_Object dropped;
      store.remove(dropped, list.get(i));
    }
  };
  // Without the process store no thread store exists either (the program did not start them).
  AXO_GlobalsImpl* process = AXO_Globals::instance();
  if (process == nullptr) return;
  empty(*process);
  try {
    empty(AXO_Globals::threadStore());
  } catch (const XPK_Exception&) {
    // no passport or no thread store: nothing to empty
  }
}
