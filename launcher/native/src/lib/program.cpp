#include "program.hpp"

#include <shell/base.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

extern char** environ;

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Each line is written whole and flushed at once, so that it keeps its place
// among the lines of started programs and of the other stream.
void print_line(std::FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string_view path_variable() {
  const char* value = std::getenv("PATH");
  return value == nullptr ? std::string_view{} : std::string_view{value};
}

// The executable's file name; the kernel marks a removed one with a suffix.
std::optional<std::string> executable_name(const fs::path& proc_entry) {
  std::error_code error;
  const fs::path target = fs::read_symlink(proc_entry / "exe", error);
  if (error) return std::nullopt;
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

// The "Name:" line of /proc/ID/status: the short name the process carries.
std::optional<std::string> status_name(const fs::path& proc_entry) {
  std::ifstream status(proc_entry / "status");
  std::string line;
  while (std::getline(status, line)) {
    constexpr std::string_view kKey = "Name:";
    if (line.starts_with(kKey)) {
      const auto start = line.find_first_not_of(" \t", kKey.size());
      return start == std::string::npos ? std::string{} : line.substr(start);
    }
  }
  return std::nullopt;
}

// Full Unicode lower-case mapping (root locale, so no language's special
// rules; final sigma by context). Empty when `text` is not UTF-8.
std::optional<std::u16string> lower_case(std::string_view text) {
  if (text.size() > INT32_MAX / 2) return std::nullopt;
  const auto length = static_cast<int32_t>(text.size());

  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8(nullptr, 0, &utf16_length, text.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string utf16(static_cast<std::size_t>(utf16_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), utf16_length, nullptr, text.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;

  // Lower-casing can lengthen the text (İ becomes i and a combining dot).
  status = U_ZERO_ERROR;
  const int32_t lower_length = u_strToLower(nullptr, 0, utf16.data(), utf16_length, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string lower(static_cast<std::size_t>(lower_length), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_length, utf16.data(), utf16_length, "", &status);
  if (U_FAILURE(status)) return std::nullopt;
  return lower;
}

// Whether `program` is the very file this process runs (the same file by any name:
// a link to it, or the launcher's folder reached another way).
bool is_own_program_file(const fs::path& program) {
  struct stat own{}, other{};
  return ::stat("/proc/self/exe", &own) == 0 && ::stat(program.c_str(), &other) == 0 && own.st_dev == other.st_dev &&
         own.st_ino == other.st_ino;
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> processes;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    pid_t pid = 0;
    const auto [rest, parse_error] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (parse_error != std::errc{} || rest != entry.data() + entry.size()) continue;

    auto name = executable_name(it->path());
    if (!name) name = status_name(it->path());
    if (!name) continue;  // ended since the listing
    processes.push_back({pid, std::move(*name)});
  }
  return processes;
}

bool process_name_matches(std::string_view listed, std::string_view wanted) {
  const auto listed_lower = lower_case(listed);
  const auto wanted_lower = lower_case(wanted);
  // Lossy decoding would let two different byte names look alike; without a
  // case mapping only the very same name is the same process name.
  if (!listed_lower || !wanted_lower) return listed == wanted;
  return *listed_lower == *wanted_lower;
}

void kill_processes_by_name(const std::string& name) {
  print_line(stdout, "Scanning processes to kill: " + name);

  const pid_t self = getpid();
  for (const ProcessEntry& process : list_processes()) {
    // The launcher may carry the configured name itself; it never stops itself.
    if (process.pid == self || !process_name_matches(process.name, name)) continue;
    print_line(stdout, "Found process " + process.name + ". Killing...");
    // Forced, straight from here: no program to find that a missing PATH could hide.
    // Whether it worked (the process may have ended meanwhile) is of no interest.
    kill(process.pid, SIGKILL);
  }
}

std::expected<fs::path, std::string> find_program(std::string_view name, const fs::path& own_folder,
                                                  std::string_view path_variable) {
  if (name.empty() || name.back() == '/') return std::unexpected("program path has no file name");
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected("nul byte found in provided data");
  }
  if (name.find('/') != std::string_view::npos) return fs::path(name);

  const auto usable = [](const fs::path& candidate) {
    struct stat info{};
    return ::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
  };
  if (!own_folder.empty() && usable(own_folder / name)) return own_folder / name;
  while (!path_variable.empty()) {
    const auto colon = path_variable.find(':');
    const std::string_view entry = path_variable.substr(0, colon);
    path_variable.remove_prefix(colon == std::string_view::npos ? path_variable.size() : colon + 1);
    if (entry.empty()) continue;
    const fs::path candidate = fs::path(entry) / name;
    if (usable(candidate)) return candidate;
  }
  return std::unexpected("program not found");
}

fs::path own_executable_folder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path{} : self.parent_path();
}

std::expected<pid_t, std::string> start_program(std::string_view name) {
  const auto program = find_program(name, own_executable_folder(), path_variable());
  if (!program) return std::unexpected(program.error());
  // The launcher itself would stop the one before it and start the next, without end.
  if (is_own_program_file(*program)) return std::unexpected(std::string(kOwnProgramText));

  std::string arg0(name);
  char* argv[] = {arg0.data(), nullptr};
  pid_t child = 0;
  // glibc reports a failed exec here, so a program that cannot run is an error.
  const int error = posix_spawn(&child, program->c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) return std::unexpected(shell::os_error_text(error));

  // Not tracked, but reaped: only this child's status is taken, never another's
  // (the toolkit waits for children of its own).
  try {
    std::thread([child] {
      int status = 0;
      while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the program runs all the same, and stays a zombie once it ends.
  }
  return child;
}

void start_configured_program(const std::string& exename) {
  kill_processes_by_name(exename);
  print_line(stdout, "Starting process: " + exename);
  if (const auto started = start_program(exename)) {
    print_line(stdout, "Successfully started " + exename);
  } else {
    print_line(stderr, "Failed to start " + exename + ": " + started.error());
  }
}

}  // namespace launcher
