// download_firmware against real servers on loopback.
#include "download.hpp"
#include "loopback_server.hpp"
#include "http_reason.hpp"
#include "quoted.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace {

using namespace app_lib;
using namespace loopback;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, because the stream yields no characters.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opening the stream truncates any existing file, so the file holds exactly `bytes` afterwards.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same seed always gives the same bytes, so a failing case can be reproduced. Each byte is the
// low eight bits of one Mersenne Twister draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Sorted so that comparisons with an expected list do not depend on the order the directory is
// read in. Any temporary file left next to firmware.bin shows up here.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The command's result together with what it printed, captured by Download::run.
struct Outcome {
  CommandResult result;
  std::string out;  // standard output during the call
  std::string err;
};

// Each test gets its own temporary folder (as TMPDIR) and no proxy from the machine.
class Download : public ::testing::Test {
 protected:
  // Each test's root comes from mkdtemp, so parallel runs never share a folder. The updater then
  // takes the nested folder from TMPDIR. The caller's TMPDIR is saved first so that TearDown can
  // put it back.
  void SetUp() override {
    std::string root_template = (fs::temp_directory_path() / "quvex-download-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root_template.data()), nullptr);
    root = root_template;
    // Quote, backslash and blank in the folder name show the quoted form of the path.
    folder = root / "tmp \"q\" \\ x";
    fs::create_directory(folder);
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
    // Every proxy variable is removed so a proxy set on the machine cannot route or refuse the
    // loopback requests. ProxyFromTheEnvironmentOfEachCall sets these variables itself.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
  }
  // Restores TMPDIR, or removes it when it was unset before. It then deletes the whole root,
  // including files such as ca.pem written beside the download folder.
  void TearDown() override {
    if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(root);
  }

  // Capture starts before the call and is collected right after it. The output of only this one
  // download_firmware call lands in the Outcome. `state` carries over between calls within a test.
  Outcome run(const std::string& url, const DownloadOptions& options = {}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto result = download_firmware(url, state, options);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(result), std::move(out), std::move(err)};
  }

  // A complete earlier download that a failed call must leave alone.
  void seed_earlier_download(std::string_view bytes = "earlier complete image") {
    write_file(firmware(), bytes);
    state.firmware_path = firmware();
  }
  // A failed call must keep three things: the old bytes, the stored path and a folder that holds
  // nothing but firmware.bin.
  void expect_earlier_download_kept(std::string_view bytes = "earlier complete image") {
    EXPECT_EQ(read_file(firmware()), bytes);
    EXPECT_EQ(state.firmware_path, firmware());
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"firmware.bin"}) << "a temporary file was left";
  }

  fs::path firmware() const { return folder / "firmware.bin"; }

  fs::path root, folder;
  std::optional<std::string> saved_tmpdir;
  AppState state;
};

TEST_F(Download, SavesTheBodyByteForByteAndStoresThePath) {
  // A 3 MiB random body ending in NUL, CR and LF. It checks that bytes are saved as they are, with
  // no text handling or early stop at a zero.
  const std::string body = random_bytes(3 << 20, 1) + std::string("\0\r\n", 3);
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  const std::string url = server.url("/builds/fw.bin?x=1");

  const Outcome o = run(url);

  ASSERT_EQ(o.result, CommandResult("Download complete."));
  EXPECT_TRUE(read_file(firmware()) == body);
  EXPECT_EQ(state.firmware_path, firmware());
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"firmware.bin"});
  EXPECT_EQ(o.out, "Downloading firmware from: " + url + "\nFirmware downloaded to: \"" + root.string() +
                       "/tmp \\\"q\\\" \\\\ x/firmware.bin\"\n");
  EXPECT_EQ(o.err, "");
  // The file's mode must be 0666 minus the process umask. Setting umask to 0 returns the old mask,
  // which is then put back. With a umask of 022 the expected mode is 0644.
  EXPECT_EQ(fs::status(firmware()).permissions(), fs::perms(0666 & ~[] {
              const mode_t mask = ::umask(0);
              ::umask(mask);
              return mask;
            }()));

  // A plain GET with libcurl's Accept and no content coding asked for.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("GET /builds/fw.bin?x=1 HTTP/1.1\r\n")) << requests[0].head;
  EXPECT_NE(requests[0].head.find("\r\nAccept: */*\r\n"), std::string::npos) << requests[0].head;
  EXPECT_EQ(requests[0].head.find("Accept-Encoding"), std::string::npos) << requests[0].head;
}

TEST_F(Download, BodiesOfUnknownLengthGrowTheBufferWithoutLoss) {
  // Neither answer says its length up front, so the body buffer grows as bytes come.
  const std::string body = random_bytes((5 << 20) + 3, 6);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 70001) {
    const std::string piece = body.substr(at, 70001);
    char size[32];
    // Each chunk-size line is hexadecimal: a full 70001-byte piece is announced as `11171`.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body},
      {"chunked", chunked},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    LoopbackServer server([&](const HttpRequest&) { return answer; });
    ASSERT_EQ(run(server.url("/fw")).result, CommandResult("Download complete."));
    EXPECT_TRUE(read_file(firmware()) == body);
  }
}

TEST_F(Download, EmptyBodiesSaveAnEmptyFile) {
  const std::pair<const char*, std::string> cases[] = {
      {"204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"200 with length 0", http_answer(200, "")},
      {"200 chunked, no chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"},
      {"200 until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  // Every case first leaves a longer earlier image and clears the stored path. A pass therefore
  // shows the empty body truncated the old file and set the path again.
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    seed_earlier_download("a longer earlier image");
    state.firmware_path.reset();
    LoopbackServer server([&](const HttpRequest&) { return answer; });
    const Outcome o = run(server.url("/empty"));
    EXPECT_EQ(o.result, CommandResult("Download complete."));
    EXPECT_TRUE(fs::exists(firmware()));
    EXPECT_EQ(fs::file_size(firmware()), 0u);
    EXPECT_EQ(state.firmware_path, firmware());
  }
}

// The second, 5-byte body must replace the 1 MiB file whole, with no old bytes left after "short".
TEST_F(Download, SecondDownloadReplacesALongerFileWithoutLeftovers) {
  std::string body = random_bytes(1 << 20, 2);
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  ASSERT_EQ(run(server.url("/fw")).result, CommandResult("Download complete."));
  body = "short";
  ASSERT_EQ(run(server.url("/fw")).result, CommandResult("Download complete."));
  EXPECT_EQ(read_file(firmware()), "short");
  EXPECT_EQ(state.firmware_path, firmware());
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"firmware.bin"});
}

TEST_F(Download, RefusedStatusesKeepTheEarlierDownload) {
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"/404", "Request failed with status: 404 Not Found"},
      {"/599", "Request failed with status: 599 <unknown status code>"},
      {"/500", "Request failed with status: 500 Internal Server Error"},
      {"/418", "Request failed with status: 418 <unknown status code>"},
      // A 3xx without a target is a final answer like any other.
      {"/301", "Request failed with status: 301 Moved Permanently"},
      // The final status counts, after redirects.
      {"/moved", "Request failed with status: 404 Not Found"},
  };
  // The status comes from the path itself: "/404" answers 404. "/moved" sends a 302 to /404, so
  // the refused status is the one after the redirect.
  LoopbackServer server([](const HttpRequest& r) {
    if (r.target == "/moved") return http_answer(302, "", "Location: /404\r\n");
    const int status = std::stoi(r.target.substr(1));
    return http_answer(status, "this body must not be saved");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    seed_earlier_download();
    const Outcome o = run(server.url(c.path));
    EXPECT_EQ(o.result, std::unexpected(c.expected));
    EXPECT_EQ(o.out, "Downloading firmware from: " + server.url(c.path) + "\n");
    EXPECT_EQ(o.err, "");
    expect_earlier_download_kept();
  }
}

// The most a TCP socket may buffer on this machine, by its settings.
std::size_t socket_buffer_limit(const char* setting) {
  // The setting holds three numbers: minimum, default and maximum. Only the maximum is used. A
  // missing file leaves it 0, and the 48 MiB floor then applies.
  std::ifstream in(setting);
  std::size_t low = 0, initial = 0, high = 0;
  in >> low >> initial >> high;
  return high;
}

TEST_F(Download, RefusedStatusBodyIsNotRead) {
  // Far more than both ends' socket buffers hold: sent whole only if the client read it.
  const std::size_t size = std::max<std::size_t>(
      48 << 20, 2 * (socket_buffer_limit("/proc/sys/net/ipv4/tcp_rmem") +
                     socket_buffer_limit("/proc/sys/net/ipv4/tcp_wmem")));
  std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  answer.resize(answer.size() + size, 'x');
  LoopbackServer server([&](const HttpRequest&) { return answer; });
  EXPECT_EQ(run(server.url("/big")).result, std::unexpected(std::string("Request failed with status: 404 Not Found")));
  // The answer was cut short, which shows the client dropped the connection instead of reading the
  // refused body.
  EXPECT_FALSE(server.last_answer_sent_whole());
}

TEST_F(Download, FollowsTenRedirectsAndRefusesTheEleventh) {
  // /hop/N redirects to /hop/N-1, alternating relative and absolute targets; /hop/0 answers.
  LoopbackServer* self = nullptr;
  LoopbackServer server([&](const HttpRequest& r) {
    const int n = std::stoi(r.target.substr(5));
    if (n == 0) return http_answer(200, "arrived");
    const std::string next = "/hop/" + std::to_string(n - 1);
    // Odd hops answer 301 and even hops 307. Hops divisible by 3 give an absolute target and the
    // others a relative one, so both kinds and both codes are followed.
    return http_answer(n % 2 ? 301 : 307, "", "Location: " + (n % 3 ? next : self->url(next)) + "\r\n");
  });
  self = &server;

  EXPECT_EQ(run(server.url("/hop/10")).result, CommandResult("Download complete."));
  EXPECT_EQ(read_file(firmware()), "arrived");
  // Eleven requests, /hop/10 down to /hop/0: ten redirects and the final answer.
  EXPECT_EQ(server.requests().size(), 11u);

  seed_earlier_download();
  // /hop/k sends redirect number 12 − k, so /hop/1 sends the eleventh and is named in the error.
  const Outcome o = run(server.url("/hop/11"));
  // The request that got the eleventh redirect is the one named.
  EXPECT_EQ(o.result, std::unexpected("Failed to request firmware: error following redirect for url (" +
                                      server.url("/hop/1") + ")"));
  expect_earlier_download_kept();
}

TEST_F(Download, RedirectsThatCannotBeFollowed) {
  const std::pair<std::string, std::string> cases[] = {
      // Only http and https are fetched, also after a redirect.
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"ftp://127.0.0.1/fw.bin", "ftp://127.0.0.1/fw.bin"},
      // A target that does not parse names the request that sent it.
      {"http://[bad/fw.bin", ""},
  };
  // An empty `named` means the error must name the request that got the redirect, not its target.
  for (const auto& [location, named] : cases) {
    SCOPED_TRACE(location);
    seed_earlier_download();
    LoopbackServer server([&](const HttpRequest&) { return http_answer(302, "", "Location: " + location + "\r\n"); });
    EXPECT_EQ(run(server.url("/fw")).result,
              std::unexpected("Failed to request firmware: error following redirect for url (" +
                              (named.empty() ? server.url("/fw") : named) + ")"));
    expect_earlier_download_kept();
  }
}

TEST_F(Download, UnreachableServer) {
  const std::uint16_t port = unused_port();
  seed_earlier_download();
  // The URL in the text is the normalised one.
  const Outcome o = run("HTTP://127.0.0.1:" + std::to_string(port) + "/a/../fw");
  EXPECT_EQ(o.result, std::unexpected("Failed to request firmware: error sending request for url (http://127.0.0.1:" +
                                      std::to_string(port) + "/fw)"));
  EXPECT_EQ(o.err, "");
  expect_earlier_download_kept();
}

TEST_F(Download, RedirectToAnUnreachableServerNamesThatServer) {
  const std::string target = "http://127.0.0.1:" + std::to_string(unused_port()) + "/gone";
  LoopbackServer server([&](const HttpRequest&) { return http_answer(302, "", "Location: " + target + "\r\n"); });
  // The text names the redirect target that could not be reached, not the loopback server that
  // redirected.
  EXPECT_EQ(run(server.url("/fw")).result,
            std::unexpected("Failed to request firmware: error sending request for url (" + target + ")"));
}

TEST_F(Download, TextsThatAreNoUsableUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "builder error"},
      {"127.0.0.1/firmware.bin", "builder error"},
      {"http://", "builder error"},
      {"mailto:glasses@example.com", "builder error for url (mailto:glasses@example.com)"},
      // A host:port without scheme reads as scheme "localhost" with no host.
      {"localhost:8080/fw.bin", "builder error for url (localhost:8080/fw.bin)"},
      {"ftp://127.0.0.1/fw.bin", "builder error for url (ftp://127.0.0.1/fw.bin)"},
      {"file:///tmp/fw.bin", "builder error for url (file:///tmp/fw.bin)"},
  };
  // Each case reseeds the earlier image. A rejected text must print the start line and must not
  // touch the saved download.
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    seed_earlier_download();
    const Outcome o = run(url);
    EXPECT_EQ(o.result, std::unexpected("Failed to request firmware: " + error));
    EXPECT_EQ(o.out, "Downloading firmware from: " + url + "\n");
    EXPECT_EQ(o.err, "");
    expect_earlier_download_kept();
  }
}

TEST_F(Download, TlsVerifiesCertificateAndHostName) {
  struct Case {
    const char* name;
    const char* alt_names;
    bool trust_it;
    bool succeeds;
  };
  const Case cases[] = {
      {"trusted", "IP:127.0.0.1", true, true},
      {"untrusted self-signed", "IP:127.0.0.1", false, false},
      {"trusted, other host name", "DNS:firmware.test", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_earlier_download();
    // A fresh self-signed certificate per case. In the last case it is trusted but names only
    // firmware.test, while the URL's host is 127.0.0.1.
    const TlsIdentity id = make_self_signed(c.alt_names);
    write_file(root / "ca.pem", id.cert_pem);
    LoopbackServer server([](const HttpRequest&) { return http_answer(200, "secure image"); }, id);
    DownloadOptions options;
    // Without ca_bundle the self-signed certificate has no trusted issuer, so verification fails.
    if (c.trust_it) options.ca_bundle = root / "ca.pem";
    const Outcome o = run(server.url("/fw.bin"), options);
    if (c.succeeds) {
      EXPECT_EQ(o.result, CommandResult("Download complete."));
      EXPECT_EQ(read_file(firmware()), "secure image");
    } else {
      EXPECT_EQ(o.result, std::unexpected("Failed to request firmware: error sending request for url (" +
                                          server.url("/fw.bin") + ")"));
      expect_earlier_download_kept();
    }
  }
}

TEST_F(Download, BodyCutOffKeepsTheEarlierDownload) {
  const std::pair<const char*, std::string> cases[] = {
      {"shorter than its length", http_answer(200, std::string(1000, 'b')).substr(0, 600)},
      {"chunk cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n400\r\n" +
                            std::string(100, 'b')},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nbbbb\r\n"},
      // Lengths libcurl cannot read: the body then runs to the close and is never known
      // to be complete.
      {"length of 2^64", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\nConnection: close\r\n\r\n" +
                             std::string(10, 'b')},
      {"length of 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\nConnection: close\r\n\r\n" +
                             std::string(10, 'b')},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    seed_earlier_download();
    LoopbackServer server([&](const HttpRequest&) { return answer; });
    const Outcome o = run(server.url("/cut"));
    EXPECT_EQ(o.result, std::unexpected("Failed to get bytes: request or response body error for url (" +
                                        server.url("/cut") + ")"));
    EXPECT_EQ(o.err, "");
    expect_earlier_download_kept();
  }
}

TEST_F(Download, ALengthBesideAChunkedBodyIsVoid) {
  // The chunks say where the body ends; the length must not cut or refuse it.
  LoopbackServer server([](const HttpRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                       "\r\n5\r\nimage\r\n0\r\n\r\n");
  });
  const Outcome o = run(server.url("/fw"));
  EXPECT_EQ(o.result, CommandResult("Download complete."));
  EXPECT_EQ(read_file(firmware()), "image");
}

TEST_F(Download, DirectoryAtTheFilePath) {
  LoopbackServer server([](const HttpRequest&) { return http_answer(200, "image"); });
  // A directory named firmware.bin blocks the file. The stored path is set elsewhere to show that
  // a failed call leaves it unchanged.
  fs::create_directory(firmware());
  state.firmware_path = "/earlier/firmware.bin";
  const Outcome o = run(server.url("/fw"));
  // Error 21 is EISDIR on Linux, reported here with its system text.
  EXPECT_EQ(o.result, std::unexpected(std::string("Failed to create file: Is a directory (os error 21)")));
  EXPECT_EQ(o.out, "Downloading firmware from: " + server.url("/fw") + "\n");
  EXPECT_EQ(state.firmware_path, fs::path("/earlier/firmware.bin"));
  EXPECT_TRUE(fs::is_directory(firmware()));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"firmware.bin"});
}

TEST_F(Download, FailedWriteKeepsTheEarlierCompleteFile) {
  const std::string body = random_bytes(2 << 20, 3);
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  seed_earlier_download();
  // Files of this process may not grow past 1 MiB for the call.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ would end the process once a file passes the limit. Ignoring it makes the write fail
  // with EFBIG instead.
  const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // A 1 MiB cap against a 2 MiB body makes the write fail partway.
  small.rlim_cur = 1 << 20;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const Outcome o = run(server.url("/fw"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);

  EXPECT_EQ(o.result, std::unexpected(std::string("Failed to write to file: File too large (os error 27)")));
  EXPECT_EQ(o.out, "Downloading firmware from: " + server.url("/fw") + "\n");
  expect_earlier_download_kept();
}

TEST_F(Download, ProxyFromTheEnvironmentOfEachCall) {
  // The "firmware host" 127.0.0.2 has nothing listening; only the proxy can answer.
  const std::string url = "http://127.0.0.2:" + std::to_string(unused_port("127.0.0.2")) + "/fw";
  LoopbackServer proxy([](const HttpRequest&) { return http_answer(200, "via proxy"); });
  const std::string direct_error = "Failed to request firmware: error sending request for url (" + url + ")";

  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  EXPECT_EQ(run(url).result, CommandResult("Download complete."));
  EXPECT_EQ(read_file(firmware()), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy receives the absolute URL as its request target, the form used for a plain-HTTP
  // proxy.
  EXPECT_EQ(proxy.requests()[0].target, url);

  ::setenv("no_proxy", "127.0.0.2", 1);
  EXPECT_EQ(run(url).result, std::unexpected(direct_error));
  ::unsetenv("no_proxy");
  ::unsetenv("http_proxy");
  EXPECT_EQ(run(url).result, std::unexpected(direct_error));
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(Download, OverlappingCallsLeaveOneCompleteImage) {
  const std::string a = random_bytes(4 << 20, 4), b = random_bytes(3 << 20, 5);
  LoopbackServer server([&](const HttpRequest& r) { return http_answer(200, r.target == "/a" ? a : b); });
  CommandResult ra, rb;
  // Two downloads share one state and one file. Whichever finishes last, firmware.bin holds one
  // image in full and no temporary file is left.
  std::thread other([&] { ra = download_firmware(server.url("/a"), state); });
  rb = download_firmware(server.url("/b"), state);
  other.join();
  EXPECT_EQ(ra, CommandResult("Download complete."));
  EXPECT_EQ(rb, CommandResult("Download complete."));
  const std::string saved = read_file(firmware());
  EXPECT_TRUE(saved == a || saved == b);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"firmware.bin"});
}

TEST(QuotedForm, EscapesWhatCannotStandInQuotes) {
  // The last case shows each bad byte escaped on its own: FF, a C3 lead with no continuation, and
  // the surrogate encoding ED A0 80.
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/firmware.bin", R"("/tmp/firmware.bin")"},
      {R"(C:\Temp\"x")", R"("C:\\Temp\\\"x\"")"},
      {std::string("a\tb\rc\nd\0e", 9), R"("a\tb\rc\nd\0e")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\xc2\x85 C1", R"("\u{85} C1")"},
      {"caf\xc3\xa9 \xe2\x82\xac 'single'", "\"caf\xc3\xa9 \xe2\x82\xac 'single'\""},
      {"bad \xff\xc3 \xed\xa0\x80", R"("bad \xFF\xC3 \xED\xA0\x80")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_form(text), expected);
}

TEST(ReasonPhrase, RegisteredCodesOnly) {
  const std::pair<long, const char*> known[] = {
      {100, "Continue"}, {103, "Early Hints"}, {200, "OK"}, {226, "IM Used"}, {308, "Permanent Redirect"},
      {413, "Content Too Large"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"},
      {451, "Unavailable For Legal Reasons"}, {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : known) EXPECT_EQ(registered_reason_phrase(code), phrase) << code;
  // Codes with no registered phrase, such as 418 or 599, give nullopt. The refused-status texts
  // then show `<unknown status code>`.
  for (const long code : {0L, 99L, 199L, 306L, 418L, 499L, 509L, 599L, 600L, 999L})
    EXPECT_EQ(registered_reason_phrase(code), std::nullopt) << code;
}

}  // namespace
