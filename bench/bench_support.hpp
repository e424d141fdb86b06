// What the benchmarks share: running a tool and timing it; rounds that interleave a
// figure with its anchors, the median and the best of each, and a table that prints
// each figure beside its anchors with the figure's ratio to each; loopback HTTP
// servers. Each benchmark keeps its own figures and output.
#pragma once

#include "loopback_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// A new empty folder "<prefix>-XXXXXX" in the temporary folder; empty when none could
// be made.
std::filesystem::path make_temp_folder(std::string_view prefix);

// ---------------------------------------------------------------------------
// Tools

struct ToolRun {
  double seconds = 0;
  bool ok = false;     // ran and ended with 0
  long peak_kib = 0;   // its memory's high-water mark, sampled while it ran
};

struct ToolOptions {
  // Sample the tool's memory every 2 ms while it runs (peak_kib), else only wait for
  // its end.
  bool sample_memory = true;
  // The tool's environment, this process's unless told.
  char** environment = environ;
};

// Runs a tool from PATH (or the file args[0] names with a slash) to its end, its
// standard output thrown away; says on standard error when it did not run or failed.
ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options = {});

// ---------------------------------------------------------------------------
// Rounds and figures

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
Series chain(std::string name, const std::vector<const Series*>& parts);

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

void print_heading(int rounds);
void print_figure(const Series& s, const std::string& note = "");
// An anchor's row, with the figure's time as a multiple of it.
void print_anchor(const Series& anchor, const Series& figure, const std::string& note = "");

// ---------------------------------------------------------------------------
// Loopback servers

// Keeps the traffic on loopback: no proxy from the environment may take it elsewhere.
void clear_proxy_environment();

// The listening socket, the connection loop and the head reading of the tests' own
// loopback servers (loopback_server.hpp).
using loopback::Listener;
using loopback::listen_on_loopback;
using loopback::read_head;
using loopback::serve;

// Answers a GET on `fd`: reads its head, sends a 200 of `length` body bytes, which
// `send_body(fd)` sends, then waits for the client to close.
void answer_get(int fd, std::uint64_t length, const std::function<void(int fd)>& send_body);

}  // namespace bench
