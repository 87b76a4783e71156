#include "iphone/relay.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "platform/thread.h"
#include "usbmux/usbmux.h"

namespace quenlix::iphone {

namespace {

// An idle listener waits this long for a connection before it looks at `stop` again.
constexpr std::chrono::milliseconds kIdleWait{50};
constexpr std::chrono::milliseconds kErrorPause{200};

}  // namespace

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
  while (!stop->load(std::memory_order_relaxed)) {
    platform::TcpListener::Accepted accepted = listener.accept();
    if (accepted.would_block) {
      // Returns as soon as a connection waits, so it is accepted at once.
      (void)listener.wait_readable(kIdleWait);
      continue;
    }
    if (!accepted.stream) {
      std::this_thread::sleep_for(kErrorPause);
      continue;
    }
    const std::uint64_t id = device_id->load(std::memory_order_relaxed);
    // std::function needs a copyable callable; the shared hold closes the connection when the
    // thread cannot be started.
    auto client = std::make_shared<platform::TcpStream>(std::move(*accepted.stream));
    Result<platform::NamedThread> thread = platform::start_named_thread(
        "iphone-conn", 0, [client, id] { iphone_conn_main(std::move(*client), id); });
    if (thread) thread->detach();
  }
  listener.close();
}

void iphone_listener_main(platform::TcpListener listener, DeviceIdCell device_id, StopFlag stop) {
  iphone_listener(std::move(listener), std::move(device_id), std::move(stop));
}

}  // namespace quenlix::iphone
