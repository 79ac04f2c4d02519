// xpl/axo/lang/axo_statement_later.cpp — statements only the agent and the remote scanner have:
// print to the interpreter's print target, "interpreter ..." and "trace ...".
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/lang/axo_tokenstream.h"
#include "xpl/epa/epa_stream.h"
#include "xpl/platform/plat_host.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
const char kAxoStatementLaterSource[] = "axo_statement_later.cpp";


std::once_flag g_traceScreen;

//! Restores the print target when a redirected block ends, however it ends.
struct PrintTargetScope {
  AXO_Interpreter& interp;
  EPA_OStream* saved;
  PrintTargetScope(AXO_Interpreter& i, EPA_OStream* replacement) : interp(i), saved(i.printTarget()) {
    interp.setPrintTarget(replacement);
  }
  ~PrintTargetScope() { interp.setPrintTarget(saved); }
};

//! The print target of a redirected block: every piece of printed text goes to the value's
//! print-redirect operation.
class PrintRedirectStream final : public EPA_OStream {
 public:
  explicit PrintRedirectStream(const AXO_Object& target) : m_target(target) {}
  void seek(int64_t) override {}
  int64_t tell() override { return m_written; }
  void write(const void* bytes, size_t count) override {
    AXO_Object text;
    AXO_String_Set(text, std::string_view(static_cast<const char*>(bytes), count));
    m_target->printRedirect(text);
    m_written += static_cast<int64_t>(count);
  }

 private:
  AXO_Object m_target;
  int64_t m_written = 0;
};
}  // namespace

void AXO_Interpreter::writePrint(std::string_view text) {
  if (m_printTarget != nullptr) m_printTarget->write(text.data(), text.size());
}

void AXO_Interpreter::runPrintLater(AXO_Frame& frame, AXO_TokenSource& src) {
  AXO_Advance(src);
  bool lineEnd = true;
  while (src.tokenType() != axotok::eol) {
    AXO_Object value;
    evaluate(value, frame, src, false);
    // Each item goes out as soon as it is known: a later item's failure keeps the earlier ones.
    if (m_printTarget != nullptr) {
      AXO_TextSink text;
      value->writeStr(text);
      if (m_printSpaces && m_printLineOpen) writePrint(" ");
      writePrint(text.text());
      m_printLineOpen = true;
    }
    lineEnd = true;
    if (src.tokenType() == axotok::comma) {
      AXO_Advance(src);
      lineEnd = false;
    } else if (src.tokenType() != axotok::eol) {
      syntaxError(src);
    }
  }
  if (lineEnd) {
    writePrint("\r\n");
    m_printLineOpen = false;
  }
}

// Leaves the source on the line after the statement (after the block of "print redirect").
void AXO_Interpreter::runInterpreterStatement(AXO_Frame& frame, AXO_TokenSource& src) {
  const uint8_t indent = src.indent();
  AXO_Advance(src);
  std::string word;
  auto nameIs = [&](const char* w) {
    if (src.tokenType() != axotok::name) return false;
    src.getText(word);
    return word == w;
  };
  auto finish = [&] {
    if (src.tokenType() != axotok::eol) syntaxError(src);
    AXO_AdvanceLine(src);
  };
  const uint8_t t = src.tokenType();
  if (t == axotok::kwTrace) {
    AXO_Advance(src);
    if (nameIs("on") || nameIs("off")) {
      m_trace = word == "on";
    } else if (nameIs("show")) {
      std::call_once(g_traceScreen, [] {
        std::fputs("Tallyfern Version 2.0 Trace Screen\n\n", stdout);
        std::fflush(stdout);
      });
    } else {
      syntaxError(src);
    }
    AXO_Advance(src);
    finish();
    return;
  }
  if (t == axotok::kwPrint) {
    AXO_Advance(src);
    if (src.tokenType() != axotok::name) syntaxError(src);
    src.getText(word);
    AXO_Advance(src);
    if (word == "reset") {
      if (m_printTarget != nullptr) m_printTarget->reset();
    } else if (word == "write_through") {
      if (m_printTarget != nullptr) m_printTarget->setAutoFlush(true);
    } else if (word == "flush") {
      if (m_printTarget != nullptr) m_printTarget->flush();
    } else if (word == "utf8_to_ansi") {
      if (m_printTarget != nullptr) m_printTarget->setConvertFlag(true);
    } else if (word == "disable") {
      m_printTarget = nullptr;
    } else if (word == "bytes") {
      AXO_Object value;
      evaluate(value, frame, src, false);
      AXO_ListType* list = PyList_SafeCast(value);
      std::string bytes;
      bytes.reserve(static_cast<size_t>(list->count()));
      for (int32_t i = 0; i < list->count(); ++i) {
        std::string text = AXO_Object_AsString(AXO_Object(list->itemAt(i)));
        if (!text.empty()) bytes += text[0];
      }
      writePrint(bytes);
    } else if (word == "redirect") {
      // Without a value the block's output is discarded; with one it goes to the value.
      AXO_Object target;
      if (src.tokenType() != axotok::colon) evaluate(target, frame, src, false);
      if (src.tokenType() != axotok::colon) syntaxError(src);
      AXO_Advance(src);
      enterBody(src, indent);
      {
        std::optional<PrintRedirectStream> redirect;
        if (!target.isEmpty()) redirect.emplace(target);
        PrintTargetScope scope(*this, redirect ? &*redirect : nullptr);
        // The redirected output keeps its own line: a blank never crosses to or from it.
        struct LineState {
          bool& flag;
          bool saved;
          ~LineState() { flag = saved; }
        } line{m_printLineOpen, m_printLineOpen};
        m_printLineOpen = false;
        AXO_Frame body(&frame);
        body.kind = AXO_Frame::conditional;
        runBlock(body, src);
      }
      if (frame.levelUnwinding()) return;
      skipBody(src, indent);
      return;
    } else {
      syntaxError(src);
    }
    finish();
    return;
  }
  if (t == axotok::kwBreak) {
    AXO_Raise(kAxoStatementLaterSource, __LINE__, "RuntimeError", "", "debug break is not available in non-debug versions", nullptr);
  }
  if (t != axotok::name) syntaxError(src);
  src.getText(word);
  AXO_Advance(src);
  if (word == "reset_statements" || word == "disable_statements") {
    m_statements = word == "reset_statements";
  } else if (word == "priority_lowest" || word == "priority_below_normal" || word == "priority_normal") {
    // A level the process may not take (raising again needs privilege) leaves the thread as it was.
    plat::setThreadPriority(word == "priority_lowest"         ? plat::kThreadPriorityLowest
                            : word == "priority_below_normal" ? plat::kThreadPriorityBelowNormal
                                                              : plat::kThreadPriorityNormal);
  } else if (word == "parse") {
    AXO_Object path;
    evaluate(path, frame, src, false);
    AXO_Object selection, loaded;
    frame.lookupName(selection, AXO_String_New("__parse_load"));
    AXO_Bundle_Load(AXO_Object_AsString(path), selection, loaded);
    frame.locals->__setattr__(AXO_String_New("__parse_loaded"), loaded);
  } else if (word == "source") {
    AXO_Object value;
    evaluate(value, frame, src, false);
  } else {
    syntaxError(src);
  }
  finish();
}

void AXO_Interpreter::runTraceStatement(AXO_Frame& frame, AXO_TokenSource& src) {
  AXO_Advance(src);
  bool box = false;
  if (src.tokenType() == axotok::star) {
    box = true;
    AXO_Advance(src);
  }
  std::string text;
  bool first = true;
  while (src.tokenType() != axotok::eol) {
    AXO_Object value;
    evaluate(value, frame, src, false);
    if (box) {
      if (!first) text += ' ';
      text += AXO_Object_AsString(value);
    }
    first = false;
    if (src.tokenType() == axotok::comma) AXO_Advance(src);
    else if (src.tokenType() != axotok::eol) syntaxError(src);
  }
  // There is no message box for a user here: the text goes to the diagnostic stream and syslog.
  if (box) plat::debugOutput("Message: " + text);
}
