// What test programs may ask of the update framework beyond its API: transfers with
// shorter limits than the product's, for tests that cannot wait those out.
#pragma once

#include <update/update.hpp>

#include <chrono>
#include <expected>

namespace update::testing {

// `check_for_updates` with the feed's total time limit set to `total`.
std::expected<CheckResult, Error> check_for_updates_within(const UpdateClient& client,
                                                           std::chrono::milliseconds total);

}  // namespace update::testing
