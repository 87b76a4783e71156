/*
 * Feeds JSON texts to `parse_manifest` for a fixed platform key, so the results do not depend on
 * the machine running the tests. One table holds manifests that must yield a release and is
 * checked field by field; the other holds manifests that must fail and is checked against the
 * exact error text. Platform keys and optional fields have short tests of their own.
 */
#include "framework/update/update_manifest.h"

#include <gtest/gtest.h>

namespace quenlix::framework {
namespace {

// Expected when a `platforms` object is present but has no entry for the requested key. It is kept
// apart from `kInvalidManifestText`, which covers manifests that are malformed or incomplete.
const std::string kPlatformText =
    "the platform `linux-x86_64` was not found in the response `platforms` object";

TEST(UpdateManifest, PlatformKeys) {
  EXPECT_EQ(platform_key("linux", "x86_64"), "linux-x86_64");
  EXPECT_EQ(platform_key("windows", "x86_64"), "windows-x86_64");
#if defined(__linux__) && defined(__x86_64__)
  // The result depends on the build target, so it is only compared where the expected key is
  // known.
  EXPECT_EQ(current_platform_key(), "linux-x86_64");
#endif
}

TEST(UpdateManifest, ThePlatformEntryOrTheTopLevelGivesThePackage) {
  const struct {
    const char* name;
    std::string body;
    std::string url, signature;
  } cases[] = {
      {"platform entry",
       R"({"version":"v0.2.0","notes":"Fixes","pub_date":"2026-01-31T12:00:00Z","platforms":{
          "windows-x86_64":{"url":"https://h/w.exe","signature":"W"},
          "linux-x86_64":{"url":"https://h/l","signature":"L"}}})",
       "https://h/l", "L"},
      {"top level", R"({"version":"0.2.0","url":"https://h/p","signature":"S","notes":"Fixes",
          "pub_date":"2026-01-31T12:00:00Z"})",
       "https://h/p", "S"},
      {"platforms win over the top level",
       R"({"version":"0.2.0","url":"https://h/top","signature":"T","notes":"Fixes",
          "pub_date":"2026-01-31T12:00:00Z",
          "platforms":{"linux-x86_64":{"url":"https://h/l","signature":"L"}}})",
       "https://h/l", "L"},
  };
  for (const auto& c : cases) {
    const auto release = parse_manifest(c.body, "linux-x86_64");
    // A failed ASSERT leaves the test at once, which keeps the dereferences below from touching a
    // result without a value. The error is only read when the check fails.
    ASSERT_TRUE(release) << c.name << ": " << release.error();
    // The first row announces `v0.2.0`, so this also shows that the leading "v" is dropped.
    EXPECT_EQ(release->version, "0.2.0") << c.name;
    EXPECT_EQ(release->url, c.url) << c.name;
    EXPECT_EQ(release->signature, c.signature) << c.name;
    EXPECT_EQ(release->notes, "Fixes") << c.name;
    EXPECT_EQ(release->pub_date, "2026-01-31T12:00:00Z") << c.name;
  }
}

TEST(UpdateManifest, OptionalTextsThatAreNoTextsAreLeftOut) {
  // A null and a number stand in for the two texts; neither makes the manifest unusable, unlike a
  // wrong type in `version`, `url` or `signature`.
  const auto release = parse_manifest(
      R"({"version":"0.2.0","url":"u","signature":"s","notes":null,"pub_date":7})", "linux-x86_64");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->notes, std::nullopt);
  EXPECT_EQ(release->pub_date, std::nullopt);
}

TEST(UpdateManifest, UnusableManifestsAreRefusedWithTheirText) {
  // The last row has a usable top-level `url` and `signature` and is still refused: once
  // `platforms` exists, a missing entry does not fall back to the top level. The `\xff` row uses
  // an ordinary literal because a raw string would keep the escape as text instead of producing a
  // byte that is invalid in UTF-8.
  const struct {
    std::string body, error;
  } cases[] = {
      {"", std::string(kInvalidManifestText)},
      {"not json", std::string(kInvalidManifestText)},
      {R"(["0.2.0"])", std::string(kInvalidManifestText)},
      {R"({"url":"u","signature":"s"})", std::string(kInvalidManifestText)},
      {R"({"version":2,"url":"u","signature":"s"})", std::string(kInvalidManifestText)},
      {R"({"version":"0.2","url":"u","signature":"s"})", std::string(kInvalidManifestText)},
      {R"({"version":"0.2.0","signature":"s"})", std::string(kInvalidManifestText)},
      {R"({"version":"0.2.0","url":"u","signature":null})", std::string(kInvalidManifestText)},
      {R"({"version":"0.2.0","platforms":[]})", std::string(kInvalidManifestText)},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":"u"}})",
       std::string(kInvalidManifestText)},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       std::string(kInvalidManifestText)},
      {"{\"version\":\"0.2.0\",\"url\":\"\xff\",\"signature\":\"s\"}",
       std::string(kInvalidManifestText)},
      {R"({"version":"0.2.0","url":"u","signature":"s"} trailing)",
       std::string(kInvalidManifestText)},
      {R"({"version":"0.2.0","platforms":{}})", kPlatformText},
      {R"({"version":"0.2.0","url":"u","signature":"s",
          "platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       kPlatformText},
  };
  for (const auto& c : cases) {
    const auto release = parse_manifest(c.body, "linux-x86_64");
    ASSERT_FALSE(release) << c.body;
    EXPECT_EQ(release.error(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace quenlix::framework
