#include "linker/slots.h"

#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/files.h"

namespace quenlix {

std::vector<PhoneSlot> load_phone_slots(const std::filesystem::path& path) {
  std::vector<PhoneSlot> slots;
  Result<std::string> bytes = platform::read_file(path);
  if (!bytes.ok() || !is_utf8(*bytes)) return slots;
  // nlohmann::json keeps object members in a std::map, so they come out in byte order of
  // their names, each name once (a name given twice keeps its last value). So every member is
  // appended as it comes, without the search add_phone_slot makes: a file of many members then
  // loads in one pass instead of a search of the whole list per member.
  const nlohmann::json doc = nlohmann::json::parse(skip_boms(*bytes), nullptr, false);
  if (!doc.is_object()) return slots;
  for (const auto& [serial, value] : doc.items()) {
    // Only plain unsigned integers parse as number_unsigned: "-1", "2.0" and "2e0" do not.
    if (!value.is_number_unsigned()) continue;
    const auto slot = value.get<std::uint64_t>();
    if (slot < kSlotCount) slots.push_back(PhoneSlot{serial, static_cast<std::uint8_t>(slot)});
  }
  return slots;
}

Status save_phone_slots(const std::vector<PhoneSlot>& slots, const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  nlohmann::json doc = nlohmann::json::object();  // sorted keys: serials in byte order
  for (const PhoneSlot& s : slots) doc[s.serial] = s.slot;
  const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Written whole or not at all: a half-written file would read as no slots at all and hand
  // every phone new numbers and ports at the next start.
  return platform::replace_file(path, text, platform::FileError::SystemText);
}

std::optional<std::uint8_t> slot_for(const std::vector<PhoneSlot>& slots, std::string_view serial) {
  bool held[kSlotCount] = {};
  for (const PhoneSlot& s : slots) {
    if (s.serial == serial) return s.slot;
    if (s.slot < kSlotCount) held[s.slot] = true;
  }
  for (std::uint8_t slot = 0; slot < kSlotCount; ++slot) {
    if (!held[slot]) return slot;
  }
  return std::nullopt;
}

bool add_phone_slot(std::vector<PhoneSlot>& slots, std::string serial, std::uint8_t slot) {
  for (const PhoneSlot& s : slots) {
    if (s.serial == serial) return false;
  }
  slots.push_back(PhoneSlot{std::move(serial), slot});
  return true;
}

std::string link_url(std::uint8_t slot) {
  return "http://127.0.0.1:" + std::to_string(camera_port(slot)) + "/";
}

}  // namespace quenlix
