// The updater component against a local HTTPS server: what the endpoint's answers lead to and
// the download's chunks, checks and failures, over real requests.
#include <gtest/gtest.h>

#include "framework/update/minisign_fixture.h"
#include "framework/update/updater_component.h"
#include "support/https_server.h"

namespace quenlix::framework {
namespace {

using test::HttpsRoute;
using test::HttpsServer;
using test::MinisignTestKey;

// Exercises the updater's check and download with the real HTTPS client against a server run by
// the test. The fixture holds the server, a signing key and a package; make builds an updater that
// trusts this server's certificate, and announce publishes a manifest pointing at the package
// route. A test sets its routes first, then calls check, and hands the release it gets to
// download. Routes are read per request, so a test can swap one between two calls on the same
// updater.
const std::string kMismatchText =
    "The update was signed for version 0.1.9 but the update endpoint announced version 0.2.0. "
    "The endpoint response may have been tampered with to force installing a different "
    "release.";

// Stops at the first line that reaches 300000 bytes, so the size is a little over that. It is
// large enough to arrive in several chunks, and the numbered lines make a lost or swapped chunk
// change the content.
std::string package_bytes() {
  std::string bytes;
  for (int i = 0; bytes.size() < 300000; ++i) bytes += "installer line " + std::to_string(i) + "\n";
  return bytes;
}

// GoogleTest builds a new fixture for each test, so routes and keys do not carry over.
class UpdaterOverHttps : public ::testing::Test {
 protected:
  HttpsServer server;
  MinisignTestKey key;
  const std::string package = package_bytes();

  std::shared_ptr<Updater> make(UpdaterTimeLimits limits = {}) {
    UpdaterSeams seams = system_updater_seams();
    // Changes a copy of the request and sets only the CA file; limits and callbacks pass through
    // as the updater set them. The path is captured by value, so the lambda does not refer to the
    // server.
    seams.get = [ca = server.ca_file()](const net::HttpsRequest& request) {
      net::HttpsRequest trusted = request;
      trusted.ca_file = ca;
      return net::https_get(trusted);
    };
    // These tests never install, so a call here is a failure in itself.
    seams.end_process = [](int) { ADD_FAILURE() << "the process would end"; };
    auto made = make_component_updater(
        UpdaterSettings{
            UpdaterConfig{{server.url("/desktop/latest.json")}, key.pubkey(), "passive"}, "0.1.1",
            "quenlix-desktop", limits},
        std::move(seams));
    EXPECT_TRUE(made) << made.error();
    return *made;
  }

  // Version and signature are pasted in unescaped, so they must not contain quotes, backslashes or
  // line breaks.
  void announce(const std::string& version, const std::string& signature) {
    server.set_route(
        "/desktop/latest.json",
        HttpsRoute::text(R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" +
                         server.url("/desktop/package") + R"(","signature":")" + signature +
                         R"("}}})"));
  }
};

// These manifests have url and signature at the top level, whereas announce puts them under
// platforms; the "newer" case shows that the flat form is accepted too.
TEST_F(UpdaterOverHttps, TheEndpointsAnswersDecideWhetherThereIsARelease) {
  const struct {
    const char* name;
    HttpsRoute route;
    // Empty together with an empty error means that the check succeeds and finds nothing to
    // install.
    std::optional<std::string> found;
    std::string error;
  } cases[] = {
      {"no content", HttpsRoute::text("", 204), std::nullopt, ""},
      {"newer", HttpsRoute::text(R"({"version":"0.2.0","url":"u","signature":"s"})"), "0.2.0", ""},
      {"equal", HttpsRoute::text(R"({"version":"0.1.1","url":"u","signature":"s"})"), std::nullopt,
       ""},
      {"older", HttpsRoute::text(R"({"version":"0.1.0","url":"u","signature":"s"})"), std::nullopt,
       ""},
      {"not found", HttpsRoute::text("{}", 404), std::nullopt,
       "Could not fetch a valid release JSON from the remote"},
      {"chunked nonsense", HttpsRoute::text("<html>").chunked(), std::nullopt,
       "Could not fetch a valid release JSON from the remote"},
  };
  // One updater serves all cases, so a failed check must not spoil the next one.
  auto updater = make();
  for (const auto& c : cases) {
    server.set_route("/desktop/latest.json", c.route);
    const auto checked = updater->check();
    ASSERT_EQ(checked.ok(), c.error.empty()) << c.name << ": " << checked.error();
    if (!checked) {
      EXPECT_EQ(checked.error(), c.error) << c.name;
    } else {
      ASSERT_EQ(checked->has_value(), c.found.has_value()) << c.name;
      if (c.found) {
        EXPECT_EQ((*checked)->version, *c.found) << c.name;
      }
    }
  }
}

TEST_F(UpdaterOverHttps, ADownloadReportsItsChunksWithAndWithoutAnAnnouncedLength) {
  for (bool chunked : {false, true}) {
    HttpsRoute route = HttpsRoute::text(package);
    // A chunked answer carries no Content-Length, so the callback must get no total.
    if (chunked) route.chunked();
    server.set_route("/desktop/package", route);
    announce("0.2.0", key.sign_for(package, "0.2.0"));
    auto updater = make();
    const auto release = updater->check();
    ASSERT_TRUE(release && *release) << (release ? "none" : release.error());

    std::uint64_t received = 0;
    std::size_t chunks = 0;
    bool announced_right = true;
    int finished = 0;
    auto bytes = updater->download(
        **release,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          received += n;
          ++chunks;
          // Folded over the chunks, so a single wrong total is enough to fail. With a length, a
          // missing total compares unequal to the size and fails as well.
          announced_right &= chunked ? !total : total == package.size();
        },
        [&] { ++finished; });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, package);
    EXPECT_EQ(received, package.size());
    // More than one call shows that progress is reported during the transfer and not once at the
    // end.
    EXPECT_GT(chunks, 1u);
    EXPECT_TRUE(announced_right) << (chunked ? "chunked" : "with length");
    EXPECT_EQ(finished, 1);
  }
}

// Each case has one thing wrong and the rest right, so the expected text can come from that cause
// alone.
TEST_F(UpdaterOverHttps, APackageThatIsNotTheSignedOneIsRefused) {
  const MinisignTestKey other;
  const struct {
    const char* name;
    HttpsRoute route;
    std::string signature;
    std::string error;
  } cases[] = {
      {"missing package", HttpsRoute::text("gone", 404), key.sign_for(package, "0.2.0"),
       "Download request failed with status: 404"},
      {"other bytes", HttpsRoute::text(package + "x"), key.sign_for(package, "0.2.0"),
       "The update's signature does not match the downloaded package."},
      {"another key", HttpsRoute::text(package), other.sign_for(package, "0.2.0"),
       "The update was signed with the key " + other.id_hex() +
           ", not with this application's key " + key.id_hex() + "."},
      {"signed for an older version", HttpsRoute::text(package), key.sign_for(package, "0.1.9"),
       kMismatchText},
  };
  auto updater = make();
  for (const auto& c : cases) {
    server.set_route("/desktop/package", c.route);
    announce("0.2.0", c.signature);
    const auto release = updater->check();
    // The check succeeds even with a wrong signature, because the signature is judged only once
    // the package is there.
    ASSERT_TRUE(release && *release) << c.name;
    auto bytes = updater->download(**release, {}, {});
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error(), c.error) << c.name;
  }
}

// A server that keeps either answer moving a byte at a time is cut off by that request's own
// limit; the check then fails with the client's text, as any failed request does.
TEST_F(UpdaterOverHttps, ADrippingAnswerEndsAtItsRequestsTimeLimit) {
  const auto limit = std::chrono::milliseconds(1500);
  const auto slow = HttpsRoute::text(package).drip(0.05);
  for (bool manifest : {true, false}) {
    SCOPED_TRACE(manifest ? "manifest" : "package");
    announce("0.2.0", key.sign_for(package, "0.2.0"));
    server.set_route("/desktop/package", HttpsRoute::text(package));
    // The other request has all the time in the world: only the dripping one's limit counts.
    auto updater = make(manifest ? UpdaterTimeLimits{limit, std::chrono::hours(1)}
                                 : UpdaterTimeLimits{std::chrono::hours(1), limit});
    // Runs against quick routes, since the download needs a release first. The slow route goes in
    // afterwards, so just the request under test drips.
    const auto release = updater->check();
    ASSERT_TRUE(release && *release) << (release ? "none" : release.error());
    if (manifest) {
      server.set_route("/desktop/latest.json", slow);
    } else {
      server.set_route("/desktop/package", slow);
    }
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (manifest) {
      const auto checked = updater->check();
      ASSERT_FALSE(checked);
      error = checked.error();
    } else {
      const auto bytes = updater->download(**release, {}, {});
      ASSERT_FALSE(bytes);
      error = bytes.error();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Compares the beginning only, because the elapsed time that follows varies.
    EXPECT_EQ(error.rfind("Operation timed out after ", 0), 0u) << error;
    // Ten times the limit leaves room for a slow machine, yet is far below the other request's
    // hour, so using the wrong limit would show.
    EXPECT_LT(took, std::chrono::seconds(15));
  }
}

}  // namespace
}  // namespace quenlix::framework
