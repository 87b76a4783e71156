#include "linker/iphones.h"

#include <atomic>
#include <initializer_list>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "iphone/relay.h"
#include "linker/slots.h"
#include "platform/thread.h"
#include "usbmux/usbmux.h"

namespace quenlix {

namespace {

static_assert(iphone::kLinkShares == kSlotCount, "each phone slot's link has its share");

// The text with each "{}" replaced by the next argument.
std::string fill(std::string_view text, std::initializer_list<std::string_view> args) {
  // Inserted text is not scanned again, so a "{}" inside an error message stays as it is, and so
  // do placeholders left over when the arguments run out. The result is a copy, so the arguments
  // may be temporaries of the calling expression.
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && arg != args.end()) {
      out.append(*arg++);
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Phone iphone_row(const std::string& serial, std::uint8_t phone, std::string state) {
  Phone row;
  row.serial = serial;
  row.phone = phone;
  row.model = "iPhone";
  row.kind = "iphone";
  row.state = std::move(state);
  return row;
}

// Binds the port and starts the "iphone-{n}" thread; the error text when either fails.
Result<IphoneLink> start_iphone_link(const IphoneListenerOpener& open, std::uint16_t port,
                                     std::uint8_t slot, std::uint64_t device_id) {
  // Binding comes before the thread, so a busy port is reported to the caller and no thread
  // starts.
  Result<platform::TcpListener> listener = open(port);
  if (!listener) return fail(listener.error());
  if (Status s = listener->set_nonblocking(true); !s) return fail(s.error());
  auto id_cell = std::make_shared<std::atomic<std::uint64_t>>(device_id);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // std::function needs a copyable callable, so the listener travels in a shared hold.
  auto held = std::make_shared<platform::TcpListener>(std::move(*listener));
  Result<platform::NamedThread> thread = platform::start_named_thread(
      "iphone-" + std::to_string(phone_number(slot)), 0,
      [held, id_cell, stop] { iphone::iphone_listener_main(std::move(*held), id_cell, stop); });
  if (!thread) return fail(thread.error());
  // Nothing joins this thread; from here on the stop cell is the way to end it.
  thread->detach();
  return IphoneLink(std::move(id_cell), std::move(stop), slot);
}

// Whether the phone app answers on its port: a tunnel opened and closed at once.
std::optional<std::string> check_phone_app(std::uint64_t device_id) {
  auto opened = usbmux::usbmux_connect_port(device_id, iphone::kPhonePort);
  if (auto* stream = std::get_if<platform::TcpStream>(&opened)) {
    (void)stream->shutdown_both();
    return std::nullopt;
  }
  const auto& error = std::get<usbmux::UsbmuxConnectError>(opened);
  // Only a refusal gets the hint to start the webcam; every other failure gets the cable and trust
  // advice.
  return error.kind == usbmux::UsbmuxConnectError::Kind::Refused ? kStartWebcamText : kTrustText;
}

}  // namespace

Result<platform::TcpListener> open_iphone_listener(std::uint16_t port) {
  return platform::TcpListener::bind_loopback(port);
}

IphoneStep link_iphones(Shared& shared, LinkContext& context,
                        const std::filesystem::path& slots_path, const IphoneListenerOpener& open) {
  Result<std::vector<usbmux::UsbmuxDevice>> listed = usbmux::usbmux_list_devices();
  if (!listed) {
    if (!context.iphone_links.empty()) {
      shared.logger.log(kUsbmuxStoppedText);
      stop_iphone_links(context.iphone_links);
    }
    log_once(context, shared.logger, kUsbmuxKey, fill(kUsbmuxMissingText, {listed.error()}));
    return {"missing", {}};
  }
  context.logged_keys.erase(kUsbmuxKey);

  IphoneStep step{"ready", {}};
  std::set<std::string> seen;
  for (const usbmux::UsbmuxDevice& device : *listed) {
    seen.insert(device.serial);
    const std::optional<std::uint8_t> slot = slot_for(context.slots, device.serial);
    if (!slot) {
      const std::string text = fill(kIphoneFullText, {std::to_string(kSlotCount)});
      log_once(context, shared.logger, "full:" + device.serial, text);
      Phone row = iphone_row(device.serial, 0, "full");
      row.message = text;
      step.rows.push_back(std::move(row));
      continue;
    }
    keep_phone_slot(context, shared.logger, device.serial, *slot, slots_path);
    const std::uint16_t port = camera_port(*slot);
    const std::uint8_t n = phone_number(*slot);
    const std::string url = link_url(*slot);

    if (auto link = context.iphone_links.find(device.serial); link != context.iphone_links.end()) {
      // A replugged iPhone may have a new number; new connections use it.
      link->second.device_id->store(device.device_id, std::memory_order_relaxed);
    } else {
      Result<IphoneLink> started = start_iphone_link(open, port, *slot, device.device_id);
      if (!started) {
        const std::string text = fill("Port {} on this computer is busy or blocked: {}",
                                      {std::to_string(port), started.error()});
        log_once(context, shared.logger, "err:" + device.serial + ":" + std::to_string(*slot),
                 text);
        Phone row = iphone_row(device.serial, n, "error");
        row.message = text;
        step.rows.push_back(std::move(row));
        continue;
      }
      shared.logger.log(
          fill("Phone {} linked: iPhone ({})  ->  {}", {std::to_string(n), device.serial, url}));
      context.iphone_links.insert_or_assign(device.serial, std::move(*started));
    }

    Phone row = iphone_row(device.serial, n, "linked");
    row.url = url;
    if (std::optional<std::string> advice = check_phone_app(device.device_id)) {
      row.message = std::move(*advice);
    }
    step.rows.push_back(std::move(row));
  }

  for (auto link = context.iphone_links.begin(); link != context.iphone_links.end();) {
    if (seen.count(link->first) != 0) {
      ++link;
      continue;
    }
    shared.logger.log(fill("Phone {} unplugged (iPhone {}).",
                           {std::to_string(phone_number(link->second.slot)), link->first}));
    stop_iphone_link(link->second);
    link = context.iphone_links.erase(link);
  }
  return step;
}

}  // namespace quenlix
