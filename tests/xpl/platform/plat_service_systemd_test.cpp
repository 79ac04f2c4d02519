// tests/xpl/platform/plat_service_systemd_test.cpp — the systemd back-end: the unit file passes
// `systemd-analyze verify`, a dispatched service sends its states as sd_notify datagrams (to a
// Python socket standing in for systemd's), and `systemctl show` states read as Windows states.
// No systemd runs as PID 1 here and `systemd --user` does not start, so systemctl itself is not
// driven: these are the parts that can be checked against real peers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_service.h"

namespace {

// Checks the systemd side of the service layer from three angles: the generated unit text, the
// reading of `systemctl show` output, and the datagrams a running service emits. The first two
// feed input in and compare what comes out. The last runs serviceDispatch with sdTestMain on a
// second thread, drives it through serviceControl from the test thread, and then compares what a
// Python listener printed. The dispatch tests depend on process-wide environment variables and on
// g_sdStop, so the flag must be cleared before the service thread starts and set before it is
// joined.
TEST(PlatServiceSystemd, TheUnitPassesSystemdAnalyzeVerify) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  qvtest::TempDir dir;
  // A program path with a space and a '%': one literal ExecStart word.
  const std::string folder = dir.file("Quorvane 100% $HOME");
  // The folder name also holds `$HOME`, which systemd would expand in ExecStart unless the unit
  // text escapes the dollar sign.
  std::filesystem::create_directory(folder);
  const std::string program = folder + "/qvserver";
  // copy_file carries the permission bits over, so the copy is executable, which verify demands of
  // an ExecStart program.
  std::filesystem::copy_file("/bin/true", program);
  plat::ServiceConfig config{"Quorvane_Server", "Quorvane Server 100%", "\"" + program + "\"", "root", true};
  const std::string unit = plat::systemdUnitText(config);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("KillSignal=SIGTERM\n"), std::string::npos);
  EXPECT_NE(unit.find("User=root\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=\"QV_SERVICE_BACKEND=systemd\"\n"), std::string::npos);
  const std::string path = dir.file("Quorvane_Server.service");
  // The temporary stream closes at the end of the statement, so the whole unit is on disk before
  // the command below reads it.
  std::ofstream(path) << unit;
  EXPECT_NO_THROW(qvtest::runOracle("cd " + dir.path() + " && /usr/bin/systemd-analyze verify " + path + " 2>&1")) << unit;
  // The check is real: a program that is not there fails it.
  config.binaryPath = "\"" + folder + "/missing\"";
  // Opening the stream again truncates the file, so the broken unit replaces the good one under
  // the same path.
  std::ofstream(path) << plat::systemdUnitText(config);
  EXPECT_THROW(qvtest::runOracle("cd " + dir.path() + " && /usr/bin/systemd-analyze verify " + path + " 2>/dev/null"),
               std::runtime_error);
}

TEST(PlatServiceSystemd, ShowOutputReadsAsServiceStates) {
  struct Case {
    const char* show;
    // `error` is the expected return value, apart from the state: the two does-not-exist rows
    // still expect a stopped status with pid 0. ActiveState=active alone is not enough to tell the
    // states apart; StatusText decides between running, paused, pausing and continuing.
    uint32_t error, state;
    int64_t pid;
    uint32_t exitCode;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=41\nStatusText=Running\nExecMainStatus=0\n", 0,
       plat::kServiceRunning, 41, 0},
      {"LoadState=loaded\nActiveState=active\nMainPID=41\nStatusText=Paused\n", 0, plat::kServicePaused, 41, 0},
      {"LoadState=loaded\nActiveState=active\nMainPID=41\nStatusText=Pausing\n", 0, plat::kServicePausePending, 41, 0},
      {"LoadState=loaded\nActiveState=active\nMainPID=41\nStatusText=Continuing\n", 0, plat::kServiceContinuePending, 41, 0},
      {"LoadState=loaded\nActiveState=reloading\nMainPID=41\nStatusText=\n", 0, plat::kServiceRunning, 41, 0},
      {"LoadState=loaded\nActiveState=activating\nMainPID=41\n", 0, plat::kServiceStartPending, 41, 0},
      {"LoadState=loaded\nActiveState=deactivating\nMainPID=41\n", 0, plat::kServiceStopPending, 41, 0},
      {"LoadState=loaded\nActiveState=inactive\nMainPID=0\nExecMainStatus=0\n", 0, plat::kServiceStopped, 0, 0},
      {"LoadState=loaded\nActiveState=failed\nMainPID=0\nExecMainStatus=3\n", 0, plat::kServiceStopped, 0, 3},
      {"LoadState=not-found\nActiveState=inactive\n", plat::kErrorServiceDoesNotExist, plat::kServiceStopped, 0, 0},
      {"", plat::kErrorServiceDoesNotExist, plat::kServiceStopped, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh status for each row keeps a pid or exit code of the row before from passing as this
    // row's result.
    plat::ServiceStatus status;
    EXPECT_EQ(plat::systemdStateOf(c.show, status), c.error) << c.show;
    EXPECT_EQ(status.state, c.state) << c.show;
    EXPECT_EQ(status.pid, c.pid) << c.show;
    EXPECT_EQ(status.exitCode, c.exitCode) << c.show;
  }
}

// The service side of the dispatch test: a handler that answers pause and continue, and a stop
// flag standing in for systemd's SIGTERM.
std::atomic<bool> g_sdStop{false};

// Only pause and continue are answered here, each by reporting the new state, which is what puts a
// datagram on the socket. An interrogation passes both tests and reports nothing from this
// handler.
void sdTestHandler(uint32_t control) {
  if (control == plat::kServiceControlPause) plat::serviceReportStatus(plat::kServicePaused, 0, 0);
  if (control == plat::kServiceControlContinue) plat::serviceReportStatus(plat::kServiceRunning, 0, 0);
}

// The handler is registered before RUNNING is reported, so a controller that sees RUNNING can send
// controls at once. If registering fails, the function returns without reporting a state.
void sdTestMain(void*) {
  if (!plat::serviceRegisterHandler("Qv_Sd", sdTestHandler)) return;
  plat::serviceReportStatus(plat::kServiceRunning, 0, 0);
  while (!g_sdStop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The 2000 is in milliseconds and goes out in microseconds: the test below expects
  // EXTEND_TIMEOUT_USEC=2000000.
  plat::serviceReportStatus(plat::kServiceStopPending, 1, 2000);
}

class PlatServiceSystemdDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::setEnv(plat::kServiceBackendVariable, "systemd");
    plat::setEnv(plat::kServiceStateVariable, dir.file("state"));
    plat::setEnv(plat::kSystemdUnitDirVariable, dir.file("units"));
    // The unit folder has to exist beforehand, because the test writes its unit with an ofstream,
    // which creates no directories.
    std::filesystem::create_directory(dir.file("units"));
  }
  // NOTIFY_SOCKET is set by a test and not by SetUp, but is cleared here too, so it is gone even
  // when an assertion ends the test early.
  void TearDown() override {
    for (const char* v : {plat::kServiceBackendVariable, plat::kServiceStateVariable, plat::kSystemdUnitDirVariable, "NOTIFY_SOCKET"})
      plat::setEnv(v, std::nullopt);
  }
  qvtest::TempDir dir;
};

TEST_F(PlatServiceSystemdDispatch, WithoutTheNotifySocketTheRunIsNoService) {
  // The test run may itself have inherited a notify socket; it is removed so that the dispatch
  // really finds none.
  plat::setEnv("NOTIFY_SOCKET", std::nullopt);
  EXPECT_EQ(plat::serviceDispatch("Qv_Sd", sdTestMain, nullptr, 1 << 20), plat::kErrorFailedServiceControllerConnect);
}

TEST_F(PlatServiceSystemdDispatch, StartPauseContinueStopGoOutAsNotifyDatagrams) {
  plat::ServiceConfig config{"Qv_Sd", "Qv Sd", "\"/bin/true\"", "", true};
  // No serviceCreate call is made: the unit file in the folder is enough for serviceOpen to find
  // the service.
  std::ofstream(dir.file("units/Qv_Sd.service")) << plat::systemdUnitText(config);
  ASSERT_EQ(plat::serviceOpen("Qv_Sd"), 0u);
  EXPECT_EQ(plat::serviceOpen("Qv_Other"), plat::kErrorServiceDoesNotExist);

  // systemd's side: a datagram socket that prints each datagram as one hex line.
  const std::string socketPath = dir.file("notify.sock");
  // The `.ready` file is made after bind, so once it exists the socket can take datagrams. Hex
  // keeps a payload with a line end on one output line. A recv that waits 60 seconds raises, and
  // the script then exits with an error.
  const std::string script =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
      "s.bind(sys.argv[1]); s.settimeout(60)\n"
      "open(sys.argv[1] + '.ready', 'w').close()\n"
      "while True:\n"
      "    d = s.recv(4096)\n"
      "    print(d.hex(), flush=True)\n"
      "    if b'STOPPING=1' in d: break\n";
  std::ofstream(dir.file("listen.py")) << script;
  FILE* listener = ::popen(("/usr/bin/python3 " + dir.file("listen.py") + " " + socketPath).c_str(), "r");
  ASSERT_NE(listener, nullptr);
  // Waits at most 1000 times 10 ms, about ten seconds, for the listener.
  for (int i = 0; i < 1000 && !std::filesystem::exists(socketPath + ".ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(socketPath + ".ready"));

  plat::setEnv("NOTIFY_SOCKET", socketPath);
  g_sdStop = false;
  // 99 is a marker, so the 0 checked after the join must have come from serviceDispatch.
  uint32_t dispatched = 99;
  std::thread service([&] { dispatched = plat::serviceDispatch("Qv_Sd", sdTestMain, nullptr, 1 << 20); });
  plat::ServiceStatus status;
  bool running = false;
  // Interrogation can fail until the service thread has registered its handler, so both a zero
  // result and the running state are awaited.
  for (int i = 0; i < 1000 && !running; ++i) {
    running = plat::serviceControl("Qv_Sd", plat::kServiceControlInterrogate, status) == 0 && status.state == plat::kServiceRunning;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(running);
  EXPECT_FALSE(plat::getEnv("NOTIFY_SOCKET").has_value());  // not handed on to children
  // The status handed back already shows the state the handler reported, with no polling in
  // between.
  EXPECT_EQ(plat::serviceControl("Qv_Sd", plat::kServiceControlPause, status), 0u);
  EXPECT_EQ(status.state, plat::kServicePaused);
  EXPECT_EQ(plat::serviceControl("Qv_Sd", plat::kServiceControlContinue, status), 0u);
  EXPECT_EQ(status.state, plat::kServiceRunning);
  g_sdStop = true;
  service.join();
  EXPECT_EQ(dispatched, 0u);

  // Reads until end of file, which comes when the script leaves its loop after the STOPPING
  // datagram; anything sent later is not seen.
  std::string hexLines;
  char chunk[1024];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, listener)) > 0) hexLines.append(chunk, n);
  // Zero means the script ended normally; its receive timeout would give a non-zero status here.
  EXPECT_EQ(::pclose(listener), 0);
  std::vector<std::string> datagrams;
  std::istringstream in(hexLines);
  std::string line;
  while (std::getline(in, line)) {
    std::string bytes;
    // Two hex digits make one byte: "5245" gives 0x52 and 0x45, the "RE" of READY.
    for (size_t i = 0; i + 1 < line.size(); i += 2) bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    datagrams.push_back(bytes);
  }
  // The interrogations re-report RUNNING; what counts is the order of the distinct states.
  std::vector<std::string> distinct;
  // Only neighbouring repeats are folded, so the RUNNING after the pause stays a separate entry.
  for (const std::string& d : datagrams)
    if (distinct.empty() || distinct.back() != d) distinct.push_back(d);
  const std::vector<std::string> expected = {"READY=1\nSTATUS=Running", "STATUS=Paused", "READY=1\nSTATUS=Running",
                                             "STOPPING=1\nEXTEND_TIMEOUT_USEC=2000000"};
  EXPECT_EQ(distinct, expected);
}

}  // namespace
