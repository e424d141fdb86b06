// Web Bluetooth for the shell's pages, carried out over BlueZ on the system bus.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace shell::bluetooth {

// Called once per web view before its first load: adds the navigator.bluetooth script
// and its message handler to `manager`. `is_local` tells whether the view's current
// page is the application's own; other pages get nothing. `key` is the launch's invoke
// key: the script, in the top frame alone, sends it with every message, and a message
// without it (another frame, a page script) gets SecurityError and nothing else.
// `parent` owns the device chooser.
void attach(WebKitWebView* view, WebKitUserContentManager* manager, GtkWindow* parent, std::string_view key,
            std::function<bool()> is_local);

}  // namespace shell::bluetooth
