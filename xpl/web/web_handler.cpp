// xpl/web/web_handler.cpp — the connection routine, the default hooks, the 400 and 500 replies.
#include "xpl/web/web_handler.h"

#include <cstring>
#include <optional>

#include "xpl/axo/modules/axo_threadpool.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_socketstream.h"
#include "xpl/platform/plat_process.h"
#include "xpl/web/web_server.h"

namespace {
constexpr char kWebHandlerSource[] = "web_handler.cpp";
constexpr char kBadRequestBody[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">"
    "<html><head><title>400 Bad Request</title></head><body>\n"
    "<p>Your browser sent a request that this server could not understand.</p>"
    "</body></html>\n";

void webSendReply(WebRequest& request, const std::string& body, const std::function<void(std::string_view)>& send) {
  AXO_ListType* lines = PyList_SafeCast(request.reply);
  std::string head;
  const int32_t n = lines != nullptr ? lines->count() : 0;
  if (n > 0) {
    for (int32_t i = 0; i < n; ++i) {
      std::string line = AXO_Object_AsString(AXO_Object(lines->itemAt(i)));
      // A header line is one line: a line break inside it would start a header of the page's choosing.
      for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
      head += line;
      head += "\r\n";
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    send(head);
  }
  if (!body.empty()) send(body);
}

//! The text after "HTTP/1.0 <code> " of a failure.
void webSetFailureReply(WebRequest& request, const char* code, const XPK_Exception& e) {
  AXO_List_New(request.reply);
  AXO_List_AppendString(request.reply, (std::string("HTTP/1.0 ") + code + " " + Web_FailureText(e)).c_str());
}

//! The 400 reply and its page.
void webSetBadRequest(WebRequest& request, EPA_OStream& output, const XPK_Exception& e) {
  output.reset();
  webSetFailureReply(request, "400", e);
  AXO_List_AppendString(request.reply, "Content-Type: text/html");
  output.writeText(kBadRequestBody);
}
}  // namespace

std::string Web_FailureText(const XPK_Exception& exception) {
  std::string text = std::string(exception.getType()) + " ( " + exception.describe() + " )";
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  // A status line stays one bounded line whatever the exception carries.
  if (text.size() > 1024) text.resize(1024);
  return text;
}

AXO_WebHandler::~AXO_WebHandler() = default;

void AXO_WebHandler::readContent(WebRequest& request, WebLineReader& input, int64_t contentLength) {
  if (contentLength < 1 || contentLength >= kWebMaxBodyBytes) return;
  bool utf8 = true;
  AXO_Object encoding;
  AXO_Dict_Find(request.post, AXO_String_New("encoding"), encoding);
  if (!encoding.isEmpty()) {
    const std::string e = AXO_Object_AsString(encoding);
    if (e != "utf-8" && !e.empty()) utf8 = false;
  }
  std::string body;
  input.readExact(static_cast<size_t>(contentLength), body);
  if (!Web_IsValidUtf8(body)) Web_RaiseDecodeError("Invalid UTF-8 Sequence");
  AXO_Object type;
  AXO_Dict_Find(request.http, AXO_String_New("content-type:"), type);
  if (!type.isEmpty() && AXO_Object_AsString(type) == "melvarin/axo") {
    // One literal value, never run as code.
    AXO_Object value;
    size_t pos = 0;
    AXO_Object_ParseLiteral(body, pos, value, false);
    AXO_Dict_SetItem(request.post, AXO_String_New("content"), value);
    return;
  }
  WebRequest::parseFormFields(request.post, body, utf8);
}

void AXO_WebHandler::rejectRequest(WebRequest& request, EPA_OStream& output, const XPK_Exception& exception) {
  // A body that cannot be read (cut short, not UTF-8, no value) is the client's fault and no
  // failure of this program: nothing is recorded. Running out of memory is ours.
  const char* type = exception.getType();
  if (std::strcmp(type, "MemoryError") == 0 || std::strcmp(type, "MemoryAllocError") == 0)
    return handleError(request, output, exception);
  webSetBadRequest(request, output, exception);
}

void AXO_WebHandler::handleRequest(WebRequest&, EPA_OStream& output) { output.writeText("HTTP/1.0 200\n\n\n"); }

void AXO_WebHandler::handleError(WebRequest& request, EPA_OStream& output, const XPK_Exception& exception) {
  output.reset();
  webSetFailureReply(request, "500", exception);
  try {
    AXO_ThreadPool::pushFailureRecord(exception);
  } catch (const XPK_Exception&) {
    // Without the global store (a bare test program) the reply is all there is.
  }
}

void Web_ServeRequest(WebRequest& request, EPA_IStream& input, const std::function<void(std::string_view)>& send,
                      const WebHandlerLookup& lookup) {
  WebLineReader reader(input);
  int64_t contentLength = 0;
  bool parsed = false;
  std::optional<XPK_Exception> failure;
  try {
    parseHttpRequest(request, reader, contentLength);
    parsed = true;
  } catch (const XPK_Exception& e) {
    failure = e;
  }
  WebReplyStream output;
  request.bodyLeft = !parsed || contentLength >= kWebMaxBodyBytes;
  if (!parsed) {
    webSetBadRequest(request, output, *failure);
    webSendReply(request, output.bytes(), send);
    return;
  }
  const std::shared_ptr<AXO_WebHandler> handler = lookup(request);
  bool contentRead = true;
  try {
    handler->readContent(request, reader, contentLength);
  } catch (const XPK_Exception& e) {
    contentRead = false;
    request.bodyLeft = contentLength > 0;
    failure = e;
  }
  if (!contentRead) {
    handler->rejectRequest(request, output, *failure);
  } else {
    std::string lastFile;
    int lastLine = -1;
    for (int attempt = 1;; ++attempt) {
      output.reset();
      try {
        handler->handleRequest(request, output);
        failure.reset();
        break;
      } catch (const XPK_Exception& e) {
        failure = e;
        if (std::strcmp(e.getType(), "MemoryError") != 0 || attempt >= kWebMaxMemoryAttempts) break;
        const std::string file = e.getFile() != nullptr ? e.getFile() : "";
        if (file == lastFile && e.getLine() == lastLine) break;
        lastFile = file;
        lastLine = e.getLine();
      }
    }
    if (!failure && (request.reply.isEmpty() || !request.reply.is(kAxoListType))) {
      try {
        AXO_Raise(kWebHandlerSource, __LINE__, "TypeError", "", "The reply must be a list of header lines", nullptr);
      } catch (const XPK_Exception& e) {
        failure = e;
      }
    }
    if (failure) handler->handleError(request, output, *failure);
  }
  webSendReply(request, output.bytes(), send);
}

namespace {
struct WebDeadline {
  EPA_Socket* socket;
  int64_t endMs;
  bool headers = true;
};

void webApplyDeadline(void* argument) {
  auto* d = static_cast<WebDeadline*>(argument);
  int64_t wait = kWebReceiveTimeoutMs;
  if (d->headers) {
    const int64_t left = d->endMs - plat::monotonicMs();
    if (left <= 0) Web_RaiseDecodeError("Request Timeout");
    wait = std::min(wait, left);
  }
  d->socket->setTimeout(static_cast<int>(std::max<int64_t>(wait, 1)));
}

//! The connection's input: every read first applies the deadline.
class WebDeadlineStream final : public EPA_IStream {
 public:
  WebDeadlineStream(EPA_Socket& socket, WebDeadline& deadline) : m_socket(socket), m_deadline(deadline) {}
  bool eof() override { return false; }
  bool isEofOnEmptyRead() override { return true; }
  void read(void* buffer, size_t size, size_t* count) override {
    webApplyDeadline(&m_deadline);
    m_socket.receive(buffer, size, count);
  }
  void seek(int64_t) override {}
  int64_t tell() override { return 0; }

 private:
  EPA_Socket& m_socket;
  WebDeadline& m_deadline;
};

struct WebHeadersDone {
  WebDeadline* deadline;
};
}  // namespace

void handleHttpConnection(WebRequest& request) {
  AXO_Dict_SetItem(request.http, AXO_String_New("peer"), AXO_String_New(request.socket.getPeerAddress()));
  const int64_t now = plat::monotonicMs();
  const int64_t start = request.acceptedMs != 0 ? request.acceptedMs : now;
  // The body and the answer end by the request's deadline however the client paces them; one
  // already past (a request that waited in the queue that long) ends at the first read or write.
  request.socket.setDeadline(std::max<int64_t>(start + kWebRequestDeadlineMs - now, 1));
  // A head the listener saw whole is read from the bytes already here; the rest of one it did not
  // must come by the header deadline.
  WebDeadline deadline{&request.socket, start + kWebHeaderDeadlineMs, !request.headCame};
  WebDeadlineStream input(request.socket, deadline);
  auto send = [&request](std::string_view bytes) { request.socket.send(bytes.data(), bytes.size()); };
  auto lookup = [&deadline](WebRequest& r) -> std::shared_ptr<AXO_WebHandler> {
    // The headers are in: the body has the request's deadline and the receive timeout.
    deadline.headers = false;
    return lookupWebHandler(r);
  };
  Web_ServeRequest(request, input, send, lookup);
}
