// A stand-in application for the tray tests, reusable by other tests that need a real tray
// icon: tray_probe [--menu-on-left-click] [--icon FILE.png]
// Makes the tray icon "main" (tooltip "Quenlix for OBS", menu items "open" and "quit") and
// prints one line per happening on standard output:
//   ready                      the icon exists (docked or not)
//   icon-window 0x<id>         Qt's XEmbed tray window, once it exists (the one to click)
//   click <button> <up|down>   a mouse click on the icon, press and release apart
//   double <button>            a double click
//   menu <item id>             a menu choice
//   menu-shown                 the tray menu opened
//   tooltip-shown <text>       a tooltip window showed this text
// It reads commands from standard input: "tooltip <text>" sets the tooltip from a worker
// thread; "quit" (or the end of the input) ends it with exit code 0.
#include <unistd.h>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "framework/tray.h"

using namespace quenlix;
using namespace quenlix::framework;

// The toolkit loads the GL driver (the web engine asks for a shared GL context at start-up)
// and unloads it when the display closes. Some drivers keep memory that only their own globals
// point at, which the leak check at exit could then no longer see. Libraries stay mapped until
// the process ends; this program loads none of its own, so no leak of ours is hidden by it.
extern "C" int dlclose(void*) noexcept { return 0; }

namespace {

const char* button_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return "left";
    case MouseButton::Right:
      return "right";
    case MouseButton::Middle:
      return "middle";
  }
  return "?";
}

class Watcher : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      if (watched->inherits("QMenu")) std::cout << "menu-shown" << std::endl;
      if (watched->inherits("QTipLabel")) {
        std::cout << "tooltip-shown " << static_cast<QLabel*>(watched)->text().toStdString()
                  << std::endl;
      }
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TrayIconOptions options;
  options.id = "main";
  options.tooltip = "Quenlix for OBS";
  options.menu.items = {{"open", "Open Quenlix for OBS", true, ""}, {"quit", "Quit", true, ""}};
  options.menu_on_left_click = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--menu-on-left-click") options.menu_on_left_click = true;
    if (arg == "--icon" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      options.icon = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  options.on_menu_event = [](const std::string& id) { std::cout << "menu " << id << std::endl; };
  options.on_tray_event = [](const TrayIconEvent& e) {
    if (e.kind == TrayIconEvent::Kind::Click) {
      std::cout << "click " << button_name(e.button) << " "
                << (e.button_state == MouseButtonState::Up ? "up" : "down") << std::endl;
    } else if (e.kind == TrayIconEvent::Kind::DoubleClick) {
      std::cout << "double " << button_name(e.button) << std::endl;
    }
  };
  Watcher watcher;
  app.installEventFilter(&watcher);
  auto icon = make_qt_tray_icon(std::move(options));
  if (!icon) {
    std::cout << "error: " << icon.error() << std::endl;
    return 2;
  }
  std::shared_ptr<TrayIcon> tray = *icon;
  std::cout << "ready" << std::endl;

  // Qt makes its XEmbed window when a tray is there, perhaps only later.
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&look] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->inherits("QSystemTrayIconSys")) {
        std::ostringstream id;
        id << "0x" << std::hex << w->winId();
        std::cout << "icon-window " << id.str() << std::endl;
        look.stop();
        return;
      }
    }
  });
  look.start(100);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      QApplication::quit();
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "quit") QApplication::quit();
      if (line.rfind("tooltip ", 0) == 0) {
        std::thread([tray, text = line.substr(8)] { tray->set_tooltip(text); }).join();
      }
    }
  });
  return QApplication::exec();
}
