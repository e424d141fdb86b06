// Handing a downloaded package to the updater program, and the process helpers the
// updater program and the install command share.
#include "layout.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace update::pkg {

std::expected<pid_t, Error> start_process(const fs::path& program, const std::vector<std::string>& args,
                                          const StartOptions& options) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment, with the given variables replacing any of the same name.
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : options.extra_env) {
      const auto name = std::string_view(extra).substr(0, extra.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), options.extra_env.begin(), options.extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (options.new_session) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(io_error(err));
  return pid;
}

int wait_child(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);  // our own child, started by us
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// True while `pid` runs: present in /proc and not a zombie (a zombie has ended; its
// parent just has not collected it yet).
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

}  // namespace

bool wait_process_end(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when the process ends, whoever its parent is.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    bool ended = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (r > 0) ended = true;
      if (r >= 0 || errno != EINTR) break;
    }
    ::close(fd);
    return ended;
  }
  if (errno == ESRCH) return true;
#endif
  while (process_runs(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace update::pkg

namespace update {

std::expected<void, Error> start_updater(const Installation& installation, const std::filesystem::path& package,
                                         pid_t wait_pid, const std::vector<std::string>& restart_args) {
  struct stat st{};
  if (::stat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(Error{ErrorKind::FileMissing, package.string(), {}});
  if (::access(installation.updater.c_str(), X_OK) != 0)
    return std::unexpected(Error{ErrorKind::UpdaterMissing, {}, {}});

  std::vector<std::string> args = {"apply", "--package", package.string(), "--waitPid", std::to_string(wait_pid)};
  if (!restart_args.empty()) {
    args.emplace_back("--");
    args.insert(args.end(), restart_args.begin(), restart_args.end());
  }
  // Its own session with no terminal input, the standard output and error inherited.
  pkg::StartOptions options;
  options.working_dir = installation.updater.parent_path();
  std::error_code ec;
  if (const std::filesystem::path here = std::filesystem::current_path(ec); !ec)
    options.extra_env = {std::string(pkg::kCallerFolderVariable) + "=" + here.string()};
  auto pid = pkg::start_process(installation.updater, args, options);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

Error apply_updates_and_restart(const UpdateClient& client, const UpdateInfo& update) {
  // The file name comes from the feed: it must name a file in the packages folder.
  if (!pkg::is_plain_file_name(update.target.file_name))
    return pkg::generic_error("the release's file name is not a plain file name: " + update.target.file_name);
  const std::filesystem::path package = client.installation.packages / update.target.file_name;
  auto started = start_updater(client.installation, package, ::getpid(), {});
  if (!started) return started.error();
  // The updater waits for this process to end: end it now, without clean-up.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace update
