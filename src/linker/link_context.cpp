#include "linker/link_context.h"

#include <utility>

namespace quenlix {

IphoneLink::IphoneLink(std::shared_ptr<std::atomic<std::uint64_t>> id,
                       std::shared_ptr<std::atomic<bool>> stop_flag, std::uint8_t s)
    : device_id(std::move(id)), stop(std::move(stop_flag)), slot(s) {}

// The source is left with empty cells, so destroying it does not stop the listener that moved
// here.
IphoneLink::IphoneLink(IphoneLink&& other) noexcept
    : device_id(std::move(other.device_id)), stop(std::move(other.stop)), slot(other.slot) {}

IphoneLink& IphoneLink::operator=(IphoneLink&& other) noexcept {
  // Without this test a self-assignment would stop its own link.
  if (this != &other) {
    stop_iphone_link(*this);  // the link being replaced ends
    device_id = std::move(other.device_id);
    stop = std::move(other.stop);
    slot = other.slot;
  }
  return *this;
}

IphoneLink::~IphoneLink() {
  stop_iphone_link(*this);
}

void stop_iphone_link(IphoneLink& link) {
  // The flag is set before the hold is dropped, as the cell cannot be reached from here
  // afterwards. An empty cell means already stopped or moved away.
  if (link.stop) link.stop->store(true);
  link.stop.reset();
  link.device_id.reset();
}

void stop_iphone_links(std::map<std::string, IphoneLink>& links) {
  for (auto& [serial, link] : links) stop_iphone_link(link);
  links.clear();
}

bool log_once(LinkContext& context, log::Logger& logger, const std::string& key,
              std::string_view text) {
  if (!context.logged_keys.insert(key).second) return false;
  logger.log(text);
  return true;
}

void keep_phone_slot(LinkContext& context, log::Logger& logger, const std::string& serial,
                     std::uint8_t slot, const std::filesystem::path& slots_path) {
  if (!add_phone_slot(context.slots, serial, slot)) return;
  if (const Status saved = save_phone_slots(context.slots, slots_path); !saved) {
    logger.log("Could not save " + slots_path.string() + ": " + saved.error());
  }
}

}  // namespace quenlix
