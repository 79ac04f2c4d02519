// tests/nwsim/nwsim_test.cpp — the simulated NetWare client, call by call, over tests/nwsim/fixtures.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nwsim/nwsim.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"

namespace {

// Every test starts with one open connection to FS1, one context and that context authenticated.
// The counts expected below include them: a second connection makes 2, and one context remains
// after a test has freed its own.
class NWSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator keeps its state per process, so what an earlier test left behind has to go
    // before the fixture is loaded.
    NWSim_Reset();
    NWSim_SetFixtureFolder(QV_NWSIM_FIXTURES);
    ASSERT_EQ(NWCCOpenConnByName(0, "FS1", 2, 1, 0x8000, &conn), 0) << NWSim_LastError();
    ASSERT_EQ(NWDSCreateContextHandle(&ctx), 0);
    ASSERT_EQ(NWDSAuthenticateConn(ctx, conn), 0);
  }
  void TearDown() override {
    // This also drops the handles that a test leaves open, which several do.
    NWSim_Reset();
    NWSim_SetFixtureFolder("");
  }
  // Reads the flags first and adds one bit, so that the other flags keep their values.
  void setTypeless() {
    uint32_t flags = 0;
    ASSERT_EQ(NWDSGetContext(ctx, DCK_FLAGS, &flags), 0);
    flags |= DCV_TYPELESS_NAMES;
    ASSERT_EQ(NWDSSetContext(ctx, DCK_FLAGS, &flags), 0);
  }
  //! Every (attribute, value text) a read of `object` answers for `attrs`, over all its replies;
  //! the reply count in `replies`.
  int32_t readAll(const char* object, const std::vector<const char*>& attrs, std::vector<std::string>& out, int& replies) {
    pBuf_T request = nullptr;
    pBuf_T reply = nullptr;
    EXPECT_EQ(NWDSAllocBuf(4096, &request), 0);
    EXPECT_EQ(NWDSAllocBuf(4096, &reply), 0);
    EXPECT_EQ(NWDSInitBuf(ctx, DSV_READ, request), 0);
    for (const char* a : attrs) EXPECT_EQ(NWDSPutAttrName(ctx, request, a), 0);
    // This value means both "start a new read" and "no more replies". The first call replaces it
    // with a handle if more replies follow, and the last reply sets it back.
    int32_t iteration = NO_MORE_ITERATIONS;
    int32_t rc = 0;
    replies = 0;
    do {
      rc = NWDSRead(ctx, object, DS_ATTRIBUTE_VALUES, 0, request, &iteration, reply);
      // An error leaves the loop but not the function, so both buffers are still freed below.
      if (rc != 0) break;
      ++replies;
      uint32_t count = 0;
      EXPECT_EQ(NWDSGetAttrCount(ctx, reply, &count), 0);
      // The reply is read like a stream: the count, then for each attribute its name with the
      // number of values, then that many values. Skipping a step would leave the next call at the
      // wrong item.
      for (uint32_t i = 0; i < count; ++i) {
        char name[kNWMaxDNBytes];
        uint32_t values = 0, syntax = 0;
        EXPECT_EQ(NWDSGetAttrName(ctx, reply, name, &values, &syntax), 0);
        for (uint32_t v = 0; v < values; ++v) {
          // The bytes are read in place as an Object_ACL_T for that syntax, so the array needs the
          // alignment of a structure and not just that of char.
          alignas(8) char value[kNWMaxDNBytes];
          uint32_t size = 0;
          // Asking for the size does not move past the value; fetching it with NWDSGetAttrVal
          // does.
          EXPECT_EQ(NWDSComputeAttrValSize(ctx, reply, syntax, &size), 0);
          EXPECT_LE(size, sizeof value);
          EXPECT_EQ(NWDSGetAttrVal(ctx, reply, syntax, value), 0);
          std::string text;
          if (syntax == SYN_OBJECT_ACL) {
            const auto* acl = reinterpret_cast<const Object_ACL_T*>(value);
            text = std::string(acl->protectedAttrName) + "|" + acl->subjectName + "|" + std::to_string(acl->privileges);
          } else if (syntax == SYN_INTEGER) {
            int32_t n = 0;
            std::memcpy(&n, value, 4);
            text = std::to_string(n);
          } else {
            text = value;
          }
          // The values are appended to out, which is not cleared here; a caller that reuses the
          // vector clears it itself.
          out.push_back(std::string(name) + "=" + text);
        }
      }
    } while (iteration != NO_MORE_ITERATIONS);
    EXPECT_EQ(NWDSFreeBuf(request), 0);
    EXPECT_EQ(NWDSFreeBuf(reply), 0);
    return rc;
  }

  NWCONN_HANDLE conn = 0;
  NWDSContextHandle ctx = 0;
};

// 1. Connections and the server's directory identity.
TEST_F(NWSimTest, ConnectionsByServerName) {
  NWCONN_HANDLE other = 0;
  EXPECT_EQ(NWCCOpenConnByName(0, "NOSUCH", 2, 1, 0x8000, &other), SERVER_UNKNOWN);
  // A server is looked up as a file with its name and ".json" in the fixture folder, and the error
  // names that file.
  EXPECT_NE(std::string(NWSim_LastError()).find("NOSUCH.json: cannot be opened"), std::string::npos);
  // The name matches regardless of case, and a second connection to the same server gets a handle
  // of its own.
  EXPECT_EQ(NWCCOpenConnByName(0, "fs1", 2, 1, 0x8000, &other), 0);
  EXPECT_EQ(NWSim_OpenConnections(), 2);
  char tree[kNWMaxTreeNameBytes];
  EXPECT_EQ(NWIsDSServer(other, tree), 1);
  // This call returns the tree name padded with underscores; the context key and the tree scan
  // return it without them.
  EXPECT_STREQ(tree, "ACME_TREE_______");
  EXPECT_EQ(NWCCCloseConn(other), 0);
  EXPECT_EQ(NWCCCloseConn(other), INVALID_CONNECTION);
  // A closed handle gets the same 0 as a server without a directory, such as PLAIN below, and not
  // an error code.
  EXPECT_EQ(NWIsDSServer(other, tree), 0);
  NWCONN_HANDLE plain = 0;
  ASSERT_EQ(NWCCOpenConnByName(0, "PLAIN", 2, 1, 0x8000, &plain), 0);
  EXPECT_EQ(NWIsDSServer(plain, tree), 0);
  char dn[kNWMaxDNBytes];
  EXPECT_EQ(NWDSGetServerDN(ctx, conn, dn), 0);
  EXPECT_STREQ(dn, "CN=FS1.OU=SALES.O=ACME");  // typed until the context asks for typeless names
  // The flag takes effect at once on the existing context: the same call on the same connection
  // now leaves out the types.
  setTypeless();
  EXPECT_EQ(NWDSGetServerDN(ctx, conn, dn), 0);
  EXPECT_STREQ(dn, "FS1.SALES.ACME");
}

// 2. Context keys 1, 3 and 11; a context reaches a server by its tree name.
TEST_F(NWSimTest, ContextKeys) {
  uint32_t flags = 0;
  EXPECT_EQ(NWDSGetContext(ctx, DCK_FLAGS, &flags), 0);
  EXPECT_EQ(flags, kNWDefaultContextFlags);
  char text[kNWMaxDNBytes];
  EXPECT_EQ(NWDSGetContext(ctx, DCK_NAME_CONTEXT, text), 0);
  EXPECT_STREQ(text, "[Root]");
  EXPECT_EQ(NWDSSetContext(ctx, DCK_NAME_CONTEXT, "SALES.ACME"), 0);
  EXPECT_EQ(NWDSGetContext(ctx, DCK_NAME_CONTEXT, text), 0);
  EXPECT_STREQ(text, "SALES.ACME");
  // An unknown key and an unknown context give different codes, so a caller can tell which
  // argument was wrong.
  EXPECT_EQ(NWDSGetContext(ctx, 99, text), ERR_BAD_KEY);
  EXPECT_EQ(NWDSGetContext(12345, DCK_FLAGS, &flags), ERR_BAD_CONTEXT);

  NWDSContextHandle byTree = 0;
  ASSERT_EQ(NWDSCreateContextHandle(&byTree), 0);
  pBuf_T reply = nullptr;
  ASSERT_EQ(NWDSAllocBuf(4096, &reply), 0);
  int32_t iteration = NO_MORE_ITERATIONS;
  // With 1 in place of 0 before the request, all attributes are read and no request buffer is
  // needed. The new context has neither an authenticated connection nor a tree name, so there is
  // no server to ask.
  EXPECT_EQ(NWDSRead(byTree, "BOB.ACME", DS_ATTRIBUTE_VALUES, 1, nullptr, &iteration, reply), ERR_TRANSPORT_FAILURE);
  EXPECT_EQ(NWDSSetContext(byTree, DCK_TREE_NAME, "ACME_TREE"), 0);
  // The object exists but has no attributes, so this code shows that the tree name alone was
  // enough to reach the directory.
  EXPECT_EQ(NWDSRead(byTree, ".NOATTRS.ACME", DS_ATTRIBUTE_VALUES, 1, nullptr, &iteration, reply), ERR_NO_SUCH_ATTRIBUTE);
  EXPECT_EQ(NWDSGetContext(byTree, DCK_TREE_NAME, text), 0);
  EXPECT_STREQ(text, "ACME_TREE");
  EXPECT_EQ(NWDSFreeBuf(reply), 0);
  EXPECT_EQ(NWDSFreeContext(byTree), 0);
  EXPECT_EQ(NWDSFreeContext(byTree), ERR_BAD_CONTEXT);
  // Only the context made in SetUp is left.
  EXPECT_EQ(NWSim_OpenContexts(), 1);
}

// The workstation logged in to FS1: a new context starts in FS1's tree, and the tree scan finds
// that tree although the fixture lists none.
TEST_F(NWSimTest, TheTreeOfTheServerLoggedInTo) {
  char text[kNWMaxDNBytes];
  NWDSContextHandle fresh = 0;
  ASSERT_EQ(NWDSCreateContextHandle(&fresh), 0);
  EXPECT_EQ(NWDSGetContext(fresh, DCK_TREE_NAME, text), 0);
  // The other context's authenticated connection does not carry over: without a primary server a
  // new context has no tree name.
  EXPECT_STREQ(text, "");
  // The scan starts at -1 and each call moves the index on, so the second call finds the end.
  int32_t index = -1;
  char tree[kNWMaxTreeNameBytes + 1] = {};
  EXPECT_EQ(NWDSScanForAvailableTrees(fresh, conn, "*", &index, tree), 0);
  EXPECT_STREQ(tree, "ACME_TREE");
  EXPECT_EQ(NWDSScanForAvailableTrees(fresh, conn, "*", &index, tree), NO_MORE_TREES);
  // Starting again from -1 shows that the pattern excludes the tree, and not an index already at
  // the end.
  index = -1;
  EXPECT_EQ(NWDSScanForAvailableTrees(fresh, conn, "OTHER", &index, tree), NO_MORE_TREES);
  EXPECT_EQ(NWDSFreeContext(fresh), 0);

  NWSim_SetPrimaryServer("FS1");
  // The tree name is looked at in a context created after the primary server was set; the previous
  // one has already been freed.
  ASSERT_EQ(NWDSCreateContextHandle(&fresh), 0);
  EXPECT_EQ(NWDSGetContext(fresh, DCK_TREE_NAME, text), 0);
  EXPECT_STREQ(text, "ACME_TREE");
  // The tree's directory answers at once, as after choosing the tree.
  pBuf_T reply = nullptr;
  ASSERT_EQ(NWDSAllocBuf(4096, &reply), 0);
  int32_t iteration = NO_MORE_ITERATIONS;
  // No call sets a tree or authenticates this context, yet the object is reached: the answer is
  // about its attributes and not a transport failure.
  EXPECT_EQ(NWDSRead(fresh, ".NOATTRS.ACME", DS_ATTRIBUTE_VALUES, 1, nullptr, &iteration, reply), ERR_NO_SUCH_ATTRIBUTE);
  EXPECT_EQ(NWDSFreeBuf(reply), 0);
  EXPECT_EQ(NWDSFreeContext(fresh), 0);
  // A server without a directory gives no tree.
  NWSim_SetPrimaryServer("PLAIN");
  ASSERT_EQ(NWDSCreateContextHandle(&fresh), 0);
  EXPECT_EQ(NWDSGetContext(fresh, DCK_TREE_NAME, text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(NWDSFreeContext(fresh), 0);
  // Takes back the primary server set above, so that later tests start without one.
  NWSim_ResetWorkstation();
}

// 3. Canonical and abbreviated names against the name context "SALES.ACME", typeless.
TEST_F(NWSimTest, CanonicalizeAndAbbreviate) {
  setTypeless();
  ASSERT_EQ(NWDSSetContext(ctx, DCK_NAME_CONTEXT, "SALES.ACME"), 0);
  // Each row runs in two steps: in is canonicalised, then the canonical form, not in, is
  // abbreviated. A leading dot marks a full name, and a trailing dot drops one level of the
  // context, so "BOB." becomes "BOB.ACME". Names in brackets get no context; the known ones take
  // their fixed spelling and "[Odd]" stays as it is.
  struct Case {
    const char* in;
    const char* canonical;
    const char* abbreviated;
  } cases[] = {
      {"ADMIN", "ADMIN.SALES.ACME", "ADMIN"},
      {".ADMIN.SALES.ACME", "ADMIN.SALES.ACME", "ADMIN"},
      {"BOB.", "BOB.ACME", "BOB.ACME"},
      {"CN=ADMIN", "ADMIN.SALES.ACME", "ADMIN"},
      {"[root]", "[Root]", "[Root]"},
      {"[public]", "[Public]", "[Public]"},
      {"[Odd]", "[Odd]", "[Odd]"},
  };
  for (const Case& c : cases) {
    char out[kNWMaxDNBytes];
    EXPECT_EQ(NWDSCanonicalizeName(ctx, c.in, out), 0);
    EXPECT_STREQ(out, c.canonical) << c.in;
    EXPECT_EQ(NWDSAbbreviateName(ctx, c.canonical, out), 0);
    EXPECT_STREQ(out, c.abbreviated) << c.in;
  }
  // In place, as the scanner canonicalises the server's name.
  char inPlace[kNWMaxDNBytes] = "FS1";
  // Input and output are the same buffer, so the name has to be read completely before the result
  // is written.
  EXPECT_EQ(NWDSCanonicalizeName(ctx, inPlace, inPlace), 0);
  EXPECT_STREQ(inPlace, "FS1.SALES.ACME");
  // A name that does not fit the caller's 256 bytes: the overflow code, the buffer untouched.
  const std::string longName(300, 'x');
  // The eight extra bytes and the '#' filling make a write visible; the first byte shows that not
  // even the start of the name was copied.
  char out[kNWMaxDNBytes + 8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(NWDSCanonicalizeName(ctx, longName.c_str(), out), ERR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(out[0], '#');
}

// 4. Reads: values of several kinds, replies cut by the fixture's limit, the iteration handle.
TEST_F(NWSimTest, ReadIteratesOverSeveralReplies) {
  setTypeless();
  std::vector<std::string> got;
  int replies = 0;
  EXPECT_EQ(readAll("ADMIN.SALES.ACME", {"Object Class", "Telephone Number", "Login Grace Limit"}, got, replies), 0);
  // Attributes come in the order of the request. One that is split over several replies has its
  // name repeated in each, so readAll still labels every value.
  EXPECT_EQ(got, (std::vector<std::string>{"Object Class=User", "Object Class=Top", "Telephone Number=1",
                                           "Telephone Number=2", "Telephone Number=3", "Telephone Number=4",
                                           "Telephone Number=5", "Login Grace Limit=-6"}));
  // The 2 + 5 + 1 values fill four replies of two, so a reply may mix attributes: the last one
  // holds the fifth telephone number and the grace limit.
  EXPECT_EQ(replies, 4);  // at most 2 values per reply
  // The simulator closes the iteration itself after the last reply.
  EXPECT_EQ(NWSim_OpenIterations(), 0);
  got.clear();
  EXPECT_EQ(readAll("[Root]", {"ACL"}, got, replies), 0);
  // For an ACL entry the text is the protected attribute, the subject and the rights, joined by
  // '|'.
  EXPECT_EQ(got, (std::vector<std::string>{"ACL=[Entry Rights]|[Public]|1"}));
  got.clear();
  EXPECT_EQ(readAll("STAFF.SALES.ACME", {"Members"}, got, replies), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"Members=ADMIN.SALES.ACME", "Members=BOB.ACME"}));
  // An object without the requested attribute and an object that does not exist give different
  // codes.
  EXPECT_EQ(readAll("NOATTRS.ACME", {"Object Class"}, got, replies), ERR_NO_SUCH_ATTRIBUTE);
  EXPECT_EQ(readAll("NOBODY.ACME", {"Object Class"}, got, replies), ERR_NO_SUCH_ENTRY);
  // This covers the two failed reads above as well, because readAll frees its buffers on every
  // path.
  EXPECT_EQ(NWSim_OpenBuffers(), 0);
}

// 5. Buffer rules: sizes, operations, a request that outgrows its buffer, reading past the end.
TEST_F(NWSimTest, BufferRules) {
  pBuf_T b = nullptr;
  // Sizes 0 and 70000 are both outside the accepted range and give the same code as a lack of
  // memory.
  EXPECT_EQ(NWDSAllocBuf(0, &b), ERR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(NWDSAllocBuf(70000, &b), ERR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(NWDSAllocBuf(64, &b), 0);
  EXPECT_EQ(NWDSPutAttrName(ctx, b, "ACL"), ERR_BAD_VERB);  // not set up for an operation yet
  EXPECT_EQ(NWDSInitBuf(ctx, 7, b), ERR_BAD_VERB);
  ASSERT_EQ(NWDSInitBuf(ctx, DSV_READ, b), 0);
  int put = 0;
  while (NWDSPutAttrName(ctx, b, "Object Class") == 0) ++put;
  // A 64-byte buffer takes this name three times and refuses the fourth.
  EXPECT_EQ(put, 3);
  // Being full is a lasting state but does no damage: the same buffer serves as the request for
  // the reads below.
  EXPECT_EQ(NWDSPutAttrName(ctx, b, "Object Class"), ERR_BUFFER_FULL);
  pBuf_T reply = nullptr;
  ASSERT_EQ(NWDSAllocBuf(4096, &reply), 0);
  int32_t iteration = NO_MORE_ITERATIONS;
  ASSERT_EQ(NWDSRead(ctx, "BOB.ACME", DS_ATTRIBUTE_VALUES, 0, b, &iteration, reply), ERR_NO_SUCH_ENTRY);  // fault 1
  char name[kNWMaxDNBytes];
  uint32_t values = 0, syntax = 0;
  // The failed read left nothing in the reply, so it cannot be taken apart.
  EXPECT_EQ(NWDSGetAttrName(ctx, reply, name, &values, &syntax), ERR_BAD_VERB);
  ASSERT_EQ(NWDSRead(ctx, "ADMIN.SALES.ACME", DS_ATTRIBUTE_VALUES, 0, b, &iteration, reply), 0);
  ASSERT_EQ(NWDSGetAttrName(ctx, reply, name, &values, &syntax), 0);
  char value[kNWMaxDNBytes];
  // The refusal does not use up the value: both values of the attribute can still be read below.
  EXPECT_EQ(NWDSGetAttrVal(ctx, reply, SYN_INTEGER, value), ERR_BAD_VERB);  // the wrong syntax
  EXPECT_EQ(NWDSGetAttrVal(ctx, reply, syntax, value), 0);
  EXPECT_EQ(NWDSGetAttrVal(ctx, reply, syntax, value), 0);
  // The reply was cut at two values, both read by now, so there is neither a third value nor a
  // further attribute in it.
  EXPECT_EQ(NWDSGetAttrVal(ctx, reply, syntax, value), ERR_BUFFER_EMPTY);
  EXPECT_EQ(NWDSGetAttrName(ctx, reply, name, &values, &syntax), ERR_BUFFER_EMPTY);
  EXPECT_EQ(NWSim_OpenBuffers(), 2);
  EXPECT_EQ(NWSim_OpenIterations(), 1);  // the read stopped before its last reply
  EXPECT_EQ(NWDSFreeBuf(b), 0);
  // The freed handle is recognised and refused, not freed again.
  EXPECT_EQ(NWDSFreeBuf(b), ERR_INVALID_HANDLE);
  EXPECT_EQ(NWDSFreeBuf(reply), 0);
  EXPECT_EQ(NWSim_OpenBuffers(), 0);
}

// 6. Attribute definitions: one name, an unknown name, a schema name longer than 35 bytes.
TEST_F(NWSimTest, AttributeDefinitions) {
  // The two codes separate the stages: an unknown attribute fails in the read itself, while the
  // overlong name is read without error and fails only when its definition is fetched into the
  // caller's buffer. The lower-case "full name" shows that the case of the letters does not
  // matter.
  struct Case {
    const char* name;
    int32_t readResult;
    int32_t defResult;
    uint32_t syntax;
    uint32_t flags;
  } cases[] = {
      {"full name", 0, 0, SYN_CI_STRING, DS_SINGLE_VALUED_ATTR},
      {"Telephone Number", 0, 0, SYN_TEL_NUMBER, 0},
      {"Members", 0, 0, SYN_DIST_NAME, 0},
      {"No Such Attribute", ERR_NO_SUCH_ATTRIBUTE, 0, 0, 0},
      {"A Schema Name Of Thirty Six Bytes!!!", 0, ERR_INSUFFICIENT_BUFFER, 0, 0},
  };
  for (const Case& c : cases) {
    pBuf_T request = nullptr, reply = nullptr;
    ASSERT_EQ(NWDSAllocBuf(4096, &request), 0);
    ASSERT_EQ(NWDSAllocBuf(4096, &reply), 0);
    ASSERT_EQ(NWDSInitBuf(ctx, DSV_READ_ATTR_DEF, request), 0);
    ASSERT_EQ(NWDSPutAttrName(ctx, request, c.name), 0);
    int32_t iteration = NO_MORE_ITERATIONS;
    EXPECT_EQ(NWDSReadAttrDef(ctx, DS_ATTR_DEFS, 0, request, &iteration, reply), c.readResult) << c.name;
    // After a failed read there is no definition to take out of the reply.
    if (c.readResult == 0) {
      EXPECT_EQ(iteration, NO_MORE_ITERATIONS);
      uint32_t count = 0;
      EXPECT_EQ(NWDSGetAttrCount(ctx, reply, &count), 0);
      EXPECT_EQ(count, 1u);
      // The four bytes past the permitted size act as a guard: the check below finds the first of
      // them unchanged when the name is too long.
      char schemaName[kNWMaxSchemaNameBytes + 4];
      std::memset(schemaName, '#', sizeof schemaName);
      Attr_Info_T info{};
      EXPECT_EQ(NWDSGetAttrDef(ctx, reply, schemaName, &info), c.defResult) << c.name;
      if (c.defResult == 0) {
        EXPECT_EQ(info.attrSyntaxID, c.syntax) << c.name;
        EXPECT_EQ(info.attrFlags, c.flags) << c.name;
      } else {
        EXPECT_EQ(schemaName[kNWMaxSchemaNameBytes], '#');
      }
    }
    NWDSFreeBuf(request);
    NWDSFreeBuf(reply);
  }
}

// 7. Identifiers to names.
TEST_F(NWSimTest, MapIdToName) {
  setTypeless();
  char name[kNWMaxDNBytes];
  EXPECT_EQ(NWDSMapIDToName(ctx, conn, 101, name), 0);
  EXPECT_STREQ(name, "ADMIN.SALES.ACME");
  // The same identifier now gives a shorter name, because the result is abbreviated against the
  // context's name context.
  ASSERT_EQ(NWDSSetContext(ctx, DCK_NAME_CONTEXT, "SALES.ACME"), 0);
  EXPECT_EQ(NWDSMapIDToName(ctx, conn, 101, name), 0);
  EXPECT_STREQ(name, "ADMIN");
  EXPECT_EQ(NWDSMapIDToName(ctx, conn, 999, name), ERR_NO_SUCH_ENTRY);
  // Zero is not an object; it gets the same answer as an unused identifier.
  EXPECT_EQ(NWDSMapIDToName(ctx, conn, 0, name), ERR_NO_SUCH_ENTRY);
  // 777 was never opened, so the valid identifier does not help.
  EXPECT_EQ(NWDSMapIDToName(ctx, 777, 101, name), INVALID_CONNECTION);
}

// 8. Volumes: number, extended information, name spaces.
TEST_F(NWSimTest, Volumes) {
  // Starts at 99 because the expected volume number is 0, which an untouched variable could
  // otherwise imitate.
  uint16_t number = 99;
  EXPECT_EQ(NWGetVolumeNumber(conn, "sys", &number), 0);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(NWGetVolumeNumber(conn, "DOSVOL", &number), 0);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(NWGetVolumeNumber(conn, "NONE", &number), VOLUME_DOES_NOT_EXIST);
  EXPECT_EQ(NWGetVolumeNumber(conn, "BROKEN", &number), 0x88FF);  // the fixture's fault
  NWVolExtendedInfo info{};
  EXPECT_EQ(NWGetExtendedVolumeInfo(conn, 0, &info), 0);
  EXPECT_EQ(info.volType, 2u);
  EXPECT_EQ(info.statusFlag, 5u);
  EXPECT_EQ(info.sectorSize, 512u);
  EXPECT_EQ(info.sectorsPerCluster, 8u);
  // The largest 32-bit value passes through without being clipped or turned negative.
  EXPECT_EQ(info.volSizeInClusters, 4294967295u);
  EXPECT_EQ(info.freedClusters, 7u);
  EXPECT_EQ(info.migratedSectors, 9u);
  EXPECT_EQ(info.clustersUsedByExtendedDirectories, 11u);
  EXPECT_EQ(info.compressedSectors, 0u);
  EXPECT_EQ(NWGetExtendedVolumeInfo(conn, 7, &info), VOLUME_DOES_NOT_EXIST);
  uint8_t list[32];
  uint8_t count = 0;
  EXPECT_EQ(NWGetNSLoadedList(conn, 0, 32, list, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0], 0);
  EXPECT_EQ(list[1], 4);
  // The list has room for one entry but the volume has two name spaces; the call fails and does
  // not return a shortened list.
  EXPECT_EQ(NWGetNSLoadedList(conn, 0, 1, list, &count), INVALID_PARAMETER);
  EXPECT_EQ(NWGetNSLoadedList(conn, 3, 32, list, &count), 0);
  // Volume 3 is DOSVOL, which has a single name space; the directory handle test relies on its
  // lack of long names.
  EXPECT_EQ(count, 1);
}

// 9. Directory handles: the limit, name spaces, DOS names.
TEST_F(NWSimTest, DirectoryHandles) {
  NWDIR_HANDLE root = 0, sub = 0, third = 0, fourth = 0;
  // With handle 0 the path starts with a volume; with an open handle it is relative to that
  // folder, as in the next call.
  ASSERT_EQ(NWAllocTempNSDirHandle2(conn, 0, "SYS:", NW_NS_LONG, &root, NW_NS_LONG), 0);
  ASSERT_EQ(NWAllocTempNSDirHandle2(conn, root, "Long Folder Name", NW_NS_LONG, &sub, NW_NS_LONG), 0);
  // In the long name space the folder answers only to its long name. The failed call uses up no
  // handle, so the next one still fits within the limit.
  EXPECT_EQ(NWAllocTempNSDirHandle2(conn, root, "LONGFOLD", NW_NS_LONG, &third, NW_NS_LONG), INVALID_PATH);
  ASSERT_EQ(NWAllocTempNSDirHandle2(conn, 0, "SYS:/Long Folder Name", NW_NS_LONG, &third, NW_NS_LONG), 0);
  // The fixture allows three handles at once, and root, sub and third hold them.
  EXPECT_EQ(NWAllocTempNSDirHandle2(conn, 0, "SYS:", NW_NS_LONG, &fourth, NW_NS_LONG), NO_MORE_DIRECTORY_HANDLES);
  EXPECT_EQ(NWSim_OpenDirHandles(), 3);
  // Besides testing the release, this makes room for the handle on DOSVOL below, which would
  // otherwise meet the limit.
  EXPECT_EQ(NWDeallocateDirectoryHandle(conn, third), 0);
  EXPECT_EQ(NWDeallocateDirectoryHandle(conn, third), BAD_DIRECTORY_HANDLE);
  // A volume without long names: 0x89BF for name space 4, DOS names with 0.
  EXPECT_EQ(NWAllocTempNSDirHandle2(conn, 0, "DOSVOL:", NW_NS_LONG, &fourth, NW_NS_LONG), INVALID_NAME_SPACE);
  ASSERT_EQ(NWAllocTempNSDirHandle2(conn, 0, "DOSVOL:", NW_NS_DOS, &fourth, NW_NS_DOS), 0);
  SEARCH_SEQUENCE seq{0, 0, 0xFFFFFFFFu};
  NW_ENTRY_INFO entry{};
  ASSERT_EQ(NWScanNSEntryInfo(conn, fourth, NW_NS_DOS, 0x16, &seq, "*", 0xFFF, &entry), 0);
  // The name is taken by its length, without relying on a terminator.
  EXPECT_EQ(std::string(entry.entryName, entry.nameLength), "SHORT");
  // The sequence remembers the position, so the same call again goes past the only folder and
  // reports the end.
  EXPECT_EQ(NWScanNSEntryInfo(conn, fourth, NW_NS_DOS, 0x16, &seq, "*", 0xFFF, &entry), NO_FILES_FOUND);
  // Closing the connection ends its handles.
  EXPECT_EQ(NWCCCloseConn(conn), 0);
  // No handle was released one by one, so the closed connection must have taken them along.
  EXPECT_EQ(NWSim_OpenDirHandles(), 0);
}

// 10. Entry enumeration: files with hidden and system ones, folders, the end, the stamps.
TEST_F(NWSimTest, ScanEntries) {
  NWDIR_HANDLE root = 0;
  ASSERT_EQ(NWAllocTempNSDirHandle2(conn, 0, "SYS:", NW_NS_LONG, &root, NW_NS_LONG), 0);
  // Runs a complete scan from a fresh sequence and returns the names; end receives the code that
  // stopped it, either the normal end or an error.
  auto list = [&](uint16_t attrs, uint8_t ns, int32_t& end) {
    std::vector<std::string> names;
    SEARCH_SEQUENCE seq{0, 0, 0xFFFFFFFFu};
    NW_ENTRY_INFO entry{};
    while ((end = NWScanNSEntryInfo(conn, root, ns, attrs, &seq, "*", 0xFFF, &entry)) == 0) {
      names.emplace_back(entry.entryName, entry.nameLength);
    }
    return names;
  };
  int32_t end = 0;
  // The entry with a 300-byte name stops the listing with the overflow code.
  EXPECT_EQ(list(0x06, NW_NS_LONG, end), (std::vector<std::string>{"readme.txt", "hidden.sys", "system.sys"}));
  EXPECT_EQ(end, ERR_INSUFFICIENT_BUFFER);
  // The attribute bits widen the search: 0x02 adds hidden and 0x04 system files. With 0x10 folders
  // are listed instead, so 0x16 finds "Secret" as well, which the plain 0x10 below leaves out.
  EXPECT_EQ(list(0x00, NW_NS_LONG, end), (std::vector<std::string>{"readme.txt"}));
  EXPECT_EQ(list(0x16, NW_NS_LONG, end), (std::vector<std::string>{"Long Folder Name", "Secret"}));
  EXPECT_EQ(end, NO_FILES_FOUND);
  // The same folder appears under its DOS name when the scan asks for that name space.
  EXPECT_EQ(list(0x10, NW_NS_DOS, end), (std::vector<std::string>{"LONGFOLD"}));

  SEARCH_SEQUENCE seq{0, 0, 0xFFFFFFFFu};
  NW_ENTRY_INFO e{};
  // The first entry of this listing is readme.txt, so the values below are those of that file.
  ASSERT_EQ(NWScanNSEntryInfo(conn, root, NW_NS_LONG, 0x06, &seq, "*", 0xFFF, &e), 0);
  EXPECT_EQ(e.dataStreamSize, 123u);
  EXPECT_EQ(e.spaceAlloc, 4096u);
  EXPECT_EQ(e.attributes, 32u);
  EXPECT_EQ(e.creatorID, 101u);
  EXPECT_EQ(e.modifierID, 102u);
  EXPECT_EQ(e.archiverID, 103u);
  EXPECT_EQ(e.inheritedRightsMask, 511);
  EXPECT_EQ(e.NSCreator, 4u);
  EXPECT_EQ(e.modifyDateAndTime, 1234u);  // a raw packed value passes unchanged
  NW_DATE date{};
  NW_TIME time{};
  NWUnpackDateTime(e.creationDateAndTime, &date, &time);
  EXPECT_EQ(date.year, 2019);
  EXPECT_EQ(date.month, 12);
  EXPECT_EQ(date.day, 31);
  EXPECT_EQ(time.hours, 23);
  EXPECT_EQ(time.minutes, 59);
  // DOS time counts in steps of two seconds, so an even number like 58 survives the packing
  // unchanged.
  EXPECT_EQ(time.seconds, 58);
  // The access stamp is a date without a time and is unpacked by the function for dates alone.
  NWUnpackDate(e.lastAccessDate, &date);
  EXPECT_EQ(date.year, 2021);
  EXPECT_EQ(date.month, 6);
  EXPECT_EQ(date.day, 15);
  // A pattern other than "*" is refused here and not ignored, so a caller cannot mistake the full
  // list for a filtered one.
  EXPECT_EQ(NWScanNSEntryInfo(conn, root, NW_NS_LONG, 0x06, &seq, "*.txt", 0xFFF, &e), INVALID_PARAMETER);
  EXPECT_EQ(NWScanNSEntryInfo(conn, 200, NW_NS_LONG, 0x06, &seq, "*", 0xFFF, &e), BAD_DIRECTORY_HANDLE);
}

// 11. Trustees come 20 to a record; space limits as the fixture gives them.
TEST_F(NWSimTest, TrusteesAndLimits) {
  NWDIR_HANDLE root = 0, sub = 0;
  ASSERT_EQ(NWAllocTempNSDirHandle2(conn, 0, "SYS:", NW_NS_LONG, &root, NW_NS_LONG), 0);
  ASSERT_EQ(NWAllocTempNSDirHandle2(conn, root, "Long Folder Name", NW_NS_LONG, &sub, NW_NS_LONG), 0);
  uint32_t iteration = 0;
  uint16_t count = 0;
  NWET_INFO record{};
  std::vector<int> counts;
  std::vector<uint32_t> ids;
  int32_t rc = 0;
  // The iteration starts at 0 and moves on by itself. INVALID_PATH is the normal end of this scan,
  // not a fault.
  while ((rc = NWIntScanForTrustees(conn, root, nullptr, &iteration, &count, &record, 0)) == 0) {
    counts.push_back(count);
    // A record has a fixed number of places, and those not in use have the identifier 0.
    for (const TRUSTEE_INFO& t : record.trusteeList) if (t.objectID != 0) ids.push_back(t.objectID);
  }
  EXPECT_EQ(rc, INVALID_PATH);
  EXPECT_EQ(counts, (std::vector<int>{20, 5}));
  // The 25 trustees come as 20 and 5. Since record is reused, the total is right only if the
  // second call clears the 15 places left over from the first.
  ASSERT_EQ(ids.size(), 25u);
  EXPECT_EQ(ids.front(), 5000u);
  EXPECT_EQ(ids.back(), 5024u);
  iteration = 0;
  // A folder without trustees reports the end at the first call; the iteration was set back to 0
  // for it.
  EXPECT_EQ(NWIntScanForTrustees(conn, sub, nullptr, &iteration, &count, &record, 0), INVALID_PATH);

  NW_LIMIT_LIST limits{};
  ASSERT_EQ(NWGetDirSpaceLimitList2(conn, root, &limits), 0);
  ASSERT_EQ(limits.numEntries, 1);
  EXPECT_EQ(limits.list[0].max, 0x7FFFFFFEu);
  EXPECT_EQ(limits.list[0].current, 5u);
  ASSERT_EQ(NWGetDirSpaceLimitList2(conn, sub, &limits), 0);
  // No limit is a success with zero entries. The structure still held the one entry of the root,
  // so the count has to be rewritten.
  EXPECT_EQ(limits.numEntries, 0);
}

// 12. A fault with a count fires that often, then the call answers normally.
TEST_F(NWSimTest, FaultsFireAsOftenAsTheFixtureSays) {
  std::vector<std::string> got;
  int replies = 0;
  EXPECT_EQ(readAll("BOB.ACME", {"Object Class"}, got, replies), ERR_NO_SUCH_ENTRY);
  // The fault applies to the object, however its name is written: lower case and the leading dot
  // make no difference.
  EXPECT_EQ(readAll(".bob.acme", {"Object Class"}, got, replies), ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(readAll("BOB.ACME", {"Object Class"}, got, replies), 0);
  // The vector was never cleared, so the single value also shows that the two failed reads added
  // nothing.
  EXPECT_EQ(got, (std::vector<std::string>{"Object Class=User"}));
  EXPECT_EQ(NWSim_FaultHits("NWDSRead"), 2);
  // Calls that end in a fault are counted too: two faults and one normal answer make 3.
  EXPECT_EQ(NWSim_CallCount("NWDSRead"), 3);
}

// 13. DOS unpacking agrees with Python's zipfile, which reads the same packing from a zip header.
TEST_F(NWSimTest, DosUnpackingMatchesPython) {
  // The upper 16 bits are the date, the lower ones the time. In 0x52A3BDDD the date 0x52A3 splits
  // into 41, 5 and 3, which is 2021-05-03, and the time 0xBDDD into 23, 46 and 29, which is
  // 23:46:58 because seconds are halved. The first and third values are the two ends of the range,
  // in 1980 and 2107; the last has day 0, which is passed on as it is.
  const uint32_t stamps[] = {0x00210000u, 0x52A3BDDDu, 0xFF9FBF7Du, 0x4E5B8421u, 0x21000001u};
  // The script builds a zip archive in memory around each stamp, with one entry named "a", and
  // lets zipfile unpack the date and time.
  std::string script =
      "import io,struct,zipfile\n"
      "for v in [" ;
  for (uint32_t v : stamps) script += std::to_string(v) + ",";
  script +=
      "]:\n"
      "  t=v&0xFFFF; d=v>>16\n"
      "  hdr=struct.pack('<4s5H3I2H',b'PK\\x03\\x04',20,0,0,t,d,0,0,0,1,0)+b'a'\n"
      "  cd=struct.pack('<4s6H3I5H2I',b'PK\\x01\\x02',20,20,0,0,t,d,0,0,0,1,0,0,0,0,0,0)+b'a'\n"
      "  end=struct.pack('<4s4H2IH',b'PK\\x05\\x06',0,0,1,1,len(cd),len(hdr),0)\n"
      "  z=zipfile.ZipFile(io.BytesIO(hdr+cd+end))\n"
      "  print('%d %d %d %d %d %d' % z.infolist()[0].date_time)\n";
  // A folder of its own: the three editions run this test at the same time.
  qvtest::TempDir dir;
  const std::string path = dir.file("nwsim_dos.py");
  // The script is run from a file, so its quotes and backslashes need no escaping for the shell.
  // The temporary stream closes at the end of this statement, before Python starts.
  std::ofstream(path) << script;
  const std::string expected = qvtest::runOracle(std::string(QV_PYTHON) + " " + path);
  std::string got;
  for (uint32_t v : stamps) {
    NW_DATE d{};
    NW_TIME t{};
    NWUnpackDateTime(v, &d, &t);
    // The line has the same six numbers and spacing as Python's print, so the two outputs can be
    // compared as a whole.
    got += std::to_string(d.year) + " " + std::to_string(d.month) + " " + std::to_string(d.day) + " " +
           std::to_string(t.hours) + " " + std::to_string(t.minutes) + " " + std::to_string(t.seconds) + "\n";
    NW_DATE only{};
    // The function for dates alone gets just the upper half and has to agree with the combined
    // one.
    NWUnpackDate(static_cast<uint16_t>(v >> 16), &only);
    EXPECT_EQ(only.year, d.year);
    EXPECT_EQ(only.day, d.day);
  }
  EXPECT_EQ(got, expected);
}

// 14. A malformed fixture is refused with its file and the JSON path of the problem.
TEST(NWSimFixtureCheck, MalformedFixturesNameFileAndPath) {
  // Each error begins with the place of the problem: "$" is the whole document, a dot leads to a
  // member and [0] is the first element of a list. A missing or unknown key is reported at the
  // object that should hold it or does hold it.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{", "$: not valid JSON"},
      {"{\"server\": {\"name\": \"X\"}, \"extra\": 1}", "$: unknown key \"extra\""},
      {"{}", "$: missing \"server\""},
      {"{\"server\": {\"name\": 7}}", "$.server.name: expected a string"},
      {"{\"server\": {\"name\": \"X\", \"tree\": \"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456\"}}", "$.server.tree: longer than 32 characters"},
      {"{\"server\": {\"name\": \"X\"}, \"objects\": [{\"name\": \"A\", \"id\": -1}]}", "$.objects[0].id: out of range 0..4294967295"},
      {"{\"server\": {\"name\": \"X\"}, \"objects\": [{\"name\": \"A\", \"extras\": {\"Nope\": [1]}}]}", "$.objects[0].extras.Nope: not in the schema"},
      {"{\"server\": {\"name\": \"X\"}, \"objects\": [{\"name\": \"A\", \"ACL\": [{\"attribute\": \"x\", \"subject\": \"y\"}]}]}", "$.objects[0].ACL[0]: missing \"rights\""},
      {"{\"server\": {\"name\": \"X\"}, \"volumes\": [{\"name\": \"V\", \"root\": {\"entries\": [{\"name\": \"f\", \"created\": \"2020-13-01T00:00:00\"}]}}]}", "$.volumes[0].root.entries[0].created: expected \"YYYY-MM-DDTHH:MM:SS\" (1980..2107)"},
      {"{\"server\": {\"name\": \"X\"}, \"volumes\": [{\"name\": \"V\", \"info\": {\"volTyp\": 1}}]}", "$.volumes[0].info: unknown key \"volTyp\""},
      {"{\"server\": {\"name\": \"X\"}, \"volumes\": [{\"name\": \"V\", \"mapped\": \"mnt/v\"}]}", "$.volumes[0].mapped: expected an absolute folder"},
      {"{\"server\": {\"name\": \"X\"}, \"volumes\": [{\"name\": \"V\", \"mapped\": 1}]}", "$.volumes[0].mapped: expected a string"},
      {"{\"server\": {\"name\": \"X\"}, \"volumes\": [{\"name\": \"V\", \"root\": {\"entries\": [{\"name\": \"f\", \"irf\": 65536}]}}]}", "$.volumes[0].root.entries[0].irf: out of range 0..65535"},
      {"{\"server\": {\"name\": \"X\"}, \"faults\": [{\"call\": \"NWDSRead\", \"result\": -601, \"times\": 0}]}", "$.faults[0].times: out of range 1..2147483647"},
      {"{\"server\": {\"name\": \"X\"}, \"limits\": {\"dirHandles\": 256}}", "$.limits.dirHandles: out of range 1..255"},
  };
  qvtest::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file("X.json");
    // Every case overwrites the same file, which opening the stream empties first.
    std::ofstream(path) << c.body;
    // A malformed fixture gives the same code as a server without one; the text of the last error
    // tells them apart.
    EXPECT_EQ(NWSim_CheckFixture(path.c_str()), SERVER_UNKNOWN) << c.body;
    EXPECT_EQ(std::string(NWSim_LastError()), path + ": " + c.error) << c.body;
  }
  const char kText[] = "{\"server\": {\"name\": \"X\"}, \"limits\": []}";
  // The size leaves out the terminating zero, which is not part of the JSON. Text without a file
  // is reported under the label "<text>".
  EXPECT_EQ(NWSim_CheckFixtureText(kText, sizeof kText - 1), SERVER_UNKNOWN);
  EXPECT_STREQ(NWSim_LastError(), "<text>: $.limits: expected an object");
  std::ofstream(dir.file("X.json")) << "{\"server\": {\"name\": \"X\"}}";
  // A server with nothing but a name is a complete fixture.
  EXPECT_EQ(NWSim_CheckFixture(dir.file("X.json").c_str()), 0);
  // The client refuses a server whose fixture is malformed, with the reason kept.
  NWSim_Reset();
  std::ofstream(dir.file("BAD.json")) << "{\"server\": {\"name\": \"BAD\", \"auth\": \"x\"}}";
  NWSim_SetFixtureFolder(dir.path().c_str());
  NWCONN_HANDLE conn = 0;
  EXPECT_EQ(NWCCOpenConnByName(0, "BAD", 2, 1, 0x8000, &conn), SERVER_UNKNOWN);
  EXPECT_EQ(std::string(NWSim_LastError()), dir.file("BAD.json") + ": $.server.auth: expected an integer");
  EXPECT_EQ(NWCCOpenConnByName(0, "../BAD", 2, 1, 0x8000, &conn), SERVER_UNKNOWN);
  // This test does not use the NWSimTest fixture, so it cleans up itself; the folder set above
  // goes away with dir.
  NWSim_SetFixtureFolder("");
  NWSim_Reset();
}

}  // namespace
