#include "app_state.hpp"
#include "command_args.hpp"
#include "dispatch.hpp"
#include "loopback_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using app_lib::read_download_firmware_args;
using app_lib::read_flash_device_args;
using shell::json;
using shell::Payload;

// What the call ends as: the texts read, or the rejection.
std::string flash_outcome(const Payload& payload) {
  const auto args = read_flash_device_args(payload, "flash_device");
  if (!args) return "rejected: " + args.error();
  return "ip=" + args->ip + " endpoint=" + args->endpoint;
}

std::string download_outcome(const Payload& payload) {
  const auto args = read_download_firmware_args(payload, "download_firmware");
  if (!args) return "rejected: " + args.error();
  return "url=" + args->firmware_url;
}

const std::string kIpRejected = "rejected: invalid args `ip` for command `flash_device`: ";

TEST(FlashDeviceArgs, ReadsKeysInOrderWithTheShellsTexts) {
  struct Case {
    std::string object;  // the argument object as the page sends it
    std::string expected;
  };
  const std::vector<Case> cases{
      {R"({"ip":"192.168.4.1","endpoint":"/upload"})", "ip=192.168.4.1 endpoint=/upload"},
      {R"({})", kIpRejected + "command flash_device missing required key ip"},
      {R"({"ip":"192.168.4.1"})",
       "rejected: invalid args `endpoint` for command `flash_device`: command flash_device missing required key endpoint"},
      // The first failing key ends the reading.
      {R"({"endpoint":5})", kIpRejected + "command flash_device missing required key ip"},
      {R"({"ip":5,"endpoint":null})", kIpRejected + "invalid type: integer `5`, expected a string"},
      {R"({"ip":-5,"endpoint":"/"})", kIpRejected + "invalid type: integer `-5`, expected a string"},
      {R"({"ip":18446744073709551615})", kIpRejected + "invalid type: integer `18446744073709551615`, expected a string"},
      {R"({"ip":null})", kIpRejected + "invalid type: null, expected a string"},
      {R"({"ip":true})", kIpRejected + "invalid type: boolean `true`, expected a string"},
      {R"({"ip":false})", kIpRejected + "invalid type: boolean `false`, expected a string"},
      {R"({"ip":1.5})", kIpRejected + "invalid type: floating point `1.5`, expected a string"},
      {R"({"ip":1.0})", kIpRejected + "invalid type: floating point `1.0`, expected a string"},
      {R"({"ip":1e300})", kIpRejected + "invalid type: floating point `1e+300`, expected a string"},
      {R"({"ip":["192.168.4.1"]})", kIpRejected + "invalid type: sequence, expected a string"},
      {R"({"ip":{}})", kIpRejected + "invalid type: map, expected a string"},
      // Keys match exactly.
      {R"({"IP":"a","Endpoint":"b"})", kIpRejected + "command flash_device missing required key ip"},
      // No object: no keys.
      {R"(null)", kIpRejected + "command flash_device missing required key ip"},
      {R"("ip")", kIpRejected + "command flash_device missing required key ip"},
      {R"([{"ip":"a","endpoint":"b"}])", kIpRejected + "command flash_device missing required key ip"},
      // Texts as they stand, empty ones too; other keys play no part.
      {R"({"ip":"","endpoint":""})", "ip= endpoint="},
      {R"({"ip":" a\"b\\c\n","endpoint":"/x?y=\u00e9","state":{"firmware_path":"/etc/passwd"},"extra":1})",
       "ip= a\"b\\c\n endpoint=/x?y=\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(flash_outcome(json::parse(c.object)), c.expected) << c.object;
}

TEST(FlashDeviceArgs, RefusesBytesPayload) {
  EXPECT_EQ(flash_outcome(std::vector<std::uint8_t>{1, 2, 3}),
            kIpRejected + "command flash_device expected a value for key ip but the IPC call used a bytes payload");
  EXPECT_EQ(flash_outcome(std::vector<std::uint8_t>{}),
            kIpRejected + "command flash_device expected a value for key ip but the IPC call used a bytes payload");
}

TEST(DownloadFirmwareArgs, ReadsTheMixedCaseKey) {
  const std::string missing =
      "rejected: invalid args `firmwareUrl` for command `download_firmware`: "
      "command download_firmware missing required key firmwareUrl";
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"firmwareUrl":"https://example.com/fw.bin"})", "url=https://example.com/fw.bin"},
      {R"({"firmware_url":"https://example.com/fw.bin"})", missing},
      {R"({"firmwareurl":"https://example.com/fw.bin"})", missing},
      {R"({})", missing},  // what the shell hands over when the page gives no object
      {R"({"firmwareUrl":""})", "url="},
      {R"({"firmwareUrl":0})",
       "rejected: invalid args `firmwareUrl` for command `download_firmware`: invalid type: integer `0`, expected a string"},
  };
  for (const auto& [object, expected] : cases) EXPECT_EQ(download_outcome(json::parse(object)), expected) << object;
  EXPECT_EQ(download_outcome(std::vector<std::uint8_t>{0}),
            "rejected: invalid args `firmwareUrl` for command `download_firmware`: command download_firmware expected "
            "a value for key firmwareUrl but the IPC call used a bytes payload");
}

TEST(DispatchCommand, TakesExactlyTheTwoNames) {
  const auto call = [](std::string name) {
    // No page behind it: a task that starts answers into nothing.
    return app_lib::dispatch_command(shell::Invoke{std::move(name), json::object(), {}, {}, nullptr});
  };
  EXPECT_TRUE(call("download_firmware"));
  EXPECT_TRUE(call("flash_device"));
  const std::vector<std::string> others{
      "Download_firmware", "download_firmwarE",    "download_firmware ", " download_firmware",
      "download_firmwar",  "downloadFirmware",     "flash_device ",      "FLASH_DEVICE",
      "flash_device|x",    "plugin:flash_device",  "",                   std::string("flash_device\0", 13)};
  for (const auto& name : others)
    EXPECT_FALSE(call(name)) << name;
}

TEST(DispatchCommand, FlashesWithTheDevicesSettings) {
  // The values the dispatcher hands to every page call of flash_device.
  const app_lib::FlashOptions options = app_lib::page_flash_options();
  EXPECT_EQ(options.port, 80);
  EXPECT_EQ(options.io_timeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(options.success_pause, std::chrono::milliseconds(10000));
}

// One application per process: built on first use, with the updater's state.
shell::App& test_app() {
  static shell::App* app = [] {
    shell::Builder builder = shell::default_builder();
    shell::manage(builder, std::make_shared<app_lib::AppState>());
    shell::Context context;
    context.config.identifier = "com.example.dispatch-test";
    context.config.product_name = "Dispatch Test";
    auto built = shell::build(std::move(builder), std::move(context));
    if (!built) std::abort();
    return *built;
  }();
  return *app;
}

// A call whose answer goes nowhere; `ended` expires once the task has let go of it.
struct TrackedCall {
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::weak_ptr<int> ended = owner;
  shell::Invoke invoke(std::string command, json args) {
    shell::Invoke call{std::move(command), std::move(args), {}, {}, &test_app()};
    // Takes over the owner's count but points at no channel: the answers are dropped.
    call.responder.channel = std::shared_ptr<shell::ReplyChannel>(std::move(owner), nullptr);
    return call;
  }
};

bool ends_within(const std::weak_ptr<int>& ended, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended.expired()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(DispatchCommand, StalledDownloadsLeaveRoomForAFlash) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  // A loopback server that takes connections (the kernel completes them) but never
  // answers: each download waits for its response head for as long as it stays open.
  const loopback::Listener listener = loopback::listen_on_loopback({.backlog = 128});
  ASSERT_GE(listener.fd, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/firmware.bin";

  // One more stalled download than the runtime has workers.
  std::vector<TrackedCall> downloads(std::max(1u, std::thread::hardware_concurrency()) + 1);
  for (auto& d : downloads)
    ASSERT_TRUE(app_lib::dispatch_command(d.invoke("download_firmware", json{{"firmwareUrl", url}})));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // No download has succeeded, so the flash ends at once without touching the network.
  TrackedCall flash;
  ASSERT_TRUE(app_lib::dispatch_command(flash.invoke("flash_device", json{{"ip", "127.0.0.1"}, {"endpoint", "/"}})));
  // The downloads stall until the listener closes: room enough for a loaded machine.
  EXPECT_TRUE(ends_within(flash.ended, std::chrono::seconds(20))) << "flash_device never ran";
  for (const auto& d : downloads) EXPECT_FALSE(d.ended.expired()) << "a download did not stall";

  // Closing the listener resets the waiting connections, which ends the downloads.
  ::close(listener.fd);
  for (const auto& d : downloads) EXPECT_TRUE(ends_within(d.ended, std::chrono::seconds(30)));
}

}  // namespace
