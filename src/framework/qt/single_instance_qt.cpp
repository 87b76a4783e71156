// The running copy's side: a QLocalServer on the UI thread.
#include <sys/file.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include "framework/single_instance.h"

namespace quenlix::framework {
namespace {

// A later launch that does not finish its message in this time is dropped.
constexpr int kReadTimeoutMs = 10'000;

}  // namespace

struct SingleInstance::Server {
  struct Pending;
  QLocalServer server;
  std::function<void(SecondLaunch)> callback;

  void accept() {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
      auto* buffer = new Pending;
      QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QTimer::singleShot(kReadTimeoutMs, socket, [socket] { socket->abort(); });
      QObject::connect(socket, &QLocalSocket::readyRead, socket,
                       [this, socket, buffer] { read(socket, *buffer); });
    }
  }

  struct Pending {
    QByteArray bytes;
    bool done = false;
  };

  void read(QLocalSocket* socket, Pending& pending) {
    if (pending.done) return;
    QByteArray& buffer = pending.bytes;
    buffer += socket->readAll();
    if (buffer.size() < 4) return;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.constData());
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    if (length > kMaxSecondLaunchBytes) {
      socket->abort();
      return;
    }
    if (static_cast<std::size_t>(buffer.size()) < 4 + length) return;
    auto launch = decode_second_launch(std::string(buffer.constData() + 4, length));
    if (!launch) {
      socket->abort();
      return;
    }
    // The later launch may end as soon as it has the answer; the callback runs after this
    // handler, on the UI thread.
    pending.done = true;
    socket->write("k", 1);
    socket->flush();
    socket->disconnectFromServer();
    QTimer::singleShot(0, &server, [this, launch = std::move(*launch)]() mutable {
      if (callback) callback(std::move(launch));
    });
  }
};

SingleInstance::SingleInstance(int lock_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  // The socket goes first, then the lock: a launch that gets the lock finds no old socket.
  server_.reset();
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

Status SingleInstance::listen(std::function<void(SecondLaunch)> on_second_launch) {
  if (server_) return fail("The single-instance socket is already listening.");
  auto server = std::make_unique<Server>();
  server->callback = std::move(on_second_launch);
  const QString path = QString::fromStdString(socket_path_.string());
  // We hold the lock, so a socket file here was left by a copy that has ended.
  QLocalServer::removeServer(path);
  if (!server->server.listen(path)) {
    return fail("Could not listen on " + socket_path_.string() + ": " +
                server->server.errorString().toStdString());
  }
  Server* raw = server.get();
  QObject::connect(&raw->server, &QLocalServer::newConnection, [raw] { raw->accept(); });
  server_ = std::move(server);
  return success();
}

}  // namespace quenlix::framework
