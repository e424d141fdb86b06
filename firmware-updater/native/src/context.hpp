// The updater's compiled-in configuration record.
#pragma once

#include <shell/shell.hpp>

#include <expected>
#include <string>

namespace updater {

// Builds the whole record: identity, window "main", security, build and bundle
// settings, package information, the permission set, the page files and the
// default window icon.
std::expected<shell::Context, std::string> generate_updater_context();

}  // namespace updater
