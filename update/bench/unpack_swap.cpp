// Benchmark (not a test): the unpack and swap of a package of many files, beside
// `unzip -q` of the same archive into an empty folder (the bare tool) and `unzip -q`
// then `sync` (the same work as a tool chain: the swap makes the new version durable
// before it makes it the installed one). Rounds interleave the swap and the tools,
// alternating which goes first. The replaced version's removal, which the updater
// program does after the restart, is timed apart.
//   update-bench-unpack-swap [FILES, default 5000 files of 1 to 16 KiB] [rounds, default 5]
#include "bench_support.hpp"
#include "layout.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
namespace pkg = update::pkg;

namespace {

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
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path work = bench::make_temp_folder("quvex-bench");
  if (work.empty()) return 1;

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
  const fs::path package = work / "v2.zip";
  if (!pkg::write_package(input, manifest("1.0.0"), work / "v1.zip") ||
      !pkg::write_package(input, manifest("2.0.0"), package)) {
    std::fprintf(stderr, "cannot make the packages\n");
    return 1;
  }
  const fs::path root = work / "root";
  fs::create_directories(root / "packages");
  std::ofstream(root / "staging-id") << "bench\n";
  if (!pkg::install_version(root, work / "v1.zip", manifest("1.0.0"))) return 1;
  pkg::end_swap(root);
  std::printf("package: %d files, %.1f MiB of data, archive %.1f MiB\n", files, static_cast<double>(bytes) / (1 << 20),
              static_cast<double>(fs::file_size(package)) / (1 << 20));

  bench::Series ours{"unpack and swap", {}}, written{"  of which writing the files", {}};
  bench::Series synced{"  of which their fsyncs", {}};
  bench::Series removal{"the replaced version's removal", {}};
  bench::Series unzip{"unzip -q (the bare tool)", {}}, sync{"sync", {}};
  bool all_ok = true;
  const auto run_ours = [&] {
    bench::run_tool({"sync"});  // nothing of the round before left to write back
    const auto start = bench::Clock::now();
    double at_written = 0, at_unpacked = 0;
    auto installed = pkg::install_version(root, package, manifest("2.0.0"), [&](std::string_view step) {
      if (step == "unpack-written") at_written = bench::seconds_since(start);
      if (step == "unpacked") at_unpacked = bench::seconds_since(start);
    });
    ours.seconds.push_back(bench::seconds_since(start));
    written.seconds.push_back(at_written);
    synced.seconds.push_back(at_unpacked - at_written);
    if (!installed) {
      std::fprintf(stderr, "%s\n", update::error_text(installed.error()).c_str());
      all_ok = false;
      return;
    }
    // As after an updated hook that ended with 0 and the restart.
    pkg::end_swap(root);
    const auto removing = bench::Clock::now();
    pkg::remove_leftovers(root);
    removal.seconds.push_back(bench::seconds_since(removing));
  };
  const auto run_tools = [&] {
    const fs::path out = work / "unzipped";
    std::error_code ec;
    fs::remove_all(out, ec);
    bench::run_tool({"sync"});
    const bench::ToolRun u = bench::run_tool({"unzip", "-q", package.string(), "-d", out.string()});
    const bench::ToolRun s = bench::run_tool({"sync"});
    all_ok = all_ok && u.ok && s.ok;
    unzip.seconds.push_back(u.seconds);
    sync.seconds.push_back(s.seconds);
  };
  bench::interleave(rounds, run_ours, run_tools);
  const bench::Series tools = bench::chain("unzip -q + sync (the chain)", {&unzip, &sync});

  bench::print_heading(rounds);
  bench::print_figure(ours);
  bench::print_anchor(unzip, ours);
  bench::print_anchor(tools, ours, "target: at most 1.1x");
  std::printf("  the chain's parts, median: unzip -q %.3f s, sync %.3f s\n", bench::median(unzip.seconds),
              bench::median(sync.seconds));
  bench::print_figure(written);
  bench::print_figure(synced);
  bench::print_figure(removal, "after the restart, not part of the figure");
  std::error_code ec;
  fs::remove_all(work, ec);
  return all_ok ? 0 : 1;
}
