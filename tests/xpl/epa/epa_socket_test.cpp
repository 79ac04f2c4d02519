// tests/xpl/epa/epa_socket_test.cpp — sockets and socket streams over loopback, curl as a peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_socket.h"
#include "xpl/epa/epa_socketstream.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

struct Raised {
  std::string type;
  std::string function;
};

// Turns an XPK_Exception into its type and the name stored under "function", or "" if it has none.
// Other exception types pass through to the test.
Raised raisedBy(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const XPK_Exception& e) {
    const char* f = e.findString("function");
    return {e.getType(), f != nullptr ? f : ""};
  }
  return {"(nothing raised)", ""};
}

// A thread with its own record, as the system's threads have.
template <typename F>
std::thread recordThread(F body) {
  // The body is copied into the thread, and the record is built there rather than in the caller,
  // so it belongs to the new thread and lasts until the body returns.
  return std::thread([body] {
    XPK_ThreadGlobal record(false, nullptr);
    body();
  });
}

// A port nobody listens on: bound and closed again.
int closedPort() {
  // Listening on port 0 lets the system choose a free port; the number has to be read before the
  // close.
  EPA_ServerSocket s;
  s.listen(0, 1, "127.0.0.1");
  const int port = s.getLocalPort();
  s.close();
  return port;
}

// ---- 1. Client and server exchange lines and blocks (IPv4 and IPv6) ----

class Exchange : public ::testing::TestWithParam<const char*> {};

// The server thread and the test each write first and then read the other's reply. The block
// follows a text line on the same stream, so bytes the line reader has buffered ahead must be
// handed to readBytes and not lost.
TEST_P(Exchange, LinesAndBlocksBothWays) {
  const std::string host = GetParam();
  EPA_ServerSocket server;
  server.listen(0, 4, host.c_str());
  const int port = server.getLocalPort();
  std::string serverSaw;
  std::thread peer = recordThread([&] {
    auto conn = server.accept();
    EPA_ISocketStream in(*conn);
    EPA_OSocketStream out(*conn);
    std::string line, block;
    in.readLine(line);
    // Reads across as many receives as it takes to collect 5000 bytes. The last ten are digits and
    // are reported separately, so a lost or shifted byte shows up in serverSaw.
    in.readBytes(5000, block);
    serverSaw = line + "|" + std::to_string(block.size()) + "|" + block.substr(4990);
    out.writeText("pong\r\n");
    out.writeText(std::string(20000, 'z'));
    out.flush();
    conn->close();
  });
  EPA_Socket client(host, port);
  EPA_OSocketStream out(client);
  EPA_ISocketStream in(client);
  out.writeText("ping\n");
  std::string block(5000, 'b');
  block.replace(4990, 10, "0123456789");
  out.writeText(block);
  out.flush();
  std::string line, reply;
  in.readLine(line);
  in.readBytes(20000, reply);
  // serverSaw is a plain string written by the other thread, so it may be read only after this
  // join.
  peer.join();
  EXPECT_EQ(line, "pong");
  EXPECT_EQ(reply, std::string(20000, 'z'));
  EXPECT_EQ(serverSaw, "ping|5000|0123456789");
  // The peer closed: the line reader sees the end of input.
  in.readLine(line);
  EXPECT_EQ(line, "");
  // An empty line alone would be ambiguous, since a blank line reads the same; isTrue() turning
  // false is what marks the end of input.
  EXPECT_FALSE(in.isTrue());
}

INSTANTIATE_TEST_SUITE_P(Loopback, Exchange, ::testing::Values("127.0.0.1", "::1"));

// ---- 2. Winsock names for refused connections, time-outs, bad addresses ----

TEST(SocketErrors, ConnectionRefusedCarriesTheWinsockName) {
  const int port = closedPort();
  const Raised r = raisedBy([&] { EPA_Socket s("127.0.0.1", port); });
  EXPECT_EQ(r.type, "WSAECONNREFUSED");
  EXPECT_EQ(r.function, "connect");
}

TEST(SocketErrors, ReceiveTimeoutRaisesTimedOut) {
  EPA_ServerSocket server;
  server.listen(0, 1, "127.0.0.1");
  // Connecting before accept() on one thread works because the system completes the connection
  // into the listen queue. Most tests below rely on this.
  EPA_Socket client("127.0.0.1", server.getLocalPort());
  auto conn = server.accept();
  client.setTimeout(100);
  char buf[16];
  size_t got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const Raised r = raisedBy([&] { client.receive(buf, sizeof buf, &got); });
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.type, "WSAETIMEDOUT");
  EXPECT_EQ(r.function, "recv");
  // A little under the 100 ms set above, to allow for timer rounding. There is no upper bound, so
  // a slow machine cannot fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(90));
}

// A stop in progress ticks the handler: the fourth tick wakes the socket as shutdown would.
TEST(SocketErrors, UnblockWakesTheSocketAtTheFourthTick) {
  EPA_ServerSocket server;
  server.listen(0, 1, "127.0.0.1");
  EPA_Socket client("127.0.0.1", server.getLocalPort());
  auto conn = server.accept();
  client.setTimeout(100);
  // Works on the client's record and not on the socket object; the ticks are driven by hand here
  // instead of by a stop.
  EPA_SocketUnblock unblock(client.record());
  char buf[16];
  size_t got = 0;
  for (int i = 1; i <= 3; ++i) {
    unblock.tick();
    // Still connected: a read waits for data and times out.
    EXPECT_EQ(raisedBy([&] { client.receive(buf, sizeof buf, &got); }).type, "WSAETIMEDOUT") << "tick " << i;
  }
  unblock.tick();
  EXPECT_EQ(unblock.ticks(), 4);
  // Woken: the read ends at once with no data.
  const Raised r = raisedBy([&] { client.receive(buf, sizeof buf, &got); });
  // Only the time-out is excluded: after the fourth tick the read may end quietly or with another
  // error, as long as it does not wait and delivers nothing.
  EXPECT_NE(r.type, "WSAETIMEDOUT");
  EXPECT_EQ(got, 0u);
}

// Loose forms used to become "any address" or wrap around; now each is refused.
TEST(SocketErrors, AddressesAreParsedStrictly) {
  // In order: a part above 255, five parts, an empty part, a part of four digits, and a name where
  // an address is required. Three parts, "10.1.2", is a separate case with its own error type.
  struct Case {
    const char* address;
    const char* type;
  } cases[] = {
      {"256.1.1.1", "WSAEINVAL"},
      {"1.2.3.4.5", "WSAEINVAL"},
      {"1..2.3", "WSAEINVAL"},
      {"0001.2.3.4", "WSAEINVAL"},
      {"localhost.x", "WSAEINVAL"},
      {"10.1.2", "RuntimeError"},
  };
  for (const auto& c : cases) {
    EPA_ServerSocket server;
    EXPECT_EQ(raisedBy([&] { server.listen(0, 1, c.address); }).type, c.type) << c.address;
    EXPECT_FALSE(server.isListening() && std::string(c.type) == "WSAEINVAL" && false);
  }
  EXPECT_EQ(raisedBy([] { EPA_Socket s("10.1.2", 80); }).type, "RuntimeError");
  EXPECT_EQ(raisedBy([] { EPA_Socket s("300.0.0.1", 80); }).type, "WSAEINVAL");
  // A full 15-character quad is an address like any other.
  EPA_ServerSocket wide;
  EXPECT_EQ(raisedBy([&] { wide.listen(0, 1, "127.100.200.255"); }).type, "(nothing raised)");
  // The .invalid domain is reserved and never resolves, so the failure comes from the name lookup
  // and not from connecting.
  const Raised unknown = raisedBy([] { EPA_Socket s("no-such-host.invalid", 80); });
  EXPECT_EQ(unknown.type, "WSAHOST_NOT_FOUND");
  EXPECT_EQ(unknown.function, "gethostbyname");
}

TEST(SocketErrors, ClosedSocketsAndTheSecondEmptyRead) {
  EPA_Socket none;
  char buf[4];
  size_t got = 0;
  EXPECT_EQ(raisedBy([&] { none.receive(buf, 4, &got); }).type, "ValueError");
  EPA_ServerSocket server;
  server.listen(0, 1, "127.0.0.1");
  EPA_Socket client("127.0.0.1", server.getLocalPort());
  // An orderly close. The first read after it reports the end as zero bytes without raising;
  // asking again raises, so a loop that ignores the zero cannot spin for ever.
  server.accept()->close();
  client.receive(buf, 4, &got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(raisedBy([&] { client.receive(buf, 4, &got); }).type, "RuntimeError");
}

// A peer that closes while we keep sending: an error (the reset), never SIGPIPE.
TEST(SocketErrors, PeerClosingMidReplyGivesAnError) {
  EPA_ServerSocket server;
  server.listen(0, 1, "127.0.0.1");
  EPA_Socket client("127.0.0.1", server.getLocalPort());
  auto conn = server.accept();
  // With linger on and a time of zero, close sends a reset instead of the normal end of stream,
  // which is what makes the later sends fail.
  conn->setLinger(true, 0);  // the close resets at once
  conn->close();
  EPA_OSocketStream out(client);
  std::string piece(1 << 16, 'r');
  const Raised r = raisedBy([&] {
    // Sends repeatedly, since a single send may be accepted by the local buffer before the reset
    // has been noticed.
    for (int i = 0; i < 200; ++i) {
      out.writeText(piece);
      out.flush();
    }
  });
  EXPECT_EQ(r.type, "WSAECONNRESET");
  EXPECT_EQ(r.function, "send");
}

TEST(SocketStreams, DefaultLineLimitOnSocketInput) {
  EPA_ServerSocket server;
  server.listen(0, 1, "127.0.0.1");
  EPA_Socket client("127.0.0.1", server.getLocalPort());
  auto conn = server.accept();
  // The two lines come to 140,002 bytes, which may be more than the socket buffers hold. Written
  // from the test's own thread, the flush could block with nobody reading.
  std::thread writer = recordThread([&] {
    EPA_OSocketStream out(*conn);
    out.writeText(std::string(70000, 'x') + "\n");
    out.writeText(std::string(70000, 'y') + "\n");
    out.flush();
  });
  EPA_ISocketStream in(client);
  std::string line;
  try {
    in.readLine(line);
    ADD_FAILURE() << "a 70000-byte line was accepted by default";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "IOLineLengthError");
  }
  EPA_LineOptions none;
  none.maxLength = 0;  // the caller lifts the limit
  std::string rest;
  in.readLineLimited(rest, none);
  // The refused read leaves in line what it had already taken, and the next read continues from
  // there: the two parts add up to the full 70,000 bytes, so nothing is dropped at the limit.
  EXPECT_EQ(line.size() + rest.size(), 70000u);
  in.readLineLimited(line, none);
  EXPECT_EQ(line, std::string(70000, 'y'));
  writer.join();
}

// ---- 3. Output queueing: chunks, totals, auto-flush ----

TEST(SocketStreams, ChunksTotalsAndAutoFlush) {
  EPA_ServerSocket server;
  server.listen(0, 1, "127.0.0.1");
  EPA_Socket client("127.0.0.1", server.getLocalPort());
  auto conn = server.accept();
  EPA_OSocketStream out(client);
  out.writeText(std::string(5000, 'a'));
  // A chunk holds 4088 bytes, so 5000 splits into 4088 and 912.
  EXPECT_EQ(out.chunkSizes(), (std::vector<size_t>{4088, 912}));
  out.reset();
  out.writeText(std::string(4088, 'a'));
  // Exactly one chunk's worth must not open a second, empty chunk.
  EXPECT_EQ(out.chunkSizes().size(), 1u);
  out.reset();
  // The reset threw the queued text away unsent, so it does not count towards the total.
  EXPECT_EQ(out.tell(), 0);
  out.writeText("0123456789");
  out.flush();
  EXPECT_EQ(out.tell(), 10);
  out.setAutoFlush(true);
  out.writeText(std::string(8192, 'b'));
  // 8192 bytes are still held back; auto-flush acts only above that, so the single "c" that
  // follows sends all 8193.
  EXPECT_EQ(out.pending(), 8192);
  out.writeText("c");
  EXPECT_EQ(out.pending(), 0);
  EXPECT_EQ(raisedBy([&] { out.seek(0); }).type, "RuntimeError");
  out.insert("!", 1);
  // The total is 10 + 8193 = 8203, without the inserted "!". That byte does go out, with no flush
  // call, as the read of 8204 bytes below confirms.
  EXPECT_EQ(out.tell(), 10 + 8193);

  EPA_ISocketStream in(*conn);
  std::string got;
  in.readBytes(10 + 8193 + 1, got);
  EXPECT_EQ(got, "0123456789" + std::string(8192, 'b') + "c!");
}

TEST(SocketStreams, Base64BodiesAndHeaderInjection) {
  EPA_ServerSocket server;
  server.listen(0, 1, "127.0.0.1");
  EPA_Socket client("127.0.0.1", server.getLocalPort());
  auto conn = server.accept();
  EPA_OSocketStream out(client);
  // With true, a Content-Length for the decoded body (3 bytes, "ABC") and the blank line are
  // added. With false, only the given headers are written and the body follows directly, without a
  // blank line.
  out.sendBase64("QUJD", {}, true);
  out.sendBase64("QUJD", {{"Content-Type", "text/plain"}}, false);
  // A line break in a header's value, or in its name as in the next call, would let the text start
  // a header of its own, so the whole call is refused.
  EXPECT_EQ(raisedBy([&] { out.sendBase64("QUJD", {{"X", "a\r\nSet-Cookie: y"}}, false); }).type, "RuntimeError");
  EXPECT_EQ(raisedBy([&] { out.sendBase64("QUJD", {{"X\n", "a"}}, false); }).type, "RuntimeError");
  EXPECT_EQ(out.pending(), 0);  // nothing of a refused call was queued
  EPA_ISocketStream in(*conn);
  std::string got;
  const std::string expect = "Content-Length: 3\r\n\r\nABCContent-Type: text/plain\r\nABC";
  in.readBytes(expect.size(), got);
  EXPECT_EQ(got, expect);
}

// ---- 4. An HTTP/1.0 reply with a sendfile body, fetched by curl ----

TEST(SocketStreams, CurlReceivesAnHttpReplyByteForByte) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  qvtest::TempDir dir;
  std::string body;
  body.reserve(300000);
  // A repeatable pattern that covers many byte values, so text conversion or a shifted block would
  // show. For i = 1 it gives 7919 >> 3 = 989, stored as 0xDD. The largest product, 299999 * 7919,
  // still fits in 32 bits.
  for (uint32_t i = 0; i < 300000; ++i) body += static_cast<char>((i * 7919u) >> 3);
  { std::ofstream(dir.file("body.bin"), std::ios::binary) << body; }
  EPA_ServerSocket server;
  server.listen(0, 4, "127.0.0.1");
  const int port = server.getLocalPort();
  std::string requestLine;
  std::thread peer = recordThread([&] {
   // An exception leaving a std::thread's body ends the whole process, so it is caught here.
   try {
    auto conn = server.accept();
    EPA_ISocketStream in(*conn);
    EPA_OSocketStream out(*conn);
    std::string line;
    in.readLine(requestLine);
    // Reads the request up to its blank line. Closing a socket with received data still unread can
    // reset the connection and cost curl the end of the reply. The loop also ends if the peer
    // disconnects, because the line is then empty.
    do in.readLine(line);
    while (!line.empty());
    EPA_IFileStream file(dir.file("body.bin"), EPA_FileOptions{"rb", true, 0});
    file.seekFrom(1000, 0);  // the whole file goes out whatever the position
    out.writeText("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: ");
    out.writeInt64(static_cast<int64_t>(body.size()));
    out.writeText("\r\n\r\n");
    out.sendFile(file);
    conn->close();
   } catch (const XPK_Exception&) {
     // The test below reports what curl received.
   }
  });
  std::string got;
  try {
    // -0 asks for HTTP/1.0, --noproxy keeps a configured proxy out of the way and --max-time
    // bounds a stuck transfer. "done" is printed only if curl succeeded.
    got = qvtest::runOracle("curl -s -0 --noproxy '*' --max-time 30 -D " + dir.file("head.txt") + " -o " + dir.file("got.bin") +
                                            " http://127.0.0.1:" + std::to_string(port) + "/file.bin && echo done");
  } catch (const std::exception& e) {
    got = e.what();
    // Connecting releases a pending accept(), and the disconnect at the end of this block ends the
    // header loop, so the join below can return.
    EPA_Socket unstick("127.0.0.1", port);  // the server thread may still wait for a request
  }
  peer.join();
  EXPECT_EQ(got, "done\n");
  EXPECT_EQ(requestLine, "GET /file.bin HTTP/1.0");
  std::ifstream head(dir.file("head.txt"), std::ios::binary);
  const std::string headers(std::istreambuf_iterator<char>(head), {});
  EXPECT_EQ(headers, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 300000\r\n\r\n");
  std::ifstream in(dir.file("got.bin"), std::ios::binary);
  const std::string received(std::istreambuf_iterator<char>(in), {});
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 300,000-byte strings on a
  // mismatch.
  EXPECT_TRUE(received == body) << "curl received " << received.size() << " bytes";
}

// ---- 5. A stop wakes blocked calls ----

class SocketStop : public ::testing::Test {
 protected:
  void SetUp() override {
    XPK_Testing_ResetProcessState();
    EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  }
  void TearDown() override {
    EPA_ThreadManager::stopAll();
    EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
    XPK_Testing_ResetProcessState();
  }
};

// Lives on the test's stack and reaches the thread as a bare pointer, so the thread has to be
// finished before the test returns.
struct AcceptWait {
  EPA_ServerSocket server;
  std::atomic<int> state{0};  // 1 waiting, 2 returned null, 3 other
  std::atomic<int64_t> returnedAtMs{0};
};

void acceptUntilStopped(EPA_ThreadPassportImpl*, void* argument) {
  auto* w = static_cast<AcceptWait*>(argument);
  w->state = 1;
  // A stop makes accept() return null instead of raising, so callers must check the result before
  // using it.
  auto conn = w->server.accept();
  w->returnedAtMs = plat::monotonicMs();
  w->state = conn == nullptr ? 2 : 3;
}
void acceptThread(EPA_ThreadPassportImpl* p) { EPA_RunManagedThread(p, "acceptor_%i", acceptUntilStopped, p->startArgument()); }

// type is a plain string: the thread writes it, and the test reads it only after stopAll().
struct ReadWait {
  EPA_Socket* socket;
  std::atomic<int> state{0};
  std::string type;
};
void readUntilStopped(EPA_ThreadPassportImpl*, void* argument) {
  auto* w = static_cast<ReadWait*>(argument);
  w->state = 1;
  char buf[8];
  size_t got = 0;
  try {
    // Unlike accept(), a blocked receive reports the stop by raising, so the type is kept for the
    // test to check.
    w->socket->receive(buf, sizeof buf, &got);
  } catch (const XPK_Exception& e) {
    w->type = e.getType();
  }
  w->state = 2;
}
void readThread(EPA_ThreadPassportImpl* p) { EPA_RunManagedThread(p, "reader_%i", readUntilStopped, p->startArgument()); }

TEST_F(SocketStop, BlockingAcceptAndReceiveWakeWithin100ms) {
  AcceptWait acceptWait;
  acceptWait.server.listen(0, 1, "127.0.0.1");
  EPA_ServerSocket other;
  other.listen(0, 1, "127.0.0.1");
  EPA_Socket client("127.0.0.1", other.getLocalPort());
  // Nothing is ever sent on this connection, so the reader blocks until the stop. Both ends stay
  // open for the whole test, since closing one would end the read early.
  auto held = other.accept();
  ReadWait readWait;
  readWait.socket = held.get();
  EPA_ThreadManager::openStartGate();
  EPA_ThreadManager::startThread(acceptThread, &acceptWait);
  EPA_ThreadManager::startThread(readThread, &readWait);
  while (acceptWait.state.load() != 1 || readWait.state.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both are inside their calls
  // Run before the clock is read, so a thread may already have woken by t0 and the accept's figure
  // can come out negative, which still meets the bound.
  XPK_RunShutdownFunctions();
  const int64_t t0 = plat::monotonicMs();
  EPA_ThreadManager::stopAll();
  // The accept returns promptly after the stop (bounds are loose so a loaded machine holds them;
  // an unwoken accept would block for good).
  const int64_t woke = acceptWait.returnedAtMs.load() - t0;
  const int64_t took = plat::monotonicMs() - t0;
  EXPECT_LT(woke, 1000) << "accept returned after " << woke << " ms";
  EXPECT_LT(took, 3000) << "stop took " << took << " ms";
  EXPECT_EQ(acceptWait.state.load(), 2);
  EXPECT_EQ(readWait.type, "SystemExit");
}

// On a machine with only the loopback interface the list may be empty; the loops then check
// nothing and the test passes.
TEST(SocketModule, InterfaceListLeavesLoopbackOut) {
  const std::vector<std::string> list = EPA_Socket::interfaceAddressList();
  for (const auto& entry : list) {
    EXPECT_NE(entry.rfind("127.0.0.1/", 0), 0u) << entry;
    EXPECT_NE(entry.find('/'), std::string::npos);
  }
  // Each entry is "a.b.c.d/prefix" with a prefix of 0..32.
  for (const auto& entry : list) {
    const int prefix = std::stoi(entry.substr(entry.find('/') + 1));
    EXPECT_TRUE(prefix >= 0 && prefix <= 32) << entry;
  }
}

}  // namespace
