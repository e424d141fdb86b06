// The launcher's compiled-in configuration record.
#pragma once

#include <shell/shell.hpp>

#include <expected>
#include <string>

namespace launcher {

// Builds the whole record from constants: identity, the hidden window "main",
// application, build and bundle settings, the page files, package information, the
// permission manifests with the set resolved from them, and the default window icon.
// Fails only if one of those constants does not parse.
std::expected<shell::Context, std::string> generate_launcher_context();

}  // namespace launcher
