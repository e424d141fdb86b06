#include "upload.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>

namespace app_lib {

namespace {

constexpr std::string_view kBoundaryStart = "----WebKitFormBoundary";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kBoundaryRandomChars = 16;

// The calling thread's generator: values straight from the kernel's CSPRNG (getrandom),
// fetched a block at a time so that one boundary costs one system call.
struct ThreadRandom {
  std::array<std::uint32_t, 64> values{};
  std::size_t next = values.size();
};

std::uint32_t next_random_value() {
  thread_local ThreadRandom random;
  if (random.next == random.values.size()) {
    auto* out = reinterpret_cast<unsigned char*>(random.values.data());
    std::size_t filled = 0;
    while (filled < sizeof random.values) {
      const ssize_t n = ::getrandom(out + filled, sizeof random.values - filled, 0);
      if (n < 0 && errno == EINTR) continue;
      // Fails only without kernel support (before 3.17); a boundary without a secure
      // source is not an option.
      if (n < 0) std::terminate();
      filled += static_cast<std::size_t>(n);
    }
    random.next = 0;
  }
  return random.values[random.next++];
}

}  // namespace

std::string make_form_boundary_from(const std::function<std::uint32_t()>& next_value) {
  std::string boundary(kBoundaryStart);
  while (boundary.size() < kBoundaryStart.size() + kBoundaryRandomChars) {
    // The top six bits index the alphabet; 62 and 63 are redrawn so every character is
    // equally likely.
    const std::uint32_t index = next_value() >> 26;
    if (index >= kAlphabet.size()) continue;
    boundary += kAlphabet[index];
  }
  return boundary;
}

std::string make_form_boundary() { return make_form_boundary_from(next_random_value); }

std::string format_upload_head(std::string_view endpoint, std::string_view ip, std::uint64_t body_length,
                               std::string_view boundary) {
  std::string head;
  head.append("POST ").append(endpoint).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(ip).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
  head.append("Content-Type: multipart/form-data; boundary=").append(boundary).append("\r\n");
  head.append("Connection: close\r\n");
  head.append("\r\n");
  return head;
}

std::string format_part_prefix(std::string_view boundary) {
  std::string prefix;
  prefix.append("--").append(boundary).append("\r\n");
  prefix.append("Content-Disposition: form-data; name=\"file\"; filename=\"firmware.bin\"\r\n");
  prefix.append("Content-Type: application/octet-stream\r\n");
  prefix.append("\r\n");
  return prefix;
}

std::string format_part_suffix(std::string_view boundary) {
  std::string suffix;
  suffix.append("\r\n--").append(boundary).append("--\r\n");
  return suffix;
}

bool contains_ok_status(std::string_view text) { return text.find("200 OK") != std::string_view::npos; }

std::string flash_success_text() { return "Flash successful! The device is now rebooting."; }

std::string map_suffix_write_error(std::string_view io_error) {
  return std::string("Failed to write body suffix: ").append(io_error);
}

}  // namespace app_lib
