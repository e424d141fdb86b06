// Helpers of the installation tests: temporary folders, application folders and
// packages made from the test app, hand-made archives, and running and reaping
// processes (the test process adopts the orphans of what it starts).
#pragma once

#include "layout.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace fs = std::filesystem;
namespace pkg = update::pkg;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string base = (fs::temp_directory_path() / "quvex-update-test-XXXXXX").string();
    path = ::mkdtemp(base.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

inline constexpr const char* kId = "com.example.testapp";

// An application folder: the test app as "app", a data file naming the version, a
// nested read-protected file, a symlink to it and an empty folder.
inline void make_app_dir(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir);
  fs::copy_file(TEST_APP, dir / "app", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "app", static_cast<fs::perms>(0755));
  write_file(dir / "data.txt", version);
  write_file(dir / "lib" / "sub" / "file.txt", "nested " + version, 0640);
  fs::create_symlink("sub/file.txt", dir / "lib" / "link");
  fs::create_directories(dir / "empty");
}

inline update::Manifest manifest(const std::string& version, const std::string& id = kId) {
  update::Manifest m;
  m.id = id;
  m.version_text = version;
  m.version = *update::parse_version(version);
  m.channel = "stable";
  m.main_program = "app";
  return m;
}

// A package of the test app at `version`, written to `out`. Each package is made
// once per test program (packing is the slow part) and copied from then on.
inline fs::path make_package(const std::string& version, const fs::path& out, const std::string& id = kId) {
  static TempDir cache;
  const fs::path made = cache.path / (id + "-" + version + ".zip");
  if (!fs::exists(made)) {
    const fs::path dir = cache.path / ("app-" + id + "-" + version);
    make_app_dir(dir, version);
    auto r = pkg::write_package(dir, manifest(version, id), made);
    EXPECT_TRUE(r) << (r ? "" : update::error_text(r.error()));
  }
  fs::copy_file(made, out, fs::copy_options::overwrite_existing);
  return out;
}

// A hand-made archive: each entry with its data, unix mode (type bits included)
// and, when `store`, no compression (so that a test can find and change its bytes).
struct RawEntry {
  std::string name;
  std::string data;
  mode_t mode = S_IFREG | 0644;
  bool store = false;
};
inline void make_zip(const fs::path& out, const std::vector<RawEntry>& entries) {
  int code = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const RawEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = S_ISDIR(e.mode) ? zip_dir_add(z, e.name.c_str(), 0) : zip_file_add(z, e.name.c_str(), src, 0);
    if (S_ISDIR(e.mode)) zip_source_free(src);
    ASSERT_GE(i, 0) << e.name << ": " << zip_strerror(z);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
    if (e.store) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

inline std::string manifest_json(const std::string& version, const std::string& id = kId) {
  return pkg::manifest_text(manifest(version, id));
}

// Orphans of what the tests start (the updater outlives the app that started it)
// come to this process, which reaps them.
inline void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
inline void reap() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// Runs a program to its end (in this session) and returns its wait status.
inline int run(const fs::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const fs::path& cwd = {}) {
  pkg::StartOptions options;
  options.extra_env = env;
  options.new_session = false;
  options.working_dir = cwd;
  auto pid = pkg::start_process(program, args, options);
  EXPECT_TRUE(pid);
  if (!pid) return -1;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

inline std::vector<nlohmann::json> records(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Waits (reaping) until `done` holds, up to ten seconds.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    reap();
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reap();
  return true;
}

// The records of starts with the restarted marker, once `count` have come.
inline std::vector<nlohmann::json> wait_restarts(const fs::path& file, std::size_t count) {
  std::vector<nlohmann::json> found;
  eventually([&] {
    found.clear();
    for (auto& r : records(file))
      if (r["event"] == "start" && r["restarted"] == "1") found.push_back(r);
    return found.size() >= count;
  });
  return found;
}

// The refusals recorded in root/refused.json, oldest first.
inline nlohmann::json refusals(const fs::path& root) {
  const std::string text = read_file(root / "refused.json");
  return text.empty() ? nlohmann::json::array() : nlohmann::json::parse(text)["refused"];
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The folders in root/versions.
inline std::vector<std::string> version_folders(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(root / "versions", ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testing_support
