// The readers of adb's output (device list, forward list, model, battery) on any bytes, decoded
// the way the runner decodes them: they never crash, and what they give back holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "linker/adb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text =
      quenlix::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const quenlix::AdbDevice& d : quenlix::parse_devices(text)) {
    if (d.serial.find('\n') != std::string::npos) std::abort();
    if (!quenlix::is_utf8(d.serial) || !quenlix::is_utf8(d.state.text)) std::abort();
    if (quenlix::trim_unicode(d.serial) != d.serial) std::abort();
    if (d.state.kind != quenlix::AdbDeviceKind::Other && !d.state.text.empty()) std::abort();
    // A listed serial with both forwards of slot 2 is found in the same text plus those lines.
    const std::string with =
        text + "\n" + d.serial + " tcp:8575 tcp:8555\n" + d.serial + " tcp:8574 tcp:8554\n";
    if (!d.serial.empty() && !quenlix::forwards_listed(with, d.serial, 2)) std::abort();
  }
  (void)quenlix::forwards_listed(text, "R58M", 0);
  if (auto model = quenlix::parse_model(text)) {
    if (model->empty() || !quenlix::is_utf8(*model)) std::abort();
  }
  (void)quenlix::parse_battery(text);
  return 0;
}
