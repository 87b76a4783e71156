#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#include <future>
#include <system_error>

#include "framework/reveal.h"
#include "platform/process.h"

namespace quenlix::framework {
namespace {

// A file manager that is D-Bus activated may take a moment to start.
constexpr int kShowItemsTimeoutMs = 5'000;

bool show_items(const QString& file) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
  const QDBusMessage reply = bus.call(call, QDBus::Block, kShowItemsTimeoutMs);
  return reply.type() == QDBusMessage::ReplyMessage;
}

// Waits for the opener on another thread while this (the UI) thread's event loop goes on: the
// opener may be the file manager itself, run in front for as long as we wait. Page calls that
// arrive meanwhile wait their turn in the dispatcher.
Result<std::optional<int>> open_folder(const std::string& folder, std::chrono::milliseconds wait) {
  auto opening = std::async(std::launch::async, [folder, wait] {
    return platform::start_detached_and_wait("xdg-open", {folder}, wait);
  });
  const auto finished = [&opening] {
    return opening.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  if (!finished()) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (finished()) loop.quit();
    });
    poll.start(20);
    // Also returns when the application ends meanwhile; the rest of the wait is then spent below.
    loop.exec();
  }
  return opening.get();
}

}  // namespace

Status DesktopRevealer::reveal(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec || !std::filesystem::exists(absolute, ec)) {
    return fail("The file " + file.string() + " does not exist.");
  }
  const QString path = QString::fromStdString(absolute.lexically_normal().string());
  if (show_items(path)) return success();
  // No FileManager1 service: open the folder; the file is then at least in view. Starting the
  // opener is not enough: it fails by its exit status when it finds nothing to open with.
  const std::string folder = absolute.lexically_normal().parent_path().string();
  auto opened = open_folder(folder, opener_wait_);
  if (opened && (!*opened || **opened == 0)) return success();
  return fail("No file manager could show " + file.string() + ".");
}

}  // namespace quenlix::framework
