// Measures the iPhone relay against iproxy and socat, all through the same fake usbmuxd and
// the same phone stand-in: download throughput (the phone sends, as a camera page does) and the
// time from connect to the first byte over sequential connections. Not a test: it prints.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "iphone/relay.h"
#include "usbmux/fake_usbmuxd.h"

extern char** environ;

using namespace quenlix;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t g_bytes = 256u << 20;

// The phone: one byte at once (for the time to the first byte), then the rest at full speed.
void phone_app(platform::TcpStream& s) {
  std::vector<char> chunk(1 << 20, 'q');
  char command = 0;
  if (!s.read_exact(&command, 1)) return;
  const std::size_t total = command == 'b' ? g_bytes : 1;
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(chunk.size(), total - sent);
    if (!s.write_all(chunk.data(), n)) return;
    sent += n;
  }
}

platform::TcpStream connect_retry(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    auto s = platform::tcp_connect("127.0.0.1", port, std::chrono::seconds(5));
    if (s) return std::move(*s);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::fprintf(stderr, "nothing listens on %u\n", port);
  std::exit(1);
}

double throughput_mib_s(std::uint16_t port) {
  platform::TcpStream s = connect_retry(port);
  (void)s.set_read_timeout(std::chrono::seconds(10));
  const auto start = Clock::now();
  (void)s.write_all("b", 1);
  std::vector<char> buffer(1 << 20);
  std::size_t got = 0;
  while (got < g_bytes) {
    auto n = s.read_some(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    got += *n;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != g_bytes) std::fprintf(stderr, "short read: %zu of %zu\n", got, g_bytes);
  return static_cast<double>(got) / (1 << 20) / seconds;
}

struct FirstByte {
  double median_ms = 0;
  double p95_ms = 0;
  int stalled = 0;  // connections that gave no byte within the time-out
};

// Connect-to-first-byte over sequential connections; the client speaks first, as a browser does.
// A connection that stays silent for 2 s counts as stalled and is left out of the times.
FirstByte first_byte(std::uint16_t port, int connections) {
  FirstByte result;
  std::vector<double> ms;
  for (int i = 0; i < connections; ++i) {
    const auto start = Clock::now();
    platform::TcpStream s = connect_retry(port);
    (void)s.set_read_timeout(std::chrono::seconds(2));
    (void)s.write_all("1", 1);
    char c = 0;
    if (!s.read_exact(&c, 1)) {
      ++result.stalled;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    result.median_ms = ms[ms.size() / 2];
    result.p95_ms = ms[ms.size() * 95 / 100];
  }
  return result;
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // iproxy reports every connection on its standard output: keep that out of the figures.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return failed != 0 ? -1 : pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::uint16_t free_port() {
  auto l = platform::TcpListener::bind_loopback(0);
  return l ? l->port() : 0;
}

struct Contender {
  const char* name;
  std::uint16_t port;
  std::vector<double> mib_s;
  std::vector<double> first_byte_ms;
  int stalled = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * 95 / 100];
}

// The contenders take turns (A B C A B C ...) so that a drift in the machine's speed falls on
// all of them alike; ratios are taken round by round and their median is printed.
void compare(std::vector<Contender>& all, int rounds, int connections) {
  std::vector<std::vector<double>> ratios(all.size());
  for (int r = 0; r < rounds; ++r) {
    for (auto& c : all) c.mib_s.push_back(throughput_mib_s(c.port));
    for (std::size_t i = 1; i < all.size(); ++i) {
      ratios[i].push_back(all[0].mib_s.back() / all[i].mib_s.back());
    }
  }
  for (int i = 0; i < connections; ++i) {
    for (auto& c : all) {
      const FirstByte one = first_byte(c.port, 1);
      if (one.stalled != 0) {
        ++c.stalled;
      } else {
        c.first_byte_ms.push_back(one.median_ms);
      }
    }
  }
  for (auto& c : all) {
    std::printf("%-26s %8.1f MiB/s (median of %d)   first byte: median %.3f ms, p95 %.3f ms, "
                "stalled %d of %d\n",
                c.name, median(c.mib_s), rounds, median(c.first_byte_ms),
                percentile95(c.first_byte_ms), c.stalled, connections);
  }
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::printf("throughput %s / %s: %.2fx (median of per-round ratios); first byte median "
                "%s / %s: %.2fx\n",
                all[0].name, all[i].name, median(ratios[i]), all[0].name, all[i].name,
                median(all[0].first_byte_ms) / median(all[i].first_byte_ms));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_bytes = std::strtoull(argv[1], nullptr, 10) << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int connections = 200;
  testing::PhoneServer phone(phone_app);
  testing::FakeUsbmuxd fake;  // XML replies: iproxy reads no other form
  fake.set_devices(testing::device_xml(1, "BENCH0000000000000000000000000000000000000"));
  fake.route(1, phone.port());
  ::setenv("USBMUXD_SOCKET_ADDRESS", fake.address().c_str(), 1);
  std::printf("%zu MiB per run, %d rounds; %d sequential connections each\n", g_bytes >> 20,
              rounds, connections);

  // This application's relay.
  auto listener = platform::TcpListener::bind_loopback(0);
  if (!listener || !listener->set_nonblocking(true)) return 1;
  const std::uint16_t ours = listener->port();
  auto id = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread relay(iphone::iphone_listener, std::move(*listener), id, stop);

  // iproxy, through the fake's Connect.
  const std::uint16_t iproxy_port = free_port();
  const pid_t iproxy = spawn({"iproxy", std::to_string(iproxy_port) + ":8555"});

  // socat with 1 MiB buffers, into the same tunnel without the handshake.
  const std::uint16_t tunnel = fake.open_tunnel_port(phone.port());
  const std::uint16_t socat_port = free_port();
  const pid_t socat =
      spawn({"socat", "-b", "1048576",
             "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr,fork",
             "TCP:127.0.0.1:" + std::to_string(tunnel)});

  std::vector<Contender> all{{"relay (this application)", ours, {}, {}, 0}};
  if (iproxy > 0) all.push_back({"iproxy", iproxy_port, {}, {}, 0});
  if (socat > 0) all.push_back({"socat -b 1048576", socat_port, {}, {}, 0});
  compare(all, rounds, connections);

  end(iproxy);
  end(socat);
  stop->store(true);
  relay.join();
  return 0;
}
