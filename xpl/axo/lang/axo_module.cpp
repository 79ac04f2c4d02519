// xpl/axo/lang/axo_module.cpp — the module registry, source loading and the module kinds.
#include "xpl/axo/lang/axo_module.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/axo/lang/axo_tokenstream.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Keeps a registry of script modules and runs one in an importing frame when its dotted name is
// asked for. The registry has two levels: a root dictionary maps the full parent name to a branch,
// and the branch maps the last name part to a module node. Source text is tokenised into lists of
// line entries, registered as nodes, and turned into a program on the first import, which later
// imports reuse. Start must come before registration or import; it also installs the callbacks
// through which the interpreter and the bridge code reach the registry. Name lookups run under the
// registry's lock, module bodies run outside it.
const char kAxoModuleSource[] = "axo_module.cpp";


AXO_Object newInt(int64_t v) {
  AXO_Object i;
  AXO_Int_Set64(i, v);
  return i;
}

[[noreturn]] void raiseNotBranch() {
  AXO_Raise(kAxoModuleSource, __LINE__, "ApplicationError", "", "Unable to cast to AXO_ModuleBranch", nullptr);
}

[[noreturn]] void raiseNoModule(const std::string& path) {
  AXO_Raise(kAxoModuleSource, __LINE__, "ImportError", "path", "No module named '$path'", "No module named '%(path)s'",
            {AXO_ErrorValue::ofText("path", path.c_str())});
}

// Signals token data of the wrong shape, such as a missing value or a code outside 0 to 255. The
// reported src_line is the line of this helper, not of the check that called it.
[[noreturn]] void raiseBadTokens() {
  AXO_Raise(kAxoModuleSource, __LINE__, "AssertionError", "src_file,src_line", "Assertion Error $src_file $src_line",
            "Assertion Error %(src_file)s %(src_line)s",
            {AXO_ErrorValue::ofText("src_file", kAxoModuleSource), AXO_ErrorValue::ofNumber("src_line", __LINE__)});
}

std::mutex g_registryLock;  // guards g_registry itself (start/stop against use)
// Created by AXO_Module_Start and deleted by AXO_Module_Stop; null outside that span.
AXO_ModuleImpl* g_registry = nullptr;

//! The comment text of a line's end: what follows "#" in the unscanned rest, or empty.
std::string commentOf(const std::string& remainder) {
  // The space after "#" is kept, so "  # hi" gives " hi". A bare "#" gives an empty text, which
  // callers cannot tell from having no comment.
  size_t p = remainder.find_first_not_of(" \t");
  if (p == std::string::npos || remainder[p] != '#') return {};
  return remainder.substr(p + 1);
}

//! Reads the current logical line of `t` (first token already scanned) into a token list:
//! code, value for names/strings/numbers, then code 1 and the comment text.
void collectTokens(AXO_Tokenizer& t, const std::string& firstRemainder, AXO_List& out) {
  std::string remainder = firstRemainder;
  // For "x = 5  # hi" the list becomes: name code, x, the code of "=", number code, 5, end-of-line
  // code, " hi". A reader has to step over the value after a name, string or number code, because
  // values and codes share one flat list.
  for (;;) {
    uint8_t code = t.tokenType();
    out.append(newInt(code));
    if (code == axotok::eol) {
      out.append(AXO_String_New(commentOf(remainder)));
      return;
    }
    AXO_Object value;
    if (code == axotok::name) t.getName(value);
    else if (code == axotok::string) t.getString(value);
    else if (code == axotok::number) t.getNumber(value, false);
    if (!value.isEmpty()) out.append(value);
    // The rest of the line is saved before the next token is scanned. When that token turns out to
    // be the end of the line, the saved text still holds the comment that the scan has passed.
    t.getRemainder(remainder);
    t.nextToken();
  }
}

// The entry layout is fixed: 0 is the indent, 1 the line number, 2 the token list. fillProgram
// reads it by these positions.
AXO_Object makeEntry(int32_t indent, int32_t lineNumber, const AXO_List& tokens) {
  AXO_Tuple entry;
  entry.appendInt(indent);
  entry.appendInt(lineNumber);
  entry.append(tokens.getObject());
  return entry.getObject();
}

//! The dotted name of a "class " header line.
std::string headerName(const std::string& line) {
  // Six is the length of "class ", which the caller has already matched. Leading underscores are
  // then dropped, so they do not turn into a leading dot.
  size_t p = 6;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  while (p < line.size() && line[p] == '_') ++p;
  std::string text;
  while (p < line.size()) {
    if (line[p] == '_') {
      size_t run = line.find_first_not_of('_', p);
      if (run == std::string::npos) run = line.size();
      // A run of two or more underscores stands for one dot, and a single one stays. "class
      // __axo__my_lib(object):" becomes "axo.my_lib(object):" and yields the name "axo.my_lib".
      text += run - p >= 2 ? '.' : '_';
      p = run;
    } else {
      text += line[p++];
    }
  }
  AXO_Tokenizer t;
  t.setLine(text);
  t.nextToken();
  std::string name = t.tokenText();
  for (;;) {
    t.nextToken();
    uint8_t code = t.tokenType();
    // The name ends at "(" or ":", and what follows is not checked. A dot must be followed by a
    // name, so "class a__:" becomes "a.:" and raises a syntax error.
    if (code == axotok::lparen || code == axotok::colon) return name;
    if (code != axotok::dot) t.raiseSyntaxError();
    t.nextToken();
    if (t.tokenType() != axotok::name) t.raiseSyntaxError();
    name += '.';
    name += t.tokenText();
  }
}

//! Stores a token list of line entries in `program` from its first line on, closed by an
//! end-of-source line; the module's leading string goes to `doc` instead.
void fillProgram(AXO_Program& program, const AXO_Object& tokenList, const std::string& file, AXO_Object& doc) {
  AXO_List lines(tokenList);
  // Arrays of the program's own size, made once: the bounds of a pass over the entries.
  int64_t lineBound = 2, tokenBound = 2;
  // The element count of a token list also includes values and comment text, so the sum is an
  // upper bound. Three entries with 5, 2 and 8 elements give 2 + 3 = 5 lines and 2 + 6 + 3 + 9 =
  // 20 tokens.
  for (int32_t i = 0; i < lines.size(); ++i) {
    AXO_Tuple entry(lines.get(i));
    ++lineBound;
    tokenBound += 1 + AXO_List(entry.get(2)).size();
  }
  // The sums are kept in 64 bits and tested before the casts, so the capacities below fit an
  // int32_t.
  if (lineBound > INT32_MAX / 8 || tokenBound > INT32_MAX / 8)
    AXO_Raise(kAxoModuleSource, __LINE__, "MemoryError", "", "The program is too large", nullptr);
  program.setInitialCapacity(static_cast<int32_t>(lineBound + 4), static_cast<int32_t>(tokenBound + 4));
  // Stays true until the first token of the first line that is not skipped. Only a string in that
  // very place becomes the doc text; a later string is an ordinary token.
  bool firstToken = true;
  for (int32_t i = 0; i < lines.size(); ++i) {
    AXO_Tuple entry(lines.get(i));
    AXO_Object indent = entry.get(0), number = entry.get(1), tokens = entry.get(2);
    AXO_List codes(tokens);
    if (codes.size() == 0) continue;
    AXO_Object head = codes.get(0);
    if (!head.is(kAxoIntType)) raiseBadTokens();
    if (AXO_Object_GetInt64(head) == axotok::eol) continue;  // comment-only line
    if (!indent.is(kAxoIntType) || !number.is(kAxoIntType)) raiseBadTokens();
    int64_t level = AXO_Object_GetInt64(indent);
    // The level is stored in a uint8_t, so a value outside 0 to 255 would be cut short without
    // this test.
    if (level < 0 || level > 255) raiseBadTokens();
    program.addLine(static_cast<uint8_t>(level), static_cast<int32_t>(AXO_Object_GetInt64(number)), file.c_str());
    for (int32_t k = 0; k < codes.size(); ++k) {
      AXO_Object c = codes.get(k);
      if (!c.is(kAxoIntType)) raiseBadTokens();
      int64_t code = AXO_Object_GetInt64(c);
      // The comment text after the end-of-line code is left out of the program. The end-of-line
      // token is added once after the loop, which also closes a list that has no such code.
      if (code == axotok::eol) break;
      if (code < 0 || code > 255) raiseBadTokens();
      if (code == axotok::name || code == axotok::string || code == axotok::number) {
        if (k + 1 >= codes.size()) raiseBadTokens();
        AXO_Object value = codes.get(++k);
        if (firstToken && code == axotok::string) {
          // The string is dropped from the program but its line remains, so a first line holding
          // just the doc string becomes a line with only an end-of-line token.
          firstToken = false;
          doc = value;
          continue;
        }
        program.addToken(static_cast<uint8_t>(code));
        program.setLastTokenValue(value);
      } else {
        program.addToken(static_cast<uint8_t>(code));
      }
      firstToken = false;
    }
    program.addToken(axotok::eol);
  }
  program.addLine(0, 0, "");
  program.addToken(axotok::eof);
}

//! Runs a token-list module's program in a nested frame of `frame` (definitions land in the
//! importing namespace).
void runTokenList(AXO_Frame& frame, AXO_ModuleProgram& shared, const AXO_Object& tokenList, const std::string& file) {
  AXO_Interpreter* interp = frame.interpreter;
  if (interp == nullptr) AXO_Raise(kAxoModuleSource, __LINE__, "RuntimeError", "", "Import needs an interpreter", nullptr);
  AXO_Object doc;
  // The program is cached in the node and shared by its imports. Holding the pointer here keeps
  // the program alive for src even if the node is reset while the body runs.
  const std::shared_ptr<const AXO_Program> program = shared.get(tokenList, file, doc);  // held while it runs
  // The doc text is set on each import, also when the program comes from the cache, and before the
  // body runs, so the body can read or replace it.
  if (!doc.isEmpty()) frame.locals->__setattr__(AXO_String_New("__doc__"), doc);
  AXO_ProgramLine src(*program);
  src.setPosition(0);
  AXO_Frame body(&frame);
  body.kind = AXO_Frame::scriptCall;
  interp->runBlock(body, src);
}

// Installed by AXO_Module_Start as the script module registrar. It raises RuntimeError through
// registry() when no registry is running.
void bridgeRegistrar(const char* dottedName, const char* functionName, AXO_BridgeFunction function) {
  AXO_Module::registerModule(dottedName, AXO_Object(new AXO_ModuleBridge(functionName, function)));
}

// Installed as the interpreter's import callback. A missing module gives false instead of an
// error, which leaves the decision to the caller; errors raised by the module body still pass
// through.
bool importer(AXO_Interpreter&, AXO_Frame& moduleFrame, const char* dottedName) {
  return AXO_Module::importModule(moduleFrame, dottedName, false);
}

// Turns use before the start or after the stop into a RuntimeError instead of a null dereference.
AXO_ModuleImpl& registry() {
  AXO_ModuleImpl* r = g_registry;
  if (r == nullptr) AXO_Raise(kAxoModuleSource, __LINE__, "RuntimeError", "", "The module registry is not started", nullptr);
  return *r;
}
}  // namespace

// ---- Kinds ---------------------------------------------------------------------------------------

std::shared_ptr<const AXO_Program> AXO_ModuleProgram::get(const AXO_Object& tokenList, const std::string& file,
                                                          AXO_Object& doc) {
  // Held during the whole build, so threads importing the module for the first time at once build
  // it once. The arguments matter only for that build; until reset() later calls ignore them and
  // get the cached program and doc text.
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_program == nullptr) {
    auto made = std::make_shared<AXO_Program>();
    AXO_Object leading;
    AXO_ModuleImpl* r = g_registry;
    if (r != nullptr) {
      // The name table belongs to the registry and is shared by all programs built this way, so it
      // is locked while this one fills. The order is this node's lock first, then the table's.
      std::lock_guard<std::mutex> names(r->programNamesLock());
      made->shareNames(&r->programNames());
      fillProgram(*made, tokenList, file, leading);
      // The table is detached before the names lock is released and before the program is handed
      // out.
      made->shareNames(nullptr);
    } else {
      fillProgram(*made, tokenList, file, leading);
    }
    // Stored only after fillProgram has succeeded. If it throws, m_program stays null and the next
    // import tries again.
    m_program = std::move(made);
    m_doc = std::move(leading);
  }
  doc = m_doc;
  return m_program;
}

// Drops the cached program so that the next get() builds it anew from the list passed then. An
// import already running keeps its own reference and finishes with the old program.
void AXO_ModuleProgram::reset() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_program.reset();
  m_doc.reset();
}

// The base has no body to run; each importable kind overrides this.
void AXO_ModuleNode::import(AXO_Frame&) {
  AXO_Raise(kAxoModuleSource, __LINE__, "NotImplementedError", "", "AXO_ModuleNode::import", nullptr);
}

AXO_ModuleBridge::AXO_ModuleBridge(const char* name, AXO_BridgeFunction function)
    : AXO_ModuleNode(kAxoModuleBridgeType), m_name(AXO_String_New(name != nullptr ? name : "")), m_function(function) {}

// Binds a fresh wrapper around the function in the importing namespace, under the function's name
// and not the module's dotted name.
void AXO_ModuleBridge::import(AXO_Frame& frame) {
  frame.locals->__setattr__(m_name, AXO_Object(new AXO_BridgeType(m_function)));
}

// Gives access to the function as an attribute without an import. Other names, and keys that are
// not strings, go to the base class.
void AXO_ModuleBridge::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (name.is(kAxoStringType) && std::strcmp(name.cString(), m_name.cString()) == 0) {
    result = AXO_Object(new AXO_BridgeType(m_function));
    return;
  }
  AXO_ModuleNode::__getattr__(result, name, depth);
}

// "file" is optional and leaves m_file empty when absent. "tokens" is not looked at until
// import().
AXO_ModuleInternal::AXO_ModuleInternal(const AXO_Object& description) : AXO_ModuleNode(kAxoModuleTokensType) {
  AXO_Object_Copy(description, m_description);
  AXO_Object file;
  AXO_Dict_Find(m_description, AXO_String_New("file"), file);
  if (!file.isEmpty()) m_file = AXO_Object_AsString(file);
}

// The stream is not copied. With owns set, the node takes over both fileName and stream, which
// must come from new[]; otherwise the stream has to outlive the node.
AXO_ModuleInternal::AXO_ModuleInternal(const char* fileName, const uint8_t* stream, uint32_t tokenCount, bool owns,
                                       size_t length)
    : AXO_ModuleNode(kAxoModuleTokensType), m_file(fileName != nullptr ? fileName : ""), m_stream(stream),
      m_length(length), m_tokenCount(tokenCount), m_ownedName(owns ? fileName : nullptr), m_owns(owns) {}

AXO_ModuleInternal::AXO_ModuleInternal(std::string fileName, std::string stream, uint32_t tokenCount)
    : AXO_ModuleNode(kAxoModuleTokensType), m_file(std::move(fileName)), m_tokenCount(tokenCount),
      m_copy(std::move(stream)) {
  // The pointer is taken after the text has moved into m_copy, because it points into that
  // string's own buffer. Changing m_copy later would leave it dangling.
  m_stream = reinterpret_cast<const uint8_t*>(m_copy.data());
  m_length = m_copy.size();
}

AXO_ModuleInternal::~AXO_ModuleInternal() {
  if (m_owns) {
    delete[] m_ownedName;
    delete[] m_stream;
  }
}

void AXO_ModuleInternal::import(AXO_Frame& frame) {
  // A stream takes precedence over a description. The token list path is used only when there is
  // no stream and a description is present.
  if (m_stream != nullptr || m_description.isEmpty()) {
    AXO_TokenStream_Run(frame, m_file.c_str(), m_stream, m_length, m_tokenCount);
    return;
  }
  AXO_Object tokens;
  AXO_Dict_Find(m_description, AXO_String_New("tokens"), tokens);
  if (!tokens.is(kAxoListType)) raiseBadTokens();
  runTokenList(frame, m_program, tokens, m_file);
}

AXO_ModuleSource::AXO_ModuleSource(std::string name, std::string file, int32_t firstLine)
    : AXO_ModuleNode(kAxoModuleSourceType), m_name(std::move(name)), m_firstLine(firstLine), m_file(std::move(file)) {}

void AXO_ModuleSource::repr(AXO_TextSink& out, AXO_StackList& stack) {
  AXO_Dictionary d;
  d.set("module", AXO_String_New(m_name));
  d.set("file", AXO_String_New(m_file));
  d.setInt("line", m_firstLine);
  d.set("tokens", m_tokens.getObject());
  d.dict()->repr(out, stack);
}

// This form keeps the source lines as text and has no token list; import() hands the text on at
// each run.
AXO_ModuleSource::AXO_ModuleSource(std::string name, std::string file, int32_t firstLine, std::vector<std::string> text)
    : AXO_ModuleNode(kAxoModuleSourceType), m_name(std::move(name)), m_firstLine(firstLine), m_file(std::move(file)),
      m_textForm(true), m_text(std::move(text)) {}

void AXO_ModuleSource::import(AXO_Frame& frame) {
  if (m_textForm) {
    AXO_TokenStream_RunText(frame, m_file, m_firstLine, m_text);
    return;
  }
  runTokenList(frame, m_program, m_tokens.getObject(), m_file);
}

void AXO_ModuleSource::appendLine(std::string_view text) {
  ++m_count;
  AXO_Tokenizer t;
  t.setLine(text);
  std::string remainder;
  // Read before the first token is scanned, so a line that holds nothing but a comment still has
  // its text available for commentOf.
  t.getRemainder(remainder);
  t.nextToken();
  if (t.tokenType() == axotok::eol && commentOf(remainder).empty()) return;  // blank: only counted
  AXO_List codes;
  int32_t indent = t.indent() + 1;
  collectTokens(t, remainder, codes);
  appendEntry(makeEntry(indent, m_firstLine + m_count, codes));
}

// ---- Registry ------------------------------------------------------------------------------------

struct AXO_ModuleImpl::Lock {
  // Recursive, so a thread that already holds the lock can enter another locking method of the
  // registry without blocking itself.
  std::recursive_mutex mutex;
};

AXO_ModuleImpl::AXO_ModuleImpl() : m_lock(new Lock) {}
AXO_ModuleImpl::~AXO_ModuleImpl() {
  // The branches and their modules are released while the lock and the other members still exist.
  m_root.dict()->clear();
  delete m_lock;
}

// "axo.lang.util" splits into "axo.lang" and "util"; "util" splits into an empty parent and
// "util". Modules without a dot therefore share the branch with the empty name.
void AXO_ModuleImpl::splitName(const std::string& name, std::string& parent, std::string& last) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    parent.clear();
    last = name;
  } else {
    parent = name.substr(0, dot);
    last = name.substr(dot + 1);
  }
}

// The caller must hold the registry lock. The branch is created on first use and stays owned by
// m_root, so the returned pointer is borrowed. Parents are flat keys: creating "axo.lang" does not
// create "axo".
AXO_ModuleBranch* AXO_ModuleImpl::branchFor(const std::string& parent) {
  AXO_Object key = AXO_String_New(parent);
  AXO_Object entry;
  m_root.dict()->find(entry, key);
  if (entry.isEmpty()) {
    entry = AXO_Object(new AXO_ModuleBranch());
    m_root.set(key, entry);
  }
  if (!entry.is(kAxoModuleBranchType)) raiseNotBranch();
  return static_cast<AXO_ModuleBranch*>(entry.get());
}

void AXO_ModuleImpl::registerModule(const AXO_Object& name, const AXO_Object& node) {
  std::string parent, last;
  std::lock_guard<std::recursive_mutex> hold(m_lock->mutex);
  splitName(AXO_Object_AsString(name), parent, last);
  branchFor(parent)->children.set(AXO_String_New(last), node);
}

void AXO_ModuleImpl::registerInternal(const AXO_Object& description) {
  AXO_Object name;
  AXO_Dict_GetItem(description, AXO_String_New("module"), name);  // a missing name: the dictionary's KeyError
  registerModule(name, AXO_Object(new AXO_ModuleInternal(description)));
}

void AXO_ReadSourceFile(const std::string& path, std::string& contents) {
  // 256 << 20 is 268435456 bytes. The size is tested before each append, so contents never grows
  // past it; a file of exactly this size is accepted.
  constexpr int64_t kMaxSourceBytes = int64_t{256} << 20;
  contents.clear();
  EPA_FileOptions options;
  options.mode = "rb";
  options.binary = true;
  EPA_IFileStream in(path, options);
  char buffer[65536];
  // A folder opens but cannot be read: its read raises the system's error for it.
  while (!in.eof()) {
    size_t got = 0;
    in.read(buffer, sizeof buffer, &got);
    // An empty read also ends the loop, in case the stream has not reported its end yet.
    if (got == 0) break;
    if (static_cast<int64_t>(contents.size() + got) > kMaxSourceBytes) EPA_RaiseFileError(kAxoModuleSource, __LINE__, EFBIG, path);
    contents.append(buffer, got);
  }
}

void AXO_ModuleImpl::loadSource(std::string_view text, const char* fileName, AXO_Object& result) {
  AXO_List names;
  // Set before any name is found, so result and names have to refer to the same list object for
  // the later appends to show.
  result = names.getObject();
  std::string file = fileName != nullptr ? fileName : "";
  XPK_Trace fileTrace;
  XPK_ThreadGlobal::traceString("file", file.c_str());
  std::string contents;
  if (!file.empty()) {
    AXO_ReadSourceFile(file, contents);
    // A non-empty file name overrides the text argument. The view points into contents, which is
    // declared outside this block so that it outlives the loader.
    text = contents;
  }

  // Tokenise outside the registry lock; register the finished modules in one locked step.
  std::vector<std::pair<std::string, AXO_Object>> modules;
  AXO_ModuleSource* current = nullptr;
  int32_t counter = 0;
  AXO_ProgramLoader loader(text, counter, file);
  try {
    while (loader.readLine()) {
      int32_t lineNo = counter;
      XPK_Trace lineTrace;
      XPK_ThreadGlobal::traceNumber(lineNo, "line");
      // Matched at the very start of the line, so an indented class stays part of the current
      // module while each class in the first column starts a new one.
      if (loader.line().compare(0, 6, "class ") == 0) {
        std::string name = headerName(loader.line());
        names.append(AXO_String_New(name));
        AXO_Object node(new AXO_ModuleSource(name, file, lineNo));
        // A borrowed pointer to the node that modules keeps alive. Growth of the vector moves the
        // handles, not the node, so the pointer stays valid.
        current = static_cast<AXO_ModuleSource*>(node.get());
        modules.emplace_back(std::move(name), std::move(node));
        continue;
      }
      if (current == nullptr) continue;  // lines before the first header
      std::string remainder;
      loader.getRemainder(remainder);
      loader.nextToken();
      // Counts this line before the blank test, so that firstLine() + count() is its number
      // whether or not an entry is made.
      current->skipLine();
      if (loader.tokenType() == axotok::eol && commentOf(remainder).empty()) continue;
      int32_t indent = loader.indent() + 1;
      AXO_List codes;
      collectTokens(loader, remainder, codes);
      current->appendEntry(makeEntry(indent, current->firstLine() + current->count(), codes));
      for (int32_t pulled = counter - lineNo; pulled > 0; --pulled) current->skipLine();
    }
  } catch (...) {
    // This includes the module being read at the time, with the entries collected so far. A header
    // that fails to parse adds nothing.
    registerLoaded(modules, file);  // modules declared before the failure stay registered
    throw;
  }
  registerLoaded(modules, file);
}

void AXO_ModuleImpl::registerLoaded(const std::vector<std::pair<std::string, AXO_Object>>& modules,
                                    const std::string& file) {
  // One lock covers the whole batch, so other threads going through the locked methods do not see
  // half of it.
  std::lock_guard<std::recursive_mutex> hold(m_lock->mutex);
  for (const auto& m : modules) {
    std::string parent, last;
    splitName(m.first, parent, last);
    AXO_ModuleBranch* branch = branchFor(parent);
    branch->children.set(AXO_String_New(last), m.second);
    // The branch remembers one file, so loading a second file with modules under the same parent
    // replaces the name.
    branch->fileName = file;
  }
}

void AXO_ModuleImpl::lookup(const std::string& name, AXO_Object& node, bool& parentFound) {
  std::string parent, last;
  splitName(name, parent, last);
  // Cleared first, so an empty node reliably means "not found". parentFound then tells an unknown
  // parent from a known parent without this child.
  node.reset();
  std::lock_guard<std::recursive_mutex> hold(m_lock->mutex);
  AXO_Object entry;
  m_root.dict()->find(entry, AXO_String_New(parent));
  parentFound = !entry.isEmpty();
  if (!parentFound) return;
  if (!entry.is(kAxoModuleBranchType)) raiseNotBranch();
  static_cast<AXO_ModuleBranch*>(entry.get())->children.dict()->find(node, AXO_String_New(last));
}

// The two misses differ: an unknown parent raises ImportError, an unknown last part raises the
// dictionary's KeyError.
void AXO_ModuleImpl::findModule(const std::string& name, AXO_Object& node) {
  std::string parent, last;
  splitName(name, parent, last);
  std::lock_guard<std::recursive_mutex> hold(m_lock->mutex);
  AXO_Object entry;
  m_root.dict()->find(entry, AXO_String_New(parent));
  if (entry.isEmpty()) raiseNoModule(name);
  if (!entry.is(kAxoModuleBranchType)) raiseNotBranch();
  AXO_Dict_GetItem(static_cast<AXO_ModuleBranch*>(entry.get())->children.getObject(), AXO_String_New(last), node);
}

bool AXO_ModuleImpl::importModule(AXO_Frame& frame, const std::string& name) {
  // This handle keeps the module alive during import, even if the body registers another module
  // under the same name.
  AXO_Object node;
  bool parentFound;
  lookup(name, node, parentFound);
  if (node.isEmpty()) raiseNoModule(name);
  // The lock is released: the body may import other modules.
  static_cast<AXO_ModuleNode*>(node.get())->import(frame);
  return true;
}

bool AXO_ModuleImpl::tryImportModule(AXO_Frame& frame, const std::string& name, bool missingIsError) {
  AXO_Object node;
  bool parentFound;
  lookup(name, node, parentFound);
  if (node.isEmpty()) {
    // False is returned only for a missing module; a failure inside a found module is raised. The
    // error text here is the bare name.
    if (!missingIsError) return false;
    AXO_Raise(kAxoModuleSource, __LINE__, "ImportError", "path", "$path", "%(path)s", {AXO_ErrorValue::ofText("path", name.c_str())});
  }
  // Type names are compared by address, not by text, so typeName() has to return the same
  // constants. The check comes before the static_cast, which would not detect a foreign object.
  const char* type = node.typeName();
  if (type != kAxoModuleBridgeType && type != kAxoModuleSourceType && type != kAxoModuleTokensType &&
      type != kAxoModuleNodeType)
    AXO_Raise(kAxoModuleSource, __LINE__, "ApplicationError", "", "Unable to cast to AXO_ModuleNode", nullptr);
  static_cast<AXO_ModuleNode*>(node.get())->import(frame);
  return true;
}

void AXO_ModuleImpl::listModules(const std::string& parent, AXO_Object& result) {
  listModules(AXO_String_New(parent), result);
}

// An unknown parent raises the dictionary's KeyError. The result holds last name parts, such as
// "util", not full dotted names.
void AXO_ModuleImpl::listModules(const AXO_Object& parent, AXO_Object& result) {
  std::lock_guard<std::recursive_mutex> hold(m_lock->mutex);
  AXO_Object entry;
  AXO_Dict_GetItem(m_root.getObject(), parent, entry);
  if (!entry.is(kAxoModuleBranchType)) raiseNotBranch();
  AXO_Dict_Keys(static_cast<AXO_ModuleBranch*>(entry.get())->children.getObject(), result);
}

// Lists the full parent names, including the empty one once a module without a dot is registered.
void AXO_ModuleImpl::listPackages(AXO_Object& result) {
  std::lock_guard<std::recursive_mutex> hold(m_lock->mutex);
  AXO_Dict_Keys(m_root.getObject(), result);
}

// ---- Static interface and lifecycle -----------------------------------------------------------------

AXO_ModuleImpl* AXO_Module_Registry() { return g_registry; }

void AXO_Module::registerModule(const char* name, const AXO_Object& node) {
  registry().registerModule(AXO_String_New(name != nullptr ? name : ""), node);
}
void AXO_Module::registerModule(const AXO_Object& name, const AXO_Object& node) { registry().registerModule(name, node); }
bool AXO_Module::importModule(AXO_Frame& frame, const char* name, bool missingIsError) {
  return registry().tryImportModule(frame, name != nullptr ? name : "", missingIsError);
}
void AXO_Module::listPackages(AXO_Object& result) { registry().listPackages(result); }

void AXO_Module_Start() {
  {
    std::lock_guard<std::mutex> hold(g_registryLock);
    // A second start returns here without touching the callbacks. The interpreter is started
    // before the registry is created.
    if (g_registry != nullptr) return;
    AXO_Interpreter_Start();
    g_registry = new AXO_ModuleImpl();
  }
  // Installed after the registry exists, because both callbacks go through registry() and would
  // raise without it.
  AXO_Interpreter::setImporter(importer);
  AXO_SetScriptModuleRegistrar(bridgeRegistrar);
}

void AXO_Module_Stop() {
  // The callbacks are withdrawn before the registry goes away. The importer is cleared only if it
  // is still this one, so a replacement set by other code survives.
  AXO_SetScriptModuleRegistrar(nullptr);
  if (AXO_Interpreter::importer() == importer) AXO_Interpreter::setImporter(nullptr);
  AXO_ModuleImpl* r;
  {
    std::lock_guard<std::mutex> hold(g_registryLock);
    r = g_registry;
    g_registry = nullptr;
  }
  // Deleted after the lock is released, so the destructors of the modules do not run under it.
  // Without a start, r is null and this does nothing.
  delete r;
}

void AXO_Module_LifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_Module_Start();
  else AXO_Module_Stop();
}

void AXO_Module::registerLifecycle() { EPA_LifeCycle_Register(AXO_Module_LifeCycle, nullptr, "AXO_Module"); }
