// What the update benchmarks share: running a tool and timing it, and a table that
// prints each figure beside its anchors, with the median and the best of the rounds
// and the figure's ratio to each anchor.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ToolRun {
  double seconds = 0;
  bool ok = false;     // ran and ended with 0
  long peak_kib = 0;   // its memory's high-water mark, sampled while it ran
};

// Runs a tool from PATH to its end, its standard output thrown away.
inline ToolRun run_tool(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ToolRun run;
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "%s: not run (not on PATH?)\n", argv[0]);
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld", &run.peak_kib) == 1) break;
      std::fclose(f);
    }
    ::usleep(2000);
  }
  run.seconds = seconds_since(start);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.ok) std::fprintf(stderr, "%s failed (wait status %d)\n", argv[0], status);
  return run;
}

// One figure's (or anchor's) seconds, a value per round.
struct Series {
  std::string name;
  std::vector<double> seconds;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// The sum of several series, round by round: a tool chain run one tool after another.
inline Series chain(std::string name, const std::vector<const Series*>& parts) {
  Series out{std::move(name), {}};
  for (std::size_t r = 0; !parts.empty() && r < parts[0]->seconds.size(); ++r) {
    double sum = 0;
    for (const Series* p : parts) sum += p->seconds[r];
    out.seconds.push_back(sum);
  }
  return out;
}

// Runs the figure's round and the anchors' round `rounds` times, alternating which goes
// first, so that neither always finds the machine as the other left it.
template <class Figure, class Anchors>
void interleave(int rounds, Figure figure, Anchors anchors) {
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      figure();
      anchors();
    } else {
      anchors();
      figure();
    }
  }
}

inline void print_heading(int rounds) {
  std::printf("%-46s %9s %9s   (%d interleaved rounds)\n", "", "median", "best", rounds);
}

inline void print_figure(const Series& s, const std::string& note = "") {
  std::printf("%-46s %7.3f s %7.3f s   %s\n", s.name.c_str(), median(s.seconds), best(s.seconds), note.c_str());
}

// An anchor's row, with the figure's time as a multiple of it.
inline void print_anchor(const Series& anchor, const Series& figure, const std::string& note = "") {
  const double m = median(anchor.seconds), b = best(anchor.seconds);
  std::printf("  %-44s %7.3f s %7.3f s   figure/anchor %.2fx median, %.2fx best%s%s\n", anchor.name.c_str(), m, b,
              m > 0 ? median(figure.seconds) / m : 0.0, b > 0 ? best(figure.seconds) / b : 0.0,
              note.empty() ? "" : "; ", note.c_str());
}

}  // namespace bench
