// The update client and the release check: the feed request and the choice of release.
#include "feed.hpp"

#include "error.hpp"
#include "http.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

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
                                                             json(excerpt(a.version)).dump() + ")"));
  // The package is written as packages/<FileName>: anything but a plain name could
  // put it, or replace a file, elsewhere.
  if (!is_package_file_name(a.file_name))
    return std::unexpected(make_error(ErrorKind::Generic, "the release feed names a package file that is not a "
                                                          "plain file name, or one that begins with \".\" (" +
                                                              where + ", FileName " +
                                                              json(excerpt(a.file_name)).dump() + ")"));
  return a;
}

// The "Assets" list as far as it has been read.
struct AssetList {
  std::vector<Asset> assets;
  std::optional<Error> error;  // the first bad entry's; later entries are not read
  std::size_t count = 0;
};

// Reads the feed while it is parsed and keeps only what the release entries' own keys
// hold: no shape of the text (deep nesting, a great many values) costs more memory
// than the text itself. What it takes is what a whole-document reader would see: the
// last of duplicate keys wins, a syntax error anywhere comes before any other fault,
// and the first bad entry of the "Assets" list refuses the feed.
class FeedReader final : public nlohmann::json_sax<json> {
 public:
  std::expected<std::vector<Asset>, Error> result() {
    if (syntax_error_) return std::unexpected(*syntax_error_);
    if (!root_is_object_) return std::unexpected(json_error("the release feed must be a JSON object"));
    if (!list_) return std::unexpected(json_error("the release feed has no \"Assets\" list"));
    if (list_->error) return std::unexpected(*list_->error);
    return std::move(list_->assets);
  }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override { return scalar(std::move(value)); }
  bool binary(binary_t&) override { return scalar(nullptr); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1 && root_is_object_) top_key_ = name;
    if (depth_ == 3 && entry_) {
      static constexpr std::string_view kKnown[] = {"PackageId", "Version", "Type",          "FileName", "SHA1",
                                                    "SHA256",    "Size",    "NotesMarkdown", "NotesHtml"};
      field_ = std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown) ? name : std::string();
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& e) override {
    // The reader's text without its "[json.exception.parse_error.101] " tag, and with
    // only the start of the token it stopped at: that may be most of the feed. Each
    // of its texts quotes the token once ("last read: '…'", "number overflow parsing '…'").
    // Both may be megabytes: no further whole copies of them.
    std::string_view what = e.what();
    if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    const std::string_view token = last_token;
    const auto at = what.rfind(token);
    const bool quoted = at != std::string_view::npos && at > 0 && what[at - 1] == '\'' &&
                        at + token.size() < what.size() && what[at + token.size()] == '\'';
    if (quoted)
      syntax_error_ = json_error(std::string(what.substr(0, at)) + excerpt(token) +
                                 std::string(what.substr(at + token.size())));
    else
      syntax_error_ = json_error(std::string(what));
    return false;
  }

 private:
  // Depth before the value opens: 0 the feed itself, 1 a key of the feed's object,
  // 2 an entry of the "Assets" list, 3 a key of an entry.
  bool is_list_member() const { return depth_ == 1 && root_is_object_ && top_key_ == "Assets"; }
  bool is_entry() const { return depth_ == 2 && in_list_; }
  bool is_field() const { return depth_ == 3 && entry_ && !field_.empty(); }

  bool scalar(json value) {
    if (depth_ == 0) root_is_object_ = false;
    if (is_list_member()) list_.reset();  // "Assets" is not a list
    if (is_entry()) finish_entry(value);
    if (is_field()) (*entry_)[field_] = std::move(value);
    return true;
  }

  bool open(json empty) {
    if (depth_ == 0) root_is_object_ = empty.is_object();
    if (is_list_member()) {
      // A later "Assets" replaces an earlier one.
      if (empty.is_array()) list_.emplace();
      else list_.reset();
      in_list_ = empty.is_array();
    }
    if (is_entry()) {
      if (empty.is_object() && !list_->error) entry_ = json::object();
      else finish_entry(empty);  // not an object: refused with its index, its content unread
    }
    // A key's value that is a list or an object is kept as an empty one: its type is
    // all the entry's checks look at.
    if (is_field()) (*entry_)[field_] = std::move(empty);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 2 && entry_) {
      json entry = std::move(*entry_);
      entry_.reset();
      finish_entry(entry);
    }
    if (depth_ == 1 && in_list_) in_list_ = false;
    return true;
  }

  void finish_entry(const json& entry) {
    AssetList& list = *list_;
    const std::size_t index = list.count++;
    if (list.error) return;
    auto asset = read_asset(entry, "Assets[" + std::to_string(index) + "]");
    if (!asset) list.error = asset.error();
    else list.assets.push_back(std::move(*asset));
  }

  int depth_ = 0;
  bool root_is_object_ = false;
  std::string top_key_;
  std::optional<AssetList> list_;
  bool in_list_ = false;         // inside the "Assets" list now being read
  std::optional<json> entry_;    // the entry being read, its known keys only
  std::string field_;            // the entry's key whose value comes next, when known
  std::optional<Error> syntax_error_;
};

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_package_file_name(std::string_view name) {
  return is_plain_file_name(name) && !name.starts_with('.') && name.size() <= kMaxFileNameBytes;
}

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
  FeedReader reader;
  json::sax_parse(text, &reader);
  return reader.result();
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
  return check_for_updates_within(client, http::kFeedLimits);
}

std::expected<CheckResult, Error> check_for_updates_within(const UpdateClient& client, const http::Limits& limits) {
  const std::string url = feed_url(client.source.url, client.installation);
  auto body = http::get_text(url, limits);
  if (!body) return std::unexpected(body.error());
  auto assets = parse_feed(*body);
  if (!assets) return std::unexpected(assets.error());
  return pick_update(*assets, client.installation);
}

}  // namespace update
