// Benchmark (not a test): the unpack-and-swap of a package of many files, beside
// `unzip` of the same archive into an empty folder (with and without a `sync`
// after it, since the swap syncs before it makes the version the installed one).
//   update-bench-unpack-swap [FILES]   (default 5000 files of 1 to 16 KiB)
#include "layout.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace pkg = update::pkg;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

update::Manifest manifest(const std::string& version) {
  update::Manifest m;
  m.id = "com.example.bench";
  m.version_text = version;
  m.version = *update::parse_version(version);
  m.channel = "stable";
  m.main_program = "app";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::string base = (fs::temp_directory_path() / "quvex-bench-XXXXXX").string();
  const fs::path work = ::mkdtemp(base.data());

  // A folder of many small files in a few hundred folders, text-like content.
  const fs::path input = work / "input";
  std::mt19937 rng(42);
  std::uint64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    const fs::path dir = input / ("d" + std::to_string(i % 200)) / ("e" + std::to_string(i % 7));
    fs::create_directories(dir);
    const std::size_t size = 1024 + rng() % (15 * 1024);
    std::string data(size, ' ');
    for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << data;
    bytes += size;
  }
  std::ofstream(input / "app") << "#!/bin/sh\n";
  fs::permissions(input / "app", static_cast<fs::perms>(0755));
  if (!pkg::write_package(input, manifest("1.0.0"), work / "v1.zip") ||
      !pkg::write_package(input, manifest("2.0.0"), work / "v2.zip")) {
    std::fprintf(stderr, "cannot make the packages\n");
    return 1;
  }
  const fs::path root = work / "root";
  fs::create_directories(root / "packages");
  std::ofstream(root / "staging-id") << "bench\n";
  if (!pkg::install_version(root, work / "v1.zip", manifest("1.0.0"))) return 1;
  pkg::end_swap(root);

  std::printf("package: %d files, %.1f MiB of data, archive %.1f MiB\n", files, static_cast<double>(bytes) / (1 << 20),
              static_cast<double>(fs::file_size(work / "v2.zip")) / (1 << 20));

  shell("sync");
  auto start = std::chrono::steady_clock::now();
  double unpacked = 0, swapped = 0;
  auto installed = pkg::install_version(root, work / "v2.zip", manifest("2.0.0"), [&](std::string_view step) {
    if (step == "unpacked") unpacked = seconds_since(start);
    if (step == "swapped") swapped = seconds_since(start);
  });
  if (!installed) {
    std::fprintf(stderr, "%s\n", update::error_text(installed.error()).c_str());
    return 1;
  }
  // As after an updated hook that ended with 0.
  pkg::end_swap(root);
  pkg::remove_version(root, installed->old_dir);
  const double ours = seconds_since(start);

  shell("sync");
  start = std::chrono::steady_clock::now();
  const int u1 = shell("unzip -q " + (work / "v2.zip").string() + " -d " + (work / "unzip1").string());
  const double unzip_plain = seconds_since(start);
  start = std::chrono::steady_clock::now();
  const int u2 = shell("unzip -q " + (work / "v2.zip").string() + " -d " + (work / "unzip2").string() + " && sync");
  const double unzip_sync = seconds_since(start);
  if (u1 != 0 || u2 != 0) std::fprintf(stderr, "unzip failed (is it installed?)\n");

  std::printf("unpack and swap (with sync and old version removed): %.3f s\n", ours);
  std::printf("  of which unpacked and synced %.3f s, swapped at %.3f s\n", unpacked, swapped);
  std::printf("anchor: unzip -q:                                    %.3f s\n", unzip_plain);
  std::printf("anchor: unzip -q && sync:                            %.3f s\n", unzip_sync);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
