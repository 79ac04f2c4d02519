// bench/xpl/epa/epa_sendfile_bench.cpp — sendfile throughput of a 1 GiB file over loopback, beside
// curl downloading the same file from `/usr/bin/python3 -m http.server`.
//
// The file lives in /tmp for the run and is deleted at the end. Each benchmark checks that every
// byte arrived, so a fast wrong answer fails.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_socket.h"
#include "xpl/epa/epa_socketstream.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

constexpr int64_t kFileBytes = int64_t{1} << 30;
const std::string kFolder = "/tmp/qv-sendfile-bench";
const std::string kPath = kFolder + "/big.bin";

void makeFile() {
  std::system(("mkdir -p " + kFolder).c_str());
  std::ofstream out(kPath, std::ios::binary);
  std::vector<char> block(1 << 20);
  // The product is shifted, then cut to one byte: i = 1 gives 131 >> 5 = 4, i = 2 gives 262 >> 5 =
  // 8.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131u >> 5);
  // The size is an exact multiple of the 1 MiB block, so 1024 writes end precisely on kFileBytes,
  // the figure both benchmarks test against.
  for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(block.size())) out.write(block.data(), block.size());
}

void BM_SendFileLoopback(benchmark::State& state) {
  EPA_ServerSocket server;
  // Port 0 lets the system choose a free port, which is read back for the client. Listening before
  // the sender thread starts means the client can connect even if accept has not been reached yet.
  server.listen(0, 4, "127.0.0.1");
  const int port = server.getLocalPort();
  for (auto _ : state) {
    std::thread sender([&] {
      XPK_ThreadGlobal senderRecord(false, nullptr);
      auto conn = server.accept();
      EPA_OSocketStream out(*conn);
      EPA_IFileStream file(kPath, EPA_FileOptions{"rb", true, 0});
      out.sendFile(file);
      // The receive loop ends only on a count of zero, which it gets once this side has closed.
      conn->close();
    });
    EPA_Socket client("127.0.0.1", port);
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    int64_t total = 0;
    size_t got = 0;
    do {
      client.receive(buffer.get(), 1 << 20, &got);
      total += static_cast<int64_t>(got);
    } while (got > 0);
    // The sender uses server by reference, so it must finish before the next iteration starts
    // another one.
    sender.join();
    if (total != kFileBytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_CurlFromPythonHttpServer(benchmark::State& state) {
  const int port = 18000 + static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() % 1000);
  // exec puts Python in the place of the background shell, so the number echoed from $! is the
  // server's own process id, the one killed at the end. The redirection keeps the server's output
  // out of the pipe, leaving the id as its first line.
  const std::string serve = "cd " + kFolder + " && exec /usr/bin/python3 -m http.server " + std::to_string(port) +
                            " --bind 127.0.0.1 >/dev/null 2>&1 & echo $!";
  FILE* pipe = popen(serve.c_str(), "r");
  char pid[32] = {};
  if (pipe == nullptr || std::fgets(pid, sizeof pid, pipe) == nullptr) {
    state.SkipWithError("python3 http.server did not start");
    return;
  }
  pclose(pipe);
  // Wait until the server answers (it may take a while to start on a loaded machine).
  const std::string probe = "curl -s --noproxy '*' -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/";
  // Up to 100 probes with 200 ms pauses give the server about 20 seconds. If none succeeds, the
  // size check in the timed loop reports it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    FILE* c = popen(probe.c_str(), "r");
    char code[16] = {};
    if (c != nullptr) {
      if (std::fgets(code, sizeof code, c) == nullptr) code[0] = 0;
      pclose(c);
    }
    if (std::string(code) == "200") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string fetch = "curl -s --noproxy '*' -o /dev/null -w '%{size_download}' http://127.0.0.1:" +
                            std::to_string(port) + "/big.bin";
  for (auto _ : state) {
    FILE* c = popen(fetch.c_str(), "r");
    char size[64] = {};
    // An empty string makes atoll return 0, so a failed curl also fails the size comparison.
    if (c == nullptr || std::fgets(size, sizeof size, c) == nullptr) size[0] = 0;
    if (c != nullptr) pclose(c);
    if (std::atoll(size) != kFileBytes) state.SkipWithError("curl did not receive the whole file");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  std::system(("kill " + std::string(pid)).c_str());
}

BENCHMARK(BM_SendFileLoopback)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlFromPythonHttpServer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  XPK_ThreadGlobal record(true, nullptr);
  makeFile();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(kPath.c_str());
  // rmdir removes only an empty folder, so the file has to go first.
  std::system(("rmdir " + kFolder).c_str());
  return 0;
}
