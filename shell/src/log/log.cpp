// The process-wide log facility and the logging plugin `log`.
#include "log_detail.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell::log {
namespace {

constexpr off_t size_limit = 40000;

// 0 is "off": every level is dropped until the set-up raises it.
std::atomic<int> threshold{0};
int file_fd = -1;  // written once, before `threshold` is raised

std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string_view level_debug_name(Level level) {
  switch (level) {
    case Level::Error: return "Error";
    case Level::Warn: return "Warn";
    case Level::Info: return "Info";
    case Level::Debug: return "Debug";
    case Level::Trace: return "Trace";
  }
  return "Trace";
}

// Writes all of `data`; 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Standard output and error may be a pipe whose reader has gone: that must be a write
// error (EPIPE) here, not a SIGPIPE that ends the program. The signal is blocked for
// this thread only, and one raised meanwhile is taken back before unblocking.
template <class Write>
int without_sigpipe(Write&& write) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  const int err = write();

  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    const timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return err;
}

int write_stdout(std::string_view text) {
  return without_sigpipe([&] {
    // Whatever stdio still holds goes first, so lines keep their order.
    std::fflush(stdout);
    return write_all(STDOUT_FILENO, text);
  });
}

void write_failure_notice(std::string_view line, Level level, std::string_view target,
                          std::string_view message, int err) {
  std::string text = "Error performing logging.\n\tattempted to log: ";
  text += line;
  text += "\n\trecord: ";
  text += detail::debug_rendering(level, target, message);
  text += "\n\tlogging error: ";
  text += os_error_text(err);
  text += '\n';
  // When even this fails, the record is lost without a word.
  (void)without_sigpipe([&] { return write_all(STDERR_FILENO, text); });
}

}  // namespace

namespace detail {

std::string format_line(Level level, std::string_view target, std::string_view message, std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string_view name = level_name(level);

  std::string line;
  line.reserve(std::char_traits<char>::length(stamp) + target.size() + name.size() + message.size() + 6);
  line += stamp;
  line += '[';
  line += target;
  line += "][";
  line += name;
  line += "] ";
  line += message;
  return line;
}

std::string debug_rendering(Level level, std::string_view target, std::string_view message) {
  auto quoted = [](std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u{%x}", c);
            out += esc;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  };
  std::string out = "Record { level: ";
  out += level_debug_name(level);
  out += ", target: ";
  quoted(out, target);
  out += ", message: ";
  quoted(out, message);
  out += " }";
  return out;
}

std::expected<std::filesystem::path, std::string> log_folder(std::string_view identifier) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
      return std::unexpected("cannot determine the local data folder: neither XDG_DATA_HOME nor HOME "
                             "is an absolute path");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / identifier / "logs";
}

std::expected<void, std::string> set_up(std::string_view identifier, std::string_view product_name) {
  std::lock_guard guard(setup_mutex());

  // 1. The log folder.
  auto folder = log_folder(identifier);
  if (!folder) return std::unexpected(folder.error());

  // 2. Created with every missing folder above it.
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));

  // 3. The file's path.
  const std::filesystem::path file = *folder / (std::string(product_name) + ".log");

  // 4. The size rule, once per start.
  int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    struct stat st {};
    const int rc = ::fstat(probe, &st);
    const int err = errno;
    ::close(probe);
    if (rc != 0) return std::unexpected(os_error_text(err));
    if (st.st_size > size_limit && ::unlink(file.c_str()) != 0) return std::unexpected(os_error_text(errno));
  } else if (errno != ENOENT) {
    return std::unexpected(os_error_text(errno));
  }

  // 5. Open for appending; stays open until the process ends.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // Started with standard output closed, the file would get descriptor 1 and every
  // line would land in it twice; keep it above the standard descriptors.
  if (fd <= STDERR_FILENO) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    if (moved < 0) return std::unexpected(os_error_text(err));
    fd = moved;
  }

  // 6. The process-wide log, from off to trace.
  if (file_fd >= 0) {
    ::close(fd);
    return std::unexpected("the log is already set up in this process");
  }
  file_fd = fd;
  threshold.store(static_cast<int>(Level::Trace), std::memory_order_release);
  route_glib_messages();
  return {};
}

}  // namespace detail

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

void record(Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > threshold.load(std::memory_order_acquire)) return;

  // 1. Formatted once; both outputs get the same text.
  std::string text = detail::format_line(level, target, message, std::time(nullptr));
  text += '\n';
  const std::string_view line(text.data(), text.size() - 1);

  // 2. Standard output. Without one (a windowed start, EBADF) the copy goes nowhere.
  int err = 0;
  {
    std::lock_guard guard(stdout_mutex());
    err = write_stdout(text);
  }
  if (err != 0 && err != EBADF) write_failure_notice(line, level, target, message, err);

  // 3. The file, in one write so the line is there before the caller goes on.
  {
    std::lock_guard guard(file_mutex());
    err = write_all(file_fd, text);
  }
  if (err != 0) write_failure_notice(line, level, target, message, err);
}

void print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard guard(stdout_mutex());
  (void)write_stdout(text);
}

Plugin plugin() {
  return Plugin{
      "log",
      [](App&, const Context& ctx) -> std::expected<void, std::string> {
        return detail::set_up(ctx.config.identifier, ctx.config.product_name);
      },
      // The page's `log` command is granted to no window, so no call gets here.
      [](App&, const std::string&, Invoke&) { return false; },
  };
}

}  // namespace shell::log
