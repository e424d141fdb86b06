/*
 * Tests the page-facing Web Bluetooth rules that need no adapter. They parse requestDevice options
 * into filters or a named page error, match advertised devices against those filters and collect
 * the services a page may use. They also validate UUIDs, pick a write type from characteristic
 * flags and turn bus error names into page errors. Every check runs on plain JSON or values, so no
 * bus is needed.
 */
#include "bluetooth/bluetooth_rules.hpp"

#include <gtest/gtest.h>

namespace shell::bluetooth {
namespace {

using nlohmann::json;

constexpr const char* kOta = "5e0c9a41-27b3-4d6e-8f15-a3c7d94b0000";
constexpr const char* kBattery = "0000180f-0000-1000-8000-00805f9b34fb";

// A case is accepted when error_name is nullptr, and error_text is then unused. Otherwise the full
// message must be the fixed requestDevice prefix followed by error_text.
struct OptionsCase {
  const char* options;
  const char* error_name;  // nullptr: accepted
  const char* error_text;  // after "Failed to execute 'requestDevice' on 'Bluetooth': "
};

TEST(BluetoothRequestOptions, AcceptsWhatThePageMayAskAndNamesEveryFault) {
  const OptionsCase cases[] = {
      {R"({"filters":[{"namePrefix":"GLASSES-"}],"optionalServices":["5e0c9a41-27b3-4d6e-8f15-a3c7d94b0000"]})",
       nullptr, ""},
      {R"({"acceptAllDevices":true})", nullptr, ""},
      {R"({"filters":[{"services":["0000180f-0000-1000-8000-00805f9b34fb"]}],"acceptAllDevices":false})", nullptr, ""},
      {R"({})", "TypeError", "Either 'filters' should be present or 'acceptAllDevices' should be true, but not both."},
      {R"({"filters":[{"name":"a"}],"acceptAllDevices":true})", "TypeError",
       "Either 'filters' should be present or 'acceptAllDevices' should be true, but not both."},
      {R"({"filters":[]})", "TypeError", "'filters' member must be non-empty to find any devices."},
      {R"({"filters":[{}]})", "TypeError", "A filter must restrict the devices in some way."},
      {R"({"filters":[{"namePrefix":""}]})", "TypeError", "'namePrefix', if present, must be non-empty."},
      {R"({"filters":[{"services":[]}]})", "TypeError", "'services', if present, must contain at least one service."},
      {R"({"filters":[{"name":7}]})", "TypeError", "'name' must be a string."},
      {R"({"filters":[{"namePrefix":"G"}],"optionalServices":"x"})", "TypeError", "'optionalServices' must be a sequence."},
      {R"({"filters":[{"manufacturerData":true}]})", "NotSupportedError",
       "Filters on manufacturer or service data are not supported."},
      {R"({"filters":[{"namePrefix":"G"}],"optionalServices":["5E0C9A41-27B3-4D6E-8F15-A3C7D94B0000"]})", "TypeError",
       "Invalid Service name: '5E0C9A41-27B3-4D6E-8F15-A3C7D94B0000'. It must be a valid UUID alias (e.g. 0x1234), "
       "UUID (lowercase hex characters e.g. '00001234-0000-1000-8000-00805f9b34fb'), or recognized standard name "
       "from https://www.bluetooth.com/specifications/gatt/services e.g. 'alert_notification'."},
      {"[]", "TypeError", "The options must be a dictionary."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto parsed = parse_request_options(json::parse(c.options));
    if (!c.error_name) {
      // The text after << is built only if the expectation fails, so error() is read only when
      // parsing failed.
      EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
      continue;
    }
    // ASSERT ends the whole test on a wrongly accepted case, since error() could not be read.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().name, c.error_name);
    EXPECT_EQ(parsed.error().message, std::string("Failed to execute 'requestDevice' on 'Bluetooth': ") + c.error_text);
  }
}

TEST(BluetoothRequestOptions, NamesUpTo248BytesOnly) {
  const std::string longest(248, 'n');
  // Both name and namePrefix take the same limit: exactly 248 bytes pass, and 249 fail.
  EXPECT_TRUE(parse_request_options({{"filters", {{{"name", longest}}}}}).has_value());
  auto too_long = parse_request_options({{"filters", {{{"namePrefix", longest + "n"}}}}});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().message.find("A device name can't be longer than 248 bytes."), std::string::npos);
}

TEST(BluetoothFilters, DeviceMatchesWhenAnyFilterFitsWhole) {
  auto options = *parse_request_options(json::parse(
      R"({"filters":[{"namePrefix":"GLASSES-"},
                     {"name":"Exact","services":["0000180f-0000-1000-8000-00805f9b34fb"]}]})"));
  struct Case {
    Advertised device;
    bool expected;
  };
  // A device fits when it passes every condition of at least one filter. "Exact" with the battery
  // service fits the second filter. "Exact" with only kOta lacks a required service, and "Exact2"
  // fails the exact name. Service UUIDs are compared without regard to case.
  const Case cases[] = {
      {{"GLASSES-1234", {}}, true},
      {{"GLASSES-", {}}, true},
      {{"glasses-1234", {}}, false},          // names are compared exactly
      {{"MY GLASSES-1", {}}, false},          // a prefix, not a part
      {{std::nullopt, {kOta}}, false},        // no name: no name filter fits
      {{"Exact", {"0000180F-0000-1000-8000-00805F9B34FB"}}, true},  // BlueZ's case does not matter
      {{"Exact", {kOta}}, false},             // every service of the filter is needed
      {{"Exact2", {kBattery}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.name.value_or("<no name>"));
    EXPECT_EQ(matches(options, c.device), c.expected);
  }
  // acceptAllDevices matches even a device with no name and no services.
  EXPECT_TRUE(matches(*parse_request_options({{"acceptAllDevices", true}}), {std::nullopt, {}}));
}

TEST(BluetoothFilters, AllowedServicesJoinFiltersAndOptionalOnes) {
  auto options = *parse_request_options(
      {{"filters", {{{"services", {kBattery}}}, {{"namePrefix", "G"}}}}, {"optionalServices", {kOta, kBattery}}});
  // Filter services come first, then the optional ones. kBattery, given in both places, appears
  // once, leaving {kBattery, kOta}.
  EXPECT_EQ(allowed_services(options), (std::vector<std::string>{kBattery, kOta}));
}

TEST(BluetoothUuids, OnlyLowerCaseStandardFormIsValid) {
  EXPECT_TRUE(check_uuid(kOta, UuidKind::Service, "").has_value());
  // One hex digit short of the standard length is refused.
  EXPECT_FALSE(check_uuid("5e0c9a41-27b3-4d6e-8f15-a3c7d94b000", UuidKind::Service, "").has_value());
  EXPECT_FALSE(check_uuid("5e0c9a41_27b3-4d6e-8f15-a3c7d94b0000", UuidKind::Service, "").has_value());
  // A number is refused as well. The message starts with the caller's context, quotes the number
  // and points to the characteristics list.
  auto number = check_uuid(6159, UuidKind::Characteristic, "ctx: ");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().name, "TypeError");
  EXPECT_TRUE(number.error().message.starts_with("ctx: Invalid Characteristic name: '6159'."));
  EXPECT_NE(number.error().message.find("gatt/characteristics"), std::string::npos);
}

TEST(BluetoothWrites, TypeFollowsTheCharacteristicFlags) {
  struct Case {
    WriteKind kind;
    std::vector<std::string> flags;
    const char* type;  // nullptr: NotSupportedError
  };
  // Any picks "request" whenever "write" is present and falls back to "command". WithResponse
  // needs "write", and WithoutResponse needs "write-without-response". Without a usable flag, the
  // result is NotSupportedError.
  const Case cases[] = {
      {WriteKind::Any, {"write"}, "request"},
      {WriteKind::Any, {"write-without-response"}, "command"},
      {WriteKind::Any, {"write-without-response", "write"}, "request"},
      {WriteKind::Any, {"notify", "read"}, nullptr},
      {WriteKind::WithResponse, {"write-without-response"}, nullptr},
      {WriteKind::WithoutResponse, {"write", "write-without-response"}, "command"},
      {WriteKind::WithoutResponse, {"write"}, nullptr},
  };
  for (const auto& c : cases) {
    auto type = write_type(c.kind, c.flags);
    if (c.type) {
      EXPECT_EQ(type.value_or("<error>"), c.type);
    } else {
      ASSERT_FALSE(type.has_value());
      EXPECT_EQ(type.error().name, "NotSupportedError");
      EXPECT_EQ(type.error().message, "GATT operation not permitted.");
    }
  }
}

TEST(BluetoothErrors, UnknownBluezErrorsStillGiveAPageError) {
  // An error name with no mapping of its own gets the same generic connect text as the known
  // Failed name.
  EXPECT_EQ(connect_error("org.bluez.Error.Failed").message, "Connection failed for unknown reason.");
  EXPECT_EQ(connect_error("org.example.Whatever").message, "Connection failed for unknown reason.");
  EXPECT_EQ(gatt_error("org.example.Whatever").name, "NetworkError");
}

}  // namespace
}  // namespace shell::bluetooth
