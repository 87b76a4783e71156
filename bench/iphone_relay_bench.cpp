// Measures the iPhone relay against iproxy and socat, all through the same fake usbmuxd and
// the same phone stand-in: download throughput (the phone sends, as a camera page does) and the
// time from connect to the first byte over sequential connections. Not a test: it prints.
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

// Median and 95th percentile of connect-to-first-byte, in milliseconds.
std::pair<double, double> first_byte_ms(std::uint16_t port, int connections) {
  std::vector<double> ms;
  for (int i = 0; i < connections; ++i) {
    const auto start = Clock::now();
    platform::TcpStream s = connect_retry(port);
    (void)s.write_all("1", 1);
    char c = 0;
    if (!s.read_exact(&c, 1)) std::fprintf(stderr, "no first byte on connection %d\n", i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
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

void report(const char* name, std::uint16_t port, int runs, int connections) {
  double best = 0;
  for (int i = 0; i < runs; ++i) best = std::max(best, throughput_mib_s(port));
  auto [median, p95] = first_byte_ms(port, connections);
  std::printf("%-28s %9.1f MiB/s   first byte: median %.3f ms, p95 %.3f ms\n", name, best, median,
              p95);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_bytes = std::strtoull(argv[1], nullptr, 10) << 20;
  const int runs = 3, connections = 200;
  testing::PhoneServer phone(phone_app);
  testing::FakeUsbmuxd fake;  // XML replies: iproxy reads no other form
  fake.set_devices(testing::device_xml(1, "BENCH0000000000000000000000000000000000000"));
  fake.route(1, phone.port());
  ::setenv("USBMUXD_SOCKET_ADDRESS", fake.address().c_str(), 1);
  std::printf("%zu MiB per run, best of %d; %d sequential connections\n", g_bytes >> 20, runs,
              connections);

  // This application's relay.
  auto listener = platform::TcpListener::bind_loopback(0);
  if (!listener || !listener->set_nonblocking(true)) return 1;
  const std::uint16_t ours = listener->port();
  auto id = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread relay(iphone::iphone_listener, std::move(*listener), id, stop);
  report("relay (this application)", ours, runs, connections);
  stop->store(true);
  relay.join();

  // iproxy, through the fake's Connect.
  const std::uint16_t iproxy_port = free_port();
  const pid_t iproxy = spawn({"iproxy", std::to_string(iproxy_port) + ":8555"});
  if (iproxy > 0) report("iproxy", iproxy_port, runs, connections);
  end(iproxy);

  // socat with 1 MiB buffers, into the same tunnel without the handshake.
  const std::uint16_t tunnel = fake.open_tunnel_port(phone.port());
  const std::uint16_t socat_port = free_port();
  const pid_t socat =
      spawn({"socat", "-b", "1048576",
             "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr,fork",
             "TCP:127.0.0.1:" + std::to_string(tunnel)});
  if (socat > 0) report("socat -b 1048576", socat_port, runs, connections);
  end(socat);
  return 0;
}
