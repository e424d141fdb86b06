// libFuzzer target for the weburl parser. The first byte picks a base URL (or
// none); the rest is the input. Besides "no crash, no sanitizer report, no
// timeout", it checks that a parsed URL's serialization parses again to the
// same serialization, and drives the host setter and the host parser with the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <weburl/url.hpp>

namespace {

const char* const kBases[] = {
    "http://example.org/foo/bar?q#f",
    "file:///C:/dir/file",
    "sc://user:pw@host:8/a/b/c?x",
    "sc:opaque path?q",
    "https://[::1]:8443/",
    "file://server/share/x",
    "ws://a.b/",
};
constexpr std::size_t kBaseCount = sizeof(kBases) / sizeof(kBases[0]);

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pick = data[0] % (kBaseCount + 1);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  weburl::Url base_url;
  const weburl::Url* base = nullptr;
  if (pick < kBaseCount) {
    auto b = weburl::parse(kBases[pick]);
    if (!b) fail("a fixed base does not parse", kBases[pick], "");
    base_url = std::move(*b);
    base = &base_url;
  }

  auto url = weburl::parse(input, base);
  if (url) {
    const std::string href = weburl::serialize(*url);
    auto again = weburl::parse(href);
    if (!again) fail("a serialization does not parse", href, std::string(weburl::failure_text(again.error())));
    const std::string href2 = weburl::serialize(*again);
    if (href2 != href) fail("serialization is not stable", href, href2);
    (void)weburl::host(*url);
    (void)weburl::pathname(*url);
    weburl::Url copy = *url;
    (void)weburl::set_host(copy, input.substr(0, 256));
    (void)weburl::serialize(copy);
  } else if (weburl::failure_text(url.error()).empty()) {
    fail("a failure without text", std::string(input), "");
  }

  // The host parser on its own (already exercised through parse on long inputs).
  if (input.size() <= 65536) (void)weburl::parse_host(input, (data[0] & 0x80) != 0);
  return 0;
}
