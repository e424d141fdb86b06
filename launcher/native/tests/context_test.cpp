// The launcher's configuration record: identity, window "main", package information,
// the default window icon and the permission set with its manifests.
#include "context.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

TEST(LauncherContext, IdentityWindowAndPackage) {
  auto ctx = launcher::generate_launcher_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->config.product_name, "QuvexLauncher");
  EXPECT_EQ(ctx->config.version, "0.1.0");
  EXPECT_EQ(ctx->config.identifier, "com.quvex.launcher");

  // ASSERT rather than EXPECT, because the next line indexes `windows[0]` and would read past an
  // empty vector.
  ASSERT_EQ(ctx->config.app.windows.size(), 1u);
  const shell::WindowConfig& w = ctx->config.app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quvex Platform Updater");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  // The six flags here must all be set and the four on the next line all clear; one combined
  // EXPECT per line means a failure names the line but not the flag.
  EXPECT_TRUE(w.create && w.centered && w.maximized && w.always_on_top && w.resizable && w.focus);
  EXPECT_FALSE(w.visible || w.decorations || w.fullscreen || w.skip_taskbar);

  EXPECT_TRUE(ctx->config.app.with_global_api);
  EXPECT_FALSE(ctx->config.app.security.csp || ctx->config.app.security.dev_csp || ctx->config.app.security.isolation);
  EXPECT_EQ(ctx->config.build.dev_url, "");
  EXPECT_EQ(ctx->config.build.frontend_dist, "../src");
  // The vector comparison checks the order of the icon paths as well as the set.
  EXPECT_EQ(ctx->config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                                 "icons/128x128@2x.png", "icons/icon.icns",
                                                                 "icons/icon.ico"}));

  EXPECT_EQ(ctx->package.name, "QuvexLauncher");
  EXPECT_EQ(shell::to_string(ctx->package.version), "0.1.0");
  EXPECT_EQ(ctx->package.authors, "you");
  EXPECT_EQ(ctx->package.description, "QuvexLauncher System Tray App");
  EXPECT_EQ(ctx->package.package_name, "quvex-launcher");

  // A 16 by 16 icon at four bytes per pixel gives 16 * 16 * 4 = 1024 bytes of RGBA data, which the
  // size check below relies on.
  EXPECT_EQ(ctx->default_window_icon.width, 16u);
  EXPECT_EQ(ctx->default_window_icon.height, 16u);
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 1024u);
  EXPECT_FALSE(ctx->tray_icon);
  // The status page and everything beside it.
  EXPECT_TRUE(shell::find_asset(ctx->assets, "/index.html"));
}

// Every allowed key is checked for its shape and its single grant, then the keys are counted per
// plugin and a few chosen commands are checked for presence and absence.
TEST(LauncherContext, PermissionSetGrantsTheCoreDefaultsToMainOnly) {
  auto ctx = launcher::generate_launcher_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const shell::PermissionSet& set = ctx->permissions;
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : set.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:") && key.find('|') != std::string::npos) << key;
    // 7 is the length of "plugin:". For "plugin:event|listen", '|' is at 12, so substr(7, 5) gives
    // "event".
    ++per_plugin[key.substr(7, key.find('|') - 7)];
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].origin.local) << key;
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webview_patterns.empty()) << key;
    EXPECT_FALSE(grants[0].scope) << key;
  }
  // The total matches the sum of the per-plugin counts below: 7+4+5+22+8+1+11+4+26 = 88. A key
  // under an unexpected plugin therefore fails both checks.
  EXPECT_EQ(set.allowed.size(), 88u);
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                    {"path", 8}, {"resources", 1}, {"tray", 11}, {"webview", 4},
                                                    {"window", 26}}));
  // Internal commands the status page relies on are granted.
  for (const char* key : {"plugin:event|listen", "plugin:app|shell_version", "plugin:window|internal_toggle_maximize",
                          "plugin:webview|internal_toggle_devtools"})
    EXPECT_TRUE(set.allowed.contains(key)) << key;
  // Commands that would move, show, close or create windows from the page are left out.
  for (const char* key : {"plugin:window|set_size", "plugin:window|show", "plugin:window|close",
                          "plugin:webview|create_webview_window", "plugin:app|app_show"})
    EXPECT_FALSE(set.allowed.contains(key)) << key;
  EXPECT_TRUE(set.denied.empty());
  EXPECT_TRUE(set.command_scopes.empty());
  EXPECT_TRUE(set.global_scopes.empty());
  EXPECT_FALSE(set.checks_own_commands);

  // A page of another window, or a remote page in "main", may call nothing.
  EXPECT_TRUE(shell::check_permission(set, "plugin:event|listen", {"main", "main", true, "app://index.html"}));
  // The caller here is a window labelled "browser", so the grant to "main" alone refuses it even
  // though the third field matches the accepted call above.
  EXPECT_FALSE(shell::check_permission(set, "plugin:event|listen", {"browser", "browser", true, ""}));
  // This is window "main" with the third field false and a remote URL, refused because every grant
  // requires a local origin.
  EXPECT_FALSE(shell::check_permission(set, "plugin:event|listen", {"main", "main", false, "https://example.org/"}));
}

TEST(LauncherContext, ManifestsCoverTheGrantedCommandsTheShellHas) {
  auto ctx = launcher::generate_launcher_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& manifests = ctx->permission_manifests;
  ASSERT_TRUE(manifests.contains("core"));
  EXPECT_TRUE(manifests.at("core").permissions.empty());
  // The comparison is on a vector, so the nine plugin defaults must appear in exactly this order.
  EXPECT_EQ(manifests.at("core").sets.at("default"),
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  for (const auto& ref : manifests.at("core").sets.at("default")) {
    // Strips the ":default" suffix, so "core:path:default" gives the manifest name "core:path".
    const std::string name = ref.substr(0, ref.size() - std::string(":default").size());
    ASSERT_TRUE(manifests.contains(name)) << name;
    const shell::PermissionManifest& m = manifests.at(name);
    std::set<std::string> ids;
    for (const auto& p : m.permissions) ids.insert(p.identifier);
    // Every permission of the plugin's default set exists and allows a granted key.
    for (const auto& id : m.sets.at("default")) {
      ASSERT_TRUE(ids.contains(id)) << name << " " << id;
      for (const auto& p : m.permissions) {
        if (p.identifier != id) continue;
        ASSERT_EQ(p.allow.size(), 1u);
        EXPECT_TRUE(p.deny.empty());
        // substr(5) drops "core:". For manifest "core:event" with allow entry "listen", this
        // builds "plugin:event|listen", which must be in the granted set.
        EXPECT_TRUE(ctx->permissions.allowed.contains("plugin:" + name.substr(5) + "|" + p.allow[0])) << id;
        // substr(6) drops "allow-", so "allow-emit" requires a matching "deny-emit" permission in
        // the same manifest.
        std::string deny = "deny-" + id.substr(6);
        EXPECT_TRUE(ids.contains(deny)) << deny;
      }
    }
  }
  // The shell's own commands, with hyphens in the identifiers.
  const auto& event = manifests.at("core:event");
  // The shell's own identifiers keep their hyphens ("allow-emit-to"), and the default set lists
  // them in this order.
  EXPECT_EQ(event.sets.at("default"),
            (std::vector<std::string>{"allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten"}));
}

}  // namespace
