// libFuzzer target: the release feed reader and the choice of release. Any input
// must give a value or an error, never a crash; whatever is accepted must hold up.
#include "feed.hpp"

#include <update/update.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

update::Installation installed() {
  update::Installation in;
  in.manifest.id = "app";
  in.manifest.version_text = "1.2.0";
  in.manifest.version = *update::parse_version("1.2.0");
  in.manifest.channel = "stable";
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const update::Installation installation = installed();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Versions alone: what parses prints back to the same precedence.
  if (auto v = update::parse_version(text)) {
    auto again = update::parse_version(update::to_string(*v));
    check(again.has_value() && update::compare(*v, *again) == 0 && update::to_string(*again) == update::to_string(*v));
  } else {
    check(!update::error_text(v.error()).empty());
  }

  auto assets = update::parse_feed(text);
  if (!assets) {
    // Outside input is only ever quoted by an excerpt, whatever the feed's size.
    const std::string error = update::error_text(assets.error());
    check(!error.empty() && error.size() <= 2048);
    return 0;
  }
  for (const update::Asset& a : *assets) {
    check(update::is_package_file_name(a.file_name));
    check(a.sha256.size() == 64 && a.sha1.size() == 40);
    check(update::parse_version(a.version).has_value());
  }
  auto picked = update::pick_update(*assets, installation);
  check(picked.has_value());
  if (assets->empty()) check(std::holds_alternative<update::EmptyFeed>(*picked));
  if (const auto* info = std::get_if<update::UpdateInfo>(&*picked)) {
    check(info->target.package_id == "app" && info->target.type == "Full");
    check(update::compare(info->target_version, installation.manifest.version) > 0);
    for (const update::Asset& a : *assets)
      if (a.package_id == "app" && a.type == "Full")
        check(update::compare(*update::parse_version(a.version), info->target_version) <= 0);
  }
  return 0;
}
