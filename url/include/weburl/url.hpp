// A URL parser and serializer following the WHATWG URL Standard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <weburl/expected.hpp>  // weburl::expected: std::expected, or a stand-in (see there)

namespace weburl {

// The failures, each with its fixed text (see `failure_text`).
enum class Failure {
  EmptyHost,                 // "empty host"
  InvalidDomain,             // "invalid international domain name"
  InvalidPort,               // "invalid port number"
  InvalidIpv4,               // "invalid IPv4 address"
  InvalidIpv6,               // "invalid IPv6 address"
  InvalidDomainCharacter,    // "invalid domain character"
  RelativeWithoutBase,       // "relative URL without a base"
  RelativeWithOpaqueBase,    // "relative URL with a cannot-be-a-base base"
  OpaqueHostSet,             // "a cannot-be-a-base URL doesn’t have a host to set"
  Overflow,                  // "URLs more than 4 GB are not supported"
};
std::string_view failure_text(Failure f);

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username, password;     // percent-encoded
  HostKind host_kind = HostKind::None;
  std::string host;                   // serialized host ("[::1]" for IPv6); empty for None/Empty
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool opaque_path = false;           // cannot-be-a-base form
  std::vector<std::string> path;      // segments; for an opaque path one element
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;// without "#"
};

// The basic URL parser (no encoding override, no state override). The input is
// UTF-8; ill-formed sequences are read as U+FFFD, as the Encoding Standard's
// UTF-8 decoder does. `base`, when given, must itself be a parsed URL.
// Inputs of more than 4 GiB (and URLs whose serialization would exceed that)
// fail with Failure::Overflow.
expected<Url, Failure> parse(std::string_view input, const Url* base = nullptr);
std::string serialize(const Url& url, bool exclude_fragment = false);

bool is_special(const Url& url);
std::optional<std::string> host(const Url& url);  // serialized host, none when null
std::optional<std::uint16_t> port(const Url& url);
std::string pathname(const Url& url);             // "/a/b", or the opaque path

// Special schemes and their default ports (none for "file" and non-special).
bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The URL Standard's host setter: the basic URL parser with `url` and the host
// state as state override. A URL with an opaque path fails with
// Failure::OpaqueHostSet and is left alone. As in the standard, a failure in
// the port part ("host:99999") comes after the host has been set.
expected<void, Failure> set_host(Url& url, std::string_view value);

// The host parser on its own (what the parser does with the authority's host),
// serialized: "example.com", "1.2.3.4", "[::1]", an opaque host; is_opaque is
// true for non-special schemes.
struct Host {
  HostKind kind = HostKind::None;
  std::string serialized;
};
expected<Host, Failure> parse_host(std::string_view input, bool is_opaque = false);

// UTS #46 domain-to-ASCII with the URL Standard's options (beStrict false),
// followed by the forbidden-domain-code-point check, on UTF-8 input.
expected<std::string, Failure> domain_to_ascii(std::string_view domain);

}  // namespace weburl
