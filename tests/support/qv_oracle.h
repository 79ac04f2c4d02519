// tests/support/qv_oracle.h — runs an independent peer program (python3, md5sum, ...) and
// answers what it printed, so tests compare our results with a real implementation.
#pragma once
#include <cstdio>
#include <stdexcept>
#include <string>

namespace qvtest {
//! The standard output of `command` run by the shell; throws when it cannot be run or fails.
inline std::string runOracle(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  int rc = pclose(pipe);
  if (rc != 0) throw std::runtime_error("failed (" + std::to_string(rc) + "): " + command);
  return out;
}

//! Lower-case hex of bytes, for passing binary data to a peer on its command line.
inline std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}
}  // namespace qvtest
