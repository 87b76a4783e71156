/*
 * Checks how address texts are parsed and how connections to UNIX-domain and TCP sockets succeed,
 * fail and time out. UnixEcho supplies a real listener whose thread sends back what it reads, and
 * its destructor must end that thread before the folder goes. The last test uses a slow TCP peer
 * to show that a deadline covers a whole read and not each wait within it.
 */
#include "platform/socket_address.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace quenlix::platform {
namespace {

TEST(SocketAddress, ParsesTheTwoFormsAndTheDefaults) {
  struct Case {
    std::string text;
    SocketAddress address;
  };
  // Parsing accepts anything, even an empty text; a bad address shows only when connecting.
  const std::vector<Case> cases = {
      {"UNIX:/var/run/usbmuxd", {true, "/var/run/usbmuxd"}},
      {"UNIX:relative/sock", {true, "relative/sock"}},
      {"UNIX:", {true, ""}},
      {"127.0.0.1:27015", {false, "127.0.0.1:27015"}},
      {"[::1]:27015", {false, "[::1]:27015"}},
      // Only the exact prefix names a UNIX-domain socket; the rest is a host that will not resolve.
      {"unix:/var/run/usbmuxd", {false, "unix:/var/run/usbmuxd"}},
      {"", {false, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_socket_address(c.text), c.address) << c.text;
  EXPECT_EQ(parse_socket_address(kUsbmuxdWindowsAddress),
            (SocketAddress{false, "127.0.0.1:27015"}));
  EXPECT_EQ(usbmuxd_default_address(), (SocketAddress{true, "/var/run/usbmuxd"}));
}

// A UNIX-domain listener in a folder of its own that echoes one connection's bytes.
class UnixEcho {
 public:
  UnixEcho() {
    // A writable array, because mkdtemp() puts the chosen name in place of the X characters.
    char templ[] = "/tmp/quenlix-unix-XXXXXX";
    dir_ = ::mkdtemp(templ);
    path_ = (dir_ / "sock").string();
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct then supplies the
    // closing null byte.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_.get(), 4) == 0;
    // Without a listener no thread starts, and the destructor sees that through joinable().
    if (!bound_) return;
    server_ = std::thread([this] {
      TcpStream client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buffer[256];
      for (;;) {
        // The thread ends on a failed read, on the end of the stream (0 bytes) or on a failed
        // write.
        auto n = client.read_some(buffer, sizeof buffer);
        if (!n || *n == 0 || !client.write_all(buffer, *n)) return;
      }
    });
  }
  ~UnixEcho() {
    if (server_.joinable()) {
      // Wakes a server still waiting in accept.
      (void)unix_connect(path_);
      server_.join();
    }
    std::filesystem::remove_all(dir_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
  std::thread server_;
};

TEST(SocketAddress, ConnectsToAUnixSocketWithAndWithoutATimeOut) {
  for (const auto timeout : {std::optional<std::chrono::milliseconds>{},
                             std::optional<std::chrono::milliseconds>{std::chrono::seconds(2)}}) {
    // A new server for each round, because it accepts a single connection.
    UnixEcho echo;
    ASSERT_TRUE(echo.bound());
    auto stream = connect_socket_address(parse_socket_address("UNIX:" + echo.path()), timeout);
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(stream->write_all("hello", 5));
    char buffer[5];
    ASSERT_TRUE(stream->read_exact(buffer, 5));
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_TRUE(stream->shutdown_both());
  }
}

TEST(SocketAddress, UnixSocketsThatCannotBeReachedFailWithTheSystemsText) {
  struct Case {
    std::string path;
    std::string error;
  };
  // The 201-character path is longer than a UNIX socket address can hold, which gives its own
  // error rather than a shortened path.
  const std::vector<Case> cases = {
      {"/nonexistent/quenlix/usbmuxd", "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
      {"/" + std::string(200, 'x'), "File name too long (os error 36)"},
      // A file that is no socket.
      {"/etc/hostname", "Connection refused (os error 111)"},
  };
  for (const Case& c : cases) {
    auto stream = connect_socket_address({true, c.path}, std::chrono::seconds(2));
    ASSERT_FALSE(stream.ok()) << c.path;
    EXPECT_EQ(stream.error(), c.error) << c.path;
  }
}

// The peer needs about 2 s for its 40 bytes and the deadline is 500 ms after the start, so roughly
// 10 bytes arrive in time. A limit restarted at each byte would never expire, as the gaps are only
// 50 ms.
TEST(TcpStream, AWholeReadKeepsToOneDeadlineHoweverTheBytesTrickle) {
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener.ok());
  std::thread peer([&] {
    auto accepted = listener->accept();
    if (!accepted.stream) return;
    // One byte every 50 ms: each wait gets data, only the whole read is late.
    for (int i = 0; i < 40; ++i) {
      if (!accepted.stream->write_all("x", 1)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto stream = tcp_connect("127.0.0.1", listener->port(), std::chrono::seconds(2));
  ASSERT_TRUE(stream.ok());
  char buffer[40];
  const auto start = std::chrono::steady_clock::now();
  Status read = stream->read_exact(buffer, sizeof buffer, start + std::chrono::milliseconds(500));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "the read timed out");
  EXPECT_GE(took, std::chrono::milliseconds(490));
  // Well below the 2 s of a complete read, with room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // Closed before the join so that the peer's later writes can fail and end its loop early.
  stream->close();
  peer.join();
}

}  // namespace
}  // namespace quenlix::platform
