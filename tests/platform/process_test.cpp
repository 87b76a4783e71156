#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace quenlix::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

ProcessOutput run_ok(const std::filesystem::path& exe, const std::vector<std::string>& args,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt,
                     std::optional<std::size_t> output_limit = std::nullopt) {
  Result<ProcessOutput> r = run_process(exe, args, limit, output_limit);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : ProcessOutput{};
}

ProcessOutput sh(const std::string& script) {
  return run_ok("/bin/sh", {"-c", script});
}

TEST(RunProcess, ArgumentsReachTheChildVerbatimWithoutAShell) {
  // printf repeats its format for each argument left, so every argument lands in brackets of its
  // own and the empty one shows as [].
  const ProcessOutput r =
      run_ok("printf", {"[%s]", "a b", "$HOME", "*", "", "it's \"quoted\"", "tab\there"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[a b][$HOME][*][][it's \"quoted\"][tab\there]");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcess, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  // A signal is reported as a shell would report it: SIGTERM is 15 and gives 143, SIGKILL is 9 and
  // gives 137.
  for (const Case& c : cases) EXPECT_EQ(sh(c.script).exit_code, c.code) << c.script;
}

TEST(RunProcess, OutputsAreKeptApartAndWholeEvenWhenLarge) {
  // stderr is filled first: a reader that waited on stdout alone would never see the end.
  const ProcessOutput r =
      sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2500000 /dev/zero | tr '\\0' o; "
         "printf 'end' >&2");
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.out.size(), 2500000u);
  // 3000000 bytes of e and the 3 of "end". Both streams are far larger than a pipe holds, so
  // neither fits without being read along the way.
  ASSERT_EQ(r.err.size(), 3000003u);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), 'o'), 2500000);
  EXPECT_TRUE(r.err.ends_with("eeeend"));
}

TEST(RunProcess, RawBytesComeBackUnchanged) {
  const ProcessOutput r = sh("printf 'a\\377\\0b\\r\\n'");
  // The length is given because the text has a zero byte inside, where a plain C string would end
  // after two bytes.
  EXPECT_EQ(r.out, std::string("a\xff\0b\r\n", 6));
}

TEST(RunProcess, StandardInputIsEmpty) {
  // cat returns at once only if its input is at its end; an inherited terminal would keep it
  // waiting.
  const ProcessOutput r = sh("cat; echo done");
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, ChildGetsOnlyTheStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Below 3 it would pass for a standard descriptor and the listing could not show a leak.
  ASSERT_GE(leaked, 3);
  const ProcessOutput r = sh("ls /proc/$$/fd");
  ::close(leaked);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(RunProcess, MissingProgramFailsWithTheSystemText) {
  // One is a path and the other a bare name to be searched for in PATH; both must give the same
  // text.
  for (const char* exe : {"/nonexistent/adb", "no-such-program-quenlix"}) {
    Result<ProcessOutput> r = run_process(exe, {"devices"});
    ASSERT_FALSE(r.ok()) << exe;
    EXPECT_EQ(r.error(), "No such file or directory") << exe;
  }
}

TEST(RunProcess, NotExecutableFails) {
  test::TempDir dir;
  test::write_text(dir / "script", "#!/bin/sh\necho no\n");
  std::filesystem::permissions(dir / "script", std::filesystem::perms(0644));
  Result<ProcessOutput> r = run_process(dir / "script", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Permission denied");
}

TEST(RunProcess, TimeLimitKillsAHungChild) {
  const auto start = std::chrono::steady_clock::now();
  // The limit is far below the 30 s of sleep, and the 20 s bound further down tells a killed child
  // from one that ran to its end, with room for a slow machine.
  const ProcessOutput r = run_ok("sleep", {"30"}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Children that write without end, as a broken or hostile program might: each is ended at the
// output limit (never more than the limit held) or at the time limit counted from the start,
// however busy its pipes are.
TEST(RunProcess, EndlessOutputEndsAtTheOutputLimitOrTheTimeLimit) {
  constexpr std::size_t kLimit = 4 << 20;
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds time_limit;
    bool too_much_output;
  } cases[] = {
      {"yes", "exec yes", 60s, true},
      {"zeros on stderr", "exec cat /dev/zero >&2", 60s, true},
      {"both outputs", "yes & exec yes >&2", 60s, true},
      // A writer the output limit never stops: a line every 10 ms keeps the pipe from ever
      // being quiet for long. It ends by itself after 10 s at the soonest, far past the bound
      // below, so a time limit that is not kept shows as a run that takes that long.
      {"a steady trickle",
       "i=0; while [ $i -lt 1000 ]; do echo tick; sleep 0.01; i=$((i + 1)); done", 1000ms, false},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Result<ProcessOutput> r = run_process("/bin/sh", {"-c", c.script}, c.time_limit, kLimit);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->too_much_output, c.too_much_output) << c.name;
    EXPECT_EQ(r->timed_out, !c.too_much_output) << c.name;
    EXPECT_EQ(r->exit_code, 128 + SIGKILL) << c.name;
    EXPECT_LE(r->out.size() + r->err.size(), kLimit) << c.name;
    if (c.too_much_output) {
      EXPECT_EQ(r->out.size() + r->err.size(), kLimit) << c.name;
      EXPECT_LT(took, 10s) << c.name;
    } else {
      EXPECT_THAT(r->out, ::testing::StartsWith("tick\n")) << c.name;
      EXPECT_GE(took, c.time_limit) << c.name;
      // Slack for a loaded machine and the sanitizer builds.
      EXPECT_LT(took, c.time_limit + 3s) << c.name;
    }
  }
}

TEST(RunProcess, OutputJustUnderTheLimitIsKeptWhole) {
  const ProcessOutput r = run_ok("/bin/sh", {"-c", "head -c 999 /dev/zero; head -c 1 /dev/zero >&2"},
                                 30s, std::size_t{1000});
  EXPECT_FALSE(r.too_much_output);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 999u);
  EXPECT_EQ(r.err.size(), 1u);
}

TEST(RunProcess, TimeLimitLeavesAQuickChildAlone) {
  const ProcessOutput r = run_ok("/bin/sh", {"-c", "echo fine"}, 30000ms);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "fine\n");
}

TEST(RunProcess, ABackgroundGrandchildHoldingThePipesDoesNotHoldTheWait) {
  // Like a server that a client starts and leaves running: the client's own exit ends the run.
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe, so end of file would come only after 30 s.
  // Returning before 20 s shows that the wait ends with the shell, while the pid it had printed is
  // still collected.
  const ProcessOutput r = sh("sleep 30 & echo $!");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.exit_code, 0);
  const int grandchild = std::atoi(r.out.c_str());
  // Guards the kill below: pid 0 would signal our own process group and -1 all processes we may
  // signal.
  ASSERT_GT(grandchild, 1);
  ::kill(grandchild, SIGKILL);
}

// A child of this test that sleeps, with a command line unique to this test process.
class Sleeper {
 public:
  // The pid and the tag become the fraction of the sleep time: pid 1234 with tag 1 gives
  // "60.12341", about a minute. The tag keeps two sleepers in one test apart.
  explicit Sleeper(int tag = 1) {
    seconds_ = "60." + std::to_string(::getpid()) + std::to_string(tag);
    char* argv[] = {const_cast<char*>("sleep"), seconds_.data(), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  // Kills and reaps the child, unless wait_signal() has already reaped it.
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }
  const std::string& seconds() const { return seconds_; }
  // The signal that ended the child, waiting at most about 20 s.
  int wait_signal() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its pid may be reused, so the destructor must not signal it any
        // more.
        pid_ = -1;
        // 0 stands for a normal exit, and the -1 below for a child that is still running when the
        // time is up.
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::string seconds_;
};

TEST(ProcessQueries, SeeOurOwnChild) {
  Sleeper child;
  const std::vector<int> pids = user_process_ids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<int>(::getpid())), pids.end());
  // Right after the spawn the child may still be the forked copy of us; wait for the exec.
  std::optional<std::string> line;
  // An unset line differs from the text, so the loop runs at least once; it stops as soon as the
  // expected command line shows.
  for (int i = 0; i < 2000 && line != "sleep " + child.seconds(); ++i) {
    std::this_thread::sleep_for(10ms);
    line = process_command_line(child.pid());
  }
  EXPECT_EQ(line, "sleep " + child.seconds());
  EXPECT_EQ(process_executable_name(child.pid()), "sleep");
}

TEST(ProcessQueries, GoneProcessGivesNothing) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
  ::waitpid(pid, nullptr, 0);
  // waitpid has reaped the child, so not even a zombie entry is left to read.
  EXPECT_EQ(process_command_line(pid), std::nullopt);
  EXPECT_EQ(process_executable_name(pid), std::nullopt);
}

TEST(ProcessQueries, EndProcessesMatchingSignalsOnlyTheMatch) {
  Sleeper target(1);
  Sleeper bystander(2);
  for (Sleeper* s : {&target, &bystander}) {
    // Until the exec a sleeper carries the test's own command line, so matching too early would
    // miss it.
    for (int i = 0; i < 2000; ++i) {
      if (process_command_line(s->pid()) == "sleep " + s->seconds()) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The longer text is in neither sleeper's command line, so nothing may be counted; the bare
  // number then matches the target alone.
  EXPECT_EQ(end_processes_matching(target.seconds() + "-no-such"), 0);
  EXPECT_EQ(end_processes_matching(target.seconds()), 1);
  EXPECT_EQ(target.wait_signal(), SIGTERM);
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(::waitpid(bystander.pid(), &status, WNOHANG), 0);  // still running
}

TEST(WindowsCommandLine, QuotingRoundTripsThroughTheCRuntimeRules) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_quote_argument(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windows_command_line("powershell", {"-NoProfile", "-Command", "a \"b\""}),
            "powershell -NoProfile -Command \"a \\\"b\\\"\"");
}

}  // namespace
}  // namespace quenlix::platform
