#pragma once
// Where a local service listens: a TCP "host:port", or a UNIX-domain socket given as
// "UNIX:/path" (the form the usbmuxd clients read from USBMUXD_SOCKET_ADDRESS). A UNIX-domain
// connection is carried in a TcpStream too: reads, writes, shutdowns and duplicates work the same.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/tcp.h"

namespace quenlix::platform {

struct SocketAddress {
  bool unix_socket = false;
  std::string text;  // the path of a UNIX-domain socket, else "host:port"

  bool operator==(const SocketAddress&) const = default;
};

// "UNIX:" (exactly so) in front names a UNIX-domain socket; anything else is "host:port".
SocketAddress parse_socket_address(std::string_view text);

// usbmuxd's own address on each system: Apple's service on Windows listens on local TCP, the
// Linux daemon on a UNIX-domain socket.
inline constexpr std::string_view kUsbmuxdWindowsAddress = "127.0.0.1:27015";
inline constexpr std::string_view kUsbmuxdPosixAddress = "UNIX:/var/run/usbmuxd";

// The address of this system's usbmuxd when nothing else names one.
SocketAddress usbmuxd_default_address();

// Connects; with a time-out the connect itself is bounded, else it takes as long as the
// system's own attempt. A "host:port" is resolved, and each address tried in turn.
Result<TcpStream> connect_socket_address(const SocketAddress& address,
                                         std::optional<std::chrono::milliseconds> timeout);

}  // namespace quenlix::platform
