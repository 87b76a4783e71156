// usbmuxd's replies as they come off the wire: the header, then the payload in XML or binary
// form read as a device list and as a Connect answer. Listed devices are always USB, unique
// by serial and valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/text.h"
#include "usbmux/usbmux.h"

using namespace quenlix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= usbmux::kHeaderSize) (void)usbmux::decode_usbmux_header(data);
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  Result<usbmux::Plist> reply = usbmux::usbmux_parse_reply(payload);
  if (!reply) return 0;
  std::set<std::string> serials;
  for (const usbmux::UsbmuxDevice& device : usbmux::usbmux_devices_from_reply(reply->get())) {
    if (device.connection_type != "USB" || !is_utf8(device.serial)) std::abort();
    if (!serials.insert(device.serial).second) std::abort();
  }
  (void)usbmux::usbmux_connect_outcome(reply->get());
  return 0;
}
