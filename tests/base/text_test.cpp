/*
 * Checks the text helpers and the digest functions against fixed inputs and exact expected
 * outputs, mostly at their edges: malformed UTF-8, missing or doubled line breaks, repeated byte
 * order marks and Base64 padding.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/digest.h"

namespace quenlix {
namespace {

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

// A sequence cut short counts as one error, so E2 82 gives one replacement. Bytes that can't begin
// or continue a valid sequence count singly, so the surrogate ED A0 80 gives three.
TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"valid text stays", "Pixel 7 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB1", "Pixel 7 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB1"},
      {"lone continuation byte", "a\x80" "b", "a" + r + "b"},
      {"truncated three-byte sequence", "a\xE2\x82", "a" + r},
      {"truncated then ascii", "\xE2\x82" "x", r + "x"},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"invalid lead bytes", "\xFF\xFE", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
    EXPECT_TRUE(is_utf8(utf8_lossy(c.in))) << c.name;
    // Ties the two functions together: text is valid exactly when the lossy conversion leaves it
    // unchanged.
    EXPECT_EQ(is_utf8(c.in), c.in == c.out) << c.name;
  }
}

TEST(SplitLines, HandlesCrLfAndAMissingOrExtraLastBreak) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\nb"), (V{"a", "b"}));
  // Only the final break is dropped, so the second one at the end still yields an empty line.
  EXPECT_EQ(split_lines("a\n\nb\n\n"), (V{"a", "", "b", ""}));
  EXPECT_EQ(split_lines(""), V{});
}

TEST(Trim, AndBoms) {
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(trim(" \r\n"), "");
  EXPECT_EQ(skip_boms("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(skip_boms("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
}

TEST(Digest, Sha256Base64KnownValues) {
  EXPECT_EQ(base64_sha256(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(base64_sha256("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  // The explicit length keeps the leading NUL, which would otherwise end the literal.
  EXPECT_EQ(base64(std::string("\0\xff", 2)), "AP8=");
}

}  // namespace
}  // namespace quenlix
