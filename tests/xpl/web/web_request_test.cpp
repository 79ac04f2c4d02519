// tests/xpl/web/web_request_test.cpp — request parsing and the connection routine over a string
// input: the 400 and 500 replies, the decoded fields, the body forms; escapes checked against
// Python's urllib.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_stringstream.h"
#include "xpl/web/web_handler.h"
#include "xpl/web/web_request.h"
#include "xpl/web/web_scripthandler.h"
#include "xpl/web/web_server.h"

namespace {

std::string dictText(const AXO_Object& d, const char* key) {
  AXO_Object v;
  AXO_Dict_Find(d, AXO_String_New(key), v);
  return v.isEmpty() ? std::string("<none>") : AXO_Object_AsString(v);
}

//! A handler that prints what it saw and sets a reply, or raises as told.
class EchoHandler : public AXO_WebHandler {
 public:
  // Only "MemoryError" and "ValueError" make the handler throw; an empty or different text lets it
  // answer normally.
  std::string raise;
  // Counted before the throw, so failed attempts show up too; that is how a second attempt after a
  // MemoryError becomes visible.
  int calls = 0;
  // When set, request.reply is left empty and the written output has to go out without a status
  // line or headers.
  bool emptyReply = false;
  void handleRequest(WebRequest& request, EPA_OStream& output) override {
    ++calls;
    if (raise == "MemoryError" || raise == "ValueError")
      throw XPK_Exception("echo.cpp", 7, raise.c_str(), "", "boom\r\nInjected: 1");
    // The body is written before the reply is set, yet the tests find the status line first, so
    // output has to be held back until the handler returns.
    output.writeText("loc=" + dictText(request.http, "location") + ";");
    for (const std::string& item : request.pathItems) output.writeText("[" + item + "]");
    if (!emptyReply) {
      AXO_List_New(request.reply);
      AXO_List_AppendString(request.reply, "HTTP/1.0 200 OK");
    }
  }
};

// Keeps the request next to the sent bytes, so that a test can look into the decoded fields after
// the connection routine has finished.
struct Served {
  std::string bytes;
  WebRequest request;
};

// The stream is built on the input's own bytes with an explicit length, so raw bytes such as \xff
// reach the parser unchanged. The handler and the result belong to the caller and must outlive the
// call.
void serve(const std::string& input, EchoHandler& handler, Served& out) {
  EPA_IStringStream in(input.data(), static_cast<int32_t>(input.size()));
  // Appends, because a reply may be sent in several pieces; the checks then do not depend on how
  // it was split.
  auto send = [&out](std::string_view b) { out.bytes.append(b); };
  auto lookup = [&handler](WebRequest&) {
    // The handler lives on the test's stack, so the shared pointer gets a deleter that does
    // nothing; the default one would delete a local object.
    return std::shared_ptr<AXO_WebHandler>(&handler, [](AXO_WebHandler*) {});
  };
  Web_ServeRequest(out.request, in, send, lookup);
}

// Without a line break, find gives npos and substr returns the whole text, so a bare body or an
// empty answer does not throw here.
std::string statusLine(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n")); }

TEST(WebRequest, BadRequestsGetThe400Page) {
  // The status is compared as a prefix, which lets a case give just the exception type, as in
  // "HTTP/1.0 400 AssertionError", and leave the message open.
  struct Case {
    std::string request;
    std::string status;
  };
  // The path alone is longer than kWebMaxLineBytes, so the line is too long however the method,
  // version and line end are counted.
  const std::string longUrl = "GET /" + std::string(kWebMaxLineBytes + 10, 'a') + " HTTP/1.0\r\n\r\n";
  std::string manyHeaders = "GET / HTTP/1.0\r\n";
  // All 101 lines carry the same name, so the limit has to count lines, not distinct headers.
  for (int i = 0; i < 101; ++i) manyHeaders += "X-H: 1\r\n";
  manyHeaders += "\r\n";
  // The escape cases differ in what fails: %4 lacks a digit, %zz has no hex digits, and %e9 is a
  // well-formed escape whose byte starts a UTF-8 sequence that never continues. %ed%a0%80 would
  // encode the surrogate U+D800, which UTF-8 forbids. A bad byte in the version is reported as an
  // unsupported version, and "Host:x" is malformed because no space follows the colon.
  const std::vector<Case> cases = {
      {"HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Unsupported Request Type )"},
      {"GET index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Malformed HTTP Header )"},
      {"GET / FTP/1.0\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Unsupported HTTP Version )"},
      {"GET / HTTP/1.0000000\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Unsupported HTTP Version )"},
      {"GET /a%4 HTTP/1.0\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Invalid Escape Sequence )"},
      {"GET /a%zz HTTP/1.0\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Invalid Escape Sequence )"},
      {"GET /?a=%e9 HTTP/1.0\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )"},
      // Bytes that are not UTF-8 anywhere in the head: raw or escaped, path, query, header, version.
      {"GET /?key=\xff HTTP/1.0\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )"},
      {"GET /\xc3( HTTP/1.0\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )"},
      {"GET /%ed%a0%80 HTTP/1.0\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )"},
      {"GET / HTTP/1.0\r\nX: \xff\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )"},
      {"GET / HTTP/1.0\r\nX\xfe: v\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )"},
      {"GET / HTTP/\xe9\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Unsupported HTTP Version )"},
      {"GET / HTTP/1.0\r\nHost:x\r\n\r\n", "HTTP/1.0 400 HTTPDecodeError ( Malformed HTTP Header )"},
      {longUrl, "HTTP/1.0 400 HTTPDecodeError ( Request Too Long )"},
      {manyHeaders, "HTTP/1.0 400 HTTPDecodeError ( Too Many Header Lines )"},
      {"GET\r\n\r\n", "HTTP/1.0 400 AssertionError"},
      {"", "HTTP/1.0 400 AssertionError"},
  };
  for (const Case& c : cases) {
    EchoHandler handler;
    Served out;
    serve(c.request, handler, out);
    EXPECT_EQ(statusLine(out.bytes).substr(0, c.status.size()), c.status) << c.request.substr(0, 60);
    // Parsing fails before the handler is reached, so it must not have seen any part of a bad
    // request.
    EXPECT_EQ(handler.calls, 0);
    const size_t head = out.bytes.find("\r\n\r\n");
    // Has to stop the test on failure, since the body length below is computed from this position.
    ASSERT_NE(head, std::string::npos);
    EXPECT_NE(out.bytes.find("\r\nContent-Type: text/html\r\nContent-Length: 194\r\n\r\n"), std::string::npos);
    // The 4 is the blank line's "\r\n\r\n"; what remains must match the announced Content-Length,
    // which is the same for every reason.
    EXPECT_EQ(out.bytes.size() - head - 4, 194u);
  }
}

TEST(WebRequest, PathQueryAndHeadersDecode) {
  EchoHandler handler;
  Served out;
  // One request covers several rules: an escaped slash, a plus and %20 in the path, names
  // differing in case, empty query pieces, a negative Content-Length and a repeated header.
  serve("GET /a%2Fb%20c+d/x.y?Name=1&name=2&&=skip&q=a=b&e HTTP/1.1\r\nUser-Agent: cu rl\r\n"
        "Content-Length: -5\r\nX-A: 1\r\nx-a: 2\r\n\r\n",
        handler, out);
  EXPECT_EQ(statusLine(out.bytes), "HTTP/1.0 200 OK");
  // %2F is decoded before the path is split, so "a%2Fb%20c+d" gives the two items "a" and "b c d".
  // The location loses its leading slash.
  EXPECT_NE(out.bytes.find("loc=a/b c d/x.y;[a][b c d][x.y]"), std::string::npos) << out.bytes;
  // Field names are lowercased, so Name=1 and name=2 meet under one key and are joined by a
  // newline in the order sent.
  EXPECT_EQ(dictText(out.request.post, "name"), "1\n2");
  // Only the first '=' separates name from value; later ones belong to the value.
  EXPECT_EQ(dictText(out.request.post, "q"), "a=b");
  // A name without '=' is present with an empty value, not missing.
  EXPECT_EQ(dictText(out.request.post, "e"), "");
  // The empty piece between the two '&' and the nameless "=skip" leave no entry behind.
  EXPECT_EQ(dictText(out.request.post, ""), "<none>");
  // Header names are stored in lower case with their colon, which keeps them apart from keys such
  // as "version" and "type".
  EXPECT_EQ(dictText(out.request.http, "user-agent:"), "cu rl");
  // A repeated header keeps its last value, unlike repeated form names, which are joined.
  EXPECT_EQ(dictText(out.request.http, "x-a:"), "2");
  EXPECT_EQ(dictText(out.request.http, "version"), "HTTP/1.1");
  EXPECT_EQ(dictText(out.request.http, "type"), "GET");
  std::string file, ext;
  out.request.splitLastItem(file, ext);
  EXPECT_EQ(file, "x");
  EXPECT_EQ(ext, "y");
}

TEST(WebRequest, SlashAloneGivesOneEmptyItem) {
  EchoHandler handler;
  Served out;
  serve("GET / HTTP/1.0\r\n\r\n", handler, out);
  ASSERT_EQ(out.request.pathItems.size(), 1u);
  EXPECT_EQ(out.request.pathItems[0], "");
  std::string item;
  // An index past the end must neither throw nor yield another item's text.
  out.request.getPathItem(item, 5);
  EXPECT_EQ(item, "");
}

TEST(WebRequest, BodiesByTypeAndLength) {
  struct Case {
    std::string headers;
    std::string body;
    std::string field;
    std::string expected;
  };
  // Exactly kWebMaxBodyBytes long, to test the bound itself; the request must still be answered
  // with 200 and keep the query's x.
  const std::string big(kWebMaxBodyBytes, 'x');
  const std::vector<Case> cases = {
      {"Content-Type: application/x-www-form-urlencoded\r\n", "a=1&b=%41", "b", "A"},
      {"Content-Type: melvarin/axo\r\n", "{'k': [1, 'two']}", "content", "{'k': [1, 'two']}"},
      {"", big, "x", "<none>"},
  };
  for (const Case& c : cases) {
    EchoHandler handler;
    Served out;
    // Each request also carries x=q in its query, and Content-Length is taken from the body, so no
    // case here ends short.
    serve("POST /?x=q HTTP/1.0\r\n" + c.headers + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
              c.body,
          handler, out);
    EXPECT_EQ(statusLine(out.bytes), "HTTP/1.0 200 OK") << c.headers;
    // This body is parsed into an object stored under "content", so it is compared through its
    // printed form: a dictionary holding a list must survive the round trip.
    if (c.field == "content") {
      AXO_Object v;
      AXO_Dict_Find(out.request.post, AXO_String_New("content"), v);
      ASSERT_FALSE(v.isEmpty());
      std::string repr;
      AXO_Object_ToString(v, repr, false, false);
      EXPECT_EQ(repr, c.expected);
    } else if (c.field == "x") {
      EXPECT_EQ(dictText(out.request.post, "x"), "q");  // the big body is not read
    } else {
      EXPECT_EQ(dictText(out.request.post, c.field.c_str()), c.expected);
    }
  }
}

// A name repeated on every field of the largest body: joined once, not copied per repeat (that
// took tens of seconds of CPU for one request); the query's value comes first.
TEST(WebRequest, RepeatedFormNamesJoinInLinearTime) {
  std::string body;
  // Each "a=x&" is 4 bytes, so the body stays at least 100 bytes below the limit and is really
  // parsed.
  const size_t repeats = static_cast<size_t>(kWebMaxBodyBytes - 100) / 4;
  body.reserve(repeats * 4);
  for (size_t i = 0; i < repeats; ++i) body += "a=x&";
  EchoHandler handler;
  Served out;
  // Started after the body is built, so the loop above does not count. It measures elapsed time,
  // not CPU time, hence the generous bound below.
  const auto t0 = std::chrono::steady_clock::now();
  serve("POST /?a=q HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        handler, out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(statusLine(out.bytes), "HTTP/1.0 200 OK");
  const std::string joined = dictText(out.request.post, "a");
  // The query's "q" is 1 byte and each repeat adds "\nx", 2 bytes; three repeats would give
  // "q\nx\nx\nx", 7 bytes.
  ASSERT_EQ(joined.size(), 1 + repeats * 2);
  EXPECT_EQ(joined.substr(0, 5), "q\nx\nx");
  EXPECT_LT(seconds, 2.0) << "form parsing is not linear";
}

// A body the server cannot read is the client's fault (400 and its page); a failing handler is
// the server's (500, no body).
TEST(WebRequest, BadBodiesGet400AndHandlerFailures500) {
  struct Case {
    std::string request;
    std::string raise;
    std::string status;
    // 0 means the body was refused before the handler ran, 1 a failure reported at once, and 2 a
    // handler that was called again after a MemoryError.
    int calls;
  };
  // "open('x')" is a call, not a plain value, so it must be refused; its message is left open. The
  // body announced as 50 bytes has only 5 and ends early. In the 500 cases the CR and the LF of
  // the message each become a space, hence the two spaces in "boom  Injected".
  const std::vector<Case> cases = {
      {"POST / HTTP/1.0\r\nContent-Type: melvarin/axo\r\nContent-Length: 9\r\n\r\nopen('x')", "",
       "HTTP/1.0 400 ", 0},
      {"POST / HTTP/1.0\r\nContent-Length: 50\r\n\r\nshort", "", "HTTP/1.0 400 IOError ( stream eof )", 0},
      {"POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\na=\xff\xfe", "", "HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )", 0},
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\na=%ff", "", "HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )", 0},
      {"POST / HTTP/1.0\r\nContent-Type: melvarin/axo\r\nContent-Length: 3\r\n\r\n'\xc0'", "",
       "HTTP/1.0 400 HTTPDecodeError ( Invalid UTF-8 Sequence )", 0},
      {"POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\na=%4", "", "HTTP/1.0 400 HTTPDecodeError ( Invalid Escape Sequence )", 0},
      {"GET / HTTP/1.0\r\n\r\n", "ValueError", "HTTP/1.0 500 ValueError ( boom  Injected: 1 )", 1},
      {"GET / HTTP/1.0\r\n\r\n", "MemoryError", "HTTP/1.0 500 MemoryError ( boom  Injected: 1 )", 2},
  };
  for (const Case& c : cases) {
    EchoHandler handler;
    handler.raise = c.raise;
    Served out;
    serve(c.request, handler, out);
    EXPECT_EQ(statusLine(out.bytes).substr(0, c.status.size()), c.status) << c.request;
    // A line break kept from the exception's message would let its second line stand as a header
    // of its own.
    EXPECT_EQ(out.bytes.find("\nInjected"), std::string::npos);
    // 13 is the length of "HTTP/1.0 400 " with its trailing space.
    const bool bad = c.status.compare(0, 13, "HTTP/1.0 400 ") == 0;
    EXPECT_NE(out.bytes.find(bad ? "\r\nContent-Type: text/html\r\nContent-Length: 194\r\n\r\n"
                                 : "\r\nContent-Length: 0\r\n\r\n"),
              std::string::npos)
        << c.request;
    EXPECT_EQ(handler.calls, c.calls) << c.request;
  }
}

TEST(WebRequest, EmptyReplySendsTheBareBody) {
  EchoHandler handler;
  handler.emptyReply = true;
  Served out;
  serve("GET /z HTTP/1.0\r\n\r\n", handler, out);
  // The whole output is compared, so any added status line or header would fail the test.
  EXPECT_EQ(out.bytes, "loc=z;[z]");
}

TEST(WebRequest, EscapesAgreeWithPython) {
  // "%00%ff" must decode here although a request with %ff is refused: this function yields plain
  // bytes, and UTF-8 is checked elsewhere.
  const std::vector<std::string> texts = {"a+b%20c", "%41%42%43", "%e2%82%ac+x", "plain", "%2F%2f++", "%00%ff"};
  for (const std::string& t : texts) {
    std::string ours;
    decodeUrlEscapes(ours, t);
    // Python's unquote leaves '+' alone, so it is replaced first; doing it afterwards would also
    // turn an escaped plus into a space. The text stands in single quotes for the shell, so a test
    // text must not contain one. Hex output lets zero and non-UTF-8 bytes be compared.
    const std::string theirs = qvtest::runOracle(
        "/usr/bin/python3 -c \"import sys,urllib.parse;sys.stdout.write(urllib.parse.unquote_to_bytes(sys.argv[1].replace('+',' ')).hex())\" '" +
        t + "'");
    EXPECT_EQ(qvtest::hexOf(ours), theirs) << t;
  }
}

}  // namespace

namespace {
TEST(WebRequest, ScriptStateKeysFromThePath) {
  struct Case {
    std::string path;
    std::vector<std::string> url;
    std::string file, ext;
  };
  // The url list stops at the first empty item, so "/a//b.c.d" gives just "a" and "/" gives an
  // empty list. The file name and extension still come from the last item, split at its last dot
  // into "b.c" and "d".
  const std::vector<Case> cases = {
      {"/session/abcde/fghij.x", {"session", "abcde", "fghij.x"}, "fghij", "x"},
      {"/", {}, "", ""},
      {"/a//b.c.d", {"a"}, "b.c", "d"},
  };
  for (const Case& c : cases) {
    EchoHandler handler;
    Served out;
    serve("GET " + c.path + " HTTP/1.0\r\n\r\n", handler, out);
    AXO_Dictionary state(ScriptWebHandler::buildState(out.request));
    AXO_List url(state.get("url"));
    // Stops the test on a wrong size, so that the loop below does not index past the list.
    ASSERT_EQ(url.size(), static_cast<int32_t>(c.url.size())) << c.path;
    for (size_t i = 0; i < c.url.size(); ++i) EXPECT_EQ(AXO_Object_AsString(url.get(static_cast<int32_t>(i))), c.url[i]);
    EXPECT_EQ(AXO_Object_AsString(state.get("url_file")), c.file) << c.path;
    EXPECT_EQ(AXO_Object_AsString(state.get("url_ext")), c.ext) << c.path;
    EXPECT_EQ(AXO_Object_AsString(state.get("linkpath")), "session");
  }
}

TEST(WebServer, ListenTextsAndThreadCounts) {
  struct Case {
    std::string listen;
    std::string address;
    int port;
    std::string error;
  };
  // A missing port, even after a colon, becomes 80 for http and 443 for https. The brackets around
  // an IPv6 address are dropped; they keep its own colons apart from the port's. 99999 is above
  // the highest port, 65535.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3031", "127.0.0.1", 3031, ""},
      {"http://127.0.0.1", "127.0.0.1", 80, ""},
      {"http://127.0.0.1:", "127.0.0.1", 80, ""},
      {"https://*", "*", 443, ""},
      {"http://[::1]:8080", "::1", 8080, ""},
      {"gopher://127.0.0.1", "", 0, "Need to specify protocol or socket number to webserver"},
      {"http://127.0.0.1:99999", "", 0, "The web server's port is no port number"},
      {"http://127.0.0.1:x1", "", 0, "The web server's port is no port number"},
  };
  for (const Case& c : cases) {
    std::string protocol, address;
    int port = 0;
    try {
      WebServer::parseListenText(c.listen, protocol, address, port);
      // Reached only when nothing was thrown, so a case that expects an error fails here; an
      // unexpected error fails in the catch, where its text is compared with "".
      EXPECT_EQ(c.error, "") << c.listen;
      EXPECT_EQ(address, c.address) << c.listen;
      EXPECT_EQ(port, c.port) << c.listen;
    } catch (const XPK_Exception& e) {
      EXPECT_EQ(e.describe(), c.error) << c.listen;
    }
  }
  WebServer server;
  // The listen text is well formed, so the error must come from the thread count. The same server
  // object is used for both refused starts.
  for (int threads : {0, 33}) {
    try {
      server.startServer("http://127.0.0.1:1", threads);
      // Records the failure without leaving the test, so 33 is still tried if 0 is accepted.
      ADD_FAILURE() << threads;
    } catch (const XPK_Exception& e) {
      EXPECT_EQ(e.describe(), "An illegal number of web server threads was specified");
    }
  }
}
}  // namespace
