// The install command: makes an installation from a full release package, then runs
// the installed program with the install hook argument and the version, as an
// installer does.
//   quvex-install PACKAGE.zip [--root DIR] [--run]
// The default root is $XDG_DATA_HOME/<package id> (or ~/.local/share/<package id>);
// --run starts the program afterwards with the first-run marker set.
#include "layout.hpp"

#include <shell/base.hpp>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "quvex-install: %s\nusage: quvex-install PACKAGE.zip [--root DIR] [--run]\n", why.c_str());
  return 2;
}

int fail(const update::Error& e) {
  std::fprintf(stderr, "quvex-install: %s\n", update::error_text(e).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  shell::open_missing_standard_streams();
  namespace fs = std::filesystem;
  namespace pkg = update::pkg;
  std::string package, root;
  bool run = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--root") {
      if (i + 1 >= argc) return usage("--root needs a value");
      root = argv[++i];
    } else if (a == "--run") {
      run = true;
    } else if (!a.starts_with("--") && package.empty()) {
      package = a;
    } else {
      return usage("unknown argument \"" + a + "\"");
    }
  }
  if (package.empty()) return usage("no package given");

  auto manifest = pkg::read_package(package);
  if (!manifest) return fail(manifest.error());
  if (root.empty()) {
    auto r = pkg::default_root(manifest->id);
    if (!r) return fail(r.error());
    root = r->string();
  }
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) return fail(pkg::generic_error("cannot find its own path: " + ec.message()));

  // The updater program ships beside this command.
  auto inst = pkg::install_package(package, fs::absolute(root), self.parent_path() / pkg::kUpdaterName);
  if (!inst) return fail(inst.error());
  std::printf("installed %s %s in %s\n", inst->manifest.id.c_str(), inst->manifest.version_text.c_str(),
              inst->root.c_str());

  const fs::path program = inst->current / inst->manifest.main_program;
  pkg::StartOptions options;
  options.working_dir = inst->current;
  auto hook = pkg::start_process(program, {std::string(update::kHookArguments[0]), inst->manifest.version_text},
                                 options);
  if (!hook) return fail(hook.error());
  const int status = pkg::wait_child(*hook, 60'000);
  if (status != 0)
    std::fprintf(stderr, "quvex-install: the install hook of %s ended with status %d\n", program.c_str(),
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  if (run) {
    options.extra_env = {std::string(update::kFirstRunVariable) + "=1"};
    auto started = pkg::start_process(program, {}, options);
    if (!started) return fail(started.error());
  }
  return 0;
}
