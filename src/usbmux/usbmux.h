#pragma once
// The client of Apple's USB multiplexing service (usbmuxd), reached over a local socket. Two
// requests: which iPhones are attached over USB, and a byte stream to a TCP port on one of
// them. Every request uses a connection of its own; nothing is kept between calls, so the
// calls may run at the same time on any threads.

#include <plist/plist.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/socket_address.h"
#include "platform/tcp.h"

namespace quenlix::usbmux {

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
// An owned property-list node.
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

inline constexpr std::uint32_t kHeaderSize = 16;
inline constexpr std::uint32_t kMaxMessage = 1'048'576;  // header included

// The 16-byte header in front of every message, four little-endian 32-bit words.
struct UsbmuxHeader {
  std::uint32_t length = 0;   // the whole message, header included
  std::uint32_t version = 1;  // property-list protocol
  std::uint32_t message = 8;  // property-list message
  std::uint32_t tag = 1;
};

std::array<unsigned char, kHeaderSize> encode_usbmux_header(const UsbmuxHeader& header);
UsbmuxHeader decode_usbmux_header(const unsigned char* bytes);

// One iPhone attached over USB.
struct UsbmuxDevice {
  std::string serial;
  std::string connection_type;  // always "USB" once listed
  std::uint64_t device_id = 0;  // usbmuxd's number; may change from one listing to the next

  bool operator==(const UsbmuxDevice&) const = default;
};

// Why usbmux_connect_port gave no stream.
struct UsbmuxConnectError {
  enum class Kind { Refused, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // what failed, for Failed

  static UsbmuxConnectError refused() { return {Kind::Refused, {}}; }
  static UsbmuxConnectError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

// $USBMUXD_SOCKET_ADDRESS ("host:port" or "UNIX:/path") when set and valid UTF-8, with no
// fallback; otherwise this system's usbmuxd (the UNIX socket /var/run/usbmuxd here,
// 127.0.0.1:27015 on Windows) with a 2-second connect time-out. Reads then time out after
// 5 seconds.
Result<platform::TcpStream> usbmux_connect();

// The request dictionary with the four keys every request carries.
Plist usbmux_request(std::string_view message_type);

// The dictionary as it goes on the wire: the header and the XML payload.
std::string usbmux_frame(plist_t request);

Status usbmux_send(platform::TcpStream& connection, plist_t request);

// The payload of a reply as a dictionary (XML or binary form). The bytes are looked over first
// (plist_shape.h): a list nested too deeply, spelling out too many values or with broken
// tables is refused before the property-list reader sees it.
Result<Plist> usbmux_parse_reply(std::string_view payload);

// One reply: its length checked before anything is allocated, then parsed. The whole reply
// must come within 5 seconds of the start.
Result<Plist> usbmux_read(platform::TcpStream& connection);

// "USB" when Properties holds no ConnectionType string.
std::string usbmux_connection_type(plist_t properties);

// One DeviceList entry, or nullopt when a required key is missing or of the wrong type.
std::optional<UsbmuxDevice> usbmux_parse_device(plist_t entry);

// The USB devices of a ListDevices reply, in usbmuxd's order, the first of each serial.
std::vector<UsbmuxDevice> usbmux_devices_from_reply(plist_t reply);

Result<std::vector<UsbmuxDevice>> usbmux_list_devices();

// What a Connect reply means: nullopt for Number 0 (the stream is open), else the error.
std::optional<UsbmuxConnectError> usbmux_connect_outcome(plist_t reply);

// An open stream to `port` on the device, or why not. On success the stream has no read
// time-out and belongs to the caller.
std::variant<platform::TcpStream, UsbmuxConnectError> usbmux_connect_port(std::uint64_t device_id,
                                                                          std::uint16_t port);

}  // namespace quenlix::usbmux
