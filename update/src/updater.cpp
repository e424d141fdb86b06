// The updater program's run: wait for the program that handed over the package,
// check the package against the installation, unpack and swap it in, and start
// whichever version is then installed. Every step goes to the installation's log.
#include "layout.hpp"

#include <charconv>

namespace update::pkg {

namespace {

constexpr int kWaitForOldMs = 60'000;
constexpr int kHookTimeoutMs = 30'000;

// Starts the installed version's main program with the restart arguments and the
// restarted marker; false when there is none to start.
bool start_installed(const fs::path& root, const UpdaterArgs& args) {
  auto inst = open_installation(root, std::nullopt);
  if (!inst) {
    log_line(root, "cannot start the installed version: " + error_text(inst.error()));
    return false;
  }
  StartOptions options;
  options.working_dir = inst->current;
  options.extra_env = {std::string(kRestartedVariable) + "=1"};
  const fs::path program = inst->current / inst->manifest.main_program;
  auto pid = start_process(program, args.restart_args, options);
  if (!pid) {
    log_line(root, "cannot start " + program.string() + ": " + error_text(pid.error()));
    return false;
  }
  log_line(root, "started " + program.string() + " (process " + std::to_string(*pid) + ")");
  return true;
}

// Packages of this id older than the installed version will never be applied again.
void remove_older_packages(const Installation& inst) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(inst.packages, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || name.ends_with(kPartialSuffix)) continue;
    auto m = read_package(it->path());
    if (!m || m->id != inst.manifest.id || compare(m->version, inst.manifest.version) >= 0) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) log_line(inst.root, "removed the older package " + it->path().string());
  }
}

}  // namespace

std::expected<UpdaterArgs, std::string> parse_updater_args(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "apply") return std::unexpected("the first argument must be \"apply\"");
  UpdaterArgs out;
  bool have_package = false, have_pid = false;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    if (args[i] == "--") {
      out.restart_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (i + 1 >= args.size()) return std::unexpected("\"" + args[i] + "\" needs a value");
    if (args[i] == "--package") {
      out.package = args[++i];
      have_package = !out.package.empty();
    } else if (args[i] == "--waitPid") {
      const std::string& text = args[++i];
      long long pid = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
      if (ec != std::errc() || end != text.data() + text.size() || pid <= 0 || pid > 0x7fffffff)
        return std::unexpected("--waitPid needs a process id, not \"" + text + "\"");
      out.wait_pid = static_cast<pid_t>(pid);
      have_pid = true;
    } else {
      return std::unexpected("unknown argument \"" + args[i] + "\"");
    }
  }
  if (!have_package) return std::unexpected("--package is missing");
  if (!have_pid) return std::unexpected("--waitPid is missing");
  return out;
}

int run_updater(const fs::path& root, const UpdaterArgs& args, const StepHook& hook) {
  const auto step = [&](std::string_view name) {
    if (hook) hook(name);
  };
  log_line(root, "apply " + args.package.string() + ", waiting for process " + std::to_string(args.wait_pid));

  // 1. The program that handed over the package must have ended: it runs from the
  // version about to be replaced, and two copies must not run at once.
  if (!wait_process_end(args.wait_pid, kWaitForOldMs)) {
    log_line(root, "process " + std::to_string(args.wait_pid) + " did not end; nothing changed");
    return 1;
  }
  step("waited");

  // 2. One updater at a time; then clear what a crashed earlier run left.
  auto lock = take_swap_lock(root);
  if (!lock) {
    log_line(root, "cannot take the lock: " + error_text(lock.error()));
    return start_installed(root, args) ? 1 : 2;
  }
  step("locked");
  remove_leftovers(root);

  // 3. The package against the installation: same id, newer version, archive whole.
  auto inst = open_installation(root, std::nullopt);
  if (!inst) {
    log_line(root, "the installation cannot be read: " + error_text(inst.error()));
    return 2;
  }
  auto manifest = read_package(args.package);
  std::string refusal;
  if (!manifest)
    refusal = error_text(manifest.error());
  else if (manifest->id != inst->manifest.id)
    refusal = "the package is for " + manifest->id + ", not " + inst->manifest.id;
  else if (compare(manifest->version, inst->manifest.version) <= 0)
    refusal = "the package's version " + manifest->version_text + " is not newer than the installed " +
              inst->manifest.version_text;
  if (!refusal.empty()) {
    log_line(root, "refused " + args.package.string() + ": " + refusal);
    return start_installed(root, args) ? 1 : 2;
  }
  step("verified");

  // 4. Unpack beside the installed version and swap; on failure the old one stays.
  auto dir = install_version(root, args.package, *manifest, hook);
  if (!dir) {
    log_line(root, "the update failed, version " + inst->manifest.version_text +
                       " stays installed: " + error_text(dir.error()));
    return start_installed(root, args) ? 1 : 2;
  }

  // 5. The new version's own updated hook, then the restart.
  {
    StartOptions options;
    options.working_dir = *dir;
    auto pid = start_process(*dir / manifest->main_program,
                             {std::string(kHookArguments[1]), manifest->version_text}, options);
    if (pid) {
      const int status = wait_child(*pid, kHookTimeoutMs);
      log_line(root, "updated hook ended with status " + std::to_string(status));
    } else {
      log_line(root, "cannot run the updated hook: " + error_text(pid.error()));
    }
  }
  if (auto now = open_installation(root, std::nullopt)) remove_older_packages(*now);
  step("restarting");
  return start_installed(root, args) ? 0 : 2;
}

}  // namespace update::pkg
