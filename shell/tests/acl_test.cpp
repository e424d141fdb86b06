#include "permissions/acl_texts.hpp"

#include <shell/shell.hpp>

#include <gtest/gtest.h>

#include <map>

namespace {

using shell::CallSource;
using shell::OwnCommand;
using shell::PluginCommand;
using shell::Route;

const CallSource kMainPage{"main", "main", true, "app://localhost/"};
const CallSource kOtherWindow{"other", "other", true, "app://localhost/"};
const CallSource kRemotePage{"main", "main", false, "https://example.com/"};

// What a call ends as, in one comparable text.
std::string outcome(const std::expected<Route, std::string>& r) {
  if (!r) return "rejected: " + r.error();
  if (std::holds_alternative<OwnCommand>(*r)) return "own";
  const auto& p = std::get<PluginCommand>(*r);
  return "plugin " + p.plugin + " / " + p.command;
}

struct AclCase {
  std::string name;
  CallSource source;
  std::string expected;
};

TEST(CorePermissions, RoutesAndRefusesCallsOfWindowMain) {
  const auto set = shell::core_default_permissions("main");
  const std::vector<AclCase> cases{
      {"plugin:window|title", kMainPage, "plugin window / title"},
      {"plugin:app|shell_version", kMainPage, "plugin app / shell_version"},
      {"plugin:window|set_title", kMainPage, "rejected: Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|close", kMainPage, "rejected: Command plugin:window|close not allowed by ACL"},
      {"plugin:log|log", kMainPage, "rejected: Command plugin:log|log not allowed by ACL"},
      {"plugin:window", kMainPage, "rejected: Command plugin:window not allowed by ACL"},
      {"plugin:", kMainPage, "rejected: Command plugin: not allowed by ACL"},
      // A granted key with more after a second "|" is no granted key.
      {"plugin:window|title|x", kMainPage, "rejected: Command plugin:window|title|x not allowed by ACL"},
      // Granted although the updater has no tray plugin: the core answers later.
      {"plugin:tray|new", kMainPage, "plugin tray / new"},
      // Only the exact lower-case prefix makes a shell command.
      {"Plugin:window|title", kMainPage, "own"},
      {"download_firmware", kMainPage, "own"},
      {"download_firmware", kOtherWindow, "own"},
      {"flash_device", kRemotePage, "own"},
      {"", kRemotePage, "own"},
      {"plugin:window|title", kOtherWindow, "rejected: Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", kRemotePage, "rejected: Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", {"main2", "main", true, "app://localhost/"},
       "rejected: Command plugin:window|title not allowed by ACL"},
      {"plugin:Window|title", kMainPage, "rejected: Command plugin:Window|title not allowed by ACL"},
      // The bridge's channel-data fetch is never tested.
      {"plugin:__shell|fetch_channel_data", kRemotePage, "plugin __shell / fetch_channel_data"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(shell::check_permission(set, c.name, c.source)), c.expected)
        << c.name << " from " << c.source.window_label << (c.source.local ? " (local)" : " (remote)");
}

TEST(CorePermissions, GrantsTheCoreDefaultSetToLocalPagesOfOneWindow) {
  const auto set = shell::core_default_permissions("main");
  EXPECT_EQ(set.allowed.size(), 88u);
  EXPECT_TRUE(set.denied.empty());
  EXPECT_TRUE(set.command_scopes.empty());
  EXPECT_TRUE(set.global_scopes.empty());
  EXPECT_FALSE(set.checks_own_commands);

  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : set.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    const auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    ++per_plugin[key.substr(7, bar - 7)];
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].origin.local) << key;
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webview_patterns.empty()) << key;
    EXPECT_FALSE(grants[0].scope) << key;
  }
  const std::map<std::string, int> expected{{"app", 7},  {"event", 4},     {"image", 5},
                                            {"menu", 22}, {"path", 8},     {"resources", 1},
                                            {"tray", 11}, {"webview", 4},  {"window", 26}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(PermissionTest, DeniedBeatsAllowedAndOwnCommandsAreTestedWhenAsked) {
  auto set = shell::core_default_permissions("main");
  set.denied["plugin:window|title"] = {};
  EXPECT_EQ(outcome(shell::check_permission(set, "plugin:window|title", kMainPage)),
            "rejected: Command plugin:window|title not allowed by ACL");

  set.checks_own_commands = true;
  EXPECT_EQ(outcome(shell::check_permission(set, "download_firmware", kMainPage)),
            "rejected: Command download_firmware not allowed by ACL");
  set.allowed["download_firmware"] = {shell::CommandGrant{{true, {}}, {"main"}, {}, {}}};
  EXPECT_EQ(outcome(shell::check_permission(set, "download_firmware", kMainPage)), "own");
}

TEST(PermissionTest, GrantPatternsAreGlobsOverLabelsAndRemoteAddresses) {
  shell::PermissionSet set;
  set.allowed["plugin:event|listen"] = {
      shell::CommandGrant{{true, {}}, {"win-*"}, {}, {}},
      shell::CommandGrant{{true, {}}, {}, {"view-[0-9]"}, {}},
      shell::CommandGrant{{false, "https://*.example.com/*"}, {"main"}, {}, {}},
  };
  const std::vector<AclCase> cases{
      {"plugin:event|listen", {"win-1", "x", true, ""}, "plugin event / listen"},
      {"plugin:event|listen", {"win-1", "x", false, "https://a.example.com/"}, "rejected: Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", {"x", "view-7", true, ""}, "plugin event / listen"},
      {"plugin:event|listen", {"x", "view-77", true, ""}, "rejected: Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", {"main", "x", false, "https://a.example.com/page"}, "plugin event / listen"},
      {"plugin:event|listen", {"main", "x", false, "https://example.org/"}, "rejected: Command plugin:event|listen not allowed by ACL"},
      // A remote grant never fits the local page.
      {"plugin:event|listen", {"main", "x", true, "https://a.example.com/page"}, "rejected: Command plugin:event|listen not allowed by ACL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(shell::check_permission(set, c.name, c.source)), c.expected)
        << c.source.window_label << " " << c.source.webview_label << " " << c.source.url;
}

TEST(Glob, MatchesWholeTexts) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  const std::vector<Case> cases{
      {"main", "main", true},    {"main", "main2", false}, {"main", "mai", false},  {"main", "Main", false},
      {"", "", true},            {"", "a", false},         {"*", "", true},         {"*", "any/thing", true},
      {"m*n", "main", true},     {"m*n", "mainx", false},  {"a*b*c", "aXbYbZc", true}, {"a*b*c", "acb", false},
      {"?ain", "main", true},    {"?ain", "ain", false},   {"[mn]ain", "nain", true}, {"[!m]ain", "main", false},
      {"[^m]ain", "rain", true}, {"[a-c]x", "bx", true},   {"[a-c]x", "dx", false}, {"[]]", "]", true},
      {"[a-]", "-", true},       {"[ab", "[ab", true},     {"[ab", "a", false},     {"**", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(RejectionTexts, NameWhatWasCalled) {
  EXPECT_EQ(shell::not_allowed_text("plugin:log|log"), "Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(shell::plugin_not_found_text("tray"), "plugin tray not found");
  EXPECT_EQ(shell::command_not_found_text("download_firmware "), "Command download_firmware  not found");
}

}  // namespace
