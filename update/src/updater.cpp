// The updater program's run: wait for the program that handed over the package,
// check the package against the installation, unpack and swap it in, and start
// whichever version is then installed. Every step goes to the installation's log.
#include "error.hpp"
#include "layout.hpp"

#include <charconv>
#include <fstream>

#include <sys/stat.h>

namespace update::pkg {

namespace {

// The working folder of the program that handed over the package, read while it still
// runs: the restarted program goes back to it.
struct WorkingFolder {
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<WorkingFolder> working_folder_of(const fs::path& given, pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  std::error_code ec;
  WorkingFolder out;
  out.path = given.empty() ? fs::read_symlink(link, ec) : given;
  const std::string& folder = given.empty() ? link : given.string();
  struct stat st{};
  if (ec || !out.path.is_absolute() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  return out;
}

// Whether `path` is `folder` or lies inside it (both absolute, without links).
bool lies_in(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// The old working folder when it is still that same folder; a version folder that is not
// the installed one (the version just replaced) gives way to the installed one.
fs::path restart_folder(const fs::path& root, const fs::path& current, const std::optional<WorkingFolder>& old) {
  struct stat st{};
  if (!old || ::stat(old->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != old->dev ||
      st.st_ino != old->ino)
    return current;
  std::error_code ec;
  const fs::path versions = fs::canonical(root / kVersionsName, ec);
  if (!ec && old->path != versions && lies_in(old->path, versions) && !lies_in(old->path, current)) return current;
  return old->path;
}

// How many programs the updater program has started in this installation: a run that sees
// the count change while it waited knows that another run started the application.
std::uint64_t start_count(const fs::path& root) {
  std::ifstream in(root / kStartsName);
  std::uint64_t n = 0;
  return in >> n ? n : 0;
}

struct Restart {
  std::vector<std::string> args;
  std::optional<WorkingFolder> folder;
  std::uint64_t starts_seen = 0;  // the count when this run began
};

// Starts the installed version's main program with the restart arguments and the
// restarted marker (after a run that installed nothing, also the mark that it hands no
// package over); false when there is none to start. A run that changed nothing starts
// nothing when another run started the application while it waited.
bool start_installed(const fs::path& root, const Restart& restart, bool changed, bool installed) {
  const std::uint64_t starts = start_count(root);
  if (!changed && starts != restart.starts_seen) {
    log_line(root, "another run started the application meanwhile; not started again");
    return true;
  }
  auto inst = open_installation(root, std::nullopt);
  if (!inst) {
    log_line(root, "cannot start the installed version: " + error_text(inst.error()));
    return false;
  }
  StartOptions options;
  options.working_dir = restart_folder(root, inst->current, restart.folder);
  options.extra_env = {std::string(kRestartedVariable) + "=1"};
  if (!installed) options.extra_env.push_back(std::string(kNothingInstalledVariable) + "=1");
  const fs::path program = inst->current / inst->manifest.main_program;
  log_line(root, "starting the installed version in " + options.working_dir.string());
  auto pid = start_process(program, restart.args, options);
  if (!pid) {
    log_line(root, "cannot start " + program.string() + ": " + error_text(pid.error()));
    return false;
  }
  log_line(root, "started " + program.string() + " (process " + std::to_string(*pid) + ")");
  (void)write_atomically(root / kStartsName, std::to_string(starts + 1) + "\n", 0600);
  return true;
}

// Packages of this id older than the installed version will never be applied again.
void remove_older_packages(const Installation& inst) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(inst.packages, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A deferred package of the installed version (or an older one) is done with, too.
    const bool deferred = name.starts_with(kDeferredPrefix);
    if ((name.starts_with(".") && !deferred) || name.ends_with(kPartialSuffix)) continue;
    auto m = read_package(it->path());
    if (!m || m->id != inst.manifest.id) continue;
    const int order = compare(m->version, inst.manifest.version);
    if (order > 0 || (order == 0 && !deferred)) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) log_line(inst.root, "removed the older package " + it->path().string());
  }
}

// Starts whichever version is installed, then removes what it does not need (the version
// it replaced, what a stopped run left): a restart waits for no removal, and a run stopped
// in between leaves the removal to the next holder of the lock. `code` is the exit code
// once started.
int restart_then_clean_up(const fs::path& root, const Restart& restart, bool changed, int code,
                          const StepHook& hook) {
  const auto step = [&](std::string_view name) {
    if (hook) hook(name);
  };
  step("restarting");
  const bool started = start_installed(root, restart, changed, code == 0);
  step("restarted");
  remove_leftovers(root);
  step("old-removed");
  return started ? code : 2;
}

bool same_file_name(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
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

int run_updater(const fs::path& root, const UpdaterArgs& args, const StepHook& hook, const UpdaterLimits& limits) {
  const auto step = [&](std::string_view name) {
    if (hook) hook(name);
  };
  // An installation made by an older version may be wider than its owner alone.
  for (const fs::path& dir : {root, root / kVersionsName, root / kPackagesName}) narrow_folder(dir);
  log_line(root, "apply " + args.package.string() + ", waiting for process " + std::to_string(args.wait_pid));
  const Restart restart{args.restart_args, working_folder_of(args.caller_folder, args.wait_pid), start_count(root)};

  // 1. The program that handed over the package must have ended: it runs from the
  // version about to be replaced, and two copies must not run at once.
  if (!wait_process_end(args.wait_pid, limits.wait_for_old_ms)) {
    log_line(root, "process " + std::to_string(args.wait_pid) + " did not end; nothing changed");
    return 1;
  }
  step("waited");

  // 2. One updater at a time, and not forever: a holder that keeps the lock leaves the
  // installed version as it is. Then settle what a stopped earlier run left.
  auto lock = take_swap_lock(root, std::chrono::milliseconds(limits.swap_lock_ms));
  if (!lock) {
    log_line(root, "cannot take the lock: " + error_text(lock.error()) + "; nothing changed");
    return start_installed(root, restart, false, false) ? 1 : 2;
  }
  step("locked");
  const Settled settled = settle_pending_swap(root);
  const bool changed = settled.kind == Settled::Finished;

  // 3. The package against the installation: same id, newer version, archive whole.
  auto inst = open_installation(root, std::nullopt);
  if (!inst) {
    log_line(root, "the installation cannot be read: " + error_text(inst.error()));
    remove_leftovers(root);
    return 2;
  }
  const std::string installed = excerpt(inst->manifest.version_text);
  // The package whose swap was just finished: nothing more to do with it.
  if (changed && same_file_name(settled.package, args.package))
    return restart_then_clean_up(root, restart, true, 0, hook);
  auto manifest = read_package(args.package);
  // The version installed already (another run installed this release meanwhile):
  // nothing to do, and nothing wrong with the package.
  if (manifest && manifest->id == inst->manifest.id && compare(manifest->version, inst->manifest.version) == 0) {
    log_line(root, "version " + installed + " is installed already; nothing to do with " + args.package.string());
    return restart_then_clean_up(root, restart, changed, 1, hook);
  }
  std::string refusal;
  if (!manifest)
    refusal = error_text(manifest.error());
  else if (manifest->id != inst->manifest.id)
    refusal = "the package is for " + excerpt(manifest->id) + ", not " + inst->manifest.id;
  else if (compare(manifest->version, inst->manifest.version) < 0)
    refusal = "the package's version " + excerpt(manifest->version_text) + " is not newer than the installed " +
              installed;
  if (!refusal.empty()) {
    log_line(root, "refused " + args.package.string() + ": " + refusal);
    // A package that is there but will not do is not tried again.
    if (manifest || manifest.error().kind != ErrorKind::FileMissing)
      refuse_package(root, args.package, manifest ? manifest->version_text : std::string(), refusal);
    return restart_then_clean_up(root, restart, changed, 1, hook);
  }
  step("verified");

  // A failure of the machine defers the package; one of the package refuses it.
  const auto set_aside = [&](const Error& e) {
    if (is_machine_failure(e))
      defer_package(root, args.package, e);
    else
      refuse_package(root, args.package, manifest->version_text, error_text(e));
  };

  // 4. Unpack beside the installed version; on failure the old one stays.
  auto swap = stage_version(root, args.package, *manifest, hook);
  if (!swap) {
    log_line(root, "the update failed, version " + installed + " stays installed: " + error_text(swap.error()));
    set_aside(swap.error());
    return restart_then_clean_up(root, restart, changed, 1, hook);
  }

  // 5. The new version's own updated hook decides, before it is installed: ended with 0,
  // the new version takes the old one's place; else the old one stays as it is.
  if (auto failed = run_updated_hook(root, swap->new_dir, *manifest, limits.hook_ms)) {
    log_line(root, *failed + "; version " + installed + " stays installed");
    abandon_version(root, *swap);
    refuse_package(root, args.package, manifest->version_text, *failed);
    return restart_then_clean_up(root, restart, changed, 1, hook);
  }
  step("hook-ended");
  if (auto swapped = swap_in(root, *swap, hook); !swapped) {
    log_line(root, "the update failed, version " + installed + " stays installed: " + error_text(swapped.error()));
    abandon_version(root, *swap);
    set_aside(swapped.error());
    return restart_then_clean_up(root, restart, changed, 1, hook);
  }

  // 6. The new version starts, and only then does the old one go.
  const int code = restart_then_clean_up(root, restart, true, 0, hook);
  if (auto now = open_installation(root, std::nullopt)) remove_older_packages(*now);
  return code;
}

}  // namespace update::pkg
