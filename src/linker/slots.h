#pragma once
// Phone slots: every phone the cable link links keeps one of 8 slots, stored by serial in
// phones.json, so it gets the same phone number and local ports every time it is plugged in.
// The list and the file belong to the cable-link thread alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quenlix {

inline constexpr std::uint8_t kSlotCount = 8;
inline constexpr const char* kPhonesFileName = "phones.json";

struct PhoneSlot {
  std::string serial;
  std::uint8_t slot = 0;  // 0 to 7

  bool operator==(const PhoneSlot&) const = default;
};

// The slots in phones.json; empty when the file is missing or unusable. Never fails.
std::vector<PhoneSlot> load_phone_slots(const std::filesystem::path& path);

// Writes the whole list (compact JSON object, serials in byte order, no final line break),
// creating the folder when needed. The old file is replaced whole or not at all. A failure's
// text is the file system's error alone ("Is a directory"): the caller's line names the file.
Status save_phone_slots(const std::vector<PhoneSlot>& slots, const std::filesystem::path& path);

// The slot the serial holds, else the smallest free one; nullopt when all 8 belong to others.
std::optional<std::uint8_t> slot_for(const std::vector<PhoneSlot>& slots, std::string_view serial);

// Appends the entry when the serial has none yet; true when it appended.
bool add_phone_slot(std::vector<PhoneSlot>& slots, std::string serial, std::uint8_t slot);

// The phone number shown to the user (1 to 8; 0 stands for no slot).
constexpr std::uint8_t phone_number(std::uint8_t slot) {
  return static_cast<std::uint8_t>(slot + 1);
}
// The local port of the phone's camera page, forwarded to the phone's 8555.
constexpr std::uint16_t camera_port(std::uint8_t slot) {
  return static_cast<std::uint16_t>(8555 + 10 * slot);
}
// The second local port of an Android phone, forwarded to the phone's 8554.
constexpr std::uint16_t second_port(std::uint8_t slot) {
  return static_cast<std::uint16_t>(8554 + 10 * slot);
}
// "http://127.0.0.1:{camera port}/"
std::string link_url(std::uint8_t slot);

}  // namespace quenlix
