#pragma once
// The iPhone step of a link pass: asks usbmuxd for the iPhones on USB, gives each serial its
// slot, keeps one local listener per linked iPhone (127.0.0.1, port 8555 + 10 x slot) whose
// thread relays into the phone, checks whether the phone app answers, and ends the links of
// iPhones that are gone. Runs on the cable-link thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "linker/link_context.h"
#include "linker/shared.h"
#include "platform/tcp.h"

namespace quenlix {

inline constexpr const char* kUsbmuxKey = "usbmux";
inline constexpr const char* kUsbmuxStoppedText =
    "Apple's USB service stopped answering; iPhones unlinked.";
inline constexpr const char* kUsbmuxMissingText =
    "No iPhone link: Apple's USB service is not running ({}).";
inline constexpr const char* kIphoneFullText =
    "No free link for this iPhone: {} phones is the most. Unplug one.";
inline constexpr const char* kStartWebcamText =
    "On the iPhone: Quenlix Studio \u203a Webcam for OBS \u203a Start webcam.";
inline constexpr const char* kTrustText =
    "Connecting\u2026 if this stays, unplug the cable and plug it back in. If the iPhone asks "
    "\"Trust This Computer?\", tap Trust.";

// What the step gives the pass: the IphoneState word and the rows in device-list order.
struct IphoneStep {
  std::string state;  // "ready" or "missing"
  std::vector<Phone> rows;
};

// Binds the listener of a linked iPhone. The default binds 127.0.0.1 at the port; tests bind
// elsewhere so that they never take the fixed ports.
using IphoneListenerOpener = std::function<Result<platform::TcpListener>(std::uint16_t port)>;
Result<platform::TcpListener> open_iphone_listener(std::uint16_t port);

IphoneStep link_iphones(Shared& shared, LinkContext& context,
                        const std::filesystem::path& slots_path,
                        const IphoneListenerOpener& open = open_iphone_listener);

}  // namespace quenlix
