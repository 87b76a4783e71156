// The window and the application's life under X: created hidden at its configured size,
// show/hide/unminimize from the UI thread and from a worker, a close the hook turns into a
// hide, a quit that gets through although closing hides, the exit event last, and a restart
// that starts the same program with the same arguments, after the single-instance lock and
// socket were given up (else the new copy would take the old one for a running copy).
//
// window_test <marker file>: the first run leaves its failure count in the marker and
// restarts; the second run finds the marker and reports.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "bundler/bundle.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "framework/single_instance.h"
#include "gui_check.h"

namespace fw = quenlix::framework;
using quenlix::test::check;
using quenlix::test::failures;

namespace {


QWidget* main_widget() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == QStringLiteral("Framework Test")) return w;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path marker = argv[1];
  const bool restarted = std::filesystem::exists(marker);

  auto ctx = quenlix::bundle::build_context(quenlix::bundle::asset_table());
  if (!ctx) return 3;
  if (restarted) {
    // What the earlier run held must be free before this run claims it.
    auto dir = fw::single_instance_dir(ctx->identifier);
    if (!dir) return 3;
    const auto lock_path = *dir / (ctx->identifier + ".lock");
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    check(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0, "the lock is free after a restart");
    if (fd >= 0) ::close(fd);
    check(!std::filesystem::exists(*dir / (ctx->identifier + ".sock")),
          "the socket is gone after a restart");
    if (failures > 0) return 1;
  }
  int close_requests = 0;
  fw::Builder builder;
  builder.plugin(std::make_shared<fw::SingleInstancePlugin>(nullptr));
  builder.on_window_event([&](fw::Window& w, fw::WindowEvent& e) {
    if (e.kind() != fw::WindowEvent::Kind::CloseRequested) return;
    ++close_requests;
    e.prevent_close();
    (void)w.hide();
  });
  auto app = builder.build(std::move(*ctx));
  if (!app) return 3;

  std::vector<std::string> run_events;
  app->run([&](fw::AppHandle& h, const fw::RunEvent& e) {
    run_events.push_back(e.kind == fw::RunEvent::Kind::Ready           ? "ready"
                         : e.kind == fw::RunEvent::Kind::ExitRequested ? "exit-requested"
                                                                       : "exit");
    if (restarted) {
      if (e.kind == fw::RunEvent::Kind::Ready) {
        std::ifstream in(marker);
        int earlier = -1;
        in >> earlier;
        if (earlier == 0 && h.window("main")) {
          std::cout << "restarted with the same arguments" << std::endl;
        } else {
          std::cerr << "FAIL: the first run had " << earlier << " failures\n";
        }
        h.exit(0);
      }
      return;
    }
    if (e.kind == fw::RunEvent::Kind::ExitRequested) {
      // What a quit does to every window: the hook must not keep the process alive.
      QApplication::closeAllWindows();
      check(close_requests == 1, "closing for the quit is not a close request");
      return;
    }
    if (e.kind == fw::RunEvent::Kind::Exit) {
      check(run_events == std::vector<std::string>{"ready", "exit-requested", "exit"},
            "run events: ready, exit requested, exit");
      std::ofstream(marker) << failures;
      return;
    }

    auto window = h.window("main");
    QWidget* widget = main_widget();
    check(window && widget, "the window \"main\" exists");
    if (!window || !widget) {
      h.exit(1);
      return;
    }
    check(!widget->isVisible() && window->is_visible().ok() && !*window->is_visible(),
          "created hidden");
    check(widget->size() == QSize(460, 640), "created at 460 x 640");
    check(widget->minimumSize() == QSize(380, 480), "not smaller than 380 x 480");
    check(h.window("other") == nullptr, "no window of another label");

    check(window->show().ok() && widget->isVisible(), "shown");
    // From a worker thread the calls are carried to the UI thread; answered once it is free.
    auto from_worker = std::async(std::launch::async, [window] {
      auto visible = window->is_visible();
      return visible.ok() && *visible && window->set_focus().ok();
    });

    widget->close();
    check(close_requests == 1 && !widget->isVisible(), "a close request the hook cancels hides");

    check(window->show().ok(), "shown again");
    widget->setWindowState(widget->windowState() | Qt::WindowMinimized);
    check(*window->is_minimized(), "minimized");
    check(window->unminimize().ok() && !*window->is_minimized(), "unminimized");

    std::thread([h, fut = std::move(from_worker)]() mutable {
      bool ok = fut.get();
      h.run_on_ui_thread([h, ok] {
        check(ok, "window calls from a worker thread");
        h.restart();
      });
    }).detach();
  });
}
