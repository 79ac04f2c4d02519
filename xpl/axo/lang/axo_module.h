// xpl/axo/lang/axo_module.h — the process-wide module registry and the kinds of module it holds.
//
// Every importable module is registered once under a dotted name. The registry is two levels
// deep whatever the number of dots: a.b.c is entry "c" of the branch stored under "a.b". A node
// decides by its kind what importing it does: a bridge binds a native function, a source or
// pre-tokenised module runs its lines into the importing namespace.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/epa/epa_lifecycle.h"

class AXO_Frame;
class AXO_Program;

//! A token-list module's lines made into a program at its first import, which every later
//! import runs, in any interpreter and on any thread: a job that imports the module builds no
//! program of its own, only its namespaces are its own. The program never changes once made.
class AXO_ModuleProgram {
 public:
  //! The program of `tokenList` (line entries: indent + 1, line number, tokens), made now when
  //! it is not yet; `doc` becomes the module's leading string (empty: none). Malformed entries
  //! raise and leave nothing made.
  std::shared_ptr<const AXO_Program> get(const AXO_Object& tokenList, const std::string& file, AXO_Object& doc);
  //! Forgets the program: the token list changed.
  void reset();

 private:
  std::mutex m_lock;
  std::shared_ptr<const AXO_Program> m_program;
  AXO_Object m_doc;
};

inline constexpr char kAxoModuleNodeType[] = "ModuleNodeType";
inline constexpr char kAxoModuleBranchType[] = "ModuleBranchType";
inline constexpr char kAxoModuleBridgeType[] = "ModuleBridgeType";
inline constexpr char kAxoModuleTokensType[] = "ModuleTokensType";
inline constexpr char kAxoModuleSourceType[] = "ModuleSourceType";

class AXO_ModuleNode : public AXO_Type {
 public:
  explicit AXO_ModuleNode(const char* typeName = kAxoModuleNodeType) : AXO_Type(typeName) {}
  //! Brings the module into the frame; here: NotImplementedError "AXO_ModuleNode::import".
  virtual void import(AXO_Frame& frame);
};

//! The registry's second level: last part of a name -> node.
class AXO_ModuleBranch final : public AXO_Type {
 public:
  AXO_ModuleBranch() : AXO_Type(kAxoModuleBranchType) {}
  std::string fileName;
  AXO_Dictionary children;
};

//! A native function offered as a module; importing binds it under its name.
class AXO_ModuleBridge final : public AXO_ModuleNode {
 public:
  AXO_ModuleBridge(const char* name, AXO_BridgeFunction function);
  void import(AXO_Frame& frame) override;
  //! Its function under its own name, as an import binds it: a node found by name (the builtin
  //! interpreter's "module_get") can be called without an import statement naming it.
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;

 private:
  AXO_Object m_name;
  AXO_BridgeFunction m_function;
};

//! A pre-tokenised module. The server's form holds a description {"module", "file", "tokens"};
//! the agent's and remote scanner's form holds a compiled token stream.
class AXO_ModuleInternal final : public AXO_ModuleNode {
 public:
  //! Keeps a copy of the description.
  explicit AXO_ModuleInternal(const AXO_Object& description);
  //! A compiled stream of `tokenCount` tokens in `length` bytes. With `owns` the node frees the
  //! file name and the stream (both allocated with new[]) when destroyed; streams compiled into
  //! the program are not owned.
  AXO_ModuleInternal(const char* fileName, const uint8_t* stream, uint32_t tokenCount, bool owns, size_t length);
  //! A stream read from a bundle: the node keeps its own copies.
  AXO_ModuleInternal(std::string fileName, std::string stream, uint32_t tokenCount);
  ~AXO_ModuleInternal() override;
  void import(AXO_Frame& frame) override;
  const AXO_Object& description() const { return m_description; }
  const char* fileName() const { return m_file.c_str(); }
  uint32_t tokenCount() const { return m_tokenCount; }
  const uint8_t* stream() const { return m_stream; }
  size_t streamLength() const { return m_length; }

 private:
  AXO_Object m_description;
  std::string m_file;
  const uint8_t* m_stream = nullptr;  //!< null: the description form
  size_t m_length = 0;
  uint32_t m_tokenCount = 0;
  const char* m_ownedName = nullptr;  //!< freed with the node when owned
  bool m_owns = false;
  std::string m_copy;                 //!< a bundle stream's bytes
  AXO_ModuleProgram m_program;        //!< of the description form
};

//! A module cut from source text; its lines are kept as token lists.
class AXO_ModuleSource final : public AXO_ModuleNode {
 public:
  AXO_ModuleSource(std::string name, std::string file, int32_t firstLine);
  //! The later revision's form: the module's text lines, tokenised anew at each import.
  AXO_ModuleSource(std::string name, std::string file, int32_t firstLine, std::vector<std::string> text);
  //! The repr of the description registerInternal accepts.
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void import(AXO_Frame& frame) override;
  //! Tokenises one (logical) line and stores it; a blank line only advances the count.
  virtual void appendLine(std::string_view text);
  //! Counts a physical line that a statement pulled in beyond its first.
  void skipLine() { ++m_count; }
  //! Stores an already tokenised line entry (indent + 1, line number, tokens).
  void appendEntry(const AXO_Object& entry) {
    m_tokens.append(entry);
    m_program.reset();
  }

  const std::string& name() const { return m_name; }
  const std::string& file() const { return m_file; }
  int32_t firstLine() const { return m_firstLine; }
  int32_t count() const { return m_count; }
  const AXO_List& tokens() const { return m_tokens; }

 private:
  std::string m_name;
  int32_t m_firstLine;
  std::string m_file;
  AXO_List m_tokens;
  int32_t m_count = 0;
  bool m_textForm = false;
  std::vector<std::string> m_text;
  AXO_ModuleProgram m_program;  //!< of the token form
};

class AXO_ModuleImpl {
 public:
  AXO_ModuleImpl();
  ~AXO_ModuleImpl();

  void registerModule(const AXO_Object& name, const AXO_Object& node);
  //! Registers a pre-tokenised module under the description's "module" entry.
  void registerInternal(const AXO_Object& description);
  //! Cuts source text (or the named file, when given) into modules at "class " header lines and
  //! registers each; `result` becomes a new list of the names declared, in file order.
  void loadSource(std::string_view text, const char* fileName, AXO_Object& result);
  //! Parent path (text before the last dot, or empty) and last part.
  static void splitName(const std::string& name, std::string& parent, std::string& last);
  void findModule(const std::string& name, AXO_Object& node);
  bool importModule(AXO_Frame& frame, const std::string& name);
  bool tryImportModule(AXO_Frame& frame, const std::string& name, bool missingIsError);
  void listModules(const std::string& parent, AXO_Object& result);
  //! The same for a parent path given as a script value (any value: the lookup decides).
  void listModules(const AXO_Object& parent, AXO_Object& result);
  void listPackages(AXO_Object& result);
  //! The identifiers of the modules' programs (AXO_Program::shareNames), one string per name
  //! across modules; only while the caller holds programNamesLock.
  AXO_Dictionary& programNames() { return m_programNames; }
  std::mutex& programNamesLock() { return m_programNamesLock; }

 private:
  //! The branch of a parent path, created when absent; the lock is held.
  AXO_ModuleBranch* branchFor(const std::string& parent);
  //! The node or empty (the lock is taken here); a non-branch entry raises.
  void lookup(const std::string& name, AXO_Object& node, bool& parentFound);
  void registerLoaded(const std::vector<std::pair<std::string, AXO_Object>>& modules, const std::string& file);

  struct Lock;
  Lock* m_lock;
  AXO_Dictionary m_root;
  std::mutex m_programNamesLock;
  AXO_Dictionary m_programNames;
};

//! The one registry (null before start).
AXO_ModuleImpl* AXO_Module_Registry();

struct AXO_Module {
  static void registerModule(const char* name, const AXO_Object& node);
  static void registerModule(const AXO_Object& name, const AXO_Object& node);
  static bool importModule(AXO_Frame& frame, const char* name, bool missingIsError);
  static void listPackages(AXO_Object& result);
  //! Before each script job: starts a new key-marking period on the calling thread.
  static void prepare() { AXO_Dict_AdvanceMarkStamp(); }
  //! Registers lifecycle module "AXO_Module" (no dependencies): the registry exists from its
  //! start to its stop. Modules that register script modules at start depend on it.
  static void registerLifecycle();
};

//! Creates the registry, installs the importer and takes native module offers; idempotent.
void AXO_Module_Start();
void AXO_Module_Stop();
//! Lifecycle callback of "AXO_Module".
void AXO_Module_LifeCycle(bool start, const char* text, EPA_LifeCycleFunction function);

//! Reads a module source or bundle file whole. A file that cannot be opened or read raises the
//! file streams' IOError with the system's error text; a file above 256 MiB is refused the same
//! way (EFBIG) once that much has been read.
void AXO_ReadSourceFile(const std::string& path, std::string& contents);
