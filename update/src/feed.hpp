// The release feed: its address and its reader.
#pragma once

#include "http.hpp"

#include <update/update.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace update {

// A name that stays inside the folder it is joined to: not empty, not "." or "..",
// without "/" and without NUL.
bool is_plain_file_name(std::string_view name);

// The longest file name the system takes (NAME_MAX).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A plain file name of at most kMaxFileNameBytes that does not begin with ".": such
// names in the packages folder are its own (the lock file, downloads not yet finished).
bool is_package_file_name(std::string_view name);

// Where a release's package lies: beside the feed, at `base` joined with the file name.
std::string package_url(std::string_view base, std::string_view file_name);

// `base` with its trailing "/" reduced to one, then "releases.<channel>.json" and the
// query "localVersion=<version>&id=<id>&stagingId=<staging id>", values percent-encoded.
std::string feed_url(std::string_view base, const Installation& installation);

// Reads a feed: a JSON object whose "Assets" lists the releases. The whole feed is
// refused when any entry is malformed: a Json error for a missing or mistyped key,
// a Semver error for a bad version, a Generic error for a file name that is not
// plain (it would lead outside the packages folder). Texts quote the feed's values
// (and the JSON reader's tokens) by an excerpt only.
std::expected<std::vector<Asset>, Error> parse_feed(std::string_view text);

// The newest full release of `installation`'s package that is newer than the installed one.
std::expected<CheckResult, Error> pick_update(const std::vector<Asset>& assets, const Installation& installation);

// `check_for_updates` and `download_updates` with other transfer limits than the
// product's (http::kFeedLimits, http::kPackageLimits): for tests that cannot wait them out.
std::expected<CheckResult, Error> check_for_updates_within(const UpdateClient& client, const http::Limits& limits);
std::expected<void, Error> download_updates_within(const UpdateClient& client, const UpdateInfo& update,
                                                   ProgressSender progress, const http::Limits& limits);

}  // namespace update
