#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace quenlix::platform {

namespace {

// Puts the number after the text, so on Linux code 111 reads "Connection refused (os error 111)".
Error os_error(int code) {
  return fail(std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

// Call it straight after the failed call, before anything else can change errno. In a return
// statement the text is built before local sockets are closed, so their close cannot disturb it.
Error last_error() {
  return os_error(errno);
}

// Reads the present flags first so that the others survive the change, and skips the second call
// when the flag already has the wanted value.
Status set_flag(int fd, int flag, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  const int wanted = on ? (flags | flag) : (flags & ~flag);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return last_error();
  return success();
}

// Parses a numeric address into a socket address; false when it is not one.
bool make_address(std::string_view ip, std::uint16_t port, sockaddr_storage& out,
                  socklen_t& length) {
  // Clears the fields not set below, such as the flow label and scope of an IPv6 address, which
  // would otherwise hold stray stack bytes.
  std::memset(&out, 0, sizeof out);
  const std::string text(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// A connect bounded by `timeout`: non-blocking connect, poll for writability, then the
// socket's own error tells the outcome.
Result<TcpStream> connect_bounded(const sockaddr* address, socklen_t length,
                                  std::chrono::milliseconds timeout) {
  TcpStream stream(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stream.is_open()) return last_error();
  if (Status s = stream.set_blocking(false); !s) return fail(s.error());
  // A result of 0 means the connection was made at once, so the wait is skipped; EINPROGRESS is
  // the normal answer of a non-blocking connect.
  if (::connect(stream.native(), address, length) != 0) {
    if (errno != EINPROGRESS) return last_error();
    pollfd p{stream.native(), POLLOUT, 0};
    // A fixed end point keeps signals from stretching the wait: after EINTR, poll gets only the
    // time that is left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The rest is cut to whole milliseconds, so less than 1 ms counts as expired. This also
      // keeps a negative number, which poll takes as "no limit", from reaching it.
      if (left.count() <= 0) return fail("connection timed out");
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return last_error();
    }
    // A refused connection wakes poll just as a successful one does; only SO_ERROR tells them
    // apart, with 0 for success.
    int code = 0;
    socklen_t size = sizeof code;
    if (::getsockopt(stream.native(), SOL_SOCKET, SO_ERROR, &code, &size) != 0) {
      return last_error();
    }
    if (code != 0) return os_error(code);
  }
  // The caller gets an ordinary blocking stream. Left non-blocking, read_some would report a
  // time-out whenever no data had arrived yet.
  if (Status s = stream.set_blocking(true); !s) return fail(s.error());
  return stream;
}

// An ordinary connect (as long as the system's own attempt), or one bounded by `timeout`.
Result<TcpStream> connect_address(const sockaddr* address, socklen_t length,
                                  std::optional<std::chrono::milliseconds> timeout) {
  if (timeout) return connect_bounded(address, length, *timeout);
  TcpStream stream(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stream.is_open()) return last_error();
  int rc;
  do {
    rc = ::connect(stream.native(), address, length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return stream;
}

}  // namespace

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // Without this test a self-move would close the very handle it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<std::size_t> TcpStream::read_some(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // The retry starts a new wait, so a signal gives the read its full time-out again.
    if (errno == EINTR) continue;
    // With SO_RCVTIMEO set, a read that got nothing in time ends like this.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("the read timed out");
    return last_error();
  }
}

Status TcpStream::read_exact(void* buffer, std::size_t size,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("the read timed out");
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return last_error();
      if (ready <= 0) continue;  // the deadline is looked at again
    }
    Result<std::size_t> n = read_some(at, size);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("the connection ended in the middle of a message");
    at += *n;
    size -= *n;
  }
  return success();
}

Status TcpStream::write_all(const void* data, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed connection return EPIPE instead of raising a signal
    // that would by default end the process.
    const ssize_t n = ::send(fd_, at, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return success();
}

Status TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  // Left at zero for nullopt, which removes a limit set earlier.
  timeval tv{};
  if (timeout) {
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 microseconds.
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "no limit"
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return last_error();
  return success();
}

Status TcpStream::set_nodelay(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    return last_error();
  }
  return success();
}

// The flag belongs to the connection's shared open file description, so it changes for handles
// made by duplicate() too.
Status TcpStream::set_blocking(bool on) {
  return set_flag(fd_, O_NONBLOCK, !on);
}

Status TcpStream::shutdown_both() {
  if (::shutdown(fd_, SHUT_RDWR) != 0) return last_error();
  return success();
}

Status TcpStream::shutdown_write() {
  if (::shutdown(fd_, SHUT_WR) != 0) return last_error();
  return success();
}

Result<TcpStream> TcpStream::duplicate() const {
  // Each handle has its own descriptor number and is closed separately; the connection stays open
  // until the last one is closed.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_error();
  return TcpStream(fd);
}

void TcpStream::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<TcpStream> tcp_connect(std::string_view ip, std::uint16_t port,
                              std::chrono::milliseconds timeout) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!make_address(ip, port, address, length)) {
    return fail("not an IP address: " + std::string(ip));
  }
  return connect_bounded(reinterpret_cast<const sockaddr*>(&address), length, timeout);
}

Result<TcpStream> tcp_connect_host(std::string_view host_and_port,
                                   std::optional<std::chrono::milliseconds> timeout) {
  const size_t colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string host(host_and_port.substr(0, colon));
  const std::string port(host_and_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return fail("invalid port value");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (code != 0) {
    return fail(std::string("failed to look up address information: ") + ::gai_strerror(code));
  }
  Error last = fail("could not resolve to any addresses");
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Result<TcpStream> stream = connect_address(a->ai_addr, a->ai_addrlen, timeout);
    if (stream) {
      ::freeaddrinfo(found);
      return stream;
    }
    last = fail(stream.error());
  }
  ::freeaddrinfo(found);
  return last;
}

Result<TcpStream> unix_connect(std::string_view path,
                               std::optional<std::chrono::milliseconds> timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty()) return os_error(ENOENT);
  if (path.size() >= sizeof address.sun_path) return os_error(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  return connect_address(reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout);
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port) {
  TcpListener listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.is_open()) return last_error();
  const int one = 1;
  // Has to be set before bind to have an effect. It lets a restarted program take the port again
  // while old connections linger in TIME_WAIT.
  if (::setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return last_error();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return last_error();
  }
  if (::listen(listener.fd_, 128) != 0) return last_error();
  return listener;
}

// Asks the system for the bound port, which is how a caller learns the number picked for port 0. A
// result of 0 means that the query failed.
std::uint16_t TcpListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

Status TcpListener::set_nonblocking(bool on) {
  return set_flag(fd_, O_NONBLOCK, on);
}

// Exactly one of the three fields is set on return. On Linux the new socket does not inherit the
// listener's non-blocking mode, so the stream starts out blocking.
TcpListener::Accepted TcpListener::accept() {
  Accepted out;
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      out.stream.emplace(fd);
      return out;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out.would_block = true;
    } else {
      out.error = last_error().text;
    }
    return out;
  }
}

bool TcpListener::wait_readable(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  // Only a plain time-out gives 0. A signal gives -1 and thus true, so true does not promise a
  // connection.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) != 0;
}

void TcpListener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace quenlix::platform
