// The process-wide log facility and the logging plugin `log`.
#pragma once

#include <shell/shell.hpp>

#include <mutex>
#include <string_view>

namespace shell::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Hands one record to the facility. Never fails towards the caller; dropped while the
// threshold is below `level` (off until the logging plugin is set up).
void record(Level level, std::string_view target, std::string_view message);

// One progress line of the program's own on standard output, under the same lock that
// log records take there; never reaches the log file.
void print_line(std::string_view line);

// The standard-output lock.
std::mutex& stdout_mutex();

// The logging plugin with its default settings: every level from trace up, to
// standard output and to "<product name>.log" in the "logs" folder under the per-user
// data folder and the application identifier.
Plugin plugin();

}  // namespace shell::log
