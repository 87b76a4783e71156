/*
 * Tests the relay end to end over loopback TCP: a client connects to the listener's port, and the
 * relay joins it to a phone server that it reaches through a fake usbmuxd. The fixture runs the
 * listener on its own thread and shares two atomics with it, the device number and the stop flag,
 * which tests change while it runs. A test tells the fake how to answer before it connects,
 * because the answer is needed for each new connection. The last two tests call relay_share and
 * relay_copy directly, without the fixture.
 */
#include "iphone/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "usbmux/fake_usbmuxd.h"

namespace quenlix::iphone {
namespace {

using platform::TcpStream;
using testing::FakeUsbmuxd;
using testing::PhoneServer;
using testing::read_all;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Throws instead of asserting, since gtest's fatal assertions work only in functions that return
// void; gtest reports the exception as a failure of the test.
TcpStream connect_to(std::uint16_t port) {
  auto stream = platform::tcp_connect("127.0.0.1", port, std::chrono::seconds(10));
  if (!stream) throw std::runtime_error(stream.error());
  // Bounds every read of the test's clients, so that a broken relay fails instead of hanging.
  (void)stream->set_read_timeout(std::chrono::seconds(30));
  return std::move(*stream);
}

// Echoes what it reads until the end of the stream.
void echo(TcpStream& s) {
  char buffer[4096];
  for (;;) {
    auto n = s.read_some(buffer, sizeof buffer);
    if (!n || *n == 0 || !s.write_all(buffer, *n)) return;
  }
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("USBMUXD_SOCKET_ADDRESS", fake.address().c_str(), 1);
    // Port 0 lets the system pick a free port, which has to be read back before the listener is
    // moved into the thread.
    auto listener = platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener.ok()) << listener.error();
    ASSERT_TRUE(listener->set_nonblocking(true));
    port = listener->port();
    thread = std::thread(iphone_listener, std::move(*listener), device_id, stop);
  }
  void TearDown() override { stop_listener(); }
  // Runs twice in a test that stops the listener itself, since TearDown calls it too; after the
  // first join the thread is no longer joinable, so the second call only sets the flag again.
  void stop_listener() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }

  FakeUsbmuxd fake;
  DeviceIdCell device_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port = 0;
  std::thread thread;
};

// Both ends send megabytes at once, 3 MiB up and 2 MiB down, so each writes on a thread of its own
// while it reads; two ends that first wrote everything could block each other.
TEST_F(RelayTest, BytesGoBothWaysUnchangedAndInOrder) {
  const std::string up = random_bytes(3u << 20, 1);
  const std::string down = random_bytes(2u << 20, 2);
  std::promise<std::string> phone_got;
  PhoneServer phone([&](TcpStream& s) {
    std::thread sender([&] { (void)s.write_all(down.data(), down.size()); });
    // The client never closes its sending side here, so the phone reads an exact count instead of
    // waiting for an end of stream.
    std::string got(up.size(), '\0');
    const bool ok = s.read_exact(got.data(), got.size()).ok();
    sender.join();
    phone_got.set_value(ok ? got : "");
  });  // closing after both directions are done ends the relay
  fake.route(1, phone.port());
  TcpStream client = connect_to(port);
  std::thread sender([&] { (void)client.write_all(up.data(), up.size()); });
  const std::string received = read_all(client);
  sender.join();
  EXPECT_TRUE(received == down) << received.size() << " bytes of " << down.size();
  auto got = phone_got.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(got.get() == up);
}

TEST_F(RelayTest, ClientClosingItsSendingSideEndsTheWholeRelay) {
  std::promise<std::string> phone_got;
  std::promise<void> release;
  auto released = release.get_future().share();
  PhoneServer phone([&](TcpStream& s) {
    // read_all returns at the end of the stream, so a kept promise shows that the client's half
    // close reached the phone.
    phone_got.set_value(read_all(s));
    // Bytes the phone sends only now must not reach the client.
    (void)s.write_all("late", 4);
    released.wait_for(std::chrono::seconds(30));
  });
  fake.route(1, phone.port());
  TcpStream client = connect_to(port);
  ASSERT_TRUE(client.write_all("hello", 5));
  ASSERT_TRUE(client.shutdown_write());
  auto got = phone_got.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(got.get(), "hello");
  // The phone still holds its connection open, yet the client's side has ended.
  auto n = client.read_some(std::vector<char>(16).data(), 16);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 0u);
  release.set_value();
}

TEST_F(RelayTest, PhoneClosingEndsTheClientAfterAllItsBytes) {
  const std::string down = random_bytes(1u << 20, 3);
  PhoneServer phone([&](TcpStream& s) { (void)s.write_all(down.data(), down.size()); });
  fake.route(1, phone.port());
  TcpStream client = connect_to(port);
  const std::string received = read_all(client);
  EXPECT_TRUE(received == down) << received.size() << " bytes of " << down.size();
}

TEST_F(RelayTest, StopClosesTheListenerWhileARunningRelayGoesOn) {
  PhoneServer phone(echo);
  fake.route(1, phone.port());
  TcpStream client = connect_to(port);
  char buffer[4];
  // The round trip proves that the relay is running before the stop; a connection still waiting to
  // be accepted could end with the listener.
  ASSERT_TRUE(client.write_all("ping", 4));
  ASSERT_TRUE(client.read_exact(buffer, 4));
  stop_listener();
  auto refused = platform::tcp_connect("127.0.0.1", port, std::chrono::seconds(5));
  EXPECT_FALSE(refused.ok());
  ASSERT_TRUE(client.write_all("pong", 4));
  ASSERT_TRUE(client.read_exact(buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "pong");
}

TEST_F(RelayTest, SeveralConnectionsAtOnceEachGetTheirOwnStream) {
  PhoneServer phone(echo);
  fake.route(1, phone.port());
  constexpr int kClients = 8;
  std::vector<TcpStream> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect_to(port));
  ASSERT_TRUE(fake.wait_connects(kClients));
  std::vector<std::thread> threads;
  std::vector<std::string> echoed(kClients);
  for (int i = 0; i < kClients; ++i) {
    // Seeds 10 to 17 give each client different bytes, so a crossed stream reads as wrong, while a
    // failed read leaves the entry empty.
    threads.emplace_back([&, i] {
      const std::string mine = random_bytes(100000, 10 + i);
      (void)clients[i].write_all(mine.data(), mine.size());
      std::string got(mine.size(), '\0');
      if (clients[i].read_exact(got.data(), got.size())) echoed[i] = got == mine ? "ok" : "wrong";
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(echoed[i], "ok") << i;
  EXPECT_EQ(phone.accepted(), static_cast<std::size_t>(kClients));
}

TEST_F(RelayTest, NewDeviceNumberServesNewConnectionsOnly) {
  auto greeter = [](char name) {
    return [name](TcpStream& s) {
      (void)s.write_all(&name, 1);
      echo(s);
    };
  };
  PhoneServer before(greeter('A'));
  PhoneServer after(greeter('B'));
  fake.route(1, before.port());
  fake.route(2, after.port());
  TcpStream old_client = connect_to(port);
  char c = 0;
  // Reading the greeting ties this connection to device 1 before the number changes; without it
  // the listener might accept the connection only after the store.
  ASSERT_TRUE(old_client.read_exact(&c, 1));
  EXPECT_EQ(c, 'A');
  device_id->store(2);
  TcpStream new_client = connect_to(port);
  ASSERT_TRUE(new_client.read_exact(&c, 1));
  EXPECT_EQ(c, 'B');
  char buffer[3];
  ASSERT_TRUE(old_client.write_all("old", 3));
  ASSERT_TRUE(old_client.read_exact(buffer, 3));
  EXPECT_EQ(std::string(buffer, 3), "old");
  EXPECT_EQ(before.accepted(), 1u);
  EXPECT_EQ(after.accepted(), 1u);
}

TEST_F(RelayTest, WithoutAPhoneStreamConnectionsCloseWithNoByte) {
  struct Case {
    const char* name;
    std::function<void(FakeUsbmuxd&)> setup;
  };
  // The cases share one fake and nothing resets it between them, so the down state, which is never
  // lifted, comes last.
  const std::vector<Case> cases = {
      {"phone app not serving", [](FakeUsbmuxd& f) { f.answer_number(1, 3); }},
      {"unknown device", [](FakeUsbmuxd& f) { f.answer_number(1, 2); }},
      {"usbmuxd down", [](FakeUsbmuxd& f) { f.set_down(true); }},
  };
  for (const Case& c : cases) {
    c.setup(fake);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the listener keeps serving
      TcpStream client = connect_to(port);
      EXPECT_EQ(read_all(client), "") << c.name;
    }
  }
}

TEST(RelayShare, FollowsTheDescriptorLimitUpToAFixedCeilingPerLink) {
  struct Case {
    std::size_t descriptor_limit;
    std::size_t share;
  };
  // The rows fit a reserve of a quarter of the limit and at least 64: for 20000 that is 5000, and
  // (20000 - 5000) / 4 / 8 gives 468, cut to the ceiling of 64.
  const std::vector<Case> cases = {
      {64, 0},       // all of it kept for the rest of the application
      {256, 6},      // (256 - 64) / 4 / 8
      {1024, 24},    // (1024 - 256) / 4 / 8
      {20000, 64},   // 468 by the limit alone
      {524288, 64},  // a usual hard limit, which start-up raises the soft one to
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay_share(c.descriptor_limit), c.share) << c.descriptor_limit;
  }
}

TEST(RelayCopy, StopsAtTheEndOfTheSourceWithEverythingWritten) {
  // Nothing reads the sink until the copy has returned, so these bytes have to fit in the socket
  // buffers between its two ends.
  const std::string data = random_bytes(300000, 4);
  auto listener = platform::TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener.ok());
  TcpStream source_writer = connect_to(listener->port());
  auto source = listener->accept();
  TcpStream sink = connect_to(listener->port());
  auto sink_reader = listener->accept();
  ASSERT_TRUE(source.stream && sink_reader.stream);
  std::thread writer([&] {
    (void)source_writer.write_all(data.data(), data.size());
    (void)source_writer.shutdown_write();
  });
  EXPECT_TRUE(relay_copy(*source.stream, sink).ok());
  writer.join();
  // Closing gives the reader its end of stream; without it read_all would go on waiting.
  sink.close();
  EXPECT_TRUE(read_all(*sink_reader.stream) == data);
}

}  // namespace
}  // namespace quenlix::iphone
