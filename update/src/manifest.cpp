// The package manifest: manifest.json in a package and in each installed version.
#include "error.hpp"
#include "layout.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>

namespace update::pkg {

Error io_error(int err) { return update::io_error(err); }

Error io_error(std::string_view what, int err) {
  Error e = io_error(err);
  e.detail = std::string(what) + ": " + e.detail;
  return e;
}

Error zip_error(std::string detail) { return Error{ErrorKind::Zip, std::move(detail), {}}; }
Error not_installed(std::string reason) { return Error{ErrorKind::NotInstalled, std::move(reason), {}}; }
Error generic_error(std::string detail) { return Error{ErrorKind::Generic, std::move(detail), {}}; }

bool is_plain_file_name(std::string_view name) {
  // 255 bytes: the longest name a folder entry can have (NAME_MAX).
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_machine_failure(const Error& e) {
  // io_error's text ends in "(os error N)".
  if (e.kind != ErrorKind::Io) return false;
  for (const int err : {ENOSPC, EDQUOT, EIO})
    if (e.detail.ends_with("(os error " + std::to_string(err) + ")")) return true;
  return false;
}

std::expected<Manifest, Error> parse_manifest(std::string_view text) {
  // Not parsed, or not an object: there is no manifest to speak of.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(Error{ErrorKind::ManifestMissing, {}, {}});

  Manifest m;
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &m.id}, {"version", &m.version_text}, {"channel", &m.channel}, {"main", &m.main_program}};
  for (const auto& [key, target] : fields) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return std::unexpected(Error{ErrorKind::ManifestProperty, key, {}});
    *target = it->get<std::string>();
  }

  auto version = parse_version(m.version_text);
  if (!version) return std::unexpected(version.error());
  m.version = std::move(*version);
  // The version names its folder, "<version>-<random>".
  if (m.version_text.size() > kMaxVersionBytes)
    return std::unexpected(generic_error("the version " + excerpt(m.version_text) + " is too long to name a folder (" +
                                         std::to_string(m.version_text.size()) + " bytes, at most " +
                                         std::to_string(kMaxVersionBytes) + ")"));

  // The id names the default installation folder and package files, the main
  // program a file in the version folder: neither may lead elsewhere.
  if (!is_plain_file_name(m.id))
    return std::unexpected(generic_error("the package id is not a plain name: " + excerpt(m.id)));
  if (!is_plain_file_name(m.main_program))
    return std::unexpected(generic_error("the main program is not a plain file name: " + excerpt(m.main_program)));
  // The channel becomes part of the feed's file name.
  if (!is_plain_file_name(m.channel))
    return std::unexpected(generic_error("the channel is not a plain name: " + excerpt(m.channel)));
  return m;
}

std::string manifest_text(const Manifest& m) {
  nlohmann::ordered_json doc;
  doc["id"] = m.id;
  doc["version"] = m.version_text;
  doc["channel"] = m.channel;
  doc["main"] = m.main_program;
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace update::pkg
