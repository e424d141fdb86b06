// Page scripts of the shell (shell/js/*.js), compiled in.
#pragma once
#include <string_view>
namespace shell_js {
extern const std::string_view bridge;     // js/bridge.js: the invoke function, before every page script
extern const std::string_view global_api; // js/global_api.js: window.__SHELL__, when configured
extern const std::string_view bluetooth;  // js/bluetooth.js: navigator.bluetooth
}  // namespace shell_js
