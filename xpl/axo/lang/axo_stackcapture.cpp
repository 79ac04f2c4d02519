// xpl/axo/lang/axo_stackcapture.cpp — the script stack of a new exception.
#include "xpl/axo/lang/axo_stackcapture.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/lang/axo_token.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Describing a frame may itself raise (a repr); that exception must not capture again.
thread_local bool t_capturing = false;

struct Position {
  std::string statement, file;
  int32_t line = -1;
};

bool positionOf(AXO_Frame& frame, Position& out) {
  if (frame.body == nullptr) return false;
  std::string marker;
  frame.body->describePosition(out.statement, marker);
  frame.body->getSourceLocation(out.file, out.line, frame.body->lineIndex());
  return true;
}

void setPosition(const AXO_Dictionary& d, const Position& p, bool withStatement) {
  if (withStatement) d.setString("statement", p.statement.c_str());
  d.setString("file", p.file.c_str());
  d.setInt("line", p.line);
}

bool isTrue(const AXO_Object& v) { return !v.isEmpty() && v->__nonzero__(); }

AXO_Object attribute(const AXO_Object& target, const char* name) {
  AXO_Object result, key;
  AXO_String_Set(key, name);
  try {
    target->__getattr__(result, key, 0);
  } catch (const XPK_Exception&) {
    result.reset();
  }
  return result;
}

std::string displayText(const char* name, const AXO_Object& value) {
  if (std::strcmp(name, "password") == 0 || std::strcmp(name, "credentials") == 0) return "<secret>";
  if (std::strcmp(name, "job") == 0) return "<job>";
  const char* type = value.typeName();
  if (type == kAxoIntType || type == kAxoFloatType || type == kAxoClassType || type == kAxoStringType ||
      type == kAxoTupleType || type == kAxoListType || type == kAxoDictType) {
    std::string text;
    AXO_Object_ToString(value, text);
    return text;
  }
  if (std::strcmp(type, "AXO_Lua") == 0) return "";  // a Lua state has no text worth showing
  return type != nullptr ? type : "";
}

//! The texts of the masked locals of every function frame: a call's statement passes them as
//! arguments, so they are masked there too.
void collectSecrets(XPK_ThreadGlobal& thread, std::vector<std::string>& secrets) {
  for (int i = thread.frameCount() - 1; i >= 0; --i) {
    auto* frame = static_cast<AXO_Frame*>(thread.frameAt(i));
    if (frame->kind != AXO_Frame::function || !frame->locals.is(kAxoModuleSharedType)) continue;
    const AXO_Dictionary& all = static_cast<AXO_ModuleType*>(frame->locals.get())->attributes();
    for (const char* name : {"password", "credentials"}) {
      AXO_Object value = all.get(name);
      if (!value.is(kAxoStringType)) continue;
      std::string text = value.cString();
      if (!text.empty()) secrets.push_back(std::move(text));
    }
  }
}

void maskSecrets(std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets)
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
      text.replace(at, secret.size(), "<secret>");
}

AXO_Object localsOf(AXO_Frame& frame) {
  AXO_Dictionary shown;
  if (!frame.locals.is(kAxoModuleSharedType)) return shown.getObject();
  const AXO_Dictionary& all = static_cast<AXO_ModuleType*>(frame.locals.get())->attributes();
  AXO_List names;
  all.dict()->keys(names);
  for (int32_t i = 0; i < names.size(); ++i) {
    AXO_Object name = names.get(i);
    const char* text = name.cString();
    if (std::strncmp(text, "__", 2) == 0) continue;
    shown.setString(text, displayText(text, all.get(name)).c_str());
  }
  return shown.getObject();
}

void describeFunction(AXO_Frame& frame, AXO_List& stack) {
  AXO_Object code;
  if (frame.locals) code = attribute(frame.locals, "__code__");
  if (code && isTrue(attribute(code, "__donttrace"))) return;
  AXO_Dictionary entry;
  Position p;
  positionOf(frame, p);
  setPosition(entry, p, false);
  entry.set("locals", localsOf(frame));
  AXO_List args;
  if (code) {
    AXO_Object dict = attribute(code, "__dict__");
    AXO_Object signature = dict.is(kAxoDictType) ? AXO_Dictionary(dict).get("signature") : AXO_Object();
    // The argument names: the first element of each entry of the signature's first item.
    if (signature) {
      try {
        AXO_Object zero, names;
        AXO_Int_Set64(zero, 0);
        signature->__getitem__(names, zero);
        for (int32_t i = 0; names && i < names->__len__(); ++i) {
          AXO_Object at, item, name;
          AXO_Int_Set64(at, i);
          names->__getitem__(item, at);
          if (item) item->__getitem__(name, zero);
          if (name) args.append(name);
        }
      } catch (const XPK_Exception&) {
      }
    }
    AXO_Object function = attribute(code, "__name__");
    if (function) entry.set("function", function);
  }
  entry.set("args", args.getObject());
  stack.append(entry.getObject());
}
}  // namespace

namespace {
std::string trimmed(const std::string& text) {
  const size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const size_t b = text.find_last_not_of(" \t\r\n");
  return text.substr(a, b - a + 1);
}

std::string functionName(AXO_Frame& frame) {
  if (frame.kind == AXO_Frame::module || frame.kind == AXO_Frame::scriptCall) return "<module>";
  if (frame.kind != AXO_Frame::function) return "<main>";
  AXO_Object code;
  if (frame.locals) code = attribute(frame.locals, "__code__");
  AXO_Object name = code ? attribute(code, "__name__") : AXO_Object();
  std::string text = name.is(kAxoStringType) ? name.cString() : "?";
  return text + "()";
}

//! A value's text cut near `budget` characters, made without printing more of it than that (a
//! page's state holds a session; an exception is built often): containers nest, strings are
//! quoted, other values show their type name.
void boundedText(const AXO_Object& value, std::string& out, size_t budget, int depth) {
  if (out.size() >= budget) return;
  const char* type = value.typeName();
  if (type == kAxoStringType) {
    out += '\'';
    out.append(value.cString(), std::min(std::strlen(value.cString()), budget - out.size()));
    out += out.size() >= budget ? "..." : "'";
    return;
  }
  if (type == kAxoIntType || type == kAxoFloatType || type == kAxoNoneType) {
    std::string text;
    AXO_Object_ToString(value, text);
    out += text;
    return;
  }
  const bool dict = type == kAxoDictType, list = type == kAxoListType, tuple = type == kAxoTupleType;
  if (!dict && !list && !tuple) {
    out += type != nullptr ? type : "?";
    return;
  }
  out += dict ? '{' : list ? '[' : '(';
  if (depth >= 4) {
    out += "...";
  } else if (dict) {
    AXO_DictType* d = AXO_Dictionary(value).dict();
    bool first = true;
    for (int32_t i = 0; i < d->capacity() && out.size() < budget; ++i) {
      if (d->keyAt(i) == nullptr) continue;
      if (!first) out += ", ";
      first = false;
      boundedText(AXO_Object(d->keyAt(i)), out, budget, depth + 1);
      out += ": ";
      boundedText(AXO_Object(d->valueAt(i)), out, budget, depth + 1);
    }
  } else {
    const int32_t n = list ? AXO_List(value).size() : AXO_Tuple(value).size();
    for (int32_t i = 0; i < n && out.size() < budget; ++i) {
      if (i > 0) out += ", ";
      boundedText(list ? AXO_List(value).get(i) : AXO_Tuple(value).get(i), out, budget, depth + 1);
    }
  }
  if (out.size() >= budget) {
    out += "...";
    return;
  }
  out += dict ? '}' : list ? ']' : ')';
}

//! The frame's locals as "name = text" lines under a caption (the names sorted).
std::string localsText(AXO_Frame& frame, const std::string& caption, const std::vector<std::string>& secrets) {
  std::string out = caption;
  if (!frame.locals.is(kAxoModuleSharedType)) return out;
  const AXO_Dictionary& all = static_cast<AXO_ModuleType*>(frame.locals.get())->attributes();
  AXO_List names;
  all.dict()->keys(names);
  std::vector<std::string> lines;
  for (int32_t i = 0; i < names.size(); ++i) {
    AXO_Object name = names.get(i);
    if (!name.is(kAxoStringType)) continue;
    const char* text = name.cString();
    if (std::strncmp(text, "__", 2) == 0) continue;
    AXO_Object value = all.get(name);
    if (value.typeName() == kAxoCodeType) continue;  // the module's functions say nothing here
    std::string shown;
    if (std::strcmp(text, "password") == 0 || std::strcmp(text, "credentials") == 0)
      shown = "<secret>";
    else if (std::strcmp(text, "job") == 0)
      shown = "<job>";
    else
      boundedText(value, shown, 80, 0);
    maskSecrets(shown, secrets);
    lines.push_back(std::string(text) + " = " + shown);
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) out += "\n" + line;
  return out;
}
}  // namespace

void AXO_DescribeScriptFrames(XPK_ExceptionBlock& block) {
  XPK_ThreadGlobal* thread = XPK_ThreadGlobal::current();
  if (thread == nullptr || thread->frameCount() == 0 || t_capturing) return;
  t_capturing = true;
  try {
    std::vector<std::string> secrets;
    collectSecrets(*thread, secrets);
    // Outermost first, as the trace stack lists its entries: one backtrace per frame that runs
    // statements (the main program, a module, a function), then the function frames' locals.
    std::vector<std::string> frames;
    for (int i = 0; i < thread->frameCount(); ++i) {
      auto* frame = static_cast<AXO_Frame*>(thread->frameAt(i));
      // A module run by name (a job of the thread pool) runs its statements in the call's own
      // frame.
      const bool runsModule = frame->kind == AXO_Frame::scriptCall && frame->body != nullptr;
      if (frame->kind != AXO_Frame::function && frame->kind != AXO_Frame::module && frame->kind != AXO_Frame::root &&
          !runsModule)
        continue;
      Position p;
      if (!positionOf(*frame, p)) continue;
      maskSecrets(p.statement, secrets);
      const std::string name = functionName(*frame);
      const std::string entry = p.file + "\n" + name + "\n" + std::to_string(p.line) + "\n" + trimmed(p.statement);
      block.addBack(entry.c_str(), true);
      if (frame->kind == AXO_Frame::function)
        frames.push_back(localsText(*frame, name + " at " + p.file + " line " + std::to_string(p.line), secrets));
    }
    for (const std::string& text : frames) block.addBack(text.c_str(), false);
  } catch (const XPK_Exception&) {
    // What was described stands; an exception is never kept from being built.
  } catch (const std::exception&) {
  }
  t_capturing = false;
}

void AXO_CaptureScriptStack(AXO_Dictionary& details, AXO_List& stack) {
  XPK_ThreadGlobal* thread = XPK_ThreadGlobal::current();
  if (thread == nullptr || thread->frameCount() == 0 || t_capturing) return;
  t_capturing = true;
  try {
    bool codeFound = false;
    // The innermost frame that runs statements names the statement being executed.
    Position current;
    for (int i = thread->frameCount() - 1; i >= 0 && !codeFound; --i)
      codeFound = positionOf(*static_cast<AXO_Frame*>(thread->frameAt(i)), current);
    std::vector<std::string> secrets;
    if (codeFound) {
      collectSecrets(*thread, secrets);
      maskSecrets(current.statement, secrets);
      setPosition(details, current, true);
    }
    // A call site runs no statements itself: its position is that of the code running the call,
    // which stays on the call while the callee runs.
    auto describeSite = [&](AXO_Frame* code) {
      while (code != nullptr && code->body == nullptr) code = code->parent;
      AXO_Dictionary entry;
      Position p;
      if (code != nullptr && positionOf(*code, p)) {
        maskSecrets(p.statement, secrets);
        setPosition(entry, p, true);
        stack.append(entry.getObject());
      }
    };
    for (int i = thread->frameCount() - 1; codeFound && i >= 0; --i) {
      auto* frame = static_cast<AXO_Frame*>(thread->frameAt(i));
      // The calls running in the frame lie above it, the innermost first.
      for (AXO_FrameBlock* b = frame->blocks; b != nullptr; b = b->outer)
        if (b->kind == AXO_Frame::callSite) describeSite(frame);
      if (frame->kind == AXO_Frame::function) describeFunction(*frame, stack);
      else if (frame->kind == AXO_Frame::callSite) describeSite(frame);
    }
  } catch (const XPK_Exception&) {
    // What was captured stands; an exception is never kept from being built.
  } catch (const std::exception&) {
  }
  t_capturing = false;
}
