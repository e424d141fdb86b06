// The update client and the release check: the feed request and the choice of release.
#include "feed.hpp"

#include "error.hpp"
#include "http.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace update {
namespace {

using json = nlohmann::json;

Error json_error(std::string text) { return make_error(ErrorKind::Json, std::move(text)); }

// Query values keep only the unreserved characters; a "+" in build metadata would
// otherwise reach the server as a space.
std::string percent_encoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

bool is_hex(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The text of a JSON reader's failure without its "[json.exception.parse_error.101] " tag.
std::string reader_text(const json::exception& e) {
  std::string_view what = e.what();
  if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos)
    what.remove_prefix(end + 2);
  return std::string(what);
}

std::expected<std::string, Error> required_string(const json& entry, const std::string& where, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return std::unexpected(json_error(where + ": missing key \"" + key + "\""));
  if (!it->is_string()) return std::unexpected(json_error(where + ": key \"" + key + "\" must be a string"));
  return it->get<std::string>();
}

// Release notes may be left out or null.
std::expected<std::string, Error> optional_string(const json& entry, const std::string& where, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(json_error(where + ": key \"" + key + "\" must be a string"));
  return it->get<std::string>();
}

std::expected<Asset, Error> read_asset(const json& entry, const std::string& where) {
  if (!entry.is_object()) return std::unexpected(json_error(where + ": a release entry must be an object"));
  Asset a;
  struct Field {
    const char* key;
    std::string* into;
  };
  for (const Field f : {Field{"PackageId", &a.package_id}, Field{"Version", &a.version}, Field{"Type", &a.type},
                        Field{"FileName", &a.file_name}, Field{"SHA1", &a.sha1}, Field{"SHA256", &a.sha256}}) {
    auto value = required_string(entry, where, f.key);
    if (!value) return std::unexpected(value.error());
    *f.into = std::move(*value);
  }
  const auto size = entry.find("Size");
  if (size == entry.end()) return std::unexpected(json_error(where + ": missing key \"Size\""));
  if (!size->is_number_unsigned())
    return std::unexpected(json_error(where + ": key \"Size\" must be a non-negative integer"));
  a.size = size->get<std::uint64_t>();
  for (const Field f : {Field{"NotesMarkdown", &a.notes_markdown}, Field{"NotesHtml", &a.notes_html}}) {
    auto value = optional_string(entry, where, f.key);
    if (!value) return std::unexpected(value.error());
    *f.into = std::move(*value);
  }

  if (!is_hex(a.sha1, 40)) return std::unexpected(json_error(where + ": key \"SHA1\" must be 40 hexadecimal digits"));
  if (!is_hex(a.sha256, 64))
    return std::unexpected(json_error(where + ": key \"SHA256\" must be 64 hexadecimal digits"));
  if (auto v = parse_version(a.version); !v)
    return std::unexpected(make_error(ErrorKind::Semver, v.error().detail + " (" + where + ", Version " +
                                                             json(a.version).dump() + ")"));
  // The package is written as packages/<FileName>: anything but a plain name could
  // put it, or replace a file, elsewhere.
  if (!is_package_file_name(a.file_name))
    return std::unexpected(make_error(ErrorKind::Generic, "the release feed names a package file that is not a "
                                                          "plain file name, or one that begins with \".\" (" +
                                                              where + ", FileName " + json(a.file_name).dump() + ")"));
  return a;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_package_file_name(std::string_view name) { return is_plain_file_name(name) && !name.starts_with('.'); }

std::string package_url(std::string_view base, std::string_view file_name) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + percent_encoded(file_name);
}

std::string feed_url(std::string_view base, const Installation& installation) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/releases." + installation.manifest.channel +
         ".json?localVersion=" + percent_encoded(installation.manifest.version_text) +
         "&id=" + percent_encoded(installation.manifest.id) + "&stagingId=" + percent_encoded(installation.staging_id);
}

std::expected<std::vector<Asset>, Error> parse_feed(std::string_view text) {
  json feed;
  try {
    feed = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(json_error(reader_text(e)));
  }
  if (!feed.is_object()) return std::unexpected(json_error("the release feed must be a JSON object"));
  const auto list = feed.find("Assets");
  if (list == feed.end() || !list->is_array())
    return std::unexpected(json_error("the release feed has no \"Assets\" list"));
  std::vector<Asset> assets;
  assets.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto asset = read_asset((*list)[i], "Assets[" + std::to_string(i) + "]");
    if (!asset) return std::unexpected(asset.error());
    assets.push_back(std::move(*asset));
  }
  return assets;
}

std::expected<CheckResult, Error> pick_update(const std::vector<Asset>& assets, const Installation& installation) {
  if (assets.empty()) return EmptyFeed{};
  std::optional<UpdateInfo> best;
  for (const Asset& a : assets) {
    if (a.package_id != installation.manifest.id || a.type != "Full") continue;
    auto v = parse_version(a.version);
    if (!v) return std::unexpected(v.error());
    if (compare(*v, installation.manifest.version) <= 0) continue;
    if (!best || compare(*v, best->target_version) > 0) best = UpdateInfo{a, std::move(*v)};
  }
  if (!best) return NoNewerRelease{};
  return std::move(*best);
}

std::expected<UpdateClient, Error> make_update_client(HttpSource source) {
  auto installation = locate_installation();
  if (!installation) return std::unexpected(installation.error());
  return make_update_client_for(std::move(source), std::move(*installation));
}

std::expected<UpdateClient, Error> make_update_client_for(HttpSource source, Installation installation) {
  return UpdateClient{std::move(source), std::move(installation)};
}

std::expected<CheckResult, Error> check_for_updates(const UpdateClient& client) {
  const std::string url = feed_url(client.source.url, client.installation);
  auto body = http::get_text(url);
  if (!body) return std::unexpected(body.error());
  auto assets = parse_feed(*body);
  if (!assets) return std::unexpected(assets.error());
  return pick_update(*assets, client.installation);
}

}  // namespace update
