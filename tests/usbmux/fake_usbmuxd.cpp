/*
 * Plays the usbmux service for tests. Each accepted connection gets a worker thread that reads one
 * request, records it and answers with a device list, a canned result or a tunnel to a port on
 * this machine. The setters change shared state under mutex_, and serve() picks its answer in one
 * locked step. Shutdown relies on accept loops that keep looking at stopping_ and on open_fds_,
 * through which blocked workers are woken. PhoneServer is the far end of a tunnel, and the plist
 * builders make both ordinary replies and awkward input.
 */
#include "usbmux/fake_usbmuxd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quenlix::testing {

using platform::TcpListener;
using platform::TcpStream;

// The texts go in unescaped, so `serial` and the others must already be valid XML. Without a
// connection type its key is left out altogether, not sent empty.
std::string device_xml(std::uint64_t id, const std::string& serial,
                       const std::optional<std::string>& connection_type,
                       const std::string& extra) {
  std::string xml = "<dict><key>DeviceID</key><integer>" + std::to_string(id) +
                    "</integer><key>MessageType</key><string>Attached</string>"
                    "<key>Properties</key><dict>";
  if (connection_type) xml += "<key>ConnectionType</key><string>" + *connection_type + "</string>";
  xml += "<key>DeviceID</key><integer>" + std::to_string(id) + "</integer>";
  xml += "<key>SerialNumber</key><string>" + serial + "</string>" + extra + "</dict></dict>";
  return xml;
}

std::string framed(const std::string& payload, std::optional<std::uint32_t> length,
                   std::uint32_t tag) {
  usbmux::UsbmuxHeader header;
  // The length counts the 16 header bytes too: a payload of 100 bytes gives 116. Passing `length`
  // makes a frame whose header can disagree with its contents.
  header.length = length ? *length : static_cast<std::uint32_t>(16 + payload.size());
  header.tag = tag;
  const auto head = usbmux::encode_usbmux_header(header);
  return std::string(reinterpret_cast<const char*>(head.data()), head.size()) + payload;
}

std::string plist_payload(const std::string& dict_body_xml, bool binary) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dict_body_xml +
      "</dict></plist>\n";
  if (!binary) return xml;
  plist_t node = nullptr;
  // `node` stays null when the XML cannot be read, which turns a typo in a test into an exception
  // here.
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  if (node == nullptr) throw std::runtime_error("bad test XML: " + xml);
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &bin, &length);
  std::string out(bin, length);
  plist_to_bin_free(bin);
  plist_free(node);
  return out;
}

namespace {

// The smallest number of bytes that holds `value`: 0 and 255 take 1, 256 takes 2. The bound on n
// is tested first because a shift by 64 would be undefined.
std::size_t bytes_for(std::uint64_t value) {
  std::size_t n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  return n;
}

// Highest byte first: 258 in 2 bytes is 01 02. Higher bytes that do not fit in `size` are dropped,
// so the caller must choose it large enough.
void put_big_endian(std::string& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

// Writes the binary format by hand: the objects, the table of their offsets, then the trailer.
// With 3 levels there are 5 objects: the dictionary at offset 8, its key at 11, the arrays at 22,
// 24 and 26, and then the table at 27. `levels` must be at least 1, since the dictionary refers to
// object 2 in any case.
std::string deep_binary_plist(std::size_t levels) {
  // Object 0 is the dictionary, 1 its key, 2 onwards the arrays, each holding the next.
  const std::uint64_t count = 2 + levels;
  const std::size_t ref = bytes_for(count);
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  offsets.push_back(out.size());
  out.push_back(static_cast<char>(0xD1));
  put_big_endian(out, 1, ref);
  put_big_endian(out, 2, ref);
  offsets.push_back(out.size());
  // The literal is split because D and e are hexadecimal digits and would be read as part of the
  // escape. The low half of the marker byte is the key's length, 10.
  out += "\x5A" "DeviceList";
  for (std::size_t i = 0; i < levels; ++i) {
    offsets.push_back(out.size());
    const bool last = i + 1 == levels;
    out.push_back(static_cast<char>(last ? 0xA0 : 0xA1));
    // Array i is object 2 + i, so the next one is 3 + i. The last array is empty and refers to
    // nothing.
    if (!last) put_big_endian(out, 3 + i, ref);
  }
  const std::uint64_t table = out.size();
  // The table comes after the objects, so a size that fits its position fits every offset in it.
  const std::size_t offset_size = bytes_for(table);
  for (std::uint64_t at : offsets) put_big_endian(out, at, offset_size);
  // The trailer has 32 bytes: 6 of padding, the two sizes, then the object count, the root object
  // and the table's position in 8 bytes each.
  out.append(6, '\0');
  out.push_back(static_cast<char>(offset_size));
  out.push_back(static_cast<char>(ref));
  put_big_endian(out, count, 8);
  put_big_endian(out, 0, 8);
  put_big_endian(out, table, 8);
  return out;
}

// Each array but the last holds the next one twice, so a small file unfolds into a huge tree: 30
// levels make 31 objects in 193 bytes, yet 2^30 paths lead to the last. References are one byte
// wide here, which limits `levels` to 255.
std::string shared_ladder_plist(int levels) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i <= levels; ++i) {
    offsets.push_back(out.size());
    if (i == levels) {
      out.push_back(static_cast<char>(0xA0));
    } else {
      out.push_back(static_cast<char>(0xA2));
      out.append(2, static_cast<char>(i + 1));
    }
  }
  const std::uint64_t table = out.size();
  for (std::uint64_t at : offsets) put_big_endian(out, at, 2);
  out.append(6, '\0');
  out.push_back(2);
  out.push_back(1);
  put_big_endian(out, offsets.size(), 8);
  put_big_endian(out, 0, 8);
  put_big_endian(out, table, 8);
  return out;
}

namespace {

// A missing key and a value of another type both give nullopt. The node still belongs to `dict`,
// so it is not freed here.
std::optional<std::uint64_t> uint_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

void copy_until_end(TcpStream& from, TcpStream& to) {
  // Large, so that the stand-in is not what limits a relay's throughput measured through it.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto n = from.read_some(buffer.data(), buffer.size());
    if (!n || *n == 0) return;
    if (!to.write_all(buffer.data(), *n)) return;
  }
}

}  // namespace

FakeUsbmuxd::FakeUsbmuxd() {
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) throw std::runtime_error(listener.error());
  listener_ = std::move(*listener);
  port_ = listener_.port();
  list_body_ = "<key>DeviceList</key><array/>";
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeUsbmuxd::~FakeUsbmuxd() {
  // The acceptors go first: once they have ended, they add no more workers or descriptors, and the
  // UNIX socket can be closed with nobody polling it.
  stopping_ = true;
  acceptor_.join();
  if (tunnel_acceptor_.joinable()) tunnel_acceptor_.join();
  if (unix_acceptor_.joinable()) unix_acceptor_.join();
  if (unix_fd_ >= 0) ::close(unix_fd_);
  if (!unix_dir_.empty()) std::filesystem::remove_all(unix_dir_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // shutdown() wakes a worker blocked in a read but leaves the descriptor to the stream that
    // owns it. These threads are joined outside the lock because each needs mutex_ in track()
    // before it ends.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  // A worker may have started another before it ended.
  std::lock_guard lock(mutex_);
  for (auto& w : workers_) w.join();
}

void FakeUsbmuxd::set_binary(bool on) {
  std::lock_guard lock(mutex_);
  binary_ = on;
}
void FakeUsbmuxd::set_devices(const std::string& entries_xml) {
  // As the real service: the list alone, no MessageType.
  set_list_body("<key>DeviceList</key><array>" + entries_xml + "</array>");
}
void FakeUsbmuxd::set_list_body(const std::string& dict_body_xml) {
  std::lock_guard lock(mutex_);
  list_body_ = dict_body_xml;
}
// A device has either a route or an answer, and the one set last wins.
void FakeUsbmuxd::route(std::uint64_t device_id, std::uint16_t phone_port) {
  std::lock_guard lock(mutex_);
  answers_.erase(device_id);
  routes_[device_id] = phone_port;
}
void FakeUsbmuxd::answer(std::uint64_t device_id, const std::string& dict_body_xml) {
  std::lock_guard lock(mutex_);
  routes_.erase(device_id);
  answers_[device_id] = dict_body_xml;
}
void FakeUsbmuxd::answer_number(std::uint64_t device_id, std::uint64_t number) {
  answer(device_id, "<key>MessageType</key><string>Result</string><key>Number</key><integer>" +
                        std::to_string(number) + "</integer>");
}
void FakeUsbmuxd::set_raw_reply(std::optional<std::string> bytes) {
  std::lock_guard lock(mutex_);
  raw_reply_ = std::move(bytes);
}
void FakeUsbmuxd::set_silent(bool on) {
  std::lock_guard lock(mutex_);
  silent_ = on;
}
void FakeUsbmuxd::set_trickle(std::optional<std::chrono::milliseconds> pause) {
  std::lock_guard lock(mutex_);
  trickle_ = pause;
}
// While down, connections are still accepted but closed at once, so a client sees an end of stream
// rather than a refusal.
void FakeUsbmuxd::set_down(bool on) {
  std::lock_guard lock(mutex_);
  down_ = on;
}

std::vector<FakeUsbmuxd::Request> FakeUsbmuxd::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeUsbmuxd::connect_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      requests_.begin(), requests_.end(), [](auto& r) { return r.message_type == "Connect"; }));
}

// Counts each Connect since the start, not since this call, so `n` is a running total. Returns
// false if it is not reached within 30 seconds.
bool FakeUsbmuxd::wait_connects(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [](auto& r) {
             return r.message_type == "Connect";
           })) >= n;
  });
}

void FakeUsbmuxd::track(int fd, bool add) {
  std::lock_guard lock(mutex_);
  if (add) {
    open_fds_.push_back(fd);
  } else {
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
}

void FakeUsbmuxd::accept_loop() {
  while (!stopping_) {
    // The short wait lets the loop notice stopping_ soon; blocking in accept would hold up the
    // destructor.
    if (!listener_.wait_readable(std::chrono::milliseconds(20))) continue;
    auto accepted = listener_.accept();
    if (!accepted.stream) continue;
    std::lock_guard lock(mutex_);
    if (down_) continue;  // closed unread
    open_fds_.push_back(accepted.stream->native());
    workers_.emplace_back(
        [this, client = std::move(*accepted.stream)]() mutable { serve(std::move(client)); });
  }
}

void FakeUsbmuxd::serve(TcpStream client) {
  const int fd = client.native();
  unsigned char head[16];
  Request request;
  bool have_request = client.read_exact(head, sizeof head).ok();
  if (have_request) {
    request.header = usbmux::decode_usbmux_header(head);
    // The length includes the header, so below 16 the subtraction further down would wrap round to
    // a huge size. The upper bound of 1 MiB keeps a garbage header from causing a large
    // allocation.
    if (request.header.length < 16 || request.header.length > (1u << 20)) {
      have_request = false;
    } else {
      request.payload.resize(request.header.length - 16);
      have_request = client.read_exact(request.payload.data(), request.payload.size()).ok();
    }
  }
  std::optional<std::string> reply;
  std::optional<std::uint16_t> phone_port;
  std::optional<std::chrono::milliseconds> trickle;
  bool hold = false;
  if (have_request) {
    plist_t dict = nullptr;
    // Requests are read as XML only. A payload that does not parse is still recorded, with an
    // empty type.
    plist_from_xml(request.payload.data(), static_cast<std::uint32_t>(request.payload.size()),
                   &dict);
    if (dict != nullptr && plist_get_node_type(dict) == PLIST_DICT) {
      plist_t type = plist_dict_get_item(dict, "MessageType");
      if (type != nullptr && plist_get_node_type(type) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(type, &text);
        request.message_type = text != nullptr ? text : "";
        std::free(text);
      }
      request.device_id = uint_item(dict, "DeviceID");
      request.port_number = uint_item(dict, "PortNumber");
    }
    if (dict != nullptr) plist_free(dict);
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
    trickle = trickle_;
    // Silence beats a raw reply, and a raw reply beats the normal answers. Both hold the
    // connection open afterwards, so the client faces a service that neither says more nor hangs
    // up.
    if (silent_) {
      hold = true;
    } else if (raw_reply_) {
      reply = *raw_reply_;
      hold = true;
    } else if (request.message_type == "ListDevices") {
      reply = framed(plist_payload(list_body_, binary_), {}, request.header.tag);
    } else if (request.message_type == "Connect") {
      const std::uint64_t id = request.device_id.value_or(~0ull);
      if (auto r = routes_.find(id); r != routes_.end()) {
        phone_port = r->second;
      } else if (auto a = answers_.find(id); a != answers_.end()) {
        reply = framed(plist_payload(a->second, binary_), {}, request.header.tag);
      } else {
        // The real service's answer for a device it does not know.
        reply = framed(plist_payload("<key>MessageType</key><string>Result</string><key>Number</"
                                     "key><integer>2</integer>",
                                     binary_),
                       {}, request.header.tag);
      }
    }
  }
  // Runs without the lock: a tunnel can last as long as the client likes, and the setters and
  // other workers need mutex_ meanwhile.
  if (phone_port) {
    relay(client, *phone_port, true, request.header.tag);
  } else {
    if (reply && trickle) {
      // Ends early once the client has gone (or the fake stops and shuts the connection).
      for (char byte : *reply) {
        if (stopping_ || !client.write_all(&byte, 1)) break;
        std::this_thread::sleep_for(*trickle);
      }
    } else if (reply) {
      (void)client.write_all(reply->data(), reply->size());
    }
    if (hold) (void)read_all(client);  // until the client gives up or the fake stops
  }
  // Comes before `client` is closed on return. Afterwards the number could belong to another
  // socket, and the destructor would shut down the wrong one.
  track(fd, false);
}

// Call it once at most: a second call would assign to a thread that is still joinable, which ends
// the program.
std::string FakeUsbmuxd::listen_unix() {
  char templ[] = "/tmp/quenlix-fake-usbmuxd-XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw std::runtime_error("no folder for the UNIX socket");
  unix_dir_ = templ;
  const std::string path = unix_dir_ + "/usbmuxd";
  unix_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte less than the field, which starts zeroed, so the path stays terminated.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (unix_fd_ < 0 ||
      ::bind(unix_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(unix_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + path);
  }
  unix_acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{unix_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      TcpStream client(::accept4(unix_fd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.is_open()) continue;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(client.native());
      workers_.emplace_back([this, c = std::move(client)]() mutable { serve(std::move(c)); });
    }
  });
  return path;
}

// Leads straight to the phone port without any usbmux exchange, so relay() is told to send no
// reply and the tag goes unused. As with listen_unix(), one call per object.
std::uint16_t FakeUsbmuxd::open_tunnel_port(std::uint16_t phone_port) {
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) throw std::runtime_error(listener.error());
  tunnel_listener_ = std::move(*listener);
  tunnel_phone_port_ = phone_port;
  tunnel_acceptor_ = std::thread([this] {
    while (!stopping_) {
      if (!tunnel_listener_.wait_readable(std::chrono::milliseconds(20))) continue;
      auto accepted = tunnel_listener_.accept();
      if (!accepted.stream) continue;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(accepted.stream->native());
      workers_.emplace_back([this, client = std::move(*accepted.stream)]() mutable {
        const int fd = client.native();
        relay(client, tunnel_phone_port_, false, 0);
        track(fd, false);
      });
    }
  });
  return tunnel_listener_.port();
}

// Joins the client to the local listener that plays the phone and returns once both directions
// have ended. With `reply` the client is told the result first: number 0 when connected, 3 when
// the phone port cannot be reached.
void FakeUsbmuxd::relay(TcpStream& client, std::uint16_t phone_port, bool reply,
                        std::uint32_t tag) {
  auto phone = platform::tcp_connect("127.0.0.1", phone_port, std::chrono::seconds(5));
  if (!phone) {
    if (!reply) return;
    const std::string reply = framed(
        plist_payload(
            "<key>MessageType</key><string>Result</string><key>Number</key><integer>3</integer>",
            binary_),
        {}, tag);
    (void)client.write_all(reply.data(), reply.size());
    return;
  }
  const std::string ok = framed(
      plist_payload(
          "<key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer>",
          binary_),
      {}, tag);
  // Goes out before either copy starts, so no byte from the phone can get ahead of the result.
  if (reply && !client.write_all(ok.data(), ok.size())) return;
  track(phone->native(), true);
  // Each direction gets handles of its own, but they refer to the same sockets, so a shutdown
  // through one is felt through the other.
  auto client_dup = client.duplicate();
  auto phone_dup = phone->duplicate();
  if (!client_dup || !phone_dup) {
    track(phone->native(), false);
    return;
  }
  // Phone to client: at the phone's end, the client gets everything and then the end.
  std::thread back([&] {
    copy_until_end(*phone_dup, *client_dup);
    (void)client_dup->shutdown_write();
  });
  // Client to phone: at the client's end the tunnel is torn down.
  copy_until_end(client, *phone);
  (void)phone->shutdown_both();
  (void)client.shutdown_write();
  // Shutting the phone down has ended the read in `back`, so the join returns. It is needed
  // because that thread uses locals of this function.
  back.join();
  track(phone->native(), false);
}

PhoneServer::PhoneServer(Serve serve) : serve_(std::move(serve)) {
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) throw std::runtime_error(listener.error());
  listener_ = std::move(*listener);
  port_ = listener_.port();
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      if (!listener_.wait_readable(std::chrono::milliseconds(20))) continue;
      auto accepted = listener_.accept();
      if (!accepted.stream) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(accepted.stream->native());
      workers_.emplace_back([this, s = std::move(*accepted.stream)]() mutable {
        serve_(s);
        std::lock_guard lock(mutex_);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), s.native()),
                        open_fds_.end());
      });
    }
  });
}

// `serve_` has to return once its stream is shut down, or the join below waits for ever. The joins
// are done without the lock, which each worker takes to remove its descriptor.
PhoneServer::~PhoneServer() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

// Stops at the end of the stream, an error or the limit, and does not tell them apart. The limit
// is checked between reads, so the result can exceed it by up to 65535 bytes.
std::string read_all(TcpStream& stream, std::size_t limit) {
  std::string out;
  std::vector<char> buffer(65536);
  while (out.size() < limit) {
    auto n = stream.read_some(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    out.append(buffer.data(), *n);
  }
  return out;
}

}  // namespace quenlix::testing
