// The installer and update framework: the installation a program runs from, its
// release feed, the download of a full release package into the packages folder,
// and the hand-over to the updater program that swaps versions.
//
// Plain records and free functions; every failure is an `Error` value whose
// `error_text` is what users see.
#pragma once

#include <update/channel.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

namespace update {

// ---------------------------------------------------------------------------
// Errors

enum class ErrorKind {
  FileMissing,       // "File does not exist: " + path
  Io,                // "IO error: " + system text
  Checksum,          // "Checksum did not match for {} (expected {}, actual {})"
  Size,              // "Size did not match for {} (expected {}, actual {})"
  Zip,               // "Zip error: " + archive reader's text
  Network,           // "Network error: " + HTTP client's text
  Json,              // "Json error: " + JSON reader's text
  Semver,            // "Semver parse error: " + version parser's text
  ManifestMissing,   // fixed text
  ManifestProperty,  // "This application is missing a required property in its package manifest: " + property
  UpdaterMissing,    // fixed text
  NotInstalled,      // "This application is not properly installed: " + reason
  Generic,           // "Generic error: " + text
};

struct Error {
  ErrorKind kind = ErrorKind::Generic;
  // What follows the kind's prefix (the path, the system text, ...). For Checksum and
  // Size: the file, the expected and the actual value, in `parts`.
  std::string detail;
  std::vector<std::string> parts;
};

// The display text of an error, as users see it.
std::string error_text(const Error& e);

// ---------------------------------------------------------------------------
// Versions (semantic versioning 2.0: precedence ignores build metadata)

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;
};
std::expected<Version, Error> parse_version(std::string_view text);  // Semver errors
int compare(const Version& a, const Version& b);                     // <0, 0, >0
std::string to_string(const Version& v);

// ---------------------------------------------------------------------------
// Installation

struct Manifest {
  std::string id;            // package id
  std::string version_text;  // as written
  Version version;
  std::string channel;       // update channel: the feed is "releases.<channel>.json"
  std::string main_program;  // file name of the main program in the version folder
};

struct Installation {
  std::filesystem::path root;      // the installation folder
  std::filesystem::path current;   // the installed version's files (holds the manifest)
  std::filesystem::path packages;  // downloaded full release packages and the lock file
  std::filesystem::path updater;   // the updater program
  Manifest manifest;
  std::string staging_id;          // per installation, made at install time
};

// The installation that holds the running program (/proc/self/exe).
std::expected<Installation, Error> locate_installation();
// The installation that holds `program` (tests, tools).
std::expected<Installation, Error> locate_installation_of(const std::filesystem::path& program);

// ---------------------------------------------------------------------------
// Feed

// One entry of the feed's "Assets" list.
struct Asset {
  std::string package_id;
  std::string version;
  std::string type;       // "Full" for full release packages
  std::string file_name;  // a plain file name in the packages folder
  std::string sha1;
  std::string sha256;
  std::uint64_t size = 0;
  std::string notes_markdown;
  std::string notes_html;
};

// A newer release found by the check; the download and the apply take it back unchanged.
struct UpdateInfo {
  Asset target;
  Version target_version;
};

struct HttpSource {
  std::string url;  // the feed's base address
};

struct UpdateClient {
  HttpSource source;
  Installation installation;
};

// Locates the running program's installation; fails outside one.
std::expected<UpdateClient, Error> make_update_client(HttpSource source);
std::expected<UpdateClient, Error> make_update_client_for(HttpSource source, Installation installation);

struct EmptyFeed {};
struct NoNewerRelease {};
using CheckResult = std::variant<EmptyFeed, NoNewerRelease, UpdateInfo>;

std::expected<CheckResult, Error> check_for_updates(const UpdateClient& client);

// ---------------------------------------------------------------------------
// Download and apply

using ProgressSender = Sender<std::int16_t>;

// Puts the release's package into the packages folder, verified; percentages go out on
// `progress`, which is released whenever the call returns. A release whose package this
// installation could not install before (same SHA-256) fails at once with a Generic error
// that names its version and the recorded reason.
std::expected<void, Error> download_updates(const UpdateClient& client, const UpdateInfo& update,
                                            ProgressSender progress);

// Starts the updater program on the downloaded package and ends the process with exit
// code 0; returns only with the failure.
Error apply_updates_and_restart(const UpdateClient& client, const UpdateInfo& update);

// Starts the updater program: "apply", "--package", package, "--waitPid", wait_pid and,
// when `restart_args` is not empty, "--" and those arguments; it restarts the program in
// the caller's working folder. Not waited for.
std::expected<void, Error> start_updater(const Installation& installation, const std::filesystem::path& package,
                                         pid_t wait_pid, const std::vector<std::string>& restart_args);

// ---------------------------------------------------------------------------
// Start-up handling

// The installer's hook arguments (compared with ASCII case ignored), the debug variable
// and the two marker variables.
inline constexpr std::string_view kHookArguments[] = {"--quvex-hook-install", "--quvex-hook-updated",
                                                      "--quvex-hook-obsolete", "--quvex-hook-uninstall"};
inline constexpr const char* kDebugVariable = "QUVEX_UPDATE_DEBUG";
inline constexpr const char* kFirstRunVariable = "QUVEX_UPDATE_FIRSTRUN";
inline constexpr const char* kRestartedVariable = "QUVEX_UPDATE_RESTARTED";

bool is_hook_argument(std::string_view arg);

// The newest fully downloaded package in the packages folder whose version is greater
// than the installed one and which the updater program has not refused before, with its
// full path; none on a start by the updater program after a run that installed nothing.
// When nobody holds the installation's swap lock, it first settles what a stopped update
// left (never waiting for the lock). It narrows the installation's folders to their
// owner, and removes the updater's variable that marks such a start.
struct PendingPackage {
  std::filesystem::path path;
  Version version;
};
std::optional<PendingPackage> find_pending_package(const Installation& installation);

}  // namespace update
