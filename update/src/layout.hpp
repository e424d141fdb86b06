// Internals of the installation side of the update layer: the layout's names, the
// package reader and writer, the unpack-and-swap, process start and the updater's run.
#pragma once

#include <update/update.hpp>

#include <chrono>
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
inline constexpr const char* kPendingSwapName = "swap.pending";  // a swap whose updated hook has not ended with 0
inline constexpr const char* kRefusalsName = "refused.json";     // packages this installation would not install
inline constexpr const char* kStartsName = "update.starts";      // how many programs the updater program started
inline constexpr const char* kPackagesLockName = ".lock";        // in the packages folder: one download at a time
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

// Failures of the machine rather than of the package (no space, no inodes, a quota, an
// I/O error): the same package may install once the cause is gone.
bool is_machine_failure(const Error& e);

// ---------------------------------------------------------------------------
// Manifest

// A version folder is "<version>-<8 hex digits>": a longer version cannot name one.
inline constexpr std::size_t kFolderSuffixBytes = 9;
inline constexpr std::size_t kMaxVersionBytes = 255 - kFolderSuffixBytes;

// Reads manifest.json's text: ManifestMissing when it is not a JSON object,
// ManifestProperty when "id", "version", "channel" or "main" is absent or not a
// text, Semver when the version does not parse, Generic when the id or the main
// program is not a plain file name (both become parts of paths) or the version is
// longer than kMaxVersionBytes.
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

// What unpacking a package takes: the entries' bytes and one inode each.
struct UnpackedSize {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};
std::expected<UnpackedSize, Error> unpacked_size(const fs::path& package);

// Called with a step name at each step of a long operation ("unpack-started",
// "unpacked-entry", ...); tests stop the updater program at a chosen step.
using StepHook = std::function<void(std::string_view step)>;

// Unpacks every entry of `package` into the new folder `dir` (made here, must not
// exist), modes kept, CRCs checked, never writing through a symlink; then makes each
// file and folder it made durable with an fsync of its own.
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

// Writes `text` to `file` through a synced temporary file in the same folder, with `mode`.
// Every byte of `text` to `fd`; false with errno set when a write fails (or writes nothing).
bool write_all(int fd, std::string_view text);
std::expected<void, Error> write_atomically(const fs::path& file, std::string_view text, mode_t mode);

// Makes `dir` (and its missing parents) a folder that only its owner can enter: 0700,
// also when it was there before.
std::expected<void, Error> make_private_folder(const fs::path& dir);

// Narrows an existing folder to 0700 (one made by an older version may be wider);
// a missing one is left alone.
void narrow_folder(const fs::path& dir);

// Opens a lock file for flock, made when missing: read-write, owner-only, never through
// a symlink. A file made before that others could open is replaced by a new one (a
// descriptor they opened on it holds the old file, not this one). -1 with errno set.
int open_lock_file(const fs::path& file);
// Takes flock `operation` on `file`, reopening it while the file that `fd` holds is no
// longer the one at that path (another process replaced it). The open descriptor, or -1
// with errno set (EWOULDBLOCK when LOCK_NB found it held).
int lock_file(const fs::path& file, int operation);

// Holds root/update.lock exclusively until released.
struct SwapLock {
  int fd = -1;
  SwapLock() = default;
  SwapLock(const SwapLock&) = delete;
  SwapLock& operator=(const SwapLock&) = delete;
  SwapLock(SwapLock&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~SwapLock();
};
// Waits for another holder without limit, or for at most `limit`.
std::expected<SwapLock, Error> take_swap_lock(const fs::path& root,
                                              std::optional<std::chrono::milliseconds> limit = std::nullopt);
// The lock only when nobody holds it; never waits.
std::optional<SwapLock> try_swap_lock(const fs::path& root);

// Removes what a crashed earlier run left: root/current.new, the temporary files of its
// records and every version folder ("<version>-<8 hex digits>") in root/versions that
// root/current does not name (also the version a finished swap replaced); nothing else
// there. Call with the swap lock held, after `settle_pending_swap`; the updater
// program calls it once it has started the installed version.
void remove_leftovers(const fs::path& root);

// A swap from one version folder to another. Its record, root/swap.pending, is written
// once the new version is unpacked, before its updated hook runs; root/current changes
// only after that hook has ended with 0, and then the record goes. So "current" never
// names a version whose hook did not succeed, and a run that stops in between is settled
// by the next holder of the swap lock.
struct Swap {
  fs::path old_dir;  // the version it replaced; empty when none was installed
  fs::path new_dir;
  fs::path package;  // the package it came from
  std::string version;
};
std::optional<Swap> read_pending_swap(const fs::path& root);
// Whether root/current names `dir`.
bool is_current(const fs::path& root, const fs::path& dir);

// Unpacks `package` into a fresh version folder and records the swap; root/current is
// not changed. Call with the swap lock held.
std::expected<Swap, Error> stage_version(const fs::path& root, const fs::path& package, const Manifest& manifest,
                                         const StepHook& hook = {});
// Makes root/current name the staged folder in one rename, then the record goes. The
// replaced version's folder stays.
std::expected<void, Error> swap_in(const fs::path& root, const Swap& swap, const StepHook& hook = {});
// A staged version that will not be installed: the record goes, then its folder.
void abandon_version(const fs::path& root, const Swap& swap);
// `stage_version` and `swap_in` at once (the install command, which runs its own hook).
std::expected<Swap, Error> install_version(const fs::path& root, const fs::path& package,
                                           const Manifest& manifest, const StepHook& hook = {});
// The swap's record goes.
void end_swap(const fs::path& root);
// Removes a version folder that root/current no longer names.
void remove_version(const fs::path& root, const fs::path& dir);

inline constexpr int kUpdatedHookTimeoutMs = 30'000;
// Runs the main program of version folder `dir` with the updated hook argument and the
// version, in `dir`, and waits for it; nothing when it ended with 0, else why not.
std::optional<std::string> run_updated_hook(const fs::path& root, const fs::path& dir, const Manifest& manifest,
                                            int timeout_ms);

// A swap that an earlier run left pending, settled: when root/current names the new
// version, its hook had succeeded and only the record was left (Finished); otherwise the
// hook never ended with 0 and the old version stays (Nothing; the new folder is left to
// `remove_leftovers`, the package to be tried again). Either way the record goes. Call
// with the swap lock held.
struct Settled {
  enum Kind { Nothing, Finished } kind = Nothing;
  fs::path package;
};
Settled settle_pending_swap(const fs::path& root);

// ---------------------------------------------------------------------------
// Refused packages: root/refused.json keeps the last few packages the updater could not
// install, by SHA-256, so that none of them is tried again.

struct Refusal {
  std::string version;  // the package's own version; empty when its manifest could not be read
  std::string sha256;   // lower-case hex
  std::string reason;   // at most kMaxReasonBytes
};
inline constexpr std::size_t kMaxRefusals = 10;
inline constexpr std::size_t kMaxReasonBytes = 400;
// Whatever of root/refused.json can be read: the entries before a damage, or before its
// read limit, each field bounded.
std::vector<Refusal> read_refusals(const fs::path& root);
std::optional<Refusal> find_refusal(const std::vector<Refusal>& refusals, std::string_view sha256);
// Records the package's refusal (when it can still be read) and sets it aside: a package
// in root/packages is removed, also when the record could not be written.
void refuse_package(const fs::path& root, const fs::path& package, std::string version, std::string_view reason);

// A package that failed to install for a cause of the machine (`is_machine_failure`) is
// not refused but deferred: renamed to root/packages/.deferred-<errno>-<sha256> (a
// rename needs no space), where neither the start-up handling nor a download sees it as
// a package. The download of that release takes it back instead of fetching it again,
// once the cause looks gone (below); until then it fails at once.
inline constexpr std::string_view kDeferredPrefix = ".deferred-";
void defer_package(const fs::path& root, const fs::path& package, const Error& failure);
struct Deferral {
  fs::path file;       // the deferred package
  int error = 0;       // the errno of the failure
  bool retry = false;  // whether the cause looks gone
};
// The deferral of the package with `sha256` in `packages`, if any. Retried when the
// packages folder's file system has room for the unpacked package (after no space or no
// inodes), or an hour after the failure (any cause).
std::optional<Deferral> find_deferral(const fs::path& packages, std::string_view sha256);
// Removes every deferred package in `packages` but `except`.
void remove_deferred(const fs::path& packages, const fs::path& except = {});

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

// How long the updater program waits for each thing.
struct UpdaterLimits {
  int wait_for_old_ms = 60'000;     // the program that handed over the package, to end
  int swap_lock_ms = 120'000;       // another holder of root/update.lock
  int hook_ms = kUpdatedHookTimeoutMs;  // the new version's updated hook
};

// Set to "1" by the updater program on the program it restarts after a run that
// installed nothing: that start hands no package over (it would be the same one).
// `find_pending_package` removes it from the environment.
inline constexpr const char* kNothingInstalledVariable = "QUVEX_UPDATE_NOTHING_INSTALLED";

// The working folder of the program that starts the updater program, passed in the
// updater program's environment: that program ends at once, perhaps before the updater
// program could read its folder.
inline constexpr const char* kCallerFolderVariable = "QUVEX_UPDATE_CALLER_FOLDER";

struct UpdaterArgs {
  fs::path package;
  pid_t wait_pid = 0;
  std::vector<std::string> restart_args;
  fs::path caller_folder;  // from kCallerFolderVariable; empty: the one of process wait_pid
};
std::expected<UpdaterArgs, std::string> parse_updater_args(const std::vector<std::string>& args);

// The whole run of the updater program inside the installation at `root`; returns
// its exit code (0: the new version was installed and started).
int run_updater(const fs::path& root, const UpdaterArgs& args, const StepHook& hook = {},
                const UpdaterLimits& limits = {});

}  // namespace update::pkg
