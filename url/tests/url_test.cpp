// Tests of the weburl library: the URL Standard's conformance data (read at run
// time from shared/testdata), UTS #46 conformance data through the host parser,
// this project's own table (tests/cases.json), the host setter, the failure
// texts, accessors, and inputs built to make a careless parser slow or crash.
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <weburl/url.hpp>

#include "testdata.hpp"

namespace {

using nlohmann::json;

// JavaScript strings may hold lone surrogates; the URL API sees them as
// U+FFFD (USVString conversion). The JSON parser rejects them, so each lone
// "\uD800".."\uDFFF" escape becomes "\uFFFD" first.
std::string replace_lone_surrogates(const std::string& text) {
  auto escape_at = [&](std::size_t i, unsigned& v) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      // Shifting before each digit builds the value left to right: "D83D" goes 0xD, 0xD8, 0xD83,
      // 0xD83D.
      v *= 16;
      if (c >= '0' && c <= '9') v += static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v += static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v += static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {  // other escapes, incl. "\\"
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    unsigned v = 0, w = 0;
    if (escape_at(i, v) && v >= 0xD800 && v <= 0xDFFF) {
      if (v <= 0xDBFF && escape_at(i + 6, w) && w >= 0xDC00 && w <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
      continue;
    }
    // Every other byte is copied unchanged, including raw UTF-8 bytes that are not part of an
    // escape.
    out += text[i++];
  }
  return out;
}

// A file that cannot be opened yields a null json, which the callers' is_array assertions turn
// into a "cannot read" failure. Malformed text makes json::parse throw instead.
json load_json(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return json();
  std::stringstream ss;
  ss << f.rdbuf();
  return json::parse(replace_lone_surrogates(ss.str()));
}

std::string testdata(const std::string& rel) { return quvex_testdata::path(rel).string(); }

// The URL API's getters, for comparing with the components of the test data.
struct Components {
  // The values take the getters' shapes: protocol ends with ":", search starts with "?", hash
  // starts with "#", and host adds ":port" to hostname.
  std::string protocol, username, password, host, hostname, port, pathname, search, hash;
};
Components components(const weburl::Url& u) {
  Components c;
  c.protocol = u.scheme + ":";
  c.username = u.username;
  c.password = u.password;
  c.hostname = weburl::host(u).value_or("");
  c.port = u.port ? std::to_string(*u.port) : "";
  c.host = c.hostname + (u.port ? ":" + c.port : "");
  c.pathname = weburl::pathname(u);
  c.search = (u.query && !u.query->empty()) ? "?" + *u.query : "";
  c.hash = (u.fragment && !u.fragment->empty()) ? "#" + *u.fragment : "";
  return c;
}

// The replace handler keeps dump from throwing on invalid UTF-8 inside a case while a failure
// message is being built.
std::string describe(const json& c) { return c.dump(-1, ' ', false, json::error_handler_t::replace); }

// Array entries that are not objects are skipped and not counted. Failure cases check only that
// parsing fails; every other case checks href, each getter and a round trip.
TEST(UrlTestData, EveryCasePasses) {
  QUVEX_REQUIRE_TESTDATA(testdata("url/urltestdata.json"),
                         "the URL Standard's parsing conformance data of web-platform-tests");
  const json data = load_json(testdata("url/urltestdata.json"));
  ASSERT_TRUE(data.is_array()) << "cannot read " << testdata("url/urltestdata.json");
  int cases = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = c["input"].get<std::string>();
    weburl::Url base;
    const weburl::Url* base_ptr = nullptr;
    // A null or missing base means parsing without a base. The base lives in a local so that
    // base_ptr stays valid through the parse.
    if (c["base"].is_string()) {
      auto b = weburl::parse(c["base"].get<std::string>());
      // A base that does not parse stops the whole test at once instead of reporting each case
      // that follows it.
      ASSERT_TRUE(b.has_value()) << "base does not parse: " << describe(c);
      base = *b;
      base_ptr = &base;
    }
    auto u = weburl::parse(input, base_ptr);
    // value() with a default of false treats a case without a "failure" key as one that must
    // succeed.
    if (c.value("failure", false)) {
      EXPECT_FALSE(u.has_value()) << "expected failure, got " << (u ? weburl::serialize(*u) : "") << ": "
                                  << describe(c);
      continue;
    }
    // The ternary calls error() only when there is no value, so the message is valid whichever way
    // parsing went.
    ASSERT_TRUE(u.has_value()) << "failed with \"" << (u ? "" : weburl::failure_text(u.error())) << "\": " << describe(c);
    EXPECT_EQ(weburl::serialize(*u), c["href"].get<std::string>()) << describe(c);
    const Components got = components(*u);
    EXPECT_EQ(got.protocol, c["protocol"].get<std::string>()) << describe(c);
    EXPECT_EQ(got.username, c["username"].get<std::string>()) << describe(c);
    EXPECT_EQ(got.password, c["password"].get<std::string>()) << describe(c);
    EXPECT_EQ(got.host, c["host"].get<std::string>()) << describe(c);
    EXPECT_EQ(got.hostname, c["hostname"].get<std::string>()) << describe(c);
    EXPECT_EQ(got.port, c["port"].get<std::string>()) << describe(c);
    EXPECT_EQ(got.pathname, c["pathname"].get<std::string>()) << describe(c);
    EXPECT_EQ(got.search, c["search"].get<std::string>()) << describe(c);
    EXPECT_EQ(got.hash, c["hash"].get<std::string>()) << describe(c);
    // The serialization parses back to itself.
    auto again = weburl::parse(weburl::serialize(*u));
    ASSERT_TRUE(again.has_value()) << describe(c);
    EXPECT_EQ(weburl::serialize(*again), weburl::serialize(*u)) << describe(c);
  }
  // The exact count catches a changed data file as well as cases skipped because they were not
  // objects.
  EXPECT_EQ(cases, 866);
}

// UTS #46 conformance data, run as web-platform-tests' IdnaTestV2.window.js
// does: through the host of "https://<input>/x".
TEST(IdnaTestData, EveryCasePasses) {
  QUVEX_REQUIRE_TESTDATA(testdata("url/IdnaTestV2.json"), "the UTS #46 conformance data of web-platform-tests");
  const json data = load_json(testdata("url/IdnaTestV2.json"));
  ASSERT_TRUE(data.is_array()) << "cannot read " << testdata("url/IdnaTestV2.json");
  int cases = 0, failed = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    // Empty inputs are neither counted nor checked.
    if (input.empty()) continue;
    ++cases;
    auto u = weburl::parse("https://" + input + "/x");
    // A null output marks a case that must fail. The failed counter runs beside the EXPECTs so the
    // final check states the total in one number.
    if (c["output"].is_null()) {
      if (u.has_value()) ++failed;
      EXPECT_FALSE(u.has_value()) << "expected failure, got " << (u ? weburl::serialize(*u) : "") << ": "
                                  << describe(c);
      continue;
    }
    const std::string output = c["output"].get<std::string>();
    // host() returns an optional, and a missing host compares unequal to any output string, so it
    // counts as a failure.
    if (!u || weburl::host(*u) != output) ++failed;
    EXPECT_TRUE(u.has_value()) << "failed with \"" << (u ? "" : weburl::failure_text(u.error())) << "\": " << describe(c);
    if (!u) continue;
    EXPECT_EQ(weburl::host(*u).value_or("<null>"), output) << describe(c);
    EXPECT_EQ(weburl::pathname(*u), "/x") << describe(c);
    EXPECT_EQ(weburl::serialize(*u), "https://" + output + "/x") << describe(c);
  }
  // Only a lower bound is set here, not the exact count used for the URL data.
  EXPECT_GT(cases, 2500);
  EXPECT_EQ(failed, 0);
}

// This project's own table (tests/cases.json): href, or the failure's text.
TEST(OwnTable, EveryCasePasses) {
  const json data = load_json(WEBURL_CASES_FILE);
  ASSERT_TRUE(data.is_array()) << "cannot read " << WEBURL_CASES_FILE;
  int cases = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    ++cases;
    weburl::Url base;
    const weburl::Url* base_ptr = nullptr;
    if (c["base"].is_string()) {
      auto b = weburl::parse(c["base"].get<std::string>());
      ASSERT_TRUE(b.has_value()) << describe(c);
      base = *b;
      base_ptr = &base;
    }
    auto u = weburl::parse(c["input"].get<std::string>(), base_ptr);
    // Failure cases must also give the exact failureText of the table. ASSERT_FALSE returns before
    // error() could be called on a parsed URL.
    if (c.value("failure", false)) {
      ASSERT_FALSE(u.has_value()) << "got " << (u ? weburl::serialize(*u) : "") << ": " << describe(c);
      EXPECT_EQ(weburl::failure_text(u.error()), c["failureText"].get<std::string>()) << describe(c);
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so error() is read
      // only when there is no value.
      ASSERT_TRUE(u.has_value()) << weburl::failure_text(u.error()) << ": " << describe(c);
      EXPECT_EQ(weburl::serialize(*u), c["href"].get<std::string>()) << describe(c);
      auto again = weburl::parse(weburl::serialize(*u));
      ASSERT_TRUE(again.has_value()) << describe(c);
      EXPECT_EQ(weburl::serialize(*again), weburl::serialize(*u)) << describe(c);
    }
  }
  EXPECT_GT(cases, 150);
}

// Every failure text is produced somewhere: eight through the table, the host
// setter's and the size limit's in the tests below.
TEST(OwnTable, CoversEveryParserFailureText) {
  const json data = load_json(WEBURL_CASES_FILE);
  std::set<std::string> seen;
  for (const auto& c : data) {
    if (c.is_object() && c.value("failure", false)) seen.insert(c["failureText"].get<std::string>());
  }
  // These are the parser's eight failures. OpaqueHostSet and Overflow are left out because only
  // set_host and oversized input produce them, and the tests below cover those.
  for (auto f : {weburl::Failure::EmptyHost, weburl::Failure::InvalidDomain, weburl::Failure::InvalidPort,
                 weburl::Failure::InvalidIpv4, weburl::Failure::InvalidIpv6, weburl::Failure::InvalidDomainCharacter,
                 weburl::Failure::RelativeWithoutBase, weburl::Failure::RelativeWithOpaqueBase}) {
    EXPECT_TRUE(seen.count(std::string(weburl::failure_text(f)))) << weburl::failure_text(f);
  }
}

TEST(FailureText, ExactTexts) {
  using weburl::Failure;
  EXPECT_EQ(weburl::failure_text(Failure::EmptyHost), "empty host");
  EXPECT_EQ(weburl::failure_text(Failure::InvalidDomain), "invalid international domain name");
  EXPECT_EQ(weburl::failure_text(Failure::InvalidPort), "invalid port number");
  EXPECT_EQ(weburl::failure_text(Failure::InvalidIpv4), "invalid IPv4 address");
  EXPECT_EQ(weburl::failure_text(Failure::InvalidIpv6), "invalid IPv6 address");
  EXPECT_EQ(weburl::failure_text(Failure::InvalidDomainCharacter), "invalid domain character");
  EXPECT_EQ(weburl::failure_text(Failure::RelativeWithoutBase), "relative URL without a base");
  EXPECT_EQ(weburl::failure_text(Failure::RelativeWithOpaqueBase), "relative URL with a cannot-be-a-base base");
  // U+2019 RIGHT SINGLE QUOTATION MARK, not an ASCII apostrophe.
  EXPECT_EQ(weburl::failure_text(Failure::OpaqueHostSet),
            "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set");
  EXPECT_EQ(weburl::failure_text(Failure::Overflow), "URLs more than 4 GB are not supported");
}

// A failed parse is recorded without stopping the test and returns a default Url, so the checks
// that follow fail on it instead of crashing.
weburl::Url must_parse(const std::string& s) {
  auto u = weburl::parse(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u ? *u : weburl::Url{};
}

// mailto has an opaque path, so set_host fails and the URL serializes exactly as before.
TEST(SetHost, OpaquePathHasNoHostToSet) {
  weburl::Url u = must_parse("mailto:someone@example.com");
  auto r = weburl::set_host(u, "example.org");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(weburl::failure_text(r.error()), "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set");
  EXPECT_EQ(weburl::serialize(u), "mailto:someone@example.com");
}

// Each step changes the same u, so every expected string builds on the one before. Text after "/"
// is dropped, port 80 is not printed for http, and a non-ASCII domain comes out as an xn-- label.
TEST(SetHost, LikeTheStandardsSetter) {
  weburl::Url u = must_parse("http://user@h:8080/p?q#f");
  ASSERT_TRUE(weburl::set_host(u, "EXAMPLE.org").has_value());
  EXPECT_EQ(weburl::serialize(u), "http://user@example.org:8080/p?q#f");
  ASSERT_TRUE(weburl::set_host(u, "h2:81/ignored").has_value());
  EXPECT_EQ(weburl::serialize(u), "http://user@h2:81/p?q#f");
  ASSERT_TRUE(weburl::set_host(u, "[::1]:80").has_value());
  EXPECT_EQ(weburl::serialize(u), "http://user@[::1]/p?q#f");
  ASSERT_TRUE(weburl::set_host(u, "bücher.de").has_value());
  EXPECT_EQ(weburl::serialize(u), "http://user@xn--bcher-kva.de/p?q#f");
  // Failures leave the host as it was...
  EXPECT_EQ(weburl::set_host(u, "").error(), weburl::Failure::EmptyHost);
  EXPECT_EQ(weburl::set_host(u, "a b").error(), weburl::Failure::InvalidDomainCharacter);
  EXPECT_EQ(weburl::set_host(u, "1.2.3.999").error(), weburl::Failure::InvalidIpv4);
  EXPECT_EQ(weburl::serialize(u), "http://user@xn--bcher-kva.de/p?q#f");
  // ...except a bad port, which comes after the host (as in the standard).
  EXPECT_EQ(weburl::set_host(u, "h3:99999").error(), weburl::Failure::InvalidPort);
  EXPECT_EQ(weburl::serialize(u), "http://user@h3/p?q#f");

  weburl::Url f = must_parse("file://host/x");
  ASSERT_TRUE(weburl::set_host(f, "LOCALHOST").has_value());
  EXPECT_EQ(weburl::serialize(f), "file:///x");
  ASSERT_TRUE(weburl::set_host(f, "srv").has_value());
  EXPECT_EQ(weburl::serialize(f), "file://srv/x");

  weburl::Url s = must_parse("sc://h/p");
  // A non-special scheme accepts an empty host. Non-ASCII characters in its opaque host are
  // percent-encoded as UTF-8 bytes rather than converted to xn-- labels.
  ASSERT_TRUE(weburl::set_host(s, "").has_value());
  EXPECT_EQ(weburl::serialize(s), "sc:///p");
  ASSERT_TRUE(weburl::set_host(s, "Ünï").has_value());
  EXPECT_EQ(weburl::serialize(s), "sc://%C3%9Cn%C3%AF/p");
}

// Inputs above 4 GiB fail at once, before any byte is read: a reserved,
// never-touched mapping stands for the input.
TEST(Overflow, InputsAbove4GiB) {
  // The size below does not fit a 32-bit size_t or address space.
  if (sizeof(void*) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  // 4294967297 bytes, one past 2^32.
  const std::size_t size = (std::size_t{1} << 32) + 1;
  // An anonymous, read-only, unreserved mapping commits no memory while its pages are never read,
  // so parse must reject the input from its length alone.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto u = weburl::parse(std::string_view(static_cast<const char*>(p), size));
  // The mapping is released before the assertions, so a failing ASSERT cannot return and leak it.
  munmap(p, size);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(weburl::failure_text(u.error()), "URLs more than 4 GB are not supported");
}

TEST(Accessors, SchemeHostPortPath) {
  // Scheme and domain are lowercased, username and password keep their case, and "%7e" stays as
  // written, neither decoded nor uppercased.
  const weburl::Url u = must_parse("HTTPS://User:Pw@Example.COM:8443/a/%7e/b?x#y");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(weburl::is_special(u));
  EXPECT_EQ(u.host_kind, weburl::HostKind::Domain);
  EXPECT_EQ(weburl::host(u), "example.com");
  EXPECT_EQ(weburl::port(u), 8443);
  EXPECT_EQ(weburl::pathname(u), "/a/%7e/b");
  EXPECT_EQ(u.path, (std::vector<std::string>{"a", "%7e", "b"}));
  EXPECT_EQ(u.username, "User");
  EXPECT_EQ(u.password, "Pw");
  EXPECT_EQ(u.query, "x");
  EXPECT_EQ(u.fragment, "y");
  // Passing true leaves out the fragment: "#y" is missing from the expected text.
  EXPECT_EQ(weburl::serialize(u, true), "https://User:Pw@example.com:8443/a/%7e/b?x");

  // 443 is the default port for https, so port() gives nullopt.
  const weburl::Url d = must_parse("https://example.com:443/");
  EXPECT_EQ(weburl::port(d), std::nullopt);
  const weburl::Url v6 = must_parse("http://[::1]/");
  EXPECT_EQ(v6.host_kind, weburl::HostKind::Ipv6);
  EXPECT_EQ(weburl::host(v6), "[::1]");
  // 0x7f is 127, and the last part 1 fills the remaining three bytes, giving 127.0.0.1.
  const weburl::Url v4 = must_parse("http://0x7f.1/");
  EXPECT_EQ(v4.host_kind, weburl::HostKind::Ipv4);
  EXPECT_EQ(weburl::host(v4), "127.0.0.1");
  const weburl::Url op = must_parse("sc://Op%41que/");
  EXPECT_EQ(op.host_kind, weburl::HostKind::Opaque);
  EXPECT_EQ(weburl::host(op), "Op%41que");
  // An empty host is "" while a missing host, as for mailto below, is nullopt.
  const weburl::Url empty = must_parse("file:///x");
  EXPECT_EQ(empty.host_kind, weburl::HostKind::Empty);
  EXPECT_EQ(weburl::host(empty), "");
  const weburl::Url none = must_parse("mailto:a@b");
  EXPECT_EQ(none.host_kind, weburl::HostKind::None);
  EXPECT_EQ(weburl::host(none), std::nullopt);
  EXPECT_TRUE(none.opaque_path);
  EXPECT_EQ(weburl::pathname(none), "a@b");
  EXPECT_FALSE(weburl::is_special(none));

  EXPECT_EQ(weburl::default_port("ws"), 80);
  EXPECT_EQ(weburl::default_port("ftp"), 21);
  EXPECT_EQ(weburl::default_port("file"), std::nullopt);
  EXPECT_TRUE(weburl::is_special_scheme("file"));
  EXPECT_FALSE(weburl::is_special_scheme("sc"));
}

TEST(HostParser, OnItsOwn) {
  // With true as the second argument, "A%41" keeps its case and escape and "" is accepted as an
  // Empty host. Without it, "a%zz" is rejected.
  EXPECT_EQ(weburl::parse_host("Example.COM")->serialized, "example.com");
  EXPECT_EQ(weburl::parse_host("0x7f.1")->kind, weburl::HostKind::Ipv4);
  EXPECT_EQ(weburl::parse_host("[0:0::1]")->serialized, "[::1]");
  EXPECT_EQ(weburl::parse_host("A%41", true)->serialized, "A%41");
  EXPECT_EQ(weburl::parse_host("", true)->kind, weburl::HostKind::Empty);
  EXPECT_EQ(weburl::parse_host("a%zz").error(), weburl::Failure::InvalidDomainCharacter);
  EXPECT_EQ(weburl::domain_to_ascii("faß.de").value(), "xn--fa-hia.de");
  // The soft hyphen is mapped away, leaving nothing, so the result is EmptyHost rather than
  // InvalidDomain.
  EXPECT_EQ(weburl::domain_to_ascii("\xC2\xAD").error(), weburl::Failure::EmptyHost);
  // Ill-formed UTF-8 is read as U+FFFD, which no domain may hold.
  EXPECT_EQ(weburl::parse_host("a\xFF").error(), weburl::Failure::InvalidDomain);
}

TEST(Utf8, IllFormedInputReadsAsReplacementCharacters) {
  // Each replacement character is percent-encoded as %EF%BF%BD. "\xFF\xC3" gives two, the
  // truncated "\xE2\x82" gives one, and the encoded surrogate "\xED\xA0\x80" gives three. A
  // well-formed four-byte sequence keeps its own bytes.
  EXPECT_EQ(weburl::serialize(must_parse("http://h/\xFF\xC3")), "http://h/%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(weburl::serialize(must_parse("http://h/\xE2\x82")), "http://h/%EF%BF%BD");
  EXPECT_EQ(weburl::serialize(must_parse("http://h/\xED\xA0\x80")), "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(weburl::serialize(must_parse("sc:\xF0\x9F\x92\xA9\xF0\x9F")), "sc:%F0%9F%92%A9%EF%BF%BD");
}

// Long inputs built against quadratic or recursive behaviour: each must come
// back (the test's timeout is the only clock) with the right answer.
std::string repeat(std::string_view s, std::size_t bytes) {
  // Whole copies of s are appended until at least bytes is reached, so the result can be up to
  // s.size() - 1 bytes longer. The reserve covers that overshoot.
  std::string out;
  out.reserve(bytes + s.size());
  while (out.size() < bytes) out += s;
  return out;
}
// 1048576 bytes.
constexpr std::size_t kMB = 1 << 20;

TEST(LongInputs, PathsAndDotSegments) {
  // The "../" segments at the root have nothing to remove, so only "x" remains. Mixed-case
  // "%2e%2E" counts as a dot segment.
  EXPECT_EQ(weburl::serialize(must_parse("http://h/" + repeat("../", kMB) + "x")), "http://h/x");
  EXPECT_EQ(weburl::serialize(must_parse("http://h/" + repeat("a/%2e%2E/", kMB) + "x")), "http://h/x");
  const weburl::Url base = must_parse("http://h/a/b/c");
  auto rel = weburl::parse(repeat("../", kMB) + "y", &base);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(weburl::serialize(*rel), "http://h/y");
  const weburl::Url deep = must_parse("http://h/" + repeat("a/", kMB));
  // repeat("a/", kMB) is exactly 524288 pairs; the trailing slash adds one empty last segment,
  // giving 524289.
  EXPECT_EQ(deep.path.size(), kMB / 2 + 1);
  EXPECT_EQ(weburl::serialize(must_parse("file:" + repeat("/C:", kMB))).substr(0, 12), "file:///C:/C");
  // Tabs and newlines anywhere in the input are removed before parsing.
  EXPECT_EQ(weburl::serialize(must_parse("http://h/?" + repeat("\t\n", kMB) + "q")), "http://h/?q");
  // The megabyte of spaces between the opaque path and "?" is gone from the result.
  EXPECT_EQ(weburl::serialize(must_parse("sc:x" + repeat(" ", kMB) + "?q")), "sc:x?q");
}

TEST(LongInputs, Hosts) {
  // The labels end with ".", and the host keeps that trailing dot, so it equals labels exactly.
  const std::string labels = repeat("a.", kMB);
  EXPECT_EQ(weburl::host(must_parse("http://" + labels + "/")), labels);
  const auto unicode = must_parse("http://" + repeat("\xC3\xA4.", kMB) + "/");  // "ä."
  // Only a prefix is compared because the host runs to several megabytes.
  EXPECT_EQ(weburl::host(unicode)->substr(0, 16), "xn--4ca.xn--4ca.");
  auto again = weburl::parse(weburl::serialize(unicode));  // as ACE labels
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(weburl::host(*again), weburl::host(unicode));
  auto rtl = must_parse("http://" + repeat("\xD7\x90.", kMB) + "/");  // "א."
  EXPECT_EQ(weburl::host(rtl)->substr(0, 8), "xn--4db.");
  // Adding the label "1a" after the labels, or before them, makes the whole domain fail with
  // InvalidDomain.
  EXPECT_EQ(weburl::parse("http://" + repeat("\xD7\x90.", kMB) + "1a/").error(), weburl::Failure::InvalidDomain);
  EXPECT_EQ(weburl::parse("http://1a." + repeat("\xD7\x90.", kMB) + "/").error(), weburl::Failure::InvalidDomain);
  // ICU's encoder refuses labels of more than 200 code points.
  EXPECT_EQ(weburl::parse("http://" + repeat("\xC3\xA4", kMB) + "/").error(), weburl::Failure::InvalidDomain);
  // Each of these builds one label of a megabyte or more, which must end in InvalidDomain.
  EXPECT_EQ(weburl::parse("http://xn--" + repeat("a", kMB) + "/").error(), weburl::Failure::InvalidDomain);
  EXPECT_EQ(weburl::parse("http://a" + repeat("\xCC\x81\xCC\x96", kMB) + "/").error(), weburl::Failure::InvalidDomain);
  EXPECT_EQ(weburl::host(must_parse("http://" + repeat("\xC2\xAD", kMB) + "a/")), "a");  // soft hyphens vanish
  // A megabyte of zeros is the number 0, written as 0.0.0.0.
  EXPECT_EQ(weburl::host(must_parse("http://" + repeat("0", kMB) + "/")), "0.0.0.0");
  // A hex number of a megabyte of f digits overflows and is rejected as IPv4.
  EXPECT_EQ(weburl::parse("http://0x" + repeat("f", kMB) + "/").error(), weburl::Failure::InvalidIpv4);
  EXPECT_EQ(weburl::parse("http://[" + repeat("1:", kMB) + "]/").error(), weburl::Failure::InvalidIpv6);
  // Leading zeros in the port are dropped, leaving 8.
  EXPECT_EQ(weburl::serialize(must_parse("http://h:" + repeat("0", kMB) + "8/")), "http://h:8/");
  // A megabyte of 9s exceeds any port and fails.
  EXPECT_EQ(weburl::parse("http://h:" + repeat("9", kMB) + "/").error(), weburl::Failure::InvalidPort);
  // An opaque host keeps every "%" as written, so its length equals the input's.
  EXPECT_EQ(weburl::host(must_parse("sc://" + repeat("%", kMB) + "/"))->size(), repeat("%", kMB).size());
}

TEST(LongInputs, Credentials) {
  // Every "@" except the last goes into the username as "%40" (three bytes), so 1048576 signs give
  // 3 × 1048575 bytes of username.
  const weburl::Url at = must_parse("http://" + repeat("@", kMB) + "h/");
  EXPECT_EQ(weburl::host(at), "h");
  EXPECT_EQ(at.username.size(), 3 * (repeat("@", kMB).size() - 1));
  // The username holds only the text before the first colon.
  const weburl::Url up = must_parse("http://" + repeat("u:p@", kMB) + "h/");
  EXPECT_EQ(up.username, "u");
  EXPECT_EQ(weburl::host(up), "h");
}

}  // namespace
