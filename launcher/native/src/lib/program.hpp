// Stopping and starting the program the launcher is configured to run.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// One running process as the process list shows it: its id and the file
// name of its executable.
struct ProcessEntry {
  pid_t pid = 0;
  std::string name;
};

// A fresh snapshot of the running processes from /proc. The name is the file
// name of the executable (without the " (deleted)" mark of a removed file), or
// the process's own short name when the executable cannot be read (kernel
// threads, other users' processes). Processes that end meanwhile are left out.
std::vector<ProcessEntry> list_processes();

// Whether two process names are the same, ignoring letter case by the full
// Unicode lower-case mapping of both, compared whole. Names that are not
// UTF-8 match only byte for byte.
bool process_name_matches(std::string_view listed, std::string_view wanted);

// Stops every process whose name matches `name`, one after another, each with
// SIGKILL, the result ignored; never the calling process itself. Prints its
// progress lines.
void kill_processes_by_name(const std::string& name);

// Where a program named `name` is started from: a name with "/" is a path
// from the working directory; a bare name is looked for in `own_folder`,
// then in each non-empty ":"-separated entry of `path_variable`; the first
// that exists and is no folder wins. Never in the working directory (an empty
// `own_folder` is skipped, not taken as it).
std::expected<std::filesystem::path, std::string> find_program(
    std::string_view name, const std::filesystem::path& own_folder,
    std::string_view path_variable);

// The folder of the launcher's own executable; empty when it cannot be read.
std::filesystem::path own_executable_folder();

// Starts `name` with no arguments, the launcher's environment, working
// directory and standard streams, and does not wait for it; a thread of its
// own reaps it when it ends. The program's id, or the error text; a name that
// leads to the launcher's own program file is not started (`kOwnProgramText`).
std::expected<pid_t, std::string> start_program(std::string_view name);
inline constexpr std::string_view kOwnProgramText =
    "it is the launcher's own program file, which is not started again";

// Stops every running copy of the configured program, then starts it afresh,
// reporting the outcome on the console. Never fails towards the caller.
void start_configured_program(const std::string& exename);

}  // namespace launcher
