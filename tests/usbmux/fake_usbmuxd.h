#pragma once
// A stand-in for Apple's usbmuxd on an ephemeral loopback port: framed property lists, XML or
// binary replies, a device list per test, Connect answered with a number or relayed to a local
// "phone" server, and the ways a broken service misbehaves. Also a tiny phone server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "usbmux/usbmux.h"

namespace quenlix::testing {

// A DeviceList entry as XML (the inside of an <array>); `extra` goes into Properties as is.
std::string device_xml(std::uint64_t id, const std::string& serial,
                       const std::optional<std::string>& connection_type = "USB",
                       const std::string& extra = "");

// A complete framed message: header with `length` (default: the true length), the tag, and the
// payload. Replies carry their request's tag, as the real service's do.
std::string framed(const std::string& payload, std::optional<std::uint32_t> length = {},
                   std::uint32_t tag = 1);

// A dictionary's XML body turned into a payload of the given form.
std::string plist_payload(const std::string& dict_body_xml, bool binary);

// A binary-form dictionary {DeviceList: [[[…]]]} whose arrays nest `levels` deep.
std::string deep_binary_plist(std::size_t levels);
// A binary-form list of `levels` arrays that each hold the next one twice: a few bytes that
// spell out 2^levels values once every shared value is copied out.
std::string shared_ladder_plist(int levels);

class FakeUsbmuxd {
 public:
  struct Request {
    usbmux::UsbmuxHeader header;
    std::string payload;
    std::string message_type;
    std::optional<std::uint64_t> device_id;
    std::optional<std::uint64_t> port_number;
  };

  FakeUsbmuxd();
  ~FakeUsbmuxd();
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Also serves on a UNIX-domain socket in a folder of its own; gives the socket's path.
  std::string listen_unix();

  // Replies in binary form instead of XML.
  void set_binary(bool on);
  // The ListDevices reply's DeviceList entries (XML), or its whole dictionary body.
  void set_devices(const std::string& entries_xml);
  void set_list_body(const std::string& dict_body_xml);
  // Connect to this device answers Number 0 and relays to 127.0.0.1:phone_port.
  void route(std::uint64_t device_id, std::uint16_t phone_port);
  // Connect to this device answers with the dictionary body given (e.g. Number 3).
  void answer(std::uint64_t device_id, const std::string& dict_body_xml);
  void answer_number(std::uint64_t device_id, std::uint64_t number);
  // Every reply is these bytes instead; the connection then stays open until the client ends it.
  void set_raw_reply(std::optional<std::string> bytes);
  // Requests are read and never answered.
  void set_silent(bool on);
  // Replies go out one byte at a time with this pause after each (until the client leaves).
  void set_trickle(std::optional<std::chrono::milliseconds> pause);
  // Connections are accepted and closed at once, unread: a service that stopped answering.
  void set_down(bool on);

  // A second port whose every connection goes straight into the relay to this phone port, as
  // after a Connect: lets a plain TCP relay be measured through the same tunnel.
  std::uint16_t open_tunnel_port(std::uint16_t phone_port);

  std::vector<Request> requests() const;
  std::size_t connect_count() const;  // Connect requests so far
  // Waits (bounded) until at least `n` Connect requests have come.
  bool wait_connects(std::size_t n) const;

 private:
  void accept_loop();
  void serve(platform::TcpStream client);
  // After the Result 0 reply (when `reply` is set), bytes both ways until either side ends.
  void relay(platform::TcpStream& client, std::uint16_t phone_port, bool reply, std::uint32_t tag);
  void track(int fd, bool add);

  platform::TcpListener listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  platform::TcpListener tunnel_listener_;
  std::uint16_t tunnel_phone_port_ = 0;
  std::thread tunnel_acceptor_;
  int unix_fd_ = -1;
  std::string unix_dir_;
  std::thread unix_acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool binary_ = false;
  std::string list_body_;
  std::map<std::uint64_t, std::uint16_t> routes_;
  std::map<std::uint64_t, std::string> answers_;
  std::optional<std::string> raw_reply_;
  bool silent_ = false;
  std::optional<std::chrono::milliseconds> trickle_;
  bool down_ = false;
  std::vector<Request> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// A phone app stand-in: accepts on an ephemeral loopback port and runs `serve` for each
// connection on its own thread.
class PhoneServer {
 public:
  using Serve = std::function<void(platform::TcpStream&)>;
  explicit PhoneServer(Serve serve);
  ~PhoneServer();
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  platform::TcpListener listener_;
  std::uint16_t port_ = 0;
  Serve serve_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// Reads the stream to its end (bounded by `limit` bytes).
std::string read_all(platform::TcpStream& stream, std::size_t limit = 64u << 20);

}  // namespace quenlix::testing
