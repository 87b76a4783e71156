#pragma once
// An iPhone's local link: a listener on 127.0.0.1 whose connections are each relayed, through
// usbmuxd, to the phone app's port on the iPhone. Nothing here logs; the link pass reports.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "platform/tcp.h"

namespace quenlix::iphone {

// The phone app's camera page on the iPhone.
inline constexpr std::uint16_t kPhonePort = 8555;
inline constexpr std::size_t kRelayBufferSize = 65536;

// The two cells the link pass shares with a listener: it stores, the listener loads.
using DeviceIdCell = std::shared_ptr<std::atomic<std::uint64_t>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// One share of the descriptors for each phone slot's link.
inline constexpr std::size_t kLinkShares = 8;
// The most relays one listener runs at once, whatever the descriptor limit: each holds two
// threads and a usbmuxd connection, and usbmuxd's own descriptors and accept queue are what a
// burst would fill next. Ample for a browser source or two and a few pages.
inline constexpr std::size_t kMaxRelaysPerLink = 64;

// How many relays one listener may run at once in a process with this descriptor limit: the
// relays of all links together leave a quarter of it (at least 64) to the rest of the
// application, each link has its own share of what remains, and no share passes
// kMaxRelaysPerLink.
std::size_t relay_share(std::size_t descriptor_limit);

// Accepts and dispatches connections until `stop` is seen true, then closes the listener. The
// listener is non-blocking; errors never end the loop. Each connection takes the device number
// current when it is accepted and runs on its own "iphone-conn" thread; one accepted while
// the listener's relay_share of relays run is closed at once.
void iphone_listener(platform::TcpListener listener, DeviceIdCell device_id, StopFlag stop);
// Entry of an "iphone-{n}" thread.
void iphone_listener_main(platform::TcpListener listener, DeviceIdCell device_id, StopFlag stop);

// Relays one local connection to the phone app's port until either side ends, then closes
// every handle. With no stream to the phone, the client is closed without a byte.
void iphone_conn(platform::TcpStream client, std::uint64_t device_id);
// Entry of an "iphone-conn" thread.
void iphone_conn_main(platform::TcpStream client, std::uint64_t device_id);

// Copies until the end of the source's stream (no error) or a read or write error.
Status relay_copy(platform::TcpStream& from, platform::TcpStream& to);

// The client-to-phone direction, on the relay's second thread: copies, then shuts the phone
// stream down both ways (which ends the other direction) and closes both duplicates.
void relay_to_phone(platform::TcpStream client, platform::TcpStream phone);

}  // namespace quenlix::iphone
