// What shell_base gives every program: the texts of system failures and the lossy
// UTF-8 decoding.
#include <shell/base.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using shell::decode_utf8_lossy;

TEST(OsErrorText, SystemMessageThenNumber) {
  EXPECT_EQ(shell::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(shell::os_error_text(EPIPE), "Broken pipe (os error 32)");
  // A number the system has no message for still gets its text.
  EXPECT_EQ(shell::os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain ascii\r\n", "plain ascii\r\n"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      // The Unicode standard's own example: a, three subparts, b, c, two lone trails, d.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\x80", R + R},                      // overlong lead bytes never start a sequence
      {"\xE0\x80\x80", R + R + R},              // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},              // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xF5\xFF\xFE", R + R + R},
      {"\xE2\x82", R},                          // cut short at the end
      {"\xF0\x9F\x98" "A", R + "A"},            // cut short by an ASCII byte, which survives
      {"\xE2\x82\xC3\xA9", R + "\xC3\xA9"},     // cut short by a new lead byte, which starts anew
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

}  // namespace
