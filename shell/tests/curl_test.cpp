// The head reading that both HTTP clients build on, through real libcurl transfers:
// which lines belong to interim answers, followed redirects and trailers.
#include <shell/curl.hpp>

#include "loopback_server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using shell::curl::HeadLine;

// Answers one connection after another on 127.0.0.1 with the next of `answers`, then
// reads what the client sends until it closes.
struct CannedServer {
  // The listening socket is open before the constructor returns, so url() can be called at once.
  // The answers are moved into the serving thread, which owns them from then on.
  explicit CannedServer(std::vector<std::string> answers) {
    const loopback::Listener listener = loopback::listen_on_loopback({.backlog = 4});
    EXPECT_GE(listener.fd, 0);
    listen_fd = listener.fd;
    port = listener.port;
    // The thread captures `this`, so the object must not move before the destructor joins it.
    // `next` lives across calls of the callback and counts connections: the first connection gets
    // the first answer, and so on.
    thread = std::thread([this, answers = std::move(answers)] {
      std::size_t next = 0;
      loopback::serve(listen_fd, [&](int fd) {
        if (next == answers.size()) return;  // more connections than answers: closed at once
        const std::string& answer = answers[next++];
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        char buffer[4096];
        // Draining until recv returns zero or an error keeps the connection open until curl closes
        // it. This way curl reads the whole canned answer instead of meeting a reset.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
      });
    });
  }
  // The shutdown must come before the join. Without it, a serve loop blocked in accept would never
  // return and the join would hang.
  ~CannedServer() {
    ::shutdown(listen_fd, SHUT_RDWR);  // wakes an accept still waiting
    thread.join();
    ::close(listen_fd);
  }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }

  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
};

// This is the state that get() hands to on_header: the easy handle, the Heads state that
// read_head_line updates, and every line paired with its classification, in arrival order.
struct Seen {
  CURL* easy = nullptr;
  shell::curl::Heads heads;
  std::vector<std::pair<HeadLine, std::string>> lines;
};

// libcurl calls this once per head line, CRLF included. Returning the full byte count is required,
// because libcurl aborts the transfer on any other value.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& seen = *static_cast<Seen*>(user);
  const std::string_view line(data, size * count);
  seen.lines.emplace_back(shell::curl::read_head_line(seen.heads, seen.easy, line), std::string(line));
  return size * count;
}

// Bodies are swallowed so that libcurl's default writer does not print them to standard output.
std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// GETs `url` with the clients' policy and returns every head line as it was read.
Seen get(const std::string& url) {
  Seen seen;
  const shell::curl::Handle easy = shell::curl::new_handle();
  EXPECT_TRUE(easy);
  // read_head_line receives the handle on every line, so it must be stored before the transfer. It
  // is used only while the transfer runs.
  seen.easy = easy.get();
  // The test relies on this policy following redirects: the expected lines include the followed
  // 302.
  EXPECT_EQ(shell::curl::set_policy(easy.get(), {}), CURLE_OK);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &seen);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &ignore_body);
  // A failing transfer is reported, but the lines read so far are still returned, so the
  // comparison shows where it stopped.
  EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OK);
  return seen;
}

class Heads : public ::testing::Test {
 protected:
  // libcurl reads these variables. A proxy set there would take the request away from the loopback
  // server.
  void SetUp() override {
    // Loopback only: no proxy from the machine.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  }
};

TEST_F(Heads, InterimAnswersAndFollowedRedirectsComeBeforeTheFinalHeadAndTrailersAfterIt) {
  // The first connection sends a 103 and then a 302 whose Location, padded with spaces, points to
  // /next. Following it opens a second connection, which gets a chunked 200. That 200 has a
  // trailer after its zero-size chunk.
  CannedServer server({
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
      "HTTP/1.1 302 Found\r\nlocation:  /next \r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
  });
  const Seen seen = get(server.url("/first"));
  // Each blank line closes a head, and its kind says which head it closed: interim for the 1xx,
  // redirect for the followed 302, final_head for the answer the transfer ends with. Lines after
  // that are trailers.
  const std::vector<std::pair<HeadLine, std::string>> expected = {
      {HeadLine::status_line, "HTTP/1.1 103 Early Hints\r\n"},
      {HeadLine::field, "Link: </style.css>\r\n"},
      {HeadLine::interim, "\r\n"},
      {HeadLine::status_line, "HTTP/1.1 302 Found\r\n"},
      {HeadLine::field, "location:  /next \r\n"},
      {HeadLine::field, "Content-Length: 0\r\n"},
      {HeadLine::field, "Connection: close\r\n"},
      {HeadLine::redirect, "\r\n"},
      {HeadLine::status_line, "HTTP/1.1 200 OK\r\n"},
      {HeadLine::field, "Transfer-Encoding: chunked\r\n"},
      {HeadLine::field, "Connection: close\r\n"},
      {HeadLine::final_head, "\r\n"},
      {HeadLine::trailer, "X-Sum: 1\r\n"},
  };
  EXPECT_EQ(seen.lines, expected);
  EXPECT_TRUE(seen.heads.final_head);
  EXPECT_EQ(seen.heads.status, 200);
}

// The Location value is only whitespace, so it has no target. The 301 is then the answer the
// transfer ends with, and its blank line closes the final head.
TEST_F(Heads, ARedirectWithoutATargetIsTheFinalAnswer) {
  CannedServer server({"HTTP/1.1 301 Moved Permanently\r\nLocation: \t\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n"});
  const Seen seen = get(server.url("/moved"));
  ASSERT_FALSE(seen.lines.empty());
  EXPECT_EQ(seen.lines.back().first, HeadLine::final_head);
  EXPECT_EQ(seen.heads.status, 301);
}

// The name is given with its colon and must match the start of the line, ignoring case. So
// "X-Content-Length" and a name without a colon give nullopt. A present but empty value gives "",
// not nullopt.
TEST(HeaderValue, MatchesTheNameIgnoringCaseAndTrimsTheValue) {
  using shell::curl::header_value;
  EXPECT_EQ(header_value("Content-LENGTH: \t42 \r\n", "content-length:"), "42");
  EXPECT_EQ(header_value("content-length:\r\n", "content-length:"), "");
  EXPECT_EQ(header_value("X-Content-Length: 42\r\n", "content-length:"), std::nullopt);
  EXPECT_EQ(header_value("Content-Length 42\r\n", "content-length:"), std::nullopt);
}

}  // namespace
