#include "platform/socket_address.h"

namespace quenlix::platform {

SocketAddress parse_socket_address(std::string_view text) {
  constexpr std::string_view kUnix = "UNIX:";
  if (text.substr(0, kUnix.size()) == kUnix) {
    return SocketAddress{true, std::string(text.substr(kUnix.size()))};
  }
  return SocketAddress{false, std::string(text)};
}

Result<TcpStream> connect_socket_address(const SocketAddress& address,
                                         std::optional<std::chrono::milliseconds> timeout) {
  if (address.unix_socket) return unix_connect(address.text, timeout);
  return tcp_connect_host(address.text, timeout);
}

}  // namespace quenlix::platform
