/*
 * Holds the text helpers and the base64, SHA-1 and SHA-256 helpers to fixed pairs of input and
 * expected output. The tests share no state, so they can run in any order. Where a test loops over
 * a table, its checks do not stop at a mismatch, and the message names the row or its size.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"

namespace quenlix {
namespace {

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // A cut-off but so far valid start such as E2 82 yields one replacement. Bytes that cannot begin
  // or continue a character count singly: ED may not be followed by A0, so the surrogate's three
  // bytes yield three. Literals are split as in "a\x80" "b" because the hex escape would otherwise
  // take in the b.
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
    // Ties both functions together: a text is valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(is_utf8(c.in), c.in == c.out) << c.name;
  }
}

TEST(SplitLines, HandlesCrLfAndAMissingOrExtraLastBreak) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\nb"), (V{"a", "b"}));
  // Four breaks give four lines; the last break ends a line and does not begin another.
  EXPECT_EQ(split_lines("a\n\nb\n\n"), (V{"a", "", "b", ""}));
  EXPECT_EQ(split_lines(""), V{});
}

TEST(Trim, AndBoms) {
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(trim(" \r\n"), "");
  EXPECT_EQ(skip_boms("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");
  // Only leading marks are skipped; one at the end is content.
  EXPECT_EQ(skip_boms("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
}

TEST(EscapeControls, EveryControlCharacterIsWrittenOutAndNothingElseChanges) {
  // In C2 7F the C2 lacks its continuation byte, so 7F still counts as DEL and is escaped while C2
  // stays. The C0 row passes its length of 8 because its text begins with a NUL.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text and valid UTF-8 stay", "Pixel 7 \xC3\xA9\xE2\x82\xAC \\ C:\\adb",
       "Pixel 7 \xC3\xA9\xE2\x82\xAC \\ C:\\adb"},
      {"line breaks and tab", "a\r\nb\tc\n", "a\\r\\nb\\tc\\n"},
      {"other C0 and DEL", std::string("\0\x01\x1B[31m\x7F", 8), "\\x00\\x01\\x1B[31m\\x7F"},
      {"C1 next line and CSI", "a\xC2\x85" "b\xC2\x9B" "c", "a\\u0085b\\u009Bc"},
      {"just past C1 stays", "\xC2\xA0\xC2\x7F", "\xC2\xA0\xC2\\x7F"},
      {"invalid UTF-8 stays", "\xFF\xC2", "\xFF\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.name;
}

TEST(Clip, KeepsAtMostTheLimitInWholeCharactersThenAnEllipsis) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string e_acute = "\xC3\xA9";
  // The limit leaves out the ellipsis: three two-byte characters clipped to 2 keep four bytes, and
  // the ellipsis follows.
  const struct {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"short", "abc", 5, "abc"},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"one over", "abcdef", 5, "abcde" + ellipsis},
      {"counts characters, not bytes", e_acute + e_acute + e_acute, 2, e_acute + e_acute + ellipsis},
      {"an invalid byte is one", "\xFF\xFF\xFF", 2, "\xFF\xFF" + ellipsis},
      {"empty", "", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.limit), c.out) << c.name;
  // Checks the default limit, which has to be below 5000 for the ellipsis to appear.
  EXPECT_EQ(clip(std::string(5000, 'x')), std::string(kQuoteLimit, 'x') + ellipsis);
}

TEST(Digest, Sha256Base64KnownValues) {
  EXPECT_EQ(base64_sha256(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(base64_sha256("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  // Two bytes, 00 and FF, split into the 6-bit values 0, 15 and 60: A, P and 8, plus one padding
  // sign.
  EXPECT_EQ(base64(std::string("\0\xff", 2)), "AP8=");
}

TEST(Digest, Sha1KnownValuesAroundTheBlockEdges) {
  // Padding adds at least 9 bytes, so 55 bytes just fill one 64-byte block, while 64 bytes need a
  // second block for padding alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 56 bytes: the length no longer fits the first block of padding.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [bytes, digest] : cases) {
    EXPECT_EQ(sha1_hex(bytes), digest) << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace quenlix
