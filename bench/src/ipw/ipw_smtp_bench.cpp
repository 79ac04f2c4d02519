// bench/src/ipw/ipw_smtp_bench.cpp — the SMTP engine beside Python's smtplib, and the mail codec
// beside Python's email package, in one run.
//
//   ipw_smtp_bench [messages] [attachment MiB]     (defaults 1000 and 50)
//
// 1. Both send `messages` messages over one connection each to the same aiosmtpd sink on
//    loopback, which counts them; the ratio smtplib time / ours is printed (1.0 or more: ours
//    is at least as fast).
// 2. Both encode a message with an attachment of that size (Base64) and decode it back,
//    checking the bytes; the ratios of Python's times to ours are printed.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "netkit/nk_mail.h"
#include "netkit/nk_smtp.h"

// Compares the SMTP engine and the mail codec in netkit with their Python counterparts. main
// writes three Python programs to a temporary folder and starts the sink, a local mail server that
// counts messages. In three rounds the engine and then smtplib send the same number of messages to
// it. After the sink has stopped, an attachment of pseudo-random bytes is encoded and decoded in
// this process and by Python's email package. The best time of each side is used, and a failed
// send or a changed attachment on our side ends the run with 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// SIGTERM is blocked before the controller starts its thread, so the thread inherits the mask and
// the signal stays pending until sigwait takes it. The ready file is written only once the server
// is up, and the count only after SIGTERM has arrived.
const char* kBenchSink = R"PY(
import os, signal, sys
from aiosmtpd.controller import Controller
count = [0]
class Sink:
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        return '250 OK'
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
c = Controller(Sink(), hostname='127.0.0.1', port=int(sys.argv[1]), data_size_limit=0)
c.start()
open(sys.argv[2], 'w').write('ok')
signal.sigwait({signal.SIGTERM})
open(sys.argv[3], 'w').write(str(count[0]))
c.stop()
)PY";

// The clock runs from before the connection until after quit, matching the span timed around the
// native engine. Interpreter start-up and imports fall outside it.
const char* kBenchSmtplib = R"PY(
import smtplib, sys, time
from email.message import EmailMessage
n, port = int(sys.argv[1]), int(sys.argv[2])
start = time.perf_counter()
s = smtplib.SMTP('127.0.0.1', port)
for k in range(n):
    m = EmailMessage()
    m['From'] = 'a@qv.test'
    m['To'] = 'b@qv.test'
    m['Subject'] = 'Usage report %d' % k
    m.set_content('Volume /srv is at 91%.\n')
    s.send_message(m)
s.quit()
print(time.perf_counter() - start)
)PY";

// Repeats the work three times within one process and prints the best encode and decode times. The
// assert comes before the print, so a wrong decode leaves no output to parse.
const char* kBenchEmail = R"PY(
import sys, time
from email.message import EmailMessage
from email import policy
import email
data = open(sys.argv[1], 'rb').read()
best_e = best_d = 1e9
for _ in range(3):
    t = time.perf_counter()
    m = EmailMessage()
    m['Subject'] = 'big'
    m.set_content('see attachment\n')
    m.add_attachment(data, maintype='application', subtype='octet-stream', filename='big.bin')
    wire = m.as_bytes(policy=policy.SMTP)
    best_e = min(best_e, time.perf_counter() - t)
    t = time.perf_counter()
    back = email.message_from_bytes(wire, policy=policy.default)
    part = [p for p in back.iter_attachments()][0].get_payload(decode=True)
    best_d = min(best_d, time.perf_counter() - t)
    assert part == data
print(best_e, best_d)
)PY";

// The stream closes when the function returns, so the text is in the file before a child process
// is started to read it.
void benchWrite(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}
// A file that does not exist yet reads as an empty string; the wait for the sink's ready file
// relies on this.
std::string benchRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Reads until the command closes its output, so the call blocks until the work is done. An empty
// result also stands for a command that could not be started.
std::string benchRun(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}
// Python binds port 0, prints the number the kernel chose and exits, which frees the port for the
// sink.
int benchFreePort() {
  std::string out = benchRun("/usr/bin/python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])\"");
  return std::atoi(out.c_str());
}

// The setter has one integer-sized value slot: text goes in as a pointer, while a number such as
// the port goes in directly.
int setText(netkit::Handle h, int id, const std::string& v) { return SMTP_Set(h, id, 0, reinterpret_cast<intptr_t>(v.c_str()), 0); }
// Runs an action without parameters: the count is 0, and the one-element arrays just give the call
// valid pointers.
int doCall(netkit::Handle h, int id) {
  void* values[1] = {nullptr};
  int lengths[1] = {0};
  return SMTP_Do(h, id, 0, values, lengths);
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  size_t mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 50;
  char dirTemplate[] = "/tmp/qvbench-smtp-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  std::string dir = dirTemplate;
  benchWrite(dir + "/sink.py", kBenchSink);
  benchWrite(dir + "/smtp_bench.py", kBenchSmtplib);
  benchWrite(dir + "/codec_bench.py", kBenchEmail);
  int port = benchFreePort();
  std::string portText = std::to_string(port), ready = dir + "/ready", counted = dir + "/count";
  const char* args[] = {"/usr/bin/python3", nullptr, nullptr, nullptr, nullptr, nullptr};
  std::string script = dir + "/sink.py";
  // These pointers refer to strings owned by main, which must stay alive and unchanged until the
  // spawn. The unused last slot remains null and ends the argument list.
  args[1] = script.c_str();
  args[2] = portText.c_str();
  args[3] = ready.c_str();
  args[4] = counted.c_str();
  pid_t sink = -1;
  if (posix_spawnp(&sink, "/usr/bin/python3", nullptr, nullptr, const_cast<char**>(args), environ) != 0) return 1;
  // Waits up to about 10 s, 200 tries 50 ms apart, for the sink to write its ready file.
  for (int i = 0; i < 200 && benchRead(ready).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    netkit::Handle h = SMTP_Create(nullptr, nullptr);
    setText(h, SMTP_Ids::kMailServer, "127.0.0.1");
    SMTP_Set(h, SMTP_Ids::kMailPort, 0, port, 0);
    setText(h, SMTP_Ids::kFrom, "a@qv.test");
    setText(h, SMTP_Ids::kSendTo, "b@qv.test");
    setText(h, SMTP_Ids::kMessageText, "Volume /srv is at 91%.\n");
    // A failed connect counts all messages as failed, for example 1000, so the loop below sends
    // none and the round ends in the error branch.
    int failures = doCall(h, SMTP_Ids::kConnect) != 0 ? messages : 0;
    for (int k = 0; k < messages && failures == 0; ++k) {
      setText(h, SMTP_Ids::kSubject, "Usage report " + std::to_string(k));
      if (doCall(h, SMTP_Ids::kSend) != 0) ++failures;
    }
    // Disconnecting and destroying the handle belong to the timed span, just as quit does in the
    // smtplib program.
    doCall(h, SMTP_Ids::kDisconnect);
    SMTP_Destroy(h);
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
    if (failures != 0) {
      std::fprintf(stderr, "send failed\n");
      return 1;
    }
    theirs = std::min(theirs, std::atof(benchRun("python3 '" + dir + "/smtp_bench.py' " + std::to_string(messages) + " " + portText).c_str()));
  }
  // The sink writes its count after SIGTERM, so it must have exited before the count file is read.
  // Three complete rounds of 1000 messages from both sides make 6000.
  kill(sink, SIGTERM);
  int status = 0;
  waitpid(sink, &status, 0);
  std::printf("smtp: %d messages over one connection: ours %.3f s, smtplib %.3f s, ratio %.2f (sink counted %s)\n", messages, ours,
              theirs, theirs / ours, benchRead(counted).c_str());

  // The codec: a message with a `mib` MiB attachment.
  std::string data(mib << 20, '\0');
  // A xorshift generator with a fixed, non-zero start gives the same bytes on each run. From zero
  // it would yield nothing but zeros.
  uint64_t x = 88172645463325252ULL;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  // Must come before both codec runs: our message names the attachment by this path, and the
  // Python program reads the same file.
  benchWrite(dir + "/big.bin", data);
  double encode = 1e9, decode = 1e9;
  for (int round = 0; round < 3; ++round) {
    netkit::OutgoingMessage m;
    m.from = "a@qv.test";
    m.sendTo = "b@qv.test";
    m.subject = "big";
    m.text = "see attachment\n";
    m.attachments.push_back({dir + "/big.bin", "big.bin", "", ""});
    std::string headers, body, detail;
    std::vector<std::string> envelope;
    auto t = Clock::now();
    if (netkit::buildMessage(m, headers, body, envelope, detail) != 0) return 1;
    // Joins headers and body with the empty line that separates them. The copy is timed because
    // Python's as_bytes also yields one finished buffer.
    std::string wire = headers + "\r\n" + body;
    encode = std::min(encode, std::chrono::duration<double>(Clock::now() - t).count());
    t = Clock::now();
    std::vector<netkit::mail::Entity> all;
    if (!netkit::mail::parseEntities(wire, all, nullptr)) return 1;
    std::vector<int> leaves = netkit::mail::leafEntities(all);
    // The attachment follows the text, so it is the last leaf of the parsed message.
    std::string back = netkit::mail::decodeBody(wire, all[static_cast<size_t>(leaves.back())]);
    decode = std::min(decode, std::chrono::duration<double>(Clock::now() - t).count());
    // The comparison comes after the clock has been read, so checking the bytes does not add to
    // the decode time.
    if (back != data) {
      std::fprintf(stderr, "decoded attachment differs\n");
      return 1;
    }
  }
  std::string py = benchRun("python3 '" + dir + "/codec_bench.py' '" + dir + "/big.bin'");
  double pyEncode = 0, pyDecode = 0;
  // If Python printed nothing, both values stay 0 and the ratios show as 0.00.
  std::sscanf(py.c_str(), "%lf %lf", &pyEncode, &pyDecode);
  // Python's time is divided by ours: 0.5 s against 0.2 s prints 2.50.
  std::printf("codec: %zu MiB attachment: encode ours %.3f s, email %.3f s, ratio %.2f; decode ours %.3f s, email %.3f s, ratio %.2f\n",
              mib, encode, pyEncode, pyEncode / encode, decode, pyDecode, pyDecode / decode);
  benchRun("rm -rf '" + dir + "'");
  return 0;
}
