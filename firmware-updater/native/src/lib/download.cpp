#include "download.hpp"

#include "http_reason.hpp"
#include "image_buffer.hpp"
#include "io_error.hpp"
#include "quoted.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <shell/base.hpp>
#include <shell/curl.hpp>
#include <shell/log.hpp>
#include <unistd.h>
#include <weburl/url.hpp>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string_view>

namespace app_lib {
namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The client's error text: the phrase, and the URL whenever it is known.
std::string client_error(std::string_view phrase, const std::string& url) {
  return std::string(phrase) + " for url (" + url + ")";
}

// What one transfer learns while it runs.
struct Transfer {
  CURL* easy = nullptr;
  shell::curl::Heads heads;
  bool redirect_pending = false;  // libcurl is following the last head's redirect
  // The head's Content-Length as sent (the last one), and whether a transfer coding
  // makes it void.
  std::optional<std::string> content_length;
  bool transfer_coded = false;
  std::optional<std::uint64_t> expected_size;  // what the final answer's body must hold
  ImageBuffer body;
};

// Decimal digits that fit 64 bits; anything else is no length we can hold the body to.
std::optional<std::uint64_t> read_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The final answer's body length, once its head is complete. libcurl skips a length it
// cannot read (2^63 and more) and then takes whatever comes until the connection
// closes: such a body is never known to be complete.
bool check_length(Transfer& t) {
  if (!t.content_length || t.transfer_coded || t.heads.status == 204) return true;
  const auto length = read_length(*t.content_length);
  curl_off_t known = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &known);
  if (!length || known < 0 || static_cast<std::uint64_t>(known) != *length) return false;
  t.expected_size = *length;
  return true;
}

// Sees every head line of every response, redirects and interim answers included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  switch (shell::curl::read_head_line(t.heads, t.easy, line)) {
    case shell::curl::HeadLine::status_line:
      t.redirect_pending = false;
      t.content_length.reset();
      t.transfer_coded = false;
      return n;
    case shell::curl::HeadLine::field:
      if (const auto length = shell::curl::header_value(line, "content-length:"))
        t.content_length = std::string(*length);
      if (shell::curl::header_value(line, "transfer-encoding:")) t.transfer_coded = true;
      return n;
    case shell::curl::HeadLine::redirect:
      t.redirect_pending = true;
      return n;
    case shell::curl::HeadLine::interim:
    case shell::curl::HeadLine::trailer:
      return n;
    case shell::curl::HeadLine::final_head:
      break;
  }
  if (t.heads.status > 299) return 0;  // the body of a refused answer is not read
  if (!check_length(t)) return 0;  // ends the transfer as a body error
  // One allocation for the whole body when its length is known. A length too large to
  // map up front is no error yet: the buffer grows as the bytes come.
  if (t.expected_size && *t.expected_size <= SIZE_MAX)
    (void)reserve(t.body, static_cast<std::size_t>(*t.expected_size));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // No room for the body: it ends as a body error.
  if (!append(t.body, std::span<const char>(data, n))) return 0;
  return n;
}

// The firmware URL, or the client's "builder error" text.
std::expected<weburl::Url, std::string> request_url(const std::string& firmware_url) {
  auto url = weburl::parse(firmware_url);
  if (!url) return std::unexpected(std::string("builder error"));
  if ((url->scheme != "http" && url->scheme != "https") || !weburl::host(*url))
    return std::unexpected(client_error("builder error", weburl::serialize(*url)));
  return *url;
}

// A client of our own for this call alone: the project's policy, plus what this client
// does with the body (all of it in memory, no time limit).
std::expected<shell::curl::Handle, std::string> make_client(const DownloadOptions& options, Transfer& t,
                                                            HeaderList& headers) {
  shell::curl::Handle easy = shell::curl::new_handle();
  if (!easy) return std::unexpected(std::string("builder error"));
  headers.reset(curl_slist_append(nullptr, "Accept: */*"));
  if (!headers) return std::unexpected(std::string("builder error"));
  t.easy = easy.get();
  CURL* e = easy.get();
  const CURLcode results[] = {
      shell::curl::set_policy(e, {.ca_bundle = options.ca_bundle ? options.ca_bundle->c_str() : nullptr}),
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()),
      // Fewer, larger reads: the 16 KiB default costs a poll and a receive per 16 KiB.
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_READ_SIZE)),
      // 0 would mean libcurl's 300 s default; this is the largest it takes (24 days).
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX)),
      curl_easy_setopt(e, CURLOPT_TIMEOUT, 0L),
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &t),
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &t),
  };
  for (const CURLcode r : results)
    if (r != CURLE_OK) return std::unexpected(std::string("builder error"));
  return easy;
}

// The URL of the request that failed: ours, or where the redirects led.
std::string failed_url(const Transfer& t, const std::string& href) {
  long redirects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  char* effective = nullptr;
  if (redirects == 0 || curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
      effective == nullptr)
    return href;
  const auto url = weburl::parse(effective);
  return url ? weburl::serialize(*url) : std::string(effective);
}

std::string_view request_error_phrase(CURLcode rc, const Transfer& t) {
  if (rc == CURLE_TOO_MANY_REDIRECTS) return "error following redirect";
  // A Location that libcurl cannot use, or one to a scheme other than http(s).
  if (t.redirect_pending && (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL))
    return "error following redirect";
  return "error sending request";
}

std::string_view body_error_phrase(CURLcode rc) {
  // Only a content coding fails to decode; none is asked for, so this stays rare.
  if (rc == CURLE_BAD_CONTENT_ENCODING) return "error decoding response body";
  return "request or response body error";
}

// A new file that is removed again unless it was moved to its place.
struct PendingFile {
  std::filesystem::path path;
  int fd = -1;
  bool placed = false;
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (fd >= 0) ::close(fd);
    if (!placed && !path.empty()) ::unlink(path.c_str());
  }
};

// Creates "<target>.XXXXXX" beside `target`; the mode is the usual 0666 less the umask.
std::expected<void, std::string> create_beside(const std::filesystem::path& target, PendingFile& file) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string name = target.filename().string() + ".";
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    const std::filesystem::path path = target.parent_path() / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file.path = path;
      file.fd = fd;
      return {};
    }
    error = errno;
  }
  return std::unexpected(shell::os_error_text(error));
}

std::expected<void, std::string> write_whole(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(shell::os_error_text(errno));
    if (n == 0) return std::unexpected(std::string(kWriteZero));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// A close that fails may have lost written bytes.
std::expected<void, std::string> close_file(PendingFile& file) {
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(shell::os_error_text(errno));
  return {};
}

}  // namespace

CommandResult download_firmware(const std::string& firmware_url, AppState& state) {
  return download_firmware(firmware_url, state, DownloadOptions{});
}

CommandResult download_firmware(const std::string& firmware_url, AppState& state,
                                const DownloadOptions& options) {
  shell::log::print_line("Downloading firmware from: " + firmware_url);

  // A fresh client, so nothing (connection, proxy choice) carries over from a call before.
  Transfer t;
  HeaderList headers(nullptr, &curl_slist_free_all);
  auto client = make_client(options, t, headers);
  if (!client) return std::unexpected("Failed to request firmware: " + client.error());

  // GET, following redirects; the proxy comes from the environment of this moment.
  auto url = request_url(firmware_url);
  if (!url) return std::unexpected("Failed to request firmware: " + url.error());
  const std::string href = weburl::serialize(*url);
  if (curl_easy_setopt(t.easy, CURLOPT_URL, weburl::serialize(*url, true).c_str()) != CURLE_OK)
    return std::unexpected("Failed to request firmware: " + client_error("builder error", href));
  // The body arrives in the same transfer; the callbacks tell head and body failures apart.
  const CURLcode rc = curl_easy_perform(t.easy);
  if (!t.heads.final_head && rc == CURLE_OK) {
    t.heads.final_head = true;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.heads.status);
  }
  if (!t.heads.final_head)
    return std::unexpected("Failed to request firmware: " +
                           client_error(request_error_phrase(rc, t), failed_url(t, href)));

  // Only a 2xx final answer is a firmware image.
  if (t.heads.status < 200 || t.heads.status > 299)
    return std::unexpected("Request failed with status: " + std::to_string(t.heads.status) + " " +
                           std::string(registered_reason_phrase(t.heads.status).value_or("<unknown status code>")));

  // The whole body, or the failure that cut it off. A body that its length does not
  // account for is no complete image either.
  if (rc != CURLE_OK || (t.expected_size && t.body.size != *t.expected_size))
    return std::unexpected("Failed to get bytes: " + client_error(body_error_phrase(rc), failed_url(t, href)));
  client->reset();
  headers.reset();

  // No folder of our own to put it in is a file that cannot be created.
  const auto folder = temp_folder();
  if (!folder) return std::unexpected("Failed to create file: " + folder.error());
  const std::filesystem::path path = *folder / "firmware.bin";

  // The body goes to a new file beside firmware.bin, which is replaced only by a
  // complete image: a failed write leaves the earlier image and firmware_path as they were.
  PendingFile file;
  if (auto created = create_beside(path, file); !created)
    return std::unexpected("Failed to create file: " + created.error());

  if (auto written = write_whole(file.fd, contents(t.body)); !written)
    return std::unexpected("Failed to write to file: " + written.error());
  if (auto closed = close_file(file); !closed)
    return std::unexpected("Failed to write to file: " + closed.error());
  // Putting it in place creates firmware.bin anew; what stops that (a directory there,
  // no right to replace it) is the failure to create that file.
  if (::rename(file.path.c_str(), path.c_str()) != 0)
    return std::unexpected("Failed to create file: " + shell::os_error_text(errno));
  file.placed = true;

  shell::log::print_line("Firmware downloaded to: " + quoted_form(path.native()));

  {
    std::lock_guard guard(state.lock);
    state.firmware_path = path;
  }

  // The file is closed; the body goes with `t`.
  return std::string("Download complete.");
}

}  // namespace app_lib
