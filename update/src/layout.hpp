// Internals of the installation side of the update layer: the layout's names, the
// package reader and writer, the unpack-and-swap, process start and the updater's run.
#pragma once

#include <update/update.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update::pkg {

namespace fs = std::filesystem;

// Names inside an installation root (see update/README.md).
inline constexpr const char* kCurrentName = "current";        // symlink to versions/<folder>
inline constexpr const char* kCurrentTempName = "current.new";  // the next symlink, before its rename
inline constexpr const char* kVersionsName = "versions";
inline constexpr const char* kPackagesName = "packages";
inline constexpr const char* kStagingIdName = "staging-id";
inline constexpr const char* kUpdaterName = "quvex-update";
inline constexpr const char* kLogName = "update.log";
inline constexpr const char* kSwapLockName = "update.lock";
inline constexpr const char* kManifestName = "manifest.json";
// In the packages folder, hidden files (the lock, downloads in progress: ".partial-*")
// and files with this ending are never packages.
inline constexpr std::string_view kPartialSuffix = ".partial";

// ---------------------------------------------------------------------------
// Errors

// "IO error: " with the C library's text for `err`, "(os error N)" after it.
Error io_error(int err);
// The same with what failed in front: "<what>: <system text>".
Error io_error(std::string_view what, int err);
Error zip_error(std::string detail);
Error not_installed(std::string reason);
Error generic_error(std::string detail);

// A plain file name: not empty, at most 255 bytes, not "." or "..", no "/" and no NUL.
bool is_plain_file_name(std::string_view name);

// ---------------------------------------------------------------------------
// Manifest

// Reads manifest.json's text: ManifestMissing when it is not a JSON object,
// ManifestProperty when "id", "version", "channel" or "main" is absent or not a
// text, Semver when the version does not parse, Generic when the id or the main
// program is not a plain file name (both become parts of paths).
std::expected<Manifest, Error> parse_manifest(std::string_view text);
std::string manifest_text(const Manifest& m);

// ---------------------------------------------------------------------------
// Packages

struct FileHashes {
  std::string sha1;    // lower-case hex
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
};
std::expected<FileHashes, Error> hash_file(const fs::path& file);

// Makes a package from every file, folder and symlink under `input` (its own
// top-level manifest.json, if any, is replaced by `manifest`). Written through a
// temporary file: `output` is either the whole package or untouched.
std::expected<void, Error> write_package(const fs::path& input, const Manifest& manifest, const fs::path& output);

// Opens a package as a whole archive, checks every entry (safe name, known type)
// and reads its manifest. The entries' data is checked (CRC) by `unpack_package`.
std::expected<Manifest, Error> read_package(const fs::path& package);

// Called with a step name at each step of a long operation ("unpack-started",
// "unpacked-one", ...); tests stop the updater program at a chosen step.
using StepHook = std::function<void(std::string_view step)>;

// Unpacks every entry of `package` into the new folder `dir` (made here, must not
// exist), modes kept, CRCs checked, never writing through a symlink; then syncs.
std::expected<void, Error> unpack_package(const fs::path& package, const fs::path& dir, const StepHook& hook = {});

// Adds the package's entry to the feed file (made when missing), replacing an entry
// of the same id, version and type. Written through a temporary file.
std::expected<Asset, Error> add_to_feed(const fs::path& feed, const fs::path& package, const Manifest& manifest);

// ---------------------------------------------------------------------------
// Installation

// The installation at `root`; with `running_from`, the running program's folder must
// be the installed version.
std::expected<Installation, Error> open_installation(const fs::path& root,
                                                     const std::optional<fs::path>& running_from);

// Writes a line to root/update.log (with time and process id); failures are ignored.
void log_line(const fs::path& root, std::string_view text);

// Holds root/update.lock exclusively until released; waits for another holder.
struct SwapLock {
  int fd = -1;
  SwapLock() = default;
  SwapLock(const SwapLock&) = delete;
  SwapLock& operator=(const SwapLock&) = delete;
  SwapLock(SwapLock&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~SwapLock();
};
std::expected<SwapLock, Error> take_swap_lock(const fs::path& root);

// Removes what a crashed earlier run left: root/current.new and every folder in
// root/versions that root/current does not name. Call with the swap lock held.
void remove_leftovers(const fs::path& root);

// Unpacks `package` into a fresh version folder, makes root/current name it in one
// rename, then removes the version it replaced. Call with the swap lock held.
// Returns the new version folder.
std::expected<fs::path, Error> install_version(const fs::path& root, const fs::path& package,
                                               const Manifest& manifest, const StepHook& hook = {});

// Makes (or refreshes) an installation at `root` from `package`: layout, staging id,
// the updater program copied from `updater_source`, the version unpacked and swapped in.
std::expected<Installation, Error> install_package(const fs::path& package, const fs::path& root,
                                                   const fs::path& updater_source);

// $XDG_DATA_HOME/<id> when that variable is an absolute path, else $HOME/.local/share/<id>.
std::expected<fs::path, Error> default_root(const std::string& package_id);

// ---------------------------------------------------------------------------
// Processes

struct StartOptions {
  fs::path working_dir;
  std::vector<std::string> extra_env;  // "NAME=value", replacing a variable of that name
  bool new_session = true;             // setsid, standard input from /dev/null
};
// Starts `program` with `args` (argv[0] is the program path); not waited for.
std::expected<pid_t, Error> start_process(const fs::path& program, const std::vector<std::string>& args,
                                          const StartOptions& options);
// Waits for a child; -1 when it had to be killed after `timeout_ms`; else its exit status.
int wait_child(pid_t pid, int timeout_ms);
// Waits until process `pid` (not a child) has ended; false after `timeout_ms`.
bool wait_process_end(pid_t pid, int timeout_ms);

// ---------------------------------------------------------------------------
// The updater program

struct UpdaterArgs {
  fs::path package;
  pid_t wait_pid = 0;
  std::vector<std::string> restart_args;
};
std::expected<UpdaterArgs, std::string> parse_updater_args(const std::vector<std::string>& args);

// The whole run of the updater program inside the installation at `root`; returns
// its exit code (0: the new version was installed and started).
int run_updater(const fs::path& root, const UpdaterArgs& args, const StepHook& hook = {});

}  // namespace update::pkg
