// A harmless program for the program-control tests. With the argument "wait" it
// only waits to be stopped; without arguments it writes what it was started
// with to the file named by QVX_PROBE_REPORT and then waits. Either way it ends
// by itself after a minute, so that a failed test leaves nothing running.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string identity(int fd) {
  struct stat info{};
  if (fstat(fd, &info) != 0) return "closed";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

void write_report(const char* path, int argc, char** argv) {
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  char exe[4096] = "";
  const ssize_t exe_length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (exe_length > 0) exe[exe_length] = '\0';
  const char* mark = std::getenv("QVX_PROBE_MARK");
  const std::string report = "pid=" + std::to_string(getpid()) + "\nargc=" + std::to_string(argc) +
                             "\nargv0=" + argv[0] + "\nexe=" + exe + "\ncwd=" + cwd +
                             "\nmark=" + (mark != nullptr ? mark : "") + "\nstdin=" + identity(0) +
                             "\nstdout=" + identity(1) + "\nstderr=" + identity(2) + "\n";
  // Whole or not at all: the test reads the file as soon as it appears.
  const std::string partial = std::string(path) + ".part";
  if (std::FILE* file = std::fopen(partial.c_str(), "w")) {
    std::fwrite(report.data(), 1, report.size(), file);
    std::fclose(file);
    std::rename(partial.c_str(), path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  alarm(60);
  const bool wait_only = argc > 1 && std::strcmp(argv[1], "wait") == 0;
  if (!wait_only) {
    if (const char* path = std::getenv("QVX_PROBE_REPORT")) write_report(path, argc, argv);
  }
  for (;;) pause();
}
