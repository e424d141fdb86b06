// The core plugins' permission manifests, for the commands the shell implements.
#include <shell/shell.hpp>

#include <array>

namespace shell {

// Builds one "core" manifest whose "default" set names "core:<plugin>:default" for each plugin in
// array order, plus one manifest per plugin under "core:<plugin>".
std::map<std::string, PermissionManifest> core_permission_manifests() {
  struct PluginCommands {
    std::string_view plugin;
    std::vector<std::string_view> commands;  // all in the plugin's default set
  };
  // In the order of core:default. Keep in step with the core plugins' handlers.
  const std::array<PluginCommands, 9> plugins{{
      {"path", {}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"window", {"get_all_windows", "inner_position", "inner_size", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "outer_position", "outer_size",
                  "scale_factor", "theme", "title"}},
      {"webview", {}},
      {"app", {"bundle_type", "identifier", "name", "shell_version", "version"}},
      {"image", {}},
      {"resources", {}},
      {"menu", {}},
      {"tray", {}},
  }};

  std::map<std::string, PermissionManifest> manifests;
  // std::map keeps references valid across later insertions, so `core` and `core_default` stay
  // usable while the loop adds plugin manifests.
  PermissionManifest& core = manifests["core"];
  std::vector<std::string>& core_default = core.sets["default"];
  for (const auto& p : plugins) {
    const std::string name = "core:" + std::string(p.plugin);
    core_default.push_back(name + ":default");
    PermissionManifest& m = manifests[name];
    // Plugins with no listed commands still get a manifest with an empty "default" set, so every
    // name in core's default resolves.
    std::vector<std::string>& plugin_default = m.sets["default"];
    for (const auto command : p.commands) {
      std::string id(command);
      // Ids use hyphens while the permission keeps the command as written: "is_always_on_top"
      // yields "allow-is-always-on-top" and "deny-is-always-on-top".
      for (char& c : id)
        if (c == '_') c = '-';
      // The allow permission lists the command in its second field and the deny permission in its
      // third; only the allow id joins the plugin's default set.
      m.permissions.push_back(Permission{"allow-" + id, {std::string(command)}, {}});
      m.permissions.push_back(Permission{"deny-" + id, {}, {std::string(command)}});
      plugin_default.push_back("allow-" + id);
    }
  }
  return manifests;
}

}  // namespace shell
