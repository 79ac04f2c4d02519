// tests/src/ipw/ipw_daemon_test.cpp — the daemon wrapper against nc, the telnet console (jobs,
// offers, decoding, writing, telnet in tmux, threads, shutdown) and the shared inspection client.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <poll.h>

#include "src/ipw/ipw_smartinspect.h"
#include "tests/src/ipw/ipw_test_support.h"
#include "xpl/axo/builtins/axo_smartinspect.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

// Drives the daemon wrapper and the telnet console through their numbered members, the way a
// script call would, and puts real peers at the other end of the socket. The console reports
// connections and keys as jobs; a recorder turns them into short texts in a shared list behind a
// lock. Network jobs arrive from another thread, so tests poll with a time limit and then drain
// the list before the next step. Direct calls to the decoder and the text expander need no
// connection and are checked at once.
class IpwDaemon : public ipwtest::ProgramTest {};

using ipwtest::argsOf;
using ipwtest::num;
using ipwtest::str;

// Looks the name up in the object's member table, because callMethod takes the position and not
// the name. An unknown name marks the test as failed and yields an empty object.
template <class W>
AXO_Object call(W& w, const char* name, AXO_Tuple args) {
  const IPW_MemberTable& t = w.memberTable();
  for (size_t i = 0; i < t.members.size(); ++i)
    if (t.members[i].name == name) {
      AXO_Object result;
      w.callMethod(result, static_cast<int32_t>(i), args, AXO_Dictionary());
      return result;
    }
  ADD_FAILURE() << "no member " << name;
  return AXO_Object();
}

// Asks before it sleeps, so a condition that already holds costs no time. 200 rounds of 50 ms give
// about 10 seconds before it answers false.
template <class F>
bool waitUntil(F f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(IpwDaemon, ServesNcConnections) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("nc")) GTEST_SKIP() << "nc missing";
  // The holder keeps the daemon alive; d is a plain reference into it and must not be used after
  // the holder is gone.
  AXO_Object holder(new IPW_IPDaemon());
  auto& d = *static_cast<IPW_IPDaemon*>(holder.get());
  EXPECT_EQ(call(d, "SetLocalHost", argsOf({str("127.0.0.1")})).toInt(), 0);
  EXPECT_EQ(call(d, "SetListening", argsOf({num(1)})).toInt(), 0);
  // No port was set, so the number to connect to is known once listening has started.
  int port = static_cast<int>(call(d, "GetLocalPort", argsOf({})).toInt());
  ASSERT_GT(port, 0);
  EXPECT_EQ(call(d, "GetListening", argsOf({})).toInt(), 1);
  qvtest::TempDir dir;
  ipwtest::Peer nc({"nc", "127.0.0.1", std::to_string(port)}, dir.file("nc.out"));
  // nc connects in its own time, and connection index 0 exists after that.
  ASSERT_TRUE(waitUntil([&] { return call(d, "GetConnectionCount", argsOf({})).toInt() == 1; }));
  // The id comes back as text. atoi gives 0 for text that is no number, which the next check
  // catches.
  int id = std::atoi(call(d, "GetConnectionId", argsOf({num(0)})).cString());
  ASSERT_GT(id, 0);
  EXPECT_STREQ(call(d, "GetRemoteHost", argsOf({num(id)})).cString(), "127.0.0.1");
  EXPECT_GT(call(d, "GetRemotePort", argsOf({num(id)})).toInt(), 0);
  // The length wins over the text: 13 bytes end after the newline, so XYZ must not reach nc.
  EXPECT_EQ(call(d, "Send", argsOf({num(id), str("hello daemon\nXYZ"), num(13)})).toInt(), 0);
  EXPECT_EQ(call(d, "SendLine", argsOf({num(id), str("line")})).toInt(), 0);
  ASSERT_TRUE(waitUntil([&] { return ipwtest::ReadFile(dir.file("nc.out")) == "hello daemon\nline\r\n"; }))
      << ipwtest::ReadFile(dir.file("nc.out"));
  // 13 bytes from Send and 6 from SendLine, whose four letters get a carriage return and a line
  // feed.
  EXPECT_EQ(call(d, "GetBytesSent", argsOf({num(id)})).toInt(), 19);
  EXPECT_EQ(call(d, "Send", argsOf({num(id + 100), str("x"), num(1)})).toInt(), 301);
  EXPECT_EQ(call(d, "Disconnect", argsOf({num(id)})).toInt(), 0);
  EXPECT_TRUE(waitUntil([&] { return call(d, "GetConnectionCount", argsOf({})).toInt() == 0; }));
  // The code of the failed Send is still there: the successful Disconnect after it did not clear
  // it.
  EXPECT_EQ(call(d, "GetLastErrorCode", argsOf({})).toInt(), 301);
}

// ---- Console ------------------------------------------------------------------------------------

std::mutex g_jobLock;
// Guarded by g_jobLock, in the order of posting. An entry reads "9 connected" or, with a key, "9
// key up".
std::vector<std::string> g_jobs;

// The text is built before the lock is taken, so the lock covers just the append. Connect and
// disconnect jobs have no key, and their text ends after the event.
void recordJob(const AXO_Object& job) {
  AXO_Dictionary d(job);
  std::string text = std::to_string(d.get("id").toInt()) + " " + d.get("event").cString();
  AXO_Object key = d.get("key");
  if (!key.isEmpty()) text += std::string(" ") + key.cString();
  std::lock_guard<std::mutex> guard(g_jobLock);
  g_jobs.push_back(text);
}

// Swapping under the lock empties the list in one step, so a job posted meanwhile lands in this
// batch or the next and is not lost.
std::vector<std::string> takeJobs() {
  std::lock_guard<std::mutex> guard(g_jobLock);
  std::vector<std::string> out;
  out.swap(g_jobs);
  return out;
}

// Puts the recorder in place of the real job poster for the length of a test. Tests ask for
// consoles under different names, because the same name returns the same object.
class IpwConsole : public ipwtest::ProgramTest {
 protected:
  void SetUp() override {
    IPW_ConsoleTelnet::setJobPoster(recordJob);
    takeJobs();
  }
  // The poster goes first, then the list is cleared; the other way round, a job posted in between
  // would stay behind.
  void TearDown() override {
    IPW_ConsoleTelnet::setJobPoster(nullptr);
    takeJobs();
  }

  static AXO_Object console(const char* name) {
    AXO_Object result;
    IPW_ConsoleTelnet::get(result, argsOf({str(name)}), AXO_Dictionary());
    return result;
  }
  // The indices used below: 1 switches listening or reads it, 3 adds a key sequence, 4 adds a
  // control text, 5 is the port and 6 the address. Called without arguments, 1 and 5 return the
  // current value.
  static AXO_Object method(AXO_Object& c, int32_t index, AXO_Tuple args) {
    AXO_Object result;
    c->callMethod(result, index, args, AXO_Dictionary());
    return result;
  }
};

// pending is what decode hands back for the caller to put before the next data.
struct DecodeCase {
  std::string input;
  std::vector<std::string> keys;
  std::string pending;
};

TEST_F(IpwConsole, DecoderByteTable) {
  QV_REQUIRE_SERVER();
  AXO_Object c = console("decoder");
  auto* con = static_cast<IPW_ConsoleTelnet*>(c.get());
  // Sequences are registered without their lead-in: "A" matches ESC [ A, while "OP" matches ESC O
  // P, so the bracket is dropped but the letter O is kept.
  method(c, 3, argsOf({str("ansi"), str("A"), str("up")}));
  method(c, 3, argsOf({str("ansi"), str("OP"), str("f1")}));
  // Control bytes are named by adding 64: 13 becomes M, 3 becomes C; 0x7f is reported as ^H. An
  // unfinished sequence stays pending, an overlong unknown one is dropped, and after a recognised
  // sequence the rest of the piece waits, as "bc" does. The literal with \xa9 is split because the
  // b after it would otherwise be read as another hex digit.
  const DecodeCase cases[] = {
      {"\x1b[A", {"up"}, ""},
      {"\x1bOP", {"f1"}, ""},
      {"ab\r", {"a", "b", "^M"}, ""},
      {"\x7f\x03\t", {"^H", "^C", "^I"}, ""},
      {"\x1b", {}, "\x1b"},
      {"\x1bx", {"^[", "x"}, ""},
      {"\x1b[1", {}, "\x1b[1"},
      {"\x1b[1234zz", {}, ""},
      {"\x1b[Abc", {"up"}, "bc"},
      // Telnet answers are skipped whole; other high bytes alone: no key after them is lost.
      {"\xff\xfd\x01q", {"q"}, ""},
      {"\xff\xfa\x18\x01\xff\xf0z", {"z"}, ""},
      {"a\xc3\xa9" "b", {"a", "b"}, ""},
      {"\xff\xfd", {}, "\xff\xfd"},
  };
  for (const DecodeCase& k : cases) {
    SCOPED_TRACE(ipwtest::Replace(k.input, "\x1b", "ESC"));
    // 9 stands in as connection id and comes back in the job texts. The jobs are posted before
    // decode returns, so they can be taken without waiting.
    std::string rest = con->decode(9, k.input);
    std::vector<std::string> expected;
    for (const std::string& key : k.keys) expected.push_back("9 key " + key);
    EXPECT_EQ(takeJobs(), expected);
    EXPECT_EQ(rest, k.pending);
  }
}

// pieces holds plain text and control texts in output order; the text before a token is a piece
// even when it is empty.
struct WriteCase {
  std::string text;
  std::vector<std::string> pieces;
};

TEST_F(IpwConsole, WriteExpandsControlTokens) {
  QV_REQUIRE_SERVER();
  AXO_Object c = console("writer");
  auto* con = static_cast<IPW_ConsoleTelnet*>(c.get());
  method(c, 4, argsOf({str("ansi"), str("goto"), str("\x1b[%sH")}));
  method(c, 4, argsOf({str("ansi"), str("cls"), str("\x1b[2J")}));
  method(c, 4, argsOf({str("ansi"), str("fmt"), str("%d%n%s!")}));
  // One four-byte UTF-8 character that opens a token. The name follows, then arguments parted by
  // colons, and a closing brace ends it.
  const std::string m = "\xF4\x8F\xBF\xB9";
  // An unknown name vanishes without a piece of its own. Of several arguments the first is used,
  // so goto:3:9:x gives 3. The 63 sevens are the longest argument accepted; one more raises, as
  // checked below.
  const WriteCase cases[] = {
      {"plain text", {"plain text"}},
      {"a" + m + "cls}b", {"a", "\x1b[2J", "b"}},
      {m + "none}after", {"", "after"}},
      {m + "goto:12}", {"", "\x1b[12H"}},
      {m + "goto:3:9:x}", {"", "\x1b[3H"}},
      // A script's control text is no printf format: only the first "%s" takes the argument.
      {m + "fmt:v}", {"", "%d%nv!"}},
      {m + "goto:" + std::string(63, '7') + "}", {"", std::string("\x1b[") + std::string(63, '7') + "H"}},
  };
  for (const WriteCase& k : cases) {
    std::vector<std::string> pieces;
    con->expand(k.text, pieces);
    EXPECT_EQ(pieces, k.pieces);
  }
  std::vector<std::string> pieces;
  try {
    con->expand("x" + m + "goto:" + std::string(64, '7') + "}", pieces);
    ADD_FAILURE() << "a 64-byte argument passed";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "AssertionError");
  }
  // Long results are cut to 127 bytes.
  method(c, 4, argsOf({str("ansi"), str("wide"), str(std::string(100, 'w') + "%s")}));
  // The call that raised may have left a piece behind, which would spoil the count.
  pieces.clear();
  con->expand(m + "wide:" + std::string(60, 'a') + "}", pieces);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].size(), 127u);
}

// Gives up after 100 waits of 100 ms and returns what has come. The result can be shorter than n,
// or longer when more bytes arrived together, so callers compare the whole text.
std::string readBytes(int fd, size_t n) {
  std::string out;
  char buffer[256];
  for (int i = 0; i < 100 && out.size() < n; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      ssize_t r = recv(fd, buffer, sizeof buffer, 0);
      if (r <= 0) break;
      out.append(buffer, static_cast<size_t>(r));
    }
  }
  return out;
}

//! A TCP connection to the port on 127.0.0.1; -1 when it cannot be made.
int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  // A failed connect still leaves an open descriptor. On success it passes to the caller, who
  // closes it.
  if (fd >= 0) close(fd);
  return -1;
}

TEST_F(IpwConsole, ConnectionsOffersKeysAndShutdown) {
  QV_REQUIRE_SERVER();
  AXO_Object c = console("main");
  AXO_Object again = console("main");
  EXPECT_EQ(c.get(), again.get());
  method(c, 3, argsOf({str("ansi"), str("A"), str("up")}));
  EXPECT_STREQ(method(c, 6, argsOf({str("127.0.0.1")})).cString(), "127.0.0.1");
  int port = ipwtest::FreePort();
  method(c, 5, argsOf({num(port)}));
  method(c, 1, argsOf({num(1)}));
  EXPECT_EQ(method(c, 1, argsOf({})).toInt(), 1);
  EXPECT_EQ(method(c, 5, argsOf({})).toInt(), port);

  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  // Two telnet offers of three bytes: IAC WILL for option 1, echo, and for option 3, suppress
  // go-ahead.
  EXPECT_EQ(readBytes(fd, 6), "\xff\xfb\x01\xff\xfb\x03");
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> guard(g_jobLock);
    return !g_jobs.empty();
  }));
  std::vector<std::string> jobs = takeJobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The id is not known beforehand, so it is cut from the first job and used to build the later
  // expectations.
  std::string id = jobs[0].substr(0, jobs[0].find(' '));
  EXPECT_EQ(jobs[0], id + " connected");
  // The terminal's answer to the offers, then keys in the same piece of data.
  send(fd, "\xff\xfd\x01\xff\xfd\x03hi\x1b[A", 11, 0);
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> guard(g_jobLock);
    return g_jobs.size() >= 3;
  }));
  // The answers to the offers produce no jobs. The arrow key comes last in the piece because bytes
  // after a recognised sequence would wait for more data.
  EXPECT_EQ(takeJobs(), (std::vector<std::string>{id + " key h", id + " key i", id + " key up"}));
  close(fd);
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> guard(g_jobLock);
    return !g_jobs.empty();
  }));
  EXPECT_EQ(takeJobs(), (std::vector<std::string>{id + " disconnected"}));

  // get of a new name off the main thread raises and makes nothing; an existing name works.
  std::string offMain;
  bool existingFound = false;
  // Exceptions are caught inside the thread, since one that left its function would end the
  // process.
  std::thread worker([&] {
    try {
      console("other");
    } catch (const XPK_Exception& e) {
      offMain = e.getType();
    }
    try {
      existingFound = console("main").get() == c.get();
    } catch (...) {
    }
  });
  // Both results are written by the worker, so they may be read after the join and not before.
  worker.join();
  EXPECT_EQ(offMain, "AssertionError");
  EXPECT_TRUE(existingFound);
  EXPECT_FALSE(AXO_Dictionary(IPW_ConsoleTelnet::registry()).hasKey(str("other")));

  // Closes the listening port without naming the console; the test then polls, as the port need
  // not be shut at once.
  IPW_ConsoleTelnet::shutdownAll(nullptr);
  EXPECT_TRUE(waitUntil([&] { return !ipwtest::PortOpen(port); }));
}

size_t jobCount() {
  std::lock_guard<std::mutex> guard(g_jobLock);
  return g_jobs.size();
}

// The daemon's receive buffer is reused and not terminated: each piece is decoded by its own
// length, so a short piece never picks up the tail of a longer one before it, and a piece that
// fills the whole buffer is read to its end and no further.
TEST_F(IpwConsole, PiecesAreDecodedByTheirLength) {
  QV_REQUIRE_SERVER();
  AXO_Object c = console("pieces");
  int port = ipwtest::FreePort();
  method(c, 6, argsOf({str("127.0.0.1")}));
  method(c, 5, argsOf({num(port)}));
  method(c, 1, argsOf({num(1)}));
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readBytes(fd, 6), "\xff\xfb\x01\xff\xfb\x03");
  ASSERT_TRUE(waitUntil([] { return jobCount() == 1; }));
  std::string id = takeJobs()[0];
  id = id.substr(0, id.find(' '));
  auto settled = [](size_t n) {
    // At least n rather than exactly n: surplus jobs may arrive before the first look, and an
    // exact test would then time out instead of showing them.
    bool reached = waitUntil([n] { return jobCount() >= n; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what a longer read would add
    return reached;
  };
  // The pieces shrink on purpose. If the second were read with the first one's length, it would
  // give "ijklefgh" and four keys too many.
  for (const std::string piece : {"abcdefgh", "ijkl", "mn", "o"}) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(send(fd, piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
    ASSERT_TRUE(settled(piece.size()));
    std::vector<std::string> expected;
    for (char k : piece) expected.push_back(id + " key " + std::string(1, k));
    EXPECT_EQ(takeJobs(), expected);
  }
  // 64 KiB in one send: the reads may come in any sizes up to the whole buffer.
  const std::string full(64 * 1024, 'q');
  size_t sent = 0;
  while (sent < full.size()) {
    // send may take part of the data, so the loop goes on from where it stopped.
    ssize_t n = send(fd, full.data() + sent, full.size() - sent, 0);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  ASSERT_TRUE(settled(full.size()));
  std::vector<std::string> jobs = takeJobs();
  EXPECT_EQ(jobs.size(), full.size());
  // Together with the size check this proves 65536 jobs, one per byte, and no foreign key among
  // them.
  EXPECT_EQ(std::count(jobs.begin(), jobs.end(), id + " key q"), static_cast<long>(full.size()));
  close(fd);
  ASSERT_TRUE(waitUntil([] { return jobCount() == 1; }));
  EXPECT_EQ(takeJobs(), (std::vector<std::string>{id + " disconnected"}));
  method(c, 1, argsOf({num(0)}));
}

TEST_F(IpwConsole, TelnetArrowKeysInTmux) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("tmux") || !ipwtest::HaveProgram("telnet")) GTEST_SKIP() << "tmux or telnet missing";
  AXO_Object c = console("tmux");
  // A terminal sends ESC [ A or ESC O A for the same arrow, depending on its cursor key mode, so
  // both forms are registered.
  method(c, 3, argsOf({str("ansi"), str("A"), str("up")}));
  method(c, 3, argsOf({str("ansi"), str("B"), str("down")}));
  method(c, 3, argsOf({str("ansi"), str("OA"), str("up")}));
  method(c, 3, argsOf({str("ansi"), str("OB"), str("down")}));
  int port = ipwtest::FreePort();
  method(c, 6, argsOf({str("127.0.0.1")}));
  method(c, 5, argsOf({num(port)}));
  method(c, 1, argsOf({num(1)}));
  qvtest::TempDir dir;
  // A socket of its own gives the test a private tmux server, so kill-server below does not touch
  // other sessions.
  std::string socket = dir.file("tmux.sock");
  std::string session = "qvtelnet";
  std::string tmux = "tmux -S " + socket + " ";
  ASSERT_EQ(std::system((tmux + "new-session -d -s " + session + " -x 80 -y 24 'telnet 127.0.0.1 " + std::to_string(port) + "'").c_str()), 0);
  // Kept in a variable and asserted after kill-server, because an early return would leave tmux
  // running.
  bool connected = waitUntil([] {
    std::lock_guard<std::mutex> guard(g_jobLock);
    return !g_jobs.empty();
  });
  // Give telnet time to settle its options before keys.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // One key per piece of data: after a sequence the rest of a piece waits for the next data.
  for (const char* key : {"Up", "Down", "x"}) {
    std::system((tmux + "send-keys -t " + session + " " + key).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  bool keys = waitUntil([] {
    std::lock_guard<std::mutex> guard(g_jobLock);
    return g_jobs.size() >= 4;
  });
  std::system((tmux + "kill-server").c_str());
  std::vector<std::string> jobs = takeJobs();
  std::string seen;
  for (const std::string& j : jobs) seen += "[" + ipwtest::Replace(j, "\x1b", "ESC") + "]";
  ASSERT_TRUE(connected);
  ASSERT_TRUE(keys) << seen;
  std::string id = jobs[0].substr(0, jobs[0].find(' '));
  // The wait above makes sure of four entries, so begin() + 4 is valid. Further jobs are
  // tolerated.
  EXPECT_EQ(std::vector<std::string>(jobs.begin(), jobs.begin() + 4),
            (std::vector<std::string>{id + " connected", id + " key up", id + " key down", id + " key x"}));
  method(c, 1, argsOf({num(0)}));
}

// ---- Shared inspection client -------------------------------------------------------------------

TEST_F(IpwDaemon, SmartInspectIsOneObjectThatTalks) {
  QV_REQUIRE_SERVER();
  ipwtest::Echo echo;
  ASSERT_TRUE(echo.ready());
  AXO_Object first, second;
  // Two threads ask at the same time, so a second object made in a race would show as two
  // different pointers.
  std::thread a([&] { AXO_Builtin_smart_inspect(first, argsOf({str("get")}), AXO_Dictionary()); });
  std::thread b([&] { AXO_Builtin_smart_inspect(second, argsOf({str("get")}), AXO_Dictionary()); });
  a.join();
  b.join();
  ASSERT_FALSE(first.isEmpty());
  EXPECT_EQ(first.get(), second.get());
  EXPECT_STREQ(first->typeName(), "IPW_IPPort");
  EXPECT_NE(dynamic_cast<AXO_SmartInspect*>(first.get()), nullptr);
  std::string script =
      "s = smart_inspect('get')\n"
      "print repr(smart_inspect('x'))\n"
      "print s.Connect('127.0.0.1', $PORT), s.SendLine('inspect'), s.GetLine(), s.Disconnect()\n";
  AXO_ScriptOutcome outcome = ipwtest::RunScript(ipwtest::Replace(script, "$PORT", std::to_string(echo.port())));
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText;
  EXPECT_EQ(ipwtest::Lines(outcome.output), "None\n0 0 inspect 0\n");
  // The test's own references go before the shared one is released, so none of them keeps the
  // object alive past that call.
  first.reset();
  second.reset();
  AXO_SmartInspect_Release();
}

}  // namespace
