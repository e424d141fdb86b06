// The device chooser of requestDevice(): a dialog, modal for the page's window, listing
// the matching devices as they are found. Keyboard first: the first device found is
// selected and focused, Enter connects, Escape cancels.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace shell::bluetooth {

inline constexpr const char* kChooserTitle = "Choose a Bluetooth Device";

struct Chooser;

// `done` runs exactly once, with the chosen key or none (cancelled, closed, or the
// dialog destroyed with its parent or by close_chooser).
Chooser* open_chooser(GtkWindow* parent, std::function<void(std::optional<std::string>)> done);
// Adds the row for `key`, or relabels it.
void chooser_put(Chooser* chooser, const std::string& key, const std::string& label);
void chooser_remove(Chooser* chooser, const std::string& key);
void close_chooser(Chooser* chooser);

}  // namespace shell::bluetooth
