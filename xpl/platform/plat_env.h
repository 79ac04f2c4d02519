// xpl/platform/plat_env.h — the process environment behind one lock.
// glibc's setenv is not thread-safe against getenv; every read and write of the environment in
// the system goes through these functions, which hold one process-wide lock.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plat {

//! The value of `name`, or nothing when it is not set.
std::optional<std::string> getEnv(const std::string& name);

//! Sets `name` to `value`; a null value removes it. Returns false on an invalid name (errno set).
bool setEnv(const std::string& name, const std::optional<std::string>& value);

//! A copy of the environment ("NAME=value" texts) with `extra` laid over it (same name: replaced),
//! for a child process.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace plat
