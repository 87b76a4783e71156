// The client against Debian's real usbmuxd (no devices attached): on its own UNIX socket, where
// a user's system has it, and bridged to TCP by socat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "linker/cable_fixture.h"
#include "linker/link_pass.h"
#include "platform/unique_fd.h"
#include "usbmux/usbmux.h"

// Runs the client's list and connect calls against a real usbmuxd that a shell script starts
// behind socat on a loopback port. SetUp picks the port, spawns the script, puts the address into
// USBMUXD_SOCKET_ADDRESS and polls until a device list comes back; TearDown signals the script and
// reaps the children. Both share the script's process id, where -1 stands for nothing to signal.
extern char** environ;

namespace quenlix::usbmux {
namespace {

// Where the program is on PATH or in the system folders (root's tools live in /usr/sbin).
std::optional<std::filesystem::path> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

class RealUsbmuxd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"usbmuxd", "socat", "unshare"}) {
      if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
    }
    // Port 0 makes the system pick a free port; the probe is closed again so that the script can
    // use the number.
    auto probe = platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(probe.ok()) << probe.error();
    port_ = probe->port();
    probe->close();
    const std::string script = std::string(QUENLIX_TESTS_DIR) + "/usbmux/real_usbmuxd.sh";
    const std::string port = std::to_string(port_);
    const std::string path = std::string("PATH=") +
                             (std::getenv("PATH") ? std::getenv("PATH") : "") + ":/usr/sbin:/sbin";
    // socat's per-connection children may outlive their parent: they come back to this
    // process, which reaps every one of them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::string> args = {"unshare", "-m", "sh", script, port};
    // These pointers refer to the strings in args, which must stay unchanged until the spawn; the
    // null ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&pid_, "unshare", nullptr, nullptr, argv.data(), environ), 0);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + port).c_str(), 1);
    // Ready once socat accepts and the daemon answers through it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (usbmux_list_devices().ok()) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the child, so its id may be reused; -1 keeps TearDown from signalling
        // it.
        pid_ = -1;
        FAIL() << "the usbmuxd script ended early with status " << status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "usbmuxd did not answer through socat within 30 s";
  }

  void TearDown() override {
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    // TearDown also runs after a skip or failure in SetUp, and kill with -1 would signal every
    // process it may.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended < 0) break;  // no child left
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(RealUsbmuxd, ListsNoDevicesAndRefusesAnUnknownOne) {
  auto devices = usbmux_list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  EXPECT_TRUE(devices->empty());
  // No device has this id, so the daemon's number comes back in the error text.
  auto stream = usbmux_connect_port(12345, 8555);
  ASSERT_TRUE(std::holds_alternative<UsbmuxConnectError>(stream));
  const auto& error = std::get<UsbmuxConnectError>(stream);
  EXPECT_EQ(error.kind, UsbmuxConnectError::Kind::Failed);
  EXPECT_EQ(error.text, "usbmuxd answered 2");
}

// Debian's usbmuxd on the system's own socket, /var/run/usbmuxd. That path is shared by the
// whole machine, so every test here holds one lock file while it runs; one that finds a
// daemon already answering uses it, else it starts its own and stops only that one.
class SystemUsbmuxd : public ::testing::Test {
 protected:
  static constexpr const char* kSocket = "/var/run/usbmuxd";

  void SetUp() override {
    const std::optional<std::filesystem::path> program = on_path("usbmuxd");
    if (!program) GTEST_SKIP() << "usbmuxd is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "usbmuxd's own socket needs root";
    lock_ = platform::UniqueFd(
        ::open("/tmp/quenlix-system-usbmuxd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(lock_.is_open());
    const auto lock_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), lock_deadline) << "the usbmuxd lock stays held";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (answers()) return;  // the system's own daemon
    lockdown_existed_ = std::filesystem::exists("/var/lib/lockdown");
    std::vector<std::string> args = {program->string(), "--foreground", "--user", "root"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Should this test die, its daemon goes with it instead of holding the socket.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() == parent) ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers()) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "usbmuxd ended early with status " << status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "usbmuxd did not answer on " << kSocket << " within 30 s";
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // It leaves its socket and pid file behind; what it made for this test goes with it.
    std::error_code ec;
    std::filesystem::remove(kSocket, ec);
    std::filesystem::remove("/var/run/usbmuxd.pid", ec);
    if (!lockdown_existed_) std::filesystem::remove("/var/lib/lockdown", ec);  // when empty
  }

  // Whether a daemon answers on the socket, asked the way the application does by default.
  static bool answers() {
    test::ScopedEnv unset("USBMUXD_SOCKET_ADDRESS", std::nullopt);
    return usbmux_list_devices().ok();
  }

  platform::UniqueFd lock_;
  pid_t pid_ = -1;
  bool lockdown_existed_ = true;
};

TEST_F(SystemUsbmuxd, APassFindsTheServiceWithoutBeingToldWhere) {
  test::CableEnv env;
  test::ScopedEnv unset("USBMUXD_SOCKET_ADDRESS", std::nullopt);
  LinkContext context;
  link_tick(env.shared(), context, env.slots_file());
  {
    std::lock_guard lock(env.shared().link_state_mutex);
    EXPECT_EQ(env.shared().link_state.iphone_state, "ready");
    EXPECT_TRUE(env.shared().link_state.phones.empty());
  }
  for (const std::string& line : env.log_messages()) {
    EXPECT_FALSE(line.starts_with("No iPhone link")) << line;
  }
}

TEST_F(SystemUsbmuxd, TheUnixFormNamesItsSocket) {
  test::ScopedEnv address("USBMUXD_SOCKET_ADDRESS", std::string("UNIX:") + kSocket);
  auto devices = usbmux_list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  EXPECT_TRUE(devices->empty());
  auto stream = usbmux_connect_port(12345, 8555);
  ASSERT_TRUE(std::holds_alternative<UsbmuxConnectError>(stream));
  EXPECT_EQ(std::get<UsbmuxConnectError>(stream).text, "usbmuxd answered 2");
}

}  // namespace
}  // namespace quenlix::usbmux
