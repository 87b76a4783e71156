/*
 * Runs https_get against a local HTTPS server and checks what callers rely on: the body and its
 * announced length, the size limit, progress calls, certificate checks, redirects and time limits.
 * A test sets a route, takes a request from the fixture, changes the fields it is about and looks
 * at the result, which is either a response or an error text. Several of those texts are libcurl's
 * own and are compared literally, so they count as part of the behaviour. Some tests also read the
 * server's list of requests, to see what was sent or that nothing was.
 */
#include "net/https.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/https_server.h"

namespace quenlix::net {
namespace {

using test::HttpsRoute;
using test::HttpsServer;

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry over
// from one test to the next.
class Https : public ::testing::Test {
 protected:
  // Names the server's own CA file, without which the certificate check fails, and leaves the
  // other fields at their defaults.
  HttpsRequest request(const std::string& path) {
    HttpsRequest r;
    r.url = server_.url(path);
    r.ca_file = server_.ca_file();
    return r;
  }
  HttpsServer server_;
};

TEST_F(Https, GetsTheBodyAndSendsNoHeaderOfItsOwn) {
  server_.set_route("/file", HttpsRoute::text("hello\r\nworld"));
  // The route is registered without the query, yet it answers this address, and the recorded path
  // below keeps the query.
  auto response = https_get(request("/file?x=1"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello\r\nworld");
  // 5 + 2 + 5 bytes: the line break inside the body arrives unchanged and counts as two.
  EXPECT_EQ(response->content_length, 12u);

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/file?x=1");
  EXPECT_FALSE(seen[0].headers.contains("User-Agent"));
  // Without this header the server is not invited to compress, so the announced length and the
  // body's size describe the same bytes.
  EXPECT_FALSE(seen[0].headers.contains("Accept-Encoding"));
}

TEST_F(Https, ErrorStatusFailsOnlyWhenAsked) {
  struct Case {
    int status;
    bool fail_on_error_status;
    std::optional<std::string> error;  // nullopt: the status comes back with the body
  };
  // 399 marks the edge: statuses below 400 come back as a response even when failing is asked for.
  // With it off, a 404 is an ordinary response with its page as the body.
  const std::vector<Case> cases = {
      {404, true, "The requested URL returned error: 404"},
      {500, true, "The requested URL returned error: 500"},
      {404, false, std::nullopt},
      {204, true, std::nullopt},
      {399, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.fail_on_error_status ? " failing" : " passing"));
    // A 204 answer carries no body, so its route gets an empty text.
    server_.set_route("/s", HttpsRoute::text(c.status == 204 ? "" : "page", c.status));
    HttpsRequest r = request("/s");
    r.fail_on_error_status = c.fail_on_error_status;
    auto response = https_get(r);
    if (c.error) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error(), *c.error);
    } else {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->body, c.status == 204 ? "" : "page");
    }
  }
}

TEST_F(Https, BodyLongerThanTheLimitFailsWithOrWithoutItsLength) {
  struct Case {
    std::uint64_t size;
    bool content_length;
    bool fits;
  };
  const std::uint64_t limit = 200'000;  // several pieces of the transfer
  // The limit itself still fits and one byte more does not. A chunked answer announces no length,
  // so there the limit can only be applied to the bytes as they arrive.
  const std::vector<Case> cases = {{limit, true, true},
                                   {limit, false, true},
                                   {limit + 1, true, false},
                                   {limit + 1, false, false},
                                   {3 * limit, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.content_length ? " with length" : " chunked"));
    HttpsRoute route = HttpsRoute::filler(c.size);
    if (!c.content_length) route.chunked();
    server_.set_route("/big", route);
    HttpsRequest r = request("/big");
    r.body_limit = limit;
    auto response = https_get(r);
    if (c.fits) {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->body, std::string(c.size, 'a'));
    } else {
      ASSERT_FALSE(response);
      // The same text with and without an announced length, so a caller needs to know just one.
      EXPECT_EQ(response.error(), "Maximum file size exceeded");
    }
  }
}

TEST_F(Https, ChunkCallbackSeesEveryPieceAndTheAnnouncedLength) {
  const std::uint64_t size = 300'000;
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with length" : "chunked");
    HttpsRoute route = HttpsRoute::filler(size);
    if (!with_length) route.chunked();
    server_.set_route("/c", route);
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> calls;
    HttpsRequest r = request("/c");
    // n is the size of this piece, not a running total; the sum below would overshoot if it were.
    r.on_chunk = [&](std::size_t n, std::optional<std::uint64_t> total) {
      calls.emplace_back(n, total);
    };
    auto response = https_get(r);
    ASSERT_TRUE(response) << response.error();
    // A single call at the end with the whole body would be no use for showing progress.
    ASSERT_GT(calls.size(), 1u);
    std::uint64_t sum = 0;
    for (const auto& [n, total] : calls) {
      sum += n;
      // The total must be there from the first call on. For a chunked answer it is absent, not 0.
      EXPECT_EQ(total, with_length ? std::optional<std::uint64_t>(size) : std::nullopt);
    }
    EXPECT_EQ(sum, size);
    EXPECT_EQ(response->body.size(), size);
    EXPECT_EQ(response->content_length,
              with_length ? std::optional<std::uint64_t>(size) : std::nullopt);
  }
}

// Only the wanted body counts as progress: neither an error page that is read nor the answer
// that redirects.
TEST_F(Https, ChunksAreReportedOnlyForASuccessfulAnswer) {
  server_.set_route("/missing", HttpsRoute::text(std::string(5000, 'x'), 404));
  server_.set_route("/moved", HttpsRoute::redirect(302, server_.url("/there")));
  server_.set_route("/there", HttpsRoute::text("arrived"));
  struct Case {
    const char* path;
    long status;
    std::string body;
    std::uint64_t reported;
  };
  // The 404 page is read in full, 5,000 bytes, yet 0 are reported. After the redirect just the 7
  // bytes of "arrived" count.
  for (const Case& c : {Case{"/missing", 404, std::string(5000, 'x'), 0},
                        Case{"/moved", 200, "arrived", 7}}) {
    SCOPED_TRACE(c.path);
    std::uint64_t reported = 0;
    HttpsRequest r = request(c.path);
    // Otherwise the 404 would end as an error and there would be no body to compare.
    r.fail_on_error_status = false;
    r.on_chunk = [&](std::size_t n, std::optional<std::uint64_t>) { reported += n; };
    auto response = https_get(r);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(reported, c.reported);
  }
}

TEST_F(Https, ServerNotTrustedBySystemRootsIsRefused) {
  server_.set_route("/file", HttpsRoute::text("secret"));
  HttpsRequest r = request("/file");
  // Without a CA file of its own the request falls back to the system's roots, which do not know
  // this server.
  r.ca_file.reset();
  auto response = https_get(r);
  ASSERT_FALSE(response);
  // Looks for a part of the text, since the reason that libcurl adds after it depends on the TLS
  // library.
  EXPECT_NE(response.error().find("SSL certificate problem"), std::string::npos)
      << response.error();
  // The connection fails during the handshake, before a request with its path and headers is sent.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Https, OnlyHttpsAddressesAreFetched) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  // An address without a scheme is refused too, and so is an empty one; libcurl by itself would
  // guess a scheme for the former.
  const std::vector<std::string> urls = {"http://" + host + "/file", "ftp://" + host + "/file",
                                         "file:///etc/hostname", "//" + host + "/file", ""};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    HttpsRequest r = request("/file");
    r.url = url;
    auto response = https_get(r);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), not_https_text(url));
  }
  // The address may come from a download: the text quotes only its start.
  const std::string long_url = "http://" + host + "/" + std::string(300, 'p');
  HttpsRequest r = request("/file");
  r.url = long_url;
  auto response = https_get(r);
  ASSERT_FALSE(response);
  // The first 200 bytes of the address, then an ellipsis (U+2026, three bytes in UTF-8).
  EXPECT_EQ(response.error(),
            "Only https addresses can be fetched, not " + long_url.substr(0, 200) + "\xE2\x80\xA6");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Https, RedirectsAreFollowedToHttpsOnly) {
  server_.set_route("/new", HttpsRoute::text("moved here"));
  // A relative target, which is resolved against the address that was asked for and so stays on
  // https.
  server_.set_route("/old", HttpsRoute::redirect(302, "/new"));
  server_.set_route(
      "/plain",
      HttpsRoute::redirect(301, "http://127.0.0.1:" + std::to_string(server_.port()) + "/new"));
  auto moved = https_get(request("/old"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->body, "moved here");

  auto plain = https_get(request("/plain"));
  // Just the failure is checked here, not its text.
  EXPECT_FALSE(plain);
}

TEST_F(Https, StalledTransferEnds) {
  server_.set_route("/slow", HttpsRoute::text("late").stall(30));
  HttpsRequest r = request("/slow");
  // The server holds back for 30 seconds. The bound of 20 below is shorter, so passing means that
  // the stall limit ended the transfer and not the server's answer.
  r.stall_timeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  auto response = https_get(r);
  EXPECT_FALSE(response);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A body that keeps moving, however slowly, never trips the stall limit: the request's own
// time limit ends it, connection and headers included, with libcurl's text.
TEST_F(Https, TransferThatKeepsDrippingEndsAtTheTimeLimit) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    // 2,000 bytes at 0.05 seconds each make the 100 seconds, far beyond both the limit of 1.5
    // seconds and the upper bound below.
    HttpsRoute route = HttpsRoute::text(std::string(2000, 'd')).drip(0.05);  // 100 s in all
    if (chunked) route.chunked();
    server_.set_route("/drip", route);
    HttpsRequest r = request("/drip");
    r.time_limit = std::chrono::milliseconds(1500);
    std::uint64_t reported = 0;
    r.on_chunk = [&](std::size_t n, std::optional<std::uint64_t>) { reported += n; };
    const auto start = std::chrono::steady_clock::now();
    auto response = https_get(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response);
    // rfind with position 0 tests for a prefix; the rest of the text holds times and byte counts
    // that vary from run to run.
    EXPECT_EQ(response.error().rfind("Operation timed out after ", 0), 0u) << response.error();
    EXPECT_GT(reported, 0u);  // it was moving, so the stall limit alone would have let it go on
    // 100 ms below the limit, as slack for timers, yet late enough to rule out a transfer that
    // failed at once.
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::seconds(15));
  }
}

}  // namespace
}  // namespace quenlix::net
