// Web Bluetooth for the shell's pages, carried out over BlueZ on the system bus.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace shell::bluetooth {

// Called once per web view before its first load: adds the navigator.bluetooth script
// and its message handler to `manager`. `is_local` tells whether the view's current
// page is the application's own; other pages get nothing. `parent` owns the device chooser.
void attach(WebKitWebView* view, WebKitUserContentManager* manager, GtkWindow* parent,
            std::function<bool()> is_local);

}  // namespace shell::bluetooth
