// The upload request texts, the boundary and the answer rule.
#include "upload.hpp"

#include "form_boundary_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace app_lib;

// Content-Length 205 = prefix 154 + "HELLO" 5 + suffix 46. Adding the head's 168 gives 373 bytes
// on the wire.
TEST(UploadRequest, WorkedExampleByteForByte) {
  const std::string boundary = "----WebKitFormBoundaryAbCdEfGh12345678";
  const std::string firmware = "HELLO";
  const std::string prefix = format_part_prefix(boundary);
  const std::string suffix = format_part_suffix(boundary);
  const std::string head = format_upload_head("/update", "192.168.4.1", prefix.size() + firmware.size() + suffix.size(),
                                              boundary);

  // The prefix's boundary line and the suffix carry two more dashes than the boundary in the
  // Content-Type header.
  EXPECT_EQ(head,
            "POST /update HTTP/1.1\r\n"
            "Host: 192.168.4.1\r\n"
            "Content-Length: 205\r\n"
            "Content-Type: multipart/form-data; boundary=----WebKitFormBoundaryAbCdEfGh12345678\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(prefix,
            "------WebKitFormBoundaryAbCdEfGh12345678\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"firmware.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n");
  EXPECT_EQ(suffix, "\r\n------WebKitFormBoundaryAbCdEfGh12345678--\r\n");
  EXPECT_EQ(head.size(), 168u);
  EXPECT_EQ(prefix.size(), 154u);
  EXPECT_EQ(suffix.size(), 46u);
  EXPECT_EQ(head.size() + prefix.size() + firmware.size() + suffix.size(), 373u);
}

// Any 38-character boundary gives 154 + 46 = 200, so a zero-byte image still sends a 200-byte
// body.
TEST(UploadRequest, EmptyFirmwareGivesContentLength200AndTwoEmptyLines) {
  const std::string boundary = make_form_boundary();
  const std::string prefix = format_part_prefix(boundary);
  const std::string suffix = format_part_suffix(boundary);
  EXPECT_EQ(prefix.size() + suffix.size(), 200u);
  EXPECT_NE(format_upload_head("/u", "h", 200, boundary).find("\r\nContent-Length: 200\r\n"), std::string::npos);
  // The prefix's blank line followed directly by the suffix's leading CRLF gives the two empty
  // lines.
  EXPECT_NE((prefix + suffix).find("application/octet-stream\r\n\r\n\r\n--" + boundary + "--\r\n"), std::string::npos);
}

TEST(UploadRequest, EndpointAndHostGoOutUnchanged) {
  // The endpoint is not checked or escaped, and the largest 64-bit length is printed in full.
  const std::string head = format_upload_head("upload?x=1 y", "glasses.local", 18446744073709551615u, "B");
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST upload?x=1 y HTTP/1.1");
  EXPECT_NE(head.find("\r\nHost: glasses.local\r\nContent-Length: 18446744073709551615\r\n"), std::string::npos);
  EXPECT_NE(head.find("boundary=B\r\nConnection: close\r\n\r\n"), std::string::npos);
}

// Each draw keeps only bits 31 to 26 as an index: A–Z are 0–25, a–z are 26–51 and 0–9 are 52–61.
// Three draws of 62 or 63 are dropped, so 19 draws give 16 characters.
TEST(FormBoundary, UsesTheTopSixBitsAndRedrawsIndices62And63) {
  // Low bits are noise that must not matter; 62 and 63 are skipped.
  const std::vector<std::uint32_t> indices = {62, 0, 63, 25, 26, 51, 52, 61, 62, 1, 27, 53, 2, 28, 54, 3, 29, 55, 4};
  std::size_t next = 0;
  const std::string boundary = make_form_boundary_from([&] {
    return (indices.at(next++) << 26) | 0x03FFFFFFu;
  });
  EXPECT_EQ(boundary, "----WebKitFormBoundaryAZaz09Bb1Cc2Dd3E");
  // Checks that no draw was skipped and no draw beyond the list was asked for.
  EXPECT_EQ(next, indices.size());
}

// 200 boundaries on this thread and one from another thread must all be distinct, 201 in total,
// and each must have the 38-character form.
TEST(FormBoundary, EachUploadGetsAFreshValidBoundaryOnEveryThread) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string boundary = make_form_boundary();
    EXPECT_EQ(boundary.size(), 38u);
    EXPECT_TRUE(is_form_boundary(boundary)) << boundary;
    seen.insert(boundary);
  }
  std::string from_other_thread;
  std::thread([&] { from_other_thread = make_form_boundary(); }).join();
  EXPECT_TRUE(is_form_boundary(from_other_thread)) << from_other_thread;
  seen.insert(from_other_thread);
  EXPECT_EQ(seen.size(), 201u);
}

// The check is a case-sensitive search for "200 OK" anywhere in the text, status line or body
// alike. An empty text fails.
TEST(AnswerRule, FindsTheExactSixCharactersAnywhere) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\nupload 200 OK", true},
      {"X-State: 200 OK\r\n", true},
      {"200 OK", true},
      {"HTTP/1.1 200 Ok\r\n", false},
      {"HTTP/1.1 200  OK\r\n", false},
      {"HTTP/1.1 201 OK\r\n", false},
      {"HTTP/1.1 200\r\nOK", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_ok_status(c.text), c.ok) << c.text;
}

TEST(AnswerRule, FixedTexts) {
  EXPECT_EQ(flash_success_text(), "Flash successful! The device is now rebooting.");
  // The success text is exactly 46 characters.
  EXPECT_EQ(flash_success_text().size(), 46u);
  // The OS error text is appended unchanged after a fixed prefix.
  EXPECT_EQ(map_suffix_write_error("Broken pipe (os error 32)"), "Failed to write body suffix: Broken pipe (os error 32)");
}

}  // namespace
