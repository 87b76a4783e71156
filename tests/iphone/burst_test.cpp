// A burst of local connections to one iPhone's link, in a process whose descriptor limit is
// low. The outside world (usbmuxd, the phone app, the burst's clients) runs in a child process
// of its own, so that only the application's side counts against the limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iphone/relay.h"
#include "linker/iphones.h"
#include "platform/unique_fd.h"
#include "support/temp_dir.h"
#include "usbmux/fake_usbmuxd.h"

namespace quenlix {
namespace {

using platform::TcpStream;
using platform::UniqueFd;

constexpr rlim_t kLimit = 256;
constexpr int kBurst = 120;  // under the listener's queue of 128, so every connect is taken

// Whether the phone app's greeting comes through a connection to the link at `port`.
std::string try_link(std::uint16_t port, std::chrono::milliseconds wait) {
  auto stream = platform::tcp_connect("127.0.0.1", port, std::chrono::seconds(5));
  if (!stream) return "refused";
  (void)stream->set_read_timeout(wait);
  char buffer[5];
  return stream->read_exact(buffer, 5) ? std::string(buffer, 5) : "closed";
}

// The child's side: answers one command line at a time until "quit" or the pipe ends.
void run_world(int commands, int replies) {
  testing::PhoneServer phone([](TcpStream& s) {
    if (!s.write_all("hello", 5)) return;
    (void)testing::read_all(s);  // held until the client leaves
  });
  testing::FakeUsbmuxd fake;
  fake.set_devices(testing::device_xml(7, "AAA") + testing::device_xml(9, "BBB"));
  fake.route(7, phone.port());
  fake.route(9, phone.port());
  std::vector<TcpStream> held;
  auto reply = [&](const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(replies, out.data(), out.size());
  };
  reply(fake.address());
  std::string pending;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(commands, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string verb;
      int port = 0, count = 0;
      line >> verb >> port >> count;
      if (verb == "quit") return;
      if (verb == "end") {
        held.clear();
        reply("ended");
      } else if (verb == "one") {
        reply(try_link(static_cast<std::uint16_t>(port), std::chrono::seconds(5)));
      } else if (verb == "burst") {
        // All connect and stay open; the listener takes them from its queue meanwhile.
        for (int i = 0; i < count; ++i) {
          auto s = platform::tcp_connect("127.0.0.1", static_cast<std::uint16_t>(port),
                                         std::chrono::seconds(5));
          if (s) held.push_back(std::move(*s));
        }
        reply(std::to_string(held.size()));
      } else if (verb == "count") {
        // Each is read: relayed ones greet, the others were closed; none is left waiting.
        int greeted = 0, closed = 0, waiting = 0;
        for (TcpStream& s : held) {
          (void)s.set_read_timeout(std::chrono::seconds(5));
          char hello[5];
          const Status read = s.read_exact(hello, 5);
          (read ? greeted : read.error() == "the read timed out" ? waiting : closed) += 1;
        }
        reply(std::to_string(greeted) + " " + std::to_string(closed) + " " +
              std::to_string(waiting));
      }
    }
  }
}

class World {
 public:
  World() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      run_world(down[0], up[1]);
      std::_Exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    commands_ = UniqueFd(down[1]);
    replies_ = UniqueFd(up[0]);
    address_ = read_line();
  }
  ~World() {
    send("quit");
    commands_.reset();
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  const std::string& address() const { return address_; }

  void send(const std::string& line) {
    const std::string out = line + "\n";
    if (commands_.is_open()) (void)!::write(commands_.get(), out.data(), out.size());
  }
  // The next reply line, or "" after a minute without one.
  std::string read_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{replies_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(replies_.get(), &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  std::string ask(const std::string& line) {
    send(line);
    return read_line();
  }

 private:
  pid_t pid_ = -1;
  UniqueFd commands_, replies_;
  std::string address_;
};

class IphoneBurst : public ::testing::Test {
 protected:
  // Forked once, before any test of this process has started a thread: a child forked from
  // a threaded process may only make async-signal-safe calls, and the world starts threads.
  static void SetUpTestSuite() { world_ = std::make_unique<World>(); }
  static void TearDownTestSuite() { world_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(world.address().empty()) << "the world did not start";
    // A case that failed half-way leaves no burst held for the next.
    ASSERT_EQ(world.ask("end"), "ended");
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_cur < kLimit) GTEST_SKIP() << "the limit is already below " << kLimit;
    rlimit lowered = before;
    lowered.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    shared = Shared::create(dir.path());
  }
  void TearDown() override {
    context.iphone_links.clear();
    // Leaves time for the listeners to close before the limit goes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::setrlimit(RLIMIT_NOFILE, &before);
  }

  IphoneStep pass() {
    return link_iphones(*shared, context, dir.path() / "phones.json",
                        [this](std::uint16_t port) -> Result<platform::TcpListener> {
                          auto listener = platform::TcpListener::bind_loopback(0);
                          if (listener) ports[port] = listener->port();
                          return listener;
                        });
  }
  void expect_both_linked(const IphoneStep& step) {
    EXPECT_EQ(step.state, "ready");
    ASSERT_EQ(step.rows.size(), 2u);
    for (const Phone& row : step.rows) {
      EXPECT_EQ(row.state, "linked") << row.serial;
      EXPECT_FALSE(row.message.has_value()) << row.serial << ": " << *row.message;
    }
  }
  // Asks until the link greets (the burst's relays end a moment after their clients).
  std::string link_answer(std::uint16_t link_port) {
    std::string answer;
    for (int i = 0; i < 50 && answer != "hello"; ++i) {
      answer = world.ask("one " + std::to_string(ports.at(link_port)));
      if (answer != "hello") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answer;
  }

  static inline std::unique_ptr<World> world_;
  World& world = *world_;
  test::ScopedEnv usbmuxd{"USBMUXD_SOCKET_ADDRESS", world.address()};
  test::TempDir dir;
  rlimit before{};
  std::unique_ptr<Shared> shared;
  LinkContext context;
  std::map<std::uint16_t, std::uint16_t> ports;
};

TEST_F(IphoneBurst, CostsOnlyTheConnectionsPastTheLimitNotTheLinks) {
  expect_both_linked(pass());
  EXPECT_EQ(world.ask("burst " + std::to_string(ports.at(8555)) + " " + std::to_string(kBurst)),
            std::to_string(kBurst));
  const std::string counts = world.ask("count");
  int greeted = -1, closed = -1, waiting = -1;
  std::istringstream(counts) >> greeted >> closed >> waiting;
  EXPECT_EQ(greeted + closed, kBurst) << counts;
  EXPECT_GT(greeted, 0) << counts;
  EXPECT_GT(closed, 0) << counts;
  EXPECT_EQ(waiting, 0) << counts;

  // With the burst's relays still open: the pass reaches usbmuxd and both phone apps, and
  // the other phone's link relays a new connection.
  expect_both_linked(pass());
  EXPECT_EQ(world.ask("one " + std::to_string(ports.at(8565))), "hello");
  EXPECT_EQ(world.ask("end"), "ended");
  EXPECT_EQ(link_answer(8555), "hello");
  expect_both_linked(pass());
  const std::vector<std::string> lines = shared->logger.recent();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Apple's USB service"), std::string::npos) << line;
    EXPECT_EQ(line.find("unplugged"), std::string::npos) << line;
  }
}

TEST_F(IphoneBurst, AListenerOutOfDescriptorsWaitsWithoutSpinningAndServesLater) {
  expect_both_linked(pass());
  // Every descriptor taken: the listener's accept fails until some are given back.
  std::vector<UniqueFd> hog;
  for (;;) {
    UniqueFd fd(::dup(0));
    if (!fd.is_open()) break;
    hog.push_back(std::move(fd));
  }
  ASSERT_GT(hog.size(), 0u);
  world.send("one " + std::to_string(ports.at(8555)));
  rusage start{};
  ::getrusage(RUSAGE_SELF, &start);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  rusage end{};
  ::getrusage(RUSAGE_SELF, &end);
  const auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000L + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpu_us(end) - cpu_us(start), 200'000L);
  hog.clear();
  // The waiting connection is taken and relayed once descriptors are free.
  EXPECT_EQ(world.read_line(), "hello");
  expect_both_linked(pass());
}

}  // namespace
}  // namespace quenlix
