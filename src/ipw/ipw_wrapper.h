// src/ipw/ipw_wrapper.h — the base of the network wrappers, the component classes they hold, and
// the plain wrapper built from a component's description.
//
// A plain wrapper (module "ipw.<name>", function create) exposes a netkit component member by
// member: member 0 seteventhandler, the component's methods, GetLastErrorCode, then per property
// Get<P> before Set<P>. Members are made from the component's description (nk_describe.h), so
// names, order, argument formats and the library call of each member follow from one table.
// Each property name is bound to its getter and setter for attribute and item access; the
// wrapper never raises for a library failure (codes come back as integers).
//
// A length given with bytes must not exceed the bytes of the text: such a call raises
// ValueError before the library sees it. A component whose creation fails raises
// MemoryAllocError and leaves no object.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "netkit/nk_describe.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_lifecycle.h"

//! The sixteen kinds of plain-wrapper member (after seteventhandler).
enum class IPW_MemberKind : uint8_t {
  methodCode,        //!< "", "s", "ss", "si", ...: the result code
  methodData,        //!< with a bytes parameter ("si" pairs): the result code
  methodText,        //!< the text the library leaves behind the arguments
  lastErrorCode,
  getInt, getText, getInt64, getBinary,
  getIndexed,        //!< the four getters with a leading index ("i")
  setInt, setText, setInt64, setBinary,
  setIndexedText, setIndexedInt, setIndexedBinary,
  setEventHandler,
};

struct IPW_Member {
  std::string name;     //!< script name ("GetRemoteHost")
  std::string checker;  //!< the name argument errors report ("getremotehost")
  std::string format;   //!< argument format of AXO_Tuple_CheckArgs
  IPW_MemberKind kind;
  netkit::ValueKind value = netkit::ValueKind::integer;  //!< getters and setters
  int libraryId = 0;
  const char* params = "";  //!< methods: the library's parameter kinds
};

//! The members of a component's plain wrapper, in order, and the property bindings.
struct IPW_MemberTable {
  std::vector<IPW_Member> members;
  std::vector<std::pair<std::string, int>> getters;  //!< property name -> member index
  std::vector<std::pair<std::string, int>> setters;
  int lastErrorIndex = -1;
};

//! The table of a description, built once and kept.
const IPW_MemberTable& IPW_MembersOf(const netkit::ComponentDescription& description);

class IPW_Wrapper : public AXO_ModuleType {
 public:
  explicit IPW_Wrapper(const char* typeName);
  ~IPW_Wrapper() override;

  void addGetter(const char* name, int32_t index);
  void addSetter(const char* name, int32_t index);

  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  void __getitem__(AXO_Object& result, const AXO_Object& key) override;
  void __setattr__(const AXO_Object& name, const AXO_Object& value) override;
  void __setitem__(const AXO_Object& key, const AXO_Object& value) override;

  //! Member 0 ("so"): Lua source under the empty name, or an event name and a handler name.
  void seteventhandler(const AXO_Tuple& args, AXO_Object& result);
  //! Raises RuntimeError "$api [ErrorCode $errcode] $decode".
  [[noreturn]] static void RaiseLibraryError(const char* api, int code, const char* decode);

  const AXO_Dictionary& handlers() const { return m_handlers; }
  bool hasLua() const { return !m_lua.isEmpty(); }
  void __delattr__(const AXO_Object& name) override;
  void __delitem__(const AXO_Object& key) override;

  //! True once the members were registered.
  bool membersRegistered() const { return m_membersRegistered; }
  //! True when a script stored or deleted an attribute since the last registration.
  bool attributesChanged() const { return m_attributesChanged; }
  void setMembersRegistered() {
    m_membersRegistered = true;
    m_attributesChanged = false;
  }

 protected:
  AXO_Object m_lua;
  AXO_Dictionary m_handlers;
  AXO_Dictionary m_getters;
  AXO_Dictionary m_setters;
  bool m_membersRegistered = false;
  bool m_attributesChanged = false;
};

//! The component side of a wrapper: the library, the handle and the event sink. Derived classes
//! turn events into records and call their Fire operations.
class IPW_Component {
 public:
  explicit IPW_Component(const netkit::Library& library);
  virtual ~IPW_Component();
  IPW_Component(const IPW_Component&) = delete;
  IPW_Component& operator=(const IPW_Component&) = delete;

  const netkit::Library& library() const { return *m_library; }
  netkit::Handle handle() const { return m_handle; }
  //! Destroys the component now (the destructor of a derived class calls it before it drops
  //! what its events use); later calls do nothing.
  void destroyComponent();

  //! Events above 10000 arrive here less 10000; the default answers 0.
  virtual int genericEvent(int kind, int count, void** values, int* lengths);
  //! Events 1 .. n: build the record, call the Fire operation, copy back what may change.
  virtual int dispatchEvent(int kind, int count, void** values, int* lengths);

  static int eventSink(void* owner, int kind, int count, void** values, int* lengths);

 private:
  const netkit::Library* m_library;
  netkit::Handle m_handle = nullptr;
};

//! Runs member `index` of a plain wrapper over `component`.
void IPW_RunMember(IPW_Wrapper& wrapper, IPW_Component& component, const IPW_MemberTable& table, AXO_Object& result,
                   int32_t index, const AXO_Tuple& args);
//! Registers the table's members and bindings on the wrapper.
void IPW_RegisterMembers(IPW_Wrapper& wrapper, const IPW_MemberTable& table);

//! A plain wrapper of component class C (an IPW_Component made from a library).
template <class C>
class IPW_Plain : public IPW_Wrapper, public C {
 public:
  IPW_Plain(const char* typeName, const netkit::Library& library)
      : IPW_Wrapper(typeName), C(library), m_table(IPW_MembersOf(*library.description)) {}
  ~IPW_Plain() override { C::destroyComponent(); }

  void initialize() override { IPW_RegisterMembers(*this, m_table); }
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) override {
    IPW_RunMember(*this, *this, m_table, result, method, args);
  }
  void repr(AXO_TextSink& out, AXO_StackList&) override {
    out.write("<");
    out.write(typeName());
    out.write(">");
  }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
  const IPW_MemberTable& memberTable() const { return m_table; }

 private:
  const IPW_MemberTable& m_table;
};

//! Installs netkit's thread hook: component threads get a thread record and a passport.
void IPW_InstallThreadHost();

//! A process-wide counted reference released at process exit (if still held then).
class IPW_ExitHolder {
 public:
  explicit IPW_ExitHolder(const char* what);
  void set(const AXO_Object& value);
  AXO_Object get();
  void release();

 private:
  const char* m_what;
  AXO_Object m_value;
  bool m_registered = false;
};
