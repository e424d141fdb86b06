// The PNG files of the tray menu's item icons and of the tray icon, compiled in.
#pragma once

#include <cstdint>
#include <span>

namespace launcher::menu_icons {

extern const std::span<const std::uint8_t> launch;
extern const std::span<const std::uint8_t> update;
extern const std::span<const std::uint8_t> quit;
extern const std::span<const std::uint8_t> tray;

}  // namespace launcher::menu_icons
