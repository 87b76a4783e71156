/*
 * Covers `parse_semver` and `compare_semver`. Accepted texts are compared with their canonical
 * form, and refused ones only need to yield no value. Order is checked over every pair of an
 * ascending list, and build metadata separately as having no influence on it.
 */
#include "framework/update/update_version.h"

#include <gtest/gtest.h>

namespace quenlix::framework {
namespace {

TEST(SemVer, ValidTextsParseToTheirCanonicalForm) {
  // The last row is 2^64 - 1, the largest value an unsigned 64-bit number holds; the refusal table
  // has the next higher one.
  const struct {
    std::string text, canonical;
  } cases[] = {
      {"0.1.1", "0.1.1"},
      {"v1.2.3", "1.2.3"},  // a release tag's "v" is dropped
      {"1.0.0-alpha.1", "1.0.0-alpha.1"},
      {"1.0.0-0.3.7", "1.0.0-0.3.7"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
      {"1.0.0+20130313144700", "1.0.0+20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta+exp.sha.5114f85"},
      {"1.0.0+001", "1.0.0+001"},  // build metadata may have leading zeros
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
  };
  for (const auto& c : cases) {
    const auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->text(), c.canonical) << c.text;
  }
}

TEST(SemVer, MalformedTextsAreRefused) {
  // Leading zeros are refused in numeric pre-release parts (`-01`), though build metadata may have
  // them. The explicit length 6 keeps the NUL byte in the text, which a plain literal would lose.
  // The 300 letters would be a valid identifier, so that row is refused for its length.
  const std::string cases[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-01",
      "1.2.3-a..b",
      "1.2.3+a..b",
      "1.2.3-a_b",
      "-1.2.3",
      "1.-2.3",
      "V1.2.3",
      "vv1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1.2.3\n",
      "1..3",
      "a.b.c",
      "18446744073709551616.0.0",
      "1.2.3-\xc3\xbc",
      std::string("1.2.3\0", 6),
      "1.0.0-" + std::string(300, 'a'),
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_semver(text)) << text;
}

TEST(SemVer, PrecedenceFollowsTheRulesForReleasesAndPreReleases) {
  // Each one sorts strictly below every later one.
  const std::string ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.9.0",       "1.10.0",        "2.0.0-0",
      "2.0.0-9",     "2.0.0-10",      "2.0.0-99999999999999999999",
      "2.0.0-A",     "2.0.0-a",       "2.0.0",
      "10.0.0",
  };
  const std::size_t n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto a = parse_semver(ascending[i]);
      const auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      // The indexes give the expected order: for i = 0 and j = 1 it is less, swapped it is
      // greater, and equal on the diagonal.
      EXPECT_TRUE(compare_semver(*a, *b) == (i <=> j)) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(SemVer, BuildMetadataTakesNoPartInTheOrder) {
  const std::pair<std::string, std::string> same[] = {
      {"1.0.0+a", "1.0.0+b"}, {"1.0.0-rc.1+x", "1.0.0-rc.1"}, {"v1.0.0", "1.0.0"}};
  for (const auto& [a, b] : same) {
    EXPECT_TRUE(compare_semver(*parse_semver(a), *parse_semver(b)) == 0) << a << " " << b;
  }
}

}  // namespace
}  // namespace quenlix::framework
