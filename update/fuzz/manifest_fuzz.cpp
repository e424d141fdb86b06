// libFuzzer target: the package manifest reader. Any input gives a manifest or an
// error with a text, never a crash; an accepted manifest has plain names, and
// written out again it reads back the same.
#include "layout.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pkg = update::pkg;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = pkg::parse_manifest(text);
  if (!m) {
    check(!update::error_text(m.error()).empty());
    return 0;
  }
  check(pkg::is_plain_file_name(m->id) && pkg::is_plain_file_name(m->main_program) &&
        pkg::is_plain_file_name(m->channel));
  auto again = pkg::parse_manifest(pkg::manifest_text(*m));
  check(again.has_value());
  check(again->id == m->id && again->version_text == m->version_text && again->channel == m->channel &&
        again->main_program == m->main_program);
  check(update::compare(again->version, m->version) == 0);
  return 0;
}
