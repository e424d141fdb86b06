/*
 * Lets tests run the update check under a chosen total time limit, starting from the feed limits
 * and changing only their total.
 */
#include <update/testing.hpp>

#include "feed.hpp"
#include "http.hpp"

namespace update::testing {

std::expected<CheckResult, Error> check_for_updates_within(const UpdateClient& client,
                                                           std::chrono::milliseconds total) {
  http::Limits limits = http::kFeedLimits;
  limits.total = total;
  return update::check_for_updates_within(client, limits);
}

}  // namespace update::testing
