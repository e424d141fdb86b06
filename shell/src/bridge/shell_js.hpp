// Page scripts of the shell (the *.js files under shell/src), compiled in.
#pragma once
#include <string_view>
namespace shell_js {
extern const std::string_view bridge;     // bridge/bridge.js: the invoke function, before every page script
extern const std::string_view global_api; // bridge/global_api.js: window.__SHELL__, when configured
extern const std::string_view bluetooth;  // bluetooth/bluetooth.js: navigator.bluetooth
}  // namespace shell_js
