// tests/xpl/axo/modules/axo_socket_test.cpp — sockets and socket streams as scripts see them, over
// loopback: script servers and clients, curl as an HTTP peer, the socket errors, the address list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_socket.h"
#include "xpl/axo/modules/axo_stream.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Runs scripts against real loopback sockets and checks their printed output or the class of the
// error they end with. The fixture needs a server environment and starts the module layer before
// the two socket modules, which the scripts then import. A test usually takes a port from
// freePort, writes it into the script with withPort and executes it with run. The peer is the same
// script, a second thread, plain C++ sockets or curl. The stop tests run their script on a managed
// thread, and the last test goes through the whole lifecycle instead of the fixture.
class AxoSocketScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER();
    AXO_Module_Start();
    AXO_Socket_ScriptModule(true, nullptr, nullptr);
    AXO_ServerSocket_ScriptModule(true, nullptr, nullptr);
  }
};

//! A port nothing listens on right now.
int freePort() {
  EPA_ServerSocket probe;
  // Port 0 lets the system choose, and the number can be read once the socket listens. The probe
  // is a local, gone on return, so the caller can bind the port. Nothing reserves it in between.
  probe.listen(0, 1, "127.0.0.1");
  return probe.getLocalPort();
}

std::string withPort(std::string script, int port) {
  const std::string mark = "PORT";
  // Replaces every occurrence, so a script must not contain these capitals for another purpose.
  // The digits put in cannot match the mark, so searching again from the same position always
  // moves on.
  for (size_t at = script.find(mark); at != std::string::npos; at = script.find(mark, at))
    script.replace(at, mark.size(), std::to_string(port));
  return script;
}

// Drops every CR, not just those before an LF, so tests that care about CRs have to compare the
// raw text or print a repr.
std::string socketUnixLines(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// The caller supplies the interpreter so that it can set globals, such as a listening server,
// before the script starts.
AXO_ScriptOutcome run(AXO_Interpreter& interpreter, const std::string& script) {
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interpreter, script, "socket.axo", outcome);
  return outcome;
}

// Uses a new interpreter for each call, so nothing a script defines is seen by the next one.
AXO_ScriptOutcome run(const std::string& script) {
  AXO_Interpreter interpreter;
  return run(interpreter, script);
}

//! A listening ServerSocket value made through the module function.
AXO_Object listening(int port) {
  // The arguments go by position: port, length of the listen queue, address to bind.
  AXO_Tuple args;
  args.appendInt(port);
  args.appendInt(5);
  args.appendString("127.0.0.1");
  AXO_Object server;
  AXO_ServerSocket_Create(server, args, AXO_Dictionary());
  return server;
}

TEST_F(AxoSocketScripts, TheListenQueueIsAsLongAsTheScriptAsks) {
  // The backlog goes to the system as given: 200 connections nobody accepts yet all complete at
  // once (beyond a shorter queue the system drops the handshake and the connect waits for a
  // retry a second later, past the timeout).
  const int port = freePort();
  AXO_Tuple args;
  args.appendInt(port);
  // More than the 200 connections made below. Linux caps the queue at its somaxconn setting, so
  // the test also needs a host whose limit is high enough.
  args.appendInt(256);
  args.appendString("127.0.0.1");
  AXO_Object server;
  AXO_ServerSocket_Create(server, args, AXO_Dictionary());
  // Keeps every client open until the end, so that all 200 are in the queue at the same time.
  std::vector<std::unique_ptr<EPA_Socket>> waiting;
  for (int i = 0; i < 200; ++i) {
    try {
      waiting.push_back(std::make_unique<EPA_Socket>("127.0.0.1", port, 700));
    } catch (const XPK_Exception& e) {
      FAIL() << "connection " << i << ": " << e.describe();
    }
  }
  EXPECT_EQ(waiting.size(), 200u);
}

TEST_F(AxoSocketScripts, ServerAndClientInOneScriptExchangeLinesAndBlocks) {
  // One thread can play both sides because the system completes a connection as soon as it is in
  // the listen queue, so create returns before accept is called.
  const int port = freePort();
  // The integer 5 in the first write sends nothing: the lines read back are just hello and second.
  // After the close a read gives '', which looks the same as an empty line, so the script tests
  // the stream itself to learn that the input has ended.
  AXO_ScriptOutcome out = run(withPort(
      "import axo.socket\n"
      "import axo.serversocket\n"
      "srv = axo.serversocket.create(PORT, 5, '127.0.0.1')\n"
      "c = axo.socket.create('127.0.0.1', PORT)\n"
      "s = srv.accept()\n"
      "o = c.get_ostream()\n"
      "o('hello\\r\\n', 5, 'second\\n', flush=1)\n"
      "o.write('abcdefgh', flush=1)\n"
      "i = s.get_istream()\n"
      "print i()\n"
      "print i()\n"
      "print i(bytes=3), i(bytes=5)\n"
      "print s.get_address()\n"
      "c.close()\n"
      "rest = i()\n"
      "if rest == '':\n"
      "    print 'end'\n"
      "if i:\n"
      "    print 'more'\n"
      "else:\n"
      "    print 'no more'\n",
      port));
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  EXPECT_EQ(socketUnixLines(out.output), "hello\nsecond\nabc defgh\n127.0.0.1\nend\nno more\n");
}

TEST_F(AxoSocketScripts, ServerScriptOnAnotherThreadAnswersAClientScript) {
  const int port = freePort();
  // Already listening before the thread starts, so the client can connect even if the server
  // script has not reached accept yet.
  AXO_Object server = listening(port);
  std::promise<AXO_ScriptOutcome> served;
  std::thread serverThread([&] {
    // Declared before the interpreter, so this thread's record outlives it.
    XPK_ThreadGlobal record(false, nullptr);
    AXO_Interpreter interpreter;
    interpreter.setGlobal("srv", server);
    served.set_value(run(interpreter,
                         "s = srv.accept(timeout=5000)\n"
                         "i = s.get_istream()\n"
                         "o = s.get_ostream()\n"
                         "line = i()\n"
                         "while line != '.':\n"
                         "    o('echo ', line, '\\r\\n')\n"
                         "    line = i()\n"
                         "o(flush=1)\n"
                         "s.close()\n"));
  });
  // The client sends all its lines at once and then reads until the server closes. The single dot
  // ends the server's loop and is not echoed.
  AXO_ScriptOutcome client = run(withPort(
      "import axo.socket\n"
      "c = axo.socket.create('127.0.0.1', PORT)\n"
      "c.get_ostream()('one\\r\\ntwo\\r\\nthree\\r\\n.\\r\\n', flush=1)\n"
      "for line in c.get_istream().readlines():\n"
      "    print line\n",
      port));
  serverThread.join();
  // The thread has been joined, so the result is there and get does not wait. The server's outcome
  // is checked first, as a failure there would also spoil the client's output.
  AXO_ScriptOutcome serverOut = served.get_future().get();
  ASSERT_FALSE(serverOut.failed) << serverOut.errorClass << ": " << serverOut.errorText;
  ASSERT_FALSE(client.failed) << client.errorClass << ": " << client.errorText;
  // The final LF gives a last empty line.
  EXPECT_EQ(socketUnixLines(client.output), "echo one\necho two\necho three\n\n");
}

TEST_F(AxoSocketScripts, ScriptAnswersCurlWithAFileBodyByteForByte) {
  qvtest::TempDir dir;
  std::string body;
  // The bytes take every value, including NUL, CR and LF. The i / 251 term keeps the pattern from
  // repeating every 256 bytes: byte 0 is 0 but byte 256 is 1, so a lost or repeated block shows up
  // in the comparison.
  for (int i = 0; i < 200000; ++i) body += static_cast<char>((i * 7 + i / 251) & 0xff);
  { std::ofstream(dir.file("body.bin"), std::ios::binary) << body; }
  const int port = freePort();
  AXO_Object server = listening(port);
  AXO_Object file;
  AXO_IStream_New(file, std::make_unique<EPA_IFileStream>(dir.file("body.bin"), EPA_FileOptions{}));

  // curl runs on another thread because this one will be blocked in the script. The option -0 asks
  // for HTTP/1.0, -D and -o save headers and body separately, and the echo adds the exit status to
  // the captured text. If the test leaves early, the future still waits for curl before the
  // directory goes away.
  std::future<std::string> curl = std::async(std::launch::async, [&] {
    return qvtest::runOracle("curl -s -0 -D " + dir.file("headers.txt") + " -o " + dir.file("got.bin") +
                             " http://127.0.0.1:" + std::to_string(port) + "/report 2>&1; echo rc=$?");
  });
  AXO_Interpreter interpreter;
  interpreter.setGlobal("srv", server);
  interpreter.setGlobal("body", file);
  // Passed as text because an integer given to the output stream sends nothing.
  interpreter.setGlobal("size", AXO_Object(AXO_StringType::create(std::to_string(body.size()).c_str())));
  // Reads the request line and then the headers up to the empty line before it answers. The script
  // sends its own status line and headers, then the file as the body.
  AXO_ScriptOutcome out = run(interpreter,
                              "s = srv.accept(timeout=5000)\n"
                              "i = s.get_istream()\n"
                              "request = i()\n"
                              "line = i()\n"
                              "while line != '':\n"
                              "    line = i()\n"
                              "print request\n"
                              "o = s.get_ostream()\n"
                              "o('HTTP/1.0 200 OK\\r\\n', 'Content-Type: application/octet-stream\\r\\n')\n"
                              "o('Content-Length: ', size, '\\r\\n\\r\\n')\n"
                              "o.sendfile(body)\n"
                              "s.close()\n");
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  EXPECT_EQ(socketUnixLines(out.output), "GET /report HTTP/1.0\n");
  // get waits for curl to finish, so the two files are complete before they are read below.
  EXPECT_EQ(curl.get(), "rc=0\n");
  std::stringstream got, headers;
  got << std::ifstream(dir.file("got.bin"), std::ios::binary).rdbuf();
  headers << std::ifstream(dir.file("headers.txt"), std::ios::binary).rdbuf();
  // Compared with its CRs, since line ends are part of what HTTP requires.
  EXPECT_EQ(headers.str(), "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 200000\r\n\r\n");
  // Compares inside EXPECT_TRUE so that a mismatch prints the size and not 200000 binary bytes.
  EXPECT_TRUE(got.str() == body) << "body differs (" << got.str().size() << " bytes)";
}

TEST_F(AxoSocketScripts, OutputStreamMethodsSendWhatTheyPromise) {
  const int port = freePort();
  // reset discards what was queued, and insert puts text ahead of it, so first arrives before
  // queued although it was written later. The integer given to insert adds nothing.
  AXO_ScriptOutcome out = run(withPort(
      "import axo.socket\n"
      "import axo.serversocket\n"
      "srv = axo.serversocket.create(PORT, 5, '127.0.0.1')\n"
      "c = axo.socket.create('127.0.0.1', PORT)\n"
      "s = srv.accept()\n"
      "o = s.get_ostream()\n"
      "i = c.get_istream()\n"
      "o('dropped')\n"
      "o.reset()\n"
      "o('queued\\n')\n"
      "o.insert('first\\n')\n"
      "o.insert(7)\n"
      "o(flush=1)\n"
      "print i()\n"
      "print i()\n"
      "o.sendbase64('QUJD', writecontentlength=1)\n"
      "print i()\n"
      "if i() == '':\n"
      "    print 'blank'\n"
      "print i(bytes=3)\n"
      "o.sendbase64('WFla', {'Content-Type': 'text/plain'})\n"
      "print i(bytes=29)\n"
      "try:\n"
      "    o.sendbase64('QUJD', ['not', 'a dict'])\n"
      "except TypeError, e:\n"
      "    print 'TypeError'\n"
      "try:\n"
      "    o.sendfile('name.txt')\n"
      "except RuntimeError, e:\n"
      "    print e\n",
      port));
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  // The length sent is that of the decoded data, 3 for ABC, and a blank line follows it. Headers
  // from a dictionary get no blank line: 24 characters, CR LF and the 3 bytes of XYZ make the 29
  // bytes the script reads.
  EXPECT_EQ(socketUnixLines(out.output),
            "first\nqueued\nContent-Length: 3\nblank\nABC\nContent-Type: text/plain\nXYZ\nTypeError\n"
            "Object is not an file instance\n");
}

// One failing script and the exact error class it must end with. Any PORT in the script becomes a
// port without a listener.
struct ErrorCase {
  const char* name;
  const char* script;
  const char* errorClass;
};

TEST_F(AxoSocketScripts, FailuresRaiseTheWinsockNames) {
  const int closedPort = freePort();
  // The two malformed addresses fail differently: too few parts give a general RuntimeError, while
  // four parts with one out of range give a socket error name.
  const ErrorCase cases[] = {
      {"connection refused", "import axo.socket\naxo.socket.create('127.0.0.1', PORT)\n", "WSAECONNREFUSED"},
      {"three-part address", "import axo.socket\naxo.socket.create('10.1.2', PORT)\n", "RuntimeError"},
      {"part above 255", "import axo.socket\naxo.socket.create('127.0.0.256', PORT)\n", "WSAEINVAL"},
      {"unknown attribute", "import axo.serversocket\nsrv = axo.serversocket.create(0, 1, '127.0.0.1')\nsrv.listen\n",
       "AttributeNotFoundException"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    AXO_ScriptOutcome out = run(withPort(c.script, closedPort));
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.errorClass, c.errorClass) << out.errorText;
  }
  AXO_ScriptOutcome refused = run(withPort("import axo.socket\naxo.socket.create('127.0.0.1', PORT)\n", closedPort));
  // The text is the bare system message, without a number or the address.
  EXPECT_EQ(refused.errorText, "Connection refused");
}

TEST_F(AxoSocketScripts, ReceiveTimeoutRaisesItsName) {
  const int port = freePort();
  // The connection is already queued, so accept succeeds. The client never sends anything, so it
  // is the read that runs into the timeout.
  AXO_ScriptOutcome out = run(withPort(
      "import axo.socket\n"
      "import axo.serversocket\n"
      "srv = axo.serversocket.create(PORT, 5, '127.0.0.1')\n"
      "c = axo.socket.create('127.0.0.1', PORT)\n"
      "s = srv.accept(timeout=100, linger=(1, 0))\n"
      "s.get_istream()()\n",
      port));
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.errorClass, "WSAETIMEDOUT") << out.errorText;
}

TEST_F(AxoSocketScripts, PeerClosingMidReplyIsAnErrorNotACrash) {
  const int port = freePort();
  // Doubling 'x' 16 times gives 65536 bytes, and 200 such blocks are about 13 MB. One write would
  // not be enough, because the system may still accept data after the peer has closed and only
  // report the reset on a later write.
  AXO_ScriptOutcome out = run(withPort(
      "import axo.socket\n"
      "import axo.serversocket\n"
      "srv = axo.serversocket.create(PORT, 5, '127.0.0.1')\n"
      "c = axo.socket.create('127.0.0.1', PORT)\n"
      "s = srv.accept()\n"
      "c.close()\n"
      "o = s.get_ostream()\n"
      "block = 'x'\n"
      "n = 0\n"
      "while n < 16:\n"
      "    block = block + block\n"
      "    n = n + 1\n"
      "n = 0\n"
      "while n < 200:\n"
      "    o(block, flush=1)\n"
      "    n = n + 1\n",
      port));
  EXPECT_TRUE(out.failed);
  // Which of the two names appears depends on when the system notices the closed peer. On Linux
  // such a write can also raise SIGPIPE, which would end the whole test process if it were not
  // held back.
  EXPECT_TRUE(out.errorClass == "WSAECONNRESET" || out.errorClass == "WSAECONNABORTED") << out.errorClass;
}

TEST_F(AxoSocketScripts, AcceptReadyHandsOnConnectionsWhoseHeadsHaveCome) {
  const int port = freePort();
  // accept_ready answers a pair: the connections whose heads are complete and the number newly
  // accepted during this call. What was read while waiting for the head is not lost, as the stream
  // afterwards still gives the request line, the headers and the body.
  AXO_ScriptOutcome out = run(withPort(
      "import axo.socket\n"
      "import axo.serversocket\n"
      "srv = axo.serversocket.create(PORT, 5, '127.0.0.1')\n"
      "a = axo.socket.create('127.0.0.1', PORT)\n"
      "b = axo.socket.create('127.0.0.1', PORT)\n"
      "a.get_ostream()('GET /a HTTP/1.0\\r\\nX-A: 1\\r\\n', flush=1)\n"
      "b.get_ostream()('PUT /b HTTP/1.0\\n\\nbody', flush=1)\n"
      "got = srv.accept_ready(wait=5000)\n"
      "print len(got[0]), got[1]\n"
      "i = got[0][0].get_istream()\n"
      "print i(), repr(i()), i(bytes=4)\n"
      // The rest of a's head in pieces: a CR alone ends no line, a line of CRs is empty.
      "a.get_ostream()('\\r', flush=1)\n"
      "print srv.accept_ready(wait=200)\n"
      "a.get_ostream()('\\r\\n', flush=1)\n"
      "got = srv.accept_ready(wait=5000)\n"
      "print len(got[0]), got[1]\n"
      "i = got[0][0].get_istream()\n"
      "print i(), i(), repr(i())\n"
      "print srv.accept_ready(wait=0)\n",
      port));
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  // The first call accepts both connections but hands on only b, hence 1 2. Later calls accept
  // nobody new, so the count is 0 even while a is still waiting, and a is handed on once its head
  // ends.
  EXPECT_EQ(socketUnixLines(out.output), "1 2\nPUT /b HTTP/1.0 '' body\n([], 0)\n1 0\nGET /a HTTP/1.0 X-A: 1 ''\n([], 0)\n");
}

TEST_F(AxoSocketScripts, AcceptReadyHandsOnAtTheDeadlineTheEndOrTheHeadBound) {
  const int port = freePort();
  // Taken before the script starts, so the time includes the 300 ms that the silent connection has
  // to wait for its deadline.
  const int64_t t0 = plat::monotonicMs();
  // Each stage ends the wait for a head in another way: deadline, closed peer, size bound. The
  // long head is 34 bytes against a bound of 16. In the last stage a connection has to be handed
  // on before the next one can be accepted.
  AXO_ScriptOutcome out = run(withPort(
      "import axo.socket\n"
      "import axo.serversocket\n"
      "srv = axo.serversocket.create(PORT, 5, '127.0.0.1')\n"
      // Sends nothing: handed on at its deadline, and its reads raise at once.
      "idle = axo.socket.create('127.0.0.1', PORT)\n"
      "got = srv.accept_ready(wait=5000, deadline=300)\n"
      "print len(got[0]), got[1]\n"
      "try:\n"
      "    got[0][0].get_istream()()\n"
      "except WSAETIMEDOUT:\n"
      "    print 'timed out'\n"
      // Ends halfway through its head.
      "cut = axo.socket.create('127.0.0.1', PORT)\n"
      "cut.get_ostream()('GET / HTTP/1.0\\r\\nX-Ha', flush=1)\n"
      "cut.close()\n"
      "got = srv.accept_ready(wait=5000)\n"
      "i = got[0][0].get_istream()\n"
      "print len(got[0]), got[1], i(), repr(i())\n"
      // More bytes than a head may wait for.
      "long = axo.socket.create('127.0.0.1', PORT)\n"
      "long.get_ostream()('GET / HTTP/1.0\\r\\nX-Long: 0123456789', flush=1)\n"
      "got = srv.accept_ready(wait=5000, maxhead=16)\n"
      "print len(got[0]), got[1]\n"
      // One connection waits at most: the second stays in the listen queue.
      "one = axo.socket.create('127.0.0.1', PORT)\n"
      "two = axo.socket.create('127.0.0.1', PORT)\n"
      "print srv.accept_ready(wait=300, maxwaiting=1)\n"
      "print srv.accept_ready(wait=300, maxwaiting=1)\n"
      "one.get_ostream()('GET / HTTP/1.0\\n\\n', flush=1)\n"
      "got = srv.accept_ready(wait=5000, maxwaiting=1)\n"
      "print len(got[0]), got[1], got[0][0].get_istream()()\n"
      "two.get_ostream()('GET /two HTTP/1.0\\n\\n', flush=1)\n"
      "got = srv.accept_ready(wait=5000, maxwaiting=1)\n"
      "print len(got[0]), got[1], got[0][0].get_istream()()\n",
      port));
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  EXPECT_GE(plat::monotonicMs() - t0, 300);
  // The pairs for the last stage read: one accepted but not ready, nothing new because the single
  // place is taken, one handed on, then two accepted and handed on in the same call.
  EXPECT_EQ(socketUnixLines(out.output),
            "1 1\ntimed out\n1 1 GET / HTTP/1.0 'X-Ha'\n1 1\n([], 1)\n([], 0)\n1 0 GET / HTTP/1.0\n1 1 GET /two HTTP/1.0\n");
}

TEST_F(AxoSocketScripts, AHeadThatCameInTimeHasTheDeadlineOnceMore) {
  const int port = freePort();
  // Read 700 ms after the head came, more than 1000 ms after the accept.
  AXO_ScriptOutcome out = run(withPort(
      "import axo.socket\n"
      "import axo.serversocket\n"
      "srv = axo.serversocket.create(PORT, 5, '127.0.0.1')\n"
      "c = axo.socket.create('127.0.0.1', PORT)\n"
      "print srv.accept_ready(wait=500, deadline=1000)\n"
      "c.get_ostream()('GET / HTTP/1.0\\r\\n\\r\\n', flush=1)\n"
      "got = srv.accept_ready(wait=5000, deadline=1000)\n"
      "timeout().sleep(700)\n"
      "print got[0][0].get_istream()()\n",
      port));
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  // The first call accepts the connection and waits 500 ms, and the sleep adds 700, so the read
  // comes about 1200 ms after the accept. Had the 1000 ms deadline kept running from the accept,
  // the read would time out instead of returning the line.
  EXPECT_EQ(socketUnixLines(out.output), "([], 1)\nGET / HTTP/1.0\n");
}

TEST_F(AxoSocketScripts, AcceptReadyRefusesSettingsOutOfBounds) {
  // Zero is refused for both size limits, as are values just past a power of two at the upper end.
  // Negative times are refused too, while wait=0 is a valid setting that other tests use.
  const char* cases[] = {"maxhead=0", "maxhead=1048577", "maxwaiting=0", "maxwaiting=65537", "wait=-1", "deadline=-5"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // No client connects here, so port 0 will do and the chosen number is never needed.
    AXO_ScriptOutcome out = run(std::string("import axo.serversocket\n"
                                            "srv = axo.serversocket.create(0, 5, '127.0.0.1')\n"
                                            "srv.accept_ready(") + c + ")\n");
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.errorClass, "ValueError") << out.errorText;
  }
}

// Shared between the test thread and the script thread. The test sets server and script before it
// starts the thread, and the two atomics report progress back. The object lives on the test's
// stack, so the thread must be done with it before the test returns.
struct AcceptScript {
  AXO_Object server;
  const char* script = "print srv.accept()\n";
  std::atomic<int> state{0};  // 1 running, 2 returned
  std::atomic<int64_t> returnedAtMs{0};
  // Not atomic: the script thread writes it before it sets state to 2, and the test reads it only
  // after the threads have been stopped.
  AXO_ScriptOutcome outcome;
};

void acceptScript(EPA_ThreadPassportImpl*, void* argument) {
  auto* w = static_cast<AcceptScript*>(argument);
  AXO_Interpreter interpreter;
  interpreter.setGlobal("srv", w->server);
  // Set just before the script starts, so it shows that the thread is about to run and not that
  // accept has been reached.
  w->state = 1;
  w->outcome = run(interpreter, w->script);
  // Stored before state becomes 2, so whoever sees 2 also finds the time and the outcome in place.
  w->returnedAtMs = plat::monotonicMs();
  w->state = 2;
}
// Entry point for startThread. It runs acceptScript as a managed thread and passes on the start
// argument, which is the test's AcceptScript.
void acceptScriptThread(EPA_ThreadPassportImpl* p) {
  EPA_RunManagedThread(p, "script_%i", acceptScript, p->startArgument());
}

TEST_F(AxoSocketScripts, AStopWakesAScriptBlockedInAccept) {
  // The thread manager and the shutdown functions are state of the whole process, so they are
  // reset before and after to keep this stop from reaching other tests.
  XPK_Testing_ResetProcessState();
  EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  AcceptScript work;
  work.server = listening(freePort());
  // Opened before the thread is started, so the thread is not held back at the gate while the test
  // waits for its state.
  EPA_ThreadManager::openStartGate();
  EPA_ThreadManager::startThread(acceptScriptThread, &work);
  while (work.state.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside accept
  XPK_RunShutdownFunctions();
  const int64_t t0 = plat::monotonicMs();
  EPA_ThreadManager::stopAll();
  // Can be negative if the shutdown functions have already woken the script. It would also be
  // negative if the script never returned, as the time would still be 0, so the check on state is
  // needed beside the time limit.
  const int64_t woke = work.returnedAtMs.load() - t0;
  EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
  // Cleaned up before the expectations, so that a failed check does not leave a stopped process
  // state behind.
  XPK_Testing_ResetProcessState();
  EXPECT_EQ(work.state.load(), 2);
  EXPECT_LT(woke, 1000) << "accept returned after " << woke << " ms";
  EXPECT_FALSE(work.outcome.failed) << work.outcome.errorClass << ": " << work.outcome.errorText;
  // A stop is not an error to the script: accept returns None and the script runs on to its end.
  EXPECT_EQ(socketUnixLines(work.outcome.output), "None\n");
}

TEST_F(AxoSocketScripts, AStopWakesAScriptWaitingInAcceptReady) {
  XPK_Testing_ResetProcessState();
  EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  AcceptScript work;
  const int port = freePort();
  work.server = listening(port);
  // The deadline is a minute away and the clients stay silent, so within the one second allowed
  // only the stop can end the call.
  work.script = "print srv.accept_ready(deadline=60000)\n";
  // Two connections that send nothing wait with it.
  EPA_Socket first("127.0.0.1", port), second("127.0.0.1", port);
  EPA_ThreadManager::openStartGate();
  EPA_ThreadManager::startThread(acceptScriptThread, &work);
  while (work.state.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiting
  XPK_RunShutdownFunctions();
  const int64_t t0 = plat::monotonicMs();
  EPA_ThreadManager::stopAll();
  const int64_t woke = work.returnedAtMs.load() - t0;
  EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
  XPK_Testing_ResetProcessState();
  EXPECT_EQ(work.state.load(), 2);
  EXPECT_LT(woke, 1000) << "accept_ready returned after " << woke << " ms";
  EXPECT_FALSE(work.outcome.failed) << work.outcome.errorClass << ": " << work.outcome.errorText;
  // On a stop the answer is None and not an empty pair, so a script has to test for it before it
  // indexes the result.
  EXPECT_EQ(socketUnixLines(work.outcome.output), "None\n");
}

TEST(AxoSocketLifecycle, StartPublishesTheInterfaceAddressesToScripts) {
  QV_REQUIRE_SERVER();
  // Oracle: the kernel's own IPv4 address list, loopback and 0.0.0.0 left out.
  std::string expected = "[";
  // The fourth column of the one-line listing is the address with its prefix length, which is also
  // the form the script list uses.
  std::istringstream lines(qvtest::runOracle("ip -o -4 addr show | awk '{print $4}'"));
  for (std::string entry; std::getline(lines, entry);) {
    // rfind with position 0 tests only the start of the entry. The slash in the text keeps longer
    // addresses that merely begin with the same digits from being skipped.
    if (entry.rfind("127.0.0.1/", 0) == 0 || entry.rfind("0.0.0.0/", 0) == 0) continue;
    // A length above 1 means that something already follows the opening bracket, so a comma is
    // needed. The result looks like the text of a script list, and the order must match as well.
    expected += (expected.size() > 1 ? ", '" : "'") + entry + "'";
  }
  expected += "]";

  // Clears what earlier tests registered, so that the run below starts just the parts named here.
  EPA_LifeCycle_Testing_Reset();
  EPA_ThreadShutdown::registerLifecycle();
  EPA_ThreadManager::registerLifecycle();
  AXO_Globals::registerLifecycle();
  EPA_LifeCycle_Register(AXO_Module_LifeCycle, nullptr, "AXO_Module");
  AXO_Socket_RegisterLifecycle();
  EPA_LifeCycle_Run(true);
  // Declared outside the block because it is checked after the shutdown. The list and the
  // interpreter live inside the block, so they are released before the modules stop.
  AXO_ScriptOutcome out;
  {
    AXO_Object list;
    AXO_Globals::get("ipaddress_list", list);
    std::string text;
    AXO_Object_ToString(list, text);
    EXPECT_EQ(text, expected);
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter, "import axo.socket\nimport axo.serversocket\nprint axo.socket.create\n", "lc.axo", out);
  }
  // Stops what the first run started, and the reset after it leaves no registrations for later
  // tests.
  EPA_LifeCycle_Run(false);
  EPA_LifeCycle_Testing_Reset();
  EXPECT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
}

}  // namespace
