#pragma once
// A cable-link test's world: a temporary home with its own data, settings and runtime folders,
// a PATH holding only a folder of the test's own programs, usbmuxd pointed at a port that
// refuses, and the shared state on that data folder. Environment variables are set for the test's
// lifetime.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "linker/shared.h"
#include "support/temp_dir.h"

namespace quenlix::test {

// A loopback port that refuses connections for as long as this lives: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class CableEnv {
 public:
  CableEnv()
      : home_("HOME", (root_ / "home").string()),
        data_("XDG_DATA_HOME", (root_ / "data").string()),
        config_("XDG_CONFIG_HOME", (root_ / "config").string()),
        runtime_("XDG_RUNTIME_DIR", (root_ / "run").string()),
        path_("PATH", (root_ / "bin").string()),
        android_home_("ANDROID_HOME", std::nullopt),
        sdk_root_("ANDROID_SDK_ROOT", std::nullopt),
        usbmuxd_("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:" + std::to_string(closed_port_.port())) {
    for (const char* sub : {"home", "data", "config", "bin"}) {
      std::filesystem::create_directories(root_ / sub);
    }
    ::mkdir((root_ / "run").c_str(), 0700);
    shared_ = Shared::create(data_dir());
  }

  Shared& shared() { return *shared_; }
  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path bin_dir() const { return root_ / "bin"; }
  std::filesystem::path data_dir() const { return root_ / "data" / "Quenlix"; }
  std::filesystem::path slots_file() const { return data_dir() / "phones.json"; }

  // The log file's messages, without their "[date time] " prefix.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> lines;
    const std::string text = read_text(data_dir() / "quenlix-desktop.log");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      lines.push_back(line.size() > 22 ? line.substr(22) : line);
      start = end + 1;
    }
    return lines;
  }

 private:
  TempDir root_;
  ClosedPort closed_port_;
  ScopedEnv home_, data_, config_, runtime_, path_, android_home_, sdk_root_, usbmuxd_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quenlix::test
