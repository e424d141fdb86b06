// The permission test of page calls and the shell's core default permission set.
#include "acl_texts.hpp"

#include <shell/shell.hpp>

#include <array>

namespace shell {

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string plugin_not_found_text(std::string_view plugin) {
  return "plugin " + std::string(plugin) + " not found";
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The class "[...]" that opens at pattern[open]: whether byte c is in it, and the index
// after its "]". npos when no "]" closes it (the "[" is then an ordinary byte).
std::size_t match_class(std::string_view pattern, std::size_t open, unsigned char c, bool& hit) {
  std::size_t p = open + 1;
  bool negate = false;
  if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
    negate = true;
    ++p;
  }
  bool in = false;
  bool first = true;  // a "]" right after the opening stands for itself
  while (p < pattern.size() && (first || pattern[p] != ']')) {
    first = false;
    const auto lo = static_cast<unsigned char>(pattern[p]);
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      const auto hi = static_cast<unsigned char>(pattern[p + 2]);
      if (lo <= c && c <= hi) in = true;
      p += 3;
    } else {
      if (lo == c) in = true;
      ++p;
    }
  }
  if (p >= pattern.size()) return npos;
  hit = in != negate;
  return p + 1;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star_p = npos, star_t = 0;  // where to resume after the last '*'
  while (t < text.size()) {
    bool step = false;
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        step = true;
        ++p;
      } else if (pc == '[') {
        bool hit = false;
        const std::size_t end = match_class(pattern, p, static_cast<unsigned char>(text[t]), hit);
        if (end != npos) {
          if (hit) {
            step = true;
            p = end;
          }
        } else if (text[t] == '[') {
          step = true;
          ++p;
        }
      } else if (pc == text[t]) {
        step = true;
        ++p;
      }
    }
    if (step) {
      ++t;
      continue;
    }
    if (star_p == npos) return false;
    p = star_p;  // let the last '*' swallow one more byte
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns)
    if (glob_match(pattern, label)) return true;
  return false;
}

bool grant_counts(const CommandGrant& grant, const CallSource& source) {
  const bool origin_fits = grant.origin.local ? source.local
                                              : !source.local && glob_match(grant.origin.remote_pattern, source.url);
  if (!origin_fits) return false;
  return any_match(grant.webview_patterns, source.webview_label) ||
         any_match(grant.window_patterns, source.window_label);
}

// Rejection by `denied`, then a grant of `allowed` that fits the call.
std::expected<void, std::string> test_grants(const PermissionSet& set, std::string_view name,
                                             const CallSource& source) {
  const std::string key(name);
  if (set.denied.contains(key)) return std::unexpected(not_allowed_text(name));
  const auto it = set.allowed.find(key);
  if (it != set.allowed.end())
    for (const auto& grant : it->second)
      if (grant_counts(grant, source)) return {};
  return std::unexpected(not_allowed_text(name));
}

}  // namespace

std::expected<Route, std::string> check_permission(const PermissionSet& set, std::string_view name,
                                                   const CallSource& source) {
  // 1. "plugin:<plugin>|<command>[|...]" is a shell command; anything else is our own.
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) {
    // 2. Own commands are tested only when the set says so.
    if (set.checks_own_commands) {
      if (auto ok = test_grants(set, name, source); !ok) return std::unexpected(ok.error());
    }
    return OwnCommand{};
  }
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t bar = rest.find('|');
  PluginCommand route;
  route.plugin = std::string(rest.substr(0, bar));
  if (bar != npos) {
    const std::string_view after = rest.substr(bar + 1);
    route.command = std::string(after.substr(0, after.find('|')));
  }

  // 3. The channel-data fetch is the bridge's own plumbing.
  if (name == kFetchChannelDataCommand) return route;

  // 4.-5. Denied, or no grant that fits: refused before any plugin code runs.
  if (auto ok = test_grants(set, name, source); !ok) return std::unexpected(ok.error());

  // 6. On to the plugin; the core answers for absent plugins and unknown commands.
  return route;
}

PermissionSet core_default_permissions(std::string_view window_label) {
  struct PluginDefaults {
    std::string_view plugin;
    std::vector<std::string_view> commands;
  };
  // Each core plugin's "default" set: the commands it allows, in key order.
  const std::array<PluginDefaults, 9> defaults{{
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                  "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                  "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
                  "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                  "scale_factor", "theme", "title"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
               "version"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
  }};

  CommandGrant grant;
  grant.origin.local = true;
  grant.window_patterns = {std::string(window_label)};

  PermissionSet set;
  for (const auto& d : defaults)
    for (const auto command : d.commands)
      set.allowed["plugin:" + std::string(d.plugin) + "|" + std::string(command)] = {grant};
  return set;
}

}  // namespace shell
