// The pack tool: makes a full release package from a folder and, with --feed, adds
// it to a feed file.
//   quvex-pack --input DIR --id ID --version VERSION --channel CHANNEL --main PROGRAM
//              --output PACKAGE.zip [--feed FEED.json]
#include "layout.hpp"

#include <shell/base.hpp>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Prints the reason and the usage line to stderr and returns 2, which keeps argument errors apart
// from the failures below that return 1.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "quvex-pack: %s\nusage: quvex-pack --input DIR --id ID --version VERSION --channel CHANNEL "
               "--main PROGRAM --output PACKAGE.zip [--feed FEED.json]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  shell::open_missing_standard_streams();
  std::map<std::string, std::string> opts;
  // Every argument must be a known option followed by its value, so no bare words are accepted; a
  // repeated option keeps its last value because opts[a] is overwritten.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    static const char* const known[] = {"--input", "--id", "--version", "--channel", "--main", "--output", "--feed"};
    bool ok = false;
    for (const char* k : known) ok = ok || a == k;
    if (!ok) return usage("unknown argument \"" + a + "\"");
    // An option given last without a value, such as a trailing "--id", stops here with "--id needs
    // a value".
    if (i + 1 >= argc) return usage(a + " needs a value");
    opts[a] = argv[++i];
  }
  // Only --feed may be left out; the six others are required.
  for (const char* k : {"--input", "--id", "--version", "--channel", "--main", "--output"})
    if (!opts.contains(k)) return usage(std::string(k) + " is missing");

  update::Manifest m;
  m.id = opts["--id"];
  m.version_text = opts["--version"];
  m.channel = opts["--channel"];
  m.main_program = opts["--main"];
  // An unparsable version stops the tool with exit code 1 before anything is written.
  if (auto v = update::parse_version(m.version_text)) {
    m.version = *v;
  } else {
    std::fprintf(stderr, "quvex-pack: %s\n", update::error_text(v.error()).c_str());
    return 1;
  }
  // The package is written before the feed is touched, so a failed write leaves the feed file
  // unchanged.
  if (auto r = update::pkg::write_package(opts["--input"], m, opts["--output"]); !r) {
    std::fprintf(stderr, "quvex-pack: %s\n", update::error_text(r.error()).c_str());
    return 1;
  }
  if (opts.contains("--feed")) {
    // Given the path of the package just written; on success, one line with the file name, both
    // checksums and the size goes to stdout.
    auto asset = update::pkg::add_to_feed(opts["--feed"], opts["--output"], m);
    if (!asset) {
      std::fprintf(stderr, "quvex-pack: %s\n", update::error_text(asset.error()).c_str());
      return 1;
    }
    std::printf("%s %s %s %llu\n", asset->file_name.c_str(), asset->sha1.c_str(), asset->sha256.c_str(),
                static_cast<unsigned long long>(asset->size));
  }
  return 0;
}
