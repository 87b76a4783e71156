#include "iphone/relay.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/descriptors.h"
#include "platform/thread.h"
#include "usbmux/usbmux.h"

namespace quenlix::iphone {

namespace {

// An idle listener waits this long for a connection before it looks at `stop` again.
constexpr std::chrono::milliseconds kIdleWait{50};
constexpr std::chrono::milliseconds kErrorPause{200};

// The client, the phone stream and a duplicate of each.
constexpr std::size_t kDescriptorsPerRelay = 4;
constexpr std::size_t kMinReservedDescriptors = 64;

// A listener's relays running now, counted against its share of the descriptor limit. Held
// apart from the listener, as its relays may outlive it.
using RelayCount = std::shared_ptr<std::atomic<std::size_t>>;

// One relay's place in its listener's share, held while the relay runs. Without one the
// connection is closed at once: a burst costs the connections past its link's share, never
// the descriptors that the link pass, the log and the other links need.
class RelaySlot {
 public:
  static std::optional<RelaySlot> take(const RelayCount& count) {
    const std::optional<std::size_t> limit = platform::descriptor_limit();
    std::size_t running = count->load();
    do {
      if (limit && running >= relay_share(*limit)) return std::nullopt;
    } while (!count->compare_exchange_weak(running, running + 1));
    return RelaySlot(count);
  }
  RelaySlot(RelaySlot&& other) noexcept : count_(std::move(other.count_)) {}
  RelaySlot& operator=(RelaySlot&&) = delete;
  ~RelaySlot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  explicit RelaySlot(RelayCount count) : count_(std::move(count)) {}
  RelayCount count_;
};

}  // namespace

std::size_t relay_share(std::size_t descriptor_limit) {
  const std::size_t reserved = std::max(kMinReservedDescriptors, descriptor_limit / 4);
  if (descriptor_limit <= reserved) return 0;
  return std::min(kMaxRelaysPerLink,
                  (descriptor_limit - reserved) / kDescriptorsPerRelay / kLinkShares);
}

Status relay_copy(platform::TcpStream& from, platform::TcpStream& to) {
  std::vector<char> buffer(kRelayBufferSize);
  for (;;) {
    Result<std::size_t> n = from.read_some(buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) return success();
    if (Status s = to.write_all(buffer.data(), *n); !s) return s;
  }
}

void relay_to_phone(platform::TcpStream client, platform::TcpStream phone) {
  (void)relay_copy(client, phone);
  // Also wakes the other direction's read of the phone stream.
  (void)phone.shutdown_both();
  client.close();
  phone.close();
}

void iphone_conn(platform::TcpStream client, std::uint64_t device_id) {
  (void)client.set_blocking(true);
  (void)client.set_nodelay(true);
  auto opened = usbmux::usbmux_connect_port(device_id, kPhonePort);
  if (!std::holds_alternative<platform::TcpStream>(opened)) {
    (void)client.shutdown_both();
    return;  // closing `client` sends nothing
  }
  platform::TcpStream phone = std::move(std::get<platform::TcpStream>(opened));
  Result<platform::TcpStream> client_dup = client.duplicate();
  if (!client_dup) return;  // every handle closes on the way out, without a shutdown
  Result<platform::TcpStream> phone_dup = phone.duplicate();
  if (!phone_dup) return;

  std::thread to_phone;
  try {
    to_phone = std::thread(relay_to_phone, std::move(*client_dup), std::move(*phone_dup));
  } catch (const std::system_error&) {
    return;  // the duplicates went with the failed start or close here
  }
  (void)relay_copy(phone, client);
  // The phone stream ended (or the client can take no more): end both directions.
  (void)client.shutdown_both();
  (void)phone.shutdown_both();
  to_phone.join();
  phone.close();
  client.close();
}

void iphone_conn_main(platform::TcpStream client, std::uint64_t device_id) {
  iphone_conn(std::move(client), device_id);
}

void iphone_listener(platform::TcpListener listener, DeviceIdCell device_id, StopFlag stop) {
  const auto relays = std::make_shared<std::atomic<std::size_t>>(0);
  while (!stop->load(std::memory_order_relaxed)) {
    platform::TcpListener::Accepted accepted = listener.accept();
    if (accepted.would_block) {
      // Returns as soon as a connection waits, so it is accepted at once.
      (void)listener.wait_readable(kIdleWait);
      continue;
    }
    if (!accepted.stream) {
      // Out of descriptors too: the connection waits in the queue until some are free.
      std::this_thread::sleep_for(kErrorPause);
      continue;
    }
    std::optional<RelaySlot> slot = RelaySlot::take(relays);
    if (!slot) continue;  // the connection closes here, unanswered
    const std::uint64_t id = device_id->load(std::memory_order_relaxed);
    // std::function needs a copyable callable; the shared hold closes the connection (and
    // gives the slot back) when the thread cannot be started.
    auto client = std::make_shared<platform::TcpStream>(std::move(*accepted.stream));
    auto held_slot = std::make_shared<RelaySlot>(std::move(*slot));
    Result<platform::NamedThread> thread =
        platform::start_named_thread("iphone-conn", 0, [client, id, held_slot] {
          iphone_conn_main(std::move(*client), id);
        });
    if (thread) thread->detach();
  }
  listener.close();
}

void iphone_listener_main(platform::TcpListener listener, DeviceIdCell device_id, StopFlag stop) {
  iphone_listener(std::move(listener), std::move(device_id), std::move(stop));
}

}  // namespace quenlix::iphone
