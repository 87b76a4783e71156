/*
 * Checks how launches of one identifier find each other, with real processes where that matters.
 * The fixture gives each test a private runtime folder, which holds the lock and the socket, and
 * launch() starts the probe program whose printed lines tell what became of it. A test reads
 * "first" before it starts another copy, since the probe prints that only once it is listening.
 * The remaining tests call the library directly for the choice of folder, a stuck copy and the
 * message format.
 */
#include "framework/single_instance.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "framework/plugins/child.h"
#include "support/temp_dir.h"

namespace quenlix::framework {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::ScopedEnv;
using test::TempDir;

constexpr auto kPatience = 30s;  // generous: a loaded machine starts processes slowly
const std::string kId = "com.quenlix.test";

// Each test gets its own runtime folder, so tests running in parallel never meet.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // Has to be declared before xdg, whose initializer reads this path; members are initialized in
  // declaration order.
  TempDir runtime;  // mkdtemp makes it 0700
  TempDir work;
  ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().string()};

  std::unique_ptr<Child> launch(std::vector<std::string> args, const std::string& cwd) {
    // The probe reports its whole argument list, so its own path and the identifier lead every
    // list expected from it.
    std::vector<std::string> argv{SINGLE_INSTANCE_PROBE, kId};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, std::vector<std::string>{}, cwd);
  }
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsAndFolderToTheFirstAndEnds) {
  auto first = launch({}, work.path().string());
  ASSERT_EQ(first->read_line(kPatience), "first");

  const std::filesystem::path elsewhere = work / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The second list holds a space, an empty argument and bytes that are not UTF-8. JSON text has
  // to be UTF-8, so those bytes are expected in their utf8_lossy() form.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--hidden"}, {"two words", "", "\xff\xfe"}}) {
    auto second = launch(args, elsewhere.string());
    EXPECT_EQ(second->read_line(kPatience), "handed-over");
    EXPECT_EQ(second->wait(kPatience), 0);

    auto line = first->wait_for_line("launch ", kPatience);
    ASSERT_TRUE(line);
    std::vector<std::string> expected{SINGLE_INSTANCE_PROBE, kId};
    for (const std::string& arg : args) expected.push_back(utf8_lossy(arg));
    // Seven is the length of "launch ". With the rest being ["a"] /w, the search finds the bracket
    // at 4, json_end is 5, and the folder starts at 6, after the space.
    const std::string rest = line->substr(7);
    const auto json_end = rest.find("] ") + 1;
    EXPECT_EQ(nlohmann::json::parse(rest.substr(0, json_end)), nlohmann::json(expected));
    EXPECT_EQ(rest.substr(json_end + 1), elsewhere.string());
  }
  // The first copy is still the one running.
  EXPECT_EQ(first->wait(0ms), std::nullopt);
}

TEST_F(SingleInstanceTest, ASocketLeftByAKilledCopyIsReplaced) {
  {
    auto killed = launch({}, work.path().string());
    ASSERT_EQ(killed->read_line(kPatience), "first");
    killed->kill(SIGKILL);
    // Child reports death by a signal as 128 plus its number, so SIGKILL (9) gives 137.
    ASSERT_EQ(killed->wait(kPatience), 128 + SIGKILL);
  }
  // SIGKILL leaves a process no chance to clean up. Without the leftover socket the rest of the
  // test would prove nothing about replacing it.
  ASSERT_TRUE(std::filesystem::exists(runtime / (kId + ".sock")));

  auto next = launch({}, work.path().string());
  ASSERT_EQ(next->read_line(kPatience), "first");
  auto later = launch({"again"}, work.path().string());
  EXPECT_EQ(later->read_line(kPatience), "handed-over");
  EXPECT_EQ(later->wait(kPatience), 0);
  EXPECT_TRUE(next->wait_for_line("launch ", kPatience));
}

TEST_F(SingleInstanceTest, ACopyThatHoldsTheLockButNeverAnswersFailsTheLaunch) {
  // This test process plays a running copy that is stuck: it has the lock, nobody listens.
  const auto lock_path = runtime / (kId + ".lock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so another open of the same file conflicts with
  // it even within this one process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The short limit replaces the default wait, so the expected failure comes quickly.
  auto claim = claim_single_instance(kId, SecondLaunch{{"x"}, "/"}, 300ms);
  ::close(fd);
  ASSERT_FALSE(claim.ok());
  EXPECT_NE(claim.error().find("Another copy"), std::string::npos);
}

TEST_F(SingleInstanceTest, TheFolderIsOneOnlyThisUserCanOpen) {
  EXPECT_EQ(*single_instance_dir(kId), runtime.path());

  // A runtime folder open to others is not used; a private folder in the temporary folder is.
  TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
  // The user id is part of the name, so users sharing one temporary folder get separate ones: user
  // 1000 gets com.quenlix.test-1000.
  const auto fallback = temp / (kId + "-" + std::to_string(::getuid()));
  EXPECT_EQ(*single_instance_dir(kId), fallback);
  struct stat st;
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Opened to others meanwhile: closed again.
  ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);
  // This call is what repairs the mode, so it has to come before the second stat.
  EXPECT_EQ(*single_instance_dir(kId), fallback);
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A symbolic link in its place is refused (someone could point it anywhere).
  std::filesystem::remove(fallback);
  // The link leads to a folder that is itself private, so the refusal is due to the link and not
  // to the target's mode.
  std::filesystem::create_directory_symlink(temp.path(), fallback);
  EXPECT_FALSE(single_instance_dir(kId).ok());
}

TEST(SecondLaunchMessage, RoundTripsAndRefusesWhatIsNotAMessage) {
  const SecondLaunch launch{{"/usr/bin/app", "--hidden", "\xc3\xa9"}, "/home/u"};
  const std::string encoded = encode_second_launch(launch);
  ASSERT_GE(encoded.size(), 4u);
  // The message starts with its length as four bytes, highest first: 00 00 01 02 means 258. The
  // casts to uint8_t keep a byte of 0x80 or more from being sign-extended. The decoder takes only
  // what follows these four bytes.
  const std::size_t length = (std::size_t(uint8_t(encoded[0])) << 24) |
                             (std::size_t(uint8_t(encoded[1])) << 16) |
                             (std::size_t(uint8_t(encoded[2])) << 8) | uint8_t(encoded[3]);
  ASSERT_EQ(length, encoded.size() - 4);
  auto decoded = decode_second_launch(encoded.substr(4));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->args, launch.args);
  EXPECT_EQ(decoded->cwd, launch.cwd);

  // In order: no text, a list instead of an object, an argument that is a number, a missing
  // folder, arguments that are not a list, and broken JSON.
  for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}",
                          "{\"args\":\"x\",\"cwd\":\"/\"}", "{not json"}) {
    EXPECT_FALSE(decode_second_launch(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quenlix::framework
