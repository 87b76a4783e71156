#pragma once
// Blocking TCP sockets on the loopback interface and beyond: connections with their time-outs,
// and listeners that can be polled. Every call that may block has a time-out or is documented
// as waiting; writes never raise SIGPIPE.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlix::platform {

// An open TCP connection. Move-only; the destructor closes the handle. A duplicate (see
// duplicate()) refers to the same connection: a shutdown through either ends a read blocked
// on the other.
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() { close(); }
  TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int native() const { return fd_; }

  // Up to `size` bytes; 0 at the end of the stream. A read time-out gives an error.
  Result<std::size_t> read_some(void* buffer, std::size_t size);
  // Exactly `size` bytes; an error when the stream ends before. With a deadline, all of them
  // by then, however they are spread over the time: each wait uses only the time left, so a
  // peer that sends a byte now and then cannot stretch it.
  Status read_exact(void* buffer, std::size_t size,
                    std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // All bytes, continuing after partial writes.
  Status write_all(const void* data, std::size_t size);

  // How long a read waits for data; nullopt waits without limit.
  Status set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  Status set_nodelay(bool on);
  Status set_blocking(bool on);
  Status shutdown_both();
  Status shutdown_write();
  // A second handle to the same connection.
  Result<TcpStream> duplicate() const;
  void close();

 private:
  int fd_ = -1;
};

// Connects to an IPv4 or IPv6 address with a time-out for the connect itself.
Result<TcpStream> tcp_connect(std::string_view ip, std::uint16_t port,
                              std::chrono::milliseconds timeout);

// Resolves "host:port" ("[v6]:port" for a bracketed IPv6 address) and tries each address in
// turn, with an ordinary connect or, given a time-out, one bounded by it; the first that
// connects wins, else the last error.
Result<TcpStream> tcp_connect_host(std::string_view host_and_port,
                                   std::optional<std::chrono::milliseconds> timeout = {});

// Connects to a UNIX-domain stream socket, with an ordinary connect or one bounded by the
// time-out. The stream is a TcpStream all the same (no-delay does not apply to it).
Result<TcpStream> unix_connect(std::string_view path,
                               std::optional<std::chrono::milliseconds> timeout = {});

// A listening socket.
class TcpListener {
 public:
  // Binds 127.0.0.1 at `port` (0 picks a free one) with SO_REUSEADDR and listens.
  static Result<TcpListener> bind_loopback(std::uint16_t port);

  TcpListener() = default;
  ~TcpListener() { close(); }
  TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool is_open() const { return fd_ >= 0; }
  std::uint16_t port() const;
  Status set_nonblocking(bool on);

  struct Accepted {
    std::optional<TcpStream> stream;  // set on success
    bool would_block = false;         // a non-blocking listener had nothing waiting
    std::string error;                // any other failure
  };
  Accepted accept();

  // Waits up to `timeout` for a connection to be waiting; true when one is (or the wait
  // failed, so that the caller's accept reports why).
  bool wait_readable(std::chrono::milliseconds timeout) const;
  void close();

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quenlix::platform
