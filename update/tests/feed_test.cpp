// The release check against loopback servers, the feed reader, versions and error texts.
#include "loopback_server.hpp"
#include "feed.hpp"
#include "feed_support.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

namespace {

using namespace feed_test;
using namespace loopback;
using update::ErrorKind;
using json = nlohmann::json;

// Well-formed digests of 40 and 64 hex digits. The reader checks only their length and form, as
// the refused-feed cases show, so they need not match any file.
const std::string kSha1(40, 'a');
const std::string kSha256(64, 'b');

// An entry with every key the reader accepts. FileName is id-version.qpkg, for example
// entry("1.3.0") gives "app-1.3.0.qpkg", which EachOutcomeOfTheCheck compares against.
json entry(std::string version, std::string id = "app", std::string type = "Full") {
  return {{"PackageId", id},     {"Version", version}, {"Type", type},        {"FileName", id + "-" + version + ".qpkg"},
          {"SHA1", kSha1},       {"SHA256", kSha256},  {"Size", 1234},        {"NotesMarkdown", "# Notes"},
          {"NotesHtml", "<h1>Notes</h1>"}};
}

// feed_of({}) dumps as {"Assets":[]}, which is 13 bytes long. That is why appending "x" gives a
// parse error at column 14.
std::string feed_of(std::initializer_list<json> entries) { return json{{"Assets", json(entries)}}.dump(); }

// Used with the two-byte UTF-8 "é" to build texts whose quoted start must be cut between
// characters.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The largest resident size this process has had, in KiB.
long peak_kib() {
  // ru_maxrss is a high-water mark and only grows. A difference between two readings therefore
  // bounds how far the peak rose in between, not total use.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The largest feed body the client accepts. The size tests send exactly this many bytes and one
// more.
constexpr std::size_t kFeedLimit = update::http::kFeedLimits.max_body;

using ReleaseFeed = TempInstallation;

// ---------------------------------------------------------------------------
// The request

TEST_F(ReleaseFeed, AddressReducesTrailingSlashesAndEncodesTheQueryValues) {
  // Bases with zero, one and three trailing slashes must all give a single slash before
  // releases.stable.json.
  const std::string query = "?localVersion=1.2.0&id=app&stagingId=5f0c8a62-staging";
  for (const char* base : {"http://h/feed", "http://h/feed/", "http://h/feed///"})
    EXPECT_EQ(update::feed_url(base, installation), "http://h/feed/releases.stable.json" + query) << base;

  // The query values are percent-encoded: "+" becomes %2B, the space %20 and "&" %26. An empty
  // staging id still yields "stagingId=", and a base with no path gains a "/".
  installation.manifest.version_text = "1.2.0-rc.1+build.5";
  installation.manifest.id = "my app&co";
  installation.staging_id = "";
  EXPECT_EQ(update::feed_url("http://h", installation),
            "http://h/releases.stable.json?localVersion=1.2.0-rc.1%2Bbuild.5&id=my%20app%26co&stagingId=");
}

TEST_F(ReleaseFeed, ServerSeesExactlyTheFeedRequest) {
  LoopbackServer server([](const HttpRequest&) { return http_answer(200, feed_of({})); });
  // The trailing slashes are checked again in the request the server receives, which must be a
  // single GET.
  auto result = update::check_for_updates(client(server.url("/channel/feed///")));
  ASSERT_TRUE(result.has_value()) << update::error_text(result.error());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target,
            "/channel/feed/releases.stable.json?localVersion=1.2.0&id=app&stagingId=5f0c8a62-staging");
}

// ---------------------------------------------------------------------------
// Outcomes

TEST_F(ReleaseFeed, EachOutcomeOfTheCheck) {
  // A missing NotesHtml, a null NotesMarkdown and an unknown key are all accepted; the last case
  // expects 1.3.0 from this entry.
  json without_notes = entry("1.3.0");
  without_notes.erase("NotesHtml");
  without_notes["NotesMarkdown"] = nullptr;
  without_notes["Extra"] = {1, 2};
  // Only entries whose id matches the installed one, whose Type is "Full" and whose version is
  // above 1.2.0 count. Build metadata is ignored, so 1.2.0+build.7 equals 1.2.0. 2.0.0-beta.10
  // beats beta.2 because numeric identifiers compare as numbers, and any 2.0.0 pre-release beats
  // 1.10.0.
  struct Case {
    const char* name;
    std::string feed;
    const char* newer;  // nullptr: no newer release; "" : empty feed
  } cases[] = {
      {"no assets", feed_of({}), ""},
      {"older and equal only", feed_of({entry("1.1.9"), entry("1.2.0"), entry("1.2.0-rc.1")}), nullptr},
      {"build metadata does not make it newer", feed_of({entry("1.2.0+build.7")}), nullptr},
      {"newer of another package", feed_of({entry("2.0.0", "other")}), nullptr},
      {"newer but not a full package", feed_of({entry("2.0.0", "app", "Delta")}), nullptr},
      {"newest by precedence, not by text",
       feed_of({entry("1.10.0"), entry("1.9.0"), entry("2.0.0-beta.2"), entry("2.0.0-beta.10"), entry("1.3.0")}),
       "2.0.0-beta.10"},
      {"newer among others", feed_of({entry("9.0.0", "other"), entry("1.2.1"), entry("3.0.0", "app", "Delta")}),
       "1.2.1"},
      {"notes may be absent or null", feed_of({without_notes}), "1.3.0"},
  };
  // Each case gets its own server. The lambda captures c by reference, which lives as long as that
  // iteration's server.
  for (const Case& c : cases) {
    LoopbackServer server([&](const HttpRequest&) { return http_answer(200, c.feed); });
    auto result = update::check_for_updates(client(server.url("/")));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << update::error_text(result.error());
    if (c.newer == nullptr) {
      EXPECT_TRUE(std::holds_alternative<update::NoNewerRelease>(*result)) << c.name;
    } else if (*c.newer == '\0') {
      EXPECT_TRUE(std::holds_alternative<update::EmptyFeed>(*result)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<update::UpdateInfo>(*result)) << c.name;
      const auto& info = std::get<update::UpdateInfo>(*result);
      // The feed's version text, the parsed version written back out and the file name must all
      // name the same release.
      EXPECT_EQ(info.target.version, c.newer) << c.name;
      EXPECT_EQ(update::to_string(info.target_version), c.newer) << c.name;
      EXPECT_EQ(info.target.file_name, std::string("app-") + c.newer + ".qpkg") << c.name;
    }
  }
}

// SHA1 holds upper-case hex digits and is kept exactly as given. Size is 18446744073709551615, the
// largest uint64 value, and is accepted.
TEST_F(ReleaseFeed, NewerReleaseCarriesEveryField) {
  const std::string sha1 = "0123456789abcdef0123456789ABCDEF01234567";
  const std::string sha256 = sha256_hex("x");
  const std::string body = R"({"Assets":[{"PackageId":"app","Version":"1.3.0","Type":"Full",
      "FileName":"app-1.3.0-full.qpkg","SHA1":")" + sha1 + R"(","SHA256":")" + sha256 +
                           R"(","Size":18446744073709551615,"NotesMarkdown":"*new*","NotesHtml":"<em>new</em>"}]})";
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  // A base with no path at all still reaches the feed.
  auto result = update::check_for_updates(client(server.url("")));
  ASSERT_TRUE(result.has_value()) << update::error_text(result.error());
  const auto& a = std::get<update::UpdateInfo>(*result).target;
  EXPECT_EQ(a.package_id, "app");
  EXPECT_EQ(a.type, "Full");
  EXPECT_EQ(a.file_name, "app-1.3.0-full.qpkg");
  EXPECT_EQ(a.sha1, sha1);
  EXPECT_EQ(a.sha256, sha256);
  EXPECT_EQ(a.size, UINT64_MAX);
  EXPECT_EQ(a.notes_markdown, "*new*");
  EXPECT_EQ(a.notes_html, "<em>new</em>");
}

// ---------------------------------------------------------------------------
// Refused feeds: the whole check fails, whichever entry is at fault.

TEST_F(ReleaseFeed, MalformedFeedsAreRefused) {
  // Alters the second entry, so error texts name Assets[1]. Passing the discarded marker removes
  // the key instead of setting it. The valid 1.2.5 entry before it shows that one bad entry fails
  // the whole check.
  const auto with = [](const char* key, json value) {
    json e = entry("1.3.0");
    if (value.is_discarded()) e.erase(key);
    else e[key] = std::move(value);
    return feed_of({entry("1.2.5"), e});
  };
  // Used only as a signal to with that the key should be erased.
  const json missing = json::value_t::discarded;
  struct Case {
    std::string feed;
    ErrorKind kind;
    std::string text;  // the whole error text, or its start when it ends in "..."
  } cases[] = {
      {"", ErrorKind::Json, "Json error: parse error at line 1, column 1: ..."},
      {R"({"Assets": [)", ErrorKind::Json, "Json error: parse error at line 1, column 13: ..."},
      {feed_of({}) + "x", ErrorKind::Json, "Json error: parse error at line 1, column 14: ..."},
      {"[]", ErrorKind::Json, "Json error: the release feed must be a JSON object"},
      {"{}", ErrorKind::Json, R"(Json error: the release feed has no "Assets" list)"},
      {R"({"Assets": {}})", ErrorKind::Json, R"(Json error: the release feed has no "Assets" list)"},
      {R"({"Assets": [7]})", ErrorKind::Json, "Json error: Assets[0]: a release entry must be an object"},
      {with("FileName", missing), ErrorKind::Json, R"(Json error: Assets[1]: missing key "FileName")"},
      {with("PackageId", 5), ErrorKind::Json, R"(Json error: Assets[1]: key "PackageId" must be a string)"},
      {with("Size", -1), ErrorKind::Json, R"(Json error: Assets[1]: key "Size" must be a non-negative integer)"},
      {with("Size", 1.5), ErrorKind::Json, R"(Json error: Assets[1]: key "Size" must be a non-negative integer)"},
      {with("Size", "10"), ErrorKind::Json, R"(Json error: Assets[1]: key "Size" must be a non-negative integer)"},
      {with("SHA256", std::string(63, 'a')), ErrorKind::Json,
       R"(Json error: Assets[1]: key "SHA256" must be 64 hexadecimal digits)"},
      {with("SHA256", std::string(63, 'a') + "g"), ErrorKind::Json,
       R"(Json error: Assets[1]: key "SHA256" must be 64 hexadecimal digits)"},
      {with("SHA1", ""), ErrorKind::Json, R"(Json error: Assets[1]: key "SHA1" must be 40 hexadecimal digits)"},
      {with("NotesHtml", 3), ErrorKind::Json, R"(Json error: Assets[1]: key "NotesHtml" must be a string)"},
      {with("Version", "v1.3.0"), ErrorKind::Semver,
       R"(Semver parse error: unexpected character 'v' while parsing major version number (Assets[1], Version "v1.3.0"))"},
      {with("Version", "1.3"), ErrorKind::Semver,
       R"(Semver parse error: unexpected end of input while parsing patch version number (Assets[1], Version "1.3"))"},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const HttpRequest&) { return http_answer(200, c.feed); });
    auto result = update::check_for_updates(client(server.url("/")));
    ASSERT_FALSE(result.has_value()) << c.feed;
    EXPECT_EQ(result.error().kind, c.kind) << c.feed;
    const std::string text = update::error_text(result.error());
    // Parse errors are compared by prefix only, because the wording after the position comes from
    // the JSON library.
    if (c.text.ends_with("...")) EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
    else EXPECT_EQ(text, c.text);
  }
}

TEST_F(ReleaseFeed, FileNamesThatLeaveThePackagesFolderAreRefused) {
  // The offending name is quoted as a JSON string after this prefix, so the embedded NUL appears
  // escaped.
  const std::string prefix =
      "Generic error: the release feed names a package file that is not a plain file name, or one that begins "
      "with \".\" (Assets[0], FileName ";
  // The list covers parent and sub-folder paths, an absolute path, the dot names, an empty name
  // and a 9-byte name with a NUL in the middle. The explicit length is needed because a C string
  // would stop at the NUL. Names starting with "." are refused as well.
  for (const std::string& name : std::vector<std::string>{"../app.qpkg", "sub/app.qpkg", "/etc/passwd", "..", ".", "", std::string("app\0.qpkg", 9), ".lock",
        ".partial-x"}) {
    json e = entry("1.3.0", "other");  // refused even in an entry that would not be picked
    e["FileName"] = name;
    LoopbackServer server([&](const HttpRequest&) { return http_answer(200, feed_of({e})); });
    auto result = update::check_for_updates(client(server.url("/")));
    ASSERT_FALSE(result.has_value()) << name;
    // json(name).dump() gives the quoted, escaped form that the error text carries.
    EXPECT_EQ(update::error_text(result.error()), prefix + json(name).dump() + ")");
  }
}

// ---------------------------------------------------------------------------
// The HTTP client

TEST_F(ReleaseFeed, NetworkFailuresAreNetworkErrors) {
  // Nothing listens on this port, so the connection is refused and the text begins with libcurl's
  // message naming the address and port.
  const std::uint16_t port = unused_port();
  auto refused = update::check_for_updates(client("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Network);
  EXPECT_TRUE(update::error_text(refused.error()).starts_with("Network error: Failed to connect to 127.0.0.1 port " +
                                                               std::to_string(port)))
      << update::error_text(refused.error());

  // An HTTP status of 404 is a Network error, and its text carries the full feed URL with the
  // query.
  LoopbackServer missing([](const HttpRequest&) { return http_answer(404, "no such feed"); });
  auto not_found = update::check_for_updates(client(missing.url("/")));
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(update::error_text(not_found.error()),
            "Network error: HTTP status 404 for url (" + missing.url("/") +
                "releases.stable.json?localVersion=1.2.0&id=app&stagingId=5f0c8a62-staging)");

  // The head announces 100 bytes but the body sends only 10 before closing. A short transfer is a
  // Network error, not a JSON error on the cut body.
  LoopbackServer cut([](const HttpRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"Assets\":");
  });
  auto cut_short = update::check_for_updates(client(cut.url("/")));
  ASSERT_FALSE(cut_short.has_value());
  EXPECT_EQ(cut_short.error().kind, ErrorKind::Network) << update::error_text(cut_short.error());

  // The feed file name and query are appended to "feed/" before the address is refused.
  auto relative = update::check_for_updates(client("feed/"));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(update::error_text(relative.error()),
            "Network error: relative URL without a base: "
            "feed/releases.stable.json?localVersion=1.2.0&id=app&stagingId=5f0c8a62-staging");
  // Not absolute http(s) addresses: nothing is guessed, nothing is sent.
  for (const char* url : {"feed/", "", "127.0.0.1/feed", "ftp://127.0.0.1/feed", "file:///tmp/feed"}) {
    // Each of these fails with a Network error, and no server is involved.
    auto result = update::check_for_updates(client(url));
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error().kind, ErrorKind::Network) << url;
    EXPECT_TRUE(update::error_text(result.error()).starts_with("Network error: ")) << url;
  }
}

TEST_F(ReleaseFeed, RedirectsAreFollowedUpToALimit) {
  LoopbackServer server([](const HttpRequest& r) {
    // /old/ moves once to a path that serves a feed with a newer release.
    if (r.target.starts_with("/old/")) return http_answer(301, "", "Location: /new/releases.stable.json\r\n");
    // Each hop appends "x" to the target, so every Location is a new address and the chain never
    // ends on its own.
    if (r.target.starts_with("/loop/")) return http_answer(302, "", "Location: " + r.target + "x\r\n");
    return http_answer(200, feed_of({entry("1.4.0")}));
  });
  auto moved = update::check_for_updates(client(server.url("/old/")));
  ASSERT_TRUE(moved.has_value()) << update::error_text(moved.error());
  EXPECT_TRUE(std::holds_alternative<update::UpdateInfo>(*moved));

  auto loop = update::check_for_updates(client(server.url("/loop/")));
  ASSERT_FALSE(loop.has_value());
  // The chain stops at 10 redirects.
  EXPECT_EQ(update::error_text(loop.error()), "Network error: Maximum (10) redirects followed");
}

TEST_F(ReleaseFeed, HttpsVerifiesTheServerCertificate) {
  const TlsIdentity identity = make_self_signed("IP:127.0.0.1");
  write_file(root / "ca.pem", identity.cert_pem);
  LoopbackServer server([](const HttpRequest&) { return http_answer(200, feed_of({entry("1.3.0")})); }, identity);

  // This first check runs before ca.pem is named in SSL_CERT_FILE, and it fails verification.
  auto untrusted = update::check_for_updates(client(server.url("/")));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(update::error_text(untrusted.error()).starts_with("Network error: SSL certificate problem"))
      << update::error_text(untrusted.error());

  ::setenv("SSL_CERT_FILE", (root / "ca.pem").c_str(), 1);
  // With SSL_CERT_FILE naming ca.pem, the same server is trusted.
  auto trusted = update::check_for_updates(client(server.url("/")));
  ASSERT_TRUE(trusted.has_value()) << update::error_text(trusted.error());
  EXPECT_TRUE(std::holds_alternative<update::UpdateInfo>(*trusted));

  // The certificate names 127.0.0.1 only.
  const TlsIdentity other = make_self_signed("DNS:elsewhere.example");
  // ca.pem now holds the other certificate, so it is trusted and the failure comes from the name
  // mismatch alone.
  write_file(root / "ca.pem", other.cert_pem);
  LoopbackServer wrong_name([](const HttpRequest&) { return http_answer(200, feed_of({})); }, other);
  auto mismatch = update::check_for_updates(client(wrong_name.url("/")));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, ErrorKind::Network);
}

TEST_F(ReleaseFeed, ProxyComesFromTheEnvironment) {
  // The feed host 127.0.0.2 has nothing listening; only the proxy can answer.
  LoopbackServer proxy([](const HttpRequest&) { return http_answer(200, feed_of({})); });
  const std::string feed = "http://127.0.0.2:" + std::to_string(unused_port("127.0.0.2")) + "/feed";
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  auto result = update::check_for_updates(client(feed));
  ASSERT_TRUE(result.has_value()) << update::error_text(result.error());
  // The proxy sees the full feed URL as the request target, and it sees exactly one request.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].target.starts_with(feed + "/releases.stable.json?")) << proxy.requests()[0].target;
}

TEST_F(ReleaseFeed, HttpsIsNeverFollowedToPlainHttp) {
  const TlsIdentity identity = make_self_signed("IP:127.0.0.1");
  // This test uses CURL_CA_BUNDLE, the other trust variable, and SetUp clears both.
  write_file(root / "ca.pem", identity.cert_pem);
  ::setenv("CURL_CA_BUNDLE", (root / "ca.pem").c_str(), 1);
  LoopbackServer plain([](const HttpRequest&) { return http_answer(200, feed_of({entry("1.3.0")})); });
  std::string secure_url;
  LoopbackServer secure([&](const HttpRequest& r) {
    // /down/ redirects from https to plain http on another server, while /same/ stays within
    // https.
    if (r.target.starts_with("/down/")) return http_answer(302, "", "Location: " + plain.url("/feed/x.json") + "\r\n");
    if (r.target.starts_with("/same/")) return http_answer(302, "", "Location: /feed/releases.stable.json\r\n");
    return http_answer(200, feed_of({entry("1.3.0")}));
  }, identity);
  // An http server whose only answer is a redirect up to the https feed.
  LoopbackServer upgrade([&](const HttpRequest&) {
    return http_answer(302, "", "Location: " + secure.url("/feed/releases.stable.json") + "\r\n");
  });

  auto down = update::check_for_updates(client(secure.url("/down/")));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, ErrorKind::Network);
  // The refusal names the target address, and no request reaches it.
  EXPECT_EQ(update::error_text(down.error()),
            "Network error: a redirect from https to another scheme is refused (" + plain.url("/feed/x.json") + ")");
  EXPECT_TRUE(plain.requests().empty());

  // Within https, and from http up to https, redirects are followed as before.
  for (const std::string& url : {secure.url("/same/"), upgrade.url("/")}) {
    // Both the https-to-https and the http-to-https chains end in a newer release.
    auto result = update::check_for_updates(client(url));
    ASSERT_TRUE(result.has_value()) << url << ": " << update::error_text(result.error());
    EXPECT_TRUE(std::holds_alternative<update::UpdateInfo>(*result)) << url;
  }
}

// ---------------------------------------------------------------------------
// Bounds: size, time and the length of every text

TEST_F(ReleaseFeed, FeedsLargerThanTheLimitEndWhileReceiving) {
  const std::string too_large_text = "Network error: answer larger than " + std::to_string(kFeedLimit) + " bytes for url (";
  // No Content-Length is sent, so the body ends only when the server closes and the client can
  // stop only by counting bytes.
  const std::string close_delimited = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  // Opens a string that never closes, so parsing cannot end the transfer before the size limit
  // does.
  const std::string bad_token = "{\"Assets\": [\"" + std::string(1 << 16, 'a');
  struct Case {
    const char* name;
    std::function<void(const StreamingServer::Send&)> answer;
    bool refused;
  } cases[] = {
      {"endless spaces",
       [&](const auto& send) {
         // Endless whitespace is valid JSON padding, so only the size limit stops it.
         const std::string spaces(1 << 16, ' ');
         if (send(close_delimited)) drip(send, spaces, std::chrono::milliseconds(0));
       },
       true},
      {"a 50 MB bad token, announced",
       [&](const auto& send) {
         // 50 << 20 is 52428800, the same as the announced Content-Length, which is far above the
         // limit.
         if (send("HTTP/1.1 200 OK\r\nContent-Length: 52428800\r\n\r\n") && send(bad_token))
           drip(send, std::string(1 << 16, 'a'), std::chrono::milliseconds(0), 50 << 20);
       },
       true},
      {"a 50 MB bad token, not announced",
       [&](const auto& send) {
         if (send(close_delimited) && send(bad_token))
           drip(send, std::string(1 << 16, 'a'), std::chrono::milliseconds(0), 50 << 20);
       },
       true},
      {"one byte past the limit",
       [&](const auto& send) {
         const std::string feed = feed_of({});
         // The padding makes the body feed.size() + (kFeedLimit + 1 - feed.size()), which is
         // kFeedLimit + 1 bytes.
         send(http_answer(200, feed + std::string(kFeedLimit + 1 - feed.size(), ' ')));
       },
       true},
      {"at the limit",
       [&](const auto& send) {
         const std::string feed = feed_of({});
         // Exactly kFeedLimit bytes, close-delimited, is accepted and read as an empty feed.
         send(close_delimited + feed + std::string(kFeedLimit - feed.size(), ' '));
       },
       false},
  };
  for (const Case& c : cases) {
    const long peak_before = peak_kib();
    StreamingServer server(c.answer);
    auto result = update::check_for_updates(client(server.url("/")));
    if (!c.refused) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << update::error_text(result.error());
      EXPECT_TRUE(std::holds_alternative<update::EmptyFeed>(*result)) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string text = update::error_text(result.error());
    EXPECT_TRUE(text.starts_with(too_large_text)) << c.name << ": " << text.substr(0, 300);
    // The text stays short whatever the server sent, because it holds the limit and the URL, not
    // the body.
    EXPECT_LT(text.size(), 400u) << c.name;
    // Nothing much past the limit was taken in: what the server could still send
    // sat in the sockets' buffers when the client hung up.
    EXPECT_LT(server.sent(), kFeedLimit + (16u << 20)) << c.name;
    // 64 << 10 KiB is 64 MiB, less than the 50 MB bodies plus their buffers would need if they
    // were held whole.
    EXPECT_LT(peak_kib() - peak_before, 64 << 10) << c.name;
  }
}

TEST_F(ReleaseFeed, ErrorTextsQuoteOnlyTheStartOfWhatTheFeedHolds) {
  // Each quote keeps the first 200 characters and ends with U+2026. Here that is the opening quote
  // plus 199 characters, which for "é" is 399 bytes, so no character is split.
  const std::string a199 = std::string(199, 'a');
  const std::string e199 = repeated("\u00e9", 199);
  json long_version = entry("1.3.0");
  // The "v" is rejected first, and the error text quotes the first 200 characters of the
  // megabyte-long version.
  long_version["Version"] = "v" + std::string(1 << 20, 'a');
  json long_name = entry("1.3.0");
  // 256 bytes is one more than the 255 accepted further down.
  long_name["FileName"] = std::string(256, 'n');
  struct Case {
    const char* name;
    std::string feed;
    std::string text;  // the whole text, or what it ends with after "..."
  } cases[] = {
      {"unterminated string", "{\"Assets\": [\"" + std::string(1 << 20, 'a'),
       "...syntax error while parsing value - invalid string: missing closing quote; last read: '\"" + a199 +
           "\u2026'"},
      {"cut between characters, never inside one", "[\"" + repeated("\u00e9", 1 << 18),
       "...invalid string: missing closing quote; last read: '\"" + e199 + "\u2026'"},
      {"bad character after a long string", "{\"Assets\": [\"" + std::string(1 << 20, 'a') + "\x01\"]}",
       "...must be escaped to \\u0001; last read: '\"" + a199 + "\u2026'"},
      {"long version", feed_of({long_version}),
       "Semver parse error: unexpected character 'v' while parsing major version number (Assets[0], Version \"v" +
           a199 + "\u2026\")"},
      // A number no integer or double holds: the reader quotes all of it.
      {"long number", "{\"Assets\": [{\"Size\": " + std::string(kFeedLimit - 1024, '9') + "}]}",
       "Json error: number overflow parsing '" + std::string(200, '9') + "\u2026'"},
      {"long number with a fraction, alone", "-" + std::string(1 << 20, '9') + ".5",
       "Json error: number overflow parsing '-" + std::string(199, '9') + "\u2026'"},
      {"file name longer than a file name can be", feed_of({long_name}),
       "Generic error: the release feed names a package file that is not a plain file name, or one that begins "
       "with \".\" (Assets[0], FileName \"" + std::string(200, 'n') + "\u2026\")"},
  };
  for (const Case& c : cases) {
    // Every feed is below the limit, so each failure comes from its content, not its size.
    ASSERT_LT(c.feed.size(), kFeedLimit) << c.name;
    LoopbackServer server([&](const HttpRequest&) { return http_answer(200, c.feed); });
    auto result = update::check_for_updates(client(server.url("/")));
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string text = update::error_text(result.error());
    // Even the megabyte inputs yield texts under 800 bytes.
    EXPECT_LT(text.size(), 800u) << c.name;
    if (c.text.starts_with("...")) EXPECT_TRUE(text.ends_with(c.text.substr(3))) << c.name << ": " << text;
    else EXPECT_EQ(text, c.text) << c.name;
  }

  // A name of 255 bytes is a file name; a long address is quoted by its start.
  long_name["FileName"] = std::string(255, 'n');
  // 255 bytes is accepted.
  LoopbackServer ok([&](const HttpRequest&) { return http_answer(200, feed_of({long_name})); });
  auto accepted = update::check_for_updates(client(ok.url("/")));
  ASSERT_TRUE(accepted.has_value()) << update::error_text(accepted.error());
  LoopbackServer missing([](const HttpRequest&) { return http_answer(404, ""); });
  // A 1000-character path; the error quotes only the first 200 characters of the address, followed
  // by U+2026.
  auto not_found = update::check_for_updates(client(missing.url("/" + std::string(1000, 'p') + "/")));
  ASSERT_FALSE(not_found.has_value());
  const std::string url = missing.url("/" + std::string(1000, 'p'));
  EXPECT_EQ(update::error_text(not_found.error()),
            "Network error: HTTP status 404 for url (" + url.substr(0, 200) + "\u2026)");
}

TEST_F(ReleaseFeed, TheFeedRequestHasATimeLimit) {
  // The feed limits are copied with a 1.5 s total and a 1 s stall window, and passed through
  // check_for_updates_within.
  update::http::Limits limits = update::http::kFeedLimits;
  limits.total = std::chrono::milliseconds(1500);
  limits.stall = std::chrono::seconds(1);
  struct Case {
    const char* name;
    std::function<void(const StreamingServer::Send&)> answer;
    const char* text;  // the start of the error text
  } cases[] = {
      {"two bytes a second",
       [](const auto& send) {
         // Two bytes a second never falls below 1 byte/s, so only the 1.5 s total ends this
         // transfer.
         if (send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) drip(send, "  ", std::chrono::seconds(1));
       },
       // libcurl's clock may stop a moment short of the limit: "after 1499 milliseconds".
       "Network error: Operation timed out after 1"},
      {"nothing after the head",
       [](const auto& send) {
         // An empty drip sends nothing, so the 1 s stall window ends the transfer before the total
         // limit does.
         if (send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) drip(send, "", std::chrono::milliseconds(100));
       },
       "Network error: Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"},
  };
  for (const Case& c : cases) {
    StreamingServer server(c.answer);
    // The elapsed time is measured so that a check ignoring the limits would show up as a long
    // run.
    const auto start = std::chrono::steady_clock::now();
    auto result = update::check_for_updates_within(client(server.url("/")), limits);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(update::error_text(result.error()).starts_with(c.text)) << c.name << ": "
                                                                         << update::error_text(result.error());
    // Slack for a loaded machine; without the limits the drip runs for minutes.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Versions

TEST(SemanticVersion, PrecedenceFollowsSemanticVersioning) {
  // The 18 versions are listed in ascending precedence. Numeric pre-release identifiers come
  // before alphanumeric ones, and a pre-release comes before its release. The last major number is
  // the largest uint64 value.
  const char* ascending[] = {"0.9.99",        "1.0.0-0",     "1.0.0-2",      "1.0.0-10",   "1.0.0-alpha",
                             "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                             "1.0.0-rc.1",    "1.0.0",       "1.0.1",        "1.2.0",      "1.10.0",
                             "2.0.0",         "10.0.0",      "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < std::size(ascending); ++i)
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      const auto a = update::parse_version(ascending[i]);
      const auto b = update::parse_version(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      // Every ordered pair is compared (18 × 18 = 324), and compare must return exactly -1, 0 or
      // 1.
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(update::compare(*a, *b), expected) << ascending[i] << " vs " << ascending[j];
    }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(update::compare(*update::parse_version("1.0.0+a"), *update::parse_version("1.0.0+b.2")), 0);
  // to_string gives back the text unchanged, including build metadata and hyphens inside
  // identifiers.
  for (const char* text : {"1.2.3", "0.0.0-rc.1+build.5", "1.0.0-x-y.0a+001.sha-9"})
    EXPECT_EQ(update::to_string(*update::parse_version(text)), text);
}

// The error texts name the part being parsed; 18446744073709551616 is one above the largest uint64
// value.
TEST(SemanticVersion, BadTextsAreSemverErrors) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1,2.3", "unexpected character ',' after major version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a_b", "unexpected character '_' while parsing pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3+a+b", "unexpected character '+' while parsing build metadata"},
      {std::string("1.2.3\0", 6), "unexpected character 0x00 after patch version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds the largest number"},
  };
  // Each text must fail, with "Semver parse error: " followed by the exact message.
  for (const Case& c : cases) {
    const auto v = update::parse_version(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(update::error_text(v.error()), std::string("Semver parse error: ") + c.error) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Error texts

TEST(UpdateErrorText, EachKindHasItsText) {
  using update::Error;
  // For Checksum and Size, the three strings are the path, the expected value and the actual
  // value, in that order.
  const std::pair<Error, std::string> cases[] = {
      {{ErrorKind::FileMissing, "/p/app.qpkg", {}}, "File does not exist: /p/app.qpkg"},
      {{ErrorKind::Io, "Resource temporarily unavailable (os error 11)", {}},
       "IO error: Resource temporarily unavailable (os error 11)"},
      {{ErrorKind::Checksum, "", {"/p/a", "ab", "cd"}}, "Checksum did not match for /p/a (expected ab, actual cd)"},
      {{ErrorKind::Size, "", {"/p/a", "10", "9"}}, "Size did not match for /p/a (expected 10, actual 9)"},
      {{ErrorKind::Zip, "Not a zip archive", {}}, "Zip error: Not a zip archive"},
      {{ErrorKind::Network, "Couldn't connect", {}}, "Network error: Couldn't connect"},
      {{ErrorKind::Json, "bad", {}}, "Json error: bad"},
      {{ErrorKind::Semver, "bad", {}}, "Semver parse error: bad"},
      {{ErrorKind::ManifestProperty, "Id", {}},
       "This application is missing a required property in its package manifest: Id"},
      {{ErrorKind::NotInstalled, "no manifest", {}}, "This application is not properly installed: no manifest"},
      {{ErrorKind::Generic, "other", {}}, "Generic error: other"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(update::error_text(error), text);
  // For these two kinds only a non-empty text is required.
  EXPECT_FALSE(update::error_text({ErrorKind::ManifestMissing, "", {}}).empty());
  EXPECT_FALSE(update::error_text({ErrorKind::UpdaterMissing, "", {}}).empty());
}

}  // namespace
