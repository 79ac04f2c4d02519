// tests/support/qv_serverprocess.h — what the loopback server harnesses share: running a setup
// program, starting a server in a process group of its own, waiting for its port, ending it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvtest {

//! In a child before exec: the test program may block signals (its stop handling), and a mask
//! survives exec, so a server would not hear SIGTERM.
void ResetChildSignals();

//! Moves the calling thread into a new network namespace with its loopback up; `saved` keeps
//! the namespace to return to (setns, then close). False (nothing changed) where the system
//! refuses.
bool EnterPrivateNetwork(int& saved);

//! A password of 16 letters and digits for a test account.
std::string RandomPassword();

//! Runs `argv` (a full path first) with `input` on its standard input and its output appended to
//! `logPath`; answers its exit status, -1 when it did not start or end normally.
int RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& logPath);

//! How StartServer starts a server.
struct ServerStart {
  bool ownGroup = true;        //!< in a process group of its own, which it leads
  bool resetSignals = true;    //!< ResetChildSignals before exec
  bool dieWithParent = false;  //!< SIGTERM when the test program dies without its destructors
};

//! Starts `argv` (a full path first) with /dev/null as its standard input and its output
//! appended to `logPath` (created 0600). Answers its pid, -1 when it could not fork.
pid_t StartServer(const std::vector<std::string>& argv, const std::string& logPath, const ServerStart& how = {});

//! Polls until something accepts on 127.0.0.1:`port`. False when the process `pid` ended first
//! (`pid` becomes -1, `*ended` true) or the time ran out.
bool WaitForLoopbackPort(pid_t& pid, int port, std::chrono::seconds timeout, bool* ended);

//! SIGTERM to the process group `pid` leads, SIGKILL after `timeout`; reaps the leader, then
//! kills what is left of the group. `pid` becomes -1.
void StopProcessGroup(pid_t& pid, std::chrono::seconds timeout);

//! Live processes (not zombies) other than this one whose command line contains `text`.
std::vector<pid_t> ProcessesNaming(const std::string& text);

//! Ends every process whose command line contains `text`: the helpers a server starts in a
//! session of its own (smbd's samba-dcerpcd and rpcd_*), found by the configuration path they
//! were given. SIGTERM, SIGKILL to those left after `timeout`.
void StopProcessesNaming(const std::string& text, std::chrono::seconds timeout);

}  // namespace qvtest
