// tests/netkit/nk_flat_test.cpp — the flat interface: value kinds, text answers, refused reads,
// written-back event values, the line buffer, and the daemon's accept flag on a real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "netkit/nk_ipdaemon.h"
#include "netkit/nk_ipport.h"
#include "netkit/nk_mock.h"
#include "netkit/nk_transport.h"

namespace {

// Drives components through calls that select a property, method or event by id and carry values
// as integers or pointers. A refused read leaves its ResultKind in the length argument while a
// refused set or call returns it, and code() gives the int that both are compared with. The mock
// and an unconnected port component cover the value kinds, LineBuffer is tested alone, and the
// last test connects a real client to a daemon whose sink refuses it.
int code(netkit::ResultKind k) { return static_cast<int>(k); }

TEST(NetkitFlat, ValueKindsRoundTripThroughTheMock) {
  netkit::Handle h = IPDaemonMock_Create(nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  // Integer: the value itself; indexed values are kept per index.
  EXPECT_EQ(IPDaemonMock_Set(h, IPDaemon_Ids::kMaxLineLength, 4, 77, 0), 0);
  EXPECT_EQ(IPDaemonMock_Get(h, IPDaemon_Ids::kMaxLineLength, 4, nullptr), 77);
  // An integer that was never set reads as 0, unlike never-set text further down, which is refused
  // with noData.
  EXPECT_EQ(IPDaemonMock_Get(h, IPDaemon_Ids::kMaxLineLength, 5, nullptr), 0);
  // Text: zero-terminated; bytes: pointer and length, zero bytes kept.
  EXPECT_EQ(IPDaemonMock_Set(h, IPDaemon_Ids::kLocalHost, 0, reinterpret_cast<intptr_t>("here"), 0), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(IPDaemonMock_Get(h, IPDaemon_Ids::kLocalHost, 0, nullptr)), "here");
  // The length 3 has to be passed, since a terminator search would stop after the "a". The
  // comparison string below is built with a length for the same reason.
  EXPECT_EQ(IPDaemonMock_Set(h, IPDaemon_Ids::kDefaultEOL, 0, reinterpret_cast<intptr_t>("a\0b"), 3), 0);
  int length = 0;
  const char* eol = reinterpret_cast<const char*>(IPDaemonMock_Get(h, IPDaemon_Ids::kDefaultEOL, 0, &length));
  ASSERT_NE(eol, nullptr);
  EXPECT_EQ(std::string(eol, static_cast<size_t>(length)), std::string("a\0b", 3));
  // Refused: unknown id, write-only, never-set text: null (0) with the code in the length.
  length = 0;
  EXPECT_EQ(IPDaemonMock_Get(h, 999, 0, &length), 0);
  EXPECT_EQ(length, code(netkit::ResultKind::unknownProperty));
  EXPECT_EQ(IPDaemonMock_Get(h, IPDaemon_Ids::kDataToSend, 1, &length), 0);
  EXPECT_EQ(length, code(netkit::ResultKind::writeOnlyProperty));
  // The refusal is kept in the component too, so it can still be asked for after the call.
  EXPECT_EQ(IPDaemonMock_GetLastErrorCode(h), code(netkit::ResultKind::writeOnlyProperty));
  EXPECT_EQ(IPDaemonMock_Get(h, IPDaemon_Ids::kRemoteHost, 3, &length), 0);
  EXPECT_EQ(length, code(netkit::ResultKind::noData));
  // Read-only set, negative byte length, wrong argument count.
  EXPECT_EQ(IPDaemonMock_Set(h, IPDaemon_Ids::kConnectionCount, 0, 1, 0), code(netkit::ResultKind::readOnlyProperty));
  EXPECT_EQ(IPDaemonMock_Set(h, IPDaemon_Ids::kDefaultEOL, 0, reinterpret_cast<intptr_t>("x"), -1),
            code(netkit::ResultKind::lengthBeyondData));
  void* values[3] = {};
  int lengths[3] = {};
  EXPECT_EQ(IPDaemonMock_Do(h, IPDaemon_Ids::kSend, 1, values, lengths), code(netkit::ResultKind::badArgumentCount));
  EXPECT_STRNE(IPDaemonMock_GetLastError(h), "");
  IPDaemonMock_Destroy(h);
}

TEST(NetkitFlat, TextAnswersAndInt64NeverNull) {
  netkit::Handle h = IPPortS_Create(nullptr, nullptr);
  // The array has one slot more than the count: with one argument, the text answer comes back in
  // values[1].
  void* values[2] = {const_cast<char*>("SSLCAFile=/tmp/ca.pem"), nullptr};
  int lengths[2] = {0, 0};
  EXPECT_EQ(IPPortS_Do(h, IPPortS_Ids::kConfig, 1, values, lengths), 0);
  ASSERT_NE(values[1], nullptr);
  EXPECT_STREQ(static_cast<const char*>(values[1]), "/tmp/ca.pem");
  void* unknown[2] = {const_cast<char*>("NoSuchSetting"), nullptr};
  EXPECT_EQ(IPPortS_Do(h, IPPortS_Ids::kConfig, 1, unknown, lengths), code(netkit::ResultKind::badConfig));
  // A refused setting still answers an empty string rather than null, so the caller may read the
  // slot without a check.
  EXPECT_STREQ(static_cast<const char*>(unknown[1]), "");
  // With no arguments the answer slot is values[0]. GetLine has no text to give without a
  // connection, so the slot stays null.
  void* line[1] = {nullptr};
  EXPECT_EQ(IPPortS_Do(h, IPPortS_Ids::kGetLine, 0, line, lengths), code(netkit::ResultKind::notConnected));
  EXPECT_EQ(line[0], nullptr);
  IPPortS_Destroy(h);

  // An int64 property answers an address even for a refused read.
  static const netkit::PropertyInfo kProps[] = {{1, "Big", netkit::ValueKind::int64, false, false, true}};
  static const netkit::ComponentDescription kDesc = {"Big", nullptr, 0, kProps, 1, 0};
  netkit::MockComponent big(kDesc, nullptr, nullptr);
  // An int64 travels by address in both directions. 2 to the power of 40 does not fit in 32 bits,
  // so it could not pass as a plain int.
  int64_t v = int64_t{1} << 40;
  EXPECT_EQ(big.recordSet(1, 0, reinterpret_cast<intptr_t>(&v), 0), 0);
  int len = 0;
  intptr_t at = big.recordGet(1, 0, &len);
  ASSERT_NE(at, 0);
  EXPECT_EQ(*reinterpret_cast<const int64_t*>(at), 0);  // write-only: refused, but an address of 0
  EXPECT_EQ(len, code(netkit::ResultKind::writeOnlyProperty));
}

// One table row: the settings, the bytes appended, and what must come out, including the bytes
// still buffered once no further line can be taken.
struct LineCase {
  std::string eol;
  size_t maxLine;
  std::string input;
  std::vector<std::string> lines;
  // True where the length limit cut the piece, false where a line end closed it.
  std::vector<bool> overlong;
  std::string rest;
};

TEST(NetkitFlat, LineBufferTable) {
  // With a limit of 4, "abcdefgh\r\n" gives "abcd" marked as cut and then "efgh" closed by its
  // line end, while "abcd\r\n" fits exactly and is not marked. Under CR LF a bare LF also ends a
  // line, but under LF a CR stays in the text. With an empty line end only the limit cuts, so "g"
  // remains.
  const LineCase cases[] = {
      {"\r\n", 100, "one\r\ntwo\r\nthr", {"one", "two"}, {false, false}, "thr"},
      {"\r\n", 100, "bare\nlf\r\n", {"bare", "lf"}, {false, false}, ""},
      {"\n", 100, "a\r\nb\n", {"a\r", "b"}, {false, false}, ""},
      {"||", 100, "x||y|", {"x"}, {false}, "y|"},
      {"\r\n", 4, "abcdefgh\r\n", {"abcd", "efgh"}, {true, false}, ""},
      {"\r\n", 4, "abcd\r\n", {"abcd"}, {false}, ""},
      {"", 3, "abcdefg", {"abc", "def"}, {true, true}, "g"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.input);
    netkit::LineBuffer b;
    b.append(c.input.data(), c.input.size());
    std::vector<std::string> lines;
    std::vector<bool> overlong;
    std::string line;
    bool o = false;
    while (b.takeLine(c.eol, c.maxLine, line, &o)) {
      lines.push_back(line);
      overlong.push_back(o);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(overlong, c.overlong);
    EXPECT_EQ(std::string(b.data(), b.size()), c.rest);
  }
}

// The counters are atomic, so they stay correct if events arrive on another thread than the
// test's.
struct AcceptLog {
  std::atomic<int> requests{0};
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};
};

int refusingSink(void* owner, int event, int count, void** values, int*) {
  auto* log = static_cast<AcceptLog*>(owner);
  if (event == IPDaemon_Ids::kEventConnectionRequest) {
    ++log->requests;
    // Slot 2 is the accept flag; the daemon reads it again after the sink returns, and 0 turns the
    // client away.
    if (count >= 3) values[2] = reinterpret_cast<void*>(intptr_t{0});  // refuse: written back
  }
  if (event == IPDaemon_Ids::kEventConnected) ++log->connected;
  if (event == IPDaemon_Ids::kEventDisconnected) ++log->disconnected;
  return 0;
}

TEST(NetkitFlat, ConnectionRequestAcceptFlagIsWrittenBack) {
  AcceptLog log;
  // The sink gets &log back as its owner, so log is declared first and outlives the daemon.
  netkit::Handle h = IPDaemon_Create(refusingSink, &log);
  IPDaemon_Set(h, IPDaemon_Ids::kLocalHost, 0, reinterpret_cast<intptr_t>("127.0.0.1"), 0);
  ASSERT_EQ(IPDaemon_Set(h, IPDaemon_Ids::kListening, 0, 1, 0), 0);
  // No port was set, so the one in use can only be read once listening has begun.
  int port = static_cast<int>(IPDaemon_Get(h, IPDaemon_Ids::kLocalPort, 0, nullptr));
  ASSERT_GT(port, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect succeeds although the client is refused, because the system completes the
  // handshake before the daemon decides.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char c;
  // The refused connection is closed by the daemon: the read ends.
  timeval tv{10, 0};
  // If the daemon kept the connection open, recv would give -1 after ten seconds and fail the test
  // instead of hanging it.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);
  EXPECT_EQ(log.requests.load(), 1);
  EXPECT_EQ(log.connected.load(), 0);
  EXPECT_EQ(IPDaemon_Get(h, IPDaemon_Ids::kConnectionCount, 0, nullptr), 0);
  IPDaemon_Destroy(h);
}

}  // namespace
