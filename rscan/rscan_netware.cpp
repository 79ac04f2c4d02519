// rscan/rscan_netware.cpp — application("NetWare", ...): trees, servers, volumes and modules
// through the NetWare client (the simulated one of nwsim on this platform).
#include <cstring>
#include <string>

#include "nwsim/nwsim.h"
#include "rscan/rscan.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_win32.h"

namespace {
// Serves the "NetWare" calls of a script through the NetWare client library. RScan_NetWareCall
// either answers at once, as for a server's volumes or a drive's root, or returns a directory
// service or server connection object whose methods the script then calls. The two objects meet in
// authentication and tree scanning, where the connection borrows the service's context. Client
// handles are owned by small structs that release them on every way out, and most client calls go
// through QV_NW_CALL, which turns a non-zero status into an exception.
constexpr char kRScanNetWareSource[] = "rscan_netware";
constexpr char kRScanDirectoryServiceType[] = "NetWare_DirectoryService";
constexpr char kRScanServerConnectionType[] = "NetWare_ServerConnection";
constexpr uint32_t kNwReplyBufferBytes = 4096;
// Ends a listing quietly in listContainers and listObjects; other non-zero codes raise NDSError
// there.
constexpr int32_t kNwNoSuchEntry = -601;
constexpr int32_t kNwNoMoreTrees = 0x89FC;
constexpr uint32_t kNwTypelessNames = 4;
// A client that keeps answering full batches is not followed for ever.
constexpr uint32_t kNwMaxNlmBatches = 4096;

// A name's position is its method number: __getattr__ binds the index and callMethod switches on
// it. "list_objects" is at index 3 and so runs case 3; inserting a name in the middle shifts the
// cases after it. The connection's table below works the same way.
const char* const kNwServiceMethods[] = {"set_tree", "set_context", "list_containers", "list_objects",
                                         "read", "get_tree", "get_context"};
const char* const kNwConnectionMethods[] = {"open", "get_tree", "authenticate", "volumes",
                                            "loadnlm", "unloadnlm", "get_nlminfo", "list_trees"};

std::string nwText(const AXO_Tuple& args, int32_t index) {
  AXO_Object value;
  AXO_Tuple_GetItem(args.getObject(), index, value);
  return AXO_Object_AsString(value);
}

AXO_Object nwItem(const AXO_Tuple& args, int32_t index) {
  AXO_Object value;
  AXO_Tuple_GetItem(args.getObject(), index, value);
  return value;
}

// Changes ASCII letters only and does not depend on the locale; bytes of multi-byte characters
// pass through as they are.
std::string nwUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool nwSameNoCase(const std::string& a, const std::string& b) { return nwUpper(a) == nwUpper(b); }

// Tree names from NWIsDSServer are stripped of trailing underscores before use. "ACME_TREE____"
// becomes "ACME_TREE": the inner underscore stays, because trimming stops at the first other
// character from the end.
std::string nwStripPadding(std::string tree) {
  while (!tree.empty() && tree.back() == '_') tree.pop_back();
  return tree;
}

//! A guarded client call: recorded before, APIFailure on a non-zero result, cleared after.
void nwCheck(int32_t result) {
  if (result == 0) {
    XPK_ClearApiCall();
    return;
  }
  // The result is stored before raising, to complete the call record that QV_NW_CALL opened.
  XPK_SetApiResult(result);
  XPK_RaiseApiFailure();
}
// __LINE__ expands where the macro is used, so the record points at the failing call and not at
// this definition. The do/while makes it one statement, which lets nwSetTree use it after an if
// without braces.
#define QV_NW_CALL(api, expr)                              \
  do {                                                     \
    XPK_SetApiCall(kRScanNetWareSource, __LINE__, api);    \
    nwCheck(static_cast<int32_t>(expr));         \
  } while (0)

// For calls whose status has to be inspected before it counts as an error, and which therefore
// bypass QV_NW_CALL. With an object the text reads like "NWDSListContainers returned -5 on OU1"; a
// null object drops the last part.
[[noreturn]] void nwNdsError(const char* function, int32_t result, const std::string* object) {
  const std::string code = std::to_string(result);
  if (object != nullptr)
    AXO_Raise(kRScanNetWareSource, __LINE__, "NDSError", "function,result,object", "$function returned $result on $object",
              "%(function)s returned %(result)s on %(object)s",
              {AXO_ErrorValue::ofText("function", function), AXO_ErrorValue::ofText("result", code.c_str()),
               AXO_ErrorValue::ofText("object", object->c_str())});
  AXO_Raise(kRScanNetWareSource, __LINE__, "NDSError", "function,result", "$function returned $result",
            "%(function)s returned %(result)s",
            {AXO_ErrorValue::ofText("function", function), AXO_ErrorValue::ofText("result", code.c_str())});
}

[[noreturn]] void nwRuntimeError(const char* text) { AXO_Raise(kRScanNetWareSource, __LINE__, "RuntimeError", "", text, nullptr); }

// Resources a method takes, given back when it ends, also on an error.
struct NwBuffer {
  pBuf_T buffer = nullptr;
  // If the allocation raises, the destructor does not run, because construction never finished.
  NwBuffer() { QV_NW_CALL("NWDSAllocBuf", NWDSAllocBuf(kNwReplyBufferBytes, &buffer)); }
  ~NwBuffer() {
    if (buffer != nullptr) NWDSFreeBuf(buffer);
  }
  // A copy would free the same buffer twice.
  NwBuffer(const NwBuffer&) = delete;
  NwBuffer& operator=(const NwBuffer&) = delete;
};

struct NwConnection {
  NWCONN_HANDLE handle = 0;
  bool open = false;
  ~NwConnection() { close(); }
  // May be called repeatedly: the flag is cleared, so the handle is closed once even when the
  // destructor follows.
  void close() {
    if (open) NWCCCloseConn(handle);
    open = false;
  }
};

struct NwContext {
  NWDSContextHandle handle = 0;
  // Set by the user of the struct after the handle has been created, so a failed creation leaves
  // nothing to free.
  bool open = false;
  ~NwContext() {
    if (open) NWDSFreeContext(handle);
  }
};

void nwOpenByName(const std::string& server, NwConnection& conn) {
  const std::string name = nwUpper(server);
  NWCONN_HANDLE handle = 0;
  QV_NW_CALL("NWCCOpenConnByName", NWCCOpenConnByName(0, name.c_str(), 2, 1, 0x8000, &handle));
  // The old connection is closed only after the new one is open, so a failed open raises and
  // leaves conn as it was.
  conn.close();
  conn.handle = handle;
  conn.open = true;
}

void nwVolumeList(AXO_Object& result, NWCONN_HANDLE conn) {
  AXO_List_New(result);
  // Tries all 256 volume numbers, because the ones in use may have gaps: volumes at 0, 1 and 5 are
  // all found.
  for (uint32_t number = 0; number <= 255; ++number) {
    char name[kNWMaxVolumeNameBytes + 1] = {};
    // A number without a volume is skipped, not an error.
    if (NWGetVolumeName(conn, static_cast<uint16_t>(number), name) != 0) continue;
    name[sizeof name - 1] = '\0';
    const std::string upper = nwUpper(name);
    // These two names are left out of the list. The comparison uses the upper-cased name, so their
    // spelling in the reply does not matter.
    if (upper.empty() || upper == "NSS_ADMIN" || upper == "_ADMIN") continue;
    AXO_List_Append(result, AXO_String_New(upper));
  }
}

std::string nwGetContextText(NWDSContextHandle ctx, int key, size_t bytes) {
  // One byte more than the client may fill, so the text is terminated even at full length.
  std::string value(bytes + 1, '\0');
  QV_NW_CALL("NWDSGetContext", NWDSGetContext(ctx, key, value.data()));
  // Cuts the string at the first NUL. Without it the value would keep the full buffer size, and a
  // comparison with a short tree name would fail.
  value.resize(::strnlen(value.data(), bytes));
  return value;
}

void nwSetTree(NWDSContextHandle ctx, const std::string& tree) {
  const std::string current = nwGetContextText(ctx, DCK_TREE_NAME, kNWMaxTreeNameBytes);
  // Sets the tree only when it differs; "acme" against a current "ACME" makes no call.
  if (!nwSameNoCase(current, tree)) QV_NW_CALL("NWDSSetContext", NWDSSetContext(ctx, DCK_TREE_NAME, tree.c_str()));
}

// ---- NetWare_DirectoryService -----------------------------------------------------------------

class RScan_NWDirectoryService final : public AXO_Type {
 public:
  RScan_NWDirectoryService() : AXO_Type(kRScanDirectoryServiceType) {}
  ~RScan_NWDirectoryService() override {
    if (m_context.open) NWDSFreeContext(m_context.handle);
    // Cleared because m_context is destroyed right after this body and would otherwise free the
    // handle a second time.
    m_context.open = false;
  }

  // Must succeed before the object is handed to a script, since the methods use the handle without
  // checking it.
  void create() {
    QV_NW_CALL("NWDSCreateContextHandle", NWDSCreateContextHandle(&m_context.handle));
    // Set before the flag calls, so the context is still freed when one of them raises.
    m_context.open = true;
    uint32_t flags = 0;
    QV_NW_CALL("NWDSGetContext", NWDSGetContext(m_context.handle, DCK_FLAGS, &flags));
    // Adds one bit to the flags just read and keeps the others: 2 becomes 6, and 6 stays 6.
    flags |= kNwTypelessNames;
    QV_NW_CALL("NWDSSetContext", NWDSSetContext(m_context.handle, DCK_FLAGS, &flags));
  }

  NWDSContextHandle context() const { return m_context.handle; }

  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override {
    const char* text = name.cString();
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(kNwServiceMethods)); ++i)
      if (std::strcmp(text, kNwServiceMethods[i]) == 0) return AXO_CallAdapter_NewBound(this, result, i, false);
    // Other names are not found.
    (void)depth;
    result = AXO_Object();
  }

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override {
    // None is the default answer, so methods that only act can simply return.
    AXO_Object_SetNone(result);
    const NWDSContextHandle ctx = m_context.handle;
    switch (method) {
      case 0: return nwSetTree(ctx, nwText(args, 0));
      case 1: {
        const std::string context = nwText(args, 0);
        QV_NW_CALL("NWDSSetContext", NWDSSetContext(ctx, DCK_NAME_CONTEXT, context.c_str()));
        return;
      }
      case 2: return listContainers(result, nwText(args, 0));
      case 3: return listObjects(result, nwText(args, 0));
      case 4: return;
      case 5: result = AXO_String_New(nwGetContextText(ctx, DCK_TREE_NAME, kNWMaxTreeNameBytes)); return;
      case 6: result = AXO_String_New(nwGetContextText(ctx, DCK_NAME_CONTEXT, kNWMaxDNBytes)); return;
      default: AXO_Type::callMethod(result, method, args, keywords);
    }
  }

 private:
  //! Appends the names of one reply.
  void readNames(AXO_Object& list, pBuf_T buffer, uint32_t& count) {
    count = 0;
    QV_NW_CALL("NWDSGetObjectCount", NWDSGetObjectCount(m_context.handle, buffer, &count));
    // No index is passed to the name call: the buffer holds the read position, so the names have
    // to be taken in order, after the count.
    for (uint32_t i = 0; i < count; ++i) {
      char name[kNWMaxDNBytes + 1] = {};
      uint32_t attributes = 0;
      QV_NW_CALL("NWDSGetObjectName", NWDSGetObjectName(m_context.handle, buffer, name, &attributes, nullptr));
      name[kNWMaxDNBytes] = '\0';
      AXO_List_Append(list, AXO_String_New(name));
    }
  }

  void listContainers(AXO_Object& result, const std::string& object) {
    NwBuffer reply;
    AXO_List_New(result);
    // The same constant starts and ends the paging: it asks for the first batch, the client
    // changes it while more remain, and the loop ends when it comes back.
    int32_t iteration = NO_MORE_ITERATIONS;
    do {
      const int32_t rc = NWDSListContainers(m_context.handle, object.c_str(), &iteration, reply.buffer);
      // Names from earlier batches stay in the result; if this is the first call, the script gets
      // an empty list.
      if (rc == kNwNoSuchEntry) return;
      if (rc != 0) nwNdsError("NWDSListContainers", rc, &object);
      uint32_t count = 0;
      readNames(result, reply.buffer, count);
    } while (iteration != NO_MORE_ITERATIONS);
  }

  // Pages like listContainers, but filters by class name with a wildcard for the object name. Its
  // errors carry no object.
  void listObjects(AXO_Object& result, const std::string& className) {
    NwBuffer reply;
    AXO_List_New(result);
    int32_t iteration = NO_MORE_ITERATIONS;
    do {
      const int32_t rc = NWDSListByClassAndName(m_context.handle, "", className.c_str(), "*", &iteration, reply.buffer);
      if (rc == kNwNoSuchEntry) return;
      if (rc != 0) nwNdsError("NWDSListByClassAndName", rc, nullptr);
      uint32_t count = 0;
      readNames(result, reply.buffer, count);
      // An empty reply also ends the listing, so the loop does not depend on the iteration value
      // alone.
      if (count == 0) return;
    } while (iteration != NO_MORE_ITERATIONS);
  }

  NwContext m_context;
};

// Checks the script's first argument by type name before the cast, because a script can pass an
// object of another type. The returned pointer owns nothing: it is usable only while the argument
// tuple keeps the object.
RScan_NWDirectoryService* nwServiceArgument(const AXO_Tuple& args, const char* refusal) {
  const AXO_Object value = nwItem(args, 0);
  if (value.isEmpty() || value->typeName() == nullptr || std::strcmp(value->typeName(), kRScanDirectoryServiceType) != 0)
    nwRuntimeError(refusal);
  return static_cast<RScan_NWDirectoryService*>(value.get());
}

// ---- NetWare_ServerConnection -----------------------------------------------------------------

class RScan_NWServerConnection final : public AXO_Type {
 public:
  // Starts without a connection. The script has to call open first, because the other methods pass
  // on m_conn.handle, which is 0 until then.
  RScan_NWServerConnection() : AXO_Type(kRScanServerConnectionType) {}

  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override {
    const char* text = name.cString();
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(kNwConnectionMethods)); ++i)
      if (std::strcmp(text, kNwConnectionMethods[i]) == 0) return AXO_CallAdapter_NewBound(this, result, i, false);
    // Other names are not found.
    (void)depth;
    result = AXO_Object();
  }

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override {
    AXO_Object_SetNone(result);
    switch (method) {
      case 0: return open(args);
      case 1: {
        char tree[kNWMaxTreeNameBytes + 1] = {};
        // Only a return value of 1 means that the server has a directory tree and that the buffer
        // holds its name.
        if (NWIsDSServer(m_conn.handle, tree) != 1) nwRuntimeError("Server does not support NDS");
        tree[kNWMaxTreeNameBytes] = '\0';
        result = AXO_String_New(nwStripPadding(tree));
        return;
      }
      case 2: {
        RScan_NWDirectoryService* ds = nwServiceArgument(args, "Must pass a DirectoryService object to the authenticate function");
        // Ties this connection to the identity in the service's context; both objects have to be
        // set up by then.
        QV_NW_CALL("NWDSAuthenticateConn", NWDSAuthenticateConn(ds->context(), m_conn.handle));
        return;
      }
      case 3: return nwVolumeList(result, m_conn.handle);
      case 4: {
        const std::string name = nwText(args, 0);
        QV_NW_CALL("NWSMLoadNLM", NWSMLoadNLM(m_conn.handle, name.c_str()));
        return;
      }
      case 5: {
        const std::string name = nwText(args, 0);
        QV_NW_CALL("NWSMUnloadNLM", NWSMUnloadNLM(m_conn.handle, name.c_str()));
        return;
      }
      case 6: return nlmInfo(result, nwText(args, 0));
      case 7: return listTrees(result, args);
      default: AXO_Type::callMethod(result, method, args, keywords);
    }
  }

 private:
  void open(const AXO_Tuple& args) {
    // With an argument the server is opened by name; without one the client's primary connection
    // is looked up and opened through its reference.
    if (args.size() > 0) return nwOpenByName(nwText(args, 0), m_conn);
    uint32_t ref = 0;
    QV_NW_CALL("NWCCGetPrimConnRef", NWCCGetPrimConnRef(&ref));
    NWCONN_HANDLE handle = 0;
    QV_NW_CALL("NWCCOpenConnByRef", NWCCOpenConnByRef(ref, 1, 0, &handle));
    m_conn.close();
    m_conn.handle = handle;
    m_conn.open = true;
  }

  // Walks the server's loaded modules in batches and looks for one file name, compared exactly and
  // with case. If none matches, the dictionary stays empty, which is how a script learns that the
  // module is not loaded.
  void nlmInfo(AXO_Object& result, const std::string& fileName) {
    AXO_Dictionary info;
    result = info.getObject();
    uint32_t start = 0;
    for (uint32_t batch = 0; batch < kNwMaxNlmBatches; ++batch) {
      NWFSE_NLM_LOADED_LIST list{};
      QV_NW_CALL("NWGetNLMLoadedList", NWGetNLMLoadedList(m_conn.handle, start, &list));
      // The client's count is limited to the batch size, so a larger number cannot lead the loop
      // past the end of NLMNums.
      const uint32_t inList = std::min<uint32_t>(list.NLMsInList, kNWMaxNLMBatch);
      for (uint32_t i = 0; i < inList; ++i) {
        char file[kNWMaxNLMNameBytes + 1] = {}, name[kNWMaxNLMNameBytes + 1] = {}, text[kNWMaxNLMNameBytes + 1] = {};
        NWFSE_NLM_INFO version{};
        QV_NW_CALL("NWGetNLMInfo", NWGetNLMInfo(m_conn.handle, list.NLMNums[i], file, name, text, &version));
        file[kNWMaxNLMNameBytes] = '\0';
        if (fileName == file) {
          // Major 4, minor 11 and revision 5 give "4.11.5".
          info.set("version", AXO_String_New(std::to_string(static_cast<int32_t>(version.majorVersion)) + "." +
                                             std::to_string(static_cast<int32_t>(version.minorVersion)) + "." +
                                             std::to_string(static_cast<int32_t>(version.revision))));
          break;
        }
      }
      start += inList;
      // A batch that is not full is the last one. If batches held 32, replies of 32, 32 and 10
      // would be read from 0, 32 and 64, and the third would end the walk. A total that is an
      // exact multiple costs one more call, which returns none.
      if (inList != static_cast<uint32_t>(kNWMaxNLMBatch)) return;
    }
  }

  // Returns one tree per call. The position travels in the script's dictionary under "_scanindex":
  // the first call passes none and starts at -1, and each answer carries the index for the next.
  // An empty answer means the end; passing it back would start the scan again, since it has no
  // index.
  void listTrees(AXO_Object& result, const AXO_Tuple& args) {
    RScan_NWDirectoryService* ds = nwServiceArgument(args, "Must pass a DirectoryService object to the list_trees function");
    AXO_Dictionary state(nwItem(args, 1));
    const AXO_Object position = state.get("_scanindex");
    int32_t index = position.isEmpty() ? -1 : static_cast<int32_t>(PyInt_SafeCast(position)->value());
    char tree[kNWMaxDrivePathBytes + 1] = {};
    const int32_t rc = NWDSScanForAvailableTrees(ds->context(), m_conn.handle, "*", &index, tree);
    AXO_Dictionary answer;
    result = answer.getObject();
    // Tested before the general error check, because the end of the scan is also a non-zero
    // status.
    if (rc == kNwNoMoreTrees) return;
    if (rc != 0) nwNdsError("NWDSScanForAvailableTrees", rc, nullptr);
    tree[kNWMaxDrivePathBytes] = '\0';
    answer.set("name", AXO_String_New(tree));
    answer.setInt("_scanindex", index);
  }

  NwConnection m_conn;
};

// Opens the server, points a fresh context at the server's own tree, authenticates the connection
// with it and only then lists the volumes. The context is declared after the connection, so it is
// freed first, also when a step raises.
void nwVolumesOf(AXO_Object& result, const std::string& server) {
  NwConnection conn;
  nwOpenByName(server, conn);
  NwContext ctx;
  QV_NW_CALL("NWDSCreateContextHandle", NWDSCreateContextHandle(&ctx.handle));
  ctx.open = true;
  char tree[kNWMaxTreeNameBytes + 1] = {};
  if (NWIsDSServer(conn.handle, tree) != 1)
    AXO_Raise(kRScanNetWareSource, __LINE__, "RuntimeError", "name", "Server $name does not support NDS",
              "Server %(name)s does not support NDS", {AXO_ErrorValue::ofText("name", server.c_str())});
  tree[kNWMaxTreeNameBytes] = '\0';
  nwSetTree(ctx.handle, nwStripPadding(tree));
  QV_NW_CALL("NWDSAuthenticateConn", NWDSAuthenticateConn(ctx.handle, conn.handle));
  nwVolumeList(result, conn.handle);
}

void nwDriveStatus(AXO_Object& result, const std::string& drive) {
  const char c = drive.empty() ? '\0' : drive[0];
  int number = 0;
  // Drives are numbered from 1, so "F:" and "f" both give 6. Only the first character counts, and
  // 0 is left to mean that it was not a letter, which also covers empty text.
  if (c >= 'A' && c <= 'Z') number = c - 'A' + 1;
  if (c >= 'a' && c <= 'z') number = c - 'a' + 1;
  if (number == 0) nwRuntimeError("Drive Must be in Range A-Z");
  char root[kNWMaxDrivePathBytes + 1] = {};
  uint16_t status = 0;
  NWCONN_HANDLE conn = 0;
  QV_NW_CALL("NWGetDriveStatus", NWGetDriveStatus(static_cast<uint16_t>(number), 1, &status, &conn, root, nullptr, nullptr));
  root[kNWMaxDrivePathBytes] = '\0';
  result = AXO_String_New(root);
}

}  // namespace

bool RScan_IsNetWareRoot(const std::string& root) {
  // The cheapest test comes first: a path without a colon, such as "/home", never reaches the
  // client, and the volume is looked up only when the client is present.
  return root.find(':') != std::string::npos && NWSim_ClientPresent() != 0 && NWSim_IsVolumeRoot(root.c_str()) != 0;
}

// Operand 1 names the call and further operands start at 2. An unknown name leaves result
// unchanged and raises nothing.
void RScan_NetWareCall(AXO_Object& result, const AXO_Tuple& args) {
  const std::string sub = nwText(args, 1);
  if (sub == "NWCallsInit") {
    // The client's presence first, as loading its library would tell; without it nothing else.
    AXO_Int_Set(result, NWSim_ClientPresent() != 0 && NWCallsInit(nullptr, nullptr) == 0 ? 1 : 0);
  } else if (sub == "Volumes") {
    nwVolumesOf(result, nwText(args, 2));
  } else if (sub == "DirectoryService") {
    auto* ds = new RScan_NWDirectoryService();
    AXO_Object holder(ds);  // frees the object when create() raises
    ds->create();
    result = holder;
  } else if (sub == "ServerConnection") {
    // No client call is made here; the connection comes with the script's own call to open.
    result = AXO_Object(new RScan_NWServerConnection());
  } else if (sub == "GetDriveStatus") {
    nwDriveStatus(result, nwText(args, 2));
  }
}
