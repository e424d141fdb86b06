// A stand-in for an installed application in the update tests. Every run appends
// one JSON line to $QUVEX_TEST_RECORD: its program path, arguments, working folder,
// session, standard input, marker variables and the time. Installed as the updater
// program it records the arguments it was given. QUVEX_TEST_MODE (ignored when the
// restarted marker is set, so that a restarted copy only records) makes it act as a
// launcher does:
//   apply    apply the newest pending package and end (exit code 0 from the apply);
//   startup  hand the pending package and its own arguments to the updater, end;
//   slow     like startup, but stay alive for another second before ending;
//   pending  only look for a pending package (exit code 4 when there is none);
//   launcher like startup, also when restarted (as the launcher does at every start), and
//            recording each hand-over; it stops handing over after 20 records, so that a
//            fault shows as a count rather than a loop without end.
// QUVEX_TEST_HOOK makes its updated hook misbehave: "fail" (exit code 3), "kill" (ends on
// SIGKILL), "hang" (sleeps a minute) or "slow" (ends with 0 after two seconds).
#include <update/update.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void record(const std::vector<std::string>& args, const char* event) {
  const char* file = std::getenv("QUVEX_TEST_RECORD");
  if (!file) return;
  std::error_code ec;
  nlohmann::json line;
  line["event"] = event;
  line["exe"] = std::filesystem::canonical("/proc/self/exe", ec).string();
  line["args"] = args;
  line["cwd"] = std::filesystem::current_path(ec).string();
  line["pid"] = ::getpid();
  line["sid"] = ::getsid(0);
  line["stdin"] = std::filesystem::read_symlink("/proc/self/fd/0", ec).string();
  const char* restarted = std::getenv(update::kRestartedVariable);
  line["restarted"] = restarted ? nlohmann::json(restarted) : nlohmann::json();
  const char* firstrun = std::getenv(update::kFirstRunVariable);
  line["firstrun"] = firstrun ? nlohmann::json(firstrun) : nlohmann::json();
  const char* nothing = std::getenv("QUVEX_UPDATE_NOTHING_INSTALLED");
  line["nothing_installed"] = nothing ? nlohmann::json(nothing) : nlohmann::json();
  line["time"] = now_ms();
  // One write of a whole line, so that records of parallel runs never mix.
  const std::string text = line.dump() + "\n";
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  record(args, "start");
  if (!args.empty() && update::is_hook_argument(args[0])) {
    const char* misbehave = std::getenv("QUVEX_TEST_HOOK");
    const std::string how = misbehave && args[0] == "--quvex-hook-updated" ? misbehave : "";
    if (how == "fail") return 3;
    if (how == "kill") std::raise(SIGKILL);
    if (how == "hang") std::this_thread::sleep_for(std::chrono::minutes(1));
    if (how == "slow") std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
  }
  const char* mode_text = std::getenv("QUVEX_TEST_MODE");
  const std::string mode = mode_text ? mode_text : "";
  if (mode.empty() || (std::getenv(update::kRestartedVariable) && mode != "launcher")) return 0;
  if (mode == "launcher") {
    const char* file = std::getenv("QUVEX_TEST_RECORD");
    std::ifstream in(file ? file : "/dev/null");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    if (lines >= 20) return 6;
  }

  auto inst = update::locate_installation();
  if (!inst) {
    std::fprintf(stderr, "test app: %s\n", update::error_text(inst.error()).c_str());
    return 3;
  }
  auto pending = update::find_pending_package(*inst);
  if (!pending) {
    std::fprintf(stderr, "test app: no pending package\n");
    return 4;
  }
  if (mode == "pending") return 0;
  if (mode == "apply") {
    update::UpdateClient client{update::HttpSource{"http://127.0.0.1:1/"}, *inst};
    update::UpdateInfo info;
    info.target.file_name = pending->path.filename().string();
    info.target_version = pending->version;
    const update::Error e = update::apply_updates_and_restart(client, info);
    std::fprintf(stderr, "test app: %s\n", update::error_text(e).c_str());
    return 5;
  }
  auto started = update::start_updater(*inst, pending->path, ::getpid(), args);
  if (!started) {
    std::fprintf(stderr, "test app: %s\n", update::error_text(started.error()).c_str());
    return 5;
  }
  if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(1));
  if (mode == "launcher") record(args, "handed-over");
  record(args, "exit");
  std::fflush(nullptr);
  ::_exit(0);
}
