#include "platform/socket_address.h"

namespace quenlix::platform {

SocketAddress usbmuxd_default_address() {
  return parse_socket_address(kUsbmuxdPosixAddress);
}

}  // namespace quenlix::platform
