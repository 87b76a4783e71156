#include "linker/android.h"

#include <string>
#include <utility>

#include "linker/adb.h"
#include "linker/slots.h"

namespace quenlix {
namespace {

// The number a phone shows while it is not ready: its saved slot's, never a new one.
std::uint8_t saved_phone_number(const LinkContext& context, const std::string& serial) {
  for (const PhoneSlot& entry : context.slots) {
    if (entry.serial == serial) return phone_number(entry.slot);
  }
  // Zero means no saved slot; ordered_phones puts such rows after the numbered ones.
  return 0;
}

Phone android_row(const std::string& serial, std::uint8_t phone, std::string state) {
  Phone row;
  row.serial = serial;
  row.phone = phone;
  row.kind = "android";
  row.state = std::move(state);
  return row;
}

Phone advice_row(Shared& shared, LinkContext& context, const std::string& serial,
                 const char* key_prefix, const char* advice, std::string state,
                 std::uint8_t phone) {
  // The key joins prefix and serial, so a phone that goes from unauthorized to offline gets one
  // line for each condition, not one per pass.
  log_once(context, shared.logger, key_prefix + serial, "Phone " + serial + ": " + advice);
  Phone row = android_row(serial, phone, std::move(state));
  row.message = advice;
  return row;
}

// A phone adb reports as ready: slot, forwards, model, battery, and the broadcast for a new
// link. Gives its row; a phone that ends up linked is entered into new_links.
Phone ready_phone(Shared& shared, LinkContext& context, const Adb& adb,
                  const std::filesystem::path& slots_path, const std::string& serial,
                  std::map<std::string, std::uint8_t>& new_links) {
  const std::optional<std::uint8_t> slot = slot_for(context.slots, serial);
  if (!slot) {
    const std::string text = "No free link for " + serial + ": " + std::to_string(kSlotCount) +
                             " phones is the most. Unplug one.";
    log_once(context, shared.logger, "full:" + serial, text);
    Phone row = android_row(serial, 0, "full");
    row.message = text;
    return row;
  }
  const std::uint8_t s = *slot;
  const std::uint8_t number = phone_number(s);
  keep_phone_slot(context, shared.logger, serial, s, slots_path);

  if (!forwards_present(adb, serial, s)) {
    if (const Status forwarded = adb_forward(adb, serial, s); !forwarded) {
      log_once(context, shared.logger, "err:" + serial + ":" + std::to_string(s),
               forwarded.error());
      Phone row = android_row(serial, number, "error");
      row.message = forwarded.error();
      return row;
    }
  }
  new_links[serial] = s;

  auto model = context.models.find(serial);
  if (model == context.models.end()) {
    model = context.models.emplace(serial, adb_model(adb, serial)).first;
  }

  auto battery = context.batteries.find(serial);
  const auto now = context.now();
  if (battery == context.batteries.end() || std::chrono::duration_cast<std::chrono::seconds>(
                                                now - battery->second.read_at) >= kBatteryMaxAge) {
    BatteryReading reading{now, adb_battery(adb, serial)};
    battery = context.batteries.insert_or_assign(serial, reading).first;
  }

  const std::string url = link_url(s);
  if (!context.android_links.contains(serial)) {
    send_obs_link(adb, serial, s);
    shared.logger.log("Phone " + std::to_string(number) + " linked: " +
                      model->second.value_or("phone") + " (" + serial + ")  ->  " + url);
  }

  Phone row = android_row(serial, number, "linked");
  row.model = model->second;
  row.battery = battery->second.level;
  row.url = url;
  return row;
}

}  // namespace

AndroidStep link_android(Shared& shared, LinkContext& context,
                         const std::filesystem::path& adb_path,
                         const std::filesystem::path& slots_path) {
  Adb adb(adb_path);
  adb.time_limit = context.adb_time_limit;
  // A stopped run reads as an empty list or a missing value like any failure, and the phone
  // goes as if unplugged; this line tells the user why.
  bool stopped = false;
  adb.on_stopped = [&](const std::string& text) {
    stopped = true;
    log_once(context, shared.logger, kAdbStoppedKey, text);
  };

  if (!context.adb_started) {
    shared.logger.log("Using adb: " + adb_path.string());
    (void)run_adb(adb, {"start-server"});
    context.adb_started = true;
  }

  const std::vector<AdbDevice> devices = adb_devices(adb);
  AndroidStep step;
  step.listed = devices.size();
  std::map<std::string, std::uint8_t> new_links;

  for (const AdbDevice& device : devices) {
    const std::string& serial = device.serial;
    switch (device.state.kind) {
      case AdbDeviceKind::Device:
        step.rows.push_back(ready_phone(shared, context, adb, slots_path, serial, new_links));
        break;
      case AdbDeviceKind::Unauthorized:
        step.rows.push_back(advice_row(shared, context, serial, "auth:", kUnauthorizedAdvice,
                                       "unauthorized", saved_phone_number(context, serial)));
        break;
      case AdbDeviceKind::Offline:
        step.rows.push_back(advice_row(shared, context, serial, "off:", kOfflineAdvice, "offline",
                                       saved_phone_number(context, serial)));
        break;
      case AdbDeviceKind::NoPermissions:
        step.rows.push_back(
            advice_row(shared, context, serial, "perm:", kPermissionsAdvice, "nopermissions", 0));
        break;
      case AdbDeviceKind::Other: {
        Phone row = android_row(serial, 0, "other");
        row.message = "adb says: " + device.state.text;
        step.rows.push_back(std::move(row));
        break;
      }
    }
  }

  for (const auto& [serial, slot] : context.android_links) {
    if (new_links.contains(serial)) continue;
    shared.logger.log("Phone " + std::to_string(phone_number(slot)) + " unplugged (" + serial +
                      ").");
    context.batteries.erase(serial);
  }
  context.android_links = std::move(new_links);
  if (!stopped) context.logged_keys.erase(kAdbStoppedKey);
  return step;
}

}  // namespace quenlix
