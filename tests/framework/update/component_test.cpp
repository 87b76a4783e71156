// The updater component with its requests, its installer start and its process end as
// stand-ins: what each answer of the endpoint leads to, the download's callbacks and checks,
// and what the install leaves on disk.
#include "framework/update/updater_component.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "framework/update/minisign_fixture.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quenlix::framework {
namespace {

using test::MinisignTestKey;
using test::TempDir;

const std::string kEndpoint = "https://updates.test/desktop/latest.json";
const std::string kPackageUrl = "https://updates.test/desktop/quenlix-0.2.0";
const std::string kPackage(1000, 'p');

// Answers by address, and remembers what was asked.
struct FakeWeb {
  // Keyed by the full address; an address that is not here behaves like a host that cannot be
  // resolved.
  std::map<std::string, Result<net::HttpsResponse>> answers;
  std::vector<net::HttpsRequest> requests;
  // Must be above zero, or the loop in get would not advance.
  std::size_t chunk = 100;
  // When false, the response has no content length, as with a chunked transfer.
  bool announce_length = true;

  // Records the request before looking for an answer, so failed requests are counted too. Chunks
  // are reported whatever the status is.
  Result<net::HttpsResponse> get(const net::HttpsRequest& request) {
    requests.push_back(request);
    const auto it = answers.find(request.url);
    if (it == answers.end()) return fail("Could not resolve host: " + request.url);
    if (!it->second) return it->second;
    // A copy, so the stored answer stays unchanged and can be given again.
    net::HttpsResponse response = it->second.value();
    if (announce_length) response.content_length = response.body.size();
    // The last piece may be shorter: a body of 250 bytes is reported as 100, 100 and 50. An empty
    // body or a request without a callback reports nothing.
    for (std::size_t at = 0; at < response.body.size() && request.on_chunk; at += chunk) {
      request.on_chunk(std::min(chunk, response.body.size() - at), response.content_length);
    }
    return response;
  }
};

// Leaves the content length empty; FakeWeb fills it in when it is to be announced.
net::HttpsResponse answer(long status, std::string body = {}) {
  return net::HttpsResponse{status, std::nullopt, std::move(body)};
}

// The arguments go into the JSON unescaped. Passing another platform gives a well-formed manifest
// with no entry for this one.
std::string manifest(const std::string& version, const std::string& signature,
                     const std::string& platform = "linux-x86_64") {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-01-31T12:00:00Z",)" +
         R"("platforms":{")" + platform + R"(":{"url":")" + kPackageUrl + R"(","signature":")" +
         signature + R"("}}})";
}

class UpdaterComponentTest : public ::testing::Test {
 protected:
  MinisignTestKey key;
  FakeWeb web;
  TempDir temp;
  struct Start {
    std::filesystem::path program;
    std::vector<std::string> args;
  };
  std::vector<Start> starts;
  // Success by default; a test sets an error here to make the start fail.
  Status start_result;
  std::vector<int> ends;

  // The seams capture this, so the updater must not be used after the fixture is gone. If the
  // updater cannot be made, the failure is recorded and the caller gets nullptr.
  std::shared_ptr<Updater> make(std::vector<std::string> endpoints = {kEndpoint},
                                std::string running = "0.1.1") {
    UpdaterSeams seams;
    seams.get = [this](const net::HttpsRequest& r) { return web.get(r); };
    seams.start_installer = [this](const std::filesystem::path& p,
                                   const std::vector<std::string>& a) {
      starts.push_back({p, a});
      return start_result;
    };
    seams.end_process = [this](int code) { ends.push_back(code); };
    seams.temp_root = temp.path();
    auto made = make_component_updater(
        UpdaterSettings{UpdaterConfig{std::move(endpoints), key.pubkey(), "passive"},
                        std::move(running), "quenlix-desktop"},
        std::move(seams));
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  // Builds the release by hand, so that download and install can be tested without a check before
  // them.
  Release release_for(const std::string& signature, const std::string& version = "0.2.0") {
    return Release{version, kPackageUrl, signature, std::nullopt, std::nullopt};
  }
};

TEST_F(UpdaterComponentTest, UnusableSettingsAreRefusedWhenTheUpdaterIsMade) {
  const struct {
    std::vector<std::string> endpoints;
    std::string running;
    std::string error;
  } cases[] = {
      {{}, "0.1.1", "Updater does not have any endpoints set."},
      {{"http://updates.test/latest.json"},
       "0.1.1",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{kEndpoint, "ftp://updates.test/latest.json"},
       "0.1.1",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{"https://"},
       "0.1.1",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{kEndpoint},
       "one",
       "The running version one is not a semantic version, so no update can be compared with "
       "it."},
  };
  for (const auto& c : cases) {
    // The seams are empty, so the settings must be refused before one of them is called.
    auto made = make_component_updater(
        UpdaterSettings{UpdaterConfig{c.endpoints, key.pubkey(), "passive"}, c.running, "q"},
        UpdaterSeams{});
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error(), c.error);
  }
  // The scheme is accepted in capitals as well.
  EXPECT_TRUE(make({"HTTPS://updates.test/latest.json"}));
}

// The running version is 0.1.1. By semantic versioning 0.1.2-beta.1 is above it, 0.1.1-rc.1 is
// below it, and 0.1.1+rebuilt is equal, as build metadata does not count. "v0.1.2" is reported
// without its v. The server error carries a valid manifest, to show that the status decides before
// the body.
TEST_F(UpdaterComponentTest, CheckFindsAReleaseOnlyWhenItIsNewer) {
  const struct {
    const char* name;
    Result<net::HttpsResponse> response;
    std::optional<std::string> found;  // the release's version
    std::string error;                 // when the check fails
  } cases[] = {
      {"no content", answer(204), std::nullopt, ""},
      {"newer", answer(200, manifest("0.2.0", "s")), "0.2.0", ""},
      {"newer patch", answer(200, manifest("v0.1.2", "s")), "0.1.2", ""},
      {"newer pre-release", answer(200, manifest("0.1.2-beta.1", "s")), "0.1.2-beta.1", ""},
      {"equal", answer(200, manifest("0.1.1", "s")), std::nullopt, ""},
      {"equal but for build metadata", answer(200, manifest("0.1.1+rebuilt", "s")), std::nullopt,
       ""},
      {"pre-release of the running one", answer(200, manifest("0.1.1-rc.1", "s")), std::nullopt,
       ""},
      {"older", answer(200, manifest("0.0.9", "s")), std::nullopt, ""},
      {"not found", answer(404, "<html>"), std::nullopt,
       "Could not fetch a valid release JSON from the remote"},
      {"server error", answer(500, manifest("0.2.0", "s")), std::nullopt,
       "Could not fetch a valid release JSON from the remote"},
      {"not JSON", answer(200, "<html>"), std::nullopt,
       "Could not fetch a valid release JSON from the remote"},
      {"other platforms only", answer(200, manifest("0.2.0", "s", "windows-x86_64")), std::nullopt,
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"no answer", fail("Could not connect to server"), std::nullopt,
       "Could not connect to server"},
  };
  for (const auto& c : cases) {
    // emplace does not replace an existing entry, so without this every case would get the first
    // answer.
    web.answers.clear();
    web.answers.emplace(kEndpoint, c.response);
    web.requests.clear();
    auto updater = make();
    const auto checked = updater->check();
    ASSERT_EQ(checked.ok(), c.error.empty()) << c.name;
    // One endpoint means one request: a failed check does not retry.
    ASSERT_EQ(web.requests.size(), 1u) << c.name;
    EXPECT_EQ(web.requests[0].body_limit, kMaxManifestBytes);
    if (!checked) {
      EXPECT_EQ(checked.error(), c.error) << c.name;
      // A failed check holds no value, so the comparisons below must be skipped.
      continue;
    }
    ASSERT_EQ(checked->has_value(), c.found.has_value()) << c.name;
    if (c.found) {
      EXPECT_EQ((*checked)->version, *c.found) << c.name;
      EXPECT_EQ((*checked)->url, kPackageUrl);
      EXPECT_EQ((*checked)->signature, "s");
      EXPECT_EQ((*checked)->notes, "n");
    }
  }
}

TEST_F(UpdaterComponentTest, CheckTriesTheEndpointsInTurnAndReportsTheLastFailure) {
  const std::string second = "https://mirror.test/latest.json";
  // The 503 does not end the check; the second endpoint is still asked and its release counts.
  web.answers.emplace(kEndpoint, answer(503));
  web.answers.emplace(second, answer(200, manifest("0.2.0", "s")));
  auto found = make({kEndpoint, second})->check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "0.2.0");

  // Now both fail, each with a text of its own: the first with a bad status, the second as an
  // unknown host. The expected error can only be the second's.
  web.answers.erase(second);
  // Drops the first run's requests, so the count of 2 below belongs to the second run.
  web.requests.clear();
  auto failed = make({kEndpoint, second})->check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not resolve host: " + second);
  EXPECT_EQ(web.requests.size(), 2u);
}

TEST_F(UpdaterComponentTest, DownloadReportsEachChunkAndReturnsOnlyVerifiedBytes) {
  web.answers.emplace(kPackageUrl, answer(200, kPackage));
  auto updater = make();
  for (bool announced : {true, false}) {
    // Takes effect although the updater already exists, because its get seam reads web at each
    // request.
    web.announce_length = announced;
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    int finished = 0;
    auto bytes = updater->download(
        release_for(key.sign_for(kPackage, "0.2.0")),
        [&](std::size_t n, std::optional<std::uint64_t> total) { chunks.emplace_back(n, total); },
        [&] { ++finished; });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, kPackage);
    EXPECT_EQ(finished, 1);
    // 1000 bytes in pieces of 100 make ten calls.
    ASSERT_EQ(chunks.size(), 10u);
    for (const auto& [n, total] : chunks) {
      EXPECT_EQ(n, 100u);
      EXPECT_EQ(total, announced ? std::optional<std::uint64_t>(1000) : std::nullopt);
    }
  }
  EXPECT_EQ(web.requests.back().body_limit, kMaxPackageBytes);
}

// A 304 fails like a 404, since neither brings a package, while a transport error passes through
// unchanged. In the three signature cases the transfer itself succeeds, and the bytes are still
// withheld.
TEST_F(UpdaterComponentTest, DownloadFailuresGiveNoBytes) {
  const MinisignTestKey other;
  const struct {
    const char* name;
    Result<net::HttpsResponse> response;
    std::string signature;
    std::string version;
    std::string error;
  } cases[] = {
      {"not found", answer(404, "missing"), key.sign_for(kPackage, "0.2.0"), "0.2.0",
       "Download request failed with status: 404"},
      {"not modified", answer(304), key.sign_for(kPackage, "0.2.0"), "0.2.0",
       "Download request failed with status: 304"},
      {"no answer", fail("Operation timed out"), key.sign_for(kPackage, "0.2.0"), "0.2.0",
       "Operation timed out"},
      {"bad signature", answer(200, kPackage), key.sign_for("other bytes", "0.2.0"), "0.2.0",
       "The update's signature does not match the downloaded package."},
      {"other key", answer(200, kPackage), other.sign_for(kPackage, "0.2.0"), "0.2.0",
       "The update was signed with the key " + other.id_hex() +
           ", not with this application's key " + key.id_hex() + "."},
      {"signed for another version", answer(200, kPackage), key.sign_for(kPackage, "0.1.5"),
       "0.2.0",
       "The update was signed for version 0.1.5 but the update endpoint announced version "
       "0.2.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
  };
  for (const auto& c : cases) {
    web.answers.clear();
    web.answers.emplace(kPackageUrl, c.response);
    auto bytes = make()->download(release_for(c.signature, c.version), {}, {});
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error(), c.error) << c.name;
  }
}

TEST_F(UpdaterComponentTest, InstallWritesAPrivateExecutableStartsItPassiveAndEnds) {
  auto updater = make();
  ASSERT_TRUE(updater->install(release_for(key.sign_for(kPackage, "0.2.0")), kPackage));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"--passive"});
  // Made from the application name in the settings, the release's version and "-setup".
  EXPECT_EQ(starts[0].program.filename(), "quenlix-desktop-0.2.0-setup");
  // There is one folder between the temporary root and the program, made for this install.
  EXPECT_EQ(starts[0].program.parent_path().parent_path(), temp.path());
  EXPECT_EQ(test::read_text(starts[0].program), kPackage);
  struct stat folder, file;
  ASSERT_EQ(::stat(starts[0].program.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(starts[0].program.c_str(), &file), 0);
  // The mask removes the file type bits. 0700 lets the owner alone read, replace or run the
  // installer.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0700u);
  // The application ends with code 0 once the installer has been started.
  EXPECT_EQ(ends, std::vector<int>{0});
}

// Install verifies the signature itself and does not rely on an earlier download having done so.
// The second half passes that check and fails at the start instead.
TEST_F(UpdaterComponentTest, InstallThatCannotGoAheadStartsNothingAndLeavesNothing) {
  auto updater = make();
  // Bytes that are not the signed package.
  Status refused = updater->install(release_for(key.sign_for(kPackage, "0.2.0")), "tampered");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The update's signature does not match the downloaded package.");
  EXPECT_TRUE(starts.empty());

  start_result = fail("Permission denied");
  Status failed = updater->install(release_for(key.sign_for(kPackage, "0.2.0")), kPackage);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The installer could not be started: Permission denied");
  // The one start belongs to the second attempt; the refused bytes never got that far.
  EXPECT_EQ(starts.size(), 1u);
  // After a failed start the application keeps running.
  EXPECT_TRUE(ends.empty());
  // The folder made for the installer must be gone too, not just the program in it.
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST_F(UpdaterComponentTest, TheSystemStartRunsTheInstallerDetached) {
  // The "installer" says it ran with which switches, then stays: install must not wait.
  const std::filesystem::path marker = temp / "ran";
  // The script writes to a .tmp file and renames it, so the marker is complete as soon as it
  // exists. exec keeps the process id that $$ wrote, so the id read below is that of the sleeping
  // process.
  const std::string script = "#!/bin/sh\necho \"$$ $*\" > '" + marker.string() + ".tmp'\nmv '" +
                             marker.string() + ".tmp' '" + marker.string() + "'\nexec sleep 60\n";
  // Keeps the system's own installer start, which is what this test is about; the process end is
  // replaced, or it would end the test program.
  UpdaterSeams seams = system_updater_seams();
  std::vector<int> ended;
  seams.end_process = [&](int code) { ended.push_back(code); };
  seams.temp_root = temp.path();
  auto updater = make_component_updater(
      UpdaterSettings{UpdaterConfig{{kEndpoint}, key.pubkey(), "passive"}, "0.1.1", "q"},
      std::move(seams));
  ASSERT_TRUE(updater);
  ASSERT_TRUE((*updater)->install(release_for(key.sign_for(script, "0.2.0")), script));
  // Already recorded here although the script stays for 60 seconds, which shows that install did
  // not wait for it.
  EXPECT_EQ(ended, std::vector<int>{0});

  // Waits at most 600 times 50 ms, which is 30 seconds and well within the script's sleep.
  for (int i = 0; i < 600 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string said = test::read_text(marker);
  // atoi stops at the space: "4242 --passive" gives 4242. An empty marker gives 0, which must not
  // reach kill, where 0 means the whole process group.
  const int pid = std::atoi(said.c_str());
  ASSERT_GT(pid, 0) << said;
  EXPECT_EQ(said.substr(said.find(' ') + 1), "--passive\n");
  // Signal 0 sends nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the installer is still running";
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace quenlix::framework
