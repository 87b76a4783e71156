/*
 * Speaks to usbmuxd in framed property lists: a request dictionary is written as XML behind a
 * header, and one framed reply is checked for size and shape, then parsed into an owned
 * dictionary. Listing devices and connecting to a port take the same path on a fresh connection
 * (connect, build, send, read) and stop at the first failure. They differ at the end: listing
 * copies what it needs out of the reply and lets the connection go, while a successful port
 * request hands that very connection to the caller.
 */
#include "usbmux/usbmux.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "base/text.h"
#include "usbmux/plist_shape.h"

namespace quenlix::usbmux {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Used in two ways: as the time-out of single reads on a new stream, and as the limit for one
// whole reply in usbmux_read.
constexpr std::chrono::milliseconds kReadTimeout{5000};
constexpr const char* kClientVersion = "quenlix-desktop-0.1.1";
constexpr const char* kProgName = "Quenlix for OBS";
constexpr const char* kNotAPlistText = "usbmuxd sent a reply that is not a property list";

// Shifts give the same bytes on any host byte order, and the casts keep the low 8 bits: 260
// (0x104) is written as 04 01 00 00.
void put_le32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

// Each byte is widened before its shift. Left as it is, it would be promoted to a signed int, and
// a top byte of 0x80 or more would be shifted into the sign bit.
std::uint32_t get_le32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// A string node's text. Strings from binary lists may hold a NUL, which the library's copying
// accessor mishandles; the text ends there, as the library's own C strings do.
std::optional<std::string> string_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  // The node is a string, so the answer is an empty text; nullopt is kept for a missing node or
  // another type.
  if (text == nullptr) return std::string();
  return std::string(text, ::strnlen(text, static_cast<size_t>(length)));
}

// An integer node's value when it lies in 0..2^63-1. The library keeps integers as 64-bit
// two's complement, so a negative number reads as 2^63 or more: those are refused.
std::optional<std::uint64_t> unsigned_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  // For example, a stored -1 reads as 2^64-1 and is refused.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value;
}

// The result is borrowed: it belongs to `dict` and must not be freed or used after it. Null goes
// in and comes out, so lookups can be chained and checked once at the end, as in
// string_value(dict_item(...)).
plist_t dict_item(plist_t dict, const char* key) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

}  // namespace

std::array<unsigned char, kHeaderSize> encode_usbmux_header(const UsbmuxHeader& header) {
  std::array<unsigned char, kHeaderSize> bytes{};
  put_le32(bytes.data(), header.length);
  put_le32(bytes.data() + 4, header.version);
  put_le32(bytes.data() + 8, header.message);
  put_le32(bytes.data() + 12, header.tag);
  return bytes;
}

// Reads 16 bytes without any check, so the caller must have them all; the length field is judged
// in usbmux_read.
UsbmuxHeader decode_usbmux_header(const unsigned char* bytes) {
  UsbmuxHeader header;
  header.length = get_le32(bytes);
  header.version = get_le32(bytes + 4);
  header.message = get_le32(bytes + 8);
  header.tag = get_le32(bytes + 12);
  return header;
}

Result<platform::TcpStream> usbmux_connect() {
  const char* address = std::getenv("USBMUXD_SOCKET_ADDRESS");
  // Bounded for a configured address too: a blocking connect to a listener whose queue is
  // full waits as long as the queue stays full.
  Result<platform::TcpStream> stream = platform::connect_socket_address(
      address != nullptr && is_utf8(address) ? platform::parse_socket_address(address)
                                             : platform::usbmuxd_default_address(),
      kConnectTimeout);
  if (!stream) return stream;
  // Stays in force for the request and its reply; usbmux_connect_port lifts it once the stream is
  // the caller's.
  if (Status s = stream->set_read_timeout(kReadTimeout); !s) return fail(s.error());
  return stream;
}

Plist usbmux_request(std::string_view message_type) {
  Plist request(plist_new_dict());
  // A string_view need not end in a NUL, hence the std::string copy, which lives until the node
  // has taken its own. The dictionary owns each node set into it, so freeing the request frees
  // them too.
  plist_dict_set_item(request.get(), "MessageType",
                      plist_new_string(std::string(message_type).c_str()));
  plist_dict_set_item(request.get(), "ClientVersionString", plist_new_string(kClientVersion));
  plist_dict_set_item(request.get(), "ProgName", plist_new_string(kProgName));
  plist_dict_set_item(request.get(), "kLibUSBMuxVersion", plist_new_uint(3));
  return request;
}

std::string usbmux_frame(plist_t request) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(request, &xml, &length);
  // A view into the library's buffer, not a copy: that buffer may be freed only after the append
  // below. If no XML was made, the payload is empty and the frame is the header alone.
  std::string_view payload(xml, xml != nullptr ? length : 0);
  // The writer ends with a line break after </plist>; the service's own clients send none.
  while (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
  UsbmuxHeader header;
  // Must follow the trimming above, or the service would wait for bytes that are never sent. A
  // payload of 300 bytes gives a length of 316.
  header.length = kHeaderSize + static_cast<std::uint32_t>(payload.size());
  const auto head = encode_usbmux_header(header);
  std::string message(reinterpret_cast<const char*>(head.data()), head.size());
  message.append(payload);
  if (xml != nullptr) plist_to_xml_free(xml);
  return message;
}

Status usbmux_send(platform::TcpStream& connection, plist_t request) {
  const std::string message = usbmux_frame(request);
  return connection.write_all(message.data(), message.size());
}

Result<Plist> usbmux_parse_reply(std::string_view payload) {
  switch (plist_shape(payload)) {
    case PlistShape::Fine:
      break;
    case PlistShape::Malformed:
      return fail(kNotAPlistText);
    case PlistShape::TooDeep:
      return fail("usbmuxd sent a property list nested too deeply");
    case PlistShape::TooBig:
      return fail("usbmuxd sent a property list with too many values");
  }
  plist_t parsed = nullptr;
  if (!payload.empty()) {
    // `parsed` stays null when the reader fails, and the check below turns that into an error. The
    // 32-bit size is ample for usbmux_read, whose payloads hold at most 1,048,560 bytes.
    plist_from_memory(payload.data(), static_cast<std::uint32_t>(payload.size()), &parsed);
  }
  // Owned from here on, so the return for a non-dictionary frees the node as well.
  Plist reply(parsed);
  if (!reply) return fail(kNotAPlistText);
  if (plist_get_node_type(reply.get()) != PLIST_DICT) {
    return fail("usbmuxd sent a plist that is not a dictionary");
  }
  return reply;
}

Result<Plist> usbmux_read(platform::TcpStream& connection) {
  // One limit for the whole reply, so that a trickle of bytes cannot hold the caller.
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  unsigned char head[kHeaderSize];
  if (Status s = connection.read_exact(head, sizeof head, deadline); !s) return fail(s.error());
  const UsbmuxHeader header = decode_usbmux_header(head);
  // The lower bound guards the unsigned subtraction below: a length of 10 would wrap to
  // 4,294,967,290 bytes. A length of exactly 16 passes and leaves an empty payload.
  if (header.length < kHeaderSize || header.length > kMaxMessage) {
    return fail("usbmuxd sent a " + std::to_string(header.length) + "-byte message");
  }
  std::string payload(header.length - kHeaderSize, '\0');
  // The same deadline as for the header: if that took 4 seconds, 1 is left for the payload.
  if (Status s = connection.read_exact(payload.data(), payload.size(), deadline); !s) {
    return fail(s.error());
  }
  return usbmux_parse_reply(payload);
}

std::string usbmux_connection_type(plist_t properties) {
  std::optional<std::string> type = string_value(dict_item(properties, "ConnectionType"));
  // An entry that names no type therefore passes the USB filter in usbmux_devices_from_reply.
  return type ? *type : "USB";
}

std::optional<UsbmuxDevice> usbmux_parse_device(plist_t entry) {
  plist_t properties = dict_item(entry, "Properties");
  if (properties == nullptr || plist_get_node_type(properties) != PLIST_DICT) return std::nullopt;
  std::optional<std::uint64_t> id = unsigned_value(dict_item(properties, "DeviceID"));
  std::optional<std::string> serial = string_value(dict_item(properties, "SerialNumber"));
  // The serial becomes a file key and a log text, so it has to be text.
  if (!id || !serial || !is_utf8(*serial)) return std::nullopt;
  return UsbmuxDevice{std::move(*serial), usbmux_connection_type(properties), *id};
}

std::vector<UsbmuxDevice> usbmux_devices_from_reply(plist_t reply) {
  std::vector<UsbmuxDevice> devices;
  plist_t list = dict_item(reply, "DeviceList");
  // A reply without a DeviceList array counts as no devices, not as an error.
  if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY) return devices;
  std::set<std::string> serials;
  const std::uint32_t count = plist_array_get_size(list);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::optional<UsbmuxDevice> device = usbmux_parse_device(plist_array_get_item(list, i));
    // This filter has to come before the serial is recorded. If a phone is listed first as
    // "Network" and then as "USB", the other order would let the first entry claim the serial and
    // hide the USB one.
    if (!device || device->connection_type != "USB") continue;
    if (!serials.insert(device->serial).second) continue;  // the first of a serial wins
    devices.push_back(std::move(*device));
  }
  return devices;
}

Result<std::vector<UsbmuxDevice>> usbmux_list_devices() {
  Result<platform::TcpStream> connection = usbmux_connect();
  if (!connection) return fail(connection.error());
  Plist request = usbmux_request("ListDevices");
  if (Status s = usbmux_send(*connection, request.get()); !s) return fail(s.error());
  Result<Plist> reply = usbmux_read(*connection);
  if (!reply) return fail(reply.error());
  return usbmux_devices_from_reply(reply->get());
}

std::optional<UsbmuxConnectError> usbmux_connect_outcome(plist_t reply) {
  std::optional<std::string> type = string_value(dict_item(reply, "MessageType"));
  std::optional<std::uint64_t> number = unsigned_value(dict_item(reply, "Number"));
  // An absent type also compares unequal to "Result", so this covers a missing MessageType, a
  // different one, and a missing or negative Number.
  if (type != "Result" || !number) return UsbmuxConnectError::failed("usbmuxd gave no result");
  if (*number == 0) return std::nullopt;
  // Only 3 becomes Refused; a 2, say, becomes Failed with the text "usbmuxd answered 2".
  if (*number == 3) return UsbmuxConnectError::refused();
  return UsbmuxConnectError::failed("usbmuxd answered " + std::to_string(*number));
}

std::variant<platform::TcpStream, UsbmuxConnectError> usbmux_connect_port(std::uint64_t device_id,
                                                                          std::uint16_t port) {
  Result<platform::TcpStream> connection = usbmux_connect();
  if (!connection) return UsbmuxConnectError::failed(connection.error());
  Plist request = usbmux_request("Connect");
  plist_dict_set_item(request.get(), "DeviceID", plist_new_uint(device_id));
  // The port in network byte order, read as a little-endian number.
  const auto swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  plist_dict_set_item(request.get(), "PortNumber", plist_new_uint(swapped));
  if (Status s = usbmux_send(*connection, request.get()); !s) {
    return UsbmuxConnectError::failed(s.error());
  }
  Result<Plist> reply = usbmux_read(*connection);
  if (!reply) return UsbmuxConnectError::failed(reply.error());
  // A value here means failure; an empty optional is the success case.
  if (std::optional<UsbmuxConnectError> error = usbmux_connect_outcome(reply->get())) {
    return std::move(*error);
  }
  // From here on the connection carries the phone port's bytes, which may pause for long.
  if (Status s = connection->set_read_timeout(std::nullopt); !s) {
    return UsbmuxConnectError::failed(s.error());
  }
  return std::move(*connection);
}

}  // namespace quenlix::usbmux
